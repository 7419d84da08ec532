// sendOrder on a session logged in on the simulated front: the refusals before the broker in
// their order, the outcomes of the broker call (send, API refusal, vendor throw, replay,
// conflict), and what each leaves in the registry, the route maps and the close reservations.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "forwarding_ports.h"
#include "log_capture.h"
#include "order_entry_sim.h"
#include "orders/position_key_guard.h"

namespace {

namespace pt = ports::trading;
namespace gt = gateway::types;
using close_freeze::ReservationState;
using close_freeze::SubmitEvidence;
using oetest::OrderEntrySim;

constexpr const char* kId1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kId2 = "22222222-2222-4222-8222-222222222222";
constexpr const char* kId3 = "33333333-3333-4333-8333-333333333333";

class OrderSubmission : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(s.ready()); }

    int send(const gt::NewOrderRequest& request, gt::OrderSubmissionResult* result,
             std::string* message = nullptr, std::string* cid = nullptr) {
        return s.service().sendOrder(request, message, cid, result);
    }
    std::optional<close_freeze::SubmissionRecord> record(const std::string& cid) {
        auto registry = s.peer().submissionRegistry();
        if (!registry) return std::nullopt;
        return registry->find({"sim", "u1", pbtest::kTradingDay, cid});
    }
    // An order the test sends last and waits for: every earlier insert's return is in by then.
    void barrierOrder(const std::string& cid) {
        gt::OrderSubmissionResult r;
        ASSERT_EQ(send(OrderEntrySim::order(cid, pt::Offset::OPEN, pt::Direction::BUY, 3301), &r),
                  0);
        ASSERT_TRUE(s.watcher.waitForStatus(r.order_ref, s.sessionId(), "SUBMITTED"));
    }

    OrderEntrySim s;
};

TEST_F(OrderSubmission, AnOpenOrderIsSentWithItsRecordAndRoute) {
    gt::OrderSubmissionResult r;
    std::string message = "kept";
    std::string cid;
    ASSERT_EQ(send(OrderEntrySim::order(kId1), &r, &message, &cid), 0);
    EXPECT_EQ(message, "kept");  // never written on success
    EXPECT_EQ(cid, kId1);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.client_order_id, kId1);
    EXPECT_EQ(r.trading_day, pbtest::kTradingDay);
    EXPECT_EQ(r.order_ref, "101");
    EXPECT_EQ(r.submit_evidence, "CALLING");
    EXPECT_EQ(r.submission_persistence, "VOLATILE");
    EXPECT_EQ(r.activity_lifecycle, "SUBMITTING");
    EXPECT_TRUE(r.accepted);
    EXPECT_TRUE(r.attempted);
    EXPECT_FALSE(r.replayed);
    EXPECT_GT(r.request_id, 0);
    EXPECT_TRUE(r.error_code.empty());

    EXPECT_TRUE(s.watcher.waitForStatus("101", s.sessionId(), "SUBMITTED"));
    // The record was written before the send; the broker's return settles it.
    EXPECT_TRUE(testutil::waitFor(
        [&] { return record(kId1)->submit_evidence == SubmitEvidence::RETURNED_ACCEPTED; }));
    const auto stored = record(kId1);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->order_ref, "101");
    EXPECT_EQ(stored->front_id, s.service().getFrontID());
    EXPECT_EQ(stored->session_id, s.sessionId());
    EXPECT_EQ(s.service().clientOrderIdToOrderRef(kId1), "101");
    EXPECT_EQ(s.service().orderRefToClientOrderId("101", s.service().getFrontID(), s.sessionId(),
                                                  pbtest::kTradingDay),
              kId1);
    EXPECT_TRUE(s.peer().closeReservations().snapshot().empty());  // opens reserve nothing
}

