// Trader handler: construction, Init and Stop, the data-collect probe, the connection and
// login chain, logout, password change and settlement confirmation.

#include "adapters/ctp/ctp_trader_handler.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "ctp_callback_guard.h"
#include "ctp_trader_handler_internal.h"
#include "infra/logger.h"

using namespace trader_handler_detail;

namespace {

// Leading blanks and a sign allowed, stops at the first non-digit, no digits give 0.
int32_t parseOrderRef(const char* text, std::size_t max_len) {
    // Each read tests the index against max_len first, so a fixed-size field that is full and has
    // no terminator is not overrun. Text of blanks alone falls through the steps below and gives
    // 0.
    std::size_t i = 0;
    while (i < max_len && text[i] != '\0' && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    // One sign is consumed at most: "+-5" stops at the second sign and gives 0.
    if (i < max_len && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Wider than the result on purpose of the arithmetic: before each step value is at most
    // INT32_MAX, so value * 10 + 9 stays far inside long long and cannot overflow before the range
    // test sees it.
    long long value = 0;
    while (i < max_len && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i] - '0');
        if (value > INT32_MAX) {
            // One past INT32_MAX is the single overflow value that works for both signs.
            // "99999999999" passes the limit at its tenth digit, is set to 2147483648 and is then
            // clamped to 2147483647; with a minus sign it becomes -2147483648, which is exactly
            // INT32_MIN.
            value = static_cast<long long>(INT32_MAX) + 1;
            break;
        }
        ++i;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace

// An empty name becomes "main-td", and log_prefix and is_primary are derived from the resolved
// instance_name, not from the argument. Members are initialized in declaration order, so
// instance_name has to be declared before those two in the class. Any name other than "query-td"
// makes the handler primary.
CTPTraderHandler::CTPTraderHandler(const CTPProviderConfig& cfg, const std::string& name)
    : config(cfg),
      instance_name(name.empty() ? std::string("main-td") : name),
      log_prefix("[" + instance_name + "] "),
      is_primary(instance_name != "query-td") {}

// May follow an explicit Stop: the second run finds a null API pointer, releases nothing and just
// writes the flags and log lines again.
CTPTraderHandler::~CTPTraderHandler() { Stop(); }

// ---------------------------------------------------------------------------------------------
// Init and Stop

void CTPTraderHandler::exchangeCallbacks(CallbackSlots& slots) {
    // The response handlers here hold this same mutex while they invoke a callback, so the
    // exchange waits for a running callback and a handler never sees a half-replaced set. For the
    // same reason it must not be called from inside such a callback, which would block on itself.
    // The previous set goes back to the caller in slots, so old callbacks are destroyed outside
    // the lock. Swapping twice with the same slots restores the first state.
    std::lock_guard<std::mutex> lock(callback_mutex);
    std::swap(orderCallback, slots.order);
    std::swap(tradeCallback, slots.trade);
    std::swap(positionCallback, slots.position);
    std::swap(accountCallback, slots.account);
    std::swap(execOrderCallback, slots.exec_order);
    std::swap(instrumentStatusCallback, slots.instrument_status);
    std::swap(positionDetailCallback, slots.position_detail);
    std::swap(positionCombineCallback, slots.position_combine);
    std::swap(investorCallback, slots.investor);
    std::swap(instrumentCallback, slots.instrument);
    std::swap(settlementInfoConfirmCallback, slots.settlement_info_confirm);
    std::swap(settlementInfoCallback, slots.settlement_info);
    std::swap(passwordUpdateCallback, slots.password_update);
    std::swap(exchangeCallback, slots.exchange);
    std::swap(productCallback, slots.product);
    std::swap(brokerTradingParamsCallback, slots.broker_trading_params);
    std::swap(contractBankCallback, slots.contract_bank);
    std::swap(signedBankAccountCallback, slots.signed_bank_account);
    std::swap(commissionRateCallback, slots.commission_rate);
    std::swap(optionCommissionRateCallback, slots.option_commission_rate);
    std::swap(marginRateCallback, slots.margin_rate);
    std::swap(optionTradeCostCallback, slots.option_trade_cost);
    std::swap(connectionCallback, slots.connection);
    std::swap(errorCallback, slots.error);
    std::swap(orderActionErrorCallback, slots.order_action_error);
    std::swap(execOrderErrorCallback, slots.exec_order_error);
    std::swap(bankBusinessCallback, slots.bank_business);
    std::swap(transferSerialCallback, slots.transfer_serial);
}

bool CTPTraderHandler::Init() {
    // Stays empty outside production mode, so the API is then created with an empty flow path and
    // no directory is made.
    std::string flow_dir;
    if (config.is_production_mode) {
        const std::string user = userId();
        // The user id becomes part of a directory name, so an id the check refuses ends Init
        // before anything is created. An empty id passes, because the user may first become known
        // at a manual login; the directory name is then "td_" plus the suffix.
        if (!user.empty() && !ctp_fields::isSafeFlowUserId(user)) {
            LOG_ERROR(log_prefix + "Refusing unsafe user id for trader flow directory");
            return false;
        }
        flow_dir = config.flow_path;
        if (!flow_dir.empty() && flow_dir.back() != '/') flow_dir += "/";
        // With flow path "flow", user "1001" and an empty suffix this gives "flow/td_1001/". The
        // id keeps the flow files of different users apart, and the suffix can separate handlers
        // that share one user.
        flow_dir += "td_" + user + config.flow_suffix + "/";
        std::error_code ec;
        // The trailing slash is for the API's path argument; the directory itself is created from
        // the path without it.
        std::string without_slash = flow_dir.substr(0, flow_dir.size() - 1);
        std::filesystem::create_directories(without_slash, ec);
        // The error code decides, not the return value: create_directories returns false without
        // an error when the directory already exists, which is the normal case on a restart.
        if (ec) {
            LOG_ERROR(log_prefix + "Failed to create trader flow directory " + flow_dir + ": " +
                      ec.message());
            return false;
        }
    }

    CThostFtdcTraderApi* api =
        CThostFtdcTraderApi::CreateFtdcTraderApi(flow_dir.c_str(), config.is_production_mode);
    if (api == nullptr) {
        LOG_ERROR(log_prefix + "Failed to create trader API");
        return false;
    }
    // Published before the connection is started below, because OnFrontConnected can run on the
    // API's own thread as soon as that happens, and ReqUserLogin refuses to work while this
    // pointer is null.
    trader_api.store(api);
    LOG_INFO(log_prefix + "Trader API created in " +
             (config.is_production_mode ? "PRODUCTION" : "TEST") + " mode");

    // Diagnostic only: it returns nothing, and its failures are logged without affecting the
    // result of Init.
    runDataCollectProbe();

    // The callback object and the topic subscriptions have to be registered before api->Init(),
    // which starts the connection; CTP takes the resume modes into account when the session is set
    // up.
    api->RegisterSpi(this);
    if (config.subscribe_public_topic) api->SubscribePublicTopic(THOST_TERT_RESTART);
    if (config.subscribe_private_topic) {
        api->SubscribePrivateTopic(THOST_TERT_QUICK);
        api->SubscribePrivateTopic(THOST_TERT_RESUME);
    }
    // RegisterFront takes a non-const char*, so the address is copied into a writable buffer with
    // its own terminator.
    std::vector<char> front(config.td_front.begin(), config.td_front.end());
    front.push_back('\0');
    api->RegisterFront(front.data());
    // Starts the API's worker thread and returns at once. A true result from this method therefore
    // means that connecting has begun, not that the front was reached; that news comes through
    // OnFrontConnected.
    api->Init();

    LOG_INFO(log_prefix + "Trader API initialized, waiting for connection...");
    LOG_INFO(log_prefix + "Manual login mode: please login via web interface");
    return true;
}

void CTPTraderHandler::Stop() {
    // Reads the flags at the moment of the call, so the same helper shows the state before and
    // after the shutdown.
    auto state = [this](const char* api_text) {
        return std::string("api=") + api_text + ", connected=" + boolText(connected.load()) +
               ", authenticated=" + boolText(authenticated.load()) +
               ", logged_in=" + boolText(logged_in.load()) +
               ", settlement_confirmed=" + boolText(settlement_confirmed.load());
    };
    LOG_INFO(log_prefix + "Stop called: " + state(trader_api.load() ? "present" : "null"));

    // New requests see no API object from here on.
    CThostFtdcTraderApi* api = trader_api.exchange(nullptr);
    // The exchange above hands the pointer to one caller only, so Release runs once even if Stop
    // is called again or from two threads. The order matters: pointer cleared, callbacks detached,
    // readers drained, object released. Releasing before the drain would pull the object from
    // under a thread that loaded it under the shared lock, as tradingDay() does.
    if (api != nullptr) {
        // Detaching waits for a running callback, which may itself send a request.
        api->RegisterSpi(nullptr);
        // Requests of other threads that still hold the object finish before it goes.
        { std::unique_lock<std::shared_mutex> drain(api_mutex); }
        api->Release();
    }
    // The flags are cleared even when there was no API object. With auto_login off, a later
    // connection waits for a manual login. No connection callback is fired from here, so the
    // caller of Stop has to report the change itself if somebody needs it.
    connected.store(false);
    authenticated.store(false);
    logged_in.store(false);
    settlement_confirmed.store(false);
    auto_login.store(false);

    LOG_INFO(log_prefix + "Stop completed: " + state(trader_api.load() ? "present" : "null"));
}

void CTPTraderHandler::runDataCollectProbe() {
    char exe[1024];
    // readlink writes no terminator, so one byte of the buffer is held back for the one added
    // below. Where /proc is not available the call fails and the probe ends with a warning.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        LOG_WARN(log_prefix + "MacDataCollect probe: cannot resolve executable path");
        return;
    }
    exe[n] = '\0';
    std::string folder(exe);
    const auto slash = folder.rfind('/');
    // Keeps the trailing slash: "/opt/app/server" gives "/opt/app/", to which the framework name
    // is appended directly.
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
    const std::string framework = folder + "MacDataCollect.framework";

    std::string library;
    std::error_code ec;
    // The versioned path is tried first and the first one that exists wins. The error_code
    // overload makes an unreadable path count as not found instead of throwing out of Init.
    for (const std::string& candidate :
         {framework + "/Versions/A/MacDataCollect", framework + "/MacDataCollect"}) {
        if (std::filesystem::exists(candidate, ec)) {
            library = candidate;
            break;
        }
    }
    if (library.empty()) {
        LOG_WARN(log_prefix + "MacDataCollect probe: framework not found under " + framework);
        return;
    }

    // RTLD_NOW makes unresolved symbols fail here, where it is handled, and not at the first call
    // into the library. RTLD_LOCAL keeps the library's symbols out of the lookup of libraries
    // loaded later.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror may return null, and building a string from a null pointer is undefined, hence
        // the fallback to empty text.
        const char* err = ::dlerror();
        LOG_WARN(log_prefix + "MacDataCollect probe: dlopen failed: " + (err ? err : ""));
        return;
    }

    using VersionFn = const char* (*)();
    using SystemInfoFn = int (*)(char*, int&);
    // dlsym looks up exact symbol names, so the C++ mangled name is tried first and the plain C
    // name second. The mangled forms encode the parameters, none here and (char*, int&) for the
    // system info function, and the function pointer types above must stay in line with them.
    void* version_sym = ::dlsym(handle, "_Z28CTP_GetDataCollectApiVersionv");
    if (version_sym == nullptr) version_sym = ::dlsym(handle, "CTP_GetDataCollectApiVersion");
    void* info_sym = ::dlsym(handle, "_Z28CTP_GetSystemInfoUnAesEncodePcRi");
    if (info_sym == nullptr) info_sym = ::dlsym(handle, "CTP_GetSystemInfoUnAesEncode");

    if (version_sym != nullptr) {
        const char* version = reinterpret_cast<VersionFn>(version_sym)();
        // Copied into a string of our own, with a placeholder for null, since the returned text
        // belongs to the library that is unloaded at the end.
        const std::string text = version ? version : "(null)";
        LOG_INFO(log_prefix + "MacDataCollect version: " + text);
        // A library kind that does not match the configured mode is only reported; Init carries
        // on. A null version skips both tests, so the placeholder text is never examined.
        if (version && text.find("tst") != std::string::npos && config.is_production_mode) {
            LOG_WARN(log_prefix +
                     "MacDataCollect is EVALUATION (tst) but is_production_mode=true; "
                     "simulation/production front needs the production (pro) collect library");
        }
        if (version && text.find("pro") != std::string::npos && !config.is_production_mode) {
            LOG_WARN(log_prefix +
                     "MacDataCollect is PRODUCTION (pro) but is_production_mode=false; "
                     "evaluation front needs the evaluation (tst) collect library");
        }
    } else {
        LOG_WARN(log_prefix + "MacDataCollect probe: CTP_GetDataCollectApiVersion not found");
    }

    if (info_sym != nullptr) {
        char buffer[344];
        // Zeroed before the call so that no stack remains are in it if the library fills only
        // part. The collected content itself is not logged, just the return code and the length.
        std::memset(buffer, 0, sizeof(buffer));
        int length = 0;
        const int code = reinterpret_cast<SystemInfoFn>(info_sym)(buffer, length);
        LOG_INFO(log_prefix + "MacDataCollect CTP_GetSystemInfoUnAesEncode code=" + num(code) +
                 " len=" + num(length));
        if (code != 0) {
            static const char* const kFields[] = {" terminalType", " collectTime",   " ip",
                                                  " mac",          " deviceName",    " osVersion",
                                                  " diskSN",       " deviceSN/cpuSN"};
            std::string missing = "MacDataCollect missing fields:";
            // The return code is a bit mask in which bit n stands for kFields[n]. Code 5 has bits
            // 0 and 2 set and logs " terminalType ip" after the heading. The names carry their own
            // leading blank, so they can be appended without a separator.
            for (int bit = 0; bit < 8; ++bit) {
                if (code & (1 << bit)) missing += kFields[bit];
            }
            LOG_WARN(log_prefix + missing);
        }
    } else {
        LOG_WARN(log_prefix + "MacDataCollect probe: CTP_GetSystemInfoUnAesEncode not found");
    }
    ::dlclose(handle);
}

// ---------------------------------------------------------------------------------------------
// State reads

std::string CTPTraderHandler::tradingDay() const {
    // Once logged in, the trader API's own day: the login's until the front moves it under the
    // live session (a night session opens the next trading day without a new login).
    // Within one login the day only moves on: the newest one read is kept, and is what a read
    // while the front is away answers.
    std::string live;
    if (logged_in.load()) {
        // The shared lock keeps the API object alive during the read: Stop clears the pointer and
        // then takes this mutex exclusively before Release. So the load below yields either null
        // or an object that lasts until this lock is dropped.
        std::shared_lock<std::shared_mutex> lock(api_mutex);
        CThostFtdcTraderApi* api = trader_api.load();
        const char* day = api != nullptr ? api->GetTradingDay() : nullptr;
        // The text belongs to the API, so it is copied while the lock is still held, at most 8
        // characters of it.
        if (day != nullptr) live.assign(day, ::strnlen(day, 8));
    }
    std::lock_guard<std::mutex> lock(state_mutex);
    // Days are YYYYMMDD text of equal length, so string order is date order, and an empty stored
    // day is smaller than a full one. A blank or shorter live value is ignored. A read that raced
    // with a newer one cannot move the day back; only OnRspUserLogin sets it unconditionally. The
    // method takes state_mutex itself, so callers must not hold it.
    if (live.size() == 8 && live > trading_day) trading_day = live;
    return trading_day;
}

bool CTPTraderHandler::isSettlementConfirmed() const {
    // The flag alone is not enough: it says that some day was confirmed, and the comparison below
    // ties it to the current one. A confirmation given on Monday stops counting once the day moves
    // to Tuesday, although the flag is still set.
    if (!settlement_confirmed.load()) return false;
    std::string confirmed;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        // Copied so that the lock is released before tradingDay() runs, which takes the same
        // non-recursive mutex.
        confirmed = confirmed_day;
    }
    // An empty confirmed_day comes from a confirmation noted while the trading day was still
    // unknown; it counts for as long as the flag stays up.
    return confirmed.empty() || confirmed == tradingDay();
}

