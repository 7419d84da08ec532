// Orders and exercise orders of the simulated front: validation, the return
// sequence, immediate and later fills, positions, margin and commission.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "sim_broker.h"

namespace ctpsim {

using ctpwire::Msg;

// Lots that are fully closed stay in the list with volume 0 and add nothing here, nor in ydVolume.
int PositionBook::todayVolume() const {
    int n = 0;
    for (const auto& l : lots)
        if (l.today) n += l.volume;
    return n;
}

int PositionBook::ydVolume() const {
    int n = 0;
    for (const auto& l : lots)
        if (!l.today) n += l.volume;
    return n;
}

// Strips spaces only. Ids are padded on the left by sysId and tradeRecord, so they are trimmed
// before they are compared or used as keys.
std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

// A decimal order reference in its canonical form ("0042" and "42" are one
// reference); empty when the text is not a decimal number.
std::string canonicalRef(const std::string& raw) {
    std::string t = trimmed(raw);
    if (t.empty()) return {};
    for (char c : t)
        if (c < '0' || c > '9') return {};
    // A reference of zeros alone, such as "000", becomes "0" and not an empty string, since empty
    // stands for an invalid reference.
    size_t nz = t.find_first_not_of('0');
    return nz == std::string::npos ? "0" : t.substr(nz);
}

// Right-aligns the number in 12 places, so 42 becomes ten spaces followed by "42".
std::string sysId(int n) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%12d", n);
    return buf;
}

namespace {

// Exchanges where a plain close reaches only yesterday's lots; closing today's lots there needs
// the close-today offset.
bool closesYesterdayOnly(const std::string& exchange) {
    return exchange == "SHFE" || exchange == "INE";
}

// A buy closes a short position and a sell closes a long one, the mirror image of positionToOpen.
char positionToClose(char direction) {
    return direction == THOST_FTDC_D_Buy ? THOST_FTDC_PD_Short : THOST_FTDC_PD_Long;
}
// Exchanges where the close-today rate is charged against the volume opened today, whichever lots
// the close took; fill keeps the running count.
bool chargesTodayOpensFirst(const std::string& exchangeId) {
    return exchangeId == "CZCE" || exchangeId == "GFEX" || exchangeId == "CFFEX";
}

char positionToOpen(char direction) {
    return direction == THOST_FTDC_D_Buy ? THOST_FTDC_PD_Long : THOST_FTDC_PD_Short;
}

}  // namespace

// Margin for one lot. With a base price of 4000, a multiple of 10 and a ratio of 0.1 it is 4000,
// plus any fixed amount per lot. The base is the trade price or the previous settlement, as the
// trading parameters say, and falls back to the trade price when there is no settlement.
double Broker::marginPerLot(const InstrumentState& inst, char posiDir, double price) const {
    double base =
        tradingParams_.MarginPriceType == THOST_FTDC_MPT_OpenPrice ? price : inst.preSettle;
    if (base <= 0) base = price;
    double mult = inst.rec.VolumeMultiple;
    if (inst.isOption()) {
        // Sellers post margin; buyers pay the premium (kept as margin here).
        if (posiDir == THOST_FTDC_PD_Long) return price * mult;
        // The tables are read with the fixed suffix "|1", as the hedge flag is not known here;
        // rows stored under another suffix have no effect.
        auto it = tradeCost_.find(getText(inst.rec.InstrumentID) + "|1");
        if (it != tradeCost_.end())
            return it->second.FixedMargin > 0 ? it->second.FixedMargin : base * mult * 0.1;
        // Without a fixed margin an option seller posts a tenth of the contract value.
        return base * mult * 0.1;
    }
    auto it = margin_.find(getText(inst.rec.InstrumentID) + "|1");
    if (it != margin_.end()) {
        const auto& r = it->second;
        if (posiDir == THOST_FTDC_PD_Long)
            return base * mult * r.LongMarginRatioByMoney + r.LongMarginRatioByVolume;
        return base * mult * r.ShortMarginRatioByMoney + r.ShortMarginRatioByVolume;
    }
    // With no margin row, the ratios of the instrument record itself apply.
    double ratio =
        posiDir == THOST_FTDC_PD_Long ? inst.rec.LongMarginRatio : inst.rec.ShortMarginRatio;
    return base * mult * ratio;
}

// Adds a share of the turnover to a fee per lot. For 2 lots at 4000 with a multiple of 10, rates
// of 0.0001 and 1 give 8 + 2 = 10. An instrument without a commission row costs nothing.
double Broker::commissionFor(const InstrumentState& inst, char offset, int volume,
                             double price) const {
    std::string id = getText(inst.rec.InstrumentID);
    double byMoney = 0, byVolume = 0;
    // Copies the pair of rates for the offset into byMoney and byVolume. Anything but open and
    // close-today, so also close-yesterday, takes the plain close rate. The lambda lets options
    // and futures share this choice although their row types differ.
    auto pick = [&](double om, double ov, double cm, double cv, double tm, double tv) {
        if (offset == THOST_FTDC_OF_Open) {
            byMoney = om;
            byVolume = ov;
        } else if (offset == THOST_FTDC_OF_CloseToday) {
            byMoney = tm;
            byVolume = tv;
        } else {
            byMoney = cm;
            byVolume = cv;
        }
    };
    if (inst.isOption()) {
        auto it = optionCommission_.find(id);
        if (it == optionCommission_.end()) return 0;
        const auto& r = it->second;
        pick(r.OpenRatioByMoney, r.OpenRatioByVolume, r.CloseRatioByMoney, r.CloseRatioByVolume,
             r.CloseTodayRatioByMoney, r.CloseTodayRatioByVolume);
    } else {
        auto it = commission_.find(id);
        if (it == commission_.end()) return 0;
        const auto& r = it->second;
        pick(r.OpenRatioByMoney, r.OpenRatioByVolume, r.CloseRatioByMoney, r.CloseRatioByVolume,
             r.CloseTodayRatioByMoney, r.CloseTodayRatioByVolume);
    }
    return price * inst.rec.VolumeMultiple * volume * byMoney + volume * byVolume;
}

