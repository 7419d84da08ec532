#pragma once

// Stops over the broker's edges: a position answer held or refused after a market-data drop, a
// restart with a fired stop's real order still working (the front filling or cancelling it while
// the gateway is down or after), stops stopped and started (also while they cannot fire), stops
// on instruments the account does not hold, and stops modified. The checks look from the
// trader's side: a suspended stop says so, a crossed one fires on the first fresh tick once trust
// returns, one never crossed stays waiting, none fires twice, and a fired one shows its real
// order's end as the broker lists it.

#include "soak_run.h"

namespace soak {

inline constexpr const char* kStopPlaced = "条件单已预埋";
// A tick judged before the gateway heard from the exchange that the instrument trades
// continuously: the stop says so and fires on a later tick.
inline constexpr const char* kStopPhaseUnknown = "等待交易阶段确认，暂不触发";
inline constexpr const char* kStopFlowRefused = "交易服务请求过多，真实委托未发出，等待下一次触发";
inline constexpr const char* kStopBriefHold = "非交易时段报单被拒，数秒后再触发";
inline constexpr const char* kStopNoSubscription = "行情订阅被拒绝，条件单暂不触发";
inline constexpr const char* kStopRefusedForPhase = "非交易时段报单被拒，等待连续交易后再触发";
// The texts of a stop shown armed: placed, started or changed by the client.
inline bool shownArmed(const json& item) {
    static const std::set<std::string> texts = {kStopPlaced, "条件单已启动", "条件单已修改"};
    return item.value("status", "") == "WAITING" && item.value("enabled", false) &&
           texts.count(item.value("status_msg", ""));
}

// What the run saw of its stops, across processes.
struct StopEdgeState {
    std::size_t scanned = 0;  // the transcript read so far
    std::map<std::string, std::set<std::string>> clientIds;  // stop id -> real orders' client ids
    std::map<std::string, std::set<std::string>> sysIds;     // stop id -> real orders' exchange ids
    std::map<std::string, std::string> firedDay;             // stop id -> trading day it fired in
    std::set<std::string> refused;  // client ids of orders refused at insert (exchange or broker)
    // Market-data subscriptions the broker refused, by instrument: the transcript index of the
    // latest refusal, and of the latest market-data login (a new process counts as one).
    std::size_t mdScanned = 0;
    int mdProcess = 0;
    bool mdLoggedIn = false;
    std::size_t mdLoginAt = 0;
    std::map<std::string, std::size_t> subscribeRefusedAt;
    std::map<std::string, json> armedAtQuiet;  // stop id -> the armed stop at the last quiet point
    std::size_t sentAtQuiet = 0;               // the client's requests up to then
    std::string dayAtQuiet;                    // and the trading day then
    // stop id -> what its fires-once check last compared (client ids, exchange ids, broker
    // orders): a comparison counts once per change, not once per quiet point.
    std::map<std::string, std::tuple<std::size_t, std::size_t, std::size_t>> firesOnceCompared;
    // The broker's day and how many orders it listed at the last quiet point: a stop first seen
    // at a quiet point was made after it, so only orders listed from then on can be its own.
    std::pair<std::string, std::size_t> ordersMark;
    // Per stop, the stretch of the broker's listed orders (of one day) in which it may have sent
    // its real order: from the quiet point before it was made to the first quiet point that
    // showed it fired; and the orders of its content the exchange took in it.
    struct FireWindow {
        std::string day;
        std::size_t from = 0;
        bool closed = false;
        std::set<std::string> orders;
    };
    std::map<std::string, FireWindow> fireWindows;
    std::string startedAtLogin;  // the login (process, session generation, day) stops were last started in
};

inline StopEdgeState& Soak::stopEdges() {
    if (!stopEdges_) stopEdges_ = std::make_shared<StopEdgeState>();
    return *stopEdges_;
}

inline void Soak::markBrokerOrders() {
    const json listing = world_.listing();
    stopEdges().ordersMark = {listing.value("trading_day", ""), listing.value("orders", json::array()).size()};
}

// The stop status a fired stop shows for its real order as the broker lists it.
inline std::string stopStatusOfBrokerOrder(const json& b) {
    const int traded = b.value("volume_traded", 0);
    const std::string status = b.value("order_status", "");
    if (status == "0") return "FILLED";
    if (b.value("submit_status", "") == "4") return "REJECTED";
    if (status == "5") return traded > 0 ? "PART_FILLED" : "CANCELED";
    return traded > 0 ? "PART_FILLED" : "TRIGGERED";
}

inline json Soak::stopSnapshot() { return world_.ask("conditional_order.query")["data"]; }

inline std::optional<json> Soak::stopItem(const std::string& id) {
    for (const auto& item : stopSnapshot().value("items", json::array()))
        if (item.value("conditional_order_id", "") == id) return item;
    return std::nullopt;
}

// A stop `away` ticks from the last price (`away` negative: already crossed), its limit `limitTicks`
// past the trigger in the stop's direction (negative: a limit that rests). Triggering may still be
// resuming after a login, which refusal is asked again. Returns the stop's id, "" when refused.
inline std::string Soak::placeStop(const Instrument& in, bool sell, const std::string& offset,
                                   int away, int limitTicks) {
    ensureMarket();
    const double trigger =
        std::round((sell ? in.last - away * in.tick : in.last + away * in.tick) / in.tick) * in.tick;
    const double limit = trigger + (sell ? -limitTicks : limitTicks) * in.tick;
    detail(in.id + (sell ? " SELL_STP " : " BUY_STP ") + offset + " " + std::to_string(trigger) +
           "/" + std::to_string(limit));
    json ack;
    testutil::waitFor(
        [&] {
            ack = world_.ask("conditional_order.create", {{"instrument_id", in.id},
                                                          {"exchange_id", in.exchange},
                                                          {"side", sell ? "SELL_STP" : "BUY_STP"},
                                                          {"offset", offset},
                                                          {"hedge_flag", "SPECULATION"},
                                                          {"time_in_force", "GFD"},
                                                          {"trigger_price", trigger},
                                                          {"limit_price", limit},
                                                          {"volume", 1}});
            return ack["data"].value("success", false) ||
                   ack["data"]["error"].value("message", "") !=
                       "交易状态正在核对，条件单暂不可触发，请稍后重试";
        },
        seconds(30));
    if (ack["data"].value("success", false) != true) {
        detail("refused " + ack["data"]["error"].dump());
        return "";
    }
    stopsProcess_ = world_.processIndex;
    return ack["data"].value("conditional_order_id", "");
}

// True when the stop's trigger is crossed by `price`.
inline bool crossedAt(const json& stop, double price) {
    const double trigger = stop.value("trigger_price", 0.0);
    return stop.value("side", "") == "SELL_STP" ? price <= trigger : price >= trigger;
}

// The price one tick short of the stop's trigger, or at it.
inline double priceNear(const json& stop, double tick, bool cross) {
    const double trigger = stop.value("trigger_price", 0.0);
    if (cross) return trigger;
    return stop.value("side", "") == "SELL_STP" ? trigger + tick : trigger - tick;
}

// A waiting armed stop of this login, made here when there is none (on an instrument the soak
// moves prices of). Returns it, or nothing when none could be made.
inline std::optional<json> Soak::someWaitingStop() {
    auto waiting = waitingStops();
    if (waiting.empty()) {
        const Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
        const std::string id = placeStop(in, roll(0, 1) == 1, "OPEN", roll(2, 4), 2);
        if (id.empty()) return std::nullopt;
        waiting = waitingStops();
    }
    if (waiting.empty()) return std::nullopt;
    return any(waiting);
}

// The stop's first update from `from` on that `pred` accepts.
inline std::optional<json> Soak::stopUpdate(const std::string& id,
                                            const std::function<bool(const json&)>& pred,
                                            std::size_t from, std::chrono::milliseconds timeout) {
    auto found = world_.log.find(
        [&](const json& m) {
            return m["type"] == "conditional_order.update" &&
                   m["data"]["conditional_order_id"] == id && pred(m["data"]);
        },
        from, timeout);
    world_.absorb();
    return found;
}

// The front ticks at the instrument's price; the stop's first update from then on that `pred`
// accepts. The exchange's status (ensureMarket) comes on the trader's connection and the tick on
// market data's, so the tick may be judged before the gateway heard the status: the stop then
// says the phase is not known and fires on a later tick. While it says so the tick comes again
// each second, as a market keeps ticking; continuous trading is reported again first, as a login
// since the last report (a front drop, a login refused on the way) forgot it.
inline std::optional<json> Soak::tickUntil(const std::string& id, const Instrument& in,
                                           const std::function<bool(const json&)>& pred,
                                           std::chrono::milliseconds timeout) {
    const std::size_t from = world_.log.size();
    const auto until = std::chrono::steady_clock::now() + timeout;
    world_.sim->setLastPrice(in.id, in.last);
    bool again = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const auto found = stopUpdate(id, pred, from, std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(1000)));
        if (found || std::chrono::steady_clock::now() >= until) return found;
        const auto item = stopItem(id);
        if (!item || item->value("status", "") != "WAITING") continue;
        // Refused by the API's flow control, or by the exchange for the phase under a report of
        // continuous trading, the stop fires on a crossing tick 1 s or 3 s later: the market
        // keeps ticking.
        if (item->value("status_msg", "") == kStopFlowRefused || item->value("status_msg", "") == kStopBriefHold) {
            world_.sim->setLastPrice(in.id, in.last);
            continue;
        }
        if (item->value("status_msg", "") != kStopPhaseUnknown) continue;
        if (!again) detail("(trading phase not known at the tick: ticked again)");
        again = true;
        ensureMarket();
        world_.sim->setLastPrice(in.id, in.last);
    }
}