// A confirmation of `day` is the current day's only when it names it; "" stands for today's.
bool CTPTraderHandler::noteSettlementConfirmedFor(const std::string& day) {
    const std::string current = tradingDay();
    const std::string confirmed = day.empty() ? current : day;
    // A confirmation for another day changes nothing, neither the flag nor the stored day. While
    // the current day is unknown there is nothing to compare with, and the confirmation is
    // accepted.
    if (!current.empty() && confirmed != current) return false;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        // The day is stored before the flag is raised. In the opposite order a reader could see
        // the flag together with the day of an earlier confirmation.
        confirmed_day = confirmed;
    }
    settlement_confirmed.store(true);
    return true;
}

std::string CTPTraderHandler::userId() const {
    // Returned as a copy made under the lock, because ReqUserLogin can replace the string from
    // another thread at any moment.
    std::lock_guard<std::mutex> lock(state_mutex);
    return config.user_id;
}

std::string CTPTraderHandler::investorId() const {
    std::lock_guard<std::mutex> lock(state_mutex);
    return config.investor_id;
}

// The broker's answer shows no confirmation of the current trading day: one given for an
// earlier day (the day moved under the live session) no longer makes the trader ready.
void CTPTraderHandler::dropSettlementConfirmationLocked() {
    // The caller must hold callback_mutex, since the connection callback is invoked below. The
    // exchange lets just the call that turns the flag off log and notify; further answers without
    // a confirmation are silent.
    if (!settlement_confirmed.exchange(false)) return;
    LOG_INFO(log_prefix + "Settlement not confirmed for trading day " + tradingDay() +
             "; trader is no longer READY");
    fireConnectionLocked();
}

