/*
 * Drives the process-wide Logger and checks the lines it writes to stdout, stderr, its log file
 * and a sink callback. The fixture moves each of its tests into a temporary directory, so the
 * relative folders given to init are created there. Tests that look at the file call init first
 * and, apart from the one about ERROR lines, flush before reading, because log may return while a
 * line is still queued. Level, sink, open file and queue settings all live in the one Logger
 * instance and carry over from call to call.
 */
#include "infra/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "test_util.h"
#include "wait_for.h"

namespace {

namespace fs = std::filesystem;

// Each test runs in its own process (ctest), so the singleton starts fresh.
class LoggerTest : public ::testing::Test {
protected:
    // The old directory has to be saved before the move, since TearDown can't recover it
    // afterwards.
    void SetUp() override {
        oldCwd_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    void TearDown() override {
        // Sinks set by the tests capture a local vector by reference. That vector is gone once the
        // test body ends, so the sink is detached before anything else can log through it.
        Logger::instance().setSinkForTesting(nullptr);
        // Members are destroyed after TearDown, so the process has left dir_ by the time its
        // destructor runs.
        fs::current_path(oldCwd_);
    }
    testutil::TempDir dir_;
    fs::path oldCwd_;
};

// A missing directory gives an empty list, where directory_iterator alone would throw. The
// iteration order is unspecified, so callers check that there is exactly one file before using
// index 0.
std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
}

TEST_F(LoggerTest, BeforeInitInfoGoesToStdoutAndDebugNowhere) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Logger::instance().log(LogLevel::INFO, "hello info", "src/x/file.cpp", 12);
    Logger::instance().log(LogLevel::DEBUG, "hidden debug", "file.cpp", 13);
    Logger::instance().log(LogLevel::ERROR, "bad thing", "file.cpp", 14);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    // regex_match has to cover the whole capture, so a second line on stdout, or a missing
    // newline, fails here. The path src/x/file.cpp is expected to shrink to file.cpp.
    const std::regex infoLine(
        R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[INFO\] \[file\.cpp:12\] hello info\n)");
    EXPECT_TRUE(std::regex_match(out, infoLine)) << out;
    EXPECT_EQ(out.find("hidden debug"), std::string::npos);
    EXPECT_NE(err.find("] [ERROR] [file.cpp:14] bad thing\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("hello info"), std::string::npos);
    // Without init, logging must not leave a file in the working directory.
    EXPECT_TRUE(filesIn(dir_.path()).empty());
}

TEST_F(LoggerTest, InitCreatesFolderAndFileNamedAfterProgram) {
    Logger::instance().init("logs", "DEBUG");
    const auto files = filesIn(fs::path(dir_.path()) / "logs");
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(logger_test_\d{8}_\d{6}\.log)"))) << name;

    testing::internal::CaptureStdout();
    Logger::instance().log(LogLevel::DEBUG, "debug now visible", "a.cpp", 1);
    // The line may still be queued when log returns, so the file is read only after the flush.
    Logger::instance().flush();
    testing::internal::GetCapturedStdout();
    EXPECT_NE(testutil::readFile(files[0].string()).find("[DEBUG] [a.cpp:1] debug now visible"),
              std::string::npos);
}

// The first init fixes the folder and file, and the second applies only its level. With ERROR in
// force, the WARN line is dropped and the ERROR line still lands in the file under logs.
TEST_F(LoggerTest, SecondInitOnlyChangesLevel) {
    Logger::instance().init("logs/", "INFO");
    Logger::instance().init("other", "ERROR");
    EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "other"));
    const auto files = filesIn(fs::path(dir_.path()) / "logs");
    ASSERT_EQ(files.size(), 1u);
    // The folder was given as "logs/", so joining it to the file name must not double the slash.
    EXPECT_EQ(Logger::instance().logFilePath().find("logs//"), std::string::npos);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Logger::instance().log(LogLevel::WARN, "warn dropped", "a.cpp", 1);
    Logger::instance().log(LogLevel::ERROR, "error kept", "a.cpp", 2);
    Logger::instance().flush();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    const std::string content = testutil::readFile(files[0].string());
    EXPECT_EQ(content.find("warn dropped"), std::string::npos);
    EXPECT_NE(content.find("error kept"), std::string::npos);
}

