/*
 * Owns one CTP market data API object and keeps the state of its session: connection, login,
 * subscriptions and ticks. Init creates the object and starts the library's thread, which then
 * calls the On* methods; a front connection leads to a login if one is wanted, and only a
 * logged-in session accepts Subscribe and Unsubscribe. Flags shared between threads are read and
 * set without a lock, while config_mutex, subscription_mutex and callback_mutex guard the
 * changeable settings, the instrument set and the receivers. Subscriptions end with the session,
 * so the caller must subscribe again after each new login. Stop releases the object and resets the
 * state, after which Init may start afresh.
 */
#include "adapters/ctp/ctp_md_handler.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "adapters/ctp/ctp_protocol_converter.h"
#include "ctp_callback_guard.h"
#include "ctp_vendor_fields.h"
#include "infra/logger.h"
#include "ports/trading/text_parsers.h"

namespace {

using ctp_fields::copyField;
using ctp_fields::disconnectReasonText;
using ctp_fields::fieldText;

// The upper bound rules out the largest double, about 1.8e308, which the library sends for a
// missing price. NaN fails both comparisons and is ruled out too.
bool usablePrice(double price) { return price > 0.0 && price < 1e300; }

template <typename T>
void appendField(std::ostringstream& out, const char* label, const T& value) {
    out << label << value;
}

}  // namespace

CTPMdHandler::CTPMdHandler(const CTPProviderConfig& cfg) : config(cfg) {}

// Stop takes a lock and calls the library; an exception leaving a destructor would end the
// process, so it is swallowed here.
CTPMdHandler::~CTPMdHandler() {
    try {
        Stop();
    } catch (...) {
    }
}

bool CTPMdHandler::isSafeFlowUserId(const std::string& user_id) {
    return ctp_fields::isSafeFlowUserId(user_id);
}

std::string CTPMdHandler::sanitizeFlowComponent(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        // Ranges are spelled out because isalnum depends on the locale and could let other bytes
        // into a folder name.
        const bool ascii_alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (ascii_alnum) {
            out.push_back(static_cast<char>(c));
        } else if (!out.empty() && out.back() != '_') {
            out.push_back('_');
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

// Tells whether levels 2 to 5 of a tick are to be used. True with an empty exchange_id means the
// exchange is unknown; true with an id means SHFE or INE; false means one level only.
bool CTPMdHandler::fiveLevelExchange(const char* exchange_field, std::size_t size,
                                     std::string& exchange_id) {
    exchange_id.clear();
    // The field is a fixed array that may lack a terminator when full, so the length is bounded by
    // its size.
    const std::string raw(exchange_field, ::strnlen(exchange_field, size));
    const auto first = raw.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return true;  // blank: the exchange is not known, keep the depth
    // A cheap first test that spares most other exchanges the trimming on every tick. A longer
    // code such as SHFEX gets past it and is refused by the exact comparison below.
    if (raw.compare(0, 4, "SHFE") != 0 && raw.compare(0, 3, "INE") != 0) return false;
    const std::string trimmed = ports::trading::trimmedCtpField(raw.c_str(), raw.size());
    if (trimmed == "SHFE" || trimmed == "INE") {
        exchange_id = trimmed;
        return true;
    }
    return false;
}

// The market data setting wins when it is given; otherwise the general one applies.
bool CTPMdHandler::productionMode() const {
    return config.md_is_production_mode.has_value() ? *config.md_is_production_mode
                                                    : config.is_production_mode;
}

// Empty outside production mode. With flow path "flow" and user "u1" the result is "flow/md_u1/".
// Without a user, broker "b1" and front "f:1" give "flow/md_b1_f_1/", and with neither of them the
// name is md_anonymous. The user id goes in unchanged, so it must be checked first, as Init does.
std::string CTPMdHandler::flowDirectory() const {
    if (!productionMode()) return std::string();
    std::string base = config.flow_path;
    if (!base.empty() && base.back() != '/') base += "/";
    std::string user;
    std::string front;
    {
        // User and front can be changed by the login and front setters, so both are copied under
        // the lock. The methods here do not change the flow path or the broker ids, which are read
        // without it.
        std::lock_guard<std::mutex> lock(config_mutex);
        user = config.user_id;
        front = config.md_front;
    }
    std::string name = "md_";
    if (!user.empty()) {
        name += user;
    } else {
        const std::string broker = sanitizeFlowComponent(
            !config.md_broker_id.empty() ? config.md_broker_id : config.broker_id);
        name += broker;
        const std::string safe_front = sanitizeFlowComponent(front);
        if (!safe_front.empty()) {
            // The prefix "md_" is 3 characters long, so a longer name means a broker was added and
            // needs a separator before the front.
            if (name.size() > 3) name += "_";
            name += safe_front;
        }
        if (name == "md_") name += "anonymous";
    }
    return base + name + "/";
}

// Returns false only for a refused user id, a folder that cannot be made or an API that cannot be
// created. True means started, even if the front has not answered yet. The call blocks while it
// waits, and it relies on the library's thread to set connected.
bool CTPMdHandler::Init() {
    if (md_api.load() != nullptr) {
        LOG_WARN("MD API already initialized; Init ignored");
        return true;
    }
    const bool production = productionMode();
    std::string folder;
    if (production) {
        std::string user;
        {
            std::lock_guard<std::mutex> lock(config_mutex);
            user = config.user_id;
        }
        // The user id names a folder: refuse anything that could leave the flow path.
        if (!user.empty() && !isSafeFlowUserId(user)) {
            LOG_ERROR("Refusing unsafe user id for MD flow directory");
            return false;
        }
        folder = flowDirectory();
        // With an error_code a failure is reported instead of thrown, and a folder that already
        // exists is no error.
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            LOG_ERROR("Failed to create MD flow directory " + folder + ": " + ec.message());
            return false;
        }
    }

    CThostFtdcMdApi* api =
        CThostFtdcMdApi::CreateFtdcMdApi(folder.c_str(), false, false, production);
    if (api == nullptr) {
        LOG_ERROR("Failed to create MD API");
        return false;
    }
    LOG_INFO(std::string("MD API created in ") + (production ? "PRODUCTION" : "TEST") +
             " mode, flow=" + (folder.empty() ? std::string("(memory)") : folder));

    std::string front;
    {
        std::lock_guard<std::mutex> lock(config_mutex);
        front = config.md_front;
    }
    // Stored before the library starts: OnFrontConnected may run on the library's thread as soon
    // as Init is called there, and DoLogin takes the object from md_api. With a null in it, that
    // first login would fail.
    md_api.store(api);
    api->RegisterSpi(this);
    // The library's signature wants a non-const pointer. The text is a local copy, so no lock is
    // held during the call.
    api->RegisterFront(const_cast<char*>(front.c_str()));
    api->Init();
    LOG_INFO("MD API initialized, waiting for connection...");

    // Up to 10 s for the front; the connection goes on in the background after that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!connected.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!connected.load()) {
        LOG_WARN("Warning: Failed to connect MD within timeout, continuing in background...");
    }
    return true;
}