void CTPTraderHandler::fireConnectionLocked() {
    // Runs the callback with callback_mutex held by the caller. The third value is the day-checked
    // result, not the raw flag. Computing it takes api_mutex and state_mutex in turn, so callers
    // must hold neither; the order is callback_mutex first, then the others.
    if (connectionCallback) {
        connectionCallback(connected.load(), logged_in.load(), isSettlementConfirmed());
    }
}

// ---------------------------------------------------------------------------------------------
// Connection and login chain

std::string CTPTraderHandler::maskSecretForLog(const std::string& secret) {
    if (secret.empty()) return std::string();
    // "abc" becomes "*** (len=3)". An empty secret gives empty text, so a missing setting can be
    // told from a set one in the log.
    return std::string(secret.size(), '*') + " (len=" + num(secret.size()) + ")";
}

bool CTPTraderHandler::IsErrorRspInfo(const CThostFtdcRspInfoField* pRspInfo) {
    // A null pointer and ErrorID 0 both mean success. After a true result callers may dereference
    // pRspInfo without another check. The error is logged as a side effect, so handlers call this
    // once per answer and keep the result if they need it again.
    if (pRspInfo == nullptr || pRspInfo->ErrorID == 0) return false;
    LOG_ERROR(log_prefix + "ErrorID: " + num(pRspInfo->ErrorID) +
              ", ErrorMsg: " + fieldUtf8(pRspInfo->ErrorMsg));
    return true;
}

