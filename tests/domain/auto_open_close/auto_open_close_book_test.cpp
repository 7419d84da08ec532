/*
 * Drives the AUTO parent book on its own, with no executor, ledger or threads. Parents are built
 * by hand, stored with create and moved on by the book's mark, cancel and readyToOpen calls; each
 * outcome is then read back as a copy through get or snapshot. The status table covers how a
 * parent moves and ends, and the tests after it cover idempotent create, pairing of reservations,
 * fill caps, open volumes and the readers. Order matters: an open leg has to be released by
 * readyToOpen before markOpenSubmitted takes it, and submitted before it can fill.
 */
#include "auto_open_close/auto_open_close_book.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace auto_open_close;

namespace {

// A parent asking 5 with two close legs of 2 and 1 (open remainder 2).
ParentRecord parent(const std::string& id = "p1", int requested = 5, std::vector<int> legs = {2, 1}) {
    // Status and cancel flag keep their defaults, so a stored parent starts as PLANNED; rows that
    // need another start set the status on the record before create.
    ParentRecord p;
    p.parent_id = id;
    // The payload depends on the requested volume alone. Two parents with one id and volume but
    // different legs therefore count as the same request, which CreateAnswers relies on.
    p.payload_hash = "{\"volume\":" + std::to_string(requested) + "}";
    p.account_id = "A";
    p.site_id = "S";
    p.instrument_id = "rb2605";
    p.trading_day = "20261214";
    p.requested_volume = requested;
    int n = 0;
    for (int v : legs) {
        ChildRecord c;
        // Legs count from 1 because n is raised before use, so the legs {2, 1} of p1 become
        // p1-close-1 and p1-close-2, the ids the tests spell out.
        c.child_id = id + "-close-" + std::to_string(++n);
        c.client_order_id = c.child_id;
        c.offset = ResolvedOffset::CLOSE;
        c.volume = v;
        p.close_items.push_back(c);
        // Has to stay the sum of the leg volumes, since the open remainder is what the request
        // leaves over it: 5 - (2 + 1) = 2.
        p.planned_close_volume += v;
    }
    // Only the id is set here. The open leg's volume stays at its default until markOpenSubmitted
    // records it.
    p.open_item.child_id = id + "-open";
    return p;
}

// Returns a copy, so a record read earlier does not follow later changes in the book. A missing id
// fails the test but lets it run on with a default record.
ParentRecord stored(const AutoOpenCloseBook& book, const std::string& id = "p1") {
    ParentRecord out;
    EXPECT_TRUE(book.get(id, &out));
    return out;
}

using Op = std::function<bool(AutoOpenCloseBook&)>;

}  // namespace

