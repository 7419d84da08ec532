/*
 * Checks how the ledger books close volume against a position and gives it back as orders end and
 * trades are applied. A reservation starts as SUBMITTING, follows order reports by client order
 * id, and ends RELEASED or SETTLED; an uncertain submission goes to RECOVERY_REQUIRED and blocks
 * its key meanwhile. Further tests cover restoring stored reservations, batches that succeed or
 * fail as a whole, and numbering. The fixture supplies one ledger in shadow mode, while table
 * tests that need a clean start per row build their own.
 */
#include "orders/close_reservation_ledger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "close_freeze_fixtures.h"
#include "orders/close_freeze_migration.h"

using namespace close_freeze;
using namespace cftest;

namespace {

// The availability a caller would pass in, before the ledger subtracts its own reservations. The
// three volumes are set independently, so ready(5) has a general capacity of 5 but none in the
// today and yesterday buckets.
PositionAvailability ready(int general = 5, int today = 0, int yesterday = 0) {
    PositionAvailability a;
    a.key = longKey();
    a.trading_day = kDay;
    a.position = general;
    a.today_position = today;
    a.yesterday_position = yesterday;
    a.readiness = AvailabilityReadiness::READY;
    return a;
}

const ReservationOwner kOwner{"MANUAL", "owner-1"};

// Metrics are reset on both sides of a test because they outlive the fixture, while the ledger
// member is new for every test.
class Ledger : public ::testing::Test {
public:
    void SetUp() override { CloseFreezeMetrics::instance().resetForTest(); }
    void TearDown() override { CloseFreezeMetrics::instance().resetForTest(); }

    // Owner and day are fixed here. A repeat with the same client id therefore differs only in
    // volume, bucket or availability, and a test that needs another owner has to call the ledger
    // directly.
    ReservationResult reserve(const std::string& client, int volume, CloseBucket bucket = CloseBucket::GENERAL,
                              const PositionAvailability& a = ready()) {
        return ledger.reserve(a, bucket, volume, kOwner, kDay, client);
    }
    CloseReservation byClient(const std::string& client) {
        auto r = ledger.findByClientOrderId(client);
        EXPECT_TRUE(r.has_value()) << client;
        // Falling back to a default reservation lets a missing id show up as a failed expectation
        // instead of reading an empty optional.
        return r.value_or(CloseReservation());
    }

    // true turns on shadow mode, which results report in their shadow flag; a ledger built with
    // false reports it as not set.
    CloseReservationLedger ledger{true};
};

}  // namespace

