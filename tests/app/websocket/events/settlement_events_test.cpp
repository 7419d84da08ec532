// Settlement, password, broker-parameter and commission events pushed on a real gateway's bus
// reach a real WebSocket client as these exact texts; the statement never reaches the log.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gateway/types_events.h"
#include "ws_event_fixture.h"

namespace {

namespace gt = gateway::types;
using Type = GatewayService::Event::Type;
using testutil::identified;

// Each test fills an event struct, pushes it under its type tag and compares the next message the
// client receives with a literal. The whole text is compared, so a renamed, missing, extra or
// reordered key fails the test, as does a change of number format. Pushes and reads alternate, so
// each expectation belongs to the push just before it. The ids common to all the expected texts
// are not set here but come with the struct from identified.
class SettlementEvents : public testutil::WsEventFixture {};

TEST_F(SettlementEvents, ConfirmAndStatementChunks) {
    auto c = identified<gt::SettlementConfirmEvent>();
    c.confirm_date = "20261119";
    c.confirm_time = "08:30:01";
    c.is_confirmed = true;
    c.is_last = true;
    c.is_query_response = false;
    c.query_generation = 12;
    push(Type::SettlementConfirm, c);
    EXPECT_EQ(
        next(),
        R"({"data":{"account_id":"u1","confirm_date":"20261119","confirm_time":"08:30:01","is_confirmed":true,"is_last":true,"is_query_response":false,"provider_id":"ctp","provider_session_id":"s1","query_generation":12},"req_id":null,"type":"settlement.confirm"})");

    // is_last is left unset and must go out as false, which tells the client that more of the
    // statement follows.
    auto chunk = identified<gt::SettlementInfoEvent>();
    chunk.content = "交易结算单 secret-statement-line";
    push(Type::SettlementInfo, chunk);
    EXPECT_EQ(
        next(),
        R"({"data":{"account_id":"u1","content":"交易结算单 secret-statement-line","is_last":false,"provider_id":"ctp","provider_session_id":"s1"},"req_id":null,"type":"settlement.info"})");
    // The closing chunk has no text, yet it must still be sent, with "content":"" and is_last
    // true, or the client would not learn that the statement is complete.
    auto empty = identified<gt::SettlementInfoEvent>();
    empty.is_last = true;
    push(Type::SettlementInfo, empty);
    EXPECT_EQ(
        next(),
        R"({"data":{"account_id":"u1","content":"","is_last":true,"provider_id":"ctp","provider_session_id":"s1"},"req_id":null,"type":"settlement.info"})");
    // Logged, but the statement text only as "***".
    EXPECT_EQ(logs_.count(LogLevel::INFO, "secret-statement-line"), 0u);
    // The zero count above would also hold if nothing had been logged; this line proves that a
    // masked message was.
    EXPECT_GE(logs_.count(LogLevel::INFO, R"("content":"***")"), 1u);
}

// Unlike the other events here, whose req_id is null, this one carries an empty string.
TEST_F(SettlementEvents, PasswordAnswerIsAReplyWithAnEmptyReqId) {
    auto okUpdate = identified<gt::PasswordUpdateEvent>();
    okUpdate.success = true;
    okUpdate.error_id = 9;  // not sent on success
    push(Type::PasswordUpdate, okUpdate);
    EXPECT_EQ(
        next(),
        R"({"data":{"account_id":"u1","provider_id":"ctp","provider_session_id":"s1","success":true},"req_id":"","type":"user.change_password.ack"})");
    // success keeps its default of false, so error_id and error_msg join the message; the success
    // case above omits both keys.
    auto failed = identified<gt::PasswordUpdateEvent>();
    failed.error_id = 3;
    failed.error_msg = "原口令不匹配";
    push(Type::PasswordUpdate, failed);
    EXPECT_EQ(
        next(),
        R"({"data":{"account_id":"u1","error_id":3,"error_msg":"原口令不匹配","provider_id":"ctp","provider_session_id":"s1","success":false},"req_id":"","type":"user.change_password.ack"})");
}

TEST_F(SettlementEvents, BrokerParametersSendFlagCharactersAsTexts) {
    auto p = identified<gt::BrokerTradingParamsEvent>();
    p.broker_id = "9999";
    p.investor_id = "u1";
    // A flag is a single char and must go out as a one-character string: '1' becomes "1", not its
    // character code 49. The two flags left unset become "", not a NUL character.
    p.margin_price_type = '1';
    p.algorithm = '2';
    p.currency_id = "CNY";
    p.is_last = true;
    push(Type::BrokerTradingParams, p);
    EXPECT_EQ(
        next(),
        R"({"data":{"account_id":"u1","algorithm":"2","avail_include_close_profit":"","broker_id":"9999","currency_id":"CNY","investor_id":"u1","is_last":true,"margin_price_type":"1","option_royalty_price_type":"","provider_id":"ctp","provider_session_id":"s1"},"req_id":null,"type":"broker_trading_params.info"})");
}

TEST_F(SettlementEvents, CommissionRateCarriesEveryRatio) {
    auto r = identified<gt::InstrumentCommissionRateEvent>();
    r.instrument_id = "rb2610";
    r.exchange_id = "SHFE";
    r.open_ratio_by_money = 0.0001;
    // A zero ratio is still sent, as 0.0. Ratios keep their decimal point even when whole (3.0),
    // while the integer volume_multiple goes out as 10.
    r.open_ratio_by_volume = 0.0;
    r.close_ratio_by_money = 0.0001;
    r.close_ratio_by_volume = 1.5;
    r.close_today_ratio_by_money = 0.0003;
    r.close_today_ratio_by_volume = 3.0;
    r.strike_ratio_by_money = 0.0;
    r.strike_ratio_by_volume = 2.0;
    r.volume_multiple = 10;
    r.is_last = true;
    push(Type::CommissionRateInfo, r);
    EXPECT_EQ(
        next(),
        R"({"data":{"account_id":"u1","close_ratio_by_money":0.0001,"close_ratio_by_volume":1.5,"close_today_ratio_by_money":0.0003,"close_today_ratio_by_volume":3.0,"exchange_id":"SHFE","instrument_id":"rb2610","is_last":true,"open_ratio_by_money":0.0001,"open_ratio_by_volume":0.0,"provider_id":"ctp","provider_session_id":"s1","strike_ratio_by_money":0.0,"strike_ratio_by_volume":2.0,"volume_multiple":10},"req_id":null,"type":"instrument_commission_rate.info"})");
}

}  // namespace
