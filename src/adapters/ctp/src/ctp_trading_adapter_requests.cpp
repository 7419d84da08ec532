// Request side of the CTP trading adapter: validation, broker characters, vendor records and
// the results of the handler's return codes.

#include <cstring>
#include <utility>

#include "adapters/ctp/ctp_protocol_converter.h"
#include "adapters/ctp/ctp_trader_handler.h"
#include "adapters/ctp/ctp_trading_api_adapter.h"
#include "ctp_trading_adapter_internal.h"

namespace adapters::ctp {

namespace pt = ports::trading;
using namespace trading_adapter_detail;

namespace {

// Builds the answer for a request that is turned down inside the adapter. The code is -1, the same
// value sendCounted uses when there is no handler, so message and source are what tell the cases
// apart.
pt::RequestResult refused(const char* message, const char* source) {
    pt::RequestResult result;
    result.success = false;
    result.request_id = 0;
    result.error.code = -1;
    result.error.request_id = 0;
    result.error.message = message;
    result.error.source = source;
    return result;
}

// The hedge character of the rate queries: speculation unless arbitrage or hedge is asked.
char rateHedgeCharacter(pt::HedgeFlag hedge_flag) {
    switch (hedge_flag) {
        case pt::HedgeFlag::ARBITRAGE:
            return '2';
        case pt::HedgeFlag::HEDGE:
            return '3';
        // All other flags, including ones added to the enum later, are asked as speculation.
        default:
            return '1';
    }
}

// Replaces a callable under the lock and lets the old one go after the lock is released.
template <typename Callback>
void replaceCallable(std::mutex& mutex, Callback& member, Callback callback) {
    {
        // After the swap the parameter holds the old callable, and it is destroyed when the
        // function returns, after this inner block has released the lock. Destroying it under the
        // lock could deadlock if something it captured called back into the adapter while being
        // torn down.
        std::lock_guard<std::mutex> lock(mutex);
        std::swap(member, callback);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

CTPTradingApiAdapter::CTPTradingApiAdapter(const CTPProviderConfig& config)
    : CTPTradingApiAdapter(config, std::string("main-td")) {}

// Builds the handler from the caller's config and passes it on to the constructor below, where the
// shared setup is done.
CTPTradingApiAdapter::CTPTradingApiAdapter(const CTPProviderConfig& config, const std::string& name)
    : CTPTradingApiAdapter(config, std::make_shared<CTPTraderHandler>(config, name)) {}

CTPTradingApiAdapter::CTPTradingApiAdapter(const CTPProviderConfig& config,
                                           std::shared_ptr<CTPTraderHandler> handler)
    : config_(config), handler_(std::move(handler)) {
    // A null handler is replaced by one built from the stored config, so the next line can use
    // handler_ without a test.
    if (!handler_) handler_ = std::make_shared<CTPTraderHandler>(config_, "main-td");
    log_prefix_ = "[" + handler_->instanceName() + "] ";
    // Comes last, so that a callback that runs early finds handler_ and the log prefix already in
    // place.
    installHandlerCallbacks();
}

// Handler calls report success in two ways: 0, or the request id itself. Code 12 with id 12
// succeeds, while code 12 with id 0 fails with error code 12. The test for a positive id keeps a
// negative code from passing as success just because it equals a negative id.
pt::RequestResult CTPTradingApiAdapter::resultFromReturnCode(std::int32_t code,
                                                             std::int32_t request_id) {
    pt::RequestResult result;
    // The id is kept on failure too, so a caller that was already given it through its request-id
    // callback can tie the failed result to it. A negative id becomes 0.
    result.request_id = nonNegative(request_id);
    if (code == 0 || (request_id > 0 && code == request_id)) {
        result.success = true;
        return result;
    }
    result.success = false;
    result.error.code = code;
    result.error.request_id = 0;
    result.error.message = "CTP_REQUEST_REJECTED";
    result.error.source = "ctp";
    return result;
}

// ---------------------------------------------------------------------------------------------
// Session

pt::RequestResult CTPTradingApiAdapter::connect(const pt::ConnectionConfig& config) {
    if (!handler_) return refused("CTP_CONNECT_FAILED", "ctp");
    {
        // Only the adapter's copy: the handler connects to the front of its own settings.
        std::lock_guard<std::mutex> lock(mutex_);
        // The caller's front only fills a gap; a front already in the stored config wins. The lock
        // covers just this write and is released before Init, so handler callbacks that need the
        // mutex are not blocked by it.
        if (!config.front.empty() && config_.td_front.empty()) config_.td_front = config.front;
    }
    // Success means that Init returned true, not that a session exists. isConnected, isLoggedIn
    // and isSettlementConfirmed report the later stages.
    if (!handler_->Init()) return refused("CTP_CONNECT_FAILED", "ctp");
    pt::RequestResult result;
    result.success = true;
    return result;
}

void CTPTradingApiAdapter::disconnect() {
    if (handler_) handler_->Stop();
}

pt::RequestResult CTPTradingApiAdapter::login(const pt::LoginRequest& request) {
    if (!handler_) return refused("TRADER_NOT_READY", "ctp");
    // The id passed on is 0, so only a return code of 0 counts as sent. The outcome of the login
    // itself is not in this result; isLoggedIn tells it.
    return resultFromReturnCode(handler_->ReqUserLogin(request.user_id, request.password), 0);
}

pt::RequestResult CTPTradingApiAdapter::logout() {
    if (!handler_) return refused("TRADER_NOT_READY", "ctp");
    // Judged like login: 0 is success and any other code is returned as the error code.
    return resultFromReturnCode(handler_->ReqUserLogout(), 0);
}

void CTPTradingApiAdapter::onSessionEnd() {
    if (handler_) handler_->disableAutoLoginForSessionEnd();
}

bool CTPTradingApiAdapter::isConnected() { return handler_ && handler_->isConnected(); }

bool CTPTradingApiAdapter::isLoggedIn() { return handler_ && handler_->isLoggedIn(); }

bool CTPTradingApiAdapter::isSettlementConfirmed() {
    return handler_ && handler_->isSettlementConfirmed();
}

bool CTPTradingApiAdapter::isReady() {
    // Connection, login and settlement confirmation are read one after the other without a common
    // lock, so the answer is a snapshot. A request sent right after it can still fail and its
    // result must be checked.
    return handler_ && handler_->isConnected() && handler_->isLoggedIn() &&
           handler_->isSettlementConfirmed();
}

std::string CTPTradingApiAdapter::tradingDay() {
    // Without a handler the state readers give neutral values: an empty day here, and 0 for the
    // front and session ids below.
    return handler_ ? handler_->tradingDay() : std::string();
}

std::int32_t CTPTradingApiAdapter::frontId() { return handler_ ? handler_->frontId() : 0; }

std::int32_t CTPTradingApiAdapter::sessionId() { return handler_ ? handler_->sessionId() : 0; }

// ---------------------------------------------------------------------------------------------
// Orders

pt::RequestResult CTPTradingApiAdapter::submitOrder(const pt::OrderRequest& request,
                                                    pt::OrderUpdateCallback on_update) {
    // The empty hook makes the longer overload skip the hook step and give the handler a default
    // answer; everything else is the same.
    return submitOrder(request, std::move(on_update), pt::OrderSubmitHook());
}

// Fills the vendor record, registers the per-order callback, sends through the handler, and then
// turns the return code and the evidence into one result. The order matters: both the callback and
// the mapping from order reference to order id must exist before the broker can answer.
pt::RequestResult CTPTradingApiAdapter::submitOrder(const pt::OrderRequest& request,
                                                    pt::OrderUpdateCallback on_update,
                                                    pt::OrderSubmitHook submit_hook) {
    using namespace ctp_codes;
    // A missing handler is reported as INVALID_ORDER too. An empty order_id is let through; such
    // an order gets no entry in the reference map.
    if (!handler_ || request.instrument_id.empty() || request.volume <= 0) {
        return refused("INVALID_ORDER", "validation");
    }

    CThostFtdcInputOrderField order;
    // Zeroes every field, so the ones not set below go out as 0 or as empty text instead of stack
    // contents.
    std::memset(&order, 0, sizeof(order));
    copyField(order.InstrumentID, request.instrument_id, 80);
    order.LimitPrice = request.limit_price;
    order.VolumeTotalOriginal = request.volume;
    order.MinVolume = 1;
    order.ContingentCondition = '1';
    order.ForceCloseReason = '0';
    order.Direction = directionToCtp(request.direction, 0);
    order.CombOffsetFlag[0] = offsetToCtp(request.offset, 0);
    order.CombHedgeFlag[0] = hedgeFlagToCtp(request.hedge_flag, '1');
    order.OrderPriceType = priceTypeToCtp(request.price_type, '2');
    order.TimeCondition = timeConditionToCtp(request.time_condition, '3');
    order.VolumeCondition = volumeConditionToCtp(request.volume_condition, '1');
    // A combination uses the same offset and hedge characters for both legs. For a single order
    // the second character stays zero from the memset.
    if (request.is_combination) {
        order.CombOffsetFlag[1] = order.CombOffsetFlag[0];
        order.CombHedgeFlag[1] = order.CombHedgeFlag[0];
    }

    auto per_order = share(std::move(on_update));
    // Registered before the send, because an order update may arrive on another thread before the
    // handler call returns. If no callable was given, an entry already held for this order id is
    // left alone.
    if (per_order) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(order_callbacks_[request.order_id], per_order);  // the old one goes later
    }

    const std::string& order_id = request.order_id;  // the request outlives the call
    CTPTraderHandler* handler = handler_.get();
    // Runs on this thread once the handler has written the order reference into the record.
    auto wrapper = [this, handler, &order_id,
                    &submit_hook](const CThostFtdcInputOrderField& record) {
        const std::string order_ref = fieldText(record.OrderRef);
        if (!order_id.empty()) {
            // The key holds front, session and reference because a reference alone can repeat in
            // another session. Reference 15 of session 3 and reference 15 of session 4 are thus
            // two entries. The entry is written before the send, so the first update can be traced
            // to the caller's order id.
            OrderKey key{handler->frontId(), handler->sessionId(), order_ref};
            std::lock_guard<std::mutex> lock(mutex_);
            order_ref_to_order_id_[std::move(key)] = order_id;
        }
        CTPTraderHandler::OrderSubmitHookResult answer;
        // The lock ended with the block above, so the hook runs without it and may call back into
        // the adapter. Without a hook the handler gets a default answer.
        if (!submit_hook) return answer;
        pt::OrderSubmitHookResult hook_result = submit_hook(order_ref);
        // Statuses 0 to 3 pass unchanged and anything outside that range becomes 2, so 3 stays 3
        // while 7 and -1 both turn into 2.
        answer.status = hook_result.status >= 0 && hook_result.status <= 3 ? hook_result.status : 2;
        answer.reason = std::move(hook_result.reason);
        return answer;
    };
    // The record is passed by pointer because the handler writes into it, and the wrapper captures
    // locals by reference, so neither may be used once this call has returned.
    const CTPTraderHandler::OrderSubmissionResult submission =
        handler_->ReqOrderInsertWithEvidence(&order, wrapper);

    // Only a starting point: the evidence below overrules the success derived from the code. A
    // return code of 0 without RETURNED_ACCEPTED still ends with success false.
    pt::RequestResult result = resultFromReturnCode(submission.code, submission.request_id);
    result.submit_code = submission.code;
    result.submit_reason = submission.reason;
    result.order_ref = submission.order_ref;
    result.submit_attempted = submission.attempted;
    if (submission.evidence == CTPTraderHandler::RETURNED_ACCEPTED) {
        result.submit_evidence = 2;
        result.success = true;
    } else {
        switch (submission.evidence) {
            // These three are passed on by number, so the port's evidence values must stay equal
            // to the handler's enum values. Anything else is reported as 0.
            case CTPTraderHandler::CALLING:
            case CTPTraderHandler::RETURNED_NOT_ACCEPTED:
            case CTPTraderHandler::UNKNOWN:
                result.submit_evidence = static_cast<std::int32_t>(submission.evidence);
                break;
            default:
                result.submit_evidence = 0;
                break;
        }
        // Callers judge an order by submit_code and submit_evidence; success stays false
        // unless the broker's acceptance is already known.
        result.success = false;
        // Overwrites the error set from the return code. It is filled even when the code was 0, so
        // error.code alone does not show whether the order reached the broker.
        result.error.code = submission.code;
        result.error.request_id = 0;
        result.error.message = submission.reason.empty() ? std::string("ORDER_SUBMISSION_REJECTED")
                                                         : submission.reason;
        result.error.source = "ctp";
    }

    // In these cases the per-order callback is removed from the map. An attempted order whose
    // evidence is CALLING or RETURNED_ACCEPTED keeps it, since updates for that order may still
    // come.
    if (!submission.attempted || submission.evidence == CTPTraderHandler::RETURNED_NOT_ACCEPTED ||
        submission.evidence == CTPTraderHandler::UNKNOWN) {
        // Declared outside the locked block, so the callable moved into it is destroyed only after
        // the lock is released, the same rule replaceCallable follows.
        SharedCallable<pt::OrderUpdateCallback> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = order_callbacks_.find(order_id);
            if (it != order_callbacks_.end()) {
                dropped = std::move(it->second);
                order_callbacks_.erase(it);
            }
        }
    }
    return result;
}

pt::RequestResult CTPTradingApiAdapter::submitExecOrder(
    const pt::ExecOrderRequest& request, pt::ExecOrderRefCallback on_exec_order_ref) {
    using namespace ctp_codes;
    // Besides instrument and volume, the action type must be known; an unknown one is refused
    // here, before a record is built.
    if (!handler_ || request.instrument_id.empty() || request.volume <= 0 ||
        request.action_type == pt::ExecActionType::UNKNOWN) {
        return refused("INVALID_EXEC_ORDER", "validation");
    }
    CThostFtdcInputExecOrderField exec_order;
    std::memset(&exec_order, 0, sizeof(exec_order));
    copyField(exec_order.InstrumentID, request.instrument_id, 80);
    copyField(exec_order.ExchangeID, request.exchange_id, 8);
    exec_order.Volume = request.volume;
    exec_order.OffsetFlag = offsetToCtp(request.offset, 0);
    exec_order.HedgeFlag = hedgeFlagToCtp(request.hedge_flag, 0);
    exec_order.ActionType = execActionTypeToCtp(request.action_type, 0);
    exec_order.PosiDirection = positionDirectionToCtp(request.posi_direction, 0);
    exec_order.ReservePositionFlag = reservePositionFlagToCtp(request.reserve_position_flag, 0);
    exec_order.CloseFlag = execCloseFlagToCtp(request.close_flag, 0);

    // The lambda holds the caller's callback by reference, so the handler has to run it before
    // this call returns. It passes on the reference text read from the record, which the caller
    // needs later for cancelExecOrder if no system id is known.
    const int code = handler_->ReqExecOrderInsert(
        &exec_order, [&on_exec_order_ref](const CThostFtdcInputExecOrderField& record) {
            if (on_exec_order_ref) on_exec_order_ref(fieldText(record.ExecOrderRef));
        });
    // No request id is drawn for this call, so only code 0 counts as sent.
    return resultFromReturnCode(code, 0);
}

pt::RequestResult CTPTradingApiAdapter::cancelOrder(const pt::CancelOrderRequest& request) {
    // Either the system id or the order reference must be given. CTP finds an order by exchange
    // and system id, or by front, session and reference; all of them are copied as given, so a
    // caller that cancels by reference must also supply the front and session the order was sent
    // from.
    if (!handler_ || (request.order_sys_id.empty() && request.order_ref.empty())) {
        return refused("INVALID_CANCEL_ORDER", "validation");
    }
    CThostFtdcInputOrderActionField action;
    std::memset(&action, 0, sizeof(action));
    copyField(action.InstrumentID, request.instrument_id, 80);
    copyField(action.OrderSysID, request.order_sys_id, 20);
    copyField(action.ExchangeID, request.exchange_id, 8);
    copyField(action.OrderRef, request.order_ref, 12);
    action.FrontID = request.front_id;
    action.SessionID = request.session_id;
    action.ActionFlag = '0';
    return resultFromReturnCode(handler_->ReqOrderAction(&action), 0);
}

pt::RequestResult CTPTradingApiAdapter::cancelExecOrder(const pt::CancelExecOrderRequest& request) {
    // Same rule as for cancelOrder: one of the two identifiers is enough, and the rest of the
    // record is not checked here.
    if (!handler_ || (request.exec_order_sys_id.empty() && request.exec_order_ref.empty())) {
        return refused("INVALID_CANCEL_EXEC_ORDER", "validation");
    }
    CThostFtdcInputExecOrderActionField action;
    std::memset(&action, 0, sizeof(action));
    copyField(action.InstrumentID, request.instrument_id, 80);
    copyField(action.ExchangeID, request.exchange_id, 8);
    copyField(action.ExecOrderRef, request.exec_order_ref, 12);
    copyField(action.ExecOrderSysID, request.exec_order_sys_id, 20);
    action.FrontID = request.front_id;
    action.SessionID = request.session_id;
    // A zero byte counts as not set and becomes the character '0', the same flag cancelOrder
    // sends. Any other character, such as '1', is passed through unchanged.
    action.ActionFlag = request.action_flag != 0 ? request.action_flag : '0';
    return resultFromReturnCode(handler_->ReqExecOrderAction(&action), 0);
}

// ---------------------------------------------------------------------------------------------
// Queries with a pending row callback

// The pending callback of a kind is replaced before the handler is asked. Rows are matched to
// it by the handler's request id, which the request-id callback stores before the send; a
// query that fails to go out withdraws its own pending callback (unless a newer query of the
// kind has replaced it meanwhile), so no stale callback waits for rows that never come.
template <typename Callback, typename Send, typename OnId>
pt::RequestResult CTPTradingApiAdapter::sendPendingQuery(PendingQuery<Callback>& pending,
                                                         Callback callback, Send send, OnId on_id) {
    // The ticket identifies this call, while the request id identifies the query on the wire. The
    // ticket is needed because the id is not known until the handler draws it, and another thread
    // may start a query of the same kind in between.
    std::uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(pending.callback, callback);  // the old one is released with `callback`
        // Cleared together with the swap, so late rows of the earlier query, which carry the old
        // id, do not match the new callback. The counter is raised under the same lock, so two
        // calls cannot draw the same ticket.
        pending.request_id = 0;
        pending.ticket = ticket = ++query_tickets_;
    }
    pt::RequestResult result = sendCounted(handler_.get(), send, [&](int id) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Suppose query A holds ticket 5 and query B then takes the slot with ticket 6. If A's
            // handler call draws id 11 only now, the tickets differ and 11 is not stored, so A's
            // rows cannot reach B's callback.
            if (pending.ticket == ticket) pending.request_id = id;
        }
        // Called after the inner block has released the lock, because it runs the caller's own
        // callback, which may use the adapter again.
        on_id(id);
    });
    if (!result.success) {
        // Must be declared before the lock guard: locals are destroyed in reverse order, so the
        // lock is released first and the withdrawn callback is destroyed after it.
        Callback withdrawn;
        std::lock_guard<std::mutex> lock(mutex_);
        // If a newer query has taken the slot, the callback in it belongs to that query and stays.
        if (pending.ticket == ticket) {
            std::swap(withdrawn, pending.callback);
            pending.request_id = 0;
        }
    }
    return result;
}

