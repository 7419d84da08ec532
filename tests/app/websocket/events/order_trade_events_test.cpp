// Order, exercise-order and trade events pushed on a real gateway's bus reach a real WebSocket
// client as these exact texts; the info-rate object's formulas on their own.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "events/event_messages.h"
#include "gateway/types_orders.h"
#include "ws_event_fixture.h"

namespace {

namespace gt = gateway::types;
namespace pt = ports::trading;
using Type = GatewayService::Event::Type;
using testutil::identified;

// The object as it looks while nothing has been counted. It is a fragment without outer braces,
// spliced into the expected texts where the sorted keys put it: before "insert_date" in an order
// and before "instrument_id" in a trade.
constexpr const char* kZeroInforate =
    R"("inforate":{"cancel_count":0,"cancel_order_ratio":0.0,"info_count":0,"order_count":0,)"
    R"("otr":0.0,"trade_count":0})";

// Payloads carry session generation 0, which is current before any login.
class OrderTradeEvents : public testutil::WsEventFixture {};

// Gives the members distinct values where it can, so that two swapped fields would change the
// text. The whole message is compared, so a new, missing or renamed member fails the test too.
TEST_F(OrderTradeEvents, OrderUpdateWithEveryMemberAndTheZeroInforate) {
    auto o = identified<gt::OrderUpdateEvent>();
    o.client_order_id = "6f1c2a10-8a4b-4c3e-9d2f-0a1b2c3d4e5f";
    o.instrument_id = "rb2610";
    o.exchange_id = "SHFE";
    o.direction = pt::Direction::SELL;
    o.offset = pt::Offset::CLOSE_TODAY;
    o.price = 3512.5;
    o.volume_total_original = 5;
    o.volume_traded = 2;
    o.volume_remaining = 3;
    // The not-queueing form is written as plain PART_FILLED. A client can tell that the order has
    // ended only from order_terminal, which is set separately below.
    o.order_status = pt::OrderStatus::PART_FILLED_NOT_QUEUEING;
    o.order_terminal = true;
    o.order_submit_status = pt::OrderSubmitStatus::ACCEPTED;
    o.hedge_flag = pt::HedgeFlag::HEDGE;
    o.status_msg = "部分成交";
    o.order_ref = "101";
    // The leading spaces are part of the id and must reach the client untrimmed; a client sends
    // this id back to name the order.
    o.order_sys_id = "  812";
    o.front_id = 1;
    // Session ids may be negative, so the value has to pass through as a signed number.
    o.session_id = -7;
    o.insert_time = "09:01:02";
    o.insert_date = "20260105";
    o.trading_day = "20260105";
    o.order_lifecycle = "TERMINAL_AWAITING_POSITION";
    o.query_generation = 12;
    o.close_order_refresh_revision = 4;
    o.is_last = true;
    o.is_query_response = true;
    push(Type::OrderUpdate, o);
    EXPECT_EQ(next(),
              std::string(R"({"data":{"account_id":"u1",)"
                          R"("client_order_id":"6f1c2a10-8a4b-4c3e-9d2f-0a1b2c3d4e5f",)"
                          R"("close_order_refresh_revision":4,"direction":"SELL",)"
                          R"("exchange_id":"SHFE","front_id":1,"hedge_flag":"HEDGE",)") +
                  kZeroInforate +
                  R"(,"insert_date":"20260105","insert_time":"09:01:02",)"
                  R"("instrument_id":"rb2610","is_last":true,"is_query_response":true,)"
                  R"("offset":"CLOSETODAY","order_lifecycle":"TERMINAL_AWAITING_POSITION",)"
                  R"("order_ref":"101","order_status":"PART_FILLED",)"
                  R"("order_submit_status":"ACCEPTED","order_sys_id":"  812",)"
                  R"("order_terminal":true,"price":3512.5,"provider_id":"ctp",)"
                  R"("provider_session_id":"s1","query_generation":12,"session_generation":0,)"
                  R"("session_id":-7,"status_msg":"部分成交","trading_day":"20260105",)"
                  R"("volume_remaining":3,"volume_total_original":5,"volume_traded":2},)"
                  R"("req_id":null,"type":"order.update"})");
}

// Covers values with no name of their own in the JSON. SUBMITTED_NOT_QUEUEING shares the text
// SUBMITTED, the two casts lie outside their enums and read UNKNOWN, and so does the offset, which
// is never set here.
TEST_F(OrderTradeEvents, OrderStatesAndEnumsOutsideTheirTables) {
    auto o = identified<gt::OrderUpdateEvent>();
    o.order_status = pt::OrderStatus::SUBMITTED_NOT_QUEUEING;
    o.order_submit_status = static_cast<pt::OrderSubmitStatus>(-1);
    o.direction = static_cast<pt::Direction>(5);
    push(Type::OrderUpdate, o);
    const auto j = nlohmann::json::parse(next());
    // 31 counts inforate as one member; its own six are checked separately below. An enum that
    // cannot be named still keeps its member in the object.
    ASSERT_EQ(j["data"].size(), 31u);
    EXPECT_EQ(j["data"]["order_status"], "SUBMITTED");
    EXPECT_EQ(j["data"]["order_submit_status"], "UNKNOWN");
    EXPECT_EQ(j["data"]["direction"], "UNKNOWN");
    EXPECT_EQ(j["data"]["offset"], "UNKNOWN");
    EXPECT_EQ(j["data"]["inforate"].size(), 6u);
}

// An exercise order has its own message type and id members, and it carries no inforate object,
// unlike orders and trades. The text comparison would fail if one were added.
TEST_F(OrderTradeEvents, ExecOrderUpdateWithEveryMemberAndNoInforate) {
    auto x = identified<gt::ExecOrderUpdateEvent>();
    x.client_exec_order_id = "ex-1";
    x.exec_order_ref = "205";
    x.exec_order_sys_id = "E77";
    x.front_id = 2;
    x.session_id = 99;
    x.instrument_id = "m2605-C-3000";
    x.exchange_id = "DCE";
    x.volume = 4;
    x.offset = pt::Offset::CLOSE;
    x.hedge_flag = pt::HedgeFlag::SPECULATION;
    x.action_type = pt::ExecActionType::EXEC;
    x.posi_direction = pt::PositionDirection::LONG;
    x.reserve_position_flag = pt::ReservePositionFlag::UNRESERVE;
    x.close_flag = pt::ExecCloseFlag::AUTO_CLOSE;
    x.exec_result = pt::ExecOrderResult::NO_POSITION;
    x.submit_status = pt::OrderSubmitStatus::INSERT_REJECTED;
    x.status_msg = "持仓不足";
    x.insert_date = "20260105";
    x.insert_time = "14:59:00";
    // An empty time is written as an empty string, not left out and not turned into null.
    x.cancel_time = "";
    x.is_last = true;
    x.is_query_response = false;
    x.query_generation = 7;
    push(Type::ExecOrderUpdate, x);
    EXPECT_EQ(next(),
              R"({"data":{"account_id":"u1","action_type":"EXEC","cancel_time":"",)"
              R"("client_exec_order_id":"ex-1","close_flag":"AUTO_CLOSE","exchange_id":"DCE",)"
              R"("exec_order_ref":"205","exec_order_sys_id":"E77","exec_result":"NO_POSITION",)"
              R"("front_id":2,"hedge_flag":"SPECULATION","insert_date":"20260105",)"
              R"("insert_time":"14:59:00","instrument_id":"m2605-C-3000","is_last":true,)"
              R"("is_query_response":false,"offset":"CLOSE","posi_direction":"LONG",)"
              R"("provider_id":"ctp","provider_session_id":"s1","query_generation":7,)"
              R"("reserve_position_flag":"UNRESERVE","session_generation":0,"session_id":99,)"
              R"("status_msg":"持仓不足","submit_status":"INSERT_REJECTED","volume":4},)"
              R"("req_id":null,"type":"exec_order.update"})");
}

// A complete close-today trade without commission or profits, shared by the two trade tests. The
// first sends it as it is; the second adds the numbers and leaves the rest alone.
gt::TradeUpdateEvent closeTodayTrade() {
    auto t = identified<gt::TradeUpdateEvent>();
    t.client_order_id = "c-9";
    t.instrument_id = "rb2610";
    t.exchange_id = "SHFE";
    t.order_sys_id = "812";
    t.trade_id = "  5001";
    t.direction = pt::Direction::BUY;
    t.offset = pt::Offset::CLOSE_TODAY;
    t.trade_type = "COMMON";
    t.hedge_flag = pt::HedgeFlag::SPECULATION;
    t.price = 3500.0;
    t.volume = 2;
    // The whole volume of 2 closes today's position. The volume for yesterday is left unset and is
    // written as 0.
    t.close_today_volume = 2;
    t.close_split_available = true;
    // This split and its flag are set here but are not part of the message; the backfill test
    // checks that comm_close_today is absent.
    t.comm_close_today = 2;
    t.comm_split_available = true;
    t.inferred_offset = "CLOSETODAY";
    t.trade_time = "09:30:00";
    t.trade_date = "20260105";
    t.event_source = "realtime";
    t.query_generation = 9;
    t.long_position = -1;
    t.short_position = 4;
    return t;
}

// A number that is not available is written as null next to a false flag, so a client can tell it
// from a real zero. The trade's offset appears as both "offset" and "raw_offset"; inferred_offset
// is a separate field that happens to hold the same text here.
TEST_F(OrderTradeEvents, TradeWithoutCommissionOrProfitsWritesNullsAndTheOffsetTwice) {
    push(Type::TradeUpdate, closeTodayTrade());
    EXPECT_EQ(next(),
              std::string(R"({"data":{"account_id":"u1","client_order_id":"c-9",)"
                          R"("close_profit":null,"close_profit_available":false,)"
                          R"("close_profit_by_trade":null,"close_profit_by_trade_available":false,)"
                          R"("close_split_available":true,"close_today_volume":2,)"
                          R"("close_yesterday_volume":0,"commission":null,)"
                          R"("commission_available":false,"direction":"BUY",)"
                          R"("event_source":"realtime","exchange_id":"SHFE",)"
                          R"("hedge_flag":"SPECULATION","inferred_offset":"CLOSETODAY",)") +
                  kZeroInforate +
                  R"(,"instrument_id":"rb2610","is_last":false,"is_query_response":false,)"
                  R"("long_position":-1,"offset":"CLOSETODAY","order_sys_id":"812","price":3500.0,)"
                  R"("provider_id":"ctp","provider_session_id":"s1","query_generation":9,)"
                  R"("raw_offset":"CLOSETODAY","session_generation":0,"short_position":4,)"
                  R"("trade_date":"20260105","trade_id":"  5001","trade_time":"09:30:00",)"
                  R"("trade_type":"COMMON","volume":2},"req_id":null,"type":"trade.update"})");
}

// Each number is set together with its flag, and the event source changes. All other fields repeat
// the first trade, trade_id included, so a client can match the two messages.
TEST_F(OrderTradeEvents, ABackfilledTradeCarriesItsNumbers) {
    auto t = closeTodayTrade();
    t.commission = 3.3;
    t.commission_available = true;
    t.close_profit = -120.0;
    t.close_profit_available = true;
    t.close_profit_by_trade = 80.5;
    t.close_profit_by_trade_available = true;
    t.event_source = "commission_backfill";
    push(Type::TradeUpdate, t);
    const auto j = nlohmann::json::parse(next());
    // The member count does not depend on what is available: the numbers take the place of the
    // nulls and no member is added.
    ASSERT_EQ(j["data"].size(), 35u);
    EXPECT_EQ(j["data"]["commission"], 3.3);
    EXPECT_EQ(j["data"]["close_profit"], -120.0);
    EXPECT_EQ(j["data"]["close_profit_by_trade"], 80.5);
    EXPECT_EQ(j["data"]["event_source"], "commission_backfill");
    EXPECT_FALSE(j["data"].contains("comm_close_today"));
}

// Calls statToJson directly, without a gateway or a client, so the ratios can be checked for
// counts that would be laborious to produce through events.
TEST(InforateObject, RatiosFromTheCounts) {
    struct Case {
        std::uint64_t orders, cancels, trades;
        double otr, cancelRatio;
    };
    // Otr is (orders + cancels) / trades - 1, held at zero: 3 orders, 1 cancel and 2 trades give 4
    // / 2 - 1 = 1.0, and 2 orders with 4 trades give 0.0 instead of -0.5. Without trades it is 1.0
    // if there was any order or cancel, else 0.0. The last case has cancels but no orders, where
    // the cancel ratio must be 0.0 and not a division by zero.
    const Case cases[] = {
        {0, 0, 0, 0.0, 0.0},          {3, 1, 0, 1.0, 1.0 / 3.0}, {3, 1, 2, 1.0, 1.0 / 3.0},
        {2, 0, 4, 0.0, 0.0},          {10, 5, 5, 2.0, 0.5},      {0, 2, 0, 1.0, 0.0},
    };
    for (const auto& c : cases) {
        InfoRateEngine::InstrumentStat stat;
        stat.order_count = c.orders;
        stat.cancel_count = c.cancels;
        stat.trade_count = c.trades;
        const auto j = ws_events::statToJson(stat);
        SCOPED_TRACE(j.dump());
        EXPECT_EQ(j["order_count"], c.orders);
        EXPECT_EQ(j["cancel_count"], c.cancels);
        EXPECT_EQ(j["trade_count"], c.trades);
        EXPECT_EQ(j["info_count"], c.orders + c.cancels);
        // Compares with a tolerance of a few units in the last place, which a value such as 1 / 3
        // may need.
        EXPECT_DOUBLE_EQ(j["otr"].get<double>(), c.otr);
        EXPECT_DOUBLE_EQ(j["cancel_order_ratio"].get<double>(), c.cancelRatio);
        // A whole ratio must stay a floating-point number in JSON, so that it is written as 0.0 or
        // 2.0, as the exact texts above expect.
        EXPECT_TRUE(j["otr"].is_number_float());
    }
}

}  // namespace
