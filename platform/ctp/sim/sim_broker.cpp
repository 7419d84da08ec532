// Sessions of the simulated trader front: handshake, request dispatch, faults,
// authentication, login, logout, password change and settlement.
#include "sim_broker.h"

#include <algorithm>
#include <cstring>

namespace ctpsim {

using ctpwire::Msg;

using ctpwire::ApiKind;

// Every request the fronts know, with the function that handles it.
const Broker::RequestKind Broker::kRequests[] = {
    {Msg::ReqAuthenticate, Msg::RspAuthenticate, "ReqAuthenticate", false, ApiKind::Trader, false,
     &Broker::reqAuthenticate},
    {Msg::ReqUserLogin, Msg::RspUserLogin, "ReqUserLogin", false, ApiKind::Trader, false,
     &Broker::reqUserLogin},
    {Msg::ReqUserLogout, Msg::RspUserLogout, "ReqUserLogout", true, ApiKind::Trader, true,
     &Broker::reqUserLogout},
    {Msg::ReqUserPasswordUpdate, Msg::RspUserPasswordUpdate, "ReqUserPasswordUpdate", false,
     ApiKind::Trader, true, &Broker::reqUserPasswordUpdate},
    {Msg::ReqSettlementInfoConfirm, Msg::RspSettlementInfoConfirm, "ReqSettlementInfoConfirm",
     false, ApiKind::Trader, true, &Broker::reqSettlementInfoConfirm},
    {Msg::ReqQrySettlementInfoConfirm, Msg::RspQrySettlementInfoConfirm,
     "ReqQrySettlementInfoConfirm", false, ApiKind::Trader, true,
     &Broker::reqQrySettlementInfoConfirm},
    {Msg::ReqQrySettlementInfo, Msg::RspQrySettlementInfo, "ReqQrySettlementInfo", false,
     ApiKind::Trader, true, &Broker::reqQrySettlementInfo},
    {Msg::ReqOrderInsert, Msg::RspOrderInsert, "ReqOrderInsert", true, ApiKind::Trader, true,
     &Broker::reqOrderInsert},
    {Msg::ReqOrderAction, Msg::RspOrderAction, "ReqOrderAction", true, ApiKind::Trader, true,
     &Broker::reqOrderAction},
    {Msg::ReqExecOrderInsert, Msg::RspExecOrderInsert, "ReqExecOrderInsert", true, ApiKind::Trader,
     true, &Broker::reqExecOrderInsert},
    {Msg::ReqExecOrderAction, Msg::RspExecOrderAction, "ReqExecOrderAction", true, ApiKind::Trader,
     true, &Broker::reqExecOrderAction},
    {Msg::ReqQryOrder, Msg::RspQryOrder, "ReqQryOrder", false, ApiKind::Trader, true,
     &Broker::reqQryOrder},
    {Msg::ReqQryTrade, Msg::RspQryTrade, "ReqQryTrade", false, ApiKind::Trader, true,
     &Broker::reqQryTrade},
    {Msg::ReqQryExecOrder, Msg::RspQryExecOrder, "ReqQryExecOrder", false, ApiKind::Trader, true,
     &Broker::reqQryExecOrder},
    {Msg::ReqQryInvestorPosition, Msg::RspQryInvestorPosition, "ReqQryInvestorPosition", false,
     ApiKind::Trader, true, &Broker::reqQryInvestorPosition},
    {Msg::ReqQryInvestorPositionDetail, Msg::RspQryInvestorPositionDetail,
     "ReqQryInvestorPositionDetail", false, ApiKind::Trader, true,
     &Broker::reqQryInvestorPositionDetail},
    {Msg::ReqQryInvestorPositionCombineDetail, Msg::RspQryInvestorPositionCombineDetail,
     "ReqQryInvestorPositionCombineDetail", false, ApiKind::Trader, true,
     &Broker::reqQryInvestorPositionCombineDetail},
    {Msg::ReqQryTradingAccount, Msg::RspQryTradingAccount, "ReqQryTradingAccount", false,
     ApiKind::Trader, true, &Broker::reqQryTradingAccount},
    {Msg::ReqQryInvestor, Msg::RspQryInvestor, "ReqQryInvestor", false, ApiKind::Trader, true,
     &Broker::reqQryInvestor},
    {Msg::ReqQryInstrument, Msg::RspQryInstrument, "ReqQryInstrument", false, ApiKind::Trader, true,
     &Broker::reqQryInstrument},
    {Msg::ReqQryExchange, Msg::RspQryExchange, "ReqQryExchange", false, ApiKind::Trader, true,
     &Broker::reqQryExchange},
    {Msg::ReqQryProduct, Msg::RspQryProduct, "ReqQryProduct", false, ApiKind::Trader, true,
     &Broker::reqQryProduct},
    {Msg::ReqQryBrokerTradingParams, Msg::RspQryBrokerTradingParams, "ReqQryBrokerTradingParams",
     false, ApiKind::Trader, true, &Broker::reqQryBrokerTradingParams},
    {Msg::ReqQryInstrumentCommissionRate, Msg::RspQryInstrumentCommissionRate,
     "ReqQryInstrumentCommissionRate", false, ApiKind::Trader, true,
     &Broker::reqQryInstrumentCommissionRate},
    {Msg::ReqQryOptionInstrCommRate, Msg::RspQryOptionInstrCommRate, "ReqQryOptionInstrCommRate",
     false, ApiKind::Trader, true, &Broker::reqQryOptionInstrCommRate},
    {Msg::ReqQryInstrumentMarginRate, Msg::RspQryInstrumentMarginRate, "ReqQryInstrumentMarginRate",
     false, ApiKind::Trader, true, &Broker::reqQryInstrumentMarginRate},
    {Msg::ReqQryOptionInstrTradeCost, Msg::RspQryOptionInstrTradeCost, "ReqQryOptionInstrTradeCost",
     false, ApiKind::Trader, true, &Broker::reqQryOptionInstrTradeCost},
    {Msg::ReqQryContractBank, Msg::RspQryContractBank, "ReqQryContractBank", false, ApiKind::Trader,
     true, &Broker::reqQryContractBank},
    {Msg::ReqQryAccountregister, Msg::RspQryAccountregister, "ReqQryAccountregister", false,
     ApiKind::Trader, true, &Broker::reqQryAccountregister},
    {Msg::ReqQryTransferSerial, Msg::RspQryTransferSerial, "ReqQryTransferSerial", false,
     ApiKind::Trader, true, &Broker::reqQryTransferSerial},
    {Msg::ReqFromBankToFutureByFuture, Msg::RspFromBankToFutureByFuture,
     "ReqFromBankToFutureByFuture", true, ApiKind::Trader, true, &Broker::reqTransfer},
    {Msg::ReqFromFutureToBankByFuture, Msg::RspFromFutureToBankByFuture,
     "ReqFromFutureToBankByFuture", true, ApiKind::Trader, true, &Broker::reqTransfer},
    {Msg::ReqQueryBankAccountMoneyByFuture, Msg::RspQueryBankAccountMoneyByFuture,
     "ReqQueryBankAccountMoneyByFuture", true, ApiKind::Trader, true,
     &Broker::reqQueryBankAccountMoney},
    {Msg::MdReqUserLogin, Msg::MdRspUserLogin, "MdReqUserLogin", false, ApiKind::Md, false,
     &Broker::mdReqUserLogin},
    {Msg::MdReqUserLogout, Msg::MdRspUserLogout, "MdReqUserLogout", true, ApiKind::Md, false,
     &Broker::mdReqUserLogout},
    {Msg::MdSubscribe, Msg::MdRspSubMarketData, "SubscribeMarketData", false, ApiKind::Md, false,
     &Broker::mdSubscription},
    {Msg::MdUnsubscribe, Msg::MdRspUnSubMarketData, "UnSubscribeMarketData", false, ApiKind::Md,
     false, &Broker::mdSubscription},
    {Msg::MdSubscribeForQuote, Msg::MdRspSubForQuoteRsp, "SubscribeForQuoteRsp", false, ApiKind::Md,
     false, &Broker::mdSubscription},
    {Msg::MdUnsubscribeForQuote, Msg::MdRspUnSubForQuoteRsp, "UnSubscribeForQuoteRsp", false,
     ApiKind::Md, false, &Broker::mdSubscription},
};

// Linear scan of kRequests. The pointer refers to the static table, so it stays valid after the
// call. Null means the message is not a request the table knows; onFrame then runs no handler.
const Broker::RequestKind* Broker::requestKind(Msg m) {
    for (const auto& r : kRequests)
        if (r.req == m) return &r;
    return nullptr;
}

// Exact match on the table's name, the same string that keys faults, held answers and request
// counts. The market data subscriptions are listed under names without a Req prefix, such as
// SubscribeMarketData.
const Broker::RequestKind* Broker::requestKindNamed(const std::string& name) {
    for (const auto& r : kRequests)
        if (name == r.name) return &r;
    return nullptr;
}

Broker::Broker() { startedAt_ = Clock::now(); }

Broker::~Broker() { stopMarket(); }

// An empty text selects the standard one for the code. The text goes through utf8ToGbk before it
// is stored, so callers pass UTF-8 and must not convert it themselves.
CThostFtdcRspInfoField Broker::info(int errorId, const std::string& utf8) const {
    CThostFtdcRspInfoField i{};
    i.ErrorID = errorId;
    setText(i.ErrorMsg, utf8ToGbk(utf8.empty() ? errorText(errorId) : utf8));
    return i;
}

// Texts are returned as written here; info() does the conversion for the wire. A code without its
// own case still gets a generic text, which matters for injected faults that carry a free code and
// no message.
std::string Broker::errorText(int errorId) const {
    switch (errorId) {
        case 0:
            return "CTP:正确";
        case kErrNotLoggedIn:
            return "CTP:还没有登录";
        case kErrInvalidLogin:
            return "CTP:不合法的登录";
        case kErrAuthFailed:
            return "CTP:客户端认证失败";
        case kErrNotAuthenticated:
            return "CTP:客户端未认证";
        case kErrBadOrderField:
            return "CTP:报单字段有误";
        case kErrUnknownInstrument:
            return "CTP:找不到合约";
        case kErrDuplicateOrderRef:
            return "CTP:不允许重复报单";
        case kErrBadOrderRef:
            return "CTP:报单引用不合法";
        case kErrCancelNotFound:
            return "CTP:撤单找不到相应报单";
        case kErrCancelFinished:
            return "CTP:报单已全成交或已撤销，不能再撤";
        case kErrOverClose:
            return "CTP:平仓量超过持仓量";
        case kErrInsufficientFunds:
            return "CTP:资金不足";
        case kErrSettlementNotConfirmed:
            return "CTP:结算结果未确认";
        case kErrNotOption:
            return "CTP:合约不是期权";
        case kErrWrongOldPassword:
            return "CTP:原口令不匹配";
        case kErrWrongInvestor:
            return "CTP:投资者不匹配";
        case kErrQueryFailed:
            return "CTP:查询失败";
        case kErrBankPassword:
            return "银行密码错误";
        case kErrFundPassword:
            return "资金密码错误";
        case kErrBankBalance:
            return "银行账户余额不足";
        case kErrWithdrawQuota:
            return "可取资金不足";
        case kErrBankNotSigned:
            return "银行账户未签约";
        case kErrBadAmount:
            return "转账金额不合法";
        default:
            return "CTP:错误";
    }
}

// A frame takes one of three ways: into held_ when its session's answers are being held, into the
// current batch when no delay is set, or straight to the connection with a due time. The caller
// must already hold mu_, which is a plain mutex, so nothing called from here may lock it again.
void Broker::send(Session& s, Msg msg, int requestId, bool isLast, const void* rec, size_t len,
                  const CThostFtdcRspInfoField* i, int32_t aux) {
    // Encoding comes first on every path, so rec and i need to live only for the duration of this
    // call. Handlers rely on that when they pass records from their own stack.
    auto bytes =
        ctpwire::encode(msg, 0, requestId, aux, isLast, 0, rec, len, i, i ? sizeof(*i) : 0);
    // Only the session that made the held request is caught. Frames the same request causes for
    // other sessions, such as private returns to a second login of the user, still go out at once.
    if (&s == holding_) {
        held_.push_back(HeldFrame{s.conn, std::move(bytes), holdingRequest_});
        return;
    }
    // The session does not keep its connection alive. If the connection is already gone, the frame
    // is dropped without an error.
    auto c = s.conn.lock();
    if (!c) return;
    const int delayMs = answerDelayMs_.load();
    // Batching is for undelayed frames only: with a delay set, each frame needs its own due time
    // and goes directly to the connection.
    if (batching_ && delayMs == 0) {
        auto it = std::find_if(batch_.begin(), batch_.end(),
                               [&](const Batch& b) { return b.conn == c; });
        if (it == batch_.end()) {
            batch_.push_back(Batch{std::move(c), std::move(bytes)});
        } else {
            // Frames for one connection are joined end to end in the order they were sent, so the
            // batch leaves as a single write and keeps their order.
            it->bytes.insert(it->bytes.end(), bytes.begin(), bytes.end());
        }
        return;
    }
    c->send(std::move(bytes), c->orderedDue(std::chrono::milliseconds(delayMs)));
}

// Ends batching as well as sending what was collected. After a flush in the middle of a request,
// the remaining frames of that request go directly to their connections, and the flush in onFrame
// finds an empty batch.
void Broker::flushBatch() {
    batching_ = false;
    for (Batch& b : batch_) {
        b.conn->send(std::move(b.bytes), b.conn->orderedDue(std::chrono::milliseconds(0)));
    }
    batch_.clear();
}

// Each call adds one entry, so calling it twice with the same name holds the answers of the next
// two such requests.
void Broker::holdNextAnswers(const std::string& request) {
    std::lock_guard<std::mutex> lock(mu_);
    holdNext_.insert(request);
}

// An empty name releases everything. A given name sends only the frames recorded under it, in the
// order they were held, and leaves the others in place.
void Broker::releaseHeld(const std::string& request) {
    std::lock_guard<std::mutex> lock(mu_);
    // A release can come before the held request has arrived (its call is still on the
    // way): the hold is disarmed, so that request's answers flow as they come.
    if (request.empty()) {
        holdNext_.clear();
    } else {
        // Erasing by value removes every pending hold of that name, not just one, unlike takeOnce.
        holdNext_.erase(request);
    }
    std::vector<HeldFrame> kept;
    for (auto& h : held_) {
        if (!request.empty() && h.request != request) {
            kept.push_back(std::move(h));
            continue;
        }
        // Frames whose connection has closed in the meantime are discarded here, together with the
        // rest of the released ones.
        auto c = h.conn.lock();
        if (c)
            c->send(std::move(h.bytes),
                    c->orderedDue(std::chrono::milliseconds(answerDelayMs_.load())));
    }
    held_.swap(kept);
}

// Throws away the frames already held but leaves the pending holds in holdNext_ armed, so a later
// request can still be held.
void Broker::dropHeld() {
    std::lock_guard<std::mutex> lock(mu_);
    held_.clear();
}

// Counts frames, not requests. A held ReqOrderInsert that meets an injected fault and carries a
// record counts as 2: its answer and the ErrRtnOrderInsert that follows. An empty name counts all
// held frames.
size_t Broker::heldFrameCount(const std::string& request) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (request.empty()) return held_.size();
    return static_cast<size_t>(std::count_if(held_.begin(), held_.end(), [&](const HeldFrame& h) {
        return h.request == request;
    }));
}

