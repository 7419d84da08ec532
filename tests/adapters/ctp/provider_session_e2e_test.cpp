// A whole provider session, built by the factory, against the simulated front over loopback:
// trader login and settlement, market data, a filled order with its trade, a cancelled order,
// then a forced front disconnect and the automatic re-login of both sessions.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapters/ctp/ctp_provider_session_factory.h"
#include "ctp_sim/sim_front.h"
#include "infra/client_order_id.h"
#include "infra/logger.h"
#include "test_util.h"
#include "wait_for.h"

namespace {

namespace pt = ports::trading;
using testutil::waitFor;

// One tradable contract and one user, shared by the whole scenario. The broker, user and password
// must match those in site(), and trading_day is compared with tradingDay() after login. The last
// price of 3500 decides how the two orders behave: a buy at 3510 crosses it, a buy at 3300 does
// not. The tick rate is zero here and in the front's options, and the test moves the price itself
// through setLastPrice.
const char* kFixture = R"({
  "broker_id": "9999",
  "trading_day": "20261214",
  "require_authentication": false,
  "market": {"seed": 5, "ticks_per_second": 0},
  "exchanges": [{"exchange_id": "SHFE"}],
  "products": [{"product_id": "rb", "exchange_id": "SHFE", "volume_multiple": 10, "price_tick": 1}],
  "instruments": [
    {"instrument_id": "rb2605", "exchange_id": "SHFE", "product_id": "rb", "last_price": 3500,
     "volume_multiple": 10, "price_tick": 1}
  ],
  "commission_rates": [{"instrument_id": "rb2605", "open_ratio_by_volume": 1, "close_ratio_by_volume": 1}],
  "users": [{"user_id": "8001", "password": "pw8001", "account": {"pre_balance": 1000000}}]
})";

// Collects what the session's callbacks deliver, from the library threads.
struct Recorder {
    // Guards every vector below, since callbacks append while the test thread reads. It is not
    // recursive, so copy(), sawState() and size() must not be called by code that already holds
    // it.
    std::mutex mutex;
    // Each entry holds the three flags of one connection callback, in order of arrival. Entries
    // are only appended, so an index into the list stays valid as a mark in time.
    std::vector<std::vector<bool>> trader_states;
    std::vector<std::vector<bool>> md_states;
    std::vector<pt::MarketData> ticks;
    std::vector<pt::OrderUpdate> buy_updates;  // per-order callbacks
    std::vector<pt::OrderUpdate> rest_updates;
    // Filled by the session-wide raw trade callback, not by the per-order callbacks, so trades of
    // any order would land here.
    std::vector<pt::TradeUpdate> trades;
    std::vector<pt::ProviderError> errors;

    // Takes a snapshot under the lock, so the caller can inspect it while callbacks go on
    // appending. Pass only vectors of this recorder, because the mutex protects no others.
    template <typename T>
    std::vector<T> copy(const std::vector<T>& v) {
        std::lock_guard<std::mutex> lock(mutex);
        return v;
    }
    // Searches the history instead of the latest state, so a state that lasted less than one
    // polling interval is still found. Entries before from are ignored: with five entries and from
    // = 3, only indexes 3 and 4 are compared. A from at or past the end gives false.
    bool sawState(const std::vector<std::vector<bool>>& v, const std::vector<bool>& state,
                  std::size_t from = 0) {
        std::lock_guard<std::mutex> lock(mutex);
        for (std::size_t i = from; i < v.size(); ++i) {
            if (v[i] == state) return true;
        }
        return false;
    }
    std::size_t size(const std::vector<pt::MarketData>& v) {
        std::lock_guard<std::mutex> lock(mutex);
        return v.size();
    }
};

// Gives each test its own front, log directory, session and recorder. The callbacks registered by
// the test capture this and write to rec_. As the last member, rec_ would be destroyed before
// session_, so TearDown releases the session while the recorder still exists.
class ProviderSessionE2E : public ::testing::Test {
  protected:
    // A fatal failure here skips the test body, but GoogleTest still runs TearDown.
    void SetUp() override {
        Logger::instance().init(logs_.path(), "INFO");
        ctpsim::SimFrontOptions options;
        options.fixtureJson = kFixture;
        options.ticksPerSecond = 0;
        sim_ = std::make_unique<ctpsim::SimFront>(options);
        std::string error;
        ASSERT_TRUE(sim_->start(&error)) << error;
    }
    void TearDown() override {
        // The session goes first, while the front it talks to is still running; only then is the
        // front stopped.
        session_.reset();
        if (sim_) sim_->stop();
    }