// A fresh tick at the price the front shows; a stop whose trigger it crosses fires on it (or,
// judged before the gateway knew the instrument trades, on the next), one it does not cross
// stays waiting.
inline void Soak::freshTickJudges(const json& stop, const Instrument& in, const std::string& why) {
    const std::string id = stop.value("conditional_order_id", "");
    if (crossedAt(stop, in.last)) {
        tickUntil(id, in, stopLeftFiring, seconds(15));
        const auto item = stopItem(id);
        compared("stop.fires_when_crossed");
        if (!item || !stopFired(*item))
            fail({"stop.fires_when_crossed", why + ": " + id + " crossed at " + std::to_string(in.last) +
                                                 " did not fire on a fresh tick: " +
                                                 (item ? item->dump() : std::string("gone"))});
        return;
    }
    world_.sim->setLastPrice(in.id, in.last);
    world_.absorb(std::chrono::milliseconds(300));
    const auto item = stopItem(id);
    compared("stop.waits_when_not_crossed");
    if (!item || item->value("status", "") != "WAITING")
        fail({"stop.waits_when_not_crossed", why + ": " + (item ? item->dump() : id + " gone") + " at " +
                                                 std::to_string(in.last)});
}

// ---- step kinds

// A market-data drop, and the position answer the gateway then asks for held (released after a
// few seconds, or past the recovery deadline) or refused. The armed stops say they are
// suspended; the price may cross one meanwhile, or a stop may be stopped and started again;
// once trust returns a fresh tick fires the crossed stop, and leaves the others waiting.
inline void Soak::stopPositionAnswerEdge() {
    const auto stop = someWaitingStop();
    if (!stop) return idle("(no stop)");
    const std::string id = stop->value("conditional_order_id", "");
    Instrument& in = instrument(stop->value("instrument_id", ""));
    const int fault = roll(0, 5);  // 0-2 held briefly, 3 held past the deadline, 4-5 refused
    const bool cross = roll(0, 1) == 1;
    const bool toggle = roll(0, 2) == 0;
    detail(std::string(fault < 3 ? "held" : fault == 3 ? "held-late" : "refused") +
           (cross ? " crossed" : "") + (toggle ? " toggled" : ""));
    if (fault <= 3) world_.sim->holdNextAnswers("ReqQryInvestorPosition");
    else world_.sim->failNextResponse("ReqQryInvestorPosition", 90, "soak busy");
    const std::size_t dropped = world_.log.size();
    world_.sim->dropMarketDataConnectionsFor(std::chrono::milliseconds(roll(300, 1500)));
    const auto mdIs = [&](bool in) {
        return world_.log.find(
                   [&](const json& m) {
                       return m["type"] == "connection.status" && m["data"]["md_logged_in"] == in;
                   },
                   dropped, seconds(30))
            .has_value();
    };
    compared("md.reconnects");
    if (!mdIs(false) || !mdIs(true)) {
        world_.sim->releaseHeld();
        return fail({"md.reconnects", "market data did not come back after a drop"});
    }
    const auto suspended = stopUpdate(
        id,
        [](const json& d) {
            return d.value("status", "") == "WAITING" && d.value("enabled", false) &&
                   d.value("status_msg", "") != kStopPlaced;
        },
        dropped, seconds(10));
    compared("stop.shows_suspension");
    if (!suspended) fail({"stop.shows_suspension", id + " never said it could not fire"});
    if (fault <= 3) {
        world_.absorbUntil([&] { return world_.sim->heldFrameCount("ReqQryInvestorPosition") > 0; },
                           seconds(10));
    }
    if (cross) {
        in.last = priceNear(*stop, in.tick, true);
        world_.sim->setLastPrice(in.id, in.last);
    }
    if (toggle) toggleStop(id, fault <= 3 && world_.sim->heldFrameCount("ReqQryInvestorPosition") > 0);
    if (fault <= 3) {
        // Held: past the deadline the gateway asks again, and that answer passes.
        if (fault == 3) world_.absorb(std::chrono::milliseconds(31000));
        else world_.absorb(std::chrono::milliseconds(roll(500, 3000)));
        world_.sim->releaseHeld("ReqQryInvestorPosition");
    }
    const auto placed = stopUpdate(
        id,
        [](const json& d) {
            return d.value("status", "") != "WAITING" || d.value("status_msg", "") == kStopPlaced;
        },
        dropped, seconds(45));
    compared("stop.trust_returns");
    if (!placed) {
        const auto item = stopItem(id);
        return fail({"stop.trust_returns", id + " stayed suspended: " + (item ? item->dump() : "gone")});
    }
    const auto item = stopItem(id);
    if (!item) return;
    if (item->value("status", "") == "WAITING" && item->value("enabled", false))
        freshTickJudges(*item, in, "after the position answer");
}

