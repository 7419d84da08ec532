/*
 * Drives a CTPTraderHandler through a whole broker session without an outside broker. SimTrader
 * starts the front from a JSON fixture, connect() points a new handler at the front's address, and
 * login() and ready() carry the session further. Each step sends its request and then blocks on
 * the Recorder, which collects what the handler reports, until the newest connection record shows
 * the expected state. The steps have to run in that order, because login() uses the handler that
 * connect() creates.
 */
#pragma once

// A trader handler connected to the simulated broker front over loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ctp_sim/sim_front.h"
#include "log_capture.h"
#include "trader_handler_fixture.h"
#include "wait_for.h"

namespace traderfix {

// One user "u1" (password "pw1"), no authentication, maximum order reference 41.
inline std::string defaultSimFixture() {
    // u1 has a settlement statement and no confirmed day, while u2 is marked as confirmed for the
    // current day, so tests can start from either state. Tests compare against these numbers, so a
    // change here can break assertions far from this header.
    return R"({
      "trading_day": "20261214",
      "broker_id": "9999",
      "max_order_ref": "41",
      "require_authentication": false,
      "market": {"ticks_per_second": 0},
      "exchanges": [{"exchange_id": "SHFE", "name": "上海期货交易所"},
                    {"exchange_id": "CFFEX", "name": "中国金融期货交易所"}],
      "products": [{"product_id": "rb", "name": "螺纹钢", "exchange_id": "SHFE",
                    "volume_multiple": 10, "price_tick": 1},
                   {"product_id": "IO", "name": "沪深300期权", "exchange_id": "CFFEX",
                    "product_class": "2", "volume_multiple": 100, "price_tick": 0.2}],
      "instruments": [
        {"instrument_id": "rb2610", "exchange_id": "SHFE", "name": "螺纹钢2610",
         "product_id": "rb", "volume_multiple": 10, "price_tick": 1, "last_price": 3500},
        {"instrument_id": "IO2612-C-4000", "exchange_id": "CFFEX", "name": "沪深300购",
         "product_id": "IO", "product_class": "2", "volume_multiple": 100, "price_tick": 0.2,
         "last_price": 120, "options_type": "1", "strike_price": 4000,
         "underlying_instrument_id": "IF2612"}],
      "commission_rates": [{"instrument_id": "rb2610", "open_ratio_by_money": 0.0001,
                            "open_ratio_by_volume": 1.5}],
      "option_commission_rates": [{"instrument_id": "IO2612-C-4000", "open_ratio_by_volume": 15,
                                   "strike_ratio_by_volume": 1}],
      "margin_rates": [{"instrument_id": "rb2610", "long_margin_ratio_by_money": 0.1,
                        "short_margin_ratio_by_money": 0.12}],
      "option_trade_costs": [{"instrument_id": "IO2612-C-4000", "fixed_margin": 5000,
                              "mini_margin": 3000, "royalty": 12000}],
      "contract_banks": [{"bank_id": "1", "name": "工商银行"}, {"bank_id": "2", "name": "农业银行"}],
      "users": [
        {"user_id": "u1", "password": "pw1", "fund_password": "fund1",
         "investor": {"name": "张三", "identified_card_no": "110101199001011234",
                      "telephone": "010-12345678", "mobile": "13800000000",
                      "address": "北京市东城区", "open_date": "20200102"},
         "positions": [{"instrument_id": "rb2610", "direction": "long", "volume": 3}],
         "settlement": {"statements": [{"text": "结算单 第一页"}]},
         "bank_accounts": [{"bank_id": "1", "bank_account": "6222020200112233",
                            "password": "bankpw1", "balance": 50000,
                            "customer_name": "张三", "identified_card_no": "110101199001011234"}]},
        {"user_id": "u2", "password": "pw2", "settlement": {"confirmed_trading_day": "current"}},
        {"user_id": "auth1", "password": "pw3", "app_id": "client_app_1.0", "auth_code": "AUTHCODE12345678"}
      ]
    })";
}

// Lines written after a slot call may land a moment after the waiter saw the slot's data.
inline bool waitForLog(const testutil::LogCapture& logs, const std::string& text) {
    // A single contains() could run before the line is written, so the log is polled for up to ten
    // seconds. False means the text did not show up in that time.
    return testutil::waitFor([&] { return logs.contains(text); }, std::chrono::seconds(10));
}

// Polls a condition that no recorder callback signals (state of the simulated front).
inline bool pollFor(const std::function<bool()>& pred) {
    return testutil::waitFor(pred, std::chrono::seconds(10));
}

class SimTrader {
  public:
    // A failed start is recorded as a test failure but does not end the constructor, because the
    // fatal ASSERT macros cannot be used in one. The outcome stays in started, so a test can stop
    // before it connects.
    explicit SimTrader(const std::string& fixture = defaultSimFixture()) {
        ctpsim::SimFrontOptions options;
        options.fixtureJson = fixture;
        sim = std::make_unique<ctpsim::SimFront>(options);
        std::string error;
        started = sim->start(&error);
        EXPECT_TRUE(started) << error;
    }

    CTPProviderConfig config(const std::string& user = "u1") const {
        CTPProviderConfig c = baseConfig();
        // The address is read from the running front, so the configuration has to be built after
        // the constructor has started it.
        c.td_front = sim->traderAddress();
        c.user_id = user;
        c.investor_id = user;
        return c;
    }

    // Builds the handler with the recorder installed; Init and wait for the front.
    bool connect(const CTPProviderConfig& cfg, const std::string& name = "main-td") {
        handler = std::make_shared<CTPTraderHandler>(cfg, name);
        // The recorder is installed before Init, otherwise a connection event raised early could
        // be lost and the wait below would fail.
        rec.install(*handler);
        if (!handler->Init()) return false;
        return rec.waitFor(
            [&] { return !rec.connections.empty() && rec.connections.back().connected; });
    }

    bool login(const std::string& user = "u1", const std::string& password = "pw1") {
        // A zero return says that the request was sent, not that the login was accepted. The
        // outcome is read from the newest connection record, where logged_in has to become true.
        if (handler->ReqUserLogin(user, password) != 0) return false;
        return rec.waitFor(
            [&] { return !rec.connections.empty() && rec.connections.back().logged_in; });
    }

    // Connects, logs in and confirms the settlement.
    bool ready(const std::string& user = "u1", const std::string& password = "pw1") {
        if (!connect(config(user))) return false;
        if (!login(user, password)) return false;
        if (handler->ReqSettlementInfoConfirm(nullptr) != 0) return false;
        // All three flags must be set in the last record, so a session that is logged in but not
        // yet confirmed keeps waiting.
        return rec.waitFor([&] { return rec.lastConnectionIs({true, true, true}); });
    }

    // The handler is stopped and released while the front is still up, so it does not see the
    // front vanish during its own shutdown. Both pointers are tested because a test may end before
    // connect() has run.
    ~SimTrader() {
        if (handler) handler->Stop();
        handler.reset();
        if (sim) sim->stop();
    }

    std::unique_ptr<ctpsim::SimFront> sim;
    bool started = false;
    // Declared before the handler, so it is destroyed after this reference to the handler and its
    // callbacks keep a valid target.
    Recorder rec;
    std::shared_ptr<CTPTraderHandler> handler;
};

}  // namespace traderfix
