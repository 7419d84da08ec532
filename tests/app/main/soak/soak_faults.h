#pragma once

// The soak's faults: answers the front holds, drops or delays, broker calls that fail, throw
// or answer before they return, and refusals at the exchange. Each step waits for the end the
// client's documents promise; the quiet point after it checks the rest.

#include "soak_run.h"

namespace soak {

// ---- answers held at the front around a client's query

inline void Soak::heldDetailAnswer() {
    heldQueryAnswer("ReqQryInvestorPositionDetail", "query.positions_detail");
}
inline void Soak::heldTradeAnswer() { heldQueryAnswer("ReqQryTrade", "query.trades"); }
inline void Soak::heldOrderAnswer() { heldQueryAnswer("ReqQryOrder", "query.orders", false); }
inline void Soak::heldOrderAnswerFill() { heldQueryAnswer("ReqQryOrder", "query.orders", true); }

// True once the front holds the request's answer; false when the query was answered first
// (refused before it reached the broker), the hold then disarmed.
inline bool Soak::awaitHeldOrAnswered(const std::string& request, const std::string& reqId) {
    world_.absorbUntil([&] {
        return world_.sim->heldFrameCount(request) > 0 || world_.picture.answers.count(reqId) > 0;
    });
    if (world_.sim->heldFrameCount(request) > 0) return true;
    world_.sim->releaseHeld(request);
    detail("(answered before it reached the broker)");
    return false;
}

// An order may fill while the answer waits (`fill`: at random when not given); its returns and
// the answer then come in the front's order.
inline void Soak::heldQueryAnswer(const std::string& request, const std::string& type,
                                  std::optional<bool> fill) {
    const auto working = workingOrders();
    world_.sim->holdNextAnswers(request);
    const std::string reqId = world_.send(type);
    if (!awaitHeldOrAnswered(request, reqId)) return;
    if (!working.empty() && fill.value_or(roll(0, 1) == 1)) {
        const json order = any(working);
        detail("fill " + trim(order["order_sys_id"]) + " while held");
        world_.sim->fillResting(order["order_sys_id"], order.value("volume_remaining", 1));
    }
    world_.sim->releaseHeld(request);
    compared("request.one_answer");
    if (!world_.answer(reqId)) fail({"request.one_answer", type + " unanswered after its held answer came"});
}

// The broker's answer to a client's query is lost: the query is still answered once, and the
// next one is served.
inline void Soak::droppedQueryAnswer() {
    static const std::vector<std::pair<std::string, std::string>> queries = {
        {"ReqQryTrade", "query.trades"},
        {"ReqQryOrder", "query.orders"},
        {"ReqQryInvestorPositionDetail", "query.positions_detail"}};
    const auto& q = any(queries);
    detail(q.second);
    world_.sim->holdNextAnswers(q.first);
    const std::string reqId = world_.send(q.second);
    if (!awaitHeldOrAnswered(q.first, reqId)) return;
    world_.sim->dropHeld();
    compared("request.one_answer");
    if (!world_.answer(reqId, seconds(60)))
        return fail({"request.one_answer", q.second + " unanswered after its broker answer was lost"});
    if (!world_.answer(world_.send("query.positions_detail"), seconds(60)))
        fail({"request.one_answer", "the query after a lost answer was never answered"});
}

// A re-login whose order, trade or detail answer the front holds (an order may fill meanwhile),
// then delivers, or loses: a lost answer fails the login with a documented code after which the
// next logout and login completes.
inline void Soak::heldLoginAnswer() {
    static const std::vector<std::string> requests = {"ReqQryOrder", "ReqQryTrade",
                                                      "ReqQryInvestorPositionDetail"};
    const std::string request = any(requests);
    const bool lose = roll(0, 2) == 0;
    const auto working = workingOrders();
    detail(request + (lose ? " lost" : " held"));
    const json ack = world_.ask("user.logout");
    if (ack["data"].value("success", false) != true)
        return fail({"logout", "user.logout refused: " + ack.dump()});
    world_.absorbUntil([&] { return world_.picture.status.value("trader_logged_in", true) == false; });
    world_.sim->holdNextAnswers(request);
    loginReady(0, [&] {
        if (!world_.absorbUntil([&] { return world_.sim->heldFrameCount(request) > 0; }, seconds(30)))
            return;
        if (!working.empty()) world_.sim->fillResting(any(working)["order_sys_id"], 1);
        lose ? world_.sim->dropHeld() : world_.sim->releaseHeld(request);
    });
}

// Answers leave the front late around one ordinary step.
inline void Soak::delayedAnswers() {
    const int ms = roll(50, 400);
    detail(std::to_string(ms) + "ms:");
    world_.sim->setAnswerDelay(std::chrono::milliseconds(ms));
    switch (roll(0, 3)) {
        case 0: openOrder(roll(0, 1) == 1); break;
        case 1: queryPositions(); break;
        case 2: queryOrders(); break;
        default: cancelWorking(); break;
    }
    world_.sim->setAnswerDelay(std::chrono::milliseconds(0));
}

// ---- faults of the gateway's calls and refusals at the exchange

// An open order whose insert call fails, breaks down, answers before it returns, or which the
// exchange refuses. A failed call sends nothing and says so; a broken-down one ends unknown and
// the gateway's recovery settles it (the quiet point waits for its report).
inline void Soak::insertFault() {
    const int fault = roll(0, 4);
    static const char* names[] = {"fail-call -1", "fail-call -2", "throw", "answer-before-return",
                                  "reject"};
    detail(names[fault]);
    const std::size_t before = world_.listing()["orders"].size();
    const bool stopCouldFire = stopsProcess_ == world_.processIndex && stopArmed();
    if (fault == 0 || fault == 1) world_.sim->failNextCall("ReqOrderInsert", fault == 0 ? -1 : -2);
    if (fault == 2) world_.sim->throwNextCall("ReqOrderInsert");
    if (fault == 3) world_.sim->answerBeforeReturn("ReqOrderInsert");
    if (fault == 4) world_.sim->rejectNextInsert("soak");
    const json ack = openOrder(roll(0, 1) == 1);
    if (fault > 2 || ack["data"].value("submit_evidence", "") == "NOT_ATTEMPTED") return;
    // Skipped only while a stop of this process could fire meanwhile and add its own order.
    if (stopCouldFire) {
        tally_.skipped("order.failed_call_sends_nothing", "a stop could fire");
    } else {
        tally_.compared("order.failed_call_sends_nothing");
        if (world_.listing()["orders"].size() != before)
            fail({"order.failed_call_sends_nothing", names[fault] + std::string(": the broker has a new order")});
    }
    const std::string code = ack["data"]["error"].is_object() ? ack["data"]["error"].value("code", "") : "";
    compared("order.failed_call_reported");
    const bool reported = fault == 2 ? code == "ORDER_SUBMISSION_UNKNOWN" || ack["data"].value("submit_evidence", "") == "UNKNOWN"
                                     : code == "CTP_API_REJECTED";
    if (!reported) fail({"order.failed_call_reported", std::string(names[fault]) + " answered " + ack.dump()});
}

// A cancel whose call fails or breaks down is refused with CANCEL_ORDER_FAILED and the order
// still works; a cancel the exchange refuses leaves it working, reported CANCEL_REJECTED. Either
// way the next cancel ends it.
inline void Soak::cancelFault() {
    const auto working = workingOrders();
    if (working.empty()) return idle("(nothing working)");
    const json order = any(working);
    cancelFaultOf(order, roll(0, 3));
}

inline void Soak::cancelFaultOf(const json& order, int fault) {
    static const char* names[] = {"fail-call -1", "throw", "answer-before-return", "reject"};
    detail(names[fault]);
    if (fault == 0) world_.sim->failNextCall("ReqOrderAction", -1);
    if (fault == 1) world_.sim->throwNextCall("ReqOrderAction");
    if (fault == 2) world_.sim->answerBeforeReturn("ReqOrderAction");
    if (fault == 3) world_.sim->rejectNextCancel("soak");
    const std::size_t from = world_.log.size();
    const json ack = world_.ask("order.cancel", cancelData(order));
    const bool sent = ack["data"].value("success", false);
    const std::string code = ack["data"]["error"].is_object() ? ack["data"]["error"].value("code", "") : "";
    compared(fault < 2 ? "cancel.failed_call_reported" : "order.cancel_working");
    if (fault < 2 && (sent || code != "CANCEL_ORDER_FAILED"))
        return fail({"cancel.failed_call_reported", std::string(names[fault]) + " answered " + ack.dump()});
    if (fault >= 2 && !sent)
        return fail({"order.cancel_working", "a working order's cancel was refused: " + ack.dump()});
    if (fault == 3) {
        const std::string sysId = order["order_sys_id"];
        const bool told = world_.log.find(
            [&](const json& m) {
                return m["type"] == "order.update" && m["data"]["order_sys_id"] == sysId &&
                       m["data"]["order_submit_status"] == "CANCEL_REJECTED";
            },
            from, seconds(30)).has_value();
        world_.absorb();
        compared("cancel.rejection_reported");
        if (!told) return fail({"cancel.rejection_reported", sysId + " never reported CANCEL_REJECTED"});
    }
    if (fault == 2) return awaitEnded(order);
    const json again = world_.ask("order.cancel", cancelData(order));
    compared("order.cancel_working");
    if (again["data"].value("success", false) != true)
        return fail({"order.cancel_working", "a cancel after a failed one was refused: " + again.dump()});
    awaitEnded(order);
}

// A cancel the exchange refuses while a login still loads (its order answer in, its detail
// answer held), at times after an earlier refusal of the same order that the answer's row
// shows: each refusal reaches the client as a live CANCEL_REJECTED. Then the order is pulled.
inline void Soak::cancelRefusedInLogin() {
    if (workingOrders().empty()) openResting();
    const auto working = workingOrders();
    if (!breaks_.empty() || working.empty()) return idle("(nothing working)");
    const json order = any(working);
    const std::string sysId = order["order_sys_id"];
    const auto refused = [&](std::size_t from) {
        const bool told = world_.log.find(
            [&](const json& m) {
                return m["type"] == "order.update" && trim(m["data"].value("order_sys_id", "")) == trim(sysId) &&
                       !m["data"].value("is_query_response", false) &&
                       m["data"].value("order_submit_status", "") == "CANCEL_REJECTED";
            },
            from, seconds(30)).has_value();
        world_.absorb();
        compared("cancel.rejection_reported");
        if (!told) fail({"cancel.rejection_reported", sysId + " never reported CANCEL_REJECTED"});
        return told;
    };
    if (roll(0, 1)) {
        detail("refused before the login");
        world_.sim->rejectNextCancel("soak before login");
        const std::size_t from = world_.log.size();
        if (world_.ask("order.cancel", cancelData(order))["data"].value("success", false) != true)
            return fail({"order.cancel_working", "a working order's cancel was refused"});
        if (!refused(from)) return;
    }
    if (!loggedOut()) return;
    world_.sim->holdNextAnswers("ReqQryInvestorPositionDetail");
    const std::size_t from = world_.log.size();
    const json ack = world_.ask("user.login", {{"site_id", "sim_main"}, {"user_id", "demo01"}, {"password", "demo123"}});
    compared("login.completes");
    if (ack["data"].value("success", false) != true)
        return fail({"login.completes", "user.login refused: " + ack.dump()});
    if (!world_.absorbUntil([&] { return world_.sim->heldFrameCount("ReqQryInvestorPositionDetail") > 0; },
                            seconds(30))) {
        world_.sim->releaseHeld();
        detail("(the login never asked for its details)");
        return loginSettles(from, "ReqQryInvestorPositionDetail");
    }
    world_.sim->rejectNextCancel("soak in login");
    const std::size_t cancelFrom = world_.log.size();
    const json cancel = world_.ask("order.cancel", cancelData(order));
    const bool sent = cancel["data"].value("success", false) == true;
    detail(sent ? "cancel in the login: sent" : "cancel in the login: refused " + cancel["data"]["error"].dump());
    if (sent) refused(cancelFrom);
    world_.sim->releaseHeld();
    if (!breaks_.empty()) return;
    loginSettles(from, "ReqQryInvestorPositionDetail");
    if (!breaks_.empty()) return;
    // A cancel the gateway refused left the exchange's refusal armed: the next one takes it.
    if (!sent) {
        const std::size_t again = world_.log.size();
        if (world_.ask("order.cancel", cancelData(order))["data"].value("success", false) == true &&
            !refused(again))
            return;
    }
    const json last = world_.ask("order.cancel", cancelData(order));
    compared("order.cancel_working");
    if (last["data"].value("success", false) != true)
        return fail({"order.cancel_working", "a cancel after refused ones was refused: " + last.dump()});
    awaitEnded(order);
}

// A site.list is answered while the gateway's call of a broker query has not returned (held
// at the front) and another query waits behind it: its answer comes before the front sees the
// queued query, which can only leave once the held call returns.
inline void Soak::siteListBeforeQueuedQuery() {
    world_.sim->holdNextCallReturn("ReqQryTrade");
    const std::string first = world_.send("query.trades");
    world_.absorbUntil([&] {
        return world_.sim->heldCallCount() > 0 || world_.picture.answers.count(first) > 0;
    });
    if (world_.sim->heldCallCount() == 0) {
        world_.sim->releaseHeldCalls();
        return detail("(answered before it reached the broker)");
    }
    const std::size_t ordersSeen = world_.sim->handledRequestCount("ReqQryOrder");
    const std::string second = world_.send("query.orders");
    const auto sites = world_.answer(world_.send("site.list"), seconds(30));
    compared("site_list.before_queued_query");
    if (!sites) {
        fail({"site_list.before_queued_query", "site.list unanswered while a query call was held"});
    } else if (world_.sim->handledRequestCount("ReqQryOrder") != ordersSeen) {
        fail({"site_list.before_queued_query", "the queued order query left during a held call"});
    }
    world_.sim->releaseHeldCalls();
    world_.answer(first);
    world_.answer(second);
}

// ---- the quiet point's wait for sends that ended unknown: each is reported under its id once
// the gateway's recovery has run, either as at the broker (an exchange number) or as ended
// without one (refused, or never at the broker); an update that says neither settles nothing.
inline void Soak::awaitSettled() {
    if (unsettled_.empty()) return;
    const auto settledOne = [&](const std::string& cid) {
        if (world_.picture.refusedClientIds.count(cid)) return true;
        const auto last = world_.picture.lastOfClientId.find(cid);
        if (last == world_.picture.lastOfClientId.end()) return false;
        const json& d = last->second;
        return !trim(d.value("order_sys_id", "")).empty() ||
               (d.value("order_terminal", false) && d.value("order_submit_status", "") == "INSERT_REJECTED");
    };
    const bool settled = world_.absorbUntil(
        [&] {
            for (const auto& cid : unsettled_)
                if (!settledOne(cid)) return false;
            return true;
        },
        seconds(60));
    std::string ids;
    for (const auto& cid : unsettled_) {
        if (settledOne(cid)) continue;
        const auto last = world_.picture.lastOfClientId.find(cid);
        ids += cid + (last == world_.picture.lastOfClientId.end() ? " (no update)" : " " + last->second.dump()) + " ";
    }
    tally_.compared("order.unknown_send_settles", static_cast<long>(unsettled_.size()));
    if (!settled) fail({"order.unknown_send_settles", "never reported: " + ids});
    unsettled_.clear();
}

}  // namespace soak