// Stopped, the price crossing it or not, and started again: a stopped stop never fires; started,
// it fires on the next tick that crosses.
inline void Soak::stopSetEnabled() {
    const auto stop = someWaitingStop();
    if (!stop) return idle("(no stop)");
    const std::string id = stop->value("conditional_order_id", "");
    Instrument& in = instrument(stop->value("instrument_id", ""));
    const bool cross = roll(0, 1) == 1;
    detail(id + (cross ? " crossed while stopped" : ""));
    const json off = world_.ask("conditional_order.set_enabled", {{"conditional_order_id", id}, {"enabled", false}});
    compared("stop.set_enabled");
    if (off["data"].value("success", false) != true)
        return fail({"stop.set_enabled", "a waiting stop could not be stopped: " + off.dump()});
    in.last = priceNear(*stop, in.tick, cross);
    world_.sim->setLastPrice(in.id, in.last);
    world_.absorb(std::chrono::milliseconds(300));
    const auto item = stopItem(id);
    compared("stop.stopped_never_fires");
    if (!item || item->value("status", "") != "WAITING" || item->value("enabled", true))
        return fail({"stop.stopped_never_fires", id + " " + (item ? item->dump() : "gone")});
    toggleStop(id, false, true);
    const auto started = stopItem(id);
    if (started && started->value("status", "") == "WAITING" && started->value("enabled", false))
        freshTickJudges(*started, in, "started again");
}

// Starts (or stops and starts) a stop; started while triggering is suspended it says so.
inline void Soak::toggleStop(const std::string& id, bool suspended, bool onlyStart) {
    if (!onlyStart) {
        const json off =
            world_.ask("conditional_order.set_enabled", {{"conditional_order_id", id}, {"enabled", false}});
        if (off["data"].value("success", false) != true) return detail("(stop refused)");
    }
    json on;
    testutil::waitFor(
        [&] {
            on = world_.ask("conditional_order.set_enabled", {{"conditional_order_id", id}, {"enabled", true}});
            return on["data"].value("success", false) ||
                   on["data"]["error"].value("message", "") !=
                       "交易状态正在核对，条件单暂不可触发，请稍后重试";
        },
        seconds(30));
    compared("stop.set_enabled");
    if (on["data"].value("success", false) != true)
        return fail({"stop.set_enabled", "a stopped stop could not be started: " + on.dump()});
    if (!suspended) return;
    const auto item = stopItem(id);
    compared("stop.shows_suspension");
    if (item && item->value("status", "") == "WAITING" && item->value("status_msg", "") == kStopPlaced &&
        world_.sim->heldFrameCount("ReqQryInvestorPosition") > 0)
        fail({"stop.shows_suspension", "started while suspended, " + id + " says it is placed"});
}

// A fired stop whose real order rests; the gateway is killed and started again, the front
// filling, part filling or cancelling the order while it is down, after the login, or not at all.
inline void Soak::stopRestartWithFiredOrder() {
    Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
    const bool sell = roll(0, 1) == 1;
    const std::string id = placeStop(in, sell, "OPEN", 1, -6);
    if (id.empty()) return;
    in.last = std::round((sell ? in.last - in.tick : in.last + in.tick) / in.tick) * in.tick;
    const auto fired = tickUntil(
        id, in, [](const json& d) { return !trim(d.value("order_sys_id", "")).empty(); }, seconds(15));
    compared("stop.fires_when_crossed");
    if (!fired) {
        const auto item = stopItem(id);
        return fail({"stop.fires_when_crossed", id + " crossed did not fire: " + (item ? item->dump() : "gone")});
    }
    const std::string sysId = (*fired)["data"]["order_sys_id"];
    const int when = roll(0, 2);  // 0 while down, 1 after the login, 2 not at all
    const int what = roll(0, 2);  // 0 fill, 1 part fill (volume 1: a fill), 2 exchange cancel
    detail(trim(sysId) + (when == 0 ? " down:" : when == 1 ? " after:" : " untouched") +
           (when < 2 ? (what == 2 ? "cancel" : "fill") : ""));
    const auto act = [&] {
        if (what == 2) world_.sim->cancelAtExchange(sysId, "soak");
        else world_.sim->fillResting(sysId, 1);
    };
    if (!restartOrvex([&] {
            if (when == 0) act();
        }))
        return;
    loginReady();
    if (when == 1 && breaks_.empty()) act();
}

// A stop on an instrument the account does not hold: an open one fires and its order is
// followed; a close one may be refused at creation, or when it fires; either way it ends once.
inline void Soak::stopOnUnheldInstrument() {
    const json listing = world_.listing();
    std::vector<std::pair<std::string, bool>> unheld;  // instrument, sell
    for (const char* id : {"IF2603", "rb2605", "m2605"}) {
        for (bool sell : {true, false}) {
            const std::string side = sell ? "LONG" : "SHORT";
            bool held = false;
            for (const auto& p : listing["positions"])
                if (p["instrument_id"] == id && p["direction"] == side && p.value("position", 0) > 0)
                    held = true;
            if (!held) unheld.emplace_back(id, sell);
        }
    }
    if (unheld.empty()) return idle("(every side held)");
    const auto pick = any(unheld);
    Instrument& in = instrument(pick.first);
    const bool close = roll(0, 1) == 1;
    const std::string offset = close ? (in.datesApart() ? "CLOSETODAY" : "CLOSE") : "OPEN";
    const std::string id = placeStop(in, pick.second, offset, 1, 2);
    if (id.empty()) return;
    in.last = std::round((pick.second ? in.last - in.tick : in.last + in.tick) / in.tick) * in.tick;
    const auto ended = tickUntil(
        id, in,
        [](const json& d) {
            const std::string s = d.value("status", "");
            return s != "WAITING" && s != "TRIGGERING";
        },
        seconds(20));
    compared("stop.fires_to_an_end");
    if (!ended) {
        const auto item = stopItem(id);
        fail({"stop.fires_to_an_end", id + " on an unheld side: " + (item ? item->dump() : "gone")});
        return;
    }
    detail((*ended)["data"].value("status", ""));
}