int CTPTraderHandler::authenticateOrLogin() {
    // Authentication is needed once per connection: the flag is cleared when the front
    // disconnects, so a second login attempt on the same connection goes straight to DoLogin. When
    // authentication is chosen, a result of 0 only means that this first request was sent; the
    // login request follows from OnRspAuthenticate.
    const bool use_auth =
        !config.app_id.empty() && !config.auth_code.empty() && !authenticated.load();
    return use_auth ? DoAuthenticate() : DoLogin();
}

int CTPTraderHandler::DoAuthenticate() {
    CThostFtdcReqAuthenticateField req;
    // Fields not filled below are then empty strings, not leftover stack content.
    std::memset(&req, 0, sizeof(req));
    // The limits passed here and in the other requests are one less than the CTP array sizes, for
    // example 10 for the 11 bytes of BrokerID, which leaves room for the terminator.
    copyField(req.BrokerID, config.broker_id, 10);
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        copyField(req.UserID, config.user_id, 15);
    }
    copyField(req.AuthCode, config.auth_code, 16);
    copyField(req.AppID, config.app_id, 32);
    const int id = nextRequestId();
    const int ret =
        callApi([&](CThostFtdcTraderApi* api) { return api->ReqAuthenticate(&req, id); });
    // Done after the send whatever its result was, so the code does not stay behind in the stack
    // frame.
    ctp_fields::wipeField(req.AuthCode);
    LOG_INFO(log_prefix + "Request authenticate, ret: " + num(ret));
    return ret;
}

int CTPTraderHandler::DoLogin() {
    CThostFtdcReqUserLoginField req;
    std::memset(&req, 0, sizeof(req));
    copyField(req.BrokerID, config.broker_id, 10);
    {
        // User and password are read under one lock. ReqUserLogin writes them under the same one,
        // so a login never pairs a new user with the previous user's password.
        std::lock_guard<std::mutex> lock(state_mutex);
        copyField(req.UserID, config.user_id, 15);
        copyField(req.Password, config.password, 40);
    }
    if (!config.user_product_info.empty()) {
        copyField(req.UserProductInfo, config.user_product_info, 10);
    }
    const int id = nextRequestId();
    const int ret = callApi([&](CThostFtdcTraderApi* api) { return api->ReqUserLogin(&req, id); });
    ctp_fields::wipeField(req.Password);
    LOG_INFO(log_prefix + "Request login, ret: " + num(ret));
    return ret;
}

// The function-level try covers the whole body, and its handler logs the exception instead of
// letting it unwind into the API's thread. Lock guards of the body are already released when the
// handler runs. The other callbacks below are built the same way.
void CTPTraderHandler::OnFrontConnected() try {
    connected.store(true);
    LOG_INFO(log_prefix + "=== Trader Front Connected ===");
    bool relogin = false;
    std::string user;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        // auto_login is raised by a successful login and lowered by logout, Stop and
        // disableAutoLoginForSessionEnd. The first connection therefore waits for a manual login,
        // while a lost session is restored with the credentials still held in config.
        relogin = auto_login.load() && !config.user_id.empty() && !config.password.empty();
        user = config.user_id;
    }
    if (relogin) {
        LOG_INFO(log_prefix +
                 "Trader front reconnected; auto login will be requested for user: " + user);
    } else {
        LOG_INFO(log_prefix + "Waiting for manual login...");
    }
    {
        // In a block of its own so that listeners hear of the connection first and the mutex is
        // free again before the login request goes out.
        std::lock_guard<std::mutex> lock(callback_mutex);
        fireConnectionLocked();
    }
    if (relogin) authenticateOrLogin();
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnFrontConnected");
}

void CTPTraderHandler::OnFrontDisconnected(int nReason) try {
    // settlement_confirmed and auto_login are left alone. After a reconnect on the same trading
    // day the earlier confirmation still counts; if the day has changed, OnRspUserLogin resets it.
    connected.store(false);
    authenticated.store(false);
    logged_in.store(false);
    LOG_INFO(log_prefix + "=== Trader Front Disconnected, Reason: " + num(nReason) + " (" +
             ctp_fields::disconnectReasonText(nReason) + ") ===");
    std::lock_guard<std::mutex> lock(callback_mutex);
    fireConnectionLocked();
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnFrontDisconnected");
}

void CTPTraderHandler::OnHeartBeatWarning(int nTimeLapse) try {
    LOG_WARN(log_prefix + "=== Heartbeat Warning, TimeLapse: " + num(nTimeLapse) + " ===");
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnHeartBeatWarning");
}

void CTPTraderHandler::OnRspAuthenticate(CThostFtdcRspAuthenticateField*,
                                         CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                         bool bIsLast) try {
    LOG_INFO(log_prefix + "OnRspAuthenticate: RequestID=" + num(nRequestID) +
             ", bIsLast=" + lastText(bIsLast));
    // A missing pRspInfo counts as success. On an error the chain ends here: no login request is
    // sent, the connection stays up, and listeners learn of it through the error callback alone.
    if (pRspInfo != nullptr && pRspInfo->ErrorID != 0) {
        LOG_ERROR(log_prefix + "=== Authentication Failed ===");
        LOG_ERROR(log_prefix + "ErrorID: " + num(pRspInfo->ErrorID));
        LOG_ERROR(log_prefix + "ErrorMsg: " + fieldUtf8(pRspInfo->ErrorMsg));
        std::lock_guard<std::mutex> lock(callback_mutex);
        if (errorCallback) errorCallback(nRequestID, *pRspInfo, "Authentication", nullptr);
        return;
    }
    // Set before the login request, so that if the login is refused the next attempt skips
    // authentication.
    authenticated.store(true);
    LOG_INFO(log_prefix + "=== Authentication Success ===");
    // Credentials are read from config again at this point, so the login uses the values of the
    // latest ReqUserLogin.
    DoLogin();
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspAuthenticate");
}

