// Trader handler: order insert with submit evidence, order and exercise-order actions, and the
// order, trade, exercise-order and instrument-status returns.

#include <chrono>
#include <cstdint>
#include <cstring>

#include "adapters/ctp/ctp_trader_handler.h"
#include "ctp_callback_guard.h"
#include "ctp_trader_handler_internal.h"
#include "infra/logger.h"

using namespace trader_handler_detail;

namespace {

// Covers only the four offsets it has words for, so '2', '5' and '6' come out as UNKNOWN here
// although offsetConstName names them. A trade with offset '2' is therefore logged as
// Offset=UNKNOWN next to OffsetConst=THOST_FTDC_OF_ForceClose, and the two must be read together.
const char* offsetWord(char offset) {
    switch (offset) {
        case '0':
            return "OPEN";
        case '1':
            return "CLOSE";
        case '3':
            return "CLOSETODAY";
        case '4':
            return "CLOSEYESTERDAY";
        default:
            return "UNKNOWN";
    }
}

// Wider than offsetWord: it knows '0' to '6'. Its fallback text differs from the other function's
// UNKNOWN, so a log line shows which of the two lookups failed.
const char* offsetConstName(char offset) {
    switch (offset) {
        case '0':
            return "THOST_FTDC_OF_Open";
        case '1':
            return "THOST_FTDC_OF_Close";
        case '2':
            return "THOST_FTDC_OF_ForceClose";
        case '3':
            return "THOST_FTDC_OF_CloseToday";
        case '4':
            return "THOST_FTDC_OF_CloseYesterday";
        case '5':
            return "THOST_FTDC_OF_ForceOff";
        case '6':
            return "THOST_FTDC_OF_LocalForceClose";
        default:
            return "UNKNOWN_OFFSET_FLAG";
    }
}

}  // namespace

// One line that shows how the broker reported a trade's offset.
void logTradeOffsetProbe(const std::string& prefix, const char* source,
                         const CThostFtdcTradeField& t) {
    const char dir = t.Direction;
    // The offset is written four ways so that an unexpected code stays readable. A flag of '3'
    // gives OffsetFlagRaw=3, OffsetFlagAscii=51, Offset=CLOSETODAY and the constant's name. An
    // unset flag prints nothing as raw text but 0 as a number. The cast through unsigned char
    // keeps bytes above 127 positive, and the cast to int makes num print digits instead of a
    // character.
    LOG_INFO(prefix + "[OffsetProbe][" + source + "]" + " ExchangeID=" + fieldText(t.ExchangeID) +
             " InstrumentID=" + fieldText(t.InstrumentID) + " TradeID=" + fieldText(t.TradeID) +
             " OrderSysID=[" + fieldText(t.OrderSysID) + "]" + " DirectionRaw=" + ch(dir) +
             " Direction=" + (dir == '0' ? "BUY" : (dir == '1' ? "SELL" : "UNKNOWN")) +
             " OffsetFlagRaw=" + ch(t.OffsetFlag) +
             " OffsetFlagAscii=" + num(static_cast<int>(static_cast<unsigned char>(t.OffsetFlag))) +
             " Offset=" + offsetWord(t.OffsetFlag) + " OffsetConst=" +
             offsetConstName(t.OffsetFlag) + " Price=" + num(t.Price) + " Volume=" + num(t.Volume) +
             " TradeDate=" + fieldText(t.TradeDate) + " TradeTime=" + fieldText(t.TradeTime));
}

// ---------------------------------------------------------------------------------------------
// Order reference sequence and identity

bool CTPTraderHandler::fillOrderRef(char* field, std::size_t capacity) {
    // The next reference is one more than the larger of the last one handed out and the broker's
    // maximum. With last_order_ref 7 and max_order_ref 100 the result is 101, and the next call
    // gives 102 because 101 now exceeds 100. Order inserts and exercise orders both draw from this
    // counter, so they do not share a number.
    int32_t next = 0;
    {
        // The lock spans reading, comparing and storing. If it were released before last_order_ref
        // is written, two threads sending at once could both compute the same number.
        std::lock_guard<std::mutex> lock(order_ref_mutex);
        const int32_t max_ref = max_order_ref.load();
        const int32_t last = last_order_ref > max_ref ? last_order_ref : max_ref;
        // A broker maximum of INT32_MAX leaves no next reference: refuse rather than overflow
        // into a negative or repeated one.
        if (last == INT32_MAX) {
            LOG_ERROR(log_prefix + "Order reference space exhausted at MaxOrderRef " + num(last) +
                      "; request not sent");
            return false;
        }
        next = last + 1;
        last_order_ref = next;
    }
    const std::string text = std::to_string(next);
    // The text is cut to leave room for the terminator, so capacity must be at least 1; zero would
    // wrap around in the subtraction. A positive int32_t has at most ten digits, so nothing is cut
    // from a field of eleven bytes or more. The number is written without padding.
    std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
    return true;
}

