#pragma once

// A gateway whose main trader is logged in to the simulated front, with that front's
// commission-rate answers wired to the gateway's rate handlers as the registered callbacks do,
// and the instrument reference tables filled as instrument rows would fill them.

#include <string>

#include "gateway_sim_session.h"
#include "ports/trading/trading_api.h"

namespace commtest {

namespace pt = ports::trading;

// rb2610: a generic rate. hc2610: no rate (or, by product, the "hc" row). m2605-C-3000 and
// m2605-C-3100: options of DCE m_o; only C-3000 has an option rate. m2605-P-2900: an option
// with no rate anywhere. Margin: rb2610 has a speculation rate (long 0.12, short 0.1 by money),
// hc2610 none; C-3000 and C-3100 have trade costs (the royalty follows the price asked about),
// P-2900 none.
inline std::string commissionFixture(bool byProduct = false) {
    return std::string(R"({
      "trading_day": "20261214",
      "broker_id": "9999",
      "require_authentication": false,
      "commission_rates_by_product": )") +
           (byProduct ? "true" : "false") + R"(,
      "market": {"ticks_per_second": 0},
      "exchanges": [{"exchange_id": "SHFE", "name": "上海期货交易所"},
                    {"exchange_id": "DCE", "name": "大连商品交易所"}],
      "products": [
        {"product_id": "rb", "name": "螺纹钢", "exchange_id": "SHFE", "product_class": "1",
         "volume_multiple": 10, "price_tick": 1},
        {"product_id": "hc", "name": "热卷", "exchange_id": "SHFE", "product_class": "1",
         "volume_multiple": 10, "price_tick": 1},
        {"product_id": "m_o", "name": "豆粕期权", "exchange_id": "DCE", "product_class": "2",
         "volume_multiple": 10, "price_tick": 0.5}],
      "instruments": [
        {"instrument_id": "rb2610", "exchange_id": "SHFE", "name": "螺纹钢2610",
         "product_id": "rb", "product_class": "1", "volume_multiple": 10, "price_tick": 1,
         "last_price": 3500, "pre_settlement_price": 3450,
         "upper_limit_price": 3800, "lower_limit_price": 3200},
        {"instrument_id": "hc2610", "exchange_id": "SHFE", "name": "热卷2610",
         "product_id": "hc", "product_class": "1", "volume_multiple": 10, "price_tick": 1,
         "last_price": 3300, "pre_settlement_price": 3300,
         "upper_limit_price": 3600, "lower_limit_price": 3000},
        {"instrument_id": "m2605-C-3000", "exchange_id": "DCE", "name": "豆粕购3000",
         "product_id": "m_o", "product_class": "2", "volume_multiple": 10, "price_tick": 0.5,
         "last_price": 48.5, "pre_settlement_price": 48.5, "expire_date": "20270408",
         "options_type": "1", "strike_price": 3000, "underlying_instrument_id": "m2605",
         "upper_limit_price": 248.5, "lower_limit_price": 0.5},
        {"instrument_id": "m2605-C-3100", "exchange_id": "DCE", "name": "豆粕购3100",
         "product_id": "m_o", "product_class": "2", "volume_multiple": 10, "price_tick": 0.5,
         "last_price": 20, "pre_settlement_price": 20, "expire_date": "20270408",
         "options_type": "1", "strike_price": 3100, "underlying_instrument_id": "m2605",
         "upper_limit_price": 220, "lower_limit_price": 0.5},
        {"instrument_id": "m2605-P-2900", "exchange_id": "DCE", "name": "豆粕沽2900",
         "product_id": "m_o", "product_class": "2", "volume_multiple": 10, "price_tick": 0.5,
         "last_price": 20, "pre_settlement_price": 20, "expire_date": "20270408",
         "options_type": "2", "strike_price": 2900, "underlying_instrument_id": "m2605",
         "upper_limit_price": 220, "lower_limit_price": 0.5}],
      "commission_rates": [
        {"instrument_id": "rb2610", "open_ratio_by_money": 0.0001, "open_ratio_by_volume": 3,
         "close_ratio_by_money": 0.0001, "close_ratio_by_volume": 3,
         "close_today_ratio_by_money": 0.0002, "close_today_ratio_by_volume": 6},
        {"instrument_id": "hc", "open_ratio_by_money": 0.0002, "open_ratio_by_volume": 1,
         "close_ratio_by_money": 0.0002, "close_ratio_by_volume": 1,
         "close_today_ratio_by_money": 0.0002, "close_today_ratio_by_volume": 1}],
      "option_commission_rates": [
        {"instrument_id": "m2605-C-3000", "open_ratio_by_volume": 2, "close_ratio_by_volume": 2,
         "close_today_ratio_by_volume": 2, "strike_ratio_by_volume": 1.5}],
      "margin_rates": [
        {"instrument_id": "rb2610", "hedge_flag": "1", "long_margin_ratio_by_money": 0.12,
         "short_margin_ratio_by_money": 0.1, "short_margin_ratio_by_volume": 5}],
      "option_trade_costs": [
        {"instrument_id": "m2605-C-3000", "hedge_flag": "1", "fixed_margin": 2000,
         "mini_margin": 1500, "exch_fixed_margin": 1800, "exch_mini_margin": 1400},
        {"instrument_id": "m2605-C-3100", "hedge_flag": "1", "fixed_margin": 0,
         "mini_margin": 1500, "exch_fixed_margin": 0, "exch_mini_margin": 1350}],
      "users": [{"user_id": "u1", "password": "pw1", "account": {"pre_balance": 1000000}}]
    })";
}

