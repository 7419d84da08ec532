/*
 * Joins the market data port to one CTPMdHandler: requests go down to the handler and come back as
 * a RequestResult made from its return code, while ticks, connection changes and errors come up
 * through three slots installed in the constructor. A successful result says only that the request
 * was taken; its outcome arrives later through a callback. Each slot copies its receiver under
 * mutex_ and calls it after letting go, so a receiver may replace the callbacks from inside a
 * call. The slots hold a bare pointer to the adapter, so the destructor stops the handler and
 * empties them before the adapter goes.
 */
#include "adapters/ctp/ctp_market_data_api_adapter.h"

#include <cstring>
#include <utility>

#include "adapters/ctp/ctp_md_handler.h"
#include "adapters/ctp/ctp_protocol_converter.h"
#include "ctp_callback_guard.h"
#include "ctp_vendor_fields.h"

namespace adapters::ctp {

namespace {

using ports::trading::MarketData;
using ports::trading::ProviderError;
using ports::trading::RequestResult;

using ctp_fields::fieldText;

// Source tells who refused: "validation" for arguments turned down in this adapter, "ctp" for the
// handler or the library. No request number is known at this point, so both id fields are 0.
RequestResult failure(int code, const char* word, const char* source) {
    RequestResult r;
    r.success = false;
    r.request_id = 0;
    r.error.code = code;
    r.error.request_id = 0;
    r.error.message = word;
    r.error.source = source;
    return r;
}

}  // namespace

CTPMarketDataApiAdapter::CTPMarketDataApiAdapter(const CTPProviderConfig& config)
    : CTPMarketDataApiAdapter(config, std::make_shared<CTPMdHandler>(config)) {}

// A null handler is replaced by one built from the config, so handler_ is set once construction
// ends. The slots are installed in the body, when the members they reach through the captured
// pointer already exist.
CTPMarketDataApiAdapter::CTPMarketDataApiAdapter(const CTPProviderConfig& config,
                                                 std::shared_ptr<CTPMdHandler> handler)
    : config_(config),
      handler_(handler ? std::move(handler) : std::make_shared<CTPMdHandler>(config)) {
    installHandlerCallbacks();
}

CTPMarketDataApiAdapter::~CTPMarketDataApiAdapter() {
    // The handler's callables point at this adapter: stop the library, then empty the slots in
    // case someone else still holds the handler.
    if (handler_) {
        // Stop runs before callback_mutex is taken, because a callback still under way may need
        // that mutex to finish.
        handler_->Stop();
        std::lock_guard<std::mutex> lock(handler_->callback_mutex);
        handler_->marketDataCallback = nullptr;
        handler_->connectionCallback = nullptr;
        handler_->errorCallback = nullptr;
    }
    handler_.reset();
}

// The three wrapped callables are built first and then moved in under one hold of callback_mutex,
// so the broker's thread finds either none of the new slots or all of them.
void CTPMarketDataApiAdapter::installHandlerCallbacks() {
    if (!handler_) return;
    // Slot bodies run guarded: what they or a receiver throw is logged and goes no further, so
    // the broker's thread always gets its callback back.
    using ctp_callback_guard::guardedSlot;
    CTPMdHandler::MarketDataCallback market_data =
        guardedSlot("MD ", "market data slot",
                    CTPMdHandler::MarketDataCallback(
                        [this](const CThostFtdcDepthMarketDataField& d) { handleMarketData(d); }));
    CTPMdHandler::ConnectionCallback connection =
        guardedSlot("MD ", "connection slot",
                    CTPMdHandler::ConnectionCallback([this](bool connected, bool logged_in) {
                        handleConnection(connected, logged_in);
                    }));
    CTPMdHandler::ErrorCallback error = guardedSlot(
        "MD ", "error slot",
        CTPMdHandler::ErrorCallback(
            [this](int request_id, const CThostFtdcRspInfoField& info, const std::string& label,
                   const std::string& instrument_id) {
                handleError(request_id, info, label, instrument_id);
            }));
    CTPMdHandler& h = *handler_;
    std::lock_guard<std::mutex> lock(h.callback_mutex);
    h.marketDataCallback = std::move(market_data);
    h.connectionCallback = std::move(connection);
    h.errorCallback = std::move(error);
}

// Zero becomes success and any other value is kept as the error code: -1 gives error code -1 with
// the word CTP_REQUEST_REJECTED. The handler's own request number is not passed on, so request_id
// is 0 in both cases.
RequestResult CTPMarketDataApiAdapter::resultFromReturnCode(int code) {
    if (code == 0) {
        RequestResult r;
        r.success = true;
        r.request_id = 0;
        return r;
    }
    return failure(code, "CTP_REQUEST_REJECTED", "ctp");
}

// The configured front wins; the one passed in is used only when the config has none. Success
// means the API was started, not that the front answered: Init waits up to 10 seconds and then
// also returns true, so ask isConnected or wait for the connection callback.
RequestResult CTPMarketDataApiAdapter::connect(const ports::trading::ConnectionConfig& connection) {
    if (!connection.front.empty() && config_.md_front.empty()) {
        config_.md_front = connection.front;
        // The handler connects with its own copy: hand it the front as well, or the given
        // front would never be used.
        if (handler_) handler_->setFrontIfEmpty(connection.front);
    }
    if (!handler_ || !handler_->Init()) return failure(-1, "CTP_MD_CONNECT_FAILED", "ctp");
    return resultFromReturnCode(0);
}

void CTPMarketDataApiAdapter::disconnect() {
    if (handler_) handler_->Stop();
}

// Succeeds as well when the front is not connected yet, since the handler then keeps the request
// and logs in on connection. The broker's answer arrives through the connection callback, or
// through the error callback on a refusal.
RequestResult CTPMarketDataApiAdapter::login(const ports::trading::LoginRequest& request) {
    if (!handler_) return failure(-1, "MD_NOT_READY", "ctp");
    return resultFromReturnCode(handler_->ReqUserLogin(request.user_id, request.password));
}

RequestResult CTPMarketDataApiAdapter::retryLogin() {
    if (!handler_) return failure(-1, "MD_NOT_READY", "ctp");
    return resultFromReturnCode(handler_->retryLogin());
}

// Ends automatic login only; the connection and a running login are left as they are.
void CTPMarketDataApiAdapter::onSessionEnd() {
    if (handler_) handler_->disableAutoLoginForSessionEnd();
}

bool CTPMarketDataApiAdapter::isConnected() { return handler_ && handler_->connected.load(); }

bool CTPMarketDataApiAdapter::isLoggedIn() { return handler_ && handler_->logged_in.load(); }

bool CTPMarketDataApiAdapter::isReady() {
    return handler_ && handler_->connected.load() && handler_->logged_in.load();
}

// One receiver serves all instruments. After subscribing A with f and then B with g, ticks of both
// go to g. The receiver is stored before the request goes out, because ticks may arrive before the
// call returns, and it stays stored if the request fails.
RequestResult CTPMarketDataApiAdapter::subscribe(const std::vector<std::string>& instrument_ids,
                                                 std::function<void(const MarketData&)> callback) {
    if (instrument_ids.empty()) return failure(-1, "INVALID_INSTRUMENT_LIST", "validation");
    // An empty callback keeps the present receiver, whereas setMarketDataCallback with an empty
    // one removes it.
    if (callback) {
        auto shared =
            std::make_shared<const ports::trading::MarketDataCallback>(std::move(callback));
        std::lock_guard<std::mutex> lock(mutex_);
        market_data_callback_ = std::move(shared);
    }
    return resultFromReturnCode(handler_ ? handler_->Subscribe(instrument_ids) : -1);
}

RequestResult CTPMarketDataApiAdapter::unsubscribe(const std::vector<std::string>& instrument_ids) {
    if (instrument_ids.empty()) return failure(-1, "INVALID_INSTRUMENT_LIST", "validation");
    return resultFromReturnCode(handler_ ? handler_->Unsubscribe(instrument_ids) : -1);
}

// The receiver sits behind a shared pointer, so each tick copies a pointer and not the function. A
// tick being delivered during a change still ends on the old receiver, which its copy keeps alive.
void CTPMarketDataApiAdapter::setMarketDataCallback(
    std::function<void(const MarketData&)> callback) {
    std::shared_ptr<const ports::trading::MarketDataCallback> shared;
    if (callback)
        shared = std::make_shared<const ports::trading::MarketDataCallback>(std::move(callback));
    std::lock_guard<std::mutex> lock(mutex_);
    market_data_callback_ = std::move(shared);
}

void CTPMarketDataApiAdapter::setConnectionCallback(
    std::function<void(bool, bool, bool)> callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    connection_callback_ = std::move(callback);
}

void CTPMarketDataApiAdapter::setErrorCallback(std::function<void(const ProviderError&)> callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_callback_ = std::move(callback);
}

// The handler logs in with its own copy of the config, so the password must go to both places. It
// takes effect at the next login. mutex_ is released before the handler takes its own lock, so the
// two are not nested.
bool CTPMarketDataApiAdapter::setPassword(const std::string& password) {
    if (password.empty() || !handler_) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        config_.password = password;
    }
    return handler_->setPassword(password);
}