// Plants a fault in the client libraries rather than in the answers: the call itself fails or
// blocks there. Returns an empty string on success and a readable reason otherwise, and may block
// for up to ten seconds while the libraries confirm. A sessionId of 0 addresses all sessions of
// the request's API.
std::string Broker::armCall(const std::string& request, ctpwire::CallFault fault, int code,
                            int letThrough, int sessionId) {
    Lock lock(mu_);
    const RequestKind* kind = requestKindNamed(request);
    if (kind == nullptr) return "unknown request " + request;
    CallArm arm;
    // The id travels as the frame's sequence number, and the libraries' notes bring it back, which
    // is how onCallFaultNote finds the arm.
    arm.body.id = ++nextArmId_;
    arm.body.request = static_cast<uint16_t>(kind->req);
    arm.body.fault = static_cast<uint8_t>(fault);
    arm.body.code = code;
    // The number of matching calls that pass before one takes the fault. With 2, two calls go
    // through and the third is hit; negative values count as 0, so the first call is hit.
    arm.body.letThrough = letThrough < 0 ? 0 : letThrough;
    arm.api = kind->api;
    arm.sessionId = sessionId;
    const auto bytes = ctpwire::encode(Msg::Arm, arm.body.id, 0, 0, true, 0, &arm.body,
                                       sizeof(arm.body), nullptr, 0);
    for (auto& kv : sessions_) {
        const Session& s = kv.second;
        // A trader session gets its number at login, so an arm for one particular trader session
        // finds it only after a successful login.
        if (s.kind != arm.api || (sessionId != 0 && s.sessionId != sessionId)) continue;
        auto c = s.conn.lock();
        if (!c) continue;
        c->sendNow(bytes);
        arm.holders.insert(kv.first);
        arm.unconfirmed.insert(kv.first);
    }
    // An arm for a missing session is given up before it is stored. An arm for all sessions is
    // kept even when nobody is connected, and onOpen hands it to libraries that connect later.
    if (sessionId != 0 && arm.holders.empty()) return "no session " + std::to_string(sessionId);
    const uint32_t id = arm.body.id;
    callArms_.emplace(id, std::move(arm));
    // Once every library holds it, a request sent after the control meets it.
    const bool confirmed = armCv_.wait_for(lock, std::chrono::seconds(10), [&] {
        auto it = callArms_.find(id);
        return it == callArms_.end() || it->second.unconfirmed.empty();
    });
    // A timeout reports the failure but does not remove the arm; it remains in callArms_ and can
    // still be taken.
    return confirmed ? std::string() : "a client library did not confirm the arming";
}

