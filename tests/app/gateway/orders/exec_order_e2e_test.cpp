// Exercise orders on the simulated front: placing and withdrawing m2605-C-3000 exercises, the
// refusals before the broker, a repeated client exec order id, a session reset during the
// call, and the routes a withdrawal may take.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "forwarding_ports.h"
#include "infra/client_order_id.h"
#include "log_capture.h"
#include "order_entry_sim.h"

namespace {

namespace pt = ports::trading;
namespace gt = gateway::types;
using oetest::OrderEntrySim;
using testutil::LogCapture;

constexpr const char* kE1 = "e1e1e1e1-0000-4000-8000-000000000001";
constexpr const char* kE2 = "e2e2e2e2-0000-4000-8000-000000000002";
constexpr const char* kMissingRefText = "行权委托标识缺失，请刷新委托后重试";

gt::ExecOrderRequest exercise(const std::string& cid, int volume = 1) {
    gt::ExecOrderRequest r;
    r.client_exec_order_id = cid;
    r.instrument_id = "m2605-C-3000";
    r.exchange_id = "DCE";
    r.volume = volume;
    r.offset = pt::Offset::CLOSE;
    r.hedge_flag = pt::HedgeFlag::SPECULATION;
    r.action_type = pt::ExecActionType::EXEC;
    r.posi_direction = pt::PositionDirection::LONG;
    r.reserve_position_flag = pt::ReservePositionFlag::UNRESERVE;
    r.close_flag = pt::ExecCloseFlag::AUTO_CLOSE;
    return r;
}

// A trader whose exercise call the test takes over (a release in the middle of the call).
class TakenOverExec : public gwtest::ForwardingTradingApi {
  public:
    using Send = std::function<pt::RequestResult(const pt::ExecOrderRequest&,
                                                 pt::ExecOrderRefCallback)>;
    TakenOverExec(std::shared_ptr<ITradingApi> real, Send s)
        : ForwardingTradingApi(std::move(real)), send(std::move(s)) {}
    pt::RequestResult submitExecOrder(const pt::ExecOrderRequest& request,
                                      pt::ExecOrderRefCallback onRef) override {
        return send(request, std::move(onRef));
    }
    Send send;
};

class ExecOrders : public ::testing::Test {
  protected:
    explicit ExecOrders(const gwtest::SimSiteLogin::ConfigChange& change = nullptr)
        : s(change) {}

    void SetUp() override {
        ASSERT_TRUE(s.ready());
        s.service().setExecOrderUpdateHandler([this](const gt::ExecOrderUpdateEvent& e) {
            std::lock_guard<std::mutex> lock(m);
            updates.push_back(e);
        });
    }
    void TearDown() override {
        if (real) s.peer().installAdapters(real, s.service().marketDataApi());
    }

    int send(const gt::ExecOrderRequest& r, std::string* message = nullptr,
             std::string* id = nullptr) {
        return s.service().sendExecOrder(r, message, id);
    }
    int cancel(const gt::CancelExecOrderRequest& r, std::string* message = nullptr) {
        return s.service().cancelExecOrder(r, message);
    }
    static gt::CancelExecOrderRequest withdrawal(const std::string& cid,
                                                 const std::string& ref = std::string()) {
        gt::CancelExecOrderRequest c;
        c.client_exec_order_id = cid;
        c.instrument_id = "m2605-C-3000";
        c.exchange_id = "DCE";
        c.exec_order_ref = ref;
        return c;
    }
    // The latest exercise-order event of the id with that result.
    bool waitFor(const std::string& cid, pt::ExecOrderResult result,
                 gt::ExecOrderUpdateEvent* out = nullptr) {
        return testutil::waitFor([&] {
            std::lock_guard<std::mutex> lock(m);
            for (const auto& e : updates) {
                if (e.client_exec_order_id == cid && e.exec_result == result) {
                    if (out) *out = e;
                    return true;
                }
            }
            return false;
        });
    }
    void takeOver(TakenOverExec::Send sendFn) {
        real = s.service().tradingApi();
        s.peer().installAdapters(std::make_shared<TakenOverExec>(real, std::move(sendFn)),
                                 s.service().marketDataApi());
    }
    std::string refOf(const std::string& cid) {
        return s.service().clientExecOrderIdToExecOrderRef(cid);
    }

