// The "md.tick" data object: 21 members for one level, 39 for five, and the depth price rule.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "gateway/types_events.h"
#include "events/market_data_messages.h"
#include "websocket/websocket_server.h"

namespace {

namespace gt = gateway::types;

// With one level the event's exchange and its level 2 price are set on purpose, so the test shows
// that depth_levels decides what is written, not whether a field holds a value.
TEST(MarketDataTick, OneLevelHasTwentyOneMembersAndNoExchange) {
    gt::MarketDataEvent e;
    e.depth_levels = 1;
    e.exchange_id = "SHFE";
    e.bid_price2 = 3500;
    e.bid_price1 = 0.0;  // level 1 is written as held, no rule
    // Larger than a 32-bit integer can hold, so a narrowing on the way to JSON would show in the
    // text.
    e.volume = 5000000000LL;
    const auto d = gt::marketDataTickData(e);
    EXPECT_EQ(d.size(), 21u);
    EXPECT_FALSE(d.contains("exchange_id"));
    EXPECT_FALSE(d.contains("depth_levels"));
    EXPECT_FALSE(d.contains("bid_price2"));
    EXPECT_EQ(d.at("bid_price1").dump(), "0.0");
    EXPECT_EQ(d.at("volume").dump(), "5000000000");
}

// The 39 members are the 21 of a one-level tick, a price and a volume for bid and ask on levels 2
// to 5 (16), and depth_levels with exchange_id (2).
TEST(MarketDataTick, FiveLevelsAddDepthExchangeAndEightLevels) {
    gt::MarketDataEvent e;
    e.depth_levels = 5;
    e.bid_price3 = 3500.0;
    e.bid_volume3 = 7;
    const auto d = gt::marketDataTickData(e);
    EXPECT_EQ(d.size(), 39u);
    // An exchange that was not set is still written, as an empty string and not as null.
    EXPECT_EQ(d.at("exchange_id"), "");
    EXPECT_EQ(d.at("bid_price3").dump(), "3500.0");
    EXPECT_EQ(d.at("bid_volume3"), 7);
    EXPECT_TRUE(d.at("ask_price5").is_null());
}

TEST(MarketDataTick, DepthPriceRule) {
    struct Case {
        double price;
        bool kept;
    };
    // A price is kept when it is above zero and below 1e300; 9.9e299 and 1e300 stand on either
    // side of the upper limit.
    for (const Case& c : {Case{0.0, false}, Case{-1.0, false}, Case{1e300, false},
                          Case{std::numeric_limits<double>::quiet_NaN(), false},
                          Case{std::numeric_limits<double>::infinity(), false},
                          Case{0.5, true}, Case{9.9e299, true}}) {
        SCOPED_TRACE(c.price);
        nlohmann::json d = nlohmann::json::object();
        // The old value shows that a dropped price overwrites the member with null and does not
        // just leave it alone.
        d["p"] = "old";
        gt::putQuotedDepth(d, "p", c.price, "v", 7);
        EXPECT_EQ(d.at("p").is_null(), !c.kept);
        // The volume follows its price: 7 is passed in each case, yet it becomes null when the
        // price is dropped.
        EXPECT_EQ(d.at("v").is_null(), !c.kept);
        if (c.kept) {
            EXPECT_EQ(d.at("p").get<double>(), c.price);
            EXPECT_EQ(d.at("v"), 7);
        }
    }
}

TEST(MarketDataTick, MessageFrame) {
    gt::MarketDataEvent e;
    e.instrument_id = "rb2610";
    const auto text = WebSocketServer::marketDataTickMessage(e);
    // rfind with position 0 can only match at the start, so this is a prefix check. The keys are
    // sorted, which puts "data" first and "type" last.
    EXPECT_EQ(text.rfind(R"({"data":{"account_id":"",)", 0), 0u);
    EXPECT_NE(text.find(R"(},"req_id":null,"type":"md.tick"})"), std::string::npos);
}

}  // namespace
