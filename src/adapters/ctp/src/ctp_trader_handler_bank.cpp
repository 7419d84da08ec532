// Trader handler: bank-futures transfers, the bank balance query and the bank reference queries.
// Bank and fund passwords, customer names and identity document numbers never reach a log line;
// a bank account only as its tail.

#include <cstring>
#include <ctime>

#include "adapters/ctp/ctp_trader_handler.h"
#include "ctp_callback_guard.h"
#include "ctp_trader_handler_internal.h"
#include "infra/logger.h"
#include "ports/trading/records.h"

using namespace trader_handler_detail;

namespace {

// Gives the last four characters, so "6222001234" becomes "1234". The size test comes first
// because size() - 4 on a shorter string would wrap around and make substr throw; an account of
// four characters or fewer comes back whole.
std::string accountTail(const std::string& account) {
    return account.size() > 4 ? account.substr(account.size() - 4) : account;
}

// Only a space and a NUL count as blank, so "" and "   " give false while a tab gives true.
// fillBankCommon uses this to choose between the caller's broker branch and "0000".
bool hasVisibleChar(const std::string& text) {
    for (char c : text) {
        if (c != ' ' && c != '\0') return true;
    }
    return false;
}

// Fields shared by the transfer request and the balance query.
template <typename Record>
void fillBankCommon(Record* req, const ports::trading::BankTransferSubmit& s,
                    const std::string& trade_code, const std::string& broker_id,
                    const std::string& investor_id, const std::string& user_id,
                    const std::string& trading_day, int32_t session_id, const std::string& clock) {
    // A template because the two CTP records are unrelated structs that merely share these member
    // names; a field missing from either one cannot be filled here. The last number of each
    // copyField call is the width of the field in characters, such as 6 for "202001" or 8 for a
    // clock like "09:05:03". RequestID and the amounts are left to the callers.
    copyField(req->TradeCode, trade_code, 6);
    copyField(req->BankID, s.bank_id, 3);
    // The bank branch is sent as this constant. The submit's own bank_branch_id does not enter the
    // record and shows up only in the log line built by requestLine.
    copyField(req->BankBranchID, "0000", 4);
    copyField(req->BrokerID, broker_id, 10);
    // A broker branch made of nothing but spaces is replaced as well as an empty one, which a
    // plain empty() test would let through.
    copyField(req->BrokerBranchID, hasVisibleChar(s.broker_branch_id) ? s.broker_branch_id : "0000",
              30);
    copyField(req->TradeDate, trading_day, 8);
    copyField(req->TradeTime, clock, 8);
    copyField(req->TradingDay, trading_day, 8);
    req->LastFragment = '0';
    req->SessionID = session_id;
    copyField(req->CustomerName, s.customer_name, 50);
    // An explicit type wins. Without one the type depends on the number: no card number leaves the
    // type as '\0', any number gives '1', so a number never goes out without a type.
    req->IdCardType =
        s.id_card_type != '\0' ? s.id_card_type : (s.identified_card_no.empty() ? '\0' : '1');
    copyField(req->IdentifiedCardNo, s.identified_card_no, 50);
    // '\0' in the submit means the customer type was not set, and '0' is sent in its place. These
    // are different values: one is the zero byte, the other the digit character.
    req->CustType = s.cust_type != '\0' ? s.cust_type : '0';
    copyField(req->BankAccount, s.bank_account, 40);
    copyField(req->BankPassWord, s.bank_password, 40);
    // The investor id doubles as the fund account id, here and in the AccountID filter of the
    // reference queries.
    copyField(req->AccountID, investor_id, 12);
    copyField(req->Password, s.fund_password, 40);
    copyField(req->UserID, user_id, 15);
    copyField(req->CurrencyID, s.currency_id, 3);
    req->BankAccType = s.bank_acc_type;
    // Both flags follow from whether the matching password is present. With a fund password but no
    // bank password, BankPwdFlag is '0' and SecuPwdFlag is '1'. Changing how a password is chosen
    // means changing its flag with it.
    req->BankPwdFlag = s.bank_password.empty() ? '0' : '1';
    req->SecuPwdFlag = s.fund_password.empty() ? '0' : '1';
    copyField(req->LongCustomerName, s.long_customer_name, 160);
}

// Clears the two password fields of the request record, not the strings in the submit, which is
// const. It must run after callApi has returned, because the API reads the passwords from this
// same record.
template <typename Record>
void wipeSecrets(Record* req) {
    ctp_fields::wipeField(req->BankPassWord);
    ctp_fields::wipeField(req->Password);
}

// Takes both the record and the submit so that the line shows what was sent beside what the caller
// held. A blank broker branch of two spaces, for example, reads broker_branch=0000 next to
// cache_broker_branch=[  ]. A field added here must not be a password, a name or an identity
// number.
template <typename Record>
std::string requestLine(const char* name, int ret, const Record& req,
                        const ports::trading::BankTransferSubmit& s) {
    // The one-character codes are printed as numbers, since a zero byte would otherwise land in
    // the log text: '1' appears as 49 and an unset code as 0. The step through unsigned char keeps
    // bytes above 127 from printing as negative.
    return std::string(name) + " ret=" + num(ret) + " bank=" + fieldText(req.BankID) +
           " bank_branch=" + fieldText(req.BankBranchID) +
           " broker_branch=" + fieldText(req.BrokerBranchID) + " cache_bank_branch=[" +
           s.bank_branch_id + "]" + " cache_broker_branch=[" + s.broker_branch_id + "]" +
           " currency=" + fieldText(req.CurrencyID) +
           " bank_acc_type=" + num(static_cast<int>(static_cast<unsigned char>(req.BankAccType))) +
           " cust_type=" + num(static_cast<int>(static_cast<unsigned char>(req.CustType))) +
           " tail=" + accountTail(s.bank_account);
}

// One bank reference answer to its slot: an error closes the query with its code and text, a
// row passes with its last flag, and a query that ends without rows closes with no row.
template <typename Slot, typename Row>
void deliverBankReference(CTPTraderHandler& h, const Slot& slot, const Row* row,
                          const CThostFtdcRspInfoField* info, int id, bool last) {
    // With no callback registered the answer is dropped, errors included.
    if (!slot) return;
    // The error test comes before the row test, so a row that arrives together with an error is
    // not passed on. The last flag is forced to true in this branch, whatever the API reported, so
    // the receiver can finish the query at once.
    if (h.IsErrorRspInfo(info)) {
        slot(nullptr, true, id, info->ErrorID, fieldUtf8(info->ErrorMsg));
    } else if (row != nullptr) {
        // The row is handed on by pointer and belongs to the CTP API, which keeps it valid only
        // during the callback. A receiver that needs it later has to copy it.
        slot(row, last, id, 0, std::string());
    } else if (last) {
        // Reached with no error, no row and the last flag set, as for an empty result. A null row
        // that is not the last one falls through and produces no call.
        slot(nullptr, true, id, 0, std::string());
    }
}

}  // namespace