    // Reads both addresses from the running front, so it can be called only after SetUp has
    // started it.
    CTPProviderConfig site() const {
        CTPProviderConfig c;
        c.td_front = sim_->traderAddress();
        c.md_front = sim_->mdAddress();
        c.broker_id = "9999";
        c.user_id = "8001";
        c.investor_id = "8001";
        c.password = "pw8001";
        return c;
    }

    testutil::TempDir logs_;
    std::unique_ptr<ctpsim::SimFront> sim_;
    std::shared_ptr<pt::ProviderSession> session_;
    Recorder rec_;
};

// The stages build on each other and share one session, so their order matters. ASSERT guards what
// later stages need, while EXPECT lets the run go on and report more.
TEST_F(ProviderSessionE2E, WholeSessionThroughDisconnectAndRelogin) {
    adapters::ctp::CTPProviderSessionFactory factory(site());
    // The last field, the connection's front address, stays empty because site() already supplies
    // both fronts.
    session_ = factory.create(pt::ConnectionConfig{"ctp", "demo:8001", "8001", ""});
    ASSERT_TRUE(session_ && session_->trading && session_->callbacks && session_->market_data);
    auto& trading = *session_->trading;
    auto& md = *session_->market_data;

    // Callbacks are registered before connect() so that the first state changes are recorded too.
    // They run on library threads, hence the lock in each one.
    trading.setConnectionCallback([this](bool c, bool l, bool r) {
        std::lock_guard<std::mutex> lock(rec_.mutex);
        rec_.trader_states.push_back({c, l, r});
    });
    trading.setErrorCallback([this](const pt::ProviderError& e) {
        std::lock_guard<std::mutex> lock(rec_.mutex);
        rec_.errors.push_back(e);
    });
    session_->callbacks->setRawTradeCallback([this](const pt::TradeUpdate& t) {
        std::lock_guard<std::mutex> lock(rec_.mutex);
        rec_.trades.push_back(t);
    });
    md.setConnectionCallback([this](bool c, bool l, bool r) {
        std::lock_guard<std::mutex> lock(rec_.mutex);
        rec_.md_states.push_back({c, l, r});
    });

    // ---- trader: connect, login, settlement confirmation, ready
    ASSERT_TRUE(trading.connect({}).success);
    // A successful connect() is not taken to mean that the link is up; login is sent only once
    // isConnected() says so.
    ASSERT_TRUE(waitFor([&] { return trading.isConnected(); }));
    ASSERT_TRUE(trading.login({"8001", "pw8001"}).success);
    ASSERT_TRUE(waitFor([&] { return trading.isLoggedIn(); }));
    // Login alone is not enough for trading: the test confirms the settlement before it waits for
    // isReady().
    ASSERT_TRUE(trading.confirmSettlement().success);
    ASSERT_TRUE(waitFor([&] { return trading.isReady(); }));
    // The callback may be recorded slightly later than isReady() turns true, so the history is
    // polled separately.
    EXPECT_TRUE(waitFor([&] { return rec_.sawState(rec_.trader_states, {true, true, true}); }));
    EXPECT_EQ(trading.tradingDay(), "20261214");

    // ---- market data: login, a subscription delivering ticks
    ASSERT_TRUE(md.connect({}).success);
    // Unlike on the trader side, login follows connect() directly, and only the final ready state
    // is awaited.
    ASSERT_TRUE(md.login({"8001", "pw8001"}).success);
    ASSERT_TRUE(waitFor([&] { return md.isReady(); }));
    EXPECT_TRUE(waitFor([&] { return rec_.sawState(rec_.md_states, {true, true, true}); }));
    auto onTick = [this](const pt::MarketData& m) {
        std::lock_guard<std::mutex> lock(rec_.mutex);
        rec_.ticks.push_back(m);
    };
    ASSERT_TRUE(md.subscribe({"rb2605"}, onTick).success);
    // The subscription is answered before a price change reaches us.
    ASSERT_TRUE(waitFor([&] {
        // Runs on every poll, so a price sent before the subscription took effect is simply sent
        // again. It repeats the fixture's 3500, which keeps the next order's limit above the
        // market.
        sim_->setLastPrice("rb2605", 3500);
        return rec_.size(rec_.ticks) > 0;
    }));
    {
        const auto ticks = rec_.copy(rec_.ticks);
        EXPECT_EQ(ticks.back().instrument_id, "rb2605");
        EXPECT_EQ(ticks.back().depth_levels, 5);
        EXPECT_EQ(ticks.back().exchange_id, "SHFE");
    }

    // ---- a crossing limit order fills at once
    pt::OrderRequest buy;
    buy.order_id = generateClientOrderId();
    buy.instrument_id = "rb2605";
    buy.direction = pt::Direction::BUY;
    buy.offset = pt::Offset::OPEN;
    buy.hedge_flag = pt::HedgeFlag::SPECULATION;
    buy.price_type = pt::PriceType::LIMIT;
    buy.time_condition = pt::TimeInForce::GFD;
    buy.volume_condition = pt::VolumeCondition::ANY;
    // Ten price ticks above the last price of 3500, so the buy can trade immediately.
    buy.limit_price = 3510;
    buy.volume = 2;
    auto& buy_updates = rec_.buy_updates;
    // This callback receives the updates of this order only; the second order gets its own, which
    // keeps the two histories apart.
    const auto submitted = trading.submitOrder(buy, [this](const pt::OrderUpdate& u) {
        std::lock_guard<std::mutex> lock(rec_.mutex);
        rec_.buy_updates.push_back(u);
    });
    EXPECT_EQ(submitted.submit_code, 0) << submitted.submit_reason;
    EXPECT_TRUE(submitted.submit_attempted);
    EXPECT_FALSE(submitted.order_ref.empty());
    EXPECT_TRUE(submitted.submit_evidence == 1 || submitted.submit_evidence == 2)
        << submitted.submit_evidence;
    // Submission returns before the outcome is known. The terminal update marks the end of the
    // order, and the checks below read it as the last entry.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(rec_.mutex);
        return !buy_updates.empty() && buy_updates.back().is_terminal;
    }));
    // Trades arrive through another callback than order updates, so having the terminal update
    // does not prove that the trade is already recorded.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(rec_.mutex);
        return !rec_.trades.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(rec_.mutex);
        const auto& last = buy_updates.back();
        EXPECT_EQ(last.status, "FILLED");
        EXPECT_EQ(last.order_id, buy.order_id);
        EXPECT_EQ(last.volume_traded, 2);
        EXPECT_EQ(last.order_ref, submitted.order_ref);
        const auto& trade = rec_.trades.back();
        EXPECT_EQ(trade.instrument_id, "rb2605");
        EXPECT_EQ(trade.direction, pt::Direction::BUY);
        EXPECT_EQ(trade.order_ref, submitted.order_ref);
        // The traded volume is summed, so one trade of 2 and two trades of 1 would count alike.
        int volume = 0;
        for (const auto& t : rec_.trades) volume += t.volume;
        EXPECT_EQ(volume, 2);
        // The terminal order return may come first and drop the order's mapping.
        EXPECT_TRUE(trade.order_id.empty() || trade.order_id == buy.order_id) << trade.order_id;
    }

    // ---- a resting order, then its cancel
    pt::OrderRequest rest = buy;
    // The copy took over the first order's id as well; a new one is needed to tell the two orders
    // apart.
    rest.order_id = generateClientOrderId();
    // 200 below the last price of 3500, so the buy does not cross and stays in the book until it
    // is cancelled.
    rest.limit_price = 3300;
    rest.volume = 1;
    auto& rest_updates = rec_.rest_updates;
    const auto resting = trading.submitOrder(rest, [this](const pt::OrderUpdate& u) {
        std::lock_guard<std::mutex> lock(rec_.mutex);
        rec_.rest_updates.push_back(u);
    });
    ASSERT_EQ(resting.submit_code, 0) << resting.submit_reason;
    pt::OrderUpdate queued;
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(rec_.mutex);
        for (const auto& u : rest_updates) {
            // The cancel below needs the exchange's order number, so an update without one is
            // passed over. The match is copied while the lock is held, because a later append may
            // move the vector's elements.
            if (u.status == "SUBMITTED" && !u.order_sys_id.empty()) {
                queued = u;
                return true;
            }
        }
        return false;
    }));
    EXPECT_FALSE(queued.is_terminal);
    pt::CancelOrderRequest cancel;
    cancel.order_id = rest.order_id;
    cancel.instrument_id = "rb2605";
    cancel.exchange_id = queued.exchange_id;
    cancel.order_sys_id = queued.order_sys_id;
    // Along with the exchange's number, the request carries the order reference, front and
    // session, the other way CTP identifies an order.
    cancel.order_ref = queued.order_ref;
    cancel.front_id = queued.front_id;
    cancel.session_id = queued.session_id;
    // Success here covers only the sending of the request. The cancellation itself shows up as a
    // terminal update in the order's own callback.
    ASSERT_TRUE(trading.cancelOrder(cancel).success);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(rec_.mutex);
        return !rest_updates.empty() && rest_updates.back().is_terminal;
    }));
    {
        std::lock_guard<std::mutex> lock(rec_.mutex);
        EXPECT_EQ(rest_updates.back().status, "CANCELED");
        EXPECT_EQ(rest_updates.back().volume_traded, 0);
    }

    // ---- the front drops every connection: both sessions log in again by themselves
    std::size_t trader_mark = 0;
    std::size_t md_mark = 0;
    {
        std::lock_guard<std::mutex> lock(rec_.mutex);
        trader_mark = rec_.trader_states.size();
        md_mark = rec_.md_states.size();
    }
    sim_->dropAllConnections(0x1001);
    // Both sessions must first be seen down. Otherwise the next wait could succeed at once on
    // flags left from before the drop.
    ASSERT_TRUE(waitFor([&] {
        return rec_.sawState(rec_.trader_states, {false, false, false}, trader_mark);
    }));
    ASSERT_TRUE(waitFor([&] {
        return rec_.sawState(rec_.md_states, {false, false, false}, md_mark);
    }));
    // The test does not call login() again, so this passes only if the sessions recover by
    // themselves. The limit is set explicitly to 20 seconds to leave time for reconnecting.
    ASSERT_TRUE(
        waitFor([&] { return trading.isLoggedIn() && md.isReady(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(waitFor([&] {
        return rec_.sawState(rec_.md_states, {true, true, true}, md_mark);
    }));
    // The trading day's settlement confirmation survives the reconnection: ready again.
    EXPECT_TRUE(waitFor([&] {
        return rec_.sawState(rec_.trader_states, {true, true, true}, trader_mark);
    }));
    EXPECT_TRUE(trading.isReady());

    // The market-data handler does not resubscribe by itself: subscribe again, ticks flow.
    const std::size_t before = rec_.size(rec_.ticks);
    // No handler is passed this time, yet the new ticks are expected in rec_.ticks: the handler
    // given with the first subscription stays in use. The count taken just before keeps older
    // ticks from passing the check.
    ASSERT_TRUE(md.subscribe({"rb2605"}, nullptr).success);
    ASSERT_TRUE(waitFor([&] {
        sim_->setLastPrice("rb2605", 3505);
        return rec_.size(rec_.ticks) > before;
    }));
    EXPECT_EQ(rec_.copy(rec_.ticks).back().instrument_id, "rb2605");
    // The error callback must have stayed silent throughout, the forced disconnect included.
    EXPECT_TRUE(rec_.copy(rec_.errors).empty());

    // Session end: no automatic re-login afterwards.
    md.onSessionEnd();
    trading.onSessionEnd();
    md.disconnect();
    trading.disconnect();
    // Checked without waiting, so disconnect() has to take effect before it returns.
    EXPECT_FALSE(md.isConnected());
    EXPECT_FALSE(trading.isConnected());
}

}  // namespace
