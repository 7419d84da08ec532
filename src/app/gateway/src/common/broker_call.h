#pragma once

// A broker request that throws inside the vendor API. Whether the request left the process is
// not known, but the API said nothing accepted it: the caller treats it as a refused send,
// undoes what it prepared for the answer and reports its own failure, so the client gets the
// request's own acknowledgement instead of a generic error.

#include <exception>
#include <string>
#include <utility>

#include "infra/logger.h"
#include "ports/trading/records.h"

namespace gateway_detail {

// The error code of a thrown call: a refusal that carried no code of the broker's.
constexpr int kBrokerCallThrew = -15;  // GatewayService::kQueryBrokerCallThrew

// Runs `call`; a throw logs ERROR with the request's API name and gives `threw()`.
template <typename Call, typename Threw>
auto callBrokerOr(const char* request, Call&& call, Threw&& threw) -> decltype(call()) {
    std::string what;
    try {
        return call();
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    LOG_ERROR(std::string(request) + " threw inside the broker API: " + what);
    return threw();
}

// Runs `call` (returning a `ports::trading::RequestResult`); a throw becomes a failed result
// with `kBrokerCallThrew`.
template <typename Call>
ports::trading::RequestResult callBroker(const char* request, Call&& call) {
    return callBrokerOr(request, std::forward<Call>(call), [request] {
        ports::trading::RequestResult failed;
        failed.error.code = kBrokerCallThrew;
        failed.error.message = "BROKER_CALL_EXCEPTION";
        failed.error.source = request;
        return failed;
    });
}

// The same for a call that returns its caller's result code: a throw gives `kBrokerCallThrew`.
template <typename Call>
int callBrokerForCode(const char* request, Call&& call) {
    return callBrokerOr(request, std::forward<Call>(call), [] { return kBrokerCallThrew; });
}

}  // namespace gateway_detail