    // The events outlive the service, whose dispatch thread fills them until it stops.
    std::mutex m;
    std::vector<gt::ExecOrderUpdateEvent> updates;
    OrderEntrySim s;
    std::shared_ptr<pt::ITradingApi> real;
};

TEST_F(ExecOrders, PlacedThenWithdrawnByItsClientId) {
    LogCapture logs;
    std::string id;
    ASSERT_EQ(send(exercise(kE1), nullptr, &id), 0);
    EXPECT_EQ(id, kE1);
    const std::string ref = refOf(kE1);
    ASSERT_FALSE(ref.empty());
    EXPECT_TRUE(logs.contains("ExecOrder sent: client_exec_order_id=" + std::string(kE1) +
                              ", exec_order_ref=" + ref + ", instrument=m2605-C-3000"));
    gt::ExecOrderUpdateEvent placed;
    ASSERT_TRUE(waitFor(kE1, pt::ExecOrderResult::NO_EXEC, &placed));
    EXPECT_EQ(placed.exec_order_ref, ref);

    ASSERT_EQ(cancel(withdrawal(kE1)), 0);
    ASSERT_TRUE(waitFor(kE1, pt::ExecOrderResult::CANCELED));
    EXPECT_TRUE(logs.contains("Cancel ExecOrder sent: client_exec_order_id=" + std::string(kE1) +
                              ", exec_order_ref=" + ref));
}

TEST_F(ExecOrders, RefusedBeforeTheBroker) {
    struct Case {
        const char* name;
        std::function<void(gt::ExecOrderRequest&)> change;
        int value;
        const char* text;
    };
    const Case cases[] = {
        {"no instrument", [](gt::ExecOrderRequest& r) { r.instrument_id.clear(); }, -1,
         "行权委托参数无效，请重新确认"},
        {"volume 0", [](gt::ExecOrderRequest& r) { r.volume = 0; }, -1,
         "行权委托参数无效，请重新确认"},
        {"no action type",
         [](gt::ExecOrderRequest& r) { r.action_type = pt::ExecActionType::UNKNOWN; }, -1,
         "行权委托参数无效，请重新确认"},
    };
    for (const auto& c : cases) {
        auto r = exercise(kE1);
        c.change(r);
        std::string message;
        EXPECT_EQ(send(r, &message), c.value) << c.name;
        EXPECT_EQ(message, c.text) << c.name;
        EXPECT_TRUE(refOf(kE1).empty()) << c.name;
    }
    s.peer().setRecoveryRequired(true);
    std::string message;
    EXPECT_EQ(send(exercise(kE1), &message), -4);
    EXPECT_FALSE(message.empty());
    EXPECT_TRUE(refOf(kE1).empty());
}

TEST_F(ExecOrders, WithoutEnforcementAMissingIdIsGenerated) {
    std::string id;
    ASSERT_EQ(send(exercise(""), nullptr, &id), 0);
    EXPECT_TRUE(isValidClientOrderId(id)) << id;
    EXPECT_FALSE(refOf(id).empty());
    EXPECT_TRUE(waitFor(id, pt::ExecOrderResult::NO_EXEC));
}

// The API's own code passes through, apart from the gateway's id refusal; its flow-control
// limits (-2, -3) are told as such, not as a failed or bad exercise.
TEST_F(ExecOrders, ABrokerRefusalLeavesNoMapEntry) {
    const struct {
        int code;
        const char* text;
    } rows[] = {{-1, "行权委托提交失败，请检查委托状态后重试"},
                {-2, "交易服务请求过多，行权委托未发出，请稍后重试"},
                {-3, "交易服务请求过多，行权委托未发出，请稍后重试"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        s.site.sim->failNextCall("ReqExecOrderInsert", row.code);
        std::string message;
        EXPECT_EQ(send(exercise(kE1), &message), row.code);
        EXPECT_NE(row.code, GatewayService::kExecOrderInvalidId);
        EXPECT_EQ(message, row.text);
        EXPECT_TRUE(refOf(kE1).empty());
    }
    EXPECT_EQ(send(exercise(kE1)), 0) << "the id is free again";
}

// A client exec order id is idempotent: sending it again must not exercise twice.
TEST_F(ExecOrders, ARepeatedIdSendsNothingAndOtherContentConflicts) {
    ASSERT_EQ(send(exercise(kE1)), 0);
    const std::string ref = refOf(kE1);
    LogCapture logs;
    std::string message = "untouched";
    EXPECT_EQ(send(exercise(kE1), &message), 0);
    EXPECT_EQ(message, "untouched");
    EXPECT_TRUE(logs.contains("ExecOrder already sent, not sent again: client_exec_order_id=" +
                              std::string(kE1) + ", exec_order_ref=" + ref));
    EXPECT_FALSE(logs.contains("ExecOrder sent:"));
    EXPECT_EQ(refOf(kE1), ref);

    EXPECT_EQ(send(exercise(kE1, 2), &message), GatewayService::kExecOrderIdempotencyConflict);
    EXPECT_EQ(message, "行权委托标识已用于其他委托，请刷新页面后重试");
    EXPECT_EQ(refOf(kE1), ref);
    // Only one declaration holds the option: a second of 2 would find 1 of 2 left.
    EXPECT_EQ(send(exercise(kE2, 1)), 0);
    EXPECT_TRUE(waitFor(kE2, pt::ExecOrderResult::NO_EXEC));
}

// The session resets during the call. An exercise the API took may be live at the broker: it
// is reported unknown, not failed, and its maps stay for the returns. One it refused is gone.
TEST_F(ExecOrders, ASessionResetDuringTheCall) {
    struct Case {
        const char* name;
        bool refused;
        const char* text;
    };
    const Case cases[] = {{"taken", false, "订单提交状态未知，请先核对委托状态"},
                          {"refused", true, "交易会话已重置，请重新登录"}};
    takeOver([this](const pt::ExecOrderRequest& r, pt::ExecOrderRefCallback onRef) {
        const auto result = real->submitExecOrder(r, std::move(onRef));
        s.peer().setSessionEnding(true);
        return result;
    });
    const char* ids[] = {kE1, kE2};
    for (int i = 0; i < 2; ++i) {
        const Case& c = cases[i];
        if (c.refused) s.site.sim->failNextCall("ReqExecOrderInsert", -3);
        std::string message;
        const int value = send(exercise(ids[i]), &message);
        s.peer().setSessionEnding(false);
        EXPECT_EQ(value, -12) << c.name;
        EXPECT_EQ(message, c.text) << c.name;
        EXPECT_EQ(refOf(ids[i]).empty(), c.refused) << c.name;
    }
}

// A withdrawal only takes risk off: the closed submission gate does not hold it back.
TEST_F(ExecOrders, AWithdrawalPassesAClosedGate) {
    ASSERT_EQ(send(exercise(kE1)), 0);
    ASSERT_TRUE(waitFor(kE1, pt::ExecOrderResult::NO_EXEC));
    s.peer().setRecoveryRequired(true);
    ASSERT_NE(s.service().submissionGateRejectCode(nullptr, nullptr), 0);
    EXPECT_EQ(cancel(withdrawal(kE1)), 0);
    EXPECT_TRUE(waitFor(kE1, pt::ExecOrderResult::CANCELED));
}

TEST_F(ExecOrders, WithdrawalRoutes) {
    // No returns yet: the reference has no stored route.
    s.site.sim->holdNextAnswers("ReqExecOrderInsert");
    ASSERT_EQ(send(exercise(kE1)), 0);
    const std::string ref = refOf(kE1);

    // A bare reference names whatever order of this session carries that number: without
    // the client exec order id that maps to it here, nothing goes to the broker.
    std::string message;
    EXPECT_EQ(cancel(withdrawal("", ref), &message), -1);
    EXPECT_EQ(message, kMissingRefText);
    EXPECT_EQ(cancel(withdrawal(kE2, ref), &message), -1) << "another id's reference";
    EXPECT_EQ(cancel(withdrawal("", "9999"), &message), -1);

    // The client exec order id that maps to it here takes this session's front and session.
    EXPECT_EQ(cancel(withdrawal(kE1, ref)), 0);
    s.site.sim->releaseHeld();
    EXPECT_TRUE(waitFor(kE1, pt::ExecOrderResult::CANCELED));
}

// The front executes a declaration whose acceptance it still holds: the acceptance comes
// after the execution and is no news; the client's last word stays executed.
TEST_F(ExecOrders, AnAcceptanceOvertakenByTheExecutionIsKeptFromTheClient) {
    s.site.sim->holdNextAnswers("ReqExecOrderInsert");
    ASSERT_EQ(send(exercise(kE1)), 0);
    ASSERT_TRUE(testutil::waitFor([&] { return s.site.sim->heldFrameCount() > 0; }));
    ASSERT_EQ(s.site.sim->executeExerciseOrders(), 1);
    ASSERT_TRUE(waitFor(kE1, pt::ExecOrderResult::OK));
    s.site.sim->releaseHeld();
    // The private flow is in order: once a later declaration is heard of, so is the release.
    ASSERT_EQ(send(exercise(kE2)), 0);
    ASSERT_TRUE(waitFor(kE2, pt::ExecOrderResult::NO_EXEC));

    std::lock_guard<std::mutex> lock(m);
    std::vector<pt::ExecOrderResult> shown;
    for (const auto& e : updates)
        if (e.client_exec_order_id == kE1) shown.push_back(e.exec_result);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), pt::ExecOrderResult::OK);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), pt::ExecOrderResult::NO_EXEC), 0);
}

