// Exercise and abandon declarations for options: the option volume a pending
// exercise holds, withdrawing a declaration, and execution (on command or at
// settlement), which turns the option lots into the underlying at the strike.
#include <cstring>

#include "sim_broker.h"

namespace ctpsim {

using ctpwire::Msg;

// Takes declarations to exercise or abandon options from the request to their result. An insert is
// checked against the user's long book and stored in execOrders_. An accepted exercise also
// reserves volume in the book's strikeFrozen counters and notes the same split in the declaration,
// so that withdrawal or execution can give back exactly what was taken. Both of those go through
// releaseStrikeFrozen. Execution then closes the option lots, opens the underlying and reports two
// trades. Abandon declarations reserve nothing and are skipped by executePending.
int Broker::reqExecOrderInsert(Session& s, const ctpwire::Frame& f) {
    CThostFtdcInputExecOrderField req{};
    if (!bodyAs(f, req)) return -1;
    const int requestId = f.h.requestId;
    User& u = *userOf(s);
    // Answers with both a response and an error return, then yields 0: the request was taken and
    // its failure travels in the messages. Only a body that does not decode gives -1.
    auto refuse = [&](int err, const std::string& text = "") {
        auto i = info(err, text);
        rsp(s, Msg::RspExecOrderInsert, requestId, true, &req, &i);
        send(s, Msg::ErrRtnExecOrderInsert, 0, false, &req, sizeof(req), &i);
        return 0;
    };
    if (getText(req.InvestorID) != u.investorId) return refuse(kErrWrongInvestor);
    std::string ref = canonicalRef(getText(req.ExecOrderRef));
    if (ref.empty()) return refuse(kErrBadOrderRef);
    // The reference is spent here, before the instrument, action and volume checks. A declaration
    // refused further down still uses it up, and a retry in this session needs a new one.
    if (!s.usedExecRefs.insert(ref).second) return refuse(kErrDuplicateOrderRef);
    InstrumentState* inst = findInstrument(getText(req.InstrumentID));
    if (!inst) return refuse(kErrUnknownInstrument);
    if (!inst->isOption()) return refuse(kErrNotOption);
    const bool exercise = req.ActionType == THOST_FTDC_ACTP_Exec;
    if (req.Volume < 1 || (!exercise && req.ActionType != THOST_FTDC_ACTP_Abandon))
        return refuse(kErrBadOrderField);
    // An unset hedge flag counts as speculation. The flag is part of the book's key, so the
    // resolved value, not the request's, goes into the record; releaseStrikeFrozen uses it to find
    // the same book again.
    const char hedge = req.HedgeFlag ? req.HedgeFlag : THOST_FTDC_HF_Speculation;
    PositionBook& book =
        u.positions[{getText(req.InstrumentID), std::string{THOST_FTDC_PD_Long, hedge}}];
    ExecOrderState e;
    e.userId = u.userId;
    if (exercise) {
        // An exercise holds long volume that is not being closed: yesterday's first.
        const int availYd = book.availableYd();
        if (req.Volume > availYd + book.availableToday())
            return refuse(kErrOverClose, "CTP:可行权持仓不足");
        // With 3 lots available from yesterday and 5 from today, an exercise of 4 freezes 3 and 1;
        // one of 9 has already been refused. The two parts always add up to req.Volume.
        e.frozenYd = req.Volume < availYd ? req.Volume : availYd;
        e.frozenToday = req.Volume - e.frozenYd;
        book.strikeFrozenYd += e.frozenYd;
        book.strikeFrozenToday += e.frozenToday;
    } else {
        // An abandon freezes nothing in the book, so the only trace of earlier ones is the list of
        // declarations. Their volumes are summed to stop the same lots being abandoned twice: with
        // 5 lots held and 3 already declared, 2 more pass and 3 are refused.
        int abandoned = 0;
        for (const auto& other : execOrders_)
            if (other.userId == u.userId && other.pending() &&
                other.rec.ActionType == THOST_FTDC_ACTP_Abandon &&
                getText(other.rec.InstrumentID) == getText(req.InstrumentID))
                abandoned += other.rec.Volume;
        if (req.Volume + abandoned > book.todayVolume() + book.ydVolume())
            return refuse(kErrOverClose, "CTP:可行权持仓不足");
    }
    CThostFtdcExecOrderField& r = e.rec;
    std::memcpy(r.BrokerID, req.BrokerID, sizeof(r.BrokerID));
    std::memcpy(r.InvestorID, req.InvestorID, sizeof(r.InvestorID));
    std::memcpy(r.InstrumentID, req.InstrumentID, sizeof(r.InstrumentID));
    std::memcpy(r.ExecOrderRef, req.ExecOrderRef, sizeof(r.ExecOrderRef));
    std::memcpy(r.UserID, req.UserID, sizeof(r.UserID));
    r.Volume = req.Volume;
    r.RequestID = requestId;
    std::memcpy(r.BusinessUnit, req.BusinessUnit, sizeof(r.BusinessUnit));
    r.OffsetFlag = req.OffsetFlag;
    r.HedgeFlag = hedge;
    r.ActionType = req.ActionType;
    r.PosiDirection = req.PosiDirection;
    r.ReservePositionFlag = req.ReservePositionFlag;
    r.CloseFlag = req.CloseFlag;
    // The exchange comes from the instrument, so what the client put in that field has no effect
    // on the record.
    std::memcpy(r.ExchangeID, inst->rec.ExchangeID, sizeof(r.ExchangeID));
    setText(r.ParticipantID, brokerId_);
    setText(r.ClientID, u.investorId);
    r.InstallID = 1;
    r.OrderSubmitStatus = THOST_FTDC_OSS_Accepted;
    setText(r.TradingDay, tradingDay_);
    r.SettlementID = 1;
    setText(r.ExecOrderSysID, sysId(++nextSysId_));
    setText(r.InsertDate, tradingDay_);
    setText(r.InsertTime, nowTime());
    r.ExecResult = THOST_FTDC_OER_NoExec;
    r.FrontID = frontId_;
    r.SessionID = s.sessionId;
    setText(r.StatusMsg, utf8ToGbk("执行宣告已接受"));
    // Counted before the push, so the first declaration gets 1.
    r.BrokerExecOrderSeq = static_cast<int>(execOrders_.size() + 1);
    setText(r.AccountID, u.investorId);
    setText(r.CurrencyID, u.currency);
    execOrders_.push_back(e);
    privateReturn(u, Msg::RtnExecOrder, &r, sizeof(r));
    return 0;
}

// By exchange id when given, else by front, session and reference.
ExecOrderState* Broker::findExecOrder(const User& u,
                                      const CThostFtdcInputExecOrderActionField& req) {
    // The id is trimmed on both sides of the comparison, so padding does not matter. Once an id is
    // given, the reference is not tried as a fallback, even if the id matches nothing.
    std::string sys = trimmed(getText(req.ExecOrderSysID));
    std::string ref = canonicalRef(getText(req.ExecOrderRef));
    for (auto& e : execOrders_) {
        // Declarations of other users are passed over first, so knowing someone else's exchange id
        // is not enough to reach theirs.
        if (e.userId != u.userId) continue;
        if (!sys.empty() ? trimmed(getText(e.rec.ExecOrderSysID)) == sys
                         : (!ref.empty() && canonicalRef(getText(e.rec.ExecOrderRef)) == ref &&
                            e.rec.FrontID == req.FrontID && e.rec.SessionID == req.SessionID))
            return &e;
    }
    return nullptr;
}

// Gives the reserved volume back to the long book and zeroes the declaration's own counts, so a
// second call subtracts nothing. A caller that still needs the split must copy it beforehand, as
// executeExercise does.
void Broker::releaseStrikeFrozen(ExecOrderState& e) {
    User* u = findUser(e.userId);
    if (!u) return;
    auto it = u->positions.find(
        {getText(e.rec.InstrumentID), std::string{THOST_FTDC_PD_Long, e.rec.HedgeFlag}});
    if (it != u->positions.end()) {
        it->second.strikeFrozenToday -= e.frozenToday;
        it->second.strikeFrozenYd -= e.frozenYd;
    }
    e.frozenToday = e.frozenYd = 0;
}

int Broker::reqExecOrderAction(Session& s, const ctpwire::Frame& f) {
    CThostFtdcInputExecOrderActionField req{};
    if (!bodyAs(f, req)) return -1;
    const int requestId = f.h.requestId;
    User& u = *userOf(s);
    // The error return carries an action record, not the request itself. The reference and
    // exchange id are copied into it so that the client can tell which declaration the failure
    // belongs to.
    auto refuse = [&](int err) {
        auto i = info(err);
        rsp(s, Msg::RspExecOrderAction, requestId, true, &req, &i);
        CThostFtdcExecOrderActionField a{};
        refusedAction(a, req, requestId, i, tradingDay_);
        a.ExecOrderActionRef = req.ExecOrderActionRef;
        std::memcpy(a.ExecOrderRef, req.ExecOrderRef, sizeof(a.ExecOrderRef));
        std::memcpy(a.ExecOrderSysID, req.ExecOrderSysID, sizeof(a.ExecOrderSysID));
        send(s, Msg::ErrRtnExecOrderAction, 0, false, &a, sizeof(a), &i);
        return 0;
    };
    ExecOrderState* found = findExecOrder(u, req);
    if (!found) return refuse(kErrCancelNotFound);
    // A declaration that was already executed or withdrawn gets a different error from one that
    // does not exist.
    if (!found->pending()) return refuse(kErrCancelFinished);
    if (rejectNextCancel_) {
        // The exchange refuses it: the declaration stands, its return says so, then the error.
        rejectNextCancel_ = false;
        const std::string reason =
            rejectNextCancelReason_.empty() ? "CTP:交易所拒绝撤单" : rejectNextCancelReason_;
        // The rejected status and its text go into a copy. The stored record keeps its accepted
        // state and its frozen volume, and can still be withdrawn or executed later.
        CThostFtdcExecOrderField r = found->rec;
        r.OrderSubmitStatus = THOST_FTDC_OSS_CancelRejected;
        setText(r.StatusMsg, utf8ToGbk(reason));
        privateReturn(u, Msg::RtnExecOrder, &r, sizeof(r));
        auto i = info(kErrCancelRefused, reason);
        CThostFtdcExecOrderActionField a{};
        refusedAction(a, req, requestId, i, tradingDay_);
        a.ExecOrderActionRef = req.ExecOrderActionRef;
        std::memcpy(a.ExecOrderRef, req.ExecOrderRef, sizeof(a.ExecOrderRef));
        std::memcpy(a.ExecOrderSysID, req.ExecOrderSysID, sizeof(a.ExecOrderSysID));
        send(s, Msg::ErrRtnExecOrderAction, 0, false, &a, sizeof(a), &i);
        return 0;
    }
    // The volume is back in the book before the client hears of the withdrawal, so a close or new
    // exercise sent in reply finds it available.
    releaseStrikeFrozen(*found);
    found->rec.ExecResult = THOST_FTDC_OER_Canceled;
    setText(found->rec.CancelTime, nowTime());
    setText(found->rec.StatusMsg, utf8ToGbk("执行宣告已撤销"));
    privateReturn(u, Msg::RtnExecOrder, &found->rec, sizeof(found->rec));
    return 0;
}

// Builds one side of an exercise. Instrument and exchange come from inst, the rest of the identity
// from the declaration, so the same code serves the option and the underlying. Each call takes a
// new trade id, and both trades carry the declaration's system id as their order id, which ties
// them together.
CThostFtdcTradeField Broker::exerciseTrade(const ExecOrderState& e, const InstrumentState& inst,
                                           char direction, char offset, int volume, double price) {
    CThostFtdcTradeField t{};
    std::memcpy(t.BrokerID, e.rec.BrokerID, sizeof(t.BrokerID));
    std::memcpy(t.InvestorID, e.rec.InvestorID, sizeof(t.InvestorID));
    std::memcpy(t.InstrumentID, inst.rec.InstrumentID, sizeof(t.InstrumentID));
    std::memcpy(t.UserID, e.rec.UserID, sizeof(t.UserID));
    std::memcpy(t.ExchangeID, inst.rec.ExchangeID, sizeof(t.ExchangeID));
    setText(t.TradeID, sysId(++nextTradeId_));
    t.Direction = direction;
    std::memcpy(t.OrderSysID, e.rec.ExecOrderSysID, sizeof(t.OrderSysID));
    std::memcpy(t.ParticipantID, e.rec.ParticipantID, sizeof(t.ParticipantID));
    std::memcpy(t.ClientID, e.rec.ClientID, sizeof(t.ClientID));
    t.TradingRole = THOST_FTDC_ER_Broker;
    t.OffsetFlag = offset;
    t.HedgeFlag = e.rec.HedgeFlag;
    t.Price = price;
    t.Volume = volume;
    setText(t.TradeDate, actionDate(getText(inst.rec.ExchangeID)));
    setText(t.TradeTime, nowTime());
    t.TradeType = THOST_FTDC_TRDT_OptionsExecution;
    t.PriceSource = '0';
    std::memcpy(t.BusinessUnit, e.rec.BusinessUnit, sizeof(t.BusinessUnit));
    // Reads the counter already advanced for TradeID, so both fields come from the same number.
    t.SequenceNo = nextTradeId_;
    setText(t.TradingDay, tradingDay_);
    t.SettlementID = 1;
    t.TradeSource = '0';
    return t;
}

// The option lots the declaration holds go (their premium is spent: they close at no value),
// the underlying opens at the strike, long for a call and short for a put; the strike fee is
// charged on the option side.
void Broker::executeExercise(ExecOrderState& e) {
    User* u = findUser(e.userId);
    InstrumentState* option = findInstrument(getText(e.rec.InstrumentID));
    InstrumentState* underlying =
        option ? findInstrument(getText(option->rec.UnderlyingInstrID)) : nullptr;
    // Checked before anything is changed: if the user, option or underlying cannot be found, the
    // declaration keeps its state and its reserved volume.
    if (!u || !option || !underlying) return;
    // Copied first because releaseStrikeFrozen zeroes both counts. The release in turn comes
    // before closeLots, so the book no longer holds back the lots that are about to go.
    const int fromYd = e.frozenYd, fromToday = e.frozenToday;
    releaseStrikeFrozen(e);
    const double strike = option->rec.StrikePrice;
    const int volume = fromYd + fromToday;
    auto& optionBook = u->positions[{getText(option->rec.InstrumentID),
                                     std::string{THOST_FTDC_PD_Long, e.rec.HedgeFlag}}];
    closeLots(*u, *option, THOST_FTDC_PD_Long, optionBook, fromYd, fromToday, 0);
    // The reported trade shows the strike as its price, although the lots themselves were closed
    // at 0 above.
    auto optionTrade =
        exerciseTrade(e, *option, THOST_FTDC_D_Sell, THOST_FTDC_OF_Close, volume, strike);
    auto rate = optionCommission_.find(getText(option->rec.InstrumentID));
    double fee = 0;
    if (rate != optionCommission_.end()) {
        // Strike 3000, multiplier 10 and 2 lots at 0.0001 by money and 1 by volume give 6 + 2 = 8.
        // Without a rate row for the option the fee stays 0.
        fee =
            strike * option->rec.VolumeMultiple * volume * rate->second.StrikeRatioByMoney +
            volume * rate->second.StrikeRatioByVolume;
        u->commission += fee;
        optionBook.commission += fee;
    }
    const bool call = option->rec.OptionsType == THOST_FTDC_CP_CallOptions;
    // Lots of the underlying per option lot: 2 options with a multiple of 5 open 10 lots. A
    // multiple of 1 or less, including an unset 0, counts as one to one, and a fraction is cut
    // off.
    const int lots =
        volume *
        (option->rec.UnderlyingMultiple > 1 ? static_cast<int>(option->rec.UnderlyingMultiple) : 1);
    auto underlyingTrade =
        exerciseTrade(e, *underlying, call ? THOST_FTDC_D_Buy : THOST_FTDC_D_Sell,
                      THOST_FTDC_OF_Open, lots, strike);
    // The new lot carries the trade id made just above, so the trade has to be built before the
    // lot is opened.
    openLot(*u, *underlying, call ? THOST_FTDC_PD_Long : THOST_FTDC_PD_Short, e.rec.HedgeFlag,
            getText(underlyingTrade.TradeID), lots, strike);
    u->trades.push_back(optionTrade);
    u->trades.push_back(underlyingTrade);
    // Keyed by the trimmed trade id. The whole fee and the today and yesterday split sit with the
    // option trade; the underlying gets a default entry.
    u->tradeFigures[trimmed(getText(optionTrade.TradeID))] = TradeFigures{fee, fromToday, fromYd};
    u->tradeFigures[trimmed(getText(underlyingTrade.TradeID))] = TradeFigures{};
    // The record is finished before it is sent, and its return goes out ahead of the two trades.
    e.rec.ExecResult = THOST_FTDC_OER_OK;
    setText(e.rec.StatusMsg, utf8ToGbk("执行成功"));
    privateReturn(*u, Msg::RtnExecOrder, &e.rec, sizeof(e.rec));
    privateReturn(*u, Msg::RtnTrade, &optionTrade, sizeof(optionTrade));
    privateReturn(*u, Msg::RtnTrade, &underlyingTrade, sizeof(underlyingTrade));
}

// Executes in the order of declaration and takes no lock itself, so the caller must already hold
// mu_.
int Broker::executePending() {
    int n = 0;
    for (auto& e : execOrders_) {
        if (!e.pending() || e.rec.ActionType != THOST_FTDC_ACTP_Exec) continue;
        executeExercise(e);
        ++n;
    }
    return n;
}

// The entry for callers outside the lock. std::mutex is not recursive, so code that already holds
// mu_ has to call executePending instead.
int Broker::executeExerciseOrders() {
    std::lock_guard<std::mutex> lock(mu_);
    return executePending();
}

}  // namespace ctpsim
