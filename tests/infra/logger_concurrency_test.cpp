#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "infra/logger.h"
#include "test_util.h"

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

}  // namespace
