// Market-data front of the simulator: login, subscriptions, depth ticks from a
// seeded random walk or injected exactly; prices drive the trader front's fills.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "sim_broker.h"

namespace ctpsim {

using ctpwire::Msg;

namespace {
// Picks the exchanges whose ticks carry five book levels; for the others refreshBook zeroes levels
// 2 to 5.
bool fiveLevels(const std::string& exchange) { return exchange == "SHFE" || exchange == "INE"; }

// Splits a frame body into ids at each NUL. An id counts only once its terminator is seen, so
// "a\0b" yields just "a", an empty body yields no ids, and two NULs in a row yield an empty id.
std::vector<std::string> idsOf(const ctpwire::Frame& f) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : f.body) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    return out;
}
}  // namespace

// Rebuilds the quotes around the last price, level i lying i + 1 ticks away: last 100 and tick 2
// give bids 98, 96, 94 and asks 102, 104, 106. Volumes are random, 5 to 24 on the first level and
// 17 to 36 on the fifth. A deep book takes ten draws from rng_ and a shallow one two, so changing
// the number or order of draws changes all later prices of a given seed.
void Broker::refreshBook(InstrumentState& inst) {
    // Without a tick size a step of 1 is used, so that bid and ask do not collapse onto the last
    // price.
    double tick = inst.rec.PriceTick > 0 ? inst.rec.PriceTick : 1;
    const bool deep = fiveLevels(getText(inst.rec.ExchangeID));
    for (int i = 0; i < 5; ++i) {
        if (i > 0 && !deep) {
            inst.bid[i] = inst.ask[i] = 0;
            inst.bidVol[i] = inst.askVol[i] = 0;
            continue;
        }
        inst.bid[i] = inst.last > 0 ? inst.last - tick * (i + 1) : 0;
        inst.ask[i] = inst.last > 0 ? inst.last + tick * (i + 1) : 0;
        inst.bidVol[i] = 5 + 3 * i + static_cast<int>(rng_() % 20);
        inst.askVol[i] = 5 + 3 * i + static_cast<int>(rng_() % 20);
    }
}

// Builds a full tick from the instrument's state. It is not a pure read: each call moves
// inst.lastTickMs forward, so two ticks of one instrument differ in time even when nothing else
// changed.
CThostFtdcDepthMarketDataField Broker::tickOf(InstrumentState& inst) {
    CThostFtdcDepthMarketDataField t{};
    setText(t.TradingDay, tradingDay_);
    std::memcpy(t.InstrumentID, inst.rec.InstrumentID, sizeof(t.InstrumentID));
    // With the flag set, the field keeps the zeros of the initialised struct and clients receive
    // an empty exchange.
    if (!inst.mdExchangeBlank) std::memcpy(t.ExchangeID, inst.rec.ExchangeID, sizeof(t.ExchangeID));
    std::memcpy(t.ExchangeInstID, inst.rec.InstrumentID, sizeof(t.ExchangeInstID));
    t.LastPrice = inst.last;
    t.PreSettlementPrice = inst.preSettle;
    t.PreClosePrice = inst.preClose;
    t.PreOpenInterest = inst.preOpenInterest;
    t.OpenPrice = inst.open;
    t.HighestPrice = inst.high;
    t.LowestPrice = inst.low;
    t.Volume = inst.volume;
    t.Turnover = inst.turnover;
    t.OpenInterest = inst.openInterest;
    t.ClosePrice = 0;
    t.SettlementPrice = 0;
    t.UpperLimitPrice = inst.upper;
    t.LowerLimitPrice = inst.lower;
    // One clock reading for both fields, so a second boundary cannot fall between them.
    const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    // Keeps the stamps of an instrument strictly increasing when ticks share a millisecond or the
    // system clock steps back. With the last stamp at 5000 and the clock also at 5000, this tick
    // gets 5001. UpdateTime and UpdateMillisec both come from this one value.
    inst.lastTickMs = std::max(nowMs, inst.lastTickMs + 1);
    setText(t.UpdateTime, timeOfDay(static_cast<std::time_t>(inst.lastTickMs / 1000)));
    t.UpdateMillisec = static_cast<int>(inst.lastTickMs % 1000);
    t.BidPrice1 = inst.bid[0];
    t.BidVolume1 = inst.bidVol[0];
    t.AskPrice1 = inst.ask[0];
    t.AskVolume1 = inst.askVol[0];
    t.BidPrice2 = inst.bid[1];
    t.BidVolume2 = inst.bidVol[1];
    t.AskPrice2 = inst.ask[1];
    t.AskVolume2 = inst.askVol[1];
    t.BidPrice3 = inst.bid[2];
    t.BidVolume3 = inst.bidVol[2];
    t.AskPrice3 = inst.ask[2];
    t.AskVolume3 = inst.askVol[2];
    t.BidPrice4 = inst.bid[3];
    t.BidVolume4 = inst.bidVol[3];
    t.AskPrice4 = inst.ask[3];
    t.AskVolume4 = inst.askVol[3];
    t.BidPrice5 = inst.bid[4];
    t.BidVolume5 = inst.bidVol[4];
    t.AskPrice5 = inst.ask[4];
    t.AskVolume5 = inst.askVol[4];
    // Turnover already includes the volume multiple, and so does this average: 2 lots at 100 with
    // a multiple of 10 give 2000 / 2 = 1000. The test keeps a day without trades from dividing by
    // zero.
    t.AveragePrice = inst.volume > 0 ? inst.turnover / inst.volume : 0;
    setText(t.ActionDay, tradingDay_);
    return t;
}

