#pragma once

// The soak's market data: the client's subscriptions (instruments the account holds and ones it
// never trades), ticks from the front's price moves, and the edges that take market data away
// and bring it back: a market-data drop, a whole-front drop the gateway logs in again from by
// itself, a refused market-data login. After each edge the session is ready again within a
// stated bound, every instrument the client subscribed ticks again, one it unsubscribed (and
// never traded) stays quiet, and a stop whose trigger a tick crossed while it was armed fires
// exactly once.

#include <iostream>
#include <thread>

#include "ctp_user_api_datatype.h"
#include "soak_run.h"

namespace soak {

// The bounds the gateway is held to, from the edge (or the price move) on.
constexpr auto kMarketDataBackWithin = seconds(15);  // md drop or refused md login: ready again
constexpr auto kFrontBackWithin = seconds(45);       // whole-front drop: logged in and loaded again
constexpr auto kTickWithin = seconds(5);             // a price move of a subscribed instrument
constexpr auto kStopFiresWithin = seconds(35);       // a crossed armed stop (trust may first come back)

inline const char* kStoppedByTraderLoss = "交易连接已断开，请手动启动";

// A price the soak moves that its order steps do not trade: only subscribed, never held.
struct Quote {
    std::string id, exchange;
    double tick = 1, preSettle = 0, last = 0;
};

struct MarketDataState {
    std::set<std::string> subscribed;  // the client's set in this session
    std::map<std::string, Quote> quiet;  // instruments the account never trades
    int process = 0;                   // the process (and login) the set belongs to
    std::size_t sentSeen = 0;          // requests looked at for a logout
    std::vector<json> crossed;         // armed stops the soak's ticks crossed, to be judged
    int probedProcess = 0;             // the process and market-data logins of the last probe
    std::size_t probedMdLogins = 0;
    bool startedAgain = false;         // a stop stopped by a lost trader connection was started
};

// What the edges took, over every run of this test process; printed once at the end.
struct MarketDataFigures {
    int edges = 0, tickProbes = 0, stopsCrossed = 0, stopsFired = 0;
    double worstReadyMd = 0, worstReadyFront = 0, worstTick = 0, worstStop = 0;
    ~MarketDataFigures() {
        if (edges == 0 && tickProbes == 0) return;
        std::cout << "market data: " << edges << " reconnect edges, " << tickProbes
                  << " instruments probed for ticks, " << stopsCrossed << " armed stops crossed, "
                  << stopsFired << " fired; worst seconds: ready after md edge " << worstReadyMd
                  << ", after front drop " << worstReadyFront << ", tick " << worstTick
                  << ", stop " << worstStop << "\n";
    }
};
inline MarketDataFigures& marketDataFigures() {
    static MarketDataFigures figures;
    return figures;
}

inline double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct MarketDataSteps {
    // The set as the gateway keeps it: a logout forgets it, a new process starts without one.
    static MarketDataState& state(Soak& s) {
        if (!s.md_) {
            s.md_ = std::make_shared<MarketDataState>();
            const json fixture = soakFixture();
            for (const auto& i : fixture["instruments"]) {
                const std::string id = i["instrument_id"];
                if (id != "cu2603" && id != "i2605") continue;
                s.md_->quiet[id] = {id, i["exchange_id"], i["price_tick"], i["pre_settlement_price"],
                                    i["last_price"]};
            }
        }
        MarketDataState& md = *s.md_;
        bool forgotten = md.process != s.world_.processIndex;
        for (; md.sentSeen < s.world_.sent.size(); ++md.sentSeen)
            if (s.world_.sent[md.sentSeen].type == "user.logout") forgotten = true;
        if (forgotten) {
            md.subscribed.clear();
            md.process = s.world_.processIndex;
        }
        return md;
    }

    struct Price {
        std::string exchange;
        double tick, preSettle, last;
    };
    static Price priceOf(Soak& s, const std::string& id) {
        auto& quiet = state(s).quiet;
        const auto q = quiet.find(id);
        if (q != quiet.end()) return {q->second.exchange, q->second.tick, q->second.preSettle, q->second.last};
        const Instrument& in = s.instrument(id);
        return {in.exchange, in.tick, in.preSettle, in.last};
    }
    static void setLast(Soak& s, const std::string& id, double price) {
        auto& quiet = state(s).quiet;
        if (quiet.count(id)) quiet[id].last = price;
        else s.instrument(id).last = price;
        s.world_.sim->setLastPrice(id, price);
    }
    // One tick away from the last price, towards the day's reference so it stays in the limits.
    static double nextPrice(Soak& s, const std::string& id) {
        const Price p = priceOf(s, id);
        const double step = p.last > p.preSettle ? -p.tick : (p.last < p.preSettle ? p.tick : (s.roll(0, 1) ? p.tick : -p.tick));
        return std::round((p.last + step) / p.tick) * p.tick;
    }
    static std::vector<std::string> all(Soak& s) {
        std::vector<std::string> ids;
        for (const auto& in : s.instruments_) ids.push_back(in.id);
        for (const auto& q : state(s).quiet) ids.push_back(q.first);
        return ids;
    }

    // ---- ticks
    static bool ticked(const json& m, const std::string& id, double price, double tick) {
        return m["type"] == "md.tick" && m["data"]["instrument_id"] == id &&
               std::fabs(m["data"].value("last_price", 0.0) - price) < tick / 2;
    }
    // Every subscribed instrument's price moves and its tick reaches the client within the
    // bound; an unsubscribed quiet instrument moves first and its tick must not come (the
    // subscribed ticks behind it on the same connection are the sentinel).
    static void probeTicks(Soak& s, const std::string& after) {
        MarketDataState& md = state(s);
        md.probedProcess = s.world_.processIndex;
        md.probedMdLogins = s.world_.sim->handledRequestCount("MdReqUserLogin");
        if (md.subscribed.empty()) return;
        const std::size_t from = s.world_.log.size();
        std::vector<std::string> silent;
        for (const auto& q : md.quiet) {
            if (md.subscribed.count(q.first)) continue;
            setLast(s, q.first, nextPrice(s, q.first));
            silent.push_back(q.first);
        }
        for (const auto& id : md.subscribed) {
            const double price = nextPrice(s, id);
            const Price p = priceOf(s, id);
            noteCrossings(s, id, p.last, price);
            const auto moved = std::chrono::steady_clock::now();
            setLast(s, id, price);
            ++marketDataFigures().tickProbes;
            const auto tick = s.world_.log.find([&](const json& m) { return ticked(m, id, price, p.tick); },
                                                from, kTickWithin);
            s.compared("md.ticks_after_reconnect");
            if (!tick) {
                s.fail({"md.ticks_after_reconnect", id + " never ticked " + std::to_string(price) + " after " + after});
                continue;
            }
            marketDataFigures().worstTick = std::max(marketDataFigures().worstTick, secondsSince(moved));
        }
        s.world_.absorb();
        std::map<std::string, json> ticks;  // a silent instrument's first tick
        for (std::size_t i = from; i < s.world_.log.size(); ++i) {
            const json m = json::parse(s.world_.log.texts()[i]);
            if (m["type"] == "md.tick") ticks.emplace(m["data"].value("instrument_id", ""), m);
        }
        for (const auto& id : silent) {
            s.compared("md.unsubscribed_stays_quiet");
            if (ticks.count(id))
                s.fail({"md.unsubscribed_stays_quiet", id + " ticks after " + after + ": " + ticks[id].dump()});
        }
        judgeCrossings(s);
    }

    // Every edge that takes market data away (its own steps, a trader or whole-front drop, a
    // lost call, a day moved while away, a restart...) ends in a new market-data login or a new
    // process: the quiet point after it probes the client's set as the market-data steps do.
    static void probeAfterEdges(Soak& s) {
        MarketDataState& md = state(s);
        if (md.probedProcess == s.world_.processIndex &&
            md.probedMdLogins == s.world_.sim->handledRequestCount("MdReqUserLogin"))
            return;
        probeTicks(s, "a market-data login or a new process");
    }

    // ---- stops crossed by the soak's own ticks on subscribed instruments
    static std::vector<json>& crossed(Soak& s) { return state(s).crossed; }
    // An armed (waiting, started) stop of this instrument whose trigger the move reaches.
    static void noteCrossings(Soak& s, const std::string& id, double from, double to) {
        if (s.stopsProcess_ != s.world_.processIndex) return;
        for (const auto& stop : s.waitingStops()) {
            if (stop["instrument_id"] != id) continue;
            const double trigger = stop["trigger_price"];
            const bool sell = stop["side"] == "SELL_STP";
            if ((sell && to <= trigger) || (!sell && to >= trigger)) {
                s.detail("crosses " + stop.value("conditional_order_id", "") + " (" + std::to_string(from) + "->" +
                         std::to_string(to) + ")");
                crossed(s).push_back(stop);
            }
        }
    }
    static json snapshotItem(Soak& s, const std::string& stopId) {
        for (const auto& item : s.world_.ask("conditional_order.query")["data"].value("items", json::array()))
            if (item["conditional_order_id"] == stopId) return item;
        return json::object();
    }
    // Each crossed stop fires, with the front's price held across its trigger (the tick is sent
    // again each second, as a market keeps ticking: a stop judged while the gateway's trust was
    // still coming back fires on a later tick), and fires once: one real order.
    static void judgeCrossings(Soak& s) {
        auto stops = std::move(crossed(s));
        crossed(s).clear();
        for (const auto& stop : stops) {
            ++marketDataFigures().stopsCrossed;
            const std::string stopId = stop["conditional_order_id"];
            const std::string id = stop["instrument_id"];
            const std::size_t from = s.world_.log.size();
            const auto start = std::chrono::steady_clock::now();
            json item = snapshotItem(s, stopId);
            while (((item.value("status", "") == "WAITING" && item.value("enabled", false)) ||
                    item.value("status", "") == "TRIGGERING") &&
                   std::chrono::steady_clock::now() - start < kStopFiresWithin) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                item = snapshotItem(s, stopId);
                if (item.value("status", "") == "WAITING") s.world_.sim->setLastPrice(id, priceOf(s, id).last);
            }
            // Cancelled or refused is used up, not fired.
            s.compared("stop.crossed_fires");
            if (!stopFired(item)) {
                s.fail({"stop.crossed_fires", "armed stop crossed at " + std::to_string(priceOf(s, id).last) +
                                                  " did not fire within " + std::to_string(kStopFiresWithin.count()) +
                                                  " s: " + item.dump()});
                continue;
            }
            ++marketDataFigures().stopsFired;
            marketDataFigures().worstStop = std::max(marketDataFigures().worstStop, secondsSince(start));
            s.world_.absorb(std::chrono::milliseconds(300));
            // Orders refused at insert (as for the trading phase) leave the stop to fire again.
            std::set<std::string> realIds, refused;
            for (std::size_t i = from; i < s.world_.log.size(); ++i) {
                const json m = json::parse(s.world_.log.texts()[i]);
                if (m["type"] == "order.update" &&
                    m["data"].value("order_submit_status", "") == "INSERT_REJECTED")
                    refused.insert(m["data"].value("client_order_id", ""));
                if (m["type"] == "conditional_order.update" && m["data"]["conditional_order_id"] == stopId &&
                    !m["data"].value("client_order_id", "").empty())
                    realIds.insert(m["data"].value("client_order_id", ""));
            }
            for (const auto& cid : refused) realIds.erase(cid);
            s.compared("stop.fires_once");
            if (realIds.size() > 1)
                s.fail({"stop.fires_once", stopId + " sent " + std::to_string(realIds.size()) +
                                               " real orders not refused at insert"});
        }
    }

