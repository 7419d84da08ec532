#pragma once

// Small POSIX helpers and the process-wide state shared by the durable writer's translation units.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "infra/durable_writer.h"

namespace durable_storage {
namespace io {

// Owns one descriptor; closes it on scope exit (also when a failure hook throws).
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    void reset(int fd) {
        close();
        fd_ = fd;
    }
    bool valid() const { return fd_ >= 0; }
    // Closes now, keeping errno as it was so a failure text made afterwards is not clobbered.
    void close() {
        if (fd_ < 0) return;
        const int saved = errno;
        ::close(fd_);
        fd_ = -1;
        errno = saved;
    }

  private:
    int fd_;
};

// Names of temporary files this process is writing right now. A sweep for stale temporaries
// never removes one of these, so racing replacements of one target stay safe.
void markInFlight(const std::string& temporary);
void unmarkInFlight(const std::string& temporary);
bool isInFlight(const std::string& file_name);

// Removes a temporary file on scope exit unless released (it has been renamed into place).
// Counts as in flight from construction (before the file exists) to destruction.
class TempFile {
  public:
    explicit TempFile(std::string path) : path_(std::move(path)) { markInFlight(path_); }
    ~TempFile() {
        remove();
        unmarkInFlight(path_);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return path_; }
    void arm() { armed_ = true; }
    void release() { armed_ = false; }
    void remove() {
        if (!armed_) return;
        armed_ = false;
        const int saved = errno;
        ::unlink(path_.c_str());
        errno = saved;
    }

  private:
    std::string path_;
    bool armed_ = false;
};

// What this process knows about one log or audit file. Every operation on the path holds
// `mutex` from its first look at the file to its last sync, so an append and a read (or two
// appends) of one path never overlap inside this process.
struct PathState {
    std::mutex mutex;  // guards the file's bytes (for this process) and the two flags below
    // The file ends on a record boundary (a log) or a line end (audit), as far as this
    // process knows: set by a read or a check of the tail, cleared when a cut-back fails.
    bool tail_checked = false;
    // The folder entry naming the file was created but its folder sync has not succeeded yet.
    bool folder_sync_pending = false;
};

// The one state per path (made absolute and normalised), created on first use, never freed.
PathState& pathState(const std::string& path);

inline int openFile(const std::string& path, int flags, mode_t mode = 0644) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Writes all bytes; false with errno set when a call fails or makes no progress.
inline bool writeAll(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Gives a replacement file the permission bits of the file it will replace, so a private
// (0600) file stays private. Nothing to do when the target does not exist yet.
bool keepTargetMode(int fd, const std::string& target);

// Cuts a file back to `size` after a failed append and syncs the cut; errno is kept.
bool cutBack(int fd, off_t size);

// The last stage of a write: syncing the folder that names the file. The bytes are already in
// place, so any failure here leaves only their durability open.
inline Result syncParentLast(const DurableWriter& writer, const std::string& path,
                             const char* injected_text) {
    if (!writer.allow(Stage::DirectorySync)) {
        return {ErrorCode::InjectedFailure, injected_text, Outcome::DurabilityUnknown};
    }
    Result synced = detail::syncParentDirectory(path);
    if (!synced.ok()) {
        synced.outcome = static_cast<int>(Outcome::DurabilityUnknown);
        return synced;
    }
    return {};
}

}  // namespace io
}  // namespace durable_storage
