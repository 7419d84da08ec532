// The control thread: session work and the client's broker-bound queries share one FIFO queue
// and run one at a time, so a client query never overtakes session work queued before it.

#include <exception>
#include <optional>

#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "common/thread_body.h"

void GatewayService::startControlThread() {
    std::lock_guard<std::mutex> lock(controlMutex);
    if (controlRunning) return;
    controlStopping = false;
    // Tasks posted before the start stay queued and run first.
    controlThread = std::thread([this] {
        gateway_detail::runThreadBody("GatewayService control thread",
                                      [this] { controlThreadMain(); });
    });
    controlRunning = true;
}

void GatewayService::stopControlThread() {
    {
        std::lock_guard<std::mutex> lock(controlMutex);
        if (!controlRunning) return;
        controlStopping = true;
    }
    controlCondition.notify_all();
    if (controlThread.joinable()) controlThread.join();

    std::deque<std::function<void()>> leftovers;
    {
        std::lock_guard<std::mutex> lock(controlMutex);
        controlRunning = false;
        leftovers.swap(controlQueue);
    }
    // Normally empty: posting is refused while stopping. Destroyed outside the lock because a
    // task's captures may post or log on destruction.
    leftovers.clear();
}

bool GatewayService::postControlTask(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(controlMutex);
        if (!controlStopping) {
            controlQueue.push_back(std::move(task));
            controlCondition.notify_one();
            return true;
        }
    }
    LOG_WARN("Dropping control task because control thread is stopping");
    return false;
}

bool GatewayService::postQueryTask(std::function<void()> task) {
    return postControlTask(std::move(task));
}

bool GatewayService::isOnControlThread() const {
    return controlThreadId.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void GatewayService::controlThreadMain() {
    controlThreadId.store(std::this_thread::get_id(), std::memory_order_release);
    LOG_INFO("GatewayService control thread started");
    // The refresh deadline last handed to expireInstrumentRefreshIfNeeded: a deadline is
    // checked once. A refresh the check leaves pending (its deadline still in the past) would
    // otherwise turn this loop into a busy spin.
    std::optional<std::chrono::steady_clock::time_point> checkedDeadline;
    for (;;) {
        // Read before every wait, so a task that sets or clears the deadline changes the next
        // wait. Read without controlMutex: the deadline lives under bootstrapMutex.
        auto deadline = instrumentRefreshDeadline();
        if (deadline && checkedDeadline && *deadline == *checkedDeadline) deadline.reset();

        std::function<void()> task;
        bool runTask = false;
        {
            std::unique_lock<std::mutex> lock(controlMutex);
            if (deadline) {
                while (!controlStopping && controlQueue.empty()) {
                    if (std::chrono::steady_clock::now() >= *deadline) break;
                    controlCondition.wait_until(lock, *deadline);
                }
            } else {
                controlCondition.wait(lock,
                                      [this] { return controlStopping || !controlQueue.empty(); });
            }
            if (!controlQueue.empty()) {
                task = std::move(controlQueue.front());
                controlQueue.pop_front();
                runTask = true;
            } else if (controlStopping) {
                break;
            }
            // Otherwise the refresh deadline has passed.
        }

        try {
            if (runTask) {
                if (task) task();
            } else {
                checkedDeadline = deadline;
                instrumentRefreshExpiryChecks.fetch_add(1, std::memory_order_relaxed);
                expireInstrumentRefreshIfNeeded();
            }
        } catch (const std::exception& e) {
            LOG_ERROR(std::string("Exception in GatewayService control task: ") + e.what());
        } catch (...) {
            LOG_ERROR("Exception in GatewayService control task: unknown exception");
        }
    }
    LOG_INFO("GatewayService control thread stopped");
    controlThreadId.store(std::thread::id(), std::memory_order_release);
}