// All rows run on one ledger with a capacity of 5, and each expects the first refusal that
// applies. Reordering the rows changes the expected volumes and ids.
TEST_F(Ledger, ReserveRefusalsInCheckOrder) {
    struct Row {
        const char* name;
        std::function<ReservationResult(Ledger&)> call;
        bool accepted;
        std::string reason;
        std::string id;
        int available;
    };
    PositionAvailability uncertain = ready();
    uncertain.readiness = AvailabilityReadiness::FREEZE_UNCERTAIN;
    // available is measured before the new booking: c1 sees 5 and takes 3, c2 then sees 2. The
    // identical replay returns the same id and 3, the volume already held, without booking again.
    // Refused calls use up no number, so c4 becomes shadow-reservation-2 and takes the last 2.
    const std::vector<Row> rows = {
        {"first", [](Ledger& t) { return t.reserve("c1", 3); }, true, "", "shadow-reservation-1", 5},
        {"second asks too much", [](Ledger& t) { return t.reserve("c2", 3); }, false, "INSUFFICIENT_CLOSE_AVAILABLE",
         "", 2},
        {"replay", [](Ledger& t) { return t.reserve("c1", 3); }, true, "", "shadow-reservation-1", 3},
        {"replay with another volume", [](Ledger& t) { return t.reserve("c1", 2); }, false, "IDEMPOTENCY_CONFLICT", "",
         0},
        {"replay with another bucket", [](Ledger& t) { return t.reserve("c1", 3, CloseBucket::TODAY); }, false,
         "IDEMPOTENCY_CONFLICT", "", 0},
        {"replay with another owner",
         [](Ledger& t) { return t.ledger.reserve(ready(), CloseBucket::GENERAL, 3, {"AUTO", "p"}, kDay, "c1"); },
         false, "IDEMPOTENCY_CONFLICT", "", 0},
        {"empty client order id before the replay lookup", [](Ledger& t) { return t.reserve("", 3); }, false,
         "INVALID_RESERVATION", "", 0},
        {"volume 0", [](Ledger& t) { return t.reserve("c3", 0); }, false, "INVALID_RESERVATION", "", 0},
        {"readiness before any volume", [uncertain](Ledger& t) { return t.reserve("c3", 1, CloseBucket::GENERAL, uncertain); },
         false, "FREEZE_UNCERTAIN", "", 0},
        {"what is left", [](Ledger& t) { return t.reserve("c4", 2); }, true, "", "shadow-reservation-2", 2},
    };
    for (const auto& row : rows) {
        const ReservationResult r = row.call(*this);
        EXPECT_EQ(r.accepted, row.accepted) << row.name;
        EXPECT_EQ(r.reason, row.reason) << row.name;
        EXPECT_EQ(r.reservation_id, row.id) << row.name;
        EXPECT_EQ(r.available, row.available) << row.name;
        EXPECT_TRUE(r.shadow) << row.name;
        EXPECT_EQ(r.availability.basis, "FULL_LEDGER") << row.name;
    }
    // Ten calls leave two reservations, for c1 and c4; neither the replay nor a refusal adds a
    // record.
    EXPECT_EQ(ledger.snapshot().size(), 2u);
    // The replay counts as accepted too, which gives 3 for two stored reservations. Together the
    // counters add up to the ten calls made.
    const auto counts = CloseFreezeMetrics::instance().snapshot().reservation_by_outcome;
    EXPECT_EQ(counts, (std::map<std::string, std::uint64_t>{{"accepted", 3},
                                                            {"rejected:INSUFFICIENT_CLOSE_AVAILABLE", 1},
                                                            {"rejected:IDEMPOTENCY_CONFLICT", 3},
                                                            {"rejected:INVALID_RESERVATION", 2},
                                                            {"rejected:FREEZE_UNCERTAIN", 1}}));
}

// The returned view is taken after booking, so a caller sees its own volume in it without
// capturing again.
TEST_F(Ledger, AcceptedResultCarriesTheViewWithTheNewReservation) {
    const ReservationResult r = reserve("c1", 3, CloseBucket::TODAY, ready(5, 4, 1));
    ASSERT_TRUE(r.accepted);
    ASSERT_TRUE(r.availability.reserved.has_value());
    // The volumes stand in the order general, today, yesterday, so 3 in the middle is the TODAY
    // booking.
    EXPECT_EQ(*r.availability.reserved, (VolumeByBucket{0, 3, 0}));
    const CloseReservation stored = byClient("c1");
    EXPECT_EQ(stored.state, ReservationState::SUBMITTING);
    EXPECT_EQ(stored.requested_volume, 3);
    EXPECT_EQ(stored.remaining_volume, 3);
    EXPECT_EQ(stored.owner_type, "MANUAL");
    EXPECT_EQ(stored.owner_id, "owner-1");
    EXPECT_EQ(stored.position_key, longKey());
    EXPECT_EQ(stored.bucket, CloseBucket::TODAY);
}

