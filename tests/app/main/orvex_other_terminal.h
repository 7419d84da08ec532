/*
 * Runs one trader session of the demo account and turns the library's asynchronous answers into
 * calls a test step can block on. Requests go out on the caller's thread; the answers arrive on
 * the library's thread, where the callbacks record them through set(), which wakes a caller
 * blocked in waitFor(). login() comes first, since the other requests need a logged-in session.
 * login(), changePassword() and confirmSettlement() wait for the broker's answer, while insert(),
 * exercise() and cancel() report only whether the library took the request.
 */
#pragma once

// Another terminal of the demo account beside the gateway, for end-to-end tests and the soak.

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ctp_trader_api.h"
#include "ctp_user_api_datatype.h"

namespace orvextest {

// Another terminal of demo01: its own trader session on the front, through the client library.
// It keeps what its login answered, so a step can wait for it.
class OtherTerminal : public CThostFtdcTraderSpi {
  public:
    explicit OtherTerminal(const std::string& front) {
        api_ = CThostFtdcTraderApi::CreateFtdcTraderApi("", false);
        // Registered before Init(), which starts the connection; otherwise OnFrontConnected could
        // fire with nobody listening and login() would time out.
        api_->RegisterSpi(this);
        // QUICK delivers only what is published after the login, so earlier messages of the day
        // are not replayed into this session.
        api_->SubscribePrivateTopic(THOST_TERT_QUICK);
        api_->SubscribePublicTopic(THOST_TERT_QUICK);
        // RegisterFront takes a non-const char*, hence a writable, null-terminated copy of the
        // address.
        std::vector<char> f(front.begin(), front.end());
        f.push_back('\0');
        api_->RegisterFront(f.data());
        // A callback may come before the constructor returns; the mutex and the state fields have
        // their initial values by then, as members are initialized before this body.
        api_->Init();
    }
    ~OtherTerminal() {
        // Unregistered first, so that the API is not released with this object still its callback
        // target. Release() disposes of the API object, which must not be deleted directly.
        api_->RegisterSpi(nullptr);
        api_->Release();
    }
    // The library holds this object's address and the destructor releases api_, so a copy would
    // release the same API twice.
    OtherTerminal(const OtherTerminal&) = delete;
    OtherTerminal& operator=(const OtherTerminal&) = delete;

    // Authenticates and logs in; false when a step fails or times out.
    bool login(const std::string& password = "demo123") {
        // Each of the three waits has its own 10 seconds, so a login can take about 30 seconds
        // before it fails.
        if (!waitFor([&] { return connected_; })) return false;
        CThostFtdcReqAuthenticateField auth{};
        put(auth.BrokerID, "9999");
        put(auth.UserID, "demo01");
        put(auth.AppID, "orvex_demo_2.0");
        put(auth.AuthCode, "1111111111111111");
        if (api_->ReqAuthenticate(&auth, ++requestId_) != 0) return false;
        if (!waitFor([&] { return authenticated_ != 0; }) || authenticated_ < 0) return false;
        CThostFtdcReqUserLoginField req{};
        put(req.BrokerID, "9999");
        put(req.UserID, "demo01");
        put(req.Password, password);
        if (api_->ReqUserLogin(&req, ++requestId_) != 0) return false;
        // Either outcome ends the wait: a session number or an error code. With ErrorID 3,
        // loginError_ becomes 3, the wait ends at once and the result is false.
        return waitFor([&] { return sessionId_ != 0 || loginError_ != 0; }) && loginError_ == 0;
    }
    // Zero until a login is accepted; both numbers are stored in one locked step.
    int frontId() const { return frontId_; }
    int sessionId() const { return sessionId_; }

    // Sends a limit order; its reference, "" when the call failed.
    std::string insert(const std::string& instrument, bool buy, char offset, double price,
                       int volume) {
        CThostFtdcInputOrderField o{};
        put(o.BrokerID, "9999");
        put(o.InvestorID, "demo01");
        put(o.UserID, "demo01");
        put(o.InstrumentID, instrument);
        // Orders and exercises draw on one counter, so an insert followed by an exercise gets "1"
        // and then "2". A failed call still uses up its number.
        const std::string ref = std::to_string(++orderRef_);
        put(o.OrderRef, ref);
        o.OrderPriceType = THOST_FTDC_OPT_LimitPrice;
        o.Direction = buy ? THOST_FTDC_D_Buy : THOST_FTDC_D_Sell;
        // The combination fields are character arrays with one flag per leg; a single-leg order
        // sets the first and leaves the rest zero.
        o.CombOffsetFlag[0] = offset;
        o.CombHedgeFlag[0] = THOST_FTDC_HF_Speculation;
        o.LimitPrice = price;
        o.VolumeTotalOriginal = volume;
        // Good for the day, any volume, minimum 1: the order may fill in parts and the remainder
        // rests until the day ends.
        o.TimeCondition = THOST_FTDC_TC_GFD;
        o.VolumeCondition = THOST_FTDC_VC_AV;
        o.MinVolume = 1;
        o.ContingentCondition = THOST_FTDC_CC_Immediately;
        o.ForceCloseReason = THOST_FTDC_FCC_NotForceClose;
        // Zero means the request was sent, not that the broker accepted the order.
        return api_->ReqOrderInsert(&o, ++requestId_) == 0 ? ref : std::string();
    }
    // Declares the exercise of `volume` long lots of an option (closing them); its reference,
    // "" when the call failed.
    std::string exercise(const std::string& instrument, const std::string& exchange, int volume) {
        CThostFtdcInputExecOrderField x{};
        put(x.BrokerID, "9999");
        put(x.InvestorID, "demo01");
        put(x.UserID, "demo01");
        put(x.InstrumentID, instrument);
        put(x.ExchangeID, exchange);
        const std::string ref = std::to_string(++orderRef_);
        put(x.ExecOrderRef, ref);
        x.Volume = volume;
        x.OffsetFlag = THOST_FTDC_OF_Close;
        x.HedgeFlag = THOST_FTDC_HF_Speculation;
        x.ActionType = THOST_FTDC_ACTP_Exec;
        x.PosiDirection = THOST_FTDC_PD_Long;
        x.ReservePositionFlag = THOST_FTDC_EOPF_UnReserve;
        x.CloseFlag = THOST_FTDC_EOCF_AutoClose;
        return api_->ReqExecOrderInsert(&x, ++requestId_) == 0 ? ref : std::string();
    }
    // Changes the logged-in account's password; true once the broker said success.
    bool changePassword(const std::string& oldPassword, const std::string& newPassword) {
        CThostFtdcUserPasswordUpdateField change{};
        put(change.BrokerID, "9999");
        put(change.UserID, "demo01");
        put(change.OldPassword, oldPassword);
        put(change.NewPassword, newPassword);
        if (api_->ReqUserPasswordUpdate(&change, ++requestId_) != 0) return false;
        return waitFor([&] { return changed_ != 0; }) && changed_ > 0;
    }