pt::RequestResult CTPTradingApiAdapter::queryOrders(pt::OrderUpdateCallback on_row,
                                                    pt::RequestIdCallback on_request_id) {
    // The pending slot for orders holds the shared form of the callable, so on_row goes through
    // share first; trades do the same, while the other pending queries store the callback as it
    // is.
    return sendPendingQuery(
        order_query_, share(std::move(on_row)),
        [](CTPTraderHandler& h, const CTPTraderHandler::RequestIdCallback& cb) {
            return h.ReqQryOrder(cb);
        },
        forward(on_request_id));
}

pt::RequestResult CTPTradingApiAdapter::queryTrades(pt::TradeUpdateCallback on_row,
                                                    pt::RequestIdCallback on_request_id) {
    return sendPendingQuery(
        trade_query_, share(std::move(on_row)),
        [](CTPTraderHandler& h, const CTPTraderHandler::RequestIdCallback& cb) {
            return h.ReqQryTrade(cb);
        },
        forward(on_request_id));
}

pt::RequestResult CTPTradingApiAdapter::queryPositions(pt::PositionUpdateCallback on_row,
                                                       pt::RequestIdCallback on_request_id) {
    // Only one position query can be pending at a time. A second call replaces the first one's
    // callback, even if rows of the first are still on their way.
    return sendPendingQuery(
        position_query_, std::move(on_row),
        [](CTPTraderHandler& h, const CTPTraderHandler::RequestIdCallback& cb) {
            return h.ReqQryInvestorPosition(std::string(), cb);
        },
        forward(on_request_id));
}