TEST_F(ExecOrders, AWithdrawalBySystemIdKeepsTheGivenRoute) {
    ASSERT_EQ(send(exercise(kE1)), 0);
    gt::ExecOrderUpdateEvent placed;
    ASSERT_TRUE(waitFor(kE1, pt::ExecOrderResult::NO_EXEC, &placed));
    auto bySys = withdrawal("");
    bySys.exec_order_sys_id = placed.exec_order_sys_id;
    EXPECT_EQ(cancel(bySys), 0);
    EXPECT_TRUE(waitFor(kE1, pt::ExecOrderResult::CANCELED));
}

// One the gateway does not know by a client id (as after a restart) is shown under its
// reference: that id withdraws it with the route it was shown with, unless two of other
// sessions are shown alike; then only the route named with the id picks one.
TEST_F(ExecOrders, AWithdrawalByTheReferenceShownAsTheId) {
    ASSERT_EQ(send(exercise(kE1)), 0);
    gt::ExecOrderUpdateEvent placed;
    ASSERT_TRUE(waitFor(kE1, pt::ExecOrderResult::NO_EXEC, &placed));
    const std::string ref = placed.exec_order_ref;
    s.peer().clearOrderRouteMaps();
    auto& maps = s.peer().orderIdentities();
    maps.recordExecOrderRoute(ref, placed.front_id, placed.session_id);
    maps.recordExecOrderRoute(ref, placed.front_id, placed.session_id + 1);

    std::string message;
    EXPECT_EQ(cancel(withdrawal(ref), &message), -1);
    EXPECT_EQ(message, kMissingRefText);
    auto named = withdrawal(ref);
    named.front_id = placed.front_id;
    named.session_id = placed.session_id + 2;  // not one shown under the id
    EXPECT_EQ(cancel(named, &message), -1);
    named.session_id = placed.session_id;
    EXPECT_EQ(cancel(named), 0);
    gt::ExecOrderUpdateEvent withdrawn;
    ASSERT_TRUE(waitFor(ref, pt::ExecOrderResult::CANCELED, &withdrawn));
    EXPECT_EQ(withdrawn.session_id, placed.session_id);
}

class ExecOrdersEnforced : public ExecOrders {
  protected:
    ExecOrdersEnforced() : ExecOrders(oetest::enforce) {}
};

TEST_F(ExecOrdersEnforced, IdsMustBeUuids) {
    std::string message;
    std::string id = "untouched";
    EXPECT_EQ(send(exercise(""), &message, &id), GatewayService::kExecOrderInvalidId);
    EXPECT_EQ(message, "行权委托标识缺失，请刷新页面后重试");
    EXPECT_EQ(id, "untouched");
    LogCapture logs;
    EXPECT_EQ(send(exercise("legacy-7"), &message, &id), GatewayService::kExecOrderInvalidId);
    EXPECT_EQ(message, "行权委托标识无效，请刷新页面后重试");
    EXPECT_TRUE(logs.contains(
        "Legacy/non-UUID client_exec_order_id encountered during migration: "
        "client_exec_order_id=legacy-7"));
    EXPECT_EQ(send(exercise(kE1), &message, &id), 0);
    EXPECT_EQ(id, kE1);
}

}  // namespace