// Tells whether an order can trade at a price: a buy limit of 100 does at 100 or 99, not at 101.
// Orders without a limit trade at any positive price. The small tolerance absorbs rounding in
// prices that are meant to be equal.
bool Broker::crosses(const OrderState& o, double price) const {
    if (price <= 0) return false;
    if (o.rec.OrderPriceType != THOST_FTDC_OPT_LimitPrice) return true;
    if (o.rec.Direction == THOST_FTDC_D_Buy) return price <= o.rec.LimitPrice + 1e-9;
    return price >= o.rec.LimitPrice - 1e-9;
}

// Returns what freezeForInsert took for the unfilled rest of an order: margin and commission for
// an open, position volume for a close. The order's own figures are zeroed as well, so a second
// call changes nothing.
void Broker::releaseFrozen(OrderState& o) {
    User* u = findUser(o.userId);
    if (!u) return;
    u->frozenMargin -= o.frozenMargin;
    u->frozenCommission -= o.frozenCommission;
    o.frozenMargin = o.frozenCommission = 0;
    if (o.frozenToday || o.frozenYd) {
        std::string hedge(1, o.rec.CombHedgeFlag[0]);
        // Positions are keyed by instrument and a two-character string of direction and hedge
        // flag. find is used so that a release does not create an empty position.
        auto it = u->positions.find({getText(o.rec.InstrumentID), std::string{o.posiDir} + hedge});
        if (it != u->positions.end()) {
            it->second.frozenToday -= o.frozenToday;
            it->second.frozenYd -= o.frozenYd;
        }
        o.frozenToday = o.frozenYd = 0;
    }
}

// Checks the request without changing any state. It returns 0, or an error code with the message
// in text; the comma expressions set the message and yield the code in one statement. The first
// failed check decides the answer.
int Broker::checkInsert(const CThostFtdcInputOrderField& req, const InstrumentState& inst,
                        std::string& text) const {
    if (!inst.rec.IsTrading) return text = "CTP:合约不在交易期", kErrBadOrderField;
    const char offset = req.CombOffsetFlag[0];
    const char hedge = req.CombHedgeFlag[0];
    if (req.VolumeTotalOriginal < 1) return text = "CTP:报单数量不合法", kErrBadOrderField;
    const bool isLimit = req.OrderPriceType == THOST_FTDC_OPT_LimitPrice;
    // A maximum of 0 means no cap, and limit and market orders have separate ones.
    const int maxVolume = isLimit ? inst.rec.MaxLimitOrderVolume : inst.rec.MaxMarketOrderVolume;
    if (maxVolume > 0 && req.VolumeTotalOriginal > maxVolume)
        return text = "CTP:报单数量超过单笔最大下单量", kErrBadOrderField;
    if (req.Direction != THOST_FTDC_D_Buy && req.Direction != THOST_FTDC_D_Sell)
        return text = "CTP:买卖方向不合法", kErrBadOrderField;
    // The offset flags are consecutive characters, so the range with force-close taken out leaves
    // open, close, close-today and close-yesterday.
    if (offset < THOST_FTDC_OF_Open || offset > THOST_FTDC_OF_CloseYesterday ||
        offset == THOST_FTDC_OF_ForceClose)
        return text = "CTP:开平标志不合法", kErrBadOrderField;
    if (hedge < THOST_FTDC_HF_Speculation || hedge > THOST_FTDC_HF_Hedge)
        return text = "CTP:投机套保标志不合法", kErrBadOrderField;
    // Orders without a limit price end here, as the remaining checks all concern that price.
    if (!isLimit) {
        if (req.OrderPriceType != THOST_FTDC_OPT_AnyPrice &&
            req.OrderPriceType != THOST_FTDC_OPT_BestPrice)
            return text = "CTP:报单价格条件不合法", kErrBadOrderField;
        return 0;
    }
    // The negated comparison also refuses NaN.
    if (!(req.LimitPrice > 0)) return text = "CTP:报单价格不合法", kErrBadOrderField;
    if ((inst.upper > 0 && req.LimitPrice > inst.upper + 1e-9) ||
        (inst.lower > 0 && req.LimitPrice < inst.lower - 1e-9))
        return text = "CTP:报单价格超出涨跌停板", kErrBadOrderField;
    const double tick = inst.rec.PriceTick;
    if (tick > 0) {
        double steps = req.LimitPrice / tick;
        // An exact remainder test would fail on valid decimal prices, since a tick such as 0.2 has
        // no exact binary form. 3500.2 / 0.2 lies within rounding of 17501 and passes; 3500.3
        // gives 17501.5 and is refused.
        if (std::fabs(steps - std::round(steps)) > 1e-6)
            return text = "CTP:报单价格不是最小变动价位的整数倍", kErrBadOrderField;
    }
    return 0;
}