// Goes to every session of both APIs, since the broker keeps only a count of blocked calls and not
// which session each belongs to. The count is reset here rather than by notes from the libraries.
void Broker::releaseHeldCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    heldCalls_ = 0;
    const auto bytes = ctpwire::encode(Msg::ReleaseCalls, 0, 0, 0, true, 0, nullptr, 0, nullptr, 0);
    for (auto& kv : sessions_) sendTo(kv.first, bytes);
}

size_t Broker::heldCallCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return heldCalls_;
}

// Includes requests answered with an injected fault or refused for a missing login, because the
// counter is raised before either is decided. A name not seen yet gives 0.
size_t Broker::handledRequestCount(const std::string& request) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = handled_.find(request);
    return it == handled_.end() ? 0 : it->second;
}

// The union over all logged-in market data sessions: an instrument subscribed by two of them
// appears once, and it disappears only when neither has it.
std::set<std::string> Broker::mdSubscribed() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::set<std::string> out;
    for (const auto& kv : sessions_)
        if (kv.second.kind == ctpwire::ApiKind::Md && kv.second.loggedIn)
            out.insert(kv.second.mdSubs.begin(), kv.second.mdSubs.end());
    return out;
}

// Expects mu_ to be held. An id without a session, or a session whose connection has gone, is
// skipped silently.
void Broker::sendTo(uint64_t connId, const std::vector<char>& bytes) {
    auto it = sessions_.find(connId);
    if (it == sessions_.end()) return;
    auto c = it->second.conn.lock();
    if (c) c->sendNow(bytes);
}

