// A receiver that throws must not end the process nor the broker session: the broker's library
// calls us on its own thread and does not catch. Every handler callback and adapter slot
// body logs the failure with the callback's name and returns; the next callback still arrives.
// Run against the simulated front while orders are working.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapters/ctp/ctp_market_data_api_adapter.h"
#include "adapters/ctp/ctp_md_handler.h"
#include "log_capture.h"
#include "trader_handler_peer.h"
#include "trader_handler_sim.h"
#include "trading_adapter_sim.h"
#include "wait_for.h"

using namespace adaptersim;

namespace {

enum class Throws { Std, NonStd };

// Throws on every call, std or not, and counts the calls.
struct ThrowingReceiver {
    Throws kind;
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    template <typename T>
    std::function<void(const T&)> as() const {
        auto counter = calls;
        const Throws k = kind;
        return [counter, k](const T&) {
            counter->fetch_add(1);
            if (k == Throws::Std) throw std::runtime_error("receiver failed");
            throw 42;
        };
    }
};

std::string expectedLine(const std::string& prefix, const char* callback, Throws kind) {
    return prefix + "Exception in " + callback + ": " +
           (kind == Throws::Std ? "receiver failed" : "unknown exception");
}

// Which of the trading adapter's receivers throws; the others record.
enum class Thrower { RawOrder, PerOrder, Trade };

struct AdapterCase {
    const char* name;
    Thrower thrower;
    Throws kind;
    const char* callback;  // the name in the ERROR line
};

TEST(CallbackGuardE2E, AThrowingTradingReceiverLeavesTheSessionAndTheOtherReceiversWorking) {
    const AdapterCase cases[] = {
        {"raw order callback, std", Thrower::RawOrder, Throws::Std, "raw order callback"},
        {"raw order callback, non-std", Thrower::RawOrder, Throws::NonStd, "raw order callback"},
        {"per-order callback, std", Thrower::PerOrder, Throws::Std, "order callback"},
        {"per-order callback, non-std", Thrower::PerOrder, Throws::NonStd, "order callback"},
        {"trade callback, std", Thrower::Trade, Throws::Std, "trade callback"},
        {"raw trade callback, non-std", Thrower::Trade, Throws::NonStd, "raw trade callback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::LogCapture log;
        // Declared before the adapter, so they outlive its callback thread.
        Inbox<pt::OrderUpdate> raw_orders, per_order;
        Inbox<pt::TradeUpdate> trades;
        SimAdapter s;
        ASSERT_TRUE(s.ready());
        auto& a = *s.adapter;
        const ThrowingReceiver thrower{c.kind};

        a.setRawOrderCallback(c.thrower == Thrower::RawOrder ? thrower.as<pt::OrderUpdate>()
                                                             : raw_orders.sink());
        const bool trade_raw = c.kind == Throws::NonStd;  // both trade receivers get a turn
        if (c.thrower == Thrower::Trade && trade_raw) {
            a.setRawTradeCallback(thrower.as<pt::TradeUpdate>());
            a.setTradeCallback(trades.sink());
        } else if (c.thrower == Thrower::Trade) {
            a.setTradeCallback(thrower.as<pt::TradeUpdate>());
            a.setRawTradeCallback(trades.sink());
        } else {
            a.setRawTradeCallback(trades.sink());
        }
        auto& watched = c.thrower == Thrower::PerOrder ? raw_orders : per_order;
        const auto own =
            c.thrower == Thrower::PerOrder ? thrower.as<pt::OrderUpdate>() : per_order.sink();

        // One order rests, then fills at the exchange: several order returns and a trade.
        a.submitOrder(limitOrder("c-1", 3400), own);
        ASSERT_TRUE(watched.waitFor(
            [](const std::vector<pt::OrderUpdate>& items) { return !sysIdOf(items).empty(); }));
        ASSERT_TRUE(s.sim->fillResting(sysIdOf(watched.items()), 1));

        // The next callbacks still arrive, at the receivers that do not throw.
        EXPECT_TRUE(watched.waitFor(
            [](const std::vector<pt::OrderUpdate>& items) { return hasStatus(items, "FILLED"); }));
        EXPECT_TRUE(trades.waitForCount(1));
        EXPECT_TRUE(testutil::waitFor([&] { return thrower.calls->load() > 0; }));
        // The finished order's callback is dropped although a receiver threw.
        EXPECT_TRUE(testutil::waitFor([&] { return a.perOrderCallbackCount() == 0; }));

        // The session stays up and goes on answering: a second order is reported too.
        EXPECT_TRUE(a.isReady());
        EXPECT_EQ(s.sim->traderConnectionCount(), 1u);
        a.submitOrder(limitOrder("c-2", 3300), c.thrower == Thrower::PerOrder ? own : nullptr);
        EXPECT_TRUE(testutil::waitFor([&] {
            return c.thrower == Thrower::RawOrder ? thrower.calls->load() >= 4
                                                  : raw_orders.size() >= 4;
        }));
        EXPECT_TRUE(testutil::waitFor([&] {
            return log.count(LogLevel::ERROR, expectedLine("[main-td] ", c.callback, c.kind)) > 0;
        }));
    }
}

// A handler slot that throws by itself (no adapter in between): the handler's own callback
// catches it.
TEST(CallbackGuardE2E, AThrowingHandlerSlotIsCaughtByTheBrokerCallback) {
    for (const Throws kind : {Throws::Std, Throws::NonStd}) {
        SCOPED_TRACE(kind == Throws::Std ? "std" : "non-std");
        testutil::LogCapture log;
        traderfix::SimTrader t;
        ASSERT_TRUE(t.ready());
        auto first = std::make_shared<std::atomic<bool>>(true);
        {
            std::lock_guard<std::mutex> lock(peer(*t.handler).callback_mutex);
            auto inner = peer(*t.handler).orderCallback;
            peer(*t.handler).orderCallback = [first, inner, kind](const CThostFtdcOrderField& o,
                                                                  bool last, bool q, int id) {
                if (first->exchange(false)) {
                    if (kind == Throws::Std) throw std::runtime_error("receiver failed");
                    throw 42;
                }
                inner(o, last, q, id);
            };
        }
        auto order = traderfix::makeOrder(3400);
        ASSERT_EQ(t.handler->ReqOrderInsert(&order, nullptr), 0);

        // The first order return threw; the ones after it reach the recorder.
        EXPECT_TRUE(t.rec.waitFor([&] { return !t.rec.orders.empty(); }));
        EXPECT_TRUE(testutil::waitFor([&] {
            return log.count(LogLevel::ERROR, expectedLine("[main-td] ", "OnRtnOrder", kind)) == 1;
        }));
        EXPECT_TRUE(peer(*t.handler).logged_in.load());
        EXPECT_TRUE(peer(*t.handler).connected.load());
    }
}

template <std::size_t N>
void setText(char (&field)[N], const char* text) {
    std::snprintf(field, N, "%s", text);
}

CThostFtdcDepthMarketDataField tickOf(double last) {
    CThostFtdcDepthMarketDataField d;
    std::memset(&d, 0, sizeof(d));
    setText(d.InstrumentID, "rb2610");
    setText(d.ExchangeID, "SHFE");
    setText(d.TradingDay, "20261214");
    setText(d.UpdateTime, "10:15:00");
    d.LastPrice = last;
    d.Volume = 1;
    return d;
}

// Both market-data paths: the receiver behind the adapter's slot, and the handler's slot
// itself.
TEST(CallbackGuardE2E, AThrowingMarketDataReceiverMissesOneTickNotTheNext) {
    for (const bool handlerSlot : {false, true}) {
        for (const Throws kind : {Throws::Std, Throws::NonStd}) {
            SCOPED_TRACE(std::string(handlerSlot ? "handler slot" : "adapter receiver") +
                         (kind == Throws::Std ? ", std" : ", non-std"));
            testutil::LogCapture log;
            SimAdapter s;
            CTPProviderConfig c = s.config();
            c.password = "pw1";
            c.md_front = s.sim->mdAddress();
            Inbox<double> prices;  // outlives the adapter's callback thread
            adapters::ctp::CTPMarketDataApiAdapter md(c);
            auto first = std::make_shared<std::atomic<bool>>(true);
            auto receiver = [first, kind, &prices](double price) {
                if (first->exchange(false)) {
                    if (kind == Throws::Std) throw std::runtime_error("receiver failed");
                    throw 42;
                }
                prices.push(price);
            };
            if (handlerSlot) {
                const auto h = md.handler();
                std::lock_guard<std::mutex> lock(h->callback_mutex);
                h->marketDataCallback = [receiver](const CThostFtdcDepthMarketDataField& d) {
                    receiver(d.LastPrice);
                };
            } else {
                md.setMarketDataCallback(
                    [receiver](const pt::MarketData& m) { receiver(m.last_price); });
            }
            ASSERT_TRUE(md.login({"u1", "pw1"}).success);
            ASSERT_TRUE(md.connect({}).success);
            ASSERT_TRUE(testutil::waitFor([&] { return md.isReady(); }));
            ASSERT_TRUE(md.subscribe({"rb2610"}, nullptr).success);
            // The subscription snapshot or the first injected tick throws; the later ones
            // arrive.
            ASSERT_TRUE(testutil::waitFor([&] {
                s.sim->injectTick(tickOf(3511));
                return prices.size() > 0;
            }));
            ASSERT_TRUE(s.sim->injectTick(tickOf(3522)));
            EXPECT_TRUE(
                prices.waitFor([](const std::vector<double>& p) { return p.back() == 3522; }));
            EXPECT_TRUE(md.isReady());
            const char* callback = handlerSlot ? "OnRtnDepthMarketData" : "market data slot";
            EXPECT_EQ(log.count(LogLevel::ERROR, expectedLine("MD ", callback, kind)), 1u);
        }
    }
}

}  // namespace
