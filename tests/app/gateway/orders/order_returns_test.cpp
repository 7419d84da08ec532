// Order and exercise-order returns at the gateway: broker reports in, the queued client events,
// the order maps, the submission registry, the shadow comparison and the order activity book
// out. The service is not started, so every event stays on its queue for the test to take.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gateway/gateway_service.h"
#include "gateway/types_orders.h"
#include "gateway_test_peer.h"
#include "log_capture.h"
#include "orders/submission_registry.h"
#include "positions/position_book_state.h"

namespace {

namespace cf = close_freeze;
namespace gt = gateway::types;
namespace pt = ports::trading;
using Type = GatewayService::Event::Type;

// The trading day shared by the recorded send, the submission record and the reports; an order is
// looked up under its day, so all three have to agree.
constexpr const char* kDay = "20260105";
constexpr const char* kClient = "6f1c2a10-8a4b-4c3e-9d2f-0a1b2c3d4e5f";

// Builds a live return of the order that SetUp records: reference 101, front 1, session 7. A test
// that changes one of those three describes a different order. submitStatus is the raw integer of
// the report; 3 reaches the event as ACCEPTED. The terminal flag is not derived from the status
// text, so a test that depends on it sets it.
pt::OrderUpdate report(const std::string& status, int submitStatus) {
    pt::OrderUpdate r;
    r.instrument_id = "rb2610";
    r.exchange_id = "SHFE";
    r.order_ref = "101";
    r.direction = pt::Direction::BUY;
    r.offset = pt::Offset::OPEN;
    r.hedge_flag = pt::HedgeFlag::SPECULATION;
    r.limit_price = 3500.0;
    r.volume_total_original = 5;
    r.volume_total = 5;
    r.status = status;
    r.submit_status = submitStatus;
    r.insert_date = kDay;
    r.insert_time = "09:01:02";
    r.trading_day = kDay;
    r.front_id = 1;
    r.session_id = 7;
    return r;
}

// Plays reports into the gateway on the test's own thread: SetUp makes a site and account current
// and records one sent order, the helpers feed a report and collect what it queued, and the tests
// then read the maps, registry and books through the peer. The log capture is declared before the
// service, so it exists while the service is built and until it is destroyed; the peer needs the
// service and follows it.
class OrderReturns : public ::testing::Test {
  protected:
    void SetUp() override {
        peer.setSite("sim", "Sim", GatewayService::SiteSessionState::Active);
        peer.setProvider("ctp", "sess-1");
        peer.setAccount("u1", "u1");
        // The gateway sent order reference 101 of front 1, session 7 under kClient.
        peer.orderIdentities().recordSentOrder(kClient, "101", 1, 7, kDay);
    }

    // Empties the order event queue, so a second call returns just what was queued since the
    // first.
    std::vector<std::shared_ptr<gt::OrderUpdateEvent>> orderEvents() {
        return peer.takeQueuedEvents<gt::OrderUpdateEvent>(Type::OrderUpdate);
    }
    // Handles one report and expects exactly one event from it. Events left over from an earlier
    // direct handleOrderRtn would spoil the count, so those have to be taken first. The check does
    // not stop the test, and an empty queue yields a default event, so a caller can dereference
    // the result without a null check.
    std::shared_ptr<gt::OrderUpdateEvent> only(const pt::OrderUpdate& r) {
        peer.handleOrderRtn(r);
        auto events = orderEvents();
        EXPECT_EQ(events.size(), 1u);
        return events.empty() ? std::make_shared<gt::OrderUpdateEvent>() : events.front();
    }

