// Combination positions through the real binary, the simulated front with the demo fixture and
// a real client: once the session's bootstrap has committed, a client's position query is
// followed by a position-detail refresh with its generation, whose last row asks the broker for
// the combination legs; they come back as "position.combine", priced from that refresh's lots.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;
using orvextest::has;

class OrvexPositionCombine : public orvextest::OrvexSimLogin {
  protected:
    // Sends "query.positions" once the bootstrap has committed (a combine request made while
    // one runs waits for it) and returns the position rows' generations and the combine
    // messages that followed them, the last one flagged.
    struct Answer {
        std::string positionGeneration;
        std::string sessionGeneration;
        std::string combineGeneration;  // from the log line of the combine query sent
        std::vector<std::string> combines;
    };
    Answer queryPositions(const std::string& user, const std::string& password) {
        Answer a;
        startOrvex();
        login(user, password);
        confirmAndAwaitReady();
        if (HasFatalFailure()) return a;

        const std::size_t from = mark();
        EXPECT_TRUE(client_.sendText(R"({"type":"query.positions","req_id":"p1"})"));
        const json ack = next("query.positions.ack", "p1", from);
        EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
        const json lastRow = awaitJson(
            [](const json& m) {
                return m["type"] == "position.update" && m["data"]["is_last"] == true;
            },
            from);
        a.positionGeneration = lastRow["data"]["query_generation"].dump();
        a.sessionGeneration = lastRow["data"]["session_generation"].dump();
        for (std::size_t i = from;;) {
            const auto at = await([](const std::string& m) { return has(m, "position.combine"); },
                                  i);
            if (!at) {
                ADD_FAILURE() << "the combine answer never ended";
                return a;
            }
            a.combines.push_back(text(*at));
            if (json::parse(text(*at))["data"]["is_last"] == true) break;
            i = *at + 1;
        }
        const std::string line = "Position combine query submitted, position_query_generation=" +
                                 a.positionGeneration + ", combine_query_generation=";
        std::string log;
        EXPECT_TRUE(testutil::waitFor([&] {
            log = orvextest::logText(dir_.file("data/logs"));
            return has(log, line);
        })) << line;
        const auto at = log.rfind(line);
        if (at != std::string::npos) {
            const auto begin = at + line.size();
            a.combineGeneration = log.substr(begin, log.find_first_not_of("0123456789", begin) - begin);
        }
        return a;
    }
};

// demo01 holds two long m2605 3000 calls combined with two of its three m2605 shorts, all
// opened before the day: the spreads are the legs' open prices and their previous settlements.
TEST_F(OrvexPositionCombine, APositionQueryIsFollowedByItsCombinationsPricedFromItsDetails) {
    const Answer a = queryPositions("demo01", "demo123");
    ASSERT_EQ(a.combines.size(), 1u);
    ASSERT_FALSE(a.combineGeneration.empty());
    EXPECT_EQ(a.combines[0],
              R"({"data":{"account_id":"demo01","comb_instrument_id":"SPC m2605-C-3000&m2605","combine_query_generation":)" +
                  a.combineGeneration +
                  R"(,"direction":"BUY","exchange_id":"DCE","hedge_flag":"SPECULATION","is_last":true,"leg_volume_multiple":10,"open_price":-2958.0,"position":2,"position_price":-2931.5,"provider_id":"ctp","provider_session_id":"sim_main:demo01","query_generation":)" +
                  a.positionGeneration + R"(,"session_generation":)" + a.sessionGeneration +
                  R"(,"use_margin":5960.0},"req_id":null,"type":"position.combine"})");
}

// demo02 holds nothing: the broker's empty answer is one message without an instrument.
TEST_F(OrvexPositionCombine, AnEmptyAnswerIsOneMessageWithoutAnInstrument) {
    const Answer a = queryPositions("demo02", "demo456");
    ASSERT_EQ(a.combines.size(), 1u);
    ASSERT_FALSE(a.combineGeneration.empty());
    EXPECT_EQ(a.combines[0],
              R"({"data":{"account_id":"demo02","combine_query_generation":)" +
                  a.combineGeneration +
                  R"(,"direction":"UNKNOWN","exchange_id":"","hedge_flag":"UNKNOWN","is_last":true,"leg_volume_multiple":null,"open_price":null,"position":0,"position_price":null,"provider_id":"ctp","provider_session_id":"sim_main:demo02","query_generation":)" +
                  a.positionGeneration + R"(,"session_generation":)" + a.sessionGeneration +
                  R"(,"use_margin":0.0},"req_id":null,"type":"position.combine"})");
}

}  // namespace