// Handles the libraries' notes about armed calls. True means the frame was such a note and is used
// up, so onFrame stops there; false lets it go on as a possible request. Runs under the lock
// onFrame has taken.
bool Broker::onCallFaultNote(const Conn& c, const ctpwire::Frame& f) {
    const Msg m = f.msg();
    if (m != Msg::ArmOk && m != Msg::FaultTaken && m != Msg::FaultPassed) return false;
    // The arm may be gone by the time a note arrives, for instance because another library took it
    // first, so each case tests for the end iterator before using it.
    const auto arm = callArms_.find(f.h.seq);
    switch (m) {
        case Msg::ArmOk:
            if (arm != callArms_.end()) arm->second.unconfirmed.erase(c.id());
            armCv_.notify_all();
            return true;
        case Msg::FaultTaken:
            // Counted before the arm is looked at, so a blocked call is included even if its arm
            // has already been erased.
            if (static_cast<ctpwire::CallFault>(f.h.aux) == ctpwire::CallFault::HoldCall)
                ++heldCalls_;
            if (arm != callArms_.end()) {
                // The first call took it: the other libraries let it go.
                const auto bytes =
                    ctpwire::encode(Msg::Disarm, f.h.seq, 0, 0, true, 0, nullptr, 0, nullptr, 0);
                // The library that took the fault is left out; only the other holders still need
                // to be told.
                for (uint64_t holder : arm->second.holders)
                    if (holder != c.id()) sendTo(holder, bytes);
                callArms_.erase(arm);
                armCv_.notify_all();
            }
            return true;
        case Msg::FaultPassed:
            if (arm != callArms_.end() && arm->second.body.letThrough > 0) {
                // One call fewer to let through, on every library.
                CallArm& a = arm->second;
                // The stored body changes too, so a library that connects later receives the
                // reduced count in its HelloOk. The check above keeps the count from going below
                // 0.
                --a.body.letThrough;
                const auto bytes = ctpwire::encode(Msg::Arm, a.body.id, 0, 0, true, 0, &a.body,
                                                   sizeof(a.body), nullptr, 0);
                for (uint64_t holder : a.holders)
                    if (holder != c.id()) sendTo(holder, bytes);
            }
            return true;
        default:
            return false;
    }
}

// Erasing through the iterator removes a single entry. Erasing by value would use up all holds of
// that name with the first request.
bool Broker::takeOnce(std::multiset<std::string>& pending, const std::string& request) {
    auto it = pending.find(request);
    if (it == pending.end()) return false;
    pending.erase(it);
    return true;
}

// An error ends the request with one frame: marked as last, without a record, with the standard
// text for the code.
void Broker::sendError(Session& s, Msg msg, int requestId, int errorId) {
    auto i = info(errorId);
    send(s, msg, requestId, true, nullptr, 0, &i);
}

// Stores the return in the user's flow first and then sends it to the sessions that are logged in
// as that user. Returns made while nobody is logged in are thus kept for replayPrivate.
void Broker::privateReturn(User& u, Msg msg, const void* rec, size_t len) {
    PrivateEntry e;
    // One counter serves all users, so the numbers in a single user's flow rise but can have gaps.
    // Code that works with them must compare values and not assume consecutive ones.
    e.seq = ++nextPrivateSeq_;
    e.msg = msg;
    e.record.assign(static_cast<const char*>(rec), static_cast<const char*>(rec) + len);
    u.privateFlow.push_back(e);
    for (auto& kv : sessions_) {
        Session& s = kv.second;
        if (s.kind != ctpwire::ApiKind::Trader || !s.loggedIn || s.userId != u.userId) continue;
        if (s.privateResume == THOST_TERT_NONE) continue;
        // The sequence number goes out in aux. A client can name the last one it saw when it
        // reconnects, and a resumed replay starts after it.
        send(s, msg, 0, false, rec, len, nullptr, e.seq);
    }
}

// The sequence after which a replay resends the last `count` returns of the user up to `seen`
// (all of them for 0).
int32_t Broker::rewoundPrivateSeq(const User& u, int32_t seen, int count) const {
    // Positions are counted among this user's own returns, because subtracting count from seen
    // would go wrong wherever the sequence has gaps.
    std::vector<int32_t> delivered;
    for (const auto& e : u.privateFlow) {
        if (e.seq <= seen) delivered.push_back(e.seq);
    }
    // With returns 3, 5, 8, 9, seen 8 and count 2, the delivered ones are 3, 5, 8 and the result
    // is index 3 - 2 - 1 = 0, that is 3. The replay then sends 5 and 8 again, followed by the new
    // 9. A count of 3 or more gives 0, which replays everything.
    if (count <= 0 || static_cast<std::size_t>(count) >= delivered.size()) return 0;
    return delivered[delivered.size() - static_cast<std::size_t>(count) - 1];
}

// Applies to the next login that resumes its private flow. A negative count becomes 0, meaning a
// full replay, because -1 in rewindPrivate_ stands for no rewind pending.
void Broker::rewindNextPrivateResume(int count) {
    std::lock_guard<std::mutex> lock(mu_);
    rewindPrivate_ = count < 0 ? 0 : count;
}

