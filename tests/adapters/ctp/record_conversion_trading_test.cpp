// Conversion of order, trade, exercise-order, position and account records.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "adapters/ctp/ctp_trading_api_adapter.h"
#include "ctp_user_api_struct.h"
#include "record_conversion_test_util.h"

namespace pt = ports::trading;
using adapters::ctp::CTPTradingApiAdapter;
using namespace convfix;

namespace {

// Feeds order, trade, exercise, position and account structs to the adapter's static converters
// and checks the port records that come back. The order tests start from one filled order,
// returned by value, so each test can change its own copy without affecting another. Coded fields
// are the delicate part: a code is a character, so a zero byte means "absent" and differs from
// '0', and each converter has its own fallback for it. The other tests fill their structs from
// zero, mostly with distinct values, so that a field mapped to the wrong target is noticed.
CThostFtdcOrderField filledOrder() {
    auto o = zeroed<CThostFtdcOrderField>();
    put(o.InstrumentID, "rb2501");
    put(o.ExchangeID, "SHFE");
    put(o.OrderRef, "42");
    put(o.OrderSysID, "      123456");
    o.Direction = '1';
    put(o.CombOffsetFlag, "3");
    put(o.CombHedgeFlag, "2");
    o.LimitPrice = 3512.5;
    // Original 5, traded 2 and remaining 3 add up and are all different, so the three volumes
    // cannot be exchanged unnoticed.
    o.VolumeTotalOriginal = 5;
    o.VolumeTraded = 2;
    o.VolumeTotal = 3;
    o.OrderStatus = '1';
    o.OrderSubmitStatus = '3';
    put(o.StatusMsg, kGbk);
    put(o.InsertTime, "09:01:02");
    // The insert date lies one day before the trading day, as in a night session, which keeps the
    // two date fields apart in the checks.
    put(o.InsertDate, "20261214");
    put(o.TradingDay, "20261215");
    o.FrontID = 7;
    // A session id may be negative and must keep its sign, unlike the request id.
    o.SessionID = -12345;
    return o;
}

}  // namespace

TEST(RecordConversionOrder, FilledRecord) {
    // After the record come the last-row flag, the from-query flag, the request id and the client
    // order id. A non-empty client id becomes order_id, while the broker's "42" stays in
    // order_ref.
    const auto u =
        CTPTradingApiAdapter::toOrderUpdate(filledOrder(), true, true, 77, "client-order-1");
    EXPECT_EQ(u.order_id, "client-order-1");
    EXPECT_EQ(u.instrument_id, "rb2501");
    EXPECT_EQ(u.exchange_id, "SHFE");
    EXPECT_EQ(u.order_ref, "42");
    EXPECT_EQ(u.order_sys_id, "      123456");  // broker texts are not trimmed
    EXPECT_EQ(u.direction, pt::Direction::SELL);
    EXPECT_EQ(u.offset, pt::Offset::CLOSE_TODAY);
    EXPECT_EQ(u.hedge_flag, pt::HedgeFlag::ARBITRAGE);
    EXPECT_DOUBLE_EQ(u.limit_price, 3512.5);
    EXPECT_EQ(u.volume_total_original, 5);
    EXPECT_EQ(u.volume_traded, 2);
    EXPECT_EQ(u.volume_total, 3);
    EXPECT_EQ(u.status, "PART_FILLED");
    // The submit status becomes a number here: the character '3' turns into 3, not into its
    // character code.
    EXPECT_EQ(u.submit_status, 3);
    EXPECT_EQ(u.status_msg, kUtf8);
    EXPECT_EQ(u.insert_time, "09:01:02");
    EXPECT_EQ(u.insert_date, "20261214");
    EXPECT_EQ(u.trading_day, "20261215");
    EXPECT_EQ(u.front_id, 7);
    EXPECT_EQ(u.session_id, -12345);
    EXPECT_FALSE(u.is_terminal);
    EXPECT_TRUE(u.is_last);
    EXPECT_TRUE(u.from_query);
    EXPECT_EQ(u.request_id, 77u);
}