pt::RequestResult CTPTradingApiAdapter::queryAccount(pt::AccountUpdateCallback on_row,
                                                     pt::RequestIdCallback on_request_id) {
    return sendPendingQuery(
        account_query_, std::move(on_row),
        [](CTPTraderHandler& h, const CTPTraderHandler::RequestIdCallback& cb) {
            return h.ReqQryTradingAccount(cb);
        },
        forward(on_request_id));
}

pt::RequestResult CTPTradingApiAdapter::queryInstruments(pt::InstrumentInfoCallback on_row,
                                                         pt::RequestIdCallback on_request_id) {
    // Uses the same pending slot as queryInstrument, so whichever of the two is called later takes
    // over and the earlier callback gets no more rows.
    return sendPendingQuery(
        instrument_query_, std::move(on_row),
        [](CTPTraderHandler& h, const CTPTraderHandler::RequestIdCallback& cb) {
            return h.ReqQryInstrument(std::string(), cb);
        },
        forward(on_request_id));
}

pt::RequestResult CTPTradingApiAdapter::queryInstrument(const std::string& instrument_id,
                                                        pt::InstrumentInfoCallback on_row,
                                                        pt::RequestIdCallback on_request_id) {
    // Refused before the pending slot is touched, so a running instrument query keeps its
    // callback. An empty id would otherwise make the same handler call as queryInstruments.
    if (instrument_id.empty()) return refused("INVALID_INSTRUMENT_ID", "validation");
    return sendPendingQuery(
        instrument_query_, std::move(on_row),
        [&instrument_id](CTPTraderHandler& h, const CTPTraderHandler::RequestIdCallback& cb) {
            return h.ReqQryInstrument(instrument_id, cb);
        },
        forward(on_request_id));
}