void CTPTraderHandler::OnRspUserLogin(CThostFtdcRspUserLoginField* pRspUserLogin,
                                      CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                      bool bIsLast) try {
    LOG_INFO(log_prefix + "OnRspUserLogin: RequestID=" + num(nRequestID) +
             ", bIsLast=" + lastText(bIsLast));
    // A refused login leaves connected and authenticated as they are, so a new ReqUserLogin can
    // follow directly with the login request. The connection callback is not fired.
    if (pRspInfo != nullptr && pRspInfo->ErrorID != 0) {
        LOG_ERROR(log_prefix + "=== Login Failed ===");
        LOG_ERROR(log_prefix + "ErrorID: " + num(pRspInfo->ErrorID));
        LOG_ERROR(log_prefix + "ErrorMsg: " + fieldUtf8(pRspInfo->ErrorMsg));
        std::lock_guard<std::mutex> lock(callback_mutex);
        if (errorCallback) errorCallback(nRequestID, *pRspInfo, "Login", nullptr);
        return;
    }

    // The session's identity and order references are in place before the login shows, so
    // that no order drawn right after it uses the previous login's sequence.
    if (pRspUserLogin != nullptr) {
        const std::string new_day = fieldText(pRspUserLogin->TradingDay);
        std::string old_day;
        bool changed = false;
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            // A first login has no stored day and is not a change. Otherwise a difference in
            // either direction counts, and the login's day replaces the stored one even if it is
            // earlier, unlike in tradingDay().
            if (!trading_day.empty() && trading_day != new_day) {
                changed = true;
                old_day = trading_day;
            }
            trading_day = new_day;
        }
        if (changed) {
            LOG_INFO(log_prefix + "Trading day changed from " + old_day + " to " + new_day +
                     "; reset settlement confirmation state");
            // Happens before logged_in is raised and before the connection callback at the end, so
            // the new session is not announced with the old day's confirmation.
            settlement_confirmed.store(false);
        }
        front_id.store(pRspUserLogin->FrontID);
        session_id.store(pRspUserLogin->SessionID);
        // MaxOrderRef arrives as text in a fixed-size field, so the array size is passed as the
        // bound. Blanks in front are skipped: "          12" gives 12, and an empty field gives 0.
        const int32_t max_ref =
            parseOrderRef(pRspUserLogin->MaxOrderRef, sizeof(pRspUserLogin->MaxOrderRef));
        {
            // Both counters change under one lock, so that code drawing a reference under the same
            // mutex does not see one of them from the previous login.
            std::lock_guard<std::mutex> lock(order_ref_mutex);
            max_order_ref.store(max_ref);
            last_order_ref = max_ref;
        }
    }
    logged_in.store(true);
    // From here on a dropped connection is followed by an automatic login, until one of the
    // session-ending calls switches it off.
    auto_login.store(true);

    if (pRspUserLogin != nullptr) {
        const auto& r = *pRspUserLogin;
        LOG_INFO(log_prefix + "=== TD Login Success ===");
        LOG_INFO(log_prefix + "TradingDay: " + fieldText(r.TradingDay));
        LOG_INFO(log_prefix + "LoginTime: " + fieldText(r.LoginTime));
        LOG_INFO(log_prefix + "BrokerID: " + fieldText(r.BrokerID));
        LOG_INFO(log_prefix + "UserID: " + fieldText(r.UserID));
        LOG_INFO(log_prefix + "SystemName: " + fieldText(r.SystemName));
        LOG_INFO(log_prefix + "FrontID: " + num(r.FrontID));
        LOG_INFO(log_prefix + "SessionID: " + num(r.SessionID));
        // Logs the parsed number actually in use, not the text the front sent.
        LOG_INFO(log_prefix + "MaxOrderRef: " + num(max_order_ref.load()));
        LOG_INFO(log_prefix + "SHFETime: " + fieldText(r.SHFETime));
        LOG_INFO(log_prefix + "DCETime: " + fieldText(r.DCETime));
        LOG_INFO(log_prefix + "CZCETime: " + fieldText(r.CZCETime));
        LOG_INFO(log_prefix + "FFEXTime: " + fieldText(r.FFEXTime));
        LOG_INFO(log_prefix + "INETime: " + fieldText(r.INETime));
    }
    // Comes last: whoever reacts to this callback finds the day, the session ids, the order
    // references and the login flag already in place.
    std::lock_guard<std::mutex> lock(callback_mutex);
    fireConnectionLocked();
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspUserLogin");
}

int CTPTraderHandler::ReqUserLogin(const std::string& user_id, const std::string& password) {
    // These refusals return -1 without sending. CTP's own send calls can return -1 as well, for a
    // network failure, so the log line is what tells the two apart.
    if (!connected.load() || trader_api.load() == nullptr) {
        LOG_ERROR(log_prefix + "Cannot login: not connected");
        return -1;
    }
    if (user_id.empty() || password.empty()) {
        LOG_ERROR(log_prefix + "Cannot login: user_id or password is empty");
        return -1;
    }
    std::string masked_password;
    {
        // The three values change together under the lock. The investor id is always set to the
        // user id here, replacing a configured one. The values stay in config because
        // OnRspAuthenticate and the automatic re-login read them from there later.
        std::lock_guard<std::mutex> lock(state_mutex);
        config.user_id = user_id;
        config.investor_id = user_id;
        config.password = password;
        // Masked while the lock is held, so that the log lines below need neither the lock nor the
        // plain password.
        masked_password = maskSecretForLog(config.password);
    }
    LOG_INFO(log_prefix + "Manual login requested for user: " + user_id +
             ", broker: " + config.broker_id);
    LOG_INFO(log_prefix + "ReqUserLogin params:");
    LOG_INFO(log_prefix + "  broker_id = " + config.broker_id);
    LOG_INFO(log_prefix + "  user_id = " + user_id);
    LOG_INFO(log_prefix + "  password = " + masked_password);
    LOG_INFO(log_prefix + "  investor_id = " + user_id);
    LOG_INFO(log_prefix + "  app_id = " + maskSecretForLog(config.app_id));
    LOG_INFO(log_prefix + "  auth_code = " + maskSecretForLog(config.auth_code));
    // The caller learns whether the request that went out was actually sent.
    return authenticateOrLogin();
}

// The running session is not touched. After its connection drops, OnFrontConnected waits for a
// manual login, and the next successful login switches automatic login on again.
void CTPTraderHandler::disableAutoLoginForSessionEnd() { auto_login.store(false); }

// ---------------------------------------------------------------------------------------------
// Logout and password change

