/*
 * Turns one JSON text from a client into one reply text. `processRequest` checks in a fixed order:
 * nesting depth, syntax, the envelope's fields, then login; only then does `route` look up the
 * handler by type, after the bootstrap gate. Handlers are registered beforehand with `setHandler`,
 * and a route left without one is answered like an unknown type. Failures become error replies, so
 * exceptions do not reach the caller.
 */
#include "websocket/request_dispatcher.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "infra/logger.h"
#include "server/log_sources.h"
#include "websocket/order_ack_protocol.h"
#include "websocket/ws_request.h"

namespace {

using json = nlohmann::json;
using Route = RequestDispatcher::Route;

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string envelopeError(const std::string& reqId, const char* code, const std::string& message) {
    return order_ack_protocol::createResponse("error", reqId, false, code, message);
}

std::string unknownType(const std::string& type, const std::string& reqId) {
    return order_ack_protocol::unknownTypeResponse(type, reqId);
}

// Requests nest three or four levels at most. Far deeper JSON is refused before it is parsed:
// the JSON library copies and compares values recursively, so one copy of a value nested a
// hundred thousand levels deep would overflow the stack of whichever thread makes it.
constexpr int kMaxRequestDepth = 128;

// Counts open brackets in one pass without recursion. Brackets inside strings are skipped, and a
// quote after a backslash does not end the string: {"a":"[\"["} reaches depth 1 only. Unbalanced
// or otherwise broken text is left for the parser to refuse.
bool nestsTooDeep(const std::string& payload) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : payload) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The 128th open level still passes; the 129th is refused.
            if (++depth > kMaxRequestDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// The library's message quotes the text it read last, which may be a password of a broken
// login request; the log keeps only where and why the parse failed.
std::string parseErrorText(const nlohmann::json::parse_error& e) {
    std::string text = e.what();
    const auto quoted = text.find("; last read:");
    if (quoted != std::string::npos) text.erase(quoted);
    return text;
}

// The types answered without a login. `user.change_password` and the remaining `site.` types need
// one, although they share routes with types listed here.
bool passesLoginGate(const std::string& type) {
    return type == "user.logout" || type == "user.login" || type == "site.list" ||
           type == "site.probe";
}

}  // namespace

RequestDispatcher::RequestDispatcher(Gates gates_) : gates(std::move(gates_)) {}

// Setting a route again replaces its handler; `at` throws for an index outside the table.
void RequestDispatcher::setHandler(Route r, Handler handler) {
    handlers.at(static_cast<std::size_t>(r)) = std::move(handler);
}

bool RequestDispatcher::hasHandler(Route r) const {
    return static_cast<bool>(handlers.at(static_cast<std::size_t>(r)));
}

// The first match wins, so exact names must stand before the prefixes that cover them:
// `query.inforate` goes to InfoRate and `query.order_margin_preview` to its own route, while both
// would fall to Query if the `query.` test came first. `Route::Count` stands for no match.
Route RequestDispatcher::routeFor(const std::string& type) {
    if (startsWith(type, "site.")) return Route::Site;
    if (type == "order.new") return Route::OrderNew;
    if (type == "order.cancel") return Route::OrderCancel;
    if (type == "order.replace") return Route::OrderReplace;
    if (type == "recovery.resolve") return Route::RecoveryResolve;
    if (type == "reconciliation.retry") return Route::ReconciliationRetry;
    if (type == "close_freeze.migration.status") return Route::CloseFreezeMigrationStatus;
    if (type == "conditional_order.create") return Route::ConditionalOrderCreate;
    if (type == "conditional_order.modify") return Route::ConditionalOrderModify;
    if (type == "conditional_order.cancel") return Route::ConditionalOrderCancel;
    if (type == "conditional_order.set_enabled") return Route::ConditionalOrderSetEnabled;
    if (type == "conditional_order.delete") return Route::ConditionalOrderDelete;
    if (type == "conditional_order.delete_all") return Route::ConditionalOrderDeleteAll;
    if (type == "conditional_order.cancel_all") return Route::ConditionalOrderCancelAll;
    if (type == "conditional_order.query") return Route::ConditionalOrderQuery;
    if (type == "exec_order.insert") return Route::ExecOrderInsert;
    if (type == "exec_order.action") return Route::ExecOrderAction;
    if (type == "md.subscribe" || type == "md.unsubscribe") return Route::MarketData;
    if (type == "user.login" || type == "user.logout" || type == "user.change_password") {
        return Route::User;
    }
    if (type == "query.inforate" || type == "order.inforate.check") return Route::InfoRate;
    if (type == "query.order_margin_preview") return Route::OrderMarginPreview;
    if (type == "query_trader.prepare") return Route::QueryTraderPrepare;
    if (type == "inforate.threshold.set" || type == "inforate.threshold.remove" ||
        type == "inforate.threshold.query") {
        return Route::Threshold;
    }
    if (startsWith(type, "query.") || startsWith(type, "settlement.") ||
        type == "account.detail.query" || type == "bank_transfer.contract_banks.query" ||
        type == "bank_transfer.signed_accounts.query" || type == "bank_transfer.serials.query") {
        return Route::Query;
    }
    if (type == "bank_transfer.deposit" || type == "bank_transfer.withdraw" ||
        type == "bank_transfer.bank_balance.query") {
        return Route::BankTransferSubmit;
    }
    // Handled with the queries although none of the prefixes above covers its name.
    if (type == "bootstrap.settlement.decline") return Route::Query;
    return Route::Count;
}