// Releases the API and forgets the session, but keeps the settings and credentials. The connection
// receiver is not told. Calling it again does no harm, and after a later Init a login must be
// requested anew because both login wishes are cleared.
void CTPMdHandler::Stop() {
    // The exchange hands the object to one caller only, so two calls of Stop cannot release it
    // twice.
    CThostFtdcMdApi* api = md_api.exchange(nullptr);
    if (api != nullptr) {
        api->RegisterSpi(nullptr);
        api->Release();  // no callback runs once this returns
    }
    connected = false;
    logged_in = false;
    auto_login = false;
    login_requested = false;
    login_in_flight = false;
    // The batch counts and the set of logged instruments are otherwise used only by library
    // callbacks, which have ended by now, so they need no lock.
    subscribe_batches.clear();
    unsubscribe_batches.clear();
    depth_logged_instruments.clear();
    std::lock_guard<std::mutex> lock(subscription_mutex);
    dropSubscriptionsLocked();
}

// Takes away the wish to log in, so that a reconnect after the session does not start a login. The
// present connection and login stay, and a new ReqUserLogin brings the wish back.
void CTPMdHandler::disableAutoLoginForSessionEnd() {
    auto_login = false;
    login_requested = false;
}

CTPProviderConfig CTPMdHandler::configSnapshot() const {
    std::lock_guard<std::mutex> lock(config_mutex);
    return config;
}

// Copies all three values under one lock, so a login never mixes the user of one change with the
// password of another.
CTPMdHandler::Credentials CTPMdHandler::credentials() const {
    std::lock_guard<std::mutex> lock(config_mutex);
    return Credentials{config.user_id, config.password, config.investor_id};
}

// Changes only the stored password; a session already logged in goes on, and the next login uses
// the new one.
bool CTPMdHandler::setPassword(const std::string& password) {
    if (password.empty()) return false;
    std::lock_guard<std::mutex> lock(config_mutex);
    config.password = password;
    return true;
}

