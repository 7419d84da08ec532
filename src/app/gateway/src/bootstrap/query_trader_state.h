#pragma once

// The query trader: the second, query-only trader session of the logged-in site.
//
// Owns: the adapter (both trader interfaces of one object), its generation, whether it
// reported logged in and whether the refresh query runs on it.
// Invariants: every install and every release moves the generation on, so callbacks and
// preparations of an earlier adapter stop acting; the adapter's only long-lived owner is
// `adapter` (callbacks hold its address, never a reference), so it is destroyed by whoever
// takes it out here: the release on the control thread.
// Lock order: queryTraderMutex is a leaf; never held with bootstrapMutex, and no broker call
// or wait happens under it.

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "gateway/gateway_service.h"

namespace gateway_detail {

struct QueryTraderState {
    mutable std::mutex queryTraderMutex;
    GatewayService::TradingAdapter adapter;  // empty when there is none
    std::uint64_t queryTraderGeneration = 0;
    bool queryTraderReady = false;          // reported logged in
    bool queryTraderQueryInFlight = false;  // the refresh query runs on it
};

}  // namespace gateway_detail

// One preparation, shared by the preparing thread and the callbacks: each promise is fulfilled
// once, by whichever side sets its flag first.
struct GatewayService::QueryTraderPrepareSync {
    std::promise<bool> connect;
    std::atomic<bool> connectDone{false};
    std::promise<bool> login;
    std::atomic<bool> loginDone{false};
    std::mutex loginErrorMutex;
    std::string loginError;

    void settleConnect(bool connected) {
        if (!connectDone.exchange(true)) connect.set_value(connected);
    }
    void loginSucceeded() {
        if (!loginDone.exchange(true)) login.set_value(true);
    }
    void loginFailed(const std::string& text) {
        if (loginDone.exchange(true)) return;
        {
            std::lock_guard<std::mutex> lock(loginErrorMutex);
            loginError = text;
        }
        login.set_value(false);
    }
    std::string loginErrorText() {
        std::lock_guard<std::mutex> lock(loginErrorMutex);
        return loginError;
    }
};
