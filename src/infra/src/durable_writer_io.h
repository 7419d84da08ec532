#pragma once

// Small POSIX helpers shared by the durable writer's translation units.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// Removes a temporary file on scope exit unless released (it has been renamed into place).
class TempFile {
  public:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    ~TempFile() { remove(); }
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

inline int openFile(const std::string& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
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