// Reserves what the order may use: money for an open, position volume for a close. The amounts are
// booked twice, on the order and on the user or position, and releaseFrozen and fill must lower
// both sides together. On an error nothing has been frozen.
int Broker::freezeForInsert(User& u, OrderState& o, const CThostFtdcInputOrderField& req,
                            const InstrumentState& inst) {
    const char offset = req.CombOffsetFlag[0];
    const int volume = req.VolumeTotalOriginal;
    if (offset == THOST_FTDC_OF_Open) {
        const bool isLimit = req.OrderPriceType == THOST_FTDC_OPT_LimitPrice;
        // A market order has no price of its own, so it is valued at the last price, or at the
        // previous settlement before any trade.
        const double refPrice =
            isLimit ? req.LimitPrice : (inst.last > 0 ? inst.last : inst.preSettle);
        double margin = marginPerLot(inst, positionToOpen(req.Direction), refPrice) * volume;
        double fee = commissionFor(inst, offset, volume, refPrice);
        // The tolerance lets an order through that needs exactly the available funds.
        if (margin + fee > accountRecord(u).Available + 1e-6) return kErrInsufficientFunds;
        o.frozenMargin = margin;
        o.frozenCommission = fee;
        u.frozenMargin += margin;
        u.frozenCommission += fee;
        return 0;
    }
    // Set for closes only; releaseFrozen, fill and moveFrozenToToday later find the position
    // through it.
    o.posiDir = positionToClose(req.Direction);
    auto& book =
        u.positions[{getText(req.InstrumentID), std::string{o.posiDir, req.CombHedgeFlag[0]}}];
    const int availToday = book.availableToday();
    const int availYd = book.availableYd();
    if (offset == THOST_FTDC_OF_CloseToday) {
        if (volume > availToday) return kErrOverClose;
        o.frozenToday = volume;
    } else if (offset == THOST_FTDC_OF_CloseYesterday ||
               closesYesterdayOnly(getText(inst.rec.ExchangeID))) {
        // Here a plain close on SHFE or INE is treated like close-yesterday, so today's lots do
        // not help it.
        if (volume > availYd) return kErrOverClose;
        o.frozenYd = volume;
    } else {
        if (volume > availToday + availYd) return kErrOverClose;
        // Elsewhere yesterday's lots are frozen first. With 5 of yesterday's and 3 of today's
        // available, a close of 6 freezes 5 and 1.
        o.frozenYd = volume < availYd ? volume : availYd;
        o.frozenToday = volume - o.frozenYd;
    }
    book.frozenToday += o.frozenToday;
    book.frozenYd += o.frozenYd;
    return 0;
}

// Turns the request into an order record with the broker's own fields added. Status and exchange
// id are left to reqOrderInsert, which sets them stage by stage.
void Broker::fillOrderRecord(Session& s, const User& u, const CThostFtdcInputOrderField& req,
                             const InstrumentState& inst, int requestId, CThostFtdcOrderField& r) {
    std::memcpy(r.BrokerID, req.BrokerID, sizeof(r.BrokerID));
    std::memcpy(r.InvestorID, req.InvestorID, sizeof(r.InvestorID));
    std::memcpy(r.InstrumentID, req.InstrumentID, sizeof(r.InstrumentID));
    std::memcpy(r.OrderRef, req.OrderRef, sizeof(r.OrderRef));
    std::memcpy(r.UserID, req.UserID, sizeof(r.UserID));
    r.OrderPriceType = req.OrderPriceType;
    r.Direction = req.Direction;
    std::memcpy(r.CombOffsetFlag, req.CombOffsetFlag, sizeof(r.CombOffsetFlag));
    std::memcpy(r.CombHedgeFlag, req.CombHedgeFlag, sizeof(r.CombHedgeFlag));
    r.LimitPrice = req.LimitPrice;
    r.VolumeTotalOriginal = req.VolumeTotalOriginal;
    r.TimeCondition = req.TimeCondition;
    std::memcpy(r.GTDDate, req.GTDDate, sizeof(r.GTDDate));
    r.VolumeCondition = req.VolumeCondition;
    r.MinVolume = req.MinVolume;
    r.ContingentCondition = req.ContingentCondition;
    r.StopPrice = req.StopPrice;
    r.ForceCloseReason = req.ForceCloseReason;
    r.IsAutoSuspend = req.IsAutoSuspend;
    std::memcpy(r.BusinessUnit, req.BusinessUnit, sizeof(r.BusinessUnit));
    r.RequestID = requestId;
    std::memcpy(r.ExchangeID, inst.rec.ExchangeID, sizeof(r.ExchangeID));
    setText(r.ParticipantID, brokerId_);
    setText(r.ClientID, u.investorId);
    setText(r.TraderID, brokerId_ + "01");
    r.InstallID = 1;
    char local[16];
    // Numbered from the orders stored so far. This works because reqOrderInsert calls here before
    // storing and then stores the order exactly once, accepted or rejected; orders refused earlier
    // use up no number.
    std::snprintf(local, sizeof(local), "%12d", static_cast<int>(orders_.size() + 1));
    setText(r.OrderLocalID, local);
    setText(r.TradingDay, tradingDay_);
    r.SettlementID = 1;
    r.OrderSource = THOST_FTDC_OSRC_Participant;
    r.OrderType = THOST_FTDC_ORDT_Normal;
    // VolumeTotal is the volume still open, not the original one; fill counts it down.
    r.VolumeTotal = req.VolumeTotalOriginal;
    setText(r.InsertDate, actionDate(getText(inst.rec.ExchangeID)));
    setText(r.InsertTime, nowTime());
    r.FrontID = frontId_;
    r.SessionID = s.sessionId;
    r.BrokerOrderSeq = static_cast<int>(orders_.size() + 1);
    std::memcpy(r.InvestUnitID, req.InvestUnitID, sizeof(r.InvestUnitID));
    setText(r.AccountID, u.investorId);
    setText(r.CurrencyID, u.currency);
    std::memcpy(r.MacAddress, req.MacAddress, sizeof(r.MacAddress));
    std::memcpy(r.IPAddress, req.IPAddress, sizeof(r.IPAddress));
}

