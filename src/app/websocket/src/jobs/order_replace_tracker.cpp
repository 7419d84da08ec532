// Order-replace tracking: the snapshots of the orders, the tasks' progress on order, error and
// position events, the lost session, the remembered outcomes and the "order.replace.update"
// messages.

#include "jobs/order_replace_tracker.h"

#include <algorithm>
#include <climits>
#include <nlohmann/json.hpp>

#include "events/event_messages.h"
#include "infra/logger.h"
#include "server/log_sources.h"

namespace gt = gateway::types;
namespace pt = ports::trading;

namespace {

constexpr const char* kRecoveryRequired = "RECOVERY_REQUIRED";
constexpr const char* kCancelRejectedText = "目标订单撤单被拒绝";
constexpr const char* kOriginalFilledText = "所有目标订单已无剩余数量";
constexpr const char* kNoRefreshText = "撤单已确认，但持仓刷新未建立，未自动重报";
constexpr const char* kSessionLostText = "交易会话已断开，未自动重报";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The key an order has before the exchange gives it a broker id.
std::string keyWithoutSysId(const gt::OrderUpdateEvent& order) {
    // The ref is joined with exchange, front and session, so equal refs from two sessions stay
    // apart: exchange EX, front 1, session 7 and ref 12 give "ref:EX:1:7:12".
    if (!order.order_ref.empty()) {
        return "ref:" + order.exchange_id + ":" + std::to_string(order.front_id) + ":" +
               std::to_string(order.session_id) + ":" + order.order_ref;
    }
    if (!order.client_order_id.empty()) return "client:" + order.client_order_id;
    // An empty key means the order cannot be identified; storeSnapshot then stores nothing and
    // advanceOrder stops.
    return std::string();
}

// Whether snapshot `s` is the order an update without broker id reports.
bool sameOrder(const gt::OrderUpdateEvent& update, const gt::OrderUpdateEvent& s) {
    // Same precedence as keyWithoutSysId: if the update has a ref, the ref decides alone, and the
    // client id is not tried after a mismatch.
    if (!update.order_ref.empty()) {
        return s.order_ref == update.order_ref && s.exchange_id == update.exchange_id &&
               s.front_id == update.front_id && s.session_id == update.session_id;
    }
    if (!update.client_order_id.empty()) {
        return s.client_order_id == update.client_order_id &&
               s.exchange_id == update.exchange_id && s.instrument_id == update.instrument_id;
    }
    return false;
}

// Whether a refused order action names snapshot `s`. A broker id of blanks names nothing.
bool actionNames(const gt::ErrorEvent::OrderActionDetail& d, const gt::OrderUpdateEvent& s) {
    const std::string sysId = OrderReplaceTracker::trimCtpIdentifier(d.order_sys_id);
    // Tests the untrimmed id, so an id made only of blanks ends here with no match instead of
    // falling through to the client id or the ref.
    if (!d.order_sys_id.empty()) {
        return !sysId.empty() && OrderReplaceTracker::trimCtpIdentifier(s.order_sys_id) == sysId &&
               s.exchange_id == d.exchange_id;
    }
    if (!d.client_order_id.empty()) return s.client_order_id == d.client_order_id;
    if (!d.order_ref.empty()) {
        // A front or session of 0 in the detail matches any snapshot value; a nonzero one must be
        // equal.
        return s.order_ref == d.order_ref && (d.front_id == 0 || d.front_id == s.front_id) &&
               (d.session_id == 0 || d.session_id == s.session_id);
    }
    return false;
}

}  // namespace

// These texts go out as the "phase" of the update message, and refusedOutcome also uses them as
// the error code, so changing one changes what clients receive.
const char* orderReplacePhaseText(OrderReplacePhase phase) {
    switch (phase) {
        case OrderReplacePhase::CANCEL_REQUESTED: return "CANCEL_REQUESTED";
        case OrderReplacePhase::ACK_REJECTED: return "ACK_REJECTED";
        case OrderReplacePhase::CANCEL_REJECTED: return "CANCEL_REJECTED";
        case OrderReplacePhase::ORIGINAL_FILLED: return "ORIGINAL_FILLED";
        case OrderReplacePhase::RECOVERY_REQUIRED: return "RECOVERY_REQUIRED";
        case OrderReplacePhase::SUBMITTED: return "SUBMITTED";
        case OrderReplacePhase::REPLACEMENT_NOT_SENT: return "REPLACEMENT_NOT_SENT";
    }
    // Reached only by a value outside the listed phases.
    return "RECOVERY_REQUIRED";
}