// Copies values without filtering, so the huge number the library uses for a missing price reaches
// the receiver as it is.
MarketData CTPMarketDataApiAdapter::toMarketData(const CThostFtdcDepthMarketDataField& d) {
    MarketData m;
    m.instrument_id = fieldText(d.InstrumentID);
    m.trading_day = fieldText(d.TradingDay);
    m.update_time = fieldText(d.UpdateTime);
    m.update_millisec = d.UpdateMillisec;
    m.last_price = d.LastPrice;
    m.open_price = d.OpenPrice;
    m.pre_settlement_price = d.PreSettlementPrice;
    m.pre_close_price = d.PreClosePrice;
    m.volume = static_cast<int64_t>(d.Volume);
    m.turnover = d.Turnover;
    m.open_interest = d.OpenInterest;
    m.pre_open_interest = d.PreOpenInterest;
    m.bid_price1 = d.BidPrice1;
    m.bid_volume1 = d.BidVolume1;
    m.ask_price1 = d.AskPrice1;
    m.ask_volume1 = d.AskVolume1;
    m.upper_limit = d.UpperLimitPrice;
    m.lower_limit = d.LowerLimitPrice;
    m.depth_levels = 1;
    std::string exchange;
    // Exchange SHFE gives depth 5 and its exchange_id. A blank exchange also gives depth 5, but
    // with an empty exchange_id. For other exchanges the depth stays 1 and levels 2 to 5 are not
    // filled, so readers must look at depth_levels first.
    if (CTPMdHandler::fiveLevelExchange(d.ExchangeID, sizeof(d.ExchangeID), exchange)) {
        m.depth_levels = 5;
        m.exchange_id = std::move(exchange);
        m.bid_price2 = d.BidPrice2;
        m.bid_volume2 = d.BidVolume2;
        m.ask_price2 = d.AskPrice2;
        m.ask_volume2 = d.AskVolume2;
        m.bid_price3 = d.BidPrice3;
        m.bid_volume3 = d.BidVolume3;
        m.ask_price3 = d.AskPrice3;
        m.ask_volume3 = d.AskVolume3;
        m.bid_price4 = d.BidPrice4;
        m.bid_volume4 = d.BidVolume4;
        m.ask_price4 = d.AskPrice4;
        m.ask_volume4 = d.AskVolume4;
        m.bid_price5 = d.BidPrice5;
        m.bid_volume5 = d.BidVolume5;
        m.ask_price5 = d.AskPrice5;
        m.ask_volume5 = d.AskVolume5;
    }
    return m;
}