    // A submission of kClient in the current registry, left CALLING (or moved to `evidence`).
    std::shared_ptr<cf::SubmissionRegistry> submitted(
        std::optional<cf::SubmitEvidence> evidence = std::nullopt) {
        // Site, account and day must be those of identity() and of SetUp, because the return
        // handler has to arrive at this same registry for its verdict to be visible here.
        auto registry = service.submissionRegistryForCurrentSession("sim", "u1", kDay);
        EXPECT_TRUE(registry);
        cf::DurableSubmissionContext context;
        context.activity_lifecycle = "SUBMITTING";
        // Reference 101, front 1 and session 7 are the ones report() carries, which ties the later
        // return to this record.
        const auto begun = registry->beginCalling(identity(), "hash", std::string("client:") + kClient,
                                                  "", "MANUAL", "101", 1, 7, {}, context);
        EXPECT_EQ(begun.status, cf::SubmissionResultStatus::COMMITTED);
        if (evidence) registry->transition(identity(), *evidence, "101", 1, 7);
        return registry;
    }
    static cf::SubmissionIdentity identity() { return {"sim", "u1", kDay, kClient}; }
    // A missing record reads as NOT_ATTEMPTED. No test here expects that value, so a lost record
    // fails the comparison instead of passing unnoticed.
    cf::SubmitEvidence evidenceNow(cf::SubmissionRegistry& registry) {
        const auto record = registry.find(identity());
        return record ? record->submit_evidence : cf::SubmitEvidence::NOT_ATTEMPTED;
    }

    testutil::LogCapture logs;
    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer{service};
};

// The same text gives two statuses depending on the flag: SUBMITTED stays SUBMITTED while the
// order works and becomes SUBMITTED_NOT_QUEUEING once it is terminal. A text the gateway does not
// know becomes UNKNOWN and still produces an event.
TEST_F(OrderReturns, StatusTextWithTheTerminalFlag) {
    struct Case {
        const char* text;
        bool terminal;
        pt::OrderStatus status;
        bool ended;
    };
    const Case cases[] = {
        {"SUBMITTED", false, pt::OrderStatus::SUBMITTED, false},
        {"SUBMITTED", true, pt::OrderStatus::SUBMITTED_NOT_QUEUEING, true},
        {"PART_FILLED", false, pt::OrderStatus::PART_FILLED, false},
        {"PART_FILLED", true, pt::OrderStatus::PART_FILLED_NOT_QUEUEING, true},
        {"FILLED", true, pt::OrderStatus::FILLED, true},
        {"CANCELED", true, pt::OrderStatus::CANCELED, true},
        {"TOUCHED", false, pt::OrderStatus::TOUCHED, false},
        {"odd", false, pt::OrderStatus::UNKNOWN, false},
    };
    int ref = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.terminal ? " terminal" : ""));
        auto r = report(c.text, 3);
        r.order_ref = std::to_string(++ref);  // each an order of its own: none is behind another
        r.is_terminal = c.terminal;
        const auto e = only(r);
        EXPECT_EQ(e->order_status, c.status);
        EXPECT_EQ(e->order_terminal, c.ended);
    }
}

TEST_F(OrderReturns, LiveReportFillsTheEventAndTheOrderMaps) {
    auto r = report("PART_FILLED", 3);
    // The leading blanks are deliberate input: the event has to carry them unchanged, while the
    // order map has to find the order without them.
    r.order_sys_id = "  812";
    r.volume_traded = 2;
    r.volume_total = 3;
    r.status_msg = "部分成交";
    const auto e = only(r);
    EXPECT_EQ(e->provider_id, "ctp");
    EXPECT_EQ(e->provider_session_id, "sess-1");
    EXPECT_EQ(e->account_id, "u1");
    EXPECT_EQ(e->client_order_id, kClient);
    EXPECT_EQ(e->instrument_id, "rb2610");
    EXPECT_EQ(e->order_sys_id, "  812");
    EXPECT_EQ(e->volume_traded, 2);
    EXPECT_EQ(e->volume_remaining, 3);
    EXPECT_EQ(e->order_submit_status, pt::OrderSubmitStatus::ACCEPTED);
    EXPECT_EQ(e->status_msg, "部分成交");
    EXPECT_EQ(e->order_lifecycle, "ACTIVE");
    EXPECT_EQ(e->trading_day, kDay);
    // A live return belongs to no query and carries generation 0; rows of a query carry the id of
    // that query.
    EXPECT_EQ(e->query_generation, 0u);
    EXPECT_FALSE(e->is_query_response);

    GatewayService::OrderRouteInfo route;
    ASSERT_TRUE(peer.orderIdentities().routeForClientOrderId(kClient, &route));
    EXPECT_EQ(route.front_id, 1);
    EXPECT_EQ(route.session_id, 7);
    // Blanks are ignored on both parts of the key: the report came with "SHFE" and "  812", the
    // lookup asks for "SHFE " and "812", and both name one order.
    EXPECT_EQ(service.orderSysIdToClientOrderId("SHFE ", "812"), kClient);
    EXPECT_EQ(peer.orderActivityBook().snapshot().size(), 1u);
}

