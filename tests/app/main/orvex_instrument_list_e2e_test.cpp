// A client's "query.instrument" through the real binary, the simulated front and a real client
// ends in the instrument list whatever the state of the catalogue refresh: with no refresh at
// all (no cache at login), and after a refresh that failed; a refusal by the broker is answered
// with an "error" event.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "orvex_sim_login.h"

namespace {

using nlohmann::json;

class OrvexInstrumentList : public orvextest::OrvexSimLogin {
  protected:
    void SetUp() override {
        OrvexSimLogin::SetUp();
        if (HasFatalFailure()) return;
        startOrvex({}, {{"TESK_INSTRUMENT_METADATA_CACHE_DIR", dir_.file("data/instrument-cache")}});
    }

    // The bootstrap's list (its last batch) and its final status.
    json loginAndList(json* complete = nullptr) {
        login();
        json list = awaitJson(
            [](const json& m) { return m["type"] == "instrument.list" && m["data"]["is_last"] == true; },
            loginMark_);
        confirmAndAwaitReady();
        if (complete) {
            *complete = awaitJson([](const json& m) { return m["type"] == "bootstrap.complete"; },
                                  loginMark_);
        }
        return list;
    }

    // Sends a full instrument query; its acknowledgement, then the list's last batch.
    json queryList(const std::string& reqId) {
        const std::size_t from = mark();
        EXPECT_TRUE(client_.sendText(R"({"type":"query.instrument","req_id":")" + reqId +
                                     R"(","data":{}})"));
        json ack = next("query.instrument.ack", reqId, from);
        EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
        return awaitJson(
            [](const json& m) { return m["type"] == "instrument.list" && m["data"]["is_last"] == true; },
            from);
    }
};

TEST_F(OrvexInstrumentList, AnsweredWithTheListWhenNoRefreshWasArmed) {
    json complete;
    json bootstrapList = loginAndList(&complete);
    EXPECT_EQ(bootstrapList["data"]["query_phase"], "bootstrap");
    EXPECT_EQ(complete["data"]["instrument_refresh_status"], "NOT_REQUIRED");

    json list = queryList("q1");
    EXPECT_EQ(list["data"]["source"], "query");
    EXPECT_EQ(list["data"]["query_phase"], "background");
    EXPECT_EQ(list["data"]["count"], bootstrapList["data"]["count"]);
    EXPECT_EQ(list["data"]["batch_offset"].get<int>() + list["data"]["batch_count"].get<int>(),
              list["data"]["count"].get<int>());
    EXPECT_EQ(list["data"]["items"], bootstrapList["data"]["items"]);
}

TEST_F(OrvexInstrumentList, AnsweredWithTheListAfterARefreshFailed) {
    // The first login writes the cache; the second publishes it and arms the refresh.
    json written = loginAndList();
    const std::size_t out = mark();
    ASSERT_TRUE(client_.sendText(R"({"type":"user.logout","req_id":"o1"})"));
    EXPECT_EQ(next("user.logout.ack", "o1", out)["data"]["success"], true);
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->traderConnectionCount() == 0; }));
    json complete;
    json cached = loginAndList(&complete);
    EXPECT_EQ(cached["data"]["source"], "cache");
    ASSERT_EQ(complete["data"]["instrument_refresh_status"], "PENDING");

    // The broker refuses the refresh's query: the client hears the refusal, and the refresh
    // fails.
    sim_->failNextResponse("ReqQryInstrument", 90, "query failed");
    std::size_t from = mark();
    ASSERT_TRUE(client_.sendText(R"({"type":"query.instrument","req_id":"q1","data":{}})"));
    EXPECT_EQ(next("query.instrument.ack", "q1", from)["data"]["success"], true);
    json refused = awaitJson(
        [](const json& m) { return m["type"] == "error" && m["data"]["context"] == "QryInstrument"; },
        from);
    EXPECT_EQ(refused["data"]["code"], "CTP_ERROR_90") << refused.dump();
    ASSERT_TRUE(statusWith({"\"instrument_refresh_status\":\"FAILED\"",
                            "\"instrument_refresh_error\":\"QRY_INSTRUMENT_FAILED\""},
                           from)
                    .has_value());
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->traderConnectionCount() == 1; }));

    // The next query runs on the main trader and is answered with the list.
    json list = queryList("q2");
    EXPECT_EQ(list["data"]["source"], "query");
    EXPECT_EQ(list["data"]["query_phase"], "background");
    EXPECT_EQ(list["data"]["count"], written["data"]["count"]);
}

}  // namespace