// A waiting stop's trigger moved further away; the price then reaches its old trigger (not
// crossing the new one) and it stays waiting; sometimes it is cancelled after.
inline void Soak::stopModify() {
    const auto stop = someWaitingStop();
    if (!stop) return idle("(no stop)");
    const std::string id = stop->value("conditional_order_id", "");
    Instrument& in = instrument(stop->value("instrument_id", ""));
    const bool sell = stop->value("side", "") == "SELL_STP";
    const double oldTrigger = stop->value("trigger_price", 0.0);
    const double trigger = oldTrigger + (sell ? -3 : 3) * in.tick;
    const double limit = trigger + (sell ? -2 : 2) * in.tick;
    detail(id + " " + std::to_string(oldTrigger) + " -> " + std::to_string(trigger));
    const json data = {{"conditional_order_id", id},
            {"instrument_id", in.id},
            {"exchange_id", in.exchange},
            {"side", stop->value("side", "")},
            {"offset", stop->value("offset", "OPEN")},
            {"hedge_flag", stop->value("hedge_flag", "SPECULATION")},
            {"time_in_force", stop->value("time_in_force", "GFD")},
            {"trigger_price", trigger},
            {"limit_price", limit},
            {"volume", stop->value("volume", 1)}};
    const json ack = world_.ask("conditional_order.modify", data);
    compared("stop.modify_waiting");
    if (ack["data"].value("success", false) != true) {
        // A stop that fired meanwhile cannot be changed; a waiting one can.
        const auto item = stopItem(id);
        if (item && item->value("status", "") == "WAITING")
            fail({"stop.modify_waiting", "a waiting stop's change was refused: " + ack.dump()});
        return;
    }
    const auto item = stopItem(id);
    compared("stop.modify_shown");
    if (!item || item->value("trigger_price", 0.0) != trigger)
        return fail({"stop.modify_shown", id + " " + (item ? item->dump() : "gone")});
    in.last = oldTrigger;
    freshTickJudges(*item, in, "at its old trigger");
    if (breaks_.empty() && roll(0, 1)) {
        const auto still = stopItem(id);
        if (still && still->value("status", "") == "WAITING") {
            const json cancel = world_.ask("conditional_order.cancel", {{"conditional_order_id", id}});
            compared("stop.cancel_waiting");
            if (cancel["data"].value("success", false) != true)
                fail({"stop.cancel_waiting", "a waiting stop's cancel was refused: " + cancel.dump()});
        }
    }
}

