/*
 * Turns typed trader calls into wire frames and arriving frames back into typed callbacks, with
 * ClientCore handling the connection in between. Request methods are stamped out by a macro and
 * end in core_.request. Incoming events take two routes: observe keeps the trading day and the
 * last private sequence, and dispatch unpacks the frame and calls the matching method of the
 * registered spi. A caller creates the object through the factory at the bottom, registers fronts
 * and an spi, calls Init, and ends with Release, which also frees it.
 */
#include <cstring>
#include <mutex>
#include <string>

#include "ctp_client_core.h"
#include "ctp_trader_api.h"
#include "ctp_wire.h"

namespace ctpclient {

namespace {

// The two lambdas given to core_ capture this, so the object must stay at one address and outlive
// every event core_ delivers. It is heap-allocated by the factory and deletes itself in Release.
class TraderApiImpl final : public CThostFtdcTraderApi {
  public:
    // Flow files are not kept: the private topic resumes within one API object.
    explicit TraderApiImpl(bool production)
        : core_(
              ctpwire::ApiKind::Trader, "trader",
              [this](void* spi, const Event& ev) { dispatch(spi, ev); },
              [this](const Event& ev) { observe(ev); }) {
        core_.setProductionMode(production);
        // The array has no initialiser, so without this GetTradingDay would return indeterminate
        // bytes before the first login instead of "".
        std::memset(tradingDay_, 0, sizeof(tradingDay_));
    }

