// Broker API stand-in: trader API.
//
// One CThostFtdcTraderApi object is one connection to a trader front. Requests
// may be called from any thread; each hands its frame to the connection and
// returns at once, without waiting for the front: 0 when queued, -1 when not
// connected or for a bad argument (-2 and -3 only when a test armed them at the
// simulated front). Every answer arrives later as a CThostFtdcTraderSpi
// callback on the API object's own delivery thread, one callback at a time, in
// the order the front sent them. A response carries its record (null when
// none), the response info (null or ErrorID 0 means success), the request id of
// the request and the is-last flag.
//
// After a lost connection the object calls OnFrontDisconnected(reason) and keeps
// reconnecting by itself, calling OnFrontConnected again; it never logs in by
// itself. Tear-down: RegisterSpi(nullptr), then Release(); no callback runs
// after both have returned. An exception thrown by a callback is caught and
// logged to stderr.
#pragma once

#include "ctp_user_api_struct.h"

class CThostFtdcTraderSpi {
  public:
    virtual void OnFrontConnected() {}
    virtual void OnFrontDisconnected(int nReason) { (void)nReason; }
    virtual void OnHeartBeatWarning(int nTimeLapse) { (void)nTimeLapse; }

    // ---- session
    virtual void OnRspAuthenticate(CThostFtdcRspAuthenticateField*, CThostFtdcRspInfoField*, int,
                                   bool) {}
    virtual void OnRspUserLogin(CThostFtdcRspUserLoginField*, CThostFtdcRspInfoField*, int, bool) {}
    virtual void OnRspUserLogout(CThostFtdcUserLogoutField*, CThostFtdcRspInfoField*, int, bool) {}
    virtual void OnRspUserPasswordUpdate(CThostFtdcUserPasswordUpdateField*,
                                         CThostFtdcRspInfoField*, int, bool) {}
    virtual void OnRspError(CThostFtdcRspInfoField*, int, bool) {}

    // ---- settlement
    virtual void OnRspSettlementInfoConfirm(CThostFtdcSettlementInfoConfirmField*,
                                            CThostFtdcRspInfoField*, int, bool) {}
    virtual void OnRspQrySettlementInfoConfirm(CThostFtdcSettlementInfoConfirmField*,
                                               CThostFtdcRspInfoField*, int, bool) {}
    virtual void OnRspQrySettlementInfo(CThostFtdcSettlementInfoField*, CThostFtdcRspInfoField*,
                                        int, bool) {}

    // ---- orders and exercise orders
    virtual void OnRspOrderInsert(CThostFtdcInputOrderField*, CThostFtdcRspInfoField*, int, bool) {}
    virtual void OnRspOrderAction(CThostFtdcInputOrderActionField*, CThostFtdcRspInfoField*, int,
                                  bool) {}
    virtual void OnRspExecOrderInsert(CThostFtdcInputExecOrderField*, CThostFtdcRspInfoField*, int,
                                      bool) {}
    virtual void OnRspExecOrderAction(CThostFtdcInputExecOrderActionField*, CThostFtdcRspInfoField*,
                                      int, bool) {}
    virtual void OnRtnOrder(CThostFtdcOrderField*) {}
    virtual void OnRtnTrade(CThostFtdcTradeField*) {}
    virtual void OnRtnExecOrder(CThostFtdcExecOrderField*) {}
    virtual void OnRtnInstrumentStatus(CThostFtdcInstrumentStatusField*) {}
    virtual void OnErrRtnOrderInsert(CThostFtdcInputOrderField*, CThostFtdcRspInfoField*) {}
    virtual void OnErrRtnOrderAction(CThostFtdcOrderActionField*, CThostFtdcRspInfoField*) {}
    virtual void OnErrRtnExecOrderInsert(CThostFtdcInputExecOrderField*, CThostFtdcRspInfoField*) {}
    virtual void OnErrRtnExecOrderAction(CThostFtdcExecOrderActionField*, CThostFtdcRspInfoField*) {
    }

