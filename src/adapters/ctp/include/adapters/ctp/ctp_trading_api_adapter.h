#pragma once

// CTP implementation of the trader side of the trading port.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "config/gateway_config.h"
#include "ports/trading/records.h"
#include "ports/trading/trading_api.h"

class CTPTraderHandler;

// Vendor records, declared here so that users of this header need not see the vendor API.
struct CThostFtdcAccountregisterField;
struct CThostFtdcBrokerTradingParamsField;
struct CThostFtdcContractBankField;
struct CThostFtdcExchangeField;
struct CThostFtdcExecOrderActionField;
struct CThostFtdcExecOrderField;
struct CThostFtdcInputExecOrderActionField;
struct CThostFtdcInputExecOrderField;
struct CThostFtdcInputOrderActionField;
struct CThostFtdcInputOrderField;
struct CThostFtdcInstrumentCommissionRateField;
struct CThostFtdcInstrumentField;
struct CThostFtdcInstrumentMarginRateField;
struct CThostFtdcInstrumentStatusField;
struct CThostFtdcInvestorField;
struct CThostFtdcInvestorPositionCombineDetailField;
struct CThostFtdcInvestorPositionDetailField;
struct CThostFtdcInvestorPositionField;
struct CThostFtdcNotifyQueryAccountField;
struct CThostFtdcOptionInstrCommRateField;
struct CThostFtdcOptionInstrTradeCostField;
struct CThostFtdcOrderActionField;
struct CThostFtdcOrderField;
struct CThostFtdcProductField;
struct CThostFtdcReqQueryAccountField;
struct CThostFtdcReqTransferField;
struct CThostFtdcRspInfoField;
struct CThostFtdcRspTransferField;
struct CThostFtdcSettlementInfoConfirmField;
struct CThostFtdcSettlementInfoField;
struct CThostFtdcTradeField;
struct CThostFtdcTradingAccountField;
struct CThostFtdcTransferSerialField;

