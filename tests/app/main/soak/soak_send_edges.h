#pragma once

// The soak's send edges: a broker call of every send kind (order insert, cancel, the
// replacement's cancel and insert, exercise declaration and withdrawal, the login's
// authentication, login and settlement confirmation) held before it returns and released
// within a few seconds, or lost after it was queued (the front never sees it, the connection
// drops and the gateway reconnects); and the same client order id sent again after an unknown
// outcome, a re-login and a restart. A held call holds up the other requests until it returns;
// only after its release does a missing answer count.

#include "soak_run.h"

namespace soak {

constexpr const char* kOrderNotAtBrokerText = "订单未送达交易服务，可使用新的订单标识重新下单";

// What the run saw of the sends its edges made.
struct SendEdgeState {
    std::size_t scanned = 0;  // the transcript read so far
    // (process, client id) -> live reports that the order never reached the broker
    std::map<std::pair<int, std::string>, int> notSentReports;
    // declarations sent and taken: (process, client id) -> trading day
    std::map<std::pair<int, std::string>, std::string> execSent;
    // (process, client id) -> live reports that the declaration never reached the broker
    std::map<std::pair<int, std::string>, int> execNotSentReports;
    // client ids sent again: their order's content and the broker keys each process saw
    struct Resent {
        std::string instrument, direction, offset, day;
        double price = 0;
        int volume = 0;
        std::set<OrderKey> keys;
    };
    std::map<std::string, Resent> resent;
    // Cancels and withdrawals the client sent, until the broker's word on their order settles
    // them: the order ended, or the client was told CANCEL_REJECTED after the request.
    struct Action {
        std::string reqId;
        bool exec = false;  // a withdrawal
        json data;
        int process = 0;
        std::size_t sentAt = 0;  // the transcript's size when it was sent
        bool answered = false, told = false;  // answered; answered as sent
    };
    std::size_t actionsScanned = 0;  // world.sent read so far
    std::vector<Action> actions;
    std::map<std::string, bool> actionAnswers;  // req_id -> answered as sent
    // (withdrawal?, broker key) -> live CANCEL_REJECTED reports: transcript index, and whether
    // it says the request never reached the broker
    std::map<std::pair<bool, OrderKey>, std::vector<std::pair<std::size_t, bool>>> cancelRejections;
    // (process, withdrawal?, broker key) -> cancels or withdrawals answered as sent
    std::map<std::tuple<int, bool, OrderKey>, int> toldSentActions;
};

inline SendEdgeState& Soak::sendEdges() {
    if (!sendEdges_) sendEdges_ = std::make_shared<SendEdgeState>();
    return *sendEdges_;
}

// ---- the send kinds and their broker calls

namespace sendedge {

enum class Fault { Hold, Lost };

struct Target {
    const char* name;     // in the step's line
    const char* request;  // the broker call that takes the fault
};

inline const std::vector<Target>& targets() {
    static const std::vector<Target> all = {
        {"insert", "ReqOrderInsert"},
        {"cancel", "ReqOrderAction"},
        {"replace.cancel", "ReqOrderAction"},
        {"replace.insert", "ReqOrderInsert"},
        {"exercise.insert", "ReqExecOrderInsert"},
        {"exercise.withdraw", "ReqExecOrderAction"},
        {"login.authenticate", "ReqAuthenticate"},
        {"login.user", "ReqUserLogin"},
        {"login.settlement_confirm", "ReqSettlementInfoConfirm"},
    };
    return all;
}

inline bool isNotSentReport(const json& d) {
    return !d.value("is_query_response", false) && d.value("order_terminal", false) &&
           d.value("order_submit_status", "") == "INSERT_REJECTED" &&
           trim(d.value("order_sys_id", "")).empty() &&
           d.value("status_msg", "") == kOrderNotAtBrokerText;
}

inline bool isExecNotSentReport(const json& d) {
    return !d.value("is_query_response", false) && d.value("submit_status", "") == "INSERT_REJECTED" &&
           trim(d.value("exec_order_sys_id", "")).empty();
}

constexpr const char* kCancelNotAtBrokerText = "撤单未送达交易服务，委托仍有效，可重新撤单";
constexpr const char* kWithdrawalNotAtBrokerText =
    "撤销行权委托未送达交易服务，行权委托仍有效，可重新撤销";

// A live report that a cancel (withdrawal) was refused, or never reached the broker.
inline bool isCancelRejection(const json& d, bool exec) {
    return !d.value("is_query_response", false) &&
           d.value(exec ? "submit_status" : "order_submit_status", "") == "CANCEL_REJECTED";
}

inline bool saysNotAtBroker(const json& d, bool exec) {
    return d.value("status_msg", "") == (exec ? kWithdrawalNotAtBrokerText : kCancelNotAtBrokerText);
}

inline std::string codeOf(const json& ack) {
    const json& e = ack["data"]["error"];
    return e.is_object() ? e.value("code", "") : "";
}

}  // namespace sendedge

// How long the gateway may take to answer once a held call returned.
constexpr auto kAnswerAfterRelease = seconds(30);

inline void Soak::heldSendCall() { sendEdge(true); }
inline void Soak::lostSendCall() { sendEdge(false); }

// One send kind at random, its call held or lost. A kind that finds nothing to act on (no
// working order, no free option, no pending declaration) falls back to an order insert, so
// that the armed fault is always taken by the call it was armed for.
inline void Soak::sendEdge(bool hold) {
    const auto& t = any(sendedge::targets());
    const std::string name = t.name;
    detail(std::string(hold ? "hold-call " : "drop-after-queue ") + name);
    // The report counts the send kinds each edge met.
    ++stepsByKind_[std::string(hold ? "send.held_call/" : "send.lost_call/") + name];
    // What the send acts on is made first when there is none.
    if (name == "cancel" && workingOrders().empty()) openResting();
    if (name.rfind("replace.", 0) == 0 && !replaceable()) closeResting();
    if (name == "exercise.insert" && freeOptionLong(world_.listing()) <= 0) {
        const Instrument& option = instrument("m2605-C-3000");
        orderNew(option, "BUY", "OPEN", priceAway(option, "BUY", true), 1);
    }
    if (name == "exercise.withdraw" && !pendingDeclaration()) insertExercise();
    if (!breaks_.empty()) return;
    if (name == "cancel" && !workingOrders().empty()) return edgeCancel(hold);
    if (name.rfind("replace.", 0) == 0 && replaceable()) return edgeReplace(hold, t.request);
    if (name == "exercise.insert" && freeOptionLong(world_.listing()) > 0) return edgeExercise(hold);
    if (name == "exercise.withdraw" && pendingDeclaration()) return edgeWithdraw(hold);
    if (name.rfind("login.", 0) == 0) return edgeLogin(hold, t.request);
    if (name != "insert") detail("(nothing to act on: an insert)");
    edgeInsert(hold);
}

// Arms the fault on the request's next call; false (with a break) when the front refused.
inline bool Soak::armSend(bool hold, const std::string& request) {
    std::string error;
    const bool armed = hold ? world_.sim->holdNextCallReturn(request, 0, 0, &error)
                            : world_.sim->dropAfterQueueNextCall(request, 0, &error);
    compared("send.armed");
    if (!armed) fail({"send.armed", request + ": " + error});
    return armed;
}

// A held call: the front counts it; then a bystander request waits behind it, the call is let
// go after a while, every request is answered within the bound after the release, and the
// session is ready (unless `awaitSession` is false: a login's end is its own). A lost
// call: the connection drops and the session comes back within its bound.
inline void Soak::crossSendEdge(bool hold, std::vector<std::string> reqIds, bool awaitSession) {
    if (hold) {
        const bool held = world_.absorbUntil([&] { return world_.sim->heldCallCount() > 0; }, seconds(10));
        if (!held) detail("(the call returned before it was held)");
        reqIds.push_back(world_.send("query.account"));
        world_.absorb(std::chrono::milliseconds(roll(200, 3000)));
        world_.sim->releaseHeldCalls();
        for (const auto& id : reqIds) {
            const auto* sent = sentRequest(id);
            tally_.compared("send.answer_after_release");
            if (!world_.answer(id, kAnswerAfterRelease))
                fail({"send.answer_after_release",
                      (sent ? sent->type : std::string("?")) + " " + id + " unanswered after the held call returned"});
        }
        if (!awaitSession) return;
        tally_.compared("send.ready_after_edge");
        return sessionBack("held send", seconds(0));
    }
    // The loss shows as a drop before the session comes back.
    world_.absorbUntil([&] { return !world_.picture.status.value("trader_ready", true); }, seconds(5));
    const std::size_t before = breaks_.size();
    sessionBack("lost send", seconds(0));
    tally_.compared("send.ready_after_edge");
    if (breaks_.size() != before) return;
    for (const auto& id : reqIds) {
        const auto* sent = sentRequest(id);
        tally_.compared("send.answer_after_release");
        if (!world_.answer(id, kAnswerAfterRelease))
            fail({"send.answer_after_release",
                  (sent ? sent->type : std::string("?")) + " " + id + " unanswered after its call was lost"});
    }
}

inline const World::Sent* Soak::sentRequest(const std::string& reqId) const {
    for (auto it = world_.sent.rbegin(); it != world_.sent.rend(); ++it)
        if (it->reqId == reqId) return &*it;
    return nullptr;
}

// The answer of an order.new taken as orderNew() takes it: told sent, or unknown to settle. A
// send whose call was lost settles too (the recovery reports it not at the broker).
inline void Soak::takeOrderAck(const std::string& cid, const std::string& reqId, bool lost) {
    const auto ack = world_.answer(reqId, seconds(1));
    if (!ack) return;
    const json& d = (*ack)["data"];
    detail(d.value("success", false) ? "sent:" + d.value("submit_evidence", std::string("-"))
                                     : "refused " + d["error"].dump());
    if (d.value("success", false)) world_.picture.toldSent.insert(cid);
    if (d.value("submit_evidence", "") == "UNKNOWN" || (lost && d.value("success", false)))
        unsettled_.insert(cid);
}

// A resting open of one lot, sent without waiting for its answer.
inline Soak::InFlight Soak::restingOpenNoWait() {
    const Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
    const std::string direction = roll(0, 1) ? "BUY" : "SELL";
    return openNoWait(in, direction, "");
}

inline void Soak::edgeInsert(bool hold) {
    if (!armSend(hold, "ReqOrderInsert")) return;
    const InFlight send = restingOpenNoWait();
    crossSendEdge(hold, {send.reqId});
    takeOrderAck(send.cid, send.reqId, !hold);
}

inline void Soak::edgeCancel(bool hold) {
    const json order = any(workingOrders());
    if (!armSend(hold, "ReqOrderAction")) return;
    if (!hold && roll(0, 1)) {
        // Lost, and the client logs out and in before the gateway is back by itself: the
        // client's own login tells it.
        detail("then a logout and a login");
        world_.sim->refuseConnectionsFor(std::chrono::milliseconds(roll(1000, 2000)));
        const std::string reqId = world_.send("order.cancel", cancelData(order));
        world_.absorbUntil([&] { return !world_.picture.status.value("trader_ready", true); }, seconds(5));
        if (!loggedOut()) return;
        loginAgain();
        if (!breaks_.empty()) return;
        compared("request.one_answer");
        if (!world_.answer(reqId, seconds(1)))
            fail({"request.one_answer", "order.cancel " + reqId + " unanswered after its call was lost"});
        return;
    }
    const std::string reqId = world_.send("order.cancel", cancelData(order));
    crossSendEdge(hold, {reqId});
    if (!breaks_.empty()) return;
    const auto ack = world_.answer(reqId, seconds(1));
    detail(ack && (*ack)["data"].value("success", false) ? "taken" : "refused");
    // A held cancel reached the broker: the order ends. A lost one never did: it may still work.
    if (hold && ack && (*ack)["data"].value("success", false)) awaitEnded(order);
}

// A working close order of this process the replacement can take (as replaceClose picks).
inline bool Soak::replaceable() {
    for (const auto& o : workingOrders())
        if (o.value("offset", "") != "OPEN" && world_.picture.orders.count(brokerKeyOf(o))) return true;
    return false;
}

// The replacement's cancel or insert held or lost: its outcome still comes and names what the
// broker did (the quiet point's replacement check).
inline void Soak::edgeReplace(bool hold, const std::string& request) {
    std::vector<json> closes;
    for (const auto& o : workingOrders())
        if (o.value("offset", "") != "OPEN" && world_.picture.orders.count(brokerKeyOf(o))) closes.push_back(o);
    const json order = any(closes);
    const Instrument& in = instrument(order["instrument_id"]);
    const std::string cid = newClientId();
    world_.clientIdsSent.insert(cid);
    // The replacement's insert follows the cancel's end: it is armed to hold or lose only that.
    if (!armSend(hold, request)) return;
    detail(trim(order["order_sys_id"]) + " by " + cid);
    const std::size_t from = world_.log.size();
    const std::string reqId = world_.send(
        "order.replace", {{"replace_intent_id", cid + "-r"},
                          {"auto_select_active_close_orders", true},
                          {"new_order", replacementOf(order, in, cid)}});
    crossSendEdge(hold, {reqId});
    if (!breaks_.empty()) return;
    const auto ack = world_.answer(reqId, seconds(1));
    if (!ack || (*ack)["data"].value("success", false) != true) {
        // Refused before it sent anything: the armed call is still to come.
        detail("refused " + (ack ? (*ack)["data"]["error"].dump() : std::string("-")));
        return takeLeftoverArm(hold, request);
    }
    const auto outcome = world_.log.find(
        [&](const json& m) { return m["type"] == "order.replace.update" && m["req_id"] == reqId; },
        from, seconds(90));
    world_.absorb();
    compared("replace.outcome");
    if (!outcome) return fail({"replace.outcome", "no order.replace.update for " + reqId});
    const std::string phase = (*outcome)["data"].value("phase", "");
    detail(phase);
    if (phase == "SUBMITTED") {
        world_.picture.toldSent.insert(cid);
        if ((*outcome)["data"].value("submit_evidence", "") == "UNKNOWN" || !hold) unsettled_.insert(cid);
    }
    world_.picture.replaceOutcomes.push_back(
        {phase, cid, order.value("order_sys_id", ""), world_.listing().value("trading_day", ""),
         world_.processIndex});
    // A replacement that never reached its insert leaves that call's fault armed.
    if (request == "ReqOrderInsert" && phase != "SUBMITTED" && world_.sim->heldCallCount() == 0)
        takeLeftoverArm(hold, request);
}

// A fault armed for a call the step never made is taken by an ordinary resting open, so that
// no later step meets it.
inline void Soak::takeLeftoverArm(bool hold, const std::string& request) {
    if (request != "ReqOrderInsert") return;
    const std::size_t sends = world_.sim->handledRequestCount(request);
    const InFlight send = restingOpenNoWait();
    if (hold) {
        crossSendEdge(true, {send.reqId});
    } else {
        const bool answered = world_.answer(send.reqId, seconds(10)).has_value();
        // Sent as usual: the arm was taken after all.
        if (answered && world_.sim->handledRequestCount(request) > sends) return takeOrderAck(send.cid, send.reqId, false);
        crossSendEdge(false, {send.reqId});
    }
    takeOrderAck(send.cid, send.reqId, !hold);
}

// A declaration of one free option lot, its call held or lost: it ends at the broker or is
// reported not sent, once.
inline void Soak::edgeExercise(bool hold) {
    if (!armSend(hold, "ReqExecOrderInsert")) return;
    const std::string cid = newClientId() + "-x";
    detail(cid);
    const std::string reqId = world_.send("exec_order.insert", orvextest::demoExercise(cid));
    crossSendEdge(hold, {reqId});
    const auto ack = world_.answer(reqId, seconds(1));
    if (!ack || (*ack)["data"].value("success", false) != true)
        return detail("refused " + (ack ? (*ack)["data"]["error"].dump() : std::string("-")));
    world_.picture.execIdsSent.insert(cid);
    sendEdges().execSent[{world_.processIndex, cid}] = world_.listing().value("trading_day", "");
}

// A declaration the client was told went out, whichever step sent it: at the broker under its
// id or reported not sent, once.
inline void Soak::noteExecSent(const std::string& cid, const std::string& day) {
    sendEdges().execSent[{world_.processIndex, cid}] = day;
}

inline bool Soak::pendingDeclaration() {
    for (const auto& e : world_.listing().value("exec_orders", json::array()))
        if (e.value("pending", false)) return true;
    return false;
}

// A pending declaration's withdrawal, its call held or lost: a held one withdraws it; a lost
// one leaves it pending, and a withdrawal sent after the reconnect does.
inline void Soak::edgeWithdraw(bool hold) {
    std::vector<json> pending;
    for (const auto& e : world_.listing().value("exec_orders", json::array()))
        if (e.value("pending", false)) pending.push_back(e);
    const json e = any(pending);
    const json data = {{"instrument_id", e["instrument_id"]},
                       {"exchange_id", e["exchange_id"]},
                       {"exec_order_sys_id", e["exec_order_sys_id"]}};
    if (!armSend(hold, "ReqExecOrderAction")) return;
    detail(data.dump());
    const std::string reqId = world_.send("exec_order.action", data);
    crossSendEdge(hold, {reqId});
    if (!breaks_.empty()) return;
    const auto ack = world_.answer(reqId, seconds(1));
    const bool taken = ack && (*ack)["data"].value("success", false);
    detail(taken ? "taken" : "refused " + (ack ? (*ack)["data"]["error"].dump() : std::string("-")));
    if (!hold && taken) {
        // Lost before it left: the declaration still stands, and the client is told so once the
        // reconnect's answer lists it, before it withdraws again.
        const std::string sysId = trim(e.value("exec_order_sys_id", ""));
        const auto pendingNow = [&] {
            for (const auto& x : world_.listing().value("exec_orders", json::array()))
                if (trim(x.value("exec_order_sys_id", "")) == sysId) return x.value("pending", false);
            return false;
        };
        const auto told = [&] {
            scanSends();
            const auto r = sendEdges().cancelRejections.find({true, execKeyOf(e)});
            if (r == sendEdges().cancelRejections.end()) return false;
            for (const auto& report : r->second)
                if (report.second && report.first >= sentRequest(reqId)->logIndex) return true;
            return false;
        };
        const bool settled = world_.absorbUntil([&] { return told() || !pendingNow(); }, seconds(30));
        compared("withdrawal.sent_at_broker_or_reported");
        if (!settled)
            return fail({"withdrawal.sent_at_broker_or_reported",
                         "withdrawal " + data.dump() + " was answered sent; the broker still holds " + sysId +
                             " pending and the client was never told it did not reach the broker"});
        detail(told() ? "told not at the broker" : "ended at the broker");
    }
    if (!hold || !taken) {
        // Lost or refused: the client withdraws it again, now that the session is back.
        const json again = world_.ask("exec_order.action", data);
        if (again["data"].value("success", false) != true) return detail("(withdrawn again: refused)");
    }
    awaitWithdrawn(e["exec_order_sys_id"]);
}

// A login step's call held or lost: the login completes within the bound, or ends with a
// documented code after which the next login completes. The settlement confirmation is the
// client's, on a day not yet confirmed.
inline void Soak::edgeLogin(bool hold, const std::string& request) {
    const bool confirm = request == "ReqSettlementInfoConfirm";
    if (!loggedOut()) return;
    if (confirm) world_.sim->advanceTradingDay(nextDay());
    const std::size_t from = world_.log.size();
    if (!confirm && !armSend(hold, request)) return;
    if (!loginTaken()) return;
    std::vector<std::string> reqIds;
    std::size_t confirmFrom = from;
    if (confirm) {
        const auto asked = loginEnd(from, seconds(90));
        world_.absorb();
        if (!asked || (*asked)["type"] != "bootstrap.progress") {
            detail("(the day was not asked to be confirmed)");
            return sessionBack("login", seconds(0));
        }
        if (!armSend(hold, request)) return;
        confirmFrom = world_.log.size();
        reqIds.push_back(world_.send("settlement.confirm"));
    }
    if (hold) {
        crossSendEdge(true, reqIds, false);  // the login's end is waited for below
    } else {
        for (const auto& id : reqIds) world_.answer(id, kReadyBound);
    }
    if (!breaks_.empty()) return;
    loginSettles(confirmFrom, request);
}

// The end of a login whose step met a fault: ready within the bound, or a documented failure
// and then a login that completes.
inline void Soak::loginSettles(std::size_t from, const std::string& request) {
    auto isReady = [&] {
        const json& s = world_.picture.status;
        return s.value("trader_ready", false) && s.value("startup_reconciliation", "") == "COMPLETE";
    };
    // Ready, or ended in another way than a completed loading.
    auto failed = [&] {
        const auto end = loginEnd(from, seconds(0));
        return end && (*end)["type"] != "bootstrap.complete";
    };
    world_.absorbUntil([&] { return isReady() || failed(); }, kReadyBound + seconds(30));
    tally_.compared("send.ready_after_edge");
    if (isReady()) return detail("ready");
    const auto end = loginEnd(from, seconds(0));
    const json& s = world_.picture.status;
    if (!end)
        return fail({"send.ready_after_edge", request + ": the login neither ended nor failed: " + s.dump()});
    const json& d = (*end)["data"];
    detail((*end).value("type", "") + " " + d.value("bootstrap_error", d.value("context", "")));
    if ((*end)["type"] == "bootstrap.progress") {
        // Asked for the day's confirmation again (a lost confirmation): the client confirms.
        world_.ask("settlement.confirm");
        return sessionBack(request, seconds(0));
    }
    if ((*end)["type"] == "bootstrap.failed") {
        tally_.compared("login.failure_code_documented");
        if (!documentedBootstrapError(d.value("bootstrap_error", "")))
            return fail({"login.failure_code_documented", "bootstrap.failed with " + end->dump()});
    }
    if (world_.picture.status.value("trader_logged_in", false) && !loggedOut()) return;
    world_.absorbUntil([&] { return world_.picture.status.value("trader_logged_in", true) == false; });
    loginAgain();
}

// ---- work on its way across an edge

// A send, a cancel, a replacement, a query or a declaration sent without waiting for its
// answer, its answer held at the front (`hold` 1) or its call held before it returns (`hold`
// 2); a kind that finds nothing to act on sends an order instead.
inline Soak::OnItsWay Soak::putOnItsWay(int hold, bool queryMayHold) {
    static const std::vector<std::string> kinds = {"send", "cancel", "replace", "query", "declaration"};
    OnItsWay w;
    w.what = any(kinds);
    w.day = world_.listing().value("trading_day", "");
    if (w.what == "cancel" && workingOrders().empty()) openResting();
    if (w.what == "replace" && !replaceable()) closeResting();
    if (w.what == "declaration" && freeOptionLong(world_.listing()) <= 0) w.what = "send";
    if (w.what == "cancel" && workingOrders().empty()) w.what = "send";
    if (w.what == "replace" && !replaceable()) w.what = "send";
    // A held query answer holds every later query, the gateway's own too: only the two-edge
    // step holds one, and lets it go after its second edge.
    if (w.what == "query" && !queryMayHold) hold = 0;
    w.request = w.what == "send" ? "ReqOrderInsert"
                : w.what == "cancel" || w.what == "replace" ? "ReqOrderAction"
                : w.what == "declaration"                   ? "ReqExecOrderInsert"
                : roll(0, 1)                                ? "ReqQryOrder"
                                                            : "ReqQryInvestorPosition";
    w.hold = hold;
    static const char* holds[] = {"on its way", "answer held", "call held"};
    detail(w.what + " " + holds[hold]);
    if (!breaks_.empty()) return w;
    if (hold == 1) world_.sim->holdNextAnswers(w.request);
    if (hold == 2 && !armSend(true, w.request)) return w;
    if (w.what == "send") {
        const InFlight send = restingOpenNoWait();
        w.cid = send.cid;
        w.reqId = send.reqId;
    } else if (w.what == "cancel") {
        w.reqId = world_.send("order.cancel", cancelData(any(workingOrders())));
    } else if (w.what == "replace") {
        std::vector<json> closes;
        for (const auto& o : workingOrders())
            if (o.value("offset", "") != "OPEN" && world_.picture.orders.count(brokerKeyOf(o))) closes.push_back(o);
        w.order = any(closes);
        w.cid = newClientId();
        world_.clientIdsSent.insert(w.cid);
        detail(trim(w.order["order_sys_id"]) + " by " + w.cid);
        w.reqId = world_.send("order.replace",
                              {{"replace_intent_id", w.cid + "-r"},
                               {"auto_select_active_close_orders", true},
                               {"new_order", replacementOf(w.order, instrument(w.order["instrument_id"]), w.cid)}});
    } else if (w.what == "query") {
        w.reqId = world_.send(w.request == "ReqQryOrder" ? "query.orders" : "query.positions");
    } else {
        w.cid = newClientId() + "-x";
        detail(w.cid);
        w.reqId = world_.send("exec_order.insert", orvextest::demoExercise(w.cid));
    }
    // Held: once the front holds it. A request refused before it reached the broker leaves
    // nothing to hold: the hold is taken back. (The gateway answers sends and cancels when the
    // call returns, before the front holds anything: the answer alone tells nothing.)
    if (hold == 1 &&
        !world_.absorbUntil([&] { return world_.sim->heldFrameCount(w.request) > 0; }, seconds(5))) {
        world_.sim->releaseHeld(w.request);
        detail("(nothing reached the broker to hold)");
        w.hold = 0;
    }
    if (hold == 2) {
        const bool held = world_.absorbUntil(
            [&] { return world_.sim->heldCallCount() > 0 || world_.picture.answers.count(w.reqId) > 0; },
            seconds(10));
        if (!held || world_.sim->heldCallCount() == 0) {
            // Refused before its call: the armed hold is the next insert's, taken here.
            detail("(answered before its call)");
            w.hold = 0;
            if (w.request == "ReqOrderInsert") takeLeftoverArm(true, w.request);
            else world_.sim->releaseHeldCalls();
        }
    }
    return w;
}

// Once the edges are crossed: whatever waits at the front is let go, the request is answered
// once (unless the process that took it was killed), and what it told is taken into the
// client's picture for the checks of the quiet point.
inline void Soak::settleOnItsWay(const OnItsWay& w, bool killed) {
    world_.sim->releaseHeldCalls();
    world_.sim->releaseHeld();
    if (w.reqId.empty() || !breaks_.empty()) return;
    if (killed) return detail("(its process was killed)");
    const auto ack = world_.answer(w.reqId, kReadyBound);
    compared("request.one_answer");
    if (!ack) return fail({"request.one_answer", w.what + " " + w.reqId + " unanswered after the edges"});
    const json& d = (*ack)["data"];
    const bool taken = d.value("success", false) == true;
    detail(taken ? "taken" : "refused " + d["error"].dump());
    if (w.what == "send") return takeOrderAck(w.cid, w.reqId, false);
    if (w.what == "declaration" && taken) {
        world_.picture.execIdsSent.insert(w.cid);
        sendEdges().execSent[{world_.processIndex, w.cid}] = w.day;
    }
    if (w.what != "replace" || !taken) return;
    const auto* sent = sentRequest(w.reqId);
    const auto outcome = world_.log.find(
        [&](const json& m) { return m["type"] == "order.replace.update" && m["req_id"] == w.reqId; },
        sent ? sent->logIndex : 0, seconds(90));
    world_.absorb();
    compared("replace.outcome");
    if (!outcome) return fail({"replace.outcome", "no order.replace.update for " + w.reqId});
    const std::string phase = (*outcome)["data"].value("phase", "");
    detail(phase);
    if (phase == "SUBMITTED") {
        world_.picture.toldSent.insert(w.cid);
        if ((*outcome)["data"].value("submit_evidence", "") == "UNKNOWN") unsettled_.insert(w.cid);
    }
    world_.picture.replaceOutcomes.push_back(
        {phase, w.cid, w.order.value("order_sys_id", ""), w.day, world_.processIndex});
}

// Work on its way (not yet answered, or its answer held) while the broker or the gateway
// crosses one of its edges: the front executes declarations, the day moves, market data drops,
// the instrument leaves continuous trading, the night session turns, an odd byte comes in an
// exchange id, the private flow is rewound at a reconnect, the trader front drops, orvex is
// killed, or the exchange fills the newest working order. Each edge runs as its own step does,
// with its own checks.
inline void Soak::workOnItsWay() {
    using Edge = void (Soak::*)();
    static const std::vector<std::pair<const char*, Edge>> edges = {
        {"exercise", &Soak::executeExercises},   {"next-day", &Soak::moveDay},
        {"md-drop", &Soak::dropMarketData},       {"status", &Soak::instrumentStatus},
        {"night-session", &Soak::nightSession},   {"sys-id-byte", &Soak::sysIdByte},
        {"rewind-private", &Soak::rewoundDrop},   {"trader-drop", &Soak::traderDrop},
        {"kill", &Soak::restart},                 {"fill", &Soak::fillNewest},
    };
    const auto& edge = any(edges);
    const int process = world_.processIndex;
    const OnItsWay w = putOnItsWay(roll(0, 1), false);
    if (!breaks_.empty()) return;
    detail(std::string("then ") + edge.first + ":");
    ++stepsByKind_[std::string("edge.work_on_its_way/") + edge.first];
    (this->*edge.second)();
    settleOnItsWay(w, world_.processIndex != process);
}

// Two edges in one step: an answer held at the front, or a call held before it returns, with
// work on it; then the trader front drops, the day moves live, market data drops, or orvex is
// killed; only then is the held one let go. Every request is answered once and the session is
// ready again within its bound.
inline void Soak::twoEdges() {
    static const char* seconds_[] = {"trader-drop", "day-move", "md-drop", "kill"};
    const int hold = roll(1, 2);
    const int second = roll(0, 3);
    ++stepsByKind_[std::string("edge.two_edges/") + (hold == 1 ? "answer-held+" : "call-held+") + seconds_[second]];
    const int process = world_.processIndex;
    const OnItsWay w = putOnItsWay(hold, true);
    if (!breaks_.empty()) return;
    detail(std::string("then ") + seconds_[second]);
    std::string next;
    if (second == 0) {
        world_.sim->dropAllConnections();
        world_.absorbUntil([&] { return !world_.picture.status.value("trader_ready", true); }, seconds(5));
    } else if (second == 1) {
        next = nextDay();
        world_.sim->advanceTradingDayLive(next);
    } else if (second == 2) {
        world_.sim->dropMarketDataConnectionsFor(std::chrono::milliseconds(roll(200, 1500)));
    } else {
        if (!restartOrvex()) return;
    }
    // The held one waits a while longer across the second edge.
    world_.absorb(std::chrono::milliseconds(roll(100, 1500)));
    settleOnItsWay(w, world_.processIndex != process);
    if (!breaks_.empty()) return;
    if (world_.processIndex != process) return loginAgain();
    if (!next.empty()) {
        const bool seen = world_.absorbUntil(
            [&] { return world_.picture.status.value("trading_day", "") == next; }, seconds(60));
        compared("day.noticed");
        if (!seen) return fail({"day.noticed", "the gateway never showed " + next + " after a held " +
                                                   (hold == 1 ? "answer" : "call")});
        world_.ask("settlement.confirm");
    }
    compared("send.ready_after_edge");
    sessionBack(std::string("two edges: ") + seconds_[second], seconds(0));
}

// ---- the same client order id sent again

// An order.new under a given client id and content; its answer, as orderNew() takes it.
inline json Soak::orderNewAs(const std::string& cid, const json& content) {
    world_.clientIdsSent.insert(cid);
    json data = content;
    data["client_order_id"] = cid;
    const json ack = world_.ask("order.new", data);
    const json& d = ack["data"];
    detail(d.value("success", false) ? "sent:" + d.value("submit_evidence", std::string("-"))
                                     : "refused " + d["error"].dump());
    if (d.value("success", false)) world_.picture.toldSent.insert(cid);
    if (d.value("submit_evidence", "") == "UNKNOWN") unsettled_.insert(cid);
    return ack;
}

// The content of a resting open: 9 to 12 ticks away and 5 to 7 lots, which no other step
// sends, and unlike every other id sent again this day, so that the broker's listing tells
// their orders apart by their content.
inline json Soak::resendContent() {
    const std::string day = world_.listing().value("trading_day", "");
    json content;
    for (int attempt = 0;; ++attempt) {
        const Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
        const std::string direction = roll(0, 1) ? "BUY" : "SELL";
        const int ticks = roll(9, 12);
        const double away = direction == "BUY" ? -ticks * in.tick : ticks * in.tick;
        content = {{"instrument_id", in.id},    {"direction", direction}, {"offset", "OPEN"},
                   {"price", std::round((in.last + away) / in.tick) * in.tick},
                   {"volume", roll(5, 7)},       {"price_type", "LIMIT"}};
        bool unique = true;
        for (const auto& r : sendEdges().resent) {
            const auto& o = r.second;
            unique = unique && !(o.day == day && o.instrument == in.id && o.direction == direction &&
                                 std::fabs(o.price - content["price"].get<double>()) < 1e-9 &&
                                 o.volume == content["volume"].get<int>());
        }
        if (unique || attempt == 20) return content;
    }
}

inline void Soak::rememberResent(const std::string& cid, const json& content) {
    SendEdgeState::Resent& r = sendEdges().resent[cid];
    r.instrument = content["instrument_id"];
    r.direction = content["direction"];
    r.offset = content["offset"];
    r.price = content["price"];
    r.volume = content["volume"];
    r.day = world_.listing().value("trading_day", "");
}

// A repeat answers from what is known of the first order and sends nothing: the broker sees
// no insert, and the answer is one the documents list for what the first order became.
inline json Soak::resendChecked(const std::string& cid, const json& content, const std::set<std::string>& allowed) {
    const std::size_t inserts = world_.sim->handledRequestCount("ReqOrderInsert");
    json data = content;
    data["client_order_id"] = cid;
    const json ack = world_.ask("order.new", data);
    const json& d = ack["data"];
    const std::string got = d.value("success", false) ? "accepted" : sendedge::codeOf(ack);
    detail("again: " + got);
    tally_.compared("send.resend_answer");
    if (!allowed.count(got)) {
        std::string want;
        for (const auto& a : allowed) want += a + " ";
        fail({"send.resend_answer", cid + " sent again answered " + ack.dump() + ", documented: " + want});
    } else if (got == "accepted" && (d.value("replayed", false) != true || d.value("accepted", false) != true)) {
        fail({"send.resend_answer", cid + " sent again, accepted but not as a replay: " + ack.dump()});
    } else if ((got == "ORDER_SUBMISSION_UNKNOWN" || got == "RECOVERY_REQUIRED") &&
               d.value("recovery_state", "") != "RECOVERY_REQUIRED") {
        fail({"send.resend_answer", cid + " sent again while unknown: " + ack.dump()});
    } else if (got == "SUBMISSION_NOT_AT_BROKER" &&
               (d["error"].value("message", "") != kOrderNotAtBrokerText)) {
        fail({"send.resend_answer", cid + " sent again, not at the broker: " + ack.dump()});
    }
    world_.absorb(std::chrono::milliseconds(200));
    tally_.compared("send.resend_sends_nothing");
    if (world_.sim->handledRequestCount("ReqOrderInsert") != inserts)
        fail({"send.resend_sends_nothing", cid + ": the broker saw another insert"});
    return ack;
}

// After an unknown outcome (the call broke down, or its request was lost with the connection)
// or a plain send: the same id and content again at once, and again once the recovery settled
// it. A repeat sends nothing and answers from what is known of the first order.
inline void Soak::resendAfterUnknown() {
    const int how = roll(0, 2);
    static const char* names[] = {"throw", "drop-after-queue", "taken"};
    detail(names[how]);
    const json content = resendContent();
    const std::string cid = newClientId();
    rememberResent(cid, content);
    if (how == 0) compared("send.armed");
    if (how == 0 && !world_.sim->throwNextCall("ReqOrderInsert")) return fail({"send.armed", "throw ReqOrderInsert"});
    if (how == 1 && !armSend(false, "ReqOrderInsert")) return;
    const std::size_t inserts = world_.sim->handledRequestCount("ReqOrderInsert");
    const json ack = orderNewAs(cid, content);
    const bool taken = ack["data"].value("success", false);
    const bool unknown = ack["data"].value("submit_evidence", "") == "UNKNOWN" ||
                         sendedge::codeOf(ack) == "ORDER_SUBMISSION_UNKNOWN";
    if (how == 0 && !unknown) {
        if (world_.sim->handledRequestCount("ReqOrderInsert") == inserts && !taken)
            return takeLeftoverThrow();
        return fail({"order.failed_call_reported", "throw answered " + ack.dump()});
    }
    if (unknown) unsettled_.insert(cid);
    if (how == 1) {
        if (!taken) return takeLeftoverArm(false, "ReqOrderInsert");
        unsettled_.insert(cid);
        crossSendEdge(false, {});
        if (!breaks_.empty()) return;
    }
    if (how == 2 && !taken) return detail("(refused: nothing to send again)");
    if (how == 2) {
        resendChecked(cid, content, {"accepted"});
        return;
    }
    // While the recovery runs, the gate it closed answers first (RECOVERY_REQUIRED).
    resendChecked(cid, content,
                  {"accepted", "ORDER_SUBMISSION_UNKNOWN", "RECOVERY_REQUIRED", "SUBMISSION_NOT_AT_BROKER"});
    if (!breaks_.empty()) return;
    awaitSettled();
    if (!breaks_.empty()) return;
    resendChecked(cid, content, {"SUBMISSION_NOT_AT_BROKER"});
}

// A throw armed for an insert the gateway refused before its call: an ordinary resting open
// takes it (its unknown outcome settles as any other).
inline void Soak::takeLeftoverThrow() {
    detail("(refused before the call: a resting open takes the fault)");
    const InFlight send = restingOpenNoWait();
    const auto ack = world_.answer(send.reqId, seconds(60));
    if (!ack) return fail({"request.one_answer", "order.new " + send.reqId + " unanswered"});
    takeOrderAck(send.cid, send.reqId, false);
}

// The answers a repeat of `cid` may get from what the client was last told of its order.
inline std::set<std::string> Soak::repeatAnswers(const std::string& cid) {
    const auto last = world_.picture.lastOfClientId.find(cid);
    if (last == world_.picture.lastOfClientId.end()) return {"accepted"};
    const json& d = last->second;
    if (d.value("order_submit_status", "") != "INSERT_REJECTED") return {"accepted"};
    if (d.value("status_msg", "") == kOrderNotAtBrokerText) return {"SUBMISSION_NOT_AT_BROKER"};
    return {"CTP_API_REJECTED"};
}

// A plain send or one whose call was lost, a logout and a login, and the same id again: the
// gateway still knows the first order within the process and the day.
inline void Soak::resendAfterRelogin() {
    const bool lost = roll(0, 1) == 0;
    detail(lost ? "drop-after-queue" : "taken");
    const json content = resendContent();
    const std::string cid = newClientId();
    rememberResent(cid, content);
    if (lost && !armSend(false, "ReqOrderInsert")) return;
    const json ack = orderNewAs(cid, content);
    if (!ack["data"].value("success", false)) {
        if (lost) takeLeftoverArm(false, "ReqOrderInsert");
        return detail("(refused: nothing to send again)");
    }
    if (lost) {
        unsettled_.insert(cid);
        crossSendEdge(false, {});
    }
    if (!breaks_.empty()) return;
    relogin();
    if (!breaks_.empty()) return;
    awaitSettled();
    if (!breaks_.empty()) return;
    resendChecked(cid, content, repeatAnswers(cid));
}

// A restart with the order taken, on its way, or lost with the connection: after it the client
// does what the documents ask (the id is new to a new process): it asks query.orders and sends
// again only an order the broker does not list. The broker ends with at most one order.
inline void Soak::resendAfterRestart() {
    const int how = roll(0, 2);
    static const char* names[] = {"taken", "on its way", "drop-after-queue"};
    detail(names[how]);
    const json content = resendContent();
    const std::string cid = newClientId();
    rememberResent(cid, content);
    if (how == 2 && !armSend(false, "ReqOrderInsert")) return;
    if (how == 1) {
        json data = content;
        data["client_order_id"] = cid;
        world_.send("order.new", data);
        world_.absorb(std::chrono::milliseconds(roll(0, 50)));
    } else if (!orderNewAs(cid, content)["data"].value("success", false)) {
        if (how == 2) takeLeftoverArm(false, "ReqOrderInsert");
        return detail("(refused: nothing to send again)");
    }
    scanSends();
    const auto keys = world_.picture.keysOfClientId.find(cid);
    if (keys != world_.picture.keysOfClientId.end())
        sendEdges().resent[cid].keys.insert(keys->second.begin(), keys->second.end());
    if (!restartOrvex()) return;
    loginAgain();
    if (!breaks_.empty()) return;
    const SendEdgeState::Resent& r = sendEdges().resent[cid];
    bool listed = false;
    for (const auto& row : answerRows("query.orders", "order.update",
                                      [](const json& d) { return d.value("is_query_response", false); })) {
        const bool known = r.keys.count(orderKeyOf(row)) > 0;
        const bool same = row.value("instrument_id", "") == r.instrument &&
                          row.value("direction", "") == r.direction && row.value("offset", "") == r.offset &&
                          std::fabs(row.value("price", 0.0) - r.price) < 1e-9 &&
                          row.value("volume_total_original", 0) == r.volume;
        listed = listed || known || same;
    }
    if (listed) return detail("listed: not sent again");
    const json again = orderNewAs(cid, content);
    tally_.compared("send.resend_answer");
    if (again["data"].value("success", false) != true || again["data"].value("replayed", true) != false)
        fail({"send.resend_answer", cid + " sent again in a new process answered " + again.dump()});
}

// Reads the transcript since the last time: the not-sent reports of orders and declarations,
// by process and client id.
inline void Soak::scanSends() {
    SendEdgeState& s = sendEdges();
    const auto& texts = world_.log.texts();
    for (; s.scanned < texts.size(); ++s.scanned) {
        const std::string& text = texts[s.scanned];
        const bool order = text.find("\"order.update\"") != std::string::npos;
        const bool exec = text.find("\"exec_order.update\"") != std::string::npos;
        const bool ack = text.find("\"order.cancel.ack\"") != std::string::npos ||
                         text.find("\"exec_order.action.ack\"") != std::string::npos;
        const bool cancelRejected = (order || exec) && text.find("CANCEL_REJECTED") != std::string::npos;
        if (!ack && !cancelRejected && ((!order && !exec) || text.find("INSERT_REJECTED") == std::string::npos))
            continue;
        const json m = json::parse(text, nullptr, false);
        if (m.is_discarded() || !m.contains("data")) continue;
        const json& d = m["data"];
        if (ack && m["req_id"].is_string()) s.actionAnswers[m["req_id"]] = d.value("success", false) == true;
        if (cancelRejected && sendedge::isCancelRejection(d, exec))
            s.cancelRejections[{exec, exec ? execKeyOf(d) : orderKeyOf(d)}].push_back(
                {s.scanned, sendedge::saysNotAtBroker(d, exec)});
        if (m.value("type", "") == "order.update" && sendedge::isNotSentReport(d))
            ++s.notSentReports[{world_.processIndex, d.value("client_order_id", "")}];
        if (m.value("type", "") == "exec_order.update" && sendedge::isExecNotSentReport(d))
            ++s.execNotSentReports[{world_.processIndex, d.value("client_exec_order_id", "")}];
    }
}

// ---- checks after every step

// Counted into `tally`, the quiet point's last pass.
// Every order reported never at the broker is reported so once, and is not at the broker;
// every declaration the edges sent and were told taken is at the broker or reported not sent,
// once; a client id sent again names at most one broker order.
inline Breaks Soak::sendEdgeChecks(const json& listing, Tally& tally) {
    Breaks out;
    scanSends();
    SendEdgeState& s = sendEdges();
    std::map<OrderKey, json> broker;
    for (const auto& o : listing["orders"]) broker[brokerKeyOf(o)] = o;
    for (const auto& n : s.notSentReports) {
        if (n.first.first != world_.processIndex) continue;
        tally.compared("order.not_sent_reported_once");
        bool atBroker = false;
        const auto keys = world_.picture.keysOfClientId.find(n.first.second);
        if (keys != world_.picture.keysOfClientId.end())
            for (const auto& k : keys->second) atBroker = atBroker || broker.count(k) > 0;
        if (n.second > 1 || atBroker)
            out.push_back({"order.not_sent_reported_once",
                           n.first.second + " reported not sent " + std::to_string(n.second) + " times" +
                               (atBroker ? ", and the broker holds it" : "")});
    }
    const std::string day = listing.value("trading_day", "");
    std::set<OrderKey> matched;  // unclaimed broker declarations matched to a send
    for (const auto& e : s.execSent) {
        if (e.first.first != world_.processIndex || e.second != day) {
            declarationAcross(listing, e.first, e.second, matched, tally, out);
            continue;
        }
        tally.compared("exercise.sent_at_broker_or_not_sent");
        bool atBroker = false;
        for (const auto& x : listing.value("exec_orders", json::array())) {
            const auto seen = world_.picture.execOrders.find(execKeyOf(x));
            atBroker = atBroker || (seen != world_.picture.execOrders.end() &&
                                    seen->second.value("client_exec_order_id", "") == e.first.second);
        }
        const auto n = s.execNotSentReports.find(e.first);
        const int notSent = n == s.execNotSentReports.end() ? 0 : n->second;
        if (atBroker == (notSent > 0) || notSent > 1)
            out.push_back({"exercise.sent_at_broker_or_not_sent",
                           e.first.second + (atBroker ? " at the broker" : " not at the broker") +
                               ", reported not sent " + std::to_string(notSent) + " times"});
    }
    const Breaks actions = actionChecks(listing, tally);
    out.insert(out.end(), actions.begin(), actions.end());
    for (const auto& r : s.resent) {
        if (r.second.day != day) {
            tally.skipped("send.one_broker_order_per_client_id", "another trading day");
            continue;
        }
        tally.compared("send.one_broker_order_per_client_id");
        std::set<OrderKey> keys = r.second.keys;
        const auto seen = world_.picture.keysOfClientId.find(r.first);
        if (seen != world_.picture.keysOfClientId.end()) keys.insert(seen->second.begin(), seen->second.end());
        std::set<OrderKey> otherIds;  // orders this process knows under another client id
        for (const auto& c : world_.picture.keysOfClientId)
            if (c.first != r.first) otherIds.insert(c.second.begin(), c.second.end());
        std::set<OrderKey> orders;
        for (const auto& b : broker) {
            const json& o = b.second;
            const bool same = o.value("instrument_id", "") == r.second.instrument &&
                              o.value("direction", "") == r.second.direction &&
                              o.value("offset", "") == r.second.offset &&
                              std::fabs(o.value("limit_price", 0.0) - r.second.price) < 1e-9 &&
                              o.value("volume", 0) == r.second.volume;
            if ((same && !otherIds.count(b.first)) || keys.count(b.first)) orders.insert(b.first);
        }
        if (orders.size() > 1)
            out.push_back({"send.one_broker_order_per_client_id",
                           r.first + " names " + std::to_string(orders.size()) + " broker orders"});
    }
    return out;
}

// A declaration told sent by an earlier process, or on an earlier day, against the broker's
// record of its day: under a key its process showed, or reported not sent; one killed before
// any report named it is looked for among the day's declarations no id claims (every soak
// declaration is one lot of the same option).
inline void Soak::declarationAcross(const json& listing, const std::pair<int, std::string>& sent,
                                    const std::string& sentDay, std::set<OrderKey>& matched, Tally& tally,
                                    Breaks& out) {
    const char* name = "exercise.sent_at_broker_or_not_sent";
    json rows = nullptr;
    if (sentDay == listing.value("trading_day", "")) rows = listing.value("exec_orders", json::array());
    for (const auto& e : listing.value("earlier_days", json::array()))
        if (e.value("trading_day", "") == sentDay) rows = e.value("exec_orders", json::array());
    if (rows.is_null()) return tally.skipped(name, "its day not settled at the front");
    const auto n = sendEdges().execNotSentReports.find(sent);
    if (n != sendEdges().execNotSentReports.end() && n->second > 0) return tally.compared(name);
    const auto shown = world_.execKeysShown.find(sent);
    if (shown != world_.execKeysShown.end() && !shown->second.empty()) {
        tally.compared(name);
        for (const auto& x : rows)
            if (shown->second.count(execKeyOf(x))) return;
        out.push_back({name, sent.second + " of process " + std::to_string(sent.first) + " was shown under " +
                                 keyText(*shown->second.begin()) + ", which the broker's " + sentDay +
                                 " does not hold, and never reported not sent"});
        return;
    }
    for (const auto& x : rows) {
        const OrderKey key = execKeyOf(x);
        if (world_.claimedExecKeys.count(key) || matched.count(key) || world_.otherSessions.count(std::get<1>(key)) ||
            x.value("instrument_id", "") != "m2605-C-3000" || x.value("action_type", "") != "EXEC")
            continue;
        matched.insert(key);
        return tally.compared(name);
    }
    tally.skipped(name, "killed before its call left (the broker holds none; nothing kept across a restart)");
}

// The broker's entry a cancel or withdrawal names: by exchange id, or by the client id this
// process showed it under; null when the broker lists none.
inline json Soak::actionTarget(const json& listing, const json& data, bool exec) const {
    const char* sysKey = exec ? "exec_order_sys_id" : "order_sys_id";
    const json& rows = listing.value(exec ? "exec_orders" : "orders", json::array());
    if (data.contains(sysKey) && data[sysKey].is_string()) {
        for (const auto& o : rows)
            if (trim(o.value(sysKey, "")) == trim(data[sysKey].get<std::string>()) &&
                o.value("exchange_id", "") == data.value("exchange_id", o.value("exchange_id", "")))
                return o;
        return nullptr;
    }
    std::set<OrderKey> keys;
    if (exec && data.contains("client_exec_order_id")) {
        for (const auto& e : world_.picture.execOrders)
            if (e.second.value("client_exec_order_id", "") == data.value("client_exec_order_id", ""))
                keys.insert(e.first);
    } else if (!exec && data.contains("client_order_id")) {
        const auto k = world_.picture.keysOfClientId.find(data.value("client_order_id", ""));
        if (k != world_.picture.keysOfClientId.end()) keys = k->second;
        // An AUTO parent's id cancels its legs (soak_refusal_edges.h).
        const std::set<OrderKey> legs = autoLegKeys(data.value("client_order_id", ""));
        keys.insert(legs.begin(), legs.end());
    }
    for (const auto& o : rows)
        if (keys.count(exec ? execKeyOf(o) : brokerKeyOf(o))) return o;
    return nullptr;
}

// The process that was serving when the transcript held `index` messages.
inline int Soak::processAt(std::size_t index) const {
    int process = 0;
    for (const auto& r : world_.sent) {
        if (r.logIndex > index) break;
        process = r.process;
    }
    return process;
}

// Every cancel and withdrawal answered as sent is at the broker (its order or declaration no
// longer works) or the client was told CANCEL_REJECTED of it after the request (the exchange
// refused it, or it never reached the broker); one that never reached the broker is reported
// so at most once per such request. A restarted process's requests are not followed.
inline Breaks Soak::actionChecks(const json& listing, Tally& tally) {
    Breaks out;
    SendEdgeState& s = sendEdges();
    for (; s.actionsScanned < world_.sent.size(); ++s.actionsScanned) {
        const World::Sent& r = world_.sent[s.actionsScanned];
        if (r.type == "order.cancel" || r.type == "exec_order.action")
            s.actions.push_back({r.reqId, r.type == "exec_order.action", r.data, r.process, r.logIndex});
    }
    std::vector<SendEdgeState::Action> open;
    for (auto& a : s.actions) {
        const std::string name =
            a.exec ? "withdrawal.sent_at_broker_or_reported" : "cancel.sent_at_broker_or_reported";
        if (a.process != world_.processIndex) {
            tally_.skipped(name, "a restarted process's request");
            continue;
        }
        const auto answer = s.actionAnswers.find(a.reqId);
        if (answer == s.actionAnswers.end()) {
            open.push_back(a);  // its one answer is the answers check's
            continue;
        }
        if (!answer->second) continue;  // refused: nothing went out
        const json target = actionTarget(listing, a.data, a.exec);
        if (target.is_null()) {
            tally_.skipped(name, "names nothing the broker lists");
            continue;
        }
        const OrderKey key = a.exec ? execKeyOf(target) : brokerKeyOf(target);
        if (!a.told) {
            ++s.toldSentActions[{a.process, a.exec, key}];
            // A parent's cancel is sent for each of its legs.
            for (const auto& leg : a.exec ? std::set<OrderKey>() : autoLegKeys(a.data.value("client_order_id", "")))
                if (leg != key) ++s.toldSentActions[{a.process, a.exec, leg}];
        }
        a.told = true;
        if (!target.value(a.exec ? "pending" : "working", false)) {
            tally_.compared(name);
            continue;
        }
        bool told = false;
        const auto reports = s.cancelRejections.find({a.exec, key});
        if (reports != s.cancelRejections.end())
            for (const auto& r : reports->second) told = told || r.first >= a.sentAt;
        if (told) {
            tally_.compared(name);
            continue;
        }
        tally.compared(name);
        out.push_back({name, std::string(a.exec ? "withdrawal " : "cancel ") + a.reqId + " " + a.data.dump() +
                                 " was answered sent; the broker still works " + target.dump() +
                                 " and the client was never told CANCEL_REJECTED"});
        open.push_back(a);
    }
    s.actions = open;
    for (const auto& r : s.cancelRejections) {
        int notSent = 0;
        for (const auto& report : r.second)
            notSent += report.second && processAt(report.first) == world_.processIndex ? 1 : 0;
        if (notSent == 0) continue;
        const std::string name = r.first.first ? "withdrawal.not_sent_reported_once" : "cancel.not_sent_reported_once";
        tally.compared(name);
        const auto told = s.toldSentActions.find({world_.processIndex, r.first.first, r.first.second});
        int sent = told == s.toldSentActions.end() ? 0 : told->second;
        // A replacement's cancel is the gateway's, on the client's behalf (its order may be an
        // earlier day's by now).
        std::vector<json> orders = listing.value("orders", json::array()).get<std::vector<json>>();
        for (const auto& day : listing.value("earlier_days", json::array()))
            for (const auto& o : day.value("orders", json::array())) orders.push_back(o);
        if (!r.first.first)
            for (const auto& o : orders)
                if (brokerKeyOf(o) == r.first.second)
                    for (const auto& rep : world_.picture.replaceOutcomes)
                        sent += rep.process == world_.processIndex &&
                                        trim(rep.originalSysId) == trim(o.value("order_sys_id", ""))
                                    ? 1
                                    : 0;
        if (notSent > sent)
            out.push_back({name, keyText(r.first.second) + " reported not at the broker " + std::to_string(notSent) +
                                     " times after " + std::to_string(sent) + " requests answered sent"});
    }
    return out;
}

}  // namespace soak
