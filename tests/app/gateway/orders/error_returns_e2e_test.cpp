// Failed broker requests and rejected orders through the gateway's error handler: the
// bookkeeping each label undoes, the account-detail answer, the reconciliation and cut-off it
// ends, the refused login, the rejected close order's reservation, and the "error" event it
// publishes last.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commission_sim.h"
#include "log_capture.h"
#include "order_entry_sim.h"
#include "returns_sim.h"
#include "trade_makers.h"

namespace {

namespace pt = ports::trading;
namespace gt = gateway::types;
using Type = GatewayService::Event::Type;

// Builds the smallest failure the handler accepts: the label says which request failed and the id
// says which instance of it. Tests add order, action or exec details themselves. The id is signed
// because a failure may carry a negative one.
pt::ErrorUpdate failure(const std::string& label, std::int64_t requestId, int errorId = 90) {
    pt::ErrorUpdate u;
    u.context = label;
    u.request_id = requestId;
    u.error_id = errorId;
    u.error_msg = "查询失败";
    return u;
}

// A service without a session: the handler's bookkeeping and its events, nothing sent.
struct Bare {
    // The peer is built from the service and so must be declared after it.
    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer{service};

    // Taking the events also removes them from the queue, so a second call returns only what was
    // published since the first.
    std::vector<std::shared_ptr<gt::ErrorEvent>> errors() {
        return peer.takeQueuedEvents<gt::ErrorEvent>(Type::Error);
    }
};

// One update carries all three detail blocks at once, so a single event shows how each is
// translated. Ids that the gateway has no mapping for fall back to the raw order reference, or to
// an empty string for the exec order.
TEST(ErrorReturns, TheEventCarriesTheRequestAndItsDetails) {
    Bare b;
    b.peer.setLoginAccount("u1");
    auto update = failure("OrderInsert", -3, 22);
    pt::OrderErrorDetails order;
    order.order_ref = "  77";  // an order not entered through this gateway
    order.investor_id = "u1";
    order.instrument_id = "rb2610";
    order.direction = pt::Direction::SELL;
    order.offset = pt::Offset::CLOSE_YESTERDAY;
    order.hedge_flag = pt::HedgeFlag::HEDGE;
    order.limit_price = 3500;
    order.volume = 2;
    update.order_detail = order;
    pt::OrderActionErrorDetails action;
    action.order_ref = "12";
    action.order_sys_id = "   991";
    action.exchange_id = "SHFE";
    action.front_id = 3;
    action.session_id = 4;
    update.order_action_detail = action;
    pt::ExecOrderErrorDetails exec;
    exec.exec_order_ref = "5";
    exec.front_id = 8;
    exec.session_id = 9;  // not carried by a kind-0 record
    update.exec_order_detail = exec;
    b.peer.handleError(update);

    const auto events = b.errors();
    ASSERT_EQ(events.size(), 1u);
    const auto& e = *events[0];
    // The -3 has to become 0. Converted straight to an unsigned id it would wrap to a huge number
    // that looks like a real request.
    EXPECT_EQ(e.req_id, 0u);  // negative ids count as none
    EXPECT_EQ(e.account_id, "u1");
    EXPECT_EQ(e.error_id, 22);
    EXPECT_EQ(e.message, "查询失败");
    EXPECT_EQ(e.context, "OrderInsert");
    ASSERT_TRUE(e.has_order_detail);
    EXPECT_EQ(e.order_detail.client_order_id, "  77");  // the reference itself
    // The enums turn into the front's own character codes: SELL is '1', CLOSE_YESTERDAY is '4' and
    // HEDGE is '3'.
    EXPECT_EQ(e.order_detail.raw_direction, '1');
    EXPECT_EQ(e.order_detail.raw_offset, '4');
    EXPECT_EQ(e.order_detail.raw_hedge_flag, '3');
    EXPECT_DOUBLE_EQ(e.order_detail.price, 3500);
    ASSERT_TRUE(e.has_order_action_detail);
    EXPECT_EQ(e.order_action_detail.client_order_id, "12");  // no system id mapped: the reference
    EXPECT_EQ(e.order_action_detail.front_id, 3);
    ASSERT_TRUE(e.has_exec_order_detail);
    EXPECT_EQ(e.exec_order_detail.client_exec_order_id, "");  // not mapped
    EXPECT_EQ(e.exec_order_detail.front_id, 0);
    EXPECT_EQ(e.exec_order_detail.session_id, 0);

    // An order detail without a reference keeps its detail with an empty client order id.
    testutil::LogCapture logs;
    auto noRef = failure("ErrRtnOrderInsert", 0);
    // The order is reused from above with only its reference emptied. The update around it is new,
    // so the exec detail of the first one must not show up in its event.
    order.order_ref.clear();
    noRef.order_detail = order;
    b.peer.handleError(noRef);
    const auto second = b.errors();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(second[0]->has_order_detail);
    EXPECT_EQ(second[0]->order_detail.client_order_id, "");
    EXPECT_FALSE(second[0]->has_exec_order_detail);
    // Without a reference there is no order to mark as rejected, so no lifecycle line is written.
    // The capture began after the first update and covers only this one.
    EXPECT_FALSE(logs.contains("lifecycle=INSERT_REJECTED"));
}

// The handler forgets the user at once but does not release the session itself: it queues that as
// a task and still publishes the error. The login label is compared with its case, so "login" is
// an ordinary failure.
TEST(ErrorReturns, ARefusedLoginForgetsTheAccountAndPostsTheRelease) {
    Bare b;
    b.peer.setLoginUser("u9");
    testutil::LogCapture logs;
    b.peer.handleError(failure("Login", 3, 3));
    EXPECT_EQ(b.peer.loginUserId(), "");
    EXPECT_TRUE(logs.contains("GatewayService: TD Login failed; scheduling site session release"));
    EXPECT_EQ(b.peer.queuedControlTasks(), 1u);  // the release, for the control thread
    const auto events = b.errors();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->context, "Login");
    EXPECT_EQ(events[0]->req_id, 3u);

