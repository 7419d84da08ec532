// Rule changes from the io thread while the timer thread flushes: nothing is lost, the file ends
// up holding exactly the rules in memory, and no two flushes write at once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "gateway_sim_session.h"
#include "test_util.h"

namespace {

using Indicator = InfoRateEngine::IndicatorType;
using Row = std::tuple<std::string, std::string, double>;  // instrument, indicator, value

TEST(ThresholdRulesConcurrency, FlushesRacingRuleChangesLoseNothing) {
    testutil::TempDir dir;
    const std::string path = dir.file("threshold_rules.json");
    ::setenv("TESK_THRESHOLD_RULES", path.c_str(), 1);
    gwtest::SimQuerySession sim;
    ASSERT_TRUE(sim.loggedIn);
    sim.peer.setAccount("u1", "");
    ASSERT_TRUE(sim.peer.createInfoRateEngine());
    sim.peer.bindInfoRateSession("u1", "20261214");
    auto& gw = sim.service;

    std::atomic<bool> done{false};
    std::thread io([&] {
        for (int i = 0; i < 400; ++i) {
            const std::string instrument = "rb26" + std::to_string(10 + i % 7);
            gw.setThresholdRule(instrument, Indicator::ORDER_COUNT, ThresholdOp::GE, i, true,
                                nullptr);
            if (i % 3 == 0) gw.removeThresholdRule(instrument, Indicator::ORDER_COUNT, nullptr);
            ThresholdCheckResult result;
            gw.checkOrderThreshold(instrument, 1, &result, nullptr);
        }
        done = true;
    });
    // The timer's minute flush and a logout's flush, both running against the changes.
    auto flusher = [&] {
        while (!done.load()) sim.peer.flushThresholdRules();
    };
    std::thread timer(flusher);
    std::thread logout(flusher);
    io.join();
    timer.join();
    logout.join();
    sim.peer.flushThresholdRules();

    EXPECT_TRUE(sim.peer.dirtyThresholdAccounts().empty());
    std::set<Row> inMemory;
    for (const auto& r : gw.listThresholdRules("")) {
        inMemory.emplace(r.instrument_id, InfoRateEngine::indicatorTypeToString(r.indicator),
                         r.value);
    }
    std::set<Row> inFile;
    const auto doc = nlohmann::json::parse(testutil::readFile(path));
    for (const auto& row : doc.at("rules")) {
        inFile.emplace(row.at("instrument_id").get<std::string>(),
                       row.at("indicator").get<std::string>(), row.at("value").get<double>());
    }
    EXPECT_FALSE(inMemory.empty());
    EXPECT_EQ(inFile, inMemory);
    ::unsetenv("TESK_THRESHOLD_RULES");
}

}  // namespace