// The broker refuses the market-data subscription the gateway sends again after a market-data
// drop (the stop's instrument in it): the stop says no tick comes instead of looking armed. The
// subscription then goes again by one of its documented routes (the client's md.subscribe, the
// stop stopped and started, another stop created on the instrument), the stop shows armed again
// and fires when crossed, also when the price crossed it while no tick came.
inline void Soak::stopRefusedSubscription() {
    const auto stop = someWaitingStop();
    if (!stop) return idle("(no stop)");
    const std::string id = stop->value("conditional_order_id", "");
    Instrument& in = instrument(stop->value("instrument_id", ""));
    const int route = roll(0, 3);  // 0 md.subscribe, 1 stopped and started, 2 another stop, 3 md login
    const bool crossWhileRefused = roll(0, 1) == 1;
    detail(id + " " + in.id +
           (route == 0 ? " md.subscribe" : route == 1 ? " restarted" : route == 2 ? " another stop" : " md login") +
           (crossWhileRefused ? " crossed while refused" : ""));
    // The client's own set goes first at a market-data login: with the instrument in it, the
    // refused request names it whichever comes first.
    MarketDataState& md = MarketDataSteps::state(*this);
    if (world_.ask("md.subscribe", {{"symbols", json::array({in.id})}})["data"].value("success", false))
        md.subscribed.insert(in.id);
    world_.sim->failNextResponse("SubscribeMarketData", 16, "soak-refused-subscription");
    // At times the gateway's own set, which goes in a request of its own after the client's, is
    // refused too: then a route of the soak's has to send the instrument again.
    const int answeredBefore = world_.sim->faultsAnswered();
    const bool both = roll(0, 1) == 1;
    if (both) world_.sim->failNextResponse("SubscribeMarketData", 16, "soak-refused-subscription");
    const std::size_t from = world_.log.size();
    world_.sim->dropMarketDataConnectionsFor(std::chrono::milliseconds(roll(200, 800)));
    MarketDataSteps::awaitGone(*this, "md_logged_in", from);
    double took = 0;
    const bool back = MarketDataSteps::backWithin(*this, kMarketDataBackWithin, took, std::chrono::steady_clock::now());
    MarketDataSteps::recordReady(*this, back, took, false, "refused subscription");
    if (!back) return;
    const auto refusal = world_.log.find(
        [&](const json& m) {
            return m["type"] == "error" && m["data"].value("context", "") == "Subscribe" &&
                   m["data"].value("instrument_id", "") == in.id;
        },
        from, seconds(10));
    world_.absorb();
    if (both) {
        world_.absorbUntil([&] { return world_.sim->faultsAnswered() >= answeredBefore + 2; }, seconds(10));
        detail(world_.sim->faultsAnswered() >= answeredBefore + 2 ? "(both sets refused)" : "(one set refused)");
        // A refusal no set took would refuse the route's own request below.
        world_.sim->dropFaults("SubscribeMarketData");
    }
    std::set<std::string> refused;
    for (std::size_t i = from; i < world_.log.size(); ++i) {
        const json m = json::parse(world_.log.texts()[i], nullptr, false);
        if (m.is_object() && m.value("type", "") == "error" && m["data"].value("context", "") == "Subscribe")
            refused.insert(m["data"].value("instrument_id", ""));
    }
    // Whatever else the refusal took goes again by the client's md.subscribe (its own set) and a
    // position answer (the instruments the gateway subscribes on its own).
    const auto restore = [&] {
        json again = json::array();
        for (const auto& r : refused)
            if (md.subscribed.count(r)) again.push_back(r);
        if (!again.empty()) world_.ask("md.subscribe", {{"symbols", again}});
        if (!refused.empty()) queryPositions();
    };
    if (!refusal) {
        tally_.skipped("stop.shows_refused_subscription", "the refused request did not name the stop's instrument");
        detail("(refusal took " + std::to_string(refused.size()) + " others)");
        return restore();
    }
    const auto shown = stopUpdate(
        id, [](const json& d) { return d.value("status_msg", "") == kStopNoSubscription; }, from, seconds(30));
    compared("stop.shows_refused_subscription");
    if (!shown) {
        const auto item = stopItem(id);
        return fail({"stop.shows_refused_subscription",
                     "the broker refused " + in.id + "'s ticks, and " + id + " shows " +
                         (item ? item->dump() : std::string("nothing (gone)"))});
    }
    // The gateway's own set goes in a request of its own after the client's: when that one was
    // taken, the ticks came back without a route of the soak's.
    const auto ticksBack = [&] { return world_.sim->mdSubscribed().count(in.id) != 0; };
    bool crossed = false;
    if (crossWhileRefused && !ticksBack()) {
        crossed = true;
        in.last = priceNear(*stop, in.tick, true);
        world_.sim->setLastPrice(in.id, in.last);
        world_.absorb(std::chrono::milliseconds(300));
        const auto item = stopItem(id);
        if (!ticksBack()) {
            compared("stop.shows_refused_subscription");
            if (!item || item->value("status", "") != "WAITING" ||
                item->value("status_msg", "") != kStopNoSubscription)
                return fail({"stop.shows_refused_subscription",
                             "no tick of " + in.id + " comes, yet " + (item ? item->dump() : id + " is gone")});
        }
    }
    const std::size_t again = world_.log.size();
    const auto before = stopItem(id);
    if (before && before->value("status_msg", "") != kStopNoSubscription && ticksBack()) {
        tally_.skipped("stop.refused_subscription_sent_again", "ticks back by the gateway's own request");
        refused.erase(in.id);
        restore();
        if (!breaks_.empty() || before->value("status", "") != "WAITING" || !before->value("enabled", false)) return;
        if (!crossed) in.last = priceNear(*before, in.tick, true);
        return freshTickJudges(*before, in, "its ticks back");
    }
    if (route == 0) {
        world_.ask("md.subscribe", {{"symbols", json::array({in.id})}});
    } else if (route == 1) {
        toggleStop(id, false);
    } else if (route == 2) {
        placeStop(in, stop->value("side", "") == "SELL_STP", "OPEN", 6, 2);
    } else {
        world_.sim->dropMarketDataConnectionsFor(std::chrono::milliseconds(roll(200, 800)));
        MarketDataSteps::awaitGone(*this, "md_logged_in", again);
        double tookAgain = 0;
        const bool backAgain =
            MarketDataSteps::backWithin(*this, kMarketDataBackWithin, tookAgain, std::chrono::steady_clock::now());
        MarketDataSteps::recordReady(*this, backAgain, tookAgain, false, "md login after a refused subscription");
        if (!backAgain) return;
    }
    const auto armed = stopUpdate(
        id,
        [](const json& d) { return shownArmed(d) || d.value("status", "") != "WAITING"; }, again, seconds(30));
    compared("stop.refused_subscription_sent_again");
    const std::set<std::string> atBroker = world_.sim->mdSubscribed();
    if (!armed || !atBroker.count(in.id)) {
        const auto item = stopItem(id);
        fail({"stop.refused_subscription_sent_again",
              id + " after its refused subscription went again: " + (item ? item->dump() : std::string("gone")) +
                  (atBroker.count(in.id) ? "" : "; the broker has no subscription of " + in.id)});
        return;
    }
    refused.erase(in.id);
    restore();
    if (!breaks_.empty()) return;
    const auto item = stopItem(id);
    if (!item) {
        compared("stop.fires_when_crossed");
        return fail({"stop.fires_when_crossed", id + " vanished after its subscription went again"});
    }
    if (item->value("status", "") == "WAITING" && !item->value("enabled", false)) return;
    if (item->value("status", "") != "WAITING") {
        // Crossed while refused: the first tick of the subscription fired it.
        compared("stop.fires_when_crossed");
        if (!crossed || !stopFired(*item))
            fail({"stop.fires_when_crossed", "after its refused subscription went again: " + item->dump()});
        return;
    }
    if (!crossed) in.last = priceNear(*item, in.tick, true);
    freshTickJudges(*item, in, crossed ? "crossed while its ticks were refused" : "its ticks back");
}

