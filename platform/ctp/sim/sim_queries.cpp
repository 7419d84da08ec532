// Queries of the simulated trader front: trading state, reference data, rates.
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "sim_broker.h"

namespace ctpsim {

using ctpwire::Msg;

namespace {
// Decides in positionRows whether a book is split into a today row and a history row. Exchanges
// not listed here get one combined row.
bool exchangeKeepsDates(const std::string& exchange) {
    return exchange == "SHFE" || exchange == "INE";
}
}  // namespace

// Sums floating profit over the user's open lots, measured from the day's starting point, not from
// when the lot was opened. A long lot of volume 2 carried over with preSettle 105, last 110 and
// multiplier 10 gives (110 - 105) * 10 * 2 = 100; the same lot held short gives -100.
double Broker::positionProfit(const User& u) const {
    double total = 0;
    for (const auto& kv : u.positions) {
        auto it = instruments_.find(kv.first.first);
        // With no last price there is nothing to value against: a last of 0 would turn the whole
        // basis into a loss. positionRow and detailRows make the same check, so account and
        // position figures agree.
        if (it == instruments_.end() || it->second.last <= 0) continue;
        const auto& inst = it->second;
        // The second half of the position key is a two-character string, direction first and hedge
        // flag second.
        double sign = kv.first.second[0] == THOST_FTDC_PD_Long ? 1 : -1;
        for (const auto& l : kv.second.lots) {
            // Profit on a carried lot up to preSettle already went into preBalance when settleDay
            // ran, so counting from openPrice here would book it twice.
            double basis = l.today ? l.openPrice : inst.preSettle;
            total += (inst.last - basis) * inst.rec.VolumeMultiple * l.volume * sign;
        }
    }
    return total;
}

// Builds the account figures from the user's running totals plus a fresh positionProfit, so they
// move with the last price. Both reqQryTradingAccount and settleDay rely on it; the latter takes
// Balance as the next day's opening balance.
CThostFtdcTradingAccountField Broker::accountRecord(const User& u) const {
    CThostFtdcTradingAccountField r{};
    setText(r.BrokerID, brokerId_);
    setText(r.AccountID, u.investorId);
    r.PreBalance = u.preBalance;
    r.PreMargin = u.preMargin;
    r.PreCredit = u.credit;
    r.Deposit = u.deposit;
    r.Withdraw = u.withdraw;
    r.FrozenMargin = u.frozenMargin;
    r.FrozenCommission = u.frozenCommission;
    r.CurrMargin = u.currMargin;
    r.Commission = u.commission;
    r.CloseProfit = u.closeProfit;
    r.PositionProfit = positionProfit(u);
    r.Balance =
        u.preBalance + u.deposit - u.withdraw + r.CloseProfit + r.PositionProfit - r.Commission;
    // A floating loss reduces the available money at once, but a floating gain does not add to it.
    // With preBalance 1000 and nothing else, a profit of 50 gives Balance 1050 and Available 1000,
    // while a loss of 50 gives 950 for both.
    double profitForAvailable = r.PositionProfit < 0 ? r.PositionProfit : 0;
    // Margin in use and the frozen amounts are subtracted here but not from Balance, because that
    // money is tied up and not spent.
    r.Available = u.preBalance + u.deposit - u.withdraw + r.CloseProfit + profitForAvailable -
                  r.Commission - r.CurrMargin - r.FrozenMargin - r.FrozenCommission;
    // Profit closed today can be traded with but not withdrawn. With Available 1030 and
    // CloseProfit 30 the quota is 1000; a closing loss is already inside Available and is not
    // taken off again. The quota never goes below 0.
    double closeProfitOut = r.CloseProfit > 0 ? r.CloseProfit : 0;
    r.WithdrawQuota = r.Available - closeProfitOut > 0 ? r.Available - closeProfitOut : 0;
    r.Reserve = u.reserve;
    setText(r.TradingDay, tradingDay_);
    r.SettlementID = 1;
    r.Credit = u.credit;
    r.Mortgage = u.mortgage;
    r.ExchangeMargin = u.currMargin;
    setText(r.CurrencyID, u.currency);
    return r;
}

// One position row: today's part, yesterday's part, or both (date is the row's position date).
CThostFtdcInvestorPositionField Broker::positionRow(const User& u, const std::string& id,
                                                    const std::string& dirHedge,
                                                    const PositionBook& b, char date,
                                                    bool todayPart, bool yesterdayPart) const {
    // at() throws for an unknown instrument, so the caller must look the id up first, as
    // positionRows does.
    const InstrumentState& inst = instruments_.at(id);
    const char dir = dirHedge[0];
    const double mult = inst.rec.VolumeMultiple;
    const double sign = dir == THOST_FTDC_PD_Long ? 1 : -1;
    // The value-initialisation matters: the loop below adds to these fields with +=, and fields
    // that do not apply to the requested part must stay 0.
    CThostFtdcInvestorPositionField r{};
    setText(r.InstrumentID, id);
    setText(r.BrokerID, brokerId_);
    setText(r.InvestorID, u.investorId);
    r.PosiDirection = dir;
    r.HedgeFlag = dirHedge[1];
    r.PositionDate = date;
    for (const auto& l : b.lots) {
        // Lots outside the requested part are left out of all the sums. With both flags set every
        // lot counts, which is how the combined row is made.
        if ((l.today && !todayPart) || (!l.today && !yesterdayPart)) continue;
        r.Position += l.volume;
        if (l.today) r.TodayPosition += l.volume;
        // Same basis as positionProfit. It drives PositionCost, while OpenCost keeps the original
        // price: 2 carried lots opened at 100 with preSettle 105 and multiplier 10 give a
        // PositionCost of 2100 and an OpenCost of 2000.
        double basis = l.today ? l.openPrice : inst.preSettle;
        r.PositionCost += basis * mult * l.volume;
        r.OpenCost += l.openPrice * mult * l.volume;
        // Margin is worked out from the open price for carried lots too, not from preSettle;
        // detailRows does the same, so the two answers add up alike.
        r.UseMargin += marginPerLot(inst, dir, l.openPrice) * l.volume;
        if (inst.last > 0) r.PositionProfit += (inst.last - basis) * mult * l.volume * sign;
    }
    // This is the opening quantity that settleDay stored, not the sum of the old lots still held;
    // that sum is part of Position.
    if (yesterdayPart) r.YdPosition = b.ydStart;
    // Freezes are kept apart for today's and yesterday's lots, so a split row shows only its own
    // and a combined row shows the total.
    int frozen = (todayPart ? b.frozenToday : 0) + (yesterdayPart ? b.frozenYd : 0);
    // A close order trades against the position: closing a long position is a sell, so its
    // freeze shows as the long row's ShortFrozen (and a short row's LongFrozen).
    if (dir == THOST_FTDC_PD_Long)
        r.ShortFrozen = frozen;
    else
        r.LongFrozen = frozen;
    if (todayPart) r.StrikeFrozen = b.strikeFrozenToday;
    if (yesterdayPart) r.YdStrikeFrozen = b.strikeFrozenYd;
    if (todayPart) {
        r.OpenVolume = b.openVolume;
        r.OpenAmount = b.openAmount;
    }
    if (yesterdayPart) {
        r.CloseVolume = b.closeVolume;
        r.CloseAmount = b.closeAmount;
        r.CloseProfit = b.closeProfit;
        r.CloseProfitByDate = b.closeProfit;
        r.Commission = b.commission;
    }
    r.ExchangeMargin = r.UseMargin;
    r.PreSettlementPrice = inst.preSettle;
    setText(r.TradingDay, tradingDay_);
    r.SettlementID = 1;
    r.MarginRateByMoney =
        dir == THOST_FTDC_PD_Long ? inst.rec.LongMarginRatio : inst.rec.ShortMarginRatio;
    // Copies the whole fixed-size array, terminator included, which relies on both structs
    // declaring ExchangeID with the same size.
    std::memcpy(r.ExchangeID, inst.rec.ExchangeID, sizeof(r.ExchangeID));
    return r;
}

// Turns each position book into zero, one or two rows. An empty filter means all instruments.
std::vector<CThostFtdcInvestorPositionField> Broker::positionRows(const User& u,
                                                                  const std::string& filter) const {
    std::vector<CThostFtdcInvestorPositionField> out;
    for (const auto& kv : u.positions) {
        const std::string& id = kv.first.first;
        if (!filter.empty() && id != filter) continue;
        const PositionBook& b = kv.second;
        int today = b.todayVolume(), yd = b.ydVolume();
        // A book that is flat now still gets past this test if it traded today or began the day
        // with lots. Books stay in the map after settlement, so one with no lots and no activity
        // has to be skipped here.
        if (today == 0 && yd == 0 && b.openVolume == 0 && b.closeVolume == 0 && b.ydStart == 0)
            continue;
        auto it = instruments_.find(id);
        // Also guards positionRow, whose instruments_.at would throw for an id that is not in the
        // table.
        if (it == instruments_.end()) continue;
        const std::string& dirHedge = kv.first.second;
        if (exchangeKeepsDates(getText(it->second.rec.ExchangeID))) {
            // Today's and yesterday's positions are separate rows on these exchanges.
            if (today > 0 || b.openVolume > 0)
                out.push_back(positionRow(u, id, dirHedge, b, THOST_FTDC_PSD_Today, true, false));
            if (yd > 0 || b.ydStart > 0)
                out.push_back(positionRow(u, id, dirHedge, b, THOST_FTDC_PSD_History, false, true));
        } else {
            out.push_back(positionRow(u, id, dirHedge, b, THOST_FTDC_PSD_Today, true, true));
        }
    }
    return out;
}

// Gives one row per lot, where positionRows adds lots together. The empty filter again means all
// instruments.
std::vector<CThostFtdcInvestorPositionDetailField> Broker::detailRows(
    const User& u, const std::string& filter) const {
    std::vector<CThostFtdcInvestorPositionDetailField> out;
    for (const auto& kv : u.positions) {
        if (!filter.empty() && kv.first.first != filter) continue;
        auto it = instruments_.find(kv.first.first);
        if (it == instruments_.end()) continue;
        const InstrumentState& inst = it->second;
        const char dir = kv.first.second[0];
        for (const auto& l : kv.second.lots) {
            // A lot closed completely today has volume 0 but a closeVolume, and is still reported
            // so that its closing figures can be seen. settleDay removes such lots at the end of
            // the day.
            if (l.volume <= 0 && l.closeVolume <= 0) continue;
            CThostFtdcInvestorPositionDetailField r{};
            setText(r.InstrumentID, kv.first.first);
            setText(r.BrokerID, brokerId_);
            setText(r.InvestorID, u.investorId);
            r.HedgeFlag = kv.first.second[1];
            // Detail rows carry the side of the opening trade, not the position direction: a long
            // position was opened by a buy, a short one by a sell.
            r.Direction = dir == THOST_FTDC_PD_Long ? THOST_FTDC_D_Buy : THOST_FTDC_D_Sell;
            setText(r.OpenDate, l.openDate);
            setText(r.TradeID, l.tradeId);
            r.Volume = l.volume;
            r.OpenPrice = l.openPrice;
            setText(r.TradingDay, tradingDay_);
            r.SettlementID = 1;
            r.TradeType = THOST_FTDC_TRDT_Common;
            std::memcpy(r.ExchangeID, inst.rec.ExchangeID, sizeof(r.ExchangeID));
            double basis = l.today ? l.openPrice : inst.preSettle;
            double sign = dir == THOST_FTDC_PD_Long ? 1 : -1;
            // ByDate counts from the day's basis and ByTrade from the open price. For 2 long
            // carried lots opened at 100, with preSettle 105, last 110 and multiplier 10, they are
            // 100 and 200. For a lot opened today both are equal.
            if (inst.last > 0) {
                r.PositionProfitByDate =
                    (inst.last - basis) * inst.rec.VolumeMultiple * l.volume * sign;
                r.PositionProfitByTrade =
                    (inst.last - l.openPrice) * inst.rec.VolumeMultiple * l.volume * sign;
            }
            r.Margin = marginPerLot(inst, dir, l.openPrice) * l.volume;
            r.ExchMargin = r.Margin;
            r.MarginRateByMoney =
                dir == THOST_FTDC_PD_Long ? inst.rec.LongMarginRatio : inst.rec.ShortMarginRatio;
            r.LastSettlementPrice = inst.preSettle;
            r.CloseVolume = l.closeVolume;
            r.CloseAmount = l.closeAmount;
            r.CloseProfitByDate = l.closeProfitByDate;
            r.CloseProfitByTrade = l.closeProfitByTrade;
            out.push_back(r);
        }
    }
    return out;
}

// Returns true when the request names someone else, and by then the error reply has been sent, so
// the caller must return without sending rows. An empty investor id means the asker's own data.
// The session must have a user, since userOf(s) is dereferenced.
bool Broker::refuseOtherInvestor(Session& s, const char* investorId, Msg rspMsg, int requestId) {
    std::string inv(investorId);
    if (inv.empty() || inv == userOf(s)->investorId) return false;
    sendError(s, rspMsg, requestId, kErrWrongInvestor);
    return true;
}

// The filter pattern here recurs in the queries below: a text field whose first character is zero
// matches everything, and filled fields must all match. A refused request also returns 0, because
// its error went out as a reply.
int Broker::reqQryOrder(Session& s, const ctpwire::Frame& f) {
    auto q = bodyOr<CThostFtdcQryOrderField>(f);
    if (refuseOtherInvestor(s, q.InvestorID, Msg::RspQryOrder, f.h.requestId)) return 0;
    const User& u = *userOf(s);
    std::vector<CThostFtdcOrderField> list;
    for (const auto& o : orders_) {
        // orders_ holds the orders of all users, so this test keeps one user's orders out of
        // another's answer.
        if (o.userId != u.userId) continue;
        if (q.InstrumentID[0] && getText(q.InstrumentID) != getText(o.rec.InstrumentID)) continue;
        if (q.ExchangeID[0] && getText(q.ExchangeID) != getText(o.rec.ExchangeID)) continue;
        if (q.OrderSysID[0] && getText(q.OrderSysID) != getText(o.rec.OrderSysID)) continue;
        list.push_back(o.rec);
    }
    rows(s, Msg::RspQryOrder, f.h.requestId, list);
    return 0;
}

int Broker::reqQryTrade(Session& s, const ctpwire::Frame& f) {
    auto q = bodyOr<CThostFtdcQryTradeField>(f);
    if (refuseOtherInvestor(s, q.InvestorID, Msg::RspQryTrade, f.h.requestId)) return 0;
    std::vector<CThostFtdcTradeField> list;
    // Trades are stored per user, so no owner test is needed, unlike for orders_ and execOrders_.
    for (const auto& t : userOf(s)->trades) {
        if (q.InstrumentID[0] && getText(q.InstrumentID) != getText(t.InstrumentID)) continue;
        if (q.TradeID[0] && getText(q.TradeID) != getText(t.TradeID)) continue;
        list.push_back(t);
    }
    rows(s, Msg::RspQryTrade, f.h.requestId, list);
    return 0;
}

int Broker::reqQryExecOrder(Session& s, const ctpwire::Frame& f) {
    auto q = bodyOr<CThostFtdcQryExecOrderField>(f);
    if (refuseOtherInvestor(s, q.InvestorID, Msg::RspQryExecOrder, f.h.requestId)) return 0;
    const User& u = *userOf(s);
    std::vector<CThostFtdcExecOrderField> list;
    for (const auto& state : execOrders_) {
        const auto& e = state.rec;
        // execOrders_ is shared between users like orders_, and the owner is kept beside the
        // record, not taken from it.
        if (state.userId != u.userId) continue;
        if (q.InstrumentID[0] && getText(q.InstrumentID) != getText(e.InstrumentID)) continue;
        if (q.ExchangeID[0] && getText(q.ExchangeID) != getText(e.ExchangeID)) continue;
        if (q.ExecOrderSysID[0] && getText(q.ExecOrderSysID) != getText(e.ExecOrderSysID)) continue;
        list.push_back(e);
    }
    rows(s, Msg::RspQryExecOrder, f.h.requestId, list);
    return 0;
}

int Broker::reqQryInvestorPosition(Session& s, const ctpwire::Frame& f) {
    auto q = bodyOr<CThostFtdcQryInvestorPositionField>(f);
    if (refuseOtherInvestor(s, q.InvestorID, Msg::RspQryInvestorPosition, f.h.requestId)) return 0;
    rows(s, Msg::RspQryInvestorPosition, f.h.requestId,
         positionRows(*userOf(s), getText(q.InstrumentID)));
    return 0;
}

int Broker::reqQryInvestorPositionDetail(Session& s, const ctpwire::Frame& f) {
    auto q = bodyOr<CThostFtdcQryInvestorPositionDetailField>(f);
    if (refuseOtherInvestor(s, q.InvestorID, Msg::RspQryInvestorPositionDetail, f.h.requestId))
        return 0;
    rows(s, Msg::RspQryInvestorPositionDetail, f.h.requestId,
         detailRows(*userOf(s), getText(q.InstrumentID)));
    return 0;
}

int Broker::reqQryInvestorPositionCombineDetail(Session& s, const ctpwire::Frame& f) {
    auto q = bodyOr<CThostFtdcQryInvestorPositionCombineDetailField>(f);
    if (refuseOtherInvestor(s, q.InvestorID, Msg::RspQryInvestorPositionCombineDetail,
                            f.h.requestId))
        return 0;
    // These rows are sent as stored on the user; nothing is computed from lots as in positionRows
    // and detailRows.
    rows(s, Msg::RspQryInvestorPositionCombineDetail, f.h.requestId, userOf(s)->combDetails);
    return 0;
}

int Broker::reqQryTradingAccount(Session& s, const ctpwire::Frame& f) {
    auto q = bodyOr<CThostFtdcQryTradingAccountField>(f);
    if (refuseOtherInvestor(s, q.InvestorID, Msg::RspQryTradingAccount, f.h.requestId)) return 0;
    // The reply goes through rows, which takes a list, so the single record is wrapped in a
    // vector.
    std::vector<CThostFtdcTradingAccountField> list{accountRecord(*userOf(s))};
    rows(s, Msg::RspQryTradingAccount, f.h.requestId, list);
    return 0;
}

int Broker::reqQryInvestor(Session& s, const ctpwire::Frame& f) {
    auto q = bodyOr<CThostFtdcQryInvestorField>(f);
    if (refuseOtherInvestor(s, q.InvestorID, Msg::RspQryInvestor, f.h.requestId)) return 0;
    std::vector<CThostFtdcInvestorField> list{userOf(s)->investor};
    rows(s, Msg::RspQryInvestor, f.h.requestId, list);
    return 0;
}

// Instruments, exchanges and products are the same for all users, so these queries make no
// investor check.
int Broker::reqQryInstrument(Session& s, const ctpwire::Frame& f) {
    auto q = bodyOr<CThostFtdcQryInstrumentField>(f);
    std::vector<CThostFtdcInstrumentField> list;
    for (const auto& kv : instruments_) {
        const auto& r = kv.second.rec;
        if (q.InstrumentID[0] && getText(q.InstrumentID) != kv.first) continue;
        if (q.ExchangeID[0] && getText(q.ExchangeID) != getText(r.ExchangeID)) continue;
        if (q.ProductID[0] && getText(q.ProductID) != getText(r.ProductID)) continue;
        list.push_back(r);
    }
    rows(s, Msg::RspQryInstrument, f.h.requestId, list);
    return 0;
}

int Broker::reqQryExchange(Session& s, const ctpwire::Frame& f) {
    auto q = bodyOr<CThostFtdcQryExchangeField>(f);
    std::vector<CThostFtdcExchangeField> list;
    for (const auto& e : exchanges_)
        if (!q.ExchangeID[0] || getText(q.ExchangeID) == getText(e.ExchangeID)) list.push_back(e);
    rows(s, Msg::RspQryExchange, f.h.requestId, list);
    return 0;
}

int Broker::reqQryProduct(Session& s, const ctpwire::Frame& f) {
    auto q = bodyOr<CThostFtdcQryProductField>(f);
    std::vector<CThostFtdcProductField> list;
    for (const auto& p : products_) {
        if (q.ProductID[0] && getText(q.ProductID) != getText(p.ProductID)) continue;
        if (q.ExchangeID[0] && getText(q.ExchangeID) != getText(p.ExchangeID)) continue;
        // ProductClass is a single character, not text; zero means any class.
        if (q.ProductClass && q.ProductClass != p.ProductClass) continue;
        list.push_back(p);
    }
    rows(s, Msg::RspQryProduct, f.h.requestId, list);
    return 0;
}

int Broker::reqQryBrokerTradingParams(Session& s, const ctpwire::Frame& f) {
    // Works on a copy, because tradingParams_ is shared and the investor's ids must not be written
    // into it. The account id is the investor id, as in accountRecord.
    CThostFtdcBrokerTradingParamsField r = tradingParams_;
    setText(r.InvestorID, userOf(s)->investorId);
    setText(r.AccountID, userOf(s)->investorId);
    std::vector<CThostFtdcBrokerTradingParamsField> list{r};
    rows(s, Msg::RspQryBrokerTradingParams, f.h.requestId, list);
    return 0;
}

namespace {
// Rate rows of a table keyed by instrument, each stamped with the asking investor.
template <class Row, class Table>
std::vector<Row> ratesFor(const Table& table, const std::string& instrument,
                          const std::string& investor) {
    std::vector<Row> list;
    for (const auto& kv : table) {
        // Matches on the row's own InstrumentID and not on the table key, so one instrument may
        // match several rows, and a per-product row is found by its product id.
        if (!instrument.empty() && instrument != getText(kv.second.InstrumentID)) continue;
        // The stored row has no particular owner; the investor is stamped on a copy so the table
        // serves all users.
        Row r = kv.second;
        setText(r.InvestorID, investor);
        list.push_back(r);
    }
    return list;
}
}  // namespace

int Broker::reqQryInstrumentCommissionRate(Session& s, const ctpwire::Frame& f) {
    auto q = bodyOr<CThostFtdcQryInstrumentCommissionRateField>(f);
    std::string asked = getText(q.InstrumentID);
    // Brokers that set rates per product answer with the product id in InstrumentID.
    if (commissionByProduct_ && !asked.empty() && !commission_.count(asked)) {
        auto inst = instruments_.find(asked);
        if (inst != instruments_.end()) asked = getText(inst->second.rec.ProductID);
    }
    rows(s, Msg::RspQryInstrumentCommissionRate, f.h.requestId,
         ratesFor<CThostFtdcInstrumentCommissionRateField>(commission_, asked,
                                                           userOf(s)->investorId));
    return 0;
}

int Broker::reqQryOptionInstrCommRate(Session& s, const ctpwire::Frame& f) {
    auto q = bodyOr<CThostFtdcQryOptionInstrCommRateField>(f);
    rows(s, Msg::RspQryOptionInstrCommRate, f.h.requestId,
         ratesFor<CThostFtdcOptionInstrCommRateField>(optionCommission_, getText(q.InstrumentID),
                                                      userOf(s)->investorId));
    return 0;
}

int Broker::reqQryInstrumentMarginRate(Session& s, const ctpwire::Frame& f) {
    auto q = bodyOr<CThostFtdcQryInstrumentMarginRateField>(f);
    // A request without a hedge flag is answered with the speculation rates, not with the rates
    // for all flags.
    char hedge = q.HedgeFlag ? q.HedgeFlag : THOST_FTDC_HF_Speculation;
    auto list = ratesFor<CThostFtdcInstrumentMarginRateField>(margin_, getText(q.InstrumentID),
                                                              userOf(s)->investorId);
    // ratesFor knows nothing of hedge flags, so rows for other flags are dropped afterwards.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const auto& r) { return r.HedgeFlag != hedge; }),
               list.end());
    rows(s, Msg::RspQryInstrumentMarginRate, f.h.requestId, list);
    return 0;
}

