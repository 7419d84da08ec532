// The bank queries: the banks of the broker's transfer contract, the investor's signed bank
// accounts and the transfer records. Each broker request id is mapped to the client's req_id
// before the request leaves (the rows may come back before the call returns); the rows become
// events echoing that req_id, and the last row of a signed-account query replaces the list a
// transfer takes its account from.

#include <functional>
#include <string>
#include <utility>

#include "common/broker_call.h"
#include "common/text_trim.h"
#include "gateway/gateway_service.h"
#include "gateway/types_events.h"
#include "infra/logger.h"
#include "money/bank_transfer_state.h"
#include "ports/trading/trading_api.h"

namespace gt = gateway::types;
namespace pt = ports::trading;
using gateway_detail::bankAccountTail;

namespace {

using BankCall = std::function<pt::RequestResult(const pt::RequestIdCallback&)>;

// One bank query through the port: the req_id is recorded in the request-id report and
// forgotten again when the port refuses (a throw inside the API is a refusal). 0, or the
// refusal's code (-1 without one).
int sendBankQuery(const char* request, gateway_detail::BankTransferState& b,
                  const std::string& reqId, bool signedAccounts, const BankCall& call) {
    // Stays 0 until the port reports an id through the callback. That makes 0 the sign that
    // nothing was recorded, so undo has nothing to erase when a refusal comes before any id was
    // given out.
    std::uint64_t requestId = 0;
    const auto undo = [&] {
        if (requestId == 0) return;
        std::lock_guard<std::mutex> lock(b.bankTransferMutex);
        b.bankQueryRequests.erase(requestId);
        b.signedAccountBuffers.erase(requestId);
    };
    const pt::RequestResult result = gateway_detail::callBroker(request, [&] {
        return call([&](std::uint64_t id) {
            requestId = id;
            std::lock_guard<std::mutex> lock(b.bankTransferMutex);
            // Assignment rather than insert: if an id comes round again, the newer req_id replaces
            // the older one.
            b.bankQueryRequests[id] = reqId;
            // The index creates the entry and clear() drops rows left under a reused id, so each
            // signed-account query starts from an empty buffer of its own.
            if (signedAccounts) b.signedAccountBuffers[id].clear();
        });
    });
    if (result.success) return 0;
    // undo locks bankTransferMutex itself, so it must run with the mutex free.
    undo();
    return result.error.code != 0 ? result.error.code : GatewayService::kQueryTraderNotReady;
}

// Trailing blanks and NUL characters off, as fixed-width broker fields carry them.
std::string trimRight(const std::string& text) {
    // The explicit length 2 keeps the NUL in the search set; without it the constructor would stop
    // at the NUL and only blanks would be cut. "CNY" followed by a blank and a NUL gives last = 2,
    // so substr(0, 3) returns "CNY". Leading blanks stay.
    const auto last = text.find_last_not_of(std::string(" \0", 2));
    return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

// Compares the whole code, so the caller has to strip blanks at both ends first: "202001" is a
// deposit, while "202001 " would come out as "other".
std::string serialDirection(const std::string& tradeCode) {
    if (tradeCode == "202001" || tradeCode == "102001") return "deposit";
    if (tradeCode == "202002" || tradeCode == "102002") return "withdraw";
    return "other";
}

// '0' and unexpected characters alike become "invalid"; handleTransferSerial logs the unexpected
// ones so that they can still be told apart.
std::string serialAvailability(char flag) {
    if (flag == '1') return "valid";
    if (flag == '2') return "repeal";
    return "invalid";
}

// Goes through unsigned char so that a byte above 127 prints as a positive number. The log shows
// character codes, not digits: a flag of '1' appears as 49.
std::string charCode(char c) {
    return std::to_string(static_cast<int>(static_cast<unsigned char>(c)));
}

// Carries over the identity fields that makeSubmit later needs for a transfer. open_or_destroy is
// not kept, because handleSignedBankAccount buffers only rows where it is '1'.
GatewayService::SignedBankAccountRecord toRecord(const pt::SignedBankAccountUpdate& u) {
    GatewayService::SignedBankAccountRecord r;
    r.bank_id = u.bank_id;
    r.bank_branch_id = u.bank_branch_id;
    r.broker_branch_id = u.broker_branch_id;
    r.bank_account = u.bank_account;
    r.currency_id = u.currency_id;
    r.identified_card_no = u.identified_card_no;
    r.customer_name = u.customer_name;
    r.long_customer_name = u.long_customer_name;
    r.bank_acc_type = u.bank_acc_type;
    r.cust_type = u.cust_type;
    r.id_card_type = u.id_card_type;
    return r;
}

}  // namespace

// ---- Sending ---------------------------------------------------------------------------------

int GatewayService::queryContractBanks(const std::string& reqId) {
    // The lease is a local of the whole function, so it is held until the send has returned.
    std::optional<SessionOperationLease> lease;
    if (!takeOperationLease(lease)) return kQueryNoLease;
    const auto trader = readyTrader("queryContractBanks");
    if (!trader) return kQueryTraderNotReady;
    // Recording the request id happens inside the closure, so a query whose closure is not run
    // leaves no entry in bankQueryRequests.
    return sendThrottledCtpQuery("ReqQryContractBank", [&] {
        return sendBankQuery(
            "ReqQryContractBank", *bankTransfer, reqId, false,
            [&](const pt::RequestIdCallback& cb) { return trader->queryContractBanks(cb); });
    });
}

int GatewayService::querySignedBankAccounts(const std::string& reqId) {
    std::optional<SessionOperationLease> lease;
    if (!takeOperationLease(lease)) return kQueryNoLease;
    const auto trader = readyTrader("querySignedBankAccounts");
    if (!trader) return kQueryTraderNotReady;
    return sendThrottledCtpQuery("ReqQryAccountregister", [&] {
        // The true flag gives this request its own row buffer, so the rows of two overlapping
        // queries do not mix; the query that finishes last decides the list.
        return sendBankQuery(
            "ReqQryAccountregister", *bankTransfer, reqId, true,
            [&](const pt::RequestIdCallback& cb) { return trader->querySignedBankAccounts(cb); });
    });
}

int GatewayService::queryTransferSerials(const std::string& reqId, const std::string& currencyId) {
    std::optional<SessionOperationLease> lease;
    if (!takeOperationLease(lease)) return kQueryNoLease;
    const auto trader = readyTrader("queryTransferSerials");
    if (!trader) return kQueryTraderNotReady;
    return sendThrottledCtpQuery("ReqQryTransferSerial", [&] {
        return sendBankQuery("ReqQryTransferSerial", *bankTransfer, reqId, false,
                             [&](const pt::RequestIdCallback& cb) {
                                 return trader->queryTransferSerials(currencyId, cb);
                             });
    });
}

// An unknown id returns false and leaves *reqId untouched. Callers pass is_last as remove, so once
// the last row has been taken, a further row with the same id is dropped.
bool GatewayService::takeBankQueryReqId(std::uint64_t requestId, bool remove, std::string* reqId) {
    auto& b = *bankTransfer;
    std::lock_guard<std::mutex> lock(b.bankTransferMutex);
    const auto it = b.bankQueryRequests.find(requestId);
    if (it == b.bankQueryRequests.end()) return false;
    if (reqId != nullptr) *reqId = it->second;
    if (remove) b.bankQueryRequests.erase(it);
    return true;
}

// ---- Rows ------------------------------------------------------------------------------------

void GatewayService::handleContractBank(const pt::ContractBankUpdate& u) {
    std::string reqId;
    if (!takeBankQueryReqId(u.request_id, u.is_last, &reqId)) {
        LOG_WARN("contract bank dropped: no ws req for ctp request " +
                 std::to_string(u.request_id));
        return;
    }
    // A row without a bank is forwarded only when it is the last one. The client then still learns
    // that the list has ended, or which error ended it, from an event whose bank fields are left
    // at their defaults.
    const bool bank = !u.bank_id.empty() && u.error_id == 0;
    if (!bank && !u.is_last) return;
    auto e = std::make_shared<gt::ContractBankEvent>();
    e->req_id = reqId;
    e->is_last = u.is_last;
    e->error_id = u.error_id;
    e->error_msg = u.error_msg;
    if (bank) {
        e->bank_id = u.bank_id;
        e->bank_name = u.bank_name;
    }
    pushEvent(Event::Type::ContractBank, std::move(e));
}

void GatewayService::handleSignedBankAccount(const pt::SignedBankAccountUpdate& u) {
    // Only rows that pass all four tests count as accounts; others enter neither the buffer nor
    // the bank fields of an event.
    const bool account = u.error_id == 0 && u.open_or_destroy == '1' && !u.bank_id.empty() &&
                         !u.bank_account.empty();
    std::string reqId;
    {
        // The mapping, the buffer and the list change in one step, so a session clear in
        // between cannot leave a buffer behind for a query it forgot.
        auto& b = *bankTransfer;
        // Locks here instead of calling takeBankQueryReqId, which takes the same non-recursive
        // mutex and would block on it.
        std::lock_guard<std::mutex> lock(b.bankTransferMutex);
        const auto mapped = b.bankQueryRequests.find(u.request_id);
        if (mapped == b.bankQueryRequests.end()) {
            LOG_WARN("signed bank account dropped: no ws req for ctp request " +
                     std::to_string(u.request_id));
            return;
        }
        // Copied now because the erase below destroys the entry that holds the string.
        reqId = mapped->second;
        // Has to come before the is_last block, or an account delivered on the last row would miss
        // the list.
        if (account) b.signedAccountBuffers[u.request_id].push_back(toRecord(u));
        if (u.is_last) {
            b.bankQueryRequests.erase(mapped);
            const auto buffer = b.signedAccountBuffers.find(u.request_id);
            if (u.error_id == 0 && buffer != b.signedAccountBuffers.end()) {
                // The list is swapped whole on the last row, so a transfer submitted halfway
                // through a query still picks from the previous one. With rows A and B, where B is
                // last, the list becomes [A, B] only when B arrives.
                b.signedBankAccounts = std::move(buffer->second);
            } else {
                // An error ends the list: transfers wait for a query that succeeds.
                b.signedBankAccounts.clear();
            }
            // The entry goes on success and on error alike; after a success it holds only a
            // moved-from vector.
            if (buffer != b.signedAccountBuffers.end()) b.signedAccountBuffers.erase(buffer);
        }
    }
    if (account) {
        LOG_INFO("signed bank account bank_id=" + u.bank_id + " bank_branch=[" + u.bank_branch_id +
                 "]" + " broker_branch=[" + u.broker_branch_id + "]" + " bank_acc_type=" +
                 charCode(u.bank_acc_type) + " cust_type=" + charCode(u.cust_type) +
                 " tail=" + bankAccountTail(u.bank_account) + " currency=" + u.currency_id);
    }
    // The last row is sent even without an account, since it carries is_last and the error fields.
    if (!account && !u.is_last) return;
    auto e = std::make_shared<gt::SignedBankAccountEvent>();
    e->req_id = reqId;
    e->is_last = u.is_last;
    e->error_id = u.error_id;
    e->error_msg = u.error_msg;
    if (account) {
        e->bank_id = u.bank_id;
        e->bank_account = u.bank_account;
        e->currency_id = u.currency_id;
    }
    pushEvent(Event::Type::SignedBankAccount, std::move(e));
}

void GatewayService::handleTransferSerial(const pt::TransferSerialUpdate& u) {
    std::string reqId;
    if (!takeBankQueryReqId(u.request_id, u.is_last, &reqId)) {
        LOG_WARN("transfer serial dropped: no ws req for ctp request " +
                 std::to_string(u.request_id));
        return;
    }
    // Blanks are stripped at both ends for the comparison in serialDirection; the event's own
    // trade_code further down loses only the trailing ones.
    const std::string code = gateway_detail::trimString(trimRight(u.trade_code));
    // Any serial, amount, code or account number shows that the row holds a real transfer. A last
    // row with none of them only closes the query, and its event is sent without serials.
    const bool record = u.plate_serial != 0 || u.future_serial != 0 || u.trade_amount != 0 ||
                        !code.empty() || !u.bank_account.empty();
    if (!record && !u.is_last) return;
    auto e = std::make_shared<gt::TransferSerialEvent>();
    e->req_id = reqId;
    e->is_last = u.is_last;
    if (record) {
        e->plate_serial = u.plate_serial;
        e->future_serial = u.future_serial;
    }
    e->trade_date = trimRight(u.trade_date);
    e->trade_time = trimRight(u.trade_time);
    e->trade_code = trimRight(u.trade_code);
    e->currency_id = trimRight(u.currency_id);
    e->bank_id = trimRight(u.bank_id);
    // On a last row that has no record the code is empty, so the direction reads "other".
    e->direction = serialDirection(code);
    e->amount = u.trade_amount;
    e->bank_account = u.bank_account;
    e->availability = serialAvailability(u.availability_flag);
    e->error_id = u.error_id;
    e->error_msg = u.error_msg;
    if (record) {
        const char flag = u.availability_flag;
        // The event already says "invalid" for such a flag; the warning keeps the raw value, for
        // instance 51 for '3'.
        if (flag != '0' && flag != '1' && flag != '2') {
            LOG_WARN("transfer serial availability=" + charCode(flag));
        }
        LOG_INFO("transfer serial future=" + std::to_string(u.future_serial) +
                 " plate=" + std::to_string(u.plate_serial) + " code=" + code + " error_id=" +
                 std::to_string(u.error_id) + " tail=" + bankAccountTail(u.bank_account));
    }
    pushEvent(Event::Type::TransferSerial, std::move(e));
}