// Each row: a parent set up by a few steps, one operation, its answer and the status after it.
TEST(AutoOpenCloseBookTest, StatusTable) {
    // These operations name p1 directly, so each row's starting parent has to carry that id.
    auto closeSubmitted = [](AutoOpenCloseBook& b) { return b.markCloseSubmitted("p1", "p1-close-1"); };
    // Turns the volume answer into a bool so that it can serve as a setup step or as the tested
    // operation. It is more than a query: a non-zero answer also moves the parent to OPENING.
    auto ready = [](int expect) { return [expect](AutoOpenCloseBook& b) { return b.readyToOpen("p1") == expect; }; };
    // The 2 has to equal the released remainder, which holds for withRest (5 - 3) and openOnly (2
    // - 0); another volume is refused.
    auto openSubmitted = [](AutoOpenCloseBook& b) { return b.markOpenSubmitted("p1", 2); };
    // The second leg is touched only if the book took the end of the first, because && stops at a
    // false answer.
    auto terminalAll = [](bool unknown) {
        return [unknown](AutoOpenCloseBook& b) {
            return b.markCloseTerminal("p1", "p1-close-1", unknown) && b.markCloseTerminal("p1", "p1-close-2", unknown);
        };
    };
    auto closeEnd = [](int leg, bool unknown) {
        return [leg, unknown](AutoOpenCloseBook& b) {
            return b.markCloseTerminal("p1", "p1-close-" + std::to_string(leg), unknown);
        };
    };
    auto cancel = [](AutoOpenCloseBook& b) { return b.cancel("p1"); };
    auto failed = [](AutoOpenCloseBook& b) { return b.markFailed("p1"); };
    auto openTerminal = [](AutoOpenCloseBook& b) { return b.markOpenTerminal("p1"); };
    auto openUnknown = [](AutoOpenCloseBook& b) { return b.markOpenSubmissionUnknown("p1"); };
    auto bothSubmitted = [](AutoOpenCloseBook& b) {
        return b.markCloseSubmitted("p1", "p1-close-1") && b.markCloseSubmitted("p1", "p1-close-2");
    };
    // The last argument says the broker refused the leg, so it did not reach the market. endClose
    // leaves that argument out, and the difference decides between FAILED and COMPLETED once the
    // last leg ends.
    auto refuseClose = [](const char* leg) {
        return [leg](AutoOpenCloseBook& b) { return b.markCloseTerminal("p1", leg, false, true); };
    };
    auto endClose = [](const char* leg) {
        return [leg](AutoOpenCloseBook& b) { return b.markCloseTerminal("p1", leg, false); };
    };
    auto openRefused = [](AutoOpenCloseBook& b) { return b.markOpenTerminal("p1", true); };
    // The setup steps must all answer true; only the answer of op is compared with result, so a
    // refused operation belongs in op.
    struct Row {
        const char* name;
        ParentRecord start;
        std::vector<Op> setup;
        Op op;
        bool result;
        ParentStatus status;
    };
    const ParentRecord withRest = parent();
    // The legs cover the request (2 + 1 = 3), so nothing remains to open and the parent can end
    // with its close legs.
    const ParentRecord allClose = parent("p1", 3, {2, 1});
    // Statuses no setup step leads to are written into the record before create, which stores them
    // as given.
    ParentRecord waiting = parent();
    waiting.status = ParentStatus::WAITING_CLOSE_SETTLEMENT;
    ParentRecord fromFailed = parent();
    fromFailed.status = ParentStatus::FAILED;
    const ParentRecord openOnly = parent("p1", 2, {});
    // The same two leg ends give three results: COMPLETED when they cover the request, CLOSING
    // while 2 lots are still to be opened, CANCELED when a cancel gave those lots up. An unknown
    // leg outranks these and holds the parent in RECOVERY_REQUIRED until a known end arrives for
    // each unknown leg.
    const std::vector<Row> rows = {
        // Nothing handed over reached the market: FAILED, not COMPLETED.
        {"every close leg refused", allClose, {bothSubmitted, refuseClose("p1-close-1")},
         refuseClose("p1-close-2"), true, ParentStatus::FAILED},
        {"the only open leg refused", openOnly, {ready(2), openSubmitted}, openRefused, true,
         ParentStatus::FAILED},
        {"close legs refused, then the open leg", withRest,
         {bothSubmitted, refuseClose("p1-close-1"), refuseClose("p1-close-2"), ready(2), openSubmitted},
         openRefused, true, ParentStatus::FAILED},
        {"one close leg refused, one ended", allClose, {bothSubmitted, refuseClose("p1-close-1")},
         endClose("p1-close-2"), true, ParentStatus::COMPLETED},
        {"close legs refused, the open leg ended", withRest,
         {bothSubmitted, refuseClose("p1-close-1"), refuseClose("p1-close-2"), ready(2), openSubmitted},
         openTerminal, true, ParentStatus::COMPLETED},
        // A cancel takes effect on no leg the broker refused: nothing reached the market.
        {"every leg refused after a cancel", allClose, {bothSubmitted, cancel, refuseClose("p1-close-1")},
         refuseClose("p1-close-2"), true, ParentStatus::FAILED},
        {"an open leg refused once filled in part", openOnly,
         {ready(2), openSubmitted, [](AutoOpenCloseBook& b) { return b.markOpenTrade("p1", 1); }},
         openRefused, true, ParentStatus::COMPLETED},
        {"close submitted from PLANNED", withRest, {}, closeSubmitted, true, ParentStatus::CLOSING},
        {"open released from CLOSING", withRest, {closeSubmitted}, ready(2), true, ParentStatus::OPENING},
        {"open released from PLANNED", withRest, {}, ready(2), true, ParentStatus::OPENING},
        {"open released from WAITING", waiting, {}, ready(2), true, ParentStatus::OPENING},
        {"open released from FAILED", fromFailed, {}, ready(2), true, ParentStatus::OPENING},
        {"nothing to open", allClose, {closeSubmitted}, ready(0), true, ParentStatus::CLOSING},
        {"no open once OPENING", withRest, {ready(2)}, ready(0), true, ParentStatus::OPENING},
        {"no open after cancel", withRest, {closeSubmitted, cancel}, ready(0), true, ParentStatus::CLOSING},
        {"unknown close leg stops the open",
         withRest,
         {closeSubmitted, [](AutoOpenCloseBook& b) { return b.markCloseTerminal("p1", "p1-close-1", true); }},
         ready(0), true, ParentStatus::RECOVERY_REQUIRED},
        {"close legs cover the request", allClose, {closeSubmitted}, terminalAll(false), true, ParentStatus::COMPLETED},
        {"close legs end, remainder left", withRest, {closeSubmitted}, terminalAll(false), true, ParentStatus::CLOSING},
        {"close legs end after cancel", withRest, {closeSubmitted, cancel}, terminalAll(false), true,
         ParentStatus::CANCELED},
        {"close legs end after the open leg", withRest, {closeSubmitted, ready(2), openSubmitted, cancel},
         terminalAll(false), true, ParentStatus::OPENING},
        {"unknown on a completed parent's open close leg", withRest, {ready(2), openSubmitted, openTerminal},
         [](AutoOpenCloseBook& b) { return b.markCloseTerminal("p1", "p1-close-1", true); }, true,
         ParentStatus::RECOVERY_REQUIRED},
        {"unknown on a leg already ended changes nothing", allClose, {closeSubmitted, terminalAll(false)},
         [](AutoOpenCloseBook& b) { return b.markCloseTerminal("p1", "p1-close-1", true); }, true,
         ParentStatus::COMPLETED},
        {"unknown on a leg not yet ended", allClose,
         {closeSubmitted, [](AutoOpenCloseBook& b) { return b.markCloseTerminal("p1", "p1-close-1", false); }},
         [](AutoOpenCloseBook& b) { return b.markCloseTerminal("p1", "p1-close-2", true); }, true,
         ParentStatus::RECOVERY_REQUIRED},
        {"open ends", withRest, {ready(2), openSubmitted}, openTerminal, true, ParentStatus::COMPLETED},
        {"open ends after cancel", withRest, {ready(2), openSubmitted, cancel}, openTerminal, true,
         ParentStatus::CANCELED},
        // The parent ends with its last leg, whichever ends last.
        {"open ends while a close leg works", withRest, {closeSubmitted, ready(2), openSubmitted}, openTerminal,
         true, ParentStatus::CLOSING},
        {"the close legs end after the open leg", withRest,
         {bothSubmitted, ready(2), openSubmitted, openTerminal}, terminalAll(false), true, ParentStatus::COMPLETED},
        {"the close legs end after the open leg, cancelled", withRest,
         {bothSubmitted, ready(2), openSubmitted, cancel, openTerminal}, terminalAll(false), true,
         ParentStatus::CANCELED},
        {"no second open once the open leg ended", withRest,
         {closeSubmitted, ready(2), openSubmitted, openTerminal}, ready(0), true, ParentStatus::CLOSING},
        {"open ends twice", withRest, {ready(2), openSubmitted, openTerminal}, openTerminal, false,
         ParentStatus::COMPLETED},
        {"open unknown", withRest, {ready(2), openSubmitted}, openUnknown, true, ParentStatus::RECOVERY_REQUIRED},
        {"open unknown outside OPENING", withRest, {closeSubmitted}, openUnknown, false, ParentStatus::CLOSING},
        {"a known end settles an unknown open leg", withRest, {ready(2), openUnknown}, openTerminal, true,
         ParentStatus::COMPLETED},
        {"a known end settles an unknown close leg", withRest, {closeSubmitted, closeEnd(1, true)},
         closeEnd(1, false), true, ParentStatus::COMPLETED},
        {"a known end of one unknown leg waits for the other", allClose,
         {closeSubmitted, closeEnd(1, true), closeEnd(2, true)}, closeEnd(1, false), true,
         ParentStatus::RECOVERY_REQUIRED},
        {"cancel PLANNED", withRest, {}, cancel, true, ParentStatus::CANCELED},
        {"cancel WAITING", waiting, {}, cancel, true, ParentStatus::CANCELED},
        {"cancel CLOSING", withRest, {closeSubmitted}, cancel, true, ParentStatus::CLOSING},
        {"fail", withRest, {closeSubmitted}, failed, true, ParentStatus::FAILED},
        {"fail in recovery", withRest, {ready(2), openUnknown}, failed, false, ParentStatus::RECOVERY_REQUIRED},
        {"unknown parent", withRest, {}, [](AutoOpenCloseBook& b) { return b.cancel("p9"); }, false,
         ParentStatus::PLANNED},
        {"unknown child", withRest, {}, [](AutoOpenCloseBook& b) { return b.markCloseSubmitted("p1", "x"); }, false,
         ParentStatus::PLANNED},
    };
    // Each row gets a fresh book, so no status carries over. A failed setup step aborts the test,
    // since the check after it would describe another state.
    for (const auto& row : rows) {
        AutoOpenCloseBook book;
        ASSERT_EQ(book.create(row.start), AutoOpenCloseBook::kCreated) << row.name;
        for (const auto& step : row.setup) ASSERT_TRUE(step(book)) << row.name;
        EXPECT_EQ(row.op(book), row.result) << row.name;
        // Checked for refused operations too, which shows that a false answer left the status
        // where it was.
        EXPECT_EQ(stored(book).status, row.status) << row.name << ": " << toString(stored(book).status);
    }
}