// Local time of the process time zone as HH:MM:SS, zero padded, so five past nine gives
// "09:05:00". localtime_r writes into the caller's own struct, whereas localtime shares one static
// buffer between threads.
std::string CTPTraderHandler::tradeClock() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The text needs 9 bytes, eight characters and the terminator; snprintf cuts off anything
    // beyond the buffer.
    char text[16];
    std::snprintf(text, sizeof(text), "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

void CTPTraderHandler::fillBankTransferRequest(CThostFtdcReqTransferField* req,
                                               const ports::trading::BankTransferSubmit& submit,
                                               const std::string& trade_code,
                                               bool set_future_fetch_amount) {
    // The ids and the trading day are copied together under state_mutex, so one request cannot mix
    // values from before and after an update. The lock ends with the inner block, and the record
    // is filled from the copies without holding it.
    std::string investor, user, day;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        investor = config.investor_id;
        user = config.user_id;
        day = trading_day;
    }
    fillBankCommon(req, submit, trade_code, config.broker_id, investor, user, day,
                   session_id.load(), tradeClock());
    req->TradeAmount = submit.amount;
    // Only a withdrawal from futures to bank sets the fetch amount. For 5000, a withdrawal carries
    // 5000 in both fields, while a deposit carries TradeAmount 5000 and FutureFetchAmount 0.
    req->FutureFetchAmount = set_future_fetch_amount ? submit.amount : 0.0;
}

void CTPTraderHandler::fillBankBalanceRequest(CThostFtdcReqQueryAccountField* req,
                                              const ports::trading::BankTransferSubmit& submit) {
    std::string investor, user, day;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        investor = config.investor_id;
        user = config.user_id;
        day = trading_day;
    }
    // Uses the same common fields as a transfer but has its own fixed trade code and no amount.
    fillBankCommon(req, submit, "204002", config.broker_id, investor, user, day, session_id.load(),
                   tradeClock());
}

