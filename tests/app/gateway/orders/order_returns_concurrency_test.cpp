// Order returns on the callback thread while other threads take the same position key's guard,
// send and cancel orders of that key and read the order maps: neither the guard nor the
// order-map mutex is ever waited for while the other is held in the opposite order, so every
// thread finishes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gateway_service.h"
#include "gateway/types_orders.h"
#include "gateway_test_peer.h"
#include "order_entry_sim.h"
#include "wait_for.h"

namespace {

namespace pt = ports::trading;
using Type = GatewayService::Event::Type;

constexpr int kOrders = 150;
constexpr const char* kDay = "20260105";

pt::OrderUpdate closeReport(int i, const std::string& status, int traded) {
    pt::OrderUpdate r;
    r.instrument_id = "rb2610";
    r.exchange_id = "SHFE";
    r.order_ref = std::to_string(100 + i);
    r.order_sys_id = std::to_string(9000 + i);
    r.direction = pt::Direction::SELL;
    r.offset = pt::Offset::CLOSE;
    r.hedge_flag = pt::HedgeFlag::SPECULATION;
    r.volume_total_original = 2;
    r.volume_traded = traded;
    r.volume_total = 2 - traded;
    r.status = status;
    r.submit_status = 3;
    r.is_terminal = status == "FILLED";
    r.trading_day = kDay;
    r.front_id = 1;
    r.session_id = 7;
    return r;
}

std::string clientId(int i) { return "c-" + std::to_string(i); }

TEST(OrderReturnsConcurrency, ReturnsGuardHoldersAndLookupsOnOneKeyAllFinish) {
    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer(service);
    peer.setSite("sim", "Sim", GatewayService::SiteSessionState::Active);
    peer.setAccount("u1", "u1");
    for (int i = 0; i < kOrders; ++i) {
        peer.orderIdentities().recordSentOrder(clientId(i), std::to_string(100 + i), 1, 7, kDay);
    }
    const auto key = service.makeAvailabilityKey("SHFE", "rb2610", pt::HedgeFlag::SPECULATION,
                                                 close_freeze::PositionSide::LONG);
    std::atomic<bool> returnsDone{false};

    // The callback thread: each order accepted, part filled, filled.
    auto returns = std::async(std::launch::async, [&] {
        for (int i = 0; i < kOrders; ++i) {
            peer.handleOrderRtn(closeReport(i, "SUBMITTED", 0));
            peer.handleOrderRtn(closeReport(i, "PART_FILLED", 1));
            peer.handleOrderRtn(closeReport(i, "FILLED", 2));
        }
        returnsDone.store(true);
    });
    // Order entry's admission: the key's guard, then the maps under it.
    auto admission = std::async(std::launch::async, [&] {
        int rounds = 0;
        while (!returnsDone.load() || rounds < 10) {
            auto guard = peer.positionKeyGuards().lock(key);
            const int i = rounds % kOrders;
            service.orderRefToClientOrderId(std::to_string(100 + i), 1, 7, kDay);
            service.clientOrderIdToOrderRef(clientId(i));
            service.orderSysIdToClientOrderId("SHFE", std::to_string(9000 + i));
            ++rounds;
        }
        return rounds;
    });
    // Cancels and the error handler: map lookups alone.
    auto lookups = std::async(std::launch::async, [&] {
        int found = 0;
        while (!returnsDone.load()) {
            for (int i = 0; i < kOrders; i += 7) {
                if (service.orderSysIdToClientOrderId("SHFE", std::to_string(9000 + i)) ==
                    clientId(i)) {
                    ++found;
                }
                GatewayService::OrderRouteInfo route;
                peer.orderIdentities().routeForClientOrderId(clientId(i), &route);
            }
        }
        return found;
    });

    const auto deadline = std::chrono::seconds(120);
    ASSERT_EQ(returns.wait_for(deadline), std::future_status::ready) << "returns stuck";
    ASSERT_EQ(admission.wait_for(deadline), std::future_status::ready) << "admission stuck";
    ASSERT_EQ(lookups.wait_for(deadline), std::future_status::ready) << "lookups stuck";
    EXPECT_GE(admission.get(), 10);
    lookups.get();

    const auto events = peer.takeQueuedEvents<gateway::types::OrderUpdateEvent>(Type::OrderUpdate);
    ASSERT_EQ(events.size(), static_cast<std::size_t>(3 * kOrders));
    for (int i = 0; i < kOrders; ++i) {
        EXPECT_EQ(service.orderSysIdToClientOrderId("SHFE", std::to_string(9000 + i)), clientId(i));
        EXPECT_EQ(events[3 * i + 2]->order_lifecycle, "TERMINAL_AWAITING_POSITION") << i;
    }
    EXPECT_EQ(peer.positionKeyGuards().liveGuards(), 0u);
}

// The same on a session logged in on the simulated front: close orders of one key sent and
// cancelled on two threads, their returns arriving on the callback thread (guard of the
// reservation's key, then the books), and the lookups on a third.
TEST(OrderReturnsConcurrency, SendsCancelsAndReturnsOfOneKeyAllFinish) {
    oetest::OrderEntrySim s(oetest::enforce);
    ASSERT_TRUE(s.ready());
    constexpr int kCloses = 8;  // of the long position of 8, one lot each
    std::vector<std::string> ids;
    for (int i = 0; i < kCloses; ++i) {
        char text[40];
        std::snprintf(text, sizeof(text), "00000000-0000-4000-9000-%012d", i);
        ids.push_back(text);
    }
    std::atomic<int> sent{0};
    std::atomic<bool> done{false};

    auto sender = std::async(std::launch::async, [&] {
        int failures = 0;
        for (const auto& id : ids) {
            if (s.service().sendOrder(oetest::OrderEntrySim::closeLong(id, 1)) == 0) {
                sent.fetch_add(1);
            } else {
                ++failures;
            }
        }
        return failures;
    });
    auto canceller = std::async(std::launch::async, [&] {
        int cancelled = 0;
        for (int i = 0; i < kCloses; ++i) {
            while (sent.load() <= i && sender.wait_for(std::chrono::seconds(0)) !=
                                           std::future_status::ready) {
                std::this_thread::yield();
            }
            if (sent.load() <= i) break;
            gateway::types::CancelOrderRequest cancel;
            cancel.client_order_id = ids[static_cast<std::size_t>(i)];
            // A cancel that races the insert's own return may find no route yet: try again.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (s.service().cancelOrder(cancel) != 0 &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            ++cancelled;
        }
        return cancelled;
    });
    auto lookups = std::async(std::launch::async, [&] {
        std::size_t seen = 0;
        while (!done.load()) {
            for (const auto& id : ids) {
                const std::string ref = s.service().clientOrderIdToOrderRef(id);
                seen += ref.size();
                seen += s.service().orderRefToClientOrderId(ref, 1, s.sessionId(),
                                                            s.service().getTradingDay()).size();
            }
        }
        return seen;
    });

    const auto deadline = std::chrono::seconds(120);
    ASSERT_EQ(sender.wait_for(deadline), std::future_status::ready) << "sendOrder stuck";
    ASSERT_EQ(canceller.wait_for(deadline), std::future_status::ready) << "cancelOrder stuck";
    EXPECT_EQ(sender.get(), 0);
    EXPECT_EQ(canceller.get(), kCloses);
    // Every order's cancel comes back through the order returns, which free its reservation.
    EXPECT_TRUE(testutil::waitFor([&] {
        for (const auto& r : s.peer().closeReservations().snapshot()) {
            if (r.state != close_freeze::ReservationState::RELEASED) return false;
        }
        return true;
    }));
    done.store(true);
    ASSERT_EQ(lookups.wait_for(deadline), std::future_status::ready) << "lookups stuck";
    lookups.get();
    // The calls return before the front answers: the callback thread may still be applying a
    // late return (error answers of cancels that met a refused insert) under its key's guard.
    EXPECT_TRUE(testutil::waitFor([&] { return s.peer().positionKeyGuards().liveGuards() == 0u; }));
}

}  // namespace