// ---------------------------------------------------------------------------------------------
// Order insert with submit evidence

std::string CTPTraderHandler::toString(OrderSubmitEvidence evidence) {
    // The default branch serves both UNKNOWN and a value outside the enumeration.
    switch (evidence) {
        case NOT_ATTEMPTED:
            return "NOT_ATTEMPTED";
        case CALLING:
            return "CALLING";
        case RETURNED_ACCEPTED:
            return "RETURNED_ACCEPTED";
        case RETURNED_NOT_ACCEPTED:
            return "RETURNED_NOT_ACCEPTED";
        default:
            return "UNKNOWN";
    }
}

// Numbers the order, registers it as pending, asks the optional hook for permission and then calls
// the API. The caller's record is changed on the way: its reference and its broker, investor and
// user ids are overwritten. Code 0 means only that the API call returned 0; the broker's verdict
// comes later through the callbacks. Codes from different stages can coincide, for example -2 from
// the hook and -2 returned by the API, so reason and attempted are needed to tell them apart.
CTPTraderHandler::OrderSubmissionResult CTPTraderHandler::ReqOrderInsertWithEvidence(
    CThostFtdcInputOrderField* order, const OrderSubmitHook& hook) {
    OrderSubmissionResult result;
    // An early exit before a reference is used up. It does not guarantee that the API is still
    // there at the send: callApi loads the pointer again under its own lock and returns -1 if it
    // has gone.
    if (!logged_in.load() || trader_api.load() == nullptr) {
        result.reason = "TRADER_NOT_READY";
        return result;
    }
    if (order == nullptr) {
        result.reason = "INVALID_ORDER";
        return result;
    }

    // The reference and identity are filled before the hook runs, so the hook sees the record as
    // it will be sent. A reference is spent even if the hook then refuses, which leaves a gap in
    // the sequence but no repeat.
    if (!fillOrderRef(order->OrderRef, sizeof(order->OrderRef))) {
        result.reason = "ORDER_REF_EXHAUSTED";
        return result;
    }
    fillIdentity(order);
    result.order_ref = fieldText(order->OrderRef);

    // Takes evidence_mutex itself, so it must not be called while that mutex is held. It reads
    // result.order_ref at the time of the call, so the reference has to stay in result until the
    // last use.
    auto eraseEntry = [this, &result] {
        std::lock_guard<std::mutex> lock(evidence_mutex);
        pending_evidence.erase(result.order_ref);
    };
    {
        // The entry must exist before the send. A callback can arrive on another thread before
        // ReqOrderInsert returns, and recordOrderEvidence ignores a reference that has no entry.
        std::lock_guard<std::mutex> lock(evidence_mutex);
        pending_evidence[result.order_ref] = PendingOrderEvidence{CALLING, std::string(), false};
    }

    if (hook) {
        try {
            // The hook runs without evidence_mutex held, so a slow hook does not block evidence
            // for other orders.
            OrderSubmitHookResult answer = hook(*order);
            // Only status 0 lets the order go out. Status 1 yields code 1, and every other status
            // yields -2; status 3 additionally marks the evidence UNKNOWN. So status 2 and status
            // 3 both return -2 and differ in evidence. In all these cases attempted is not set,
            // and the pending entry is removed so that it does not stay in the map.
            if (answer.status != 0) {
                eraseEntry();
                result.code = answer.status == 1 ? 1 : -2;
                result.reason = std::move(answer.reason);
                if (answer.status == 3) result.evidence = UNKNOWN;
                return result;
            }
        } catch (...) {
            // After an exception it is not known how far the hook got, so the evidence is UNKNOWN
            // even though the API has not been called for this order.
            eraseEntry();
            result.code = -2;
            result.evidence = UNKNOWN;
            result.reason = "DURABLE_SUBMIT_HOOK_EXCEPTION";
            return result;
        }
    }

    // Set before the call so that the exception path below also reports that a send was attempted.
    result.evidence = CALLING;
    result.attempted = true;
    result.request_id = nextRequestId();
    int ret = -1;
    try {
        ret = callApi([&](CThostFtdcTraderApi* api) {
            return api->ReqOrderInsert(order, result.request_id);
        });
    } catch (...) {
        // An exception does not tell whether the order had already left, hence UNKNOWN instead of
        // RETURNED_NOT_ACCEPTED. A caller must not treat -4 as proof that no order exists.
        eraseEntry();
        result.code = -4;
        result.evidence = UNKNOWN;
        result.reason = "CTP_API_EXCEPTION";
        return result;
    }
    result.code = ret;
    // Any nonzero return counts as not accepted, including the -1 that callApi gives when there is
    // no API object. The original number stays in code.
    if (ret != 0) {
        result.evidence = RETURNED_NOT_ACCEPTED;
        result.reason = "CTP_API_REJECTED";
    }
    // Whatever a return recorded during the call goes with the entry: the send's own result
    // never claims more than CALLING.
    eraseEntry();
    return result;
}