// A stop crossed while its instrument leaves continuous trading, the crossing tick sent at once
// after the exchange's report while a position answer keeps the report waiting behind its
// follow-up query: the stop either waits for the phase, or fires on the phase the gateway still
// knew and its real order, refused by the exchange for the phase, leaves it waiting. Either way
// it is not used up, and once continuous trading is reported it fires with an order the exchange
// took.
inline void Soak::stopClosedMarket() {
    const auto stop = someWaitingStop();
    if (!stop) return idle("(no stop)");
    const std::string id = stop->value("conditional_order_id", "");
    Instrument& in = instrument(stop->value("instrument_id", ""));
    static const std::vector<char> closed = {'0', '1', '5', '6'};
    const char status = any(closed);
    detail(id + " " + in.id + " status " + std::string(1, status));
    const std::size_t from = world_.log.size();
    const std::string reqId = world_.send("query.positions");
    // Its rows shown, the gateway paces the follow-up query, and the report waits behind it.
    world_.log.find([](const json& m) { return m["type"] == "position.update"; }, from, seconds(10));
    world_.sim->setInstrumentStatus(in.id, status);
    in.last = priceNear(*stop, in.tick, true);
    world_.sim->setLastPrice(in.id, in.last);
    world_.answer(reqId);
    // Waiting, by the phase or by the exchange's refusal of the order it fired on the phase the
    // gateway still knew (until that refusal comes the stop shows its order sent); an order the
    // exchange took, or a stop ended, is the stop used up.
    const auto waits = stopUpdate(
        id,
        [](const json& d) {
            const std::string st = d.value("status", "");
            if (st == "WAITING")
                return d.value("status_msg", "") == kStopRefusedForPhase ||
                       d.value("status_msg", "") == "非连续交易阶段，暂不触发";
            return st != "TRIGGERING" &&
                   (!trim(d.value("order_sys_id", "")).empty() || st == "REJECTED" || st == "CANCELED" ||
                    st == "EXPIRED" || st == "RECOVERY_REQUIRED");
        },
        from, seconds(10));
    const auto item = stopItem(id);
    const bool refusedRoute = waits && (*waits)["data"].value("status_msg", "") == kStopRefusedForPhase;
    detail(!waits ? "(no update)" : refusedRoute ? "refused at the exchange" : (*waits)["data"].value("status_msg", ""));
    tally_.compared("status.stop_waits_out_of_continuous");
    if (refusedRoute) tally_.compared("stop.refused_for_phase_waits");
    if (!item || item->value("status", "") != "WAITING" || !item->value("enabled", false) ||
        !trim(item->value("order_sys_id", "")).empty()) {
        world_.sim->setInstrumentStatus(in.id, THOST_FTDC_IS_Continous);
        return fail({"status.stop_waits_out_of_continuous",
                     id + " crossed at " + std::to_string(in.last) + " while " + in.id + " is in phase " +
                         std::string(1, status) + " was used up: " + (item ? item->dump() : std::string("gone"))});
    }
    const std::size_t open = world_.log.size();
    world_.sim->setInstrumentStatus(in.id, THOST_FTDC_IS_Continous);
    // Back in continuous trading it fires once, on the latest fresh tick or the next one.
    tickUntil(id, in, stopLeftFiring, seconds(15));
    const auto fired = stopItem(id);
    tally_.compared("status.stop_waits_out_of_continuous");
    if (!fired || !stopFired(*fired) || trim(fired->value("order_sys_id", "")).empty()) {
        // The order may still be on its way to the exchange.
        const auto taken = stopUpdate(
            id, [](const json& d) { return !trim(d.value("order_sys_id", "")).empty(); }, open, seconds(5));
        if (!taken || !stopFired((*taken)["data"]))
            fail({"status.stop_waits_out_of_continuous",
                  id + " crossed out of continuous trading did not fire with an order the exchange took "
                       "once trading was continuous again: " +
                      (fired ? fired->dump() : std::string("gone"))});
    }
}

// The price of an armed stop's instrument crosses its trigger (any step that moves a price: a
// price move, a stop's own step, a probe, an instrument's phase coming back): a stop armed at
// the last quiet point or now has fired, or fires on a fresh tick, unless it says it waits for
// the market (phase, refused ticks). Cancelled, refused or gone is used up, not fired.
inline void Soak::crossedStopsFire() {
    StopEdgeState& s = stopEdges();
    reportPhasesSinceLogin();
    std::map<std::string, json> before;
    before.swap(s.armedAtQuiet);
    bool clientEnded = false;  // the client cancelled or deleted stops since the last quiet point
    for (std::size_t i = s.sentAtQuiet; i < world_.sent.size(); ++i)
        if (world_.sent[i].type.rfind("conditional_order.cancel", 0) == 0 ||
            world_.sent[i].type.rfind("conditional_order.delete", 0) == 0)
            clientEnded = true;
    const auto armed = [](const json& item) {
        return item.value("status", "") == "WAITING" && item.value("enabled", false);
    };
    const auto tracked = [&](const json& item) {
        return instrument(item.value("instrument_id", "")).id == item.value("instrument_id", "");
    };
    std::map<std::string, json> now;
    if (stopsProcess_ != 0)
        for (const auto& item : stopSnapshot().value("items", json::array()))
            now[item.value("conditional_order_id", "")] = item;
    for (const auto& entry : now) {
        const std::string& id = entry.first;
        json item = entry.second;
        if (!tracked(item)) continue;
        Instrument& in = instrument(item.value("instrument_id", ""));
        if (!crossedAt(item, in.last) || (!armed(item) && !before.count(id))) continue;
        if (item.value("status", "") == "TRIGGERING") {
            world_.absorbUntil([&] {
                const auto later = stopItem(id);
                return !later || later->value("status", "") != "TRIGGERING";
            }, seconds(15));
            if (const auto later = stopItem(id)) item = *later;
        }
        if (armed(item)) {
            // A stop that says it waits for the market is held to the broker's word: the front
            // must show its instrument out of continuous trading, or send its ticks to nobody.
            if (stopWaitsForTheMarket(item)) {
                const std::string why = marketHoldsStop(item);
                if (!why.empty()) {
                    tally_.skipped("stop.crossed_fires", why);
                    continue;
                }
                detail("(" + id + " waits for the market, the front says it trades)");
            }
            detail("crossed " + id + " at " + std::to_string(in.last));
            tickUntil(id, in, stopLeftFiring, kStopFiresWithin);
            const auto later = stopItem(id);
            if (later && stopWaitsForTheMarket(*later)) {
                const std::string why = marketHoldsStop(*later);
                if (!why.empty()) {
                    tally_.skipped("stop.crossed_fires", why);
                    continue;
                }
            }
            item = later ? *later : json();
        } else if (item.value("status", "") == "WAITING") {
            tally_.skipped("stop.crossed_fires", "stopped since the last quiet point");
            continue;
        } else if (clientEnded && item.value("status", "") == "CANCELED" && item.value("client_order_id", "").empty()) {
            tally_.skipped("stop.crossed_fires", "cancelled by the client");
            continue;
        }
        // A crossing whose firing could not be saved (a full data root) sends nothing and leaves
        // the stop to recovery (documented).
        if (item.value("status", "") == "RECOVERY_REQUIRED" &&
            item.value("error_code", "") == "CONDITIONAL_PERSISTENCE_FAILED" &&
            trim(item.value("order_sys_id", "")).empty() && item.value("client_order_id", "").empty()) {
            tally_.skipped("stop.crossed_fires", "its firing could not be saved (a full data root): sends nothing, documented");
            continue;
        }
        compared("stop.crossed_fires");
        if (item.is_null() || !stopFired(item))
            fail({"stop.crossed_fires", "armed stop " + id + " crossed at " + std::to_string(in.last) + " (" +
                                            entry.second.value("status_msg", "") + ") did not fire: " +
                                            (item.is_null() ? std::string("gone") : item.dump())});
    }
    const std::string day = world_.picture.status.value("trading_day", "");
    for (const auto& b : before) {
        if (now.count(b.first) || !tracked(b.second)) continue;
        if (day != s.dayAtQuiet) {
            tally_.skipped("stop.crossed_fires", "another trading day's stops");
            continue;
        }
        if (clientEnded) {
            tally_.skipped("stop.crossed_fires", "deleted by the client");
            continue;
        }
        compared("stop.crossed_fires");
        fail({"stop.crossed_fires", "armed stop gone from the snapshot: " + b.second.dump()});
    }
    s.sentAtQuiet = world_.sent.size();
    s.dayAtQuiet = day;
    if (!breaks_.empty() || stopsProcess_ == 0) return;
    for (const auto& item : stopSnapshot().value("items", json::array()))
        if (armed(item)) s.armedAtQuiet[item.value("conditional_order_id", "")] = item;
}

