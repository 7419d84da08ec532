/*
 * Starts a simulated broker front inside the test process and drives a real trading adapter
 * against it. A fixture in JSON feeds the front, the adapter logs in with matching credentials,
 * and its connection callback pushes states into an inbox on which the test thread blocks. The
 * steps have a fixed order: start the front, connect, log in, confirm the settlement, each waiting
 * for the state that the one before must bring. On teardown the adapter goes first, then the
 * front. A second session can join the same front, and small helpers build orders and search the
 * updates received.
 */
#pragma once

// A trading adapter logged in to the simulated broker front over loopback, and a thread-safe
// inbox for what its callbacks receive.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/ctp/ctp_trader_handler.h"
#include "adapters/ctp/ctp_trading_api_adapter.h"
#include "ctp_sim/sim_front.h"

namespace adaptersim {

namespace pt = ports::trading;

// Everything one callback received, safe to push from the library's thread and to wait on.
template <typename T>
class Inbox {
  public:
    // The lock is released before the notify, so a woken waiter can take the mutex at once.
    void push(const T& item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(item);
        }
        cv_.notify_all();
    }
    // The returned function keeps a bare pointer to this inbox, so the inbox must outlive whatever
    // holds the callback.
    std::function<void(const T&)> sink() {
        return [this](const T& item) { push(item); };
    }
    // Waits (up to 10 s) until pred(items) holds.
    bool waitFor(const std::function<bool(const std::vector<T>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
        // The predicate is tested before the first sleep, so items that arrived earlier count and
        // no wake-up is lost. It runs with the mutex held: calling size() or items() of the same
        // inbox from inside it would deadlock. On timeout the result is the predicate's last
        // answer.
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return pred(items_); });
    }
    // Counts from the inbox's creation, since items are never removed: after two pushes,
    // waitForCount(2) returns at once, and waiting for one more needs 3.
    bool waitForCount(std::size_t n) {
        return waitFor([n](const std::vector<T>& items) { return items.size() >= n; });
    }
    // Hands out a copy, so the caller can walk it without the lock while pushes go on.
    std::vector<T> items() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<T> items_;
};

struct ConnectionState {
    // The order matches the three arguments of the connection callback, because the states are
    // built by position as {c, l, r}.
    bool connected, logged_in, ready;
};

// One user "u1" (password "pw1"), no authentication, maximum order reference 41, no random
// ticks; rb2610 trades at 3500.
inline std::string adapterSimFixture() {
    // The broker "9999", user "u1" and password "pw1" must stay equal to what config() and ready()
    // send, or the login no longer matches. The user starts with 3 long rb2610 and 2 short hc2610,
    // so position tests do not begin from an empty account.
    return R"({
      "trading_day": "20261214",
      "broker_id": "9999",
      "max_order_ref": "41",
      "require_authentication": false,
      "market": {"ticks_per_second": 0},
      "exchanges": [{"exchange_id": "SHFE", "name": "上海期货交易所"}],
      "products": [{"product_id": "rb", "name": "螺纹钢", "exchange_id": "SHFE",
                    "volume_multiple": 10, "price_tick": 1}],
      "instruments": [
        {"instrument_id": "rb2610", "exchange_id": "SHFE", "name": "螺纹钢2610",
         "product_id": "rb", "volume_multiple": 10, "price_tick": 1, "last_price": 3500},
        {"instrument_id": "hc2610", "exchange_id": "SHFE", "name": "热卷2610",
         "product_id": "rb", "volume_multiple": 10, "price_tick": 1, "last_price": 3600}],
      "margin_rates": [{"instrument_id": "rb2610", "long_margin_ratio_by_money": 0.1,
                        "short_margin_ratio_by_money": 0.12}],
      "commission_rates": [{"instrument_id": "rb2610", "open_ratio_by_volume": 1.5}],
      "contract_banks": [{"bank_id": "1", "name": "工商银行"}, {"bank_id": "2", "name": "农业银行"}],
      "users": [
        {"user_id": "u1", "password": "pw1", "fund_password": "fund1",
         "bank_accounts": [{"bank_id": "1", "bank_account": "6222020200112233",
                            "password": "bankpw1", "balance": 50000,
                            "customer_name": "张三",
                            "identified_card_no": "110101199001011234"}],
         "positions": [{"instrument_id": "rb2610", "direction": "long", "volume": 3},
                       {"instrument_id": "hc2610", "direction": "short", "volume": 2}],
         "settlement": {"statements": [{"text": "结算单 第一页"}]}}
      ]
    })";
}

class SimAdapter {
  public:
    // A failed start is only a non-fatal failure here, as a constructor cannot use the ASSERT
    // macros; a test that must stop reads started.
    explicit SimAdapter(const std::string& fixture = adapterSimFixture()) {
        ctpsim::SimFrontOptions options;
        options.fixtureJson = fixture;
        options.ticksPerSecond = 0;
        sim = std::make_unique<ctpsim::SimFront>(options);
        std::string error;
        started = sim->start(&error);
        EXPECT_TRUE(started) << error;
    }