void Broker::delayNextPrivateReplay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mu_);
    replayDelayMs_ = static_cast<int>(delay.count());
}

// Sends the stored returns a new login should see: all for RESTART, those after the sequence named
// in the hello for RESUME, none for NONE and QUICK. The early exit for the last two leaves a
// pending rewind or delay untouched for a later login.
void Broker::replayPrivate(Session& s, User& u) {
    if (s.privateResume == THOST_TERT_NONE || s.privateResume == THOST_TERT_QUICK) return;
    int32_t from = s.privateResume == THOST_TERT_RESTART ? 0 : s.lastPrivateSeq;
    // Only a resuming login uses up the rewind; RESTART already begins at 0 and leaves it pending.
    if (s.privateResume == THOST_TERT_RESUME && rewindPrivate_ >= 0) {
        from = rewoundPrivateSeq(u, from, rewindPrivate_);
        rewindPrivate_ = -1;
    }
    // The delay is for one replay and is cleared even if there turns out to be nothing to resend.
    const int laterMs = replayDelayMs_;
    replayDelayMs_ = 0;
    // The login's answer leaves first; everything after the replay queues behind it.
    auto c = s.conn.lock();
    // The delayed frames below bypass the batch, so a login answer still waiting in it would be
    // overtaken. Flushing also switches batching off, so the instrument statuses sent later in the
    // login queue on the connection too. Held answers sit in held_ instead and need no flush.
    if (laterMs > 0 && c && &s != holding_) flushBatch();
    for (const auto& e : u.privateFlow) {
        if (e.seq <= from) continue;
        // Without a delay, or while the session's answers are held, the replay takes the normal
        // path, so held frames keep their order and are released together.
        if (laterMs <= 0 || !c || &s == holding_) {
            send(s, e.msg, 0, false, e.record.data(), e.record.size(), nullptr, e.seq);
            continue;
        }
        // Sent directly because send() knows only the general answer delay. With an answer delay
        // of 100 ms and a replay delay of 400 ms, these frames ask for 500 ms.
        c->send(ctpwire::encode(e.msg, 0, 0, e.seq, false, 0, e.record.data(), e.record.size(),
                                nullptr, 0),
                c->orderedDue(std::chrono::milliseconds(answerDelayMs_.load() + laterMs)));
    }
}

// Null when the session is not logged in. Handlers whose table entry requires a login dereference
// the result unchecked, because handle() has already turned away sessions without a user; a new
// handler may do so only with that flag set.
User* Broker::userOf(Session& s) { return s.loggedIn ? findUser(s.userId) : nullptr; }

User* Broker::findUser(const std::string& userId) {
    auto it = users_.find(userId);
    return it == users_.end() ? nullptr : &it->second;
}

const User* Broker::findUser(const std::string& userId) const {
    auto it = users_.find(userId);
    return it == users_.end() ? nullptr : &it->second;
}

InstrumentState* Broker::findInstrument(const std::string& id) {
    auto it = instruments_.find(id);
    return it == instruments_.end() ? nullptr : &it->second;
}

// The fault waits until a request of that name meets it in handleRequest or dropFaults removes it.
// The name is not checked against the table, so a misspelt one simply never matches.
void Broker::addFault(const std::string& request, Fault fault) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.emplace(request, std::move(fault));
}

// Returns how many waiting faults were removed, so 0 means they had already been taken or were
// never added.
int Broker::dropFaults(const std::string& request) {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(faults_.erase(request));
}

// Expects mu_ to be held. A fault works once: it is copied out, removed and counted in
// faultsAnswered_.
bool Broker::takeFault(const std::string& request, Fault& out) {
    auto it = faults_.find(request);
    if (it == faults_.end()) return false;
    out = it->second;
    faults_.erase(it);
    ++faultsAnswered_;
    return true;
}

void Broker::rejectNextCancel(const std::string& reason) {
    std::lock_guard<std::mutex> lock(mu_);
    rejectNextCancel_ = true;
    rejectNextCancelReason_ = reason;
}

void Broker::setNightSession(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    nightSession_ = on;
}

// Normally the trading day itself. In a night session, whose trading day is the following one, the
// action date is the weekday before, except for exchanges in nightTradingDayExchanges_, which keep
// the trading day.
std::string Broker::actionDate(const std::string& exchangeId) const {
    if (!nightSession_ || nightTradingDayExchanges_.count(exchangeId)) return tradingDay_;
    return previousWeekday(tradingDay_);
}

// Every logged-in session hears of a new trading day in its next frame.
void Broker::tellTradingDay() {
    // Eight characters of the date and a terminating zero; the whole array is sent as the record.
    char day[9] = {};
    setText(day, tradingDay_);
    for (auto& kv : sessions_)
        if (kv.second.loggedIn)
            send(kv.second, Msg::TradingDay, 0, true, day, sizeof(day), nullptr);
}

void Broker::rejectNextInsert(const std::string& reason) {
    std::lock_guard<std::mutex> lock(mu_);
    rejectNextInsert_ = true;
    rejectNextInsertReason_ = reason;
}

bool Broker::putByteInNextOrderSysId(unsigned char byte) {
    // A zero byte is refused because it would end the id as a C string. Nothing is stored in that
    // case.
    if (byte == 0) return false;
    std::lock_guard<std::mutex> lock(mu_);
    nextSysIdByte_ = byte;
    return true;
}

// Creates the session from the client's hello. It starts without a login; the resume modes and the
// last private sequence are kept for the replay that reqUserLogin triggers.
void Broker::onOpen(const std::shared_ptr<Conn>& c, const ctpwire::HelloBody& hello) {
    std::lock_guard<std::mutex> lock(mu_);
    Session s;
    s.conn = c;
    s.kind = static_cast<ctpwire::ApiKind>(hello.kind);
    s.privateResume = hello.privateResume;
    s.publicResume = hello.publicResume;
    s.lastPrivateSeq = hello.lastPrivateSeq;
    // HelloOk brings the arms for every library of its kind, before anything else reaches it:
    // the library has them before its first call.
    std::vector<ctpwire::ArmBody> arms;
    for (auto& kv : callArms_) {
        CallArm& arm = kv.second;
        // Arms meant for one particular session are skipped: a new connection has no session
        // number yet.
        if (arm.sessionId != 0 || arm.api != s.kind) continue;
        arms.push_back(arm.body);
        // As a holder the library will also get the Disarm and the reduced counts. It is not added
        // to unconfirmed, so an armCall still waiting does not wait for this newcomer.
        arm.holders.insert(c->id());
    }
    // With no arms the body is null with length 0; otherwise it is the ArmBody records one after
    // another.
    c->sendNow(ctpwire::encode(Msg::HelloOk, 0, 0, 0, true, 0, arms.empty() ? nullptr : arms.data(),
                               arms.size() * sizeof(ctpwire::ArmBody), nullptr, 0));
    // Registered only after HelloOk has been sent. Broadcasts go through sessions_ under mu_, so
    // none of them can reach the connection ahead of it.
    sessions_[c->id()] = s;
}

