// The AUTO parents a login recovered: their state follows their legs' reports, a report given
// again changes nothing, and a cancel of the parent ends it CANCELED.

#include "orders/recovered_auto_parents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gateway_detail::RecoveredAutoParents;
namespace aoc = auto_open_close;
using Report = RecoveredAutoParents::LegReport;

// Child id and client order id are the same here, so the tests can name a leg by one string
// wherever reports or cancels refer to it.
aoc::ChildRecord leg(const std::string& id, int volume, bool submitted = true) {
    aoc::ChildRecord c;
    c.child_id = c.client_order_id = id;
    c.volume = volume;
    c.submitted = submitted;
    c.submission_unknown = submitted;  // as kept over the logout
    return c;
}

// Close leg "c1" of 5 and open leg "o1" of 2, both working, as a recovery hands it over.
aoc::ParentRecord kept(const std::string& id = "p1") {
    // The volumes agree with the legs, 5 to close plus 2 to open making 7. The status is left at
    // RECOVERY_REQUIRED, so any other status seen later was worked out by the code under test.
    aoc::ParentRecord p;
    p.parent_id = id;
    p.trading_day = "20261216";
    p.status = aoc::ParentStatus::RECOVERY_REQUIRED;
    p.requested_volume = 7;
    p.planned_close_volume = 5;
    p.open_submitted_volume = 2;
    p.close_items = {leg("c1", 5)};
    p.open_item = leg("o1", 2);
    return p;
}

// Gives a snapshot, so the tests call it again after each report. An unknown id fails the
// expectation but still returns a default record, and the test carries on.
aoc::ParentRecord get(const RecoveredAutoParents& parents, const std::string& id = "p1") {
    aoc::ParentRecord p;
    EXPECT_TRUE(parents.get(id, &p));
    return p;
}

