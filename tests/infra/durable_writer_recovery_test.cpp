// What the durable writer keeps after failed appends, crashes and damaged files: every record
// or line it acknowledged, and nothing of what it did not.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "durable_writer_test_support.h"
#include "infra/durable_writer.h"
#include "log_capture.h"
#include "test_util.h"

namespace {

using namespace durable_test;  // NOLINT(google-build-using-namespace)

// Reads a log through a fresh writer. A failed read is reported but is not fatal, so the caller
// still gets and compares whatever records came out.
std::vector<std::string> readAll(const std::string& wal, bool* truncated = nullptr) {
    std::vector<std::string> records;
    const Result r = DurableWriter().readWal(wal, &records, truncated);
    EXPECT_TRUE(r.ok()) << r.message;
    return records;
}

// Splits on newlines and drops them. A last line without its newline counts like a whole one, so
// this cannot show whether the file ends in a newline.
std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(testutil::readFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

const std::vector<std::string> kOld{"one", "two"};
const std::vector<std::string> kAfter{"three", "four", "five"};

// One way an append can go wrong before three good appends follow it.
struct FailedAppend {
    std::string name;
    // Sets up the log (or audit file) holding the old entries, then makes one append fail (or
    // leaves what a crash leaves) and checks that failure's result.
    std::function<void(const std::string& path)> fail;
};

// Each case spoils the log in its own way; then three good appends must land so that a read gives
// the old records followed by the new ones. Every append uses a new DurableWriter, so the repair
// cannot lean on anything the failed object remembered.
TEST(FailedAppend, LogKeepsEveryAcknowledgedRecord) {
    const FailedAppend cases[] = {
        {"disk full part-way through a 300 KB record",
         [](const std::string& wal) {
             ASSERT_TRUE(DurableWriter().appendWalBatch(wal, kOld).ok());
             // Leaves room for 100 KB of the 300 KB record, so the write stops part-way instead of
             // failing at once. The limit ends with this lambda, before the good appends run.
             FileSizeLimit limit(fs::file_size(wal) + 100 * 1024);
             expectResult(DurableWriter().appendWal(wal, std::string(300 * 1024, 'x')), 3,
                          "write WAL failed: File too large", 2);
         }},
        {"sync refused after the write",
         [](const std::string& wal) {
             ASSERT_TRUE(DurableWriter().appendWalBatch(wal, kOld).ok());
             // The bytes of "lost" are written by the time the sync is refused, hence outcome 2;
             // the final comparison shows that the record does not turn up in the log later.
             expectResult(DurableWriter(refuse(Stage::Sync)).appendWal(wal, "lost"), 8,
                          "WAL sync failure injected", 2);
         }},
        {"a crash left half a record and nobody read the log since",
         [](const std::string& wal) {
             // goodFrame("half") is 12 header bytes and 4 payload bytes; keeping 14 leaves the
             // whole header and "ha". The stream is a temporary, so it is flushed and closed at
             // the end of the statement, before an append opens the file.
             std::ofstream(wal, std::ios::binary)
                 << goodFrame(kOld[0]) + goodFrame(kOld[1]) + goodFrame("half").substr(0, 14);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const std::string wal = dir.file("j.wal");
        c.fail(wal);
        for (const auto& p : kAfter) expectResult(DurableWriter().appendWal(wal, p), 0, "", 0);

        // Starts as true so that the check below also proves readWal sets it. False means the
        // appends had already removed the leftovers and the read found nothing to cut.
        bool truncated = true;
        std::vector<std::string> expected = kOld;
        expected.insert(expected.end(), kAfter.begin(), kAfter.end());
        EXPECT_EQ(readAll(wal, &truncated), expected);
        EXPECT_FALSE(truncated);
    }
}

TEST(FailedAppend, AuditKeepsOneJsonObjectPerLine) {
    const std::string oldLine = "{\"i\":1}";
    const FailedAppend cases[] = {
        {"disk full part-way through a long line",
         [&](const std::string& audit) {
             ASSERT_TRUE(DurableWriter().appendJsonLine(audit, oldLine).ok());
             FileSizeLimit limit(fs::file_size(audit) + 100 * 1024);
             const std::string longLine =
                 "{\"i\":5,\"pad\":\"" + std::string(300 * 1024, 'x') + "\"}";
             expectResult(DurableWriter().appendJsonLine(audit, longLine), 3,
                          "write audit failed: File too large", 2);
         }},
        {"sync refused after the write",
         [&](const std::string& audit) {
             ASSERT_TRUE(DurableWriter().appendJsonLine(audit, oldLine).ok());
             expectResult(DurableWriter(refuse(Stage::Sync)).appendJsonLine(audit, "{\"lost\":1}"),
                          4, "sync audit failed", 2);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const std::string audit = dir.file("audit.jsonl");
        c.fail(audit);
        std::vector<std::string> expected{oldLine};
        for (const auto& p : kAfter) {
            const std::string line = "{\"after\":\"" + p + "\"}";
            expectResult(DurableWriter().appendJsonLine(audit, line), 0, "", 0);
            expected.push_back(line);
        }
        // Neither the cut-off long line nor the "lost" line may be left, so a failed append has to
        // be undone and not merely ended with a newline.
        EXPECT_EQ(linesOf(audit), expected);
    }
}

// Unlike after the failed appends above, the partial line stays: the writer only puts a newline
// before its own line. The damage is then confined to one line, and the new object can be parsed.
TEST(FailedAppend, AuditLineAfterACrashLeftAPartialLineStartsOnAFreshLine) {
    testutil::TempDir dir;
    const std::string audit = dir.write("audit.jsonl", "{\"i\":1}\n{\"i\":5,\"pad\":\"xxx");
    expectResult(DurableWriter().appendJsonLine(audit, "{\"after\":1}"), 0, "", 0);
    EXPECT_EQ(testutil::readFile(audit), "{\"i\":1}\n{\"i\":5,\"pad\":\"xxx\n{\"after\":1}\n");
}

// A real failure names the system's reason; the file keeps its old content.
TEST(FailedAppend, RealWriteFailuresCarryTheSystemReason) {
    // The outcomes differ by method: 2 for the two appends, which write into the file itself, and
    // 1 for the two replacements, which write a temporary first and have not touched the target
    // when the write fails.
    struct Case {
        std::string name;
        std::function<Result(const std::string&)> run;
        int code;
        std::string message;
        int outcome;
    } cases[] = {
        {"appendWal", [](const std::string& p) { return DurableWriter().appendWal(p, "new"); }, 3,
         "write WAL failed: File too large", 2},
        {"compactWal", [](const std::string& p) { return DurableWriter().compactWal(p, "s"); }, 3,
         "write compacted WAL failed: File too large", 1},
        {"replaceSnapshot",
         [](const std::string& p) { return DurableWriter().replaceSnapshot(p, "new"); }, 3,
         "write snapshot failed: File too large", 1},
        {"appendJsonLine",
         [](const std::string& p) { return DurableWriter().appendJsonLine(p, "{\"new\":1}"); }, 3,
         "write audit failed: File too large", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const std::string old = goodFrame("old");
        const std::string path = dir.write("f", old);
        {
            FileSizeLimit limit(0);  // no file may grow at all
            expectResult(c.run(path), c.code, c.message, c.outcome);
        }
        EXPECT_EQ(testutil::readFile(path), old);
        EXPECT_TRUE(temporaryFilesIn(dir.path()).empty());
    }
}

// The CRC does not cover the header: a damaged length that runs past the end of the file looks
// like a torn tail. Whole records behind it show it is not one.
TEST(DamagedLog, LengthFieldRunningPastTheEnd) {
    struct Case {
        std::string name;
        int damaged;  // index of the record whose length's high byte is changed
        int code;
        std::string message;
        std::size_t recordsRead;
        bool cut;
    } cases[] = {
        {"record 3 of 10: corruption, nothing cut", 2, 7, "WAL length mismatch at offset 34", 2,
         false},
        {"the last record: a torn tail, cut and saved", 9, 0, "", 9, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        std::string bytes;
        for (int i = 0; i < 10; ++i) bytes += goodFrame("rec-" + std::to_string(i));  // 17 each
        const std::size_t at = static_cast<std::size_t>(c.damaged) * 17;
        // Byte 7 of a frame is the top byte of the little-endian length. Setting it to 1 turns
        // length 5 into 0x01000005, about 16 MB, far past the 170-byte file. For index 2 the frame
        // starts at 34, for index 9 at 153.
        bytes[at + 7] = '\x01';
        const std::string wal = dir.write("d.wal", bytes);

        testutil::LogCapture logs;
        std::vector<std::string> records;
        bool truncated = false;
        expectResult(DurableWriter().readWal(wal, &records, &truncated), c.code, c.message,
                     c.code == 0 ? 0 : 1);
        EXPECT_EQ(records.size(), c.recordsRead);
        EXPECT_EQ(truncated, c.cut);
        const auto saved = filesIn(dir.path(), ".cut-");
        if (c.cut) {
            EXPECT_EQ(testutil::readFile(wal), bytes.substr(0, at));
            ASSERT_EQ(saved.size(), 1u);
            EXPECT_EQ(testutil::readFile(dir.file(saved[0])), bytes.substr(at));
            EXPECT_EQ(logs.count(LogLevel::WARN, "at offset " + std::to_string(at) + ", 17 bytes"),
                      1u)
                << logs.all();
        } else {
            // Seven whole records follow the damaged one, and a cut would drop them, so the read
            // must fail and leave the file alone.
            EXPECT_EQ(testutil::readFile(wal), bytes);
            EXPECT_TRUE(saved.empty());
        }
    }
}

// A record acknowledged behind a damaged one could never be read back: refused instead.
TEST(DamagedLog, FirstAppendBehindADamagedRecordIsRefused) {
    testutil::TempDir dir;
    std::string bytes = goodFrame("one") + goodFrame("two");
    // Frame two starts at 15 and its payload at 27, so this turns the "w" into "W". The header
    // still holds, and only the CRC tells.
    bytes[15 + 13] ^= 0x20;
    const std::string wal = dir.write("d.wal", bytes);
    expectResult(DurableWriter().appendWal(wal, "three"), 7, "WAL CRC mismatch at offset 15", 1);
    EXPECT_EQ(testutil::readFile(wal), bytes);
}

// Refuse the n-th stage asked, for n = 0, 1, 2 ... until the operation succeeds: every
// failure is exact and leaves the file old or (once the new bytes are in place) new.
struct StageOutcome {
    Stage stage;
    int code;
    std::string message;
    int outcome;
    // True where the failure comes after the new content is in place; in the table below that is
    // the refused folder sync alone.
    bool leavesNew;
};

// One operation with the stages it is expected to ask for. The loop uses the index in stages as
// the number of the ask to refuse, so the order of the entries matters.
struct StepLoopCase {
    std::string name;
    std::string initial;  // file content before the call; empty: no file
    std::function<Result(const DurableWriter&, const std::string&)> run;
    std::string newContent;
    std::vector<StageOutcome> stages;  // in the order they are asked
};

TEST(FailureAtEveryStage, EachRefusalIsExactAndLeavesOldOrNew) {
    const std::string old = goodFrame("old");
    const StepLoopCase cases[] = {
        {"append to an existing log",
         old,
         [](const DurableWriter& w, const std::string& p) { return w.appendWal(p, "new"); },
         old + goodFrame("new"),
         {{Stage::Open, 8, "WAL open failure injected", 1, false},
          {Stage::Write, 8, "WAL write failure injected", 1, false},
          {Stage::Sync, 8, "WAL sync failure injected", 2, false}}},
        {"append creating the log",
         "",
         [](const DurableWriter& w, const std::string& p) { return w.appendWal(p, "new"); },
         goodFrame("new"),
         {{Stage::Open, 8, "WAL open failure injected", 1, false},
          {Stage::Write, 8, "WAL write failure injected", 1, false},
          {Stage::Sync, 8, "WAL sync failure injected", 2, false},
          {Stage::DirectorySync, 8, "WAL directory sync failure injected", 2, true}}},
        {"snapshot replace",
         "old",
         [](const DurableWriter& w, const std::string& p) { return w.replaceSnapshot(p, "new"); },
         "new",
         {{Stage::Open, 8, "snapshot open failure injected", 1, false},
          {Stage::Write, 8, "snapshot write failure injected", 1, false},
          {Stage::Sync, 8, "snapshot sync failure injected", 1, false},
          {Stage::Rename, 8, "snapshot rename failure injected", 1, false},
          {Stage::DirectorySync, 8, "snapshot directory sync failure injected", 2, true}}},
    };
    for (const auto& c : cases) {
        std::size_t n = 0;
        // For the existing log, n = 0, 1 and 2 refuse Open, Write and Sync; at n = 3 nothing is
        // refused, the append succeeds and the loop ends with n equal to the 3 listed stages. Each
        // round starts from a new folder, so no round sees the leftovers of another.
        for (;; ++n) {
            SCOPED_TRACE(c.name + ", refusing stage ask " + std::to_string(n));
            ASSERT_LE(n, c.stages.size()) << "more stages asked than expected";
            testutil::TempDir dir;
            const std::string path = c.initial.empty() ? dir.file("f") : dir.write("f", c.initial);
            std::size_t asked = 0;
            // Compares the count before raising it: with n = 1 the first ask passes, the second is
            // refused and later ones pass again. The counter is captured by reference, so copies
            // of the hook count together.
            DurableWriter w([&asked, n](Stage) { return asked++ != n; });
            const Result r = c.run(w, path);
            if (r.ok()) break;
            // Guards the index below: a failure after the listed stages are used up was not
            // injected and ends the test.
            ASSERT_LT(n, c.stages.size()) << r.message;
            const StageOutcome& s = c.stages[n];
            expectResult(r, s.code, s.message, s.outcome);
            // A missing file and an empty one read the same here, so a refused append may leave a
            // newly created log behind as long as it holds nothing.
            const std::string now = fs::exists(path) ? testutil::readFile(path) : "";
            EXPECT_EQ(now, s.leavesNew ? c.newContent : c.initial);
            EXPECT_TRUE(temporaryFilesIn(dir.path()).empty());
        }
        EXPECT_EQ(n, c.stages.size()) << c.name << ": fewer stages asked than expected";
    }
}

// A new file's folder entry is only durable after a folder sync; a failed one is retried by
// the next append, and once it succeeded it is not asked again.
TEST(FolderSync, RetriedByTheNextAppendAfterAFailure) {
    struct Case {
        std::string name;
        std::function<Result(const DurableWriter&, const std::string&)> append;
        std::string injected;
    } cases[] = {
        {"log", [](const DurableWriter& w, const std::string& p) { return w.appendWal(p, "r"); },
         "WAL directory sync failure injected"},
        {"audit",
         [](const DurableWriter& w, const std::string& p) { return w.appendJsonLine(p, "{}"); },
         "audit directory sync failure injected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const std::string path = dir.file("new/file");
        expectResult(c.append(DurableWriter(refuse(Stage::DirectorySync)), path), 8, c.injected, 2);
        HookLog second;
        // A fresh writer, and the file exists by now, yet the folder sync is asked again: the
        // pending sync must be remembered outside the writer object and not be judged by whether
        // the file exists.
        expectResult(c.append(DurableWriter(record(&second)), path), 0, "", 0);
        EXPECT_EQ(second.asked, (std::vector<Stage>{Stage::Open, Stage::Write, Stage::Sync,
                                                    Stage::DirectorySync}));
        HookLog third;
        expectResult(c.append(DurableWriter(record(&third)), path), 0, "", 0);
        EXPECT_EQ(third.asked, (std::vector<Stage>{Stage::Open, Stage::Write, Stage::Sync}));
    }
}

// A rename puts the temporary's own mode on the target, so the writer has to carry over the old
// one. With two modes in the test, a fixed mode for new files would fail at least one of them.
TEST(ReplacedFiles, KeepTheModeOfTheFileTheyReplace) {
    struct Case {
        std::string name;
        std::function<Result(const std::string&)> replace;
    } cases[] = {
        {"replaceSnapshot",
         [](const std::string& p) { return DurableWriter().replaceSnapshot(p, "n"); }},
        {"compactWal", [](const std::string& p) { return DurableWriter().compactWal(p, "s"); }},
    };
    for (const auto& c : cases) {
        for (const fs::perms mode : {fs::perms(0600), fs::perms(0640)}) {
            SCOPED_TRACE(c.name + " over mode " + std::to_string(static_cast<int>(mode)));
            testutil::TempDir dir;
            const std::string path = dir.write("f", goodFrame("old"));
            fs::permissions(path, mode);
            expectResult(c.replace(path), 0, "", 0);
            EXPECT_EQ(fs::status(path).permissions(), mode);
        }
    }
}

// Something does exist at the path, so ensureWal must check its kind and not just its existence
// before it reports the log as present.
TEST(EnsureWal, RefusesAFolderAtThePath) {
    testutil::TempDir dir;
    fs::create_directories(dir.file("folder.wal"));
    expectResult(DurableWriter().ensureWal(dir.file("folder.wal")), 2,
                 "inspect WAL failed: Is a directory", 1);
}

// Only temporaries of the target that no running process can still rename are removed.
TEST(StaleTemporaries, SweptWhenTheTargetIsNextReplaced) {
    const pid_t gone = ::fork();  // a process that has ended and been reaped
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    // Until it is reaped, an ended child remains a zombie whose process id is still taken.
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string self = std::to_string(::getpid());
    // The parent of the test process serves as another running process, whose temporary must be
    // left alone.
    const std::string living = std::to_string(::getppid());

    struct Case {
        std::string name;
        bool removed;
    } cases[] = {
        {"s.json.tmp-" + std::to_string(gone) + "-1-0", true},
        {"s.json.tmp-" + self + "-5-999999", true},  // ours, but not being written
        {"s.json.tmp-" + living + "-1-0", false},
        {"other.json.tmp-" + std::to_string(gone) + "-1-0", false},
        {"s.json.tmp-" + std::to_string(gone) + "-1", false},  // not the writer's pattern
        {"s.json.tmp-x-1-0", false},
        {"s.json.cut-123", false},
    };
    testutil::TempDir dir;
    const std::string target = dir.write("s.json", "old");
    for (const auto& c : cases) dir.write(c.name, "leftover");
    expectResult(DurableWriter().replaceSnapshot(target, "new"), 0, "", 0);
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(dir.file(c.name)), !c.removed) << c.name;
    }
}

}  // namespace
