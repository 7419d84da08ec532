// Idle logout: when the trader is logged in and no client has been connected for the idle
// timeout, the broker session is logged out.

#include "infra/logger.h"
#include "server/log_sources.h"
#include "server/server_impl.h"

// Both flags are reset before the thread exists, so a start after a stop neither exits at once nor
// inherits an old schedule.
void WebSocketServer::startIdleLogoutWatchdog() {
    {
        std::lock_guard<std::mutex> lock(idleMutex);
        idleStopRequested.store(false);
        idleLogoutArmed.store(false);
    }
    idleThread = std::thread([this] { idleWatchdogMain(); });
}

// The stop flag changes under the mutex, so the notification cannot fall between the watchdog's
// test of it and its wait. The lock is released before the join because the thread needs it to
// wake up and return.
void WebSocketServer::stopIdleLogoutWatchdog() {
    {
        std::lock_guard<std::mutex> lock(idleMutex);
        idleStopRequested.store(true);
        idleLogoutArmed.store(false);
    }
    idleCondition.notify_all();
    if (idleThread.joinable()) idleThread.join();
}

// The first schedule wins: calling again while armed leaves the deadline alone, so repeated calls
// cannot put the logout off.
void WebSocketServer::scheduleIdleLogout() {
    std::unique_lock<std::mutex> lock(idleMutex);
    if (idleStopRequested.load()) return;
    if (idleLogoutArmed.load()) {
        lock.unlock();
        LOG_INFO_AS(kServerLogSource,
                    "CTP idle logout already scheduled; keeping original deadline");
        return;
    }
    idleLogoutArmed.store(true);
    idleLogoutDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(idleLogoutSeconds);
    lock.unlock();
    idleCondition.notify_all();
    LOG_INFO_AS(kServerLogSource, "No WebSocket clients connected; CTP logout scheduled after " +
                                      std::to_string(idleLogoutSeconds) + "s idle timeout");
}

void WebSocketServer::cancelIdleLogout() {
    std::unique_lock<std::mutex> lock(idleMutex);
    if (!idleLogoutArmed.load()) return;
    idleLogoutArmed.store(false);
    lock.unlock();
    idleCondition.notify_all();
    LOG_INFO_AS(kServerLogSource, "WebSocket client connected; pending idle CTP logout cancelled");
}

// An exception leaves the inner loop, and unwinding frees its lock; the loop is then entered
// afresh unless a stop was requested, so one error does not end the watchdog.
void WebSocketServer::idleWatchdogMain() {
    for (;;) {
        try {
            idleWatchdogLoop();
            return;
        } catch (const std::exception& e) {
            LOG_ERROR_AS(kServerLogSource, std::string("Idle logout watchdog error: ") + e.what());
        } catch (...) {
            LOG_ERROR_AS(kServerLogSource, "Idle logout watchdog error: unknown exception");
        }
        if (idleStopRequested.load()) return;
    }
}

void WebSocketServer::idleWatchdogLoop() {
    std::unique_lock<std::mutex> lock(idleMutex);
    for (;;) {
        if (idleStopRequested.load()) return;
        if (!idleLogoutArmed.load()) {
            idleCondition.wait(lock);
            continue;
        }
        // The copy reveals a cancel followed by a new schedule during one wait, when the armed
        // flag alone looks unchanged. With a 60 s timeout, arming at 0, cancelling at 20 and
        // arming again at 30 turns deadline 60 into 90, and the wait starts over.
        const auto deadline = idleLogoutDeadline;
        bool rearmed = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (idleStopRequested.load()) return;
            if (!idleLogoutArmed.load() || idleLogoutDeadline != deadline) {
                rearmed = true;
                break;
            }
            idleCondition.wait_until(lock, deadline);
        }
        if (rearmed) continue;
        if (idleStopRequested.load()) return;
        // Repeated because the wait can end past the deadline, which leaves the inner loop without
        // running its own tests.
        if (!idleLogoutArmed.load() || idleLogoutDeadline != deadline) continue;

        // Disarmed before the logout, so each schedule fires at most once and a new one can be set
        // meanwhile. Unlocking next keeps schedule, cancel and stop from blocking on the gateway
        // call.
        idleLogoutArmed.store(false);
        lock.unlock();
        if (gateway && traderLoggedIn.load(std::memory_order_acquire)) {
            std::string error;
            // Stays -1 if the call throws, which leads to the failure log.
            int rc = -1;
            try {
                rc = impl->logoutGateway(&error);
            } catch (const std::exception& e) {
                error = e.what();
            } catch (...) {
                error = "unknown exception";
            }
            if (rc == 0) {
                LOG_INFO_AS(kServerLogSource,
                            "CTP logout request sent after WebSocket idle timeout");
            } else {
                LOG_ERROR_AS(kServerLogSource,
                             "Failed to logout CTP after WebSocket idle timeout: " + error);
            }
        }
        lock.lock();
    }
}
