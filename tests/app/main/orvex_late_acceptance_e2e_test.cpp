// The broker's acceptance of an order (or an exercise declaration) that reaches the gateway
// after the fill (the execution) that overtook it, through the real binary and the simulated
// front holding the request's own answers: the client's last word stays the fill (the
// execution), and the exercised lot is not held again, so an AUTO close of the free lot closes
// it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "orvex_demo_requests.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;

constexpr const char* kOrder = "8d9e0f1a-1111-4a7b-8c9d-0e1f2a3b4c01";
constexpr const char* kExecId = "8d9e0f1a-2222-4a7b-8c9d-0e1f2a3b4c02";
constexpr const char* kParent = "8d9e0f1a-3333-4a7b-8c9d-0e1f2a3b4c03";
constexpr const char* kCall = "m2605-C-3000";

class OrvexLateAcceptance : public orvextest::OrvexSimLogin {
  protected:
    void TearDown() override {
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }

    // The last message from `from` on that `pred` picks, after a round trip.
    template <typename Pred>
    std::optional<json> lastWord(Pred pred, std::size_t from, const std::string& reqId) {
        const std::size_t at = send(R"({"type":"query.account","req_id":")" + reqId + R"("})");
        EXPECT_TRUE(
            log_.find([&](const json& m) { return m["req_id"] == reqId; }, at).has_value());
        std::optional<json> last;
        for (std::size_t i = from; i < mark(); ++i) {
            const json m = json::parse(text(i));
            if (pred(m)) last = m;
        }
        return last;
    }
};

TEST_F(OrvexLateAcceptance, ALateAcceptanceNeverOutranksTheFillOrTheExecution) {
    ASSERT_NO_FATAL_FAILURE(startReady());

    // An order's acceptance held back while the market crosses it.
    std::size_t from = mark();
    sim_->holdNextAnswers("ReqOrderInsert");
    const json placed = ask("order.new", "o1",
                            {{"client_order_id", kOrder},
                             {"instrument_id", "rb2605"},
                             {"direction", "BUY"},
                             {"offset", "OPEN"},
                             {"price", 3300},
                             {"volume", 1},
                             {"price_type", "LIMIT"},
                             {"time_in_force", "GFD"}});
    ASSERT_EQ(placed["data"]["success"], true) << placed.dump();
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount("ReqOrderInsert") > 0; }));
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3300));
    const auto isOrder = [](const json& m) {
        return m["type"] == "order.update" && m["data"]["client_order_id"] == kOrder;
    };
    ASSERT_TRUE(log_.find([&](const json& m) {
                        return isOrder(m) && m["data"]["order_status"] == "FILLED";
                    },
                    from, std::chrono::seconds(30))
                    .has_value());
    sim_->releaseHeld("ReqOrderInsert");
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount("ReqOrderInsert") == 0; }));
    const auto order = lastWord(isOrder, from, "rt1");
    ASSERT_TRUE(order.has_value());
    EXPECT_EQ((*order)["data"]["order_status"], "FILLED") << order->dump();

    // A declaration's acceptance held back while the broker executes it.
    ASSERT_TRUE(sim_->setLastPrice(kCall, 45));
    from = mark();
    sim_->holdNextAnswers("ReqExecOrderInsert");
    ASSERT_EQ(ask("exec_order.insert", "x1", orvextest::demoExercise(kExecId))["data"]["success"],
              true);
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount("ReqExecOrderInsert") > 0; }));
    ASSERT_GT(sim_->executeExerciseOrders(), 0);
    const auto isDeclaration = [](const json& m) {
        return m["type"] == "exec_order.update" && m["data"]["client_exec_order_id"] == kExecId;
    };
    ASSERT_TRUE(log_.find([&](const json& m) {
                        return isDeclaration(m) && m["data"]["exec_result"] == "OK";
                    },
                    from, std::chrono::seconds(30))
                    .has_value());
    sim_->releaseHeld("ReqExecOrderInsert");
    ASSERT_TRUE(
        testutil::waitFor([&] { return sim_->heldFrameCount("ReqExecOrderInsert") == 0; }));
    const auto declaration = lastWord(isDeclaration, from, "rt2");
    ASSERT_TRUE(declaration.has_value());
    EXPECT_EQ((*declaration)["data"]["exec_result"], "OK") << declaration->dump();

    // The one long call left is free: an AUTO sell closes it and opens nothing.
    ASSERT_EQ(sim_->positionVolume("demo01", kCall, '2'), 1);
    from = mark();
    const json autoSell = ask("order.new", "a1",
                              {{"client_order_id", kParent},
                               {"parent_client_order_id", kParent},
                               {"open_close_mode", "AUTO_YESTERDAY_FIRST"},
                               {"instrument_id", kCall},
                               {"exchange_id", "DCE"},
                               {"direction", "SELL"},
                               {"price", 40},
                               {"volume", 1},
                               {"price_type", "LIMIT"},
                               {"time_in_force", "GFD"}});
    ASSERT_EQ(autoSell["data"]["success"], true) << autoSell.dump();
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->positionVolume("demo01", kCall, '2') == 0; },
                                  std::chrono::seconds(30)))
        << "the free lot was not closed";
    lastWord([](const json&) { return false; }, from, "rt3");
    EXPECT_EQ(sim_->positionVolume("demo01", kCall, '3'), 0) << "the sell opened a short";
}

}  // namespace
