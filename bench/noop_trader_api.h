/*
 * Stands in for the broker connection by overriding the vendor's trader interface with calls that
 * finish on the caller's thread. No connection, thread or queue sits behind it, and the callback
 * object given to it is dropped, so a request is accepted but never answered. Code driven through
 * it must not wait for a login, an order return or a query result; a benchmark that needs such
 * state has to supply it by another way. The only state is a running sum fed by order inserts.
 */
#pragma once

// A vendor trader API whose every request returns 0 at once, so that a benchmark measures the
// work above the vendor call and not a loopback round trip. The order insert reads the record's
// reference, as a real API would.

#include "ctp_trader_api.h"

// The vendor interface is made of pure virtual methods, so even requests that no benchmark sends
// need a body here, or the class could not be instantiated. The override keyword turns a signature
// that differs from the vendor header into a build error.
class NoopTraderApi : public CThostFtdcTraderApi {
  public:
    // Public and written by each order insert, which gives the read of the record a lasting
    // effect. Being unsigned, it wraps round on long runs without undefined behaviour. It has no
    // lock, so inserts must not run on several threads at once.
    unsigned sink = 0;
    // Does not destroy the object, unlike the vendor's own Release, so its lifetime stays with
    // whoever created it.
    void Release() override {}
    void Init() override {}
    // Returns at once, where the vendor's call blocks until its thread ends; it cannot be used to
    // keep a process running.
    int Join() override { return 0; }
    // An empty string, not null, so the result can be read as text, but it holds no date to parse.
    const char* GetTradingDay() override { return ""; }
    void RegisterFront(char*) override {}
    // The pointer is not kept, so no callback can ever reach it.
    void RegisterSpi(CThostFtdcTraderSpi*) override {}
    void SubscribePrivateTopic(THOST_TE_RESUME_TYPE) override {}
    void SubscribePublicTopic(THOST_TE_RESUME_TYPE) override {}
    // In this API the return value tells only whether a request was sent, and 0 means it was. The
    // caller goes on as after a successful send.
    int ReqAuthenticate(CThostFtdcReqAuthenticateField*, int) override { return 0; }
    int ReqUserLogin(CThostFtdcReqUserLoginField*, int) override { return 0; }
    int ReqUserLogout(CThostFtdcUserLogoutField*, int) override { return 0; }
    int ReqUserPasswordUpdate(CThostFtdcUserPasswordUpdateField*, int) override { return 0; }
    int ReqSettlementInfoConfirm(CThostFtdcSettlementInfoConfirmField*, int) override { return 0; }
    int ReqQrySettlementInfoConfirm(CThostFtdcQrySettlementInfoConfirmField*, int) override {
        return 0;
    }
    int ReqQrySettlementInfo(CThostFtdcQrySettlementInfoField*, int) override { return 0; }
    int ReqOrderInsert(CThostFtdcInputOrderField* p, int) override {
        // Needs a non-null record. The cast keeps bytes above 127 from being added as negative
        // numbers; a reference of "1007" adds 49, the code of '1', and an empty one adds 0.
        sink += static_cast<unsigned char>(p->OrderRef[0]);
        return 0;
    }
    int ReqOrderAction(CThostFtdcInputOrderActionField*, int) override { return 0; }
    int ReqExecOrderInsert(CThostFtdcInputExecOrderField*, int) override { return 0; }
    int ReqExecOrderAction(CThostFtdcInputExecOrderActionField*, int) override { return 0; }
    int ReqQryOrder(CThostFtdcQryOrderField*, int) override { return 0; }
    int ReqQryTrade(CThostFtdcQryTradeField*, int) override { return 0; }
    int ReqQryExecOrder(CThostFtdcQryExecOrderField*, int) override { return 0; }
    int ReqQryInvestorPosition(CThostFtdcQryInvestorPositionField*, int) override { return 0; }
    int ReqQryInvestorPositionDetail(CThostFtdcQryInvestorPositionDetailField*, int) override {
        return 0;
    }
    int ReqQryInvestorPositionCombineDetail(CThostFtdcQryInvestorPositionCombineDetailField*,
                                            int) override {
        return 0;
    }
    int ReqQryTradingAccount(CThostFtdcQryTradingAccountField*, int) override { return 0; }
    int ReqQryInvestor(CThostFtdcQryInvestorField*, int) override { return 0; }
    int ReqQryInstrument(CThostFtdcQryInstrumentField*, int) override { return 0; }
    int ReqQryExchange(CThostFtdcQryExchangeField*, int) override { return 0; }
    int ReqQryProduct(CThostFtdcQryProductField*, int) override { return 0; }
    int ReqQryBrokerTradingParams(CThostFtdcQryBrokerTradingParamsField*, int) override {
        return 0;
    }
    int ReqQryInstrumentCommissionRate(CThostFtdcQryInstrumentCommissionRateField*, int) override {
        return 0;
    }
    int ReqQryOptionInstrCommRate(CThostFtdcQryOptionInstrCommRateField*, int) override {
        return 0;
    }
    int ReqQryInstrumentMarginRate(CThostFtdcQryInstrumentMarginRateField*, int) override {
        return 0;
    }
    int ReqQryOptionInstrTradeCost(CThostFtdcQryOptionInstrTradeCostField*, int) override {
        return 0;
    }
    int ReqQryContractBank(CThostFtdcQryContractBankField*, int) override { return 0; }
    int ReqQryAccountregister(CThostFtdcQryAccountregisterField*, int) override { return 0; }
    int ReqQryTransferSerial(CThostFtdcQryTransferSerialField*, int) override { return 0; }
    int ReqFromBankToFutureByFuture(CThostFtdcReqTransferField*, int) override { return 0; }
    int ReqFromFutureToBankByFuture(CThostFtdcReqTransferField*, int) override { return 0; }
    int ReqQueryBankAccountMoneyByFuture(CThostFtdcReqQueryAccountField*, int) override {
        return 0;
    }
};