// Takes an order through three stages: refusal by the broker, which leaves no order behind;
// rejection by the exchange, which stores a cancelled one; or acceptance, followed by an immediate
// fill, a kill or resting. Each stage change is reported as its own order return.
int Broker::reqOrderInsert(Session& s, const ctpwire::Frame& f) {
    CThostFtdcInputOrderField req{};
    if (!bodyAs(f, req)) return -1;
    const int requestId = f.h.requestId;
    // Dereferenced without a test, so the session must already belong to a known user.
    User& u = *userOf(s);
    // A refusal goes out twice, as the answer to the request and as an error return.
    auto refuse = [&](int err, const std::string& text = "") {
        auto i = info(err, text);
        rsp(s, Msg::RspOrderInsert, requestId, true, &req, &i);
        send(s, Msg::ErrRtnOrderInsert, 0, false, &req, sizeof(req), &i);
        return 0;
    };
    if (getText(req.BrokerID) != brokerId_ || getText(req.InvestorID) != u.investorId)
        return refuse(kErrWrongInvestor);
    if (requireDailyConfirm_ && u.confirmedDay != tradingDay_)
        return refuse(kErrSettlementNotConfirmed);
    std::string ref = canonicalRef(getText(req.OrderRef));
    if (ref.empty()) return refuse(kErrBadOrderRef);
    // The reference is used up from here on, even if a later check refuses the order. Being in
    // canonical form, "0042" after "42" counts as a duplicate in this session.
    if (!s.usedRefs.insert(ref).second) return refuse(kErrDuplicateOrderRef);
    InstrumentState* inst = findInstrument(getText(req.InstrumentID));
    // The exchange may be left empty, but if given it must match the instrument's.
    if (!inst || (req.ExchangeID[0] && getText(req.ExchangeID) != getText(inst->rec.ExchangeID)))
        return refuse(kErrUnknownInstrument);
    std::string text;
    if (int err = checkInsert(req, *inst, text)) return refuse(err, text);
    OrderState o;
    o.userId = u.userId;
    // Comes after all other checks, so no refusal has a freeze to undo.
    if (int err = freezeForInsert(u, o, req, *inst)) return refuse(err);
    auto& r = o.rec;
    fillOrderRecord(s, u, req, *inst, requestId, r);

    // First return: taken by the broker, not yet at the exchange.
    r.OrderSubmitStatus = THOST_FTDC_OSS_InsertSubmitted;
    r.OrderStatus = THOST_FTDC_OST_Unknown;
    setText(r.StatusMsg, utf8ToGbk("报单已提交"));
    privateReturn(u, Msg::RtnOrder, &r, sizeof(r));

    // Orders are taken in continuous trading and in the ordering phase of an auction; in any other
    // status the exchange rejects them.
    const bool closed =
        inst->status != THOST_FTDC_IS_Continous && inst->status != THOST_FTDC_IS_AuctionOrdering;
    if (rejectNextInsert_ || closed) {
        std::string reason = rejectNextInsert_ ? rejectNextInsertReason_ : "";
        if (reason.empty()) reason = closed ? "CTP:非交易时段" : "CTP:交易所拒绝报单";
        // One-shot: the flag is cleared by the next order that gets this far, even if the closed
        // market alone would have rejected it.
        rejectNextInsert_ = false;
        r.OrderSubmitStatus = THOST_FTDC_OSS_InsertRejected;
        r.OrderStatus = THOST_FTDC_OST_Canceled;
        r.VolumeTotal = 0;
        setText(r.StatusMsg, utf8ToGbk(reason));
        setText(r.CancelTime, nowTime());
        // Must precede the copy into orders_, or the stored order would still claim a freeze.
        releaseFrozen(o);
        orders_.push_back(o);
        privateReturn(u, Msg::RtnOrder, &r, sizeof(r));
        return 0;
    }

    // Accepted by the exchange.
    std::string exchangeId = sysId(++nextSysId_);
    // Replaces the last padding space with a chosen raw byte, for one order only: in the id for 42
    // it lands right before the "4". A space is there to replace because an int has at most 10
    // digits and the field has 12 places.
    if (nextSysIdByte_ != 0) {
        exchangeId[exchangeId.find_first_not_of(' ') - 1] = static_cast<char>(nextSysIdByte_);
        nextSysIdByte_ = 0;
    }
    setText(r.OrderSysID, exchangeId);
    r.OrderSubmitStatus = THOST_FTDC_OSS_Accepted;
    r.OrderStatus = THOST_FTDC_OST_NoTradeQueueing;
    setText(r.StatusMsg, utf8ToGbk("未成交"));
    o.active = true;
    privateReturn(u, Msg::RtnOrder, &r, sizeof(r));
    orders_.push_back(o);
    // From here on work on the stored element, not on o. fill changes the order it is given, and
    // moveFrozenToToday recognises it by its address in orders_.
    OrderState& stored = orders_.back();
    if (crosses(stored, inst->last)) {
        // An order that crosses on arrival trades at the last price: a buy limit of 105 with last
        // 100 fills at 100. One that rested first fills at its own limit in matchResting.
        fill(stored, inst->last);
    } else if (req.TimeCondition == THOST_FTDC_TC_IOC ||
               req.OrderPriceType != THOST_FTDC_OPT_LimitPrice) {
        // Fill-and-kill and market orders do not rest.
        stored.active = false;
        releaseFrozen(stored);
        stored.rec.OrderStatus = THOST_FTDC_OST_Canceled;
        setText(stored.rec.StatusMsg, utf8ToGbk("已撤单"));
        setText(stored.rec.CancelTime, nowTime());
        privateReturn(u, Msg::RtnOrder, &stored.rec, sizeof(stored.rec));
    }
    return 0;
}