namespace adapters::ctp {

// One object serves both trader interfaces of the port.
class CTPTradingApiAdapter : public ports::trading::ITradingApi,
                             public ports::trading::ITradingApiCallbacks {
  public:
    // =========================================================================================
    // Record conversion: vendor record -> port record. Stateless pure functions, safe on any
    // thread. Texts are read up to their zero byte and never beyond the field; broker texts in
    // GBK (messages, names, addresses, statements) come out as UTF-8. Unknown codes give the
    // catch-all values. A request id given as int32 is stored as 0 when negative in a uint64
    // field, unchanged in an int32 field.
    // =========================================================================================

    // order_id is client_order_id, or the record's order reference when that is empty.
    static ports::trading::OrderUpdate toOrderUpdate(const CThostFtdcOrderField& order,
                                                     bool is_last, bool from_query,
                                                     std::uint64_t request_id,
                                                     const std::string& client_order_id);
    // order_id is client_order_id unchanged (no fallback to the reference).
    static ports::trading::TradeUpdate toTradeUpdate(const CThostFtdcTradeField& trade,
                                                     bool is_last, bool from_query,
                                                     std::uint64_t request_id,
                                                     const std::string& client_order_id);
    static ports::trading::PositionUpdate toPositionUpdate(
        const CThostFtdcInvestorPositionField& position, bool is_last, std::uint64_t request_id);
    static ports::trading::AccountUpdate toAccountUpdate(
        const CThostFtdcTradingAccountField& account, bool is_last, std::int32_t request_id);
    static ports::trading::AccountDetailUpdate toAccountDetailUpdate(
        const CThostFtdcTradingAccountField& account, bool is_last, std::int32_t request_id);
    static ports::trading::ExecOrderUpdate toExecOrderUpdate(
        const CThostFtdcExecOrderField& exec_order, bool is_last, bool from_query,
        std::uint64_t request_id);
    static ports::trading::InstrumentStatusUpdate toInstrumentStatusUpdate(
        const CThostFtdcInstrumentStatusField& status);
    static ports::trading::PositionDetailUpdate toPositionDetailUpdate(
        const CThostFtdcInvestorPositionDetailField& detail, bool is_last,
        std::uint64_t request_id);
    static ports::trading::PositionCombineLegUpdate toPositionCombineLegUpdate(
        const CThostFtdcInvestorPositionCombineDetailField& leg, bool is_last,
        std::uint64_t request_id);
    static ports::trading::InvestorUpdate toInvestorUpdate(const CThostFtdcInvestorField& investor,
                                                           bool is_last, std::int32_t request_id);
    // product_class is COMBINATION for class '3' on a tradable row of combination type '0'.
    static ports::trading::InstrumentInfo toInstrumentInfo(
        const CThostFtdcInstrumentField& instrument, bool is_last);
    static ports::trading::SettlementConfirmUpdate toSettlementConfirmUpdate(
        const CThostFtdcSettlementInfoConfirmField& confirm, bool is_last, bool from_query,
        std::uint64_t request_id);
    // Each chunk is converted by itself: a character split across chunks is not reassembled.
    static ports::trading::SettlementInfoUpdate toSettlementInfoUpdate(
        const CThostFtdcSettlementInfoField& info, bool is_last, std::int32_t request_id);
    // The error fields are filled only when success is false and rsp_info is given.
    static ports::trading::PasswordUpdate toPasswordUpdate(bool success,
                                                           const CThostFtdcRspInfoField* rsp_info);
    static ports::trading::ExchangeUpdate toExchangeUpdate(const CThostFtdcExchangeField& exchange,
                                                           bool is_last, std::int32_t request_id);
    // The class table alone: '3' gives OTHER here.
    static ports::trading::ProductUpdate toProductUpdate(const CThostFtdcProductField& product,
                                                         bool is_last, std::int32_t request_id);
    static ports::trading::BrokerTradingParamsUpdate toBrokerTradingParamsUpdate(
        const CThostFtdcBrokerTradingParamsField& params, bool is_last, std::int32_t request_id);
    // The error fields are left to the caller.
    static ports::trading::ContractBankUpdate toContractBankUpdate(
        const CThostFtdcContractBankField& bank, bool is_last, std::int32_t request_id);
    // Customer names are the broker's bytes, not converted. The error fields are left to the
    // caller.
    static ports::trading::SignedBankAccountUpdate toSignedBankAccountUpdate(
        const CThostFtdcAccountregisterField& account, bool is_last, std::int32_t request_id);
    static ports::trading::CommissionRateUpdate toCommissionRateUpdate(
        const CThostFtdcInstrumentCommissionRateField& rate, bool is_last);
    static ports::trading::CommissionRateUpdate toOptionCommissionRateUpdate(
        const CThostFtdcOptionInstrCommRateField& rate, bool is_last);
    static ports::trading::MarginRateUpdate toMarginRateUpdate(
        const CThostFtdcInstrumentMarginRateField& rate, bool is_last, std::int32_t request_id);
    static ports::trading::OptionTradeCostUpdate toOptionTradeCostUpdate(
        const CThostFtdcOptionInstrTradeCostField& cost, bool is_last, std::int32_t request_id);

    // Errors keep the request id as given (a negative id stays negative). A null rsp_info
    // gives error id 0 and an empty message. At most one detail record is attached.
    static ports::trading::ErrorUpdate toErrorUpdate(std::int32_t request_id,
                                                     const CThostFtdcRspInfoField* rsp_info,
                                                     const std::string& label,
                                                     const CThostFtdcInputOrderField* input_order);
    // Detail from the input action when given, else from the action record.
    static ports::trading::ErrorUpdate toOrderActionErrorUpdate(
        std::int32_t request_id, const CThostFtdcRspInfoField* rsp_info, const std::string& label,
        const CThostFtdcInputOrderActionField* input_action,
        const CThostFtdcOrderActionField* action);
    // Detail from the first record given: input exercise order (kind 0), input exercise action
    // (kind 1), exercise action as reported (kind 2).
    static ports::trading::ErrorUpdate toExecOrderErrorUpdate(
        std::int32_t request_id, const CThostFtdcRspInfoField* rsp_info, const std::string& label,
        const CThostFtdcInputExecOrderField* input_exec_order,
        const CThostFtdcInputExecOrderActionField* input_exec_action,
        const CThostFtdcExecOrderActionField* exec_action);

    // Bank records for the bank-business and transfer-serial slots. fillBankBusinessRecords
    // copies the fields of whichever records are present (a transfer notice after the
    // request); the error of a notice is taken only when update.error_id is still 0. Kind,
    // request id, the slot's error and the repeal rule stay with the caller.
    static void fillBankBusinessRecords(ports::trading::BankBusinessUpdate& update,
                                        const CThostFtdcReqTransferField* transfer_request,
                                        const CThostFtdcRspTransferField* transfer_notice,
                                        const CThostFtdcReqQueryAccountField* balance_query,
                                        const CThostFtdcNotifyQueryAccountField* balance_notice);
    // The row's own fields, its error included; is_last, request_id and the slot's error
    // overrides stay with the caller.
    static ports::trading::TransferSerialUpdate toTransferSerialUpdate(
        const CThostFtdcTransferSerialField& serial);

    // =========================================================================================
    // Trader session over one CTPTraderHandler.
    // =========================================================================================

    // Instance name "main-td".
    explicit CTPTradingApiAdapter(const CTPProviderConfig& config);
    CTPTradingApiAdapter(const CTPProviderConfig& config, const std::string& name);
    // An empty handler is replaced by a new "main-td" one. Installs the handler's callback
    // slots; nothing is connected.
    CTPTradingApiAdapter(const CTPProviderConfig& config,
                         std::shared_ptr<CTPTraderHandler> handler);
    // Stops the handler and empties its slots, so no slot body can outlive the adapter.
    ~CTPTradingApiAdapter() override;

    CTPTradingApiAdapter(const CTPTradingApiAdapter&) = delete;
    CTPTradingApiAdapter& operator=(const CTPTradingApiAdapter&) = delete;

    std::shared_ptr<CTPTraderHandler> handler() const { return handler_; }

    // Order routes still held (per-order callbacks, order-reference mappings); both shrink
    // when an order's terminal report arrives.
    std::size_t perOrderCallbackCount() const;
    std::size_t orderRefMappingCount() const;
    // Exchange order numbers held for matching trades; those of finished orders of an earlier
    // trading day go at the first return of a later one.
    std::size_t exchangeOrderMappingCount() const;

    // 0, or a code equal to a positive request id, is success; anything else fails with
    // {code, 0, "CTP_REQUEST_REJECTED", "ctp"}. request_id is kept only when positive.
    static ports::trading::RequestResult resultFromReturnCode(std::int32_t code,
                                                              std::int32_t request_id);

    // ---- ITradingApi ----
    ports::trading::RequestResult connect(const ports::trading::ConnectionConfig& config) override;
    void disconnect() override;
    ports::trading::RequestResult login(const ports::trading::LoginRequest& request) override;
    ports::trading::RequestResult logout() override;
    void onSessionEnd() override;

    bool isConnected() override;
    bool isLoggedIn() override;
    bool isReady() override;
    bool isSettlementConfirmed() override;
    std::string tradingDay() override;
    std::int32_t frontId() override;
    std::int32_t sessionId() override;

    ports::trading::RequestResult submitOrder(
        const ports::trading::OrderRequest& request,
        ports::trading::OrderUpdateCallback on_update) override;
    ports::trading::RequestResult submitOrder(const ports::trading::OrderRequest& request,
                                              ports::trading::OrderUpdateCallback on_update,
                                              ports::trading::OrderSubmitHook submit_hook) override;
    ports::trading::RequestResult submitExecOrder(
        const ports::trading::ExecOrderRequest& request,
        ports::trading::ExecOrderRefCallback on_exec_order_ref) override;
    ports::trading::RequestResult cancelOrder(
        const ports::trading::CancelOrderRequest& request) override;
    ports::trading::RequestResult cancelExecOrder(
        const ports::trading::CancelExecOrderRequest& request) override;

    ports::trading::RequestResult queryOrders(
        ports::trading::OrderUpdateCallback on_row,
        ports::trading::RequestIdCallback on_request_id = nullptr) override;
    ports::trading::RequestResult queryTrades(
        ports::trading::TradeUpdateCallback on_row,
        ports::trading::RequestIdCallback on_request_id = nullptr) override;
    ports::trading::RequestResult queryPositions(
        ports::trading::PositionUpdateCallback on_row,
        ports::trading::RequestIdCallback on_request_id = nullptr) override;
    ports::trading::RequestResult queryAccount(
        ports::trading::AccountUpdateCallback on_row,
        ports::trading::RequestIdCallback on_request_id) override;
    ports::trading::RequestResult queryCommissionRate(const std::string& instrument_id) override;
    ports::trading::RequestResult queryOptionCommissionRate(
        const std::string& instrument_id) override;
    ports::trading::RequestResult queryMarginRate(
        const std::string& instrument_id, ports::trading::HedgeFlag hedge_flag,
        ports::trading::RequestIdCallback on_request_id = nullptr) override;
    ports::trading::RequestResult queryOptionTradeCost(
        const std::string& instrument_id, ports::trading::HedgeFlag hedge_flag,
        const double& input_price, const double& underlying_price,
        ports::trading::RequestIdCallback on_request_id = nullptr) override;
    ports::trading::RequestResult queryPositionCombines(
        ports::trading::RequestIdCallback on_request_id) override;
    ports::trading::RequestResult queryPositionDetails(
        ports::trading::RequestIdCallback on_request_id) override;
    ports::trading::RequestResult queryExecOrders(
        const std::string& instrument_id, const std::string& exchange_id,
        const std::string& exec_order_sys_id,
        ports::trading::RequestIdCallback on_request_id) override;
    ports::trading::RequestResult queryInstruments(
        ports::trading::InstrumentInfoCallback on_row,
        ports::trading::RequestIdCallback on_request_id) override;
    ports::trading::RequestResult queryInstrument(
        const std::string& instrument_id, ports::trading::InstrumentInfoCallback on_row,
        ports::trading::RequestIdCallback on_request_id = nullptr) override;
    ports::trading::RequestResult querySettlementInfoConfirm(
        ports::trading::RequestIdCallback on_request_id) override;
    ports::trading::RequestResult querySettlementInfo(
        const std::string& trading_day, ports::trading::RequestIdCallback on_request_id) override;
    ports::trading::RequestResult confirmSettlement(
        ports::trading::RequestIdCallback on_request_id = nullptr) override;
    ports::trading::RequestResult changePassword(const std::string& user_id,
                                                 const std::string& old_password,
                                                 const std::string& new_password) override;
    ports::trading::RequestResult queryInvestorInfo(
        ports::trading::RequestIdCallback on_request_id) override;
    ports::trading::RequestResult queryExchange(
        const std::string& exchange_id, ports::trading::RequestIdCallback on_request_id) override;
    ports::trading::RequestResult queryProduct(
        const std::string& product_id, const std::string& exchange_id,
        ports::trading::RequestIdCallback on_request_id) override;
    ports::trading::RequestResult queryBrokerTradingParams(
        ports::trading::RequestIdCallback on_request_id) override;
    ports::trading::RequestResult queryContractBanks(
        ports::trading::RequestIdCallback on_request_id) override;
    ports::trading::RequestResult querySignedBankAccounts(
        ports::trading::RequestIdCallback on_request_id) override;
    ports::trading::RequestResult submitBankToFuture(
        const ports::trading::BankTransferSubmit& request,
        ports::trading::RequestIdCallback on_request_id) override;
    ports::trading::RequestResult submitFutureToBank(
        const ports::trading::BankTransferSubmit& request,
        ports::trading::RequestIdCallback on_request_id) override;
    ports::trading::RequestResult queryBankBalance(
        const ports::trading::BankTransferSubmit& request,
        ports::trading::RequestIdCallback on_request_id) override;
    ports::trading::RequestResult queryTransferSerials(
        const std::string& currency_id, ports::trading::RequestIdCallback on_request_id) override;

    void setOrderCallback(ports::trading::OrderUpdateCallback callback) override;
    void setTradeCallback(ports::trading::TradeUpdateCallback callback) override;
    void setPositionCallback(ports::trading::PositionUpdateCallback callback) override;
    void setAccountCallback(ports::trading::AccountUpdateCallback callback) override;
    void setInstrumentCallback(ports::trading::InstrumentInfoCallback callback) override;
    void setConnectionCallback(ports::trading::ConnectionCallback callback) override;
    void setErrorCallback(ports::trading::ProviderErrorCallback callback) override;

    // ---- ITradingApiCallbacks ----
    void setRawOrderCallback(ports::trading::OrderUpdateCallback callback) override;
    void setRawTradeCallback(ports::trading::TradeUpdateCallback callback) override;
    void setRawPositionCallback(ports::trading::PositionUpdateCallback callback) override;
    void setRawAccountCallback(ports::trading::AccountUpdateCallback callback) override;
    void setRawAccountDetailCallback(ports::trading::AccountDetailUpdateCallback callback) override;
    void setRawExecOrderCallback(ports::trading::ExecOrderUpdateCallback callback) override;
    void setRawInstrumentStatusCallback(
        ports::trading::InstrumentStatusUpdateCallback callback) override;
    void setRawPositionDetailCallback(
        ports::trading::PositionDetailUpdateCallback callback) override;
    void setRawPositionCombineCallback(
        ports::trading::PositionCombineLegUpdateCallback callback) override;
    void setRawInvestorCallback(ports::trading::InvestorUpdateCallback callback) override;
    void setRawErrorCallback(ports::trading::ErrorUpdateCallback callback) override;
    void setRawExecOrderErrorCallback(ports::trading::ErrorUpdateCallback callback) override;
    void setRawSettlementInfoConfirmCallback(
        ports::trading::SettlementConfirmUpdateCallback callback) override;
    void setRawSettlementInfoCallback(
        ports::trading::SettlementInfoUpdateCallback callback) override;
    void setRawPasswordUpdateCallback(ports::trading::PasswordUpdateCallback callback) override;
    void setRawExchangeCallback(ports::trading::ExchangeUpdateCallback callback) override;
    void setRawProductCallback(ports::trading::ProductUpdateCallback callback) override;
    void setRawInstrumentCallback(ports::trading::RawInstrumentCallback callback) override;
    void setRawBrokerTradingParamsCallback(
        ports::trading::BrokerTradingParamsUpdateCallback callback) override;
    void setRawContractBankCallback(ports::trading::ContractBankUpdateCallback callback) override;
    void setRawSignedBankAccountCallback(
        ports::trading::SignedBankAccountUpdateCallback callback) override;
    void setRawBankBusinessCallback(ports::trading::BankBusinessUpdateCallback callback) override;
    void setRawTransferSerialCallback(
        ports::trading::TransferSerialUpdateCallback callback) override;
    void setRawCommissionRateCallback(
        ports::trading::CommissionRateUpdateCallback callback) override;
    void setRawOptionCommissionRateCallback(
        ports::trading::CommissionRateUpdateCallback callback) override;
    void setRawMarginRateCallback(ports::trading::MarginRateUpdateCallback callback) override;
    void setRawOptionTradeCostCallback(
        ports::trading::OptionTradeCostUpdateCallback callback) override;

  private:
    // An order as the broker knows it: references restart at every login, so a reference is
    // only unique together with the front and session that sent it.
    struct OrderKey {
        std::int32_t front_id = 0;
        std::int32_t session_id = 0;
        std::string order_ref;
        bool operator==(const OrderKey& other) const {
            return front_id == other.front_id && session_id == other.session_id &&
                   order_ref == other.order_ref;
        }
    };
    struct OrderKeyHash {
        std::size_t operator()(const OrderKey& key) const;
    };
    // An order as the exchange knows it, once it has accepted the order.
    struct ExchangeOrderKey {
        std::string exchange_id;
        std::string order_sys_id;
        bool operator==(const ExchangeOrderKey& other) const {
            return exchange_id == other.exchange_id && order_sys_id == other.order_sys_id;
        }
    };
    struct ExchangeOrderKeyHash {
        std::size_t operator()(const ExchangeOrderKey& key) const;
    };

    // Fills the 28 handler slots with the slot bodies below (once, from the constructor).
    void installHandlerCallbacks();

    void handleOrder(const CThostFtdcOrderField& order, bool is_last, bool from_query,
                     std::int32_t request_id);
    void handleTrade(const CThostFtdcTradeField& trade, bool is_last, bool from_query,
                     std::int32_t request_id);
    void handlePosition(const CThostFtdcInvestorPositionField& position, bool is_last,
                        std::int32_t request_id);
    void handleAccount(const CThostFtdcTradingAccountField& account, bool is_last,
                       std::int32_t request_id);
    void handleInstrument(const CThostFtdcInstrumentField& instrument, bool is_last,
                          std::int32_t request_id);
    void handleConnection(bool connected, bool logged_in, bool settlement_confirmed);
    void handleError(std::int32_t request_id, const CThostFtdcRspInfoField& rsp_info,
                     const std::string& label, const CThostFtdcInputOrderField* input_order);
    void handleExecOrderError(std::int32_t request_id, const CThostFtdcRspInfoField& rsp_info,
                              const std::string& label,
                              const CThostFtdcInputExecOrderField* input_exec_order,
                              const CThostFtdcInputExecOrderActionField* input_exec_action,
                              const CThostFtdcExecOrderActionField* exec_action);
    void handleSettlementInfo(const CThostFtdcSettlementInfoField& info, bool is_last,
                              std::int32_t request_id);
    void handleBankBusiness(int kind, const CThostFtdcReqTransferField* transfer_request,
                            const CThostFtdcRspTransferField* transfer_notice,
                            const CThostFtdcReqQueryAccountField* balance_query,
                            const CThostFtdcNotifyQueryAccountField* balance_notice,
                            std::int32_t request_id, std::int32_t error_id,
                            const std::string& error_msg);
    void handleContractBank(const CThostFtdcContractBankField* bank, bool is_last,
                            std::int32_t request_id, std::int32_t error_id,
                            const std::string& error_msg);
    void handleSignedBankAccount(const CThostFtdcAccountregisterField* account, bool is_last,
                                 std::int32_t request_id, std::int32_t error_id,
                                 const std::string& error_msg);
    void handleTransferSerial(const CThostFtdcTransferSerialField* serial, bool is_last,
                              std::int32_t request_id, std::int32_t error_id,
                              const std::string& error_msg);

    // The order and trade callables are shared: a slot body copies a pointer under the mutex
    // instead of the callable with everything it captured (the hot path of every report).
    template <typename F>
    using SharedCallable = std::shared_ptr<const F>;
    template <typename F>
    static SharedCallable<F> share(F callable) {
        return callable ? std::make_shared<const F>(std::move(callable)) : nullptr;
    }

    // Pending query bookkeeping: each query of a kind draws a ticket; only the call that still
    // holds the newest ticket may withdraw its pending callback.
    template <typename Callback>
    struct PendingQuery {
        Callback callback;
        std::int32_t request_id = 0;  // the handler's id of the pending query; 0 before it
        std::uint64_t ticket = 0;
    };

    // Replaces the pending callback, sends through `send` and keeps the request id it draws.
    template <typename Callback, typename Send, typename OnId>
    ports::trading::RequestResult sendPendingQuery(PendingQuery<Callback>& pending,
                                                   Callback callback, Send send, OnId on_id);

    CTPProviderConfig config_;
    std::shared_ptr<CTPTraderHandler> handler_;
    std::string log_prefix_;  // "[<instance name>] ", for the lines of failed receivers

    mutable std::mutex mutex_;  // guards everything below; never held while calling out

    SharedCallable<ports::trading::OrderUpdateCallback> order_callback_;
    SharedCallable<ports::trading::TradeUpdateCallback> trade_callback_;
    ports::trading::PositionUpdateCallback position_callback_;
    ports::trading::AccountUpdateCallback account_callback_;
    ports::trading::InstrumentInfoCallback instrument_callback_;
    ports::trading::ConnectionCallback connection_callback_;
    ports::trading::ProviderErrorCallback error_callback_;

    std::uint64_t query_tickets_ = 0;
    PendingQuery<SharedCallable<ports::trading::OrderUpdateCallback>> order_query_;
    PendingQuery<SharedCallable<ports::trading::TradeUpdateCallback>> trade_query_;
    PendingQuery<ports::trading::PositionUpdateCallback> position_query_;
    PendingQuery<ports::trading::AccountUpdateCallback> account_query_;
    PendingQuery<ports::trading::InstrumentInfoCallback> instrument_query_;

    SharedCallable<ports::trading::OrderUpdateCallback> raw_order_callback_;
    SharedCallable<ports::trading::TradeUpdateCallback> raw_trade_callback_;
    ports::trading::PositionUpdateCallback raw_position_callback_;
    ports::trading::AccountUpdateCallback raw_account_callback_;
    ports::trading::AccountDetailUpdateCallback raw_account_detail_callback_;
    ports::trading::ExecOrderUpdateCallback raw_exec_order_callback_;
    ports::trading::InstrumentStatusUpdateCallback raw_instrument_status_callback_;
    ports::trading::PositionDetailUpdateCallback raw_position_detail_callback_;
    ports::trading::PositionCombineLegUpdateCallback raw_position_combine_callback_;
    ports::trading::InvestorUpdateCallback raw_investor_callback_;
    ports::trading::ErrorUpdateCallback raw_error_callback_;
    ports::trading::ErrorUpdateCallback raw_exec_order_error_callback_;
    ports::trading::SettlementConfirmUpdateCallback raw_settlement_info_confirm_callback_;
    ports::trading::SettlementInfoUpdateCallback raw_settlement_info_callback_;
    ports::trading::PasswordUpdateCallback raw_password_update_callback_;
    ports::trading::ExchangeUpdateCallback raw_exchange_callback_;
    ports::trading::ProductUpdateCallback raw_product_callback_;
    ports::trading::RawInstrumentCallback raw_instrument_callback_;
    ports::trading::BrokerTradingParamsUpdateCallback raw_broker_trading_params_callback_;
    ports::trading::ContractBankUpdateCallback raw_contract_bank_callback_;
    ports::trading::SignedBankAccountUpdateCallback raw_signed_bank_account_callback_;
    ports::trading::BankBusinessUpdateCallback raw_bank_business_callback_;
    ports::trading::TransferSerialUpdateCallback raw_transfer_serial_callback_;
    ports::trading::CommissionRateUpdateCallback raw_commission_rate_callback_;
    ports::trading::CommissionRateUpdateCallback raw_option_commission_rate_callback_;
    ports::trading::MarginRateUpdateCallback raw_margin_rate_callback_;
    ports::trading::OptionTradeCostUpdateCallback raw_option_trade_cost_callback_;

    // (front, session, order reference) -> client order id, from the submit hook.
    std::unordered_map<OrderKey, std::string, OrderKeyHash> order_ref_to_order_id_;
    // client order id -> its per-order update callback.
    std::unordered_map<std::string, SharedCallable<ports::trading::OrderUpdateCallback>>
        order_callbacks_;
    // (exchange id, order system id) -> client order id, learnt from the returns of mapped
    // orders; trade returns carry no front or session, so they are matched by this. Kept after
    // the terminal report: the last fill's trade usually arrives after it. The broker's flow
    // brings every trade of a day before the first return of the next, so a finished order's
    // entry goes at the first return of a later day, and any entry of a day before the
    // previous one (the broker forgot the order with its day).
    struct NumberedOrder {
        std::string client_order_id;
        std::string trading_day;
        bool finished = false;
    };
    std::unordered_map<ExchangeOrderKey, NumberedOrder, ExchangeOrderKeyHash>
        order_sys_id_to_order_id_;
    std::string newest_order_day_;    // the latest trading day an order return named
    std::string previous_order_day_;  // the one before it

    // A settlement statement arrives in chunks that may split a double-byte GBK character:
    // the incomplete trailing byte of a chunk waits for the next chunk of the same request.
    std::int32_t settlement_carry_request_id_ = 0;
    std::string settlement_carry_;
};

}  // namespace adapters::ctp