// ---------------------------------------------------------------------------------------------
// Reference queries

int CTPTraderHandler::ReqQryContractBank(const RequestIdCallback& onRequestId) {
    // This early return comes before a request id is drawn, so onRequestId is not called and no
    // answer will follow. The other request methods begin with the same test.
    if (!logged_in.load() || trader_api.load() == nullptr) return -1;
    CThostFtdcQryContractBankField req;
    std::memset(&req, 0, sizeof(req));
    copyField(req.BrokerID, config.broker_id, 10);
    const int id = nextRequestId();
    // The id is announced before the send because the answer arrives on the API's own thread and
    // could overtake a later announcement. The caller therefore also holds an id when the send
    // then fails, and has to drop it on a nonzero return.
    if (onRequestId) onRequestId(id);
    const int ret =
        callApi([&](CThostFtdcTraderApi* api) { return api->ReqQryContractBank(&req, id); });
    LOG_INFO(log_prefix + "ReqQryContractBank, ret=" + num(ret));
    return ret;
}

int CTPTraderHandler::ReqQryAccountregister(const RequestIdCallback& onRequestId) {
    if (!logged_in.load() || trader_api.load() == nullptr) return -1;
    CThostFtdcQryAccountregisterField req;
    std::memset(&req, 0, sizeof(req));
    copyField(req.BrokerID, config.broker_id, 10);
    // investorId() supplies the account filter; fields not set here stay zero from the memset.
    copyField(req.AccountID, investorId(), 12);
    const int id = nextRequestId();
    if (onRequestId) onRequestId(id);
    const int ret =
        callApi([&](CThostFtdcTraderApi* api) { return api->ReqQryAccountregister(&req, id); });
    LOG_INFO(log_prefix + "ReqQryAccountregister, ret=" + num(ret));
    return ret;
}

int CTPTraderHandler::ReqQryTransferSerial(const std::string& currency_id,
                                           const RequestIdCallback& onRequestId) {
    if (!logged_in.load() || trader_api.load() == nullptr) return -1;
    CThostFtdcQryTransferSerialField req;
    std::memset(&req, 0, sizeof(req));
    copyField(req.BrokerID, config.broker_id, 10);
    copyField(req.AccountID, investorId(), 12);
    // An empty currency leaves the field zeroed, so the query names no currency.
    if (!currency_id.empty()) copyField(req.CurrencyID, currency_id, 3);
    const int id = nextRequestId();
    if (onRequestId) onRequestId(id);
    const int ret =
        callApi([&](CThostFtdcTraderApi* api) { return api->ReqQryTransferSerial(&req, id); });
    LOG_INFO(log_prefix + "ReqQryTransferSerial, ret=" + num(ret));
    return ret;
}

// ---------------------------------------------------------------------------------------------
// Transfers and the balance query

int CTPTraderHandler::ReqFromBankToFutureByFuture(const ports::trading::BankTransferSubmit& submit,
                                                  const RequestIdCallback& onRequestId) {
    // The trade code, the false flag and the API method belong together: this is the deposit
    // direction, which leaves FutureFetchAmount at 0.
    return reqBankTransfer(submit, onRequestId, "202001", false, "ReqFromBankToFutureByFuture",
                           &CThostFtdcTraderApi::ReqFromBankToFutureByFuture);
}

int CTPTraderHandler::ReqFromFutureToBankByFuture(const ports::trading::BankTransferSubmit& submit,
                                                  const RequestIdCallback& onRequestId) {
    // The withdrawal direction; true makes the request carry its amount as FutureFetchAmount too.
    return reqBankTransfer(submit, onRequestId, "202002", true, "ReqFromFutureToBankByFuture",
                           &CThostFtdcTraderApi::ReqFromFutureToBankByFuture);
}

