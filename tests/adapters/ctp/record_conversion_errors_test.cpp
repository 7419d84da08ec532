// Conversion of failed requests and rejected orders, cancels and exercise orders.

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

// The message goes in as kGbk and is expected back as kUtf8, so each use also exercises the text
// conversion.
CThostFtdcRspInfoField rspInfo(int id) {
    auto info = zeroed<CThostFtdcRspInfoField>();
    info.ErrorID = id;
    put(info.ErrorMsg, kGbk);
    return info;
}

// A complete order whose codes lead to distinctive results: offset "1" becomes CLOSE, hedge "3"
// HEDGE, price type '1' MARKET, time '1' IOC and volume '3' ALL. Tests that need other codes
// change single fields of the copy they get.
CThostFtdcInputOrderField inputOrder() {
    auto o = zeroed<CThostFtdcInputOrderField>();
    put(o.OrderRef, "15");
    put(o.BrokerID, "9999");
    put(o.InvestorID, "000123");
    put(o.UserID, "000123");
    put(o.InstrumentID, "rb2501");
    put(o.ExchangeID, "SHFE");
    o.Direction = '0';
    put(o.CombOffsetFlag, "1");
    put(o.CombHedgeFlag, "3");
    o.OrderPriceType = '1';
    o.TimeCondition = '1';
    o.VolumeCondition = '3';
    o.LimitPrice = 3500.0;
    o.VolumeTotalOriginal = 9;
    return o;
}

}  // namespace

// Checks a rejected order from end to end: error id and text from the response, request id and
// context from the arguments, and order details from the record.
TEST(RecordConversionErrors, OrderInsertRejection) {
    const auto info = rspInfo(22);
    const auto order = inputOrder();
    const auto u = CTPTradingApiAdapter::toErrorUpdate(-7, &info, "OrderInsert", &order);
    EXPECT_EQ(u.request_id, -7);  // kept as given, negative included
    EXPECT_EQ(u.error_id, 22);
    EXPECT_EQ(u.error_msg, kUtf8);
    EXPECT_EQ(u.context, "OrderInsert");
    ASSERT_TRUE(u.order_detail.has_value());
    // Only the detail matching the record passed in is set, so a reader can tell the kind of
    // failure by which optional holds a value.
    EXPECT_FALSE(u.exec_order_detail.has_value());
    EXPECT_FALSE(u.order_action_detail.has_value());
    const auto& d = *u.order_detail;
    EXPECT_EQ(d.order_ref, "15");
    EXPECT_EQ(d.broker_id, "9999");
    // The leading zeros must survive, because ids are text and not numbers.
    EXPECT_EQ(d.investor_id, "000123");
    EXPECT_EQ(d.user_id, "000123");
    EXPECT_EQ(d.instrument_id, "rb2501");
    EXPECT_EQ(d.exchange_id, "SHFE");
    EXPECT_EQ(d.direction, pt::Direction::BUY);
    EXPECT_EQ(d.offset, pt::Offset::CLOSE);
    EXPECT_EQ(d.hedge_flag, pt::HedgeFlag::HEDGE);
    EXPECT_EQ(d.price_type, pt::PriceType::MARKET);
    EXPECT_EQ(d.time_condition, pt::TimeInForce::IOC);
    EXPECT_EQ(d.volume_condition, pt::VolumeCondition::ALL);
    EXPECT_DOUBLE_EQ(d.limit_price, 3500.0);
    EXPECT_EQ(d.volume, 9);
}

// Covers time and price codes beyond the '1' used in inputOrder(). Codes without a counterpart
// become UNKNOWN and not some near match: time '4' and '2', price '4' and the zero byte. Each row
// varies both fields at once, as they are converted independently.
TEST(RecordConversionErrors, OrderDetailCodeTables) {
    struct Case {
        char time_condition;
        char price_type;
        pt::TimeInForce time;
        pt::PriceType price;
    };
    const std::vector<Case> cases = {
        {'4', '2', pt::TimeInForce::UNKNOWN, pt::PriceType::LIMIT},
        {'5', '3', pt::TimeInForce::GTC, pt::PriceType::BEST},
        {'3', '4', pt::TimeInForce::GFD, pt::PriceType::UNKNOWN},
        {'2', '\0', pt::TimeInForce::UNKNOWN, pt::PriceType::UNKNOWN},
    };
    const auto info = rspInfo(1);
    for (const auto& c : cases) {
        auto order = inputOrder();
        order.TimeCondition = c.time_condition;
        order.OrderPriceType = c.price_type;
        // The context is a label copied to the update; the order is converted in the same way
        // whatever it says.
        const auto u = CTPTradingApiAdapter::toErrorUpdate(1, &info, "ErrRtnOrderInsert", &order);
        ASSERT_TRUE(u.order_detail.has_value());
        EXPECT_EQ(u.order_detail->time_condition, c.time) << c.time_condition;
        EXPECT_EQ(u.order_detail->price_type, c.price) << c.price_type;
    }
}

