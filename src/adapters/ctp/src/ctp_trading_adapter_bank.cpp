// Bank-futures transfers of the CTP trading adapter: the requests and the bank slot bodies.

#include <utility>

#include "adapters/ctp/ctp_trader_handler.h"
#include "adapters/ctp/ctp_trading_api_adapter.h"
#include "ctp_trading_adapter_internal.h"
#include "infra/logger.h"

namespace adapters::ctp {

namespace pt = ports::trading;
using namespace trading_adapter_detail;
using HandlerIdCallback = CTPTraderHandler::RequestIdCallback;

// ---------------------------------------------------------------------------------------------
// Requests

pt::RequestResult CTPTradingApiAdapter::queryContractBanks(pt::RequestIdCallback on_request_id) {
    // sendCounted runs the lambda before it returns and turns its code into the result. If the
    // handler draws id 7 and returns 0 or 7, the result succeeds with request_id 7; if it returns
    // -2, the result fails but still carries id 7. Success says only that the query went out; the
    // rows come later through handleContractBank.
    return sendCounted(
        handler_.get(),
        [](CTPTraderHandler& h, const HandlerIdCallback& cb) { return h.ReqQryContractBank(cb); },
        forward(on_request_id));
}

pt::RequestResult CTPTradingApiAdapter::querySignedBankAccounts(
    pt::RequestIdCallback on_request_id) {
    // Same path as queryContractBanks; the rows arrive in handleSignedBankAccount, so the raw
    // signed-account callback has to be set before the answer comes.
    return sendCounted(
        handler_.get(),
        [](CTPTraderHandler& h, const HandlerIdCallback& cb) {
            return h.ReqQryAccountregister(cb);
        },
        forward(on_request_id));
}

pt::RequestResult CTPTradingApiAdapter::submitBankToFuture(const pt::BankTransferSubmit& request,
                                                           pt::RequestIdCallback on_request_id) {
    // The lambda holds the request by reference, which works only because sendCounted calls it
    // before returning. A version that queued the send would have to copy the request.
    return sendCounted(
        handler_.get(),
        [&request](CTPTraderHandler& h, const HandlerIdCallback& cb) {
            return h.ReqFromBankToFutureByFuture(request, cb);
        },
        forward(on_request_id));
}

pt::RequestResult CTPTradingApiAdapter::submitFutureToBank(const pt::BankTransferSubmit& request,
                                                           pt::RequestIdCallback on_request_id) {
    return sendCounted(
        handler_.get(),
        [&request](CTPTraderHandler& h, const HandlerIdCallback& cb) {
            return h.ReqFromFutureToBankByFuture(request, cb);
        },
        forward(on_request_id));
}

pt::RequestResult CTPTradingApiAdapter::queryBankBalance(const pt::BankTransferSubmit& request,
                                                         pt::RequestIdCallback on_request_id) {
    // Takes the same request type as the transfers, and its outcome also comes back through
    // handleBankBusiness, told apart there by the BANK_BALANCE kinds.
    return sendCounted(
        handler_.get(),
        [&request](CTPTraderHandler& h, const HandlerIdCallback& cb) {
            return h.ReqQueryBankAccountMoneyByFuture(request, cb);
        },
        forward(on_request_id));
}

pt::RequestResult CTPTradingApiAdapter::queryTransferSerials(const std::string& currency_id,
                                                             pt::RequestIdCallback on_request_id) {
    return sendCounted(
        handler_.get(),
        [&currency_id](CTPTraderHandler& h, const HandlerIdCallback& cb) {
            return h.ReqQryTransferSerial(currency_id, cb);
        },
        forward(on_request_id));
}

// ---------------------------------------------------------------------------------------------
// Slot bodies

namespace {

// Keeps responses, returns and error returns apart for both transfer directions and for the
// balance query. A handler kind without a case becomes UNKNOWN, and handleBankBusiness still
// delivers that update instead of dropping it.
pt::BankBusinessKind bankKindFromHandler(int kind) {
    switch (kind) {
        case CTPTraderHandler::RSP_BANK_TO_FUTURE:
            return pt::BankBusinessKind::BANK_TO_FUTURE_RESPONSE;
        case CTPTraderHandler::RSP_FUTURE_TO_BANK:
            return pt::BankBusinessKind::FUTURE_TO_BANK_RESPONSE;
        case CTPTraderHandler::RSP_QUERY_BANK_ACCOUNT_MONEY:
            return pt::BankBusinessKind::BANK_BALANCE_RESPONSE;
        case CTPTraderHandler::RTN_BANK_TO_FUTURE:
            return pt::BankBusinessKind::BANK_TO_FUTURE_RETURN;
        case CTPTraderHandler::RTN_FUTURE_TO_BANK:
            return pt::BankBusinessKind::FUTURE_TO_BANK_RETURN;
        case CTPTraderHandler::ERR_RTN_BANK_TO_FUTURE:
            return pt::BankBusinessKind::BANK_TO_FUTURE_ERROR;
        case CTPTraderHandler::ERR_RTN_FUTURE_TO_BANK:
            return pt::BankBusinessKind::FUTURE_TO_BANK_ERROR;
        case CTPTraderHandler::RTN_QUERY_BANK_BALANCE:
            return pt::BankBusinessKind::BANK_BALANCE_RETURN;
        case CTPTraderHandler::ERR_RTN_QUERY_BANK_BALANCE:
            return pt::BankBusinessKind::BANK_BALANCE_ERROR;
        default:
            return pt::BankBusinessKind::UNKNOWN;
    }
}

}  // namespace

// One entry for all bank business events. The scalar fields are set first, then the vendor records
// are merged in, then a reversed transfer is reclassified, and the finished update goes to the raw
// callback. The transfer notice may be null, so it is tested before its status is read.
void CTPTradingApiAdapter::handleBankBusiness(
    int kind, const CThostFtdcReqTransferField* transfer_request,
    const CThostFtdcRspTransferField* transfer_notice,
    const CThostFtdcReqQueryAccountField* balance_query,
    const CThostFtdcNotifyQueryAccountField* balance_notice, std::int32_t request_id,
    std::int32_t error_id, const std::string& error_msg) {
    pt::BankBusinessUpdate update;
    update.kind = bankKindFromHandler(kind);
    update.request_id = nonNegative(request_id);
    update.error_id = error_id;
    update.error_msg = error_msg;
    fillBankBusinessRecords(update, transfer_request, transfer_notice, balance_query,
                            balance_notice);

    // A completion notice of a transfer the bank has reversed is a failure, not a success.
    if (transfer_notice != nullptr && transfer_notice->TransferStatus == '1') {
        // Only the two completion returns change kind; a response or an error return with the same
        // status keeps its own.
        if (update.kind == pt::BankBusinessKind::BANK_TO_FUTURE_RETURN) {
            update.kind = pt::BankBusinessKind::BANK_TO_FUTURE_ERROR;
        } else if (update.kind == pt::BankBusinessKind::FUTURE_TO_BANK_RETURN) {
            update.kind = pt::BankBusinessKind::FUTURE_TO_BANK_ERROR;
        }
        // Text that came with the event is kept and the fixed text only fills a gap. error_id is
        // left as it came, so a reversed transfer can arrive as an error kind with error_id 0;
        // consumers have to look at the kind as well.
        if (update.error_msg.empty()) update.error_msg = "转账已冲正";
        LOG_WARN("bank transfer OnRtn is repealed, plate=" +
                 std::to_string(transfer_notice->PlateSerial));
    }

    // The callback is copied under the lock and called after it is released. std::mutex is not
    // recursive, so a callback that replaced itself through its setter would deadlock if the lock
    // were still held.
    auto raw = copyUnder(mutex_, raw_bank_business_callback_);
    if (raw) raw(update);
}

void CTPTradingApiAdapter::handleContractBank(const CThostFtdcContractBankField* bank, bool is_last,
                                              std::int32_t request_id, std::int32_t error_id,
                                              const std::string& error_msg) {
    pt::ContractBankUpdate update;
    // The converter assigns the whole update, so it must run before the fields below are set or it
    // would wipe them. Without a row the update keeps its defaults but is still sent, so the
    // receiver learns of the end or the error.
    if (bank != nullptr) update = toContractBankUpdate(*bank, is_last, request_id);
    update.is_last = is_last;
    update.request_id = nonNegative(request_id);
    update.error_id = error_id;
    update.error_msg = error_msg;

    auto raw = copyUnder(mutex_, raw_contract_bank_callback_);
    if (raw) raw(update);
}

void CTPTradingApiAdapter::handleSignedBankAccount(const CThostFtdcAccountregisterField* account,
                                                   bool is_last, std::int32_t request_id,
                                                   std::int32_t error_id,
                                                   const std::string& error_msg) {
    pt::SignedBankAccountUpdate update;
    // As for contract banks, the row comes first and the slot's own values are laid over it; a
    // null row still produces an update.
    if (account != nullptr) update = toSignedBankAccountUpdate(*account, is_last, request_id);
    update.is_last = is_last;
    update.request_id = nonNegative(request_id);
    update.error_id = error_id;
    update.error_msg = error_msg;

    auto raw = copyUnder(mutex_, raw_signed_bank_account_callback_);
    if (raw) raw(update);
}

void CTPTradingApiAdapter::handleTransferSerial(const CThostFtdcTransferSerialField* serial,
                                                bool is_last, std::int32_t request_id,
                                                std::int32_t error_id,
                                                const std::string& error_msg) {
    pt::TransferSerialUpdate update;
    // This converter gets only the row, so the end flag and the request id have to be added
    // afterwards.
    if (serial != nullptr) update = toTransferSerialUpdate(*serial);
    update.is_last = is_last;
    update.request_id = nonNegative(request_id);
    // The slot's error wins; otherwise the row's own error stays.
    if (error_id != 0) update.error_id = error_id;
    // Code and text are decided separately. A row with error 5 and a slot with error 0 and no text
    // keeps the row's code and text; a slot error of 3 replaces the code, and the text only if the
    // slot brought one.
    if (!error_msg.empty()) update.error_msg = error_msg;

    auto raw = copyUnder(mutex_, raw_transfer_serial_callback_);
    if (raw) raw(update);
}

}  // namespace adapters::ctp
