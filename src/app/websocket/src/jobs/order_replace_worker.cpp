// The order-replace timeout worker: once a cycle it forgets expired outcomes and gives up on
// tasks past their deadline ("RECOVERY_REQUIRED", nothing re-sent).

#include "infra/logger.h"
#include "server/log_sources.h"
#include "jobs/order_replace_tracker.h"

namespace {
constexpr const char* kTimeoutText = "撤单终态确认超时，未自动重报";
}  // namespace

void OrderReplaceTracker::startOrderReplaceTimeoutWorker() {
    std::lock_guard<std::mutex> threadLock(workerThreadMutex);
    // A joinable thread means a worker is still held, so a second start changes nothing. Only the
    // join in stop makes room for a new one.
    if (orderReplaceTimeoutThread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(orderReplaceMutex);
        // Cleared before the thread exists: a flag left set by an earlier stop would end the new
        // worker at its first wait.
        orderReplaceStopRequested = false;
    }
    orderReplaceTimeoutThread = std::thread([this] { orderReplaceTimeoutWorkerMain(); });
}

void OrderReplaceTracker::stopOrderReplaceTimeoutWorker() {
    std::lock_guard<std::mutex> threadLock(workerThreadMutex);
    {
        std::lock_guard<std::mutex> lock(orderReplaceMutex);
        // Set under the mutex the worker waits with, so the worker cannot test the flag, miss the
        // notify and sleep out the cycle.
        orderReplaceStopRequested = true;
    }
    orderReplaceCv.notify_all();
    if (orderReplaceTimeoutThread.joinable()) orderReplaceTimeoutThread.join();
}

bool OrderReplaceTracker::timeoutWorkerRunning() const {
    std::lock_guard<std::mutex> threadLock(workerThreadMutex);
    return orderReplaceTimeoutThread.joinable();
}

void OrderReplaceTracker::orderReplaceTimeoutWorkerMain() {
    LOG_INFO_AS(kServerLogSource, "WebSocket order replace timeout worker started");
    for (;;) {
        TaskList expired;
        {
            std::unique_lock<std::mutex> lock(orderReplaceMutex);
            // A registration wakes the worker; it finishes its cycle all the same.
            const Clock::time_point end = Clock::now() + timing.workerCycle;
            orderReplaceCv.wait_until(lock, end, [this] { return orderReplaceStopRequested; });
            if (orderReplaceStopRequested) break;
            expireOnce(Clock::now(), expired);
        }
        // The mutex is released by now, as remembering an outcome takes it again. The expired
        // tasks have already left the map, so no other path can end them too.
        finishAll(expired, recoveryOutcome(kTimeoutText, false));
    }
    LOG_INFO_AS(kServerLogSource, "WebSocket order replace timeout worker stopped");
}

// Under orderReplaceMutex.
void OrderReplaceTracker::expireOnce(Clock::time_point now, TaskList& expired) {
    for (auto it = orderReplaceResults.begin(); it != orderReplaceResults.end();) {
        it = now >= it->second.expires_at ? orderReplaceResults.erase(it) : std::next(it);
    }
    for (auto it = orderReplaceTasks.begin(); it != orderReplaceTasks.end();) {
        // A deadline that falls just after one pass is noticed at the next, so with the default
        // 250 ms cycle a task is taken out up to about 250 ms late.
        if (now >= it->second.deadline) {
            expired.push_back(std::move(it->second));
            it = orderReplaceTasks.erase(it);
        } else {
            ++it;
        }
    }
    if (!expired.empty()) pruneSnapshots();
}
