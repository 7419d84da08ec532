// The write-ahead log and the audit lines of the durable writer.
//
// Lock rule: every operation on a log or audit path holds that path's io::PathState mutex from
// its first look at the file to its last sync; no other lock of the writer is taken under it
// except the short registry locks. The WARN about a cut tail is logged after it is released.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include "durable_writer_io.h"
#include "infra/durable_writer.h"
#include "infra/logger.h"

namespace durable_storage {

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[4] = {'T', 'W', 'A', 'L'};
constexpr std::size_t kHeaderSize = 12;

void appendRecord(std::string& out, std::string_view payload) {
    out.append(kMagic, sizeof(kMagic));
    detail::appendU32LE(out, static_cast<std::uint32_t>(payload.size()));
    detail::appendU32LE(out, detail::crc32(payload));
    out.append(payload.data(), payload.size());
}

std::uint32_t readU32LE(const std::string& data, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]);
    }
    return v;
}

enum class Entry { Missing, File, Folder };

// What the path names; false with `error` set when it cannot be inspected.
bool inspect(const std::string& path, Entry* entry, std::string* error) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (st.type() == fs::file_type::not_found) {
        *entry = Entry::Missing;
        return true;
    }
    if (ec) {
        *error = ec.message();
        return false;
    }
    *entry = st.type() == fs::file_type::directory ? Entry::Folder : Entry::File;
    return true;
}

bool readWhole(int fd, std::string* out) {
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(buf, static_cast<std::size_t>(n));
    }
}

// Whether the bytes from `from` on hold a complete record with a matching CRC at any offset.
// A tail torn by a crash is a prefix of one append and holds none; a record whose length field
// was damaged (the CRC does not cover the header) runs past the end with whole records behind.
bool holdsWholeRecord(const std::string& data, std::size_t from) {
    for (std::size_t at = data.find(kMagic, from + 1, sizeof(kMagic));
         at != std::string::npos && data.size() - at >= kHeaderSize;
         at = data.find(kMagic, at + 1, sizeof(kMagic))) {
        const std::uint64_t length = readU32LE(data, at + 4);
        if (data.size() - at - kHeaderSize < length) continue;
        const std::string_view payload(data.data() + at + kHeaderSize,
                                       static_cast<std::size_t>(length));
        if (detail::crc32(payload) == readU32LE(data, at + 8)) return true;
    }
    return false;
}

// Walks the records of a whole log. Sets *end to the offset after the last complete record
// and *torn when bytes follow it that do not form one.
Result scanRecords(const std::string& data, std::vector<std::string>* records, std::size_t* end,
                   bool* torn) {
    const std::size_t size = data.size();
    std::size_t offset = 0;
    *torn = false;
    while (offset < size) {
        const std::size_t left = size - offset;
        if (left < kHeaderSize) {
            *torn = true;
            break;
        }
        if (data.compare(offset, sizeof(kMagic), kMagic, sizeof(kMagic)) != 0) {
            *end = offset;
            return Result(ErrorCode::CorruptWal,
                          "WAL magic mismatch at offset " + std::to_string(offset),
                          Outcome::NotCommitted);
        }
        const std::uint64_t length = readU32LE(data, offset + 4);
        if (left - kHeaderSize < length) {
            *torn = true;
            break;
        }
        const std::string_view payload(data.data() + offset + kHeaderSize,
                                       static_cast<std::size_t>(length));
        if (detail::crc32(payload) != readU32LE(data, offset + 8)) {
            *end = offset;
            return Result(ErrorCode::CorruptWal,
                          "WAL CRC mismatch at offset " + std::to_string(offset),
                          Outcome::NotCommitted);
        }
        records->emplace_back(payload);
        offset += kHeaderSize + static_cast<std::size_t>(length);
    }
    *end = offset;
    if (*torn && holdsWholeRecord(data, offset)) {
        *torn = false;
        return Result(ErrorCode::CorruptWal,
                      "WAL length mismatch at offset " + std::to_string(offset),
                      Outcome::NotCommitted);
    }
    return {};
}