OrderReplaceTracker::OrderReplaceTracker(Hooks hooks_, Timing timing_)
    : hooks(std::move(hooks_)), timing(timing_) {}

// The destructor body runs before the members are destroyed, so the stop call comes while the
// mutex and the maps still exist.
OrderReplaceTracker::~OrderReplaceTracker() { stopOrderReplaceTimeoutWorker(); }

// Results already stored keep the expiry they were given; a new resultMemory counts only for those
// stored afterwards.
void OrderReplaceTracker::setTiming(const Timing& t) {
    std::lock_guard<std::mutex> lock(orderReplaceMutex);
    timing = t;
}

// Blanks inside the text stay; text made only of blanks becomes empty, which callers treat as no
// id.
std::string OrderReplaceTracker::trimCtpIdentifier(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Prefers the broker id, then the ref, then the client id. Trimming makes padded and unpadded ids
// share a key: exchange EX with "  42" or "42" gives "sys:EX:42".
std::string OrderReplaceTracker::orderSnapshotKey(const gt::OrderUpdateEvent& order) {
    const std::string sysId = trimCtpIdentifier(order.order_sys_id);
    if (!sysId.empty()) return "sys:" + order.exchange_id + ":" + sysId;
    return keyWithoutSysId(order);
}

// ---- Outcomes ----------------------------------------------------------------------------

OrderReplaceResultRecord OrderReplaceTracker::makeRecord(
    const OrderReplaceTask& task, OrderReplacePhase phase, bool accepted,
    const std::string& errorCode, const std::string& errorMessage,
    const std::string& submitEvidence, const std::string& recoveryState) {
    // The expiry is left open here, because storeResult sets it when the record is stored.
    OrderReplaceResultRecord record;
    record.req_id = task.req_id;
    record.client_order_id = task.replacement.client_order_id;
    record.phase = phase;
    record.accepted = accepted;
    record.error_code = errorCode;
    record.error_message = errorMessage;
    record.submit_evidence = submitEvidence;
    record.recovery_state = recoveryState;
    return record;
}

void OrderReplaceTracker::storeResult(const std::string& replaceIntentId,
                                      OrderReplaceResultRecord record) {
    // Takes the mutex itself, and a std::mutex cannot be locked twice by one thread, so callers
    // must have released it. That is why the event methods collect tasks under the lock and finish
    // them afterwards.
    std::lock_guard<std::mutex> lock(orderReplaceMutex);
    record.expires_at = Clock::now() + timing.resultMemory;
    // A later result for the same intent id replaces the earlier one.
    orderReplaceResults[replaceIntentId] = std::move(record);
}

// Stores the outcome without broadcasting it, unlike finish.
void OrderReplaceTracker::rememberOrderReplaceResult(const OrderReplaceTask& task,
                                                     OrderReplacePhase phase, bool accepted,
                                                     const std::string& errorCode,
                                                     const std::string& errorMessage,
                                                     const std::string& submitEvidence,
                                                     const std::string& recoveryState) {
    storeResult(task.replace_intent_id, makeRecord(task, phase, accepted, errorCode, errorMessage,
                                                   submitEvidence, recoveryState));
}

std::string OrderReplaceTracker::updateMessage(const std::string& replaceIntentId,
                                               const OrderReplaceResultRecord& record,
                                               bool withEvidence, bool withRecoveryState) {
    nlohmann::json d = nlohmann::json::object();
    d["replace_intent_id"] = replaceIntentId;
    d["phase"] = orderReplacePhaseText(record.phase);
    d["accepted"] = record.accepted;
    d["client_order_id"] = record.client_order_id;
    // An accepted outcome carries an explicit null error, so the field is present either way.
    if (record.accepted) {
        d["error"] = nullptr;
    } else {
        d["error"] = {{"code", record.error_code}, {"message", record.error_message}};
    }
    // Left out entirely unless asked for, so a client can tell a missing field from an empty one.
    if (withEvidence) d["submit_evidence"] = record.submit_evidence;
    if (withRecoveryState) d["recovery_state"] = record.recovery_state;
    return ws_events::frameMessage("order.replace.update", record.req_id, std::move(d));
}

// Stores the record before broadcasting, so a client that reacts to the message at once can
// already be answered from it. Must be called without the mutex, both for storeResult and so that
// the broadcast does not run under the lock.
void OrderReplaceTracker::finish(const OrderReplaceTask& task, const Outcome& outcome) {
    OrderReplaceResultRecord record =
        makeRecord(task, outcome.phase, outcome.accepted, outcome.code, outcome.message,
                   outcome.submitEvidence, outcome.recoveryState);
    // An id reported by the send hook takes precedence over the one in the replacement request.
    if (!outcome.clientOrderId.empty()) record.client_order_id = outcome.clientOrderId;
    // Passed as a copy, since the message below is still built from this record.
    storeResult(task.replace_intent_id, record);
    LOG_INFO_AS(kServerLogSource, "Order replace " + task.replace_intent_id + " ended " +
                                      orderReplacePhaseText(outcome.phase));
    std::string text;
    // Catching here also lets finishAll go on to the remaining tasks when one message cannot be
    // built.
    try {
        text = updateMessage(task.replace_intent_id, record, outcome.showEvidence,
                             outcome.showRecoveryState);
    } catch (const std::exception& e) {
        // Remembered all the same: a repeat of the request is answered from the record.
        LOG_ERROR_AS(kServerLogSource, std::string("Dropped order.replace.update: ") + e.what());
        return;
    }
    if (hooks.broadcast) hooks.broadcast(text);
}

void OrderReplaceTracker::finishAll(const TaskList& tasks, const Outcome& outcome) {
    for (const OrderReplaceTask& task : tasks) finish(task, outcome);
}

OrderReplaceTracker::Outcome OrderReplaceTracker::refusedOutcome(OrderReplacePhase phase,
                                                                 const std::string& message) {
    Outcome o;
    o.phase = phase;
    // The error code repeats the phase, so a rejected cancel has the code "CANCEL_REJECTED".
    o.code = orderReplacePhaseText(phase);
    o.message = message;
    return o;
}

// The recovery state is recorded in either case; the flag only decides whether the broadcast shows
// it.
OrderReplaceTracker::Outcome OrderReplaceTracker::recoveryOutcome(const char* message,
                                                                  bool showRecoveryState) {
    Outcome o = refusedOutcome(OrderReplacePhase::RECOVERY_REQUIRED, message);
    o.recoveryState = kRecoveryRequired;
    o.showRecoveryState = showRecoveryState;
    return o;
}

// ---- Order events --------------------------------------------------------------------------

std::string OrderReplaceTracker::recordOrderSnapshot(const gt::OrderUpdateEvent& order) {
    std::lock_guard<std::mutex> lock(orderReplaceMutex);
    return storeSnapshot(order);
}

// The caller holds the mutex. A report with a broker id absorbs entries under the order's earlier
// keys, and one without looks for an entry that already has the id, so one order does not end up
// under two keys.
std::string OrderReplaceTracker::storeSnapshot(const gt::OrderUpdateEvent& order) {
    std::string key = orderSnapshotKey(order);
    std::string twinSysId;
    if (!trimCtpIdentifier(order.order_sys_id).empty()) {
        rekeyStaleSnapshots(order, key);
    } else {
        const std::string twin = findKeyedTwin(order, twinSysId);
        if (!twin.empty()) key = twin;
    }
    if (key.empty()) return key;
    gt::OrderUpdateEvent& stored = orderSnapshots[key];
    stored = order;
    // The assignment replaced the whole snapshot, broker id included. Without putting the id back,
    // findKeyedTwin would not recognise this entry at the next report without one.
    if (!twinSysId.empty()) stored.order_sys_id = twinSysId;
    return key;
}

// The null key makes advanceOrder store the snapshot itself, under the same lock as the progress
// of the tasks.
void OrderReplaceTracker::advanceOrderReplaceTasks(const gt::OrderUpdateEvent& order) {
    advanceOrder(order, nullptr);
}

void OrderReplaceTracker::advanceRecordedOrder(const gt::OrderUpdateEvent& order,
                                               const std::string& key) {
    advanceOrder(order, &key);
}

// Keys change only on this thread, so a key recorded before the "order.update" still names the
// order's snapshot after it.
void OrderReplaceTracker::advanceOrder(const gt::OrderUpdateEvent& order,
                                       const std::string* recordedKey) {
    // The lists are filled under the lock and reported after it, because finish locks the same
    // mutex.
    TaskList rejected;
    // A cancel that never reached the broker is no refusal: the order's own notice says so.
    std::string rejectedText = kCancelRejectedText;
    if (order.gateway_notice) rejectedText = std::string("目标订单") + order.status_msg;
    TaskList filled;
    TaskList unrefreshed;
    {
        std::lock_guard<std::mutex> lock(orderReplaceMutex);
        const std::string key = recordedKey ? *recordedKey : storeSnapshot(order);
        if (key.empty()) return;
        // Before an order is final, only a rejected cancel ends its tasks; other reports just
        // refresh the snapshot. A final report takes the other branch even if it also says the
        // cancel was rejected, so the remaining volume decides.
        if (!order.order_terminal) {
            if (order.order_submit_status == pt::OrderSubmitStatus::CANCEL_REJECTED) {
                rejected = takeTasksTargeting(key);
            }
        } else {
            reevaluateOnFinal(key, order.close_order_refresh_revision, filled, unrefreshed);
            // Comes after the tasks are judged, so the targets of tasks that just ended can be
            // dropped in the same pass.
            pruneSnapshots();
        }
    }
    finishAll(rejected, refusedOutcome(OrderReplacePhase::CANCEL_REJECTED, rejectedText));
    finishAll(filled, refusedOutcome(OrderReplacePhase::ORIGINAL_FILLED, kOriginalFilledText));
    finishAll(unrefreshed, recoveryOutcome(kNoRefreshText, true));
}

// The order now carries its broker id: what was stored under its earlier keys goes, and the
// tasks that targeted those keys follow it to the new one.
void OrderReplaceTracker::rekeyStaleSnapshots(const gt::OrderUpdateEvent& order,
                                              const std::string& key) {
    // The client key is listed separately because keyWithoutSysId returns the ref key when there
    // is a ref, while the order may first have been stored by client id alone.
    const std::string stale[2] = {
        keyWithoutSysId(order),
        order.client_order_id.empty() ? std::string() : "client:" + order.client_order_id};
    for (const std::string& old : stale) {
        if (old.empty() || old == key) continue;
        // storeSnapshot writes the entry under the new key right after this and under the same
        // lock, so no other holder of the lock sees a moved target without its snapshot.
        orderSnapshots.erase(old);
        for (auto& entry : orderReplaceTasks) {
            // The new key is added only where an old one was removed, so tasks that target other
            // orders are untouched.
            if (entry.second.target_keys.erase(old) != 0) entry.second.target_keys.insert(key);
        }
    }
}

// A later report without broker id lands on the snapshot of the same order that has one.
std::string OrderReplaceTracker::findKeyedTwin(const gt::OrderUpdateEvent& order,
                                               std::string& orderSysId) const {
    if (order.order_ref.empty() && order.client_order_id.empty()) return std::string();
    // A scan over all snapshots, since the update's own key has a different form from the "sys:"
    // key being looked for.
    for (const auto& entry : orderSnapshots) {
        const gt::OrderUpdateEvent& s = entry.second;
        if (sameOrder(order, s) && !trimCtpIdentifier(s.order_sys_id).empty()) {
            orderSysId = s.order_sys_id;
            return entry.first;
        }
    }
    return std::string();
}

// The caller holds the mutex. Moving a task out and erasing it in one step means a later event
// cannot find it and finish it again.
OrderReplaceTracker::TaskList OrderReplaceTracker::takeTasksTargeting(const std::string& key) {
    TaskList taken;
    for (auto it = orderReplaceTasks.begin(); it != orderReplaceTasks.end();) {
        if (it->second.target_keys.count(key) != 0) {
            taken.push_back(std::move(it->second));
            it = orderReplaceTasks.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

// A final report may complete any task, not only those that target the order.
void OrderReplaceTracker::reevaluateOnFinal(const std::string& key, std::uint64_t revision,
                                            TaskList& filled, TaskList& unrefreshed) {
    for (auto it = orderReplaceTasks.begin(); it != orderReplaceTasks.end();) {
        OrderReplaceTask& task = it->second;
        if (task.target_keys.count(key) != 0) {
            // Keeps the highest revision seen among the targets: if one order reports 5 and
            // another 8, the replacement waits for refresh 8, whichever came first.
            task.close_order_refresh_revision =
                std::max(task.close_order_refresh_revision, revision);
        }
        bool allFinal = true;
        std::int64_t remaining = 0;
        for (const std::string& target : task.target_keys) {
            // A target without a snapshot counts as not final, so the task keeps waiting.
            const auto s = orderSnapshots.find(target);
            if (s == orderSnapshots.end() || !s->second.order_terminal) {
                allFinal = false;
                break;
            }
            // A negative remainder counts as 0 and cannot reduce what other targets left. The
            // 64-bit sum leaves room for many 32-bit volumes.
            remaining += std::max<std::int32_t>(s->second.volume_remaining, 0);
        }
        if (!allFinal) {
            ++it;
            continue;
        }
        // The replacement volume is a 32-bit field, so the sum is capped before the cast.
        remaining = std::min<std::int64_t>(remaining, INT32_MAX);
        std::int64_t toSend = task.replacement.volume;
        // Automatic selection resends what is left: remainders of 3 and 2 give 5. A requested
        // volume of 4 stays 4 against the same remainder, but becomes 0 when nothing is left,
        // which ends the task as filled.
        if (task.auto_select || remaining == 0) {
            task.replacement.volume = static_cast<std::int32_t>(remaining);
            toSend = remaining;
        }
        // Only marks the task; submitPositionReadyOrderReplaceTasks sends it once the position
        // refresh arrives. Revision 0 means no refresh was announced, so waiting would have no end
        // and the task goes to unrefreshed.
        if (toSend >= 1 && task.close_order_refresh_revision != 0) {
            task.ready = true;
            ++it;
            continue;
        }
        (toSend < 1 ? filled : unrefreshed).push_back(std::move(task));
        it = orderReplaceTasks.erase(it);
    }
}

// Final orders no task targets any more are forgotten. Few snapshots are final at a time, so
// each is checked against the tasks instead of collecting every target first.
void OrderReplaceTracker::pruneSnapshots() {
    const auto targeted = [this](const std::string& key) {
        for (const auto& entry : orderReplaceTasks) {
            if (entry.second.target_keys.count(key) != 0) return true;
        }
        return false;
    };
    for (auto it = orderSnapshots.begin(); it != orderSnapshots.end();) {
        // Orders still open are kept even when no task targets them, since a later request may
        // need them.
        if (it->second.order_terminal && !targeted(it->first)) {
            it = orderSnapshots.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- Error events --------------------------------------------------------------------------

void OrderReplaceTracker::advanceOrderReplaceTasks(const gt::ErrorEvent& error) {
    // Other error contexts, and errors without the action detail, cannot be tied to an order and
    // leave the tasks alone.
    if (error.context != "ErrRtnOrderAction" && error.context != "OrderAction") return;
    if (!error.has_order_action_detail) return;
    const gt::ErrorEvent::OrderActionDetail& detail = error.order_action_detail;
    TaskList taken;
    {
        std::lock_guard<std::mutex> lock(orderReplaceMutex);
        for (auto it = orderReplaceTasks.begin(); it != orderReplaceTasks.end();) {
            bool named = false;
            for (const std::string& target : it->second.target_keys) {
                const auto s = orderSnapshots.find(target);
                // Tasks hold only keys, so the identifiers are compared through the snapshot; a
                // target without one cannot be matched.
                if (s != orderSnapshots.end() && actionNames(detail, s->second)) {
                    named = true;
                    break;
                }
            }
            // One refused target ends the whole task, even if its other orders were cancelled.
            if (named) {
                taken.push_back(std::move(it->second));
                it = orderReplaceTasks.erase(it);
            } else {
                ++it;
            }
        }
    }
    finishAll(taken, refusedOutcome(OrderReplacePhase::CANCEL_REJECTED,
                                    std::string(kCancelRejectedText) + ": " + error.message));
}

// ---- Position refresh: the replacement goes out --------------------------------------------

void OrderReplaceTracker::submitPositionReadyOrderReplaceTasks(std::uint64_t revision) {
    TaskList ready;
    {
        std::lock_guard<std::mutex> lock(orderReplaceMutex);
        for (auto it = orderReplaceTasks.begin(); it != orderReplaceTasks.end();) {
            const OrderReplaceTask& task = it->second;
            // A task waiting for revision 7 goes out at 7 or 8 but not at 6. Later refreshes count
            // too, so a skipped revision does not strand it.
            if (task.ready && task.close_order_refresh_revision >= 1 &&
                task.close_order_refresh_revision <= revision) {
                ready.push_back(std::move(it->second));
                // Taken out of the map before sending, so another refresh arriving during the send
                // cannot submit the same replacement twice.
                it = orderReplaceTasks.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (OrderReplaceTask& task : ready) {
        gt::OrderSubmissionResult result;
        std::string error;
        std::string clientOrderId;
        // Starts as a failure, so a missing send hook ends in REPLACEMENT_NOT_SENT.
        int rc = -1;
        // The send runs without the lock, and an exception counts as a failed send, so the other
        // ready tasks still get their turn.
        try {
            if (hooks.sendOrder) rc = hooks.sendOrder(task.replacement, &error, &clientOrderId, &result);
        } catch (const std::exception& e) {
            rc = -1;
            error = e.what();
        }
        Outcome outcome;
        outcome.submitEvidence = result.submit_evidence;
        outcome.recoveryState = result.recovery_state;
        outcome.showEvidence = outcome.showRecoveryState = true;
        outcome.clientOrderId = clientOrderId;
        // Both are needed: a return code of 0 alone does not count as submitted unless the result
        // also says accepted.
        if (rc == 0 && result.accepted) {
            outcome.phase = OrderReplacePhase::SUBMITTED;
            outcome.accepted = true;
        } else if (result.error_code == "FREEZE_UNCERTAIN" &&
                   result.submit_evidence == "NOT_ATTEMPTED") {
            // Refused before any broker call: waits for a later refresh or its deadline. A task
            // registered meanwhile under the same id stays.
            std::lock_guard<std::mutex> lock(orderReplaceMutex);
            // The task goes back still marked ready and with its revision unchanged, so a later
            // call with the same or a higher revision tries again. Nothing is stored or broadcast
            // for this attempt.
            orderReplaceTasks.emplace(task.replace_intent_id, std::move(task));
            continue;
        } else {
            outcome.phase = OrderReplacePhase::REPLACEMENT_NOT_SENT;
            // The result's own code and text come first; the fallbacks cover a send that failed
            // without filling them in, such as one that threw.
            outcome.code = result.error_code.empty() ? "REPLACEMENT_NOT_SENT" : result.error_code;
            outcome.message = result.error_message.empty() ? error : result.error_message;
        }
        finish(task, outcome);
    }
}

// ---- Lost session --------------------------------------------------------------------------

std::vector<OrderReplaceTask> OrderReplaceTracker::takeTasksForSessionLoss() {
    // Empties tasks and snapshots under one lock, so no event finds one without the other.
    // Remembered results stay, so earlier outcomes can still be looked up.
    TaskList taken;
    std::lock_guard<std::mutex> lock(orderReplaceMutex);
    // Reserving first means a failed allocation is raised before any task has been moved out of
    // the map.
    taken.reserve(orderReplaceTasks.size());
    for (auto& entry : orderReplaceTasks) taken.push_back(std::move(entry.second));
    orderReplaceTasks.clear();
    orderSnapshots.clear();
    return taken;
}

// Takes the list from takeTasksForSessionLoss. It is a separate step that must run without the
// mutex, because each task is stored and broadcast through finish.
void OrderReplaceTracker::reportSessionLoss(const std::vector<OrderReplaceTask>& tasks) {
    finishAll(tasks, recoveryOutcome(kSessionLostText, true));
}

// ---- Views ---------------------------------------------------------------------------------

std::size_t OrderReplaceTracker::taskCount() const {
    std::lock_guard<std::mutex> lock(orderReplaceMutex);
    return orderReplaceTasks.size();
}

std::size_t OrderReplaceTracker::snapshotCount() const {
    std::lock_guard<std::mutex> lock(orderReplaceMutex);
    return orderSnapshots.size();
}

// Returns a copy, which stays valid after the lock is released even if the task is finished
// meanwhile.
std::optional<OrderReplaceTask> OrderReplaceTracker::task(const std::string& id) const {
    std::lock_guard<std::mutex> lock(orderReplaceMutex);
    const auto it = orderReplaceTasks.find(id);
    if (it == orderReplaceTasks.end()) return std::nullopt;
    return it->second;
}

// Does not compare expires_at with the clock, so a record past its expiry is returned for as long
// as it is still in the map.
std::optional<OrderReplaceResultRecord> OrderReplaceTracker::result(const std::string& id) const {
    std::lock_guard<std::mutex> lock(orderReplaceMutex);
    const auto it = orderReplaceResults.find(id);
    if (it == orderReplaceResults.end()) return std::nullopt;
    return it->second;
}

// The key must have the form orderSnapshotKey builds. Once an order has its broker id, its earlier
// "ref:" or "client:" key no longer finds it.
std::optional<gt::OrderUpdateEvent> OrderReplaceTracker::snapshot(const std::string& key) const {
    std::lock_guard<std::mutex> lock(orderReplaceMutex);
    const auto it = orderSnapshots.find(key);
    if (it == orderSnapshots.end()) return std::nullopt;
    return it->second;
}