// One transfer in either direction: the trade code, the fetch amount, the log name and the
// API call are what differ.
int CTPTraderHandler::reqBankTransfer(const ports::trading::BankTransferSubmit& submit,
                                      const RequestIdCallback& onRequestId,
                                      const std::string& trade_code, bool set_future_fetch_amount,
                                      const char* name, BankTransferSend send) {
    if (!logged_in.load() || trader_api.load() == nullptr) return -1;
    CThostFtdcReqTransferField req;
    // Zeroing first matters because fillBankTransferRequest sets only part of the record, and the
    // rest would otherwise be sent as stack garbage.
    std::memset(&req, 0, sizeof(req));
    fillBankTransferRequest(&req, submit, trade_code, set_future_fetch_amount);
    const int id = nextRequestId();
    // The same id goes into the record and into the API call, so an answer can be matched by
    // nRequestID or by the echoed record. The common fill does not set it, so it must be done
    // before the send.
    req.RequestID = id;
    if (onRequestId) onRequestId(id);
    // send is a pointer to a CTP member function, called on the api pointer that callApi passes
    // in. A return of 0 means only that the request was handed over; the outcome of the transfer
    // comes later through the OnRsp, OnErrRtn and OnRtn methods.
    const int ret = callApi([&](CThostFtdcTraderApi* api) { return (api->*send)(&req, id); });
    // Wiped right after the send whether it succeeded or not, and before the log line is built
    // from the same record.
    wipeSecrets(&req);
    LOG_INFO(log_prefix + requestLine(name, ret, req, submit) + " amount=" + num(submit.amount));
    return ret;
}

int CTPTraderHandler::ReqQueryBankAccountMoneyByFuture(
    const ports::trading::BankTransferSubmit& submit, const RequestIdCallback& onRequestId) {
    if (!logged_in.load() || trader_api.load() == nullptr) return -1;
    CThostFtdcReqQueryAccountField req;
    std::memset(&req, 0, sizeof(req));
    fillBankBalanceRequest(&req, submit);
    const int id = nextRequestId();
    // Follows the same order as reqBankTransfer: fill, set the id, announce it, send, wipe, log.
    req.RequestID = id;
    if (onRequestId) onRequestId(id);
    const int ret = callApi(
        [&](CThostFtdcTraderApi* api) { return api->ReqQueryBankAccountMoneyByFuture(&req, id); });
    wipeSecrets(&req);
    LOG_INFO(log_prefix + requestLine("ReqQueryBankAccountMoneyByFuture", ret, req, submit));
    return ret;
}

// ---------------------------------------------------------------------------------------------
// Reference query responses

void CTPTraderHandler::OnRspQryContractBank(CThostFtdcContractBankField* pContractBank,
                                            CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                            bool bIsLast) try {
    LOG_INFO(log_prefix + "OnRspQryContractBank: RequestID=" + num(nRequestID) +
             ", bIsLast=" + lastText(bIsLast));
    std::lock_guard<std::mutex> lock(callback_mutex);
    deliverBankReference(*this, contractBankCallback, pContractBank, pRspInfo, nRequestID, bIsLast);
} catch (...) {
    // The function try block keeps an exception thrown by the registered callback from unwinding
    // into the CTP API's thread. The locals of the body are already destroyed here, so
    // callback_mutex is free again when the exception is logged.
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspQryContractBank");
}

void CTPTraderHandler::OnRspQryAccountregister(CThostFtdcAccountregisterField* pAccountregister,
                                               CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                               bool bIsLast) try {
    LOG_INFO(log_prefix + "OnRspQryAccountregister: RequestID=" + num(nRequestID) +
             ", bIsLast=" + lastText(bIsLast));
    std::lock_guard<std::mutex> lock(callback_mutex);
    deliverBankReference(*this, signedBankAccountCallback, pAccountregister, pRspInfo, nRequestID,
                         bIsLast);
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspQryAccountregister");
}

void CTPTraderHandler::OnRspQryTransferSerial(CThostFtdcTransferSerialField* pTransferSerial,
                                              CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                              bool bIsLast) try {
    LOG_INFO(log_prefix + "OnRspQryTransferSerial: RequestID=" + num(nRequestID) +
             ", bIsLast=" + lastText(bIsLast));
    // The callback is copied under the lock and called after the lock is released, so a slow
    // receiver does not hold callback_mutex, and one that needs that mutex can take it.
    TransferSerialCallback slot;
    {
        std::lock_guard<std::mutex> lock(callback_mutex);
        slot = transferSerialCallback;
    }
    deliverBankReference(*this, slot, pTransferSerial, pRspInfo, nRequestID, bIsLast);
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspQryTransferSerial");
}

// ---------------------------------------------------------------------------------------------
// Bank business responses and notices (primary trader only)