    // ---- trading queries
    virtual void OnRspQryOrder(CThostFtdcOrderField*, CThostFtdcRspInfoField*, int, bool) {}
    virtual void OnRspQryTrade(CThostFtdcTradeField*, CThostFtdcRspInfoField*, int, bool) {}
    virtual void OnRspQryExecOrder(CThostFtdcExecOrderField*, CThostFtdcRspInfoField*, int, bool) {}
    virtual void OnRspQryInvestorPosition(CThostFtdcInvestorPositionField*, CThostFtdcRspInfoField*,
                                          int, bool) {}
    virtual void OnRspQryInvestorPositionDetail(CThostFtdcInvestorPositionDetailField*,
                                                CThostFtdcRspInfoField*, int, bool) {}
    virtual void OnRspQryInvestorPositionCombineDetail(
        CThostFtdcInvestorPositionCombineDetailField*, CThostFtdcRspInfoField*, int, bool) {}
    virtual void OnRspQryTradingAccount(CThostFtdcTradingAccountField*, CThostFtdcRspInfoField*,
                                        int, bool) {}
    virtual void OnRspQryInvestor(CThostFtdcInvestorField*, CThostFtdcRspInfoField*, int, bool) {}

    // ---- reference data and rates
    virtual void OnRspQryInstrument(CThostFtdcInstrumentField*, CThostFtdcRspInfoField*, int,
                                    bool) {}
    virtual void OnRspQryExchange(CThostFtdcExchangeField*, CThostFtdcRspInfoField*, int, bool) {}
    virtual void OnRspQryProduct(CThostFtdcProductField*, CThostFtdcRspInfoField*, int, bool) {}
    virtual void OnRspQryBrokerTradingParams(CThostFtdcBrokerTradingParamsField*,
                                             CThostFtdcRspInfoField*, int, bool) {}
    virtual void OnRspQryInstrumentCommissionRate(CThostFtdcInstrumentCommissionRateField*,
                                                  CThostFtdcRspInfoField*, int, bool) {}
    virtual void OnRspQryOptionInstrCommRate(CThostFtdcOptionInstrCommRateField*,
                                             CThostFtdcRspInfoField*, int, bool) {}
    virtual void OnRspQryInstrumentMarginRate(CThostFtdcInstrumentMarginRateField*,
                                              CThostFtdcRspInfoField*, int, bool) {}
    virtual void OnRspQryOptionInstrTradeCost(CThostFtdcOptionInstrTradeCostField*,
                                              CThostFtdcRspInfoField*, int, bool) {}