// Keeps only the code; evidence and reason are dropped. A caller that must tell a refused order
// from one with an unknown outcome needs ReqOrderInsertWithEvidence.
int32_t CTPTraderHandler::ReqOrderInsert(CThostFtdcInputOrderField* order,
                                         const OrderSubmitHook& hook) {
    return ReqOrderInsertWithEvidence(order, hook).code;
}

// Updates an entry that already exists and never creates one, so reports for orders that are not
// pending have no effect here. An acceptance followed by a rejection ends as a rejection with its
// reason, while the reverse order leaves the rejection in place.
void CTPTraderHandler::recordOrderEvidence(const std::string& order_ref,
                                           OrderSubmitEvidence evidence, std::string reason) {
    if (order_ref.empty()) return;
    {
        std::lock_guard<std::mutex> lock(evidence_mutex);
        auto it = pending_evidence.find(order_ref);
        if (it == pending_evidence.end()) return;
        PendingOrderEvidence& entry = it->second;
        if (entry.is_final && entry.evidence == RETURNED_NOT_ACCEPTED &&
            evidence == RETURNED_ACCEPTED) {
            return;  // a later acceptance never overrides a recorded rejection
        }
        entry.evidence = evidence;
        entry.reason = std::move(reason);
        // An acceptance stays open because a rejection may still follow it. Any other evidence
        // recorded here closes the entry.
        entry.is_final = evidence != RETURNED_ACCEPTED;
    }
    // All waiters share one condition variable whatever their reference, so each must be woken to
    // check its own entry. Notifying after the lock is released lets a woken thread take the mutex
    // without first waiting for this one.
    evidence_cv.notify_all();
}

// Blocks for up to 1500 ms until the reference has a verdict, then consumes its entry. It returns
// true for acceptance as well as rejection, so the caller must read result->evidence. With a null
// result or an empty reference it returns false and writes nothing.
bool CTPTraderHandler::waitForOrderEvidence(const std::string& order_ref,
                                            OrderSubmissionResult* result) {
    if (result == nullptr || order_ref.empty()) return false;
    std::unique_lock<std::mutex> lock(evidence_mutex);
    // One fixed deadline on the steady clock covers the whole wait. Wake-ups for other orders do
    // not extend it, and changes to the system time do not move it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (true) {
        // The lookup is repeated on every pass because wait_until releases the mutex, and the
        // entry may be erased meanwhile; an iterator kept from the previous pass could then be
        // invalid. A reference with no entry ends the wait at once.
        auto it = pending_evidence.find(order_ref);
        if (it == pending_evidence.end() || it->second.is_final ||
            it->second.evidence == RETURNED_ACCEPTED ||
            std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        evidence_cv.wait_until(lock, deadline);
    }
    auto it = pending_evidence.find(order_ref);
    if (it != pending_evidence.end() &&
        (it->second.is_final || it->second.evidence == RETURNED_ACCEPTED)) {
        // An acceptance is taken although it is not final, so a later rejection of that order is
        // not in this result. The values are copied out before the entry is erased, since the
        // iterator is invalid afterwards.
        result->evidence = it->second.evidence;
        result->reason = it->second.reason;
        // Only a rejection changes code. On acceptance or timeout it keeps the value the caller
        // passed in.
        if (it->second.evidence == RETURNED_NOT_ACCEPTED) result->code = -3;
        pending_evidence.erase(it);
        return true;
    }
    // A timed-out entry is removed too, so evidence arriving later for this reference is ignored.
    // The missing-entry case also ends here and gets the same reason and UNKNOWN.
    if (it != pending_evidence.end()) pending_evidence.erase(it);
    result->evidence = UNKNOWN;
    result->reason = "ORDER_SUBMISSION_ACK_TIMEOUT";
    return false;
}