// ---------------------------------------------------------------------------------------------
// Queries and requests answered through the raw callbacks

using HandlerIdCallback = CTPTraderHandler::RequestIdCallback;

pt::RequestResult CTPTradingApiAdapter::queryPositionDetails(pt::RequestIdCallback on_request_id) {
    // There is no row callback in this group: rows go to the raw callback set for their type, and
    // the request id is the caller's means of telling which query they answer. With no pending
    // slot, nothing has to be withdrawn when the send fails.
    return sendCounted(
        handler_.get(),
        [](CTPTraderHandler& h, const HandlerIdCallback& cb) {
            return h.ReqQryInvestorPositionDetail(std::string(), cb);
        },
        forward(on_request_id));
}

pt::RequestResult CTPTradingApiAdapter::queryPositionCombines(pt::RequestIdCallback on_request_id) {
    return sendCounted(
        handler_.get(),
        [](CTPTraderHandler& h, const HandlerIdCallback& cb) {
            return h.ReqQryInvestorPositionCombineDetail(cb);
        },
        forward(on_request_id));
}

pt::RequestResult CTPTradingApiAdapter::queryExecOrders(const std::string& instrument_id,
                                                        const std::string& exchange_id,
                                                        const std::string& exec_order_sys_id,
                                                        pt::RequestIdCallback on_request_id) {
    // The captured strings belong to the caller and are read during this call only. None of the
    // filters is checked here; empty ones are handed to the handler as they are.
    return sendCounted(
        handler_.get(),
        [&](CTPTraderHandler& h, const HandlerIdCallback& cb) {
            return h.ReqQryExecOrder(instrument_id, exchange_id, exec_order_sys_id, cb);
        },
        forward(on_request_id));
}

