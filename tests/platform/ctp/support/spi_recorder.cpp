/*
 * Turns the callbacks of the trader and market data APIs into Event values, kept in arrival order
 * in a list that a test can wait on. Each callback goes through add, which stores the event under
 * the mutex and wakes the waiters; the test side waits with a condition over the list and then
 * takes copies. TraderClient owns one recorder with one API object, connects on construction, and
 * pairs requests with answers by callback name and request id.
 */
#include "spi_recorder.h"

#include <iconv.h>

namespace ctptest {

namespace {

// Copies the record byte for byte, so the event stays usable after the callback returns and its
// pointer is gone. T must therefore be a plain struct. A null rec or info skips its block, leaving
// those fields as Event initialises them.
template <class T>
Event make(const std::string& name, const T* rec, const CThostFtdcRspInfoField* info, int id,
           bool last) {
    Event e;
    e.name = name;
    e.requestId = id;
    e.isLast = last;
    if (rec) {
        e.hasRecord = true;
        e.record.assign(reinterpret_cast<const char*>(rec),
                        reinterpret_cast<const char*>(rec) + sizeof(T));
    }
    if (info) {
        e.hasInfo = true;
        e.errorId = info->ErrorID;
        e.errorMsg = text(info->ErrorMsg);
    }
    return e;
}

std::string convert(const std::string& in, const char* to, const char* from) {
    if (in.empty()) return {};
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    // Four output bytes per input byte plus four leave room for growth. One Chinese character of 2
    // GBK bytes gets a 12-byte buffer; its UTF-8 form takes 3, dstLeft ends at 9, and the resize
    // below keeps 12 - 9 = 3.
    std::string out(in.size() * 4 + 4, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    out.resize(out.size() - dstLeft);
    return out;
}

}  // namespace

std::string utf8ToGbk(const std::string& utf8) { return convert(utf8, "GBK//IGNORE", "UTF-8"); }
std::string gbkToUtf8(const std::string& gbk) { return convert(gbk, "UTF-8//IGNORE", "GBK"); }

std::string demoFixturePath() {
    return std::string(ORVEX_SOURCE_DIR) + "/platform/ctp/fixtures/demo.json";
}

void Recorder::add(Event e) {
    // Runs before the lock is taken, so the hook may call the recorder's own methods without
    // deadlock. The event it is told about is not in the list yet.
    if (onCallback) onCallback(e.name);
    {
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back(std::move(e));
    }
    cv_.notify_all();
}

std::vector<Event> Recorder::snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
}

// The condition is checked once before any waiting, so events that arrived earlier count. It runs
// with mu_ held: it must look only at the vector it is given, since calling snapshot, named or
// count from it would lock the same mutex again. Returns false if the condition still fails at the
// timeout.
bool Recorder::waitUntil(const std::function<bool(const std::vector<Event>&)>& pred,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

std::vector<Event> Recorder::named(const std::string& name) const {
    std::vector<Event> out;
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

size_t Recorder::count(const std::string& name) const { return named(name).size(); }

// Counts from the last clear, not from the moment of the call, and more than n also satisfies it.
bool Recorder::waitCount(const std::string& name, size_t n,
                         std::chrono::milliseconds timeout) const {
    return waitUntil(
        [&](const std::vector<Event>& ev) {
            size_t c = 0;
            for (const auto& e : ev) c += e.name == name;
            return c >= n;
        },
        timeout);
}

// Name and id must both match, so a request answered by OnRspError under the same id does not end
// a wait for its usual answer; that wait runs into the timeout.
bool Recorder::waitLast(const std::string& name, int requestId) const {
    return waitUntil([&](const std::vector<Event>& ev) {
        for (const auto& e : ev)
            if (e.name == name && e.requestId == requestId && e.isLast) return true;
        return false;
    });
}

std::vector<Event> Recorder::answers(const std::string& name, int requestId) const {
    std::vector<Event> out;
    for (auto& e : named(name))
        if (e.requestId == requestId) out.push_back(e);
    return out;
}

void Recorder::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
}

void TraderRecorder::OnFrontConnected() {
    Event e;
    e.name = "OnFrontConnected";
    add(e);
}

void TraderRecorder::OnFrontDisconnected(int reason) {
    Event e;
    e.name = "OnFrontDisconnected";
    e.reason = reason;
    add(e);
}

void TraderRecorder::OnRspError(CThostFtdcRspInfoField* i, int id, bool last) {
    // T cannot be deduced from a bare nullptr, so the type is spelled out; no record is stored.
    add(make<CThostFtdcRspInfoField>("OnRspError", nullptr, i, id, last));
}

// The three macros give each entry of trader_callbacks.inc a body. #Name makes the event name
// equal the method name, which is the string tests wait for.
#define CTPTEST_RSP(Name, Type)                                                        \
    void TraderRecorder::Name(Type* r, CThostFtdcRspInfoField* i, int id, bool last) { \
        add(make(#Name, r, i, id, last));                                              \
    }
// Returns belong to no request: they get id 0 and are not marked last, so waitLast never matches
// them.
#define CTPTEST_RTN(Name, Type) \
    void TraderRecorder::Name(Type* r) { add(make<Type>(#Name, r, nullptr, 0, false)); }
#define CTPTEST_ERR(Name, Type)                                     \
    void TraderRecorder::Name(Type* r, CThostFtdcRspInfoField* i) { \
        add(make(#Name, r, i, 0, false));                           \
    }
#include "trader_callbacks.inc"
#undef CTPTEST_RSP
#undef CTPTEST_RTN
#undef CTPTEST_ERR

void MdRecorder::OnFrontConnected() {
    Event e;
    e.name = "OnFrontConnected";
    add(e);
}
void MdRecorder::OnFrontDisconnected(int reason) {
    Event e;
    e.name = "OnFrontDisconnected";
    e.reason = reason;
    add(e);
}
void MdRecorder::OnRspUserLogin(CThostFtdcRspUserLoginField* r, CThostFtdcRspInfoField* i, int id,
                                bool last) {
    add(make("OnRspUserLogin", r, i, id, last));
}
void MdRecorder::OnRspUserLogout(CThostFtdcUserLogoutField* r, CThostFtdcRspInfoField* i, int id,
                                 bool last) {
    add(make("OnRspUserLogout", r, i, id, last));
}
void MdRecorder::OnRspError(CThostFtdcRspInfoField* i, int id, bool last) {
    add(make<CThostFtdcRspInfoField>("OnRspError", nullptr, i, id, last));
}
void MdRecorder::OnRspSubMarketData(CThostFtdcSpecificInstrumentField* r, CThostFtdcRspInfoField* i,
                                    int id, bool last) {
    add(make("OnRspSubMarketData", r, i, id, last));
}
void MdRecorder::OnRspUnSubMarketData(CThostFtdcSpecificInstrumentField* r,
                                      CThostFtdcRspInfoField* i, int id, bool last) {
    add(make("OnRspUnSubMarketData", r, i, id, last));
}
void MdRecorder::OnRtnDepthMarketData(CThostFtdcDepthMarketDataField* r) {
    add(make<CThostFtdcDepthMarketDataField>("OnRtnDepthMarketData", r, nullptr, 0, false));
}

TraderClient::TraderClient(const std::string& front, THOST_TE_RESUME_TYPE privateResume,
                           THOST_TE_RESUME_TYPE publicResume)
    : spi_(std::make_unique<TraderRecorder>()) {
    api_ = CThostFtdcTraderApi::CreateFtdcTraderApi("", false);
    // The recorder and both topic modes are set before Init, because Init starts the connection
    // and callbacks may come from then on.
    api_->RegisterSpi(spi_.get());
    api_->SubscribePrivateTopic(privateResume);
    api_->SubscribePublicTopic(publicResume);
    // RegisterFront takes a non-const char pointer, hence the writable, null-terminated copy.
    std::vector<char> f(front.begin(), front.end());
    f.push_back('\0');
    api_->RegisterFront(f.data());
    api_->Init();
}

TraderClient::~TraderClient() { release(); }

// May be called by a test and again by the destructor; the null check makes the second call do
// nothing. The recorder is detached before the API goes, and it outlives the API, so recorded
// events can still be read.
void TraderClient::release() {
    if (!api_) return;
    api_->RegisterSpi(nullptr);
    api_->Release();
    api_ = nullptr;
}

bool TraderClient::waitConnected() { return spi_->waitCount("OnFrontConnected", 1); }

// Waits for the connection, then for the authentication answer, and only then sends the login.
// EXPECT failures do not leave the function, so a failed step is reported and the next one is
// still tried.
CThostFtdcRspUserLoginField TraderClient::login(const std::string& u, const std::string& password,
                                                const std::string& appId,
                                                const std::string& authCode) {
    user = u;
    EXPECT_TRUE(waitConnected());
    CThostFtdcReqAuthenticateField auth{};
    put(auth.BrokerID, broker);
    put(auth.UserID, u);
    put(auth.AppID, appId);
    put(auth.AuthCode, authCode);
    int authId = nextId();
    EXPECT_EQ(api_->ReqAuthenticate(&auth, authId), 0);
    EXPECT_TRUE(spi_->waitLast("OnRspAuthenticate", authId));
    CThostFtdcReqUserLoginField req{};
    put(req.BrokerID, broker);
    put(req.UserID, u);
    put(req.Password, password);
    int id = nextId();
    EXPECT_EQ(api_->ReqUserLogin(&req, id), 0);
    EXPECT_TRUE(spi_->waitLast("OnRspUserLogin", id));
    auto ans = spi_->answers("OnRspUserLogin", id);
    // Reached with no answer after a timeout; a zeroed record is returned because back() on an
    // empty list is undefined.
    if (ans.empty()) return {};
    EXPECT_EQ(ans.back().errorId, 0) << gbkToUtf8(ans.back().errorMsg);
    return ans.back().as<CThostFtdcRspUserLoginField>();
}

CThostFtdcInputOrderField limitOrder(const std::string& user, const std::string& instrument,
                                     char direction, char offset, double price, int volume,
                                     int ref) {
    CThostFtdcInputOrderField o{};
    put(o.BrokerID, "9999");
    put(o.InvestorID, user);
    put(o.UserID, user);
    put(o.InstrumentID, instrument);
    put(o.OrderRef, std::to_string(ref));
    o.OrderPriceType = THOST_FTDC_OPT_LimitPrice;
    o.Direction = direction;
    // Only the first character is set; the zeroed rest ends the string, giving a single-leg order.
    o.CombOffsetFlag[0] = offset;
    o.CombHedgeFlag[0] = THOST_FTDC_HF_Speculation;
    o.LimitPrice = price;
    o.VolumeTotalOriginal = volume;
    // Good for the day with any volume: the order may fill in parts, and what is left stays open.
    o.TimeCondition = THOST_FTDC_TC_GFD;
    o.VolumeCondition = THOST_FTDC_VC_AV;
    o.MinVolume = 1;
    o.ContingentCondition = THOST_FTDC_CC_Immediately;
    o.ForceCloseReason = THOST_FTDC_FCC_NotForceClose;
    return o;
}

}  // namespace ctptest