int Broker::reqQryOptionInstrTradeCost(Session& s, const ctpwire::Frame& f) {
    auto q = bodyOr<CThostFtdcQryOptionInstrTradeCostField>(f);
    char hedge = q.HedgeFlag ? q.HedgeFlag : THOST_FTDC_HF_Speculation;
    auto list = ratesFor<CThostFtdcOptionInstrTradeCostField>(tradeCost_, getText(q.InstrumentID),
                                                              userOf(s)->investorId);
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const auto& r) { return r.HedgeFlag != hedge; }),
               list.end());
    for (auto& r : list) {
        // The premium follows the price asked about.
        auto inst = instruments_.find(getText(r.InstrumentID));
        // An asked price of 50 with multiplier 10 gives a Royalty of 500. Without a positive
        // price, or for an unknown instrument, the value from the table stands.
        if (q.InputPrice > 0 && inst != instruments_.end())
            r.Royalty = q.InputPrice * inst->second.rec.VolumeMultiple;
    }
    rows(s, Msg::RspQryOptionInstrTradeCost, f.h.requestId, list);
    return 0;
}

// Checks the new day, settles the old one and then, if asked, tells the sessions. On refusal
// nothing has changed, and error may be null when the caller does not want the text.
bool Broker::advanceTradingDay(const std::string& newDay, std::string* error, bool tellSessions) {
    // Held for the whole change, so other code that takes mu_ cannot see a half-settled day.
    // settleDay takes no lock itself and depends on this one.
    std::lock_guard<std::mutex> lock(mu_);
    bool digits = newDay.size() == 8;
    for (char ch : newDay) digits = digits && ch >= '0' && ch <= '9';
    // Comparing as text gives date order only because both strings are eight digits: "20250110"
    // sorts after "20250109". The same day is refused too, so a day cannot be settled twice.
    if (!digits || newDay <= tradingDay_) {
        if (error) *error = "the new trading day must be a YYYYMMDD date after " + tradingDay_;
        return false;
    }
    settleDay(newDay);
    // Has to follow settleDay, which sets tradingDay_ to the new day as its last step.
    if (tellSessions) tellTradingDay();
    return true;
}

