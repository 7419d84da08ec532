// cancelOrder against the simulated front: the two routes, the cancel intents and their
// settlement, the refusals, a cancel while the submission gate is closed, and a bare order
// reference after a re-login, which must not reach this session's order of the same number.

#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "order_entry_sim.h"
#include "orders/position_key_guard.h"

namespace {

namespace pt = ports::trading;
namespace gt = gateway::types;
using oetest::OrderEntrySim;
using testutil::LogCapture;

constexpr const char* kId1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kId2 = "22222222-2222-4222-8222-222222222222";
constexpr const char* kMissingText = "撤单缺少委托信息，请刷新委托后重试";

class OrderCancel : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(s.ready()); }

    // A resting buy; its order reference and the exchange's system id.
    void rest(const std::string& cid, std::string* orderRef, std::string* sysId) {
        gt::OrderSubmissionResult r;
        ASSERT_EQ(s.service().sendOrder(OrderEntrySim::order(cid), nullptr, nullptr, &r), 0);
        ASSERT_TRUE(s.watcher.waitForStatus(r.order_ref, s.sessionId(), "SUBMITTED"));
        *orderRef = r.order_ref;
        if (sysId) *sysId = adaptersim::sysIdOf(s.watcher.returnsOf(r.order_ref, s.sessionId()));
    }
    int cancel(const gt::CancelOrderRequest& request, std::string* message = nullptr) {
        return s.service().cancelOrder(request, message);
    }
    std::string intentState(const std::string& intentId) {
        for (const auto& intent : s.peer().intentRegistry()->snapshot()) {
            if (intent.intent_id == intentId) return intent.state;
        }
        return "absent";
    }
    bool canceled(const std::string& orderRef, int sessionId) {
        return s.watcher.waitForStatus(orderRef, sessionId, "CANCELED");
    }
    // The order still works once a later order's return is in.
    bool stillWorking(const std::string& orderRef, int sessionId) {
        std::string barrier;
        rest("99999999-9999-4999-8999-00000000000" + std::to_string(++barriers), &barrier,
             nullptr);
        for (const auto& u : s.watcher.returnsOf(orderRef, sessionId)) {
            if (u.status == "CANCELED") return false;
        }
        return true;
    }

    OrderEntrySim s;
    int barriers = 0;
};

TEST_F(OrderCancel, BySystemId) {
    std::string ref;
    std::string sysId;
    rest(kId1, &ref, &sysId);
    ASSERT_FALSE(sysId.empty());
    gt::CancelOrderRequest request;
    request.instrument_id = "rb2610";
    request.order_sys_id = sysId;
    request.exchange_id = "SHFE";
    LogCapture logs;
    EXPECT_EQ(cancel(request), 0);
    EXPECT_TRUE(canceled(ref, s.sessionId()));
    EXPECT_TRUE(logs.contains("cancelOrder: using OrderSysID path, OrderSysID=[" + sysId +
                              "], ExchangeID=[SHFE], InstrumentID=rb2610"));
    EXPECT_EQ(intentState("cancel:" + sysId), "RETURNED_ACCEPTED");
}

TEST_F(OrderCancel, ByClientOrderIdThroughTheStoredRoute) {
    std::string ref;
    rest(kId1, &ref, nullptr);
    gt::CancelOrderRequest request;
    request.client_order_id = kId1;
    request.instrument_id = "rb2610";
    LogCapture logs;
    std::string message = "kept";
    EXPECT_EQ(cancel(request, &message), 0);
    EXPECT_EQ(message, "kept");
    EXPECT_TRUE(canceled(ref, s.sessionId()));
    EXPECT_TRUE(logs.contains("cancelOrder: using stored route for OrderRef=" + ref +
                              ", FrontID=" + std::to_string(s.service().getFrontID()) +
                              ", SessionID=" + std::to_string(s.sessionId())));
    EXPECT_TRUE(logs.contains("Cancel order sent: client_order_id=" + std::string(kId1)));
    EXPECT_EQ(intentState(std::string("cancel:") + kId1), "RETURNED_ACCEPTED");

    // Again: the prepare is an idempotent success, the cancel goes out, the intent settles.
    EXPECT_EQ(cancel(request), 0);
    EXPECT_EQ(intentState(std::string("cancel:") + kId1), "RETURNED_ACCEPTED");
}

TEST_F(OrderCancel, AReferenceWithTheRequestsOwnRoute) {
    std::string ref;
    rest(kId1, &ref, nullptr);
    gt::CancelOrderRequest request;
    request.instrument_id = "rb2610";
    request.order_ref = ref;
    request.front_id = s.service().getFrontID();
    request.session_id = s.sessionId();
    EXPECT_EQ(cancel(request), 0);
    EXPECT_TRUE(canceled(ref, s.sessionId()));
    EXPECT_EQ(intentState("cancel:" + ref), "RETURNED_ACCEPTED");
}