    b.peer.setLoginUser("u9");
    b.peer.handleError(failure("login", 3, 3));  // not the login's label
    EXPECT_EQ(b.peer.loginUserId(), "u9");
    // Still the one task from the first failure; the lower-case label added none.
    EXPECT_EQ(b.peer.queuedControlTasks(), 1u);
}

// Label and id must both match. The task's order query has id 11, so QryOrder with 99 and QryTrade
// with 11 leave the reconciliation running, and only QryOrder with 11 fails it. Otherwise a stray
// query of a client could abort a recovery it has no part in.
TEST(ErrorReturns, AFactQueryFailureFailsOnlyItsOwnReconciliation) {
    Bare b;
    b.peer.startFactTask(1, 11, 12, 13);
    b.peer.handleError(failure("QryOrder", 99));  // another order query
    EXPECT_TRUE(b.peer.reconciliationPending());
    EXPECT_EQ(b.peer.reconciliationError(), "");
    b.peer.handleError(failure("QryTrade", 11));  // the order query's id, another label
    EXPECT_TRUE(b.peer.reconciliationPending());
    b.peer.handleError(failure("QryOrder", 11));
    EXPECT_EQ(b.peer.reconciliationError(), "QRY_ORDER_FAILED");
    // The failed reconciliation leaves recovery marked as required, as the order facts it was to
    // establish never arrived.
    EXPECT_TRUE(b.peer.recoveryRequired());
    EXPECT_EQ(b.errors().size(), 3u);  // every failure is published
}