// The answers of create are 0 for a new parent, 1 for a repeat of the same request, 2 for a known
// id with another volume or payload, and 3 for a request that is not valid.
TEST(AutoOpenCloseBookTest, CreateAnswers) {
    AutoOpenCloseBook book;
    ParentRecord out;
    EXPECT_EQ(book.create(parent(), &out), 0);
    EXPECT_EQ(out.parent_id, "p1");
    // Moves the stored parent to CLOSING, so the loop can tell the stored record from the incoming
    // one, which is still PLANNED.
    ASSERT_TRUE(book.markCloseSubmitted("p1", "p1-close-1"));
    const ParentRecord before = stored(book);

    struct Row {
        const char* name;
        std::function<void(ParentRecord&)> edit;
        int answer;
    };
    // Volume and payload are each compared on their own: the volume row keeps the old hash and the
    // text row keeps the volume, yet both conflict. The legs are not compared, so a repeat without
    // legs is still a repeat.
    const std::vector<Row> rows = {
        {"same request", [](ParentRecord&) {}, 1},
        {"same request, other legs", [](ParentRecord& p) { p.close_items.clear(); }, 1},
        {"other volume", [](ParentRecord& p) { p.requested_volume = 6; }, 2},
        {"other text", [](ParentRecord& p) { p.payload_hash += " "; }, 2},
        {"no parent id", [](ParentRecord& p) { p.parent_id.clear(); }, 3},
        {"no payload", [](ParentRecord& p) { p.payload_hash.clear(); }, 3},
        {"volume 0", [](ParentRecord& p) { p.requested_volume = 0; }, 3},
    };
    for (const auto& row : rows) {
        ParentRecord again = parent();
        row.edit(again);
        ParentRecord seen;
        EXPECT_EQ(book.create(again, &seen), row.answer) << row.name;
        // Answers 1 and 2 hand back the stored parent, with its two legs even where the repeat had
        // none. For 3 the output record is not examined.
        if (row.answer != 3) {
            EXPECT_EQ(seen.status, ParentStatus::CLOSING) << row.name;  // the stored record
            EXPECT_EQ(seen.close_items.size(), 2u) << row.name;
        }
        EXPECT_EQ(book.snapshot().size(), 1u) << row.name;
        EXPECT_EQ(stored(book).status, before.status) << row.name;
        EXPECT_EQ(stored(book).payload_hash, before.payload_hash) << row.name;
    }
    AutoOpenCloseBook empty;
    // Volume 0 is refused in an empty book as well, so the refusal does not depend on a parent
    // already stored under that id.
    EXPECT_EQ(empty.create(parent("p2", 0, {})), 3);
    EXPECT_TRUE(empty.snapshot().empty());
}