class CommissionSim : public gwtest::SimQuerySession {
  public:
    // With instrumentRows the front's instrument rows fill the reference tables through the
    // gateway's instrument handler instead of the tables being seeded.
    explicit CommissionSim(bool byProduct = false, bool instrumentRows = false)
        : gwtest::SimQuerySession(true, commissionFixture(byProduct)) {
        skipPacingWaits();
        session->callbacks->setRawCommissionRateCallback(
            [this](const pt::CommissionRateUpdate& row) { service.handleCommissionRate(row); });
        session->callbacks->setRawOptionCommissionRateCallback(
            [this](const pt::CommissionRateUpdate& row) { service.handleOptionCommissionRate(row); });
        if (instrumentRows) {
            session->callbacks->setRawInstrumentCallback(
                [this](const pt::InstrumentInfo& row, std::int32_t requestId) {
                    peer.handleInstrumentInfo(row, requestId, false);
                });
            return;
        }
        peer.setInstrumentReference("rb2610", "SHFE", "rb", pt::ProductClass::FUTURES, 10);
        peer.setInstrumentReference("hc2610", "SHFE", "hc", pt::ProductClass::FUTURES, 10);
        for (const char* id : {"m2605-C-3000", "m2605-C-3100", "m2605-P-2900"}) {
            peer.setInstrumentReference(id, "DCE", "m_o", pt::ProductClass::OPTIONS, 10);
        }
    }

    ~CommissionSim() {
        session->callbacks->setRawCommissionRateCallback(nullptr);
        session->callbacks->setRawOptionCommissionRateCallback(nullptr);
        session->callbacks->setRawInstrumentCallback(nullptr);
    }

    bool lookupActive() {
        std::lock_guard<std::mutex> lock(peer.commission().commissionMutex);
        return peer.commission().commissionQueryActive;
    }
    bool pending(const std::string& id) {
        std::lock_guard<std::mutex> lock(peer.commission().commissionMutex);
        return peer.commission().pendingCommissionInstruments.count(id) != 0;
    }
    // One timer tick (its lookup step), then wait until the answer ended the lookup.
    bool drainAndSettle() {
        // The tick drains only while conditional orders are not recovering.
        peer.settleConditionalRecovery();
        peer.runTimerTick(1);
        return testutil::waitFor([&] { return !lookupActive(); });
    }
};

}  // namespace commtest