void CTPTraderHandler::deliverBankBusiness(BankSpiKind kind, const CThostFtdcReqTransferField* req,
                                           const CThostFtdcRspTransferField* rsp,
                                           const CThostFtdcReqQueryAccountField* query,
                                           const CThostFtdcNotifyQueryAccountField* notify,
                                           int request_id, int error_id,
                                           const std::string& message) {
    // The kind tells the receiver which of the four pointers to look at: req for transfer answers,
    // rsp for transfer returns, query for balance answers, notify for the balance notice. At most
    // one is set, and even that one is null if the API passed null. As in OnRspQryTransferSerial,
    // the callback runs on a copy outside the lock.
    BankBusinessCallback slot;
    {
        std::lock_guard<std::mutex> lock(callback_mutex);
        slot = bankBusinessCallback;
    }
    if (slot) slot(kind, req, rsp, query, notify, request_id, error_id, message);
}

// A signal without data: all four pointers are null and the ids are 0, so the receiver learns only
// that something changed at the bank side.
void CTPTraderHandler::notifyBankRefresh() {
    deliverBankBusiness(REFRESH, nullptr, nullptr, nullptr, nullptr, 0, 0, std::string());
}

// A response or error return of a transfer or balance query: an error is logged, and the
// answer goes on with its error id and text (0 and empty without response info).
void CTPTraderHandler::deliverBankAnswer(BankSpiKind kind, const CThostFtdcReqTransferField* req,
                                         const CThostFtdcReqQueryAccountField* query,
                                         int request_id, const CThostFtdcRspInfoField* info) {
    // Called for its logging; the result is not used because successes and errors take the same
    // path below.
    IsErrorRspInfo(info);
    // The error id and UTF-8 message go on also when the error id is 0.
    const int error_id = info != nullptr ? info->ErrorID : 0;
    const std::string message = info != nullptr ? fieldUtf8(info->ErrorMsg) : std::string();
    deliverBankBusiness(kind, req, nullptr, query, nullptr, request_id, error_id, message);
}

void CTPTraderHandler::OnRspFromBankToFutureByFuture(CThostFtdcReqTransferField* pReqTransfer,
                                                     CThostFtdcRspInfoField* pRspInfo,
                                                     int nRequestID, bool) try {
    // Has to stay the first statement: when it returns true, this handler neither logs nor
    // delivers the answer. The unnamed bool is the API's last flag, which is ignored because each
    // answer is passed on by itself.
    if (dropQueryTraderBankNotice()) return;
    deliverBankAnswer(RSP_BANK_TO_FUTURE, pReqTransfer, nullptr, nRequestID, pRspInfo);
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspFromBankToFutureByFuture");
}

void CTPTraderHandler::OnRspFromFutureToBankByFuture(CThostFtdcReqTransferField* pReqTransfer,
                                                     CThostFtdcRspInfoField* pRspInfo,
                                                     int nRequestID, bool) try {
    if (dropQueryTraderBankNotice()) return;
    deliverBankAnswer(RSP_FUTURE_TO_BANK, pReqTransfer, nullptr, nRequestID, pRspInfo);
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspFromFutureToBankByFuture");
}

void CTPTraderHandler::OnRspQueryBankAccountMoneyByFuture(CThostFtdcReqQueryAccountField* pReqQuery,
                                                          CThostFtdcRspInfoField* pRspInfo,
                                                          int nRequestID, bool) try {
    if (dropQueryTraderBankNotice()) return;
    // A balance query echoes a different record type, so it goes into the query position and the
    // transfer position stays null.
    deliverBankAnswer(RSP_QUERY_BANK_ACCOUNT_MONEY, nullptr, pReqQuery, nRequestID, pRspInfo);
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspQueryBankAccountMoneyByFuture");
}

void CTPTraderHandler::OnRtnFromBankToFutureByFuture(CThostFtdcRspTransferField* pRspTransfer) try {
    if (dropQueryTraderBankNotice()) return;
    // A null record logs an empty tail and is still delivered, so the receiver must check rsp
    // before reading it.
    LOG_INFO(log_prefix + "OnRtnFromBankToFutureByFuture tail=" +
             (pRspTransfer ? accountTail(fieldText(pRspTransfer->BankAccount)) : std::string()));
    // This API callback brings no request id and no response info. The zeros and the empty text
    // are constants, not a report of success; the receiver has to read the request id and error
    // fields inside the record itself.
    deliverBankBusiness(RTN_BANK_TO_FUTURE, nullptr, pRspTransfer, nullptr, nullptr, 0, 0,
                        std::string());
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRtnFromBankToFutureByFuture");
}

