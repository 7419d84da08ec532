#pragma once

// The day's end with costs on their way, and a full data root at a live switch: a close traded
// while a position answer is on its way (or while an open's returns are held) as the day moves
// live; an instrument's first trade, its rate still being looked up, right before a live switch;
// the data root full across a live day change, or within a session with armed stops. Each step
// holds what the client is told to the front's record of the settled day, or of its orders and
// the gateway's stops; the quiet point after it checks the rest.

#include "soak_run.h"

namespace soak {

namespace dayendwork {

// The broker's trades of one order in a day's listing.
inline std::vector<json> tradesOf(const json& dayListing, const std::string& orderSysId) {
    std::vector<json> out;
    for (const auto& t : dayListing.value("trades", json::array()))
        if (trim(t.value("order_sys_id", "")) == trim(orderSysId)) out.push_back(t);
    return out;
}

// Every trade.update the client got of `tradeId` from `from` on.
inline std::vector<json> wordsOf(const testutil::Transcript& log, const std::string& tradeId, std::size_t from) {
    std::vector<json> out;
    const auto& texts = log.texts();
    for (std::size_t i = from; i < texts.size(); ++i) {
        if (texts[i].find("\"trade.update\"") == std::string::npos) continue;
        const json m = json::parse(texts[i]);
        if (m.value("type", "") == "trade.update" && trim(m["data"].value("trade_id", "")) == tradeId)
            out.push_back(m["data"]);
    }
    return out;
}

}  // namespace dayendwork

// The client's order `cid` shown with its exchange id, and filled at the front when it rests
// and `fill`. False when it never showed at the exchange.
inline bool Soak::tradedAtExchange(const std::string& cid, bool fill) {
    std::string sysId;
    if (!world_.absorbUntil(
            [&] {
                const auto last = world_.picture.lastOfClientId.find(cid);
                if (last == world_.picture.lastOfClientId.end()) return false;
                sysId = trim(last->second.value("order_sys_id", ""));
                return !sysId.empty();
            },
            seconds(30)))
        return false;
    const json listing = world_.listing();
    for (const auto& o : listing["orders"])
        if (fill && trim(o.value("order_sys_id", "")) == sysId && o.value("working", false))
            world_.sim->fillResting(o["order_sys_id"], o.value("volume_remaining", 1));
    return true;
}

// A crossing close traded while the session's position answer is on its way, or told live
// while a later open's returns are held (the new day's position answer then differs from the
// book); the day moves live before either settles. Every split and commission the client was
// told of the close's trades is the broker's record of the ended day: none is corrected from
// the new day's positions.
// The day moves live and the gateway shows it; false (with a break) when it never does.
inline bool Soak::dayShownLive(const std::string& next, const std::string& with) {
    world_.sim->advanceTradingDayLive(next);
    const bool seen = world_.absorbUntil(
        [&] { return world_.picture.status.value("trading_day", "") == next; }, seconds(90));
    compared("day.noticed");
    if (!seen) fail({"day.noticed", "the gateway never showed " + next + " " + with});
    return seen;
}

inline void Soak::dayEndCloseCostsAcrossSwitch() {
    const bool insertHeld = roll(0, 1) == 1;
    detail(insertHeld ? "told live, an open's returns held" : "a position answer on its way");
    const std::string day = world_.listing().value("trading_day", "");
    const std::size_t from = world_.log.size();
    std::string positionsAsked;
    if (!insertHeld) {
        world_.sim->holdNextAnswers("ReqQryInvestorPosition");
        positionsAsked = world_.send("query.positions");
        if (!world_.absorbUntil([&] { return world_.sim->heldFrameCount("ReqQryInvestorPosition") > 0; },
                                seconds(15))) {
            world_.sim->releaseHeld("ReqQryInvestorPosition");
            world_.answer(positionsAsked, seconds(30));
            return idle("(the position answer was never held)");
        }
    }
    const auto letGo = [&] {
        world_.sim->releaseHeld();
        if (!positionsAsked.empty()) world_.answer(positionsAsked, seconds(30));
    };
    const std::size_t told = world_.picture.toldSent.size();
    closeOrder(true);
    if (world_.picture.toldSent.size() == told) {
        letGo();
        if (acted_) idle("(the close was not taken)");
        return;
    }
    const std::string cid = newestClientId();
    if (!tradedAtExchange(cid)) {
        letGo();
        return idle("(the close never showed at the exchange)");
    }
    const std::string sysId = trim(world_.picture.lastOfClientId[cid].value("order_sys_id", ""));
    const bool heard = world_.absorbUntil(
        [&] {
            const auto& texts = world_.log.texts();
            for (std::size_t i = from; i < texts.size(); ++i)
                if (texts[i].find("\"trade.update\"") != std::string::npos && texts[i].find(cid) != std::string::npos)
                    return true;
            return false;
        },
        seconds(30));
    if (!heard) {
        letGo();
        return idle("(no trade of the close reached the client)");
    }
    if (insertHeld) {
        // An open adding to the closed side, its returns held: the broker's positions move where
        // the gateway cannot see.
        const json order = world_.picture.lastOfClientId[cid];
        const Instrument& in = instrument(order.value("instrument_id", ""));
        const std::string side = order.value("direction", "") == "SELL" ? "BUY" : "SELL";
        world_.sim->holdNextAnswers("ReqOrderInsert");
        const json open = orderNew(in, side, "OPEN", priceAway(in, side, true), 1);
        if (open["data"].value("success", false) != true ||
            !world_.absorbUntil([&] { return world_.sim->heldFrameCount("ReqOrderInsert") > 0; }, seconds(15)))
            world_.sim->releaseHeld("ReqOrderInsert");
    }
    if (!dayShownLive(nextDay(), "with a close's costs on their way")) return letGo();
    letGo();
    world_.ask("settlement.confirm");
    sessionBack("live day move with a close's costs on their way", seconds(0));
    if (!breaks_.empty()) return;

    const auto settled = dayend::settledDay(world_.listing(), day);
    const std::vector<json> trades = settled ? dayendwork::tradesOf(*settled, sysId) : std::vector<json>{};
    compared("dayend.close_costs_as_broker");
    if (trades.empty())
        return fail({"dayend.close_costs_as_broker",
                     cid + " (" + sysId + "): the client was told a trade, the broker's settled day " + day +
                         " holds none of it"});
    for (const auto& t : trades) {
        const std::string tradeId = trim(t.value("trade_id", ""));
        const double fee = t.value("commission", 0.0);
        const std::pair<int, int> split{t.value("close_today_volume", 0), t.value("close_yesterday_volume", 0)};
        // Its commission, once known, comes; then every word of it is held to the broker's.
        const bool costed = world_.absorbUntil(
            [&] {
                for (const auto& w : dayendwork::wordsOf(world_.log, tradeId, from))
                    if (w.value("commission_available", false)) return true;
                return false;
            },
            seconds(60));
        compared("dayend.close_costs_as_broker");
        if (!costed)
            return fail({"dayend.close_costs_as_broker",
                         cid + " trade " + tradeId + ": no commission came (broker " + std::to_string(fee) + ")"});
        bool splitTold = false;
        for (const auto& w : dayendwork::wordsOf(world_.log, tradeId, from)) {
            if (w.value("commission_available", false) && std::fabs(w["commission"].get<double>() - fee) > 0.011)
                return fail({"dayend.close_costs_as_broker",
                             cid + " trade " + tradeId + " told commission " + w["commission"].dump() + " (" +
                                 w.value("event_source", "") + "), the broker's settled day " + std::to_string(fee)});
            if (!w.value("close_split_available", false)) continue;
            splitTold = true;
            const std::pair<int, int> shown{w.value("close_today_volume", 0), w.value("close_yesterday_volume", 0)};
            compared("dayend.close_split_as_broker");
            if (shown != split)
                return fail({"dayend.close_split_as_broker",
                             cid + " trade " + tradeId + " told today/yd " + std::to_string(shown.first) + "/" +
                                 std::to_string(shown.second) + " (" + w.value("event_source", "") +
                                 "), the broker's settled day " + std::to_string(split.first) + "/" +
                                 std::to_string(split.second)});
        }
        compared("dayend.close_split_as_broker");
        if (!splitTold)
            return fail({"dayend.close_split_as_broker", cid + " trade " + tradeId + " was never told its split"});
        detail(tradeId + " " + std::to_string(split.first) + "/" + std::to_string(split.second));
    }
}

// A fresh process's first trade of an instrument (its rate not looked up yet, the lookup's
// answer held), then the day moves live; the new day confirmed at once or only after. The
// commission comes as a backfill under the client's order id with the broker's figure of the
// ended day.
inline void Soak::dayEndFirstTradeCommission() {
    const bool option = roll(0, 2) > 0;
    const bool confirmFirst = roll(0, 1) == 1;
    Instrument& in = instrument(option ? "m2605-C-3000" : "rb2605");
    const std::string direction = option || roll(0, 1) ? "BUY" : "SELL";
    detail(confirmFirst ? "the new day confirmed at once" : "the new day confirmed after the backfill");
    // A new process has no rate cached (positions' future rates are looked up at its login).
    if (!restartOrvex()) return;
    loginReady();
    if (!breaks_.empty()) return;
    const std::string lookup = option ? "ReqQryOptionInstrCommRate" : "ReqQryInstrumentCommissionRate";
    world_.sim->holdNextAnswers(lookup);
    const std::size_t from = world_.log.size();
    const json ack = orderNew(in, direction, "OPEN", priceAway(in, direction, true), 1);
    const std::string cid = newestClientId();
    if (ack["data"].value("success", false) != true || !tradedAtExchange(cid)) {
        world_.sim->releaseHeld(lookup);
        return idle("(the open never traded)");
    }
    const auto first = world_.log.find(
        [&](const json& m) {
            return m.value("type", "") == "trade.update" && m["data"].value("client_order_id", "") == cid &&
                   m["data"].value("event_source", "") == "realtime" &&
                   m["data"].value("inferred_offset", "") != "PENDING_POSITION_CUTOFF";
        },
        from, seconds(30));
    world_.absorb();
    compared("dayend.first_trade_backfill");
    if (!first) {
        world_.sim->releaseHeld(lookup);
        return fail({"dayend.first_trade_backfill", cid + ": its trade was never told live"});
    }
    const std::string tradeId = trim((*first)["data"].value("trade_id", ""));
    const bool onItsWay = !(*first)["data"].value("commission_available", false);
    detail(tradeId + (onItsWay ? ", its rate on its way" : ", its rate known"));
    const std::string day = world_.listing().value("trading_day", "");
    const std::string next = nextDay();
    if (!dayShownLive(next, "with a rate lookup on its way")) {
        world_.sim->releaseHeld(lookup);
        return;
    }
    if (confirmFirst) world_.ask("settlement.confirm");
    world_.sim->releaseHeld(lookup);

    const auto settled = dayend::settledDay(world_.listing(), day);
    std::optional<double> fee;
    if (settled)
        for (const auto& t : settled->value("trades", json::array()))
            if (trim(t.value("trade_id", "")) == tradeId) fee = t.value("commission", 0.0);
    if (!fee)
        return fail({"dayend.first_trade_backfill",
                     cid + " trade " + tradeId + " was told, the broker's settled day " + day + " lacks it"});
    if (!onItsWay) {
        tally_.skipped("dayend.first_trade_backfill", "the rate was known before the trade");
        const double told = (*first)["data"]["commission"].get<double>();
        compared("dayend.first_trade_backfill");
        if (std::fabs(told - *fee) > 0.011)
            fail({"dayend.first_trade_backfill",
                  cid + " trade " + tradeId + " told " + std::to_string(told) + ", broker " + std::to_string(*fee)});
    } else {
        std::optional<json> backfill;
        world_.absorbUntil(
            [&] {
                for (const auto& w : dayendwork::wordsOf(world_.log, tradeId, from))
                    if (w.value("event_source", "") == "commission_backfill") backfill = w;
                return backfill.has_value();
            },
            seconds(60));
        compared("dayend.first_trade_backfill");
        if (!backfill)
            return fail({"dayend.first_trade_backfill",
                         cid + " trade " + tradeId + ": no commission backfill came across the switch to " + next});
        const json& b = *backfill;
        if (b.value("client_order_id", "") != cid || !b.value("commission_available", false) ||
            std::fabs(b["commission"].get<double>() - *fee) > 0.011 ||
            b.value("inferred_offset", "") != (*first)["data"].value("inferred_offset", ""))
            return fail({"dayend.first_trade_backfill",
                         cid + " trade " + tradeId + ": backfill " + b.dump() + ", broker's commission " +
                             std::to_string(*fee)});
    }
    if (!confirmFirst) world_.ask("settlement.confirm");
    sessionBack("live day move with a rate lookup on its way", seconds(0));
}

// The data root full (a) across a live day change with an armed stop, or (b) within the
// session while a stop's crossing cannot be saved and another stop stands armed. No stop shows
// armed while its file cannot be saved, orders still go to the broker, and once space is back
// the status is ready again: (a) with the next stop request, (b) without one, the stops
// staying stopped.
inline void Soak::fullDiskAcrossSwitch() {
    RefusalEdgeState& st = refusalEdges();
    if (st.mountedAt.empty()) {
        tally_.skipped("disk.switch_no_stop_armed", st.noMount);
        return idle("(" + st.noMount + ")");
    }
    const bool acrossDay = roll(0, 1) == 1;
    Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
    const bool sell = roll(0, 1) == 1;
    detail(acrossDay ? "across a live day change" : "within the session");
    const std::string near = placeStop(in, sell, "OPEN", roll(3, 5), 2);
    const std::string far = acrossDay ? near : placeStop(in, sell, "OPEN", roll(12, 16), 2);
    if (near.empty() || far.empty()) return idle("(a stop was refused)");
    for (const auto& id : {near, far}) {
        const auto item = stopItem(id);
        if (!item || item->value("status", "") != "WAITING" || !item->value("enabled", false))
            return idle("(" + id + " not armed)");
    }
    const auto armedShown = [&]() -> std::string {
        for (const auto& item : stopSnapshot().value("items", json::array()))
            if (item.value("status", "") == "WAITING" && item.value("enabled", false)) return item.dump();
        return {};
    };
    const std::string filler = world_.dataRoot() + "/soak-filler";
    if (!fillUp(filler)) return idle("(could not fill the data root)");
    detail("data root full");
    struct Freed {
        std::string path;
        ~Freed() {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    } freed{filler};
    if (acrossDay) {
        if (!dayShownLive(nextDay(), "with the data root full")) return;
        world_.ask("settlement.confirm");
        sessionBack("live day move with the data root full", seconds(0));
        if (!breaks_.empty()) return;
    } else {
        // The near stop crossed: its trigger cannot be saved, nothing goes, the far one stops.
        const std::size_t inserts = world_.sim->handledRequestCount("ReqOrderInsert");
        const std::size_t crossedAt = world_.log.size();
        const json nearItem = stopItem(near).value_or(json::object());
        in.last = nearItem.value("trigger_price", in.last);
        detail("crossed " + near + " at " + std::to_string(in.last));
        world_.sim->setLastPrice(in.id, in.last);
        const auto stopped = stopUpdate(far, [](const json& d) { return d.value("enabled", true) == false; },
                                        crossedAt, seconds(30));
        compared("disk.switch_no_stop_armed");
        if (!stopped)
            return fail({"disk.switch_no_stop_armed",
                         far + " still shown armed after a crossing could not be saved: " +
                             stopItem(far).value_or(json::object()).dump()});
        if (world_.sim->handledRequestCount("ReqOrderInsert") != inserts)
            return fail({"disk.switch_no_stop_armed", "a stop whose trigger could not be saved sent an order"});
    }
    const bool degraded = world_.absorbUntil(
        [&] { return world_.picture.status.value("persistence_readiness", "") == "DEGRADED"; }, seconds(15));
    compared("disk.full_status_shown");
    if (!degraded)
        return fail({"disk.full_status_shown", "the data root full, the status shows " +
                                                   world_.picture.status.value("persistence_readiness", "")});
    const std::string armed = armedShown();
    compared("disk.switch_no_stop_armed");
    if (!armed.empty()) return fail({"disk.switch_no_stop_armed", "shown armed while its file cannot be saved: " + armed});
    // Orders still go.
    const std::string direction = roll(0, 1) ? "BUY" : "SELL";
    const json ack = orderNew(in, direction, "OPEN", priceAway(in, direction, false), 1);
    const std::string cid = newestClientId();
    compared("disk.orders_go_while_full");
    if (ack["data"].value("success", false) != true)
        return fail({"disk.orders_go_while_full", "an order refused with the data root full: " + ack.dump()});
    if (!tradedAtExchange(cid, false))
        return fail({"disk.orders_go_while_full", cid + " was taken with the data root full and never shown at the exchange"});
    // Space back.
    std::error_code ec;
    std::filesystem::remove(filler, ec);
    if (acrossDay) {
        const std::string again = placeStop(in, sell, "OPEN", roll(6, 10), 2);
        compared("disk.ready_once_freed");
        if (again.empty()) return fail({"disk.ready_once_freed", "a stop create refused once space was back"});
    }
    const bool ready = world_.absorbUntil(
        [&] { return world_.picture.status.value("persistence_readiness", "") == "READY"; }, seconds(30));
    compared("disk.ready_once_freed");
    if (!ready)
        return fail({"disk.ready_once_freed", std::string("the status never READY again once space was back") +
                                                  (acrossDay ? "" : " (no request asked)") + ": " +
                                                  world_.picture.status.value("persistence_error", "")});
    if (acrossDay) return;
    compared("disk.switch_no_stop_armed");
    const auto farNow = stopItem(far);
    if (farNow && farNow->value("enabled", false) && farNow->value("status", "") == "WAITING")
        fail({"disk.switch_no_stop_armed", far + " shown armed again once space was back, unasked: " + farNow->dump()});
}

// A withdrawal lost before a live switch: its call lost as it left (the connection drops, the
// front never sees it) or its answers lost (the broker paid it out, no word came); then the day
// moves live. Nothing the client is told of it says the broker did what it did not, and the
// account the client is shown afterwards is the front's.
inline void Soak::dayEndWithdrawalLost() {
    if (!bankAccountsQueried()) return;
    const bool callLost = roll(0, 1) == 1;
    const double amount = roll(1, 50) * 100.0;
    const char* call = "ReqFromFutureToBankByFuture";
    detail(std::string(callLost ? "its call lost" : "its answers lost") + ", withdraw " + std::to_string(amount));
    const double before = world_.sim->accountBalance("demo01");
    const std::size_t from = world_.log.size();
    if (callLost) {
        if (!world_.sim->dropAfterQueueNextCall(call)) return idle("(the call fault could not be armed)");
    } else {
        world_.sim->holdNextAnswers(call);
    }
    const auto withdraw = [&] {
        const std::string reqId = world_.send("bank_transfer.withdraw", {{"bank_id", kBankId},
                                                                         {"bank_account", kBankAccount},
                                                                         {"currency_id", "CNY"},
                                                                         {"amount", amount},
                                                                         {"fund_password", kFundPassword},
                                                                         {"bank_password", kBankPassword}});
        const auto ack = world_.answer(reqId, seconds(30));
        compared("bank.answered");
        if (!ack) fail({"bank.answered", "withdraw " + reqId + " never acknowledged"});
        return std::make_pair(reqId, ack ? (*ack)["data"] : json::object());
    };
    auto sent = withdraw();
    if (!breaks_.empty()) return;
    if (sent.second.value("success", false) != true) {
        // An earlier transfer of the session still counts as running: a new session ends it, and
        // the armed fault is taken by the withdrawal sent in it.
        detail("refused " + sent.second["error"].value("code", "") + ", logged in again");
        if (!loggedOut()) return;
        loginAgain();
        if (!breaks_.empty() || !bankAccountsQueried()) return;
        sent = withdraw();
        if (!breaks_.empty()) return;
        if (sent.second.value("success", false) != true) {
            world_.sim->releaseHeld(call);
            return fail({"bank.answered", "a withdrawal refused in a fresh session: " + sent.second.dump()});
        }
    }
    const std::string reqId = sent.first;
    if (callLost) {
        // The drop is seen (the trader shows not ready, or is already back), and the gateway's
        // own re-login ends before the day moves: a reconnect that meets the new day releases
        // the session instead (documented), another edge.
        world_.absorbUntil([&] { return world_.picture.status.value("trader_ready", true) == false; }, seconds(15));
        sessionBack("the trader connection lost with a withdrawal's call", seconds(0));
        if (!breaks_.empty()) return;
    } else if (world_.absorbUntil([&] { return world_.sim->heldFrameCount(call) > 0; }, seconds(15))) {
        world_.sim->dropHeld();
    } else {
        world_.sim->releaseHeld(call);
        detail("(its answers came before the hold)");
    }
    const bool paid = std::fabs(before - world_.sim->accountBalance("demo01") - amount) < 0.01;
    detail(paid ? "paid out at the broker" : "not at the broker");
    const std::string next = nextDay();
    world_.sim->advanceTradingDayLive(next);
    // A reconnect that finds the day moved releases the session (documented): back by a login.
    const auto released = [&] { return world_.picture.status.value("session_lifecycle", "") == "LOGIN_REQUIRED"; };
    const bool seen = world_.absorbUntil(
        [&] { return world_.picture.status.value("trading_day", "") == next || released(); }, seconds(90));
    compared("day.noticed");
    if (!seen) return fail({"day.noticed", "the gateway never showed " + next + " after a lost withdrawal"});
    if (released()) {
        detail("the session released, logged in again");
        loginAgain();
    } else {
        world_.ask("settlement.confirm");
        sessionBack("live day move after a lost withdrawal", seconds(0));
    }
    if (!breaks_.empty()) return;
    // The account as the front has it, every figure.
    const std::size_t asked = world_.log.size();
    world_.ask("query.account");
    bankBalanceShown(asked, "after a withdrawal lost before a live switch");
    if (!breaks_.empty()) return;
    compared("dayend.withdrawal_lost_told");
    for (const auto& r : transferResults(reqId, from)) {
        const std::string stage = r.value("stage", "");
        if ((stage == "succeeded" && !paid) || (stage == "failed" && paid))
            return fail({"dayend.withdrawal_lost_told", "withdraw " + reqId + " told " + r.dump() + ", the broker " +
                                                            (paid ? "paid it out" : "never had it")});
    }
}

}  // namespace soak
