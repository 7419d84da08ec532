// The broker's evidence against the call's own result, on a session logged in on the simulated
// front: the order's returns delivered before the call returns (answer-before-return) and then a
// failing call result; a refusal that comes back before the call returns; an order whose send
// ended unknown but which the broker has, settled by the recovery's order query.
//
// The stand-in's call no longer reports a failure once it has queued the request, so the
// failing result is armed on the trader the test wraps around the real adapter: the real call
// goes out and its answers arrive, then the wrapper answers what a failed call would.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "forwarding_ports.h"
#include "log_capture.h"
#include "order_entry_sim.h"

namespace {

namespace pt = ports::trading;
namespace gt = gateway::types;
using close_freeze::ReservationState;
using close_freeze::SubmitEvidence;
using oetest::OrderEntrySim;

// The real trader; the next order call's result is replaced by the armed one after the real
// call returned (its answers already delivered when the front was told to answer first).
class ArmedOrderResult : public gwtest::ForwardingTradingApi {
  public:
    using ForwardingTradingApi::ForwardingTradingApi;
    void arm(int code, int evidence, const std::string& reason) {
        armedCode = code;
        armedEvidence = evidence;
        armedReason = reason;
        armed = true;
    }
    pt::RequestResult submitOrder(const pt::OrderRequest& request, pt::OrderUpdateCallback cb,
                                  pt::OrderSubmitHook hook) override {
        pt::RequestResult result = inner->submitOrder(request, std::move(cb), std::move(hook));
        if (!armed.exchange(false)) return result;
        result.success = false;
        result.submit_code = armedCode;
        result.submit_evidence = armedEvidence;
        result.submit_reason = armedReason;
        return result;
    }

  private:
    std::atomic<bool> armed{false};
    int armedCode = 0;
    int armedEvidence = 0;
    std::string armedReason;
};

class SubmissionEvidence : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(s.ready());
        real = s.service().tradingApi();
        trader = std::make_shared<ArmedOrderResult>(real);
        s.peer().installAdapters(trader, s.service().marketDataApi());
    }
    void TearDown() override {
        if (real) s.peer().installAdapters(real, s.service().marketDataApi());
    }

    int send(const gt::NewOrderRequest& request, gt::OrderSubmissionResult* result,
             std::string* message = nullptr) {
        return s.service().sendOrder(request, message, nullptr, result);
    }
    std::optional<close_freeze::SubmissionRecord> record(const std::string& cid) {
        auto registry = s.peer().submissionRegistry();
        if (!registry) return std::nullopt;
        return registry->find({"sim", "u1", pbtest::kTradingDay, cid});
    }

    OrderEntrySim s;
    std::shared_ptr<pt::ITradingApi> real;
    std::shared_ptr<ArmedOrderResult> trader;
};

