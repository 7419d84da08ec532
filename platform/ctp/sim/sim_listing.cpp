// The read-only listing of what the broker holds for one user: a referee's view of the
// orders, trades, positions, exercise declarations and held answers, in one JSON object.
#include <nlohmann/json.hpp>

#include "sim_broker.h"

namespace ctpsim {

// Gives an id the form it has in a listing, so the two can be compared. The id is written as JSON
// with invalid UTF-8 replaced by U+FFFD and then read back as a plain string; a valid id comes
// back unchanged. With the library's default error handling dump() would throw on such a byte.
std::string asListed(const std::string& id) {
    using nlohmann::json;
    return json::parse(json(id).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

namespace {

using nlohmann::json;

// An unset field holds the zero character and is listed as an empty string, not as a string
// containing a zero byte.
std::string oneChar(char c) { return c ? std::string(1, c) : std::string(); }

// Anything other than the buy flag is listed as SELL.
const char* directionName(char d) { return d == THOST_FTDC_D_Buy ? "BUY" : "SELL"; }

// Only these three flags have names of their own; all others fall under CLOSE.
const char* offsetName(char o) {
    switch (o) {
        case THOST_FTDC_OF_Open: return "OPEN";
        case THOST_FTDC_OF_CloseToday: return "CLOSETODAY";
        case THOST_FTDC_OF_CloseYesterday: return "CLOSEYESTERDAY";
        default: return "CLOSE";
    }
}

// The order reference is trimmed, while the exchange's order id is listed with whatever padding it
// has. CombOffsetFlag can carry several flags, and only the first one is used.
json orderJson(const OrderState& o) {
    const auto& r = o.rec;
    return {{"order_ref", trimmed(getText(r.OrderRef))},
            {"front_id", r.FrontID},
            {"session_id", r.SessionID},
            {"order_sys_id", getText(r.OrderSysID)},
            {"exchange_id", getText(r.ExchangeID)},
            {"instrument_id", getText(r.InstrumentID)},
            {"direction", directionName(r.Direction)},
            {"offset", offsetName(r.CombOffsetFlag[0])},
            {"limit_price", r.LimitPrice},
            {"volume", r.VolumeTotalOriginal},
            {"volume_traded", r.VolumeTraded},
            {"volume_remaining", r.VolumeTotal},
            {"order_status", oneChar(r.OrderStatus)},
            {"submit_status", oneChar(r.OrderSubmitStatus)},
            {"working", o.active}};
}

// The CTP trade record has no commission field and no split between today's and yesterday's
// volume, so these come in separately as figures.
json tradeJson(const CThostFtdcTradeField& t, const TradeFigures& figures) {
    return {{"trade_id", getText(t.TradeID)},
            {"order_sys_id", getText(t.OrderSysID)},
            {"order_ref", trimmed(getText(t.OrderRef))},
            {"exchange_id", getText(t.ExchangeID)},
            {"instrument_id", getText(t.InstrumentID)},
            {"direction", directionName(t.Direction)},
            {"offset", offsetName(t.OffsetFlag)},
            {"price", t.Price},
            {"volume", t.Volume},
            {"trade_type", oneChar(t.TradeType)},
            {"commission", figures.commission},
            {"close_today_volume", figures.closeToday},
            {"close_yesterday_volume", figures.closeYesterday}};
}

// dirHedge is a two-character key: direction first, hedge flag second. The position is the sum of
// both parts, so 3 from today and 2 from yesterday are listed as 5. Frozen volumes are listed
// beside it and not subtracted.
json positionJson(const std::string& instrument, const std::string& dirHedge,
                  const PositionBook& b) {
    return {{"instrument_id", instrument},
            {"direction", dirHedge[0] == THOST_FTDC_PD_Long ? "LONG" : "SHORT"},
            {"hedge_flag", oneChar(dirHedge[1])},
            {"position", b.todayVolume() + b.ydVolume()},
            {"today", b.todayVolume()},
            {"yesterday", b.ydVolume()},
            {"yesterday_at_start", b.ydStart},
            {"frozen_today", b.frozenToday},
            {"frozen_yesterday", b.frozenYd},
            {"exercise_frozen_today", b.strikeFrozenToday},
            {"exercise_frozen_yesterday", b.strikeFrozenYd}};
}

// An action type other than Exec is listed as ABANDON.
json execOrderJson(const ExecOrderState& e) {
    const auto& r = e.rec;
    return {{"exec_order_ref", trimmed(getText(r.ExecOrderRef))},
            {"front_id", r.FrontID},
            {"session_id", r.SessionID},
            {"exec_order_sys_id", getText(r.ExecOrderSysID)},
            {"exchange_id", getText(r.ExchangeID)},
            {"instrument_id", getText(r.InstrumentID)},
            {"action_type", r.ActionType == THOST_FTDC_ACTP_Exec ? "EXEC" : "ABANDON"},
            {"volume", r.Volume},
            {"exec_result", oneChar(r.ExecResult)},
            {"pending", e.pending()}};
}

}  // namespace

// Holds the lock for the whole listing, so orders, positions and account belong to the same
// moment. Code that already holds mu_ must call listingLocked(), because a std::mutex cannot be
// locked again by its owner.
std::string Broker::listing(const std::string& userId) const {
    std::lock_guard<std::mutex> lock(mu_);
    return listingLocked(userId);
}

// The caller must hold mu_. An unknown user gives an empty string, which the "listing" command
// relies on to report the error.
std::string Broker::listingLocked(const std::string& userId) const {
    const User* u = findUser(userId);
    if (!u) return {};
    json out = {{"user_id", userId}, {"trading_day", tradingDay_}};
    // Created explicitly as an array, like the lists below, so that a user without entries gets []
    // and not null.
    json orders = json::array();
    for (const auto& o : orders_)
        if (o.userId == userId) orders.push_back(orderJson(o));
    json trades = json::array();
    for (const auto& t : u->trades) {
        // The figures are looked up by the trimmed trade id, while the listed trade_id is not
        // trimmed. A trade without an entry gets default figures, so it still appears.
        const auto figures = u->tradeFigures.find(trimmed(getText(t.TradeID)));
        trades.push_back(
            tradeJson(t, figures == u->tradeFigures.end() ? TradeFigures{} : figures->second));
    }
    json positions = json::array();
    // The map key is a pair of the instrument and the direction and hedge text that positionJson()
    // takes apart.
    for (const auto& kv : u->positions)
        positions.push_back(positionJson(kv.first.first, kv.first.second, kv.second));
    json execOrders = json::array();
    for (const auto& e : execOrders_)
        if (e.userId == userId) execOrders.push_back(execOrderJson(e));
    json held = json::object();
    // Counts held answers per request name, starting from 0 when the name is new: two held answers
    // to one request are listed as 2. This covers the whole broker and is not narrowed to userId.
    for (const auto& h : held_) held[h.request] = held.value(h.request, 0) + 1;
    out["orders"] = std::move(orders);
    out["trades"] = std::move(trades);
    out["positions"] = std::move(positions);
    out["exec_orders"] = std::move(execOrders);
    out["held"] = std::move(held);
    // The user's logged-in trader sessions and whether it confirmed the day's statement: the
    // session the broker would take orders from.
    json sessions = json::array();
    for (const auto& kv : sessions_)
        if (kv.second.kind == ctpwire::ApiKind::Trader && kv.second.loggedIn && kv.second.userId == userId)
            sessions.push_back(kv.second.sessionId);
    out["trader_sessions"] = std::move(sessions);
    // Compared with the current trading day, so a confirmation given on an earlier day no longer
    // counts once the day has moved on.
    out["settlement_confirmed"] = u->confirmedDay == tradingDay_;
    json earlier = json::array();
    const auto days = earlierDays_.find(userId);
    // Earlier days are stored as JSON text. They are parsed here so that they nest as objects;
    // added as they are, they would appear as quoted strings.
    if (days != earlierDays_.end())
        for (const auto& d : days->second) earlier.push_back(json::parse(d));
    out["earlier_days"] = std::move(earlier);
    // The trading account as an account query would answer it now.
    const auto a = accountRecord(*u);
    // Taken under the same lock as the lists above, so the margins and profits match the listed
    // positions.
    out["account"] = {{"pre_balance", a.PreBalance},         {"balance", a.Balance},
                      {"available", a.Available},            {"withdraw_quota", a.WithdrawQuota},
                      {"curr_margin", a.CurrMargin},         {"exchange_margin", a.ExchangeMargin},
                      {"frozen_margin", a.FrozenMargin},     {"frozen_commission", a.FrozenCommission},
                      {"frozen_cash", a.FrozenCash},         {"commission", a.Commission},
                      {"close_profit", a.CloseProfit},       {"position_profit", a.PositionProfit},
                      {"cash_in", a.CashIn},                 {"reserve_balance", a.ReserveBalance}};
    // A broker id may carry a byte that is not UTF-8 (sys-id-byte): written as U+FFFD.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace ctpsim
