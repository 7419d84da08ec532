// The info-rate statistics and threshold rule JSON of the info-rate and threshold replies.

#include "events/inforate_json.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using nlohmann::json;

// Builds the input for the tests below from three counts only. The other figures in the JSON,
// info_count and the two ratios, must therefore be derived by the serializer.
InfoRateEngine::InstrumentStat stat(std::uint64_t orders, std::uint64_t cancels,
                                    std::uint64_t trades) {
    InfoRateEngine::InstrumentStat s;
    s.order_count = orders;
    s.cancel_count = cancels;
    s.trade_count = trades;
    return s;
}

TEST(InfoRateJson, StatFieldsFromTheThreeCounts) {
    struct Case {
        const char* name;
        InfoRateEngine::InstrumentStat stat;
        const char* text;
    };
    // The expected texts fix the formulas. For 10 orders, 5 cancels and 5 trades, info_count is 10
    // + 5 = 15, the cancel ratio is 5 / 10 = 0.5 and otr is 15 / 5 - 1 = 2.0. One order with two
    // trades would give 1 / 2 - 1 = -0.5, which is held at 0.0. Without trades otr is 1.0 once
    // there is an order, and 0.0 when all counts are zero. The last case is 2^53 + 1, which a
    // double cannot hold, so counts have to stay integers.
    const Case cases[] = {
        {"orders, cancels and trades", stat(10, 5, 5),
         R"({"cancel_count":5,"cancel_order_ratio":0.5,"info_count":15,"order_count":10,"otr":2.0,"trade_count":5})"},
        {"more trades than orders: never negative", stat(1, 0, 2),
         R"({"cancel_count":0,"cancel_order_ratio":0.0,"info_count":1,"order_count":1,"otr":0.0,"trade_count":2})"},
        {"all zero", stat(0, 0, 0),
         R"({"cancel_count":0,"cancel_order_ratio":0.0,"info_count":0,"order_count":0,"otr":0.0,"trade_count":0})"},
        {"orders without trades", stat(3, 0, 0),
         R"({"cancel_count":0,"cancel_order_ratio":0.0,"info_count":3,"order_count":3,"otr":1.0,"trade_count":0})"},
        {"counts past 2^53 stay exact", stat(9007199254740993ull, 0, 0),
         R"({"cancel_count":0,"cancel_order_ratio":0.0,"info_count":9007199254740993,"order_count":9007199254740993,"otr":1.0,"trade_count":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ws_request::serializeStatFields(c.stat, {}).dump(), c.text);
    }
    // One third has no short exact text, so this ratio is compared as a number and not through
    // dump().
    const json thirds = ws_request::serializeStatFields(stat(3, 1, 0), {});
    EXPECT_NEAR(thirds.at("cancel_order_ratio").get<double>(), 1.0 / 3.0, 1e-15);
}

TEST(InfoRateJson, TheFieldSetChoosesTheMembers) {
    const auto s = stat(10, 5, 5);
    EXPECT_EQ(ws_request::serializeStatFields(s, {"otr"}).dump(), R"({"otr":2.0})");
    // Unknown names are dropped without an error. The JSON object sorts its keys, so the order of
    // the requested names does not show in the output.
    EXPECT_EQ(ws_request::serializeStatFields(s, {"trade_count", "info_count", "bogus"}).dump(),
              R"({"info_count":15,"trade_count":5})");
    EXPECT_EQ(ws_request::serializeStatFields(s, {"bogus"}).dump(), "{}");
    // An empty set means every member, whereas a set holding only unknown names gives an empty
    // object.
    EXPECT_EQ(ws_request::serializeStatFields(s, {}).size(), 6u);
}

TEST(InfoRateJson, RuleAndCheckItemLeaveTheirIdsOut) {
    ThresholdRule rule;
    rule.account_id = "u1";
    rule.instrument_id = "rb2610";
    rule.indicator = InfoRateEngine::IndicatorType::CANCEL_ORDER_RATIO;
    rule.op = ThresholdOp::LT;
    rule.value = 100;
    rule.enabled = false;
    // The rule's account_id is left out but its instrument_id stays, and the value field is
    // written under the name "threshold".
    EXPECT_EQ(
        ws_request::serializeThresholdRule(rule).dump(),
        R"({"enabled":false,"indicator":"cancel_order_ratio","instrument_id":"rb2610","op":"<","threshold":100.0})");

    ThresholdCheckItem item;
    item.instrument_id = "rb2610";
    item.indicator = InfoRateEngine::IndicatorType::INFO_COUNT;
    item.op = ThresholdOp::GE;
    item.threshold = 3;
    item.current_value = 2;
    item.predicted_value = 3;
    item.triggered = true;
    // Here instrument_id is left out as well, unlike in the rule above. The whole numbers set
    // above come out as 2.0 and 3.0 because these members are written as floating point.
    EXPECT_EQ(
        ws_request::serializeThresholdCheckItem(item).dump(),
        R"({"current_value":2.0,"indicator":"info_count","op":">=","predicted_value":3.0,"threshold":3.0,"triggered":true})");
}

}  // namespace