// Two pairs of codes share a text: '1' and '2' both give PART_FILLED, '3' and '4' both give
// SUBMITTED. Only is_terminal tells a live order from a finished one, so code that waits for the
// end of an order has to read the flag and not the text.
TEST(RecordConversionOrder, StatusTextAndTerminalFlag) {
    struct Case {
        char code;
        const char* status;
        bool terminal;
    };
    // The unrecognised or not yet known states count as open: 'a' gives UNKNOWN with a false flag,
    // and so do the two touch states with their own texts.
    const std::vector<Case> cases = {
        {'0', "FILLED", true},       {'1', "PART_FILLED", false}, {'2', "PART_FILLED", true},
        {'3', "SUBMITTED", false},   {'4', "SUBMITTED", true},    {'5', "CANCELED", true},
        {'b', "NOT_TOUCHED", false}, {'c', "TOUCHED", false},     {'a', "UNKNOWN", false},
    };
    for (const auto& c : cases) {
        // The volumes stay at 2 traded out of 5 in every row, yet '0' must give FILLED. The status
        // therefore comes from the code and is not worked out from the volumes.
        auto o = filledOrder();
        o.OrderStatus = c.code;
        const auto u = CTPTradingApiAdapter::toOrderUpdate(o, false, false, 0, "");
        EXPECT_EQ(u.status, c.status) << c.code;
        EXPECT_EQ(u.is_terminal, c.terminal) << c.code;
    }
}

// The order carries its offset and hedge codes as short texts, one character per leg. The
// converter looks at the first character only.
TEST(RecordConversionOrder, OnlyTheFirstCombinedCodeCounts) {
    struct Case {
        std::string offsets;
        std::string hedges;
        pt::Offset offset;
        pt::HedgeFlag hedge;
    };
    // In the first row "30" gives CLOSE_TODAY from the '3' and "31" gives HEDGE from the '3'; the
    // second characters are ignored. "9" is no known hedge code, and an empty text has a zero byte
    // in first place, so both end as UNKNOWN.
    const std::vector<Case> cases = {
        {"30", "31", pt::Offset::CLOSE_TODAY, pt::HedgeFlag::HEDGE},
        {"2", "1", pt::Offset::UNKNOWN, pt::HedgeFlag::SPECULATION},  // force close
        {"4", "9", pt::Offset::CLOSE_YESTERDAY, pt::HedgeFlag::UNKNOWN},
        {"", "", pt::Offset::UNKNOWN, pt::HedgeFlag::UNKNOWN},
    };
    for (const auto& c : cases) {
        auto o = filledOrder();
        // put() clears the whole field before copying, so the code set by filledOrder() does not
        // linger when the row's text is empty.
        put(o.CombOffsetFlag, c.offsets);
        put(o.CombHedgeFlag, c.hedges);
        const auto u = CTPTradingApiAdapter::toOrderUpdate(o, false, false, 0, "x");
        EXPECT_EQ(u.offset, c.offset) << c.offsets;
        EXPECT_EQ(u.hedge_flag, c.hedge) << c.hedges;
    }
}

// An empty record has to convert without failing and must yield the neutral value of each coded
// field.
TEST(RecordConversionOrder, AllZeroRecordAndReferenceFallback) {
    const auto zero = zeroed<CThostFtdcOrderField>();
    const auto u = CTPTradingApiAdapter::toOrderUpdate(zero, true, true, 5, "");
    EXPECT_EQ(u.order_id, "");
    EXPECT_EQ(u.order_ref, "");
    // A zero byte is not the character '0', which stands for BUY. Treating the two alike would
    // turn an empty record into a buy order.
    EXPECT_EQ(u.direction, pt::Direction::UNKNOWN);
    EXPECT_EQ(u.offset, pt::Offset::UNKNOWN);
    EXPECT_EQ(u.hedge_flag, pt::HedgeFlag::UNKNOWN);
    EXPECT_EQ(u.status, "UNKNOWN");
    // An absent submit code gives 7, so a reader must not expect 0 as the sign of a missing value.
    EXPECT_EQ(u.submit_status, 7);
    // An order of unknown status is not reported as finished.
    EXPECT_FALSE(u.is_terminal);

    // Without a client order id the order reference stands in.
    EXPECT_EQ(CTPTradingApiAdapter::toOrderUpdate(filledOrder(), false, false, 0, "").order_id,
              "42");
}

