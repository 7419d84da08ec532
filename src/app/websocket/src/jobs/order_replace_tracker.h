#pragma once

// Order replacement: cancel working close orders, wait until each is final and the position has
// been refreshed after the cancels, then send one replacement close order. The tracker owns the
// tasks in progress (at most one per replace_intent_id), the remembered outcomes (answering a
// repeated request for a while without doing anything again), the latest snapshot of every
// tracked order (the source of cancel targets) and the timeout worker that gives up on a task.
//
// Entry points and their threads:
//   handleOrderReplace                      io thread (the "order.replace" request)
//   recordOrderSnapshot                     event dispatch thread, before the "order.update"
//   advanceRecordedOrder                    event dispatch thread, after it
//   advanceOrderReplaceTasks (order/error)  event dispatch thread, from the serialisers
//   submitPositionReadyOrderReplaceTasks    event dispatch thread, last position row
//   takeTasksForSessionLoss + report...     event dispatch thread, lost session
//   orderReplaceTimeoutWorkerMain           the timeout worker
//
// Invariants:
// - A task ends exactly once: it leaves orderReplaceTasks under orderReplaceMutex before
//   anything is remembered, sent or reported for it; whoever finds it gone does nothing more.
// - An outcome is remembered before its "order.replace.update" is broadcast, so a message lost
//   on the way is still answered when the client repeats the request.
// - orderReplaceMutex guards the three maps and the stop flag only. It is never held across a
//   hook (gateway call, broadcast) or rememberOrderReplaceResult (which takes it itself). The
//   server's login-identity mutex is taken before it; the connection-set mutex never under it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "gateway/types_events.h"
#include "gateway/types_orders.h"
#include "gateway/types_requests.h"

enum class OrderReplacePhase : int {
    CANCEL_REQUESTED,      // ack only: the cancels went out, the task waits
    ACK_REJECTED,          // remembered by the request: a cancel was not sent
    CANCEL_REJECTED,       // the broker refused the cancel of a target
    ORIGINAL_FILLED,       // the targets are final and nothing remains to replace
    RECOVERY_REQUIRED,     // given up: no refresh revision, time-out or session lost
    SUBMITTED,             // the replacement was handed to the broker
    REPLACEMENT_NOT_SENT,  // the replacement send was refused or failed
};
const char* orderReplacePhaseText(OrderReplacePhase phase);

// One cancel-then-new in progress.
struct OrderReplaceTask {
    std::string replace_intent_id;
    std::string req_id;                // of the request that started it; every update carries it
    std::set<std::string> target_keys;  // snapshot keys being cancelled; never empty
    gateway::types::NewOrderRequest replacement;
    bool auto_select = false;  // the replacement volume follows the targets' remaining volume
    bool ready = false;        // every target final and a refresh revision known
    std::uint64_t close_order_refresh_revision = 0;  // highest seen on a target's final update
    std::chrono::steady_clock::time_point deadline;
};

// The remembered outcome of one replace_intent_id.
struct OrderReplaceResultRecord {
    std::string req_id;
    std::string client_order_id;
    OrderReplacePhase phase = OrderReplacePhase::RECOVERY_REQUIRED;
    bool accepted = false;
    std::string error_code;
    std::string error_message;
    std::string submit_evidence;
    std::string recovery_state;
    std::chrono::steady_clock::time_point expires_at;
};

// How long a task may wait, how long an outcome answers repeats, how often the worker looks;
// tests lower them.
struct OrderReplaceTiming {
    std::chrono::milliseconds taskDeadline{15000};
    std::chrono::milliseconds resultMemory{600000};
    std::chrono::milliseconds workerCycle{250};
};

class OrderReplaceTracker {
  public:
    struct Hooks {
        // GatewayService::sendOrder: 0 when handed to the broker.
        std::function<int(const gateway::types::NewOrderRequest&, std::string* error,
                          std::string* clientOrderId, gateway::types::OrderSubmissionResult*)>
            sendOrder;
        // GatewayService::cancelOrder: 0 when handed to the broker.
        std::function<int(const gateway::types::CancelOrderRequest&, std::string* error)>
            cancelOrder;
        // GatewayService::submissionGateRejectCode: 0 while the gate is open.
        std::function<int(std::string* code, std::string* message)> submissionGateRejectCode;
        // WebSocketServer::broadcastMessage in the logged mode.
        std::function<void(const std::string&)> broadcast;
    };

    using Timing = OrderReplaceTiming;

    explicit OrderReplaceTracker(Hooks hooks, Timing timing = Timing());
    // Stops and joins the worker.
    ~OrderReplaceTracker();
    OrderReplaceTracker(const OrderReplaceTracker&) = delete;
    OrderReplaceTracker& operator=(const OrderReplaceTracker&) = delete;

    // Takes effect for tasks registered and outcomes remembered from now on, and for the next
    // worker started.
    void setTiming(const Timing& timing);

    // Without leading and trailing space, tab, line feed and carriage return.
    static std::string trimCtpIdentifier(const std::string& text);
    // "sys:<exchange>:<trimmed sys id>", else "ref:<exchange>:<front>:<session>:<ref>", else
    // "client:<client order id>", else "" (not tracked).
    static std::string orderSnapshotKey(const gateway::types::OrderUpdateEvent& order);

    // The "order.replace" request (whole envelope); returns the "order.replace.ack" text.
    std::string handleOrderReplace(const nlohmann::json& request, const std::string& reqId);

    // Stores the outcome of the task's replace_intent_id for the result memory, replacing an
    // earlier one. The caller must not hold orderReplaceMutex.
    void rememberOrderReplaceResult(const OrderReplaceTask& task, OrderReplacePhase phase,
                                    bool accepted, const std::string& errorCode,
                                    const std::string& errorMessage,
                                    const std::string& submitEvidence,
                                    const std::string& recoveryState);

