#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Crash-safe files: whole-file replacement (temporary file, fsync, rename, folder fsync), a
// write-ahead log of CRC-framed records and append-only JSON-lines audit files. The writer never
// throws for a file-system failure; every failure comes back as a Result. It logs one thing
// only: a WARN when it cuts bytes off a log (they are saved to a side file first).
//
// Invariants:
// - A record or line the writer acknowledged (Ok) is never cut afterwards: a failed append cuts
//   the file back to its size before the append, and a log's tail is checked (and a torn tail
//   cut) before this process first appends behind it.
// - Calls on one log or audit path exclude each other inside this process (one lock per path),
//   so a read never takes an append in flight for a torn tail. Other processes must not write
//   the same files.
// - A replaced file keeps the permission bits of the file it replaces; stale temporaries left by
//   crashed replacements of a target are removed when the target is next replaced.
namespace durable_storage {

enum class ErrorCode : int {
    Ok = 0,
    InvalidArgument = 1,
    OpenFailed = 2,
    WriteFailed = 3,
    SyncFailed = 4,
    RenameFailed = 5,
    DirectorySyncFailed = 6,
    CorruptWal = 7,
    InjectedFailure = 8,
};

// What a failure means for the stored data. Callers rely on the exact value per operation and
// stage, so it is fixed per stage rather than derived.
enum class Outcome : int {
    Ok = 0,
    NotCommitted = 1,       // nothing durable changed
    DurabilityUnknown = 2,  // new bytes may be in place without being durable
};

// The I/O stage named to the failure hook.
enum class Stage : int {
    Open = 0,
    Write = 1,
    Sync = 2,  // file sync
    Rename = 3,
    DirectorySync = 4,
};

struct Result {
    int code = 0;
    std::string message;
    int outcome = 0;

    Result() = default;
    Result(int code_, std::string message_, int outcome_);
    Result(ErrorCode code_, std::string message_, Outcome outcome_);
    Result(const Result&) = default;
    Result& operator=(const Result&) = default;
    // A moved-from result keeps its code and outcome but has an empty message.
    Result(Result&& other) noexcept;
    Result& operator=(Result&& other) noexcept;

    bool ok() const { return code == 0; }
};

class DurableWriter {
  public:
    // Asked before each I/O stage; returning false makes that stage fail (for tests and fault
    // drills). May be empty. Exceptions it throws pass through the writer.
    using FailureHook = std::function<bool(Stage)>;

    explicit DurableWriter(FailureHook hook = {});

    // True when the hook is empty, else the hook's answer.
    bool allow(Stage stage) const;

    // Replaces the whole target file with `bytes`. Success means the bytes and the folder entry
    // naming them are both synced. The target is untouched by any failure before the rename.
    Result replaceSnapshot(const std::string& path, std::string_view bytes) const;

    // Writes {"schema_version":1,"snapshot_path":"...","wal_offset":N} with replaceSnapshot.
    Result writeManifest(const std::string& manifest_path, std::string_view snapshot_path,
                         std::uint64_t wal_offset) const;

    // Creates the log file (and its folders) when missing; an existing file is left untouched.
    // A folder at the path is refused.
    Result ensureWal(const std::string& path) const;
    Result appendWal(const std::string& path, std::string_view payload) const;
    // All payloads in one write pass and one sync.
    Result appendWalBatch(const std::string& path, const std::vector<std::string>& payloads) const;
    // Reads every record in order. An incomplete last record (a torn tail) is saved to a side
    // file "<log>.cut-<ns>", cut from the file and reported through `truncated` and a WARN.
    // Damaged magic or CRC fails with code 7 and the records before it stay in `records`; so
    // does a "torn tail" that still holds a whole valid record (a damaged length field), which
    // is left uncut. Never asks the hook.
    Result readWal(const std::string& path, std::vector<std::string>* records,
                   bool* truncated = nullptr) const;
    // Replaces the log by one record {"record_type":"snapshot_marker","snapshot":"<name>"}.
    Result compactWal(const std::string& path, std::string_view snapshot_name) const;

    // Appends `line` plus "\n" to an audit file and syncs the file (and its folder when the file
    // is new). A file left without a final newline gets one before the line.
    Result appendJsonLine(const std::string& path, std::string_view line) const;

    FailureHook failure_hook;

  private:
    Result appendRecords(const std::string& path, const std::string_view* payloads,
                         std::size_t count) const;
};

// Building blocks shared by both halves of the writer; public so tests can reach them.
namespace detail {

// "<operation> failed: <strerror(errno)>".
std::string systemError(std::string_view operation);
// Creates missing parent folders and syncs each new one into its parent, deepest first.
Result ensureParent(const std::string& path);
// Syncs the folder that contains `path` ("." for a bare file name).
Result syncParentDirectory(const std::string& path);
// "<target>.tmp-<pid>-<steady ns>-<counter>", beside the target.
std::string temporaryPath(const std::string& target);
// Removes the target's temporaries that no running process can still rename: those of a process
// that is gone, and this process's own that are not being written. Returns how many went.
std::size_t removeStaleTemporaries(const std::string& target);
Result replaceFile(const std::string& temporary, const std::string& target);
// CRC-32 (IEEE 802.3, as zlib's crc32).
std::uint32_t crc32(std::string_view bytes);
void appendU32LE(std::string& out, std::uint32_t value);
// The text as a JSON string literal, quotes included.
std::string jsonString(std::string_view text);

}  // namespace detail

}  // namespace durable_storage
