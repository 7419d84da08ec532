// The write-ahead log and the audit lines of the durable writer.

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>

#include "durable_writer_io.h"
#include "infra/durable_writer.h"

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

// Whether the path names an existing entry; false with `error` set when it cannot be inspected.
bool exists(const std::string& path, bool* found, std::string* error) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (st.type() == fs::file_type::not_found) {
        *found = false;
        return true;
    }
    if (ec) {
        *error = ec.message();
        return false;
    }
    *found = true;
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

}  // namespace

Result DurableWriter::ensureWal(const std::string& path) const {
    if (path.empty())
        return Result(ErrorCode::InvalidArgument, "WAL path is empty", Outcome::NotCommitted);
    Result parent = detail::ensureParent(path);
    if (!parent.ok()) return parent;

    bool found = false;
    std::string error;
    if (!exists(path, &found, &error)) {
        return Result(ErrorCode::OpenFailed, "inspect WAL failed: " + error, Outcome::NotCommitted);
    }
    if (found) return {};

    if (!allow(Stage::Open)) {
        return Result(ErrorCode::InjectedFailure, "WAL open failure injected",
                      Outcome::NotCommitted);
    }
    io::Fd file(io::openFile(path, O_WRONLY | O_APPEND | O_CREAT));
    if (!file.valid()) {
        return Result(ErrorCode::OpenFailed, detail::systemError("open WAL"),
                      Outcome::NotCommitted);
    }
    if (!allow(Stage::Sync)) {
        return Result(ErrorCode::InjectedFailure, "WAL sync failure injected",
                      Outcome::DurabilityUnknown);
    }
    if (::fsync(file.get()) != 0) {
        return Result(ErrorCode::SyncFailed, detail::systemError("sync WAL"),
                      Outcome::DurabilityUnknown);
    }
    file.close();

    return io::syncParentLast(*this, path, "WAL directory sync failure injected");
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

    bool existed = false;
    std::string error;
    if (!exists(path, &existed, &error)) {
        return Result(ErrorCode::OpenFailed, "inspect WAL failed: " + error, Outcome::NotCommitted);
    }

    if (!allow(Stage::Open)) {
        return Result(ErrorCode::InjectedFailure, "WAL open failure injected",
                      Outcome::NotCommitted);
    }
    io::Fd file(io::openFile(path, O_WRONLY | O_APPEND | O_CREAT));
    if (!file.valid()) {
        return Result(ErrorCode::OpenFailed, detail::systemError("open WAL"),
                      Outcome::NotCommitted);
    }

    std::string buffer;
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += kHeaderSize + payloads[i].size();
    buffer.reserve(total);
    for (std::size_t i = 0; i < count; ++i) appendRecord(buffer, payloads[i]);

    if (!allow(Stage::Write)) {
        return Result(ErrorCode::InjectedFailure, "WAL write failure injected",
                      Outcome::NotCommitted);
    }
    if (!io::writeAll(file.get(), buffer)) {
        return Result(ErrorCode::WriteFailed, detail::systemError("write WAL"),
                      Outcome::DurabilityUnknown);
    }
    if (!allow(Stage::Sync)) {
        return Result(ErrorCode::InjectedFailure, "WAL sync failure injected",
                      Outcome::DurabilityUnknown);
    }
    if (::fsync(file.get()) != 0) {
        return Result(ErrorCode::SyncFailed, detail::systemError("sync WAL"),
                      Outcome::DurabilityUnknown);
    }
    file.close();

    if (existed) return {};
    // A new file's name is only durable once its folder is synced.
    return io::syncParentLast(*this, path, "WAL directory sync failure injected");
}