// GENERAL is measured against the whole position and every bucket; TODAY and YESTERDAY against
// their own bucket and, as closes of the whole position, what is left of it.
TEST_F(Ledger, BucketsMeasureAgainstTheirCapacity) {
    struct Row {
        const char* name;
        CloseBucket held;
        int heldVolume;
        CloseBucket asked;
        int available;
    };
    // With position 6, today 3 and yesterday 3, holding 2 of TODAY leaves 6 - 2 = 4 for GENERAL,
    // the smaller of 3 - 2 and 6 - 2 = 1 for TODAY, and the smaller of 3 and 4 = 3 for YESTERDAY.
    // Holding 5 of GENERAL leaves TODAY 1, because the whole position is then the tighter limit.
    const std::vector<Row> rows = {
        {"general after today", CloseBucket::TODAY, 2, CloseBucket::GENERAL, 4},
        {"today after today", CloseBucket::TODAY, 2, CloseBucket::TODAY, 1},
        {"yesterday after today", CloseBucket::TODAY, 2, CloseBucket::YESTERDAY, 3},
        {"today after general", CloseBucket::GENERAL, 2, CloseBucket::TODAY, 3},
        {"general after yesterday", CloseBucket::YESTERDAY, 3, CloseBucket::GENERAL, 3},
        {"today after most of the position", CloseBucket::GENERAL, 5, CloseBucket::TODAY, 1},
        {"yesterday after all of it", CloseBucket::GENERAL, 6, CloseBucket::YESTERDAY, 0},
    };
    for (const auto& row : rows) {
        // A new ledger per row keeps the held volume of one row out of the next.
        CloseReservationLedger fresh(false);
        const PositionAvailability a = ready(6, 3, 3);
        ASSERT_TRUE(fresh.reserve(a, row.held, row.heldVolume, kOwner, kDay, "held").accepted) << row.name;
        // Asking for 100 is bound to be refused, and the refusal reports how much was free without
        // booking anything.
        const ReservationResult r = fresh.reserve(a, row.asked, 100, kOwner, kDay, "ask");
        EXPECT_EQ(r.available, row.available) << row.name;
        EXPECT_EQ(r.reason, "INSUFFICIENT_CLOSE_AVAILABLE") << row.name;
        EXPECT_FALSE(r.shadow) << row.name;
    }
    // A negative position counts as no capacity, not as a debt that would distort later
    // subtraction.
    EXPECT_EQ(CloseReservationLedger::bucketCapacity(ready(-2, 1, 1), CloseBucket::GENERAL), 0);
    // The cast value 9 gets the sum over all three buckets, 1 + 2 + 3 = 6, the widest figure for
    // held volume.
    EXPECT_EQ(CloseReservationLedger::bucketVolume({1, 2, 3}, static_cast<CloseBucket>(9)), 6);
}

// Once an order is live, the same 3 lots appear both as frozen in the book's view and as reserved
// in the ledger. Without the correction in captureShadow they would reduce the free volume twice.
TEST_F(Ledger, LiveOrderVolumeIsNotCountedTwice) {
    ASSERT_TRUE(reserve("c1", 3, CloseBucket::TODAY, ready(5, 5, 0)).accepted);
    ledger.onOrderUpdate("c1", OrderStatus::SUBMITTED, 3, 0, 3, "act-1");
    PositionAvailability fromBook = ready(5, 5, 0);
    // The book's side of c1: 3 frozen in TODAY and 3 as active close volume, both of which the
    // ledger can explain. The 4 unexplained lots belong to no reservation, so they must come
    // through unchanged.
    fromBook.frozen.add(CloseBucket::TODAY, 3);
    fromBook.ctp_active_close_volume = 3;
    fromBook.unexplained_frozen_volume = 4;
    const PositionAvailability full = ledger.captureShadow(fromBook);
    EXPECT_EQ(full.frozen, (VolumeByBucket{0, 0, 0}));
    // The 3 lots have moved from frozen to reserved, so the total held back stays 3.
    EXPECT_EQ(*full.reserved, (VolumeByBucket{0, 3, 0}));
    EXPECT_EQ(full.ctp_active_close_volume, 0);
    EXPECT_EQ(full.unexplained_frozen_volume, 4);
    EXPECT_EQ(full.readiness, AvailabilityReadiness::READY);
    EXPECT_EQ(byClient("c1").linked_activity_id, "act-1");
    EXPECT_EQ(byClient("c1").state, ReservationState::ACTIVE);
    // Another trading day or another key sees nothing of it.
    PositionAvailability otherDay = fromBook;
    otherDay.trading_day = "20261215";
    EXPECT_EQ(*ledger.captureShadow(otherDay).reserved, (VolumeByBucket{0, 0, 0}));
    PositionAvailability otherKey = fromBook;
    otherKey.key.position_side = PositionSide::SHORT;
    EXPECT_EQ(*ledger.captureShadow(otherKey).reserved, (VolumeByBucket{0, 0, 0}));
}

