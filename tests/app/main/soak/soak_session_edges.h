#pragma once

// The soak's session edges: the trader front dropping or refusing with requests on their way,
// trading days that move while the gateway is logged out, down, away or live, refusals at a
// login, settlement edges, a password change whose verdict is lost or late, and a client that
// leaves and comes back. Each step waits for the end the client's documents promise: the
// session ready again within a bound, or ended with a documented code after which the next
// login completes.

#include "soak_run.h"

namespace soak {

// The bootstrap.failed codes a login's steps can end with.
inline const std::set<std::string>& documentedBootstrapErrors() {
    static const std::set<std::string> codes = {
        "QRY_ORDER_FAILED",          "QRY_TRADE_FAILED",
        "QRY_POSITION_FAILED",       "QRY_EXCHANGE_FAILED",
        "QRY_PRODUCT_FAILED",        "QRY_INVESTOR_FAILED",
        "QRY_BROKER_TRADING_PARAMS_FAILED", "QRY_ACCOUNT_FAILED",
        "QRY_POSITION_DETAIL_FAILED", "QRY_EXEC_ORDER_FAILED",
        "QRY_INSTRUMENT_FAILED",     "QRY_SETTLEMENT_CONFIRM_FAILED",
        "QRY_SETTLEMENT_INFO_FAILED", "SETTLEMENT_CONFIRM_CANCELLED",
        "SETTLEMENT_CONFIRM_FAILED",
    };
    return codes;
}

// How long a session may take to be ready again after the front is back.
constexpr auto kReadyBound = seconds(60);

// ---- helpers

// An order sent without waiting for its answer; its client id is remembered as sent.
inline Soak::InFlight Soak::sendOrderNoWait() {
    const Instrument& in = any(instruments_);
    const std::string direction = in.id == "m2605-C-3000" ? "BUY" : (roll(0, 1) ? "BUY" : "SELL");
    return openNoWait(in, direction, "send ");
}

// One lot opened away from the market, sent without waiting for its answer.
inline Soak::InFlight Soak::openNoWait(const Instrument& in, const std::string& direction,
                                       const std::string& label) {
    const std::string cid = newClientId();
    world_.clientIdsSent.insert(cid);
    detail(label + cid + " " + in.id + " " + direction);
    return {cid, world_.send("order.new", {{"client_order_id", cid},
                                           {"instrument_id", in.id},
                                           {"direction", direction},
                                           {"offset", "OPEN"},
                                           {"price", priceAway(in, direction, false)},
                                           {"volume", 1},
                                           {"price_type", "LIMIT"}})};
}

// The answer of a send made on its way across an edge: an UNKNOWN outcome settles later.
inline void Soak::takeSendAnswer(const InFlight& send) {
    const auto ack = world_.answer(send.reqId, kReadyBound);
    compared("request.one_answer");
    if (!ack)
        return fail({"request.one_answer", "order.new " + send.reqId + " unanswered after the edge"});
    const json& d = (*ack)["data"];
    detail(d.value("success", false) ? "sent:" + d.value("submit_evidence", std::string("-"))
                                     : "refused " + d["error"].dump());
    if (d.value("submit_evidence", "") == "UNKNOWN") unsettled_.insert(send.cid);
}

// The session is ready again within the bound from now on.
inline void Soak::sessionBack(const std::string& edge, seconds extra) {
    const bool ready = world_.absorbUntil(
        [&] {
            const json& s = world_.picture.status;
            return s.value("trader_ready", false) &&
                   s.value("startup_reconciliation", "") == "COMPLETE";
        },
        kReadyBound + extra);
    compared("session.ready_within_bound");
    if (!ready)
        fail({"session.ready_within_bound", edge + ": not ready within " +
                                               std::to_string((kReadyBound + extra).count()) +
                                               " s: " + world_.picture.status.dump()});
}

// Logs out and waits until the status shows it.
inline bool Soak::loggedOut() {
    const json ack = world_.ask("user.logout");
    compared("logout");
    if (ack["data"].value("success", false) != true) {
        fail({"logout", "user.logout refused: " + ack.dump()});
        return false;
    }
    world_.absorbUntil([&] { return world_.picture.status.value("trader_logged_in", true) == false; });
    return true;
}

// A login after the session ended: once the status shows it ended; a login refused while the
// ended session is still being released ("交易服务正在切换，请稍后重试") is tried again, as
// its text asks.
inline void Soak::loginAgain() {
    world_.absorbUntil(
        [&] { return world_.picture.status.value("session_lifecycle", "") == "LOGIN_REQUIRED"; },
        seconds(30));
    // The session ended (a release, a logout, a restart): its client set goes with it; the new
    // login's set starts empty (seed 230220250367437: a set kept over a release).
    MarketDataSteps::state(*this).subscribed.clear();
    for (int attempt = 0;; ++attempt) {
        const std::size_t before = breaks_.size();
        loginReady();
        const bool switching = breaks_.size() == before + 1 &&
                               breaks_.back().detail.find("交易服务正在切换") != std::string::npos;
        if (!switching || attempt == 10) return;
        breaks_.pop_back();
        detail("(login: still switching)");
        world_.absorb(std::chrono::milliseconds(1000));
    }
}

inline std::string Soak::nextDay() {
    const std::string day = world_.listing().value("trading_day", "");
    const std::string next = testutil::adjacentWeekday(day, 1);
    detail(day + " -> " + next);
    return next;
}

// The first end of a login started at `from`: bootstrap.complete or .failed, the settlement
// question, or a login error (context Login or Authentication, or SessionRecovery).
inline std::optional<json> Soak::loginEnd(std::size_t from, seconds timeout) {
    return world_.log.find(
        [](const json& m) {
            const std::string type = m.value("type", "");
            if (type == "bootstrap.complete" || type == "bootstrap.failed") return true;
            if (type == "bootstrap.progress")
                return m["data"].value("bootstrap_phase", "") == "settlement_awaiting_user";
            if (type != "error") return false;
            const std::string context = m["data"].value("context", "");
            return context == "Login" || context == "Authentication" || context == "SessionRecovery";
        },
        from, timeout);
}

// ---- trader front drops

// The trader front drops, at once back or refusing for a while (rarely longer than a minute),
// with a send or a cancel on its way, and an order may fill, part fill or be cancelled at the
// exchange while the gateway is away. The session comes back by itself.
inline void Soak::traderDrop() {
    const auto working = workingOrders();
    const int inFlight = roll(0, 2);
    std::optional<InFlight> sendReq;
    if (inFlight == 1) sendReq = sendOrderNoWait();
    if (inFlight == 2 && !working.empty()) world_.send("order.cancel", cancelData(any(working)));
    const int awayMs = roll(0, 39) == 0 ? 65000 : (roll(0, 1) ? roll(500, 3000) : 0);
    detail("away " + std::to_string(awayMs) + " ms");
    if (awayMs > 0) world_.sim->refuseConnectionsFor(std::chrono::milliseconds(awayMs));
    world_.sim->dropAllConnections();
    if (awayMs > 0 && !working.empty()) {
        const json order = any(working);
        const int left = order.value("volume_remaining", 1);
        switch (roll(0, 2)) {
            case 0: world_.sim->fillResting(order["order_sys_id"], left); break;
            case 1: if (left > 1) world_.sim->fillResting(order["order_sys_id"], 1); break;
            default: world_.sim->cancelAtExchange(order["order_sys_id"], "soak away"); break;
        }
        detail("moved " + trim(order["order_sys_id"]) + " while away");
    }
    // The drop shows before the session comes back.
    world_.absorbUntil([&] { return !world_.picture.status.value("trader_ready", true); }, seconds(5));
    sessionBack("trader drop", seconds(awayMs / 1000));
    if (sendReq) takeSendAnswer(*sendReq);
}

// The broker resumes the private flow from an older point at the reconnect after a drop: the
// returns the gateway had already seen come again and must not move anything backwards.
inline void Soak::rewoundDrop() {
    const int count = roll(0, 4);
    detail("rewind " + std::to_string(count));
    world_.sim->rewindNextPrivateResume(count);
    world_.sim->dropAllConnections();
    world_.absorbUntil([&] { return !world_.picture.status.value("trader_ready", true); }, seconds(5));
    sessionBack("rewound drop", seconds(0));
}

// ---- a restart or logout with requests on their way

// orvex is killed with a send on its way or while a login loads, or the client logs out with a
// send or a cancel on its way: every request is answered once, and the next login completes
// with the broker's orders shown as they stand.
inline void Soak::restartInFlight() {
    const auto working = workingOrders();
    const int kind = roll(0, 2);
    if (kind == 2) {
        detail("logout");
        std::optional<InFlight> send;
        if (!working.empty() && roll(0, 1)) world_.send("order.cancel", cancelData(any(working)));
        else send = sendOrderNoWait();
        if (!loggedOut()) return;
        if (send) takeSendAnswer(*send);
        return loginAgain();
    }
    if (kind == 0) {
        detail("kill with a send on its way");
        sendOrderNoWait();
        world_.absorb(std::chrono::milliseconds(roll(0, 50)));
    } else {
        detail("kill while the login loads");
        if (!loggedOut()) return;
        const std::size_t from = world_.log.size();
        world_.send("user.login",
                    {{"site_id", "sim_main"}, {"user_id", "demo01"}, {"password", "demo123"}});
        world_.log.find([](const json& m) { return m.value("type", "") == "bootstrap.progress"; },
                        from, seconds(30));
    }
    if (restartOrvex()) loginAgain();
}

// ---- trading days that move while the gateway is not there to see it

// The day moves while logged out (then a login), while orvex is down (then a restart), or while
// the trader front is away (the session ends with SessionRecovery, then a new login).
inline void Soak::dayWhileAway() {
    const std::string next = nextDay();
    // At times the exchange fills a working order while the gateway is away, before its day
    // ends: the old day's order's last word must not show fewer fills than the broker's.
    const auto working = workingOrders();
    const auto fillAway = [&] {
        if (working.empty() || roll(0, 1)) return;
        const json order = any(working);
        world_.sim->fillResting(order["order_sys_id"], roll(1, order.value("volume_remaining", 1)));
        detail("filled " + trim(order["order_sys_id"]) + " while away");
    };
    switch (roll(0, 2)) {
        case 0: {
            detail("logged out");
            if (!loggedOut()) return;
            fillAway();
            world_.sim->advanceTradingDay(next);
            loginAgain();
            break;
        }
        case 1: {
            detail("down");
            if (!restartOrvex([&] {
                    fillAway();
                    world_.sim->advanceTradingDay(next);
                }))
                return;
            loginAgain();
            break;
        }
        default: {
            detail("away");
            const std::size_t from = world_.log.size();
            world_.sim->refuseConnectionsFor(std::chrono::milliseconds(1500));
            world_.sim->dropAllConnections();
            fillAway();
            world_.sim->advanceTradingDay(next);
            const auto ended = world_.log.find(
                [](const json& m) {
                    return m.value("type", "") == "error" &&
                           m["data"].value("context", "") == "SessionRecovery";
                },
                from, kReadyBound);
            world_.absorb();
            compared("session.ended_documented");
            if (!ended)
                return fail({"session.ended_documented",
                             "a reconnect into another day did not end the session: " +
                                 world_.picture.status.dump()});
            if ((*ended)["data"].value("error_id", 0) != -1004)
                return fail({"session.ended_documented", "SessionRecovery with " + ended->dump()});
            world_.absorbUntil(
                [&] { return world_.picture.status.value("trader_logged_in", true) == false; });
            loginAgain();
            break;
        }
    }
    compared("day.noticed");
    if (world_.picture.status.value("trading_day", "") != next)
        fail({"day.noticed", "after the login the gateway shows " +
                                 world_.picture.status.value("trading_day", "") + ", not " + next});
}

// The day moves live with orders sent before the gateway's first status of the new day (sent
// before the broker's word could reach the gateway, they may pass; the checks see them kept
// right); once the gateway shows the new day no order passes until it is confirmed.
inline void Soak::dayLiveSend() {
    const std::string next = nextDay();
    world_.sim->advanceTradingDayLive(next);
    std::vector<InFlight> sends;
    for (int i = roll(1, 2); i > 0; --i) sends.push_back(sendOrderNoWait());
    const bool seen = world_.absorbUntil(
        [&] { return world_.picture.status.value("trading_day", "") == next; }, seconds(60));
    compared("day.noticed");
    if (!seen) return fail({"day.noticed", "the gateway never showed " + next});
    for (const auto& r : sends) takeSendAnswer(r);
    // One more while the new day waits for its confirmation: refused by the gateway.
    const Instrument& in = any(instruments_);
    const json late = orderNew(in, "BUY", "OPEN", priceAway(in, "BUY", false), 1);
    compared("day.no_order_unconfirmed");
    if (late["data"].value("success", false) == true)
        fail({"day.no_order_unconfirmed", "an order was taken before the new day was confirmed: " +
                                              late.dump()});
    else
        refusalWarranted(late, in.id, [] { return json(); });
    world_.ask("settlement.confirm");
    sessionBack("live day move", seconds(0));
}

// ---- refusals at a login

// A login refused by the front (a step's answer failed, a wrong password, or no front within
// the connect timeout) ends with a documented code; after it the next login completes.
inline void Soak::loginRefusal() {
    static const std::vector<std::string> steps = {
        "ReqAuthenticate",       "ReqUserLogin", "ReqQryOrder", "ReqQryTrade",
        "ReqQryInvestorPosition", "ReqQrySettlementInfoConfirm", "wrong-password", "refuse"};
    const std::string step = any(steps);
    detail(step);
    if (!loggedOut()) return;
    std::string password = "demo123";
    if (step == "wrong-password") password = "not-the-password";
    else if (step == "refuse") world_.sim->refuseConnectionsFor(std::chrono::milliseconds(12000));
    else world_.sim->failNextResponse(step, 90, "soak refusal");
    const std::size_t from = world_.log.size();
    const json ack = world_.ask("user.login", {{"site_id", "sim_main"},
                                               {"user_id", "demo01"},
                                               {"password", password}});
    if (ack["data"].value("success", false) == true) {
        const auto end = loginEnd(from, seconds(60));
        world_.absorb();
        compared("login.refusal_ends");
        if (!end) return fail({"login.refusal_ends", step + ": the login neither ended nor failed"});
        const json& d = (*end)["data"];
        detail((*end).value("type", "") + " " + d.value("bootstrap_error", d.value("code", "")));
        if ((*end)["type"] == "bootstrap.failed") {
            compared("bootstrap.failed_documented");
            if (!documentedBootstrapErrors().count(d.value("bootstrap_error", "")))
                fail({"bootstrap.failed_documented", "undocumented code: " + end->dump()});
            if (!loggedOut()) return;
        } else if ((*end)["type"] == "error") {
            world_.absorbUntil(
                [&] { return world_.picture.status.value("trader_logged_in", true) == false; });
        } else {
            // The front let it through after all (the refusal met a step this login skips).
            world_.sim->releaseHeld();
            if ((*end)["type"] == "bootstrap.progress") world_.ask("settlement.confirm");
            return sessionBack("login refusal", seconds(0));
        }
    }
    loginAgain();
}

// ---- settlement edges

// A new day logged into: the statement declined (the loading fails with a documented code,
// the next login completes), or the confirmation refused (the same, and no order passes meanwhile).
inline void Soak::settlementEdge() {
    const std::string next = nextDay();
    // The two kinds in turn, so that an hour reaches both; the roll is still drawn, so that the
    // seeds' other draws stay as they were.
    (void)roll(0, 1);
    const int kind = settlementEdges_++ % 2;
    if (!loggedOut()) return;
    world_.sim->advanceTradingDay(next);
    const std::size_t from = world_.log.size();
    if (!loginTaken()) return;
    const auto end = loginEnd(from, seconds(90));
    world_.absorb();
    if (!end) return fail({"login.completes", "the bootstrap neither ended nor asked"});
    if ((*end)["type"] != "bootstrap.progress") {
        if ((*end)["type"] == "bootstrap.complete") return sessionBack("settlement", seconds(0));
        return fail({"login.completes", "a login into an unconfirmed day ended " + end->dump()});
    }
    // While the statement waits for the client no order passes.
    const Instrument& waiting = any(instruments_);
    const json early = orderNew(waiting, "BUY", "OPEN", priceAway(waiting, "BUY", false), 1);
    compared("day.no_order_unconfirmed");
    if (early["data"].value("success", false) == true)
        return fail({"day.no_order_unconfirmed", "an order passed before the statement was confirmed: " +
                                                     early.dump()});
    // The refusal is the gateway's own: the broker's record (the statement unconfirmed) warrants it.
    refusalWarranted(early, waiting.id, [] { return json(); });
    if (!breaks_.empty()) return;
    if (kind == 0) {
        detail("declined");
        const std::size_t at = world_.log.size();
        const json decline = world_.ask("bootstrap.settlement.decline");
        const auto failed = world_.log.find(
            [](const json& m) { return m.value("type", "") == "bootstrap.failed"; }, at, seconds(30));
        world_.absorb();
        compared("settlement.decline_ends");
        if (decline["data"].value("success", false) != true || !failed)
            return fail({"settlement.decline_ends", decline.dump()});
        compared("bootstrap.failed_documented");
        if (!documentedBootstrapErrors().count((*failed)["data"].value("bootstrap_error", "")))
            fail({"bootstrap.failed_documented", "undocumented code: " + failed->dump()});
        if (!loggedOut()) return;
        return loginAgain();
    }
    detail("confirmation refused");
    world_.sim->failNextResponse("ReqSettlementInfoConfirm", 90, "soak refusal");
    const std::size_t at = world_.log.size();
    const json first = world_.ask("settlement.confirm");
    detail(first["data"].value("success", false) ? "taken" : "refused");
    // A refused confirmation fails the loading: a documented code, then a new login.
    const auto failed = world_.log.find(
        [](const json& m) { return m.value("type", "") == "bootstrap.failed"; }, at, seconds(15));
    world_.absorb();
    const Instrument& in = any(instruments_);
    const json order = orderNew(in, "BUY", "OPEN", priceAway(in, "BUY", false), 1);
    compared("day.no_order_unconfirmed");
    if (order["data"].value("success", false) == true)
        fail({"day.no_order_unconfirmed", "an order passed on an unconfirmed day: " + order.dump()});
    compared("settlement.refusal_ends");
    if (!failed) return fail({"settlement.refusal_ends", "no bootstrap.failed after a refused confirmation"});
    compared("bootstrap.failed_documented");
    if (!documentedBootstrapErrors().count((*failed)["data"].value("bootstrap_error", "")))
        fail({"bootstrap.failed_documented", "undocumented code: " + failed->dump()});
    if (!loggedOut()) return;
    loginAgain();
}

// ---- the password change

// The change's call is lost after it was queued (the front never sees it) or held before it
// returns (its verdict comes meanwhile): either way exactly one verdict reaches the client, a
// lost one as -1008. The password stays what it is (the change names the same one).
inline void Soak::passwordChangeEdge() {
    const bool lost = roll(0, 1) == 0;
    detail(lost ? "drop-after-queue" : "hold-call");
    if (lost) world_.sim->dropAfterQueueNextCall("ReqUserPasswordUpdate");
    else world_.sim->holdNextCallReturn("ReqUserPasswordUpdate");
    const std::size_t from = world_.log.size();
    // Not kept among the requests answered once: a sent change gets no direct answer.
    const std::string reqId = "pw" + std::to_string(++world_.requestCount);
    world_.client.sendText(json({{"type", "user.change_password"},
                                 {"req_id", reqId},
                                 {"data",
                                  {{"user_id", "demo01"},
                                   {"old_password", "demo123"},
                                   {"new_password", "demo123"}}}})
                               .dump());
    if (!lost) {
        world_.absorbUntil([&] { return world_.sim->heldCallCount() > 0; }, seconds(5));
        world_.absorb(std::chrono::milliseconds(roll(200, 2000)));
        world_.sim->releaseHeldCalls();
    }
    auto isVerdict = [&](const json& m) {
        return m.value("type", "") == "user.change_password.ack" && m["req_id"].is_string() &&
               m["req_id"].get<std::string>().empty();
    };
    const auto verdict = world_.log.find(isVerdict, from, seconds(75));
    compared("password.answered_once");
    if (!verdict) return fail({"password.answered_once", "no verdict of the change"});
    const auto direct = world_.log.find(
        [&](const json& m) { return m["req_id"].is_string() && m["req_id"] == reqId; }, from,
        std::chrono::milliseconds(10));
    if (direct) return fail({"password.answered_once", "a sent change answered directly: " + direct->dump()});
    detail((*verdict)["data"].value("success", false)
               ? "taken"
               : "error " + std::to_string((*verdict)["data"].value("error_id", 0)));
    if (lost && (*verdict)["data"].value("error_id", 0) != -1008 &&
        (*verdict)["data"].value("success", false) != true)
        fail({"password.answered_once", "a lost change answered " + verdict->dump()});
    sessionBack("password change", seconds(0));
    // No second verdict of the same change (a late one is sent only after a -1008).
    world_.absorb(std::chrono::milliseconds(1000));
    int count = 0;
    for (std::size_t i = from; i < world_.log.size(); ++i) {
        const json m = json::parse(world_.log.texts()[i]);
        if (isVerdict(m)) ++count;
    }
    const bool unknownFirst = (*verdict)["data"].value("error_id", 0) == -1008;
    if (count > (unknownFirst ? 2 : 1))
        fail({"password.answered_once", std::to_string(count) + " verdicts of one change"});
}

// ---- the client

// The client's WebSocket closes and comes back before the idle logout: the session goes on
// and the client is shown it ready again.
inline void Soak::clientReconnect() {
    world_.client.close();
    world_.absorb(std::chrono::milliseconds(roll(100, 3000)));
    compared("client.reconnects");
    if (world_.client.connect(world_.port, "/?token=" + world_.token) != 101)
        return fail({"client.reconnects", "the client could not connect again"});
    world_.picture.status = json::object();
    sessionBack("client reconnect", seconds(0));
}

// ---- checks after every step

// No order of an earlier day stays shown working: the gateway ends each one the day took.
inline Breaks Soak::sessionEdgeChecks(const json& listing) {
    Breaks out;
    const std::string day = listing.value("trading_day", "");
    for (const auto& p : world_.picture.orders) {
        const json& d = p.second;
        const std::string orderDay = d.value("trading_day", "");
        if (orderDay.empty() || orderDay >= day) continue;
        checks_.tally().compared("order.old_day_not_working");
        if (d.value("order_terminal", true) == false)
            out.push_back({"order.old_day_not_working", keyText(p.first) + " of " + orderDay +
                                                            " still working on " + day});
    }
    return out;
}

}  // namespace soak
