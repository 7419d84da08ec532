/*
 * Runs the executor against the real book and ledger with scripted submit answers, and checks four
 * things together: the returned result, the stored parent, the reservation behind each close leg
 * and the calls that went out. execute plans the close legs, reserves them, submits them in order
 * and then submits the open remainder; cancels and leg reports come in afterwards, or from inside
 * a submit callback. The script has to be set before execute, as each submit call takes the next
 * step. Close legs and reservations are linked by the client order id, which is the child id here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auto_executor_fixture.h"

using namespace autotest;

namespace {

// Short names keep the script lists readable: Step converts from a bare SubmitResult, so {A, R} is
// a script of two steps.
constexpr SubmitResult A = SubmitResult::ACCEPTED;
constexpr SubmitResult R = SubmitResult::REJECTED;
constexpr SubmitResult U = SubmitResult::UNKNOWN;
constexpr ResolvedOffset kOpen = ResolvedOffset::OPEN;
constexpr ResolvedOffset kClose = ResolvedOffset::CLOSE;
constexpr ResolvedOffset kToday = ResolvedOffset::CLOSE_TODAY;
constexpr ResolvedOffset kYesterday = ResolvedOffset::CLOSE_YESTERDAY;

// One expected submit call. The lists are compared by position, so they fix the order of the legs
// as well as their volumes.
struct Sent {
    ResolvedOffset offset;
    int volume;
};

// The availability as a view of the ledger taken when it held nothing.
PositionAvailability reservedNone(PositionAvailability a) {
    // Setting this explicitly makes the plan count no volume as reserved. With 2 of 3 lots held in
    // the ledger, the plan asks for more than the one free lot and the whole batch is refused;
    // left as availability() leaves it, the plan closes just the free lot.
    a.reserved = close_freeze::VolumeByBucket();
    return a;
}

class Executor : public ExecutorFixture {
protected:
    // Builds a step that cancels the parent from inside the submit call, on the submitting thread.
    // The executor has to take such a re-entrant call, so it cannot hold a plain lock across the
    // callback.
    Step cancelling(SubmitResult answer, const std::string& parentId = "P") {
        Step step(answer);
        // The id is captured by value because the step outlives this call.
        step.before = [this, parentId] { EXPECT_TRUE(executor->cancel(parentId)); };
        return step;
    }
    Step throwing() {
        Step step;
        // The default answer ACCEPTED stays in the step but is not returned, as the callback
        // throws first.
        step.throws = true;
        return step;
    }
};

// Each row is one complete execute run followed by a repeat of it. Together the rows show which
// submit answers let the loop go on (accepted, replayed, rejected) and which stop it (unknown, no
// callback, an exception).
TEST_F(Executor, ExecuteTable) {
    struct Row {
        const char* name;
        ExecuteInput in;
        std::vector<Step> script;
        bool ok;
        std::string error;
        ParentStatus status;
        std::vector<Sent> sent;
        // One ledger state per close leg, in leg order; "none" means that no reservation exists
        // for the leg.
        std::vector<std::string> reservations;  // per close child
        int cancels = 0;
        bool withSubmit = true;
        int heldByOthers = 0;  // GENERAL volume another close order holds in the ledger first
    };
    // Position 4 made of 2 today and 2 yesterday. Asking 5 with the split on gives close legs of 2
    // and 2 and an open leg of 1; close order 0 sends the today leg first, 1 the yesterday leg.
    const PositionAvailability splitFour = availability(4, 2, 2);
    // ok does not mean that each leg was accepted. A rejected open leg after an accepted close
    // still answers ok, with the error text set, because part of the request is working; the same
    // rejection with nothing accepted answers false. An unknown close leg also answers ok, but its
    // parent stays in RECOVERY_REQUIRED, and the close leg behind it is released unsent.
    const std::vector<Row> rows = {
        {"no close legs: only the open child", input("P", 3, availability(0)), {{A}}, true, "",
         ParentStatus::OPENING, {{kOpen, 3}}, {}},
        {"fully closed stays closing", input("P", 3, availability(5, 2, 3)), {{A}}, true, "",
         ParentStatus::CLOSING, {{kClose, 3}}, {"SUBMITTING"}},
        {"close replayed counts as accepted", input("P", 3, availability(5)), {{SubmitResult::REPLAYED}}, true, "",
         ParentStatus::CLOSING, {{kClose, 3}}, {"SUBMITTING"}},
        {"rejected close leg: next leg and open go on", input("P", 5, splitFour, true), {{R}, {A}, {A}}, true, "",
         ParentStatus::OPENING, {{kToday, 2}, {kYesterday, 2}, {kOpen, 1}}, {"RELEASED", "SUBMITTING"}},
        {"unknown close leg stops the loop", input("P", 5, splitFour, true, 1), {{U}}, true, "",
         ParentStatus::RECOVERY_REQUIRED, {{kYesterday, 2}}, {"RECOVERY_REQUIRED", "RELEASED"}},
        {"missing submit callback counts as unknown", input("P", 5, splitFour, true), {}, true, "",
         ParentStatus::RECOVERY_REQUIRED, {}, {"RECOVERY_REQUIRED", "RELEASED"}, 0, false},
        {"throwing submit callback counts as unknown", input("P", 5, splitFour, true), {throwing()}, true, "",
         ParentStatus::RECOVERY_REQUIRED, {{kToday, 2}}, {"RECOVERY_REQUIRED", "RELEASED"}},
        // Another close order holds 2 of the 3 lots: the plan closes the free one and opens the rest.
        {"volume another close order holds is opened", input("P", 3, availability(3)), {{A}, {A}}, true, "",
         ParentStatus::OPENING, {{kClose, 1}, {kOpen, 2}}, {"SUBMITTING"}, 0, true, 2},
        // A view taken before another order reserved (none reserved in it): nothing went and
        // nobody cancelled it.
        {"refused reservation batch", input("P", 3, reservedNone(availability(3))), {}, false,
         "BATCH_RESERVATION_ROLLED_BACK", ParentStatus::FAILED, {}, {"none"}, 0, true, 2},
        // The accepted close leg still works: the parent goes on closing until it ends.
        {"open rejected after accepted closes", input("P", 5, availability(3)), {{A}, {R}}, true,
         "OPEN_SUBMISSION_REJECTED", ParentStatus::CLOSING, {{kClose, 3}, {kOpen, 2}}, {"SUBMITTING"}},
        {"open rejected after a rejected and an accepted close", input("P", 5, splitFour, true), {{R}, {A}, {R}}, true,
         "OPEN_SUBMISSION_REJECTED", ParentStatus::CLOSING, {{kToday, 2}, {kYesterday, 2}, {kOpen, 1}},
         {"RELEASED", "SUBMITTING"}},
        // Nothing reached the market: the parent failed, it did not complete.
        {"every close rejected, nothing to open", input("P", 3, availability(5)), {{R}}, false,
         "CLOSE_SUBMISSION_REJECTED", ParentStatus::FAILED, {{kClose, 3}}, {"RELEASED"}},
        {"every leg rejected, the open leg last", input("P", 5, splitFour, true), {{R}, {R}, {R}}, false,
         "OPEN_SUBMISSION_REJECTED", ParentStatus::FAILED, {{kToday, 2}, {kYesterday, 2}, {kOpen, 1}},
         {"RELEASED", "RELEASED"}},
        {"only an open leg, rejected", input("P", 3, availability(0)), {{R}}, false, "OPEN_SUBMISSION_REJECTED",
         ParentStatus::FAILED, {{kOpen, 3}}, {}},
        {"open leg unknown", input("P", 3, availability(0)), {{U}}, false, "RECOVERY_REQUIRED",
         ParentStatus::RECOVERY_REQUIRED, {{kOpen, 3}}, {}},
        {"cancel while a close leg is sent", input("P", 5, splitFour, true), {cancelling(A)}, true, "",
         ParentStatus::CLOSING, {{kToday, 2}}, {"SUBMITTING", "RELEASED"}, 1},
        {"cancel while a rejected close leg is sent", input("P", 5, splitFour, true), {cancelling(R)}, false,
         "CLOSE_SUBMISSION_REJECTED", ParentStatus::CANCELED, {{kToday, 2}}, {"RELEASED", "RELEASED"}},
        {"cancel while the open leg is sent", input("P", 3, availability(0)), {cancelling(A)}, true, "",
         ParentStatus::OPENING, {{kOpen, 3}}, {}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        restart(row.withSubmit);
        // Set after restart, which empties the script.
        script = row.script;
        // Has to come after restart, which resets the ledger, and before execute, so that the
        // volume is already held when the legs are planned and reserved.
        if (row.heldByOthers > 0) {
            ASSERT_TRUE(ledger.reserve(row.in.resolve.availability, close_freeze::CloseBucket::GENERAL,
                                       row.heldByOthers, {"MANUAL", "m"}, kDay, "other-order")
                            .accepted);
        }
        const ExecuteResult r = executor->execute(row.in);
        EXPECT_EQ(r.ok, row.ok);
        EXPECT_FALSE(r.replayed);
        EXPECT_EQ(r.error, row.error);
        EXPECT_EQ(r.parent.status, row.status) << toString(r.parent.status);
        const ParentRecord p = parent("P");
        EXPECT_EQ(p.status, row.status);
        // FAILED must not look like a cancel: legs that ended by refusal leave the cancel flag
        // unset.
        if (row.status == ParentStatus::FAILED) {
            EXPECT_FALSE(p.cancel_requested);  // no cancel was asked
        }
        const auto sent = submittedCopy();
        // A fatal check, because the loop below indexes the expected list by the actual count.
        ASSERT_EQ(sent.size(), row.sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].parent_id, "P");
            EXPECT_EQ(sent[i].child.offset, row.sent[i].offset) << i;
            EXPECT_EQ(sent[i].child.volume, row.sent[i].volume) << i;
        }
        ASSERT_EQ(p.close_items.size(), row.reservations.size());
        for (std::size_t i = 0; i < p.close_items.size(); ++i) {
            EXPECT_EQ(reservationState(p.close_items[i]), row.reservations[i]) << i;
        }
        // A parent that ended has no leg left working: each leg of volume ended, sent or not.
        if (p.status == ParentStatus::COMPLETED || p.status == ParentStatus::CANCELED ||
            p.status == ParentStatus::FAILED) {
            for (const ChildRecord& c : p.close_items) EXPECT_TRUE(c.terminal) << c.child_id;
            // The open leg gets its volume when it is submitted. A parent that ends earlier, such
            // as one cancelled during its first close leg, keeps 0 there, and no end is asked of
            // it.
            if (p.open_item.volume > 0) EXPECT_TRUE(p.open_item.terminal);
        }
        const auto cancels = cancelledCopy();
        ASSERT_EQ(cancels.size(), static_cast<std::size_t>(row.cancels));
        // The cancel call goes to the leg that was in flight when the cancel came, which is the
        // first one sent in these rows.
        if (row.cancels == 1) {
            EXPECT_EQ(cancels[0].child.child_id, sent.at(0).child.child_id);
        }

        // A repeat answers the first outcome and sends nothing.
        const ExecuteResult again = executor->execute(row.in);
        EXPECT_TRUE(again.replayed);
        EXPECT_EQ(again.ok, row.ok);
        EXPECT_EQ(again.error, row.error);
        EXPECT_EQ(again.parent.status, row.status);
        // The script is used up by now, so a second submission would also be reported as
        // unscripted by the fixture.
        EXPECT_EQ(submittedCopy().size(), row.sent.size());
    }
}

// Follows one split plan through book, ledger and callback. The position of 8 is 3 today and 5
// yesterday, and close order 1 takes yesterday first, so 10 lots become closes of 5 and 3 and an
// open of 2.
TEST_F(Executor, BuildsTheParentAndReservesEveryCloseLegForIt) {
    make();
    script = {A, A, A};
    const ExecuteResult r = executor->execute(input("abc", 10, availability(8, 3, 5), true, 1));
    ASSERT_TRUE(r.ok);
    const ParentRecord& p = r.parent;
    EXPECT_EQ(p.parent_id, "abc");
    EXPECT_EQ(p.payload_hash, "abc|rb2605|0|10");
    EXPECT_EQ(p.account_id, "A");
    EXPECT_EQ(p.site_id, "S");
    EXPECT_EQ(p.instrument_id, "rb2605");
    EXPECT_EQ(p.trading_day, kDay);
    EXPECT_EQ(p.requested_volume, 10);
    EXPECT_EQ(p.planned_close_volume, 8);
    EXPECT_EQ(p.open_submitted_volume, 2);
    ASSERT_EQ(p.close_items.size(), 2u);
    // Expected in leg order, with yesterday's bucket first to match the close order of the input.
    const close_freeze::CloseBucket buckets[] = {close_freeze::CloseBucket::YESTERDAY, close_freeze::CloseBucket::TODAY};
    const int volumes[] = {5, 3};
    for (std::size_t k = 0; k < 2; ++k) {
        const ChildRecord& c = p.close_items[k];
        // Child ids are computed from parent id, leg kind and index, so the same request gives the
        // same ids again.
        EXPECT_EQ(c.child_id, AutoOpenCloseExecutor::childId("abc", "close", k));
        EXPECT_EQ(c.client_order_id, c.child_id);
        EXPECT_EQ(c.volume, volumes[k]);
        EXPECT_TRUE(c.submitted);
        const CloseReservation res = reservation(c);
        EXPECT_EQ(res.reservation_id, c.reservation_id);
        EXPECT_EQ(res.owner_type, "AUTO");
        EXPECT_EQ(res.owner_id, "abc");
        EXPECT_EQ(res.trading_day, kDay);
        EXPECT_EQ(res.bucket, buckets[k]);
        EXPECT_EQ(res.requested_volume, volumes[k]);
    }
    // Pins the result of the id computation as a literal. The check in the loop above calls
    // childId itself and would not notice a changed computation; this one does.
    EXPECT_EQ(p.open_item.child_id, "abf5d695-e600-4d5b-8767-7516ad308a4b");
    EXPECT_EQ(p.open_item.offset, kOpen);
    EXPECT_EQ(p.open_item.volume, 2);
    const auto sent = submittedCopy();
    ASSERT_EQ(sent.size(), 3u);
    // The reservation id is already on the child when the callback sees it, so reserving and
    // attaching come before the first submission.
    EXPECT_EQ(sent[0].child.reservation_id, p.close_items[0].reservation_id);
    EXPECT_EQ(sent[2].child.child_id, p.open_item.child_id);
}

// One accepted parent is stored first, then each refused request must leave the book, the ledger
// and the submit record at one entry.
TEST_F(Executor, RefusalsBeforeThePlanOrTheParentStoreNothing) {
    make();
    script = {A};
    ASSERT_TRUE(executor->execute(input("P", 3, availability(5))).ok);
    struct Row {
        const char* name;
        ExecuteInput in;
        std::string error;
    };
    ExecuteInput otherPayload = input("P", 3, availability(5));
    // Only the payload differs here, so the conflict cannot come from the volume; the other
    // conflict row changes the volume, and the payload with it.
    otherPayload.payload_hash = "something else";
    ExecuteInput noPayload = input("Q", 3, availability(5));
    noPayload.payload_hash.clear();
    PositionAvailability uncertain = availability(5);
    uncertain.readiness = AvailabilityReadiness::FREEZE_UNCERTAIN;
    // The rows under parent Q use an id the book does not hold, so they are refused on their own
    // content and not as conflicts.
    const std::vector<Row> rows = {
        {"same parent, other volume", input("P", 4, availability(5)), "IDEMPOTENCY_CONFLICT"},
        {"same parent, other payload", otherPayload, "IDEMPOTENCY_CONFLICT"},
        {"empty parent id", input("", 3, availability(5)), "INVALID_PARENT"},
        {"empty payload", noPayload, "INVALID_PARENT"},
        {"volume 0", input("Q", 0, availability(5)), "INVALID_VOLUME"},
        {"availability not ready", input("Q", 3, uncertain), "CLOSE_AVAILABILITY_UNAVAILABLE"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ExecuteResult r = executor->execute(row.in);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.replayed);
        EXPECT_EQ(r.error, row.error);
        // Even a conflict hands back an empty parent, not the stored record of the other request.
        EXPECT_TRUE(r.parent.parent_id.empty());
    }
    ASSERT_EQ(book.snapshot().size(), 1u);
    EXPECT_EQ(book.snapshot()[0].requested_volume, 3);
    EXPECT_EQ(ledger.snapshot().size(), 1u);
    EXPECT_EQ(submittedCopy().size(), 1u);
}

// The repeat runs inside the submit call of the first run, when the outcome is still open. It
// answers success with the parent as it stands; a repeat after the end answers the recorded
// rejection.
TEST_F(Executor, RepeatDuringTheFirstRunAnswersSuccessThenTheFirstOutcome) {
    make();
    const ExecuteInput in = input("P", 3, availability(5));
    ExecuteResult inner;
    Step repeat(R);
    // Captures locals by reference, which works because the step runs only within the execute call
    // below, while they are alive.
    repeat.before = [&] { inner = executor->execute(in); };
    script = {repeat};
    const ExecuteResult first = executor->execute(in);
    EXPECT_TRUE(inner.ok);
    EXPECT_TRUE(inner.replayed);
    EXPECT_EQ(inner.error, "");
    EXPECT_EQ(inner.parent.status, ParentStatus::CLOSING);
    // The leg is marked as submitted before the callback answers, so a cancel or repeat arriving
    // meanwhile sees a leg on its way and not one still to be sent.
    EXPECT_TRUE(inner.parent.close_items.at(0).submitted);

    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.error, "CLOSE_SUBMISSION_REJECTED");
    const ExecuteResult later = executor->execute(in);
    EXPECT_TRUE(later.replayed);
    EXPECT_FALSE(later.ok);
    EXPECT_EQ(later.error, "CLOSE_SUBMISSION_REJECTED");
    // Three execute calls led to one submission.
    EXPECT_EQ(submittedCopy().size(), 1u);
}

TEST_F(Executor, ClearForgetsParentsAndTheirOutcomes) {
    make();
    const ExecuteInput in = input("P", 3, availability(5));
    // The rejection answers the first run and the acceptance the second, so the two outcomes
    // differ and a remembered result would show.
    script = {R, A};
    EXPECT_FALSE(executor->execute(in).ok);
    executor->clear();
    // The same input yields the same child id, so the ledger is emptied as well and the second run
    // reserves under an id not yet in use.
    ledger.reset();
    EXPECT_TRUE(book.snapshot().empty());
    const ExecuteResult again = executor->execute(in);
    EXPECT_FALSE(again.replayed);
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(submittedCopy().size(), 2u);
}

// With no way to cancel at the broker, a live leg's fate is unknown. The leg is ended as unknown
// and its 3 lots stay reserved, because releasing them could let the same contracts be closed
// twice.
TEST_F(Executor, CancelWithoutCancelCallbackLeavesALiveCloseChildToReconciliation) {
    make(true, false);
    script = {A};
    ASSERT_TRUE(executor->execute(input("P", 3, availability(5))).ok);
    EXPECT_TRUE(executor->cancel("P"));
    const ParentRecord p = parent("P");
    EXPECT_EQ(p.status, ParentStatus::RECOVERY_REQUIRED);
    EXPECT_TRUE(p.cancel_requested);
    EXPECT_TRUE(p.close_items[0].terminal);
    EXPECT_TRUE(p.close_items[0].submission_unknown);
    const CloseReservation res = reservation(p.close_items[0]);
    EXPECT_EQ(res.state, ReservationState::RECOVERY_REQUIRED);
    EXPECT_EQ(res.remaining_volume, 3);
}

// The 5 lots become a close of 3 and an open of 2, both accepted, so both are live when the cancel
// arrives. The cancel calls go out close leg first, then the open leg.
TEST_F(Executor, CancelSendsACancelForEveryLiveChild) {
    make();
    script = {A, A};
    ASSERT_TRUE(executor->execute(input("P", 5, availability(3))).ok);
    EXPECT_TRUE(executor->cancel("P"));
    const ParentRecord p = parent("P");
    EXPECT_EQ(p.status, ParentStatus::OPENING);  // the children's reports end it
    EXPECT_TRUE(p.cancel_requested);
    const auto cancels = cancelledCopy();
    ASSERT_EQ(cancels.size(), 2u);
    EXPECT_EQ(cancels[0].child.child_id, p.close_items[0].child_id);
    EXPECT_EQ(cancels[1].child.child_id, p.open_item.child_id);
    // A cancel that was sent is not an end: the reservation stays as it was until the leg's own
    // report arrives.
    EXPECT_EQ(reservation(p.close_items[0]).state, ReservationState::SUBMITTING);
    EXPECT_FALSE(executor->cancel("nobody"));
}

// The state is put together by hand because execute would submit the legs at once. Legs without
// the submitted flag need no broker call, so cancel can end them and release their volume
// directly.
TEST_F(Executor, CancelReleasesCloseLegsNotYetSubmitted) {
    make();
    // A parent whose legs are reserved but not handed over yet (as between two submit calls).
    ParentRecord planned;
    planned.parent_id = "P";
    planned.payload_hash = "P|2";
    planned.requested_volume = 2;
    planned.planned_close_volume = 2;
    for (unsigned long k = 0; k < 2; ++k) {
        ChildRecord c;
        // Both ids have to be equal to what the ledger request below uses, or cancel would not
        // find the leg's reservation.
        c.child_id = c.client_order_id = AutoOpenCloseExecutor::childId("P", "close", k);
        c.offset = kClose;
        c.volume = 1;
        planned.close_items.push_back(c);
    }
    ASSERT_EQ(book.create(planned), AutoOpenCloseBook::kCreated);
    std::vector<close_freeze::ReservationRequest> requests;
    for (const ChildRecord& c : planned.close_items) {
        requests.push_back({availability(5), close_freeze::CloseBucket::GENERAL, 1, {"AUTO", "P"}, kDay,
                            c.client_order_id});
    }
    std::vector<std::string> ids;
    // The ids come back in request order, which is the leg order attachCloseReservations expects.
    for (const auto& r : ledger.reserveBatch(requests)) ids.push_back(r.reservation_id);
    ASSERT_TRUE(book.attachCloseReservations("P", ids));

    EXPECT_TRUE(executor->cancel("P"));
    const ParentRecord p = parent("P");
    EXPECT_EQ(p.status, ParentStatus::CANCELED);
    for (const ChildRecord& c : p.close_items) {
        EXPECT_TRUE(c.terminal);
        // A leg that was not sent has a certain outcome, so it ends without the unknown mark and
        // the parent becomes CANCELED, not RECOVERY_REQUIRED.
        EXPECT_FALSE(c.submission_unknown);
        const CloseReservation res = reservation(c);
        EXPECT_EQ(res.state, ReservationState::RELEASED);
        EXPECT_EQ(res.remaining_volume, 0);
    }
    EXPECT_TRUE(cancelledCopy().empty());
}

// The report says how much the leg traded, and the ledger releases only the untraded rest. Traded
// lots whose trades have not been applied yet stay held; once the trades have caught up, the
// reservation is SETTLED.
TEST_F(Executor, CloseTerminalReportReachesTheLedgerWithTheReportedTradedVolume) {
    struct Row {
        const char* name;
        std::vector<int> tradesFirst;  // applied through onCloseTrade before the report
        int reportedTraded;
        bool unknown;
        ReservationState state;
        // Volume still held after the report. Of 3 lots with 1 reported traded and no trade
        // applied, 1 stays held and 2 are released.
        int remaining;
        int released;
        ParentStatus status;
    };
    // The traded volume is bounded on both sides. A report of 0 after 2 applied lots counts as 2,
    // so 1 is released; a report of 7 on an order of 3 counts as 3, so none is. An unknown outcome
    // releases nothing.
    const std::vector<Row> rows = {
        {"all traded, reported before its trades", {}, 3, false, ReservationState::TERMINAL_AWAITING_POSITION, 3, 0,
         ParentStatus::COMPLETED},
        {"all traded, after its trades", {2, 1}, 3, false, ReservationState::SETTLED, 0, 0, ParentStatus::COMPLETED},
        {"part traded, after its trade", {1}, 1, false, ReservationState::SETTLED, 0, 2, ParentStatus::COMPLETED},
        {"part traded, before its trade", {}, 1, false, ReservationState::TERMINAL_AWAITING_POSITION, 1, 2,
         ParentStatus::COMPLETED},
        {"report behind the applied trades", {2}, 0, false, ReservationState::SETTLED, 0, 1, ParentStatus::COMPLETED},
        {"report above the order volume", {}, 7, false, ReservationState::TERMINAL_AWAITING_POSITION, 3, 0,
         ParentStatus::COMPLETED},
        {"canceled with nothing traded", {}, 0, false, ReservationState::RELEASED, 0, 3, ParentStatus::COMPLETED},
        {"outcome unknown", {}, 0, true, ReservationState::RECOVERY_REQUIRED, 3, 0, ParentStatus::RECOVERY_REQUIRED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        restart();
        script = {A};
        // Position and request are both 3, so there is no open leg and the parent ends with this
        // single close leg.
        ASSERT_TRUE(executor->execute(input("P", 3, availability(3))).ok);
        const std::string child = parent("P").close_items.at(0).child_id;
        int n = 0;
        // Each trade gets its own id (T1, T2), since a repeated id would be taken as the same
        // trade and ignored.
        for (int v : row.tradesFirst) EXPECT_TRUE(executor->onCloseTrade("P", child, "T" + std::to_string(++n), v));
        EXPECT_TRUE(executor->onCloseTerminal("P", child, row.unknown, row.reportedTraded));
        const ParentRecord p = parent("P");
        EXPECT_EQ(p.status, row.status);
        EXPECT_TRUE(p.close_items[0].terminal);
        const CloseReservation res = reservation(p.close_items[0]);
        EXPECT_EQ(res.state, row.state) << close_freeze::toString(res.state);
        EXPECT_EQ(res.remaining_volume, row.remaining);
        EXPECT_EQ(res.released_volume, row.released);
    }
    // An unknown child or parent answers false; the parent P used here is the one left by the last
    // row.
    EXPECT_FALSE(executor->onCloseTerminal("P", "no-such-child", false, 0));
    EXPECT_FALSE(executor->onCloseTerminal("nobody", "x", false, 0));
}

// Covers the order in which the end report overtakes the trades. The reservation has to outlive
// the report: 3 lots held, 1 after the trade of 2, settled after the trade of 1.
TEST_F(Executor, AllTradedReportBeforeTheTradesKeepsTheClosedContractsHeld) {
    make();
    script = {A};
    const PositionAvailability a = availability(3);
    ASSERT_TRUE(executor->execute(input("P", 3, a)).ok);
    const std::string child = parent("P").close_items.at(0).child_id;
    ASSERT_TRUE(executor->onCloseTerminal("P", child, false, 3));
    // The three contracts are still in the position until their trades apply: no second close.
    const auto second = ledger.reserve(a, close_freeze::CloseBucket::GENERAL, 1, {"MANUAL", "m"}, kDay, "other");
    EXPECT_FALSE(second.accepted);
    EXPECT_EQ(second.reason, "INSUFFICIENT_CLOSE_AVAILABLE");
    EXPECT_TRUE(executor->onCloseTrade("P", child, "T1", 2));
    EXPECT_EQ(reservation(parent("P").close_items[0]).remaining_volume, 1);
    EXPECT_TRUE(executor->onCloseTrade("P", child, "T2", 1));
    const ParentRecord p = parent("P");
    EXPECT_EQ(p.close_filled_volume, 3);
    EXPECT_EQ(reservation(p.close_items[0]).state, ReservationState::SETTLED);
}

// The ledger and the child each remember which trades they have counted, so a trade known to one
// can still be new to the other.
TEST_F(Executor, CloseTradeSeenOnBothPathsIsAppliedOnce) {
    make();
    script = {A};
    ASSERT_TRUE(executor->execute(input("P", 3, availability(3))).ok);
    const ChildRecord child = parent("P").close_items.at(0);
    // The ordinary trade path applies the trade to the ledger first.
    ASSERT_TRUE(ledger.markTradeApplied(child.client_order_id, "20261214|SHFE|T1", 2));
    // Answers true because the trade is new to the child, although the ledger already has it. The
    // child's fill goes to 2 while the ledger's applied volume stays at 2 and does not become 4.
    EXPECT_TRUE(executor->onCloseTrade("P", child.child_id, "20261214|SHFE|T1", 2));
    EXPECT_FALSE(executor->onCloseTrade("P", child.child_id, "20261214|SHFE|T1", 2));
    ParentRecord p = parent("P");
    EXPECT_EQ(p.close_items[0].filled_volume, 2);
    EXPECT_EQ(p.close_filled_volume, 2);
    EXPECT_EQ(reservation(child).applied_trade_volume, 2);

    // A trade only this path sees: ledger and child once each.
    EXPECT_TRUE(executor->onCloseTrade("P", child.child_id, "20261214|SHFE|T2", 1));
    EXPECT_FALSE(executor->onCloseTrade("P", child.child_id, "20261214|SHFE|T2", 1));
    p = parent("P");
    EXPECT_EQ(p.close_items[0].filled_volume, 3);
    EXPECT_EQ(reservation(child).applied_trade_volume, 3);
    EXPECT_EQ(reservation(child).state, ReservationState::SETTLED);

    // An unknown child, an empty trade id and a volume of 0 are each refused; without an id a
    // repeated report could not be recognised.
    EXPECT_FALSE(executor->onCloseTrade("P", "no-such-child", "T3", 1));
    EXPECT_FALSE(executor->onCloseTrade("P", child.child_id, "", 1));
    EXPECT_FALSE(executor->onCloseTrade("P", child.child_id, "T4", 0));
}

TEST_F(Executor, CloseTradeWithoutAReservationIsNotApplied) {
    make();
    script = {A};
    ASSERT_TRUE(executor->execute(input("P", 3, availability(3))).ok);
    const std::string child = parent("P").close_items.at(0).child_id;
    ledger.reset();  // a new trading day dropped the reservations
    // The trade is refused before the child is touched, so the book does not count a fill the
    // ledger has no record of.
    EXPECT_FALSE(executor->onCloseTrade("P", child, "T1", 1));
    EXPECT_EQ(parent("P").close_items[0].filled_volume, 0);
}

// Fills are capped at the open leg's 3 lots: 2, then 1 of the reported 5, then nothing. These
// reports carry no trade id, so the cap is what bounds them.
TEST_F(Executor, OpenReportsFillAndEndTheOpenChild) {
    make();
    script = {A};
    ASSERT_TRUE(executor->execute(input("P", 3, availability(0))).ok);
    EXPECT_TRUE(executor->onOpenTrade("P", 2));
    EXPECT_TRUE(executor->onOpenTrade("P", 5));
    EXPECT_FALSE(executor->onOpenTrade("P", 1));
    EXPECT_EQ(parent("P").open_filled_volume, 3);
    EXPECT_TRUE(executor->onOpenTerminal("P"));
    EXPECT_EQ(parent("P").status, ParentStatus::COMPLETED);
    // A second end of the open leg answers false and leaves the parent COMPLETED.
    EXPECT_FALSE(executor->onOpenTerminal("P"));
    EXPECT_FALSE(executor->onOpenTrade("nobody", 1));
}

}  // namespace

namespace {

// What each leg's cancel did decides whether the parent's cancel stands and how it ends: CANCELED
// only when a leg's cancel took effect (the leg ended with volume left while it was on its way).
TEST_F(Executor, WhatTheLegsCancelsDidDecidesTheParentsEnd) {
    // kSent means the cancel call went out, kCallFails that the callback answered false, and
    // kMissed that the call went out but onLegCancelMissed later reported it without effect.
    enum Fate { kSent, kCallFails, kMissed };
    struct Row {
        const char* what;
        Fate close, open;
        int closeTraded, openTraded;  // at each leg's end (close 3, open 2)
        // Read straight after cancel, before any miss is reported, so a kMissed row still shows
        // true here and false at the end.
        bool standsAfterCancel;
        bool standsAtEnd;
        ParentStatus ends;
    };
    // Volume left at the end decides the result. A sent cancel with the close leg at 1 of 3 leaves
    // 2 lots, so the parent is CANCELED; the same cancel with 3 of 3 changed nothing, and if the
    // open leg filled as well the parent is COMPLETED and the flag is taken back.
    const Row rows[] = {
        {"both cancelled", kSent, kSent, 0, 0, true, true, ParentStatus::CANCELED},
        {"the close leg's call failed and it filled", kCallFails, kSent, 3, 0, true, true,
         ParentStatus::CANCELED},
        {"both calls failed, both filled", kCallFails, kCallFails, 3, 2, false, false,
         ParentStatus::COMPLETED},
        {"refused and lost, both filled", kMissed, kMissed, 3, 2, true, false, ParentStatus::COMPLETED},
        {"both sent, both filled first", kSent, kSent, 3, 2, true, false, ParentStatus::COMPLETED},
        {"sent, the close leg part filled", kSent, kCallFails, 1, 2, true, true, ParentStatus::CANCELED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        restart();
        // restart does not empty this set, and the child ids repeat from row to row because the
        // parent is P each time; an old entry would make a later row's call fail.
        failedCancels.clear();
        script = {A, A};
        ASSERT_TRUE(executor->execute(input("P", 5, availability(3))).ok);
        ParentRecord p = parent("P");
        const std::string close = p.close_items[0].child_id;
        const std::string open = p.open_item.child_id;
        if (row.close == kCallFails) failedCancels.insert(close);
        if (row.open == kCallFails) failedCancels.insert(open);
        std::vector<std::string> notSent;
        ASSERT_TRUE(executor->cancel("P", &notSent));
        // Only failed calls are named, close leg first. A missed cancel is absent, as its call did
        // go out.
        std::vector<std::string> expected;
        if (row.close == kCallFails) expected.push_back(close);
        if (row.open == kCallFails) expected.push_back(open);
        EXPECT_EQ(notSent, expected);
        EXPECT_EQ(parent("P").cancel_requested, row.standsAfterCancel);
        if (row.close == kMissed) EXPECT_TRUE(executor->onLegCancelMissed("P", close));
        if (row.open == kMissed) EXPECT_TRUE(executor->onLegCancelMissed("P", open));

        ASSERT_TRUE(executor->onCloseTerminal("P", close, false, row.closeTraded));
        ASSERT_TRUE(executor->onOpenTerminal("P", false, row.openTraded));
        p = parent("P");
        EXPECT_EQ(p.status, row.ends);
        EXPECT_EQ(p.cancel_requested, row.standsAtEnd);
    }
}

// A cancel of a parent whose open remainder was not released gives that remainder up: the cancel
// took effect, also when the close leg's cancel failed and it filled.
TEST_F(Executor, ACancelThatGivesUpTheOpenRemainderStands) {
    // Built by hand to stop between the two stages: the close leg of 1 is submitted while the
    // other 2 of 3 lots have not been released for opening.
    make();
    ParentRecord planned;
    planned.parent_id = "P";
    planned.payload_hash = "P|3";
    planned.requested_volume = 3;
    planned.planned_close_volume = 1;
    planned.status = ParentStatus::CLOSING;
    ChildRecord c;
    c.child_id = c.client_order_id = AutoOpenCloseExecutor::childId("P", "close", 0);
    c.offset = kClose;
    c.volume = 1;
    c.submitted = true;
    planned.close_items.push_back(c);
    planned.open_item.child_id = planned.open_item.client_order_id =
        AutoOpenCloseExecutor::childId("P", "open", 0);
    ASSERT_EQ(book.create(planned), AutoOpenCloseBook::kCreated);
    // Makes the leg's own cancel fail, so the only thing left for the cancel to act on is the open
    // remainder.
    failedCancels.insert(c.child_id);
    std::vector<std::string> notSent;
    ASSERT_TRUE(executor->cancel("P", &notSent));
    EXPECT_EQ(notSent, std::vector<std::string>{c.client_order_id});
    EXPECT_TRUE(parent("P").cancel_requested);
    // The close leg fills completely, yet the parent ends CANCELED because 2 of the 3 lots were
    // given up. The check after it shows that they cannot be released any more.
    ASSERT_TRUE(executor->onCloseTerminal("P", c.child_id, false, 1));
    EXPECT_EQ(parent("P").status, ParentStatus::CANCELED);
    EXPECT_EQ(book.readyToOpen("P"), 0);
}

// A second cancel of the parent while the first is on its way (a double click): its call fails,
// or the exchange refuses the first after the second went. The leg's end with volume left ends
// the parent CANCELED either way; the failed call names the leg but leaves the cancel standing.
TEST_F(Executor, ASecondCancelNeverUndoesTheFirstOnItsWay) {
    for (const char* route : {"second call fails", "first refused after the second went"}) {
        SCOPED_TRACE(route);
        restart();
        script = {Step(SubmitResult::ACCEPTED)};
        // Yesterday's 5 lots cover the request of 2, so the parent has a single close leg and no
        // open remainder that could decide its end.
        ASSERT_TRUE(executor->execute(input("P", 2, availability(5, 0, 5), true, 1)).ok);
        const ChildRecord leg = parent("P").close_items.at(0);
        ASSERT_TRUE(executor->cancel("P"));
        std::vector<std::string> notSent;
        // Armed only after the first cancel has gone out, so just the second call fails.
        if (std::string(route) == "second call fails") failedCancels.insert(leg.child_id);
        ASSERT_TRUE(executor->cancel("P", &notSent));
        failedCancels.clear();
        if (std::string(route) == "second call fails") {
            EXPECT_EQ(notSent, std::vector<std::string>{leg.client_order_id});
        } else {
            // Two calls went out and one is reported as missed, so the other still counts as on
            // its way and the flag stays set.
            EXPECT_TRUE(executor->onLegCancelMissed("P", leg.child_id));
        }
        EXPECT_TRUE(parent("P").cancel_requested);
        // The leg ends with 0 of 2 traded while a cancel is on its way, which counts as that
        // cancel taking effect.
        ASSERT_TRUE(executor->onCloseTerminal("P", leg.child_id, false, 0));
        EXPECT_EQ(parent("P").status, ParentStatus::CANCELED);
        EXPECT_TRUE(parent("P").cancel_requested);
    }
}

// The parent's cancel carries each failed call's code and text, the first one's.
TEST_F(Executor, ACancelsOutcomeCarriesTheFirstFailedCall) {
    make();
    script = {Step(SubmitResult::ACCEPTED), Step(SubmitResult::ACCEPTED)};
    // Closes 5 lots and opens 2, so the cancel below has two live legs: one whose call goes
    // through and one whose call fails.
    ASSERT_TRUE(executor->execute(input("P", 7, availability(5, 0, 5), true, 1)).ok);
    const ParentRecord p = parent("P");
    ASSERT_TRUE(p.open_item.submitted);
    // A second executor over the same book and ledger finds the parent the first one stored. It
    // needs no submit callback because it only cancels.
    AutoOpenCloseExecutor failing(book, ledger, nullptr, [&](const SubmitRequest& r) {
        if (r.child.child_id != p.open_item.child_id) return CancelAnswer(true);
        CancelAnswer failed(false);
        failed.code = -2;
        failed.text = "flow control";
        return failed;
    });
    CancelOutcome outcome;
    ASSERT_TRUE(failing.cancel("P", &outcome));
    // One call went out and one did not; the code and text come from the failed one, although the
    // successful close leg was cancelled first.
    EXPECT_EQ(outcome.sent, 1);
    EXPECT_EQ(outcome.notSent, std::vector<std::string>{p.open_item.client_order_id});
    EXPECT_EQ(outcome.failure, -2);
    EXPECT_EQ(outcome.failureText, "flow control");
}

}  // namespace