int CTPTraderHandler::ReqUserLogout() {
    // Done first, so it holds even when the logout is refused or its send fails: the disconnect
    // that ends the session must not lead to a new login.
    auto_login.store(false);
    const bool has_api = trader_api.load() != nullptr;
    // One copy serves the log lines and the request, so they name the same user even if a login on
    // another thread changes config meanwhile.
    const std::string user = userId();
    LOG_INFO(log_prefix + "ReqUserLogout called: api=" + (has_api ? "present" : "null") +
             ", connected=" + boolText(connected.load()) + ", authenticated=" +
             boolText(authenticated.load()) + ", logged_in=" + boolText(logged_in.load()) +
             ", settlement_confirmed=" + boolText(settlement_confirmed.load()) +
             ", broker_id=" + config.broker_id + ", user_id=" + user);
    if (!logged_in.load() || !has_api) {
        LOG_WARN(log_prefix + "Cannot logout: logged_in=" + boolText(logged_in.load()) +
                 ", api=" + (has_api ? "present" : "null"));
        return -1;
    }
    CThostFtdcUserLogoutField req;
    std::memset(&req, 0, sizeof(req));
    copyField(req.BrokerID, config.broker_id, 10);
    copyField(req.UserID, user, 15);
    LOG_INFO(log_prefix + "Requesting logout for user: " + user);
    const int id = nextRequestId();
    LOG_INFO(log_prefix + "Sending ReqUserLogout: request_id=" + num(id) +
             ", broker_id=" + fieldText(req.BrokerID) + ", user_id=" + fieldText(req.UserID));
    // A result of 0 means the request was sent. The state flags stay as they are until
    // OnRspUserLogout brings the broker's answer.
    const int ret = callApi([&](CThostFtdcTraderApi* api) { return api->ReqUserLogout(&req, id); });
    if (ret != 0) {
        LOG_ERROR(log_prefix + "ReqUserLogout failed, request_id=" + num(id) + ", ret=" + num(ret));
    } else {
        LOG_INFO(log_prefix + "ReqUserLogout sent successfully, request_id=" + num(id));
    }
    return ret;
}

void CTPTraderHandler::OnRspUserLogout(CThostFtdcUserLogoutField* pUserLogout,
                                       CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                       bool bIsLast) try {
    LOG_INFO(log_prefix + "OnRspUserLogout: RequestID=" + num(nRequestID) +
             ", bIsLast=" + lastText(bIsLast) + ", before connected=" + boolText(connected.load()) +
             ", authenticated=" + boolText(authenticated.load()) +
             ", logged_in=" + boolText(logged_in.load()) +
             ", settlement_confirmed=" + boolText(settlement_confirmed.load()));
    // A refused logout leaves the flags alone, since the session is still there, and fires no
    // callback. Automatic login stays off, because ReqUserLogout already cleared it.
    if (IsErrorRspInfo(pRspInfo)) {
        LOG_ERROR(log_prefix + "Logout failed: RequestID=" + num(nRequestID) +
                  ", bIsLast=" + lastText(bIsLast) + ", connected=" + boolText(connected.load()) +
                  ", logged_in=" + boolText(logged_in.load()));
        return;
    }
    // With connected cleared, ReqUserLogin refuses until the next OnFrontConnected. Clearing
    // authenticated makes the next login start again with authentication where it is configured.
    connected.store(false);
    authenticated.store(false);
    logged_in.store(false);
    settlement_confirmed.store(false);
    LOG_INFO(log_prefix + "=== Logout Success ===");
    if (pUserLogout != nullptr) {
        LOG_INFO(log_prefix + "BrokerID: " + fieldText(pUserLogout->BrokerID));
        LOG_INFO(log_prefix + "UserID: " + fieldText(pUserLogout->UserID));
    }
    std::lock_guard<std::mutex> lock(callback_mutex);
    // Passes the known end state directly, so a login racing on another thread cannot show up in
    // this notice.
    if (connectionCallback) connectionCallback(false, false, false);
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspUserLogout");
}

int CTPTraderHandler::ReqUserPasswordUpdate(const std::string& user_id,
                                            const std::string& old_password,
                                            const std::string& new_password) {
    if (!logged_in.load() || trader_api.load() == nullptr) {
        LOG_WARN(log_prefix + "Cannot change password: not logged in");
        return -1;
    }
    CThostFtdcUserPasswordUpdateField req;
    std::memset(&req, 0, sizeof(req));
    copyField(req.BrokerID, config.broker_id, 10);
    // The caller names the user, who need not be the one logged in; the answer handler compares
    // the two before it touches the stored password.
    copyField(req.UserID, user_id, 15);
    copyField(req.OldPassword, old_password, 40);
    copyField(req.NewPassword, new_password, 40);
    LOG_INFO(log_prefix + "Requesting password update for user: " + user_id);
    const int id = nextRequestId();
    {
        // Kept until the answer, which may arrive before the send returns.
        std::lock_guard<std::mutex> lock(state_mutex);
        // There is room for one pending change, identified by its request id; 0 means none. The
        // new password is kept here because it must not replace the stored one until the broker
        // accepts it.
        pending_password_request_id = id;
        pending_password_user = user_id;
        pending_password_new = new_password;
    }
    const int ret =
        callApi([&](CThostFtdcTraderApi* api) { return api->ReqUserPasswordUpdate(&req, id); });
    ctp_fields::wipeField(req.OldPassword);
    ctp_fields::wipeField(req.NewPassword);
    if (ret != 0) {
        LOG_ERROR(log_prefix + "ReqUserPasswordUpdate failed, ret=" + num(ret));
        std::lock_guard<std::mutex> lock(state_mutex);
        // Nothing was sent, so no answer will clear the entry. The id test leaves it alone if
        // another thread has stored a newer request since.
        if (pending_password_request_id == id) {
            pending_password_request_id = 0;
            pending_password_user.clear();
            pending_password_new.clear();
        }
    }
    return ret;
}