// The exemptions come first because `settlement.confirm` would otherwise be caught by the
// `settlement.` prefix and refused while the bootstrap runs. Other settlement requests, queries
// and bank transfers are gated.
bool RequestDispatcher::bootstrapGated(const std::string& type) {
    if (type == "settlement.confirm" || type == "bootstrap.settlement.decline") return false;
    return type == "query_trader.prepare" || startsWith(type, "query.") ||
           startsWith(type, "settlement.") || startsWith(type, "bank_transfer.") ||
           type == "account.detail.query";
}

// The gate compares routes by their position in the enum, so moving an entry across
// `OrderMarginPreview` changes which requests can be refused. A missing gate function blocks
// nothing.
std::string RequestDispatcher::route(const std::string& type, const json& request,
                                     const std::string& reqId) const {
    const Route r = routeFor(type);
    // Rows before the gate are never refused by it.
    if (r >= Route::OrderMarginPreview && gates.bootstrapBlocksExternalQuery &&
        bootstrapGated(type) && gates.bootstrapBlocksExternalQuery()) {
        // The refusal carries the request's own type with a suffix: `settlement.query` is answered
        // as `settlement.query.ack`.
        return order_ack_protocol::createResponse(
            type + ".ack", reqId, false, "BOOTSTRAP_IN_PROGRESS", "session bootstrap is running");
    }
    // Must come before the lookup: `Count` names no handler, and the plain index below is not
    // range-checked.
    if (r == Route::Count) return unknownType(type, reqId);
    const Handler& h = handlers[static_cast<std::size_t>(r)];
    return h ? h(type, request, reqId) : unknownType(type, reqId);
}

std::string RequestDispatcher::processRequest(const std::string& payload) const {
    // Declared outside the try block so that the error reply at the end can still carry the id if
    // a handler throws.
    std::string reqId;
    try {
        json request;
        if (nestsTooDeep(payload)) {
            LOG_WARN_AS(kServerRequestsLogSource, "JSON parse error: nested deeper than " +
                                                      std::to_string(kMaxRequestDepth) + " levels");
            return envelopeError("", "INVALID_JSON", "Malformed JSON");
        }
        try {
            // Strict: exactly one value, nothing but white space after it, no comments.
            request = json::parse(payload);
        } catch (const json::parse_error& e) {
            LOG_WARN_AS(kServerRequestsLogSource, "JSON parse error: " + parseErrorText(e));
            return envelopeError("", "INVALID_JSON", "Malformed JSON");
        } catch (const json::out_of_range&) {
            // A number beyond the double range ("1e400"): unreadable like any broken JSON. The
            // library's message quotes the literal, which may stand in a password.
            LOG_WARN_AS(kServerRequestsLogSource, "JSON parse error: number out of range");
            return envelopeError("", "INVALID_JSON", "Malformed JSON");
        }
        // Arrays and bare values are valid JSON, so a payload such as [1] parses and has to be
        // refused here, before the field lookups.
        if (!request.is_object()) {
            return envelopeError("", "INVALID_JSON", "Request must be a JSON object");
        }
        const auto typeIt = request.find("type");
        // Null passes here and is treated below as if the field were absent.
        if (typeIt != request.end() && !typeIt->is_null() && !typeIt->is_string()) {
            return envelopeError("", "INVALID_REQUEST", "'type' must be a string");
        }
        const auto reqIdIt = request.find("req_id");
        if (reqIdIt != request.end() && !reqIdIt->is_null() && !reqIdIt->is_string()) {
            return envelopeError("", "INVALID_REQUEST", "'req_id' must be a string");
        }
        // Each is absent, null or a string by now.
        static const std::string kAbsent;
        // Both branches are existing strings, so the reference binds without a copy. It points
        // into `request`, which must stay unchanged while it is in use.
        const std::string& candidateId = reqIdIt != request.end() && reqIdIt->is_string()
                                             ? reqIdIt->get_ref<const std::string&>()
                                             : kAbsent;
        if (!ws_request::isValidReqId(candidateId)) {
            return envelopeError("", "INVALID_REQUEST",
                                 "req_id invalid: use 1-64 chars of [A-Za-z0-9_.:-]");
        }
        // Replies before this point carry an empty id; from here on errors echo the client's, so
        // it can match them to its request.
        reqId = candidateId;
        const std::string& type = typeIt != request.end() && typeIt->is_string()
                                      ? typeIt->get_ref<const std::string&>()
                                      : kAbsent;
        if (type.empty()) return envelopeError(reqId, "INVALID_REQUEST", "Missing 'type' field");
        // Without a login gate function the trader counts as logged out, so only the types let
        // through by `passesLoginGate` go on.
        const bool loggedIn = gates.traderLoggedIn && gates.traderLoggedIn();
        if (!loggedIn && !passesLoginGate(type)) {
            return envelopeError(reqId, "NOT_LOGGED_IN", "Please login first");
        }
        return route(type, request, reqId);
    } catch (const std::exception& e) {
        LOG_ERROR_AS(kServerRequestsLogSource,
                     std::string("Exception processing request: ") + e.what());
    } catch (...) {
        // Not a std::exception: still answered, so the io thread goes on serving.
        LOG_ERROR_AS(kServerRequestsLogSource, "Exception processing request: unknown exception");
    }
    // Building the reply can itself throw, for instance when memory runs out; the empty string is
    // the last resort that keeps the exception from the caller.
    try {
        return envelopeError(reqId, "PROCESSING_ERROR", "Internal processing error");
    } catch (...) {
        return "";
    }
}