    // ---- bank-futures business
    virtual void OnRspQryContractBank(CThostFtdcContractBankField*, CThostFtdcRspInfoField*, int,
                                      bool) {}
    virtual void OnRspQryAccountregister(CThostFtdcAccountregisterField*, CThostFtdcRspInfoField*,
                                         int, bool) {}
    virtual void OnRspQryTransferSerial(CThostFtdcTransferSerialField*, CThostFtdcRspInfoField*,
                                        int, bool) {}
    virtual void OnRspFromBankToFutureByFuture(CThostFtdcReqTransferField*, CThostFtdcRspInfoField*,
                                               int, bool) {}
    virtual void OnRspFromFutureToBankByFuture(CThostFtdcReqTransferField*, CThostFtdcRspInfoField*,
                                               int, bool) {}
    virtual void OnRspQueryBankAccountMoneyByFuture(CThostFtdcReqQueryAccountField*,
                                                    CThostFtdcRspInfoField*, int, bool) {}
    virtual void OnRtnFromBankToFutureByFuture(CThostFtdcRspTransferField*) {}
    virtual void OnRtnFromFutureToBankByFuture(CThostFtdcRspTransferField*) {}
    virtual void OnErrRtnBankToFutureByFuture(CThostFtdcReqTransferField*,
                                              CThostFtdcRspInfoField*) {}
    virtual void OnErrRtnFutureToBankByFuture(CThostFtdcReqTransferField*,
                                              CThostFtdcRspInfoField*) {}
    virtual void OnRtnQueryBankBalanceByFuture(CThostFtdcNotifyQueryAccountField*) {}
    virtual void OnErrRtnQueryBankBalanceByFuture(CThostFtdcReqQueryAccountField*,
                                                  CThostFtdcRspInfoField*) {}
    virtual void OnRtnFromBankToFutureByBank(CThostFtdcRspTransferField*) {}
    virtual void OnRtnFromFutureToBankByBank(CThostFtdcRspTransferField*) {}
    virtual void OnRtnRepealFromBankToFutureByFuture(CThostFtdcRspRepealField*) {}
    virtual void OnRtnRepealFromFutureToBankByFuture(CThostFtdcRspRepealField*) {}
    virtual void OnRtnRepealFromBankToFutureByBank(CThostFtdcRspRepealField*) {}
    virtual void OnRtnRepealFromFutureToBankByBank(CThostFtdcRspRepealField*) {}
    virtual void OnRtnRepealFromBankToFutureByFutureManual(CThostFtdcRspRepealField*) {}
    virtual void OnRtnRepealFromFutureToBankByFutureManual(CThostFtdcRspRepealField*) {}
    virtual void OnErrRtnRepealBankToFutureByFutureManual(CThostFtdcReqRepealField*,
                                                          CThostFtdcRspInfoField*) {}
    virtual void OnErrRtnRepealFutureToBankByFutureManual(CThostFtdcReqRepealField*,
                                                          CThostFtdcRspInfoField*) {}
    virtual void OnRtnOpenAccountByBank(CThostFtdcOpenAccountField*) {}
    virtual void OnRtnCancelAccountByBank(CThostFtdcCancelAccountField*) {}
    virtual void OnRtnChangeAccountByBank(CThostFtdcChangeAccountField*) {}

  protected:
    ~CThostFtdcTraderSpi() = default;
};

class CThostFtdcTraderApi {
  public:
    // flowPath: folder for the API's flow files (ends in "/"), or empty to keep
    // them in memory. Returns null when the object cannot be made.
    static CThostFtdcTraderApi* CreateFtdcTraderApi(const char* flowPath = "",
                                                    bool isProductionMode = true);
    static const char* GetApiVersion();

    // Ends the object: stops its threads and frees it. Not to be called from one
    // of its own callbacks.
    virtual void Release() = 0;
    // Connects to the registered front and starts delivering callbacks.
    virtual void Init() = 0;
    // Blocks until the object is released.
    virtual int Join() = 0;
    // Trading day of the last accepted login, or "" before one.
    virtual const char* GetTradingDay() = 0;
    // "tcp://IPv4:port"; several calls add fallback fronts, tried in turn.
    virtual void RegisterFront(char* pszFrontAddress) = 0;
    // Null detaches: once it returns no callback is running or will start.
    virtual void RegisterSpi(CThostFtdcTraderSpi* pSpi) = 0;
    virtual void SubscribePrivateTopic(THOST_TE_RESUME_TYPE nResumeType) = 0;
    virtual void SubscribePublicTopic(THOST_TE_RESUME_TYPE nResumeType) = 0;

    // ---- session
    virtual int ReqAuthenticate(CThostFtdcReqAuthenticateField* p, int nRequestID) = 0;
    virtual int ReqUserLogin(CThostFtdcReqUserLoginField* p, int nRequestID) = 0;
    virtual int ReqUserLogout(CThostFtdcUserLogoutField* p, int nRequestID) = 0;
    virtual int ReqUserPasswordUpdate(CThostFtdcUserPasswordUpdateField* p, int nRequestID) = 0;

