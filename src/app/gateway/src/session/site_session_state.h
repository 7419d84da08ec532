#pragma once

// The login worker, the trader reconnect recovery and the trading-day cache of the current
// site session.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace gateway_detail {

struct LoginWorkerState {
    // loginWorkerMutex guards `cancel`; the condition variable is notified on a cancel and
    // when the trader front connects. `thread` is touched by the control thread only (the
    // login task and the release), or inline when that thread does not run.
    std::mutex loginWorkerMutex;
    std::condition_variable loginWorkerCondition;
    bool cancel = false;
    std::thread thread;
    // Guarded by the site mutex, read with the site-session state: the worker has seen the
    // trader front and makes its login calls, so a drop while the state is still
    // LoginRequested ends the login. Cleared by every new login.
    bool inLoginCalls = false;

    // How long the worker waits for the trader front, in steps of `waitStep`, and how long a
    // logout waits for the trader's answer. Tests shorten them.
    std::chrono::milliseconds traderConnectTimeout{10000};
    std::chrono::milliseconds waitStep{100};
    std::chrono::milliseconds logoutWait{3000};
};

enum class TdReconnectRecoveryState : int { None = 0, Pending = 1, Claimed = 2 };

struct ReconnectRecoveryState {
    std::mutex reconnectRecoveryMutex;
    TdReconnectRecoveryState state = TdReconnectRecoveryState::None;
    std::uint64_t epoch = 0;  // every reset and every invalidation moves it on
    bool retryQueued = false;
    // A trader disconnect of the Active session was handled and no logged-in report has come
    // since: the next one is the vendor API's re-login. Other logged-in reports of an Active
    // session (settlement confirmation, readiness) are not logins.
    bool reloginAwaited = false;
    // Set while an invalidation runs; retries are not scheduled meanwhile.
    std::atomic<bool> invalidating{false};
};

struct TradingDayCache {
    std::mutex tradingDayMutex;
    std::string tradingDay;  // empty while no session has logged in
};

}  // namespace gateway_detail