// Which failure ends which commission lookup: only the failed query's own.
TEST(ErrorReturns, CommissionLabelsClearOnlyTheirOwnLookup) {
    struct Case {
        const char* name;
        // Stage 1 means the instrument query is in flight, stage 2 the rate query.
        int stage;
        int storedId;
        const char* label;
        // Despite its name this is the request id of the failure, not its error code: it is passed
        // as the second argument of failure(), and the code stays at the default 90.
        std::int64_t errorId;
        bool cleared;
    };
    // A label of the wrong stage clears nothing even with the right id. In stage 2 a stored id of
    // 0 means the query went out before its id was noted, so a rate failure with id 10 is accepted
    // there, while against a stored 9 the same 10 is ignored.
    const Case cases[] = {
        {"instrument query, its id", 1, 7, "QryInstrument", 7, true},
        {"instrument query, another id", 1, 7, "QryInstrument", 8, false},
        {"instrument query, a rate label", 1, 7, "QryInstrumentCommissionRate", 7, false},
        {"rate query, its id", 2, 9, "QryInstrumentCommissionRate", 9, true},
        {"option rate query, its id", 2, 9, "QryOptionInstrCommRate", 9, true},
        {"rate query, another id", 2, 9, "QryInstrumentCommissionRate", 10, false},
        {"rate query before its id", 2, 0, "QryOptionInstrCommRate", 10, true},
        {"rate query, an instrument failure", 2, 9, "QryInstrument", 9, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bare b;
        auto& state = b.peer.commission();
        {
            // The inner block drops the lock before handleError runs, since the handler has to
            // change this same state and a std::mutex cannot be locked twice by one thread.
            std::lock_guard<std::mutex> lock(state.commissionMutex);
            state.commissionQueryActive = true;
            state.commissionQueryStage = c.stage;
            state.commissionQueryInstrument = "rb2610";
            state.commissionQueryRequestId = c.storedId;
            state.pendingCommissionInstruments.insert("rb2610");
            // Only stage 1 registers its id in this set. For the rate rows the set starts out
            // empty, so the emptiness check at the end says something only about the instrument
            // row.
            if (c.stage == 1) state.commissionInstrumentQueryIds.insert(c.storedId);
        }
        testutil::LogCapture logs;
        b.peer.handleError(failure(c.label, c.errorId));
        std::lock_guard<std::mutex> lock(state.commissionMutex);
        // The active flag, the pending set and the log line are all compared with the same
        // expectation, so a row that must not clear also proves that nothing was dropped or
        // logged.
        EXPECT_EQ(!state.commissionQueryActive, c.cleared);
        EXPECT_EQ(state.pendingCommissionInstruments.count("rb2610") == 0, c.cleared);
        EXPECT_EQ(logs.contains("GatewayService: commission helper query failed and was cleared, "
                                "context=" + std::string(c.label) + ", instrument=rb2610"),
                  c.cleared);
        if (c.cleared) {
            EXPECT_TRUE(state.commissionInstrumentQueryIds.empty());
        }
    }
    // Nothing in flight: only the event.
    Bare idle;
    testutil::LogCapture logs;
    idle.peer.handleError(failure("QryInstrumentCommissionRate", 4));
    EXPECT_FALSE(logs.contains("commission helper query failed"));
    EXPECT_EQ(idle.errors().size(), 1u);
}

TEST(ErrorReturns, AFailedInstrumentQueryAtTheFrontEndsTheLookupAndTheCatalogue) {
    commtest::CommissionSim s(false, true);
    ASSERT_TRUE(s.loggedIn);
    // Connects the adapter's errors to the handler, so the failure travels the whole way from the
    // front. The lambda refers to the local s and is therefore taken off again at the end of the
    // test.
    s.session->callbacks->setRawErrorCallback(
        [&](const pt::ErrorUpdate& u) { s.peer.handleError(u); });
    s.sim->failNextResponse("ReqQryInstrument", 16, "合约不存在");
    ASSERT_EQ(s.peer.enqueueCommissionRateQuery("rb2610"), 0);
    ASSERT_TRUE(s.drainAndSettle());
    EXPECT_FALSE(s.pending("rb2610"));
    // Each take empties the queue, so the events of every poll are gathered in one vector. Without
    // that, an error taken in one round would be lost to the checks below.
    auto errors = s.peer.takeQueuedEvents<gt::ErrorEvent>(Type::Error);
    ASSERT_TRUE(testutil::waitFor([&] {
        for (auto& e : s.peer.takeQueuedEvents<gt::ErrorEvent>(Type::Error)) errors.push_back(e);
        return !errors.empty();
    }));
    EXPECT_EQ(errors[0]->context, "QryInstrument");
    EXPECT_EQ(errors[0]->error_id, 16);
    EXPECT_GT(errors[0]->req_id, 0u);

    // A catalogue query's failure drops what its rows collected.
    s.peer.setCatalogRequestId(31);
    s.peer.addCatalogItem("rb2610");
    s.peer.handleError(failure("QryInstrument", 30));
    EXPECT_EQ(s.peer.catalogItemCount(), 1u);
    s.peer.handleError(failure("QryInstrument", 31));
    EXPECT_EQ(s.peer.catalogRequestId(), 0);
    EXPECT_EQ(s.peer.catalogItemCount(), 0u);
    s.session->callbacks->setRawErrorCallback(nullptr);
}

// Runs against the simulated front with a logged-in session. The callback first calls the handler
// and then pushes into failures, so once waitForCount returns, the handler has finished with that
// failure and its events can be taken without further waiting.
class ReturnsErrors : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(s.ready());
        s.sim.adapter->setRawErrorCallback([this](const pt::ErrorUpdate& u) {
            s.peer.handleError(u);
            failures.push(u);
        });
    }
    void TearDown() override {
        // The adapter may be missing when SetUp stopped early. The callback captures this fixture,
        // so it has to go before the members are destroyed.
        if (s.sim.adapter) s.sim.adapter->setRawErrorCallback(nullptr);
    }
    // Completes one position query with its details and then discards the events it caused. Later
    // takes in the test see only what the test itself provoked.
    void settleBook() {
        ASSERT_EQ(s.service.queryPositions(gt::QueryPositionsRequest{}), 0);
        ASSERT_TRUE(rettest::ReturnsSim::waitLast(s.positions, 0));
        ASSERT_TRUE(rettest::ReturnsSim::waitLast(s.details, 0));
        s.take<gt::PositionSnapshot>(Type::Position);
        s.take<gt::PositionDetailStatusEvent>(Type::PositionDetail);
    }

    rettest::ReturnsSim s;
    adaptersim::Inbox<pt::ErrorUpdate> failures;
};