// A front id without a session id is no route; the client order id's stored one is.
TEST_F(OrderCancel, AHalfRouteInTheRequestIsNotUsed) {
    std::string ref;
    rest(kId1, &ref, nullptr);
    gt::CancelOrderRequest request;
    request.client_order_id = kId1;
    request.instrument_id = "rb2610";
    request.order_ref = ref;
    request.front_id = 5;
    EXPECT_EQ(cancel(request), 0);
    EXPECT_TRUE(canceled(ref, s.sessionId()));
}

TEST_F(OrderCancel, Refusals) {
    struct Row {
        const char* name;
        gt::CancelOrderRequest request;
        int value;
        const char* text;
        const char* intent;        // the intent id and the state it ends in
        const char* intentState;
    };
    gt::CancelOrderRequest unknownId;
    unknownId.client_order_id = kId2;
    gt::CancelOrderRequest bareRef;
    bareRef.order_ref = "101";
    gt::CancelOrderRequest unknownIdWithRef = unknownId;
    unknownIdWithRef.order_ref = "101";
    // A request that names no order with a route keeps no intent: nothing is held for it.
    const Row rows[] = {
        {"nothing given", gt::CancelOrderRequest(), -1, kMissingText, nullptr, nullptr},
        {"client order id not in the maps", unknownId, -1, kMissingText, nullptr, nullptr},
        {"a reference without front and session", bareRef, -1, kMissingText, nullptr, nullptr},
        {"an unknown client order id with a reference", unknownIdWithRef, -1, kMissingText,
         nullptr, nullptr},
    };
    std::string ref;
    rest(kId1, &ref, nullptr);
    ASSERT_EQ(ref, "101");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t intents = s.peer().intentRegistry()->snapshot().size();
        std::string message;
        EXPECT_EQ(cancel(row.request, &message), row.value);
        EXPECT_EQ(message, row.text);
        if (row.intent) {
            EXPECT_EQ(intentState(row.intent), row.intentState);
        } else {
            EXPECT_EQ(s.peer().intentRegistry()->snapshot().size(), intents);
        }
    }
    EXPECT_TRUE(stillWorking(ref, s.sessionId()));
    EXPECT_EQ(s.service().submissionGateRejectCode(nullptr, nullptr), 0);
}

TEST_F(OrderCancel, RefusedWithoutLeaseOrWhileAGuardIsHeld) {
    gt::CancelOrderRequest request;
    request.client_order_id = kId1;
    std::string message;
    s.peer().setSessionEnding(true);
    EXPECT_EQ(cancel(request, &message), -12);
    s.peer().setSessionEnding(false);
    EXPECT_EQ(message, "交易会话正在切换，请稍后重试");
    {
        auto guard = s.peer().positionKeyGuards().lock(s.service().makeAvailabilityKey(
            "SHFE", "rb2610", pt::HedgeFlag::SPECULATION, close_freeze::PositionSide::LONG));
        EXPECT_EQ(cancel(request, &message), -5);
    }
    EXPECT_EQ(message, "交易请求正在处理中，请稍后重试");
    EXPECT_EQ(intentState(std::string("cancel:") + kId1), "absent");
}

// Live orders must be pullable while market data is down (the gate says MD_NOT_READY).
TEST_F(OrderCancel, ACancelGoesOutWhileTheGateIsClosed) {
    std::string ref;
    rest(kId1, &ref, nullptr);
    auto md = s.service().marketDataApi();
    md->disconnect();
    ASSERT_TRUE(testutil::waitFor([&] { return !md->isConnected(); }));
    std::string code;
    ASSERT_EQ(s.service().submissionGateRejectCode(&code, nullptr), -1);
    ASSERT_EQ(code, "MD_NOT_READY");
    gt::CancelOrderRequest request;
    request.client_order_id = kId1;
    EXPECT_EQ(cancel(request), 0);
    EXPECT_TRUE(canceled(ref, s.sessionId()));
}

// Every login's references start at 101: a bare 101 meant for the order of the earlier
// session must not cancel this session's 101.
TEST_F(OrderCancel, ABareReferenceAfterAReloginLeavesTheNewOrderWorking) {
    std::string oldRef;
    std::string oldSysId;
    rest(kId1, &oldRef, &oldSysId);
    const int oldSession = s.sessionId();
    ASSERT_EQ(s.service().logout(), 0);
    ASSERT_TRUE(s.ready());
    ASSERT_NE(s.sessionId(), oldSession);
    std::string newRef;
    rest(kId2, &newRef, nullptr);
    ASSERT_EQ(newRef, oldRef);

    gt::CancelOrderRequest bare;
    bare.order_ref = oldRef;
    std::string message;
    EXPECT_EQ(cancel(bare, &message), -1);
    EXPECT_EQ(message, kMissingText);
    EXPECT_TRUE(stillWorking(newRef, s.sessionId()));

    // The earlier session's order is reached by its system id.
    gt::CancelOrderRequest bySysId;
    bySysId.order_sys_id = oldSysId;
    bySysId.exchange_id = "SHFE";
    EXPECT_EQ(cancel(bySysId), 0);
    EXPECT_TRUE(canceled(oldRef, oldSession));
    EXPECT_TRUE(stillWorking(newRef, s.sessionId()));
}

}  // namespace
