/*
 * Puts the market-data API on top of ClientCore. Its sending methods check their arguments and
 * pass a record or a packed list of ids to core_.request(). Each incoming event goes first to
 * observe, which keeps the trading day, and then to dispatch, which calls the program's callback
 * object; both run on the delivery thread. tradingDay_ is shared with calling threads under
 * dayMu_. The private destructor leaves Release() as the way to end an object.
 */
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ctp_client_core.h"
#include "ctp_md_api.h"
#include "ctp_wire.h"

namespace ctpclient {

namespace {

class MdApiImpl final : public CThostFtdcMdApi {
  public:
    // The lambdas hold this, but no thread runs them before Init(), when the object is complete.
    explicit MdApiImpl(bool production)
        : core_(
              ctpwire::ApiKind::Md, "md", [this](void* spi, const Event& ev) { dispatch(spi, ev); },
              [this](const Event& ev) { observe(ev); }) {
        core_.setProductionMode(production);
        std::memset(tradingDay_, 0, sizeof(tradingDay_));
    }

    // Inside a callback the object is still in use further up the stack, so the deletion is handed
    // to the core, which runs it last on the delivery thread. From other threads the shutdown
    // joins the threads first and the deletion follows here. Either way the caller must not use
    // the pointer again.
    void Release() override {
        if (core_.onDeliveryThread()) {
            core_.shutdown([this] { delete this; });
            return;
        }
        core_.shutdown(nullptr);
        delete this;
    }
    void Init() override { core_.start(); }
    int Join() override { return core_.join(); }
    // A copy per calling thread, valid until its next call: the day can change under a live
    // session, and the caller reads the text after the lock is gone.
    const char* GetTradingDay() override {
        thread_local char copy[sizeof(tradingDay_)];
        std::lock_guard<std::mutex> lock(dayMu_);
        std::memcpy(copy, tradingDay_, sizeof(copy));
        return copy;
    }
    void RegisterFront(char* front) override {
        if (front) core_.addFront(front);
    }
    void RegisterSpi(CThostFtdcMdSpi* spi) override { core_.registerSpi(spi); }

    int SubscribeMarketData(char* ids[], int count) override {
        return sendIds(ctpwire::Msg::MdSubscribe, ids, count);
    }
    int UnSubscribeMarketData(char* ids[], int count) override {
        return sendIds(ctpwire::Msg::MdUnsubscribe, ids, count);
    }
    int SubscribeForQuoteRsp(char* ids[], int count) override {
        return sendIds(ctpwire::Msg::MdSubscribeForQuote, ids, count);
    }
    int UnSubscribeForQuoteRsp(char* ids[], int count) override {
        return sendIds(ctpwire::Msg::MdUnsubscribeForQuote, ids, count);
    }
    int ReqUserLogin(CThostFtdcReqUserLoginField* p, int requestId) override {
        if (p == nullptr) return -1;
        // The struct's bytes go out as they are, so its layout is part of the protocol.
        return core_.request(ctpwire::Msg::MdReqUserLogin, requestId, p, sizeof(*p));
    }
    int ReqUserLogout(CThostFtdcUserLogoutField* p, int requestId) override {
        if (p == nullptr) return -1;
        return core_.request(ctpwire::Msg::MdReqUserLogout, requestId, p, sizeof(*p));
    }

  private:
    ~MdApiImpl() override = default;

    // Packs the ids one after another, each closed by a zero byte: "ab" and "c" become a, b, 0, c,
    // 0, five bytes. The count is not sent, and a null entry becomes a single zero byte.
    int sendIds(ctpwire::Msg msg, char* ids[], int count) {
        if (ids == nullptr || count <= 0) return -1;
        std::vector<char> body;
        for (int i = 0; i < count; ++i) {
            const char* id = ids[i] ? ids[i] : "";
            // Cuts an id to what an InstrumentID field holds with its terminator, and bounds how
            // far the caller's text is read.
            size_t len = ::strnlen(id, sizeof(CThostFtdcSpecificInstrumentField::InstrumentID) - 1);
            body.insert(body.end(), id, id + len);
            body.push_back('\0');
        }
        // The caller gives no request id for these calls, so a counter shared by all four supplies
        // 1, 2, 3 and so on.
        return core_.request(msg, ++subscribeRequestId_, body.data(), body.size());
    }

    // Runs before dispatch, so a program asking for the trading day inside its login callback
    // already gets the new one.
    void observe(const Event& ev) {
        if (ev.type != Event::FrameIn) return;
        if (ev.frame.msg() == ctpwire::Msg::TradingDay) {
            std::lock_guard<std::mutex> lock(dayMu_);
            // A notice of the wrong size leaves the day as it was.
            tradingDayNotice(ev.frame, tradingDay_);
            return;
        }
        if (ev.frame.msg() != ctpwire::Msg::MdRspUserLogin) return;
        CThostFtdcRspUserLoginField r;
        CThostFtdcRspUserLoginField* pr = nullptr;
        CThostFtdcRspInfoField i;
        CThostFtdcRspInfoField* pi = nullptr;
        // Only a successful login changes the day: a record must be present, and the response info
        // either absent or with ErrorID 0.
        if (parseFrame(ev.frame, r, pr, i, pi) && pr && (!pi || pi->ErrorID == 0)) {
            std::lock_guard<std::mutex> lock(dayMu_);
            std::memcpy(tradingDay_, pr->TradingDay, sizeof(tradingDay_));
            tradingDay_[sizeof(tradingDay_) - 1] = 0;
        }
    }