// Text that is not exactly one of the four upper-case names falls back to INFO, including
// "WARNING" and the empty string.
TEST(LoggerLevels, ParseIsExactAndCaseSensitive) {
    struct Case {
        const char* text;
        LogLevel level;
    } cases[] = {{"DEBUG", LogLevel::DEBUG}, {"INFO", LogLevel::INFO},  {"WARN", LogLevel::WARN},
                 {"ERROR", LogLevel::ERROR}, {"warn", LogLevel::INFO},  {"debug", LogLevel::INFO},
                 {"WARNING", LogLevel::INFO}, {"", LogLevel::INFO}};
    for (const auto& c : cases) EXPECT_EQ(Logger::parseLevel(c.text), c.level) << c.text;
    EXPECT_EQ(Logger::levelToString(static_cast<LogLevel>(7)), "UNKNOWN");
}

// Both lines are needed to pin the level: if "warn" were read as WARN the sink would get nothing,
// and if it fell back to DEBUG it would get two lines.
TEST_F(LoggerTest, LowerCaseLevelInInitMeansInfo) {
    Logger::instance().init("", "warn");
    std::vector<std::string> lines;
    Logger::instance().setSinkForTesting([&](LogLevel, const std::string& l) { lines.push_back(l); });
    testing::internal::CaptureStdout();
    Logger::instance().log(LogLevel::INFO, "info passes", "a.cpp", 1);
    Logger::instance().log(LogLevel::DEBUG, "debug dropped", "a.cpp", 2);
    Logger::instance().flush();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("info passes"), std::string::npos);
}

// There is no init and no flush here, so the test relies on the sink having run by the time log
// returns.
TEST_F(LoggerTest, SourcePathBaseNameAndNoSourceForm) {
    std::vector<std::string> lines;
    Logger::instance().setSinkForTesting([&](LogLevel, const std::string& l) { lines.push_back(l); });
    testing::internal::CaptureStdout();
    // The last separator of either kind decides. Cutting only at '/' would leave sub\win.cpp here,
    // and cutting only at '\' would leave a/unix.cpp in the next call.
    Logger::instance().log(LogLevel::INFO, "m1", "C:\\src\\dir/sub\\win.cpp", 5);
    Logger::instance().log(LogLevel::INFO, "m2", "src\\a/unix.cpp", 6);
    Logger::instance().log(LogLevel::INFO, "m3", "plain.cpp", 7);
    Logger::instance().log(LogLevel::INFO, "m4");
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("] [INFO] [win.cpp:5] m1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("] [INFO] [unix.cpp:6] m2"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("] [INFO] [plain.cpp:7] m3"), std::string::npos) << lines[2];
    // With no source given, the whole bracket is left out. The full match also shows that the sink
    // receives the line without its trailing newline.
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(\[[^\]]+\] \[INFO\] m4)"))) << lines[3];
}

TEST_F(LoggerTest, LineBreaksInMessageCannotForgeLines) {
    std::vector<std::string> lines;
    Logger::instance().setSinkForTesting([&](LogLevel, const std::string& l) { lines.push_back(l); });
    testing::internal::CaptureStdout();
    Logger::instance().log(LogLevel::INFO, "a\r\n[2026-01-01 00:00:00.000] [ERROR] forged",
                           "a.cpp", 1);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(lines.size(), 1u);
    // The expected text holds a backslash followed by a letter, not real control characters, so
    // the message stays on one line.
    EXPECT_NE(lines[0].find("a\\r\\n[2026-01-01"), std::string::npos) << lines[0];
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST_F(LoggerTest, ControlBytesDelAndInvalidUtf8AreEscaped) {
    // The fields are std::string because a message may contain a zero byte, which would end a
    // plain C string.
    struct Case {
        std::string message;
        std::string logged;
    };
    // Valid UTF-8 passes unchanged, while bytes that are not part of a valid sequence are escaped
    // one by one as \x and two lower-case hex digits. C0 AF is an overlong form of '/', and ED A0
    // 80 encodes a surrogate, so both count as invalid. C2 9B is valid UTF-8 but encodes the
    // control character U+009B, so it is escaped too. Its literal is split in two because a hex
    // escape would otherwise swallow the digits 31.
    const Case cases[] = {
        {"plain text", "plain text"},
        {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"tab\there", "tab\\there"},
        {"bell\a del\x7f", "bell\\x07 del\\x7f"},
        {"交易 ünïcode €", "交易 ünïcode €"},
        {"emoji \xF0\x9F\x98\x80 ok", "emoji \xF0\x9F\x98\x80 ok"},
        {"lone \xff byte", "lone \\xff byte"},
        {"cut \xE4\xBA", "cut \\xe4\\xba"},
        {"overlong \xC0\xAF", "overlong \\xc0\\xaf"},
        {"surrogate \xED\xA0\x80", "surrogate \\xed\\xa0\\x80"},
        {"c1 csi \xC2\x9B"
         "31m",
         "c1 csi \\xc2\\x9b31m"},
    };
    std::vector<std::string> lines;
    Logger::instance().setSinkForTesting(
        [&](LogLevel, const std::string& l) { lines.push_back(l); });
    testing::internal::CaptureStdout();
    for (const auto& c : cases) Logger::instance().log(LogLevel::INFO, c.message, "a.cpp", 1);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Only the end of the line is compared because the timestamp in front varies. The size
        // check keeps the subtraction below from wrapping around.
        const std::string tail = "] [INFO] [a.cpp:1] " + cases[i].logged;
        ASSERT_GE(lines[i].size(), tail.size());
        EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail) << i;
    }
}