// Hands one tick to the logged-in market-data sessions subscribed to its instrument. It walks
// sessions_ without locking, so the caller must hold mu_, as setLastPrice, injectTick and
// marketLoop do.
void Broker::publishTick(const CThostFtdcDepthMarketDataField& tick) {
    std::string id = getText(tick.InstrumentID);
    bool sent = false;
    for (auto& kv : sessions_) {
        Session& s = kv.second;
        if (s.kind != ctpwire::ApiKind::Md || !s.loggedIn || !s.mdSubs.count(id)) continue;
        // The session holds only a weak reference, so its connection may already be gone; such a
        // session is passed over.
        auto c = s.conn.lock();
        if (!c) continue;
        sent = true;
        // Ticks are not delayed by the answer delay.
        c->sendNow(ctpwire::encode(Msg::MdRtnDepthMarketData, 0, 0, 0, false, 0, &tick,
                                   sizeof(tick), nullptr, 0));
    }
    // Counts the tick once however many sessions got it, and not at all when there was no live
    // subscriber.
    if (sent) ++ticksSent_[id];
}

// One step of the random walk: the price moves by -2 to +2 ticks, then a trade of 1 to 10 lots is
// booked at it. With last 100, tick 1 and a step of +2 the price becomes 102, or 101 if that is
// the upper limit. Publishing and matching are left to marketLoop.
void Broker::stepInstrument(InstrumentState& inst) {
    double tick = inst.rec.PriceTick > 0 ? inst.rec.PriceTick : 1;
    int step = static_cast<int>(rng_() % 5) - 2;
    double next = inst.last + step * tick;
    // A limit of 0 means that no limit is set, hence the test before each clamp.
    if (inst.upper > 0 && next > inst.upper) next = inst.upper;
    if (inst.lower > 0 && next < inst.lower) next = inst.lower;
    // A step to zero or below is dropped, because refreshBook and crosses read such a price as no
    // price at all.
    if (next <= 0) next = inst.last;
    inst.last = next;
    if (inst.high < next) inst.high = next;
    // A low of 0 counts as not yet set, so the first price replaces it.
    if (inst.low <= 0 || inst.low > next) inst.low = next;
    int vol = 1 + static_cast<int>(rng_() % 10);
    inst.volume += vol;
    inst.turnover += next * vol * inst.rec.VolumeMultiple;
    refreshBook(inst);
}