// Vendor fields are fixed arrays, and a full one may have no terminating zero. Reading it as a C
// string would run on into the neighbouring fields.
TEST(RecordConversionOrder, FullWidthFieldsAreNotOverread) {
    auto o = filledOrder();
    std::memset(o.OrderRef, '9', sizeof(o.OrderRef));  // no terminator
    std::memset(o.StatusMsg, 'A', sizeof(o.StatusMsg));
    const auto u = CTPTradingApiAdapter::toOrderUpdate(o, false, false, 0, "");
    // The expected length is the whole size of the field: one byte less would mean a lost
    // character, one more an overread.
    EXPECT_EQ(u.order_ref, std::string(sizeof(o.OrderRef), '9'));
    // The status message also goes through the encoding conversion, so its input must be bounded
    // as well. 'A' is one byte in both encodings and keeps the length the same.
    EXPECT_EQ(u.status_msg, std::string(sizeof(o.StatusMsg), 'A'));
}

TEST(RecordConversionTrade, FieldsAndTradeTypes) {
    auto t = zeroed<CThostFtdcTradeField>();
    put(t.InstrumentID, "cu2502");
    put(t.ExchangeID, "SHFE");
    put(t.OrderRef, "17");
    put(t.OrderSysID, "9001");
    put(t.TradeID, "T-1");
    t.Direction = '0';
    // A trade holds one offset character and one hedge character, not the per-leg texts of an
    // order.
    t.OffsetFlag = '4';
    t.HedgeFlag = '3';
    // '#' checks that trade types which are not digits are mapped too.
    t.TradeType = '#';
    t.Price = 71230.0;
    t.Volume = 4;
    put(t.TradingDay, "20261215");
    put(t.TradeTime, "10:11:12");
    put(t.TradeDate, "20261214");

    // The client order id is left empty while OrderRef holds "17", so a fallback like the one for
    // orders would show up in the next check.
    const auto u = CTPTradingApiAdapter::toTradeUpdate(t, false, false, 0, "");
    EXPECT_EQ(u.order_id, "");  // no fallback to the reference for trades
    EXPECT_EQ(u.instrument_id, "cu2502");
    EXPECT_EQ(u.exchange_id, "SHFE");
    EXPECT_EQ(u.order_ref, "17");
    EXPECT_EQ(u.order_sys_id, "9001");
    EXPECT_EQ(u.trade_id, "T-1");
    EXPECT_EQ(u.direction, pt::Direction::BUY);
    EXPECT_EQ(u.offset, pt::Offset::CLOSE_YESTERDAY);
    EXPECT_EQ(u.hedge_flag, pt::HedgeFlag::HEDGE);
    EXPECT_EQ(u.trade_type, "SPLIT_COMBINATION");
    EXPECT_DOUBLE_EQ(u.price, 71230.0);
    EXPECT_EQ(u.volume, 4);
    EXPECT_EQ(u.trading_day, "20261215");
    EXPECT_EQ(u.trade_time, "10:11:12");
    EXPECT_EQ(u.trade_date, "20261214");
    EXPECT_FALSE(u.is_last);
    EXPECT_FALSE(u.from_query);

    // A client order id that is given is used as it stands.
    EXPECT_EQ(CTPTradingApiAdapter::toTradeUpdate(t, true, true, 9, "c-1").order_id, "c-1");
    // The last pair is the fallback: '6' has no text of its own and gives UNKNOWN.
    const std::vector<std::pair<char, std::string>> types = {
        {'0', "COMMON"}, {'1', "OPTIONS_EXECUTION"}, {'5', "BLOCK_TRADE"}, {'6', "UNKNOWN"}};
    // Only the trade type changes between the rounds; the rest of the record is reused.
    for (const auto& c : types) {
        t.TradeType = c.first;
        EXPECT_EQ(CTPTradingApiAdapter::toTradeUpdate(t, true, true, 9, "").trade_type, c.second);
    }
}

