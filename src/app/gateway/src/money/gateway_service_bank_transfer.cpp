// Bank-futures transfers and the bank balance query: one request at a time on the main trader,
// matched with the broker's response and notice (in either order, possibly before the API call
// has returned), reported by events that echo the client's req_id, followed by an account
// refresh after a final outcome, and reported "unknown" once when no final answer came in time.
//
// Threads: the io thread submits, the broker callback thread answers, the timer thread checks
// the deadline, the control thread runs the account refresh. bankTransferMutex is held only
// for slot work: never across the broker call, a pushed event or a posted task.

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>

#include "common/broker_call.h"
#include "money/bank_transfer_state.h"
#include "gateway/gateway_service.h"
#include "gateway/types_events.h"
#include "gateway/types_requests.h"
#include "infra/logger.h"
#include "ports/trading/trading_api.h"

namespace gt = gateway::types;
namespace pt = ports::trading;
using gateway_detail::bankAccountTail;

// What an answer does to the request in flight: an event to push (none when it is dropped)
// and whether it ended the request.
struct GatewayService::BankOutcome {
    // Has no meaning while payload is null: handleBankBusiness checks payload before it pushes.
    Event::Type type = Event::Type::BankTransferResult;
    // The pointer no longer shows which event struct it holds, so type has to be set together with
    // it.
    std::shared_ptr<void> payload;
    // When true, handleBankBusiness frees the in-flight slot and refreshes the account.
    bool final = false;
};

