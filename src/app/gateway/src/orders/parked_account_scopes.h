#pragma once

// What the gateway keeps for one site and account's trading day while another account is
// logged in: the day's submission and intent registries, the identity maps (the client's ids
// behind the broker's routes), the exercise orders sent with their declarations and unanswered
// withdrawals, the close splits kept for the day's trades, and its AUTO parents. A login of that account on the
// same day takes them back; a login on a later day drops them (their orders were day orders,
// and the old day's working orders end through the trading-day switch's own list).
//
// Owns: the site and account the live books belong to, and one parked day per other site and
// account (an earlier day's is replaced by a later one).
// Entry points: `enter` (the live books change hands), `park`, `take`.
// Invariants: one mutex, a leaf, held for each call; the parked contents are moved in and out
// whole, never read here.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gateway/gateway_service.h"
#include "money/commission_state.h"
#include "orders/auto_order_state.h"
#include "orders/exercise_declarations.h"
#include "orders/exec_order_state.h"
#include "orders/intent_registry.h"
#include "orders/order_identity_state.h"
#include "orders/submission_registry.h"
#include "orders/unanswered_cancels.h"

namespace gateway_detail {

struct ParkedDayScope {
    std::string scope;  // site "|" account "|" trading day of the registries; "" without them
    std::shared_ptr<close_freeze::SubmissionRegistry> submissions;
    std::shared_ptr<close_freeze::IntentRegistry> intents;
    OrderIdentityMaps identities;
    std::string execScope;
    std::map<std::string, ExecOrderRecord> execRecords;
    ExerciseDeclarations declarations;
    UnansweredCancels withdrawals;
    std::map<std::string, GatewayService::CloseSplit> closeSplits;
    // Whatever the day: an earlier day's parents end in their own account's session.
    ParkedAutoParents autoParents;
};

class ParkedAccountScopes {
  public:
    // The live books now belong to `account` (site "|" account); returns whose they were
    // before ("" at the first login).
    std::string enter(const std::string& account);
    // Keeps what `account` left; replaces what it left before.
    void park(const std::string& account, std::unique_ptr<ParkedDayScope> parked);
    // What `account` left, taken out; null when nothing.
    std::unique_ptr<ParkedDayScope> take(const std::string& account);

  private:
    std::mutex mutex_;
    std::string live_;
    std::map<std::string, std::unique_ptr<ParkedDayScope>> parked_;
};

}  // namespace gateway_detail