// Whether the broker bears out the market wait an armed stop shows: the reason (the front's
// own state) when it does, "" when the front says the instrument trades and its ticks go out.
inline std::string Soak::marketHoldsStop(const json& item) {
    const std::string inst = item.value("instrument_id", "");
    const std::string text = item.value("status_msg", "");
    if (text == "行情订阅被拒绝，条件单暂不触发")
        return world_.sim->mdSubscribed().count(inst) ? "" : "refused subscription: the front sends its ticks to nobody";
    // A second phase refusal is a halt the exchange's reports do not show: documented to wait
    // for a report of continuous trading whatever the front's status says.
    if (text == "非交易时段报单再次被拒，等待交易所报告连续交易后再触发")
        return "refused for the phase twice: waits for the exchange's report (documented)";
    const char status = world_.sim->instrumentStatus(inst);
    if (status != THOST_FTDC_IS_Continous) return "waits for the phase: the front shows it out of continuous trading";
    return "";
}

// After a login (the client's, the gateway's own after a drop, a new process's) or a day
// change, the stops that came back stopped are started again as a trader would: some of them,
// each on its own. Without this a logout stops every stop and few steps arm one again.
inline void Soak::startStoppedStops() {
    const json& st = world_.picture.status;
    const std::string login = std::to_string(world_.processIndex) + "/" +
                              std::to_string(st.value("session_generation", 0)) + "/" + st.value("trading_day", "");
    StopEdgeState& s = stopEdges();
    if (login == s.startedAtLogin || !st.value("trader_ready", false)) return;
    s.startedAtLogin = login;
    if (stopsProcess_ == 0) return;
    std::vector<std::string> stopped;
    for (const auto& item : stopSnapshot().value("items", json::array()))
        if (item.value("status", "") == "WAITING" && !item.value("enabled", true))
            stopped.push_back(item.value("conditional_order_id", ""));
    int started = 0;
    for (const auto& id : stopped) {
        if (roll(0, 2) == 0) continue;
        toggleStop(id, false, true);
        if (!breaks_.empty()) return;
        ++started;
    }
    if (!stopped.empty())
        detail("(started " + std::to_string(started) + " of " + std::to_string(stopped.size()) + " stopped stops)");
}

// At every quiet point: the client's market data probed after any edge that took it away, the
// stops a login stopped started again, and every crossed armed stop fired.
inline void Soak::stopsAtQuiet() {
    MarketDataSteps::probeAfterEdges(*this);
    if (breaks_.empty()) startStoppedStops();
    if (breaks_.empty()) crossedStopsFire();
}

// Every stop shown armed (`条件单已预埋`, started) can fire: the broker sends its instrument's
// ticks to the gateway's market data. So does every instrument the account holds, unless the
// broker refused it since the last market-data login and position answer (it goes with the next).
inline Breaks Soak::watchedSubscribed(const json& listing) {
    Breaks out;
    StopEdgeState& s = stopEdges();
    if (s.mdProcess != world_.processIndex) {
        s.mdProcess = world_.processIndex;
        s.mdLoggedIn = false;
    }
    const auto& texts = world_.log.texts();
    for (; s.mdScanned < texts.size(); ++s.mdScanned) {
        const std::string& text = texts[s.mdScanned];
        if (text.find("\"connection.status\"") == std::string::npos && text.find("\"Subscribe\"") == std::string::npos)
            continue;
        const json m = json::parse(text, nullptr, false);
        if (!m.is_object()) continue;
        if (m.value("type", "") == "connection.status") {
            const bool in = m["data"].value("md_logged_in", false);
            if (in && !s.mdLoggedIn) s.mdLoginAt = s.mdScanned;
            s.mdLoggedIn = in;
        } else if (m.value("type", "") == "error" && m["data"].value("context", "") == "Subscribe") {
            s.subscribeRefusedAt[m["data"].value("instrument_id", "")] = s.mdScanned;
        }
    }
    if (!world_.picture.status.value("md_logged_in", false)) return out;
    const std::set<std::string> atBroker = world_.sim->mdSubscribed();
    std::string have;
    for (const auto& a : atBroker) have += " " + a;
    for (const auto& item : stopSnapshot().value("items", json::array())) {
        if (!shownArmed(item)) continue;
        checks_.tally().compared("md.armed_stop_instrument_ticks");
        if (!atBroker.count(item.value("instrument_id", "")))
            out.push_back({"md.armed_stop_instrument_ticks",
                           "shown armed: " + item.dump() + "; the broker sends ticks of:" + have});
    }
    for (const auto& p : listing["positions"]) {
        if (p.value("position", 0) <= 0) continue;
        const std::string id = p.value("instrument_id", "");
        const auto refused = s.subscribeRefusedAt.find(id);
        const bool positionsAsked =
            refused != s.subscribeRefusedAt.end() &&
            std::any_of(world_.sent.begin(), world_.sent.end(), [&](const World::Sent& r) {
                return r.type == "query.positions" && r.logIndex > refused->second;
            });
        if (refused != s.subscribeRefusedAt.end() && refused->second >= s.mdLoginAt && !positionsAsked) {
            checks_.tally().skipped("md.held_instrument_ticks",
                                    "refused since the last market-data login and position answer");
            continue;
        }
        checks_.tally().compared("md.held_instrument_ticks");
        if (!atBroker.count(id))
            out.push_back({"md.held_instrument_ticks",
                           "the broker holds " + p.dump() + " and sends ticks of:" + have});
    }
    return out;
}

// ---- the quiet point's checks