// Each coded field has its own table. The same '2' means ABANDON as an action type and LONG as a
// position direction, and '1' means CLOSE as an offset but UNRESERVE as a reserve flag, so the
// mappings cannot be shared.
TEST(RecordConversionExecOrder, FilledRecord) {
    auto e = zeroed<CThostFtdcExecOrderField>();
    put(e.ExecOrderRef, "8");
    put(e.ExecOrderSysID, "E77");
    put(e.InstrumentID, "m2503-C-3000");
    put(e.ExchangeID, "DCE");
    e.FrontID = 3;
    e.SessionID = 99;
    e.Volume = 2;
    e.OffsetFlag = '1';
    e.HedgeFlag = '3';
    e.ActionType = '2';
    e.PosiDirection = '2';
    e.ReservePositionFlag = '1';
    e.CloseFlag = '0';
    e.ExecResult = 'n';
    e.OrderSubmitStatus = '4';
    put(e.StatusMsg, kGbk);
    put(e.InsertDate, "20261214");
    put(e.InsertTime, "14:00:00");
    put(e.CancelTime, "14:05:00");

    // The arguments match those of the order converter except that there is no client order id.
    const auto u = CTPTradingApiAdapter::toExecOrderUpdate(e, true, true, 31);
    EXPECT_EQ(u.exec_order_ref, "8");
    EXPECT_EQ(u.exec_order_sys_id, "E77");
    EXPECT_EQ(u.instrument_id, "m2503-C-3000");
    EXPECT_EQ(u.exchange_id, "DCE");
    EXPECT_EQ(u.front_id, 3);
    EXPECT_EQ(u.session_id, 99);
    EXPECT_EQ(u.volume, 2);
    EXPECT_EQ(u.offset, pt::Offset::CLOSE);
    EXPECT_EQ(u.hedge_flag, pt::HedgeFlag::HEDGE);
    EXPECT_EQ(u.action_type, pt::ExecActionType::ABANDON);
    EXPECT_EQ(u.posi_direction, pt::PositionDirection::LONG);
    EXPECT_EQ(u.reserve_position_flag, pt::ReservePositionFlag::UNRESERVE);
    EXPECT_EQ(u.close_flag, pt::ExecCloseFlag::AUTO_CLOSE);
    EXPECT_EQ(u.exec_result, pt::ExecOrderResult::NO_EXEC);
    EXPECT_EQ(u.submit_status, 4);
    EXPECT_EQ(u.status_msg, kUtf8);
    EXPECT_EQ(u.insert_date, "20261214");
    EXPECT_EQ(u.insert_time, "14:00:00");
    EXPECT_EQ(u.cancel_time, "14:05:00");
    EXPECT_TRUE(u.is_last);
    EXPECT_TRUE(u.from_query);
    EXPECT_EQ(u.request_id, 31u);
}

// A missing hedge code is treated differently by two converters: an exercise order falls back to
// SPECULATION, a position reports UNKNOWN. Merging the two mappings would break one of these
// checks.
TEST(RecordConversionExecOrder, HedgeNeverUnknownAndResultCodes) {
    auto e = zeroed<CThostFtdcExecOrderField>();
    auto p = zeroed<CThostFtdcInvestorPositionField>();
    // Code '1' and an absent code give the same result, so the outcome does not reveal whether the
    // record had a hedge code.
    for (char code : {'1', '\0'}) {
        e.HedgeFlag = code;
        p.HedgeFlag = code;
        EXPECT_EQ(CTPTradingApiAdapter::toExecOrderUpdate(e, false, false, 0).hedge_flag,
                  pt::HedgeFlag::SPECULATION);
    }
    p.HedgeFlag = '1';
    EXPECT_EQ(CTPTradingApiAdapter::toPositionUpdate(p, false, 0).hedge_flag,
              pt::HedgeFlag::SPECULATION);
    // The same zero byte that became SPECULATION above stays visible as UNKNOWN for a position.
    p.HedgeFlag = '\0';
    EXPECT_EQ(CTPTradingApiAdapter::toPositionUpdate(p, false, 0).hedge_flag,
              pt::HedgeFlag::UNKNOWN);

    // The expected results are plain numbers, which pins the values of the enum itself: reordering
    // its members would fail here even if the mapping stayed right. 'n' is 0, 'c' is 1, '0' is 2
    // and '9' is 10; both the unmapped '5' and an absent code end at 11.
    const std::vector<std::pair<char, std::int32_t>> results = {{'5', 11}, {'n', 0},  {'c', 1},
                                                                {'0', 2},  {'9', 10}, {'\0', 11}};
    for (const auto& r : results) {
        e.ExecResult = r.first;
        // enumValue() turns the enum into its number for the comparison with the table.
        EXPECT_EQ(
            pt::enumValue(CTPTradingApiAdapter::toExecOrderUpdate(e, false, false, 0).exec_result),
            r.second)
            << r.first;
    }

    // An all-zero record keeps the code defaults.
    const auto zero =
        CTPTradingApiAdapter::toExecOrderUpdate(zeroed<CThostFtdcExecOrderField>(), true, true, 1);
    // These four codes fall back to UNKNOWN when absent, unlike the hedge flag of the same record.
    EXPECT_EQ(zero.action_type, pt::ExecActionType::UNKNOWN);
    EXPECT_EQ(zero.posi_direction, pt::PositionDirection::UNKNOWN);
    EXPECT_EQ(zero.reserve_position_flag, pt::ReservePositionFlag::UNKNOWN);
    EXPECT_EQ(zero.close_flag, pt::ExecCloseFlag::UNKNOWN);
    // The same 7 as for an order without a submit code.
    EXPECT_EQ(zero.submit_status, 7);
    EXPECT_EQ(zero.offset, pt::Offset::UNKNOWN);
}