    // Ends the object in one of two ways, depending on the calling thread. In both, no member may
    // be touched afterwards.
    void Release() override {
        if (core_.onDeliveryThread()) {
            // A callback further up this stack may still be running, so the object is not deleted
            // here. Shutdown receives the deletion as a function and this call returns.
            core_.shutdown([this] { delete this; });
            return;
        }
        // On any other thread core_ is shut down first and the memory goes only after that
        // returns. Deleting first would leave core_'s lambdas with a dangling this.
        core_.shutdown(nullptr);
        delete this;
    }
    void Init() override { core_.start(); }
    int Join() override { return core_.join(); }
    // A copy per calling thread, valid until its next call: the day can change under a live
    // session, and the caller reads the text after the lock is gone.
    const char* GetTradingDay() override {
        // The buffer belongs to the thread, not to the object: calling this on another trader
        // object from the same thread overwrites the text as well.
        thread_local char copy[sizeof(tradingDay_)];
        std::lock_guard<std::mutex> lock(dayMu_);
        std::memcpy(copy, tradingDay_, sizeof(copy));
        return copy;
    }
    void RegisterFront(char* front) override {
        // A null address is skipped silently, since the void return leaves no way to report it.
        if (front) core_.addFront(front);
    }
    void RegisterSpi(CThostFtdcTraderSpi* spi) override { core_.registerSpi(spi); }
    void SubscribePrivateTopic(THOST_TE_RESUME_TYPE t) override {
        // Narrowed to one byte, the width HelloBody gives each resume mode.
        privateResume_ = static_cast<uint8_t>(t);
        apply();
    }
    void SubscribePublicTopic(THOST_TE_RESUME_TYPE t) override {
        publicResume_ = static_cast<uint8_t>(t);
        apply();
    }

// Name serves as both the method and the Msg enumerator, so the two must be spelled alike.
// ReqQryOrder, for example, becomes core_.request(Msg::ReqQryOrder, requestId, p,
// sizeof(CThostFtdcQryOrderField)). A null record returns -1 before core_ is reached; otherwise
// the result is whatever core_ returns.
#define ORVEX_CTP_REQ(Name, Type)                                             \
    int Name(Type* p, int requestId) override {                               \
        if (p == nullptr) return -1;                                          \
        return core_.request(ctpwire::Msg::Name, requestId, p, sizeof(Type)); \
    }
    // Each row overrides one pure virtual of the base, so dropping a row makes the class abstract
    // and the factory stops compiling. The two bank transfer requests share a record type; only
    // the message id tells the direction.
    ORVEX_CTP_REQ(ReqAuthenticate, CThostFtdcReqAuthenticateField)
    ORVEX_CTP_REQ(ReqUserLogin, CThostFtdcReqUserLoginField)
    ORVEX_CTP_REQ(ReqUserLogout, CThostFtdcUserLogoutField)
    ORVEX_CTP_REQ(ReqUserPasswordUpdate, CThostFtdcUserPasswordUpdateField)
    ORVEX_CTP_REQ(ReqSettlementInfoConfirm, CThostFtdcSettlementInfoConfirmField)
    ORVEX_CTP_REQ(ReqQrySettlementInfoConfirm, CThostFtdcQrySettlementInfoConfirmField)
    ORVEX_CTP_REQ(ReqQrySettlementInfo, CThostFtdcQrySettlementInfoField)
    ORVEX_CTP_REQ(ReqOrderInsert, CThostFtdcInputOrderField)
    ORVEX_CTP_REQ(ReqOrderAction, CThostFtdcInputOrderActionField)
    ORVEX_CTP_REQ(ReqExecOrderInsert, CThostFtdcInputExecOrderField)
    ORVEX_CTP_REQ(ReqExecOrderAction, CThostFtdcInputExecOrderActionField)
    ORVEX_CTP_REQ(ReqQryOrder, CThostFtdcQryOrderField)
    ORVEX_CTP_REQ(ReqQryTrade, CThostFtdcQryTradeField)
    ORVEX_CTP_REQ(ReqQryExecOrder, CThostFtdcQryExecOrderField)
    ORVEX_CTP_REQ(ReqQryInvestorPosition, CThostFtdcQryInvestorPositionField)
    ORVEX_CTP_REQ(ReqQryInvestorPositionDetail, CThostFtdcQryInvestorPositionDetailField)
    ORVEX_CTP_REQ(ReqQryInvestorPositionCombineDetail,
                  CThostFtdcQryInvestorPositionCombineDetailField)
    ORVEX_CTP_REQ(ReqQryTradingAccount, CThostFtdcQryTradingAccountField)
    ORVEX_CTP_REQ(ReqQryInvestor, CThostFtdcQryInvestorField)
    ORVEX_CTP_REQ(ReqQryInstrument, CThostFtdcQryInstrumentField)
    ORVEX_CTP_REQ(ReqQryExchange, CThostFtdcQryExchangeField)
    ORVEX_CTP_REQ(ReqQryProduct, CThostFtdcQryProductField)
    ORVEX_CTP_REQ(ReqQryBrokerTradingParams, CThostFtdcQryBrokerTradingParamsField)
    ORVEX_CTP_REQ(ReqQryInstrumentCommissionRate, CThostFtdcQryInstrumentCommissionRateField)
    ORVEX_CTP_REQ(ReqQryOptionInstrCommRate, CThostFtdcQryOptionInstrCommRateField)
    ORVEX_CTP_REQ(ReqQryInstrumentMarginRate, CThostFtdcQryInstrumentMarginRateField)
    ORVEX_CTP_REQ(ReqQryOptionInstrTradeCost, CThostFtdcQryOptionInstrTradeCostField)
    ORVEX_CTP_REQ(ReqQryContractBank, CThostFtdcQryContractBankField)
    ORVEX_CTP_REQ(ReqQryAccountregister, CThostFtdcQryAccountregisterField)
    ORVEX_CTP_REQ(ReqQryTransferSerial, CThostFtdcQryTransferSerialField)
    ORVEX_CTP_REQ(ReqFromBankToFutureByFuture, CThostFtdcReqTransferField)
    ORVEX_CTP_REQ(ReqFromFutureToBankByFuture, CThostFtdcReqTransferField)
    ORVEX_CTP_REQ(ReqQueryBankAccountMoneyByFuture, CThostFtdcReqQueryAccountField)
#undef ORVEX_CTP_REQ

  private:
    // Private, so outside code cannot delete the object and has to go through Release.
    ~TraderApiImpl() override = default;

    // The core takes both modes at once, so changing one sends the other's current value along.
    // Setting only the private topic to THOST_TERT_RESTART passes (RESTART, QUICK).
    void apply() { core_.setResume(privateResume_, publicResume_); }

