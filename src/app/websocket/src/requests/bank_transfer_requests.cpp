// The three requests that start a bank-futures operation.

#include "websocket/bank_transfer_requests.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "gateway/gateway_service.h"
#include "websocket/order_ack_protocol.h"
#include "websocket/ws_request.h"

namespace {

// Turns a bank transfer request into one submit call and maps its integer result to an
// acknowledgement. The handler reads the fields from the request's data, derives the kind from the
// type, and lets replyFor choose the error code. Submit is a plain function, so the handler does
// not depend on a live gateway; gatewaySubmit supplies the one that calls the service. Replies
// carry the request type plus ".ack", for example "bank_transfer.deposit.ack".
std::string failure(const std::string& type, const std::string& reqId, const char* code,
                    const std::string& message) {
    return order_ack_protocol::createResponse(type + ".ack", reqId, false, code, message);
}

// The gateway's result as the client's reply.
std::string replyFor(int result, const std::string& type, const std::string& reqId) {
    // Not ready and no lease look the same to the client. A result without a case of its own is
    // reported as CTP_REJECTED, so a new gateway result needs its case here to get a different
    // code.
    switch (result) {
        case 0:
            return order_ack_protocol::createResponse(type + ".ack", reqId, true, "", "");
        case GatewayService::kQueryTraderNotReady:
        case GatewayService::kQueryNoLease:
            return failure(type, reqId, "TRADER_NOT_READY", "Trader is not ready");
        case GatewayService::kBankInvalidRequest:
            return failure(type, reqId, "INVALID_PARAMS", "Invalid bank transfer request");
        case GatewayService::kBankNoSignedAccount:
            return failure(type, reqId, "INVALID_BANK", "Signed bank account was not found");
        case GatewayService::kBankRequestPending:
            return failure(type, reqId, "TRANSFER_IN_PROGRESS",
                           "Another bank transfer is still in progress");
        default:
            return failure(type, reqId, "CTP_REJECTED", "CTP rejected the bank transfer");
    }
}

}  // namespace

BankTransferRequests::Submit BankTransferRequests::gatewaySubmit(
    const std::shared_ptr<GatewayService>& gateway) {
    // An empty Submit is a valid value: the handler tests for it and answers TRADER_NOT_READY.
    if (!gateway) return nullptr;
    // The closure holds its own shared_ptr, so the gateway lives at least as long as this Submit.
    return [gateway](const std::string& reqId, const std::string& kind, const std::string& bankId,
                     const std::string& bankAccount, const std::string& currencyId, double amount,
                     const std::string& fundPassword, const std::string& bankPassword) {
        return gateway->submitBankTransfer(reqId, kind, bankId, bankAccount, currencyId, amount,
                                           fundPassword, bankPassword);
    };
}

BankTransferRequests::BankTransferRequests(Submit submit_) : submit(std::move(submit_)) {}

std::string BankTransferRequests::handleBankTransferSubmit(const std::string& type,
                                                           const nlohmann::json& request,
                                                           const std::string& reqId) const {
    std::string error;
    if (!ws_request::requireDataObject(request, error)) {
        return failure(type, reqId, "INVALID_PARAMS", error);
    }
    const std::string bankId = ws_request::jsonGetNestedStr(request, "bank_id");
    const std::string bankAccount = ws_request::jsonGetNestedStr(request, "bank_account");
    const std::string currencyId = ws_request::jsonGetNestedStr(request, "currency_id");
    const bool balance = type == "bank_transfer.bank_balance.query";
    // A balance query needs no amount and passes this 0.0 on; for the other kinds a missing or
    // unparsable amount ends the request here.
    double amount = 0.0;
    if (!balance &&
        !ws_request::parseStrictDouble(ws_request::jsonGetNestedNumeric(request, "amount"), amount)) {
        return failure(type, reqId, "INVALID_PARAMS", "amount is required");
    }
    // A type that is neither the balance query nor "bank_transfer.deposit" becomes "withdraw", so
    // the caller must pass just the three bank transfer types.
    const char* kind = balance ? "balance" : type == "bank_transfer.deposit" ? "deposit" : "withdraw";
    if (!submit) return replyFor(GatewayService::kQueryTraderNotReady, type, reqId);
    // The passwords are read straight into the call and are not part of any reply built here.
    return replyFor(submit(reqId, kind, bankId, bankAccount, currencyId, amount,
                           ws_request::jsonGetNestedStr(request, "fund_password"),
                           ws_request::jsonGetNestedStr(request, "bank_password")),
                    type, reqId);
}