pt::RequestResult CTPTradingApiAdapter::querySettlementInfoConfirm(
    pt::RequestIdCallback on_request_id) {
    return sendCounted(
        handler_.get(),
        [](CTPTraderHandler& h, const HandlerIdCallback& cb) {
            return h.ReqQrySettlementInfoConfirm(cb);
        },
        forward(on_request_id));
}

pt::RequestResult CTPTradingApiAdapter::querySettlementInfo(const std::string& trading_day,
                                                            pt::RequestIdCallback on_request_id) {
    // The trading day is passed on without a format check, so the caller is responsible for its
    // form.
    return sendCounted(
        handler_.get(),
        [&trading_day](CTPTraderHandler& h, const HandlerIdCallback& cb) {
            return h.ReqQrySettlementInfo(trading_day, nullptr, cb);
        },
        forward(on_request_id));
}

pt::RequestResult CTPTradingApiAdapter::queryInvestorInfo(pt::RequestIdCallback on_request_id) {
    return sendCounted(
        handler_.get(),
        [](CTPTraderHandler& h, const HandlerIdCallback& cb) { return h.ReqQryInvestor(cb); },
        forward(on_request_id));
}

pt::RequestResult CTPTradingApiAdapter::queryExchange(const std::string& exchange_id,
                                                      pt::RequestIdCallback on_request_id) {
    return sendCounted(
        handler_.get(),
        [&exchange_id](CTPTraderHandler& h, const HandlerIdCallback& cb) {
            return h.ReqQryExchange(exchange_id, cb);
        },
        forward(on_request_id));
}