void CTPTraderHandler::OnRspUserPasswordUpdate(
    CThostFtdcUserPasswordUpdateField* pUserPasswordUpdate, CThostFtdcRspInfoField* pRspInfo,
    int nRequestID, bool bIsLast) try {
    LOG_INFO(log_prefix + "OnRspUserPasswordUpdate: RequestID=" + num(nRequestID) +
             ", bIsLast=" + lastText(bIsLast));
    // Evaluated once and before the lock is taken, because the check also writes the error log.
    const bool failed = IsErrorRspInfo(pRspInfo);
    {
        // An accepted change of the session's own password is what the next automatic
        // re-login must send.
        std::lock_guard<std::mutex> lock(state_mutex);
        // Answers to other requests leave the pending entry as it is. A matching answer clears it
        // on failure too, so the new password is not kept longer than needed.
        if (pending_password_request_id != 0 && pending_password_request_id == nRequestID) {
            // If a change for another user is accepted, config.password stays. After a refusal the
            // old password stays valid and is what a reconnect sends.
            if (!failed && pending_password_user == config.user_id) {
                config.password = pending_password_new;
            }
            pending_password_request_id = 0;
            pending_password_user.clear();
            pending_password_new.clear();
        }
    }
    if (failed) {
        LOG_ERROR(log_prefix + "=== Password Update Failed ===");
    } else {
        LOG_INFO(log_prefix + "=== Password Update Success ===");
        if (pUserPasswordUpdate != nullptr) {
            LOG_INFO(log_prefix + "BrokerID: " + fieldText(pUserPasswordUpdate->BrokerID));
            LOG_INFO(log_prefix + "UserID: " + fieldText(pUserPasswordUpdate->UserID));
        }
    }
    std::lock_guard<std::mutex> lock(callback_mutex);
    // pRspInfo may be null on success, so the receiver has to go by the first argument and test
    // the pointer before reading it.
    if (passwordUpdateCallback) passwordUpdateCallback(!failed, pRspInfo);
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspUserPasswordUpdate");
}

// ---------------------------------------------------------------------------------------------
// Settlement

int CTPTraderHandler::ReqQrySettlementInfoConfirm(const RequestIdCallback& onRequestId) {
    // Returns before an id is drawn, so onRequestId is not called for a request that had no chance
    // of being sent.
    if (trader_api.load() == nullptr) return -1;
    CThostFtdcQrySettlementInfoConfirmField req;
    std::memset(&req, 0, sizeof(req));
    copyField(req.BrokerID, config.broker_id, 10);
    copyField(req.InvestorID, investorId(), 12);
    const int id = nextRequestId();
    // The id is handed out before the send, because the answer comes on the API's thread and may
    // be there before the send returns. It is therefore also reported for a request whose send
    // then fails, and the caller has to undo its bookkeeping on a nonzero result.
    if (onRequestId) onRequestId(id);
    const int ret = callApi(
        [&](CThostFtdcTraderApi* api) { return api->ReqQrySettlementInfoConfirm(&req, id); });
    LOG_INFO(log_prefix + "ReqQrySettlementInfoConfirm, ret: " + num(ret));
    return ret;
}

int CTPTraderHandler::ReqQrySettlementInfo(const std::string& trading_day_text, int* out_request_id,
                                           const RequestIdCallback& onRequestId) {
    if (trader_api.load() == nullptr) return -1;
    CThostFtdcQrySettlementInfoField req;
    std::memset(&req, 0, sizeof(req));
    copyField(req.BrokerID, config.broker_id, 10);
    copyField(req.InvestorID, investorId(), 12);
    // An empty day leaves the field blank from the memset, so the request names no day.
    if (!trading_day_text.empty()) copyField(req.TradingDay, trading_day_text, 8);
    const int id = nextRequestId();
    // Both ways of learning the id are served before the send. Without an API object the early
    // return leaves *out_request_id unwritten.
    if (out_request_id != nullptr) *out_request_id = id;
    if (onRequestId) onRequestId(id);
    const int ret =
        callApi([&](CThostFtdcTraderApi* api) { return api->ReqQrySettlementInfo(&req, id); });
    LOG_INFO(log_prefix + "ReqQrySettlementInfo, trading_day=" + trading_day_text +
             ", request_id=" + num(id) + ", ret: " + num(ret));
    return ret;
}

int CTPTraderHandler::ReqSettlementInfoConfirm(int* out_request_id,
                                               const RequestIdCallback& onRequestId) {
    if (trader_api.load() == nullptr) return -1;
    CThostFtdcSettlementInfoConfirmField req;
    std::memset(&req, 0, sizeof(req));
    copyField(req.BrokerID, config.broker_id, 10);
    copyField(req.InvestorID, investorId(), 12);
    const int id = nextRequestId();
    if (out_request_id != nullptr) *out_request_id = id;
    if (onRequestId) onRequestId(id);
    // A result of 0 does not make the trader ready; that takes the broker's answer in
    // OnRspSettlementInfoConfirm.
    const int ret =
        callApi([&](CThostFtdcTraderApi* api) { return api->ReqSettlementInfoConfirm(&req, id); });
    LOG_INFO(log_prefix + "ReqSettlementInfoConfirm, ret: " + num(ret));
    return ret;
}

void CTPTraderHandler::OnRspSettlementInfoConfirm(
    CThostFtdcSettlementInfoConfirmField* pSettlementInfoConfirm, CThostFtdcRspInfoField* pRspInfo,
    int nRequestID, bool bIsLast) try {
    LOG_INFO(log_prefix + "OnRspSettlementInfoConfirm: RequestID=" + num(nRequestID) +
             ", bIsLast=" + lastText(bIsLast));
    // A failed confirmation leaves any earlier confirmation state untouched and is reported only
    // through the error callback.
    if (IsErrorRspInfo(pRspInfo)) {
        std::lock_guard<std::mutex> lock(callback_mutex);
        if (errorCallback) errorCallback(nRequestID, *pRspInfo, "SettlementInfoConfirm", nullptr);
        return;
    }
    // A missing row gives an empty date, which noteSettlementConfirmedFor takes as the current
    // trading day.
    const std::string date =
        pSettlementInfoConfirm != nullptr ? fieldText(pSettlementInfoConfirm->ConfirmDate) : "";
    if (noteSettlementConfirmedFor(date)) {
        LOG_INFO(log_prefix + "=== Settlement Confirmed ===");
        if (pSettlementInfoConfirm != nullptr) {
            LOG_INFO(log_prefix + "ConfirmDate: " + date);
            LOG_INFO(log_prefix + "ConfirmTime: " + fieldText(pSettlementInfoConfirm->ConfirmTime));
        }
        LOG_INFO(log_prefix + "=== Trader is now READY for trading ===");
    } else {
        // Answered for a day that has ended meanwhile: the current one is still unconfirmed.
        LOG_WARN(log_prefix + "Settlement confirmation of trading day " + date +
                 " does not confirm trading day " + tradingDay());
    }

    std::lock_guard<std::mutex> lock(callback_mutex);
    // Fired in both cases. After a confirmation for a day that has ended, the third value is
    // worked out for the current day. Readiness is settled before the row is passed on below.
    fireConnectionLocked();
    if (!settlementInfoConfirmCallback) return;
    if (pSettlementInfoConfirm != nullptr) {
        // The third argument tells receivers where the row comes from: false for the answer to a
        // confirmation, true for the answer to a query in the next handler.
        settlementInfoConfirmCallback(*pSettlementInfoConfirm, bIsLast, false, nRequestID);
    } else if (bIsLast) {
        // Without a row the receiver still needs the end of the answer, so a zeroed record is sent
        // with the last flag set. A null row that is not the last is dropped.
        CThostFtdcSettlementInfoConfirmField empty;
        std::memset(&empty, 0, sizeof(empty));
        settlementInfoConfirmCallback(empty, true, false, nRequestID);
    }
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspSettlementInfoConfirm");
}