void CTPTraderHandler::OnRtnFromFutureToBankByFuture(CThostFtdcRspTransferField* pRspTransfer) try {
    if (dropQueryTraderBankNotice()) return;
    LOG_INFO(log_prefix + "OnRtnFromFutureToBankByFuture tail=" +
             (pRspTransfer ? accountTail(fieldText(pRspTransfer->BankAccount)) : std::string()));
    // Differs from the deposit return only in its kind, which is how the receiver tells the
    // direction.
    deliverBankBusiness(RTN_FUTURE_TO_BANK, nullptr, pRspTransfer, nullptr, nullptr, 0, 0,
                        std::string());
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRtnFromFutureToBankByFuture");
}

void CTPTraderHandler::OnErrRtnBankToFutureByFuture(CThostFtdcReqTransferField* pReqTransfer,
                                                    CThostFtdcRspInfoField* pRspInfo) try {
    if (dropQueryTraderBankNotice()) return;
    // The API gives error returns no request id, so 0 is passed; the receiver can identify the
    // request only through the echoed record.
    deliverBankAnswer(ERR_RTN_BANK_TO_FUTURE, pReqTransfer, nullptr, 0, pRspInfo);
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnErrRtnBankToFutureByFuture");
}

void CTPTraderHandler::OnErrRtnFutureToBankByFuture(CThostFtdcReqTransferField* pReqTransfer,
                                                    CThostFtdcRspInfoField* pRspInfo) try {
    if (dropQueryTraderBankNotice()) return;
    deliverBankAnswer(ERR_RTN_FUTURE_TO_BANK, pReqTransfer, nullptr, 0, pRspInfo);
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnErrRtnFutureToBankByFuture");
}

void CTPTraderHandler::OnRtnQueryBankBalanceByFuture(
    CThostFtdcNotifyQueryAccountField* pNotify) try {
    if (dropQueryTraderBankNotice()) return;
    // Logs only that the notice arrived; the account and the balances go to the receiver through
    // pNotify.
    LOG_INFO(log_prefix + "OnRtnQueryBankBalanceByFuture");
    deliverBankBusiness(RTN_QUERY_BANK_BALANCE, nullptr, nullptr, nullptr, pNotify, 0, 0,
                        std::string());
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRtnQueryBankBalanceByFuture");
}

void CTPTraderHandler::OnErrRtnQueryBankBalanceByFuture(CThostFtdcReqQueryAccountField* pReqQuery,
                                                        CThostFtdcRspInfoField* pRspInfo) try {
    if (dropQueryTraderBankNotice()) return;
    // Same answer path as a failed balance response, but with request id 0 and a kind of its own.
    deliverBankAnswer(ERR_RTN_QUERY_BANK_BALANCE, nullptr, pReqQuery, 0, pRspInfo);
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnErrRtnQueryBankBalanceByFuture");
}

// For a transfer started at the bank there is no request of ours to answer, so the record is left
// unnamed and unread and the receiver gets just a refresh signal.
void CTPTraderHandler::OnRtnFromBankToFutureByBank(CThostFtdcRspTransferField*) try {
    if (!dropQueryTraderBankNotice()) notifyBankRefresh();
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRtnFromBankToFutureByBank");
}

void CTPTraderHandler::OnRtnFromFutureToBankByBank(CThostFtdcRspTransferField*) try {
    if (!dropQueryTraderBankNotice()) notifyBankRefresh();
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRtnFromFutureToBankByBank");
}

// Repeals, which reverse an earlier transfer, are also reduced to a refresh, whichever direction
// they had and whichever side started them. A receiver that needs the details of the repeal would
// need a kind and a pointer of its own in deliverBankBusiness.
void CTPTraderHandler::OnRtnRepealFromBankToFutureByFuture(CThostFtdcRspRepealField*) try {
    if (!dropQueryTraderBankNotice()) notifyBankRefresh();
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRtnRepealFromBankToFutureByFuture");
}

void CTPTraderHandler::OnRtnRepealFromFutureToBankByFuture(CThostFtdcRspRepealField*) try {
    if (!dropQueryTraderBankNotice()) notifyBankRefresh();
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRtnRepealFromFutureToBankByFuture");
}

void CTPTraderHandler::OnRtnRepealFromBankToFutureByBank(CThostFtdcRspRepealField*) try {
    if (!dropQueryTraderBankNotice()) notifyBankRefresh();
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRtnRepealFromBankToFutureByBank");
}

void CTPTraderHandler::OnRtnRepealFromFutureToBankByBank(CThostFtdcRspRepealField*) try {
    if (!dropQueryTraderBankNotice()) notifyBankRefresh();
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRtnRepealFromFutureToBankByBank");
}
