#pragma once

// What the exercise-order road keeps beside the identity maps: the content each client exec
// order id was sent with, so that the same id sent again is recognised as a repeat (nothing
// sent) or refused when its content differs, and the broker's refusal of it, which a repeat
// answers again, or its loss before it reached the broker. An entry counts only while the id is in the exec-order maps; like them it
// lasts the trading day of one site and account across logouts, and a new send of the id
// overwrites it.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "gateway/types_requests.h"
#include "orders/exercise_declarations.h"
#include "orders/kept_login_returns.h"
#include "orders/latest_order_reports.h"
#include "orders/login_order_hold.h"
#include "orders/standing_declarations.h"
#include "orders/unanswered_cancels.h"

namespace gateway_detail {

struct ExecOrderRecord {
    std::string payload;
    bool refused = false;  // the broker refused the insert
    std::int32_t error_id = 0;
    std::string error_message;
    // Where it was sent, to tell a send of an earlier session; what, for its ending.
    gateway::types::ExecOrderRequest request;
    std::string exec_order_ref;
    int front_id = 0;
    int session_id = 0;
    bool reported = false;       // the broker reported it (a return or an answer row)
    bool not_at_broker = false;  // a complete answer after its session did not list it
};

struct ExecOrderState {
    std::mutex payloadMutex;  // innermost; nothing is called while it is held
    std::map<std::string, ExecOrderRecord> byClientId;
    // Site "|" account "|" trading day the records and declarations belong to ("" unknown).
    // A login of another scope empties them at its login report, before the broker's replay
    // of the day names its declarations. Under payloadMutex.
    std::string scope;
    ExerciseDeclarations declarations;  // its own lock; lasts as long as the records
    // Withdrawals the broker API took that the broker has not answered yet (its own lock).
    UnansweredCancels unansweredWithdrawals;
    // The login's replay of the day's exercise returns, kept from the client until the
    // login's exercise-order answer, as the orders' hold does; each has its own lock.
    LoginOrderHold loginHold;
    KeptLoginReturns<gateway::types::ExecOrderUpdateEvent> keptLoginReturns;
    LatestExecOrderReports latestReports;
    // The declarations the client was last shown standing, for their day's last word.
    StandingDeclarations standing;
};

}  // namespace gateway_detail