// The status is derived from the legs at adoption: an open leg at work gives OPENING even while
// the close leg still works, a close leg alone gives CLOSING, and no working leg gives COMPLETED.
TEST(RecoveredAutoParents, AnAdoptedParentShowsItsWorkingLegs) {
    struct Case {
        const char* name;
        bool closeEnded;
        bool openSubmitted;
        aoc::ParentStatus status;
    };
    const Case cases[] = {
        {"both legs working", false, true, aoc::ParentStatus::OPENING},
        {"only the close leg working", false, false, aoc::ParentStatus::CLOSING},
        {"the open leg working", true, true, aoc::ParentStatus::OPENING},
        {"nothing working", true, false, aoc::ParentStatus::COMPLETED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        aoc::ParentRecord p = kept();
        p.close_items[0].terminal = c.closeEnded;
        p.close_items[0].filled_volume = c.closeEnded ? 5 : 0;
        // Volume 0 and not submitted stands for an open leg that was never sent before the logout.
        if (!c.openSubmitted) p.open_item = leg("o1", 0, false);
        RecoveredAutoParents parents;
        parents.adopt(p);
        const aoc::ParentRecord now = get(parents);
        EXPECT_EQ(now.status, c.status);
        // Adoption clears the doubt kept over the logout.
        EXPECT_FALSE(now.close_items[0].submission_unknown);
        // kept() does not set the parent's filled volume, so the 5 must have been added up from
        // the legs.
        EXPECT_EQ(now.close_filled_volume, c.closeEnded ? 5 : 0);
        EXPECT_EQ(parents.parentOfLeg("c1"), "p1");
        // A leg never handed over is ended: nothing will send it.
        EXPECT_EQ(now.open_item.terminal, !c.openSubmitted);
    }
}

// A report holds the leg's total filled volume, whether it ended and whether it was refused. The
// call returns true only when the report changed something, so repeats and older totals return
// false.
TEST(RecoveredAutoParents, TheLegsReportsMoveTheParentOnce) {
    RecoveredAutoParents parents;
    parents.adopt(kept());

    EXPECT_TRUE(parents.applyLegReport("c1", Report{2, false, false}));
    EXPECT_EQ(get(parents).close_filled_volume, 2);
    EXPECT_FALSE(parents.applyLegReport("c1", Report{2, false, false}));  // given again
    EXPECT_FALSE(parents.applyLegReport("c1", Report{1, false, false}));  // an older one

    // The 5 replaces the earlier 2 and is not added to it, which would give 7 on a leg of 5.
    EXPECT_TRUE(parents.applyLegReport("c1", Report{5, true, false}));
    // The open leg ends with nothing filled, yet the parent is COMPLETED with 5 of 7, because no
    // cancel was asked for and no leg was refused.
    EXPECT_TRUE(parents.applyLegReport("o1", Report{0, true, false}));
    const aoc::ParentRecord ended = get(parents);
    EXPECT_EQ(ended.close_items[0].filled_volume, 5);
    EXPECT_TRUE(ended.open_item.terminal);
    EXPECT_EQ(ended.status, aoc::ParentStatus::COMPLETED);
    EXPECT_TRUE(parents.workingLegs("p1").empty());
    EXPECT_FALSE(parents.applyLegReport("c1", Report{5, true, false}));
    // No parent owns this leg, so the report is ignored.
    EXPECT_FALSE(parents.applyLegReport("other", Report{1, true, false}));
}

// FAILED needs every leg refused. With one refused and the other merely ended, the parent is
// COMPLETED although nothing was filled.
TEST(RecoveredAutoParents, TheEndFollowsWhatTheLegsDid) {
    struct Case {
        const char* name;
        bool cancel;
        Report close;
        Report open;
        aoc::ParentStatus status;
    };
    const Case cases[] = {
        {"cancelled", true, Report{1, true, false}, Report{0, true, false},
         aoc::ParentStatus::CANCELED},
        {"every leg refused", false, Report{0, true, true}, Report{0, true, true},
         aoc::ParentStatus::FAILED},
        {"one leg refused", false, Report{0, true, true}, Report{0, true, false},
         aoc::ParentStatus::COMPLETED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecoveredAutoParents parents;
        parents.adopt(kept());
        if (c.cancel) {
            // Close legs are listed before the open leg, and the comparison depends on that order.
            EXPECT_EQ(parents.workingLegs("p1"), (std::vector<std::string>{"c1", "o1"}));
            EXPECT_TRUE(parents.noteLegCancel("c1", true));
            EXPECT_TRUE(parents.noteLegCancel("o1", true));
            EXPECT_TRUE(get(parents).cancel_requested);
        }
        parents.applyLegReport("c1", c.close);
        // The first report ends only the close leg. The open leg still works, so the final status
        // must not show yet.
        EXPECT_NE(get(parents).status, c.status) << "ended with a leg working";
        parents.applyLegReport("o1", c.open);
        EXPECT_EQ(get(parents).status, c.status);
    }
}

TEST(RecoveredAutoParents, ParentsOfEarlierDaysGo) {
    RecoveredAutoParents parents;
    parents.adopt(kept("p1"));
    // The comparison is strict: a parent of 20261216 stays when that same day is asked for and
    // goes with 20261217.
    EXPECT_TRUE(parents.takeBefore("20261216").empty());
    EXPECT_TRUE(parents.contains("p1"));
    const auto taken = parents.takeBefore("20261217");
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].parent_id, "p1");
    EXPECT_FALSE(parents.contains("p1"));
    // Taking a parent also drops its legs from the lookup, so a late cancel note for "c1" finds
    // nothing to change.
    EXPECT_EQ(parents.parentOfLeg("c1"), "");
    EXPECT_FALSE(parents.noteLegCancel("c1", true));
}

}  // namespace