// The order's returns said accepted before the call answered a failure (an API refusal, or a
// throw whose outcome would be unknown): the record stays accepted, the answer says so, the
// close reservation and the route stay, no recovery starts, and a WARN names the mismatch.
TEST_F(SubmissionEvidence, AFailingCallResultNeverUndoesTheOrdersReturns) {
    struct Row {
        const char* name;
        const char* cid;
        int code;
        int evidence;
        const char* reason;
        const char* callEvidence;
    };
    const Row rows[] = {
        {"API refusal", "44444444-4444-4444-8444-444444444401", -3, 3, "CTP_API_REJECTED",
         "RETURNED_NOT_ACCEPTED"},
        {"vendor throw", "44444444-4444-4444-8444-444444444402", -4, 4, "CTP_API_EXCEPTION",
         "UNKNOWN"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testutil::LogCapture log;
        s.site.sim->answerBeforeReturn("ReqOrderInsert");
        trader->arm(row.code, row.evidence, row.reason);
        gt::OrderSubmissionResult r;
        std::string message = "kept";
        EXPECT_EQ(send(OrderEntrySim::closeLong(row.cid, 1), &r, &message), 0);
        EXPECT_TRUE(r.accepted);
        EXPECT_EQ(r.submit_evidence, "RETURNED_ACCEPTED");
        EXPECT_EQ(r.activity_lifecycle, "SUBMITTING");
        EXPECT_EQ(r.recovery_state, "");
        EXPECT_TRUE(r.error_code.empty()) << r.error_code;
        EXPECT_EQ(message, "kept");
        ASSERT_TRUE(record(row.cid));
        EXPECT_EQ(record(row.cid)->submit_evidence, SubmitEvidence::RETURNED_ACCEPTED);
        EXPECT_EQ(s.service().clientOrderIdToOrderRef(row.cid), r.order_ref);
        const auto held = s.peer().closeReservations().findByClientOrderId(row.cid);
        ASSERT_TRUE(held);
        EXPECT_NE(held->state, ReservationState::RELEASED);
        EXPECT_NE(held->state, ReservationState::RECOVERY_REQUIRED);
        EXPECT_EQ(held->remaining_volume, 1);
        EXPECT_FALSE(s.peer().recoveryRequired());
        EXPECT_EQ(s.service().submissionGateRejectCode(nullptr, nullptr), 0);
        EXPECT_TRUE(log.contains(
            std::string("ReqOrderInsert result contradicts the broker's evidence; keeping "
                        "RETURNED_ACCEPTED: client_order_id=") +
            row.cid + ", order_ref=" + r.order_ref + ", ret=" + std::to_string(row.code) +
            ", call_evidence=" + row.callEvidence));

        gt::OrderSubmissionResult replay;
        EXPECT_EQ(send(OrderEntrySim::closeLong(row.cid, 1), &replay), 0);
        EXPECT_TRUE(replay.replayed);
        EXPECT_TRUE(replay.accepted);
        EXPECT_EQ(replay.order_ref, r.order_ref);
    }
    // One insert per id reached the front.
    EXPECT_TRUE(testutil::waitFor([&] { return s.watcher.insertReturns() >= 2; }));
    EXPECT_EQ(s.watcher.insertReturns(), 2u);
}

// The front's refusal came back before the call returned 0: the send is answered as handed
// over, but the record holds the refusal (the reservation went back with it, the reference stays
// known), and the resend answers the refusal with the broker's code and text.
TEST_F(SubmissionEvidence, ARefusalBeforeTheCallReturnsIsWhatTheResendAnswers) {
    const std::string cid = "44444444-4444-4444-8444-444444444403";
    s.site.sim->failNextResponse("ReqOrderInsert", 31, "资金不足");
    s.site.sim->answerBeforeReturn("ReqOrderInsert");
    gt::OrderSubmissionResult r;
    std::string message;
    EXPECT_EQ(send(OrderEntrySim::closeLong(cid, 1), &r, &message), 0);
    EXPECT_EQ(r.submit_evidence, "CALLING");
    ASSERT_TRUE(record(cid));
    EXPECT_EQ(record(cid)->submit_evidence, SubmitEvidence::RETURNED_NOT_ACCEPTED);
    EXPECT_EQ(record(cid)->refusal_code, "CTP_ERROR_31");
    EXPECT_EQ(record(cid)->refusal_message, "资金不足");
    const auto held = s.peer().closeReservations().findByClientOrderId(cid);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->state, ReservationState::RELEASED);
    EXPECT_EQ(s.service().clientOrderIdToOrderRef(cid), r.order_ref);
    EXPECT_FALSE(s.peer().recoveryRequired());

    gt::OrderSubmissionResult replay;
    EXPECT_EQ(send(OrderEntrySim::closeLong(cid, 1), &replay, &message), -3);
    EXPECT_TRUE(replay.replayed);
    EXPECT_FALSE(replay.accepted);
    EXPECT_EQ(replay.error_code, "CTP_ERROR_31");
    EXPECT_EQ(replay.submit_evidence, "RETURNED_NOT_ACCEPTED");
    EXPECT_EQ(message, "资金不足");
}

// A send whose outcome was unknown although the front took it: the recovery's order query lists
// it, so the record settles accepted and a resend replays the live order.
TEST_F(SubmissionEvidence, AnUnknownSendTheBrokerListsIsSettledAccepted) {
    const std::string cid = "44444444-4444-4444-8444-444444444404";
    s.site.sim->holdNextAnswers("ReqOrderInsert");  // no live return settles it first
    trader->arm(-4, 4, "CTP_API_EXCEPTION");
    gt::OrderSubmissionResult r;
    EXPECT_EQ(send(OrderEntrySim::order(cid), &r), -4);
    EXPECT_EQ(r.error_code, "ORDER_SUBMISSION_UNKNOWN");
    ASSERT_TRUE(testutil::waitFor([&] { return !s.peer().reconciliationPending(); },
                                  std::chrono::seconds(60)));
    EXPECT_EQ(record(cid)->submit_evidence, SubmitEvidence::RETURNED_ACCEPTED);
    ASSERT_TRUE(testutil::waitFor(
        [&] { return s.service().submissionGateRejectCode(nullptr, nullptr) == 0; }));

    gt::OrderSubmissionResult replay;
    EXPECT_EQ(send(OrderEntrySim::order(cid), &replay), 0);
    EXPECT_TRUE(replay.replayed);
    EXPECT_TRUE(replay.accepted);
    EXPECT_EQ(replay.order_ref, r.order_ref);
    s.site.sim->releaseHeld();
    EXPECT_TRUE(testutil::waitFor([&] { return s.watcher.insertReturns() >= 1; }));
    EXPECT_EQ(s.watcher.insertReturns(), 1u);
}

}  // namespace