// No stop has had two real orders the exchange took, in this process or across restarts (an
// order refused at insert, as for the trading phase, leaves its stop to fire again); every
// fired stop of this trading day shows its real order's status and traded volume as the broker
// lists it.
inline Breaks Soak::stopEdgeChecks(const json& listing) {
    Breaks out;
    StopEdgeState& s = stopEdges();
    const auto& texts = world_.log.texts();
    for (; s.scanned < texts.size(); ++s.scanned) {
        const json m = json::parse(texts[s.scanned], nullptr, false);
        if (!m.is_object()) continue;
        if (m.value("type", "") == "order.update" &&
            m["data"].value("order_submit_status", "") == "INSERT_REJECTED") {
            s.refused.insert(m["data"].value("client_order_id", ""));
            continue;
        }
        if (m.value("type", "") != "conditional_order.update") continue;
        const json& d = m["data"];
        const std::string id = d.value("conditional_order_id", "");
        if (!d.value("client_order_id", "").empty()) s.clientIds[id].insert(d.value("client_order_id", ""));
        // Back to waiting with no order (a flow-control or phase refusal): the ids it named
        // were not taken; the broker's own count below still holds them to one order.
        if (d.value("status", "") == "WAITING" && d.value("client_order_id", "").empty() && s.clientIds.count(id))
            s.refused.insert(s.clientIds[id].begin(), s.clientIds[id].end());
        const std::string sysId = trim(d.value("order_sys_id", ""));
        if (!sysId.empty()) s.sysIds[id].insert(d.value("exchange_id", "") + " " + sysId);
    }
    // The broker's own orders per stop fire: the orders of the stop's instrument and content the
    // exchange took (numbered, not refused at insert) between the quiet point before the stop was
    // made and the first one that showed it fired, but those another client id owns (plain
    // orders, AUTO legs, other stops) and the other terminal's. An order the stop sent without
    // naming it counts too.
    const json snapshot = stopSnapshot();
    const auto& orders = listing.value("orders", json::array());
    const std::string today = listing.value("trading_day", "");
    for (const auto& item : snapshot.value("items", json::array())) {
        const std::string id = item.value("conditional_order_id", "");
        if (!s.fireWindows.count(id)) {
            StopEdgeState::FireWindow fresh;
            fresh.day = s.ordersMark.first;
            fresh.from = s.ordersMark.second;
            s.fireWindows.emplace(id, fresh);
        }
        auto& win = s.fireWindows.at(id);
        // Fired to the exchange's number, or to an end: its real order is listed by now.
        const std::string st = item.value("status", "");
        const bool fired = !trim(item.value("order_sys_id", "")).empty() ||
                           (!item.value("client_order_id", "").empty() && st != "WAITING" && st != "TRIGGERING" &&
                            st != "TRIGGERED");
        if (win.closed || !fired) continue;
        win.closed = true;
        if (win.day != today) {  // the listing no longer holds the day it was made in, in order
            checks_.tally().skipped("stop.fires_once", "broker orders: fired on another day than it was made");
            continue;
        }
        std::set<OrderKey> others;
        const auto own = s.clientIds.find(id);
        for (const auto& c : world_.keysOfAnyClientId)
            if (own == s.clientIds.end() || !own->second.count(c.first)) others.insert(c.second.begin(), c.second.end());
        const std::string direction = item.value("side", "") == "SELL_STP" ? "SELL" : "BUY";
        for (std::size_t i = win.from; i < orders.size(); ++i) {
            const json& o = orders[i];
            if (o.value("instrument_id", "") != item.value("instrument_id", "") || o.value("direction", "") != direction ||
                std::fabs(o.value("limit_price", 0.0) - item.value("limit_price", 0.0)) > 1e-9 ||
                o.value("volume", 0) != item.value("volume", 0) || trim(o.value("order_sys_id", "")).empty() ||
                o.value("submit_status", "") == "4" || others.count(brokerKeyOf(o)) ||
                world_.otherSessions.count(o.value("session_id", 0)))
                continue;
            win.orders.insert(keyText(brokerKeyOf(o)));
        }
    }
    std::set<std::string> stopIds;
    for (const auto& c : s.clientIds) stopIds.insert(c.first);
    for (const auto& c : s.sysIds) stopIds.insert(c.first);
    for (const auto& w : s.fireWindows)
        if (w.second.closed) stopIds.insert(w.first);
    for (const auto& id : stopIds) {
        std::size_t taken = 0, followed = 0, atBroker = 0;
        if (s.clientIds.count(id))
            for (const auto& cid : s.clientIds.at(id)) taken += s.refused.count(cid) == 0 ? 1 : 0;
        if (s.sysIds.count(id)) followed = s.sysIds.at(id).size();
        const auto win = s.fireWindows.find(id);
        const bool counted = win != s.fireWindows.end() && win->second.closed;
        if (counted) atBroker = win->second.orders.size();
        const auto now = std::make_tuple(taken, followed, atBroker);
        const auto last = s.firesOnceCompared.find(id);
        if (last == s.firesOnceCompared.end() || last->second != now) {
            checks_.tally().compared("stop.fires_once");
            s.firesOnceCompared[id] = now;
        }
        if (taken > 1)
            out.push_back({"stop.fires_once", id + " sent " + std::to_string(taken) + " orders not refused at insert"});
        if (followed > 1)
            out.push_back({"stop.fires_once", id + " followed " + std::to_string(followed) + " orders"});
        if (atBroker > 1) {
            std::string keys;
            for (const auto& k : win->second.orders) keys += " " + k;
            out.push_back({"stop.fires_once", id + ": the broker took " + std::to_string(atBroker) +
                                                  " orders of its content in its fire's stretch:" + keys});
        }
    }

    std::map<std::string, json> broker;  // "exchange sysId" -> order
    for (const auto& o : listing["orders"])
        broker[o.value("exchange_id", "") + " " + trim(o.value("order_sys_id", ""))] = o;
    const std::string day = listing.value("trading_day", "");
    for (const auto& item : snapshot.value("items", json::array())) {
        const std::string id = item.value("conditional_order_id", "");
        const std::string sysId = trim(item.value("order_sys_id", ""));
        if (sysId.empty()) continue;
        const auto firstDay = s.firedDay.emplace(id, day).first->second;
        if (firstDay != day) {  // exchange numbers start again on another day
            checks_.tally().skipped("stop.follows_real_order", "fired on another trading day");
            continue;
        }
        const std::string status = item.value("status", "");
        if (status == "RECOVERY_REQUIRED" || status == "TRIGGERING") {
            checks_.tally().skipped("stop.follows_real_order", "still being recovered or sent");
            continue;
        }
        checks_.tally().compared("stop.follows_real_order");
        const auto b = broker.find(item.value("exchange_id", "") + " " + sysId);
        if (b == broker.end()) {
            out.push_back({"stop.real_order_at_broker", item.dump()});
            continue;
        }
        const std::string want = stopStatusOfBrokerOrder(b->second);
        if (status != want || item.value("volume_traded", -1) != b->second.value("volume_traded", 0))
            out.push_back({"stop.follows_real_order", id + " " + status + "/" +
                                                          std::to_string(item.value("volume_traded", -1)) +
                                                          ", broker " + want + "/" +
                                                          std::to_string(b->second.value("volume_traded", 0))});
    }
    return out;
}

}  // namespace soak