// Refused once the API exists, because its front has been registered by then and a change here
// would have no effect. The result tells whether the front was taken.
bool CTPMdHandler::setFrontIfEmpty(const std::string& front) {
    if (front.empty() || md_api.load() != nullptr) return false;
    std::lock_guard<std::mutex> lock(config_mutex);
    if (!config.md_front.empty()) return false;
    config.md_front = front;
    return true;
}

// Records the wish to log in and sends the request at once if the front is connected. A return of
// 0 does not mean logged in: the login may be deferred, already under way or not sent, and the
// wish stays for the next connection or retryLogin. Only missing credentials give -1. New
// credentials are stored even when a session is already logged in, and then count from the next
// login.
int CTPMdHandler::ReqUserLogin(const std::string& user, const std::string& password) {
    const bool with_credentials = credentialsMode();
    if (with_credentials) {
        if (user.empty() || password.empty()) {
            LOG_WARN("Cannot login MD: user_id or password is empty");
            return -1;
        }
        std::lock_guard<std::mutex> lock(config_mutex);
        config.user_id = user;
        config.password = password;
        config.investor_id = user;
    }
    // Set before connected is read, while OnFrontConnected sets connected before it reads this
    // flag. If both run at once, at least one of them sees the other and sends the login, and
    // claimLogin keeps it to one.
    login_requested = true;
    if (logged_in.load()) {
        login_requested = false;
        LOG_INFO("MD already logged in");
        return 0;
    }
    const std::string mode = with_credentials ? user : std::string("broker_only");
    if (md_api.load() != nullptr && connected.load()) {
        if (!claimLogin()) {
            LOG_INFO("MD login already in flight, credentials=" + mode);
            return 0;
        }
        LOG_INFO("Manual MD login requested, credentials=" + mode);
        if (!DoLogin()) login_in_flight = false;
        return 0;
    }
    LOG_INFO("MD login deferred until the front connects, credentials=" + mode);
    return 0;
}

// Turns the flag from false to true for exactly one caller. The winner must clear it if DoLogin
// fails; otherwise the login answer, a disconnect or Stop does. A claim left standing would block
// later logins.
bool CTPMdHandler::claimLogin() {
    bool expected = false;
    return login_in_flight.compare_exchange_strong(expected, true);
}

// Call it only after winning claimLogin. True means the library took the request; the broker's
// answer comes later in OnRspUserLogin.
bool CTPMdHandler::DoLogin() {
    const bool with_credentials = credentialsMode();
    const Credentials creds = credentials();
    if (with_credentials && (creds.user_id.empty() || creds.password.empty())) {
        LOG_WARN("Cannot login MD: user_id or password is empty");
        return false;
    }
    CThostFtdcReqUserLoginField req;
    // Fields not filled below must be empty, for example user and password when only the broker id
    // is sent.
    std::memset(&req, 0, sizeof(req));
    copyField(req.BrokerID, !config.md_broker_id.empty() ? config.md_broker_id : config.broker_id);
    if (with_credentials) {
        copyField(req.UserID, creds.user_id);
        copyField(req.Password, creds.password);
    }
    const int id = ++request_id;
    CThostFtdcMdApi* api = md_api.load();
    const int ret = api != nullptr ? api->ReqUserLogin(&req, id) : -1;
    // The request has been handed over by now, so the password is wiped from the local struct
    // before it goes out of use.
    ctp_fields::wipeField(req.Password);
    LOG_INFO("MD Request login, broker=" + fieldText(req.BrokerID) + ", credentials=" +
             (with_credentials ? "user" : "broker_only") + ", ret: " + std::to_string(ret));
    return ret == 0;
}

// Returns 0 when a login was sent, is already under way or is not needed, and -1 when it cannot be
// sent now: no connection, no wish to log in, missing credentials or a refusal by the library.
// Callers may repeat it, since the claim keeps a second request from going out.
int CTPMdHandler::retryLogin() {
    if (md_api.load() == nullptr || !connected.load()) return -1;
    if (logged_in.load()) return 0;
    if (!auto_login.load() && !login_requested.load()) return -1;
    if (!credentialsPresent()) return -1;
    if (!claimLogin()) return 0;  // one is out already
    LOG_INFO("MD login tried again");
    if (DoLogin()) return 0;
    login_in_flight = false;
    return -1;
}

// Login by broker id alone needs no user or password, so it counts as present.
bool CTPMdHandler::credentialsPresent() const {
    if (!credentialsMode()) return true;
    const Credentials creds = credentials();
    return !creds.user_id.empty() && !creds.password.empty();
}

