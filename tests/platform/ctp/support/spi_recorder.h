// Test callback objects that record every callback of the API stand-in, and a
// small harness that starts the simulated front and connects clients to it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ctp_md_api.h"
#include "ctp_sim/sim_front.h"
#include "ctp_trader_api.h"

namespace ctptest {

struct Event {
    std::string name;
    int requestId = 0;
    bool isLast = false;
    bool hasInfo = false;
    int errorId = 0;
    std::string errorMsg;  // GBK
    bool hasRecord = false;
    std::vector<char> record;
    int reason = 0;

    template <class T>
    T as() const {
        T out{};
        if (record.size() == sizeof(T)) std::memcpy(&out, record.data(), sizeof(T));
        return out;
    }
};

class Recorder {
  public:
    void add(Event e);
    std::vector<Event> snapshot() const;
    // Waits (up to 10 s) until pred holds for the list of events.
    bool waitUntil(const std::function<bool(const std::vector<Event>&)>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Events named `name`, in arrival order.
    std::vector<Event> named(const std::string& name) const;
    size_t count(const std::string& name) const;
    bool waitCount(const std::string& name, size_t n,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits for the answer of a request: the event `name` with this request id and the last flag.
    bool waitLast(const std::string& name, int requestId) const;
    std::vector<Event> answers(const std::string& name, int requestId) const;
    void clear();

    // Test hook: runs inside every callback (on the API's thread) before recording.
    std::function<void(const std::string&)> onCallback;

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Event> events_;
};

class TraderRecorder : public CThostFtdcTraderSpi, public Recorder {
  public:
    virtual ~TraderRecorder() = default;
    void OnFrontConnected() override;
    void OnFrontDisconnected(int reason) override;
#define CTPTEST_RSP(Name, Type) \
    void Name(Type* r, CThostFtdcRspInfoField* i, int id, bool last) override;
#define CTPTEST_RTN(Name, Type) void Name(Type* r) override;
#define CTPTEST_ERR(Name, Type) void Name(Type* r, CThostFtdcRspInfoField* i) override;
#include "trader_callbacks.inc"
#undef CTPTEST_RSP
#undef CTPTEST_RTN
#undef CTPTEST_ERR
    void OnRspError(CThostFtdcRspInfoField* i, int id, bool last) override;
};

class MdRecorder : public CThostFtdcMdSpi, public Recorder {
  public:
    virtual ~MdRecorder() = default;
    void OnFrontConnected() override;
    void OnFrontDisconnected(int reason) override;
    void OnRspUserLogin(CThostFtdcRspUserLoginField* r, CThostFtdcRspInfoField* i, int id,
                        bool last) override;
    void OnRspUserLogout(CThostFtdcUserLogoutField* r, CThostFtdcRspInfoField* i, int id,
                         bool last) override;
    void OnRspError(CThostFtdcRspInfoField* i, int id, bool last) override;
    void OnRspSubMarketData(CThostFtdcSpecificInstrumentField* r, CThostFtdcRspInfoField* i, int id,
                            bool last) override;
    void OnRspUnSubMarketData(CThostFtdcSpecificInstrumentField* r, CThostFtdcRspInfoField* i,
                              int id, bool last) override;
    void OnRtnDepthMarketData(CThostFtdcDepthMarketDataField* r) override;
};

std::string demoFixturePath();
std::string utf8ToGbk(const std::string& utf8);
std::string gbkToUtf8(const std::string& gbk);

template <size_t N>
void put(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::strncpy(field, text.c_str(), N - 1);
}
template <size_t N>
std::string text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// A trader API object on the simulated front, with its recorder.
class TraderClient {
  public:
    explicit TraderClient(const std::string& front,
                          THOST_TE_RESUME_TYPE privateResume = THOST_TERT_QUICK,
                          THOST_TE_RESUME_TYPE publicResume = THOST_TERT_QUICK);
    ~TraderClient();
    CThostFtdcTraderApi* api() { return api_; }
    TraderRecorder& spi() { return *spi_; }
    int nextId() { return ++requestId_; }
    bool waitConnected();
    // Authenticates and logs in; returns the login answer (fails the test on error).
    CThostFtdcRspUserLoginField login(const std::string& user, const std::string& password,
                                      const std::string& appId = "orvex_demo_1.0",
                                      const std::string& authCode = "0000000000000000");
    void release();

    std::string broker = "9999";
    std::string user;

  private:
    CThostFtdcTraderApi* api_ = nullptr;
    std::unique_ptr<TraderRecorder> spi_;
    int requestId_ = 0;
};

CThostFtdcInputOrderField limitOrder(const std::string& user, const std::string& instrument,
                                     char direction, char offset, double price, int volume,
                                     int ref);

}  // namespace ctptest