// A failed account-detail query is answered in its own event type, with the requester's id, the
// error and is_last set, so the requester is not left waiting. No general error is published on
// top of it.
TEST_F(ReturnsErrors, AFailedAccountDetailAnswersItsRequesterOnly) {
    s.sim.sim->failNextResponse("ReqQryTradingAccount", 31, "资金查询失败");
    ASSERT_EQ(s.service.queryAccountDetail("acct-7"), 0);
    ASSERT_TRUE(failures.waitForCount(1));
    const auto details = s.take<gt::AccountDetailEvent>(Type::AccountDetail);
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0]->req_id, "acct-7");
    EXPECT_EQ(details[0]->error_id, 31);
    EXPECT_EQ(details[0]->error_msg, "资金查询失败");
    EXPECT_TRUE(details[0]->is_last);
    EXPECT_TRUE(s.take<gt::ErrorEvent>(Type::Error).empty());
    // The requester's entry must be gone, or the next failure of a plain account query could be
    // taken for an answer to it. Both use the same request at the front.
    EXPECT_TRUE(s.peer.accountDetailRequesters().empty());

    // The same failure of a plain account query is an "error".
    s.sim.sim->failNextResponse("ReqQryTradingAccount", 31, "资金查询失败");
    ASSERT_EQ(s.service.queryAccount(gt::QueryAccountRequest{}), 0);
    // The inbox count is cumulative, so the second failure is awaited as 2.
    ASSERT_TRUE(failures.waitForCount(2));
    const auto errors = s.take<gt::ErrorEvent>(Type::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->context, "QryTradingAccount");
    EXPECT_TRUE(s.take<gt::AccountDetailEvent>(Type::AccountDetail).empty());
}

TEST_F(ReturnsErrors, APositionFailureDisarmsOnlyAMatchingCutoff) {
    // Sets both fields under the mutex and releases it on return, before the handler is called.
    auto arm = [&](std::uint64_t queryId) {
        auto& t = s.peer.tradeReturns();
        std::lock_guard<std::mutex> lock(t.positionCutoffMutex);
        t.positionCutoffActive = true;
        t.positionCutoffQueryId = queryId;
    };
    // A cut-off armed for query 5 survives the failure of 6 and ends with that of 5. Ending it for
    // a stranger would release parked fills while the awaited position answer is still on its way.
    arm(5);
    s.peer.handleError(failure("QryInvestorPosition", 6));
    EXPECT_TRUE(s.peer.positionCutoffActive());
    EXPECT_EQ(s.peer.positionCutoffQueryId(), 5u);
    s.peer.handleError(failure("QryInvestorPosition", 5));
    EXPECT_FALSE(s.peer.positionCutoffActive());
    arm(0);  // armed before its query had an id
    s.peer.handleError(failure("QryInvestorPosition", 8));
    EXPECT_FALSE(s.peer.positionCutoffActive());
    arm(5);
    s.peer.handleError(failure("QryInvestorPositionDetail", 5));  // another label
    EXPECT_TRUE(s.peer.positionCutoffActive());
}