// ---------------------------------------------------------------------------------------------
// Actions and exercise orders

int CTPTraderHandler::ReqOrderAction(CThostFtdcInputOrderActionField* action) {
    // Returns -1 without sending when a precondition fails, the same value callApi gives when the
    // API object is gone. Otherwise the result is the API's own return code. The identity fields
    // are overwritten, while those that point to the order to act on must already be filled by the
    // caller.
    if (!logged_in.load() || trader_api.load() == nullptr || action == nullptr) return -1;
    fillIdentity(action);
    const int id = nextRequestId();
    return callApi([&](CThostFtdcTraderApi* api) { return api->ReqOrderAction(action, id); });
}

// Takes its reference from the same counter as order inserts, but creates no pending evidence: its
// outcome reaches the program through the exercise-order callbacks only. Exhausted references also
// return -1.
int CTPTraderHandler::ReqExecOrderInsert(
    CThostFtdcInputExecOrderField* exec_order,
    const std::function<void(const CThostFtdcInputExecOrderField&)>& beforeSend) {
    if (!logged_in.load() || exec_order == nullptr || trader_api.load() == nullptr) return -1;
    if (!fillOrderRef(exec_order->ExecOrderRef, sizeof(exec_order->ExecOrderRef))) return -1;
    fillIdentity(exec_order);
    // Runs once the reference and identity are in place, so the caller can store ExecOrderRef
    // before any report about it can arrive. It cannot refuse by a return value; an exception from
    // it leaves this method and the request is not sent.
    if (beforeSend) beforeSend(*exec_order);
    const int id = nextRequestId();
    return callApi(
        [&](CThostFtdcTraderApi* api) { return api->ReqExecOrderInsert(exec_order, id); });
}

// An existing exercise order is addressed by the caller's fields, so no new reference is drawn
// here; only the identity is filled in.
int CTPTraderHandler::ReqExecOrderAction(CThostFtdcInputExecOrderActionField* action) {
    if (!logged_in.load() || action == nullptr || trader_api.load() == nullptr) return -1;
    fillIdentity(action);
    const int id = nextRequestId();
    return callApi([&](CThostFtdcTraderApi* api) { return api->ReqExecOrderAction(action, id); });
}

// ---------------------------------------------------------------------------------------------
// Responses to the handler's own requests

void CTPTraderHandler::OnRspOrderInsert(CThostFtdcInputOrderField* pInputOrder,
                                        CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                        bool bIsLast) try {
    LOG_INFO(log_prefix + "OnRspOrderInsert: RequestID=" + num(nRequestID) +
             ", bIsLast=" + lastText(bIsLast));
    // The code below dereferences pRspInfo, so this check has to turn away a null pointer as well
    // as a success.
    if (!IsErrorRspInfo(pRspInfo)) return;
    if (pInputOrder != nullptr) {
        // The rejection is recorded first, so a failing user callback cannot lose it. ErrorID 31
        // becomes the reason CTP_ERROR_31. Without an input record there is no reference to match,
        // but the error callback is still told.
        recordOrderEvidence(fieldText(pInputOrder->OrderRef), RETURNED_NOT_ACCEPTED,
                            "CTP_ERROR_" + num(pRspInfo->ErrorID));
    }
    LOG_ERROR(log_prefix + "Order insert failed");
    if (pInputOrder != nullptr) {
        LOG_ERROR(log_prefix + "InstrumentID: " + fieldText(pInputOrder->InstrumentID));
        LOG_ERROR(log_prefix + "OrderRef: " + fieldText(pInputOrder->OrderRef));
    }
    // User callbacks run one at a time under this mutex. It is not recursive, so a callback must
    // not call anything that locks it again on the same thread. The record pointer passed on may
    // be null.
    std::lock_guard<std::mutex> lock(callback_mutex);
    if (errorCallback) errorCallback(nRequestID, *pRspInfo, "OrderInsert", pInputOrder);
} catch (...) {
    // The handler catches everything from the whole function body, so an exception thrown by a
    // user callback does not travel into the API's thread. The lock_guard has already released
    // callback_mutex at this point, because the body's locals are destroyed before the handler
    // runs.
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspOrderInsert");
}