// Returns -1 without an answer when the body does not fit the request, and 0 once an answer, good
// or bad, has gone out. The session is changed only after both checks pass, so a failed login
// leaves it as it was.
int Broker::mdReqUserLogin(Session& s, const ctpwire::Frame& f) {
    CThostFtdcReqUserLoginField req{};
    if (!bodyAs(f, req)) return -1;
    const int id = f.h.requestId;
    // The market-data front takes broker-only logins; a user, when given, must know its
    // password.
    std::string user = getText(req.UserID);
    // An empty broker id is let through; only a different one is refused.
    if (!getText(req.BrokerID).empty() && getText(req.BrokerID) != brokerId_) {
        sendError(s, Msg::MdRspUserLogin, id, kErrInvalidLogin);
        return 0;
    }
    if (!user.empty()) {
        User* u = findUser(user);
        if (!u || u->password != getText(req.Password)) {
            // Only a wrong password of a known user is counted; an unknown user gets the same
            // error but leaves the counter alone.
            if (u) ++wrongPasswordMdLogins_;
            sendError(s, Msg::MdRspUserLogin, id, kErrInvalidLogin);
            return 0;
        }
    }
    s.loggedIn = true;
    s.userId = user;
    s.sessionId = ++nextSessionId_;
    CThostFtdcRspUserLoginField r{};
    setText(r.TradingDay, tradingDay_);
    setText(r.LoginTime, nowTime());
    setText(r.BrokerID, getText(req.BrokerID));
    setText(r.UserID, user);
    setText(r.SystemName, systemName_);
    r.FrontID = frontId_;
    r.SessionID = s.sessionId;
    auto ok = info(0);
    rsp(s, Msg::MdRspUserLogin, id, true, &r, &ok);
    return 0;
}

int Broker::mdReqUserLogout(Session& s, const ctpwire::Frame& f) {
    CThostFtdcUserLogoutField req{};
    // A body that is too short is tolerated: req stays zeroed, and the logout still goes ahead and
    // echoes it.
    if (f.body.size() >= sizeof(req)) std::memcpy(&req, f.body.data(), sizeof(req));
    if (!s.loggedIn) {
        sendError(s, Msg::MdRspUserLogout, f.h.requestId, kErrNotLoggedIn);
        return 0;
    }
    s.loggedIn = false;
    // Without this, a later login on the same connection would inherit the old subscriptions, and
    // subscribing again would bring no snapshot.
    s.mdSubs.clear();
    auto ok = info(0);
    rsp(s, Msg::MdRspUserLogout, f.h.requestId, true, &req, &ok);
    return 0;
}

// Subscribe and unsubscribe, to market data or to quote requests.
int Broker::mdSubscription(Session& s, const ctpwire::Frame& f) {
    // Four request kinds share this method, told apart by two flags. Every id gets its own answer
    // and the final one carries the last flag, so a request without ids gets no answer.
    const bool sub = f.msg() == Msg::MdSubscribe || f.msg() == Msg::MdSubscribeForQuote;
    const bool quotes =
        f.msg() == Msg::MdSubscribeForQuote || f.msg() == Msg::MdUnsubscribeForQuote;
    const Msg rspMsg = requestKind(f.msg())->rsp;
    auto ids = idsOf(f);
    // Snapshots are held back until the loop has answered every id, so the client sees all answers
    // queued before the first tick.
    std::vector<CThostFtdcDepthMarketDataField> snapshots;
    for (size_t i = 0; i < ids.size(); ++i) {
        CThostFtdcSpecificInstrumentField r{};
        setText(r.InstrumentID, ids[i]);
        bool last = i + 1 == ids.size();
        InstrumentState* inst = findInstrument(ids[i]);
        // A missing login takes precedence over an unknown instrument.
        int err = !s.loggedIn ? kErrNotLoggedIn : (inst ? 0 : kErrUnknownInstrument);
        auto i2 = info(err);
        rsp(s, rspMsg, f.h.requestId, last, &r, &i2);
        // Quote-request subscriptions are answered but not stored, so they have no effect on
        // ticks.
        if (err != 0 || quotes) continue;
        if (sub) {
            // insert reports whether the id was new, so a repeated id, even within one request,
            // brings no second snapshot.
            if (s.mdSubs.insert(ids[i]).second) snapshots.push_back(tickOf(*inst));
        } else {
            s.mdSubs.erase(ids[i]);
        }
    }
    // A new subscription starts with the current snapshot.
    for (const auto& t : snapshots)
        send(s, Msg::MdRtnDepthMarketData, 0, false, &t, sizeof(t), nullptr);
    return 0;
}

// Forces a price as if one lot had traded at it. State and book are updated first, then the tick
// goes out, then resting orders are matched, so the tick is handed over before the fills it
// causes.
bool Broker::setLastPrice(const std::string& instrumentId, double price) {
    std::lock_guard<std::mutex> lock(mu_);
    InstrumentState* inst = findInstrument(instrumentId);
    // Written as a negated comparison so that NaN is refused along with zero and negative prices.
    if (!inst || !(price > 0)) return false;
    inst->last = price;
    if (inst->high < price) inst->high = price;
    if (inst->low <= 0 || inst->low > price) inst->low = price;
    inst->volume += 1;
    inst->turnover += price * inst->rec.VolumeMultiple;
    refreshBook(*inst);
    publishTick(tickOf(*inst));
    matchResting(instrumentId);
    return true;
}