// Writes the bytes about to be cut to "<log>.cut-<wall ns>" and makes them durable, so a wrong
// cut never destroys data. Returns the side file's path, empty with errno set on failure.
std::string saveCutBytes(const std::string& path, std::string_view bytes) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::string side;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        side = path + ".cut-" + std::to_string(now + attempt);
        fd = io::openFile(side, O_WRONLY | O_CREAT | O_EXCL);
        if (fd < 0 && errno != EEXIST) return {};
    }
    io::Fd file(fd);
    if (!file.valid() || !io::writeAll(file.get(), bytes) || ::fsync(file.get()) != 0) {
        const int saved = errno;
        file.close();
        ::unlink(side.c_str());
        errno = saved;
        return {};
    }
    file.close();
    if (!detail::syncParentDirectory(side).ok()) return {};
    return side;
}

// Reads the whole log and cuts a torn tail (saved to a side file first). The caller holds the
// path's lock. `warning` receives the text to log once the lock is released.
Result checkTail(const std::string& path, io::PathState& state, std::vector<std::string>* records,
                 bool* truncated, std::string* warning) {
    std::string data;
    {
        io::Fd file(io::openFile(path, O_RDONLY));
        if (!file.valid()) {
            return Result(ErrorCode::OpenFailed, detail::systemError("open WAL for read"),
                          Outcome::NotCommitted);
        }
        if (!readWhole(file.get(), &data)) {
            return Result(ErrorCode::OpenFailed, detail::systemError("read WAL"),
                          Outcome::NotCommitted);
        }
    }
    std::size_t end = 0;
    bool torn = false;
    Result scanned = scanRecords(data, records, &end, &torn);
    if (!scanned.ok()) return scanned;
    if (torn) {
        const std::string side = saveCutBytes(path, std::string_view(data).substr(end));
        if (side.empty()) {
            return Result(ErrorCode::SyncFailed, detail::systemError("save partial WAL"),
                          Outcome::NotCommitted);
        }
        // Cut the incomplete record so later appends follow the last complete one.
        io::Fd file(io::openFile(path, O_RDWR));
        if (!file.valid() || ::ftruncate(file.get(), static_cast<off_t>(end)) != 0 ||
            ::fsync(file.get()) != 0) {
            return Result(ErrorCode::SyncFailed, detail::systemError("truncate partial WAL"),
                          Outcome::NotCommitted);
        }
        if (truncated != nullptr) *truncated = true;
        *warning = "WAL torn tail cut: " + path + " at offset " + std::to_string(end) + ", " +
                   std::to_string(data.size() - end) + " bytes saved to " + side;
    }
    state.tail_checked = true;
    return {};
}

void warnAfterUnlock(const std::string& warning) {
    if (!warning.empty()) LOG_WARN(warning);
}

// Stage `Open`, then the open itself: {8, injected, 1} when refused, {2, systemError, 1} when
// the open fails.
Result openStage(const DurableWriter& writer, const std::string& path, int flags,
                 const char* injected, const char* operation, io::Fd* file) {
    if (!writer.allow(Stage::Open)) {
        return Result(ErrorCode::InjectedFailure, injected, Outcome::NotCommitted);
    }
    file->reset(io::openFile(path, flags));
    if (!file->valid()) {
        return Result(ErrorCode::OpenFailed, detail::systemError(operation), Outcome::NotCommitted);
    }
    return {};
}

// The size of an open file, or -1 with errno set.
off_t sizeOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    return st.st_size;
}

// The texts of one kind of append; refusals are fixed per kind, real failures name the reason.
struct AppendTexts {
    Result writeRefused;
    Result syncRefused;
    const char* write;           // systemError operation of a failed write
    const char* sync;            // systemError operation of a failed sync
    const char* folderInjected;  // refused folder sync
};