void CTPTraderHandler::OnRspOrderAction(CThostFtdcInputOrderActionField* pInputOrderAction,
                                        CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                        bool bIsLast) try {
    LOG_INFO(log_prefix + "OnRspOrderAction: RequestID=" + num(nRequestID) +
             ", bIsLast=" + lastText(bIsLast));
    // A failed action records no order evidence: that a cancel was refused says nothing about
    // whether the order itself was accepted.
    if (!IsErrorRspInfo(pRspInfo)) return;
    LOG_ERROR(log_prefix + "Order action failed");
    if (pInputOrderAction != nullptr) {
        LOG_ERROR(log_prefix + "InstrumentID: " + fieldText(pInputOrderAction->InstrumentID));
        LOG_ERROR(log_prefix + "OrderRef: " + fieldText(pInputOrderAction->OrderRef));
        LOG_ERROR(log_prefix + "OrderSysID: [" + fieldText(pInputOrderAction->OrderSysID) + "]");
        LOG_ERROR(log_prefix + "ExchangeID: [" + fieldText(pInputOrderAction->ExchangeID) + "]");
    }
    std::lock_guard<std::mutex> lock(callback_mutex);
    if (orderActionErrorCallback) {
        // The callback has two record slots. A response fills the first with the input action, and
        // OnErrRtnOrderAction fills the second with its own type. The source text tells which one
        // to read, and the record can still be null.
        orderActionErrorCallback(nRequestID, *pRspInfo, "OrderAction", pInputOrderAction, nullptr);
    }
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspOrderAction");
}

void CTPTraderHandler::OnRspExecOrderInsert(CThostFtdcInputExecOrderField* pInputExecOrder,
                                            CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                            bool bIsLast) try {
    LOG_INFO(log_prefix + "OnRspExecOrderInsert: RequestID=" + num(nRequestID) +
             ", bIsLast=" + lastText(bIsLast));
    if (!IsErrorRspInfo(pRspInfo)) return;
    if (pInputExecOrder != nullptr) {
        LOG_ERROR(log_prefix + "ExecOrder insert failed: InstrumentID=" +
                  fieldText(pInputExecOrder->InstrumentID) +
                  ", ExecOrderRef=" + fieldText(pInputExecOrder->ExecOrderRef));
    }
    std::lock_guard<std::mutex> lock(callback_mutex);
    if (execOrderErrorCallback) {
        // Three record slots follow the source text: the insert record, the action request and the
        // returned action. The four exercise-order error handlers each fill at most one, so the
        // callback must check for null before reading.
        execOrderErrorCallback(nRequestID, *pRspInfo, "ExecOrderInsert", pInputExecOrder, nullptr,
                               nullptr);
    }
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspExecOrderInsert");
}

void CTPTraderHandler::OnRspExecOrderAction(
    CThostFtdcInputExecOrderActionField* pInputExecOrderAction, CThostFtdcRspInfoField* pRspInfo,
    int nRequestID, bool bIsLast) try {
    LOG_INFO(log_prefix + "OnRspExecOrderAction: RequestID=" + num(nRequestID) +
             ", bIsLast=" + lastText(bIsLast));
    if (!IsErrorRspInfo(pRspInfo)) return;
    if (pInputExecOrderAction != nullptr) {
        LOG_ERROR(log_prefix + "ExecOrder action failed: InstrumentID=" +
                  fieldText(pInputExecOrderAction->InstrumentID) +
                  ", ExecOrderRef=" + fieldText(pInputExecOrderAction->ExecOrderRef));
    }
    std::lock_guard<std::mutex> lock(callback_mutex);
    if (execOrderErrorCallback) {
        execOrderErrorCallback(nRequestID, *pRspInfo, "ExecOrderAction", nullptr,
                               pInputExecOrderAction, nullptr);
    }
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspExecOrderAction");
}

