// Broker API stand-in: market-data API.
//
// Same threading and connection rules as the trader API (ctp_trader_api.h):
// requests from any thread return at once, 0 when queued and -1 when not connected;
// callbacks arrive one at a time on the object's own delivery thread; the
// object reconnects by itself after a lost connection. After a reconnection the
// front has forgotten the session: log in and subscribe again.
#pragma once

#include "ctp_user_api_struct.h"

class CThostFtdcMdSpi {
  public:
    virtual void OnFrontConnected() {}
    virtual void OnFrontDisconnected(int nReason) { (void)nReason; }
    virtual void OnHeartBeatWarning(int nTimeLapse) { (void)nTimeLapse; }
    virtual void OnRspUserLogin(CThostFtdcRspUserLoginField*, CThostFtdcRspInfoField*, int, bool) {}
    virtual void OnRspUserLogout(CThostFtdcUserLogoutField*, CThostFtdcRspInfoField*, int, bool) {}
    virtual void OnRspQryMulticastInstrument(CThostFtdcMulticastInstrumentField*,
                                             CThostFtdcRspInfoField*, int, bool) {}
    virtual void OnRspError(CThostFtdcRspInfoField*, int, bool) {}
    // One answer per instrument of a subscription; an unknown instrument is
    // answered with an error.
    virtual void OnRspSubMarketData(CThostFtdcSpecificInstrumentField*, CThostFtdcRspInfoField*,
                                    int, bool) {}
    virtual void OnRspUnSubMarketData(CThostFtdcSpecificInstrumentField*, CThostFtdcRspInfoField*,
                                      int, bool) {}
    virtual void OnRspSubForQuoteRsp(CThostFtdcSpecificInstrumentField*, CThostFtdcRspInfoField*,
                                     int, bool) {}
    virtual void OnRspUnSubForQuoteRsp(CThostFtdcSpecificInstrumentField*, CThostFtdcRspInfoField*,
                                       int, bool) {}
    virtual void OnRtnDepthMarketData(CThostFtdcDepthMarketDataField*) {}
    virtual void OnRtnForQuoteRsp(CThostFtdcForQuoteRspField*) {}

  protected:
    ~CThostFtdcMdSpi() = default;
};

class CThostFtdcMdApi {
  public:
    // flowPath: folder for flow files (ends in "/"), or empty. UDP and multicast
    // are not offered by this front: pass false for both.
    static CThostFtdcMdApi* CreateFtdcMdApi(const char* flowPath = "", bool isUsingUdp = false,
                                            bool isMulticast = false, bool isProductionMode = true);
    static const char* GetApiVersion();

    virtual void Release() = 0;
    virtual void Init() = 0;
    virtual int Join() = 0;
    virtual const char* GetTradingDay() = 0;
    virtual void RegisterFront(char* pszFrontAddress) = 0;
    virtual void RegisterSpi(CThostFtdcMdSpi* pSpi) = 0;

    // Request ids of the subscription answers are chosen by the API (one per call).
    virtual int SubscribeMarketData(char* ppInstrumentID[], int nCount) = 0;
    virtual int UnSubscribeMarketData(char* ppInstrumentID[], int nCount) = 0;
    virtual int SubscribeForQuoteRsp(char* ppInstrumentID[], int nCount) = 0;
    virtual int UnSubscribeForQuoteRsp(char* ppInstrumentID[], int nCount) = 0;
    virtual int ReqUserLogin(CThostFtdcReqUserLoginField* p, int nRequestID) = 0;
    virtual int ReqUserLogout(CThostFtdcUserLogoutField* p, int nRequestID) = 0;

  protected:
    virtual ~CThostFtdcMdApi() = default;
};
