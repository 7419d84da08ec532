#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "infra/logger.h"
#include "test_util.h"
#include "wait_for.h"

namespace {

// Lines from many threads must come out whole, each once, in the same order on every sink.
TEST(LoggerConcurrency, LinesFromManyThreadsNeverInterleave) {
    testutil::TempDir dir;
    const auto oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    Logger::instance().init("logs", "DEBUG");
    std::vector<std::string> sinkLines;
    Logger::instance().setSinkForTesting(
        [&](LogLevel, const std::string& line) { sinkLines.push_back(line); });

    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                LOG_INFO("thread " + std::to_string(t) + " line " + std::to_string(i) +
                         std::string(40, 'x'));
            }
        });
    }
    for (auto& th : threads) th.join();
    Logger::instance().flush();
    const std::string out = testing::internal::GetCapturedStdout();
    Logger::instance().setSinkForTesting(nullptr);

    const std::string file = testutil::readFile(Logger::instance().logFilePath());
    std::filesystem::current_path(oldCwd);

    const std::regex shape(R"(\[[^\]]+\] \[INFO\] \[logger_concurrency_test\.cpp:\d+\] thread (\d) line (\d+)x{40})");
    std::istringstream fileLines(file);
    std::string line;
    std::size_t n = 0;
    std::vector<int> next(kThreads, 0);  // each thread's lines come in its own order
    while (std::getline(fileLines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        const int t = std::stoi(m[1].str());
        EXPECT_EQ(std::stoi(m[2].str()), next[static_cast<std::size_t>(t)]++) << line;
        ASSERT_LT(n, sinkLines.size());
        EXPECT_EQ(line, sinkLines[n]);
        ++n;
    }
    EXPECT_EQ(n, static_cast<std::size_t>(kThreads * kLines));
    EXPECT_EQ(out, file);
}

// The lines of one `logLines` call come out together, each as `log` would write it, while
// other threads log.
TEST(LoggerConcurrency, LinesOfOneCallStayTogether) {
    testutil::TempDir dir;
    const auto oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    Logger::instance().init("logs", "INFO");
    testing::internal::CaptureStdout();
    std::atomic<bool> done{false};
    std::atomic<int> otherLines{0};
    std::thread other([&] {
        for (int i = 0; !done.load(); ++i) {
            LOG_INFO("other " + std::to_string(i));
            ++otherLines;
        }
    });
    // The other thread logs before the calls start, so their lines meet its lines.
    ASSERT_TRUE(testutil::waitFor([&] { return otherLines.load() > 0; }));
    constexpr int kCalls = 300;
    constexpr int kLinesPerCall = 20;  // more than a report writes
    for (int c = 0; c < kCalls; ++c) {
        const std::string tag = "call " + std::to_string(c) + " part ";
        Logger::instance().logLines(
            LogLevel::INFO, "src/some/reports.cpp",
            {{1, tag + "0"}, {2, tag + "1"}, {3, tag + "2"}, {4, tag + "3"}, {5, tag + "4"},
             {6, tag + "5"}, {7, tag + "6"}, {8, tag + "7"}, {9, tag + "8"}, {10, tag + "9"},
             {11, tag + "10"}, {12, tag + "11"}, {13, tag + "12"}, {14, tag + "13"},
             {15, tag + "14"}, {16, tag + "15"}, {17, tag + "16"}, {18, tag + "17"},
             {19, tag + "18"}, {20, tag + "19"}});
    }
    done = true;
    other.join();
    Logger::instance().flush();
    testing::internal::GetCapturedStdout();
    const std::string file = testutil::readFile(Logger::instance().logFilePath());
    std::filesystem::current_path(oldCwd);

    const std::regex shape(
        R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[INFO\] \[reports\.cpp:(\d+)\] call (\d+) part (\d+))");
    std::istringstream lines(file);
    std::string line;
    int call = 0;
    int part = 0;  // the next part expected; 0: between calls
    int othersBetweenCalls = 0;  // other lines after the first call began and before the last
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, shape)) {
            ASSERT_EQ(part, 0) << "a line inside call " << call << ": " << line;
            if (call > 0 && call < kCalls) ++othersBetweenCalls;
            continue;
        }
        EXPECT_EQ(std::stoi(m[2].str()), call) << line;
        EXPECT_EQ(std::stoi(m[3].str()), part) << line;
        EXPECT_EQ(std::stoi(m[1].str()), part + 1) << line;
        if (++part == kLinesPerCall) {
            part = 0;
            ++call;
        }
    }
    EXPECT_EQ(call, kCalls);
    EXPECT_EQ(part, 0);
    // The calls did run among the other thread's lines.
    EXPECT_GT(othersBetweenCalls, 0);
}

}  // namespace