// The exchange fills an order whose acceptance the front still holds: the acceptance comes
// after the fill and is no news; the client's last word on the order stays filled.
TEST_F(OrderSubmission, AnAcceptanceOvertakenByTheFillIsKeptFromTheClient) {
    // Shared with the dispatch thread, which may still deliver after the test's end.
    struct Seen {
        std::mutex m;
        std::vector<gt::OrderUpdateEvent> updates;
    };
    const auto seen = std::make_shared<Seen>();
    s.service().setOrderUpdateHandler([seen](const gt::OrderUpdateEvent& e) {
        std::lock_guard<std::mutex> lock(seen->m);
        seen->updates.push_back(e);
    });
    const auto shown = [seen](const std::string& cid) {
        std::lock_guard<std::mutex> lock(seen->m);
        std::vector<gt::OrderUpdateEvent> out;
        for (const auto& e : seen->updates)
            if (e.client_order_id == cid) out.push_back(e);
        return out;
    };
    s.site.sim->holdNextAnswers("ReqOrderInsert");
    gt::OrderSubmissionResult r;
    ASSERT_EQ(send(OrderEntrySim::order(kId1), &r), 0);
    ASSERT_TRUE(testutil::waitFor([&] { return s.site.sim->heldFrameCount() > 0; }));
    ASSERT_TRUE(s.site.sim->setLastPrice("rb2610", 3290));
    ASSERT_TRUE(testutil::waitFor([&] {
        const auto u = shown(kId1);
        return !u.empty() && u.back().order_status == pt::OrderStatus::FILLED;
    }));
    s.site.sim->releaseHeld();
    // The private flow is in order: once a later order is heard of, so is the release.
    barrierOrder(kId2);
    ASSERT_TRUE(testutil::waitFor([&] { return !shown(kId2).empty(); }));

    const auto u = shown(kId1);
    ASSERT_FALSE(u.empty());
    EXPECT_EQ(u.back().order_status, pt::OrderStatus::FILLED);
    EXPECT_EQ(u.back().volume_traded, 1);
}

// A durable registry may hold a CALLING record from before a restart: its replay is an
// unknown outcome, and the account goes into recovery.
TEST_F(OrderSubmission, ADurableCallingReplayIsUnknown) {
    s.peer().resetSessionRegistries();
    s.peer().setDurableSubmissionRecovery(true, s.site.dir.file("data"));
    s.site.sim->holdNextAnswers("ReqOrderInsert");
    gt::OrderSubmissionResult first;
    ASSERT_EQ(send(OrderEntrySim::order(kId1), &first), 0);
    EXPECT_EQ(first.submission_persistence, "DURABLE");
    gt::OrderSubmissionResult again;
    EXPECT_EQ(send(OrderEntrySim::order(kId1), &again), -4);
    EXPECT_TRUE(again.replayed);
    EXPECT_EQ(again.error_code, "ORDER_SUBMISSION_UNKNOWN");
    EXPECT_EQ(again.submit_evidence, "CALLING");
    EXPECT_EQ(again.recovery_state, "RECOVERY_REQUIRED");
    EXPECT_TRUE(s.peer().recoveryRequired());
    s.site.sim->releaseHeld();
}