    // Records are copied into locals of this function, so the pointers given to a callback are
    // valid only until it returns. Either pointer is null when the frame did not carry that part,
    // and a frame whose size does not fit causes no callback.
    void dispatch(void* spiPtr, const Event& ev) {
        auto* spi = static_cast<CThostFtdcMdSpi*>(spiPtr);
        if (ev.type == Event::Connected) {
            spi->OnFrontConnected();
            return;
        }
        if (ev.type == Event::Disconnected) {
            spi->OnFrontDisconnected(ev.reason);
            return;
        }
        const auto& f = ev.frame;
        const int id = f.h.requestId;
        const bool last = f.h.isLast != 0;
        CThostFtdcRspInfoField i;
        CThostFtdcRspInfoField* pi = nullptr;
        switch (f.msg()) {
            case ctpwire::Msg::MdRspUserLogin: {
                CThostFtdcRspUserLoginField r;
                CThostFtdcRspUserLoginField* pr = nullptr;
                if (parseFrame(f, r, pr, i, pi)) spi->OnRspUserLogin(pr, pi, id, last);
                break;
            }
            case ctpwire::Msg::MdRspUserLogout: {
                CThostFtdcUserLogoutField r;
                CThostFtdcUserLogoutField* pr = nullptr;
                if (parseFrame(f, r, pr, i, pi)) spi->OnRspUserLogout(pr, pi, id, last);
                break;
            }
            case ctpwire::Msg::MdRspError: {
                CThostFtdcRspInfoField r;
                CThostFtdcRspInfoField* pr = nullptr;
                // The error is passed on from the response info; a record, if there is one, only
                // has to have the right size.
                if (parseFrame(f, r, pr, i, pi)) spi->OnRspError(pi, id, last);
                break;
            }
// These four answers share a record type and callback shape and differ only in message and method.
#define ORVEX_CTP_MD_RSP(Name, Method)                                  \
    case ctpwire::Msg::Name: {                                          \
        CThostFtdcSpecificInstrumentField r;                            \
        CThostFtdcSpecificInstrumentField* pr = nullptr;                \
        if (parseFrame(f, r, pr, i, pi)) spi->Method(pr, pi, id, last); \
        break;                                                          \
    }
                ORVEX_CTP_MD_RSP(MdRspSubMarketData, OnRspSubMarketData)
                ORVEX_CTP_MD_RSP(MdRspUnSubMarketData, OnRspUnSubMarketData)
                ORVEX_CTP_MD_RSP(MdRspSubForQuoteRsp, OnRspSubForQuoteRsp)
                ORVEX_CTP_MD_RSP(MdRspUnSubForQuoteRsp, OnRspUnSubForQuoteRsp)
#undef ORVEX_CTP_MD_RSP
            case ctpwire::Msg::MdRtnDepthMarketData: {
                CThostFtdcDepthMarketDataField r;
                CThostFtdcDepthMarketDataField* pr = nullptr;
                // Unlike the answers above, this callback gets nothing but the record, so a frame
                // without one is skipped.
                if (parseFrame(f, r, pr, i, pi) && pr) spi->OnRtnDepthMarketData(pr);
                break;
            }
            case ctpwire::Msg::TradingDay:
                break;  // taken by observe
            default:
                // An unknown message costs one log line and the session goes on.
                logLine("md: ignored message " + std::to_string(f.h.msg));
                break;
        }
    }

    std::atomic<int> subscribeRequestId_{0};
    std::mutex dayMu_;
    char tradingDay_[9];
    // Declared last, so it is destroyed before the members that its callbacks use.
    ClientCore core_;
};

}  // namespace
}  // namespace ctpclient

CThostFtdcMdApi* CThostFtdcMdApi::CreateFtdcMdApi(const char* flowPath, bool isUsingUdp,
                                                  bool isMulticast, bool isProductionMode) {
    (void)flowPath;
    if (isUsingUdp || isMulticast) {
        ctpclient::logLine("md: UDP and multicast market data are not offered; using TCP");
    }
    // Failures such as lack of memory reach the caller as a null pointer, not as an exception.
    // Nothing connects until Init(), and the object must be ended with Release().
    try {
        return new ctpclient::MdApiImpl(isProductionMode);
    } catch (...) {
        return nullptr;
    }
}

const char* CThostFtdcMdApi::GetApiVersion() { return "orvex-ctp-standin 1.0"; }
