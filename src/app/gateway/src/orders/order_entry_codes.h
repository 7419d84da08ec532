#pragma once

// What the order road tells the client when it refuses: the submission gate's int values and
// the one table of fixed user texts every order-side refusal is shown with.

#include <string>

namespace gateway_detail {

// Return values of a closed submission gate, by the gate's code.
enum class SubmissionGateReject : int {
    Open = 0,
    NotReady = -1,  // "TRADER_NOT_READY", "MD_NOT_READY" and any code without a value of its own
    RecoveryRequired = -4,        // "RECOVERY_REQUIRED"
    TradingDayReconciling = -7,   // "TRADING_DAY_RECONCILING"
    SessionEnding = -12,          // "SESSION_ENDING"
    BootstrapInProgress = -13,    // "BOOTSTRAP_IN_PROGRESS"
    PersistenceNotReady = -16,    // "PERSISTENCE_NOT_READY"
};

// The value of a closed gate's code; exact, case-sensitive match, NotReady for anything else.
SubmissionGateReject submissionGateRejectFor(const std::string& gateCode);

// The fixed user text of a submission code; exact, case-sensitive match, and one general text
// for a code the table does not know (the empty code included).
std::string userFacingSubmissionMessage(const std::string& code);

// The broker API's flow-control results (-2: too many requests in flight, -3: too many a
// second): nothing was sent, and the parameters were not the reason.
bool isApiFlowControl(int apiCode);

}  // namespace gateway_detail
