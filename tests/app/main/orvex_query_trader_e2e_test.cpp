// The query trader through the real binary, the simulated front and a real client: a first login
// writes the instrument cache through the main trader; after a logout the second login's
// bootstrap sends the catalog from the cache while a second trader session ("query-td") is
// logged in, and commits with the refresh pending; the client's "query.instrument" refreshes
// catalog and cache on that session, its answer is the refreshed list, and the session logs
// out; a later "query.instrument" is answered on the main trader.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "orvex_sim_login.h"
#include "ws_transcript.h"

namespace {

using json = nlohmann::json;
using orvextest::has;
using testutil::Transcript;

bool ok(const json& ack) { return ack.is_object() && ack["data"]["success"] == true; }

class OrvexQueryTrader : public orvextest::OrvexSimLogin {
  protected:
    void SetUp() override {
        OrvexSimLogin::SetUp();
        if (HasFatalFailure()) return;
        startOrvex({}, {{"TESK_INSTRUMENT_METADATA_CACHE_DIR", dir_.file("data/instrument-cache")}});
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& t : log_.texts()) std::cerr << "  < " << t.substr(0, 300) << "\n";
        }
        OrvexSimLogin::TearDown();
    }

    void send(const std::string& text) { ASSERT_TRUE(client_.sendText(text)); }
    json replyTo(const std::string& reqId) {
        const auto r = log_.reply(reqId, mark_);
        return r ? *r : json();
    }
    std::optional<json> after(const std::function<bool(const json&)>& pred) {
        return log_.find(pred, mark_);
    }
    void markNow() { mark_ = log_.size(); }

    // The written cache: its path and its update time (0 when there is none).
    std::int64_t cacheUpdatedAt() {
        std::error_code ec;
        const std::filesystem::path dir = dir_.file("data/instrument-cache/v1");
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            std::ifstream in(entry.path());
            const json file = json::parse(in, nullptr, false);
            if (file.is_object() && file.contains("updated_at")) {
                return file["updated_at"].get<std::int64_t>();
            }
        }
        return 0;
    }

    // A first login writes the instrument cache through the main trader; after a logout the
    // second login sends the catalog from the cache (into `catalog`) while the query-only
    // session is logged in, and commits with the refresh pending. `written` is the cache's
    // first update time.
    void loginTwiceWithCachedCatalog(json* catalog, std::int64_t* written) {
        // ---- First login: the catalog comes from the main trader and is written to the cache.
        send(R"({"type":"user.login","req_id":"l1","data":{"site_id":"sim_main","user_id":"demo01","password":"demo123"}})");
        ASSERT_TRUE(ok(replyTo("l1")));
        ASSERT_TRUE(after([](const json& m) {
            return m["type"] == "bootstrap.progress" &&
                   m["data"]["bootstrap_phase"] == "settlement_awaiting_user";
        }));
        send(R"({"type":"settlement.confirm","req_id":"s1"})");
        const auto first = after([](const json& m) { return m["type"] == "bootstrap.complete"; });
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ((*first)["data"]["query_trader_prepared"], false);
        EXPECT_EQ((*first)["data"]["instrument_loaded_in_bootstrap"], true);
        EXPECT_EQ((*first)["data"]["instrument_refresh_status"], "NOT_REQUIRED");
        ASSERT_TRUE(testutil::waitFor([&] { return cacheUpdatedAt() > 0; }));
        *written = cacheUpdatedAt();

        markNow();
        send(R"({"type":"user.logout","req_id":"o1"})");
        ASSERT_TRUE(ok(replyTo("o1")));
        ASSERT_TRUE(testutil::waitFor([&] { return sim_->traderConnectionCount() == 0; }));

        // ---- Second login: the catalog from the cache, through a logged-in query trader.
        markNow();
        send(R"({"type":"user.login","req_id":"l2","data":{"site_id":"sim_main","user_id":"demo01","password":"demo123"}})");
        ASSERT_TRUE(ok(replyTo("l2")));
        const auto cached = after([](const json& m) {
            return m["type"] == "instrument.list" && m["data"]["is_last"] == true;
        });
        ASSERT_TRUE(cached.has_value());
        *catalog = *cached;
        EXPECT_EQ((*catalog)["data"]["source"], "cache");
        EXPECT_FALSE((*catalog)["data"].contains("query_phase"));
        EXPECT_EQ((*catalog)["data"]["batch_offset"], 0);
        EXPECT_GT((*catalog)["data"]["count"].get<int>(), 0);
        EXPECT_EQ((*catalog)["data"]["account_id"], "demo01");
        const auto second = after([](const json& m) { return m["type"] == "bootstrap.complete"; });
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ((*second)["data"]["query_trader_prepared"], true);
        EXPECT_EQ((*second)["data"]["instrument_loaded_in_bootstrap"], false);
        EXPECT_EQ((*second)["data"]["instrument_refresh_status"], "PENDING");
        EXPECT_EQ(sim_->traderConnectionCount(), 2u);  // main and query-td
    }

    Transcript log_{client_};
    std::size_t mark_ = 0;
};