// Copies the receiver under the lock and calls it without, so the receiver may use methods that
// take callback_mutex. The flags are read at the moment of the call.
void CTPMdHandler::notifyConnection() {
    ConnectionCallback cb;
    {
        std::lock_guard<std::mutex> lock(callback_mutex);
        cb = connectionCallback;
    }
    if (cb) cb(connected.load(), logged_in.load());
}

void CTPMdHandler::OnFrontConnected() try {
    connected = true;
    LOG_INFO("=== MD Front Connected ===");
    // The receiver learns of the connection before any login is sent, so it first sees (true,
    // false), and (true, true) only after OnRspUserLogin. It may set credentials or log in from
    // inside this call; they are looked at afterwards, and the claim prevents a second request.
    notifyConnection();
    const bool present = credentialsPresent();
    if ((auto_login.load() || login_requested.load()) && present && !logged_in.load()) {
        if (!claimLogin()) {
            LOG_INFO("MD login already in flight");
        } else if (!DoLogin()) {
            login_in_flight = false;
        }
    } else if (!logged_in.load()) {
        LOG_INFO("MD connected; waiting for manual login credentials");
    }
} catch (...) {
    ctp_callback_guard::logCallbackException("MD ", "OnFrontConnected");
}

// Clears the session before telling the receiver, which therefore sees (false, false). auto_login
// is kept, so when the library connects again OnFrontConnected logs in without being asked.
void CTPMdHandler::OnFrontDisconnected(int nReason) try {
    connected = false;
    logged_in = false;
    // The answer to a login sent on the lost connection can no longer be counted on; a claim left
    // standing would block the login after the reconnect.
    login_in_flight = false;
    LOG_INFO("=== MD Front Disconnected, Reason: " + std::to_string(nReason) + " (" +
             disconnectReasonText(nReason) + ") ===");
    {
        std::lock_guard<std::mutex> lock(subscription_mutex);
        dropSubscriptionsLocked();
    }
    subscribe_batches.clear();
    unsubscribe_batches.clear();
    // Emptied so that each instrument's deeper levels are logged once more on the next connection.
    depth_logged_instruments.clear();
    notifyConnection();
} catch (...) {
    ctp_callback_guard::logCallbackException("MD ", "OnFrontDisconnected");
}

void CTPMdHandler::OnHeartBeatWarning(int nTimeLapse) try {
    LOG_WARN("=== MD Heartbeat Warning, TimeLapse: " + std::to_string(nTimeLapse) + " ===");
} catch (...) {
    ctp_callback_guard::logCallbackException("MD ", "OnHeartBeatWarning");
}

void CTPMdHandler::OnRspUserLogin(CThostFtdcRspUserLoginField* pRspUserLogin,
                                  CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                  bool /*bIsLast*/) try {
    if (pRspInfo != nullptr && pRspInfo->ErrorID != 0) {
        LOG_ERROR("=== MD Login Failed ===");
        LOG_ERROR("ErrorID: " + std::to_string(pRspInfo->ErrorID));
        LOG_ERROR("ErrorMsg: " + adapters::ctp::CTPProtocolConverter::gbkToUtf8(
                                     pRspInfo->ErrorMsg, sizeof(pRspInfo->ErrorMsg)));
        // The wish to log in stays: the next front connection and retryLogin try again, so
        // one refusal does not end market data (and trading with it) for the session.
        login_in_flight = false;
        // The error receiver runs with callback_mutex held, so emptying the slots waits until it
        // has returned. The receiver must not take this mutex itself, as it is not recursive.
        std::lock_guard<std::mutex> lock(callback_mutex);
        if (errorCallback) errorCallback(nRequestID, *pRspInfo, "MD Login", std::string());
        return;
    }
    // Set before the claim is dropped, so there is no moment with both flags false that would
    // invite a second login. A missing pRspInfo counts as success.
    logged_in = true;
    // From the first success on, reconnects log in by themselves until a logout, the session end
    // or Stop.
    auto_login = true;
    login_requested = false;
    login_in_flight = false;
    LOG_INFO("=== MD Login Success ===");
    if (pRspUserLogin != nullptr) {
        LOG_INFO("TradingDay: " + fieldText(pRspUserLogin->TradingDay));
        LOG_INFO("LoginTime: " + fieldText(pRspUserLogin->LoginTime));
        LOG_INFO("BrokerID: " + fieldText(pRspUserLogin->BrokerID));
        LOG_INFO("UserID: " + fieldText(pRspUserLogin->UserID));
        LOG_INFO("SystemName: " + fieldText(pRspUserLogin->SystemName));
        LOG_INFO("FrontID: " + std::to_string(pRspUserLogin->FrontID));
        LOG_INFO("SessionID: " + std::to_string(pRspUserLogin->SessionID));
        LOG_INFO("MaxOrderRef: " + fieldText(pRspUserLogin->MaxOrderRef));
    }
    notifyConnection();
} catch (...) {
    ctp_callback_guard::logCallbackException("MD ", "OnRspUserLogin");
}

