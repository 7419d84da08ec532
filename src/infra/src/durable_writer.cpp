/*
 * Replaces whole files so that a crash leaves the old content or the new, and defines the path
 * registry, CRC, JSON and folder-sync helpers. A replacement creates missing folders, sweeps
 * leftover temporaries, writes and syncs a new temporary beside the target, renames it over the
 * target and syncs the folder last. A process-wide set of in-flight names keeps the sweep from
 * deleting temporaries that other threads are still writing. Failures up to the rename report
 * NotCommitted, later ones DurabilityUnknown.
 */
#include "infra/durable_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "durable_writer_io.h"

namespace durable_storage {

namespace fs = std::filesystem;

Result::Result(int code_, std::string message_, int outcome_)
    : code(code_), message(std::move(message_)), outcome(outcome_) {}

Result::Result(ErrorCode code_, std::string message_, Outcome outcome_)
    : Result(static_cast<int>(code_), std::move(message_), static_cast<int>(outcome_)) {}

Result::Result(Result&& other) noexcept
    : code(other.code), message(std::move(other.message)), outcome(other.outcome) {
    // A moved-from std::string has unspecified content, so the promised empty message needs an
    // explicit clear.
    other.message.clear();
}

Result& Result::operator=(Result&& other) noexcept {
    // Without this test a self-move would run into the clear below and lose the message.
    if (this != &other) {
        code = other.code;
        outcome = other.outcome;
        message = std::move(other.message);
        other.message.clear();
    }
    return *this;
}

namespace io {

namespace {

std::mutex& inFlightMutex() {
    static std::mutex m;
    return m;
}

// File names (not paths): the counter in every temporary name makes them unique per process.
std::unordered_set<std::string>& inFlightNames() {
    static std::unordered_set<std::string> names;
    return names;
}

std::string fileNameOf(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

// Keeps the bare file name, because the sweep looks names up as it reads them from directory
// entries, whatever path the caller used.
void markInFlight(const std::string& temporary) {
    std::lock_guard<std::mutex> lock(inFlightMutex());
    inFlightNames().insert(fileNameOf(temporary));
}

void unmarkInFlight(const std::string& temporary) {
    std::lock_guard<std::mutex> lock(inFlightMutex());
    inFlightNames().erase(fileNameOf(temporary));
}

bool isInFlight(const std::string& file_name) {
    std::lock_guard<std::mutex> lock(inFlightMutex());
    return inFlightNames().count(file_name) != 0;
}

PathState& pathState(const std::string& path) {
    static std::mutex registryMutex;  // guards `states` only; never held while a file is used
    static std::unordered_map<std::string, std::unique_ptr<PathState>> states;
    std::error_code ec;
    // Different spellings must meet at one lock: from /data, "x/../a.log" and "/data/a.log" both
    // give the key "/data/a.log". If the path cannot be made absolute, its raw text is the key.
    fs::path key = fs::absolute(path, ec);
    const std::string name = ec ? path : key.lexically_normal().string();
    std::lock_guard<std::mutex> lock(registryMutex);
    auto& slot = states[name];
    if (!slot) slot = std::make_unique<PathState>();
    // Entries are not erased and each state sits behind its own pointer, so the reference stays
    // good after the registry lock is released.
    return *slot;
}

bool keepTargetMode(int fd, const std::string& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        // With no target there is no mode to copy, and the temporary keeps the one it was created
        // with. Other stat errors return false with errno set for the caller's message.
        if (errno == ENOENT) return true;
        return false;
    }
    if (!S_ISREG(st.st_mode)) return true;  // the rename will report what is in the way
    // Set through fchmod because the mode given to open is filtered by the umask.
    return ::fchmod(fd, st.st_mode & 07777) == 0;
}

bool cutBack(int fd, off_t size) {
    // The error that led to the cut must survive the ftruncate and fsync calls below.
    const int saved = errno;
    int rc;
    do {
        rc = ::ftruncate(fd, size);
    } while (rc != 0 && errno == EINTR);
    // The cut counts only once it is synced; before that a crash could bring the removed bytes
    // back.
    const bool ok = rc == 0 && ::fsync(fd) == 0;
    errno = saved;
    return ok;
}

}  // namespace io

namespace detail {

std::string systemError(std::string_view operation) {
    // Read first, since building the string can allocate and change errno.
    const int err = errno;
    std::string out(operation);
    out += " failed: ";
    out += std::strerror(err);
    return out;
}

Result syncParentDirectory(const std::string& path) {
    std::string folder = fs::path(path).parent_path().string();
    if (folder.empty()) folder = ".";
    io::Fd dir(io::openFile(folder, O_RDONLY | O_DIRECTORY));
    if (!dir.valid()) {
        // NotCommitted fits a caller that has not touched the target yet; io::syncParentLast
        // changes it to DurabilityUnknown when the new bytes are already in place.
        return {ErrorCode::DirectorySyncFailed, systemError("open directory"),
                Outcome::NotCommitted};
    }
    if (::fsync(dir.get()) != 0) {
        dir.close();  // keeps errno
        return {ErrorCode::DirectorySyncFailed, systemError("fsync directory"),
                Outcome::NotCommitted};
    }
    return {};
}

Result ensureParent(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    if (parent.empty()) return {};

    std::error_code ec;
    fs::path folder = fs::absolute(parent, ec);
    if (ec) {
        return {ErrorCode::OpenFailed, "resolve parent failed: " + ec.message(),
                Outcome::NotCommitted};
    }
    folder = folder.lexically_normal();

    // Collected before create_directories runs, since afterwards new folders cannot be told from
    // old ones. For /a/b/c with only /a present, the list is /a/b, /a/b/c.
    std::vector<fs::path> missing;  // root to leaf
    fs::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (part.empty()) continue;  // the trailing element of "a/b/"
        ec.clear();
        const fs::file_status st = fs::symlink_status(prefix, ec);
        // Tested before ec, because a missing entry can set the error code as well.
        if (st.type() == fs::file_type::not_found) {
            missing.push_back(prefix);
        } else if (ec) {
            return {ErrorCode::OpenFailed, "inspect parent failed: " + ec.message(),
                    Outcome::NotCommitted};
        }
    }