// Reservation ids pair with close legs by position, so their number has to match the number of
// legs. One id for two legs is refused before anything is written.
TEST(AutoOpenCloseBookTest, AttachCloseReservations) {
    AutoOpenCloseBook book;
    ASSERT_EQ(book.create(parent()), 0);
    EXPECT_FALSE(book.attachCloseReservations("p1", {"r1"}));
    EXPECT_EQ(stored(book).close_items[0].reservation_id, "");
    // An empty id makes the answer false, but the valid id ahead of it stays on its leg. The full
    // list can then be attached again over it.
    EXPECT_FALSE(book.attachCloseReservations("p1", {"r1", ""}));
    EXPECT_EQ(stored(book).close_items[0].reservation_id, "r1");  // kept
    EXPECT_EQ(stored(book).close_items[1].reservation_id, "");
    EXPECT_TRUE(book.attachCloseReservations("p1", {"r1", "r2"}));
    EXPECT_EQ(stored(book).close_items[1].reservation_id, "r2");
    EXPECT_FALSE(book.attachCloseReservations("p9", {}));
    // A parent with no close legs accepts an empty list, since 0 ids match 0 legs; the unknown p9
    // above refuses the same list.
    ASSERT_EQ(book.create(parent("p2", 3, {})), 0);
    EXPECT_TRUE(book.attachCloseReservations("p2", {}));
}

