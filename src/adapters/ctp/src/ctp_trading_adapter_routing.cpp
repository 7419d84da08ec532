// Return side of the CTP trading adapter: the handler's callback slots, conversion of each
// broker record and its routing to the gateway's callbacks.
//
// Every slot body copies what it needs under the adapter mutex, releases it, then converts and
// calls out; the mutex is never held while a receiver runs.

#include <functional>
#include <utility>

#include "adapters/ctp/ctp_protocol_converter.h"
#include "adapters/ctp/ctp_trader_handler.h"
#include "adapters/ctp/ctp_trading_api_adapter.h"
#include "ctp_callback_guard.h"
#include "ctp_trading_adapter_internal.h"

namespace adapters::ctp {

namespace pt = ports::trading;
using namespace trading_adapter_detail;

namespace {

// Every slot body runs guarded: what it or a receiver throws is logged with the slot's name and
// goes no further, so the broker's thread always gets its callback back.
void guardSlots(CTPTraderHandler::CallbackSlots& slots, const std::string& prefix) {
    using ctp_callback_guard::guardedSlot;
    // Each callable is moved into its wrapper and the wrapper takes its place in the same slot, so
    // the lines can stand in any order. A slot added to installHandlerCallbacks needs its own line
    // here, or its exceptions would escape into the broker's thread.
    slots.order = guardedSlot(prefix, "order slot", std::move(slots.order));
    slots.trade = guardedSlot(prefix, "trade slot", std::move(slots.trade));
    slots.position = guardedSlot(prefix, "position slot", std::move(slots.position));
    slots.account = guardedSlot(prefix, "account slot", std::move(slots.account));
    slots.exec_order = guardedSlot(prefix, "exec_order slot", std::move(slots.exec_order));
    slots.instrument_status =
        guardedSlot(prefix, "instrument_status slot", std::move(slots.instrument_status));
    slots.position_detail =
        guardedSlot(prefix, "position_detail slot", std::move(slots.position_detail));
    slots.position_combine =
        guardedSlot(prefix, "position_combine slot", std::move(slots.position_combine));
    slots.investor = guardedSlot(prefix, "investor slot", std::move(slots.investor));
    slots.instrument = guardedSlot(prefix, "instrument slot", std::move(slots.instrument));
    slots.settlement_info_confirm = guardedSlot(prefix, "settlement_info_confirm slot",
                                                std::move(slots.settlement_info_confirm));
    slots.settlement_info =
        guardedSlot(prefix, "settlement_info slot", std::move(slots.settlement_info));
    slots.password_update =
        guardedSlot(prefix, "password_update slot", std::move(slots.password_update));
    slots.exchange = guardedSlot(prefix, "exchange slot", std::move(slots.exchange));
    slots.product = guardedSlot(prefix, "product slot", std::move(slots.product));
    slots.broker_trading_params =
        guardedSlot(prefix, "broker_trading_params slot", std::move(slots.broker_trading_params));
    slots.contract_bank = guardedSlot(prefix, "contract_bank slot", std::move(slots.contract_bank));
    slots.signed_bank_account =
        guardedSlot(prefix, "signed_bank_account slot", std::move(slots.signed_bank_account));
    slots.commission_rate =
        guardedSlot(prefix, "commission_rate slot", std::move(slots.commission_rate));
    slots.option_commission_rate =
        guardedSlot(prefix, "option_commission_rate slot", std::move(slots.option_commission_rate));
    slots.margin_rate = guardedSlot(prefix, "margin_rate slot", std::move(slots.margin_rate));
    slots.option_trade_cost =
        guardedSlot(prefix, "option_trade_cost slot", std::move(slots.option_trade_cost));
    slots.connection = guardedSlot(prefix, "connection slot", std::move(slots.connection));
    slots.error = guardedSlot(prefix, "error slot", std::move(slots.error));
    slots.order_action_error =
        guardedSlot(prefix, "order_action_error slot", std::move(slots.order_action_error));
    slots.exec_order_error =
        guardedSlot(prefix, "exec_order_error slot", std::move(slots.exec_order_error));
    slots.bank_business = guardedSlot(prefix, "bank_business slot", std::move(slots.bank_business));
    slots.transfer_serial =
        guardedSlot(prefix, "transfer_serial slot", std::move(slots.transfer_serial));
}

}  // namespace

// Hashes the order reference first, then mixes in front and session as one 64-bit value. Equal
// keys must hash alike, so only fields that take part in the key's equality belong here.
std::size_t CTPTradingApiAdapter::OrderKeyHash::operator()(const OrderKey& key) const {
    std::size_t h = std::hash<std::string>()(key.order_ref);
    // The front fills the upper 32 bits and the session the lower 32. Going through uint32_t keeps
    // a negative session from sign-extending over the front: front 1 with session -1 packs to
    // 0x1FFFFFFFF, with the 1 still intact. The shifts use the value of h from before this
    // statement.
    h ^= std::hash<std::int64_t>()((static_cast<std::int64_t>(key.front_id) << 32) ^
                                   static_cast<std::uint32_t>(key.session_id)) +
         0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

// Counts the receivers registered for single orders. handleOrder removes one on the terminal
// return of its order, so the number falls as orders end. The lock covers only the read: the count
// may be out of date once the caller has it.
std::size_t CTPTradingApiAdapter::perOrderCallbackCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_callbacks_.size();
}

// Counts the front, session and reference keys that still lead to a client order id. handleOrder
// erases such a key on the pushed terminal return, together with the order's own receiver.
std::size_t CTPTradingApiAdapter::orderRefMappingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_ref_to_order_id_.size();
}