// A refused logout changes nothing. After an accepted one both wishes are cleared, or the next
// reconnect would log in again; the front connection itself stays up.
void CTPMdHandler::OnRspUserLogout(CThostFtdcUserLogoutField* pUserLogout,
                                   CThostFtdcRspInfoField* pRspInfo, int /*nRequestID*/,
                                   bool /*bIsLast*/) try {
    if (IsErrorRspInfo(pRspInfo)) {
        LOG_ERROR("MD logout failed");
        return;
    }
    logged_in = false;
    auto_login = false;
    login_requested = false;
    LOG_INFO("=== MD Logout ===");
    if (pUserLogout != nullptr) {
        LOG_INFO("BrokerID: " + fieldText(pUserLogout->BrokerID));
        LOG_INFO("UserID: " + fieldText(pUserLogout->UserID));
    }
    {
        std::lock_guard<std::mutex> lock(subscription_mutex);
        dropSubscriptionsLocked();
    }
    notifyConnection();
} catch (...) {
    ctp_callback_guard::logCallbackException("MD ", "OnRspUserLogout");
}

// A missing struct or ErrorID 0 means no error. True guarantees that the pointer is not null, and
// callers rely on this when they pass it on. It also writes the log line, so call it once per
// answer.
bool CTPMdHandler::IsErrorRspInfo(const CThostFtdcRspInfoField* pRspInfo) {
    if (pRspInfo == nullptr || pRspInfo->ErrorID == 0) return false;
    LOG_ERROR("MD ErrorID: " + std::to_string(pRspInfo->ErrorID) + ", ErrorMsg: " +
              adapters::ctp::CTPProtocolConverter::gbkToUtf8(pRspInfo->ErrorMsg,
                                                             sizeof(pRspInfo->ErrorMsg)));
    return true;
}

void CTPMdHandler::OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                              bool /*bIsLast*/) try {
    if (!IsErrorRspInfo(pRspInfo)) return;
    LOG_ERROR("MD Request ID: " + std::to_string(nRequestID));
    std::lock_guard<std::mutex> lock(callback_mutex);
    if (errorCallback) errorCallback(nRequestID, *pRspInfo, "MD OnRspError", std::string());
} catch (...) {
    ctp_callback_guard::logCallbackException("MD ", "OnRspError");
}

// True from the moment the library takes the request, before the broker has answered; a refusal
// removes the instrument again.
bool CTPMdHandler::isSubscribed(const std::string& instrument_id) const {
    std::lock_guard<std::mutex> lock(subscription_mutex);
    return subscribed_instruments.count(instrument_id) != 0;
}

// Sends only ids that are new. With B already subscribed, {A, A, "", B} sends just A, and a list
// with nothing new returns 0 without a call. The lock is not held during the library call, so the
// batch records what happens meanwhile: refused ids and a lost session. Ids enter the set only
// after the library has returned 0.
int CTPMdHandler::Subscribe(const std::vector<std::string>& instrument_ids) {
    CThostFtdcMdApi* api = md_api.load();
    if (!logged_in.load() || api == nullptr || instrument_ids.empty()) return -1;
    auto batch = std::make_shared<SubscribeBatch>();
    std::vector<std::string>& fresh = batch->ids;
    {
        std::lock_guard<std::mutex> lock(subscription_mutex);
        for (const auto& id : instrument_ids) {
            if (id.empty() || subscribed_instruments.count(id) != 0) continue;
            bool taken = false;
            for (const auto& f : fresh) {
                if (f == id) {
                    taken = true;
                    break;
                }
            }
            if (!taken) fresh.push_back(id);
        }
        // In flight before the call: its answers may come before the call returns.
        if (!fresh.empty()) subscribe_in_flight.push_back(batch);
    }
    if (fresh.empty()) {
        LOG_DEBUG("Subscribe skipped: all instruments already subscribed");
        return 0;
    }
    // The library takes non-const pointers, so they point into this copy. It must not change or go
    // out of scope before the call returns.
    std::vector<std::string> sent = fresh;
    std::vector<char*> ptrs;
    ptrs.reserve(sent.size());
    for (auto& id : sent) ptrs.push_back(id.data());
    const int ret = api->SubscribeMarketData(ptrs.data(), static_cast<int>(ptrs.size()));
    std::lock_guard<std::mutex> lock(subscription_mutex);
    if (ret != 0) {
        // No answer will come for a rejected call. Left in the queue, this batch would be charged
        // with the answers meant for the next one.
        for (auto it = subscribe_in_flight.begin(); it != subscribe_in_flight.end(); ++it) {
            if (*it == batch) {
                subscribe_in_flight.erase(it);
                break;
            }
        }
        LOG_WARN("MD subscribe rejected: count=" + std::to_string(fresh.size()) +
                 ", ret=" + std::to_string(ret));
        return ret;
    }
    // A refusal that came before the return, and a session gone meanwhile, leave the set.
    if (batch->dropped) return 0;
    for (const auto& id : fresh) {
        if (batch->refused.count(id) != 0) continue;
        subscribed_instruments.insert(id);
        LOG_DEBUG("Subscribing: " + id);
    }
    return 0;
}

