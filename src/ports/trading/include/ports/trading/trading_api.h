#pragma once

// The broker-neutral trader session and its raw per-record return callbacks.
//
// Every request returns at once: its RequestResult only says whether the request was handed to
// the broker; the broker's answer arrives later through a callback, on the broker library's
// threads. A refused argument gives success false with error {-1, 0, code word, "validation"}.

#include <cstdint>
#include <string>

#include "ports/trading/callbacks.h"
#include "ports/trading/records.h"

namespace ports::trading {

class ITradingApi {
  public:
    virtual ~ITradingApi() = default;

    virtual RequestResult connect(const ConnectionConfig& config) = 0;
    virtual void disconnect() = 0;
    virtual RequestResult login(const LoginRequest& request) = 0;
    virtual RequestResult logout() = 0;
    // Turns the automatic re-login off; nothing is sent.
    virtual void onSessionEnd() = 0;

    virtual bool isConnected() = 0;
    virtual bool isLoggedIn() = 0;
    // Connected, logged in and settlement confirmed.
    virtual bool isReady() = 0;
    virtual bool isSettlementConfirmed() = 0;
    virtual std::string tradingDay() = 0;
    virtual std::int32_t frontId() = 0;
    virtual std::int32_t sessionId() = 0;

    // Orders are judged by submit_code and submit_evidence: a normal send comes back with
    // success false, evidence "CALLING" and submit code 0. The update callback receives the
    // live reports of that order until a terminal status.
    virtual RequestResult submitOrder(const OrderRequest& request,
                                      OrderUpdateCallback on_update) = 0;
    virtual RequestResult submitOrder(const OrderRequest& request, OrderUpdateCallback on_update,
                                      OrderSubmitHook submit_hook) = 0;
    virtual RequestResult submitExecOrder(const ExecOrderRequest& request,
                                          ExecOrderRefCallback on_exec_order_ref) = 0;
    virtual RequestResult cancelOrder(const CancelOrderRequest& request) = 0;
    virtual RequestResult cancelExecOrder(const CancelExecOrderRequest& request) = 0;

    // Row callbacks of these queries are pending query callbacks, one per kind, replaced by
    // the next query of the kind and dropped after the row marked is_last. A request-id
    // callback (may be empty) gets the query's request id on the calling thread before the
    // request leaves, so a caller can record it before any row can arrive.
    virtual RequestResult queryOrders(OrderUpdateCallback on_row,
                                      RequestIdCallback on_request_id = nullptr) = 0;
    virtual RequestResult queryTrades(TradeUpdateCallback on_row,
                                      RequestIdCallback on_request_id = nullptr) = 0;
    virtual RequestResult queryPositions(PositionUpdateCallback on_row,
                                         RequestIdCallback on_request_id = nullptr) = 0;
    virtual RequestResult queryAccount(AccountUpdateCallback on_row,
                                       RequestIdCallback on_request_id) = 0;
    virtual RequestResult queryCommissionRate(const std::string& instrument_id) = 0;
    virtual RequestResult queryOptionCommissionRate(const std::string& instrument_id) = 0;
    // The request id comes back in the result and, when on_request_id is set, to it before
    // the query leaves: the answer may arrive before the call returns.
    virtual RequestResult queryMarginRate(const std::string& instrument_id, HedgeFlag hedge_flag,
                                          RequestIdCallback on_request_id = nullptr) = 0;
    virtual RequestResult queryOptionTradeCost(const std::string& instrument_id,
                                               HedgeFlag hedge_flag, const double& input_price,
                                               const double& underlying_price,
                                               RequestIdCallback on_request_id = nullptr) = 0;
    virtual RequestResult queryPositionCombines(RequestIdCallback on_request_id) = 0;
    virtual RequestResult queryPositionDetails(RequestIdCallback on_request_id) = 0;
    virtual RequestResult queryExecOrders(const std::string& instrument_id,
                                          const std::string& exchange_id,
                                          const std::string& exec_order_sys_id,
                                          RequestIdCallback on_request_id) = 0;
    virtual RequestResult queryInstruments(InstrumentInfoCallback on_row,
                                           RequestIdCallback on_request_id) = 0;
    // on_request_id, when set, gets the request id before the query leaves, as for the
    // catalogue query: the answer may arrive before the call returns.
    virtual RequestResult queryInstrument(const std::string& instrument_id,
                                          InstrumentInfoCallback on_row,
                                          RequestIdCallback on_request_id = nullptr) = 0;
    virtual RequestResult querySettlementInfoConfirm(RequestIdCallback on_request_id) = 0;
    virtual RequestResult querySettlementInfo(const std::string& trading_day,
                                              RequestIdCallback on_request_id) = 0;
    virtual RequestResult confirmSettlement(RequestIdCallback on_request_id = nullptr) = 0;
    virtual RequestResult changePassword(const std::string& user_id,
                                         const std::string& old_password,
                                         const std::string& new_password) = 0;
    virtual RequestResult queryInvestorInfo(RequestIdCallback on_request_id) = 0;
    virtual RequestResult queryExchange(const std::string& exchange_id,
                                        RequestIdCallback on_request_id) = 0;
    virtual RequestResult queryProduct(const std::string& product_id,
                                       const std::string& exchange_id,
                                       RequestIdCallback on_request_id) = 0;
    virtual RequestResult queryBrokerTradingParams(RequestIdCallback on_request_id) = 0;
    virtual RequestResult queryContractBanks(RequestIdCallback on_request_id) = 0;
    virtual RequestResult querySignedBankAccounts(RequestIdCallback on_request_id) = 0;
    virtual RequestResult submitBankToFuture(const BankTransferSubmit& request,
                                             RequestIdCallback on_request_id) = 0;
    virtual RequestResult submitFutureToBank(const BankTransferSubmit& request,
                                             RequestIdCallback on_request_id) = 0;
    virtual RequestResult queryBankBalance(const BankTransferSubmit& request,
                                           RequestIdCallback on_request_id) = 0;
    // An empty currency id means all transfer serials.
    virtual RequestResult queryTransferSerials(const std::string& currency_id,
                                               RequestIdCallback on_request_id) = 0;