// Publishes the tick exactly as given. Only the last price is taken into the instrument; its high,
// low, volume and book stay as they were.
bool Broker::injectTick(const CThostFtdcDepthMarketDataField& tick) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string id = getText(tick.InstrumentID);
    InstrumentState* inst = findInstrument(id);
    if (!inst) return false;
    // CTP marks an absent price with the largest double, which the upper bound filters out. The
    // tick still goes out then, and matching uses the previous price.
    if (tick.LastPrice > 0 && tick.LastPrice < 1e300) inst->last = tick.LastPrice;
    publishTick(tick);
    matchResting(id);
    return true;
}

// A negative argument keeps the configured rate. A rate of 0 halts the random walk, but the thread
// still runs for the scheduled status changes. startedAt_ must be set before the thread starts,
// since the schedule is measured from it.
void Broker::startMarket(double ticksPerSecondOverride) {
    if (ticksPerSecondOverride >= 0) ticksPerSecond_ = ticksPerSecondOverride;
    startedAt_ = Clock::now();
    {
        std::lock_guard<std::mutex> lock(marketMu_);
        marketStop_ = false;
    }
    marketThread_ = std::thread([this] { marketLoop(); });
}

// The flag is set under marketMu_ so that the loop cannot miss the wake-up between testing it and
// going to sleep. Do not call this while holding mu_: the loop may be waiting for that lock, and
// the join would then not return.
void Broker::stopMarket() {
    {
        std::lock_guard<std::mutex> lock(marketMu_);
        marketStop_ = true;
    }
    marketCv_.notify_all();
    if (marketThread_.joinable()) marketThread_.join();
}

void Broker::marketLoop() {
    auto next = Clock::now();
    for (;;) {
        // Read anew each round, so a changed rate takes effect without a restart. A rate of 4
        // gives a period of 250 ms; at 0 the loop wakes every 100 ms for the schedule alone.
        double rate = ticksPerSecond_.load();
        auto period = rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(1.0 / rate))
                               : std::chrono::milliseconds(100);
        // The deadline advances from the previous deadline, not from the present time, so the work
        // done in a round does not slow the rate.
        next += period;
        auto now = Clock::now();
        if (next < now - std::chrono::seconds(1)) next = now;  // fell far behind: do not burst
        {
            std::unique_lock<std::mutex> lock(marketMu_);
            if (marketCv_.wait_until(lock, next, [this] { return marketStop_; })) return;
        }
        // Scheduled status changes.
        std::vector<StatusStep> due;
        {
            std::lock_guard<std::mutex> lock(mu_);
            int elapsed = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startedAt_)
                    .count());
            for (auto& step : statusSchedule_) {
                if (step.done || step.afterMs > elapsed) continue;
                // Marked while the lock is held, so each step is applied once; the change itself
                // follows after the lock is released.
                step.done = true;
                due.push_back(step);
            }
        }
        for (const auto& step : due)
            setInstrumentStatus(step.target, step.status, THOST_FTDC_IER_Automatic);
        if (rate <= 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        if (ticksPerSecond_.load() <= 0) continue;  // stopped meanwhile
        // A set, so an instrument with several subscribers or orders moves just once per round.
        std::set<std::string> subscribed;
        for (const auto& kv : sessions_)
            if (kv.second.kind == ctpwire::ApiKind::Md && kv.second.loggedIn)
                subscribed.insert(kv.second.mdSubs.begin(), kv.second.mdSubs.end());
        // Instruments with resting orders move too, so that those orders can fill.
        for (const auto& o : orders_)
            if (o.active) subscribed.insert(getText(o.rec.InstrumentID));
        for (const auto& id : subscribed) {
            InstrumentState* inst = findInstrument(id);
            // Only instruments in continuous trading that already have a price take part.
            if (!inst || inst->last <= 0 || inst->status != THOST_FTDC_IS_Continous) continue;
            stepInstrument(*inst);
            publishTick(tickOf(*inst));
            matchResting(id);
        }
    }
}

}  // namespace ctpsim