// The caller must hold subscription_mutex. Subscribe may still hold one of these batches, waiting
// to add its ids; the dropped mark tells it not to, or instruments of a dead session would count
// as subscribed.
void CTPMdHandler::dropSubscriptionsLocked() {
    subscribed_instruments.clear();
    for (const auto& batch : subscribe_in_flight) batch->dropped = true;
    subscribe_in_flight.clear();
}

// Credits one answer to the oldest batch in flight, as answers are taken to come in the order of
// the calls, and returns the ids it refuses. The caller must hold subscription_mutex.
std::vector<std::string> CTPMdHandler::takeSubscribeAnswerLocked(
    const CThostFtdcSpecificInstrumentField* instrument, bool error, bool is_last) {
    std::vector<std::string> refused;
    const std::shared_ptr<SubscribeBatch> front =
        subscribe_in_flight.empty() ? nullptr : subscribe_in_flight.front();
    if (instrument != nullptr) {
        if (front) ++front->answered;
        if (error) refused.push_back(fieldText(instrument->InstrumentID));
    } else if (error && front) {
        // The whole call refused: every id of it not answered yet.
        for (std::size_t i = front->answered; i < front->ids.size(); ++i) {
            refused.push_back(front->ids[i]);
        }
        front->answered = front->ids.size();
    }
    for (const auto& id : refused) {
        subscribed_instruments.erase(id);
        // Subscribe may not have added the id yet, in which case erasing it had no effect. The
        // mark in the batch keeps Subscribe from adding it afterwards.
        for (const auto& batch : subscribe_in_flight) {
            if (std::find(batch->ids.begin(), batch->ids.end(), id) != batch->ids.end()) {
                batch->refused.insert(id);
            }
        }
    }
    if (is_last && front) subscribe_in_flight.pop_front();
    return refused;
}

// Sends the ids as given, with no check that they are subscribed. They leave the set once the
// library has taken the call, without waiting for the answer; if it returns an error, the set
// stays as it was.
int CTPMdHandler::Unsubscribe(const std::vector<std::string>& instrument_ids) {
    CThostFtdcMdApi* api = md_api.load();
    if (!logged_in.load() || api == nullptr || instrument_ids.empty()) return -1;
    std::vector<std::string> ids = instrument_ids;
    std::vector<char*> ptrs;
    ptrs.reserve(ids.size());
    for (auto& id : ids) ptrs.push_back(id.data());
    const int ret = api->UnSubscribeMarketData(ptrs.data(), static_cast<int>(ptrs.size()));
    if (ret != 0) {
        LOG_WARN("MD unsubscribe rejected: count=" + std::to_string(ids.size()) +
                 ", ret=" + std::to_string(ret));
        return ret;
    }
    std::lock_guard<std::mutex> lock(subscription_mutex);
    for (const auto& id : instrument_ids) {
        subscribed_instruments.erase(id);
        LOG_DEBUG("Unsubscribing: " + id);
    }
    return 0;
}