// ---------------------------------------------------------------------------------------------
// Error returns

void CTPTraderHandler::OnErrRtnOrderInsert(CThostFtdcInputOrderField* pInputOrder,
                                           CThostFtdcRspInfoField* pRspInfo) try {
    // When this is true the return goes no further: it reaches neither the pending evidence nor
    // the error callback. It leaves a debug line only if it carries a nonzero ErrorID.
    if (dropQueryTraderBankNotice()) {
        if (pRspInfo != nullptr && pRspInfo->ErrorID != 0) {
            LOG_DEBUG(log_prefix +
                      "Ignored private order insert error rtn for query trader: ErrorID=" +
                      num(pRspInfo->ErrorID));
        }
        return;
    }
    LOG_ERROR(log_prefix + "=== Order Insert Error ===");
    if (!IsErrorRspInfo(pRspInfo)) return;
    if (pInputOrder != nullptr) {
        recordOrderEvidence(fieldText(pInputOrder->OrderRef), RETURNED_NOT_ACCEPTED,
                            "CTP_ERROR_" + num(pRspInfo->ErrorID));
        LOG_ERROR(log_prefix + "InstrumentID: " + fieldText(pInputOrder->InstrumentID));
        LOG_ERROR(log_prefix + "OrderRef: " + fieldText(pInputOrder->OrderRef));
    }
    std::lock_guard<std::mutex> lock(callback_mutex);
    // A return has no request id, so 0 is passed and the source text marks where it came from. If
    // OnRspOrderInsert also reports the same order, the callback runs twice, and the receiver must
    // cope with that.
    if (errorCallback) errorCallback(0, *pRspInfo, "ErrRtnOrderInsert", pInputOrder);
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnErrRtnOrderInsert");
}

void CTPTraderHandler::OnErrRtnOrderAction(CThostFtdcOrderActionField* pOrderAction,
                                           CThostFtdcRspInfoField* pRspInfo) try {
    // Tested before the error line is written, so a dropped return does not appear in the log as
    // an error.
    if (dropQueryTraderBankNotice()) {
        if (pRspInfo != nullptr && pRspInfo->ErrorID != 0) {
            LOG_DEBUG(log_prefix +
                      "Ignored private order action error rtn for query trader: ErrorID=" +
                      num(pRspInfo->ErrorID));
        }
        return;
    }
    LOG_ERROR(log_prefix + "=== Order Action Error ===");
    if (!IsErrorRspInfo(pRspInfo)) return;
    if (pOrderAction != nullptr) {
        LOG_ERROR(log_prefix + "InstrumentID: " + fieldText(pOrderAction->InstrumentID));
        LOG_ERROR(log_prefix + "OrderRef: " + fieldText(pOrderAction->OrderRef));
    }
    std::lock_guard<std::mutex> lock(callback_mutex);
    if (orderActionErrorCallback) {
        // Here the record goes in the second slot, because its type differs from the input action
        // that OnRspOrderAction passes.
        orderActionErrorCallback(0, *pRspInfo, "ErrRtnOrderAction", nullptr, pOrderAction);
    }
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnErrRtnOrderAction");
}

void CTPTraderHandler::OnErrRtnExecOrderInsert(CThostFtdcInputExecOrderField* pInputExecOrder,
                                               CThostFtdcRspInfoField* pRspInfo) try {
    if (dropQueryTraderBankNotice()) {
        if (pRspInfo != nullptr && pRspInfo->ErrorID != 0) {
            LOG_DEBUG(log_prefix +
                      "Ignored private execution declaration insert error rtn for query trader: "
                      "ErrorID=" +
                      num(pRspInfo->ErrorID));
        }
        return;
    }
    // Unlike the order handlers, this one writes no error line before the check, so a return
    // without an error passes silently.
    if (!IsErrorRspInfo(pRspInfo)) return;
    if (pInputExecOrder != nullptr) {
        LOG_ERROR(log_prefix + "ExecOrder insert error: InstrumentID=" +
                  fieldText(pInputExecOrder->InstrumentID) +
                  ", ExecOrderRef=" + fieldText(pInputExecOrder->ExecOrderRef));
    }
    std::lock_guard<std::mutex> lock(callback_mutex);
    if (execOrderErrorCallback) {
        execOrderErrorCallback(0, *pRspInfo, "ErrRtnExecOrderInsert", pInputExecOrder, nullptr,
                               nullptr);
    }
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnErrRtnExecOrderInsert");
}