// Writes and syncs `bytes` at the end of the open file, then syncs the folder while its entry
// is not yet durable. A failed append leaves no bytes behind: later appends would otherwise
// stack acknowledged entries behind a partial one (and a log read would cut them all).
Result writeAppend(const DurableWriter& writer, const std::string& path, io::PathState& state,
                   io::Fd& file, off_t before, std::string_view bytes, const AppendTexts& texts) {
    const auto failed = [&](Result result) {
        if (!io::cutBack(file.get(), before)) state.tail_checked = false;
        return result;
    };
    if (!writer.allow(Stage::Write)) return texts.writeRefused;
    if (!io::writeAll(file.get(), bytes)) {
        return failed(Result(ErrorCode::WriteFailed, detail::systemError(texts.write),
                             Outcome::DurabilityUnknown));
    }
    if (!writer.allow(Stage::Sync)) return failed(texts.syncRefused);
    if (::fsync(file.get()) != 0) {
        return failed(Result(ErrorCode::SyncFailed, detail::systemError(texts.sync),
                             Outcome::DurabilityUnknown));
    }
    file.close();

    if (!state.folder_sync_pending) return {};
    // A new file's name is only durable once its folder is synced; retried until it is.
    Result synced = io::syncParentLast(writer, path, texts.folderInjected);
    if (synced.ok()) state.folder_sync_pending = false;
    return synced;
}

// appendWalBatch under the path's lock.
Result appendLocked(const DurableWriter& writer, const std::string& path, io::PathState& state,
                    const std::string_view* payloads, std::size_t count, std::string* warning) {
    Entry entry = Entry::Missing;
    std::string error;
    if (!inspect(path, &entry, &error)) {
        return Result(ErrorCode::OpenFailed, "inspect WAL failed: " + error, Outcome::NotCommitted);
    }
    // Records appended behind a torn tail would be cut with it by the next read.
    if (entry == Entry::File && !state.tail_checked) {
        std::vector<std::string> ignored;
        Result checked = checkTail(path, state, &ignored, nullptr, warning);
        if (!checked.ok()) return checked;
    }

    io::Fd file;
    Result opened = openStage(writer, path, O_WRONLY | O_APPEND | O_CREAT,
                              "WAL open failure injected", "open WAL", &file);
    if (!opened.ok()) return opened;
    if (entry == Entry::Missing) {
        state.folder_sync_pending = true;
        state.tail_checked = true;
    }
    const off_t before = sizeOf(file.get());
    if (before < 0) {
        return Result(ErrorCode::OpenFailed, detail::systemError("open WAL"),
                      Outcome::NotCommitted);
    }

    std::string buffer;
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += kHeaderSize + payloads[i].size();
    buffer.reserve(total);
    for (std::size_t i = 0; i < count; ++i) appendRecord(buffer, payloads[i]);

    static const AppendTexts texts{
        Result(ErrorCode::InjectedFailure, "WAL write failure injected", Outcome::NotCommitted),
        Result(ErrorCode::InjectedFailure, "WAL sync failure injected", Outcome::DurabilityUnknown),
        "write WAL", "sync WAL", "WAL directory sync failure injected"};
    return writeAppend(writer, path, state, file, before, buffer, texts);
}

}  // namespace