// Settles the answer under subscription_mutex and lets go of it before taking callback_mutex, so
// an error receiver may call isSubscribed or Subscribe without blocking itself.
void CTPMdHandler::OnRspSubMarketData(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                                      CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                      bool bIsLast) try {
    const bool error = IsErrorRspInfo(pRspInfo);
    std::vector<std::string> refused;
    {
        std::lock_guard<std::mutex> lock(subscription_mutex);
        refused = takeSubscribeAnswerLocked(pSpecificInstrument, error, bIsLast);
    }
    if (error) {
        for (const auto& id : refused) LOG_ERROR("Failed to subscribe: " + id);
        // One report per refused instrument, so the gateway learns which ticks will not come.
        if (refused.empty()) refused.emplace_back();
        std::lock_guard<std::mutex> lock(callback_mutex);
        for (const auto& id : refused) {
            if (errorCallback) errorCallback(nRequestID, *pRspInfo, "Subscribe", id);
        }
    } else if (pSpecificInstrument != nullptr) {
        LOG_DEBUG("Successfully subscribed: " + fieldText(pSpecificInstrument->InstrumentID));
    }
    // A refusal of the whole call counts as one failure here, however many ids it covers.
    recordMdBatch(subscribe_batches, nRequestID, pSpecificInstrument != nullptr && !error, error,
                  bIsLast, "subscribe");
} catch (...) {
    ctp_callback_guard::logCallbackException("MD ", "OnRspSubMarketData");
}

// Only logs and counts: the instruments left the set in Unsubscribe already, and the error
// receiver is not called.
void CTPMdHandler::OnRspUnSubMarketData(CThostFtdcSpecificInstrumentField* pSpecificInstrument,
                                        CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                        bool bIsLast) try {
    const bool error = IsErrorRspInfo(pRspInfo);
    if (error) {
        if (pSpecificInstrument != nullptr) {
            LOG_ERROR("Failed to unsubscribe: " + fieldText(pSpecificInstrument->InstrumentID));
        }
    } else if (pSpecificInstrument != nullptr) {
        LOG_DEBUG("Successfully unsubscribed: " + fieldText(pSpecificInstrument->InstrumentID));
    }
    recordMdBatch(unsubscribe_batches, nRequestID, pSpecificInstrument != nullptr && !error, error,
                  bIsLast, "unsubscribe");
} catch (...) {
    ctp_callback_guard::logCallbackException("MD ", "OnRspUnSubMarketData");
}

// Adds up the answers to one request and logs a single line at the last one: two successes and a
// final failure give a warning with success=2, failed=1. An answer with neither an instrument nor
// an error is not counted, and a request with nothing counted logs nothing.
void CTPMdHandler::recordMdBatch(std::unordered_map<int, MdRspBatchCount>& batches, int request,
                                 bool success, bool failed, bool is_last, const char* kind) {
    MdRspBatchCount& entry = batches[request];
    if (success) {
        ++entry.success;
    } else if (failed) {
        ++entry.failed;
    }
    if (!is_last) return;
    // Copied because erasing the element leaves the reference invalid.
    const MdRspBatchCount counts = entry;
    batches.erase(request);
    if (counts.failed >= 1) {
        LOG_WARN(std::string("MD ") + kind + " result: request_id=" + std::to_string(request) +
                 ", success=" + std::to_string(counts.success) +
                 ", failed=" + std::to_string(counts.failed));
    } else if (counts.success >= 1) {
        LOG_INFO(std::string("MD ") + kind + " result: request_id=" + std::to_string(request) +
                 ", success=" + std::to_string(counts.success) + ", failed=0");
    }
}