namespace {

using Kind = pt::BankBusinessKind;

// "deposit", "withdraw" or "balance" by kind; "" outside 0-8.
std::string businessDirection(Kind kind) {
    // The words returned are the same ones a request stores in BankSlot::kind, so an answer can be
    // checked against its request by plain string comparison.
    switch (kind) {
        case Kind::BANK_TO_FUTURE_RESPONSE:
        case Kind::BANK_TO_FUTURE_RETURN:
        case Kind::BANK_TO_FUTURE_ERROR:
            return "deposit";
        case Kind::FUTURE_TO_BANK_RESPONSE:
        case Kind::FUTURE_TO_BANK_RETURN:
        case Kind::FUTURE_TO_BANK_ERROR:
            return "withdraw";
        case Kind::BANK_BALANCE_RESPONSE:
        case Kind::BANK_BALANCE_RETURN:
        case Kind::BANK_BALANCE_ERROR:
            return "balance";
        default:
            return "";
    }
}

// Decides how an answer is matched: a response must carry the request id of the slot, while a
// notice is judged by the id in its record.
bool isResponse(Kind kind) {
    return kind == Kind::BANK_TO_FUTURE_RESPONSE || kind == Kind::FUTURE_TO_BANK_RESPONSE ||
           kind == Kind::BANK_BALANCE_RESPONSE;
}

bool isErrorNotice(Kind kind) {
    return kind == Kind::BANK_TO_FUTURE_ERROR || kind == Kind::FUTURE_TO_BANK_ERROR ||
           kind == Kind::BANK_BALANCE_ERROR;
}

bool isSuccessNotice(Kind kind) {
    return kind == Kind::BANK_TO_FUTURE_RETURN || kind == Kind::FUTURE_TO_BANK_RETURN ||
           kind == Kind::BANK_BALANCE_RETURN;
}

// The error id is tested first, so even a success notice with a nonzero error_id is "failed". A
// response with error_id 0 is merely "accepted": it does not end the request, and the notice
// decides.
const char* stageOf(const pt::BankBusinessUpdate& u) {
    if (u.error_id != 0 || isErrorNotice(u.kind)) return "failed";
    if (isSuccessNotice(u.kind)) return "succeeded";
    return "accepted";
}

// The broker's record names another request of this session (not 0, which says nothing).
bool recordNamesOtherRequest(const pt::BankBusinessUpdate& u, std::uint64_t ctpRequestId) {
    // Both ids are brought to the same signed type, so the comparison does not mix signed and
    // unsigned values.
    return u.record_request_id != 0 &&
           static_cast<std::int64_t>(u.record_request_id) != static_cast<std::int64_t>(ctpRequestId);
}

void logRecordMismatch(const pt::BankBusinessUpdate& u, std::uint64_t ctpRequestId) {
    LOG_WARN("bank transfer RequestID mismatch struct=" + std::to_string(u.record_request_id) +
             " ctp=" + std::to_string(ctpRequestId));
}

// The stream's default precision is six significant digits, so 1234567.89 appears as 1.23457e+06.
// The text serves only the amount mismatch warning.
std::string amountText(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// submitBankTransfer tests this first because bankRequestName and sendBankRequest treat every word
// other than "deposit" and "withdraw" as a balance query.
bool isBankKind(const std::string& kind) {
    return kind == "deposit" || kind == "withdraw" || kind == "balance";
}

// Bank and currency come from the request, not from the answer. A null answer is the timeout case:
// amounts and error fields then keep the event's defaults.
std::shared_ptr<void> balanceEvent(const GatewayService::BankSlot& slot, const std::string& stage,
                                   const pt::BankBusinessUpdate* answer) {
    auto e = std::make_shared<gt::BankBalanceEvent>();
    e->req_id = slot.req_id;
    e->stage = stage;
    e->bank_id = slot.bank_id;
    e->currency_id = slot.currency_id;
    if (answer != nullptr) {
        e->bank_use_amount = answer->bank_use_amount;
        e->bank_fetch_amount = answer->bank_fetch_amount;
        e->error_id = answer->error_id;
        e->error_msg = answer->error_msg;
    }
    return e;
}

// The amount is the requested one, even when a notice reports another. Without an answer there is
// no plate_serial and no error to copy.
std::shared_ptr<void> resultEvent(const GatewayService::BankSlot& slot, const std::string& stage,
                                  const pt::BankBusinessUpdate* answer) {
    auto e = std::make_shared<gt::BankTransferResultEvent>();
    e->req_id = slot.req_id;
    e->direction = slot.kind;
    e->stage = stage;
    e->amount = slot.amount;
    e->bank_id = slot.bank_id;
    e->currency_id = slot.currency_id;
    if (answer != nullptr) {
        e->error_id = answer->error_id;
        e->error_msg = answer->error_msg;
        e->plate_serial = answer->plate_serial;
    }
    return e;
}

// The signed account a request names: same bank and account, its currency preferred, else the
// first of them; null when none.
const GatewayService::SignedBankAccountRecord* chooseSignedAccount(
    const std::vector<GatewayService::SignedBankAccountRecord>& accounts, const std::string& bankId,
    const std::string& bankAccount, const std::string& currencyId) {
    // The result points into the list, so it is good only while the caller holds
    // bankTransferMutex. With entries for one account in USD and then CNY, a request in CNY gets
    // the second entry, and a request in EUR falls back to the first.
    const GatewayService::SignedBankAccountRecord* first = nullptr;
    for (const auto& r : accounts) {
        if (r.bank_id != bankId || r.bank_account != bankAccount) continue;
        if (r.currency_id == currencyId) return &r;
        if (first == nullptr) first = &r;
    }
    return first;
}

pt::BankTransferSubmit makeSubmit(const GatewayService::SignedBankAccountRecord& account,
                                  const std::string& currencyId, double amount,
                                  const std::string& fundPassword,
                                  const std::string& bankPassword) {
    pt::BankTransferSubmit s;
    s.bank_id = account.bank_id;
    s.bank_branch_id = account.bank_branch_id;
    s.broker_branch_id = account.broker_branch_id;
    s.bank_account = account.bank_account;
    // The currency of the request goes out, not that of the record; the two differ when
    // chooseSignedAccount fell back to an entry in another currency.
    s.currency_id = currencyId;
    s.customer_name = account.customer_name;
    s.long_customer_name = account.long_customer_name;
    s.identified_card_no = account.identified_card_no;
    s.bank_acc_type = account.bank_acc_type;
    s.cust_type = account.cust_type;
    s.id_card_type = account.id_card_type;
    s.amount = amount;
    s.fund_password = fundPassword;
    s.bank_password = bankPassword;
    return s;
}

const char* bankRequestName(const std::string& kind) {
    if (kind == "deposit") return "ReqFromBankToFutureByFuture";
    if (kind == "withdraw") return "ReqFromFutureToBankByFuture";
    return "ReqQueryBankAccountMoneyByFuture";
}

pt::RequestResult sendBankRequest(pt::ITradingApi& trader, const std::string& kind,
                                  const pt::BankTransferSubmit& submit,
                                  const pt::RequestIdCallback& onRequestId) {
    // The branches must stay in step with bankRequestName, or callBroker would be given the name
    // of a different request.
    if (kind == "deposit") return trader.submitBankToFuture(submit, onRequestId);
    if (kind == "withdraw") return trader.submitFutureToBank(submit, onRequestId);
    return trader.queryBankBalance(submit, onRequestId);
}

}  // namespace

// ---- Sending ---------------------------------------------------------------------------------

int GatewayService::submitBankTransfer(const std::string& reqId, const std::string& kind,
                                       const std::string& bankId, const std::string& bankAccount,
                                       const std::string& currencyId, double amount,
                                       const std::string& fundPassword,
                                       const std::string& bankPassword) {
    // Bad input is turned away before the lease and the slot are touched, so it cannot hold up
    // another request.
    if (!isBankKind(kind) || bankId.empty() || bankAccount.empty() || currencyId.empty()) {
        return kBankInvalidRequest;
    }
    // A balance query has no amount, so whatever the caller passed is replaced rather than
    // checked. For transfers, !(amount > 0) also catches NaN, which compares false with
    // everything, and isfinite catches infinity.
    if (kind == "balance") {
        amount = 0.0;
    } else if (!(amount > 0) || !std::isfinite(amount)) {
        return kBankInvalidRequest;
    }
    std::optional<SessionOperationLease> lease;
    if (!takeOperationLease(lease)) return kQueryNoLease;
    const auto trader = tradingApi();
    if (!trader || !trader->isLoggedIn()) return kQueryTraderNotReady;

    auto& b = *bankTransfer;
    pt::BankTransferSubmit submit;
    std::uint64_t token = 0;
    {
        std::lock_guard<std::mutex> lock(b.bankTransferMutex);
        // The sending slot covers the time inside the API call, the in-flight slot the time after
        // it. A request already reported "unknown" still holds its slot, so new ones get
        // kBankRequestPending.
        if (b.bankTransferInFlight || b.bankTransferSending) return kBankRequestPending;
        const auto* account =
            chooseSignedAccount(b.signedBankAccounts, bankId, bankAccount, currencyId);
        if (account == nullptr) return kBankNoSignedAccount;
        // Copied while the mutex is held, because account points into a list that the last row of
        // a signed-account query replaces.
        submit = makeSubmit(*account, currencyId, amount, fundPassword, bankPassword);
        BankSlot slot;
        slot.req_id = reqId;
        slot.kind = kind;
        slot.amount = amount;
        slot.bank_id = bankId;
        slot.bank_account = bankAccount;
        slot.currency_id = currencyId;
        // Claimed before the call, so that an answer arriving during the send is parked instead of
        // being taken for one without a request.
        b.bankTransferSending = std::move(slot);
        // Tells this send from a later one. If the session is cleared during send 5 and another
        // submit starts as 6, the first call returns, sees 6 instead of 5 and leaves the newer
        // slot alone.
        token = ++b.sendingToken;
        // Emptied at the start, so that an answer picked up after the send can only have arrived
        // during it.
        b.parkedBankResponse.reset();
        b.parkedBankNotice.reset();
    }

    std::uint64_t reportedId = 0;
    // The mutex is free here because handleBankBusiness needs it to park an answer that arrives
    // before this call returns.
    const pt::RequestResult result = gateway_detail::callBroker(bankRequestName(kind), [&] {
        return sendBankRequest(*trader, kind, submit,
                               [&reportedId](std::uint64_t id) { reportedId = id; });
    });
    // The id in the result is used only when the callback reported none.
    if (reportedId == 0) reportedId = result.request_id;

    std::optional<pt::BankBusinessUpdate> picked;
    {
        std::lock_guard<std::mutex> lock(b.bankTransferMutex);
        const bool ours = b.bankTransferSending && b.sendingToken == token;
        if (!result.success) {
            // Only this send's own slot is released; clearing without the check would cancel a
            // newer request.
            if (ours) {
                b.bankTransferSending.reset();
                b.parkedBankResponse.reset();
                b.parkedBankNotice.reset();
            }
            LOG_ERROR("bank transfer CTP rejected direction=" + kind +
                      " code=" + std::to_string(result.error.code));
            return kBankApiRefused;
        }
        if (!ours) {
            // The session was cleared during the send: the request is not tracked, so the
            // next session is not blocked by it.
            LOG_WARN("bank transfer sent while its session was cleared; outcome not tracked, "
                     "direction=" + kind + " ctp=" + std::to_string(reportedId));
            // Returns 0 because the broker did take the request; an error would tell the client
            // that nothing was sent.
            return 0;
        }
        BankSlot slot = std::move(*b.bankTransferSending);
        // Moving out of an optional leaves it engaged, so without the reset the next submit would
        // be refused as pending.
        b.bankTransferSending.reset();
        slot.ctp_request_id = reportedId;
        // The deadline runs from the return of the API call, so time spent inside the call does
        // not count against it.
        slot.sent_at = std::chrono::steady_clock::now();
        // At most one parked answer: a notice of this direction (unless its record names
        // another request), else a response to this very request.
        if (b.parkedBankNotice && businessDirection(b.parkedBankNotice->kind) == slot.kind) {
            if (recordNamesOtherRequest(*b.parkedBankNotice, slot.ctp_request_id)) {
                logRecordMismatch(*b.parkedBankNotice, slot.ctp_request_id);
            } else {
                // The notice is preferred because it ends the request, whereas a response without
                // an error would only yield "accepted".
                picked = b.parkedBankNotice;
            }
        }
        // The request id can be compared only now: while the answer was being parked, the id of
        // this send was not yet stored in a slot.
        if (!picked && b.parkedBankResponse &&
            b.parkedBankResponse->request_id == slot.ctp_request_id &&
            businessDirection(b.parkedBankResponse->kind) == slot.kind) {
            picked = b.parkedBankResponse;
        }
        b.parkedBankResponse.reset();
        b.parkedBankNotice.reset();
        b.bankTransferInFlight = std::move(slot);
    }
    // Replayed through the normal handler, which locks the mutex itself and expects the in-flight
    // slot to be filled. Both therefore have to be settled before this call.
    if (picked) handleBankBusiness(*picked);
    return 0;
}

// ---- Answers and notices ---------------------------------------------------------------------

GatewayService::BankOutcome GatewayService::applyBankAnswerLocked(
    BankSlot& slot, const pt::BankBusinessUpdate& u, const std::string& direction) {
    // The caller must hold bankTransferMutex, as the slot is read and marked here. Returning the
    // untouched outcome means the answer is dropped: nothing is pushed and the request goes on
    // waiting.
    BankOutcome out;
    if (direction != slot.kind) {
        LOG_WARN("bank transfer ignored mismatched direction, in_flight=" + slot.kind +
                 " notice=" + direction);
        return out;
    }
    const bool response = isResponse(u.kind);
    if (response && u.request_id != slot.ctp_request_id) {
        LOG_WARN("bank transfer ack request mismatch");
        return out;
    }
    // The client hears "accepted" once. After that, further responses are ignored, and of the
    // answers only a notice can still end the request.
    if (response && slot.response_accepted) return out;
    if (recordNamesOtherRequest(u, slot.ctp_request_id)) {
        // A response gets past this mismatch with a warning, because its own request_id has
        // already matched the slot.
        logRecordMismatch(u, slot.ctp_request_id);
        // A late or replayed notice of an earlier request must not end this one.
        if (!response) return out;
    }
    if (!u.bank_account.empty() && u.bank_account != slot.bank_account) {
        LOG_WARN("bank transfer account mismatch tail=" + bankAccountTail(u.bank_account) +
                 " request_tail=" + bankAccountTail(slot.bank_account));
    }
    // Differences in account or amount are logged but do not stop the answer. Balance queries are
    // left out because their amount is set to 0. The tolerance absorbs rounding: 100.0005 against
    // 100 passes, 100.01 is reported.
    if (direction != "balance" && u.trade_amount > 0 &&
        std::fabs(u.trade_amount - slot.amount) > 0.001) {
        LOG_WARN("bank transfer amount mismatch notice=" + amountText(u.trade_amount) +
                 " request=" + amountText(slot.amount));
    }
    const std::string stage = stageOf(u);
    if (direction == "balance") {
        out.type = Event::Type::BankBalance;
        out.payload = balanceEvent(slot, stage, &u);
    } else {
        out.type = Event::Type::BankTransferResult;
        out.payload = resultEvent(slot, stage, &u);
    }
    out.final = stage != "accepted";
    // Remembered in the slot, which stays in flight, so that the next response is recognised as a
    // repeat.
    if (!out.final) slot.response_accepted = true;
    return out;
}

void GatewayService::handleBankBusiness(const pt::BankBusinessUpdate& u) {
    // Handled before the slot is looked at, so a request in flight is neither ended nor matched by
    // it.
    if (u.kind == Kind::UNKNOWN) {
        // A bank-side transfer or a repeal: only the account can tell what moved.
        refreshBankAccount();
        return;
    }
    const std::string direction = businessDirection(u.kind);
    BankOutcome outcome;
    bool refreshIdle = false;
    {
        auto& b = *bankTransfer;
        std::lock_guard<std::mutex> lock(b.bankTransferMutex);
        if (b.bankTransferInFlight) {
            outcome = applyBankAnswerLocked(*b.bankTransferInFlight, u, direction);
            // The slot is freed before the event is pushed, so a client that reacts to the final
            // event can submit again at once. The payload holds copies and does not depend on the
            // slot.
            if (outcome.final) b.bankTransferInFlight.reset();
        } else if (b.bankTransferSending) {
            // Direction is all that can be checked at this point; the request id is compared once
            // the API call has returned it.
            if (direction != b.bankTransferSending->kind) {
                LOG_WARN("bank transfer ignored mismatched direction while sending: " + direction);
            } else if (isResponse(u.kind)) {
                // Response and notice are parked separately, so neither pushes out the other
                // whichever comes first. A second one of the same sort replaces the first.
                b.parkedBankResponse = u;
            } else {
                b.parkedBankNotice = u;
            }
        } else {
            // With no request waiting, an error notice still triggers an account refresh; other
            // answers are dropped here without an event.
            refreshIdle = isErrorNotice(u.kind);
        }
    }
    if (outcome.payload) pushEvent(outcome.type, std::move(outcome.payload));
    if (outcome.final || refreshIdle) refreshBankAccount();
}

// ---- Deadline, refresh, session clear --------------------------------------------------------

void GatewayService::noteBankTransferDeadline() {
    auto& b = *bankTransfer;
    BankOutcome outcome;
    {
        std::lock_guard<std::mutex> lock(b.bankTransferMutex);
        if (!b.bankTransferInFlight) return;
        BankSlot& slot = *b.bankTransferInFlight;
        if (slot.timeout_reported) return;
        // steady_clock keeps the wait independent of changes to the system time. A wait exactly as
        // long as the deadline already counts as expired.
        if (std::chrono::steady_clock::now() - slot.sent_at < b.bankTransferDeadline) return;
        // Set under the lock, so the next timer check returns early and the client gets "unknown"
        // once per request.
        slot.timeout_reported = true;
        // The slot stays: a late final answer still ends it, new requests wait for that.
        if (slot.kind == "balance") {
            outcome.type = Event::Type::BankBalance;
            outcome.payload = balanceEvent(slot, "unknown", nullptr);
        } else {
            outcome.type = Event::Type::BankTransferResult;
            outcome.payload = resultEvent(slot, "unknown", nullptr);
        }
    }
    pushEvent(outcome.type, std::move(outcome.payload));
}

void GatewayService::refreshBankAccount() {
    // The task captures this, so the service has to outlive the work it has queued. If posting
    // fails, the refresh is only logged as missing and is not tried again here.
    const bool posted = postControlTask(
        [this] { queryAccount(gt::QueryAccountRequest{}, nullptr, nullptr); });
    if (!posted) LOG_WARN("bank transfer account refresh was not queued");
}

void GatewayService::clearBankTransferSession() {
    auto& b = *bankTransfer;
    std::lock_guard<std::mutex> lock(b.bankTransferMutex);
    // sendingToken is deliberately not reset: a send still inside the API call then finds either
    // no slot or a different token, and does not take a later request for its own.
    b.bankTransferSending.reset();
    b.bankTransferInFlight.reset();
    b.parkedBankResponse.reset();
    b.parkedBankNotice.reset();
    // With the mappings gone, rows still on their way for the old session find no req_id and are
    // dropped by the row handlers.
    b.bankQueryRequests.clear();
    b.signedAccountBuffers.clear();
    b.signedBankAccounts.clear();
}