Result DurableWriter::ensureWal(const std::string& path) const {
    if (path.empty())
        return Result(ErrorCode::InvalidArgument, "WAL path is empty", Outcome::NotCommitted);
    Result parent = detail::ensureParent(path);
    if (!parent.ok()) return parent;

    io::PathState& state = io::pathState(path);
    std::lock_guard<std::mutex> lock(state.mutex);
    // Compactions that crashed before their rename left the log's temporaries behind.
    detail::removeStaleTemporaries(path);

    Entry entry = Entry::Missing;
    std::string error;
    if (!inspect(path, &entry, &error)) {
        return Result(ErrorCode::OpenFailed, "inspect WAL failed: " + error, Outcome::NotCommitted);
    }
    if (entry == Entry::Folder) {
        return Result(
            ErrorCode::OpenFailed,
            "inspect WAL failed: " + std::make_error_code(std::errc::is_a_directory).message(),
            Outcome::NotCommitted);
    }
    if (entry == Entry::File) {
        if (!state.folder_sync_pending) return {};
    } else {
        io::Fd file;
        Result opened = openStage(*this, path, O_WRONLY | O_APPEND | O_CREAT,
                                  "WAL open failure injected", "open WAL", &file);
        if (!opened.ok()) return opened;
        state.folder_sync_pending = true;
        state.tail_checked = true;  // empty
        if (!allow(Stage::Sync)) {
            return Result(ErrorCode::InjectedFailure, "WAL sync failure injected",
                          Outcome::DurabilityUnknown);
        }
        if (::fsync(file.get()) != 0) {
            return Result(ErrorCode::SyncFailed, detail::systemError("sync WAL"),
                          Outcome::DurabilityUnknown);
        }
    }
    Result synced = io::syncParentLast(*this, path, "WAL directory sync failure injected");
    if (synced.ok()) state.folder_sync_pending = false;
    return synced;
}

Result DurableWriter::appendWal(const std::string& path, std::string_view payload) const {
    return appendRecords(path, &payload, 1);
}

Result DurableWriter::appendWalBatch(const std::string& path,
                                     const std::vector<std::string>& payloads) const {
    std::vector<std::string_view> views(payloads.begin(), payloads.end());
    return appendRecords(path, views.data(), views.size());
}

Result DurableWriter::appendRecords(const std::string& path, const std::string_view* payloads,
                                    std::size_t count) const {
    if (path.empty() || count == 0) {
        return Result(ErrorCode::InvalidArgument, "WAL path or payloads are empty",
                      Outcome::NotCommitted);
    }
    // Checked before anything touches the disk, so a refused batch changes nothing.
    for (std::size_t i = 0; i < count; ++i) {
        if (payloads[i].size() > std::numeric_limits<std::uint32_t>::max()) {
            return Result(ErrorCode::InvalidArgument, "WAL payload is too large",
                          Outcome::NotCommitted);
        }
    }
    Result parent = detail::ensureParent(path);
    if (!parent.ok()) return parent;

    io::PathState& state = io::pathState(path);
    std::string warning;
    Result result;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        result = appendLocked(*this, path, state, payloads, count, &warning);
    }
    warnAfterUnlock(warning);
    return result;
}

Result DurableWriter::readWal(const std::string& path, std::vector<std::string>* records,
                              bool* truncated) const {
    if (records == nullptr || path.empty()) {
        return Result(ErrorCode::InvalidArgument, "WAL path or records output is invalid",
                      Outcome::NotCommitted);
    }
    records->clear();
    if (truncated != nullptr) *truncated = false;

    io::PathState& state = io::pathState(path);
    std::string warning;
    Result result;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        Entry entry = Entry::Missing;
        std::string error;
        if (!inspect(path, &entry, &error)) {
            return Result(ErrorCode::OpenFailed, "inspect WAL failed: " + error,
                          Outcome::NotCommitted);
        }
        if (entry == Entry::Missing) return {};
        result = checkTail(path, state, records, truncated, &warning);
    }
    warnAfterUnlock(warning);
    return result;
}