TEST(RecordConversionPosition, FilledRecord) {
    auto p = zeroed<CThostFtdcInvestorPositionField>();
    put(p.InstrumentID, "ag2506");
    put(p.ExchangeID, "SHFE");
    p.PositionDate = '2';
    // The total of 10 is today's 4 plus yesterday's 6, and the three numbers differ, so none can
    // stand in for another.
    p.Position = 10;
    p.TodayPosition = 4;
    p.YdPosition = 6;
    p.PosiDirection = '3';
    p.HedgeFlag = '1';
    // The seven frozen volumes count from 1 to 7, so a failing check shows by its number which
    // field was read instead.
    p.LongFrozen = 1;
    p.ShortFrozen = 2;
    p.StrikeFrozen = 3;
    p.YdStrikeFrozen = 4;
    p.AbandonFrozen = 5;
    p.CombLongFrozen = 6;
    p.CombShortFrozen = 7;
    p.UseMargin = 1000.5;
    // A loss: the negative sign has to survive the conversion.
    p.PositionProfit = -20.25;
    p.PositionCost = 30000.0;
    p.OpenCost = 29000.0;
    p.PreSettlementPrice = 7500.0;
    p.OpenVolume = 8;

    // Position rows take a last flag and a request id but no from-query flag.
    const auto u = CTPTradingApiAdapter::toPositionUpdate(p, true, 12);
    EXPECT_EQ(u.instrument_id, "ag2506");
    EXPECT_EQ(u.exchange_id, "SHFE");
    EXPECT_EQ(u.position_date, pt::PositionDate::HISTORY);
    EXPECT_EQ(u.position, 10);
    EXPECT_EQ(u.today_position, 4);
    EXPECT_EQ(u.yd_position, 6);
    EXPECT_EQ(u.posi_direction, pt::PositionDirection::SHORT);
    EXPECT_EQ(u.hedge_flag, pt::HedgeFlag::SPECULATION);
    EXPECT_EQ(u.long_frozen, 1);
    EXPECT_EQ(u.short_frozen, 2);
    EXPECT_EQ(u.strike_frozen, 3);
    EXPECT_EQ(u.yd_strike_frozen, 4);
    EXPECT_EQ(u.abandon_frozen, 5);
    EXPECT_EQ(u.comb_long_frozen, 6);
    EXPECT_EQ(u.comb_short_frozen, 7);
    EXPECT_DOUBLE_EQ(u.use_margin, 1000.5);
    EXPECT_DOUBLE_EQ(u.position_profit, -20.25);
    EXPECT_DOUBLE_EQ(u.position_cost, 30000.0);
    EXPECT_DOUBLE_EQ(u.open_cost, 29000.0);
    EXPECT_DOUBLE_EQ(u.pre_settlement_price, 7500.0);
    EXPECT_EQ(u.open_volume, 8);
    EXPECT_TRUE(u.is_last);
    EXPECT_EQ(u.request_id, 12u);

    // Without codes, the position date and the direction come out as UNKNOWN and are not guessed
    // from the volumes.
    const auto zero =
        CTPTradingApiAdapter::toPositionUpdate(zeroed<CThostFtdcInvestorPositionField>(), true, 0);
    EXPECT_EQ(zero.position_date, pt::PositionDate::UNKNOWN);
    EXPECT_EQ(zero.posi_direction, pt::PositionDirection::UNKNOWN);
}

