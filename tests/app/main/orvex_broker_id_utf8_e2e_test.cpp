// An exchange order id that is not UTF-8, through the real binary, the simulated front (which
// puts the byte 0xFF into the next accepted order's OrderSysID) and a real client: the order's
// reports, its trade and its AUTO parent's update all reach the client with the byte replaced
// by U+FFFD and the rest of the id kept, and a replacement waiting for that order goes on.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "orvex_sim_login.h"

namespace {

using nlohmann::json;

constexpr const char* kResting = "5e4d3c2b-1111-4a5e-8c3d-5e6f7a8b9c01";
constexpr const char* kReplacement = "5e4d3c2b-2222-4a5e-8c3d-5e6f7a8b9c02";
constexpr const char* kReplaced = "\xef\xbf\xbd";  // U+FFFD

// The id as the front sends it (12 wide, the byte just before the number), with the byte
// replaced.
bool isReplacedId(const std::string& id) {
    const auto at = id.find(kReplaced);
    if (id.size() != 14 || at == std::string::npos) return false;
    return id.find_first_not_of(' ') == at &&
           id.find_first_not_of("0123456789", at + 3) == std::string::npos && at + 3 < id.size();
}

class OrvexBrokerIdUtf8 : public orvextest::OrvexSimLogin {
  protected:
    void SetUp() override {
        OrvexSimLogin::SetUp();
        if (HasFatalFailure()) return;
        startOrvex();
        login();
        confirmAndAwaitReady();
    }

    // A limit order that rests at the exchange; its exchange id once a report carries one
    // ("" when none came).
    std::string resting(const std::string& clientOrderId, const std::string& direction,
                        const std::string& offset, int price, int volume) {
        const std::size_t from = mark();
        EXPECT_TRUE(client_.sendText(
            R"({"type":"order.new","req_id":"o1","data":{"client_order_id":")" + clientOrderId +
            R"(","instrument_id":"rb2605","direction":")" + direction + R"(","offset":")" +
            offset + R"(","price":)" + std::to_string(price) + R"(,"volume":)" +
            std::to_string(volume) + R"(,"price_type":"LIMIT","time_in_force":"GFD"}})"));
        EXPECT_EQ(next("order.new.ack", "o1", from)["data"]["success"], true);
        json report = awaitJson(
            [&](const json& m) {
                return m["type"] == "order.update" &&
                       m["data"]["client_order_id"] == clientOrderId &&
                       !m["data"]["order_sys_id"].get<std::string>().empty();
            },
            from);
        return report.empty() ? std::string() : report["data"]["order_sys_id"].get<std::string>();
    }
};

TEST_F(OrvexBrokerIdUtf8, ReportsOfTheOrderReachTheClientAndItsReplacementGoesOn) {
    // A close resting above the market, accepted under an id holding 0xFF.
    ASSERT_TRUE(sim_->putByteInNextOrderSysId(0xff));
    const std::string id = resting(kResting, "SELL", "CLOSE", 3600, 3);
    EXPECT_TRUE(isReplacedId(id)) << id;

    // Replaced at a new price: the cancel's report is the one the replacement waits for.
    const std::size_t from = mark();
    ASSERT_TRUE(client_.sendText(
        std::string(R"({"type":"order.replace","req_id":"p1","data":{"replace_intent_id":"reprice-1","auto_select_active_close_orders":true,"new_order":{"client_order_id":")") +
        kReplacement +
        R"(","instrument_id":"rb2605","exchange_id":"SHFE","direction":"SELL","offset":"CLOSE","price_type":"LIMIT","price":3650,"volume":3}}})"));
    json cancelled = awaitJson(
        [](const json& m) {
            return m["type"] == "order.update" && m["data"]["client_order_id"] == kResting &&
                   m["data"]["order_status"] == "CANCELED";
        },
        from);
    EXPECT_EQ(cancelled["data"]["order_sys_id"], id);
    json replaced = awaitJson(
        [](const json& m) { return m["type"] == "order.replace.update"; }, from);
    EXPECT_EQ(replaced["data"]["phase"], "SUBMITTED") << replaced.dump();
    EXPECT_EQ(replaced["data"]["client_order_id"], kReplacement);
}

TEST_F(OrvexBrokerIdUtf8, AFilledAutoChildReachesTheClientWithItsTradeAndParent) {
    // An AUTO buy crossing the market: demo01 holds no short rb2605, so it opens one lot and
    // fills at once, under an id holding 0xFF.
    ASSERT_TRUE(sim_->putByteInNextOrderSysId(0xff));
    const std::size_t from = mark();
    ASSERT_TRUE(client_.sendText(
        R"({"type":"order.new","req_id":"a1","data":{"instrument_id":"rb2605","direction":"BUY","open_close_mode":"AUTO_TODAY_FIRST","parent_client_order_id":"auto-utf8","price":3600,"volume":1,"time_in_force":"GFD"}})"));
    EXPECT_EQ(next("order.new.ack", "a1", from)["data"]["success"], true);

    json filled = awaitJson(
        [](const json& m) {
            return m["type"] == "order.update" && m["data"]["order_status"] == "FILLED";
        },
        from);
    ASSERT_FALSE(filled.empty());
    const std::string id = filled["data"]["order_sys_id"];
    EXPECT_TRUE(isReplacedId(id)) << id;
    const std::string child = filled["data"]["client_order_id"];
    json trade = awaitJson(
        [&](const json& m) {
            return m["type"] == "trade.update" && m["data"]["client_order_id"] == child;
        },
        from);
    EXPECT_EQ(trade["data"]["order_sys_id"], id);
    json parent = awaitJson(
        [](const json& m) {
            return m["type"] == "auto_order.update" && m["data"]["parent_id"] == "auto-utf8" &&
                   m["data"]["status"] == "COMPLETED";
        },
        from);
    EXPECT_EQ(parent["data"]["open_item"]["client_order_id"], child) << parent.dump();
}

}  // namespace