    ec.clear();
    fs::create_directories(folder, ec);
    // Checks that the path really ends in a folder. The last !ec keeps an error from is_directory
    // itself from being replaced by not_a_directory.
    if (!ec && !fs::is_directory(folder, ec) && !ec) {
        ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
        return {ErrorCode::OpenFailed, "create parent failed: " + ec.message(),
                Outcome::NotCommitted};
    }

    // Each new folder is only durable once the folder holding its entry is synced.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // In the example above, the entry for c is synced in /a/b first, then the entry for b in
        // /a.
        Result r = syncParentDirectory(it->string());
        if (!r.ok()) return r;
    }
    return {};
}

// Staying in the target's folder keeps the rename within one directory. The pid tells a later
// sweep who owns the file, and the counter separates calls that see the same clock tick.
// temporaryOwner parses this layout, so change both together.
std::string temporaryPath(const std::string& target) {
    static std::atomic<std::uint64_t> counter{0};
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    const std::uint64_t n = counter.fetch_add(1);
    return target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(ticks) + "-" +
           std::to_string(n);
}

namespace {

// "<pid>-<ticks>-<counter>": the tail of a temporary name; returns the pid, or 0 if it is not one.
pid_t temporaryOwner(std::string_view tail) {
    int dashes = 0;
    for (char c : tail) {
        if (c == '-') {
            ++dashes;
        } else if (c < '0' || c > '9') {
            return 0;
        }
    }
    const std::size_t dash = tail.find('-');
    // The dash count comes first so that an empty tail never reaches back(). At most nine pid
    // digits keep the number within int range. "123-456-7" gives 123, while "12--7" and "123-456-"
    // give 0.
    if (dashes != 2 || dash == 0 || dash > 9 || tail.back() == '-' ||
        tail.find("--") != std::string_view::npos) {
        return 0;
    }
    return static_cast<pid_t>(std::stol(std::string(tail.substr(0, dash))));
}

// A temporary is stale when no running process can still rename it: it is ours but not in
// flight (a process before us had our pid), or its process is gone.
bool isStale(pid_t owner, const std::string& file_name) {
    if (owner == ::getpid()) return !io::isInFlight(file_name);
    // Signal 0 only probes for the process. EPERM means it exists under another user, so ESRCH
    // alone marks the file as stale.
    return ::kill(owner, 0) != 0 && errno == ESRCH;
}

}  // namespace

std::size_t removeStaleTemporaries(const std::string& target) {
    const fs::path path(target);
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const std::string prefix = path.filename().string() + ".tmp-";
    // The sweep is best effort: a scan error ends it, a failed unlink is just not counted, and
    // errno is put back at the end.
    const int savedErrno = errno;
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const pid_t owner = temporaryOwner(std::string_view(name).substr(prefix.size()));
        // Owner 0 means the name is not a temporary. It must not reach kill, where 0 addresses the
        // caller's own process group.
        if (owner <= 0 || !isStale(owner, name)) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    errno = savedErrno;
    return removed;
}

Result replaceFile(const std::string& temporary, const std::string& target) {
    // rename swaps an existing target in one step, so a reader opening the path finds the old file
    // or the new one, not a mixture.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        return {ErrorCode::RenameFailed, systemError("rename"), Outcome::NotCommitted};
    }
    return {};
}

