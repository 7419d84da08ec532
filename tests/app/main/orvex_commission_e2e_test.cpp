// A commission-rate query through the real binary, the simulated front and a real client: the
// query is acknowledged at once; when the broker then refuses the queued lookup, by the call's
// return code or by an error answer, the client gets an "error" event that names the
// instrument, and a later query of the same instrument is looked up afresh.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "orvex_sim_login.h"

namespace {

using nlohmann::json;

class OrvexCommission : public orvextest::OrvexSimLogin {
  protected:
    // Without positions no market data is subscribed at login, so no lookup runs but the
    // client's.
    void adjustFixture(json& fixture) override {
        for (auto& user : fixture["users"]) {
            user.erase("positions");
            user.erase("combination_details");
        }
    }

    // Sends the query; its acknowledgement comes from the query worker.
    std::size_t ask(const std::string& reqId, const std::string& instrument) {
        const std::size_t from = mark();
        EXPECT_TRUE(client_.sendText(
            R"({"type":"query.instrument_commission_rate","req_id":")" + reqId +
            R"(","data":{"instrument_id":")" + instrument + R"("}})"));
        EXPECT_EQ(next("query.instrument_commission_rate.ack", reqId, from).dump(),
                  R"({"data":{"error":null,"success":true},"req_id":")" + reqId +
                      R"(","type":"query.instrument_commission_rate.ack"})");
        return from;
    }
    json refusal(const std::string& instrument, std::size_t from) {
        return awaitJson(
            [&](const json& m) {
                return m["type"] == "error" && m["data"].value("instrument_id", "") == instrument;
            },
            from);
    }
};

TEST_F(OrvexCommission, ARefusedLookupIsAnsweredWithAnErrorNamingTheInstrument) {
    startOrvex();
    login();
    confirmAndAwaitReady();

    // The broker API refuses the rate query when it is called (too many queries).
    sim_->failNextCall("ReqQryInstrumentCommissionRate", -3);
    std::size_t from = ask("r1", "rb2605");
    EXPECT_EQ(refusal("rb2605", from).dump(),
              R"({"data":{"account_id":"demo01","code":"-3","context":"QryInstrumentCommissionRate","error_id":-3,"instrument_id":"rb2605","message":"Failed to query commission rate","provider_id":"ctp","provider_session_id":"sim_main:demo01"},"req_id":null,"type":"error"})");

    // The broker answers the rate query with an error: its own error report, and the lookup's.
    sim_->failNextResponse("ReqQryInstrumentCommissionRate", 90, "query failed");
    from = ask("r2", "cu2603");
    json refused = refusal("cu2603", from);
    EXPECT_EQ(refused["data"]["code"], "90") << refused.dump();
    EXPECT_EQ(refused["data"]["error_id"], 90);
    EXPECT_EQ(refused["data"]["message"], "Failed to query commission rate");
    EXPECT_EQ(refused["data"]["context"], "QryInstrumentCommissionRate");
    EXPECT_TRUE(refused["req_id"].is_number_unsigned()) << refused.dump();
    json reported = awaitJson(
        [](const json& m) { return m["type"] == "error" && m["data"]["code"] == "CTP_ERROR_90"; },
        from);
    EXPECT_EQ(reported["req_id"], refused["req_id"]);

    // Nothing of the refused lookups stays pending: asked again, the rates come.
    for (const char* instrument : {"rb2605", "cu2603"}) {
        from = ask(std::string("again-") + instrument, instrument);
        json rate = awaitJson(
            [&](const json& m) {
                return m["type"] == "instrument_commission_rate.info" &&
                       m["data"]["instrument_id"] == instrument;
            },
            from);
        EXPECT_EQ(rate["data"]["is_last"], true) << rate.dump();
    }
}

}  // namespace