// Front 3 and session 99 match no recorded send, so there is no client id to find. The reference
// itself, blanks included, takes its place in the event, the system id map and the route, which is
// why the lookups below use "  42" and not "42".
TEST_F(OrderReturns, AnOrderOfAnotherTerminalIsKnownByItsReference) {
    auto r = report("SUBMITTED", 3);
    r.order_ref = "  42";
    r.front_id = 3;
    r.session_id = 99;
    r.order_sys_id = "900";
    const auto e = only(r);
    EXPECT_EQ(e->client_order_id, "  42");
    EXPECT_EQ(service.orderSysIdToClientOrderId("SHFE", "900"), "  42");
    GatewayService::OrderRouteInfo route;
    ASSERT_TRUE(peer.orderIdentities().routeForClientOrderId("  42", &route));
    EXPECT_EQ(route.front_id, 3);
}

// Which reports settle a record that is still CALLING. With submit status 0 a system id is not
// enough while the order rests; the fill together with the id proves acceptance. With 3, resting
// or cancelled is proof, but NOT_TOUCHED is not. With 4 the refusal counts when the status is
// CANCELED; an unknown status leaves the record as it was.
TEST_F(OrderReturns, VerdictsMoveTheSubmissionRecord) {
    struct Case {
        const char* name;
        const char* status;
        int submit;
        const char* sysId;
        cf::SubmitEvidence expected;
    };
    const Case cases[] = {
        {"submitted with sys id, filled", "FILLED", 0, "812", cf::SubmitEvidence::RETURNED_ACCEPTED},
        {"submitted with sys id, resting", "SUBMITTED", 0, "812", cf::SubmitEvidence::CALLING},
        {"submitted without sys id, filled", "FILLED", 0, "", cf::SubmitEvidence::CALLING},
        {"accepted, resting", "SUBMITTED", 3, "812", cf::SubmitEvidence::RETURNED_ACCEPTED},
        {"accepted, cancelled", "CANCELED", 3, "812", cf::SubmitEvidence::RETURNED_ACCEPTED},
        {"accepted, not touched", "NOT_TOUCHED", 3, "812", cf::SubmitEvidence::CALLING},
        {"insert rejected", "CANCELED", 4, "", cf::SubmitEvidence::RETURNED_NOT_ACCEPTED},
        {"insert rejected, status unknown", "odd", 4, "", cf::SubmitEvidence::CALLING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases use one identity, so the registries are emptied before submitted() begins a
        // new record; otherwise a case would meet the record its predecessor had already moved.
        // The registry pointer is fetched after the reset for the same reason.
        peer.resetSessionRegistries();
        peer.forgetLatestOrderReports();  // each case is the order's first return
        auto registry = submitted();
        auto r = report(c.status, c.submit);
        r.order_sys_id = c.sysId;
        only(r);
        EXPECT_EQ(evidenceNow(*registry), c.expected);
    }
    // Neither a verdict nor a report that proves nothing may demand recovery.
    EXPECT_FALSE(peer.recoveryRequired());
}

TEST_F(OrderReturns, ARejectedInsertIsRecordedRejectedInTheShadowComparison) {
    GatewayService::ShadowOrderComparison comparison;
    // The comparison is filed under the client id before the return arrives, since the return
    // updates an existing entry found by that id.
    comparison.client_order_id = kClient;
    comparison.submission_recorded = true;
    service.fileShadowOrderComparison(comparison);
    auto registry = submitted();

    only(report("CANCELED", 4));
    EXPECT_EQ(evidenceNow(*registry), cf::SubmitEvidence::RETURNED_NOT_ACCEPTED);
    auto& book = peer.positionBook();
    std::lock_guard<std::mutex> lock(book.shadowComparisonsMutex);
    EXPECT_EQ(book.shadowComparisons.at(kClient).ctp_result, "REJECTED");
}

// UNKNOWN may still move to either outcome, so an accepting report is an ordinary transition: no
// recovery, no reconciliation, no control task and no error logged by the gateway.
TEST_F(OrderReturns, AnUncertainSendIsSettledByTheBrokersReportWithoutABarrier) {
    auto registry = submitted(cf::SubmitEvidence::UNKNOWN);
    auto r = report("SUBMITTED", 3);
    r.order_sys_id = "812";
    only(r);
    EXPECT_EQ(evidenceNow(*registry), cf::SubmitEvidence::RETURNED_ACCEPTED);
    EXPECT_FALSE(peer.recoveryRequired());
    EXPECT_FALSE(peer.reconciliationPending());
    EXPECT_EQ(peer.queuedControlTasks(), 0u);
    EXPECT_EQ(
        logs.count(testutil::atLevel(LogLevel::ERROR) && testutil::fromSource("gateway_service")),
        0u)
        << logs.all();
}

// The record already says the broker refused the order, and the report now says it was accepted.
// That contradiction cannot be stored as a normal transition, so the gateway asks for recovery and
// queues one control task, which stays countable because nothing runs the queue.
TEST_F(OrderReturns, ConflictingEvidenceRequiresRecoveryAndPostsTheBarrier) {
    auto registry = submitted(cf::SubmitEvidence::RETURNED_NOT_ACCEPTED);
    auto r = report("SUBMITTED", 3);
    r.order_sys_id = "812";
    only(r);
    EXPECT_TRUE(peer.recoveryRequired());
    EXPECT_EQ(peer.queuedControlTasks(), 1u);
    EXPECT_TRUE(logs.contains("Failed to persist recovered order evidence: client_order_id=" +
                              std::string(kClient)));
}

// A cancel the broker answered (a live return of the order with the cancel submitted) is not
// lost, whatever a later login's answer shows of the still working order; one it never answered
// is told lost once by that answer.
TEST_F(OrderReturns, ACancelTheBrokerAnsweredIsNeverToldLost) {
    // Compared whole with the event's status text, so a change of wording in the gateway has to be
    // made here too, or the "never answered" case counts no notice.
    constexpr const char* kLostText = "撤单未送达交易服务，委托仍有效，可重新撤单";
    struct Case {
        const char* name;
        bool answered;
        int notices;
    };
    const Case cases[] = {{"answered", true, 0}, {"never answered", false, 1}};
    std::uint64_t query = 60;
    int ref = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto working = report("SUBMITTED", 3);
        working.order_ref = std::to_string(++ref);
        working.order_sys_id = std::to_string(ref);
        only(working);
        // The cancel as the gateway notes it before its broker call.
        gateway_detail::BrokerOrderNames names;
        names.tradingDay = kDay;
        names.exchangeId = "SHFE";
        names.frontId = 1;
        names.sessionId = 7;
        names.ref = working.order_ref;
        // Noted under the login epoch current at this point. The login simulated below then makes
        // it a cancel from an earlier session, the kind a query answer can declare lost.
        peer.unansweredCancels().noteSent({names, "", peer.traderLoginEpoch(), 0});
        if (c.answered) {
            auto taken = working;
            // The order itself still reads SUBMITTED; the submit status alone shows that the
            // broker took the cancel.
            taken.submit_status = static_cast<int>(pt::OrderSubmitStatus::CANCEL_SUBMITTED);
            only(taken);
        }
        peer.nextTraderLogin();
        // The query must be active before its row arrives, and the row must carry the same id, or
        // it would be dropped as stale and no notice could appear in either case.
        peer.orderActivityBook().beginQuery(++query);
        auto row = working;
        row.from_query = true;
        row.request_id = query;
        row.is_last = true;
        // Handled directly and not through only(), because the number of events is not the point
        // here; the loop below counts those that carry the notice.
        peer.handleOrderRtn(row);
        int notices = 0;
        for (const auto& e : orderEvents()) {
            if (e->status_msg == kLostText) ++notices;
        }
        EXPECT_EQ(notices, c.notices);
    }
}