// Runs on the broker's thread for every tick. Without a receiver it returns before converting
// anything.
void CTPMarketDataApiAdapter::handleMarketData(const CThostFtdcDepthMarketDataField& data) {
    std::shared_ptr<const ports::trading::MarketDataCallback> cb;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cb = market_data_callback_;
    }
    if (!cb) return;
    (*cb)(toMarketData(data));
}

void CTPMarketDataApiAdapter::handleConnection(bool connected, bool logged_in) {
    std::function<void(bool, bool, bool)> cb;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cb = connection_callback_;
    }
    // The third argument means ready: connected without login gives (true, false, false).
    if (cb) cb(connected, logged_in, connected && logged_in);
}

void CTPMarketDataApiAdapter::handleError(int request_id, const CThostFtdcRspInfoField& info,
                                          const std::string& label,
                                          const std::string& instrument_id) {
    std::function<void(const ProviderError&)> cb;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cb = error_callback_;
    }
    if (!cb) return;
    ProviderError e;
    e.code = info.ErrorID;
    // A plain cast would turn -1 into 18446744073709551615, so negative numbers are reported as 0.
    e.request_id = request_id < 0 ? 0 : static_cast<uint64_t>(request_id);
    // The library's text is GBK and may be empty; the fixed word makes sure the receiver gets a
    // message either way.
    e.message = CTPProtocolConverter::gbkToUtf8(info.ErrorMsg, sizeof(info.ErrorMsg));
    if (e.message.empty()) e.message = "CTP_REQUEST_FAILED";
    e.source = label.empty() ? std::string("ctp") : label;
    e.instrument_id = instrument_id;
    cb(e);
}

}  // namespace adapters::ctp
