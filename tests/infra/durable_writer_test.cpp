/*
 * Pins down what the durable writer leaves on disk and what it reports. Most tests make a
 * temporary folder, run an operation and compare the result's code, message and outcome, the exact
 * bytes of the file and the leftovers beside it. The hook given to a writer is asked at the stages
 * of a write, so a test can record their order, refuse one, throw or kill the process there.
 * Snapshots, manifests and compaction go through a temporary file and a rename, so a failure
 * before the rename leaves the target old; log and audit appends write to the file itself.
 */
#include "infra/durable_writer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "durable_writer_test_support.h"
#include "log_capture.h"
#include "test_util.h"

namespace {

using namespace durable_test;  // NOLINT(google-build-using-namespace)

// ---- common ground ----

TEST(DurableResult, DefaultIsSuccessAndMoveEmptiesTheSourceMessage) {
    Result ok;
    EXPECT_TRUE(ok.ok());
    expectResult(ok, 0, "", 0);

    Result failed(3, "write snapshot failed: x", 1);
    Result copy = failed;
    EXPECT_EQ(copy.message, failed.message);
    Result moved = std::move(failed);
    expectResult(moved, 3, "write snapshot failed: x", 1);
    // A moved-from std::string is only promised to be valid, not empty, so Result has to see to
    // this itself, in the move constructor here and in the move assignment below.
    EXPECT_TRUE(failed.message.empty());  // NOLINT(bugprone-use-after-move)
    Result assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.message, "write snapshot failed: x");
    EXPECT_TRUE(moved.message.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(DurableWriterCommon, Crc32MatchesIeeeCheckValues) {
    using durable_storage::detail::crc32;
    EXPECT_EQ(crc32(""), 0u);
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
    // The same value shows up byte-reversed, C2 41 24 35, in the golden frame of the log tests,
    // because the header stores it little-endian.
    EXPECT_EQ(crc32("abc"), 0x352441C2u);
}

TEST(DurableWriterCommon, AllowFollowsTheHook) {
    EXPECT_TRUE(DurableWriter().allow(Stage::Write));
    DurableWriter w(refuse(Stage::Sync));
    EXPECT_TRUE(w.allow(Stage::Write));
    EXPECT_FALSE(w.allow(Stage::Sync));
    DurableWriter copy = w;  // a plain value: the copy keeps the hook
    EXPECT_FALSE(copy.allow(Stage::Sync));
}

TEST(DurableWriterCommon, TemporaryNamesLieBesideTheTargetAndDifferInTheCounter) {
    using durable_storage::detail::temporaryPath;
    // The temporary has to share the target's folder, since a rename cannot cross file systems,
    // and it carries the process id so that two running processes do not pick the same name.
    const std::string prefix = "/x/orders.json.tmp-" + std::to_string(::getpid()) + "-";
    const std::string a = temporaryPath("/x/orders.json");
    const std::string b = temporaryPath("/x/orders.json");
    ASSERT_EQ(a.rfind(prefix, 0), 0u) << a;
    ASSERT_EQ(b.rfind(prefix, 0), 0u) << b;
    EXPECT_NE(a, b);
    const auto counterOf = [](const std::string& s) {
        return std::stoull(s.substr(s.rfind('-') + 1));
    };
    // Exactly one more holds because nothing else takes a name between the two calls; a test with
    // several threads could only ask for a difference.
    EXPECT_EQ(counterOf(b), counterOf(a) + 1);
}

TEST(DurableWriterCommon, SystemErrorNamesTheOperationAndTheErrno) {
    // systemError reads the global errno, so it must run before any other call that can change it.
    errno = ENOENT;
    EXPECT_EQ(durable_storage::detail::systemError("open snapshot"),
              "open snapshot failed: No such file or directory");
}

TEST(DurableWriterCommon, JsonStringEscapesQuotesBackslashesAndControls) {
    using durable_storage::detail::jsonString;
    EXPECT_EQ(jsonString("snap/a.json"), "\"snap/a.json\"");
    EXPECT_EQ(jsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(jsonString(std::string("t\tn\n\x01", 5)), "\"t\\tn\\n\\u0001\"");
    // Bytes of UTF-8 text above 0x7F must pass unchanged. Where char is signed they are negative,
    // so a plain "less than 0x20" test would take them for control characters.
    EXPECT_EQ(jsonString("期货"), "\"期货\"");
}

// ---- replaceSnapshot ----

TEST(ReplaceSnapshot, CreatesMissingFoldersAndAsksEveryStageInOrder) {
    testutil::TempDir dir;
    const std::string target = dir.path() + "/a/b/c/state.json";
    HookLog log;
    const Result r = DurableWriter(record(&log)).replaceSnapshot(target, "{\"v\":1}");
    expectResult(r, 0, "", 0);
    EXPECT_EQ(testutil::readFile(target), "{\"v\":1}");
    // The order carries the guarantee: the sync before the rename keeps the target from naming
    // bytes that are not on disk yet, and the folder sync after it makes the rename itself last.
    EXPECT_EQ(log.asked, (std::vector<Stage>{Stage::Open, Stage::Write, Stage::Sync, Stage::Rename,
                                             Stage::DirectorySync}));
    EXPECT_TRUE(temporaryFilesIn(dir.path() + "/a/b/c").empty());
}

TEST(ReplaceSnapshot, OverwritesAndAcceptsEmptyBytes) {
    testutil::TempDir dir;
    // Longer than "new", so writing over it without truncation would leave a visible rest.
    const std::string target = dir.write("s.json", "old content that is longer");
    DurableWriter w;
    expectResult(w.replaceSnapshot(target, "new"), 0, "", 0);
    EXPECT_EQ(testutil::readFile(target), "new");
    expectResult(w.replaceSnapshot(target, ""), 0, "", 0);
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_TRUE(temporaryFilesIn(dir.path()).empty());
}

// A bare name has an empty parent path, which cannot be created, opened or synced as it stands, so
// the writer has to take the current folder instead.
TEST(ReplaceSnapshot, BareFileNameUsesTheCurrentFolder) {
    testutil::TempDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    const Result r = DurableWriter().replaceSnapshot("bare.json", "x");
    // The current folder belongs to the whole process, so it goes back before the first check and
    // before the temporary folder is removed.
    fs::current_path(before);
    expectResult(r, 0, "", 0);
    EXPECT_EQ(testutil::readFile(dir.file("bare.json")), "x");
    EXPECT_TRUE(temporaryFilesIn(dir.path()).empty());
}

TEST(ReplaceSnapshot, EmptyPathIsRefused) {
    expectResult(DurableWriter().replaceSnapshot("", "x"), 1, "snapshot path is empty", 1);
}

TEST(ReplaceSnapshot, EachRefusedStageHasItsCodeOutcomeAndCleansUp) {
    struct Case {
        Stage stage;
        std::string message;
        // Outcome 1 goes with failures that left the target as it was, and 2 with those after
        // which the caller cannot tell whether the new bytes will last; success is 0.
        int outcome;
        bool targetHasNewBytes;
    } cases[] = {
        {Stage::Open, "snapshot open failure injected", 1, false},
        {Stage::Write, "snapshot write failure injected", 1, false},
        {Stage::Sync, "snapshot sync failure injected", 1, false},
        {Stage::Rename, "snapshot rename failure injected", 1, false},
        // After the rename the new bytes may already be in place: durability unknown.
        {Stage::DirectorySync, "snapshot directory sync failure injected", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        testutil::TempDir dir;
        const std::string target = dir.write("s.json", "old");
        const Result r = DurableWriter(refuse(c.stage)).replaceSnapshot(target, "new");
        expectResult(r, 8, c.message, c.outcome);
        EXPECT_EQ(testutil::readFile(target), c.targetHasNewBytes ? "new" : "old");
        EXPECT_TRUE(temporaryFilesIn(dir.path()).empty());
    }
}

// A process killed at any stage leaves the target old or new, never mixed; a temporary it
// left behind goes with the next replacement of that target.
TEST(ReplaceSnapshot, KillAtEachStageLeavesOldOrNewAndTheNextWriteSweeps) {
    struct Case {
        Stage stage;
        bool targetIsNew;
        // Temporary files left in the folder. A kill at Open comes before the file is created;
        // from Write to Rename it exists; after the rename it has become the target.
        std::size_t leftovers;
    } cases[] = {
        {Stage::Open, false, 0},         {Stage::Write, false, 1},
        {Stage::Sync, false, 1},         {Stage::Rename, false, 1},  // synced, never renamed
        {Stage::DirectorySync, true, 0},  // renamed, folder not yet synced
    };
    // Two operations that swap in a whole file run through the same table, since both must keep
    // the same promise.
    struct Operation {
        std::string name;
        std::string oldBytes;
        std::string newBytes;
        std::function<Result(const DurableWriter&, const std::string&)> run;
    } operations[] = {
        {"replaceSnapshot", "old", "new bytes",
         [](const DurableWriter& w, const std::string& p) {
             return w.replaceSnapshot(p, "new bytes");
         }},
        {"compactWal", goodFrame("a") + goodFrame("b"),
         goodFrame("{\"record_type\":\"snapshot_marker\",\"snapshot\":\"s1\"}"),
         [](const DurableWriter& w, const std::string& p) { return w.compactWal(p, "s1"); }},
    };
    for (const auto& op : operations) {
        for (const auto& c : cases) {
            SCOPED_TRACE(op.name + " killed at stage " + std::to_string(static_cast<int>(c.stage)));
            testutil::TempDir dir;
            const std::string target = dir.write("target", op.oldBytes);
            // The write runs in a child process that dies at the stage, so no destructor can tidy
            // up, and the temporary left behind carries the id of a process that has ended.
            killChildAt(c.stage, [&](const DurableWriter& w) { op.run(w, target); });
            EXPECT_EQ(testutil::readFile(target), c.targetIsNew ? op.newBytes : op.oldBytes);
            const auto temps = temporaryFilesIn(dir.path());
            ASSERT_EQ(temps.size(), c.leftovers);
            if (c.stage == Stage::Rename) {
                // The rename is asked only after write and sync, so the leftover holds the full
                // new content although the target is still old.
                EXPECT_EQ(testutil::readFile(dir.file(temps[0])), op.newBytes);
            }

            // Repeating the operation in this process must sweep the leftover. It also works from
            // a target that is already new: compactWal replaces the marker and does not add a
            // second one.
            expectResult(op.run(DurableWriter(), target), 0, "", 0);
            EXPECT_EQ(testutil::readFile(target), op.newBytes);
            EXPECT_TRUE(temporaryFilesIn(dir.path()).empty());
        }
    }
}

TEST(ReplaceSnapshot, ThrowingHookPassesThroughWithoutLeavingATemporaryFile) {
    testutil::TempDir dir;
    const std::string target = dir.write("s.json", "old");
    DurableWriter w([](Stage s) {
        // By Sync the temporary exists and has been written, so it can only go away if the writer
        // cleans up while the exception unwinds.
        if (s == Stage::Sync) throw std::runtime_error("drill");
        return true;
    });
    EXPECT_THROW(w.replaceSnapshot(target, "new"), std::runtime_error);
    EXPECT_EQ(testutil::readFile(target), "old");
    EXPECT_TRUE(temporaryFilesIn(dir.path()).empty());
}

TEST(ReplaceSnapshot, RealFileSystemFailures) {
    testutil::TempDir dir;
    DurableWriter w;

    // Rename over a non-empty folder fails; the temporary file goes.
    const std::string folderTarget = dir.path() + "/taken";
    dir.write("taken/inner", "x");
    Result r = w.replaceSnapshot(folderTarget, "new");
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(r.outcome, 1);
    // Only the start is compared; the reason after it comes from the system and can differ between
    // systems.
    EXPECT_EQ(r.message.rfind("rename failed: ", 0), 0u) << r.message;
    EXPECT_TRUE(temporaryFilesIn(dir.path()).empty());

    // The temporary name exceeds the file-name limit: the open fails.
    const std::string longTarget = dir.path() + "/" + std::string(250, 'n');
    // The target's 250 characters would fit the usual limit of 255, but ".tmp-" alone brings the
    // name to 255 before the process id and the counter are added.
    r = w.replaceSnapshot(longTarget, "new");
    expectResult(r, 2, "open snapshot failed: File name too long", 1);

    // A parent that is a plain file cannot be created as a folder.
    const std::string blocker = dir.write("plain", "x");
    r = w.replaceSnapshot(blocker + "/sub/s.json", "new");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.outcome, 1);
    EXPECT_EQ(r.message.rfind("create parent failed: ", 0), 0u) << r.message;
    EXPECT_EQ(testutil::readFile(blocker), "x");
}

// ---- writeManifest ----

TEST(WriteManifest, WritesThreeKeysCompactly) {
    testutil::TempDir dir;
    const std::string manifest = dir.file("m/manifest.json");
    DurableWriter w;
    expectResult(w.writeManifest(manifest, "snap/a.json", 0), 0, "", 0);
    EXPECT_EQ(testutil::readFile(manifest),
              "{\"schema_version\":1,\"snapshot_path\":\"snap/a.json\",\"wal_offset\":0}");
    // The largest 64-bit value, 2^64 - 1, must come out digit for digit: passing through a signed
    // or a floating-point type would change it. The second call also replaces the first manifest
    // instead of adding to it.
    expectResult(w.writeManifest(manifest, "s", 18446744073709551615ull), 0, "", 0);
    EXPECT_EQ(testutil::readFile(manifest),
              "{\"schema_version\":1,\"snapshot_path\":\"s\",\"wal_offset\":18446744073709551615}");
}

TEST(WriteManifest, EscapesThePathSoTheTextStaysJson) {
    testutil::TempDir dir;
    const std::string manifest = dir.file("manifest.json");
    // The path is C:\snap"1".json: in the file its backslash is doubled and both quotes get a
    // backslash.
    expectResult(DurableWriter().writeManifest(manifest, "C:\\snap\"1\".json", 7), 0, "", 0);
    EXPECT_EQ(testutil::readFile(manifest),
              "{\"schema_version\":1,\"snapshot_path\":\"C:\\\\snap\\\"1\\\".json\","
              "\"wal_offset\":7}");
}

TEST(WriteManifest, EmptyArgumentsWriteNothing) {
    testutil::TempDir dir;
    const std::string manifest = dir.file("manifest.json");
    DurableWriter w;
    expectResult(w.writeManifest(manifest, "", 0), 1, "manifest arguments are empty", 1);
    expectResult(w.writeManifest("", "snap", 0), 1, "manifest arguments are empty", 1);
    EXPECT_FALSE(fs::exists(manifest));
}

TEST(WriteManifest, FolderSyncRefusalAfterTheRenameIsDurabilityUnknown) {
    testutil::TempDir dir;
    const std::string manifest = dir.file("manifest.json");
    const Result r = DurableWriter(refuse(Stage::DirectorySync)).writeManifest(manifest, "s", 3);
    // The message speaks of a snapshot because a manifest is written the way replaceSnapshot
    // writes.
    expectResult(r, 8, "snapshot directory sync failure injected", 2);
    EXPECT_EQ(testutil::readFile(manifest),
              "{\"schema_version\":1,\"snapshot_path\":\"s\",\"wal_offset\":3}");
}

// ---- write-ahead log ----

TEST(WriteAheadLog, AppendToNewLogWritesGoldenFrameAndSyncsTheFolder) {
    testutil::TempDir dir;
    const std::string wal = dir.file("j/submissions.wal");
    HookLog log;
    DurableWriter w(record(&log));
    expectResult(w.appendWal(wal, "abc"), 0, "", 0);
    // Magic, length 3 and CRC 0x352441C2, both little-endian, then the payload. The literal is
    // split because "\x35abc" would be read as one long hex escape, and the size is given because
    // the text holds zero bytes.
    const std::string golden(
        "TWAL\x03\x00\x00\x00\xC2\x41\x24\x35"
        "abc",
        15);
    EXPECT_EQ(testutil::readFile(wal), golden);
    EXPECT_EQ(log.asked,
              (std::vector<Stage>{Stage::Open, Stage::Write, Stage::Sync, Stage::DirectorySync}));

    // The name is durable now; a second append syncs the file only.
    log.asked.clear();
    expectResult(w.appendWal(wal, "abc"), 0, "", 0);
    EXPECT_EQ(testutil::readFile(wal), golden + golden);
    EXPECT_EQ(log.asked, (std::vector<Stage>{Stage::Open, Stage::Write, Stage::Sync}));
}

TEST(WriteAheadLog, EmptyPayloadIsATwelveByteRecord) {
    testutil::TempDir dir;
    const std::string wal = dir.file("e.wal");
    DurableWriter w;
    expectResult(w.appendWal(wal, ""), 0, "", 0);
    // The size must be given, or the string would end at the first zero. Length and CRC are both
    // 0, as the CRC of no bytes is 0.
    EXPECT_EQ(testutil::readFile(wal), std::string("TWAL\0\0\0\0\0\0\0\0", 12));
    std::vector<std::string> records;
    bool truncated = true;
    expectResult(w.readWal(wal, &records, &truncated), 0, "", 0);
    EXPECT_EQ(records, std::vector<std::string>{""});
    EXPECT_FALSE(truncated);
}

TEST(WriteAheadLog, BatchRoundTripsInOrder) {
    testutil::TempDir dir;
    const std::string wal = dir.file("b.wal");
    DurableWriter w;
    // An empty record and one with a zero byte inside: records are told apart by length, not by
    // content.
    const std::vector<std::string> first{"{\"a\":1}", "", std::string("bin\0ary", 7)};
    expectResult(w.appendWalBatch(wal, first), 0, "", 0);
    expectResult(w.appendWal(wal, "last"), 0, "", 0);
    std::vector<std::string> records;
    expectResult(w.readWal(wal, &records), 0, "", 0);
    std::vector<std::string> expected = first;
    expected.push_back("last");
    EXPECT_EQ(records, expected);
    // A batch leaves no trace of its own: the file is just the four frames in order, as from four
    // single appends.
    EXPECT_EQ(testutil::readFile(wal),
              frame(first[0], durable_storage::detail::crc32(first[0])) + frame("", 0) +
                  frame(first[2], durable_storage::detail::crc32(first[2])) +
                  frame("last", durable_storage::detail::crc32("last")));
}

TEST(WriteAheadLog, AppendArgumentsAreChecked) {
    testutil::TempDir dir;
    DurableWriter w;
    // No payloads at all is an error, whereas one empty payload is a valid record.
    expectResult(w.appendWalBatch(dir.file("x.wal"), {}), 1, "WAL path or payloads are empty", 1);
    expectResult(w.appendWal("", "p"), 1, "WAL path or payloads are empty", 1);
    EXPECT_FALSE(fs::exists(dir.file("x.wal")));
}

TEST(WriteAheadLog, AppendRefusedStagesHaveTheirCodesAndOutcomes) {
    struct Case {
        Stage stage;
        std::string message;
        int outcome;
    } cases[] = {
        {Stage::Open, "WAL open failure injected", 1},
        {Stage::Write, "WAL write failure injected", 1},
        {Stage::Sync, "WAL sync failure injected", 2},
        {Stage::DirectorySync, "WAL directory sync failure injected", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        testutil::TempDir dir;
        // The log does not exist yet, which is what makes the append reach the folder sync.
        expectResult(DurableWriter(refuse(c.stage)).appendWal(dir.file("n.wal"), "p"), 8, c.message,
                     c.outcome);
    }
    // On an existing log the folder stage is never reached.
    testutil::TempDir dir;
    const std::string wal = dir.file("x.wal");
    // This append creates the log and syncs its folder, so the next one has only the file to sync.
    ASSERT_TRUE(DurableWriter().appendWal(wal, "a").ok());
    expectResult(DurableWriter(refuse(Stage::DirectorySync)).appendWal(wal, "b"), 0, "", 0);
}

TEST(WriteAheadLog, AppendOpenFailureIsReported) {
    testutil::TempDir dir;
    fs::create_directories(dir.file("folder.wal"));
    const Result r = DurableWriter().appendWal(dir.file("folder.wal"), "p");
    expectResult(r, 2, "open WAL failed: Is a directory", 1);
}

TEST(WriteAheadLog, TornTailIsCutAndReportedOnce) {
    struct Case {
        std::string name;
        // frame("third", 0) is 17 bytes with a CRC that does not fit. That does not matter here,
        // because each cut leaves the record incomplete and the CRC is not consulted. A tail
        // shorter than the 12-byte header, such as "junk", is not judged by its magic either.
        std::string tail;
    } cases[] = {
        {"last record lost its final byte", frame("third", 0).substr(0, 16)},
        {"five stray bytes", "TWA\x01\x02"},
        {"header only", frame("third", 0).substr(0, 12)},
        {"short garbage is a tail, not bad magic", "junk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const std::string whole = frame("one", durable_storage::detail::crc32("one")) +
                                  frame("two", durable_storage::detail::crc32("two"));
        const std::string wal = dir.write("t.wal", whole + c.tail);
        DurableWriter w;
        std::vector<std::string> records;
        bool truncated = false;
        testutil::LogCapture logs;
        expectResult(w.readWal(wal, &records, &truncated), 0, "", 0);
        EXPECT_EQ(records, (std::vector<std::string>{"one", "two"}));
        EXPECT_TRUE(truncated);
        EXPECT_EQ(testutil::readFile(wal), whole);
        // The cut bytes are kept beside the log and named in a WARN.
        const auto saved = filesIn(dir.path(), "t.wal.cut-");
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(testutil::readFile(dir.file(saved[0])), c.tail);
        EXPECT_EQ(logs.count(LogLevel::WARN, "WAL torn tail cut: " + wal + " at offset 30, " +
                                                 std::to_string(c.tail.size()) +
                                                 " bytes saved to " + dir.file(saved[0])),
                  1u)
            << logs.all();

        // The cut changed the file itself, so a second read finds whole records only and must set
        // truncated back to false.
        expectResult(w.readWal(wal, &records, &truncated), 0, "", 0);
        EXPECT_EQ(records, (std::vector<std::string>{"one", "two"}));
        EXPECT_FALSE(truncated);

        // Appends continue after the last complete record.
        ASSERT_TRUE(w.appendWal(wal, "three").ok());
        ASSERT_TRUE(w.readWal(wal, &records, nullptr).ok());
        EXPECT_EQ(records, (std::vector<std::string>{"one", "two", "three"}));
    }
}

TEST(WriteAheadLog, DamagedRecordsFailWithTheirOffset) {
    const std::string one = frame("one", durable_storage::detail::crc32("one"));  // 15 bytes
    const std::string two = frame("two", durable_storage::detail::crc32("two"));
    struct Case {
        // The byte to damage. Messages give the start of the record instead: byte 28 is the "w" of
        // "two", reported at offset 15.
        std::size_t at;
        std::string message;
    } cases[] = {
        {15, "WAL magic mismatch at offset 15"},
        {15 + 12 + 1, "WAL CRC mismatch at offset 15"},
        {0, "WAL magic mismatch at offset 0"},
        {12, "WAL CRC mismatch at offset 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        testutil::TempDir dir;
        std::string bytes = one + two;
        bytes[c.at] = static_cast<char>(bytes[c.at] ^ 0x20);
        const std::string wal = dir.write("d.wal", bytes);
        // Both outputs start with wrong values, so the checks show that a failing read still
        // resets them.
        std::vector<std::string> records{"stale"};
        bool truncated = true;
        expectResult(DurableWriter().readWal(wal, &records, &truncated), 7, c.message, 1);
        EXPECT_FALSE(truncated);
        // Records before the damaged one stay in the output; the file is left as it was.
        EXPECT_EQ(records.size(), c.at >= 15 ? 1u : 0u);
        EXPECT_EQ(testutil::readFile(wal), bytes);
    }
}

TEST(WriteAheadLog, BadMagicIsReportedEvenOnAnIncompleteRecord) {
    testutil::TempDir dir;
    // The frame would be 19 bytes; 14 leave the full header and 2 payload bytes. With a full
    // header the magic is checked before the record counts as torn, so foreign data is reported
    // and not cut off.
    std::string bytes = frame("payload", 0).substr(0, 14);
    bytes[1] = 'X';
    const std::string wal = dir.write("m.wal", bytes);
    std::vector<std::string> records;
    expectResult(DurableWriter().readWal(wal, &records), 7, "WAL magic mismatch at offset 0", 1);
}

TEST(WriteAheadLog, ReadOfMissingOrInvalidArguments) {
    testutil::TempDir dir;
    DurableWriter w;
    std::vector<std::string> records{"stale"};
    bool truncated = true;
    // A missing log counts as an empty one: success, no records, and the read does not create it.
    expectResult(w.readWal(dir.file("none.wal"), &records, &truncated), 0, "", 0);
    EXPECT_TRUE(records.empty());
    EXPECT_FALSE(truncated);
    EXPECT_FALSE(fs::exists(dir.file("none.wal")));

    // The file is missing here as well, so the refusal shows that the arguments are checked first.
    expectResult(w.readWal(dir.file("none.wal"), nullptr), 1,
                 "WAL path or records output is invalid", 1);
    expectResult(w.readWal("", &records), 1, "WAL path or records output is invalid", 1);

    const std::string empty = dir.write("empty.wal", "");
    expectResult(w.readWal(empty, &records, &truncated), 0, "", 0);
    EXPECT_TRUE(records.empty());
}

TEST(WriteAheadLog, ReadNeverAsksTheHook) {
    testutil::TempDir dir;
    const std::string wal =
        dir.write("r.wal", frame("x", durable_storage::detail::crc32("x")) + "z");
    HookLog log;
    std::vector<std::string> records;
    bool truncated = false;
    // The "z" makes this read cut the file, yet a hook that refuses Open does not stop it: the
    // read path works without asking.
    expectResult(DurableWriter(refuse(Stage::Open, &log)).readWal(wal, &records, &truncated), 0, "",
                 0);
    EXPECT_TRUE(truncated);
    EXPECT_TRUE(log.asked.empty());
}

TEST(WriteAheadLog, EnsureWalCreatesOnceAndNeverTouchesAnExistingLog) {
    testutil::TempDir dir;
    const std::string wal = dir.file("deep/er/x.wal");
    HookLog log;
    DurableWriter w(record(&log));
    expectResult(w.ensureWal(wal), 0, "", 0);
    EXPECT_TRUE(fs::is_regular_file(wal));
    EXPECT_EQ(fs::file_size(wal), 0u);
    // No Write is asked, since an empty log has nothing to write, but both the file and its folder
    // entry are synced.
    EXPECT_EQ(log.asked, (std::vector<Stage>{Stage::Open, Stage::Sync, Stage::DirectorySync}));

    ASSERT_TRUE(w.appendWal(wal, "keep").ok());
    const std::string before = testutil::readFile(wal);
    log.asked.clear();
    expectResult(w.ensureWal(wal), 0, "", 0);
    EXPECT_EQ(testutil::readFile(wal), before);
    // An existing log is accepted before the first stage, so a hook could not even refuse it.
    EXPECT_TRUE(log.asked.empty());

    expectResult(w.ensureWal(""), 1, "WAL path is empty", 1);
}

TEST(WriteAheadLog, EnsureWalRefusedStages) {
    struct Case {
        Stage stage;
        std::string message;
        int outcome;
        // Open is refused before the file is created; the later refusals do not remove the new,
        // empty file.
        bool fileExists;
    } cases[] = {
        {Stage::Open, "WAL open failure injected", 1, false},
        {Stage::Sync, "WAL sync failure injected", 2, true},
        {Stage::DirectorySync, "WAL directory sync failure injected", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        testutil::TempDir dir;
        expectResult(DurableWriter(refuse(c.stage)).ensureWal(dir.file("w.wal")), 8, c.message,
                     c.outcome);
        EXPECT_EQ(fs::exists(dir.file("w.wal")), c.fileExists);
    }
}

TEST(WriteAheadLog, CompactionLeavesOneMarkerRecord) {
    testutil::TempDir dir;
    const std::string wal = dir.file("c.wal");
    DurableWriter w;
    ASSERT_TRUE(w.appendWalBatch(wal, {"a", "b", "c"}).ok());
    expectResult(w.compactWal(wal, "snap-1"), 0, "", 0);
    std::vector<std::string> records;
    ASSERT_TRUE(w.readWal(wal, &records).ok());
    const std::string marker = "{\"record_type\":\"snapshot_marker\",\"snapshot\":\"snap-1\"}";
    EXPECT_EQ(records, std::vector<std::string>{marker});
    EXPECT_EQ(testutil::readFile(wal), frame(marker, durable_storage::detail::crc32(marker)));
    EXPECT_TRUE(temporaryFilesIn(dir.path()).empty());

    // A name with a quote stays valid JSON.
    expectResult(w.compactWal(wal, "snap\"2"), 0, "", 0);
    ASSERT_TRUE(w.readWal(wal, &records).ok());
    EXPECT_EQ(records, std::vector<std::string>{
                           "{\"record_type\":\"snapshot_marker\",\"snapshot\":\"snap\\\"2\"}"});

    expectResult(w.compactWal("", "s"), 1, "WAL path is empty", 1);
}

TEST(WriteAheadLog, CompactionRefusedStagesKeepTheLogUntilTheRename) {
    struct Case {
        Stage stage;
        // Refused Write and Sync give 3 and 4 with a plain message here; the same stages of
        // appendWal give 8.
        int code;
        std::string message;
        // A refused sync is reported as 2 here, although it comes before the rename and the log is
        // unchanged; replaceSnapshot reports 1 at that stage.
        int outcome;
        bool replaced;
    } cases[] = {
        {Stage::Open, 8, "WAL compaction open failure injected", 1, false},
        {Stage::Write, 3, "write compacted WAL failed", 1, false},
        {Stage::Sync, 4, "sync compacted WAL failed", 2, false},
        {Stage::Rename, 8, "WAL compaction rename failure injected", 1, false},
        {Stage::DirectorySync, 8, "WAL compaction directory sync failure injected", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        testutil::TempDir dir;
        const std::string wal = dir.file("c.wal");
        ASSERT_TRUE(DurableWriter().appendWalBatch(wal, {"a", "b"}).ok());
        const std::string before = testutil::readFile(wal);
        expectResult(DurableWriter(refuse(c.stage)).compactWal(wal, "snap"), c.code, c.message,
                     c.outcome);
        std::vector<std::string> records;
        ASSERT_TRUE(DurableWriter().readWal(wal, &records).ok());
        if (c.replaced) {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_NE(records[0].find("snapshot_marker"), std::string::npos);
        } else {
            EXPECT_EQ(testutil::readFile(wal), before);
        }
        EXPECT_TRUE(temporaryFilesIn(dir.path()).empty());
    }
}

// ---- audit lines ----

TEST(AuditLines, AppendsOneNewlinePerLineAndSyncsTheFolderOfANewFileOnce) {
    testutil::TempDir dir;
    const std::string audit = dir.file("audit/recovery.jsonl");
    HookLog log;
    DurableWriter w(record(&log));
    expectResult(w.appendJsonLine(audit, "{\"a\":1}"), 0, "", 0);
    expectResult(w.appendJsonLine(audit, "{\"b\":2}"), 0, "", 0);
    EXPECT_EQ(testutil::readFile(audit), "{\"a\":1}\n{\"b\":2}\n");
    // One hook log spans both calls: the first asks four stages including the folder sync, the
    // second three, as the file's name is durable by then.
    EXPECT_EQ(log.asked,
              (std::vector<Stage>{Stage::Open, Stage::Write, Stage::Sync, Stage::DirectorySync,
                                  Stage::Open, Stage::Write, Stage::Sync}));
}

TEST(AuditLines, InvalidLinesAreRefused) {
    testutil::TempDir dir;
    const std::string audit = dir.file("a.jsonl");
    DurableWriter w;
    // The newline is the separator, so a line that brings its own, at the end or inside, would
    // break the rule of one object per line.
    for (const std::string line : {"", "{\"a\":1}\n", "x\ny"}) {
        expectResult(w.appendJsonLine(audit, line), 1, "invalid audit JSON line", 1);
    }
    expectResult(w.appendJsonLine("", "{}"), 1, "invalid audit JSON line", 1);
    EXPECT_FALSE(fs::exists(audit));
}

TEST(AuditLines, RefusedStages) {
    struct Case {
        Stage stage;
        int code;
        std::string message;
        // A refused write counts as 2 here, while the log's append reports 1 for it.
        int outcome;
    } cases[] = {
        {Stage::Open, 8, "audit open failure injected", 1},
        {Stage::Write, 3, "write audit failed", 2},
        {Stage::Sync, 4, "sync audit failed", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        testutil::TempDir dir;
        expectResult(DurableWriter(refuse(c.stage)).appendJsonLine(dir.file("a.jsonl"), "{}"),
                     c.code, c.message, c.outcome);
    }
}

}  // namespace