TEST(RecordConversionErrors, RequestErrorWithoutDetailOrInfo) {
    const auto info = rspInfo(90);
    // A null order is valid and means that the failed request had no order behind it, as with a
    // query. The error is still reported in full, without order details.
    const auto u = CTPTradingApiAdapter::toErrorUpdate(3, &info, "QryInstrument", nullptr);
    EXPECT_EQ(u.request_id, 3);
    EXPECT_EQ(u.error_id, 90);
    EXPECT_EQ(u.context, "QryInstrument");
    EXPECT_FALSE(u.order_detail.has_value());

    // The response info may be null as well. The error id then falls back to 0 and the text to
    // empty, so the context is what still tells which request failed.
    const auto bare = CTPTradingApiAdapter::toErrorUpdate(4, nullptr, "Login", nullptr);
    EXPECT_EQ(bare.error_id, 0);
    EXPECT_EQ(bare.error_msg, "");
    EXPECT_EQ(bare.context, "Login");
}

// Both records describe a cancel, and every field differs between them, so a detail mixed from the
// two would fail a check.
TEST(RecordConversionErrors, OrderActionDetailPrefersTheInputAction) {
    auto input = zeroed<CThostFtdcInputOrderActionField>();
    put(input.OrderRef, "21");
    put(input.OrderSysID, "S-21");
    put(input.InstrumentID, "rb2501");
    put(input.ExchangeID, "SHFE");
    input.FrontID = 1;
    input.SessionID = 2;
    auto action = zeroed<CThostFtdcOrderActionField>();
    put(action.OrderRef, "99");
    put(action.OrderSysID, "S-99");
    put(action.InstrumentID, "cu2502");
    put(action.ExchangeID, "INE");
    action.FrontID = 5;
    action.SessionID = 6;
    const auto info = rspInfo(26);

    // With both records present the detail comes wholly from the input action: reference "21" with
    // front 1 and session 2, and nothing from "99".
    const auto both =
        CTPTradingApiAdapter::toOrderActionErrorUpdate(8, &info, "OrderAction", &input, &action);
    ASSERT_TRUE(both.order_action_detail.has_value());
    EXPECT_EQ(both.order_action_detail->order_ref, "21");
    EXPECT_EQ(both.order_action_detail->order_sys_id, "S-21");
    EXPECT_EQ(both.order_action_detail->instrument_id, "rb2501");
    EXPECT_EQ(both.order_action_detail->exchange_id, "SHFE");
    EXPECT_EQ(both.order_action_detail->front_id, 1);
    EXPECT_EQ(both.order_action_detail->session_id, 2);
    EXPECT_EQ(both.context, "OrderAction");
    EXPECT_EQ(both.error_id, 26);

    // Without the input action the second record is used, so front and session become 5 and 6.
    const auto reported = CTPTradingApiAdapter::toOrderActionErrorUpdate(
        0, &info, "ErrRtnOrderAction", nullptr, &action);
    ASSERT_TRUE(reported.order_action_detail.has_value());
    EXPECT_EQ(reported.order_action_detail->order_ref, "99");
    EXPECT_EQ(reported.order_action_detail->order_sys_id, "S-99");
    EXPECT_EQ(reported.order_action_detail->exchange_id, "INE");
    EXPECT_EQ(reported.order_action_detail->front_id, 5);
    EXPECT_EQ(reported.order_action_detail->session_id, 6);
    // A failed cancel fills only the action detail; the order detail stays empty, so it cannot be
    // mistaken for a rejected order.
    EXPECT_FALSE(reported.order_detail.has_value());

    // With neither record the update carries no action detail at all, instead of one with blank
    // fields.
    const auto none =
        CTPTradingApiAdapter::toOrderActionErrorUpdate(0, &info, "OrderAction", nullptr, nullptr);
    EXPECT_FALSE(none.order_action_detail.has_value());
}