// Takes the given volumes from the lots in the order they were added, yesterday's first, and books
// profit and margin. The caller has already decided the split and must not ask for more than the
// lots hold.
void Broker::closeLots(User& u, const InstrumentState& inst, char posiDir, PositionBook& book,
                       int fromYd, int fromToday, double price) {
    const double mult = inst.rec.VolumeMultiple;
    // A short position gains when the price falls, so its differences change sign.
    const double sign = posiDir == THOST_FTDC_PD_Long ? 1 : -1;
    auto take = [&](bool today, int n) {
        for (auto& lot : book.lots) {
            if (n == 0) break;
            if (lot.today != today || lot.volume == 0) continue;
            int k = lot.volume < n ? lot.volume : n;
            // Profit by date starts from the previous settlement for yesterday's lots, as earlier
            // gains belong to earlier days, while profit by trade starts from the open price. A
            // long lot opened at 90, settled at 100 and closed at 103 with a multiple of 10 gives
            // 30 by date and 130 by trade.
            double basis = today ? lot.openPrice : inst.preSettle;
            double byDate = (price - basis) * mult * k * sign;
            u.closeProfit += byDate;
            book.closeProfit += byDate;
            // Uses the lot's open price, as openLot did when it added the margin, so a lot opened
            // today gives back what it took.
            u.currMargin -= marginPerLot(inst, posiDir, lot.openPrice) * k;
            // The lot stays, with what it closed today, until the day is settled.
            lot.volume -= k;
            lot.closeVolume += k;
            lot.closeAmount += price * mult * k;
            lot.closeProfitByDate += byDate;
            lot.closeProfitByTrade += (price - lot.openPrice) * mult * k * sign;
            n -= k;
        }
    };
    take(false, fromYd);
    take(true, fromToday);
    book.closeVolume += fromYd + fromToday;
    book.closeAmount += price * mult * (fromYd + fromToday);
}

// After a close took yesterday's lots that other resting closes had frozen, their freeze
// moves to today's lots (the position still covers every freeze).
void Broker::moveFrozenToToday(const OrderState& filled, PositionBook& book) {
    // Counts the frozen volume that yesterday's lots no longer cover. Say 5 of yesterday's lots
    // are all frozen by order A, and order B, which froze 3 of today's, fills from yesterday's.
    // Then 2 are left against a freeze of 5, the excess is 3, and A ends with 2 frozen from
    // yesterday and 3 from today.
    int excess = book.frozenYd - (book.ydVolume() - book.strikeFrozenYd);
    for (auto& other : orders_) {
        if (excess <= 0) break;
        // Only active closes of the same user, instrument, direction and hedge flag draw on this
        // position.
        if (!other.active || &other == &filled || other.userId != filled.userId ||
            other.posiDir != filled.posiDir ||
            other.rec.CombHedgeFlag[0] != filled.rec.CombHedgeFlag[0] ||
            getText(other.rec.InstrumentID) != getText(filled.rec.InstrumentID)) {
            continue;
        }
        const int k = std::min(excess, other.frozenYd);
        other.frozenYd -= k;
        other.frozenToday += k;
        book.frozenYd -= k;
        book.frozenToday += k;
        excess -= k;
    }
}

// Adds a lot for each opening fill without merging, so every trade keeps its own price and trade
// id. The position is created on its first open. The margin added here is taken off again by
// closeLots.
void Broker::openLot(User& u, const InstrumentState& inst, char posiDir, char hedge,
                     const std::string& tradeId, int volume, double price) {
    auto& book = u.positions[{getText(inst.rec.InstrumentID), std::string{posiDir, hedge}}];
    Lot lot;
    lot.tradeId = tradeId;
    lot.openDate = tradingDay_;
    lot.volume = volume;
    lot.openPrice = price;
    lot.today = true;
    book.lots.push_back(lot);
    book.openVolume += volume;
    book.openAmount += price * inst.rec.VolumeMultiple * volume;
    u.currMargin += marginPerLot(inst, posiDir, price) * volume;
}

