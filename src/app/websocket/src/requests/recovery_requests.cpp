// "recovery.resolve", "reconciliation.retry" and "close_freeze.migration.status".

#include "requests/recovery_requests.h"

#include <nlohmann/json.hpp>

#include "gateway/gateway_service.h"
#include "websocket/order_ack_protocol.h"
#include "websocket/ws_request.h"

namespace {

using json = nlohmann::json;
using ws_request::jsonGetNestedNumeric;
using ws_request::jsonGetNestedStr;
namespace gt = gateway::types;

constexpr const char* kUnavailableText = "交易服务暂不可用，请稍后重试";
constexpr const char* kResolveRequired =
    "client_order_id, trading_day, resolution, actor, role, audit_id and reason are required";
constexpr const char* kRetryRequired =
    "account_id, session_generation, expected_revision, reason, actor and request_id are "
    "required";
constexpr const char* kActorText = "actor must match the authenticated login identity";

std::string failure(const std::string& type, const std::string& reqId, const std::string& code,
                    const std::string& message) {
    return order_ack_protocol::createResponse(type, reqId, false, code, message);
}
std::string invalid(const std::string& type, const std::string& reqId, const std::string& text) {
    return failure(type, reqId, "INVALID_PARAMS", text);
}
std::string unavailable(const std::string& type, const std::string& reqId) {
    return failure(type, reqId, "GATEWAY_UNAVAILABLE", kUnavailableText);
}
// A gateway refusal: its text is both code and message; without one, the request's default.
std::string refused(const std::string& type, const std::string& reqId, const std::string& text,
                    const char* defaultCode, const char* defaultText) {
    if (text.empty()) return failure(type, reqId, defaultCode, defaultText);
    return failure(type, reqId, text, text);
}

// Centuries are leap years only when divisible by 400: 2000 is one, 1900 is not, and 2024 passes
// by the first test.
bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The keys are what the client reads. A check added to the struct reaches the client only if it
// gets a line here too.
json checksObject(const close_freeze::CloseFreezeMigrationChecks& c) {
    json checks = json::object();
    checks["legacy_lock_entry_disabled"] = c.legacy_lock_entry_disabled;
    checks["legacy_confirmations_expired"] = c.legacy_confirmations_expired;
    checks["pending_new_acks_clear"] = c.pending_new_acks_clear;
    checks["reconciliation_ready"] = c.reconciliation_ready;
    checks["no_nonterminal_open_orders"] = c.no_nonterminal_open_orders;
    checks["no_unknown_submissions"] = c.no_unknown_submissions;
    checks["no_unknown_legacy_locks"] = c.no_unknown_legacy_locks;
    checks["client_version_ok"] = c.client_version_ok;
    return checks;
}

}  // namespace

bool isValidTradingDay(const std::string& text) {
    // Exactly eight digits are required before any conversion, so std::stoi below cannot throw and
    // each value has a fixed upper limit.
    if (text.size() != 8) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    const int year = std::stoi(text.substr(0, 4));
    const int month = std::stoi(text.substr(4, 2));
    const int day = std::stoi(text.substr(6, 2));
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be tested before kDays is indexed: 00 or 13 would read outside the table.
    if (year < 1900 || month < 1 || month > 12 || day < 1) return false;
    // 20240229 gives 28 + 1 = 29 and passes; 20230229 and 19000229 give 28 and are refused.
    const int last = kDays[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0);
    return day <= last;
}

// Builds the number digit by digit and writes out only on success, so a refused text leaves the
// caller's value as it was. "0" is accepted here; the retry handler refuses zero itself.
bool RecoveryRequests::parseUnsigned(const std::string& text, std::uint64_t& out) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits. A longer text is refused even
    // if the surplus is leading zeros.
    if (text.empty() || text.size() > 20) return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently.
        // With value 1844674407370955161, a last digit of 5 gives a limit of 1844674407370955161
        // and passes; a 6 gives a limit of 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// Fills the three gateway hooks and leaves loginIdentity empty. The caller has to set that one
// before constructing RecoveryRequests, or both operator requests are refused for their actor.
// With a null gateway all hooks stay empty and each handler answers GATEWAY_UNAVAILABLE.
RecoveryRequests::Hooks RecoveryRequests::gatewayHooks(
    const std::shared_ptr<GatewayService>& gateway) {
    Hooks hooks;
    if (!gateway) return hooks;
    // Each closure copies the shared_ptr, so the gateway outlives the hooks whatever the caller
    // does with its own pointer.
    hooks.recoverSubmission = [gateway](const gt::ManualRecoveryRequest& r, std::string* error) {
        return gateway->recoverSubmission(r, error);
    };
    hooks.retryReconciliation = [gateway](const gt::ReconciliationRetryRequest& r,
                                          std::string* error) {
        return gateway->retryReconciliation(r, error);
    };
    hooks.migrationStatus = [gateway] { return gateway->closeFreezeMigrationStatus(); };
    return hooks;
}

RecoveryRequests::RecoveryRequests(Hooks h) : hooks(std::move(h)) {}

// Asks for the identity at each call instead of storing it, so a logout or a new login takes
// effect on the next request. An empty identity matches nobody, and the comparison is exact,
// including case.
bool RecoveryRequests::actorIsLoginIdentity(const std::string& actor) const {
    const std::string identity = hooks.loginIdentity ? hooks.loginIdentity() : std::string();
    return !identity.empty() && actor == identity;
}