pt::RequestResult CTPTradingApiAdapter::queryProduct(const std::string& product_id,
                                                     const std::string& exchange_id,
                                                     pt::RequestIdCallback on_request_id) {
    // Both filters go to the handler unchecked, in the order product then exchange; being two
    // strings, a swap would compile without a warning.
    return sendCounted(
        handler_.get(),
        [&](CTPTraderHandler& h, const HandlerIdCallback& cb) {
            return h.ReqQryProduct(product_id, exchange_id, cb);
        },
        forward(on_request_id));
}

pt::RequestResult CTPTradingApiAdapter::queryBrokerTradingParams(
    pt::RequestIdCallback on_request_id) {
    return sendCounted(
        handler_.get(),
        [](CTPTraderHandler& h, const HandlerIdCallback& cb) {
            return h.ReqQryBrokerTradingParams(cb);
        },
        forward(on_request_id));
}

// ---------------------------------------------------------------------------------------------
// Requests without a request-id callback

pt::RequestResult CTPTradingApiAdapter::queryCommissionRate(const std::string& instrument_id) {
    // No request id is available here, so only code 0 is success, and the result's request_id
    // stays 0. A missing handler gives -1, the same code as in sendCounted.
    const int code = handler_ ? handler_->ReqQryInstrumentCommissionRate(instrument_id) : -1;
    return resultFromReturnCode(code, 0);
}