// Each case starts with a reservation of 5 and checks it after every event. In all rows remaining,
// released and applied volume add up to the requested 5, which is a quick test for a new row.
TEST_F(Ledger, SettlePaths) {
    struct Step {
        std::function<void(CloseReservationLedger&)> event;
        ReservationState state;
        int remaining;
        int released;
        int applied;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // A final report with 0 remaining. The untraded part is released at once: 2 traded of 5
    // releases 3 and keeps 2 held until those trades are applied.
    auto cancelWith = [](int traded) {
        return [traded](CloseReservationLedger& l) { l.onOrderUpdate("c1", OrderStatus::CANCELED, 5, traded, 0, ""); };
    };
    // Trades are told apart by id, so sending t1 twice applies its volume once.
    auto trade = [](const char* id, int v) {
        return [id, v](CloseReservationLedger& l) { l.markTradeApplied("c1", id, v); };
    };
    // A live report changes the state but not the held volume. After live(1, 4) the reservation
    // still holds 5, and it drops to 4 when the trade itself is applied.
    auto live = [](int traded, int remaining) {
        return [traded, remaining](CloseReservationLedger& l) {
            l.onOrderUpdate("c1", OrderStatus::PART_FILLED, 5, traded, remaining, "");
        };
    };
    // Works by reservation id, not client id. The fixed id fits because each case has its own
    // ledger, whose first number is 1.
    auto unknown = [](CloseReservationLedger& l) { l.markSubmissionUnknown("shadow-reservation-1"); };
    // Gives the volume back only while the order has not been seen at the broker. After a live
    // report, or once the submission is uncertain, it keeps all 5 and the state is
    // RECOVERY_REQUIRED.
    auto failed = [](CloseReservationLedger& l) { l.releaseSubmissionFailure("shadow-reservation-1"); };
    // RELEASED and SETTLED are final here: a late live report, a second failure or an unknown
    // submission changes neither state nor volumes. RECOVERY_REQUIRED is not final, since a cancel
    // report or enough trades still lead out of it, but a mere live report does not.
    const std::vector<Case> cases = {
        {"cancel with 2 of 5 traded, then the trade",
         {{cancelWith(2), ReservationState::TERMINAL_AWAITING_POSITION, 2, 3, 0},
          {trade("t1", 2), ReservationState::SETTLED, 0, 3, 2}}},
        {"cancel with nothing traded", {{cancelWith(0), ReservationState::RELEASED, 0, 5, 0}}},
        {"duplicate trade id",
         {{live(1, 4), ReservationState::ACTIVE, 5, 0, 0},
          {trade("t1", 1), ReservationState::ACTIVE, 4, 0, 1},
          {trade("t1", 1), ReservationState::ACTIVE, 4, 0, 1}}},
        {"trades covering the request settle whatever the state",
         {{live(0, 5), ReservationState::ACTIVE, 5, 0, 0}, {trade("t1", 5), ReservationState::SETTLED, 0, 0, 5}}},
        {"late live report does not reopen", {{cancelWith(0), ReservationState::RELEASED, 0, 5, 0},
                                              {live(0, 5), ReservationState::RELEASED, 0, 5, 0}}},
        {"failure before the broker", {{failed, ReservationState::RELEASED, 0, 5, 0},
                                       {failed, ReservationState::RELEASED, 0, 5, 0},
                                       {unknown, ReservationState::RELEASED, 0, 5, 0}}},
        {"failure once live", {{live(0, 5), ReservationState::ACTIVE, 5, 0, 0},
                               {failed, ReservationState::RECOVERY_REQUIRED, 5, 0, 0}}},
        {"unknown then live keeps recovery", {{unknown, ReservationState::RECOVERY_REQUIRED, 5, 0, 0},
                                              {live(1, 4), ReservationState::RECOVERY_REQUIRED, 5, 0, 0},
                                              {failed, ReservationState::RECOVERY_REQUIRED, 5, 0, 0}}},
        // An uncertain submission is settled by the broker's final report like any other.
        {"unknown then canceled with nothing traded",
         {{unknown, ReservationState::RECOVERY_REQUIRED, 5, 0, 0}, {cancelWith(0), ReservationState::RELEASED, 0, 5, 0}}},
        {"unknown then canceled with 2 of 5 traded",
         {{unknown, ReservationState::RECOVERY_REQUIRED, 5, 0, 0},
          {cancelWith(2), ReservationState::TERMINAL_AWAITING_POSITION, 2, 3, 0},
          {trade("t1", 1), ReservationState::TERMINAL_AWAITING_POSITION, 1, 3, 1},
          {trade("t2", 1), ReservationState::SETTLED, 0, 3, 2}}},
        {"settled then unknown stays settled", {{trade("t1", 5), ReservationState::SETTLED, 0, 0, 5},
                                                {unknown, ReservationState::SETTLED, 0, 0, 5}}},
    };
    for (const auto& c : cases) {
        CloseReservationLedger l(true);
        ASSERT_TRUE(l.reserve(ready(), CloseBucket::GENERAL, 5, kOwner, kDay, "c1").accepted) << c.name;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            c.steps[i].event(l);
            // Reads the local ledger, since byClient would look in the fixture's. There is a
            // single reservation, so front is c1.
            const CloseReservation r = l.snapshot().front();
            EXPECT_EQ(r.state, c.steps[i].state) << c.name << " step " << i << " " << toString(r.state);
            EXPECT_EQ(r.remaining_volume, c.steps[i].remaining) << c.name << " step " << i;
            EXPECT_EQ(r.released_volume, c.steps[i].released) << c.name << " step " << i;
            EXPECT_EQ(r.applied_trade_volume, c.steps[i].applied) << c.name << " step " << i;
        }
    }
}

