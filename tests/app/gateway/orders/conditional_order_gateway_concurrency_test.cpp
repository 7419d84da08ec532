// Conditional orders under their real threads: ticks triggering stops on a market-data thread
// while the io thread cancels and deletes them; a suspension of triggering racing the
// completion of a recovery.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gateway_service.h"
#include "gateway_test_peer.h"
#include "order_entry_sim.h"
#include "test_util.h"

namespace {

using Order = ConditionalOrderEngine::Order;

ConditionalOrderEngine::Draft stop(int trigger) {
    ConditionalOrderEngine::Draft d;
    d.site_id = "S";
    d.account_id = "A";
    d.instrument_id = "rb2610";
    d.exchange_id = "SHFE";
    d.side = "SELL_STP";
    d.trigger_price = trigger;
    d.limit_price = trigger - 5;
    d.volume = 1;
    return d;
}

TEST(ConditionalOrderConcurrency, TicksTriggerWhileTheIoThreadCancelsAndDeletes) {
    testutil::TempDir dir;
    GatewayConfig config;
    config.data_root = dir.file("data");
    GatewayService service(config);
    GatewayServiceTestPeer peer(service);
    peer.setSite("S", "Site", GatewayService::SiteSessionState::Active);
    peer.setAccount("A", "");
    ASSERT_TRUE(peer.prepareConditional("S", "A", "20261214"));
    auto& engine = peer.conditionalEngine();
    engine.updateInstrumentMetadata("rb2610", {1.0});
    engine.setInstrumentTradingPhase("rb2610", "CONTINUOUS");
    peer.settleConditionalRecovery();

    constexpr int kOrders = 40;
    std::vector<std::string> ids;
    for (int i = 0; i < kOrders; ++i) {
        Order out;
        std::string error;
        ASSERT_TRUE(engine.upsert(stop(3400 + i), &out, &error)) << error;
        ids.push_back(out.conditional_order_id);
    }

    std::atomic<bool> go{false};
    std::thread marketData([&] {
        while (!go.load()) std::this_thread::yield();
        for (int price = 3450; price >= 3390; --price) {
            ports::trading::MarketData tick;
            tick.instrument_id = "rb2610";
            tick.last_price = price;
            tick.bid_price1 = price - 1;
            tick.ask_price1 = price + 1;
            tick.upper_limit = 3700;
            tick.lower_limit = 3200;
            peer.feedConditionalTick(tick);
        }
    });
    std::set<std::string> deleted;
    std::thread io([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kOrders; ++i) {
            std::string error;
            if (i % 2 == 0) {
                service.cancelConditionalOrder(ids[i], nullptr, &error);
            } else if (service.deleteConditionalOrder(ids[i], &error) == 0) {
                deleted.insert(ids[i]);
            }
        }
    });
    go.store(true);
    marketData.join();
    io.join();

    // Each order ended one way: cancelled or deleted before its tick, or triggered and then
    // refused a real order (no trader here). The file holds exactly the engine's list.
    const auto list = service.queryConditionalOrders();
    EXPECT_EQ(list.size() + deleted.size(), static_cast<std::size_t>(kOrders));
    for (const Order& o : list) {
        EXPECT_TRUE(o.status == "CANCELED" || o.status == "REJECTED") << o.status;
        EXPECT_EQ(deleted.count(o.conditional_order_id), 0u);
    }
    std::vector<Order> saved;
    std::string error;
    ASSERT_TRUE(ConditionalOrderEngine::loadSnapshotFile(
        service.conditionalOrderSnapshotPath("S", "A", "20261214"), &saved, &error))
        << error;
    ASSERT_EQ(saved.size(), list.size());
    for (std::size_t i = 0; i < saved.size(); ++i) EXPECT_EQ(saved[i], list[i]);
}

// Whichever of a suspension and a completion comes last decides: triggering is off exactly
// while a recovery is pending, never on behind a suspension that came after the resume.
TEST(ConditionalOrderConcurrency, ASuspensionRacingACompletionLeavesTheLaterOnesState) {
    oetest::OrderEntrySim o;
    ASSERT_TRUE(o.ready());
    auto& peer = o.peer();
    peer.stopTimerThread();
    peer.endFactReconstruction();
    auto& engine = peer.conditionalEngine();

    for (int round = 0; round < 20; ++round) {
        peer.settleConditionalRecovery();
        std::atomic<bool> go{false};
        std::thread suspender([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 50; ++i) peer.suspendConditionalTriggering("race");
        });
        std::thread completer([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 50; ++i) {
                const std::uint64_t id = 100000 + round * 100 + i;
                peer.noteConditionalPositionQuery(id);
                peer.completeConditionalRecovery(id);
            }
        });
        go.store(true);
        suspender.join();
        completer.join();
        EXPECT_EQ(peer.conditionalRecoveryPending(), !engine.isTriggeringEnabled())
            << "round " << round;
    }
}

}  // namespace