TEST(AutoOpenCloseBookTest, TradesAreCapped) {
    AutoOpenCloseBook book;
    ParentRecord p = parent("p1", 5, {3});
    // Seeds the leg of 3 with 2 already filled, so just 1 lot of room is left for the trade of 5
    // below.
    p.close_items[0].filled_volume = 2;
    ASSERT_EQ(book.create(p), 0);
    EXPECT_FALSE(book.markCloseTrade("p1", "p1-close-1", 0));
    EXPECT_TRUE(book.markCloseTrade("p1", "p1-close-1", 5));
    EXPECT_EQ(stored(book).close_items[0].filled_volume, 3);
    // The parent's total grows by the volume that was applied, not the volume reported: 1 of the
    // 5. The seeded 2 were put on the leg alone and so are absent here.
    EXPECT_EQ(stored(book).close_filled_volume, 1);
    EXPECT_FALSE(book.markCloseTrade("p1", "p1-close-1", 1));

    EXPECT_FALSE(book.markOpenTrade("p1", 1));  // nothing submitted on the open leg
    // The remainder comes from the planned close volume, 5 - 3 = 2, and not from what the close
    // leg has filled.
    ASSERT_EQ(book.readyToOpen("p1"), 2);
    // A volume other than the released remainder is refused and leaves the open leg unsubmitted,
    // so the right call can still follow.
    EXPECT_FALSE(book.markOpenSubmitted("p1", 1));  // not the remainder
    EXPECT_FALSE(book.markOpenSubmitted("p1", 0));
    EXPECT_EQ(stored(book).open_submitted_volume, 0);
    EXPECT_FALSE(stored(book).open_item.submitted);
    EXPECT_TRUE(book.markOpenSubmitted("p1", 2));
    EXPECT_EQ(stored(book).open_item.volume, 2);
    EXPECT_TRUE(stored(book).open_item.submitted);
    EXPECT_FALSE(book.markOpenSubmitted("p1", 2));  // only once
    EXPECT_FALSE(book.markOpenTrade("p1", 0));
    EXPECT_TRUE(book.markOpenTrade("p1", 1));
    EXPECT_EQ(stored(book).open_filled_volume, 1);
    EXPECT_EQ(stored(book).open_item.filled_volume, 1);
    // With 1 of 2 lots filled, a trade of 5 adds only the missing lot. The next trade finds no
    // room and answers false.
    EXPECT_TRUE(book.markOpenTrade("p1", 5));
    EXPECT_EQ(stored(book).open_filled_volume, 2);
    EXPECT_EQ(stored(book).open_item.filled_volume, 2);  // the child's fill, capped like the parent's
    EXPECT_FALSE(book.markOpenTrade("p1", 1));
    EXPECT_TRUE(book.markOpenTerminal("p1"));
    EXPECT_EQ(stored(book).open_item.filled_volume, 2);  // a filled leg does not read as refused
}