namespace {

// A recovered parent's cancel stands only on the legs whose cancel went out, and ends the
// parent CANCELED only when it took effect on one.
TEST(RecoveredAutoParents, ALegsCancelDecidesWhetherTheParentEndsCanceled) {
    using Report = RecoveredAutoParents::LegReport;
    struct Case {
        const char* name;
        bool closeSent, openSent;
        bool missedClose;  // the close leg's cancel refused or lost after it went out
        Report close, open;
        // Whether a cancel still stands once the calls are noted and before any leg ends.
        bool standsBeforeEnds;
        aoc::ParentStatus status;
    };
    // A cancel took effect when its leg ended short of its volume. In "sent, filled whole first"
    // both cancels went out but the legs filled 5 of 5 and 2 of 2, so the parent is COMPLETED. In
    // "one took" the open leg ended with 0 of 2, so it is CANCELED.
    const Case cases[] = {
        {"both calls failed, both filled", false, false, false, Report{5, true, false},
         Report{2, true, false}, false, aoc::ParentStatus::COMPLETED},
        {"refused, then filled", true, false, true, Report{5, true, false}, Report{2, true, false},
         false, aoc::ParentStatus::COMPLETED},
        {"sent, filled whole first", true, true, false, Report{5, true, false},
         Report{2, true, false}, true, aoc::ParentStatus::COMPLETED},
        {"one took", false, true, false, Report{5, true, false}, Report{0, true, false}, true,
         aoc::ParentStatus::CANCELED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecoveredAutoParents parents;
        parents.adopt(kept());
        parents.noteLegCancel("c1", c.closeSent);
        parents.noteLegCancel("o1", c.openSent);
        // A miss takes back a cancel already noted as sent. As the open leg's was not sent in that
        // row, none is left standing.
        if (c.missedClose) parents.noteLegCancelMissed("c1");
        EXPECT_EQ(get(parents).cancel_requested, c.standsBeforeEnds);
        parents.applyLegReport("c1", c.close);
        parents.applyLegReport("o1", c.open);
        EXPECT_EQ(get(parents).status, c.status);
        // The request does not outlive a cancel that caught nothing: it stood before the ends in
        // "sent, filled whole first" and is gone after them.
        EXPECT_EQ(get(parents).cancel_requested, c.status == aoc::ParentStatus::CANCELED);
    }
}

// The leg's end may come back before its cancel call returns: a cancel is on its way from
// before its call, so the parent ends CANCELED whichever comes first. A call that fails
// before the leg ends takes its cancel back.
TEST(RecoveredAutoParents, ALegEndingBeforeItsCancelCallReturnsEndsTheParentCanceled) {
    struct Case {
        const char* name;
        bool endFirst;
        bool sent;
        aoc::ParentStatus status;
    };
    // All rows end the leg with 0 of 5 filled, so only the fate of the cancel call separates
    // CANCELED from COMPLETED.
    const Case cases[] = {
        {"the leg's end first", true, true, aoc::ParentStatus::CANCELED},
        {"the call's return first", false, true, aoc::ParentStatus::CANCELED},
        {"the call failed, then the leg ended", false, false, aoc::ParentStatus::COMPLETED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecoveredAutoParents parents;
        aoc::ParentRecord p = kept();
        // Leaves the close leg as the only working one, so its end alone decides the parent's
        // status.
        p.requested_volume = 5;
        p.open_submitted_volume = 0;
        p.open_item = leg("o1", 0, false);
        parents.adopt(p);
        // Has to come before the cancel call goes out. If the leg's end arrived first with no
        // cancel marked, the parent would end as COMPLETED.
        ASSERT_TRUE(parents.beginLegCancel("c1"));
        EXPECT_TRUE(get(parents).cancel_requested);
        if (c.endFirst) parents.applyLegReport("c1", Report{0, true, false});
        // With the end first, this note reaches a parent that has already ended and must leave it
        // CANCELED.
        parents.noteLegCancel("c1", c.sent);
        if (!c.endFirst) parents.applyLegReport("c1", Report{0, true, false});
        EXPECT_EQ(get(parents).status, c.status);
        EXPECT_EQ(get(parents).cancel_requested, c.status == aoc::ParentStatus::CANCELED);
    }
}

}  // namespace