// Besides the session, the connection's id must leave every arm; otherwise armCall would wait for
// a confirmation that can no longer come.
void Broker::onClose(const std::shared_ptr<Conn>& c) {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_.erase(c->id());
    for (auto it = callArms_.begin(); it != callArms_.end();) {
        it->second.holders.erase(c->id());
        it->second.unconfirmed.erase(c->id());
        // An arm for one session goes with it.
        if (it->second.sessionId != 0 && it->second.holders.empty()) {
            it = callArms_.erase(it);
        } else {
            ++it;
        }
    }
    // Wakes a waiting armCall, since the library that just left may have been the last one
    // unconfirmed.
    armCv_.notify_all();
}

// Entry point for every frame from a client. Heartbeats are dropped before the lock is taken, and
// frames from a connection without a session are ignored. mu_ is held from there to the end, so
// requests of all sessions are handled one at a time.
void Broker::onFrame(const std::shared_ptr<Conn>& c, const ctpwire::Frame& f) {
    if (f.msg() == Msg::Heartbeat) return;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(c->id());
    if (it == sessions_.end()) return;
    if (onCallFaultNote(*c, f)) return;
    Session& s = it->second;
    const RequestKind* kind = requestKind(f.msg());
    // A request of the other API is not handled, but a call that asked for Answered still gets it
    // below.
    if (kind != nullptr && kind->api == s.kind) {
        batching_ = true;
        handleRequest(s, *kind, f);
        // Must come before Answered is queued, or that frame would overtake the answers collected
        // in the batch.
        flushBatch();
    }
    // The call waits for this, behind every answer of the request (also delayed ones).
    if (f.h.flags & ctpwire::kWantsAnswered) {
        // Goes straight to the connection, not through send(), so holding a request's answers does
        // not hold up the call that made it. The sequence number is returned for the library to
        // match.
        c->send(ctpwire::encode(Msg::Answered, f.h.seq, f.h.requestId, 0, true, 0, nullptr, 0,
                                nullptr, 0),
                c->orderedDue(std::chrono::milliseconds(0)));
    }
}

void Broker::handleRequest(Session& s, const RequestKind& kind, const ctpwire::Frame& f) {
    // Everything this request sends to its own session waits for a release.
    holding_ = takeOnce(holdNext_, kind.name) ? &s : nullptr;
    // Stored with every held frame, so that releaseHeld and heldFrameCount can select by request
    // name.
    holdingRequest_ = holding_ ? kind.name : std::string();
    ++handled_[kind.name];
    Fault fault;
    // A fault replaces the handler completely: the request is answered but changes nothing in the
    // users, orders or session.
    if (takeFault(kind.name, fault)) {
        answerFault(s, kind, f, fault);
    } else {
        handle(s, kind, f);
    }
    // Must be cleared once the request is done, or every later frame for this session, whatever
    // caused it, would also end up in held_.
    holding_ = nullptr;
}

// Answers with the fault's code and text, or the standard text when it has none. Requests marked
// for echo get their own record back unchanged, provided the frame carried one.
void Broker::answerFault(Session& s, const RequestKind& kind, const ctpwire::Frame& f,
                         const Fault& fault) {
    auto i = info(fault.code, fault.message);
    bool echo = kind.echo && (f.h.flags & ctpwire::kHasRecord);
    send(s, kind.rsp, f.h.requestId, true, echo ? f.body.data() : nullptr, echo ? f.body.size() : 0,
         &i);
    // A rejected order is reported twice, as CTP does: as the answer to the request and as an
    // error return. The return belongs to no request, hence id 0 and not marked as last.
    if (f.msg() == Msg::ReqOrderInsert && echo)
        send(s, Msg::ErrRtnOrderInsert, 0, false, f.body.data(), f.body.size(), &i);
}

// Runs the table's handler after the login check. Handlers return -1 when the body cannot be read
// as the expected record, and then send no answer of their own.
int Broker::handle(Session& s, const RequestKind& kind, const ctpwire::Frame& f) {
    if (kind.needsLogin && userOf(s) == nullptr) {
        bool echo = kind.echo && (f.h.flags & ctpwire::kHasRecord);
        auto i = info(kErrNotLoggedIn);
        send(s, kind.rsp, f.h.requestId, true, echo ? f.body.data() : nullptr,
             echo ? f.body.size() : 0, &i);
        return 0;
    }
    return (this->*kind.handle)(s, f);
}

int Broker::reqAuthenticate(Session& s, const ctpwire::Frame& f) {
    CThostFtdcReqAuthenticateField req{};
    if (!bodyAs(f, req)) return -1;
    const int id = f.h.requestId;
    User* u = findUser(getText(req.UserID));
    const std::string app = getText(req.AppID), code = getText(req.AuthCode);
    // Two ways to pass: the pair set for this user, or any pair in the broker's general list. An
    // empty AppID passes neither, so a user without an app of their own is not matched by a blank
    // request.
    bool appOk = !app.empty() && u && !u->appId.empty() && app == u->appId && code == u->authCode;
    for (const auto& a : apps_)
        appOk = appOk || (!app.empty() && a.first == app && a.second == code);
    // Unknown user, wrong broker and wrong app pair share one error, so the client cannot tell
    // which it was. The user must exist even when the general list matched.
    if (!u || getText(req.BrokerID) != brokerId_ || !appOk) {
        sendError(s, Msg::RspAuthenticate, id, kErrAuthFailed);
        return 0;
    }
    s.authenticated = true;
    // Remembered because authentication counts for this user only; reqUserLogin compares it.
    s.authUser = u->userId;
    CThostFtdcRspAuthenticateField r{};
    std::memcpy(r.BrokerID, req.BrokerID, sizeof(r.BrokerID));
    std::memcpy(r.UserID, req.UserID, sizeof(r.UserID));
    std::memcpy(r.UserProductInfo, req.UserProductInfo, sizeof(r.UserProductInfo));
    std::memcpy(r.AppID, req.AppID, sizeof(r.AppID));
    r.AppType = THOST_FTDC_APP_TYPE_Investor;
    auto ok = info(0);
    rsp(s, Msg::RspAuthenticate, id, true, &r, &ok);
    return 0;
}