// Handles one tick on the library's thread: log lines first, then the receiver. The struct belongs
// to the library and is passed on by reference, so a receiver that needs it after returning must
// copy it.
void CTPMdHandler::OnRtnDepthMarketData(CThostFtdcDepthMarketDataField* pDepthMarketData) try {
    if (pDepthMarketData == nullptr) return;
    const CThostFtdcDepthMarketDataField& d = *pDepthMarketData;
    // Texts are built only for lines that are written: this runs for every tick.
    const bool combination =
        std::memchr(d.InstrumentID, '&', ::strnlen(d.InstrumentID, sizeof(d.InstrumentID))) !=
        nullptr;
    // Asked once per tick, so the long line is not put together when debug logging is off.
    // Combination ticks, recognised by an ampersand in the instrument id, are logged at INFO
    // regardless.
    const bool debug = Logger::instance().enabled(LogLevel::DEBUG);
    std::string instrument;
    std::string update_time;
    if (debug || combination) {
        instrument = fieldText(d.InstrumentID);
        update_time = fieldText(d.UpdateTime) + "." + std::to_string(d.UpdateMillisec);
    }
    if (debug) {
        std::ostringstream out;
        out << "MarketData";
        appendField(out, " ExchangeID=", fieldText(d.ExchangeID));
        appendField(out, " InstrumentID=", instrument);
        appendField(out, " UpdateTime=", update_time);
        appendField(out, " LastPrice=", d.LastPrice);
        appendField(out, " Volume=", d.Volume);
        appendField(out, " Turnover=", d.Turnover);
        appendField(out, " OpenInterest=", d.OpenInterest);
        appendField(out, " BidPrice1=", d.BidPrice1);
        appendField(out, " BidVolume1=", d.BidVolume1);
        appendField(out, " AskPrice1=", d.AskPrice1);
        appendField(out, " AskVolume1=", d.AskVolume1);
        appendField(out, " UpperLimit=", d.UpperLimitPrice);
        appendField(out, " LowerLimit=", d.LowerLimitPrice);
        appendField(out, " OpenPrice=", d.OpenPrice);
        appendField(out, " PreSettlementPrice=", d.PreSettlementPrice);
        appendField(out, " PreClosePrice=", d.PreClosePrice);
        LOG_DEBUG(out.str());
    }
    if (combination) {
        std::ostringstream out;
        out << "CombinationMarketData";
        appendField(out, " InstrumentID=", instrument);
        appendField(out, " UpdateTime=", update_time);
        appendField(out, " LastPrice=", d.LastPrice);
        appendField(out, " Volume=", d.Volume);
        appendField(out, " BidPrice1=", d.BidPrice1);
        appendField(out, " BidVolume1=", d.BidVolume1);
        appendField(out, " AskPrice1=", d.AskPrice1);
        appendField(out, " AskVolume1=", d.AskVolume1);
        LOG_INFO(out.str());
    }
    logDepthBeyondLevel1(d);
    // Held while the receiver runs, so that the slot cannot be emptied under it. A slow receiver
    // holds up the ticks behind it.
    std::lock_guard<std::mutex> lock(callback_mutex);
    if (marketDataCallback) marketDataCallback(d);
} catch (...) {
    ctp_callback_guard::logCallbackException("MD ", "OnRtnDepthMarketData");
}

// Writes the levels 2 to 5 of an instrument once per connection, for the exchanges
// fiveLevelExchange accepts and for a blank one.
void CTPMdHandler::logDepthBeyondLevel1(const CThostFtdcDepthMarketDataField& d) {
    std::string exchange;
    if (!fiveLevelExchange(d.ExchangeID, sizeof(d.ExchangeID), exchange)) return;
    const double deeper[] = {d.BidPrice2, d.AskPrice2, d.BidPrice3, d.AskPrice3,
                             d.BidPrice4, d.AskPrice4, d.BidPrice5, d.AskPrice5};
    bool any = false;
    // One usable price on either side of any deeper level is enough; volumes are not looked at.
    for (double p : deeper) any = any || usablePrice(p);
    if (!any) return;
    const std::string instrument = fieldText(d.InstrumentID);
    // Marked only after a usable price was found, so an instrument whose first ticks have empty
    // deeper levels is still logged when they fill. insert reports false for one already logged.
    if (!depth_logged_instruments.insert(instrument).second) return;
    std::ostringstream out;
    out << "DepthBeyondLevel1";
    appendField(out, " ExchangeID=", fieldText(d.ExchangeID));
    appendField(out, " InstrumentID=", instrument);
    appendField(out,
                " UpdateTime=", fieldText(d.UpdateTime) + "." + std::to_string(d.UpdateMillisec));
    appendField(out, " BidPrice2=", d.BidPrice2);
    appendField(out, " BidVolume2=", d.BidVolume2);
    appendField(out, " AskPrice2=", d.AskPrice2);
    appendField(out, " AskVolume2=", d.AskVolume2);
    appendField(out, " BidPrice3=", d.BidPrice3);
    appendField(out, " BidVolume3=", d.BidVolume3);
    appendField(out, " AskPrice3=", d.AskPrice3);
    appendField(out, " AskVolume3=", d.AskVolume3);
    appendField(out, " BidPrice4=", d.BidPrice4);
    appendField(out, " BidVolume4=", d.BidVolume4);
    appendField(out, " AskPrice4=", d.AskPrice4);
    appendField(out, " AskVolume4=", d.AskVolume4);
    appendField(out, " BidPrice5=", d.BidPrice5);
    appendField(out, " BidVolume5=", d.BidVolume5);
    appendField(out, " AskPrice5=", d.AskPrice5);
    appendField(out, " AskVolume5=", d.AskVolume5);
    LOG_INFO(out.str());
}