// The same order again while the first one waits for its first return (its record still
// CALLING): a send in progress, answered 0 as a replay, not an unknown outcome.
TEST_F(OrderSubmission, TheSameOrderAgainReplaysWithoutASecondInsert) {
    s.site.sim->holdNextAnswers("ReqOrderInsert");
    gt::OrderSubmissionResult first;
    ASSERT_EQ(send(OrderEntrySim::order(kId1), &first), 0);
    ASSERT_EQ(record(kId1)->submit_evidence, SubmitEvidence::CALLING);
    gt::OrderSubmissionResult again;
    auto resent = OrderEntrySim::order(kId1);
    resent.exchange_id = "SHFE";  // not part of the payload
    std::string message = "kept";
    EXPECT_EQ(send(resent, &again, &message), 0);
    EXPECT_EQ(message, "kept");
    EXPECT_TRUE(again.replayed);
    EXPECT_TRUE(again.accepted);
    EXPECT_FALSE(again.attempted);
    EXPECT_EQ(again.order_ref, "101");
    EXPECT_EQ(again.submit_evidence, "CALLING");
    EXPECT_EQ(again.activity_lifecycle, "SUBMITTING");
    EXPECT_TRUE(again.recovery_state.empty());
    EXPECT_EQ(s.service().submissionGateRejectCode(nullptr, nullptr), 0);  // no recovery
    EXPECT_FALSE(s.peer().recoveryRequired());

    s.site.sim->releaseHeld();
    ASSERT_TRUE(testutil::waitFor(
        [&] { return record(kId1)->submit_evidence == SubmitEvidence::RETURNED_ACCEPTED; }));
    EXPECT_EQ(send(resent, &again), 0);
    EXPECT_TRUE(again.replayed);
    EXPECT_EQ(again.submit_evidence, "RETURNED_ACCEPTED");

    barrierOrder(kId3);
    EXPECT_EQ(s.watcher.insertReturns("101"), 1u);
    EXPECT_EQ(s.watcher.insertReturns(), 2u);  // 102 went to the barrier
}

TEST_F(OrderSubmission, TheSameIdAtAnotherPriceIsAConflict) {
    gt::OrderSubmissionResult first;
    ASSERT_EQ(send(OrderEntrySim::order(kId1), &first), 0);
    gt::OrderSubmissionResult other;
    std::string message;
    EXPECT_EQ(send(OrderEntrySim::order(kId1, pt::Offset::OPEN, pt::Direction::BUY, 3299), &other,
                   &message),
              -2);
    EXPECT_EQ(other.error_code, "IDEMPOTENCY_CONFLICT");
    EXPECT_EQ(message, "订单提交失败，请检查委托状态后重试");
    EXPECT_FALSE(other.accepted);
    EXPECT_EQ(other.submit_evidence, "NOT_ATTEMPTED");
    EXPECT_EQ(record(kId1)->order_ref, "101");
    EXPECT_EQ(s.service().clientOrderIdToOrderRef(kId1), "101");  // the first order's route stays
}

// The API refusing the send: released, maps removed, the record settled; its replay says so.
TEST_F(OrderSubmission, AnApiRefusalReleasesTheReservationAndForgetsTheRoute) {
    s.site.sim->failNextCall("ReqOrderInsert", -3);
    gt::OrderSubmissionResult r;
    std::string message;
    EXPECT_EQ(send(OrderEntrySim::closeLong(kId1, 2), &r, &message), -3);
    EXPECT_EQ(r.error_code, "CTP_API_REJECTED");
    EXPECT_EQ(message, "交易服务请求过多，订单未发出，请稍后使用新的订单标识重新下单");
    EXPECT_EQ(r.submit_evidence, "RETURNED_NOT_ACCEPTED");
    EXPECT_EQ(r.activity_lifecycle, "RELEASED");
    EXPECT_TRUE(r.attempted);
    EXPECT_FALSE(r.accepted);
    EXPECT_TRUE(s.service().clientOrderIdToOrderRef(kId1).empty());
    const auto held = s.peer().closeReservations().findByClientOrderId(kId1);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->state, ReservationState::RELEASED);
    EXPECT_EQ(held->remaining_volume, 0);
    EXPECT_EQ(record(kId1)->submit_evidence, SubmitEvidence::RETURNED_NOT_ACCEPTED);
    EXPECT_EQ(s.service().submissionGateRejectCode(nullptr, nullptr), 0);

    gt::OrderSubmissionResult replay;
    EXPECT_EQ(send(OrderEntrySim::closeLong(kId1, 2), &replay), -3);
    EXPECT_TRUE(replay.replayed);
    EXPECT_EQ(replay.error_code, "CTP_API_REJECTED");
    EXPECT_EQ(replay.submit_evidence, "RETURNED_NOT_ACCEPTED");
}

