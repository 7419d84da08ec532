// The tests' log capture: lines are selected by source, text and message prefix, a wait ends
// on the matching line another thread writes, and captures may nest.

#include "log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "infra/logger.h"

namespace {

using testutil::fromSource;
using testutil::LogCapture;
using testutil::messageStartsWith;
using testutil::withText;

TEST(LogCaptureParts, SourceAndMessageOfAFormattedLine) {
    struct Case {
        const char* name;
        std::string line;
        std::string source;
        std::string message;
    };
    // The third bracket counts as a source only when it holds a name, a colon and a line number.
    // "[ws_server:12]" therefore gives "ws_server" even without a file extension, while
    // "[main-td]" has no number and stays in the message. A line without the logger's leading
    // brackets comes back whole as the message, with an empty source.
    const Case cases[] = {
        {"with a source",
         "[2026-12-14 09:00:01.123] [INFO] [ctp_md_handler.cpp:357] MaxOrderRef: 7",
         "ctp_md_handler.cpp", "MaxOrderRef: 7"},
        {"handler prefix after the source",
         "[2026-12-14 09:00:01.123] [INFO] [ctp_trader_handler.cpp:9] [main-td] Stop called",
         "ctp_trader_handler.cpp", "[main-td] Stop called"},
        {"without a source, message in brackets",
         "[2026-12-14 09:00:01.123] [WARN] [main-td] Stop called", "", "[main-td] Stop called"},
        {"fixed source name", "[2026-12-14 09:00:01.123] [INFO] [ws_server:12] Broadcast: x",
         "ws_server", "Broadcast: x"},
        {"not a logger line", "plain text", "", "plain text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testutil::logSource(c.line), c.source);
        EXPECT_EQ(testutil::logMessage(c.line), c.message);
    }
}

TEST(LogCapture, SelectsBySourceTextAndPrefix) {
    LogCapture log;
    LOG_INFO("[main-td] Stop called");
    LOG_WARN_AS("other_source.cpp", "[main-td] Stop completed");
    LOG_ERROR("unrelated");

    // The INFO and ERROR lines carry this file's name as their source; the WARN line was logged
    // under other_source.cpp, which leaves two.
    EXPECT_EQ(log.linesFrom("log_capture_test").size(), 2u);
    EXPECT_EQ(log.linesFrom("other_").size(), 1u);
    EXPECT_TRUE(log.linesFrom("capture").empty()) << "a source is matched from its start";
    EXPECT_EQ(log.linesStartingWith("[main-td] ").size(), 2u);
    EXPECT_EQ(log.linesWith("Stop").size(), 2u);
    // Both "[main-td]" lines have the prefix, but only the INFO one also comes from this file.
    EXPECT_EQ(log.count(fromSource("log_capture_test") && messageStartsWith("[main-td]")), 1u);
    EXPECT_EQ(log.count(!withText("Stop")), 1u);
    // The WARN line meets the left side and the ERROR line the right, so the union is two.
    EXPECT_EQ(log.count(testutil::atLevel(LogLevel::WARN) || withText("unrelated")), 2u);
    EXPECT_EQ(log.count(LogLevel::ERROR, "unrelated"), 1u);
    EXPECT_EQ(log.countMessage(LogLevel::INFO, "[main-td] Stop called"), 1u);
}

TEST(LogCapture, WaitEndsOnTheLineAnotherThreadWrites) {
    LogCapture log;
    std::atomic<bool> go{false};
    // The writer spins until `go` is set, so the short wait below has to time out however the
    // threads are scheduled.
    std::thread writer([&] {
        while (!go.load()) std::this_thread::yield();
        LOG_INFO("first");
        LOG_INFO("sentinel");
    });
    EXPECT_FALSE(log.waitForLine("sentinel", std::chrono::milliseconds(20)));
    go = true;
    // Checks up to the join use EXPECT, not ASSERT: an early return would destroy a joinable
    // std::thread, which ends the program.
    EXPECT_TRUE(log.waitForLine("sentinel"));
    EXPECT_TRUE(log.contains("first")) << "lines before the sentinel are in";
    writer.join();
    EXPECT_TRUE(log.waitForLines(withText("first") || withText("sentinel"), 2));
    // Only one sentinel was logged, so waiting for two must time out even though one line matches.
    EXPECT_FALSE(log.waitForLines(withText("sentinel"), 2, std::chrono::milliseconds(20)));
}

TEST(LogCapture, CapturesNestAndEachSeesTheLinesOfItsLifetime) {
    LogCapture outer;
    LOG_INFO("before inner");
    {
        LogCapture inner;
        LOG_INFO("during inner");
        EXPECT_FALSE(inner.contains("before inner"));
        EXPECT_TRUE(inner.contains("during inner"));
    }
    // Logged once `inner` is destroyed, so it reaches `outer` only if ending a nested capture
    // restores the one around it.
    LOG_INFO("after inner");
    EXPECT_TRUE(outer.contains("before inner"));
    EXPECT_TRUE(outer.contains("during inner"));
    EXPECT_TRUE(outer.contains("after inner")) << "the inner capture left the outer one working";
}

}  // namespace
