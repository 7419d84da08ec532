#pragma once

// The soak's stop orders and exercise declarations: stops the gateway holds and fires on a
// price the front moves across them, and declarations on the long option the account holds.

#include "orvex_demo_requests.h"
#include "soak_run.h"

namespace soak {

// A stop that fired: its real order sent, working or traded. A stop cancelled or refused was
// used up, not fired.
inline bool stopFired(const json& item) {
    static const std::set<std::string> fired = {"TRIGGERED", "PART_FILLED", "FILLED"};
    return fired.count(item.value("status", "")) && !item.value("client_order_id", "").empty();
}
// An update that ends the stop's firing (or its waiting) one way or the other.
inline bool stopLeftFiring(const json& d) {
    const std::string s = d.value("status", "");
    return s != "WAITING" && s != "TRIGGERING";
}
// The documented texts of an armed stop that a tick cannot fire for a reason outside the
// gateway: the phase is not continuous trading, or the broker refuses its instrument's ticks.
inline bool stopWaitsForTheMarket(const json& item) {
    static const std::set<std::string> texts = {"非连续交易阶段，暂不触发", "非交易时段报单被拒，等待连续交易后再触发",
                                                "行情订阅被拒绝，条件单暂不触发",
                                                "非交易时段报单再次被拒，等待交易所报告连续交易后再触发"};
    return item.value("status", "") == "WAITING" && texts.count(item.value("status_msg", ""));
}

// Market data for every instrument the soak trades in half the processes, and continuous trading
// reported again after every trader login: the site has no public topic, so a login hears no
// phase and the gateway forgets the ones it knew with the session before.
inline void Soak::ensureMarket() {
    if (marketLogins_ != world_.sim->loginCount()) {
        marketLogins_ = world_.sim->loginCount();
        for (const auto& in : instruments_)
            world_.sim->setInstrumentStatus(in.id, THOST_FTDC_IS_Continous);
    }
    if (marketProcess_ == world_.processIndex) return;
    // Half the processes leave the ticks of held instruments and of stops to the gateway's own
    // subscriptions.
    if (roll(0, 1) == 0) {
        marketProcess_ = world_.processIndex;
        return;
    }
    json symbols = json::array();
    for (const auto& in : instruments_) symbols.push_back(in.id);
    const json ack = world_.ask("md.subscribe", {{"symbols", symbols}});
    if (ack["data"].value("success", false)) marketProcess_ = world_.processIndex;
}

// The exchange's report of each instrument's phase as the front has it, once after each trader
// login before a stop is crossed: the site has no public topic, so without a report a stop
// crossed after a login documentedly waits for the phase (`等待交易阶段确认，暂不触发`).
inline void Soak::reportPhasesSinceLogin() {
    if (phaseLogins_ == world_.sim->loginCount()) return;
    phaseLogins_ = world_.sim->loginCount();
    for (const auto& in : instruments_)
        if (const char status = world_.sim->instrumentStatus(in.id)) world_.sim->setInstrumentStatus(in.id, status);
}

// A stop a few ticks away from the last price, its limit crossing the trigger by two ticks.
inline void Soak::createStop() {
    ensureMarket();
    const Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
    const bool sell = roll(0, 1) == 1;
    const double away = roll(1, 4) * in.tick;
    const double trigger = std::round((sell ? in.last - away : in.last + away) / in.tick) * in.tick;
    const double limit = trigger + (sell ? -2 : 2) * in.tick;
    detail(in.id + (sell ? " SELL_STP " : " BUY_STP ") + std::to_string(trigger));
    const json ack = world_.ask("conditional_order.create",
                                {{"instrument_id", in.id},
                                 {"exchange_id", in.exchange},
                                 {"side", sell ? "SELL_STP" : "BUY_STP"},
                                 {"offset", "OPEN"},
                                 {"hedge_flag", "SPECULATION"},
                                 {"time_in_force", "GFD"},
                                 {"trigger_price", trigger},
                                 {"limit_price", limit},
                                 {"volume", 1}});
    if (ack["data"].value("success", false) != true)
        return detail("refused " + ack["data"]["error"].dump());
    stopsProcess_ = world_.processIndex;
    detail(ack["data"].value("conditional_order_id", ""));
}

inline std::vector<json> Soak::waitingStops() {
    std::vector<json> out;
    for (const auto& item : world_.ask("conditional_order.query")["data"].value("items", json::array()))
        if (item.value("status", "") == "WAITING" && item.value("enabled", false)) out.push_back(item);
    return out;
}

// A stop that may still fire: waiting and enabled, or firing.
inline bool Soak::stopArmed() {
    for (const auto& item : world_.ask("conditional_order.query")["data"].value("items", json::array())) {
        const std::string status = item.value("status", "");
        if ((status == "WAITING" && item.value("enabled", false)) || status == "TRIGGERING") return true;
    }
    return false;
}

// The front's price moves across a waiting stop (one is placed first when none waits, as a
// trader who wants one would).
inline void Soak::fireStop() {
    const auto some = someWaitingStop();
    if (!some) return idle("(no waiting stop, and none could be placed)");
    const json stop = *some;
    Instrument& in = instrument(stop["instrument_id"]);
    in.last = stop["trigger_price"].get<double>();
    detail(stop.value("conditional_order_id", "") + " at " + std::to_string(in.last));
    world_.sim->setLastPrice(in.id, in.last);
}

// A waiting stop cancelled (placed first when none waits): it is shown cancelled, unless it
// fired first.
inline void Soak::cancelStop() {
    const auto some = someWaitingStop();
    if (!some) return idle("(no waiting stop, and none could be placed)");
    const std::string id = (*some)["conditional_order_id"];
    detail(id);
    const json ack = world_.ask("conditional_order.cancel", {{"conditional_order_id", id}});
    if (ack["data"].value("success", false) == true) return;
    const json snapshot = world_.ask("conditional_order.query");
    for (const auto& item : snapshot["data"].value("items", json::array()))
        if (item["conditional_order_id"] == id && item["status"] == "WAITING")
            fail({"stop.cancel_waiting", "a waiting stop's cancel was refused: " + ack.dump()});
}

// The snapshot's fired stops against the broker, once none is firing (only where stops were
// made), and the declarations against the broker.
inline Breaks Soak::stopChecks(const json& listing) {
    Breaks found = checks_.exercises(listing);
    const Breaks watched = watchedSubscribed(listing);
    found.insert(found.end(), watched.begin(), watched.end());
    if (stopsProcess_ != 0) {
        const Breaks edges = stopEdgeChecks(listing);
        found.insert(found.end(), edges.begin(), edges.end());
    }
    if (stopsProcess_ != world_.processIndex) return found;
    bool settled = false;
    const Breaks stops = checks_.stops(listing, world_.ask("conditional_order.query")["data"], settled);
    found.insert(found.end(), stops.begin(), stops.end());
    if (!settled) found.push_back({"stop.fires_to_an_end", "a stop is still firing"});
    return found;
}

// ---- exercise declarations on the long option

inline int Soak::freeOptionLong(const json& listing) const {
    int free = 0;
    for (const auto& p : listing["positions"]) {
        if (p["instrument_id"] == "m2605-C-3000" && p["direction"] == "LONG")
            free += p.value("position", 0) - p.value("frozen_today", 0) - p.value("frozen_yesterday", 0);
    }
    for (const auto& e : listing.value("exec_orders", json::array()))
        if (e.value("pending", false) && e["action_type"] == "EXEC") free -= e.value("volume", 0);
    return free;
}

inline void Soak::insertExercise() {
    const json listing = world_.listing();
    if (freeOptionLong(listing) <= 0) return idle("(no free long option)");
    const std::string cid = newClientId() + "-x";
    detail(cid);
    const json ack = world_.ask("exec_order.insert", orvextest::demoExercise(cid));
    if (ack["data"].value("success", false) != true) return detail("refused " + ack["data"]["error"].dump());
    world_.picture.execIdsSent.insert(cid);
    noteExecSent(cid, listing.value("trading_day", ""));
}

// None pending: one is declared first (a long option bought when none is free), so that a
// step on declarations always has one. False with a break.
inline bool Soak::declareIfNonePending() {
    if (pendingDeclaration()) return true;
    if (freeOptionLong(world_.listing()) <= 0) {
        const Instrument& option = instrument("m2605-C-3000");
        orderNew(option, "BUY", "OPEN", priceAway(option, "BUY", true), 1);
    }
    if (breaks_.empty()) insertExercise();
    acted_ = true;
    return breaks_.empty();
}

// A pending declaration withdrawn, by the id it was sent under or by its exchange id; the
// broker then holds it withdrawn.
inline void Soak::cancelExercise() {
    std::vector<json> pending;
    if (!declareIfNonePending()) return;
    for (const auto& e : world_.listing().value("exec_orders", json::array()))
        if (e.value("pending", false)) pending.push_back(e);
    if (pending.empty()) return idle("(no pending declaration)");
    const json e = any(pending);
    const auto seen = world_.picture.execOrders.find(execKeyOf(e));
    json data = {{"instrument_id", e["instrument_id"]}, {"exchange_id", e["exchange_id"]}};
    if (seen != world_.picture.execOrders.end() && roll(0, 1))
        data["client_exec_order_id"] = seen->second["client_exec_order_id"];
    else
        data["exec_order_sys_id"] = e["exec_order_sys_id"];
    detail(data.dump());
    const json ack = world_.ask("exec_order.action", data);
    compared("exercise.cancel_pending");
    if (ack["data"].value("success", false) != true)
        return fail({"exercise.cancel_pending", "a pending declaration's withdrawal was refused: " + ack.dump()});
    awaitWithdrawn(e["exec_order_sys_id"]);
}

// The broker no longer holds the declaration pending.
inline void Soak::awaitWithdrawn(const std::string& sysId) {
    const bool withdrawn = testutil::waitFor([&] {
        const json listing = world_.listing();
        for (const auto& x : listing["exec_orders"])
            if (x["exec_order_sys_id"] == sysId) return !x.value("pending", false);
        return false;
    });
    compared("exercise.cancel_ends");
    if (!withdrawn) fail({"exercise.cancel_ends", "the broker still holds " + sysId});
}

}  // namespace soak