void CTPTraderHandler::OnErrRtnExecOrderAction(CThostFtdcExecOrderActionField* pExecOrderAction,
                                               CThostFtdcRspInfoField* pRspInfo) try {
    if (dropQueryTraderBankNotice()) {
        if (pRspInfo != nullptr && pRspInfo->ErrorID != 0) {
            LOG_DEBUG(log_prefix +
                      "Ignored private execution declaration action error rtn for query trader: "
                      "ErrorID=" +
                      num(pRspInfo->ErrorID));
        }
        return;
    }
    if (!IsErrorRspInfo(pRspInfo)) return;
    if (pExecOrderAction != nullptr) {
        LOG_ERROR(log_prefix + "ExecOrder action error: InstrumentID=" +
                  fieldText(pExecOrderAction->InstrumentID) +
                  ", ExecOrderRef=" + fieldText(pExecOrderAction->ExecOrderRef));
    }
    std::lock_guard<std::mutex> lock(callback_mutex);
    if (execOrderErrorCallback) {
        // The returned action has a type of its own and takes the last slot; the first two are
        // null.
        execOrderErrorCallback(0, *pRspInfo, "ErrRtnExecOrderAction", nullptr, nullptr,
                               pExecOrderAction);
    }
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnErrRtnExecOrderAction");
}

// ---------------------------------------------------------------------------------------------
// Unsolicited returns

void CTPTraderHandler::OnRtnOrder(CThostFtdcOrderField* pOrder) try {
    if (pOrder == nullptr) return;
    const CThostFtdcOrderField& o = *pOrder;

    // Order references are per session: a return of another session of the same account that
    // happens to carry the same reference says nothing about this session's send.
    const bool own_session = (o.FrontID == 0 && o.SessionID == 0) ||
                             (o.FrontID == front_id.load() && o.SessionID == session_id.load());
    // This test limits evidence only. With front 1 and session 500, a report from session 501 with
    // the same reference leaves the pending entry alone, yet it is still logged and passed to the
    // callback. A record with both ids zero counts as this session's.
    if (own_session) {
        const std::string ref = fieldText(o.OrderRef);
        // Rejection is tested first, because a rejected order may already carry an OrderSysID and
        // would otherwise be recorded as accepted. A report with neither status and an empty
        // OrderSysID records nothing, so the entry stays pending.
        if (o.OrderSubmitStatus == '4') {
            recordOrderEvidence(ref, RETURNED_NOT_ACCEPTED, "CTP_REJECTED");
        } else if (o.OrderSubmitStatus == '3' || o.OrderSysID[0] != '\0') {
            recordOrderEvidence(ref, RETURNED_ACCEPTED, std::string());
        }
    }

    // One report's lines go out together: no wake-up or lock per line, no other line between.
    if (is_primary && Logger::instance().enabled(LogLevel::INFO)) {
        // The level is checked beforehand because every string below is built before logLines is
        // called. Only StatusMsg goes through the GBK conversion; the other text fields are logged
        // as they are.
        const std::string& p = log_prefix;
        Logger::instance().logLines(
            LogLevel::INFO, __FILE__,
            {{__LINE__, p + "=== Order Status Update ==="},
             {__LINE__, p + "InstrumentID: " + fieldText(o.InstrumentID)},
             {__LINE__, p + "OrderRef: " + fieldText(o.OrderRef)},
             {__LINE__, p + "OrderSysID: [" + fieldText(o.OrderSysID) + "]"},
             {__LINE__, p + "ExchangeID: [" + fieldText(o.ExchangeID) + "]"},
             {__LINE__, p + "Direction: " + (o.Direction == '0' ? "Buy" : "Sell")},
             {__LINE__, p + "CombOffsetFlag: " + fieldText(o.CombOffsetFlag)},
             {__LINE__, p + "LimitPrice: " + num(o.LimitPrice)},
             {__LINE__, p + "VolumeTotalOriginal: " + num(o.VolumeTotalOriginal)},
             {__LINE__, p + "VolumeTraded: " + num(o.VolumeTraded)},
             {__LINE__, p + "VolumeTotal: " + num(o.VolumeTotal)},
             {__LINE__, p + "OrderStatus: " + ch(o.OrderStatus)},
             {__LINE__, p + "StatusMsg: " + fieldUtf8(o.StatusMsg)}});
    }
    // Taken only after logging, so formatting does not hold up other callbacks. The callback gets
    // a reference to the API's own record and must copy whatever it needs after it returns.
    std::lock_guard<std::mutex> lock(callback_mutex);
    if (orderCallback) orderCallback(o, false, false, 0);
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRtnOrder");
}

