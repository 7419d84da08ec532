// Races of the trade and market-data returns: the position cut-off armed and released on the
// control thread while the trader thread's live trades park (no trade lost, none applied
// twice), and ticks completed from the exchange tables while those are written and cleared.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "gateway/gateway_service.h"
#include "gateway/types_events.h"
#include "gateway_test_peer.h"
#include "trade_makers.h"

namespace {

namespace gt = gateway::types;
namespace pt = ports::trading;
using Type = GatewayService::Event::Type;

TEST(TradeReturnsConcurrency, ArmingOnTheControlThreadWhileTradesPark) {
    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer(service);
    peer.setSite("sim", "模拟", GatewayService::SiteSessionState::Active);
    peer.setAccount("u1", "u1");
    peer.startControlThread();

    constexpr int kTrades = 300;
    constexpr int kCutoffs = 100;
    gwtest::Latch armed;
    for (int i = 0; i < kCutoffs; ++i) {
        ASSERT_TRUE(service.postControlTask([&peer, &armed, i] {
            bool started = false;
            peer.beginPositionStagingForQuery(false, &started);
            if (i == 0) armed.open();
            std::this_thread::yield();
            peer.endPositionStagingForQuery();  // refused: disarm and replay here
        }));
    }
    gwtest::Latch controlDone;
    ASSERT_TRUE(service.postControlTask([&controlDone] { controlDone.open(); }));

    ASSERT_TRUE(armed.wait());
    std::thread trader([&peer] {
        for (int i = 0; i < kTrades; ++i) {
            peer.handleTradeRtn(commtest::makeTrade("rb2610", "SHFE", "T" + std::to_string(i),
                                                    pt::Direction::BUY, pt::Offset::OPEN, 1,
                                                    3500));
        }
    });
    trader.join();
    ASSERT_TRUE(controlDone.wait());
    peer.stopControlThread();
    EXPECT_FALSE(peer.positionCutoffActive());
    EXPECT_EQ(peer.parkedCutoffTrades(), 0u);

    // Each trade once with its real treatment; parked ones also once before.
    std::map<std::string, int> applied;
    std::map<std::string, int> pending;
    for (const auto& e : peer.takeQueuedEvents<gt::TradeUpdateEvent>(Type::TradeUpdate)) {
        ++(e->inferred_offset == "PENDING_POSITION_CUTOFF" ? pending : applied)[e->trade_id];
    }
    ASSERT_EQ(applied.size(), static_cast<std::size_t>(kTrades));
    for (const auto& a : applied) EXPECT_EQ(a.second, 1) << a.first;
    for (const auto& p : pending) EXPECT_EQ(p.second, 1) << p.first;
    auto& book = peer.positionBook();
    std::lock_guard<std::mutex> lock(book.positionBookMutex);
    const auto rb = book.localPositionBook.find("SHFE|rb2610|SPECULATION");
    ASSERT_NE(rb, book.localPositionBook.end());
    EXPECT_EQ(rb->second.long_today, kTrades);
}

TEST(TradeReturnsConcurrency, TicksWhileExchangesAreWrittenAndCleared) {
    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer(service);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        int round = 0;
        while (!stop.load()) {
            peer.setInstrumentReference("m2605", "DCE", "m", pt::ProductClass::FUTURES, 10);
            if (++round % 3 == 0) {
                peer.clearPositionMarketDataSubscriptionSets();  // drops the exchange cache
                std::lock_guard<std::mutex> lock(peer.commission().commissionMutex);
                peer.commission().instrumentExchangeIds.erase("m2605");
            }
        }
    });
    constexpr int kTicks = 2000;
    for (int i = 0; i < kTicks; ++i) {
        pt::MarketData tick;
        tick.instrument_id = "m2605";
        tick.depth_levels = 5;
        peer.handleMarketData(tick);
    }
    stop = true;
    writer.join();
    const auto events = peer.takeQueuedEvents<gt::MarketDataEvent>(Type::MarketData);
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kTicks));
    for (const auto& e : events) {
        // Known: DCE with one level; not (yet) known: blank with five. Never a mix.
        const bool known = e->exchange_id == "DCE" && e->depth_levels == 1;
        const bool unknown = e->exchange_id.empty() && e->depth_levels == 5;
        EXPECT_TRUE(known || unknown) << e->exchange_id << " " << e->depth_levels;
    }
}

}  // namespace