    CTPProviderConfig config(const std::string& user = "u1") const {
        CTPProviderConfig c;
        c.broker_id = "9999";
        c.user_id = user;
        c.investor_id = user;
        // Asked of the front itself, so this is called after the constructor has started it.
        c.td_front = sim->traderAddress();
        c.is_production_mode = false;
        return c;
    }

    // Builds the adapter, connects, logs in and confirms the settlement.
    bool ready(const CTPProviderConfig& cfg, const std::string& password) {
        adapter = std::make_unique<adapters::ctp::CTPTradingApiAdapter>(cfg);
        // Set before connect, so that the first state change cannot slip by unseen.
        adapter->setConnectionCallback([this](bool c, bool l, bool r) {
            connections.push({c, l, r});
        });
        // A successful return and the state change are checked apart: the call reports its own
        // result, while the new state arrives through the callback.
        if (!adapter->connect(pt::ConnectionConfig()).success) return false;
        if (!waitConnection([](const ConnectionState& s) { return s.connected; })) return false;
        if (!adapter->login(pt::LoginRequest{cfg.user_id, password}).success) return false;
        if (!waitConnection([](const ConnectionState& s) { return s.logged_in; })) return false;
        if (!adapter->confirmSettlement().success) return false;
        return waitConnection([](const ConnectionState& s) { return s.ready; });
    }
    bool ready() { return ready(config(), "pw1"); }

    // Judges only the newest state. A login that was reached and then lost does not satisfy the
    // wait, and the empty check keeps back() off an empty vector.
    bool waitConnection(const std::function<bool(const ConnectionState&)>& pred) {
        return connections.waitFor([&](const std::vector<ConnectionState>& all) {
            return !all.empty() && pred(all.back());
        });
    }

    ~SimAdapter() {
        // The adapter goes while the front and the inbox still exist, since its callback writes
        // into connections.
        adapter.reset();
        if (sim) sim->stop();
    }

    std::unique_ptr<ctpsim::SimFront> sim;
    bool started = false;
    // Declared before the adapter, so it is destroyed after it.
    Inbox<ConnectionState> connections;
    std::unique_ptr<adapters::ctp::CTPTradingApiAdapter> adapter;
};

// Another terminal of the user: its own trader session on the same front, connected, logged
// in and settled (null when a step fails); the returns of its orders reach every session of the
// user.
inline std::unique_ptr<adapters::ctp::CTPTradingApiAdapter> otherTerminal(
    const CTPProviderConfig& config, const std::string& password) {
    auto other = std::make_unique<adapters::ctp::CTPTradingApiAdapter>(config, "other");
    // Local to this function, unlike the adapter that is returned; the callback refers to it only
    // during the login steps.
    Inbox<ConnectionState> states;
    other->setConnectionCallback([&states](bool c, bool l, bool r) { states.push({c, l, r}); });
    // Takes a pointer to one of the three flags, so a single lambda serves the connected,
    // logged_in and ready waits.
    const auto reached = [&states](bool ConnectionState::*flag) {
        return states.waitFor([flag](const std::vector<ConnectionState>& all) {
            return !all.empty() && all.back().*flag;
        });
    };
    // The && chain stops at the first failed step, so no login is sent on a session that did not
    // connect.
    const bool ready = other->connect(pt::ConnectionConfig()).success &&
                       reached(&ConnectionState::connected) &&
                       other->login(pt::LoginRequest{config.user_id, password}).success &&
                       reached(&ConnectionState::logged_in) &&
                       other->confirmSettlement().success && reached(&ConnectionState::ready);
    // Must come before the return: the callback holds a reference to states, which ends with this
    // function while the adapter lives on.
    other->setConnectionCallback(nullptr);
    if (!ready) other.reset();
    return other;
}

// Looks through the whole history, so a status that was later replaced by another still counts.
inline bool hasStatus(const std::vector<pt::OrderUpdate>& items, const std::string& status) {
    return std::any_of(items.begin(), items.end(),
                       [&](const pt::OrderUpdate& u) { return u.status == status; });
}

// The exchange's order number of the first update that carries one.
inline std::string sysIdOf(const std::vector<pt::OrderUpdate>& items) {
    for (const auto& u : items) {
        if (!u.order_sys_id.empty()) return u.order_sys_id;
    }
    // An empty string means that no update has carried a number yet.
    return std::string();
}

// One lot, opening, good for the day; callers vary only id, price, side and instrument. The
// fixture's last prices, 3500 for rb2610 and 3600 for hc2610, are the reference for choosing a
// price.
inline pt::OrderRequest limitOrder(const std::string& order_id, double price,
                                   pt::Direction direction = pt::Direction::BUY,
                                   const std::string& instrument = "rb2610") {
    pt::OrderRequest r;
    r.order_id = order_id;
    r.instrument_id = instrument;
    r.direction = direction;
    r.offset = pt::Offset::OPEN;
    r.hedge_flag = pt::HedgeFlag::SPECULATION;
    r.price_type = pt::PriceType::LIMIT;
    r.time_condition = pt::TimeInForce::GFD;
    r.volume_condition = pt::VolumeCondition::ANY;
    r.limit_price = price;
    r.volume = 1;
    return r;
}

}  // namespace adaptersim
