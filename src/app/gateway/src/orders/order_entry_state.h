#pragma once

// The order entry's books that live with the service: the close reservation ledger, the
// per-account migration gate, and the submission and intent registries of the site, account
// and trading day being traded.
//
// Lock order: a position-key guard before the ledger and the gate; registryMutex, then the
// order-map mutex (order_identity_state.h); the ledger, the gate and the registries take their
// own mutexes inside each call. coverageMutex and callsMutex are leaves.
//
// The pair belongs to the trading day, not to the broker session: a logout keeps it (and the
// identity maps) for the next login of the same site, account and day, whose order references
// start again; only another scope starts empty.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "orders/close_freeze_migration.h"
#include "orders/kept_login_returns.h"
#include "orders/latest_order_reports.h"
#include "orders/login_order_hold.h"
#include "orders/close_reservation_ledger.h"
#include "orders/intent_registry.h"
#include "orders/position_key_guard.h"
#include "orders/submission_registry.h"
#include "orders/unanswered_cancels.h"

namespace gateway_detail {

struct OrderEntryState {
    close_freeze::CloseReservationLedger closeReservations{true};
    close_freeze::CloseFreezeMigrationGate migrationGate;
    // One guard per position key, held around every change of the close-freeze books for one
    // report; no broker call while a thread holds one.
    close_freeze::PositionKeyGuardRegistry positionKeyGuards;

    // registryMutex: the pair and its scope are looked up, built and replaced together.
    std::mutex registryMutex;
    std::shared_ptr<close_freeze::SubmissionRegistry> submissions;
    std::shared_ptr<close_freeze::IntentRegistry> intents;
    std::string scope;  // site "|" account "|" trading day of the pair; empty without one

    std::shared_ptr<close_freeze::SubmissionRegistry> currentSubmissions() {
        std::lock_guard<std::mutex> lock(registryMutex);
        return submissions;
    }

    // coverageMutex: what the last recovery orders query can vouch for. The registry's sequence
    // when that query went out, for the task that sent it: a record last written before it was
    // either listed by the answer or is not at the broker.
    std::mutex coverageMutex;
    std::uint64_t coverageTask = 0;
    std::weak_ptr<close_freeze::SubmissionRegistry> coverageRegistry;
    std::uint64_t coverageMark = 0;

    // callsMutex: client order ids whose sendOrder is inside its broker call (with a count, for
    // a replay racing the first send). A recovery never settles an order whose call runs.
    std::mutex callsMutex;
    std::map<std::string, int> callsInFlight;

    // The login's replay of the day's order returns, kept from the client.
    LoginOrderHold loginOrderHold;
    KeptLoginReturns<gateway::types::OrderUpdateEvent> keptLoginReturns;
    // The newest live return of each order, for query rows older than it.
    LatestOrderReports latestOrderReports;
    // Cancels the broker API took that the broker has not answered yet.
    UnansweredCancels unansweredCancels;
};

// Registers one client order id's broker call for the length of a scope.
class SubmissionCallInFlight {
  public:
    SubmissionCallInFlight(OrderEntryState& state, std::string clientOrderId)
        : state_(state), id_(std::move(clientOrderId)) {
        std::lock_guard<std::mutex> lock(state_.callsMutex);
        ++state_.callsInFlight[id_];
    }
    ~SubmissionCallInFlight() {
        std::lock_guard<std::mutex> lock(state_.callsMutex);
        const auto it = state_.callsInFlight.find(id_);
        if (it != state_.callsInFlight.end() && --it->second <= 0) state_.callsInFlight.erase(it);
    }
    SubmissionCallInFlight(const SubmissionCallInFlight&) = delete;
    SubmissionCallInFlight& operator=(const SubmissionCallInFlight&) = delete;

  private:
    OrderEntryState& state_;
    const std::string id_;
};

// One path component from an outside text: ASCII letters, digits and '-' stay, every other
// byte becomes '_' followed by its two upper-case hex digits ("a b" -> "a_20b"), an empty text
// gives "unknown". The result never leaves its folder, and distinct texts never share one:
// another site's or account's files must never be read as this one's.
std::string conditionalPathPart(const std::string& text);

}  // namespace gateway_detail
