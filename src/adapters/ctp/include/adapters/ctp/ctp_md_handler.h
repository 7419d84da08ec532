#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/gateway_config.h"
#include "ctp_md_api.h"

// The callback object of one vendor market-data API object: connection and login state,
// the subscribed instruments, and every depth record handed raw to one callable.
class CTPMdHandler : public CThostFtdcMdSpi {
  public:
    struct MdRspBatchCount {
        int success = 0;
        int failed = 0;
    };

    using MarketDataCallback = std::function<void(const CThostFtdcDepthMarketDataField&)>;
    using ConnectionCallback = std::function<void(bool, bool)>;
    // (request id, the broker's answer, label, the refused instrument of a "Subscribe" error,
    // "" for every other error and when the answer names none)
    using ErrorCallback = std::function<void(int, const CThostFtdcRspInfoField&,
                                             const std::string&, const std::string&)>;

    explicit CTPMdHandler(const CTPProviderConfig& config);
    // The vendor interface has no virtual destructor: always destroy as CTPMdHandler.
    ~CTPMdHandler();

    CTPMdHandler(const CTPMdHandler&) = delete;
    CTPMdHandler& operator=(const CTPMdHandler&) = delete;

    bool Init();
    void Stop();
    void disableAutoLoginForSessionEnd();
    int ReqUserLogin(const std::string& user, const std::string& password);
    // Replaces the stored password (after a password change) so the automatic re-login
    // after a reconnection keeps working. Empty text is refused.
    bool setPassword(const std::string& password);
    // Gives the handler a market-data front when its own is empty and Init has not run.
    bool setFrontIfEmpty(const std::string& front);
    // Sends the login again with the stored credentials when the front is connected, the
    // handler is not logged in and a login is wanted (a refused one included). 0 when sent,
    // already logged in or one is in flight; -1 otherwise.
    int retryLogin();
    // Sends the ids not yet subscribed. An id counts as subscribed once the call took it and
    // until the broker refuses it, it is unsubscribed, or the session goes: a refused id is
    // sent again by the next Subscribe that names it.
    int Subscribe(const std::vector<std::string>& instrument_ids);
    int Unsubscribe(const std::vector<std::string>& instrument_ids);

    bool isConnected() const { return connected.load(); }
    bool isSubscribed(const std::string& instrument_id) const;
    bool isLoggedIn() const { return logged_in.load(); }

    // A copy of the handler's settings as they stand (credentials included: never log it).
    CTPProviderConfig configSnapshot() const;

    // The flow folder Init uses; empty in test mode. Exposed for diagnostics and tests.
    std::string flowDirectory() const;
    // Letters, digits, "_" and "-", at most the vendor user id field's capacity.
    static bool isSafeFlowUserId(const std::string& user_id);
    static std::string sanitizeFlowComponent(const std::string& text);
    // Whether a tick of this exchange field carries five levels: a blank field, or exactly
    // "SHFE" or "INE" from its first byte with trailing blanks allowed. exchange_id gets the
    // trimmed name (empty for a blank field).
    static bool fiveLevelExchange(const char* exchange_field, std::size_t size,
                                  std::string& exchange_id);

    // ---- vendor callbacks (library thread) ----
    void OnFrontConnected() override;
    void OnFrontDisconnected(int nReason) override;
    void OnHeartBeatWarning(int nTimeLapse) override;
    void OnRspUserLogin(CThostFtdcRspUserLoginField* pRspUserLogin,
                        CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override;
    void OnRspUserLogout(CThostFtdcUserLogoutField* pUserLogout, CThostFtdcRspInfoField* pRspInfo,
                         int nRequestID, bool bIsLast) override;
    void OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override;
    void OnRspSubMarketData(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                            CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                            bool bIsLast) override;
    void OnRspUnSubMarketData(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                              CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                              bool bIsLast) override;
    void OnRtnDepthMarketData(CThostFtdcDepthMarketDataField* pDepthMarketData) override;

    // ---- state read by the adapter ----
    std::atomic<bool> connected{false};
    std::atomic<bool> logged_in{false};
    // Log in at every front connection: set by a successful login. A refused login clears
    // neither this nor login_requested; a logout and the session's end do.
    std::atomic<bool> auto_login{false};
    std::atomic<bool> login_requested{false};
    // A login request is out on this connection and unanswered. Right after the front
    // connects, the connection callback and a manual login race; only the one that claims
    // this flag sends, since a duplicate login would be refused and reported to the client.
    std::atomic<bool> login_in_flight{false};
    std::atomic<int32_t> request_id{0};

    // ---- callback slots, installed and called under callback_mutex ----
    MarketDataCallback marketDataCallback;
    ConnectionCallback connectionCallback;
    ErrorCallback errorCallback;
    std::mutex callback_mutex;

  private:
    // One SubscribeMarketData call whose answers have not all come. The broker answers calls in
    // order: one answer per instrument (naming it), or one answer refusing the whole call.
    struct SubscribeBatch {
        std::vector<std::string> ids;
        std::size_t answered = 0;       // instrument answers so far
        std::set<std::string> refused;  // refused, also before the call returned
        bool dropped = false;           // the session went before the call returned
    };

    struct Credentials {
        std::string user_id;
        std::string password;
        std::string investor_id;
    };

    // True when the login request went out.
    bool DoLogin();
    bool claimLogin();
    bool IsErrorRspInfo(const CThostFtdcRspInfoField* pRspInfo);
    void recordMdBatch(std::unordered_map<int, MdRspBatchCount>& batches, int request, bool success,
                       bool failed, bool is_last, const char* kind);
    void logDepthBeyondLevel1(const CThostFtdcDepthMarketDataField& data);
    void notifyConnection();
    // The refused ids of one subscription answer, out of the subscribed set; under
    // subscription_mutex.
    std::vector<std::string> takeSubscribeAnswerLocked(
        const CThostFtdcSpecificInstrumentField* instrument, bool error, bool is_last);
    void dropSubscriptionsLocked();
    Credentials credentials() const;
    bool credentialsMode() const { return config.md_login_with_credentials; }
    bool credentialsPresent() const;
    bool productionMode() const;

    std::atomic<CThostFtdcMdApi*> md_api{nullptr};
    // user_id, password, investor_id and md_front may be written by a manual login, a password
    // change or connect while the library thread re-logs in: read and written only under
    // config_mutex. The other settings never change after construction.
    CTPProviderConfig config;
    mutable std::mutex config_mutex;

    std::set<std::string> subscribed_instruments;
    // Calls sent and not wholly answered, oldest first; under subscription_mutex.
    std::deque<std::shared_ptr<SubscribeBatch>> subscribe_in_flight;
    mutable std::mutex subscription_mutex;
    // Library thread only; Stop clears them after the API object is released.
    std::unordered_map<int, MdRspBatchCount> subscribe_batches;
    std::unordered_map<int, MdRspBatchCount> unsubscribe_batches;
    std::unordered_set<std::string> depth_logged_instruments;
};