// Copies the identifying fields of the order, so that a client can match the trade to it. Each
// call uses up a trade id, so it must run once per fill.
CThostFtdcTradeField Broker::tradeRecord(const OrderState& o, double price, int volume) {
    CThostFtdcTradeField t{};
    std::memcpy(t.BrokerID, o.rec.BrokerID, sizeof(t.BrokerID));
    std::memcpy(t.InvestorID, o.rec.InvestorID, sizeof(t.InvestorID));
    std::memcpy(t.InstrumentID, o.rec.InstrumentID, sizeof(t.InstrumentID));
    std::memcpy(t.OrderRef, o.rec.OrderRef, sizeof(t.OrderRef));
    std::memcpy(t.UserID, o.rec.UserID, sizeof(t.UserID));
    std::memcpy(t.ExchangeID, o.rec.ExchangeID, sizeof(t.ExchangeID));
    char tid[24];
    std::snprintf(tid, sizeof(tid), "%12d", ++nextTradeId_);
    setText(t.TradeID, tid);
    t.Direction = o.rec.Direction;
    std::memcpy(t.OrderSysID, o.rec.OrderSysID, sizeof(t.OrderSysID));
    std::memcpy(t.ParticipantID, o.rec.ParticipantID, sizeof(t.ParticipantID));
    std::memcpy(t.ClientID, o.rec.ClientID, sizeof(t.ClientID));
    t.TradingRole = THOST_FTDC_ER_Broker;
    t.OffsetFlag = o.rec.CombOffsetFlag[0];
    t.HedgeFlag = o.rec.CombHedgeFlag[0];
    t.Price = price;
    t.Volume = volume;
    setText(t.TradeDate, actionDate(getText(o.rec.ExchangeID)));
    setText(t.TradeTime, nowTime());
    t.TradeType = THOST_FTDC_TRDT_Common;
    t.PriceSource = '0';
    std::memcpy(t.TraderID, o.rec.TraderID, sizeof(t.TraderID));
    std::memcpy(t.OrderLocalID, o.rec.OrderLocalID, sizeof(t.OrderLocalID));
    std::memcpy(t.BusinessUnit, o.rec.BusinessUnit, sizeof(t.BusinessUnit));
    t.SequenceNo = nextTradeId_;
    setText(t.TradingDay, tradingDay_);
    t.SettlementID = 1;
    t.BrokerOrderSeq = o.rec.BrokerOrderSeq;
    t.TradeSource = '0';
    return t;
}