void CTPTraderHandler::OnRtnTrade(CThostFtdcTradeField* pTrade) try {
    if (pTrade == nullptr) return;
    const CThostFtdcTradeField& t = *pTrade;
    // is_primary governs the logging alone; the trade callback runs on every handler that has one
    // set.
    if (is_primary) {
        LOG_INFO(log_prefix + "=== Trade Notification ===");
        LOG_INFO(log_prefix + "InstrumentID: " + fieldText(t.InstrumentID));
        LOG_INFO(log_prefix + "OrderRef: " + fieldText(t.OrderRef));
        LOG_INFO(log_prefix + "TradeID: " + fieldText(t.TradeID));
        LOG_INFO(log_prefix + "Direction: " + (t.Direction == '0' ? "Buy" : "Sell"));
        LOG_INFO(log_prefix + "OffsetFlag: " + ch(t.OffsetFlag));
        // num keeps six significant digits, so a price of 123456.78 is logged as 123457. The
        // callback receives the unrounded value in the record.
        LOG_INFO(log_prefix + "Price: " + num(t.Price));
        LOG_INFO(log_prefix + "Volume: " + num(t.Volume));
        LOG_INFO(log_prefix + "TradeDate: " + fieldText(t.TradeDate));
        LOG_INFO(log_prefix + "TradeTime: " + fieldText(t.TradeTime));
        logTradeOffsetProbe(log_prefix, "OnRtnTrade", t);
    }
    std::lock_guard<std::mutex> lock(callback_mutex);
    // Trades are passed on without a session check, so the receiver has to match them to its own
    // orders. The three trailing arguments are constants, the same as in OnRtnOrder and
    // OnRtnExecOrder.
    if (tradeCallback) tradeCallback(t, false, false, 0);
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRtnTrade");
}

void CTPTraderHandler::OnRtnExecOrder(CThostFtdcExecOrderField* pExecOrder) try {
    if (pExecOrder == nullptr) return;
    const CThostFtdcExecOrderField& e = *pExecOrder;
    if (is_primary) {
        LOG_INFO(log_prefix + "ExecOrder update: InstrumentID=" + fieldText(e.InstrumentID) +
                 ", ExecOrderRef=" + fieldText(e.ExecOrderRef) + ", ExecOrderSysID=" +
                 fieldText(e.ExecOrderSysID) + ", ExecResult=" + ch(e.ExecResult));
    }
    // The callback runs for every non-null record, including on a handler that is not primary and
    // logs nothing.
    std::lock_guard<std::mutex> lock(callback_mutex);
    if (execOrderCallback) execOrderCallback(e, false, false, 0);
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRtnExecOrder");
}

void CTPTraderHandler::OnRtnInstrumentStatus(
    CThostFtdcInstrumentStatusField* pInstrumentStatus) try {
    if (pInstrumentStatus == nullptr) return;
    const CThostFtdcInstrumentStatusField& s = *pInstrumentStatus;
    if (is_primary) {
        LOG_DEBUG(log_prefix + "Instrument status update: instrument=" + fieldText(s.InstrumentID) +
                  ", exchange=" + fieldText(s.ExchangeID) + ", status=" + ch(s.InstrumentStatus) +
                  ", enter_time=" + fieldText(s.EnterTime) + ", reason=" + ch(s.EnterReason));
    }
    std::lock_guard<std::mutex> lock(callback_mutex);
    // The callback gets only the record, with none of the trailing arguments the order, trade and
    // exercise-order callbacks take.
    if (instrumentStatusCallback) instrumentStatusCallback(s);
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRtnInstrumentStatus");
}