int Broker::reqUserLogin(Session& s, const ctpwire::Frame& f) {
    CThostFtdcReqUserLoginField req{};
    if (!bodyAs(f, req)) return -1;
    const int requestId = f.h.requestId;
    User* u = findUser(getText(req.UserID));
    if (!u || getText(req.BrokerID) != brokerId_ || getText(req.Password) != u->password) {
        // Counts wrong passwords of known users only. A wrong broker id with the right password is
        // refused too but not counted.
        if (u && getText(req.Password) != u->password) ++wrongPasswordLogins_;
        sendError(s, Msg::RspUserLogin, requestId, kErrInvalidLogin);
        return 0;
    }
    // Authentication is demanded only where there is something to authenticate against: a general
    // app list or an app set for this user. Otherwise no AppID could pass and the user would be
    // locked out.
    const bool needsAuth = requireAuth_ && (!apps_.empty() || !u->appId.empty());
    if (needsAuth && !(s.authenticated && s.authUser == u->userId)) {
        sendError(s, Msg::RspUserLogin, requestId, kErrNotAuthenticated);
        return 0;
    }
    // Set before anything is sent, since a login starts a new session: it gets a fresh number, and
    // the order references used under the previous one may be used again.
    s.loggedIn = true;
    s.userId = u->userId;
    s.sessionId = ++nextSessionId_;
    s.usedRefs.clear();
    s.usedExecRefs.clear();
    ++loginCount_;
    CThostFtdcRspUserLoginField r{};
    setText(r.TradingDay, tradingDay_);
    std::string t = nowTime();
    setText(r.LoginTime, t);
    setText(r.BrokerID, brokerId_);
    setText(r.UserID, u->userId);
    setText(r.SystemName, systemName_);
    r.FrontID = frontId_;
    r.SessionID = s.sessionId;
    setText(r.MaxOrderRef, u->maxOrderRef);
    // All exchanges get the broker's own login time; no clock differences between them are
    // simulated.
    for (auto* exchangeTime :
         {&r.SHFETime, &r.DCETime, &r.CZCETime, &r.FFEXTime, &r.INETime, &r.GFEXTime})
        setText(*exchangeTime, t);
    auto ok = info(0);
    rsp(s, Msg::RspUserLogin, requestId, true, &r, &ok);
    // The replay follows the login answer, so the client knows its new session before it receives
    // old returns. Instrument statuses come last.
    replayPrivate(s, *u);
    if (s.publicResume == THOST_TERT_RESTART || s.publicResume == THOST_TERT_RESUME)
        sendInstrumentStatuses(s);
    return 0;
}

// The current status of every instrument, as a public-topic replay after login.
void Broker::sendInstrumentStatuses(Session& s) {
    // One frame per instrument. The enter time is a fixed value, not the moment the status last
    // changed; live changes from setInstrumentStatus carry the current time.
    for (auto& kv : instruments_) {
        CThostFtdcInstrumentStatusField st{};
        std::memcpy(st.ExchangeID, kv.second.rec.ExchangeID, sizeof(st.ExchangeID));
        setText(st.ExchangeInstID, kv.first);
        setText(st.InstrumentID, kv.first);
        st.InstrumentStatus = kv.second.status;
        setText(st.EnterTime, "08:59:00");
        st.EnterReason = THOST_FTDC_IER_Automatic;
        send(s, Msg::RtnInstrumentStatus, 0, false, &st, sizeof(st), nullptr);
    }
}

int Broker::reqUserLogout(Session& s, const ctpwire::Frame& f) {
    CThostFtdcUserLogoutField req{};
    if (!bodyAs(f, req)) return -1;
    // Counts every readable logout request that gets this far, including those refused below for a
    // different user.
    ++logoutCount_;
    if (getText(req.UserID) != s.userId) {
        sendError(s, Msg::RspUserLogout, f.h.requestId, kErrWrongInvestor);
        return 0;
    }
    // The connection stays open and can log in again, but authentication is dropped as well, so
    // where it is required the client has to repeat it first.
    s.loggedIn = false;
    s.authenticated = false;
    auto ok = info(0);
    rsp(s, Msg::RspUserLogout, f.h.requestId, true, &req, &ok);
    return 0;
}

int Broker::reqUserPasswordUpdate(Session& s, const ctpwire::Frame& f) {
    CThostFtdcUserPasswordUpdateField req{};
    if (!bodyAs(f, req)) return -1;
    const int id = f.h.requestId;
    User& u = *userOf(s);
    if (getText(req.UserID) != u.userId) {
        sendError(s, Msg::RspUserPasswordUpdate, id, kErrWrongInvestor);
        return 0;
    }
    // An empty new password is refused with the same error as a wrong old one.
    if (getText(req.OldPassword) != u.password || getText(req.NewPassword).empty()) {
        sendError(s, Msg::RspUserPasswordUpdate, id, kErrWrongOldPassword);
        return 0;
    }
    // Takes effect for the next login. Sessions already logged in are not touched, since the
    // password is checked only there.
    u.password = getText(req.NewPassword);
    // The answer never carries the passwords back.
    CThostFtdcUserPasswordUpdateField r{};
    std::memcpy(r.BrokerID, req.BrokerID, sizeof(r.BrokerID));
    std::memcpy(r.UserID, req.UserID, sizeof(r.UserID));
    auto ok = info(0);
    rsp(s, Msg::RspUserPasswordUpdate, id, true, &r, &ok);
    return 0;
}

