// Position and account events pushed on a real gateway's bus reach a real WebSocket client as
// these exact texts.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "events/event_messages.h"
#include "gateway/types_events.h"
#include "ws_event_fixture.h"

namespace {

namespace gt = gateway::types;
namespace pt = ports::trading;

using Type = GatewayService::Event::Type;
using testutil::identified;
using testutil::waitFor;

// Pushes typed records on the fixture's gateway bus and compares what the client reads next with a
// literal text. Object keys come out sorted, so the literals list them alphabetically and not in
// the order the members are set. identified<>() supplies the provider, session and account that
// show up as "ctp", "s1" and "u1". Each push is followed by its own next(), which keeps records
// and texts paired when a test sends several. The closing test needs no gateway and calls the bank
// transfer message builder directly.
class PositionAccountEvents : public testutil::WsEventFixture {};

TEST_F(PositionAccountEvents, PositionRowsWithEveryMemberAndTheUnknownDirection) {
    auto p = identified<gt::PositionSnapshot>();
    p.exchange_id = "SHFE";
    p.instrument_id = "rb2610";
    p.pos_direction = pt::PositionDirection::LONG;
    p.hedge_flag = pt::HedgeFlag::SPECULATION;
    // The numbers agree with each other: 3 of today and 5 of yesterday make 8. long_frozen and
    // session_generation stay unset and still appear in the text, as 0.
    p.position = 8;
    p.today_position = 3;
    p.yd_position = 5;
    p.short_frozen = 2;
    // Amounts are doubles and keep a ".0" in the text, while volumes and generations print as
    // plain integers.
    p.use_margin = 27600.0;
    p.position_profit = 2500.5;
    p.position_cost = 277500.0;
    p.open_cost = 275000.0;
    p.open_volume = 3;
    p.position_revision = 2;
    p.login_generation = 1;
    p.is_last = true;
    p.query_generation = 5;
    p.close_order_refresh_revision = 4;
    push(Type::Position, p);
    EXPECT_EQ(next(),
              R"({"data":{"account_id":"u1","close_order_refresh_revision":4,"exchange_id":"SHFE",)"
              R"("hedge_flag":"SPECULATION","instrument_id":"rb2610","is_last":true,)"
              R"("login_generation":1,"long_frozen":0,"open_cost":275000.0,"open_volume":3,)"
              R"("pos_direction":"LONG","position":8,"position_cost":277500.0,)"
              R"("position_profit":2500.5,"position_revision":2,"provider_id":"ctp",)"
              R"("provider_session_id":"s1","query_generation":5,"session_generation":0,)"
              R"("short_frozen":2,"today_position":3,"use_margin":27600.0,"yd_position":5},)"
              R"("req_id":null,"type":"position.update"})");

    // A second row with enum values that have no name. Both have to come out as "UNKNOWN" instead
    // of failing the message.
    auto odd = identified<gt::PositionSnapshot>();
    odd.pos_direction = static_cast<pt::PositionDirection>(7);
    odd.hedge_flag = static_cast<pt::HedgeFlag>(9);
    push(Type::Position, odd);
    const auto j = nlohmann::json::parse(next());
    // The same 23 members as in the text above: a row with almost nothing set leaves none out.
    EXPECT_EQ(j["data"].size(), 23u);
    EXPECT_EQ(j["data"]["pos_direction"], "UNKNOWN");
    EXPECT_EQ(j["data"]["hedge_flag"], "UNKNOWN");
}

// Three records cover the optional members: absent, present, and a bare end row.
TEST_F(PositionAccountEvents, CombinationRowsWriteAbsentValuesAsNullAndTheEndRowWithoutAnId) {
    auto c = identified<gt::PositionCombineSnapshot>();
    // The space and the ampersand of the id reach the client unescaped.
    c.comb_instrument_id = "SP m2605&m2609";
    c.exchange_id = "DCE";
    c.direction = pt::Direction::SELL;
    c.hedge_flag = pt::HedgeFlag::ARBITRAGE;
    c.position = 2;
    c.use_margin = 1200.5;
    c.position_price = 0.0;  // a spread of 0 is a value, not an absence
    c.query_generation = 5;
    c.combine_query_generation = 9;
    push(Type::PositionCombine, c);
    EXPECT_EQ(next(),
              R"({"data":{"account_id":"u1","comb_instrument_id":"SP m2605&m2609",)"
              R"("combine_query_generation":9,"direction":"SELL","exchange_id":"DCE",)"
              R"("hedge_flag":"ARBITRAGE","is_last":false,"leg_volume_multiple":null,)"
              R"("open_price":null,"position":2,"position_price":0.0,"provider_id":"ctp",)"
              R"("provider_session_id":"s1","query_generation":5,"session_generation":0,)"
              R"("use_margin":1200.5},"req_id":null,"type":"position.combine"})");

    // The same record with the two missing values filled in, showing that the nulls above came
    // from absence and not from the members themselves.
    c.open_price = 3012.5;
    c.leg_volume_multiple = 10;
    push(Type::PositionCombine, c);
    const auto j = nlohmann::json::parse(next());
    EXPECT_EQ(j["data"]["open_price"], 3012.5);
    EXPECT_EQ(j["data"]["leg_volume_multiple"], 10);

    // With no comb_instrument_id the key itself is left out, whereas an empty exchange_id is still
    // written as "".
    auto end = identified<gt::PositionCombineSnapshot>();
    end.is_last = true;
    push(Type::PositionCombine, end);
    EXPECT_EQ(next(),
              R"({"data":{"account_id":"u1","combine_query_generation":0,"direction":"UNKNOWN",)"
              R"("exchange_id":"","hedge_flag":"UNKNOWN","is_last":true,)"
              R"("leg_volume_multiple":null,"open_price":null,"position":0,)"
              R"("position_price":null,"provider_id":"ctp","provider_session_id":"s1",)"
              R"("query_generation":0,"session_generation":0,"use_margin":0.0},)"
              R"("req_id":null,"type":"position.combine"})");
}

TEST_F(PositionAccountEvents, DetailEndNoticeAndAccountSummary) {
    auto d = identified<gt::PositionDetailStatusEvent>();
    d.is_last = true;
    // The detail event carries no position rows, just the identity members and is_last.
    push(Type::PositionDetail, d);
    EXPECT_EQ(next(),
              R"({"data":{"account_id":"u1","is_last":true,"provider_id":"ctp",)"
              R"("provider_session_id":"s1"},"req_id":null,"type":"position_detail.update"})");

    // The amounts all differ, so two swapped members would show in the text. Their fractions are
    // halves and quarters, which a double holds exactly and prints briefly.
    auto a = identified<gt::AccountSnapshot>();
    a.pre_balance = 1000000.0;
    a.balance = 1002500.25;
    a.available = 950000.0;
    a.curr_margin = 52500.25;
    a.position_profit = 2500.25;
    a.close_profit = 100.0;
    a.commission = 12.5;
    a.frozen_cash = 1.0;
    a.frozen_margin = 2.0;
    a.frozen_commission = 3.0;
    a.cash_in = 4.0;
    a.withdraw_quota = 900000.0;
    a.reserve_balance = 5.0;
    a.exchange_margin = 50000.0;
    a.is_last = true;
    push(Type::Account, a);
    const std::string text = next();
    // The bus path and the static accountUpdateMessage have to give the same bytes for the same
    // snapshot.
    EXPECT_EQ(text, WebSocketServer::accountUpdateMessage(a));
    EXPECT_EQ(text,
              R"({"data":{"account_id":"u1","available":950000.0,"balance":1002500.25,)"
              R"("cash_in":4.0,"close_profit":100.0,"commission":12.5,"curr_margin":52500.25,)"
              R"("exchange_margin":50000.0,"frozen_cash":1.0,"frozen_commission":3.0,)"
              R"("frozen_margin":2.0,"is_last":true,"position_profit":2500.25,)"
              R"("pre_balance":1000000.0,"provider_id":"ctp","provider_session_id":"s1",)"
              R"("reserve_balance":5.0,"withdraw_quota":900000.0},"req_id":null,)"
              R"("type":"account.update"})");
}

TEST_F(PositionAccountEvents, AccountDetailEchoesItsRequesterAlsoEmptyAndOnFailure) {
    // Made without identified<>(): this message has no provider or account members and is tied to
    // its request through req_id alone.
    gt::AccountDetailEvent ok;
    ok.req_id = "acct-7";
    ok.currency_id = "CNY";
    ok.balance = 1002500.25;
    ok.available = 950000.0;
    ok.is_last = true;
    push(Type::AccountDetail, ok);
    // Amounts that weren't set are written as 0.0, and a success still carries error_id 0 and an
    // empty error_msg.
    EXPECT_EQ(next(),
              R"({"data":{"available":950000.0,"balance":1002500.25,"cash_in":0.0,)"
              R"("close_profit":0.0,"commission":0.0,"credit":0.0,"curr_margin":0.0,)"
              R"("currency_id":"CNY","delivery_margin":0.0,"deposit":0.0,"error_id":0,)"
              R"("error_msg":"","frozen_cash":0.0,"frozen_commission":0.0,"frozen_margin":0.0,)"
              R"("fund_mortgage_available":0.0,"fund_mortgage_in":0.0,"fund_mortgage_out":0.0,)"
              R"("is_last":true,"mortgage":0.0,"mortgageable_fund":0.0,"position_profit":0.0,)"
              R"("pre_balance":0.0,"pre_credit":0.0,"pre_fund_mortgage_in":0.0,)"
              R"("pre_fund_mortgage_out":0.0,"pre_mortgage":0.0,"reserve":0.0,"withdraw":0.0,)"
              R"("withdraw_quota":0.0},"req_id":"acct-7","type":"account.detail"})");

    gt::AccountDetailEvent failed;  // a failed query of a request made with the empty req_id
    failed.is_last = true;
    failed.error_id = 90;
    failed.error_msg = "查询失败";
    push(Type::AccountDetail, failed);
    const std::string text = next();
    const auto j = nlohmann::json::parse(text);
    // An empty req_id has to stay the string "". The broadcasts in the tests above carry null
    // there, so null would lose the difference between an answer and a broadcast.
    EXPECT_TRUE(j["req_id"].is_string());
    EXPECT_EQ(j["req_id"], "");
    EXPECT_EQ(j["type"], "account.detail");
    // A failure carries the same 30 members as a success, so a client can read both in the same
    // way.
    ASSERT_EQ(j["data"].size(), 30u);
    EXPECT_EQ(j["data"]["error_id"], 90);
    EXPECT_EQ(j["data"]["error_msg"], "查询失败");
    EXPECT_EQ(j["data"]["currency_id"], "");
    // Picks out the amounts by their JSON type. error_id is an integer, so its 90 isn't held to
    // zero here.
    for (const auto& member : j["data"].items()) {
        if (member.value().is_number_float()) {
            EXPECT_EQ(member.value(), 0.0) << member.key();
        }
    }
    // Parsing loses the layout, so the raw text is checked as well: req_id and type follow data
    // and end the message.
    EXPECT_NE(text.find(R"(,"req_id":"","type":"account.detail"})"), std::string::npos);
}

TEST_F(PositionAccountEvents, InvestorIsSentWholeAndLoggedMasked) {
    auto i = identified<gt::InvestorInfoEvent>();
    i.investor_id = "u1";
    i.broker_id = "9999";
    i.investor_name = "张三";
    i.identified_card_no = "110101199001011234";
    i.telephone = "010-12345678";
    i.address = "北京市东城区1号";
    i.mobile = "13800001111";
    i.open_date = "20200102";
    i.is_last = true;
    push(Type::InvestorInfo, i);
    EXPECT_EQ(next(),
              R"({"data":{"account_id":"u1","address":"北京市东城区1号","broker_id":"9999",)"
              R"("identified_card_no":"110101199001011234","investor_id":"u1",)"
              R"("investor_name":"张三","is_last":true,"mobile":"13800001111",)"
              R"("open_date":"20200102","provider_id":"ctp","provider_session_id":"s1",)"
              R"("telephone":"010-12345678"},"req_id":null,"type":"investor.info"})");
    // The client may read the message before its log line is captured, so wait for the line before
    // counting it.
    EXPECT_TRUE(waitFor([&] { return logs_.contains("\"type\":\"investor.info\""); }));
    // Address, card number, mobile and telephone are masked; the name and the ids stay readable.
    // The count of 1 also rules out a second identical line.
    EXPECT_EQ(logs_.count(LogLevel::INFO,
                          R"(Broadcast: {"data":{"account_id":"u1","address":"***",)"
                          R"("broker_id":"9999","identified_card_no":"***","investor_id":"u1",)"
                          R"("investor_name":"张三","is_last":true,"mobile":"***",)"
                          R"("open_date":"20200102","provider_id":"ctp",)"
                          R"("provider_session_id":"s1","telephone":"***"},"req_id":null,)"
                          R"("type":"investor.info"})"),
              1u);
    // Looks beyond the broadcast line for the raw values. The address is searched by a fragment,
    // so a partly masked one would be found too.
    for (const char* secret : {"110101199001011234", "010-12345678", "13800001111", "东城区"}) {
        EXPECT_FALSE(logs_.contains(secret)) << secret;
    }
}

TEST(BankTransferFrame, CarriesTheGivenReqIdAsAString) {
    // Pairs that start with a string make nlohmann build an object from the braces. "b" is given
    // first, yet "a" is written first because the keys are sorted.
    EXPECT_EQ(ws_events::bankTransferMessage("bank_transfer.result", "", {{"b", 1}, {"a", "x"}}),
              R"({"data":{"a":"x","b":1},"req_id":"","type":"bank_transfer.result"})");
    // json::object() is spelled out because a default json is null, and data would then be null
    // instead of {}.
    EXPECT_EQ(ws_events::bankTransferMessage("account.detail", "r-1", nlohmann::json::object()),
              R"({"data":{},"req_id":"r-1","type":"account.detail"})");
}

}  // namespace
