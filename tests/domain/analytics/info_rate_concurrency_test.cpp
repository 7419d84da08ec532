#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analytics/InfoRateEngine.h"
#include "analytics/InfoRateThresholdChecker.h"

namespace {

using Type = InfoRateEngine::IndicatorType;

// Four feeders offer inserts, cancels and trades whose ids overlap between threads (as repeated
// broker returns of one order do) while a fifth thread keeps checking rules: each id must count
// exactly once, and no check may see a torn state.
TEST(InfoRateConcurrencyTest, OverlappingIdsCountOnceWhileChecksRun) {
    constexpr int kFeeders = 4;
    constexpr int kIdsPerFeeder = 400;
    constexpr int kStride = 150;  // feeder k offers ids [k * kStride, k * kStride + kIdsPerFeeder)

    InfoRateEngine engine;
    engine.setAccountId("A");
    InfoRateThresholdManager manager;
    InfoRateThresholdChecker checker(engine, manager, "A");
    ThresholdRule rule;
    rule.account_id = "A";
    rule.instrument_id = "IF1";
    rule.indicator = Type::OTR;
    rule.op = ThresholdOp::GE;
    rule.value = 1e9;
    manager.setRule(rule);

    std::atomic<int> feeders_done{0};
    std::atomic<bool> bad_check{false};
    std::thread checker_thread([&] {
        std::uint64_t last_orders = 0;
        while (feeders_done.load() < kFeeders) {
            const ThresholdCheckResult result = checker.check("IF1", 1);
            if (result.items.size() != 1 || result.any_triggered) bad_check = true;
            const std::uint64_t orders = engine.getInstrumentStat("IF1").order_count;
            if (orders < last_orders) bad_check = true;  // counts never shrink within a day
            last_orders = orders;
        }
    });
    std::vector<std::thread> feeders;
    for (int k = 0; k < kFeeders; ++k) {
        feeders.emplace_back([&, k] {
            for (int i = 0; i < kIdsPerFeeder; ++i) {
                const std::string id = std::to_string(k * kStride + i);
                engine.onOrderInsert("IF1", id);
                if (i % 2 == 0) engine.onOrderCancel("IF1", id);
                if (i % 3 == 0) engine.onTrade("IF1", "T" + id);
            }
            ++feeders_done;
        });
    }
    for (std::thread& t : feeders) t.join();
    checker_thread.join();

    std::set<int> inserts, cancels, trades;
    for (int k = 0; k < kFeeders; ++k) {
        for (int i = 0; i < kIdsPerFeeder; ++i) {
            const int id = k * kStride + i;
            inserts.insert(id);
            if (i % 2 == 0) cancels.insert(id);
            if (i % 3 == 0) trades.insert(id);
        }
    }
    const InfoRateEngine::InstrumentStat stat = engine.getInstrumentStat("IF1");
    EXPECT_EQ(stat.order_count, inserts.size());
    EXPECT_EQ(stat.cancel_count, cancels.size());
    EXPECT_EQ(stat.trade_count, trades.size());
    EXPECT_FALSE(bad_check.load());
}

}  // namespace