// Shared by the confirmation and its query so that both report the same record. It reads the
// user's stored day and time, so those must be set before it is called.
CThostFtdcSettlementInfoConfirmField Broker::confirmRecord(const User& u) const {
    CThostFtdcSettlementInfoConfirmField r{};
    setText(r.BrokerID, brokerId_);
    setText(r.InvestorID, u.investorId);
    setText(r.ConfirmDate, u.confirmedDay);
    setText(r.ConfirmTime, u.confirmTime);
    setText(r.AccountID, u.investorId);
    setText(r.CurrencyID, u.currency);
    return r;
}

int Broker::reqSettlementInfoConfirm(Session& s, const ctpwire::Frame& f) {
    CThostFtdcSettlementInfoConfirmField req{};
    if (!bodyAs(f, req)) return -1;
    User& u = *userOf(s);
    // An empty InvestorID is taken as the logged-in user's own; only a different one is refused.
    if (!getText(req.InvestorID).empty() && getText(req.InvestorID) != u.investorId) {
        sendError(s, Msg::RspSettlementInfoConfirm, f.h.requestId, kErrWrongInvestor);
        return 0;
    }
    u.confirmedDay = tradingDay_;
    u.confirmTime = nowTime();
    auto r = confirmRecord(u);
    auto ok = info(0);
    rsp(s, Msg::RspSettlementInfoConfirm, f.h.requestId, true, &r, &ok);
    return 0;
}

int Broker::reqQrySettlementInfoConfirm(Session& s, const ctpwire::Frame& f) {
    const User& u = *userOf(s);
    std::vector<CThostFtdcSettlementInfoConfirmField> list;
    // Tests only that some confirmation is stored, not that it is for the current trading day. The
    // client has to look at ConfirmDate for that.
    if (!u.confirmedDay.empty()) list.push_back(confirmRecord(u));
    rows(s, Msg::RspQrySettlementInfoConfirm, f.h.requestId, list);
    return 0;
}

int Broker::reqQrySettlementInfo(Session& s, const ctpwire::Frame& f) {
    CThostFtdcQrySettlementInfoField req{};
    if (!bodyAs(f, req)) return -1;
    const User& u = *userOf(s);
    std::string day = getText(req.TradingDay);
    const std::pair<std::string, std::string>* st = nullptr;
    // There is no early exit, so the last match wins: with an empty day that is the last statement
    // in the list. A day without a statement leaves st null and the result list empty.
    for (const auto& e : u.statements)
        if (day.empty() || e.first == day) st = &e;  // latest when no day is given
    std::vector<CThostFtdcSettlementInfoField> list;
    if (st) {
        // Chunks of at most 500 bytes, cut without regard to double-byte characters.
        const std::string& text = st->second;
        // A text of 1200 bytes gives rows of 500, 500 and 200 bytes with SequenceNo 1, 2 and 3. A
        // client should join the rows before decoding, as a character can be split between two. An
        // empty text gives no rows.
        for (size_t off = 0, n = 0; off < text.size(); off += 500, ++n) {
            CThostFtdcSettlementInfoField r{};
            setText(r.TradingDay, st->first);
            r.SettlementID = 1;
            setText(r.BrokerID, brokerId_);
            setText(r.InvestorID, u.investorId);
            r.SequenceNo = static_cast<int>(n + 1);
            std::string chunk = text.substr(off, 500);
            // No terminator is copied. It comes from the zeroed record, whose Content has room for
            // one byte more than the 500 of a full chunk.
            std::memcpy(r.Content, chunk.data(), chunk.size());
            setText(r.AccountID, u.investorId);
            setText(r.CurrencyID, u.currency);
            list.push_back(r);
        }
    }
    rows(s, Msg::RspQrySettlementInfo, f.h.requestId, list);
    return 0;
}

// A zero character means the instrument is unknown.
char Broker::instrumentStatus(const std::string& instrumentId) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = instruments_.find(instrumentId);
    return it == instruments_.end() ? '\0' : it->second.status;
}

// The target may be an instrument id or an exchange id; the latter changes all instruments of that
// exchange. Returns how many were changed, so 0 means nothing matched.
int Broker::setInstrumentStatus(const std::string& target, char status, char reason) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    std::string t = nowTime();
    for (auto& kv : instruments_) {
        if (kv.first != target && getText(kv.second.rec.ExchangeID) != target) continue;
        kv.second.status = status;
        ++n;
        CThostFtdcInstrumentStatusField st{};
        std::memcpy(st.ExchangeID, kv.second.rec.ExchangeID, sizeof(st.ExchangeID));
        setText(st.ExchangeInstID, kv.first);
        setText(st.InstrumentID, kv.first);
        st.InstrumentStatus = status;
        setText(st.EnterTime, t);
        st.EnterReason = reason;
        for (auto& skv : sessions_) {
            Session& s = skv.second;
            // Only NONE shuts out live changes. A QUICK session gets no status replay at login but
            // does receive these.
            if (s.kind != ctpwire::ApiKind::Trader || !s.loggedIn ||
                s.publicResume == THOST_TERT_NONE)
                continue;
            send(s, Msg::RtnInstrumentStatus, 0, false, &st, sizeof(st), nullptr);
        }
    }
    return n;
}

// The balance is worked out by accountRecord at the time of the call. An unknown user gives 0,
// which looks the same as an empty account.
double Broker::accountBalance(const std::string& userId) const {
    std::lock_guard<std::mutex> lock(mu_);
    const User* u = findUser(userId);
    return u ? accountRecord(*u).Balance : 0;
}

int Broker::positionVolume(const std::string& userId, const std::string& instrumentId,
                           char posiDirection) const {
    std::lock_guard<std::mutex> lock(mu_);
    const User* u = findUser(userId);
    if (!u) return 0;
    int total = 0;
    for (const auto& kv : u->positions) {
        // The first character of the key's second part is the direction. Several positions can
        // share instrument and direction while the rest of the key differs, so they are added up,
        // today's and earlier volume together.
        if (kv.first.first != instrumentId || kv.first.second[0] != posiDirection) continue;
        total += kv.second.todayVolume() + kv.second.ydVolume();
    }
    return total;
}

// The current password, including one set through reqUserPasswordUpdate. An unknown user gives an
// empty string.
std::string Broker::password(const std::string& userId) const {
    std::lock_guard<std::mutex> lock(mu_);
    const User* u = findUser(userId);
    return u ? u->password : std::string();
}

}  // namespace ctpsim