TEST_F(OrvexQueryTrader, CachedCatalogThenARefreshOnTheQueryTrader) {
    json catalogJson;
    std::int64_t written = 0;
    ASSERT_NO_FATAL_FAILURE(loginTwiceWithCachedCatalog(&catalogJson, &written));
    const json* catalog = &catalogJson;

    // ---- The refresh: in flight while the query trader's answer is held.
    const int logouts = sim_->logoutCount();
    sim_->holdNextAnswers("ReqQryInstrument");
    markNow();
    send(R"({"type":"query.instrument","req_id":"q1","data":{}})");
    EXPECT_TRUE(ok(replyTo("q1")));
    send(R"({"type":"query.instrument","req_id":"q2","data":{}})");
    const json busy = replyTo("q2");
    EXPECT_EQ(busy["data"]["success"], false) << busy.dump();
    EXPECT_EQ(busy["data"]["error"]["message"], "Instrument refresh is already in progress");
    sim_->releaseHeld();
    const auto complete = after([](const json& m) {
        return m["type"] == "connection.status" &&
               m["data"]["instrument_refresh_status"] == "COMPLETE";
    });
    ASSERT_TRUE(complete.has_value());
    EXPECT_EQ((*complete)["data"]["instrument_refresh_error"], "");
    // The refreshed rows are the query's answer.
    const auto refreshed = after([](const json& m) {
        return m["type"] == "instrument.list" && m["data"]["is_last"] == true;
    });
    ASSERT_TRUE(refreshed.has_value());
    EXPECT_EQ((*refreshed)["data"]["query_phase"], "background");
    EXPECT_EQ((*refreshed)["data"]["source"], "query");
    EXPECT_EQ((*refreshed)["data"]["count"], (*catalog)["data"]["count"]);
    // The cache is rewritten and the query trader logs out of the front.
    EXPECT_TRUE(testutil::waitFor([&] { return cacheUpdatedAt() > written; }));
    EXPECT_TRUE(testutil::waitFor([&] { return sim_->traderConnectionCount() == 1u; }));
    EXPECT_EQ(sim_->logoutCount(), logouts + 1);

    // ---- A later full query is the main trader's, answered as background rows.
    markNow();
    send(R"({"type":"query.instrument","req_id":"q3","data":{}})");
    EXPECT_TRUE(ok(replyTo("q3")));
    const auto background = after([](const json& m) {
        return m["type"] == "instrument.list" && m["data"]["is_last"] == true;
    });
    ASSERT_TRUE(background.has_value());
    EXPECT_EQ((*background)["data"]["query_phase"], "background");
    EXPECT_EQ((*background)["data"]["source"], "query");
    EXPECT_EQ((*background)["data"]["count"], (*catalog)["data"]["count"]);
}

// A query the broker API breaks down on is the query's own refusal, with the same code whether
// it went to the query-only session (the pending refresh) or to the main trader.
TEST_F(OrvexQueryTrader, AQueryTheApiDidNotTakeIsRefusedAlikeOnEitherSession) {
    json catalog;
    std::int64_t written = 0;
    ASSERT_NO_FATAL_FAILURE(loginTwiceWithCachedCatalog(&catalog, &written));
    const std::string refused =
        R"({"code":"-15","message":"Failed to query instrument info"},"success":false})";

    ASSERT_TRUE(sim_->throwNextCall("ReqQryInstrument"));
    markNow();
    send(R"({"type":"query.instrument","req_id":"q1","data":{}})");
    EXPECT_EQ(replyTo("q1").dump(),
              R"({"data":{"error":)" + refused + R"(,"req_id":"q1","type":"query.instrument.ack"})");

    ASSERT_TRUE(sim_->throwNextCall("ReqQryInstrument"));
    send(R"({"type":"query.instrument","req_id":"q2","data":{"instrument_id":"rb2605"}})");
    EXPECT_EQ(replyTo("q2").dump(),
              R"({"data":{"error":)" + refused + R"(,"req_id":"q2","type":"query.instrument.ack"})");

    // Nothing of the failed sends is kept: the same query goes through.
    send(R"({"type":"query.instrument","req_id":"q3","data":{"instrument_id":"rb2605"}})");
    EXPECT_TRUE(ok(replyTo("q3")));
    EXPECT_TRUE(after([](const json& m) {
        return m["type"] == "instrument.list" && m["data"]["is_last"] == true &&
               m["data"]["source"] == "query";
    }));
}

}  // namespace