    // Picks out the state this object keeps for itself. It needs no spi and parses the frame
    // separately from dispatch.
    void observe(const Event& ev) {
        // Connection events change nothing here, so the trading day text survives a disconnect
        // until the next accepted login or day notice.
        if (ev.type != Event::FrameIn) return;
        const auto& f = ev.frame;
        switch (f.msg()) {
            case ctpwire::Msg::TradingDay: {
                // The helper works on the shared array itself, so the lock has to span the whole
                // call.
                std::lock_guard<std::mutex> lock(dayMu_);
                tradingDayNotice(f, tradingDay_);
                break;
            }
            case ctpwire::Msg::RspUserLogin: {
                CThostFtdcRspUserLoginField r;
                CThostFtdcRspUserLoginField* pr = nullptr;
                CThostFtdcRspInfoField i;
                CThostFtdcRspInfoField* pi = nullptr;
                // Only an accepted login sets the day: the frame must parse, carry a record, and
                // have either no response info or ErrorID 0. A login answered with ErrorID 3, say,
                // leaves the old day in place.
                if (parseFrame(f, r, pr, i, pi) && pr && (!pi || pi->ErrorID == 0)) {
                    std::lock_guard<std::mutex> lock(dayMu_);
                    // Reads nine bytes from the record, so its TradingDay field must be at least
                    // as long as tradingDay_.
                    std::memcpy(tradingDay_, pr->TradingDay, sizeof(tradingDay_));
                    // Forces a terminator at index 8, because the record arrives as raw bytes and
                    // readers treat the array as a C string.
                    tradingDay_[sizeof(tradingDay_) - 1] = 0;
                }
                break;
            }
            case ctpwire::Msg::RtnOrder:
            case ctpwire::Msg::RtnTrade:
            case ctpwire::Msg::RtnExecOrder:
                // For these returns aux holds the private-topic sequence; zero or less means there
                // is none to note. HelloBody has a field for the last one seen, which tells the
                // front where this object had got to.
                if (f.h.aux > 0) core_.noteLastPrivateSeq(f.h.aux);
                break;
            default:
                break;
        }
    }