// The API's flow-control limits (-2 in flight, -3 a second) are not a bad order: their text
// says so, and that the id, now refused for good, is to be replaced.
TEST_F(OrderSubmission, TheApisFlowControlIsToldApartFromABadOrder) {
    const struct {
        const char* cid;
        int code;
        const char* text;
    } rows[] = {
        {"aaaaaaaa-0000-4000-8000-000000000001", -1, "订单未被交易服务接受，请检查委托参数和交易规则"},
        {"aaaaaaaa-0000-4000-8000-000000000002", -2,
         "交易服务请求过多，订单未发出，请稍后使用新的订单标识重新下单"},
        {"aaaaaaaa-0000-4000-8000-000000000003", -3,
         "交易服务请求过多，订单未发出，请稍后使用新的订单标识重新下单"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        s.site.sim->failNextCall("ReqOrderInsert", row.code);
        gt::OrderSubmissionResult r;
        std::string message;
        EXPECT_EQ(send(OrderEntrySim::order(row.cid), &r, &message), row.code);
        EXPECT_EQ(r.error_code, "CTP_API_REJECTED");
        EXPECT_EQ(r.error_message, row.text);
        EXPECT_EQ(message, row.text);
    }
}

// The vendor call throwing: the outcome is unknown, so everything is kept for the recovery.
TEST_F(OrderSubmission, AVendorThrowLeavesTheOrderUnknownAndClosesTheGate) {
    s.site.sim->throwNextCall("ReqOrderInsert");
    gt::OrderSubmissionResult r;
    std::string message;
    EXPECT_EQ(send(OrderEntrySim::closeLong(kId1, 2), &r, &message), -4);
    EXPECT_EQ(r.error_code, "ORDER_SUBMISSION_UNKNOWN");
    EXPECT_EQ(message, "订单提交状态未知，请先核对委托状态");
    EXPECT_EQ(r.submit_evidence, "UNKNOWN");
    EXPECT_EQ(r.recovery_state, "RECOVERY_REQUIRED");
    EXPECT_EQ(r.activity_lifecycle, "RECOVERY_REQUIRED");
    EXPECT_TRUE(r.attempted);
    EXPECT_EQ(s.service().clientOrderIdToOrderRef(kId1), "101");
    const auto held = s.peer().closeReservations().findByClientOrderId(kId1);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->state, ReservationState::RECOVERY_REQUIRED);
    EXPECT_EQ(held->remaining_volume, 2);
    EXPECT_EQ(record(kId1)->submit_evidence, SubmitEvidence::UNKNOWN);

    std::string code;
    EXPECT_EQ(s.service().submissionGateRejectCode(&code, nullptr), -4);
    EXPECT_EQ(code, "RECOVERY_REQUIRED");
    EXPECT_TRUE(s.peer().recoveryRequired());
    // The recovery barrier's first query went out.
    EXPECT_TRUE(s.peer().reconciliationPending() ||
                s.peer().factSequenceState() !=
                    static_cast<int>(GatewayService::FactSequenceState::Idle));
}

// The front delivers the insert's returns before the call returns: the record was written
// before the order left, so the returns find and settle it, and the call still answers 0.
TEST_F(OrderSubmission, AReturnBeforeTheCallReturnsFindsTheRecordWritten) {
    s.site.sim->deliverReturnBeforeNextInsertReturns();
    gt::OrderSubmissionResult r;
    EXPECT_EQ(send(OrderEntrySim::order(kId1), &r), 0);
    EXPECT_EQ(r.submit_evidence, "CALLING");
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(record(kId1)->submit_evidence, SubmitEvidence::RETURNED_ACCEPTED);
    EXPECT_EQ(s.service().submissionGateRejectCode(nullptr, nullptr), 0);
}

