// An order whose insert throws inside the broker API, through the real binary, the simulated
// front and a real client, while another query holds the query pacing: the order is answered
// at once, the recovery barrier already refuses the next order, a request sent after it is
// answered, and only the recovery's orders query waits for the pacing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "orvex_sim_login.h"

namespace {

using nlohmann::json;

constexpr const char* kThrown = "3c2b1a09-1111-4a5e-8c3d-5e6f7a8b9c01";
constexpr const char* kLater = "3c2b1a09-2222-4a5e-8c3d-5e6f7a8b9c02";
constexpr const char* kBarrierStarted = "Submission recovery query barrier started: orders_ret=0";

std::string orderNew(const std::string& reqId, const std::string& clientOrderId) {
    return R"({"type":"order.new","req_id":")" + reqId + R"(","data":{"client_order_id":")" +
           clientOrderId +
           R"(","instrument_id":"rb2605","direction":"BUY","offset":"OPEN","price":3300,"volume":1,"price_type":"LIMIT","time_in_force":"GFD"}})";
}

class OrvexThrownInsertRecovery : public orvextest::OrvexSimLogin {
  protected:
    // The recovery barriers started so far (the login's own reconstruction is one).
    std::size_t barriersStarted() const {
        const std::string text = orvextest::logText(dir_.file("data/logs"));
        std::size_t n = 0;
        for (auto at = text.find(kBarrierStarted); at != std::string::npos;
             at = text.find(kBarrierStarted, at + 1)) {
            ++n;
        }
        return n;
    }
    json ask(const std::string& reqId, const std::string& text) {
        const std::size_t from = mark();
        EXPECT_TRUE(client_.sendText(text));
        const auto reply = log_.reply(reqId, from);
        EXPECT_TRUE(reply.has_value()) << "no reply to " << reqId;
        return reply ? *reply : json::object();
    }
};

TEST_F(OrvexThrownInsertRecovery, RequestsAreAnsweredWhileTheRecoveryQueryWaitsForThePacing) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    const std::size_t ordersQueried = sim_->handledRequestCount("ReqQryOrder");
    const std::size_t barriers = barriersStarted();

    // A client query holds the pacing: its call stays inside the API.
    ASSERT_TRUE(sim_->holdNextCallReturn("ReqQryInvestor"));
    ASSERT_TRUE(client_.sendText(R"({"type":"query.investor","req_id":"q1"})"));
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldCallCount() == 1; }));

    ASSERT_TRUE(sim_->throwNextCall("ReqOrderInsert"));
    json thrown = ask("o1", orderNew("o1", kThrown));
    EXPECT_EQ(thrown["data"]["error"]["code"], "ORDER_SUBMISSION_UNKNOWN") << thrown.dump();
    EXPECT_EQ(thrown["data"]["recovery_state"], "RECOVERY_REQUIRED");
    json later = ask("o2", orderNew("o2", kLater));
    EXPECT_EQ(later["data"]["error"]["code"], "RECOVERY_REQUIRED") << later.dump();
    json sites = ask("s1", R"({"type":"site.list","req_id":"s1"})");
    EXPECT_EQ(sites["data"]["success"], true) << sites.dump();

    // All of that before the recovery's orders query left.
    EXPECT_EQ(sim_->handledRequestCount("ReqQryOrder"), ordersQueried);
    EXPECT_EQ(barriersStarted(), barriers);

    sim_->releaseHeldCalls();
    EXPECT_TRUE(log_.reply("q1").has_value());
    EXPECT_TRUE(testutil::waitFor([&] { return barriersStarted() == barriers + 1; },
                                  std::chrono::seconds(30)));
    EXPECT_GT(sim_->handledRequestCount("ReqQryOrder"), ordersQueried);
}

}  // namespace
