#pragma once

// Refusals that pass, answers before returns, a slow client and a full disk: an AUTO parent's
// cancel whose leg cancel fails at the call, is lost or refused (or comes during a login), a
// stop whose real order the API's flow control refuses, a request whose answers come before its
// call returns, a client that stops reading while ticks flow (or past the gateway's bound), and
// the data root full for a while. Each step checks what the broker's listing shows; the quiet
// point after it checks the rest.

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "ctp_user_api_datatype.h"
#include "soak_run.h"

namespace soak {

// What the run keeps for these steps: the data root's own small file system when it could
// mount one at the start (unmounted when the run ends), or why not.
struct RefusalEdgeState {
    std::string mountedAt;
    std::string noMount = "the run did not mount a file system of its own for the data root";
    ~RefusalEdgeState() {
        if (!mountedAt.empty()) ::umount2(mountedAt.c_str(), MNT_DETACH);
    }
};

inline RefusalEdgeState& Soak::refusalEdges() {
    if (!refusalEdges_) refusalEdges_ = std::make_shared<RefusalEdgeState>();
    return *refusalEdges_;
}

// Before the first start: the data root on a small tmpfs of its own, so that the full-disk step
// can fill it. Where that cannot be mounted (no root, no CAP_SYS_ADMIN, SOAK_NO_TMPFS set) the
// step counts as skipped with the reason.
inline void Soak::mountDataRoot() {
    RefusalEdgeState& st = refusalEdges();
    if (std::getenv("SOAK_NO_TMPFS")) {
        st.noMount = "SOAK_NO_TMPFS is set";
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(world_.dataRoot(), ec);
    if (::mount("tmpfs", world_.dataRoot().c_str(), "tmpfs", 0, "size=256m") != 0) {
        st.noMount = std::string("a tmpfs for the data root cannot be mounted here: ") + std::strerror(errno);
        return;
    }
    st.mountedAt = world_.dataRoot();
}

// ---- (a) an AUTO parent's cancel over a leg's failed, lost or refused cancel, or in a login

// The parent's legs the client was told of, with the last order.update of each.
inline std::vector<json> Soak::autoLegs(const std::string& parent) {
    std::vector<json> out;
    const auto p = world_.picture.autoParents.find(parent);
    if (p == world_.picture.autoParents.end()) return out;
    std::vector<json> items = p->second.value("close_items", json::array());
    items.push_back(p->second.value("open_item", json::object()));
    for (const auto& item : items) {
        const std::string cid = item.value("client_order_id", "");
        const auto last = world_.picture.lastOfClientId.find(cid);
        if (!cid.empty() && last != world_.picture.lastOfClientId.end()) out.push_back(last->second);
    }
    return out;
}

// The broker keys of the parent's legs the client was told of (none for another id).
inline std::set<OrderKey> Soak::autoLegKeys(const std::string& parent) const {
    std::set<OrderKey> out;
    const auto p = world_.picture.autoParents.find(parent);
    if (parent.empty() || p == world_.picture.autoParents.end()) return out;
    std::vector<json> items = p->second.value("close_items", json::array());
    items.push_back(p->second.value("open_item", json::object()));
    for (const auto& item : items) {
        const auto last = world_.picture.lastOfClientId.find(item.value("client_order_id", ""));
        if (last != world_.picture.lastOfClientId.end()) out.insert(orderKeyOf(last->second));
    }
    return out;
}

// The broker's order of a leg's last update, null when the listing has none.
inline json brokerOrderOf(const json& listing, const json& leg) {
    for (const auto& o : listing.value("orders", json::array()))
        if (orderKeyOf(o) == orderKeyOf(leg)) return o;
    return nullptr;
}

inline void Soak::autoCancelEdge() {
    const Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
    const std::string direction = roll(0, 1) ? "BUY" : "SELL";
    const std::string parent = newClientId() + "-auto";
    const int volume = roll(1, 3);
    const double price = priceAway(in, direction, false);
    static const char* faults[] = {"fail-call -2", "drop-after-queue", "reject-next-cancel", "during a login"};
    const int fault = roll(0, 3);
    detail(parent + " " + in.id + " " + direction + " " + std::to_string(volume) + "@" + std::to_string(price) +
           " " + faults[fault]);
    const json ack = world_.ask("order.new", {{"parent_client_order_id", parent},
                                              {"open_close_mode", roll(0, 1) ? "AUTO_TODAY_FIRST" : "AUTO_YESTERDAY_FIRST"},
                                              {"instrument_id", in.id},
                                              {"direction", direction},
                                              {"price", price},
                                              {"volume", volume}});
    if (ack["data"].value("success", false) != true) return idle("(refused " + ack["data"]["error"].dump() + ")");
    // Its legs at the broker, resting.
    std::vector<json> working;
    world_.absorbUntil(
        [&] {
            working.clear();
            const json listing = world_.listing();
            for (const auto& leg : autoLegs(parent)) {
                const json o = brokerOrderOf(listing, leg);
                if (o.is_object() && o.value("working", false)) working.push_back(leg);
            }
            const auto p = world_.picture.autoParents.find(parent);
            return !working.empty() && p != world_.picture.autoParents.end() &&
                   (p->second.value("status", "") == "OPENING" || p->second.value("status", "") == "CLOSING");
        },
        seconds(15));
    if (working.empty()) return idle("(no leg working)");
    detail(std::to_string(working.size()) + " leg(s) working");
    const std::size_t from = world_.log.size();
    json cancelAck;
    if (fault == 3) {
        // The cancel while the login's answers are held: the parent is kept over the logout.
        world_.ask("user.logout");
        world_.absorbUntil([&] { return world_.picture.status.value("trader_logged_in", true) == false; });
        world_.sim->holdNextAnswers(roll(0, 1) ? "ReqQryOrder" : "ReqQryInvestorPosition");
        loginReady(0, [&] {
            // Past the login gate, the session still loading.
            world_.absorbUntil([&] { return world_.picture.status.value("trader_logged_in", false); });
            cancelAck = world_.ask("order.cancel", {{"client_order_id", parent}});
            world_.sim->releaseHeld();
        });
        if (!breaks_.empty()) return;
    } else {
        if (fault == 0) world_.sim->failNextCall("ReqOrderAction", -2);
        if (fault == 1) world_.sim->dropAfterQueueNextCall("ReqOrderAction");
        if (fault == 2) world_.sim->rejectNextCancel("soak parent");
        cancelAck = world_.ask("order.cancel", {{"client_order_id", parent}});
    }
    detail("cancel " + (cancelAck["data"].value("success", false) ? std::string("taken")
                                                                  : cancelAck["data"]["error"].dump()));
    if (fault == 1) {
        // The loss comes after the call returned: the leg's word that its cancel never arrived
        // follows the gateway's own re-login.
        const bool told = world_.log.find(
            [&](const json& m) {
                return m["type"] == "order.update" &&
                       m["data"].value("status_msg", "").find("撤单未送达交易服务") != std::string::npos;
            },
            from, seconds(90)).has_value();
        world_.absorb();
        compared("cancel.not_sent_reported_once");
        if (!told) return fail({"cancel.not_sent_reported_once", parent + ": its leg's lost cancel was never reported"});
        sessionBack("a lost leg cancel", seconds(0));
    }
    if (!breaks_.empty()) return;
    if (fault < 3 && working.size() == 1) {
        // The one working leg's cancel failed, was lost or refused: no cancel stands, and the
        // leg still works at the broker.
        const char* name = "auto.cancel_fault_not_requested";
        const bool falseAgain = world_.absorbUntil(
            [&] {
                const auto p = world_.picture.autoParents.find(parent);
                return p != world_.picture.autoParents.end() && !p->second.value("cancel_requested", true);
            },
            seconds(30));
        compared(name);
        if (fault == 0 && cancelAck["data"].value("success", true))
            return fail({name, "a leg cancel the API refused answered " + cancelAck.dump()});
        if (!falseAgain)
            return fail({name, parent + " still shows cancel_requested after its only leg's cancel " +
                                   faults[fault] + ": " + world_.picture.autoParents[parent].dump()});
        compared("auto.cancel_fault_leg_works");
        const json o = brokerOrderOf(world_.listing(), working.front());
        const auto st = world_.picture.autoParents[parent].value("status", "");
        if (!o.is_object() || !o.value("working", false))
            detail("(the leg ended at the broker anyway)");
        else if (st == "CANCELED" || st == "COMPLETED" || st == "FAILED")
            return fail({"auto.cancel_fault_leg_works", parent + " ended " + st +
                                                             " while its leg still works at the broker"});
    }
    if (fault == 2 || fault == 0) {
        // The refusal (or the failed call) reached the client for its leg.
        compared("cancel.rejection_reported");
        if (fault == 2 && !world_.log.find(
                              [&](const json& m) {
                                  return m["type"] == "order.update" &&
                                         m["data"].value("order_submit_status", "") == "CANCEL_REJECTED";
                              },
                              from, seconds(10)))
            return fail({"cancel.rejection_reported", parent + ": no CANCEL_REJECTED of its leg"});
    }
    // The parent cancelled again (or the first went through): its legs end at the broker, and
    // the parent ends as its legs say.
    json again;
    for (int i = 0; i < 3; ++i) {
        awaitReady();
        if (!breaks_.empty()) return;
        again = world_.ask("order.cancel", {{"client_order_id", parent}});
        const std::string code = again["data"]["error"].is_object() ? again["data"]["error"].value("code", "") : "";
        if (code != "NOT_LOGGED_IN" && code != "TRADER_NOT_READY") break;
        world_.absorb(std::chrono::milliseconds(1000));
    }
    detail("again " + (again["data"].value("success", false) ? std::string("taken") : again["data"]["error"].dump()));
    const bool ended = world_.absorbUntil(
        [&] {
            const json listing = world_.listing();
            for (const auto& leg : autoLegs(parent)) {
                const json o = brokerOrderOf(listing, leg);
                if (o.is_object() && o.value("working", false)) return false;
            }
            const auto p = world_.picture.autoParents.find(parent);
            const std::string st = p == world_.picture.autoParents.end() ? "" : p->second.value("status", "");
            return st == "CANCELED" || st == "COMPLETED" || st == "FAILED";
        },
        seconds(30));
    compared("auto.cancel_ends_as_legs");
    const json listing = world_.listing();
    bool cancelledWithVolume = false, anyWorking = false;
    for (const auto& leg : autoLegs(parent)) {
        const json o = brokerOrderOf(listing, leg);
        if (!o.is_object()) continue;
        anyWorking = anyWorking || o.value("working", false);
        // The broker's "cancelled" status with volume left.
        if (o.value("order_status", "") == "5" && o.value("volume_remaining", 0) > 0) cancelledWithVolume = true;
    }
    const std::string st = world_.picture.autoParents[parent].value("status", "");
    if (!ended || anyWorking)
        return fail({"auto.cancel_ends_as_legs", parent + " after its cancel: " + st +
                                                     (anyWorking ? ", a leg still works at the broker" : "")});
    if (cancelledWithVolume && st != "CANCELED")
        return fail({"auto.cancel_ends_as_legs",
                     parent + " ended " + st + " though a leg's cancel took effect at the broker"});
    if (world_.picture.autoParents[parent].value("cancel_requested", false) && st != "CANCELED")
        return fail({"auto.cancel_ends_as_legs", parent + " ended " + st + " with cancel_requested true"});
}

// ---- (b) a stop's real order refused by the API's flow control


// The stop's word after a refusal armed for its real order: the refusal's text, an end, or its
// order taken by the exchange (the armed refusal went to another order).
inline bool refusalSettled(const json& d, const std::string& text) {
    const std::string st = d.value("status", "");
    return d.value("status_msg", "") == text || (st != "WAITING" && st != "TRIGGERING" && st != "TRIGGERED") ||
           (st == "TRIGGERED" && !trim(d.value("order_sys_id", "")).empty());
}
// Another stop's order on the same tick took the refusal: this one fired through.
inline bool firedThrough(const std::optional<json>& item) {
    return item && stopFired(*item) && !trim(item->value("order_sys_id", "")).empty();
}

// The broker's orders of the instrument (with `liveOnly`, those the exchange did not refuse at
// their insert).
inline std::set<OrderKey> brokerOrdersOn(const json& listing, const std::string& instrumentId, bool liveOnly) {
    std::set<OrderKey> keys;
    for (const auto& o : listing.value("orders", json::array()))
        if (o.value("instrument_id", "") == instrumentId && (!liveOnly || o.value("submit_status", "") != "4"))
            keys.insert(brokerKeyOf(o));
    return keys;
}

// The orders of the instrument the broker took since `before` that belong to the stop: those
// under a client id its updates named, and those no other client id owns (a refusal that passed
// sends an order the stop never names). Other stops on the instrument fire on the same moves.
// The stop's words are read from `since` (the step's start, when the stop was created).
inline int stopsNewBrokerOrders(const World& w, const json& listing, const std::string& instrumentId,
                                const std::set<OrderKey>& before, const std::string& stopId, std::size_t since,
                                bool liveOnly) {
    std::set<std::string> own;
    const auto& texts = w.log.texts();
    for (std::size_t i = since; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        if (text.find(stopId) == std::string::npos) continue;
        const json m = json::parse(text, nullptr, false);
        if (m.is_object() && m.value("type", "") == "conditional_order.update" &&
            m["data"].value("conditional_order_id", "") == stopId && !m["data"].value("client_order_id", "").empty())
            own.insert(m["data"].value("client_order_id", ""));
    }
    std::set<OrderKey> others;
    for (const auto& c : w.keysOfAnyClientId)
        if (!own.count(c.first)) others.insert(c.second.begin(), c.second.end());
    int n = 0;
    for (const auto& k : brokerOrdersOn(listing, instrumentId, liveOnly)) n += !before.count(k) && !others.count(k);
    return n;
}

inline void Soak::stopFlowRefused() {
    const std::size_t since = world_.log.size();
    Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
    const bool sell = roll(0, 1);
    const std::string id = placeStop(in, sell, "OPEN", roll(2, 3), -roll(3, 5));
    if (id.empty()) return idle("(stop refused)");
    const auto item = stopItem(id);
    if (!item || item->value("status", "") != "WAITING") return idle("(stop not waiting)");
    const int refusals = roll(1, 5);
    detail(id + " " + std::to_string(refusals) + " refusal(s)");
    const std::set<OrderKey> ordersBefore = brokerOrdersOn(world_.listing(), in.id, false);
    for (int i = 0; i < refusals; ++i) {
        world_.sim->failNextCall("ReqOrderInsert", roll(0, 1) ? -2 : -3);
        in.last = priceNear(*item, in.tick, true);
        const auto refused = tickUntil(
            id, in,
            [&](const json& d) { return refusalSettled(d, kStopFlowRefused); },
            seconds(15));
        compared("stop.flow_refusal_waits");
        const auto now = stopItem(id);
        const std::string st = now ? now->value("status", "") : "gone";
        if (firedThrough(now)) {
            tally_.skipped("stop.flow_refusal_waits", "the refusal went to another stop's order on the same tick");
            return detail("(fired through: the refusal went to another order)");
        }
        if (i == 4) {
            if (st != "REJECTED")
                return fail({"stop.flow_refusal_waits", id + " refused five times in a row is " + st});
            break;
        }
        if (!refused || st != "WAITING" || now->value("status_msg", "") != kStopFlowRefused ||
            !now->value("client_order_id", "").empty())
            return fail({"stop.flow_refusal_waits", id + " after a flow-control refusal: " +
                                                        (now ? now->dump() : std::string("gone"))});
        // The price leaves the trigger and comes back at least a second later.
        in.last = priceNear(*item, in.tick, false);
        world_.sim->setLastPrice(in.id, in.last);
        world_.absorb(std::chrono::milliseconds(1100));
    }
    if (refusals < 5) {
        in.last = priceNear(*item, in.tick, true);
        tickUntil(id, in, stopLeftFiring, seconds(15));
        const auto fired = stopItem(id);
        compared("stop.flow_refusal_fires_later");
        if (!fired || !stopFired(*fired))
            return fail({"stop.flow_refusal_fires_later", id + " crossed after its refusals: " +
                                                              (fired ? fired->dump() : std::string("gone"))});
    }
    // Never two orders at the broker for one stop: one when it fired, none when refused five times.
    const int expected = refusals < 5 ? 1 : 0;
    int added = 0;
    world_.absorbUntil(
        [&] {
            added = stopsNewBrokerOrders(world_, world_.listing(), in.id, ordersBefore, id, since, false);
            return added >= expected;
        },
        seconds(10));
    world_.absorb(std::chrono::milliseconds(300));
    added = stopsNewBrokerOrders(world_, world_.listing(), in.id, ordersBefore, id, since, false);
    compared("stop.flow_refusal_one_order");
    if (added != expected)
        fail({"stop.flow_refusal_one_order", id + " left " + std::to_string(added) + " order(s) at the broker after " +
                                                 std::to_string(refusals) + " flow-control refusal(s)"});
}

// A phase refusal after continuous trading was reported: the stop waits 3 s, then fires on a
// crossing; refused so again soon after, it holds until a report of continuous trading, and
// crossings meanwhile send nothing. The broker never has two live orders of the stop.
inline constexpr const char* kStopRepeatedHold = "非交易时段报单再次被拒，等待交易所报告连续交易后再触发";

inline void Soak::stopPhaseRefused() {
    const std::size_t since = world_.log.size();
    Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
    world_.sim->setInstrumentStatus(in.id, THOST_FTDC_IS_Continous);
    const std::string id = placeStop(in, roll(0, 1), "OPEN", roll(2, 3), -roll(3, 5));
    if (id.empty()) return idle("(stop refused)");
    const auto item = stopItem(id);
    if (!item || item->value("status", "") != "WAITING") return idle("(stop not waiting)");
    const bool twice = roll(0, 1);
    const bool atBroker = roll(0, 1);
    detail(id + (twice ? " refused twice" : " refused once") + (atBroker ? " by the broker" : " at the exchange"));
    const std::set<OrderKey> ordersBefore = brokerOrdersOn(world_.listing(), in.id, true);
    const auto refuse = [&](const char* text) {
        if (atBroker) world_.sim->failNextResponse("ReqOrderInsert", 15, "CTP:非交易时段");
        else world_.sim->rejectNextInsert("CTP:非交易时段");
        in.last = priceNear(*item, in.tick, true);
        tickUntil(id, in, [&](const json& d) { return refusalSettled(d, text); }, seconds(15));
        const auto now = stopItem(id);
        if (firedThrough(now)) {
            tally_.skipped("stop.refused_for_phase_waits", "the refusal went to another stop's order on the same tick");
            detail("(fired through: the refusal went to another order)");
            return false;
        }
        compared("stop.refused_for_phase_waits");
        if (!now || now->value("status", "") != "WAITING" || now->value("status_msg", "") != text ||
            !now->value("client_order_id", "").empty()) {
            fail({"stop.refused_for_phase_waits", id + " refused for the phase after continuous trading was reported: " +
                                                      (now ? now->dump() : std::string("gone")) + ", expected " + text});
            return false;
        }
        return true;
    };
    if (!refuse(kStopBriefHold)) return;
    // Past the 3 s hold.
    in.last = priceNear(*item, in.tick, false);
    world_.sim->setLastPrice(in.id, in.last);
    world_.absorb(std::chrono::milliseconds(3300));
    if (twice) {
        if (!refuse(kStopRepeatedHold)) return;
        // Crossings send nothing until the report.
        const std::size_t inserts = world_.sim->handledRequestCount("ReqOrderInsert");
        world_.absorb(std::chrono::milliseconds(3300));
        world_.sim->setLastPrice(in.id, in.last);
        world_.absorb(std::chrono::milliseconds(1000));
        compared("stop.refused_for_phase_waits");
        if (world_.sim->handledRequestCount("ReqOrderInsert") != inserts)
            return fail({"stop.refused_for_phase_waits", id + " refused twice for the phase sent again before a report"});
        world_.sim->setInstrumentStatus(in.id, THOST_FTDC_IS_Continous);
    }
    in.last = priceNear(*item, in.tick, true);
    tickUntil(id, in, stopLeftFiring, seconds(15));
    const auto fired = stopItem(id);
    compared("stop.phase_refusal_fires_later");
    if (!fired || !stopFired(*fired))
        return fail({"stop.phase_refusal_fires_later", id + " crossed once its hold ended: " +
                                                           (fired ? fired->dump() : std::string("gone"))});
    oneLiveStopOrder(id, in.id, ordersBefore, since, "stop.flow_refusal_one_order", "after its phase refusals");
}

// A fired stop's own orders at the broker since `since`: one live, waited for a while.
inline bool Soak::oneLiveStopOrder(const std::string& id, const std::string& instrumentId,
                                   const std::set<OrderKey>& before, std::size_t since, const char* invariant,
                                   const std::string& after) {
    int added = 0;
    const auto own = [&] { return stopsNewBrokerOrders(world_, world_.listing(), instrumentId, before, id, since, true); };
    world_.absorbUntil([&] { return (added = own()) >= 1; }, seconds(10));
    world_.absorb(std::chrono::milliseconds(300));
    added = own();
    compared(invariant);
    if (added == 1) return true;
    fail({invariant, id + " left " + std::to_string(added) + " live order(s) at the broker " + after});
    return false;
}

// ---- (c) an answer that comes before its call returns

inline void Soak::answerBeforeReturnStep() {
    struct Case {
        const char* request;
        void (Soak::*step)();
    };
    static const std::vector<Case> cases = {
        {"ReqOrderInsert", &Soak::openResting},
        {"ReqOrderInsert", &Soak::openCrossing},
        {"ReqOrderAction", &Soak::cancelWorking},
        {"ReqOrderAction", &Soak::replaceClose},
        {"ReqQryInvestorPosition", &Soak::queryPositions},
        {"ReqQryOrder", &Soak::queryOrders},
        {"ReqQryTrade", &Soak::queryTrades},
        {"ReqExecOrderInsert", &Soak::insertExercise},
        {"ReqExecOrderAction", &Soak::cancelExercise},
        {"ReqSettlementInfoConfirm", &Soak::moveDay},
        {"ReqFromBankToFutureByFuture", &Soak::depositEarly},
        {"ReqUserPasswordUpdate", &Soak::passwordEarly},
        {"ReqUserLogin", &Soak::relogin},
        {"ReqQryInvestorPositionDetail", &Soak::relogin},
    };
    const Case& c = any(cases);
    detail(c.request);
    if (c.step == &Soak::cancelWorking && workingOrders().empty()) openResting();
    if (!breaks_.empty()) return;
    const std::size_t before = world_.sim->handledRequestCount(c.request);
    if (!world_.sim->answerBeforeReturn(c.request)) return fail({"start", std::string("could not arm ") + c.request});
    (this->*c.step)();
    const bool taken = world_.sim->handledRequestCount(c.request) > before;
    detail(taken ? "(answered before its return)" : "(the call was not made)");
    if (taken) compared("request.answer_before_return");
}

inline void Soak::depositEarly() {
    if (!bankAccountsQueried()) return;
    clientTransfer("deposit", roll(1, 50) * 100.0, {});
}

// A password change (to the same password) whose verdict comes before its call returns: one
// verdict, taken.
inline void Soak::passwordEarly() {
    const std::size_t from = world_.log.size();
    const std::string reqId = "pw" + std::to_string(++world_.requestCount);
    world_.client.sendText(json({{"type", "user.change_password"},
                                 {"req_id", reqId},
                                 {"data", {{"user_id", "demo01"}, {"old_password", "demo123"}, {"new_password", "demo123"}}}})
                               .dump());
    auto isVerdict = [&](const json& m) { return m.value("type", "") == "user.change_password.ack"; };
    const auto verdict = world_.log.find(isVerdict, from, seconds(30));
    world_.absorb(std::chrono::milliseconds(800));
    compared("password.answered_once");
    if (!verdict) return fail({"password.answered_once", "no verdict of a change answered before its return"});
    int count = 0;
    for (std::size_t i = from; i < world_.log.size(); ++i)
        if (isVerdict(json::parse(world_.log.texts()[i]))) ++count;
    if (count != 1 || (*verdict)["data"].value("success", false) != true)
        fail({"password.answered_once", std::to_string(count) + " verdict(s) of a change answered before its return: " +
                                            verdict->dump()});
}

// ---- (d) a client that stops reading while ticks flow

// How many times the gateway's logs say it closed a client that did not read.
inline int slowClientsClosed(const std::string& dataRoot) {
    const std::string text = orvextest::logText(dataRoot + "/logs");
    int n = 0;
    for (auto at = text.find("Closing WebSocket client that does not read"); at != std::string::npos;
         at = text.find("Closing WebSocket client that does not read", at + 1))
        ++n;
    return n;
}

inline void Soak::slowClient() {
    MarketDataState& md = MarketDataSteps::state(*this);
    if (md.subscribed.empty()) subscribeMarket();
    if (!breaks_.empty() || md.subscribed.empty()) return idle("(nothing subscribed)");
    for (const auto& id : md.subscribed) world_.sim->setInstrumentStatus(id, THOST_FTDC_IS_Continous);
    const int closedBefore = slowClientsClosed(world_.dataRoot());
    const bool pastBound = roll(0, 2) == 0;
    const int rate = roll(20, 200);
    const int stallMs = roll(2000, 6000);
    detail(std::to_string(rate) + "/s, " + std::to_string(stallMs) + " ms unread" + (pastBound ? ", past the bound" : ""));
    world_.absorb();
    world_.sim->setTicksPerSecond(rate);
    // While it does not read, work goes on at the broker: a working order fills.
    const auto working = workingOrders();
    if (!working.empty() && roll(0, 1)) {
        const json o = any(working);
        world_.sim->fillResting(o["order_sys_id"], o.value("volume_remaining", 1));
    }
    bool closed = false;
    if (pastBound) {
        // Each echoed answer is as long as its 100 KB type: enough unread passes the 16 MiB bound.
        const std::string longType(100 * 1024, 'z');
        for (int i = 0; i < 600 && (i % 20 != 0 || slowClientsClosed(world_.dataRoot()) == closedBefore); ++i)
            if (!world_.client.sendText(R"({"type":")" + longType + R"(","req_id":"slow)" + std::to_string(i) + R"("})"))
                break;
        closed = testutil::waitFor([&] { return slowClientsClosed(world_.dataRoot()) > closedBefore; }, seconds(20));
        detail(closed ? "(closed)" : "(never closed)");
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
    }
    world_.sim->setTicksPerSecond(0);
    for (const auto& id : MarketDataSteps::all(*this))
        world_.sim->setLastPrice(id, MarketDataSteps::priceOf(*this, id).last);
    if (pastBound) {
        compared("client.slow_closed_4001");
        if (!closed) return fail({"client.slow_closed_4001", "the gateway never closed a client past its bound"});
        // Reading again: what the sockets held, then the close with its code (or just the end).
        world_.client.waitClosed(seconds(10));
        if (world_.client.closeCode() != 4001 && world_.client.closeCode() != 0)
            return fail({"client.slow_closed_4001", "closed with code " + std::to_string(world_.client.closeCode())});
        world_.client.close();
        compared("client.reconnects");
        if (!testutil::waitFor(
                [&] { return world_.client.connect(world_.port, "/?token=" + world_.token) == 101; }, seconds(15)))
            return fail({"client.reconnects", "a fresh connection after the 4001 close was not served"});
        world_.picture.status = json::object();
        sessionBack("slow client closed", seconds(0));
        if (!breaks_.empty()) return;
        // The events the close dropped are asked again: orders, trades, positions, stops; the
        // client's subscriptions sent again.
        queryOrders();
        queryTrades();
        queryPositions();
        stopSnapshot();
        if (!md.subscribed.empty()) {
            std::vector<std::string> symbols(md.subscribed.begin(), md.subscribed.end());
            world_.ask("md.subscribe", {{"symbols", symbols}});
        }
        MarketDataSteps::probeTicks(*this, "a fresh connection after a 4001 close");
        return;
    }
    // The connection stays; the client's newest tick of each instrument catches up with the
    // front's last price once it reads again (ticks may have merged).
    std::map<std::string, double> last;
    const bool caughtUp = world_.absorbUntil(
        [&] {
            last.clear();
            const auto& texts = world_.log.texts();
            for (std::size_t i = texts.size(); i-- > 0 && last.size() < md.subscribed.size();) {
                if (texts[i].find("\"md.tick\"") == std::string::npos) continue;
                const json d = json::parse(texts[i])["data"];
                if (md.subscribed.count(d.value("instrument_id", "")))
                    last.emplace(d.value("instrument_id", ""), d.value("last_price", 0.0));
            }
            for (const auto& id : md.subscribed)
                if (!last.count(id) || std::fabs(last[id] - MarketDataSteps::priceOf(*this, id).last) > 1e-6)
                    return false;
            return true;
        },
        seconds(30));
    compared("client.slow_catches_up");
    if (slowClientsClosed(world_.dataRoot()) != closedBefore)
        return fail({"client.slow_catches_up", "a client that read again within the bound was closed"});
    if (!caughtUp) {
        std::string seen;
        for (const auto& id : md.subscribed)
            seen += " " + id + " shown " + (last.count(id) ? std::to_string(last[id]) : std::string("-")) +
                    " front " + std::to_string(MarketDataSteps::priceOf(*this, id).last);
        return fail({"client.slow_catches_up", "the client's newest ticks after it read again:" + seen});
    }
}

// ---- (e) the data root full for a while

inline bool fillUp(const std::string& path) {
    struct statvfs fs {};
    if (::statvfs(std::filesystem::path(path).parent_path().c_str(), &fs) != 0) return false;
    const unsigned long long free = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (unsigned long long written = 0; written < free && out; written += block.size()) out.write(block.data(), block.size());
    out.close();
    return true;
}

inline void Soak::fullDisk() {
    RefusalEdgeState& st = refusalEdges();
    if (st.mountedAt.empty()) {
        tally_.skipped("disk.full_no_stop_armed", st.noMount);
        return idle("(" + st.noMount + ")");
    }
    const std::string filler = world_.dataRoot() + "/soak-filler";
    if (!fillUp(filler)) return idle("(could not fill the data root)");
    detail("data root full");
    const std::size_t from = world_.log.size();
    // A create cannot be kept: refused; the status shows the stops cannot be saved.
    const Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
    const std::string id = placeStop(in, roll(0, 1), "OPEN", roll(4, 8), 2);
    compared("disk.full_create_refused");
    if (!id.empty()) {
        std::filesystem::remove(filler);
        return fail({"disk.full_create_refused", id + " created while the data root was full"});
    }
    // A logout and login while full: the armed stops are stopped, never shown armed.
    if (roll(0, 1)) {
        detail("relogin while full");
        relogin();
        if (!breaks_.empty()) return (void)std::filesystem::remove(filler);
    }
    const bool degraded = world_.absorbUntil(
        [&] { return world_.picture.status.value("persistence_readiness", "") == "DEGRADED"; }, seconds(10));
    compared("disk.full_status_shown");
    if (!degraded) {
        std::filesystem::remove(filler);
        return fail({"disk.full_status_shown", "the data root full, the status shows " +
                                                   world_.picture.status.value("persistence_readiness", "") + " " +
                                                   world_.picture.status.value("persistence_error", "")});
    }
    // After a login while full, no stop shows armed: the login's read stops them, unsaved.
    if (stopsUnsavedSince(from)) {
        compared("disk.full_no_stop_armed");
        for (const auto& item : stopSnapshot().value("items", json::array()))
            if (item.value("status", "") == "WAITING" && item.value("enabled", false)) {
                std::filesystem::remove(filler);
                return fail({"disk.full_no_stop_armed", "shown armed while its file cannot be saved: " + item.dump()});
            }
    }
    // Space back: the first stop request saves again and the status is ready.
    std::filesystem::remove(filler);
    const std::string again = placeStop(in, roll(0, 1), "OPEN", roll(4, 8), 2);
    compared("disk.works_again");
    if (again.empty()) return fail({"disk.works_again", "a stop create refused once space was back"});
    if (!world_.absorbUntil(
            [&] { return world_.picture.status.value("persistence_readiness", "") == "READY"; }, seconds(10)))
        return fail({"disk.works_again", "the status never READY again once space was back: " +
                                             world_.picture.status.value("persistence_error", "")});
}

// Whether a save of the stops failed since `from` (a login while full stops the armed ones).
inline bool Soak::stopsUnsavedSince(std::size_t from) {
    for (std::size_t i = from; i < world_.log.size(); ++i)
        if (world_.log.texts()[i].find("\"type\":\"bootstrap.complete\"") != std::string::npos) return true;
    return false;
}

}  // namespace soak