// Query 40 is active, so rows with id 0 (no query) and 39 (an earlier one) must leave no trace: no
// event, no activity, no map entry. Both are marked last, yet query 40 has to stay open, or its
// own rows would be refused afterwards.
TEST_F(OrderReturns, AStaleQueryRowChangesNothingEvenTheLastOne) {
    peer.orderActivityBook().beginQuery(40);
    for (const std::uint64_t id : {0ull, 39ull}) {
        auto r = report("SUBMITTED", 3);
        r.from_query = true;
        r.is_last = true;
        r.request_id = id;
        r.order_sys_id = "812";
        // A front other than the recorded 1 makes a wrongly applied row visible: it would either
        // overwrite the route or file the order under its reference, and the last checks of this
        // test look for both.
        r.front_id = 4;
        peer.handleOrderRtn(r);
    }
    EXPECT_TRUE(orderEvents().empty());
    EXPECT_TRUE(peer.orderActivityBook().snapshot().empty());
    EXPECT_TRUE(peer.orderActivityBook().isActiveQuery(40));
    EXPECT_EQ(service.orderSysIdToClientOrderId("SHFE", "812"), "");
    GatewayService::OrderRouteInfo route;
    ASSERT_TRUE(peer.orderIdentities().routeForClientOrderId(kClient, &route));
    EXPECT_EQ(route.front_id, 1);  // as the send recorded it
    EXPECT_FALSE(peer.orderIdentities().routeForClientOrderId("101", nullptr));
}

