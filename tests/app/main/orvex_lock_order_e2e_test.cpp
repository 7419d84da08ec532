// Position-lock orders through the real binary, the simulated front and a real client: which
// refusals the request's own checks give and which the gateway gives against its books, and a
// lock that is not an open leaves no close reservation behind.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "orvex_sim_login.h"

namespace {

using nlohmann::json;

class OrvexLockOrder : public orvextest::OrvexSimLogin {
  protected:
    // order.new with `members` merged over a LOCK that protects the demo's long rb2605 (5 lots
    // from yesterday) with all three plan numbers 0 (their checks skipped).
    json lock(const std::string& reqId, const json& members, const std::string& clientOrderId) {
        json data = {{"client_order_id", clientOrderId},
                     {"instrument_id", "rb2605"},
                     {"direction", "SELL"},
                     {"offset", "OPEN"},
                     {"price", 3600},
                     {"volume", 5},
                     {"operation", "LOCK"},
                     {"protected_position_side", "LONG"},
                     {"lock_plan_id", "plan-1"},
                     {"long_position_revision", 0},
                     {"short_position_revision", 0},
                     {"login_generation", 0}};
        for (const auto& member : members.items()) {
            if (member.value().is_null()) {
                data.erase(member.key());
            } else {
                data[member.key()] = member.value();
            }
        }
        const json request = {{"type", "order.new"}, {"req_id", reqId}, {"data", data}};
        return json::parse(this->request(request.dump()));
    }
    // The close reservations taken so far, by outcome.
    json reservations() {
        const json metrics =
            json::parse(request(R"({"type":"query.close_freeze_metrics","req_id":"m"})"));
        return metrics["data"]["reservation_by_outcome"];
    }
};

TEST_F(OrvexLockOrder, RefusalsOfTheRequestChecksAndOfThePlan) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    const json reservedBefore = reservations();

    struct Case {
        const char* name;
        const char* members;  // merged over the lock; null removes a member
        const char* code;
        const char* message;
    };
    const char* const context = "锁仓委托参数无效，请重新确认";
    const Case cases[] = {
        // Not an open: the gateway's refusal, before any book is read.
        {"close", R"({"offset":"CLOSE"})", "INVALID_LOCK_CONTEXT", context},
        {"close today", R"({"offset":"CLOSETODAY"})", "INVALID_LOCK_CONTEXT", context},
        {"close yesterday", R"({"offset":"CLOSEYESTERDAY"})", "INVALID_LOCK_CONTEXT", context},
        {"a buy protecting the long side", R"({"direction":"BUY"})", "INVALID_LOCK_CONTEXT",
         context},
        // The request's own checks.
        {"no plan id", R"({"lock_plan_id":null})", "INVALID_PARAMS",
         "'lock_plan_id' must use 1-64 chars of [A-Za-z0-9_.:-] for LOCK"},
        {"no long revision", R"({"long_position_revision":null})", "INVALID_PARAMS",
         "'long_position_revision' is required for LOCK"},
        {"negative login generation", R"({"login_generation":-1})", "INVALID_PARAMS",
         "'login_generation' must be a non-negative integer for LOCK"},
        {"another side", R"({"protected_position_side":"NET"})", "INVALID_PARAMS",
         "'protected_position_side' must be LONG or SHORT for LOCK"},
        // Plan numbers of 0 are not checked: the plan goes on to the volume.
        {"4 of 5", R"({"volume":4})", "LOCK_PLAN_STALE", "锁仓数量已变化，请刷新持仓后重试"},
        {"short side has nothing", R"({"protected_position_side":"SHORT","direction":"BUY"})",
         "LOCK_NOT_NEEDED", "当前无需锁仓"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "5e1a0c2a-0000-4a5e-8c3d-00000000000" + std::to_string(n);
        const json ack = lock("k" + std::to_string(n++), json::parse(c.members), id);
        EXPECT_EQ(ack["type"], "order.new.ack") << c.name;
        EXPECT_EQ(ack["data"]["success"], false) << c.name << ": " << ack.dump();
        EXPECT_EQ(ack["data"]["error"]["code"], c.code) << c.name << ": " << ack.dump();
        EXPECT_EQ(ack["data"]["error"]["message"], c.message) << c.name << ": " << ack.dump();
    }
    // The locks refused for being closes reserved nothing: all 5 lots can still be closed.
    EXPECT_EQ(reservations(), reservedBefore);
    const std::string sysId =
        restingOrder("c1", "5e1a0c2a-1111-4a5e-8c3d-000000000001", "rb2605", "SELL", "CLOSE",
                     3600, 5);
    EXPECT_FALSE(sysId.empty());
}

}  // namespace