    // Processed callbacks: the live reports of their kind.
    virtual void setOrderCallback(OrderUpdateCallback callback) = 0;
    virtual void setTradeCallback(TradeUpdateCallback callback) = 0;
    virtual void setPositionCallback(PositionUpdateCallback callback) = 0;
    virtual void setAccountCallback(AccountUpdateCallback callback) = 0;
    virtual void setInstrumentCallback(InstrumentInfoCallback callback) = 0;
    virtual void setConnectionCallback(ConnectionCallback callback) = 0;
    virtual void setErrorCallback(ProviderErrorCallback callback) = 0;
};

// Raw callbacks: every record of their kind, live or from a query.
class ITradingApiCallbacks {
  public:
    virtual ~ITradingApiCallbacks() = default;

    virtual void setRawOrderCallback(OrderUpdateCallback callback) = 0;
    virtual void setRawTradeCallback(TradeUpdateCallback callback) = 0;
    virtual void setRawPositionCallback(PositionUpdateCallback callback) = 0;
    virtual void setRawAccountCallback(AccountUpdateCallback callback) = 0;
    virtual void setRawAccountDetailCallback(AccountDetailUpdateCallback callback) = 0;
    virtual void setRawExecOrderCallback(ExecOrderUpdateCallback callback) = 0;
    virtual void setRawInstrumentStatusCallback(InstrumentStatusUpdateCallback callback) = 0;
    virtual void setRawPositionDetailCallback(PositionDetailUpdateCallback callback) = 0;
    virtual void setRawPositionCombineCallback(PositionCombineLegUpdateCallback callback) = 0;
    virtual void setRawInvestorCallback(InvestorUpdateCallback callback) = 0;
    virtual void setRawErrorCallback(ErrorUpdateCallback callback) = 0;
    virtual void setRawExecOrderErrorCallback(ErrorUpdateCallback callback) = 0;
    virtual void setRawSettlementInfoConfirmCallback(SettlementConfirmUpdateCallback callback) = 0;
    virtual void setRawSettlementInfoCallback(SettlementInfoUpdateCallback callback) = 0;
    virtual void setRawPasswordUpdateCallback(PasswordUpdateCallback callback) = 0;
    virtual void setRawExchangeCallback(ExchangeUpdateCallback callback) = 0;
    virtual void setRawProductCallback(ProductUpdateCallback callback) = 0;
    virtual void setRawInstrumentCallback(RawInstrumentCallback callback) = 0;
    virtual void setRawBrokerTradingParamsCallback(BrokerTradingParamsUpdateCallback callback) = 0;
    virtual void setRawContractBankCallback(ContractBankUpdateCallback callback) = 0;
    virtual void setRawSignedBankAccountCallback(SignedBankAccountUpdateCallback callback) = 0;
    virtual void setRawBankBusinessCallback(BankBusinessUpdateCallback callback) = 0;
    virtual void setRawTransferSerialCallback(TransferSerialUpdateCallback callback) = 0;
    virtual void setRawCommissionRateCallback(CommissionRateUpdateCallback callback) = 0;
    virtual void setRawOptionCommissionRateCallback(CommissionRateUpdateCallback callback) = 0;
    virtual void setRawMarginRateCallback(MarginRateUpdateCallback callback) = 0;
    virtual void setRawOptionTradeCostCallback(OptionTradeCostUpdateCallback callback) = 0;
};

}  // namespace ports::trading