TEST(RecordConversionPosition, DetailsAndCombinationLegs) {
    auto d = zeroed<CThostFtdcInvestorPositionDetailField>();
    put(d.InstrumentID, "IF2512");
    put(d.ExchangeID, "CFFEX");
    put(d.TradingDay, "20261215");
    put(d.OpenDate, "20261210");
    // The trade id is padded with leading blanks and has to keep them, or it would no longer equal
    // the broker's own text.
    put(d.TradeID, "  881");
    d.Direction = '1';
    d.HedgeFlag = '3';
    // Volume 2 and closed volume 1 are carried over as two separate numbers; no net volume is
    // calculated.
    d.Volume = 2;
    d.CloseVolume = 1;
    d.OpenPrice = 3900.2;
    d.LastSettlementPrice = 3888.8;
    const auto du = CTPTradingApiAdapter::toPositionDetailUpdate(d, false, 3);
    EXPECT_EQ(du.instrument_id, "IF2512");
    EXPECT_EQ(du.exchange_id, "CFFEX");
    EXPECT_EQ(du.trading_day, "20261215");
    EXPECT_EQ(du.open_date, "20261210");
    EXPECT_EQ(du.trade_id, "  881");
    EXPECT_EQ(du.direction, pt::Direction::SELL);
    EXPECT_EQ(du.hedge_flag, pt::HedgeFlag::HEDGE);
    EXPECT_EQ(du.volume, 2);
    EXPECT_EQ(du.close_volume, 1);
    EXPECT_DOUBLE_EQ(du.open_price, 3900.2);
    EXPECT_DOUBLE_EQ(du.last_settlement_price, 3888.8);
    EXPECT_FALSE(du.is_last);
    EXPECT_EQ(du.request_id, 3u);

    auto c = zeroed<CThostFtdcInvestorPositionCombineDetailField>();
    // The combination's name and the name of this single leg are separate fields. The leg is
    // "m2505", and it must not be replaced by the name of the pair.
    put(c.CombInstrumentID, "SP m2505&m2509");
    put(c.ExchangeID, "DCE");
    put(c.InstrumentID, "m2505");
    // The combination's trade id and the leg's own trade id differ as well, so each can be traced
    // to its target.
    put(c.ComTradeID, "C1");
    put(c.TradeID, "T9");
    c.Direction = '0';
    c.HedgeFlag = '1';
    c.LegID = 1;
    c.LegMultiple = 2;
    c.TotalAmt = 5;
    c.Margin = 1234.5;
    const auto cu = CTPTradingApiAdapter::toPositionCombineLegUpdate(c, true, 4);
    EXPECT_EQ(cu.comb_instrument_id, "SP m2505&m2509");
    EXPECT_EQ(cu.exchange_id, "DCE");
    EXPECT_EQ(cu.instrument_id, "m2505");
    EXPECT_EQ(cu.com_trade_id, "C1");
    EXPECT_EQ(cu.trade_id, "T9");
    EXPECT_EQ(cu.direction, pt::Direction::BUY);
    EXPECT_EQ(cu.hedge_flag, pt::HedgeFlag::SPECULATION);
    EXPECT_EQ(cu.leg_id, 1);
    EXPECT_EQ(cu.leg_multiple, 2);
    EXPECT_EQ(cu.total_amt, 5);
    EXPECT_DOUBLE_EQ(cu.margin, 1234.5);
    EXPECT_TRUE(cu.is_last);
    EXPECT_EQ(cu.request_id, 4u);
}