// A row that contradicts the known order cannot be applied to the activity book, but it also marks
// the end of the answer. The event must still go out with is_last, and the query must close, or
// whoever waits for the end of query 41 would never see it. The empty lifecycle shows that no
// activity was matched.
TEST_F(OrderReturns, ALastQueryRowNotAppliedStillCompletesTheQueryAndIsSent) {
    only(report("SUBMITTED", 3));  // the live order: BUY
    peer.orderActivityBook().beginQuery(41);
    auto r = report("SUBMITTED", 3);
    r.direction = pt::Direction::SELL;  // the same identity with other fields: no unique activity
    r.from_query = true;
    r.is_last = true;
    r.request_id = 41;
    const auto e = only(r);
    EXPECT_TRUE(e->is_last);
    EXPECT_TRUE(e->is_query_response);
    EXPECT_EQ(e->query_generation, 41u);
    EXPECT_EQ(e->order_lifecycle, "");
    EXPECT_FALSE(peer.orderActivityBook().isActiveQuery(41));
    EXPECT_TRUE(logs.contains("Ignoring query order without a unique stable activity: client_order_id=" +
                              std::string(kClient) + ", exchange=SHFE, order_sys_id=[], order_ref=[101]"));
}

TEST_F(OrderReturns, AnUnexplainedRowOfTheFactQueryFailsTheReconciliation) {
    only(report("SUBMITTED", 3));
    // The fact task is given query 41, the id the row below carries. That link turns the mismatch
    // of the previous test into a failed reconciliation with a named reason.
    peer.startFactTask(5, 41, 0, 0);
    peer.orderActivityBook().beginQuery(41);
    auto r = report("SUBMITTED", 3);
    r.direction = pt::Direction::SELL;
    r.from_query = true;
    r.request_id = 41;
    only(r);
    EXPECT_EQ(peer.reconciliationError(), "UNEXPLAINED_QUERY_ORDER_IDENTITY");
    EXPECT_TRUE(peer.recoveryRequired());
}

// Without an instrument the order cannot be booked, yet the rest of the report is still used: the
// submission becomes accepted and the system id leads to the client id. The activity book alone
// stays empty.
TEST_F(OrderReturns, AnEmptyInstrumentIsSentButNeverReachesTheBooks) {
    auto registry = submitted();
    auto r = report("SUBMITTED", 3);
    r.instrument_id = "";
    r.order_sys_id = "812";
    const auto e = only(r);
    EXPECT_EQ(e->instrument_id, "");
    EXPECT_EQ(e->order_lifecycle, "");
    EXPECT_EQ(evidenceNow(*registry), cf::SubmitEvidence::RETURNED_ACCEPTED);
    EXPECT_EQ(service.orderSysIdToClientOrderId("SHFE", "812"), kClient);
    EXPECT_TRUE(peer.orderActivityBook().snapshot().empty());
}