// Recovery blocks the whole key, not just the uncertain volume: 5 of 10 would be free, yet a
// request for 1 is refused.
TEST_F(Ledger, UncertainSubmissionHoldsTheKeyUntilTheBrokerEndsTheOrder) {
    ASSERT_TRUE(reserve("c1", 5).accepted);
    ledger.markSubmissionUnknown("shadow-reservation-1");
    EXPECT_EQ(ledger.captureShadow(ready(10)).readiness, AvailabilityReadiness::RECOVERY_REQUIRED);
    EXPECT_EQ(reserve("c2", 1, CloseBucket::GENERAL, ready(10)).reason, "RECOVERY_REQUIRED");
    // The cancel with nothing traded settles the doubt and returns all 5 lots, so no separate
    // recovery call is needed.
    ledger.onOrderUpdate("c1", OrderStatus::CANCELED, 5, 0, 0, "");
    const PositionAvailability view = ledger.captureShadow(ready(10));
    EXPECT_EQ(view.readiness, AvailabilityReadiness::READY);
    EXPECT_EQ(*view.reserved, (VolumeByBucket{0, 0, 0}));
    // The earlier refusal of c2 left no record, otherwise asking again with 10 instead of 1 would
    // be an idempotency conflict.
    EXPECT_TRUE(reserve("c2", 10, CloseBucket::GENERAL, ready(10)).accepted);
}