Result DurableWriter::compactWal(const std::string& path, std::string_view snapshot_name) const {
    if (path.empty())
        return Result(ErrorCode::InvalidArgument, "WAL path is empty", Outcome::NotCommitted);

    std::string payload = "{\"record_type\":\"snapshot_marker\",\"snapshot\":";
    payload += detail::jsonString(snapshot_name);
    payload += '}';

    io::TempFile temp(detail::temporaryPath(path));
    Result parent = detail::ensureParent(path);
    if (!parent.ok()) return parent;

    io::PathState& state = io::pathState(path);
    std::lock_guard<std::mutex> lock(state.mutex);
    detail::removeStaleTemporaries(path);

    io::Fd file;
    Result opened = openStage(*this, temp.path(), O_WRONLY | O_CREAT | O_TRUNC,
                              "WAL compaction open failure injected", "open compacted WAL", &file);
    if (!opened.ok()) return opened;
    temp.arm();  // the log stays untouched until the rename; failures drop the temporary file
    if (!io::keepTargetMode(file.get(), path)) {
        return Result(ErrorCode::OpenFailed, detail::systemError("set compacted WAL mode"),
                      Outcome::NotCommitted);
    }

    std::string record;
    record.reserve(kHeaderSize + payload.size());
    appendRecord(record, payload);

    // A refused stage keeps the fixed text; a real failure adds the system's reason.
    if (!allow(Stage::Write)) {
        return Result(ErrorCode::WriteFailed, "write compacted WAL failed", Outcome::NotCommitted);
    }
    if (!io::writeAll(file.get(), record)) {
        return Result(ErrorCode::WriteFailed, detail::systemError("write compacted WAL"),
                      Outcome::NotCommitted);
    }
    if (!allow(Stage::Sync)) {
        return Result(ErrorCode::SyncFailed, "sync compacted WAL failed",
                      Outcome::DurabilityUnknown);
    }
    if (::fsync(file.get()) != 0) {
        return Result(ErrorCode::SyncFailed, detail::systemError("sync compacted WAL"),
                      Outcome::DurabilityUnknown);
    }
    file.close();

    if (!allow(Stage::Rename)) {
        return Result(ErrorCode::InjectedFailure, "WAL compaction rename failure injected",
                      Outcome::NotCommitted);
    }
    Result renamed = detail::replaceFile(temp.path(), path);
    if (!renamed.ok()) return renamed;
    temp.release();
    state.tail_checked = true;  // exactly one record now
    state.folder_sync_pending = true;

    // The log already holds the marker from here on; only its durability is open.
    Result synced =
        io::syncParentLast(*this, path, "WAL compaction directory sync failure injected");
    if (synced.ok()) state.folder_sync_pending = false;
    return synced;
}

Result DurableWriter::appendJsonLine(const std::string& path, std::string_view line) const {
    if (path.empty() || line.empty() || line.find('\n') != std::string_view::npos) {
        return Result(ErrorCode::InvalidArgument, "invalid audit JSON line", Outcome::NotCommitted);
    }
    Result parent = detail::ensureParent(path);
    if (!parent.ok()) return parent;

    io::PathState& state = io::pathState(path);
    std::lock_guard<std::mutex> lock(state.mutex);
    Entry entry = Entry::Missing;
    std::string error;
    if (!inspect(path, &entry, &error)) {
        return Result(ErrorCode::OpenFailed, "inspect audit failed: " + error,
                      Outcome::NotCommitted);
    }

    io::Fd file;
    Result opened = openStage(*this, path, O_RDWR | O_APPEND | O_CREAT,
                              "audit open failure injected", "open audit", &file);
    if (!opened.ok()) return opened;
    if (entry == Entry::Missing) state.folder_sync_pending = true;
    const off_t before = sizeOf(file.get());
    char last = '\n';
    if (before < 0 || (before > 0 && ::pread(file.get(), &last, 1, before - 1) != 1)) {
        return Result(ErrorCode::OpenFailed, detail::systemError("open audit"),
                      Outcome::NotCommitted);
    }

    // One write call for line and newline. A file that a crash left mid-line gets a line end
    // first, so the new line is never glued onto the partial one.
    std::string text;
    text.reserve(line.size() + 2);
    if (last != '\n') text += '\n';
    text.append(line.data(), line.size());
    text += '\n';
    static const AppendTexts texts{
        Result(ErrorCode::WriteFailed, "write audit failed", Outcome::DurabilityUnknown),
        Result(ErrorCode::SyncFailed, "sync audit failed", Outcome::DurabilityUnknown),
        "write audit", "sync audit", "audit directory sync failure injected"};
    return writeAppend(*this, path, state, file, before, text, texts);
}

}  // namespace durable_storage