TEST(AutoOpenCloseBookTest, OpenVolumesAndCancel) {
    ParentRecord p = parent("p1", 5, {2, 1});
    EXPECT_EQ(AutoOpenCloseBook::initialOpenVolume(p), 2);
    EXPECT_EQ(AutoOpenCloseBook::effectiveOpenVolume(p), 2);
    p.cancel_requested = true;
    EXPECT_EQ(AutoOpenCloseBook::effectiveOpenVolume(p), 0);
    // Close legs above the request (2 - 3 = -1) give 0, not a negative open volume.
    EXPECT_EQ(AutoOpenCloseBook::initialOpenVolume(parent("p1", 2, {2, 1})), 0);

    AutoOpenCloseBook book;
    ASSERT_EQ(book.create(parent()), 0);
    ASSERT_EQ(book.readyToOpen("p1"), 2);
    // The cancel lands between release and submission. markOpenSubmitted has to refuse although 2
    // lots were released, or a cancelled parent would still send its open leg.
    ASSERT_TRUE(book.cancel("p1"));
    EXPECT_TRUE(stored(book).cancel_requested);
    EXPECT_FALSE(book.markOpenSubmitted("p1", 2));
}

TEST(AutoOpenCloseBookTest, ReadersAndClear) {
    AutoOpenCloseBook book;
    // Created in the order p2, p1 so that the snapshot check below shows ordering by parent id,
    // not by insertion.
    ASSERT_EQ(book.create(parent("p2")), 0);
    ASSERT_EQ(book.create(parent("p1")), 0);
    EXPECT_FALSE(book.get("p1", nullptr));
    ParentRecord out;
    EXPECT_FALSE(book.get("p9", &out));
    const auto all = book.snapshot();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].parent_id, "p1");
    EXPECT_FALSE(book.hasRecoveryRequired("A", "S", "rb2605"));
    // Release comes first because markOpenSubmissionUnknown is refused for a parent that is not
    // OPENING.
    ASSERT_EQ(book.readyToOpen("p2"), 2);
    ASSERT_TRUE(book.markOpenSubmissionUnknown("p2"));
    EXPECT_TRUE(stored(book, "p2").open_item.submission_unknown);
    EXPECT_TRUE(book.hasRecoveryRequired("A", "S", "rb2605"));
    // An empty instrument or account matches nothing; it does not act as a wildcard.
    EXPECT_FALSE(book.hasRecoveryRequired("A", "S", ""));
    EXPECT_FALSE(book.hasRecoveryRequired("", "S", "rb2605"));
    EXPECT_FALSE(book.hasRecoveryRequired("A", "S2", "rb2605"));
    book.clear();
    EXPECT_TRUE(book.snapshot().empty());
    // A value outside the enumerators still yields a printable text.
    EXPECT_STREQ(toString(static_cast<ParentStatus>(8)), "UNKNOWN");
    EXPECT_STREQ(toString(ParentStatus::WAITING_CLOSE_SETTLEMENT), "WAITING_CLOSE_SETTLEMENT");
}