    // Every order event, before its "order.update" goes out: a client that replaces the order
    // as soon as it is shown working finds it among the targets. Returns the snapshot's key
    // (empty when the report has none) for advanceRecordedOrder.
    std::string recordOrderSnapshot(const gateway::types::OrderUpdateEvent& order);
    // The recorded event's tasks, after its "order.update" went out.
    void advanceRecordedOrder(const gateway::types::OrderUpdateEvent& order, const std::string& key);
    // Both at once, for an order event no client is shown.
    void advanceOrderReplaceTasks(const gateway::types::OrderUpdateEvent& order);
    // Every error event, before its "error" message goes out; only order-action errors count.
    void advanceOrderReplaceTasks(const gateway::types::ErrorEvent& error);
    // The last row of a close-order position refresh with this revision: sends the ready
    // tasks whose revision it covers.
    void submitPositionReadyOrderReplaceTasks(std::uint64_t revision);

    // The session is lost: every task is taken out and every snapshot dropped (the remembered
    // outcomes stay). The caller reports the tasks with reportSessionLoss after releasing its
    // own locks.
    std::vector<OrderReplaceTask> takeTasksForSessionLoss();
    void reportSessionLoss(const std::vector<OrderReplaceTask>& tasks);

    // The timeout worker: one thread, started after stop only.
    void startOrderReplaceTimeoutWorker();
    // Wakes the worker at once and joins it; expiries are not processed on the way out.
    void stopOrderReplaceTimeoutWorker();
    bool timeoutWorkerRunning() const;

    // Views for tests and the benchmark.
    std::size_t taskCount() const;
    std::size_t snapshotCount() const;
    std::optional<OrderReplaceTask> task(const std::string& replaceIntentId) const;
    std::optional<OrderReplaceResultRecord> result(const std::string& replaceIntentId) const;
    std::optional<gateway::types::OrderUpdateEvent> snapshot(const std::string& key) const;

  private:
    using Clock = std::chrono::steady_clock;
    using TaskList = std::vector<OrderReplaceTask>;

    // How one task ended: remembered, then broadcast. The record keeps both texts; the
    // message shows them only where its phase does.
    struct Outcome {
        OrderReplacePhase phase = OrderReplacePhase::RECOVERY_REQUIRED;
        bool accepted = false;
        std::string code;
        std::string message;
        std::string submitEvidence;
        std::string recoveryState;
        bool showEvidence = false;
        bool showRecoveryState = false;
        std::string clientOrderId;  // "" for the replacement's own
    };
    static Outcome refusedOutcome(OrderReplacePhase phase, const std::string& message);
    // Given up once the cancels were confirmed or never were: nothing was re-sent.
    static Outcome recoveryOutcome(const char* message, bool showRecoveryState);
    void finish(const OrderReplaceTask& task, const Outcome& outcome);
    void finishAll(const TaskList& tasks, const Outcome& outcome);
    static OrderReplaceResultRecord makeRecord(const OrderReplaceTask& task,
                                               OrderReplacePhase phase, bool accepted,
                                               const std::string& errorCode,
                                               const std::string& errorMessage,
                                               const std::string& submitEvidence,
                                               const std::string& recoveryState);
    void storeResult(const std::string& replaceIntentId, OrderReplaceResultRecord record);
    // The "order.replace.update" text for a record; the two flags add its submit evidence and
    // its recovery state to the data.
    static std::string updateMessage(const std::string& replaceIntentId,
                                     const OrderReplaceResultRecord& record, bool withEvidence,
                                     bool withRecoveryState);

    // Stores the report when `recordedKey` is null, then advances its tasks.
    void advanceOrder(const gateway::types::OrderUpdateEvent& order, const std::string* recordedKey);

    // Under orderReplaceMutex.
    // Stores the report as its order's snapshot; returns the key, empty when it has none.
    std::string storeSnapshot(const gateway::types::OrderUpdateEvent& order);
    void rekeyStaleSnapshots(const gateway::types::OrderUpdateEvent& order, const std::string& key);
    std::string findKeyedTwin(const gateway::types::OrderUpdateEvent& order,
                              std::string& orderSysId) const;
    TaskList takeTasksTargeting(const std::string& key);
    void reevaluateOnFinal(const std::string& key, std::uint64_t revision, TaskList& filled,
                           TaskList& unrefreshed);
    void pruneSnapshots();

    // The request's steps (order_replace_request.cpp).
    struct Request;
    static std::optional<std::string> readRequest(const nlohmann::json& request, Request& r);
    static std::optional<std::string> readTargetChoice(const nlohmann::json& request, Request& r);
    std::optional<std::string> replayRemembered(const Request& r);
    bool registerTask(const Request& r, const std::set<std::string>& targets);
    std::set<std::string> selectTargets(const Request& r);
    std::string sendCancels(const Request& r, const std::set<std::string>& targets);
    std::string cancelFailed(const Request& r, const std::string& text, unsigned sent);

    void orderReplaceTimeoutWorkerMain();
    void expireOnce(Clock::time_point now, TaskList& expired);

    const Hooks hooks;

    mutable std::mutex orderReplaceMutex;  // guards the maps below, the stop flag and timing
    std::condition_variable orderReplaceCv;
    bool orderReplaceStopRequested = false;
    std::unordered_map<std::string, OrderReplaceTask> orderReplaceTasks;
    std::unordered_map<std::string, OrderReplaceResultRecord> orderReplaceResults;
    std::unordered_map<std::string, gateway::types::OrderUpdateEvent> orderSnapshots;
    Timing timing;

    mutable std::mutex workerThreadMutex;  // serialises start and stop; taken before orderReplaceMutex
    std::thread orderReplaceTimeoutThread;
};