// The three records are tried in argument order, and the first that is not null supplies the whole
// detail. source_kind tells which one it was: 0 for the input order, 1 for the input action, 2 for
// the action. Their references "4", "5" and "6" make the choice visible.
TEST(RecordConversionErrors, ExecOrderDetailFromTheFirstRecordGiven) {
    auto input = zeroed<CThostFtdcInputExecOrderField>();
    put(input.ExecOrderRef, "4");
    put(input.InstrumentID, "m2505-C-3000");
    put(input.ExchangeID, "DCE");
    input.Volume = 3;
    input.OffsetFlag = '1';
    // Left as a zero byte on purpose: for exercise orders this still converts to SPECULATION,
    // unlike an unrecognised code elsewhere.
    input.HedgeFlag = '\0';
    input.ActionType = '1';
    input.PosiDirection = '2';
    input.ReservePositionFlag = '0';
    input.CloseFlag = '1';
    auto input_action = zeroed<CThostFtdcInputExecOrderActionField>();
    put(input_action.ExecOrderRef, "5");
    put(input_action.ExecOrderSysID, "X5");
    put(input_action.InstrumentID, "m2505-P-2800");
    put(input_action.ExchangeID, "DCE");
    input_action.FrontID = 11;
    input_action.SessionID = 12;
    auto action = zeroed<CThostFtdcExecOrderActionField>();
    put(action.ExecOrderRef, "6");
    put(action.ExecOrderSysID, "X6");
    put(action.InstrumentID, "i2505-C-800");
    put(action.ExchangeID, "DCE");
    action.FrontID = 13;
    action.SessionID = 14;
    // Set to a real code so that the check on the third record proves the field is ignored, not
    // merely empty.
    action.ActionType = '2';
    const auto info = rspInfo(40);

    const auto kind0 = CTPTradingApiAdapter::toExecOrderErrorUpdate(2, &info, "ExecOrderInsert",
                                                                    &input, &input_action, &action);
    ASSERT_TRUE(kind0.exec_order_detail.has_value());
    const auto& d0 = *kind0.exec_order_detail;
    EXPECT_EQ(d0.source_kind, 0);
    // The input order carries no front or session, so the zeros checked below mean "not given".
    // Callers should ask hasFrontAndSession() before using either number.
    EXPECT_FALSE(d0.hasFrontAndSession());
    EXPECT_EQ(d0.exec_order_ref, "4");
    // The input order has no exchange number to copy, so this stays empty.
    EXPECT_EQ(d0.exec_order_sys_id, "");
    EXPECT_EQ(d0.instrument_id, "m2505-C-3000");
    EXPECT_EQ(d0.exchange_id, "DCE");
    EXPECT_EQ(d0.volume, 3);
    EXPECT_EQ(d0.offset, pt::Offset::CLOSE);
    EXPECT_EQ(d0.hedge_flag, pt::HedgeFlag::SPECULATION);  // exercise-order hedge table
    EXPECT_EQ(d0.action_type, pt::ExecActionType::EXEC);
    EXPECT_EQ(d0.posi_direction, pt::PositionDirection::LONG);
    EXPECT_EQ(d0.reserve_position_flag, pt::ReservePositionFlag::RESERVE);
    EXPECT_EQ(d0.close_flag, pt::ExecCloseFlag::NOT_TO_CLOSE);
    EXPECT_EQ(d0.front_id, 0);
    EXPECT_EQ(d0.session_id, 0);
    EXPECT_EQ(kind0.error_msg, kUtf8);
    EXPECT_FALSE(kind0.order_detail.has_value());
    EXPECT_FALSE(kind0.order_action_detail.has_value());

    // With the input order null, the choice moves on to the input action even though the last
    // record is also present.
    const auto kind1 = CTPTradingApiAdapter::toExecOrderErrorUpdate(
        2, &info, "ExecOrderAction", nullptr, &input_action, &action);
    ASSERT_TRUE(kind1.exec_order_detail.has_value());
    const auto& d1 = *kind1.exec_order_detail;
    EXPECT_EQ(d1.source_kind, 1);
    EXPECT_TRUE(d1.hasFrontAndSession());
    EXPECT_EQ(d1.exec_order_ref, "5");
    EXPECT_EQ(d1.exec_order_sys_id, "X5");
    EXPECT_EQ(d1.instrument_id, "m2505-P-2800");
    EXPECT_EQ(d1.front_id, 11);
    EXPECT_EQ(d1.session_id, 12);
    // An action identifies an existing exercise order without describing it. Volume and all the
    // codes therefore stay at their defaults, and UNKNOWN here means "not supplied" and not
    // "unrecognised".
    EXPECT_EQ(d1.volume, 0);
    EXPECT_EQ(d1.offset, pt::Offset::UNKNOWN);
    EXPECT_EQ(d1.hedge_flag, pt::HedgeFlag::UNKNOWN);
    EXPECT_EQ(d1.action_type, pt::ExecActionType::UNKNOWN);
    EXPECT_EQ(d1.posi_direction, pt::PositionDirection::UNKNOWN);
    EXPECT_EQ(d1.reserve_position_flag, pt::ReservePositionFlag::UNKNOWN);
    EXPECT_EQ(d1.close_flag, pt::ExecCloseFlag::UNKNOWN);

    // Only the last record is left, and it too fills just the identifying fields, including front
    // 13 and session 14.
    const auto kind2 = CTPTradingApiAdapter::toExecOrderErrorUpdate(
        2, &info, "ErrRtnExecOrderAction", nullptr, nullptr, &action);
    ASSERT_TRUE(kind2.exec_order_detail.has_value());
    const auto& d2 = *kind2.exec_order_detail;
    EXPECT_EQ(d2.source_kind, 2);
    EXPECT_EQ(d2.exec_order_ref, "6");
    EXPECT_EQ(d2.exec_order_sys_id, "X6");
    EXPECT_EQ(d2.front_id, 13);
    EXPECT_EQ(d2.session_id, 14);
    EXPECT_EQ(d2.action_type, pt::ExecActionType::UNKNOWN);  // codes stay at their defaults

    // Without any record there is no detail, but the error id must still get through.
    const auto none = CTPTradingApiAdapter::toExecOrderErrorUpdate(2, &info, "ExecOrderInsert",
                                                                   nullptr, nullptr, nullptr);
    EXPECT_FALSE(none.exec_order_detail.has_value());
    EXPECT_EQ(none.error_id, 40);
}