Result DurableWriter::readWal(const std::string& path, std::vector<std::string>* records,
                              bool* truncated) const {
    if (records == nullptr || path.empty()) {
        return Result(ErrorCode::InvalidArgument, "WAL path or records output is invalid",
                      Outcome::NotCommitted);
    }
    records->clear();
    if (truncated != nullptr) *truncated = false;

    bool found = false;
    std::string error;
    if (!exists(path, &found, &error)) {
        return Result(ErrorCode::OpenFailed, "inspect WAL failed: " + error, Outcome::NotCommitted);
    }
    if (!found) return {};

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

    const std::size_t size = data.size();
    std::size_t offset = 0;
    bool torn = false;
    while (offset < size) {
        const std::size_t left = size - offset;
        if (left < kHeaderSize) {
            torn = true;
            break;
        }
        if (data.compare(offset, sizeof(kMagic), kMagic, sizeof(kMagic)) != 0) {
            return Result(ErrorCode::CorruptWal,
                          "WAL magic mismatch at offset " + std::to_string(offset),
                          Outcome::NotCommitted);
        }
        const std::uint64_t length = readU32LE(data, offset + 4);
        if (left - kHeaderSize < length) {
            torn = true;
            break;
        }
        const std::string_view payload(data.data() + offset + kHeaderSize,
                                       static_cast<std::size_t>(length));
        if (detail::crc32(payload) != readU32LE(data, offset + 8)) {
            return Result(ErrorCode::CorruptWal,
                          "WAL CRC mismatch at offset " + std::to_string(offset),
                          Outcome::NotCommitted);
        }
        records->emplace_back(payload);
        offset += kHeaderSize + static_cast<std::size_t>(length);
    }
    if (!torn) return {};

    // Cut the incomplete record so later appends follow the last complete one.
    io::Fd file(io::openFile(path, O_RDWR));
    if (!file.valid() || ::ftruncate(file.get(), static_cast<off_t>(offset)) != 0 ||
        ::fsync(file.get()) != 0) {
        return Result(ErrorCode::SyncFailed, detail::systemError("truncate partial WAL"),
                      Outcome::NotCommitted);
    }
    if (truncated != nullptr) *truncated = true;
    return {};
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

    if (!allow(Stage::Open)) {
        return Result(ErrorCode::InjectedFailure, "WAL compaction open failure injected",
                      Outcome::NotCommitted);
    }
    io::Fd file(io::openFile(temp.path(), O_WRONLY | O_CREAT | O_TRUNC));
    if (!file.valid()) {
        return Result(ErrorCode::OpenFailed, detail::systemError("open compacted WAL"),
                      Outcome::NotCommitted);
    }
    temp.arm();  // the log stays untouched until the rename; failures drop the temporary file

    std::string record;
    record.reserve(kHeaderSize + payload.size());
    appendRecord(record, payload);

    if (!allow(Stage::Write) || !io::writeAll(file.get(), record)) {
        return Result(ErrorCode::WriteFailed, "write compacted WAL failed", Outcome::NotCommitted);
    }
    if (!allow(Stage::Sync) || ::fsync(file.get()) != 0) {
        return Result(ErrorCode::SyncFailed, "sync compacted WAL failed",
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

    // The log already holds the marker from here on; only its durability is open.
    return io::syncParentLast(*this, path, "WAL compaction directory sync failure injected");
}

Result DurableWriter::appendJsonLine(const std::string& path, std::string_view line) const {
    if (path.empty() || line.empty() || line.find('\n') != std::string_view::npos) {
        return Result(ErrorCode::InvalidArgument, "invalid audit JSON line", Outcome::NotCommitted);
    }
    Result parent = detail::ensureParent(path);
    if (!parent.ok()) return parent;

    if (!allow(Stage::Open)) {
        return Result(ErrorCode::InjectedFailure, "audit open failure injected",
                      Outcome::NotCommitted);
    }
    io::Fd file(io::openFile(path, O_WRONLY | O_APPEND | O_CREAT));
    if (!file.valid()) {
        return Result(ErrorCode::OpenFailed, detail::systemError("open audit"),
                      Outcome::NotCommitted);
    }
    // One write call for line and newline, so concurrent appenders do not interleave them.
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line.data(), line.size());
    text += '\n';
    if (!allow(Stage::Write) || !io::writeAll(file.get(), text)) {
        return Result(ErrorCode::WriteFailed, "write audit failed", Outcome::DurabilityUnknown);
    }
    if (!allow(Stage::Sync) || ::fsync(file.get()) != 0) {
        return Result(ErrorCode::SyncFailed, "sync audit failed", Outcome::DurabilityUnknown);
    }
    return {};
}

}  // namespace durable_storage
