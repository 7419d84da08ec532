// Races of the trading adapter: orders submitted from several threads while their returns
// arrive on the library's thread, and callback setters and queries racing the slot bodies.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "trader_handler_peer.h"
#include "trading_adapter_fixture.h"
#include "trading_adapter_sim.h"
#include "wait_for.h"

using namespace adaptersim;

// Each order's reports reach exactly its own callback, however the submissions interleave
// with the returns of the others.
TEST(TradingAdapterConcurrency, ConcurrentSubmissionsKeepTheirReportsApart) {
    constexpr int kThreads = 4;
    constexpr int kOrders = 8;
    // Everything the callbacks touch outlives the session.
    std::atomic<int> misrouted{0};
    std::atomic<int> processed{0};
    Inbox<std::string> submitted;  // "<order id>|<order ref>"
    Inbox<std::string> canceled;   // order ids
    SimAdapter s;
    ASSERT_TRUE(s.ready());
    auto& a = *s.adapter;
    a.setOrderCallback([&](const pt::OrderUpdate&) { ++processed; });

    std::atomic<bool> stop{false};
    std::thread noise([&] {
        // Setters and queries from another gateway thread while returns are routed.
        while (!stop.load()) {
            a.setTradeCallback([](const pt::TradeUpdate&) {});
            a.queryAccount([](const pt::AccountUpdate&) {}, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kOrders; ++i) {
                const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
                auto on_update = [&, id](const pt::OrderUpdate& u) {
                    if (u.order_id != id) ++misrouted;
                    if (u.status == "CANCELED") canceled.push(id);
                };
                const auto r = a.submitOrder(limitOrder(id, 3300), on_update);
                if (r.submit_evidence == 1) submitted.push(id + "|" + r.order_ref);
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(submitted.size(), static_cast<std::size_t>(kThreads * kOrders));

    // Every reference is distinct, and every order can be canceled through its reference.
    std::map<std::string, std::string> by_ref;
    for (const auto& item : submitted.items()) {
        const auto bar = item.find('|');
        by_ref[item.substr(bar + 1)] = item.substr(0, bar);
    }
    ASSERT_EQ(by_ref.size(), static_cast<std::size_t>(kThreads * kOrders));
    for (const auto& entry : by_ref) {
        pt::CancelOrderRequest cancel;
        cancel.order_id = entry.second;
        cancel.instrument_id = "rb2610";
        cancel.exchange_id = "SHFE";
        cancel.order_ref = entry.first;
        cancel.front_id = a.frontId();
        cancel.session_id = a.sessionId();
        ASSERT_TRUE(a.cancelOrder(cancel).success);
    }
    ASSERT_TRUE(canceled.waitForCount(static_cast<std::size_t>(kThreads * kOrders)));
    stop = true;
    noise.join();

    EXPECT_EQ(misrouted.load(), 0);
    EXPECT_EQ(processed.load(), 0);
    // A terminal report's callback runs before the adapter forgets the order.
    EXPECT_TRUE(testutil::waitFor([&] { return a.perOrderCallbackCount() == 0u; }));
    EXPECT_TRUE(testutil::waitFor([&] { return a.orderRefMappingCount() == 0u; }));
}

// Queries of one kind replacing each other on gateway threads while rows of every id arrive:
// no row ever reaches a callback of a query it does not answer.
TEST(TradingAdapterConcurrency, PendingQueryStateUnderRacingQueriesAndRows) {
    adapterfix::SlotDriver d;
    std::atomic<int> wrong{0};
    std::atomic<int> rows{0};
    d.adapter->setOrderCallback([&](const pt::OrderUpdate&) { ++rows; });

    std::atomic<bool> stop{false};
    std::vector<std::thread> queriers;
    for (int t = 0; t < 3; ++t) {
        queriers.emplace_back([&] {
            while (!stop.load()) {
                // Not logged in: each query replaces the pending callback and withdraws it.
                d.adapter->queryOrders([&](const pt::OrderUpdate&) { ++wrong; });
                d.adapter->setRawOrderCallback([](const pt::OrderUpdate&) {});
            }
        });
    }
    for (int i = 1; i <= 2000; ++i) {
        auto row = adapterfix::orderRecord(std::to_string(i), 1, 2, '3');
        d.fire(CTPTraderHandlerTestPeer::Slot::orderCallback, row, i % 10 == 0, true, i);
    }
    stop = true;
    for (auto& t : queriers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(rows.load(), 2000);
}
