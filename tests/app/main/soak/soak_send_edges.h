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
    const json ack = world_.ask("user.login", {{"site_id", "sim_main"},
                                               {"user_id", "demo01"},
                                               {"password", "demo123"}});
    if (ack["data"].value("success", false) != true)
        return fail({"login.completes", "user.login refused: " + ack.dump()});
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
        if ((!order && !exec) || text.find("INSERT_REJECTED") == std::string::npos) continue;
        const json m = json::parse(text, nullptr, false);
        if (m.is_discarded() || !m.contains("data")) continue;
        const json& d = m["data"];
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
    for (const auto& e : s.execSent) {
        if (e.first.first != world_.processIndex || e.second != day) {
            tally.skipped("exercise.sent_at_broker_or_not_sent", "an earlier process or day");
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

}  // namespace soak