// Counts the exchange numbers kept for matching trades. These outlive the terminal return and are
// pruned by handleOrder only when a later trading day shows up, so a count above
// orderRefMappingCount is normal.
std::size_t CTPTradingApiAdapter::exchangeOrderMappingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_sys_id_to_order_id_.size();
}

std::size_t CTPTradingApiAdapter::ExchangeOrderKeyHash::operator()(
    const ExchangeOrderKey& key) const {
    // The first hash is shifted into the second before the two are combined, so swapping the two
    // strings generally gives a different result, which a plain XOR of both hashes would not.
    std::size_t h = std::hash<std::string>()(key.order_sys_id);
    h ^= std::hash<std::string>()(key.exchange_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

CTPTradingApiAdapter::~CTPTradingApiAdapter() {
    if (!handler_) return;
    // The order matters: stop the handler first, then take its slots away, and only then let go of
    // the pointer, because both earlier steps still need it.
    handler_->Stop();
    // The slot bodies point at this object: empty the slots (waiting for a running one) so
    // that a handler kept alive elsewhere can never reach a destroyed adapter.
    CTPTraderHandler::CallbackSlots released;
    // The adapter mutex must not be held here. Slot bodies lock it themselves, so waiting for a
    // running one while holding it would never end.
    handler_->exchangeCallbacks(released);
    handler_.reset();
}

// Fills a local set of slots, guards them and hands them to the handler in one step. The lambdas
// hold a bare pointer to this adapter, which is why the destructor has to empty the slots.
// Receivers are looked up when a record arrives, not here, so one registered or replaced later is
// still picked up.
void CTPTradingApiAdapter::installHandlerCallbacks() {
    if (!handler_) return;
    CTPTraderHandler::CallbackSlots slots;
    slots.order = [this](const CThostFtdcOrderField& order, bool is_last, bool from_query,
                         int request_id) { handleOrder(order, is_last, from_query, request_id); };
    slots.trade = [this](const CThostFtdcTradeField& trade, bool is_last, bool from_query,
                         int request_id) { handleTrade(trade, is_last, from_query, request_id); };
    slots.position = [this](const CThostFtdcInvestorPositionField& position, bool is_last,
                            int request_id) { handlePosition(position, is_last, request_id); };
    slots.account = [this](const CThostFtdcTradingAccountField& account, bool is_last,
                           int request_id) { handleAccount(account, is_last, request_id); };
    slots.exec_order = [this](const CThostFtdcExecOrderField& exec_order, bool is_last,
                              bool from_query, int request_id) {
        // The copy is taken under the mutex and called after it is released. A receiver may
        // therefore call back into the adapter or replace itself, and the copy in hand stays valid
        // until the call returns.
        auto raw = copyUnder(mutex_, raw_exec_order_callback_);
        if (!raw) return;
        // Only a query row reports its request id. A pushed return gets 0, so a receiver can't
        // mistake it for the answer to a query.
        raw(toExecOrderUpdate(exec_order, is_last, from_query,
                              from_query ? nonNegative(request_id) : 0));
    };
    slots.instrument_status = [this](const CThostFtdcInstrumentStatusField& status) {
        auto raw = copyUnder(mutex_, raw_instrument_status_callback_);
        if (raw) raw(toInstrumentStatusUpdate(status));
    };
    slots.position_detail = [this](const CThostFtdcInvestorPositionDetailField& detail,
                                   bool is_last, int request_id) {
        const pt::PositionDetailUpdate update =
            toPositionDetailUpdate(detail, is_last, nonNegative(request_id));
        auto raw = copyUnder(mutex_, raw_position_detail_callback_);
        if (raw) raw(update);
    };
    slots.position_combine = [this](const CThostFtdcInvestorPositionCombineDetailField& leg,
                                    bool is_last, int request_id) {
        auto raw = copyUnder(mutex_, raw_position_combine_callback_);
        if (raw) raw(toPositionCombineLegUpdate(leg, is_last, nonNegative(request_id)));
    };
    slots.investor = [this](const CThostFtdcInvestorField& investor, bool is_last, int request_id) {
        auto raw = copyUnder(mutex_, raw_investor_callback_);
        if (raw) raw(toInvestorUpdate(investor, is_last, request_id));
    };
    slots.instrument = [this](const CThostFtdcInstrumentField& instrument, bool is_last,
                              int request_id) {
        handleInstrument(instrument, is_last, request_id);
    };
    slots.settlement_info_confirm = [this](const CThostFtdcSettlementInfoConfirmField& confirm,
                                           bool is_last, bool from_query, int request_id) {
        auto raw = copyUnder(mutex_, raw_settlement_info_confirm_callback_);
        if (raw) {
            // The request id is passed on whether or not the record came from a query; from_query
            // alone tells the two apart. This differs from the exec_order slot, which zeroes the
            // id for pushes.
            raw(toSettlementConfirmUpdate(confirm, is_last, from_query, nonNegative(request_id)));
        }
    };
    slots.settlement_info = [this](const CThostFtdcSettlementInfoField& info, bool is_last,
                                   int request_id) {
        handleSettlementInfo(info, is_last, request_id);
    };
    slots.password_update = [this](bool success, const CThostFtdcRspInfoField* rsp_info) {
        auto raw = copyUnder(mutex_, raw_password_update_callback_);
        if (raw) raw(toPasswordUpdate(success, rsp_info));
    };
    slots.exchange = [this](const CThostFtdcExchangeField& exchange, bool is_last, int request_id) {
        auto raw = copyUnder(mutex_, raw_exchange_callback_);
        if (raw) raw(toExchangeUpdate(exchange, is_last, request_id));
    };
    slots.product = [this](const CThostFtdcProductField& product, bool is_last, int request_id) {
        auto raw = copyUnder(mutex_, raw_product_callback_);
        if (raw) raw(toProductUpdate(product, is_last, request_id));
    };
    slots.broker_trading_params = [this](const CThostFtdcBrokerTradingParamsField& params,
                                         bool is_last, int request_id) {
        auto raw = copyUnder(mutex_, raw_broker_trading_params_callback_);
        if (raw) raw(toBrokerTradingParamsUpdate(params, is_last, request_id));
    };
    slots.contract_bank = [this](const CThostFtdcContractBankField* bank, bool is_last,
                                 int request_id, int error_id, const std::string& error_msg) {
        // The row arrives as a pointer next to a separate error id and text, and all of them are
        // handed on together, so the handler method decides what a reply with an error becomes.
        handleContractBank(bank, is_last, request_id, error_id, error_msg);
    };
    slots.signed_bank_account = [this](const CThostFtdcAccountregisterField* account, bool is_last,
                                       int request_id, int error_id, const std::string& error_msg) {
        handleSignedBankAccount(account, is_last, request_id, error_id, error_msg);
    };
    slots.commission_rate = [this](const CThostFtdcInstrumentCommissionRateField& rate,
                                   bool is_last) {
        auto raw = copyUnder(mutex_, raw_commission_rate_callback_);
        // This slot is given no request id, so the update carries none from here and a receiver
        // can't tell two overlapping rate queries apart by id. The option commission slot works
        // the same way.
        if (raw) raw(toCommissionRateUpdate(rate, is_last));
    };
    slots.option_commission_rate = [this](const CThostFtdcOptionInstrCommRateField& rate,
                                          bool is_last) {
        auto raw = copyUnder(mutex_, raw_option_commission_rate_callback_);
        if (raw) raw(toOptionCommissionRateUpdate(rate, is_last));
    };
    slots.margin_rate = [this](const CThostFtdcInstrumentMarginRateField& rate, bool is_last,
                               int request_id) {
        auto raw = copyUnder(mutex_, raw_margin_rate_callback_);
        if (raw) raw(toMarginRateUpdate(rate, is_last, request_id));
    };
    slots.option_trade_cost = [this](const CThostFtdcOptionInstrTradeCostField& cost, bool is_last,
                                     int request_id) {
        auto raw = copyUnder(mutex_, raw_option_trade_cost_callback_);
        if (raw) raw(toOptionTradeCostUpdate(cost, is_last, request_id));
    };
    slots.connection = [this](bool connected, bool logged_in, bool settlement_confirmed) {
        handleConnection(connected, logged_in, settlement_confirmed);
    };
    slots.error = [this](int request_id, const CThostFtdcRspInfoField& rsp_info,
                         const std::string& label, const CThostFtdcInputOrderField* input_order) {
        handleError(request_id, rsp_info, label, input_order);
    };
    slots.order_action_error = [this](int request_id, const CThostFtdcRspInfoField& rsp_info,
                                      const std::string& label,
                                      const CThostFtdcInputOrderActionField* input_action,
                                      const CThostFtdcOrderActionField* action) {
        // A refused cancel reaches only the raw error callback.
        auto raw = copyUnder(mutex_, raw_error_callback_);
        if (raw) raw(toOrderActionErrorUpdate(request_id, &rsp_info, label, input_action, action));
    };
    slots.exec_order_error = [this](int request_id, const CThostFtdcRspInfoField& rsp_info,
                                    const std::string& label,
                                    const CThostFtdcInputExecOrderField* input_exec_order,
                                    const CThostFtdcInputExecOrderActionField* input_exec_action,
                                    const CThostFtdcExecOrderActionField* exec_action) {
        handleExecOrderError(request_id, rsp_info, label, input_exec_order, input_exec_action,
                             exec_action);
    };
    slots.bank_business = [this](CTPTraderHandler::BankSpiKind kind,
                                 const CThostFtdcReqTransferField* transfer_request,
                                 const CThostFtdcRspTransferField* transfer_notice,
                                 const CThostFtdcReqQueryAccountField* balance_query,
                                 const CThostFtdcNotifyQueryAccountField* balance_notice,
                                 int request_id, int error_id, const std::string& error_msg) {
        // The kind travels as a plain int, so handleBankBusiness has to read it by the enumerator
        // values of BankSpiKind. Changing those values means checking both sides.
        handleBankBusiness(static_cast<int>(kind), transfer_request, transfer_notice, balance_query,
                           balance_notice, request_id, error_id, error_msg);
    };
    slots.transfer_serial = [this](const CThostFtdcTransferSerialField* serial, bool is_last,
                                   int request_id, int error_id, const std::string& error_msg) {
        handleTransferSerial(serial, is_last, request_id, error_id, error_msg);
    };
    // Guarding comes after the last assignment, since a slot set later would replace its wrapper
    // with a bare callable, and before the exchange, since the broker's thread may use the slots
    // as soon as the handler has them.
    guardSlots(slots, log_prefix_);
    handler_->exchangeCallbacks(slots);
}

// ---------------------------------------------------------------------------------------------
// Orders and trades

void CTPTradingApiAdapter::handleOrder(const CThostFtdcOrderField& order, bool is_last,
                                       bool from_query, std::int32_t request_id) {
    // An order reference can repeat in another session, so the key joins it with front and
    // session. It is built from the record before the lock is taken and used again at the end to
    // erase the mapping.
    OrderKey key{order.FrontID, order.SessionID, fieldText(order.OrderRef)};
    std::string client_order_id;
    // Decided once under the first lock and remembered, because the receivers run unlocked in
    // between and may change the pending query.
    bool pending_row = false;
    SharedCallable<pt::OrderUpdateCallback> first;
    SharedCallable<pt::OrderUpdateCallback> raw;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string day = fieldText(order.TradingDay);
        // Trading days are year-month-day text of fixed width, so comparing strings compares
        // dates. An empty day is never greater and changes nothing, and rows from an older day
        // don't move the newest day back.
        if (day > newest_order_day_) {
            // The previous day is the last one seen here, not yesterday's date, so weekends and
            // holidays need no special handling. On the first day seen it stays empty, and no
            // entry compares as older than that.
            if (!newest_order_day_.empty()) previous_order_day_ = newest_order_day_;
            newest_order_day_ = day;
            for (auto it = order_sys_id_to_order_id_.begin();
                 it != order_sys_id_to_order_id_.end();) {
                const NumberedOrder& o = it->second;
                // Finished orders go at the first change of day, unfinished ones a day later, so
                // late trades can still be matched. With days D1, D2, D3 and D3 just arriving, the
                // previous day is D2: a finished D2 order is erased, an unfinished D2 order stays,
                // and a D1 order goes either way.
                const bool ended = o.trading_day < day &&
                                   (o.finished || o.trading_day < previous_order_day_);
                // Erasing invalidates the iterator in hand, so the loop continues from the one
                // erase returns.
                it = ended ? order_sys_id_to_order_id_.erase(it) : std::next(it);
            }
        }
        auto mapped = order_ref_to_order_id_.find(key);
        ExchangeOrderKey sys_key{fieldText(order.ExchangeID), fieldText(order.OrderSysID)};
        if (mapped != order_ref_to_order_id_.end()) {
            client_order_id = mapped->second;
            // Trades carry no front or session: remember the exchange's order number instead.
            if (!sys_key.order_sys_id.empty()) {
                // The first numbered return creates the entry and later ones refresh its day and
                // finished flag. Orders without a number were filtered out above: they would all
                // share the one key with an empty number and overwrite each other. The key is
                // moved from here and must not be read afterwards.
                NumberedOrder& numbered = order_sys_id_to_order_id_[std::move(sys_key)];
                numbered.client_order_id = client_order_id;
                numbered.trading_day = day;
                numbered.finished = ctp_codes::isTerminalOrderStatus(order.OrderStatus);
            }
        } else if (!sys_key.order_sys_id.empty()) {
            // The terminal return dropped the reference mapping; a repeat of it (a replayed
            // flow, a query row) still marks the number finished.
            const auto numbered = order_sys_id_to_order_id_.find(sys_key);
            // A lookup by find adds nothing for orders this adapter has no entry for. The flag is
            // only ever raised on this path, so an older non-terminal row can't mark an ended
            // order as live again.
            if (numbered != order_sys_id_to_order_id_.end() &&
                ctp_codes::isTerminalOrderStatus(order.OrderStatus)) {
                numbered->second.finished = true;
            }
        }
        if (from_query) {
            // Only rows of the pending query itself go to its callback; rows of an older
            // query of the kind go to the processed callback.
            pending_row = request_id > 0 && request_id == order_query_.request_id;
            if (pending_row) first = order_query_.callback;
        } else if (!client_order_id.empty()) {
            // The order's own receiver is found by client order id, so it is reached only while
            // the reference mapping exists. Query rows skip this branch and never go to it.
            auto per_order = order_callbacks_.find(client_order_id);
            if (per_order != order_callbacks_.end()) first = per_order->second;
        }
        // The fallback covers a push without its own receiver, a row of an older query and a
        // pending query that has no callback. A record thus goes to the specific receiver or the
        // general one, never both.
        if (!first) first = order_callback_;
        raw = raw_order_callback_;
    }

    if (raw || first) {
        // Converted once and shared by both receivers. The client order id is empty when the
        // front, session and reference are not in the mapping, for example for an order placed
        // from another session.
        const pt::OrderUpdate update = toOrderUpdate(
            order, is_last, from_query, from_query ? nonNegative(request_id) : 0, client_order_id);
        // Each receiver on its own: one that throws must not starve the other, nor skip the
        // bookkeeping below.
        if (raw) ctp_callback_guard::callReceiver(log_prefix_, "raw order callback", *raw, update);
        if (first) ctp_callback_guard::callReceiver(log_prefix_, "order callback", *first, update);
    }

    if (is_last && pending_row) {
        // Declared before the lock, so it is destroyed after the unlock. Destroying a receiver
        // runs the destructors of whatever it captured, and one that called into the adapter under
        // the mutex would deadlock.
        SharedCallable<pt::OrderUpdateCallback> dropped;
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked again because the receivers ran without the lock and may have started a new
        // query. If the last row of query 7 made its receiver start query 8, the stored id is now
        // 8 and must be left alone.
        if (order_query_.request_id == request_id) {
            std::swap(dropped, order_query_.callback);
            order_query_.request_id = 0;
        }
    }
    // This cleanup comes after the calls, so the order's own receiver still gets its terminal
    // update. Query rows don't trigger it. The exchange number stays mapped, because trades may
    // arrive after the terminal return and have no other way back to the client order id.
    if (!from_query && !client_order_id.empty() &&
        ctp_codes::isTerminalOrderStatus(order.OrderStatus)) {
        SharedCallable<pt::OrderUpdateCallback> dropped;
        std::lock_guard<std::mutex> lock(mutex_);
        auto per_order = order_callbacks_.find(client_order_id);
        if (per_order != order_callbacks_.end()) {
            // Moved out before the erase, so the receiver itself is destroyed only after the mutex
            // is released.
            dropped = std::move(per_order->second);
            order_callbacks_.erase(per_order);
        }
        // Erased by key, not by the iterator found earlier: the lock was released in between, and
        // the map may have changed. A key that is already gone does no harm.
        order_ref_to_order_id_.erase(key);
    }
}

void CTPTradingApiAdapter::handleTrade(const CThostFtdcTradeField& trade, bool is_last,
                                       bool from_query, std::int32_t request_id) {
    // Stays empty for query rows, which are not looked up, and for pushed trades whose exchange
    // number is unknown. Such trades are still delivered, just without a client order id.
    std::string client_order_id;
    bool pending_row = false;
    SharedCallable<pt::TradeUpdateCallback> first;
    SharedCallable<pt::TradeUpdateCallback> raw;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (from_query) {
            // A query row has no processed receiver: without its pending query it reaches
            // only the raw callback.
            pending_row = request_id > 0 && request_id == trade_query_.request_id;
            if (pending_row) first = trade_query_.callback;
        } else {
            // Exchanges number their orders independently, so the exchange id is part of the key.
            // It has to be built from the same two fields as in handleOrder, which writes the
            // entries read here.
            const ExchangeOrderKey sys_key{fieldText(trade.ExchangeID),
                                           fieldText(trade.OrderSysID)};
            if (!sys_key.order_sys_id.empty()) {
                auto mapped = order_sys_id_to_order_id_.find(sys_key);
                if (mapped != order_sys_id_to_order_id_.end()) {
                    client_order_id = mapped->second.client_order_id;
                }
            }
            // Set whether or not the number was found, so trades of orders from elsewhere reach
            // the general receiver too.
            first = trade_callback_;
        }
        raw = raw_trade_callback_;
    }

    if (raw || first) {
        const pt::TradeUpdate update = toTradeUpdate(
            trade, is_last, from_query, from_query ? nonNegative(request_id) : 0, client_order_id);
        if (raw) ctp_callback_guard::callReceiver(log_prefix_, "raw trade callback", *raw, update);
        if (first) ctp_callback_guard::callReceiver(log_prefix_, "trade callback", *first, update);
    }

    if (is_last && pending_row) {
        // The query is closed as in handleOrder: the old callback outlives the lock, and the id is
        // compared again in case a receiver has started another query.
        SharedCallable<pt::TradeUpdateCallback> dropped;
        std::lock_guard<std::mutex> lock(mutex_);
        if (trade_query_.request_id == request_id) {
            std::swap(dropped, trade_query_.callback);
            trade_query_.request_id = 0;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Positions, account, instruments

void CTPTradingApiAdapter::handlePosition(const CThostFtdcInvestorPositionField& position,
                                          bool is_last, std::int32_t request_id) {
    bool pending_row = false;
    pt::PositionUpdateCallback first;
    pt::PositionUpdateCallback raw;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Position records have no pushed form here, so the request id alone decides. A row of the
        // pending query goes to that query's callback, and a row with another id falls back to the
        // general receiver below.
        pending_row = request_id > 0 && request_id == position_query_.request_id;
        if (pending_row) first = position_query_.callback;
        if (!first) first = position_callback_;
        raw = raw_position_callback_;
    }
    if (raw || first) {
        const pt::PositionUpdate update =
            toPositionUpdate(position, is_last, nonNegative(request_id));
        if (raw) raw(update);
        if (first) first(update);
    }
    if (is_last && pending_row) {
        pt::PositionUpdateCallback dropped;
        std::lock_guard<std::mutex> lock(mutex_);
        // The slot is freed only if it still belongs to this query; a receiver may have asked for
        // positions again while handling the last row.
        if (position_query_.request_id == request_id) {
            std::swap(dropped, position_query_.callback);
            position_query_.request_id = 0;
        }
    }
}

void CTPTradingApiAdapter::handleAccount(const CThostFtdcTradingAccountField& account, bool is_last,
                                         std::int32_t request_id) {
    bool pending_row = false;
    pt::AccountUpdateCallback first;
    pt::AccountUpdateCallback raw;
    // A third receiver, for the detailed form of the same account record. It is independent of the
    // other two and gets its own conversion.
    pt::AccountDetailUpdateCallback raw_detail;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_row = request_id > 0 && request_id == account_query_.request_id;
        if (pending_row) first = account_query_.callback;
        if (!first) first = account_callback_;
        raw = raw_account_callback_;
        raw_detail = raw_account_detail_callback_;
    }
    if (raw || first) {
        const pt::AccountUpdate update = toAccountUpdate(account, is_last, request_id);
        if (raw) raw(update);
        if (first) first(update);
    }
    // Converted only when someone listens, and called before the query is closed, so all receivers
    // have seen the last row by the time the pending id is cleared.
    if (raw_detail) raw_detail(toAccountDetailUpdate(account, is_last, request_id));
    if (is_last && pending_row) {
        pt::AccountUpdateCallback dropped;
        std::lock_guard<std::mutex> lock(mutex_);
        if (account_query_.request_id == request_id) {
            std::swap(dropped, account_query_.callback);
            account_query_.request_id = 0;
        }
    }
}

void CTPTradingApiAdapter::handleInstrument(const CThostFtdcInstrumentField& instrument,
                                            bool is_last, std::int32_t request_id) {
    bool pending_row = false;
    pt::InstrumentInfoCallback first;
    pt::RawInstrumentCallback raw;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_row = request_id > 0 && request_id == instrument_query_.request_id;
        if (pending_row) first = instrument_query_.callback;
        if (!first) first = instrument_callback_;
        raw = raw_instrument_callback_;
    }
    if (raw || first) {
        const pt::InstrumentInfo info = toInstrumentInfo(instrument, is_last);
        // The converted instrument is built without a request id, so the raw receiver gets the id
        // as a second argument. The processed one gets none and relies on the routing above to
        // separate queries.
        if (raw) raw(info, request_id);
        if (first) first(info);
    }
    if (is_last && pending_row) {
        pt::InstrumentInfoCallback dropped;
        std::lock_guard<std::mutex> lock(mutex_);
        // Same rule as for the other queries: a newer instrument query started by a receiver keeps
        // its callback and id.
        if (instrument_query_.request_id == request_id) {
            std::swap(dropped, instrument_query_.callback);
            instrument_query_.request_id = 0;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Connection and errors

void CTPTradingApiAdapter::handleConnection(bool connected, bool logged_in,
                                            bool settlement_confirmed) {
    // For example, after a disconnect with the settlement already confirmed, the flags false,
    // false, true reach the receiver as false, false, false.
    auto callback = copyUnder(mutex_, connection_callback_);
    // The third flag is readiness, not the bare settlement flag (which survives a disconnect).
    if (callback) callback(connected, logged_in, connected && logged_in && settlement_confirmed);
}

void CTPTradingApiAdapter::handleError(std::int32_t request_id,
                                       const CThostFtdcRspInfoField& rsp_info,
                                       const std::string& label,
                                       const CThostFtdcInputOrderField* input_order) {
    // One failure can go to two receivers. The raw one gets the full record with the rejected
    // order input; the processed one gets a short error with code, request id, text and source.
    pt::ProviderErrorCallback processed;
    pt::ErrorUpdateCallback raw;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        processed = error_callback_;
        raw = raw_error_callback_;
    }
    if (raw) raw(toErrorUpdate(request_id, &rsp_info, label, input_order));
    if (processed) {
        pt::ProviderError error;
        error.code = rsp_info.ErrorID;
        error.request_id = nonNegative(request_id);
        // The broker's text is GBK in a fixed-size array. Passing the array's size bounds the
        // conversion, and receivers get UTF-8.
        error.message =
            CTPProtocolConverter::gbkToUtf8(rsp_info.ErrorMsg, sizeof(rsp_info.ErrorMsg));
        // The processed error always has some text and a source: an empty message becomes a fixed
        // marker, and an empty label becomes "ctp".
        if (error.message.empty()) error.message = "CTP_REQUEST_FAILED";
        error.source = label.empty() ? std::string("ctp") : label;
        processed(error);
    }
}

void CTPTradingApiAdapter::handleExecOrderError(
    std::int32_t request_id, const CThostFtdcRspInfoField& rsp_info, const std::string& label,
    const CThostFtdcInputExecOrderField* input_exec_order,
    const CThostFtdcInputExecOrderActionField* input_exec_action,
    const CThostFtdcExecOrderActionField* exec_action) {
    // Unlike handleError, this goes to the raw receiver for exercise errors alone; the general
    // error callbacks are not called. Both the input and the action records are passed on, and the
    // converter picks from them.
    auto raw = copyUnder(mutex_, raw_exec_order_error_callback_);
    if (raw) {
        raw(toExecOrderErrorUpdate(request_id, &rsp_info, label, input_exec_order,
                                   input_exec_action, exec_action));
    }
}

}  // namespace adapters::ctp