// Executes all or part of an order and books everything that follows from it: lots, freezes, fee,
// trade list and order status, and then the two returns. It does not check the price against the
// limit; that is up to the caller.
void Broker::fill(OrderState& o, double price, int part) {
    User* u = findUser(o.userId);
    InstrumentState* inst = findInstrument(getText(o.rec.InstrumentID));
    if (!u || !inst) return;
    const int remaining = o.rec.VolumeTotal;
    // A part of 0, or one not below the open volume, fills all that is left.
    const int volume = part > 0 && part < remaining ? part : remaining;
    if (volume <= 0) return;
    const char offset = o.rec.CombOffsetFlag[0];
    const char hedge = o.rec.CombHedgeFlag[0];
    CThostFtdcTradeField t = tradeRecord(o, price, volume);
    const std::string tid = getText(t.TradeID);

    int closedToday = 0, closedYd = 0;
    int chargedToday = 0;  // the volume that pays the close-today rate
    if (offset == THOST_FTDC_OF_Open) {
        openLot(*u, *inst, positionToOpen(o.rec.Direction), hedge, tid, volume, price);
        // The filled share of what the order froze is released.
        double margin = o.frozenMargin * volume / remaining;
        // Divides by the volume open before this fill, since the frozen amounts have shrunk with
        // it. With 1000 frozen for 4 lots, filling 1 releases 250 and leaves 750 for the other 3;
        // the last fill releases the rest.
        double fee = o.frozenCommission * volume / remaining;
        u->frozenMargin -= margin;
        u->frozenCommission -= fee;
        o.frozenMargin -= margin;
        o.frozenCommission -= fee;
    } else {
        auto& book = u->positions[{getText(o.rec.InstrumentID), std::string{o.posiDir, hedge}}];
        // The order's own freeze goes, yesterday's part first, as it froze it.
        const int releasedYd = o.frozenYd < volume ? o.frozenYd : volume;
        // For a close, the two frozen parts add up to the open volume, so what yesterday's part
        // does not cover must be frozen from today's.
        const int releasedToday = volume - releasedYd;
        book.frozenToday -= releasedToday;
        book.frozenYd -= releasedYd;
        o.frozenToday -= releasedToday;
        o.frozenYd -= releasedYd;
        // On SHFE and INE the order names the lots it closes. Elsewhere the exchange takes a
        // plain close from yesterday's lots first when it trades, whichever lots another
        // resting close has frozen.
        int fromYd = releasedYd;
        if (offset == THOST_FTDC_OF_Close && !closesYesterdayOnly(getText(inst->rec.ExchangeID))) {
            // Volume held in strikeFrozenYd is not available to a close. With 5 of yesterday's
            // lots, 2 of them so held, a close of 4 takes 3 from yesterday and 1 from today.
            fromYd = std::min(volume, std::max(book.ydVolume() - book.strikeFrozenYd, 0));
        }
        const int fromToday = volume - fromYd;
        closeLots(*u, *inst, o.posiDir, book, fromYd, fromToday, price);
        // Must follow closeLots, because it compares the freezes with the lots that are left.
        moveFrozenToToday(o, book);
        closedToday = fromToday;
        closedYd = fromYd;
        chargedToday = closedToday;
        if (chargesTodayOpensFirst(getText(o.rec.ExchangeID))) {
            // Each lot opened today can bear the close-today rate once. After 3 lots opened today,
            // a close of 4 pays that rate on 3 and the close rate on 1, and a further close pays
            // only the close rate until more is opened.
            chargedToday = std::min(std::max(book.openVolume - book.closeTodayCharged, 0), volume);
            book.closeTodayCharged += chargedToday;
        }
    }
    // Whatever the order's offset said: on SHFE, INE and DCE today's lots pay the close-today
    // rate and yesterday's the close rate; on CZCE, GFEX and CFFEX today's opens pay it first.
    const double fee =
        offset == THOST_FTDC_OF_Open
            ? commissionFor(*inst, offset, volume, price)
            : commissionFor(*inst, THOST_FTDC_OF_Close, volume - chargedToday, price) +
                  commissionFor(*inst, THOST_FTDC_OF_CloseToday, chargedToday, price);
    u->commission += fee;
    // The fee is also added to the position that was opened or closed, matched on instrument,
    // direction and hedge flag.
    for (auto& kv : u->positions) {
        if (kv.first.first == getText(o.rec.InstrumentID) && kv.first.second[1] == hedge &&
            kv.first.second[0] ==
                (offset == THOST_FTDC_OF_Open ? positionToOpen(o.rec.Direction) : o.posiDir)) {
            kv.second.commission += fee;
        }
    }
    u->trades.push_back(t);
    // Keeps the fee and the split between today and yesterday, which the trade record has no
    // fields for. The key is the trade id without its padding.
    u->tradeFigures[trimmed(tid)] = TradeFigures{fee, closedToday, closedYd};

    o.rec.VolumeTraded += volume;
    o.rec.VolumeTotal = remaining - volume;
    if (o.rec.VolumeTotal == 0) {
        o.active = false;
        o.rec.OrderStatus = THOST_FTDC_OST_AllTraded;
        setText(o.rec.StatusMsg, utf8ToGbk("全部成交"));
    } else {
        o.rec.OrderStatus = THOST_FTDC_OST_PartTradedQueueing;
        setText(o.rec.StatusMsg, utf8ToGbk("部分成交"));
    }
    setText(o.rec.UpdateTime, nowTime());
    // Sent after all bookkeeping, order first and trade second, so both returns describe the state
    // after the fill.
    privateReturn(*u, Msg::RtnOrder, &o.rec, sizeof(o.rec));
    privateReturn(*u, Msg::RtnTrade, &t, sizeof(t));
}

// Tries the active orders of one instrument against its last price and fills those that cross in
// full. The caller must hold mu_. fill may alter other orders in the list through
// moveFrozenToToday, but nothing called here may add or remove one while the loop runs.
void Broker::matchResting(const std::string& instrumentId) {
    InstrumentState* inst = findInstrument(instrumentId);
    if (!inst) return;
    for (auto& o : orders_) {
        if (!o.active || getText(o.rec.InstrumentID) != instrumentId) continue;
        if (crosses(o, inst->last))
            fill(o,
                 o.rec.OrderPriceType == THOST_FTDC_OPT_LimitPrice ? o.rec.LimitPrice : inst->last);
    }
}

// Sends the error return that goes with a failed cancel, built from the client's own request so
// that it can be matched by action reference, order reference or exchange id.
void Broker::sendOrderActionError(Session& s, const CThostFtdcInputOrderActionField& req,
                                  int requestId, const CThostFtdcRspInfoField& i) {
    CThostFtdcOrderActionField a{};
    refusedAction(a, req, requestId, i, tradingDay_);
    a.OrderActionRef = req.OrderActionRef;
    std::memcpy(a.OrderRef, req.OrderRef, sizeof(a.OrderRef));
    std::memcpy(a.OrderSysID, req.OrderSysID, sizeof(a.OrderSysID));
    send(s, Msg::ErrRtnOrderAction, 0, false, &a, sizeof(a), &i);
}

// By exchange order id when given, else by front, session and reference.
OrderState* Broker::findOrderToCancel(const User& u, const CThostFtdcInputOrderActionField& req) {
    std::string sys = trimmed(getText(req.OrderSysID));
    std::string ref = canonicalRef(getText(req.OrderRef));
    for (auto& o : orders_) {
        if (o.userId != u.userId) continue;
        // An exchange id, once given, decides alone: if it matches nothing, the reference is not
        // tried.
        if (!sys.empty()) {
            if (trimmed(getText(o.rec.OrderSysID)) == sys &&
                (getText(req.ExchangeID).empty() ||
                 getText(req.ExchangeID) == getText(o.rec.ExchangeID)))
                return &o;
        } else if (!ref.empty() && canonicalRef(getText(o.rec.OrderRef)) == ref &&
                   o.rec.FrontID == req.FrontID && o.rec.SessionID == req.SessionID) {
            // Finished orders are returned as well, which lets reqOrderAction tell an order that
            // is done from one that does not exist.
            return &o;
        }
    }
    return nullptr;
}