    // Confirms the current day's settlement statement; true once the broker took it.
    bool confirmSettlement() {
        CThostFtdcSettlementInfoConfirmField confirm{};
        put(confirm.BrokerID, "9999");
        put(confirm.InvestorID, "demo01");
        if (api_->ReqSettlementInfoConfirm(&confirm, ++requestId_) != 0) return false;
        return waitFor([&] { return confirmed_ != 0; }) && confirmed_ > 0;
    }

    // Cancels an order of any session of the account by its front, session and reference.
    bool cancel(const nlohmann::json& order) {
        CThostFtdcInputOrderActionField a{};
        put(a.BrokerID, "9999");
        put(a.InvestorID, "demo01");
        put(a.UserID, "demo01");
        // A missing key falls back to the default given here, but a value of the wrong type makes
        // value() throw.
        put(a.InstrumentID, order.value("instrument_id", ""));
        put(a.ExchangeID, order.value("exchange_id", ""));
        put(a.OrderRef, order.value("order_ref", ""));
        a.FrontID = order.value("front_id", 0);
        a.SessionID = order.value("session_id", 0);
        a.ActionFlag = THOST_FTDC_AF_Delete;
        return api_->ReqOrderAction(&a, ++requestId_) == 0;
    }

    void OnFrontConnected() override {
        set([&] { connected_ = true; });
    }
    void OnFrontDisconnected(int) override {
        set([&] { connected_ = false; });
    }
    // A null info or an ErrorID of 0 counts as success, here and in the two callbacks below.
    void OnRspAuthenticate(CThostFtdcRspAuthenticateField*, CThostFtdcRspInfoField* info, int,
                           bool) override {
        set([&] { authenticated_ = info && info->ErrorID != 0 ? -1 : 1; });
    }
    void OnRspUserPasswordUpdate(CThostFtdcUserPasswordUpdateField*, CThostFtdcRspInfoField* info,
                                 int, bool) override {
        set([&] { changed_ = info && info->ErrorID != 0 ? -1 : 1; });
    }
    void OnRspSettlementInfoConfirm(CThostFtdcSettlementInfoConfirmField*,
                                    CThostFtdcRspInfoField* info, int, bool) override {
        set([&] { confirmed_ = info && info->ErrorID != 0 ? -1 : 1; });
    }
    void OnRspUserLogin(CThostFtdcRspUserLoginField* r, CThostFtdcRspInfoField* info, int,
                        bool) override {
        set([&] {
            // The error is checked first, so a refused login never stores session numbers. An
            // answer with neither an error nor a body changes nothing, and login() times out.
            if (info && info->ErrorID != 0)
                loginError_ = info->ErrorID;
            else if (r) {
                frontId_ = r->FrontID;
                sessionId_ = r->SessionID;
            }
        });
    }

  private:
    template <typename Field>
    static void put(Field& field, const std::string& text) {
        std::memset(field, 0, sizeof(field));
        std::strncpy(field, text.c_str(), sizeof(field) - 1);
    }
    template <typename Done>
    bool waitFor(Done done) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), done);
    }
    template <typename Change>
    void set(Change change) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            change();
        }
        // Notified after the lock is released, so a woken waiter can take the mutex at once.
        cv_.notify_all();
    }

    CThostFtdcTraderApi* api_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool connected_ = false;
    // 0 while no answer has come, 1 accepted, -1 refused.
    int authenticated_ = 0;
    int loginError_ = 0;
    int changed_ = 0;  // the password change: 1 taken, -1 refused
    int confirmed_ = 0;  // the statement's confirmation: 1 taken, -1 refused
    int frontId_ = 0, sessionId_ = 0;
    // Changed outside mutex_ by the request methods, so one thread at a time should send requests.
    int requestId_ = 0, orderRef_ = 0;
};

}  // namespace orvextest
