#pragma once

// The order entry's books that live with the service: the close reservation ledger, the
// per-account migration gate, and the submission and intent registries of the site, account
// and trading day being traded.
//
// Lock order: a position-key guard before the ledger and the gate; registryMutex, then the
// order-map mutex (order_identity_state.h); the ledger, the gate and the registries take their
// own mutexes inside each call.

#include <memory>
#include <mutex>
#include <string>

#include "orders/close_freeze_migration.h"
#include "orders/close_reservation_ledger.h"
#include "orders/intent_registry.h"
#include "orders/position_key_guard.h"
#include "orders/submission_registry.h"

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
};

// One path component from an outside text: ASCII letters, digits and '-' stay, every other
// byte becomes '_' followed by its two upper-case hex digits ("a b" -> "a_20b"), an empty text
// gives "unknown". The result never leaves its folder, and distinct texts never share one:
// another site's or account's files must never be read as this one's.
std::string conditionalPathPart(const std::string& text);

}  // namespace gateway_detail