// The exchange refuses the cancel: the order keeps working, its return says so, then the
// error return carries the reason.
void Broker::refuseCancelAtExchange(Session& s, User& u, OrderState& o,
                                    const CThostFtdcInputOrderActionField& req, int requestId) {
    // One-shot, like the rejection of inserts: the next cancel works normally again.
    rejectNextCancel_ = false;
    const std::string reason =
        rejectNextCancelReason_.empty() ? "CTP:交易所拒绝撤单" : rejectNextCancelReason_;
    CThostFtdcOrderField r = o.rec;  // the order itself stays as it was
    r.OrderSubmitStatus = THOST_FTDC_OSS_CancelRejected;
    setText(r.StatusMsg, utf8ToGbk(reason));
    setText(r.UpdateTime, nowTime());
    privateReturn(u, Msg::RtnOrder, &r, sizeof(r));
    sendOrderActionError(s, req, requestId, info(kErrCancelRefused, reason));
}

// Cancels an order at the client's request. Success brings no direct answer, only the order return
// with the cancelled status; a refusal is answered, and for an order already finished an error
// return follows.
int Broker::reqOrderAction(Session& s, const ctpwire::Frame& f) {
    CThostFtdcInputOrderActionField req{};
    if (!bodyAs(f, req)) return -1;
    const int requestId = f.h.requestId;
    User& u = *userOf(s);
    auto refuse = [&](int err, bool errReturn) {
        auto i = info(err);
        rsp(s, Msg::RspOrderAction, requestId, true, &req, &i);
        if (errReturn) sendOrderActionError(s, req, requestId, i);
        return 0;
    };
    if (getText(req.InvestorID) != u.investorId) return refuse(kErrWrongInvestor, false);
    if (req.ActionFlag != THOST_FTDC_AF_Delete) return refuse(kErrBadOrderField, false);
    OrderState* found = findOrderToCancel(u, req);
    if (!found) return refuse(kErrCancelNotFound, false);
    if (!found->active) return refuse(kErrCancelFinished, true);
    // Tested only after the order was found active, so a cancel that would have failed anyway does
    // not use up the prepared refusal.
    if (rejectNextCancel_) {
        refuseCancelAtExchange(s, u, *found, req, requestId);
        return 0;
    }
    found->active = false;
    // Gives back the margin or position volume held for the unfilled rest, so that it is available
    // to the next order.
    releaseFrozen(*found);
    found->rec.OrderStatus = THOST_FTDC_OST_Canceled;
    setText(found->rec.StatusMsg, utf8ToGbk("已撤单"));
    setText(found->rec.CancelTime, nowTime());
    setText(found->rec.ActiveUserID, u.userId);
    privateReturn(u, Msg::RtnOrder, &found->rec, sizeof(found->rec));
    return 0;
}

// Only active orders are considered. The exact bytes are tried on all orders first, so an order
// whose id merely looks the same in the listing cannot hide the true match.
OrderState* Broker::findActiveOrder(const std::string& orderSysId) {
    std::string want = trimmed(orderSysId);
    for (auto& o : orders_)
        if (o.active && trimmed(getText(o.rec.OrderSysID)) == want) return &o;
    // A test names an id as the listing wrote it (a byte that is not UTF-8 as U+FFFD).
    for (auto& o : orders_)
        if (o.active && asListed(trimmed(getText(o.rec.OrderSysID))) == want) return &o;
    return nullptr;
}

// Fills a resting order on demand, without comparing the price with the market or the limit. A
// volume above what is open is refused, not trimmed.
bool Broker::fillResting(const std::string& orderSysId, int volume, double price) {
    std::lock_guard<std::mutex> lock(mu_);
    OrderState* o = findActiveOrder(orderSysId);
    if (!o || volume < 1 || volume > o->rec.VolumeTotal) return false;
    // A price of 0 or less stands for the order's own limit price.
    fill(*o, price > 0 ? price : o->rec.LimitPrice, volume);
    return true;
}

// Cancels an order without a client request, so the only message is the order return. It returns
// false when no active order has the id or its user is unknown.
bool Broker::cancelAtExchange(const std::string& orderSysId, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mu_);
    OrderState* o = findActiveOrder(orderSysId);
    User* u = o ? findUser(o->userId) : nullptr;
    if (!u) return false;
    o->active = false;
    releaseFrozen(*o);
    // The status keeps the difference between an order that had partly traded and one that never
    // did.
    o->rec.OrderStatus =
        o->rec.VolumeTraded > 0 ? THOST_FTDC_OST_PartTradedNotQueueing : THOST_FTDC_OST_Canceled;
    setText(o->rec.StatusMsg, utf8ToGbk(reason.empty() ? "交易所撤单" : reason));
    setText(o->rec.CancelTime, nowTime());
    privateReturn(*u, Msg::RtnOrder, &o->rec, sizeof(o->rec));
    return true;
}

}  // namespace ctpsim