// markTradeApplied returns true only when it changes a reservation. An empty trade id, a zero
// volume, an unknown client id and a repeated trade id all give false.
TEST_F(Ledger, TradeArgumentsAndUnknownIds) {
    ASSERT_TRUE(reserve("c1", 3).accepted);
    EXPECT_FALSE(ledger.markTradeApplied("c1", "", 1));
    EXPECT_FALSE(ledger.markTradeApplied("c1", "t1", 0));
    EXPECT_FALSE(ledger.markTradeApplied("nobody", "t1", 1));
    // The refused call with volume 0 did not use up the id t1, so the real trade under that id
    // still counts.
    EXPECT_TRUE(ledger.markTradeApplied("c1", "t1", 1));
    EXPECT_FALSE(ledger.markTradeApplied("c1", "t1", 1));
    // Events for ids the ledger does not hold are dropped without creating a reservation, so the
    // snapshot still has one entry.
    ledger.onOrderUpdate("nobody", OrderStatus::CANCELED, 3, 0, 0, "x");
    ledger.releaseSubmissionFailure("shadow-reservation-9");
    ledger.markSubmissionUnknown("shadow-reservation-9");
    EXPECT_EQ(ledger.snapshot().size(), 1u);
    EXPECT_EQ(byClient("c1").observed_trade_volume, 1);
    EXPECT_STREQ(toString(static_cast<ReservationState>(7)), "RECOVERY_REQUIRED");
}

// Two entry points rebuild stored reservations. They refuse the same incomplete records but set
// different states, whatever state the record was stored with.
TEST_F(Ledger, Restores) {
    // A consistent record: 4 requested, 1 applied by a trade and 3 still held.
    CloseReservation stored;
    stored.reservation_id = "shadow-reservation-1";
    stored.client_order_id = "r1";
    stored.position_key = longKey();
    stored.trading_day = kDay;
    stored.requested_volume = 4;
    stored.remaining_volume = 3;
    stored.applied_trade_volume = 1;
    stored.state = ReservationState::ACTIVE;
    struct Row {
        const char* name;
        std::function<void(CloseReservation&)> edit;
    };
    const std::vector<Row> invalid = {
        {"no id", [](CloseReservation& r) { r.reservation_id.clear(); }},
        {"no client", [](CloseReservation& r) { r.client_order_id.clear(); }},
        {"nothing requested", [](CloseReservation& r) { r.requested_volume = 0; }},
        {"nothing remaining", [](CloseReservation& r) { r.remaining_volume = 0; }},
        {"no instrument", [](CloseReservation& r) { r.position_key.instrument_id.clear(); }},
        {"no site", [](CloseReservation& r) { r.position_key.site_id.clear(); }},
    };
    // Every row damages a new copy, so exactly one field is wrong at a time, and both entry points
    // must refuse it and leave the ledger empty.
    for (const auto& row : invalid) {
        CloseReservation r = stored;
        row.edit(r);
        EXPECT_FALSE(ledger.restoreRecoveryReservation(r)) << row.name;
        EXPECT_FALSE(ledger.restoreSubmittingReservation(r)) << row.name;
    }
    EXPECT_TRUE(ledger.snapshot().empty());

    EXPECT_TRUE(ledger.restoreRecoveryReservation(stored));
    CloseReservation r = byClient("r1");
    EXPECT_EQ(r.state, ReservationState::RECOVERY_REQUIRED);
    EXPECT_EQ(r.remaining_volume, 3);  // stored volumes kept
    // A repeated restore returns true but does not overwrite, so a reservation in recovery cannot
    // slip back to SUBMITTING this way.
    EXPECT_TRUE(ledger.restoreSubmittingReservation(stored));  // same mapping: nothing changes
    EXPECT_EQ(byClient("r1").state, ReservationState::RECOVERY_REQUIRED);
    CloseReservation elsewhere = stored;
    elsewhere.reservation_id = "shadow-reservation-7";
    // One client order id maps to one reservation. The same client under a second reservation id
    // is refused, since order reports are matched by client id.
    EXPECT_FALSE(ledger.restoreSubmittingReservation(elsewhere));

    CloseReservationLedger other(true);
    CloseReservation submitting = stored;
    submitting.client_order_id = "r2";
    EXPECT_TRUE(other.restoreSubmittingReservation(submitting));
    // The record was stored as ACTIVE, yet this entry point sets SUBMITTING.
    EXPECT_EQ(other.findByClientOrderId("r2")->state, ReservationState::SUBMITTING);
    // The restored number is skipped by the next reservation.
    const ReservationResult next = other.reserve(ready(10), CloseBucket::GENERAL, 1, kOwner, kDay, "n1");
    ASSERT_TRUE(next.accepted);
    EXPECT_EQ(next.reservation_id, "shadow-reservation-2");
    EXPECT_EQ(other.findByClientOrderId("r2")->reservation_id, "shadow-reservation-1");
}