    // ---- settlement
    virtual int ReqSettlementInfoConfirm(CThostFtdcSettlementInfoConfirmField* p,
                                         int nRequestID) = 0;
    virtual int ReqQrySettlementInfoConfirm(CThostFtdcQrySettlementInfoConfirmField* p,
                                            int nRequestID) = 0;
    virtual int ReqQrySettlementInfo(CThostFtdcQrySettlementInfoField* p, int nRequestID) = 0;

    // ---- orders and exercise orders
    virtual int ReqOrderInsert(CThostFtdcInputOrderField* p, int nRequestID) = 0;
    virtual int ReqOrderAction(CThostFtdcInputOrderActionField* p, int nRequestID) = 0;
    virtual int ReqExecOrderInsert(CThostFtdcInputExecOrderField* p, int nRequestID) = 0;
    virtual int ReqExecOrderAction(CThostFtdcInputExecOrderActionField* p, int nRequestID) = 0;

    // ---- trading queries
    virtual int ReqQryOrder(CThostFtdcQryOrderField* p, int nRequestID) = 0;
    virtual int ReqQryTrade(CThostFtdcQryTradeField* p, int nRequestID) = 0;
    virtual int ReqQryExecOrder(CThostFtdcQryExecOrderField* p, int nRequestID) = 0;
    virtual int ReqQryInvestorPosition(CThostFtdcQryInvestorPositionField* p, int nRequestID) = 0;
    virtual int ReqQryInvestorPositionDetail(CThostFtdcQryInvestorPositionDetailField* p,
                                             int nRequestID) = 0;
    virtual int ReqQryInvestorPositionCombineDetail(
        CThostFtdcQryInvestorPositionCombineDetailField* p, int nRequestID) = 0;
    virtual int ReqQryTradingAccount(CThostFtdcQryTradingAccountField* p, int nRequestID) = 0;
    virtual int ReqQryInvestor(CThostFtdcQryInvestorField* p, int nRequestID) = 0;

    // ---- reference data and rates
    virtual int ReqQryInstrument(CThostFtdcQryInstrumentField* p, int nRequestID) = 0;
    virtual int ReqQryExchange(CThostFtdcQryExchangeField* p, int nRequestID) = 0;
    virtual int ReqQryProduct(CThostFtdcQryProductField* p, int nRequestID) = 0;
    virtual int ReqQryBrokerTradingParams(CThostFtdcQryBrokerTradingParamsField* p,
                                          int nRequestID) = 0;
    virtual int ReqQryInstrumentCommissionRate(CThostFtdcQryInstrumentCommissionRateField* p,
                                               int nRequestID) = 0;
    virtual int ReqQryOptionInstrCommRate(CThostFtdcQryOptionInstrCommRateField* p,
                                          int nRequestID) = 0;
    virtual int ReqQryInstrumentMarginRate(CThostFtdcQryInstrumentMarginRateField* p,
                                           int nRequestID) = 0;
    virtual int ReqQryOptionInstrTradeCost(CThostFtdcQryOptionInstrTradeCostField* p,
                                           int nRequestID) = 0;

    // ---- bank-futures business
    virtual int ReqQryContractBank(CThostFtdcQryContractBankField* p, int nRequestID) = 0;
    virtual int ReqQryAccountregister(CThostFtdcQryAccountregisterField* p, int nRequestID) = 0;
    virtual int ReqQryTransferSerial(CThostFtdcQryTransferSerialField* p, int nRequestID) = 0;
    virtual int ReqFromBankToFutureByFuture(CThostFtdcReqTransferField* p, int nRequestID) = 0;
    virtual int ReqFromFutureToBankByFuture(CThostFtdcReqTransferField* p, int nRequestID) = 0;
    virtual int ReqQueryBankAccountMoneyByFuture(CThostFtdcReqQueryAccountField* p,
                                                 int nRequestID) = 0;

  protected:
    virtual ~CThostFtdcTraderApi() = default;
};