// Every refusal before the broker, in step order: value, code, text, recovery state; none
// reaches the front or the registry.
TEST_F(OrderSubmission, RefusalsBeforeTheBrokerInStepOrder) {
    struct Row {
        const char* name;
        std::function<void(gt::NewOrderRequest&)> setup;
        std::function<void()> undo;
        int value;
        const char* code;
        const char* text;
        bool recovery;
        bool idSettled;  // the client-order-id output was written
    };
    auto& peer = s.peer();
    const auto nothing = [] {};
    std::optional<close_freeze::PositionKeyGuardRegistry::Guard> held;
    const Row rows[] = {
        {"AUTO on a combination, even while ending",
         [&](gt::NewOrderRequest& r) {
             peer.setInstrumentReference("SP-rb", "SHFE", "rb", pt::ProductClass::COMBINATION, 10);
             r.instrument_id = "SP-rb";
             r.open_close_mode = "AUTO";
             peer.setSessionEnding(true);
         },
         [&] { peer.setSessionEnding(false); }, -2, "COMBINATION_AUTO_UNSUPPORTED",
         "组合合约不支持自动开平，请改用开仓或平仓", false, false},
        // The AUTO road refuses an offset beside the AUTO fields; its id output is the parent's.
        {"AUTO order with an offset",
         [](gt::NewOrderRequest& r) { r.parent_client_order_id = kId1; }, nothing, -2,
         "INVALID_AUTO_REQUEST", "订单提交失败，请检查委托状态后重试", false, true},
        {"no lease", [&](gt::NewOrderRequest&) { peer.setSessionEnding(true); },
         [&] { peer.setSessionEnding(false); }, -12, "SESSION_ENDING",
         "交易会话正在切换，请稍后重试", false, false},
        {"gate: recovery", [&](gt::NewOrderRequest&) { peer.setRecoveryRequired(true); },
         [&] { peer.setRecoveryRequired(false); }, -4, "RECOVERY_REQUIRED",
         "交易状态正在核对，请先刷新后重试", true, false},
        {"gate: day switch", [&](gt::NewOrderRequest&) { peer.setTradingDaySwitch(true); },
         [&] { peer.setTradingDaySwitch(false); }, -7, "TRADING_DAY_RECONCILING",
         "交易日切换核对中，请稍后重试", true, false},
        {"gate: facts", [&](gt::NewOrderRequest&) { peer.setFactsReady(false); },
         [&] { peer.setFactsReady(true); }, -13, "BOOTSTRAP_IN_PROGRESS",
         "会话初始化尚未完成，请稍后重试", false, false},
        {"instrument of 80 bytes",
         [](gt::NewOrderRequest& r) { r.instrument_id = std::string(80, 'x'); }, nothing, -1,
         "INSTRUMENT_ID_TOO_LONG", "合约代码过长，无法报单", false, true},
        {"business lock",
         [&](gt::NewOrderRequest&) {
             held.emplace(peer.positionKeyGuards().lock(s.service().makeAvailabilityKey(
                 "SHFE", "rb2610", pt::HedgeFlag::SPECULATION, close_freeze::PositionSide::LONG)));
         },
         [&] { held.reset(); }, -5, "BUSINESS_LOCK_HELD", "交易请求正在处理中，请稍后重试", false,
         true},
        {"no registry", [&](gt::NewOrderRequest&) { peer.setAccount("", "u1"); },
         [&] { peer.setAccount("u1", "u1"); }, -6, "SUBMISSION_IDENTITY_NOT_READY",
         "订单提交失败，请检查委托状态后重试", true, true},
        {"position lock on the protected side",
         [](gt::NewOrderRequest& r) {
             r.context.operation = "LOCK";
             r.context.protected_position_side = "LONG";
         },
         nothing, -2, "INVALID_LOCK_CONTEXT", "锁仓委托参数无效，请重新确认", false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto request = OrderEntrySim::order(kId1);
        row.setup(request);
        gt::OrderSubmissionResult r;
        std::string message;
        std::string cid = "untouched";
        const int value = send(request, &r, &message, &cid);
        row.undo();
        EXPECT_EQ(value, row.value);
        EXPECT_EQ(r.code, row.value);
        EXPECT_EQ(r.error_code, row.code);
        EXPECT_EQ(r.error_message, row.text);
        EXPECT_EQ(message, row.text);
        EXPECT_EQ(r.recovery_state, row.recovery ? "RECOVERY_REQUIRED" : "");
        EXPECT_EQ(cid, row.idSettled ? kId1 : "untouched");
        EXPECT_EQ(r.submit_evidence, "NOT_ATTEMPTED");
        EXPECT_FALSE(r.attempted);
        EXPECT_FALSE(record(kId1));
    }
    barrierOrder(kId3);
    EXPECT_EQ(s.watcher.insertReturns(), 1u);  // only the barrier reached the front
}

// The longest instrument id the broker's field holds, 79 bytes, gets past the length step; 80
// do not. The next step, a business lock held on this thread, tells where each stopped.
TEST_F(OrderSubmission, SeventyNineInstrumentBytesPassTheLengthStepAndEightyDoNot) {
    auto held = s.peer().positionKeyGuards().lock(s.service().makeAvailabilityKey(
        "SHFE", "rb2610", pt::HedgeFlag::SPECULATION, close_freeze::PositionSide::LONG));
    const struct {
        std::size_t bytes;
        const char* code;
    } rows[] = {{79, "BUSINESS_LOCK_HELD"}, {80, "INSTRUMENT_ID_TOO_LONG"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bytes);
        auto request = OrderEntrySim::order(kId1);
        request.instrument_id = std::string(row.bytes, 'x');
        gt::OrderSubmissionResult r;
        EXPECT_NE(send(request, &r), 0);
        EXPECT_EQ(r.error_code, row.code);
        EXPECT_FALSE(record(kId1));
    }
}

// A trader whose order call the test takes over: what the real adapter cannot be made to do on
// cue (a release in the middle of the call, a hook answer of 3, a refusal before the hook).
class TakenOverSend : public gwtest::ForwardingTradingApi {
  public:
    using Send = std::function<pt::RequestResult(const pt::OrderRequest&, pt::OrderSubmitHook)>;
    TakenOverSend(std::shared_ptr<ITradingApi> real, Send s)
        : ForwardingTradingApi(std::move(real)), send(std::move(s)) {}
    pt::RequestResult submitOrder(const pt::OrderRequest& request, pt::OrderUpdateCallback,
                                  pt::OrderSubmitHook hook) override {
        return send(request, std::move(hook));
    }
    Send send;
};

class OrderSubmissionTakenOver : public OrderSubmission {
  protected:
    void takeOver(TakenOverSend::Send send) {
        real = s.service().tradingApi();
        s.peer().installAdapters(std::make_shared<TakenOverSend>(real, std::move(send)),
                                 s.service().marketDataApi());
    }
    void TearDown() override {
        if (real) s.peer().installAdapters(real, s.service().marketDataApi());
    }
    std::shared_ptr<pt::ITradingApi> real;
};

// The session released while the order call runs: reported as a reset; nothing is settled,
// released or marked, since the next login starts from fresh books.
TEST_F(OrderSubmissionTakenOver, ASessionReleasedMidCallIsAReset) {
    s.site.sim->holdNextAnswers("ReqOrderInsert");  // no return settles the record meanwhile
    takeOver([&](const pt::OrderRequest& request, pt::OrderSubmitHook hook) {
        const auto result = real->submitOrder(request, nullptr, std::move(hook));
        s.peer().setSessionEnding(true);
        return result;
    });
    gt::OrderSubmissionResult r;
    std::string message;
    const int value = send(OrderEntrySim::closeLong(kId1, 2), &r, &message);
    s.peer().setSessionEnding(false);
    EXPECT_EQ(value, -12);
    EXPECT_EQ(r.error_code, "SESSION_RESET");
    EXPECT_EQ(message, "交易会话正在切换，请稍后重试");
    EXPECT_EQ(r.submit_evidence, "UNKNOWN");
    EXPECT_EQ(r.recovery_state, "RECOVERY_REQUIRED");
    EXPECT_FALSE(r.accepted);
    EXPECT_TRUE(r.activity_lifecycle.empty());
    const auto held = s.peer().closeReservations().findByClientOrderId(kId1);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->remaining_volume, 2);
    EXPECT_NE(held->state, ReservationState::RECOVERY_REQUIRED);
    EXPECT_NE(held->state, ReservationState::RELEASED);
    EXPECT_EQ(record(kId1)->submit_evidence, SubmitEvidence::CALLING);
    EXPECT_EQ(s.service().clientOrderIdToOrderRef(kId1), r.order_ref);
    EXPECT_FALSE(s.peer().recoveryRequired());
}

