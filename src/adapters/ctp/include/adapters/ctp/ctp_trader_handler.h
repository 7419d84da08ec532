/*
 * Turns the callback interface of the CTP trader library into plain function slots and keeps the
 * state of one broker session. Requests leave on the caller's thread with an id from one counter;
 * the answers come back on the library's thread through the overridden callbacks, which pass the
 * raw vendor records on to the slots. Because the two sides run on different threads, shared state
 * sits in atomics or behind separate mutexes for the API object, the slots, the credentials, the
 * order references and the order evidence. The path to trading runs from connection through
 * authentication and login to the settlement confirmation, which holds for one trading day.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "config/gateway_config.h"
#include "ctp_trader_api.h"

namespace ports {
namespace trading {
// Only references to this type appear below, so the declaration is enough here; code that reads
// its fields needs the full definition from the port headers.
struct BankTransferSubmit;
}
}  // namespace ports

namespace trader_handler_detail {
// Declared before the class because its friend declaration uses the qualified name, which the
// compiler must already know.
struct HandlerAccess;
}

// The callback object of one vendor trader API object: connection and login state of one
// trader session, its requests, and every broker answer handed raw to one callback slot.
// "main-td" is the trading session, "query-td" the query-only session.
class CTPTraderHandler : public CThostFtdcTraderSpi {
  public:
    // How much is known about one order's way through the library call. The enum is unscoped, so
    // its names land directly in the class scope next to those of BankSpiKind: a name used in one
    // cannot be used again in the other.
    enum OrderSubmitEvidence : int {
        NOT_ATTEMPTED = 0,
        // Starting state of a PendingOrderEvidence entry: the outcome of the call is still open.
        CALLING = 1,
        RETURNED_ACCEPTED = 2,
        RETURNED_NOT_ACCEPTED = 3,
        UNKNOWN = 4,
    };

    // A default-built result reads as "nothing was sent": negative code, NOT_ATTEMPTED, attempted
    // false. A path that gives up before the library call therefore only has a reason to add.
    struct OrderSubmissionResult {
        // Not 0, because the library's request functions return 0 for a request that was sent; an
        // untouched result must not look like that.
        int32_t code = -1;
        OrderSubmitEvidence evidence = NOT_ATTEMPTED;
        bool attempted = false;
        // 0 stands for no request, since nextRequestId starts counting at 1.
        int32_t request_id = 0;
        std::string order_ref;
        std::string reason;
    };

    // What an OrderSubmitHook returns. The hook gets the order by const reference, so it can look
    // at the record and answer with a status and a reason, but it cannot alter the order.
    struct OrderSubmitHookResult {
        int32_t status = 0;
        std::string reason;
    };

    using OrderSubmitHook = std::function<OrderSubmitHookResult(const CThostFtdcInputOrderField&)>;

    // Value type of pending_evidence, stored under the order reference. It starts as an open
    // entry, with the call running and nothing final, and is read and changed under
    // evidence_mutex.
    struct PendingOrderEvidence {
        OrderSubmitEvidence evidence = CALLING;
        std::string reason;
        // Kept apart from the evidence value so that a waiter has a condition to test: a condition
        // variable may wake without cause, and a wake-up alone proves nothing.
        bool is_final = false;
    };

    // Tells the receiver of the single bank_business slot which event it is looking at. The slot
    // has one pointer parameter for each of four record types, so the kind is needed to know which
    // of them to expect and whether it is an answer, a later notice or an error.
    enum BankSpiKind : int {
        RSP_BANK_TO_FUTURE = 0,
        RSP_FUTURE_TO_BANK = 1,
        RSP_QUERY_BANK_ACCOUNT_MONEY = 2,
        RTN_BANK_TO_FUTURE = 3,
        RTN_FUTURE_TO_BANK = 4,
        ERR_RTN_BANK_TO_FUTURE = 5,
        ERR_RTN_FUTURE_TO_BANK = 6,
        RTN_QUERY_BANK_BALANCE = 7,
        ERR_RTN_QUERY_BANK_BALANCE = 8,
        // The one kind not named after a library callback.
        REFRESH = 9,
    };

    using RequestIdCallback = std::function<void(int)>;

    // Callback slot types.
    using OrderCallback = std::function<void(const CThostFtdcOrderField&, bool, bool, int)>;
    using ExecOrderCallback = std::function<void(const CThostFtdcExecOrderField&, bool, bool, int)>;
    using TradeCallback = std::function<void(const CThostFtdcTradeField&, bool, bool, int)>;
    using InstrumentStatusCallback = std::function<void(const CThostFtdcInstrumentStatusField&)>;
    using PositionCallback = std::function<void(const CThostFtdcInvestorPositionField&, bool, int)>;
    using PositionDetailCallback =
        std::function<void(const CThostFtdcInvestorPositionDetailField&, bool, int)>;
    using PositionCombineCallback =
        std::function<void(const CThostFtdcInvestorPositionCombineDetailField&, bool, int)>;
    using AccountCallback = std::function<void(const CThostFtdcTradingAccountField&, bool, int)>;
    using InvestorCallback = std::function<void(const CThostFtdcInvestorField&, bool, int)>;
    using ErrorCallback = std::function<void(int, const CThostFtdcRspInfoField&, const std::string&,
                                             const CThostFtdcInputOrderField*)>;
    using OrderActionErrorCallback = std::function<void(
        int, const CThostFtdcRspInfoField&, const std::string&,
        const CThostFtdcInputOrderActionField*, const CThostFtdcOrderActionField*)>;
    using ExecOrderErrorCallback = std::function<void(
        int, const CThostFtdcRspInfoField&, const std::string&,
        const CThostFtdcInputExecOrderField*, const CThostFtdcInputExecOrderActionField*,
        const CThostFtdcExecOrderActionField*)>;
    using ConnectionCallback = std::function<void(bool, bool, bool)>;
    using SettlementInfoConfirmCallback =
        std::function<void(const CThostFtdcSettlementInfoConfirmField&, bool, bool, int)>;
    using SettlementInfoCallback =
        std::function<void(const CThostFtdcSettlementInfoField&, bool, int)>;
    using PasswordUpdateCallback = std::function<void(bool, const CThostFtdcRspInfoField*)>;
    using ExchangeCallback = std::function<void(const CThostFtdcExchangeField&, bool, int)>;
    using ProductCallback = std::function<void(const CThostFtdcProductField&, bool, int)>;
    using InstrumentCallback = std::function<void(const CThostFtdcInstrumentField&, bool, int)>;
    using BrokerTradingParamsCallback =
        std::function<void(const CThostFtdcBrokerTradingParamsField&, bool, int)>;
    using ContractBankCallback =
        std::function<void(const CThostFtdcContractBankField*, bool, int, int, const std::string&)>;
    using SignedBankAccountCallback = std::function<void(const CThostFtdcAccountregisterField*,
                                                         bool, int, int, const std::string&)>;
    using BankBusinessCallback =
        std::function<void(BankSpiKind, const CThostFtdcReqTransferField*,
                           const CThostFtdcRspTransferField*, const CThostFtdcReqQueryAccountField*,
                           const CThostFtdcNotifyQueryAccountField*, int, int, const std::string&)>;
    using TransferSerialCallback = std::function<void(const CThostFtdcTransferSerialField*, bool,
                                                      int, int, const std::string&)>;
    using CommissionRateCallback =
        std::function<void(const CThostFtdcInstrumentCommissionRateField&, bool)>;
    using OptionCommissionRateCallback =
        std::function<void(const CThostFtdcOptionInstrCommRateField&, bool)>;
    using MarginRateCallback =
        std::function<void(const CThostFtdcInstrumentMarginRateField&, bool, int)>;
    using OptionTradeCostCallback =
        std::function<void(const CThostFtdcOptionInstrTradeCostField&, bool, int)>;

    // Settings and name are kept in members held by value, so the handler does not depend on how
    // long the caller's objects live, and later changes to the caller's settings do not reach it.
    CTPTraderHandler(const CTPProviderConfig& config, const std::string& name);
    virtual ~CTPTraderHandler();

    // Neither copied nor moved: the library calls back through a plain pointer to the registered
    // object, so its address must stay the same, and the mutexes and atomics inside cannot be
    // copied anyway.
    CTPTraderHandler(const CTPTraderHandler&) = delete;
    CTPTraderHandler& operator=(const CTPTraderHandler&) = delete;
    CTPTraderHandler(CTPTraderHandler&&) = delete;
    CTPTraderHandler& operator=(CTPTraderHandler&&) = delete;

    // ---- lifecycle ----
    bool Init();
    // Takes api_mutex exclusively before the API object goes away, so it waits for requests still
    // sending on other threads. A thread that itself holds api_mutex shared would block here
    // forever.
    void Stop();

    // ---- connection and login ----
    int ReqUserLogin(const std::string& user_id, const std::string& password);
    void disableAutoLoginForSessionEnd();
    // The library may pass a null pRspInfo, and a record with ErrorID 0 means success, so neither
    // a null pointer nor the mere presence of a record indicates an error.
    bool IsErrorRspInfo(const CThostFtdcRspInfoField* pRspInfo);
    // The argument is const and the result is a new string, so the secret used for the login stays
    // as it was. Being static, it touches no session state and needs no lock.
    static std::string maskSecretForLog(const std::string& secret);

    // ---- logout, password, settlement ----
    int ReqUserLogout();
    // The change counts only once the broker has answered. Until then the new password waits in
    // the pending_password members, and the one in config stays in use for a login that happens in
    // between.
    int ReqUserPasswordUpdate(const std::string& user_id, const std::string& old_password,
                              const std::string& new_password);
    // The library answers on its own thread, possibly before this call has returned. The callback
    // lets the caller learn the id without waiting for the return value, so an early answer can
    // still be matched.
    int ReqQrySettlementInfoConfirm(const RequestIdCallback& onRequestId);
    int ReqQrySettlementInfo(const std::string& trading_day_text, int* out_request_id,
                             const RequestIdCallback& onRequestId);
    // The default nullptr becomes an empty std::function. Calling an empty one throws
    // std::bad_function_call, so it has to be tested before use.
    int ReqSettlementInfoConfirm(int* out_request_id,
                                 const RequestIdCallback& onRequestId = nullptr);
    bool dropQueryTraderBankNotice() const;

    // ---- orders ----
    OrderSubmissionResult ReqOrderInsertWithEvidence(CThostFtdcInputOrderField* order,
                                                     const OrderSubmitHook& hook);
    // Gives back a bare number without evidence or reason. A caller that must tell an order never
    // sent from one whose fate is open needs ReqOrderInsertWithEvidence.
    int32_t ReqOrderInsert(CThostFtdcInputOrderField* order, const OrderSubmitHook& hook);
    // Counterpart of waitForOrderEvidence: the two meet in pending_evidence under the same order
    // reference, so both must use exactly the same text, as the map compares strings and "7" is
    // not "07".
    void recordOrderEvidence(const std::string& order_ref, OrderSubmitEvidence evidence,
                             std::string reason);
    // Must run on a thread other than the one that will record the evidence; otherwise the waiter
    // holds up the very event it waits for.
    bool waitForOrderEvidence(const std::string& order_ref, OrderSubmissionResult* result);
    static std::string toString(OrderSubmitEvidence evidence);
    // CTP finds the order either by front id, session id and order reference, or by exchange id
    // and the exchange's order number. The first set must come from the session that placed the
    // order, not from a later login.
    int ReqOrderAction(CThostFtdcInputOrderActionField* action);
    // beforeSend sees the record through a const reference, so it can note what is about to leave
    // but cannot change it. Noting it first matters because a return for the order may arrive on
    // the library's thread before this call ends.
    int ReqExecOrderInsert(
        CThostFtdcInputExecOrderField* exec_order,
        const std::function<void(const CThostFtdcInputExecOrderField&)>& beforeSend);
    int ReqExecOrderAction(CThostFtdcInputExecOrderActionField* action);

    // ---- trading queries ----
    int ReqQryOrder(const RequestIdCallback& onRequestId);
    int ReqQryTrade(const RequestIdCallback& onRequestId);
    int ReqQryExecOrder(const std::string& instrument_id, const std::string& exchange_id,
                        const std::string& exec_order_sys_id, const RequestIdCallback& onRequestId);
    int ReqQryInvestorPosition(const std::string& instrument_id,
                               const RequestIdCallback& onRequestId);
    int ReqQryInvestorPositionDetail(const std::string& instrument_id,
                                     const RequestIdCallback& onRequestId);
    int ReqQryInvestorPositionCombineDetail(const RequestIdCallback& onRequestId);
    int ReqQryTradingAccount(const RequestIdCallback& onRequestId);
    int ReqQryInvestor(const RequestIdCallback& onRequestId);

    // ---- reference and rate queries ----
    int ReqQryInstrument(const std::string& instrument_id, const RequestIdCallback& onRequestId);
    int ReqQryExchange(const std::string& exchange_id, const RequestIdCallback& onRequestId);
    int ReqQryProduct(const std::string& product_id, const std::string& exchange_id,
                      const RequestIdCallback& onRequestId);
    int ReqQryBrokerTradingParams(const RequestIdCallback& onRequestId);
    // Neither this query nor the option one below hands out a request id through a callback, and
    // their slots receive none. A receiver has to match an answer by the contents of the record,
    // or keep just one such query open at a time.
    int ReqQryInstrumentCommissionRate(const std::string& instrument_id);
    int ReqQryOptionInstrCommRate(const std::string& instrument_id);
    // Both return the request id when sent; onRequestId gets it before the request leaves.
    int ReqQryInstrumentMarginRate(const std::string& instrument_id, char hedge_flag,
                                   const RequestIdCallback& onRequestId = nullptr);
    // The two prices are part of the question, so an answer holds only for them; after a price
    // move the cost has to be asked for again. The slot gets the request id, which tells answers
    // for different prices apart.
    int ReqQryOptionInstrTradeCost(const std::string& instrument_id, char hedge_flag,
                                   double input_price, double underlying_price,
                                   const RequestIdCallback& onRequestId = nullptr);

    // ---- bank-futures transfers ----
    int ReqQryContractBank(const RequestIdCallback& onRequestId);
    // The slots of the bank queries take a record pointer together with an error id and a message,
    // unlike the reference-taking slots of the trading queries. An error or an empty result can
    // thus be reported without a record.
    int ReqQryAccountregister(const RequestIdCallback& onRequestId);
    int ReqQryTransferSerial(const std::string& currency_id, const RequestIdCallback& onRequestId);
    int ReqFromBankToFutureByFuture(const ports::trading::BankTransferSubmit& submit,
                                    const RequestIdCallback& onRequestId);
    int ReqFromFutureToBankByFuture(const ports::trading::BankTransferSubmit& submit,
                                    const RequestIdCallback& onRequestId);
    // Sends a different record type from the two transfers, so it does not fit the
    // BankTransferSend signature and has its own fill function.
    int ReqQueryBankAccountMoneyByFuture(const ports::trading::BankTransferSubmit& submit,
                                         const RequestIdCallback& onRequestId);
    // Only fills the record and returns nothing, so sending is a separate step. The vendor record
    // has password fields, which makes it unfit for logging as a whole.
    void fillBankTransferRequest(CThostFtdcReqTransferField* req,
                                 const ports::trading::BankTransferSubmit& submit,
                                 const std::string& trade_code, bool set_future_fetch_amount);
    void fillBankBalanceRequest(CThostFtdcReqQueryAccountField* req,
                                const ports::trading::BankTransferSubmit& submit);
    static std::string tradeClock();
    void notifyBankRefresh();

    // ---- race-free reads of values an accepted login writes ----
    std::string tradingDay() const;
    // Returned by value on purpose: a reference into config would be read after state_mutex is
    // released, while a login could be rewriting the string.
    std::string userId() const;
    std::string investorId() const;

    // ---- CThostFtdcTraderSpi ----
    void OnFrontConnected() override;
    // The library reconnects by itself and then calls OnFrontConnected on this same object again,
    // so a lost connection is a pause and not the end of the handler. The broker-side login does
    // not survive it.
    void OnFrontDisconnected(int nReason) override;
    void OnHeartBeatWarning(int nTimeLapse) override;
    void OnRspAuthenticate(CThostFtdcRspAuthenticateField* pRspAuthenticateField,
                           CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override;
    // The login answer carries the front id, session id, highest order reference and trading day.
    // Order references and own-order matching depend on these, so they must be in place before
    // orders are sent.
    void OnRspUserLogin(CThostFtdcRspUserLoginField* pRspUserLogin,
                        CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override;
    void OnRspUserLogout(CThostFtdcUserLogoutField* pUserLogout, CThostFtdcRspInfoField* pRspInfo,
                         int nRequestID, bool bIsLast) override;
    void OnRspUserPasswordUpdate(CThostFtdcUserPasswordUpdateField* pUserPasswordUpdate,
                                 CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                 bool bIsLast) override;
    void OnRspSettlementInfoConfirm(CThostFtdcSettlementInfoConfirmField* pSettlementInfoConfirm,
                                    CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                    bool bIsLast) override;
    void OnRspQrySettlementInfoConfirm(CThostFtdcSettlementInfoConfirmField* pSettlementInfoConfirm,
                                       CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                       bool bIsLast) override;
    // The statement text comes in pieces, one per call, until bIsLast. A GBK character may be
    // split between two pieces, so the raw bytes have to be joined before conversion: gbkToUtf8
    // cuts off an incomplete character at the end of its input.
    void OnRspQrySettlementInfo(CThostFtdcSettlementInfoField* pSettlementInfo,
                                CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                bool bIsLast) override;
    // Carries no business record, so the request id is the only link to the request that failed.
    void OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override;

    // Reports an order the broker side refused; an accepted one shows up through OnRtnOrder
    // instead. The same refusal can also arrive through OnErrRtnOrderInsert, so a receiver must
    // tolerate hearing of it twice.
    void OnRspOrderInsert(CThostFtdcInputOrderField* pInputOrder, CThostFtdcRspInfoField* pRspInfo,
                          int nRequestID, bool bIsLast) override;
    void OnRspOrderAction(CThostFtdcInputOrderActionField* pInputOrderAction,
                          CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override;
    void OnRspExecOrderInsert(CThostFtdcInputExecOrderField* pInputExecOrder,
                              CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                              bool bIsLast) override;
    void OnRspExecOrderAction(CThostFtdcInputExecOrderActionField* pInputExecOrderAction,
                              CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                              bool bIsLast) override;
    // A pushed order has neither request id nor last flag, yet the order slot has parameters for
    // both, because queried orders from OnRspQryOrder have the same record type. The receiver must
    // not expect a real request id on the pushed ones.
    void OnRtnOrder(CThostFtdcOrderField* pOrder) override;
    void OnRtnTrade(CThostFtdcTradeField* pTrade) override;
    void OnRtnExecOrder(CThostFtdcExecOrderField* pExecOrder) override;
    void OnRtnInstrumentStatus(CThostFtdcInstrumentStatusField* pInstrumentStatus) override;
    void OnErrRtnOrderInsert(CThostFtdcInputOrderField* pInputOrder,
                             CThostFtdcRspInfoField* pRspInfo) override;
    // Gets a different record type from OnRspOrderAction, which is why OrderActionErrorCallback
    // has two record pointers: one for the input action, one for the action as recorded.
    void OnErrRtnOrderAction(CThostFtdcOrderActionField* pOrderAction,
                             CThostFtdcRspInfoField* pRspInfo) override;
    void OnErrRtnExecOrderInsert(CThostFtdcInputExecOrderField* pInputExecOrder,
                                 CThostFtdcRspInfoField* pRspInfo) override;
    // As with order actions, the record differs from the one in OnRspExecOrderAction. Together
    // with the insert record this makes the three pointers of ExecOrderErrorCallback.
    void OnErrRtnExecOrderAction(CThostFtdcExecOrderActionField* pExecOrderAction,
                                 CThostFtdcRspInfoField* pRspInfo) override;

    // Query answers come one record per call, with bIsLast on the final one. An empty result
    // arrives as a single call with a null record, which the reference-taking slots cannot express
    // directly.
    void OnRspQryOrder(CThostFtdcOrderField* pOrder, CThostFtdcRspInfoField* pRspInfo,
                       int nRequestID, bool bIsLast) override;
    void OnRspQryTrade(CThostFtdcTradeField* pTrade, CThostFtdcRspInfoField* pRspInfo,
                       int nRequestID, bool bIsLast) override;
    void OnRspQryExecOrder(CThostFtdcExecOrderField* pExecOrder, CThostFtdcRspInfoField* pRspInfo,
                           int nRequestID, bool bIsLast) override;
    void OnRspQryInvestorPosition(CThostFtdcInvestorPositionField* pInvestorPosition,
                                  CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                  bool bIsLast) override;
    void OnRspQryInvestorPositionDetail(
        CThostFtdcInvestorPositionDetailField* pInvestorPositionDetail,
        CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override;
    void OnRspQryInvestorPositionCombineDetail(
        CThostFtdcInvestorPositionCombineDetailField* pDetail, CThostFtdcRspInfoField* pRspInfo,
        int nRequestID, bool bIsLast) override;
    void OnRspQryTradingAccount(CThostFtdcTradingAccountField* pTradingAccount,
                                CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                bool bIsLast) override;
    void OnRspQryInvestor(CThostFtdcInvestorField* pInvestor, CThostFtdcRspInfoField* pRspInfo,
                          int nRequestID, bool bIsLast) override;

    void OnRspQryInstrument(CThostFtdcInstrumentField* pInstrument,
                            CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                            bool bIsLast) override;
    void OnRspQryExchange(CThostFtdcExchangeField* pExchange, CThostFtdcRspInfoField* pRspInfo,
                          int nRequestID, bool bIsLast) override;
    void OnRspQryProduct(CThostFtdcProductField* pProduct, CThostFtdcRspInfoField* pRspInfo,
                         int nRequestID, bool bIsLast) override;
    void OnRspQryBrokerTradingParams(CThostFtdcBrokerTradingParamsField* pParams,
                                     CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                     bool bIsLast) override;
    // The request id ends here: CommissionRateCallback has room only for the record and the last
    // flag. The option rate below is in the same position, while the margin rate and trade cost
    // slots do take the id.
    void OnRspQryInstrumentCommissionRate(CThostFtdcInstrumentCommissionRateField* pRate,
                                          CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                          bool bIsLast) override;
    void OnRspQryOptionInstrCommRate(CThostFtdcOptionInstrCommRateField* pRate,
                                     CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                     bool bIsLast) override;
    void OnRspQryInstrumentMarginRate(CThostFtdcInstrumentMarginRateField* pRate,
                                      CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                      bool bIsLast) override;
    void OnRspQryOptionInstrTradeCost(CThostFtdcOptionInstrTradeCostField* pCost,
                                      CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                      bool bIsLast) override;

    void OnRspQryContractBank(CThostFtdcContractBankField* pContractBank,
                              CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                              bool bIsLast) override;
    void OnRspQryAccountregister(CThostFtdcAccountregisterField* pAccountregister,
                                 CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                 bool bIsLast) override;
    void OnRspQryTransferSerial(CThostFtdcTransferSerialField* pTransferSerial,
                                CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                bool bIsLast) override;
    void OnRspFromBankToFutureByFuture(CThostFtdcReqTransferField* pReqTransfer,
                                       CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                       bool bIsLast) override;
    void OnRspFromFutureToBankByFuture(CThostFtdcReqTransferField* pReqTransfer,
                                       CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                       bool bIsLast) override;
    void OnRspQueryBankAccountMoneyByFuture(CThostFtdcReqQueryAccountField* pReqQuery,
                                            CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                            bool bIsLast) override;
    // The transfer record has its own error id, so the arrival of this notice alone does not mean
    // that money moved.
    void OnRtnFromBankToFutureByFuture(CThostFtdcRspTransferField* pRspTransfer) override;
    void OnRtnFromFutureToBankByFuture(CThostFtdcRspTransferField* pRspTransfer) override;
    void OnErrRtnBankToFutureByFuture(CThostFtdcReqTransferField* pReqTransfer,
                                      CThostFtdcRspInfoField* pRspInfo) override;
    void OnErrRtnFutureToBankByFuture(CThostFtdcReqTransferField* pReqTransfer,
                                      CThostFtdcRspInfoField* pRspInfo) override;
    // The balance itself comes here. OnRspQueryBankAccountMoneyByFuture receives only the request
    // record back, so its arrival does not yet bring an amount.
    void OnRtnQueryBankBalanceByFuture(CThostFtdcNotifyQueryAccountField* pNotify) override;
    void OnErrRtnQueryBankBalanceByFuture(CThostFtdcReqQueryAccountField* pReqQuery,
                                          CThostFtdcRspInfoField* pRspInfo) override;
    // Transfers started at the bank match no request sent from here. BankSpiKind has no separate
    // values for them, so the kind cannot tell them from transfers started on the futures side.
    void OnRtnFromBankToFutureByBank(CThostFtdcRspTransferField* pRspTransfer) override;
    void OnRtnFromFutureToBankByBank(CThostFtdcRspTransferField* pRspTransfer) override;
    // The four repeal notices use a record type for which BankBusinessCallback has no parameter,
    // so their contents cannot travel through that slot.
    void OnRtnRepealFromBankToFutureByFuture(CThostFtdcRspRepealField* pRspRepeal) override;
    void OnRtnRepealFromFutureToBankByFuture(CThostFtdcRspRepealField* pRspRepeal) override;
    void OnRtnRepealFromBankToFutureByBank(CThostFtdcRspRepealField* pRspRepeal) override;
    void OnRtnRepealFromFutureToBankByBank(CThostFtdcRspRepealField* pRspRepeal) override;

    // ---- state, read-only ----
    const std::string& instanceName() const { return instance_name; }
    bool isConnected() const { return connected.load(); }
    bool isLoggedIn() const { return logged_in.load(); }
    // Confirmed for the current trading day: a confirmation of another day counts for nothing.
    bool isSettlementConfirmed() const;
    // Records a confirmation answered for `day`; false (nothing recorded) for another day.
    bool noteSettlementConfirmedFor(const std::string& day);
    // 0 until set. Front id, session id and order reference together identify an order of this
    // session; the two ids are separate atomics, so reading one after the other can straddle a new
    // login.
    int32_t frontId() const { return front_id.load(); }
    int32_t sessionId() const { return session_id.load(); }

    // ---- callback slots ----
    // Every slot the handler calls out through; one owner (the trading adapter) fills them.
    struct CallbackSlots {
        // A default-built set is all empty. Exchanging it in detaches the owner: once
        // exchangeCallbacks returns, no old callable is running inside the handler, and the owner
        // may go away.
        OrderCallback order;
        TradeCallback trade;
        PositionCallback position;
        AccountCallback account;
        ExecOrderCallback exec_order;
        InstrumentStatusCallback instrument_status;
        PositionDetailCallback position_detail;
        PositionCombineCallback position_combine;
        InvestorCallback investor;
        InstrumentCallback instrument;
        SettlementInfoConfirmCallback settlement_info_confirm;
        SettlementInfoCallback settlement_info;
        PasswordUpdateCallback password_update;
        ExchangeCallback exchange;
        ProductCallback product;
        BrokerTradingParamsCallback broker_trading_params;
        ContractBankCallback contract_bank;
        SignedBankAccountCallback signed_bank_account;
        CommissionRateCallback commission_rate;
        OptionCommissionRateCallback option_commission_rate;
        MarginRateCallback margin_rate;
        OptionTradeCostCallback option_trade_cost;
        ConnectionCallback connection;
        ErrorCallback error;
        OrderActionErrorCallback order_action_error;
        ExecOrderErrorCallback exec_order_error;
        BankBusinessCallback bank_business;
        TransferSerialCallback transfer_serial;
    };
    // Swaps the handler's slots with `slots` under the callback mutex, so it waits for a slot
    // that is running. The callables the handler held come back in `slots`: destroy them
    // after the call, outside the mutex.
    void exchangeCallbacks(CallbackSlots& slots);

  private:
    friend class CTPTraderHandlerTestPeer;
    // Lets code outside the class reach the private state, so that code is bound by the same
    // locking rules as the member functions.
    friend struct trader_handler_detail::HandlerAccess;

    // ---- state (the credentials in config are guarded by state_mutex) ----
    std::atomic<CThostFtdcTraderApi*> trader_api{nullptr};
    CTPProviderConfig config;
    std::string instance_name;
    std::string log_prefix;
    bool is_primary = true;
    // Each flag is atomic by itself, but the group is not: two reads in a row may fall on either
    // side of a disconnection.
    std::atomic<bool> connected{false};
    std::atomic<bool> authenticated{false};
    std::atomic<bool> logged_in{false};
    // Does not settle the question alone. If it was raised for day D and trading_day has moved on
    // to the next day, the flag may still be true while isSettlementConfirmed must say no.
    std::atomic<bool> settlement_confirmed{false};
    // The day settlement_confirmed was given for (guarded by state_mutex; "" when the answer
    // named none, taken as the day current then).
    std::string confirmed_day;
    std::atomic<bool> auto_login{false};
    // The last id handed out, not the next one.
    std::atomic<int32_t> request_id{0};
    // Guarded by state_mutex; read through tradingDay(). The login's day, raised to the newest
    // day the front announced under the login, so it never goes back while the front is away.
    mutable std::string trading_day;
    std::atomic<int32_t> front_id{0};
    std::atomic<int32_t> session_id{0};
    std::atomic<int32_t> max_order_ref{0};
    // Choosing a reference means reading the last one, raising it and storing it as one step;
    // without the lock two orders could leave with the same reference.
    std::mutex order_ref_mutex;
    // CTP wants references to rise within a session, so a new one has to lie above both this and
    // max_order_ref. With a login maximum of 40 and 42 already used here, 41 would be too low.
    int32_t last_order_ref = 0;
    // Guards pending_evidence and is the mutex to wait on with evidence_cv. Changing an entry
    // without it could let a waiter test the old value and then miss the wake-up.
    std::mutex evidence_mutex;
    std::condition_variable evidence_cv;
    std::map<std::string, PendingOrderEvidence> pending_evidence;

    // Each slot member from here on has a counterpart in CallbackSlots. A new slot needs both,
    // plus its place in exchangeCallbacks, or the owner can neither set nor detach it.
    OrderCallback orderCallback;
    ExecOrderCallback execOrderCallback;
    TradeCallback tradeCallback;
    InstrumentStatusCallback instrumentStatusCallback;
    PositionCallback positionCallback;
    PositionDetailCallback positionDetailCallback;
    PositionCombineCallback positionCombineCallback;
    AccountCallback accountCallback;
    InvestorCallback investorCallback;
    ErrorCallback errorCallback;
    OrderActionErrorCallback orderActionErrorCallback;
    ExecOrderErrorCallback execOrderErrorCallback;
    ConnectionCallback connectionCallback;
    SettlementInfoConfirmCallback settlementInfoConfirmCallback;
    SettlementInfoCallback settlementInfoCallback;
    PasswordUpdateCallback passwordUpdateCallback;
    ExchangeCallback exchangeCallback;
    ProductCallback productCallback;
    InstrumentCallback instrumentCallback;
    BrokerTradingParamsCallback brokerTradingParamsCallback;
    ContractBankCallback contractBankCallback;
    SignedBankAccountCallback signedBankAccountCallback;
    BankBusinessCallback bankBusinessCallback;
    TransferSerialCallback transferSerialCallback;
    CommissionRateCallback commissionRateCallback;
    OptionCommissionRateCallback optionCommissionRateCallback;
    MarginRateCallback marginRateCallback;
    OptionTradeCostCallback optionTradeCostCallback;

    // Held while a slot runs, and not recursive: a slot that calls exchangeCallbacks on its own
    // thread blocks forever. A slow slot also holds up the library's thread and with it the broker
    // answers that follow.
    std::mutex callback_mutex;

    // CTP expects authentication to succeed before the login where the broker demands it, so the
    // next step after connecting depends on the session's settings and state.
    int authenticateOrLogin();
    int DoAuthenticate();
    int DoLogin();
    void runDataCollectProbe();
    // The suffix means that callback_mutex is already held by the caller; locking it again inside
    // would deadlock.
    void fireConnectionLocked();
    // Lowers the settlement flag and reports it; callback_mutex held.
    void dropSettlementConfirmationLocked();
    // fetch_add returns the old value, so the 1 is added once more: a counter at 4 becomes 5 and
    // the caller gets 5. Two threads calling together get 5 and 6, never the same id. The first id
    // is 1, which leaves 0 free to mean no request.
    int nextRequestId() { return request_id.fetch_add(1) + 1; }
    // False (nothing written) when the reference space is used up.
    bool fillOrderRef(char* field, std::size_t capacity);
    // A template because the vendor records share field names but no common base type. A record
    // lacking one of the fields used fails to compile instead of going out half filled.
    template <typename Record>
    void fillIdentity(Record* record) const;
    template <typename Record>
    void fillBrokerInvestor(Record* record) const;
    template <typename Fn>
    int callApi(Fn&& fn);
    using BankTransferSend = int (CThostFtdcTraderApi::*)(CThostFtdcReqTransferField*, int);
    // Common path of both transfer directions. What differs comes in as parameters: trade code,
    // fetch-amount flag, name and the API member to call; the last must match the trade code, as
    // the compiler cannot check that.
    int reqBankTransfer(const ports::trading::BankTransferSubmit& submit,
                        const RequestIdCallback& onRequestId, const std::string& trade_code,
                        bool set_future_fetch_amount, const char* name, BankTransferSend send);
    // For events that bring back the request with an error record. It has no parameters for a
    // transfer result or a balance notice; those need deliverBankBusiness.
    void deliverBankAnswer(BankSpiKind kind, const CThostFtdcReqTransferField* req,
                           const CThostFtdcReqQueryAccountField* query, int request_id,
                           const CThostFtdcRspInfoField* info);
    // The parameters follow BankBusinessCallback one for one, in the same order. The record
    // pointers belong to the library and are valid only during its callback, so a slot has to copy
    // what it wants to keep.
    void deliverBankBusiness(BankSpiKind kind, const CThostFtdcReqTransferField* req,
                             const CThostFtdcRspTransferField* rsp,
                             const CThostFtdcReqQueryAccountField* query,
                             const CThostFtdcNotifyQueryAccountField* notify, int request_id,
                             int error_id, const std::string& message);

    // Guards trading_day and the credentials of config (user_id, investor_id, password) and
    // the password change in flight: a manual login or a password answer writes them while
    // the library thread may log in again.
    mutable std::mutex state_mutex;
    // Requests hold it shared while they use trader_api; Stop takes it once exclusively so
    // that the API object is not released under a request still sending on another thread.
    mutable std::shared_mutex api_mutex;
    // 0 means that no change is under way. There is one set of these three members, so only one
    // change can be tracked at a time; a second request would overwrite the first before its
    // answer.
    int pending_password_request_id = 0;
    std::string pending_password_user;
    // Kept so that an accepted change can be written to config; without it the next automatic
    // login would still send the old password. Guarded by state_mutex like the credentials it
    // replaces.
    std::string pending_password_new;
};