    // Turns one event into at most one spi callback. The spi travels as void* through the core,
    // and the cast back is valid because RegisterSpi accepts only a CThostFtdcTraderSpi*.
    void dispatch(void* spiPtr, const Event& ev) {
        auto* spi = static_cast<CThostFtdcTraderSpi*>(spiPtr);
        // Connection events are handled before ev.frame is read, as they are not frames from the
        // front.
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
        switch (f.msg()) {
// Answers to requests: record, response info, request id and is-last flag. RspUserLogin becomes
// spi->OnRspUserLogin. The storage is local to the case, so a callback must copy whatever it wants
// to keep. A frame that does not parse is dropped without a callback.
#define ORVEX_CTP_RSP(Name, Type)                                         \
    case ctpwire::Msg::Name: {                                            \
        Type r;                                                           \
        Type* pr = nullptr;                                               \
        CThostFtdcRspInfoField i;                                         \
        CThostFtdcRspInfoField* pi = nullptr;                             \
        if (parseFrame(f, r, pr, i, pi)) spi->On##Name(pr, pi, id, last); \
        break;                                                            \
    }
// Returns the front pushes unasked, so no request id or last flag is passed. The response info
// slots exist only because parseFrame needs them.
#define ORVEX_CTP_RTN(Name, Type)                           \
    case ctpwire::Msg::Name: {                              \
        Type r;                                             \
        Type* pr = nullptr;                                 \
        CThostFtdcRspInfoField i;                           \
        CThostFtdcRspInfoField* pi = nullptr;               \
        if (parseFrame(f, r, pr, i, pi)) spi->On##Name(pr); \
        break;                                              \
    }
// Pushed error returns: record plus response info, again without id or last flag.
#define ORVEX_CTP_ERRRTN(Name, Type)                            \
    case ctpwire::Msg::Name: {                                  \
        Type r;                                                 \
        Type* pr = nullptr;                                     \
        CThostFtdcRspInfoField i;                               \
        CThostFtdcRspInfoField* pi = nullptr;                   \
        if (parseFrame(f, r, pr, i, pi)) spi->On##Name(pr, pi); \
        break;                                                  \
    }
            // The compiler checks each row's type against the callback's parameter, but not
            // against what the front sends. Types are easy to mix up: RspOrderAction carries the
            // InputOrderAction record, ErrRtnOrderAction the OrderAction record.
            ORVEX_CTP_RSP(RspAuthenticate, CThostFtdcRspAuthenticateField)
            ORVEX_CTP_RSP(RspUserLogin, CThostFtdcRspUserLoginField)
            ORVEX_CTP_RSP(RspUserLogout, CThostFtdcUserLogoutField)
            ORVEX_CTP_RSP(RspUserPasswordUpdate, CThostFtdcUserPasswordUpdateField)
            ORVEX_CTP_RSP(RspSettlementInfoConfirm, CThostFtdcSettlementInfoConfirmField)
            ORVEX_CTP_RSP(RspQrySettlementInfoConfirm, CThostFtdcSettlementInfoConfirmField)
            ORVEX_CTP_RSP(RspQrySettlementInfo, CThostFtdcSettlementInfoField)
            ORVEX_CTP_RSP(RspOrderInsert, CThostFtdcInputOrderField)
            ORVEX_CTP_RSP(RspOrderAction, CThostFtdcInputOrderActionField)
            ORVEX_CTP_RSP(RspExecOrderInsert, CThostFtdcInputExecOrderField)
            ORVEX_CTP_RSP(RspExecOrderAction, CThostFtdcInputExecOrderActionField)
            ORVEX_CTP_RTN(RtnOrder, CThostFtdcOrderField)
            ORVEX_CTP_RTN(RtnTrade, CThostFtdcTradeField)
            ORVEX_CTP_RTN(RtnExecOrder, CThostFtdcExecOrderField)
            ORVEX_CTP_RTN(RtnInstrumentStatus, CThostFtdcInstrumentStatusField)
            ORVEX_CTP_ERRRTN(ErrRtnOrderInsert, CThostFtdcInputOrderField)
            ORVEX_CTP_ERRRTN(ErrRtnOrderAction, CThostFtdcOrderActionField)
            ORVEX_CTP_ERRRTN(ErrRtnExecOrderInsert, CThostFtdcInputExecOrderField)
            ORVEX_CTP_ERRRTN(ErrRtnExecOrderAction, CThostFtdcExecOrderActionField)
            ORVEX_CTP_RSP(RspQryOrder, CThostFtdcOrderField)
            ORVEX_CTP_RSP(RspQryTrade, CThostFtdcTradeField)
            ORVEX_CTP_RSP(RspQryExecOrder, CThostFtdcExecOrderField)
            ORVEX_CTP_RSP(RspQryInvestorPosition, CThostFtdcInvestorPositionField)
            ORVEX_CTP_RSP(RspQryInvestorPositionDetail, CThostFtdcInvestorPositionDetailField)
            ORVEX_CTP_RSP(RspQryInvestorPositionCombineDetail,
                          CThostFtdcInvestorPositionCombineDetailField)
            ORVEX_CTP_RSP(RspQryTradingAccount, CThostFtdcTradingAccountField)
            ORVEX_CTP_RSP(RspQryInvestor, CThostFtdcInvestorField)
            ORVEX_CTP_RSP(RspQryInstrument, CThostFtdcInstrumentField)
            ORVEX_CTP_RSP(RspQryExchange, CThostFtdcExchangeField)
            ORVEX_CTP_RSP(RspQryProduct, CThostFtdcProductField)
            ORVEX_CTP_RSP(RspQryBrokerTradingParams, CThostFtdcBrokerTradingParamsField)
            ORVEX_CTP_RSP(RspQryInstrumentCommissionRate, CThostFtdcInstrumentCommissionRateField)
            ORVEX_CTP_RSP(RspQryOptionInstrCommRate, CThostFtdcOptionInstrCommRateField)
            ORVEX_CTP_RSP(RspQryInstrumentMarginRate, CThostFtdcInstrumentMarginRateField)
            ORVEX_CTP_RSP(RspQryOptionInstrTradeCost, CThostFtdcOptionInstrTradeCostField)
            ORVEX_CTP_RSP(RspQryContractBank, CThostFtdcContractBankField)
            ORVEX_CTP_RSP(RspQryAccountregister, CThostFtdcAccountregisterField)
            ORVEX_CTP_RSP(RspQryTransferSerial, CThostFtdcTransferSerialField)
            ORVEX_CTP_RSP(RspFromBankToFutureByFuture, CThostFtdcReqTransferField)
            ORVEX_CTP_RSP(RspFromFutureToBankByFuture, CThostFtdcReqTransferField)
            ORVEX_CTP_RSP(RspQueryBankAccountMoneyByFuture, CThostFtdcReqQueryAccountField)
            ORVEX_CTP_RTN(RtnFromBankToFutureByFuture, CThostFtdcRspTransferField)
            ORVEX_CTP_RTN(RtnFromFutureToBankByFuture, CThostFtdcRspTransferField)
            ORVEX_CTP_ERRRTN(ErrRtnBankToFutureByFuture, CThostFtdcReqTransferField)
            ORVEX_CTP_ERRRTN(ErrRtnFutureToBankByFuture, CThostFtdcReqTransferField)
            ORVEX_CTP_RTN(RtnQueryBankBalanceByFuture, CThostFtdcNotifyQueryAccountField)
            ORVEX_CTP_ERRRTN(ErrRtnQueryBankBalanceByFuture, CThostFtdcReqQueryAccountField)
            ORVEX_CTP_RTN(RtnFromBankToFutureByBank, CThostFtdcRspTransferField)
            ORVEX_CTP_RTN(RtnFromFutureToBankByBank, CThostFtdcRspTransferField)
            ORVEX_CTP_RTN(RtnRepealFromBankToFutureByFuture, CThostFtdcRspRepealField)
            ORVEX_CTP_RTN(RtnRepealFromFutureToBankByFuture, CThostFtdcRspRepealField)
            ORVEX_CTP_RTN(RtnRepealFromBankToFutureByBank, CThostFtdcRspRepealField)
            ORVEX_CTP_RTN(RtnRepealFromFutureToBankByBank, CThostFtdcRspRepealField)
#undef ORVEX_CTP_RSP
#undef ORVEX_CTP_RTN
#undef ORVEX_CTP_ERRRTN
            case ctpwire::Msg::RspError: {
                CThostFtdcRspInfoField i;
                CThostFtdcRspInfoField* pi = nullptr;
                // An error answer passes no record on, yet parseFrame wants a record slot. This
                // pair fills it, and the error itself is taken from i through pi.
                CThostFtdcRspInfoField unused;
                CThostFtdcRspInfoField* unusedPtr = nullptr;
                if (parseFrame(f, unused, unusedPtr, i, pi)) spi->OnRspError(pi, id, last);
                break;
            }
            // Listed so that a day notice does not fall into default and get logged as ignored.
            case ctpwire::Msg::TradingDay:
                break;  // taken by observe
            default:
                // Unknown ids are logged and skipped, not treated as failures. MdRspUserLogin, for
                // instance, would log "ignored message 400".
                logLine("trader: ignored message " + std::to_string(f.h.msg));
                break;
        }
    }

    // Both modes reach core_ only through apply, that is, once one of the Subscribe methods is
    // called.
    uint8_t privateResume_ = THOST_TERT_QUICK;
    uint8_t publicResume_ = THOST_TERT_QUICK;
    // Guards tradingDay_ between the writes in observe and the copy in GetTradingDay.
    std::mutex dayMu_;
    // Eight characters plus the terminator, the same nine bytes a TradingDay frame carries.
    char tradingDay_[9];
    // Declared last so it is built after, and destroyed before, the mutex and day text that its
    // lambdas use.
    ClientCore core_;
};

}  // namespace
}  // namespace ctpclient

CThostFtdcTraderApi* CThostFtdcTraderApi::CreateFtdcTraderApi(const char* flowPath,
                                                              bool isProductionMode) {
    // Anything thrown while building the object becomes null, the failure result the header
    // promises, so no exception reaches the caller.
    try {
        (void)flowPath;
        // The caller owns the result and gives it back with Release.
        return new ctpclient::TraderApiImpl(isProductionMode);
    } catch (...) {
        return nullptr;
    }
}

// A string literal: valid for the whole run and not to be freed.
const char* CThostFtdcTraderApi::GetApiVersion() { return "orvex-ctp-standin 1.0"; }