// A position answer held at the front, then failed: a fill of another session during the hold
// goes out at once as pending, then the error, then the fill again with its split.
TEST_F(ReturnsErrors, AHeldThenFailedPositionAnswerReplaysTheParkedFill) {
    // Brings the book to a known state first, 8 long, which the final count of 7 relies on.
    settleBook();
    auto other = s.otherSession();
    s.peer.setSubmissionRecoveryRequired(true);  // the position query arms the cut-off
    // Both the failure and the hold apply to the next position request, so they have to be in
    // place before the query is sent.
    s.sim.sim->failNextResponse("ReqQryInvestorPosition", 90, "持仓查询失败");
    s.sim.sim->holdNextAnswers("ReqQryInvestorPosition");
    ASSERT_EQ(s.service.queryPositions(gt::QueryPositionsRequest{}), 0);
    ASSERT_TRUE(s.peer.positionCutoffActive());
    // Remembered now, because the cut-off is gone by the time the error event is compared with
    // this id.
    const std::uint64_t armed = s.peer.positionCutoffQueryId();
    ASSERT_NE(armed, 0u);

    auto close = adaptersim::limitOrder("o-1", 3400, pt::Direction::SELL);
    close.offset = pt::Offset::CLOSE;
    ASSERT_EQ(other->submitOrder(close, nullptr).submit_code, 0);
    ASSERT_TRUE(s.trades.waitForCount(1));
    EXPECT_EQ(s.peer.parkedCutoffTrades(), 1u);
    // Released only once the fill is parked. Had the failure come first, there would have been no
    // cut-off left to park the fill and nothing to replay.
    s.sim.sim->releaseHeld();
    ASSERT_TRUE(failures.waitForCount(1));
    EXPECT_FALSE(s.peer.positionCutoffActive());
    EXPECT_EQ(s.peer.parkedCutoffTrades(), 0u);

    std::vector<Type> order;
    // Reads the event types without removing the events, which are taken further down. Other types
    // are skipped, since only the order of fills and error matters here.
    for (const Type t : s.peer.queuedEventTypes()) {
        if (t == Type::TradeUpdate || t == Type::Error) order.push_back(t);
    }
    EXPECT_EQ(order, (std::vector<Type>{Type::TradeUpdate, Type::Error, Type::TradeUpdate}));
    const auto trades = s.take<gt::TradeUpdateEvent>(Type::TradeUpdate);
    ASSERT_EQ(trades.size(), 2u);
    EXPECT_EQ(trades[0]->inferred_offset, "PENDING_POSITION_CUTOFF");
    // The same trade id shows that this is one fill published twice and not two fills; a consumer
    // has to replace the pending one rather than add to it.
    EXPECT_EQ(trades[1]->trade_id, trades[0]->trade_id);
    EXPECT_TRUE(trades[1]->close_split_available);
    // One lot was closed, so the today and yesterday parts must add up to 1, whichever of them it
    // came from.
    EXPECT_EQ(trades[1]->close_today_volume + trades[1]->close_yesterday_volume, 1);
    EXPECT_EQ(trades[1]->long_position, 7);  // on the book the failed query left: 8 before
    const auto errors = s.take<gt::ErrorEvent>(Type::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->context, "QryInvestorPosition");
    EXPECT_EQ(errors[0]->req_id, armed);
}

// A close refused at the front: the error names the gateway's order, the shadow comparison
// learns REJECTED and the reservation goes back.
TEST(ErrorReturnsOrderEntry, ARefusedCloseReleasesItsReservation) {
    oetest::OrderEntrySim s(oetest::enforce);
    ASSERT_TRUE(s.ready());
    testutil::LogCapture logs;
    const std::string id = oetest::clientOrderId(41);
    gt::OrderSubmissionResult result;
    // Off the price grid: the front refuses the insert.
    ASSERT_EQ(s.service().sendOrder(oetest::OrderEntrySim::closeLong(id, 2, pt::Offset::CLOSE,
                                                                     3700.5),
                                    nullptr, nullptr, &result),
              0)
        << result.error_code;
    // The refusal arrives after sendOrder has already returned 0, so the test has to wait for it.
    // It may come under either label, and one of them is enough.
    ASSERT_TRUE(testutil::waitFor([&] {
        for (const auto& e : s.site.errorsCopy()) {
            if (e.context == "OrderInsert" || e.context == "ErrRtnOrderInsert") return true;
        }
        return false;
    }));
    bool named = false;
    for (const auto& e : s.site.errorsCopy()) {
        if (e.has_order_detail && e.order_detail.client_order_id == id) named = true;
    }
    EXPECT_TRUE(named);
    // Releasing does not delete the reservation: it can still be found by the client order id,
    // with its state changed to RELEASED.
    const auto reservation = s.peer().closeReservations().findByClientOrderId(id);
    ASSERT_TRUE(reservation.has_value());
    EXPECT_EQ(reservation->state, close_freeze::ReservationState::RELEASED);
    // The expected text stops at "error_id=", so the test does not depend on the code the front
    // picks.
    EXPECT_TRUE(logs.contains("[CloseFreezeShadow] lifecycle=INSERT_REJECTED client_order_id=" +
                              id + " reservation_id=" + reservation->reservation_id +
                              " state=RELEASED error_id="));
    // The shadow comparison keeps its own record of the order and has to learn the refusal as
    // well, or its entry would go on without a result from the front.
    const auto shadow = s.peer().shadowComparison(id);
    ASSERT_TRUE(shadow.has_value());
    EXPECT_EQ(shadow->ctp_result, "REJECTED");
}

}  // namespace