TEST_F(LoggerTest, LogFolderAndFileAreTheOwnersOnly) {
    // This mask alone would let group and others read new files, so the modes checked below must
    // come from the logger itself. The mask is process-wide and is put back right after init.
    const mode_t previous = ::umask(0022);
    Logger::instance().init("data/logs", "INFO");
    ::umask(previous);
    const auto files = filesIn(fs::path(dir_.path()) / "data/logs");
    ASSERT_EQ(files.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((fs::path(dir_.path()) / "data/logs").c_str(), &st), 0);
    // The mask 0777 drops the file type bits. Only the last folder is checked, not its parent
    // "data".
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, AnErrorLineIsInTheFileWhenLogReturns) {
    Logger::instance().init("logs", "INFO");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The file is read at once, with no flush between the call and the read.
    Logger::instance().log(LogLevel::INFO, "info before", "a.cpp", 1);
    Logger::instance().log(LogLevel::ERROR, "the reason it failed", "a.cpp", 2);
    const std::string file = testutil::readFile(Logger::instance().logFilePath());
    Logger::instance().flush();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    const auto info = file.find("[INFO] [a.cpp:1] info before\n");
    const auto error = file.find("[ERROR] [a.cpp:2] the reason it failed\n");
    ASSERT_NE(error, std::string::npos) << file;
    // This also catches a missing INFO line: find then returns npos, the largest value, which is
    // not less than error.
    EXPECT_LT(info, error);
}

TEST_F(LoggerTest, AFullQueueMakesTheCallerWaitAndDropsNothing) {
    Logger::instance().init("logs", "INFO");
    Logger::instance().setQueueCapacityForTesting(4);
    // The writer must stop before the first line is logged, or it could drain the queue and the
    // count would never settle at 4.
    Logger::instance().pauseWriterForTesting(true);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 4; ++i) {
        Logger::instance().log(LogLevel::INFO, "queued " + std::to_string(i), "a.cpp", 1);
    }
    ASSERT_EQ(Logger::instance().queuedLinesForTesting(), 4u);
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        Logger::instance().log(LogLevel::INFO, "queued 4", "a.cpp", 1);
        returned = true;
    });
    // Starting the thread doesn't prove it has reached the full queue, so the test waits until the
    // logger counts one blocked caller.
    ASSERT_TRUE(testutil::waitFor([] { return Logger::instance().callersWaitingForTesting() == 1; }));
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(Logger::instance().queuedLinesForTesting(), 4u);
    // The writer has to resume before the join, because the caller returns only once the queue has
    // room.
    Logger::instance().pauseWriterForTesting(false);
    caller.join();
    Logger::instance().flush();
    testing::internal::GetCapturedStdout();
    const std::string file = testutil::readFile(Logger::instance().logFilePath());
    std::size_t at = 0;
    for (int i = 0; i <= 4; ++i) {
        // Each search starts at the previous match, so the five lines must appear in the order 0
        // to 4.
        at = file.find("queued " + std::to_string(i) + "\n", at);
        ASSERT_NE(at, std::string::npos) << i << "\n" << file;
    }
}

TEST(LoggerTimestamp, HasMillisecondsWithThreeDigits) {
    const std::string ts = Logger::timestamp();
    EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})")))
        << ts;
}

}  // namespace