pt::RequestResult CTPTradingApiAdapter::queryOptionCommissionRate(
    const std::string& instrument_id) {
    const int code = handler_ ? handler_->ReqQryOptionInstrCommRate(instrument_id) : -1;
    return resultFromReturnCode(code, 0);
}

// These two answer with the request id when sent (the handler returns it as its code).
pt::RequestResult CTPTradingApiAdapter::queryMarginRate(const std::string& instrument_id,
                                                        pt::HedgeFlag hedge_flag,
                                                        pt::RequestIdCallback on_request_id) {
    // Going through sendCounted matters here: it records the drawn id, so a handler code of 31 for
    // request 31 is recognised as success. With an id of 0, as in queryCommissionRate, the same
    // code would be reported as an error.
    return sendCounted(
        handler_.get(),
        [&](CTPTraderHandler& h, const HandlerIdCallback& cb) {
            return h.ReqQryInstrumentMarginRate(instrument_id, rateHedgeCharacter(hedge_flag), cb);
        },
        forward(on_request_id));
}

pt::RequestResult CTPTradingApiAdapter::queryOptionTradeCost(const std::string& instrument_id,
                                                             pt::HedgeFlag hedge_flag,
                                                             const double& input_price,
                                                             const double& underlying_price,
                                                             pt::RequestIdCallback on_request_id) {
    // The two prices are also captured by reference and follow the hedge character as input price,
    // then underlying price. Both are plain doubles, so a swapped order would go unnoticed by the
    // compiler.
    return sendCounted(
        handler_.get(),
        [&](CTPTraderHandler& h, const HandlerIdCallback& cb) {
            return h.ReqQryOptionInstrTradeCost(instrument_id, rateHedgeCharacter(hedge_flag),
                                                input_price, underlying_price, cb);
        },
        forward(on_request_id));
}

// Its answer may come before the call returns: the id goes to the caller before the send.
pt::RequestResult CTPTradingApiAdapter::confirmSettlement(pt::RequestIdCallback on_request_id) {
    // sendCounted notes the id for its own result first and then hands it to the caller, so the
    // callback and the returned result agree on the number.
    return sendCounted(
        handler_.get(),
        [](CTPTraderHandler& h, const CTPTraderHandler::RequestIdCallback& cb) {
            return h.ReqSettlementInfoConfirm(nullptr, cb);
        },
        forward(on_request_id));
}

pt::RequestResult CTPTradingApiAdapter::changePassword(const std::string& user_id,
                                                       const std::string& old_password,
                                                       const std::string& new_password) {
    // Empty values are stopped here and do not reach the handler. Whether the new password meets
    // the broker's rules is not checked; that answer comes through the raw password-update
    // callback.
    if (user_id.empty() || old_password.empty() || new_password.empty()) {
        return refused("INVALID_PASSWORD_UPDATE", "validation");
    }
    const int code =
        handler_ ? handler_->ReqUserPasswordUpdate(user_id, old_password, new_password) : -1;
    return resultFromReturnCode(code, 0);
}

// ---------------------------------------------------------------------------------------------
// Callback setters