namespace {

// Entry i is the CRC remainder of the single byte i, worked out bit by bit from the low end with
// the reflected polynomial, so crc32 can take a whole byte per step.
std::array<std::uint32_t, 256> makeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

}  // namespace

std::uint32_t crc32(std::string_view bytes) {
    static const std::array<std::uint32_t, 256> table = makeCrcTable();
    // The all-ones start and the final inversion belong to the standard: "123456789" gives
    // 0xCBF43926 and empty input gives 0.
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) c = table[(c ^ b) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void appendU32LE(std::string& out, std::uint32_t value) {
    // Shifting makes the byte order independent of the host: 0x01020304 is appended as 04 03 02
    // 01.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
}

std::string jsonString(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0x0F];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace detail

DurableWriter::DurableWriter(FailureHook hook) : failure_hook(std::move(hook)) {}

// The empty test must come first, since calling an empty std::function throws.
bool DurableWriter::allow(Stage stage) const { return !failure_hook || failure_hook(stage); }

Result DurableWriter::replaceSnapshot(const std::string& path, std::string_view bytes) const {
    if (path.empty()) {
        return {ErrorCode::InvalidArgument, "snapshot path is empty", Outcome::NotCommitted};
    }
    Result parent = detail::ensureParent(path);
    if (!parent.ok()) return parent;
    // Crashed replacements of this target leave full-size temporaries; nothing else removes them.
    detail::removeStaleTemporaries(path);

    // Declared before the descriptor, so on each exit the file is closed first, then unlinked if
    // armed, then unmarked. The name is in flight before the file exists, leaving no gap for
    // another thread's sweep.
    io::TempFile temp(detail::temporaryPath(path));

    if (!allow(Stage::Open)) {
        return {ErrorCode::InjectedFailure, "snapshot open failure injected",
                Outcome::NotCommitted};
    }
    io::Fd file(io::openFile(temp.path(), O_WRONLY | O_CREAT | O_TRUNC));
    if (!file.valid()) {
        return {ErrorCode::OpenFailed, detail::systemError("open snapshot"), Outcome::NotCommitted};
    }
    temp.arm();  // from here on every failure removes the temporary file
    // Done before any content is written, so the bytes replacing a private file are not exposed
    // under wider permissions.
    if (!io::keepTargetMode(file.get(), path)) {
        return {ErrorCode::OpenFailed, detail::systemError("set snapshot mode"),
                Outcome::NotCommitted};
    }

    if (!allow(Stage::Write)) {
        return {ErrorCode::InjectedFailure, "snapshot write failure injected",
                Outcome::NotCommitted};
    }
    if (!io::writeAll(file.get(), bytes)) {
        return {ErrorCode::WriteFailed, detail::systemError("write snapshot"),
                Outcome::NotCommitted};
    }

    if (!allow(Stage::Sync)) {
        return {ErrorCode::InjectedFailure, "snapshot sync failure injected",
                Outcome::NotCommitted};
    }
    // Must succeed before the rename; otherwise a crash could leave the target's name on a file
    // whose data never reached the disk.
    if (::fsync(file.get()) != 0) {
        return {ErrorCode::SyncFailed, detail::systemError("sync snapshot"), Outcome::NotCommitted};
    }
    file.close();

    if (!allow(Stage::Rename)) {
        return {ErrorCode::InjectedFailure, "snapshot rename failure injected",
                Outcome::NotCommitted};
    }
    // After a failed rename the temporary is still armed, so it is removed and the old target
    // stays.
    Result renamed = detail::replaceFile(temp.path(), path);
    if (!renamed.ok()) return renamed;
    temp.release();

    // The target already holds the new bytes from here on; only their durability is open.
    return io::syncParentLast(*this, path, "snapshot directory sync failure injected");
}

Result DurableWriter::writeManifest(const std::string& manifest_path,
                                    std::string_view snapshot_path,
                                    std::uint64_t wal_offset) const {
    if (manifest_path.empty() || snapshot_path.empty()) {
        return {ErrorCode::InvalidArgument, "manifest arguments are empty", Outcome::NotCommitted};
    }
    // Snapshot "s.bin" with offset 42 gives
    // {"schema_version":1,"snapshot_path":"s.bin","wal_offset":42}. The path goes through
    // jsonString so that quotes or backslashes in it cannot break the document.
    std::string text = "{\"schema_version\":1,\"snapshot_path\":";
    text += detail::jsonString(snapshot_path);
    text += ",\"wal_offset\":";
    text += std::to_string(wal_offset);
    text += '}';
    return replaceSnapshot(manifest_path, text);
}

}  // namespace durable_storage