// The legs are booked in turn, and a refusal undoes those already booked.
TEST_F(Ledger, BatchIsAllOrNothing) {
    ReservationRequest first{ready(), CloseBucket::GENERAL, 2, kOwner, kDay, "leg-1"};
    // Volume 0 makes the second leg invalid, so the failure comes after the first leg was
    // accepted.
    ReservationRequest second{ready(), CloseBucket::GENERAL, 0, kOwner, kDay, "leg-2"};
    const auto results = ledger.reserveBatch({first, second});
    ASSERT_EQ(results.size(), 2u);
    // Both legs get the same rollback reason, including the one refused for itself, so the result
    // does not tell which leg was at fault.
    for (const auto& r : results) {
        EXPECT_FALSE(r.accepted);
        EXPECT_EQ(r.reason, "BATCH_RESERVATION_ROLLED_BACK");
        EXPECT_TRUE(r.reservation_id.empty());
        EXPECT_EQ(r.available, 0);
        EXPECT_TRUE(r.shadow);
        EXPECT_EQ(r.availability.basis, "OBSERVE_ACTIVITY_ONLY");
    }
    EXPECT_TRUE(ledger.snapshot().empty());
    EXPECT_FALSE(ledger.findByClientOrderId("leg-1").has_value());
    // Metrics are not rolled back: the first leg stays counted as accepted although its
    // reservation is gone.
    EXPECT_EQ(CloseFreezeMetrics::instance().snapshot().reservation_by_outcome,
              (std::map<std::string, std::uint64_t>{{"accepted", 1}, {"rejected:INVALID_RESERVATION", 1}}));
    // The number is given back as well, so the next reservation is again 1.
    EXPECT_EQ(reserve("c1", 1).reservation_id, "shadow-reservation-1");

    second.volume = 2;
    // c1 holds 1 of 5, so the first leg sees 4 and the second 5 - 1 - 2 = 2. The client ids of the
    // failed batch can be used again because the rollback removed them.
    const auto accepted = ledger.reserveBatch({first, second});
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_EQ(accepted[0].reservation_id, "shadow-reservation-2");
    EXPECT_EQ(accepted[1].reservation_id, "shadow-reservation-3");
    EXPECT_EQ(accepted[1].available, 2);  // the first leg already counts
    EXPECT_TRUE(ledger.reserveBatch({}).empty());
}

// reset drops the reservations and the counter together, so ids from before it can come up again
// for other orders.
TEST_F(Ledger, ResetRestartsNumbering) {
    ASSERT_TRUE(reserve("c1", 1).accepted);
    ASSERT_TRUE(reserve("c2", 1).accepted);
    ledger.reset();
    EXPECT_TRUE(ledger.snapshot().empty());
    EXPECT_EQ(reserve("c3", 1).reservation_id, "shadow-reservation-1");
}

// Whoever writes the ledger out gets it in reservation id order (text order: 10 before 9).
TEST_F(Ledger, SnapshotListsReservationsInIdOrder) {
    // Twelve reservations are needed to pass from one digit to two, where text order and number
    // order part. A capacity of 20 lets them all in.
    for (int i = 1; i <= 12; ++i) ASSERT_TRUE(reserve("c" + std::to_string(i), 1, CloseBucket::GENERAL,
                                                      ready(20)).accepted);
    std::vector<std::string> ids;
    for (const CloseReservation& r : ledger.snapshot()) ids.push_back(r.reservation_id);
    std::vector<std::string> expected;
    for (int i = 1; i <= 12; ++i) expected.push_back("shadow-reservation-" + std::to_string(i));
    // Sorting the strings gives 1, 10, 11, 12, 2 and so on, the order the snapshot must follow.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    // Pins the text order directly, in case ledger and expectation were ever changed to numeric
    // order together.
    EXPECT_EQ(ids[1], "shadow-reservation-10");
}