// Runs its checks in a fixed order (gateway, shape, required fields, resolution, trading day,
// actor) and answers with the first that fails. The gateway is called only when all have passed,
// so a refused request changes nothing there.
std::string RecoveryRequests::handleRecoveryResolve(const json& request,
                                                    const std::string& reqId) const {
    const std::string type = "recovery.resolve.ack";
    if (!hooks.recoverSubmission) return unavailable(type, reqId);
    std::string error;
    if (!ws_request::requireDataObject(request, error)) return invalid(type, reqId, error);
    // A client_order_id of the wrong type gets its own error text here. An absent one passes this
    // check and is caught by the test for empty fields below.
    if (!ws_request::requireStringOrAbsent(request, "client_order_id", error)) {
        return invalid(type, reqId, error);
    }
    gt::ManualRecoveryRequest r;
    r.client_order_id = jsonGetNestedStr(request, "client_order_id");
    r.trading_day = jsonGetNestedStr(request, "trading_day");
    r.resolution = jsonGetNestedStr(request, "resolution");
    r.actor = jsonGetNestedStr(request, "actor");
    r.role = jsonGetNestedStr(request, "role");
    r.audit_id = jsonGetNestedStr(request, "audit_id");
    r.reason = jsonGetNestedStr(request, "reason");
    if (r.client_order_id.empty() || r.trading_day.empty() || r.resolution.empty() ||
        r.actor.empty() || r.role.empty() || r.audit_id.empty() || r.reason.empty()) {
        return invalid(type, reqId, kResolveRequired);
    }
    if (r.resolution != "ACCEPTED" && r.resolution != "REJECTED") {
        return invalid(type, reqId, "resolution must be ACCEPTED or REJECTED");
    }
    if (!isValidTradingDay(r.trading_day)) {
        return invalid(type, reqId, "trading_day must use YYYYMMDD format");
    }
    // Comes after the format checks, so a request with both a bad trading day and a foreign actor
    // is told about the day.
    if (!actorIsLoginIdentity(r.actor)) return invalid(type, reqId, kActorText);

    std::string message;
    // Any non-zero result is a refusal. The gateway may leave message empty, in which case
    // refused() falls back to the default code and text given here.
    if (hooks.recoverSubmission(r, &message) != 0) {
        return refused(type, reqId, message, "RECOVERY_FAILED",
                       "恢复处理失败，请检查委托状态后重试");
    }
    // Echoes the fields that identify the decision. The reason goes to the gateway but is not sent
    // back, and client_order_id travels as its own argument of createResponse.
    json extra = json::object();
    extra["trading_day"] = r.trading_day;
    extra["resolution"] = r.resolution;
    extra["actor"] = r.actor;
    extra["role"] = r.role;
    extra["audit_id"] = r.audit_id;
    return order_ack_protocol::createResponse(type, reqId, true, "", "", r.client_order_id, extra);
}

// Takes the same path as handleRecoveryResolve, but parses the two numbers before it reads the
// text fields. A malformed number is therefore reported ahead of a missing account_id or reason.
std::string RecoveryRequests::handleReconciliationRetry(const json& request,
                                                        const std::string& reqId) const {
    const std::string type = "reconciliation.retry.ack";
    if (!hooks.retryReconciliation) return unavailable(type, reqId);
    std::string error;
    if (!ws_request::requireDataObject(request, error)) return invalid(type, reqId, error);
    // Both numbers are fetched as text so that parseUnsigned can apply one rule to JSON integers
    // and to digit strings.
    const std::string generationText = jsonGetNestedNumeric(request, "session_generation");
    const std::string revisionText = jsonGetNestedNumeric(request, "expected_revision");
    if (generationText.empty() || revisionText.empty()) {
        return invalid(type, reqId, kRetryRequired);
    }
    gt::ReconciliationRetryRequest r;
    if (!parseUnsigned(generationText, r.session_generation) ||
        !parseUnsigned(revisionText, r.expected_revision)) {
        return invalid(type, reqId, "session_generation and expected_revision must be unsigned "
                                    "integers");
    }
    r.account_id = jsonGetNestedStr(request, "account_id");
    r.reason = jsonGetNestedStr(request, "reason");
    r.actor = jsonGetNestedStr(request, "actor");
    r.request_id = jsonGetNestedStr(request, "request_id");
    // Zero counts as not given: "0" gets through parseUnsigned, but is answered here with the same
    // text as a missing field.
    if (r.account_id.empty() || r.reason.empty() || r.actor.empty() || r.request_id.empty() ||
        r.session_generation == 0 || r.expected_revision == 0) {
        return invalid(type, reqId, kRetryRequired);
    }
    if (!actorIsLoginIdentity(r.actor)) return invalid(type, reqId, kActorText);

    std::string message;
    if (hooks.retryReconciliation(r, &message) != 0) {
        return refused(type, reqId, message, "RECONCILIATION_RETRY_FAILED",
                       "核对重试失败，请稍后重试");
    }
    json extra = json::object();
    extra["account_id"] = r.account_id;
    extra["session_generation"] = r.session_generation;
    extra["expected_revision"] = r.expected_revision;
    extra["reason"] = r.reason;
    extra["actor"] = r.actor;
    extra["request_id"] = r.request_id;
    return order_ack_protocol::createResponse(type, reqId, true, "", "", "", extra);
}

// Needs neither request data nor an actor. Success means only that the status could be read;
// whether the migration may go ahead has to be taken from state, reason and checks.
std::string RecoveryRequests::handleCloseFreezeMigrationStatus(const std::string& reqId) const {
    const std::string type = "close_freeze.migration.status.ack";
    if (!hooks.migrationStatus) return unavailable(type, reqId);
    const close_freeze::CloseFreezeMigrationStatus status = hooks.migrationStatus();
    json extra = json::object();
    extra["account_id"] = status.account_id;
    extra["state"] = close_freeze::toString(status.state);
    extra["reason"] = status.reason;
    extra["checks"] = checksObject(status.checks);
    return order_ack_protocol::createResponse(type, reqId, true, "", "", "", extra);
}