TEST_F(OrderReturns, InsertDateFallsBackToTheReportsTradingDayAndTextsAreCut) {
    auto r = report("SUBMITTED", 3);
    r.insert_date = "";
    // Deliberately a day other than kDay, so the event shows that the insert date came from the
    // report and not from the session's day.
    r.trading_day = "20260106";
    r.order_ref = "1234567890123456";
    r.exchange_id = "SHFE-LONGER";
    r.order_sys_id = std::string(25, '9');
    r.insert_time = "09:01:02.500";
    r.status_msg = std::string(300, 'x');
    const auto e = only(r);
    EXPECT_EQ(e->insert_date, "20260106");
    EXPECT_EQ(e->trading_day, "20260106");
    // Texts are cut from the right to a width per field: 16 characters of reference become 12, 11
    // of exchange become 8, 25 of system id become 20, and the time loses its fraction at 8. The
    // 300 characters of status message pass whole.
    EXPECT_EQ(e->order_ref, "123456789012");
    EXPECT_EQ(e->exchange_id, "SHFE-LON");
    EXPECT_EQ(e->order_sys_id, std::string(20, '9'));
    EXPECT_EQ(e->insert_time, "09:01:02");
    EXPECT_EQ(e->status_msg.size(), 300u);
    EXPECT_EQ(e->instrument_id, "rb2610");
}

// Builds a row of an exercise-order query; a test that wants a live report clears from_query.
// Front 2 and session 9 belong to the order's identity and have to match when it is recorded
// beforehand.
pt::ExecOrderUpdate execRow(std::uint64_t requestId, bool last) {
    pt::ExecOrderUpdate x;
    x.exec_order_ref = "205";
    x.instrument_id = "m2605-C-3000";
    x.exchange_id = "DCE";
    x.front_id = 2;
    x.session_id = 9;
    x.volume = 1;
    x.from_query = true;
    x.is_last = last;
    x.request_id = requestId;
    return x;
}

TEST_F(OrderReturns, ExerciseQueryRowsOfNoOrAnotherQueryAreDropped) {
    // With query 30 pending, the rows of ids 0 and 31 are dropped although both are marked last,
    // and 30 stays pending. Its own rows then pass, and the last of them sets the pending id back
    // to 0.
    peer.setPendingExecOrderQueryId(30);
    peer.handleExecOrder(execRow(0, true));
    peer.handleExecOrder(execRow(31, true));
    EXPECT_TRUE(peer.takeQueuedEvents<gt::ExecOrderUpdateEvent>(Type::ExecOrderUpdate).empty());
    EXPECT_EQ(peer.pendingExecOrderQueryId(), 30u);

    peer.handleExecOrder(execRow(30, false));
    peer.handleExecOrder(execRow(30, true));
    const auto events = peer.takeQueuedEvents<gt::ExecOrderUpdateEvent>(Type::ExecOrderUpdate);
    ASSERT_EQ(events.size(), 2u);
    // Nothing was recorded for this exercise order, so its reference stands in for the client id,
    // as with orders of another terminal.
    EXPECT_EQ(events[1]->client_exec_order_id, "205");
    EXPECT_EQ(events[1]->query_generation, 30u);
    EXPECT_TRUE(events[1]->is_last);
    EXPECT_TRUE(events[1]->is_query_response);
    EXPECT_EQ(peer.pendingExecOrderQueryId(), 0u);
    GatewayService::OrderRouteInfo route;
    ASSERT_TRUE(peer.orderIdentities().routeForExecOrderRef("205", &route));
    EXPECT_EQ(route.session_id, 9);
}

// The counterpart of that fallback: reference 205 of front 2, session 9 was recorded under "ex-1",
// so the event carries "ex-1". Request id 0, which drops a query row, does not matter once
// from_query is false.
TEST_F(OrderReturns, ALiveExerciseReportUsesTheClientIdItWasSentUnder) {
    peer.orderIdentities().recordExecOrder("ex-1", "205", 2, 9);
    auto x = execRow(0, false);
    x.from_query = false;
    peer.handleExecOrder(x);
    const auto events = peer.takeQueuedEvents<gt::ExecOrderUpdateEvent>(Type::ExecOrderUpdate);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->client_exec_order_id, "ex-1");
    EXPECT_EQ(events[0]->account_id, "u1");
}

}  // namespace