// One account struct feeds two converters, a short summary and a fuller detail record. Both are
// compared with the source fields themselves, so the numbers never have to be written out twice.
TEST(RecordConversionAccount, SummaryAndDetail) {
    auto a = zeroed<CThostFtdcTradingAccountField>();
    put(a.AccountID, "000123");
    put(a.CurrencyID, "CNY");
    // Every money field gets a distinct value so that a crossed mapping shows.
    double v = 1.0;
    // The loop walks over the addresses of the money fields and numbers them from 1.0 to 28.0 in
    // list order: PreBalance gets 1.0, ReserveBalance 13.0 and Reserve 27.0. A field newly added
    // to a converter belongs in this list too; left at zero, it could match an unset target and
    // hide a missing mapping.
    for (double* f : {&a.PreBalance,
                      &a.Balance,
                      &a.Available,
                      &a.CurrMargin,
                      &a.PositionProfit,
                      &a.CloseProfit,
                      &a.Commission,
                      &a.FrozenCash,
                      &a.FrozenMargin,
                      &a.FrozenCommission,
                      &a.CashIn,
                      &a.WithdrawQuota,
                      &a.ReserveBalance,
                      &a.ExchangeMargin,
                      &a.PreCredit,
                      &a.PreMortgage,
                      &a.Mortgage,
                      &a.Withdraw,
                      &a.Deposit,
                      &a.PreFundMortgageIn,
                      &a.PreFundMortgageOut,
                      &a.FundMortgageIn,
                      &a.FundMortgageOut,
                      &a.DeliveryMargin,
                      &a.Credit,
                      &a.FundMortgageAvailable,
                      &a.Reserve,
                      &a.MortgageableFund}) {
        *f = v;
        // Whole numbers this small are exact in a double, so no two fields come close to each
        // other.
        v += 1.0;
    }

    const auto s = CTPTradingApiAdapter::toAccountUpdate(a, true, -3);
    EXPECT_EQ(s.account_id, "000123");
    EXPECT_EQ(s.request_id, 0u);  // negative ids become 0
    EXPECT_TRUE(s.is_last);
    const std::vector<std::pair<double, double>> summary = {
        {s.pre_balance, a.PreBalance},
        {s.balance, a.Balance},
        {s.available, a.Available},
        {s.curr_margin, a.CurrMargin},
        {s.position_profit, a.PositionProfit},
        {s.close_profit, a.CloseProfit},
        {s.commission, a.Commission},
        {s.frozen_cash, a.FrozenCash},
        {s.frozen_margin, a.FrozenMargin},
        {s.frozen_commission, a.FrozenCommission},
        {s.cash_in, a.CashIn},
        {s.withdraw_quota, a.WithdrawQuota},
        {s.reserve_balance, a.ReserveBalance},
        {s.exchange_margin, a.ExchangeMargin}};
    // In each pair the first value is the converter's output and the second its source. The index
    // in the message counts from 0, so "summary field 12" is the reserve balance.
    for (std::size_t i = 0; i < summary.size(); ++i) {
        EXPECT_DOUBLE_EQ(summary[i].first, summary[i].second) << "summary field " << i;
    }

    // The same struct is used again, now with false and 21, to show that the flag and a positive
    // id pass through.
    const auto d = CTPTradingApiAdapter::toAccountDetailUpdate(a, false, 21);
    EXPECT_EQ(d.currency_id, "CNY");
    EXPECT_EQ(d.request_id, 21u);
    // The account struct supplies no error, so the detail record must show 0 and an empty text.
    EXPECT_EQ(d.error_id, 0);
    EXPECT_EQ(d.error_msg, "");
    const std::vector<std::pair<double, double>> detail = {
        {d.pre_balance, a.PreBalance},
        {d.pre_credit, a.PreCredit},
        {d.pre_mortgage, a.PreMortgage},
        {d.mortgage, a.Mortgage},
        {d.withdraw, a.Withdraw},
        {d.deposit, a.Deposit},
        {d.close_profit, a.CloseProfit},
        {d.position_profit, a.PositionProfit},
        {d.cash_in, a.CashIn},
        {d.commission, a.Commission},
        {d.pre_fund_mortgage_in, a.PreFundMortgageIn},
        {d.pre_fund_mortgage_out, a.PreFundMortgageOut},
        {d.fund_mortgage_in, a.FundMortgageIn},
        {d.fund_mortgage_out, a.FundMortgageOut},
        {d.balance, a.Balance},
        {d.curr_margin, a.CurrMargin},
        {d.frozen_margin, a.FrozenMargin},
        {d.frozen_commission, a.FrozenCommission},
        {d.delivery_margin, a.DeliveryMargin},
        {d.frozen_cash, a.FrozenCash},
        {d.credit, a.Credit},
        {d.fund_mortgage_available, a.FundMortgageAvailable},
        {d.available, a.Available},
        {d.reserve, a.Reserve},  // the reserve, not the reserve balance
        {d.withdraw_quota, a.WithdrawQuota},
        {d.mortgageable_fund, a.MortgageableFund}};
    // Index 23 is the reserve: 27.0 is right, and 13.0 would mean that the reserve balance was
    // read instead.
    for (std::size_t i = 0; i < detail.size(); ++i) {
        EXPECT_DOUBLE_EQ(detail[i].first, detail[i].second) << "detail field " << i;
    }
}