void CTPTraderHandler::OnRspQrySettlementInfoConfirm(
    CThostFtdcSettlementInfoConfirmField* pSettlementInfoConfirm, CThostFtdcRspInfoField* pRspInfo,
    int nRequestID, bool bIsLast) try {
    LOG_INFO(log_prefix + "OnRspQrySettlementInfoConfirm: RequestID=" + num(nRequestID) +
             ", bIsLast=" + lastText(bIsLast));
    const bool failed = IsErrorRspInfo(pRspInfo);
    // Held to the end, so the connection notice and the row that follows it reach the same set of
    // callbacks. The date checks inside take the state locks after this one.
    std::lock_guard<std::mutex> lock(callback_mutex);
    if (failed) {
        if (errorCallback)
            errorCallback(nRequestID, *pRspInfo, "QrySettlementInfoConfirm", nullptr);
        return;
    }
    if (pSettlementInfoConfirm != nullptr) {
        const std::string date = fieldText(pSettlementInfoConfirm->ConfirmDate);
        LOG_INFO(log_prefix + "ConfirmDate: " + date +
                 ", ConfirmTime: " + fieldText(pSettlementInfoConfirm->ConfirmTime));
        // Raised before the row goes on, as the confirmation answer does: the row may complete
        // the bootstrap, whose commit asks whether the trader is ready.
        if (!date.empty() && date == tradingDay()) {
            // Only a change is announced. If the flag is still set from Monday and the row
            // confirms Tuesday, the current day, this test finds it unconfirmed and the new day is
            // noted; a repeated query then stays quiet.
            if (!isSettlementConfirmed()) {
                noteSettlementConfirmedFor(date);
                LOG_INFO(log_prefix +
                         "Settlement already confirmed for trading day; trader is now READY");
                fireConnectionLocked();
            }
        } else if (bIsLast) {
            // A row without the current day does not prove anything while more rows may follow, so
            // readiness is withdrawn only at the last one.
            dropSettlementConfirmationLocked();
        }
        if (settlementInfoConfirmCallback) {
            settlementInfoConfirmCallback(*pSettlementInfoConfirm, bIsLast, true, nRequestID);
        }
    } else if (bIsLast) {
        // An answer without rows means the broker has no confirmation. This comes before the
        // callback test, so the state is corrected even when nobody listens for the rows.
        dropSettlementConfirmationLocked();
        if (!settlementInfoConfirmCallback) return;
        LOG_INFO(log_prefix + "No settlement confirm data, sending empty is_last message");
        CThostFtdcSettlementInfoConfirmField empty;
        std::memset(&empty, 0, sizeof(empty));
        settlementInfoConfirmCallback(empty, true, true, nRequestID);
    }
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspQrySettlementInfoConfirm");
}

void CTPTraderHandler::OnRspQrySettlementInfo(CThostFtdcSettlementInfoField* pSettlementInfo,
                                              CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                              bool bIsLast) try {
    LOG_INFO(log_prefix + "OnRspQrySettlementInfo: RequestID=" + num(nRequestID) +
             ", bIsLast=" + lastText(bIsLast));
    const bool failed = IsErrorRspInfo(pRspInfo);
    std::lock_guard<std::mutex> lock(callback_mutex);
    if (failed) {
        if (errorCallback) errorCallback(nRequestID, *pRspInfo, "QrySettlementInfo", nullptr);
        return;
    }
    // Nothing is stored here, so without a receiver the row can be dropped.
    if (!settlementInfoCallback) return;
    if (pSettlementInfo != nullptr) {
        // The bounded length matters because a piece of the statement may fill the whole array
        // without a terminator.
        LOG_INFO(log_prefix + "Settlement content received, length: " +
                 num(strnlen(pSettlementInfo->Content, sizeof(pSettlementInfo->Content))));
        // A long statement arrives as several rows with the same request id. Each one is passed on
        // as it comes, and joining the pieces up to the last flag is left to the receiver.
        settlementInfoCallback(*pSettlementInfo, bIsLast, nRequestID);
    } else if (bIsLast) {
        LOG_INFO(log_prefix + "No settlement info data, sending empty is_last message");
        CThostFtdcSettlementInfoField empty;
        // The zeroed record lets a receiver waiting for the last flag finish, with empty content,
        // when the broker has no statement.
        std::memset(&empty, 0, sizeof(empty));
        settlementInfoCallback(empty, true, nRequestID);
    }
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspQrySettlementInfo");
}

void CTPTraderHandler::OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                                  bool bIsLast) try {
    LOG_INFO(log_prefix + "OnRspError: RequestID=" + num(nRequestID) +
             ", bIsLast=" + lastText(bIsLast));
    // Also filters a null pointer, which makes the dereference in the callback call below valid.
    // An answer with ErrorID 0 is logged and goes no further.
    if (!IsErrorRspInfo(pRspInfo)) return;
    LOG_ERROR(log_prefix + "Request ID: " + num(nRequestID));
    std::lock_guard<std::mutex> lock(callback_mutex);
    if (errorCallback) errorCallback(nRequestID, *pRspInfo, "OnRspError", nullptr);
} catch (...) {
    ctp_callback_guard::logCallbackException(log_prefix, "OnRspError");
}

// Follows from the name test in the constructor: true for the instance named "query-td", false for
// all others, including one created without a name.
bool CTPTraderHandler::dropQueryTraderBankNotice() const { return !is_primary; }