void CTPTradingApiAdapter::setOrderCallback(pt::OrderUpdateCallback callback) {
    // Order and trade callbacks are wrapped by share before they are stored; the other setters
    // store the callable as given. The wrapping is done before replaceCallable takes the lock.
    replaceCallable(mutex_, order_callback_, share(std::move(callback)));
}
void CTPTradingApiAdapter::setTradeCallback(pt::TradeUpdateCallback callback) {
    replaceCallable(mutex_, trade_callback_, share(std::move(callback)));
}
void CTPTradingApiAdapter::setPositionCallback(pt::PositionUpdateCallback callback) {
    // The setter may be called while updates are being delivered. A delivery that copied the old
    // callback before the swap can still call it once afterwards, so whatever the old one captured
    // must stay valid for that long.
    replaceCallable(mutex_, position_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setAccountCallback(pt::AccountUpdateCallback callback) {
    replaceCallable(mutex_, account_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setInstrumentCallback(pt::InstrumentInfoCallback callback) {
    replaceCallable(mutex_, instrument_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setConnectionCallback(pt::ConnectionCallback callback) {
    replaceCallable(mutex_, connection_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setErrorCallback(pt::ProviderErrorCallback callback) {
    replaceCallable(mutex_, error_callback_, std::move(callback));
}

void CTPTradingApiAdapter::setRawOrderCallback(pt::OrderUpdateCallback callback) {
    // The raw callbacks have their own members, so setting or clearing one leaves the plain
    // callback of the same data type untouched.
    replaceCallable(mutex_, raw_order_callback_, share(std::move(callback)));
}
void CTPTradingApiAdapter::setRawTradeCallback(pt::TradeUpdateCallback callback) {
    replaceCallable(mutex_, raw_trade_callback_, share(std::move(callback)));
}
void CTPTradingApiAdapter::setRawPositionCallback(pt::PositionUpdateCallback callback) {
    replaceCallable(mutex_, raw_position_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawAccountCallback(pt::AccountUpdateCallback callback) {
    replaceCallable(mutex_, raw_account_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawAccountDetailCallback(pt::AccountDetailUpdateCallback callback) {
    replaceCallable(mutex_, raw_account_detail_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawExecOrderCallback(pt::ExecOrderUpdateCallback callback) {
    replaceCallable(mutex_, raw_exec_order_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawInstrumentStatusCallback(
    pt::InstrumentStatusUpdateCallback callback) {
    replaceCallable(mutex_, raw_instrument_status_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawPositionDetailCallback(pt::PositionDetailUpdateCallback callback) {
    replaceCallable(mutex_, raw_position_detail_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawPositionCombineCallback(
    pt::PositionCombineLegUpdateCallback callback) {
    replaceCallable(mutex_, raw_position_combine_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawInvestorCallback(pt::InvestorUpdateCallback callback) {
    replaceCallable(mutex_, raw_investor_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawErrorCallback(pt::ErrorUpdateCallback callback) {
    replaceCallable(mutex_, raw_error_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawExecOrderErrorCallback(pt::ErrorUpdateCallback callback) {
    // Has the same callback type as the general raw error callback but a separate slot, so a
    // caller that wants both must set both.
    replaceCallable(mutex_, raw_exec_order_error_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawSettlementInfoConfirmCallback(
    pt::SettlementConfirmUpdateCallback callback) {
    replaceCallable(mutex_, raw_settlement_info_confirm_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawSettlementInfoCallback(pt::SettlementInfoUpdateCallback callback) {
    replaceCallable(mutex_, raw_settlement_info_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawPasswordUpdateCallback(pt::PasswordUpdateCallback callback) {
    replaceCallable(mutex_, raw_password_update_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawExchangeCallback(pt::ExchangeUpdateCallback callback) {
    replaceCallable(mutex_, raw_exchange_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawProductCallback(pt::ProductUpdateCallback callback) {
    replaceCallable(mutex_, raw_product_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawInstrumentCallback(pt::RawInstrumentCallback callback) {
    replaceCallable(mutex_, raw_instrument_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawBrokerTradingParamsCallback(
    pt::BrokerTradingParamsUpdateCallback callback) {
    replaceCallable(mutex_, raw_broker_trading_params_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawContractBankCallback(pt::ContractBankUpdateCallback callback) {
    // handleContractBank tests its copy before calling it, so an empty callback switches the
    // delivery off. The same holds for the other three bank callbacks below.
    replaceCallable(mutex_, raw_contract_bank_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawSignedBankAccountCallback(
    pt::SignedBankAccountUpdateCallback callback) {
    replaceCallable(mutex_, raw_signed_bank_account_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawBankBusinessCallback(pt::BankBusinessUpdateCallback callback) {
    // This one callback gets transfers in both directions as well as balance queries, with their
    // responses, returns and errors, so the receiver has to branch on the update's kind.
    replaceCallable(mutex_, raw_bank_business_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawTransferSerialCallback(pt::TransferSerialUpdateCallback callback) {
    replaceCallable(mutex_, raw_transfer_serial_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawCommissionRateCallback(pt::CommissionRateUpdateCallback callback) {
    replaceCallable(mutex_, raw_commission_rate_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawOptionCommissionRateCallback(
    pt::CommissionRateUpdateCallback callback) {
    // Shares its callback type with the plain commission rates; the separate slot is what lets a
    // receiver tell option rates from the others.
    replaceCallable(mutex_, raw_option_commission_rate_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawMarginRateCallback(pt::MarginRateUpdateCallback callback) {
    replaceCallable(mutex_, raw_margin_rate_callback_, std::move(callback));
}
void CTPTradingApiAdapter::setRawOptionTradeCostCallback(
    pt::OptionTradeCostUpdateCallback callback) {
    replaceCallable(mutex_, raw_option_trade_cost_callback_, std::move(callback));
}

}  // namespace adapters::ctp