// The hook said 3 (the registry cannot vouch for the identity): uncertain, recovery starts.
TEST_F(OrderSubmissionTakenOver, AnUncertainHookAnswerStartsRecovery) {
    takeOver([](const pt::OrderRequest&, pt::OrderSubmitHook) {
        pt::RequestResult result;
        result.submit_code = -2;
        result.submit_evidence = 4;
        result.submit_reason = "SUBMISSION_RECOVERY_REQUIRED";
        return result;
    });
    gt::OrderSubmissionResult r;
    EXPECT_EQ(send(OrderEntrySim::closeLong(kId1, 2), &r), -4);
    EXPECT_EQ(r.error_code, "ORDER_SUBMISSION_UNKNOWN");
    EXPECT_EQ(r.activity_lifecycle, "RECOVERY_REQUIRED");
    EXPECT_FALSE(r.attempted);
    const auto held = s.peer().closeReservations().findByClientOrderId(kId1);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->state, ReservationState::RECOVERY_REQUIRED);
    EXPECT_TRUE(s.peer().recoveryRequired());
}

// The adapter refused before allocating a reference: definite, so the reservation goes.
TEST_F(OrderSubmissionTakenOver, ARefusalBeforeTheHookReleases) {
    takeOver([](const pt::OrderRequest&, pt::OrderSubmitHook) {
        pt::RequestResult result;
        result.submit_code = -1;
        result.submit_reason = "TRADER_NOT_READY";
        return result;
    });
    gt::OrderSubmissionResult r;
    std::string message;
    EXPECT_EQ(send(OrderEntrySim::closeLong(kId1, 2), &r, &message), -1);
    EXPECT_EQ(r.error_code, "TRADER_NOT_READY");
    EXPECT_EQ(message, "交易服务尚未就绪，请稍后重试");
    EXPECT_TRUE(r.order_ref.empty());
    EXPECT_TRUE(r.activity_lifecycle.empty());
    EXPECT_EQ(s.peer().closeReservations().findByClientOrderId(kId1)->state, ReservationState::RELEASED);
    EXPECT_FALSE(record(kId1));
    EXPECT_FALSE(s.peer().recoveryRequired());
}

TEST(OrderSubmissionBeforeLogin, TheGateRefusesWithoutASession) {
    GatewayService service{GatewayConfig{}};
    gt::OrderSubmissionResult r;
    std::string message;
    EXPECT_EQ(service.sendOrder(OrderEntrySim::order(kId1), &message, nullptr, &r), -1);
    EXPECT_EQ(r.error_code, "TRADER_NOT_READY");
    EXPECT_EQ(message, "交易服务尚未就绪，请稍后重试");
    EXPECT_EQ(service.sendOrder(OrderEntrySim::order(kId1)), -1);  // no outputs at all
}

}  // namespace