    // ---- the session back after an edge
    // Ready again: trader ready, market data logged in, the session loaded.
    static bool backWithin(Soak& s, std::chrono::seconds bound, double& took,
                           std::chrono::steady_clock::time_point start) {
        const bool back = s.world_.absorbUntil(
            [&] {
                const json& st = s.world_.picture.status;
                return st.value("trader_ready", false) && st.value("md_logged_in", false) &&
                       st.value("startup_reconciliation", "") == "COMPLETE";
            },
            bound);
        took = secondsSince(start);
        return back;
    }
    // Waits for the status that shows the edge (market data, or the trader, gone).
    static void awaitGone(Soak& s, const char* field, std::size_t from) {
        s.world_.log.find(
            [&](const json& m) { return m["type"] == "connection.status" && m["data"].value(field, true) == false; },
            from, seconds(10));
        s.world_.absorb();
    }
    static std::vector<std::string> armedIds(Soak& s) {
        std::vector<std::string> ids;
        if (s.stopsProcess_ != s.world_.processIndex) return ids;
        for (const auto& stop : s.waitingStops()) ids.push_back(stop["conditional_order_id"]);
        return ids;
    }
    // After a market-data edge alone the armed stops stay armed.
    static void stillArmed(Soak& s, const std::vector<std::string>& ids, const std::string& edge) {
        for (const auto& id : ids) {
            const json item = snapshotItem(s, id);
            s.compared("stop.armed_across_md_edge");
            if (item.value("status", "") == "WAITING" && !item.value("enabled", false))
                s.fail({"stop.armed_across_md_edge", edge + " stopped " + item.dump()});
        }
    }
    // After a lost trader connection each stop still waiting is stopped for a person, and the
    // soak starts it again at random (refused while triggering resumes, so asked until it is).
    static void stoppedThenStarted(Soak& s, const std::vector<std::string>& ids) {
        for (const auto& id : ids) {
            const json item = snapshotItem(s, id);
            if (item.value("status", "") != "WAITING") continue;
            s.compared("stop.stopped_by_trader_loss");
            if (item.value("enabled", true) || item.value("status_msg", "") != kStoppedByTraderLoss) {
                s.fail({"stop.stopped_by_trader_loss", item.dump()});
                continue;
            }
            // The first stopped stop of a run is always started again (an hour reaches it);
            // later ones at random, so that some stay stopped.
            if (s.roll(0, 2) == 0 && state(s).startedAgain) continue;
            state(s).startedAgain = true;
            json ack;
            const auto until = std::chrono::steady_clock::now() + seconds(30);
            for (;;) {
                ack = s.world_.ask("conditional_order.set_enabled", {{"conditional_order_id", id}, {"enabled", true}});
                if (ack["data"].value("success", false) || std::chrono::steady_clock::now() > until) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            s.compared("stop.started_again");
            if (!ack["data"].value("success", false))
                s.fail({"stop.started_again", id + " not started after the front came back: " + ack.dump()});
        }
    }
    // A subscribed instrument's armed stop, crossed at random after an edge.
    // The edge's step acted whether or not a stop was there to cross.
    static void maybeCross(Soak& s) {
        if (s.roll(0, 1) == 0) return;
        const bool acted = s.acted_;
        crossOne(s);
        s.acted_ = acted;
    }
    static void crossOne(Soak& s) {
        MarketDataState& md = state(s);
        if (s.stopsProcess_ != s.world_.processIndex) return s.idle("(no stop of this process)");
        std::vector<json> candidates;
        for (const auto& stop : s.waitingStops())
            if (md.subscribed.count(stop["instrument_id"])) candidates.push_back(stop);
        if (candidates.empty()) return s.idle("(no armed stop on a subscribed instrument)");
        const json stop = s.any(candidates);
        const std::string id = stop["instrument_id"];
        s.reportPhasesSinceLogin();
        const Price p = priceOf(s, id);
        const double trigger = stop["trigger_price"];
        const double beyond = trigger + (stop["side"] == "SELL_STP" ? -1 : 1) * s.roll(0, 1) * p.tick;
        noteCrossings(s, id, p.last, beyond);
        setLast(s, id, beyond);
        judgeCrossings(s);
    }
    // The process has shown more than one trading day.
    static bool dayMoved(Soak& s) {
        const auto first = std::find_if(s.world_.sent.begin(), s.world_.sent.end(),
                                        [&](const World::Sent& r) { return r.process == s.world_.processIndex; });
        if (first == s.world_.sent.end()) return false;
        std::set<std::string> days;
        for (std::size_t i = first->logIndex; i < s.world_.log.size(); ++i) {
            const std::string& text = s.world_.log.texts()[i];
            if (text.find("\"connection.status\"") == std::string::npos) continue;
            const std::string day = json::parse(text)["data"].value("trading_day", "");
            if (!day.empty()) days.insert(day);
        }
        return days.size() > 1;
    }
    static void dropFrontNow(Soak& s) {
        const auto armed = armedIds(s);
        const std::size_t from = s.world_.log.size();
        const auto start = std::chrono::steady_clock::now();
        s.world_.sim->dropAllConnections();
        awaitGone(s, "trader_connected", from);
        double took = 0;
        const bool back = backWithin(s, kFrontBackWithin, took, start);
        recordReady(s, back, took, true, "drop");
        if (!back) return;
        // The site has no public topic: the login hears no phase, and the gateway forgot the
        // ones it knew with the dropped session. The exchange's report comes now.
        for (const auto& id : all(s)) s.world_.sim->setInstrumentStatus(id, THOST_FTDC_IS_Continous);
        stoppedThenStarted(s, armed);
        probeTicks(s, "drop");
        maybeCross(s);
    }
    static void recordReady(Soak& s, bool back, double took, bool front, const std::string& edge) {
        ++marketDataFigures().edges;
        double& worst = front ? marketDataFigures().worstReadyFront : marketDataFigures().worstReadyMd;
        worst = std::max(worst, took);
        s.detail("ready in " + std::to_string(took).substr(0, 4) + "s");
        s.compared("session.ready_after_edge");
        if (!back)
            s.fail({"session.ready_after_edge", edge + ": not ready within " +
                                                    std::to_string((front ? kFrontBackWithin : kMarketDataBackWithin).count()) +
                                                    " s: " + s.world_.picture.status.dump()});
    }
};

// ---- the steps

// The client subscribes one to three instruments, held or never traded; their ticks come.
inline void Soak::subscribeMarket() {
    MarketDataState& md = MarketDataSteps::state(*this);
    const auto ids = MarketDataSteps::all(*this);
    json symbols = json::array();
    for (int n = roll(1, 3); n > 0; --n) {
        const std::string id = any(ids);
        if (std::find(symbols.begin(), symbols.end(), id) == symbols.end()) symbols.push_back(id);
    }
    for (const auto& id : symbols) world_.sim->setInstrumentStatus(id, THOST_FTDC_IS_Continous);
    detail(symbols.dump());
    const json ack = world_.ask("md.subscribe", {{"symbols", symbols}});
    compared("md.subscribe_ready");
    if (ack["data"].value("success", false) != true)
        return fail({"md.subscribe_ready", "refused in a ready session: " + ack.dump()});
    for (const auto& id : symbols) md.subscribed.insert(id);
    MarketDataSteps::probeTicks(*this, "md.subscribe");
}

// The client unsubscribes one of its instruments; one never traded stays quiet from then on.
inline void Soak::unsubscribeMarket() {
    MarketDataState& md = MarketDataSteps::state(*this);
    // Nothing standing (a logout or a restart forgot the set): subscribe first, so that the step
    // always has something to take back.
    if (md.subscribed.empty()) subscribeMarket();
    if (!breaks_.empty()) return;
    if (md.subscribed.empty()) return idle("(nothing subscribed)");
    const std::string id = any(std::vector<std::string>(md.subscribed.begin(), md.subscribed.end()));
    detail(id);
    const json ack = world_.ask("md.unsubscribe", {{"symbols", json::array({id})}});
    compared("md.unsubscribe_ready");
    if (ack["data"].value("success", false) != true)
        return fail({"md.unsubscribe_ready", "refused in a ready session: " + ack.dump()});
    md.subscribed.erase(id);
    MarketDataSteps::probeTicks(*this, "md.unsubscribe " + id);
}

// Market data alone goes away for a moment; the trader front stays.
inline void Soak::dropMarketData() {
    const int ms = roll(200, 2000);
    detail(std::to_string(ms) + "ms");
    const auto armed = MarketDataSteps::armedIds(*this);
    const std::size_t from = world_.log.size();
    const auto start = std::chrono::steady_clock::now();
    world_.sim->dropMarketDataConnectionsFor(std::chrono::milliseconds(ms));
    MarketDataSteps::awaitGone(*this, "md_logged_in", from);
    double took = 0;
    const bool back = MarketDataSteps::backWithin(*this, kMarketDataBackWithin + seconds(ms / 1000), took, start);
    MarketDataSteps::recordReady(*this, back, took, false, "md-drop");
    if (!back) return;
    MarketDataSteps::stillArmed(*this, armed, "md-drop");
    MarketDataSteps::probeTicks(*this, "md-drop");
    MarketDataSteps::maybeCross(*this);
}

// The broker refuses the next market-data login, and market data drops: the gateway tries again.
inline void Soak::refuseMarketDataLogin() {
    const auto armed = MarketDataSteps::armedIds(*this);
    world_.sim->failNextResponse("MdReqUserLogin", 3, "refused-once");
    const std::size_t from = world_.log.size();
    const auto start = std::chrono::steady_clock::now();
    world_.sim->dropMarketDataConnectionsFor(std::chrono::milliseconds(roll(200, 1000)));
    const auto refused = world_.log.find(
        [](const json& m) {
            return m["type"] == "connection.status" && m["data"].value("md_login_error", "") == "refused-once";
        },
        from, seconds(15));
    world_.absorb();
    compared("md.login_refusal_shown");
    if (!refused) return fail({"md.login_refusal_shown", "no connection.status with the refusal"});
    // Orders wait for market data: the refusal's status does not admit them.
    if ((*refused)["data"].value("trader_ready", true))
        return fail({"md.login_refusal_shown", "ready while market data is refused: " + refused->dump()});
    double took = 0;
    const bool back = MarketDataSteps::backWithin(*this, kMarketDataBackWithin, took, start);
    MarketDataSteps::recordReady(*this, back, took, false, "refused md login");
    if (!back) return;
    compared("md.login_refusal_cleared");
    if (world_.picture.status.value("md_login_error", "x") != "")
        fail({"md.login_refusal_cleared", world_.picture.status.dump()});
    MarketDataSteps::stillArmed(*this, armed, "refused md login");
    MarketDataSteps::probeTicks(*this, "a refused md login");
    MarketDataSteps::maybeCross(*this);
}

// Every broker connection drops; the gateway logs both sessions in again by itself. A drop
// after a live day move in this process is a kind of its own (known open).
inline void Soak::dropFront() {
    if (MarketDataSteps::dayMoved(*this)) return idle("(after a live day move: front.drop.after_day_move)");
    MarketDataSteps::dropFrontNow(*this);
}
inline void Soak::dropFrontAfterDayMove() {
    if (!MarketDataSteps::dayMoved(*this)) return idle("(no live day move in this process)");
    MarketDataSteps::dropFrontNow(*this);
}

// The price of a subscribed instrument reaches an armed stop's trigger.
inline void Soak::crossSubscribedStop() {
    MarketDataState& md = MarketDataSteps::state(*this);
    // None armed in this process: one is placed first.
    if (stopsProcess_ != world_.processIndex || waitingStops().empty()) someWaitingStop();
    if (!breaks_.empty()) return;
    if (stopsProcess_ == world_.processIndex) {
        // A stop's instrument subscribed first when none is.
        for (const auto& stop : waitingStops()) {
            if (md.subscribed.count(stop["instrument_id"])) break;
            const json ack = world_.ask("md.subscribe", {{"symbols", json::array({stop["instrument_id"]})}});
            if (ack["data"].value("success", false)) md.subscribed.insert(stop["instrument_id"].get<std::string>());
            break;
        }
    }
    MarketDataSteps::crossOne(*this);
}

}  // namespace soak