// Settles the old day: pending exercises execute, balances carry over, today's lots become
// yesterday's at the settlement price (the last price) and closed-out lots go, day orders
// and declarations expire, the private flow starts anew.
void Broker::settleDay(const std::string& newDay) {
    // Comes first so that whatever the exercises change is already in place when the day's listing
    // and the closing balances are taken.
    executePending();
    const std::string oldDay = tradingDay_;
    // Archives the day for all users before anything is cleared; the loops below empty the trades
    // and the order lists.
    for (const auto& kv : users_) {
        using nlohmann::json;
        auto day = json::parse(listingLocked(kv.first));
        // The replace handler puts a substitute character where text is not valid UTF-8; by
        // default dump would throw and leave the settlement half done.
        earlierDays_[kv.first].push_back(
            json{{"trading_day", oldDay}, {"orders", day["orders"]}, {"trades", day["trades"]},
                 {"exec_orders", day["exec_orders"]}}
                .dump(-1, ' ', false, json::error_handler_t::replace));
    }
    for (auto& kv : users_) {
        User& u = kv.second;
        // The snapshot must be taken before the resets below, since it reads the day's totals and
        // the lots' today flags.
        auto acct = accountRecord(u);
        // Balance already contains the day's flows, so those are zeroed next or they would count
        // again. For example 1000 + deposit 200 - withdrawal 50 + close profit 30 + position
        // profit 20 - commission 5 gives a new preBalance of 1195.
        u.preBalance = acct.Balance;
        u.deposit = u.withdraw = u.closeProfit = u.commission = 0;
        u.frozenMargin = u.frozenCommission = 0;
        for (auto& pkv : u.positions) {
            PositionBook& b = pkv.second;
            // Lots with volume 0 were kept through the day only for their closing figures, which
            // are no longer needed.
            b.lots.erase(std::remove_if(b.lots.begin(), b.lots.end(),
                                        [](const Lot& l) { return l.volume == 0; }),
                         b.lots.end());
            // Rebuilt from the surviving lots, so that it equals the quantity the new day opens
            // with; positionRow reports it as YdPosition.
            b.ydStart = 0;
            for (auto& l : b.lots) {
                l.today = false;
                l.closeVolume = 0;
                l.closeAmount = l.closeProfitByDate = l.closeProfitByTrade = 0;
                b.ydStart += l.volume;
            }
            b.openVolume = b.closeVolume = b.closeTodayCharged = 0;
            b.openAmount = b.closeAmount = b.closeProfit = b.commission = 0;
            // Orders and declarations do not outlive the day, so the lots they held must be freed,
            // or they would stay blocked with nothing left to release them.
            b.frozenToday = b.frozenYd = 0;
            b.strikeFrozenToday = b.strikeFrozenYd = 0;
        }
        // currMargin itself is not reset, because the carried lots still use it.
        u.preMargin = u.currMargin;
        u.trades.clear();
        u.tradeFigures.clear();
        u.privateFlow.clear();
        std::string text = "Settlement statement of " + u.investorId + " for trading day " +
                           oldDay + "\nBalance c/f: " + std::to_string(acct.Balance) + "\n";
        // Filed under the day it covers, not the new one. The balance in the text is the
        // snapshot's, equal to the new preBalance.
        u.statements.emplace_back(oldDay, utf8ToGbk(text));
    }
    // Must run after the user loop: accountRecord values carried lots against the old preSettle.
    // If preSettle were already the last price, their profit would come out as 0 and be lost from
    // the new balance.
    for (auto& kv : instruments_) {
        InstrumentState& i = kv.second;
        // An instrument that never had a price keeps its earlier settlement price, so carried lots
        // do not get a basis of 0.
        if (i.last > 0) i.preSettle = i.preClose = i.last;
        i.open = i.high = i.low = i.last;
        i.volume = 0;
        i.turnover = 0;
        i.preOpenInterest = i.openInterest;
    }
    // Cleared only now because the archive loop above lists them.
    orders_.clear();
    execOrders_.clear();
    // Changed last, so that records built during settlement still carry the old day.
    tradingDay_ = newDay;
}
}  // namespace ctpsim
