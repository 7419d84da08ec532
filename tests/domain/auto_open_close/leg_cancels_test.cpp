#include "auto_open_close/leg_cancels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace auto_open_close;

namespace {

// A parent of one working close leg of 2 that covers the whole request.
ParentRecord oneLeg() {
    ParentRecord p;
    p.parent_id = "P";
    p.requested_volume = 2;
    p.planned_close_volume = 2;
    ChildRecord leg;
    leg.child_id = "c1";
    leg.client_order_id = "c1";
    leg.offset = ResolvedOffset::CLOSE_YESTERDAY;
    leg.volume = 2;
    leg.submitted = true;
    p.close_items.push_back(leg);
    return p;
}

}  // namespace

// Each row: what happened to the leg's cancels, in order, then how the parent ends. A leg's
// cancel took effect when any cancel of it was on its way when it ended with volume left,
// whatever another cancel of it did.
TEST(LegCancelsTest, ALegsEndSettlesEveryCancelOnItsWay) {
    struct Row {
        const char* name;
        std::vector<std::string> steps;  // ask, sent, failed, missed, end0 (nothing traded), end2
        ParentStatus ends;
        bool standsAtEnd;
    };
    const Row rows[] = {
        {"one cancel, the leg ends with volume left", {"ask", "sent", "end0"}, ParentStatus::CANCELED, true},
        {"one cancel refused by the exchange", {"ask", "sent", "missed", "end0"}, ParentStatus::COMPLETED, false},
        {"one cancel failed at its call", {"ask", "failed", "end0"}, ParentStatus::COMPLETED, false},
        {"one cancel too late: the leg filled", {"ask", "sent", "end2"}, ParentStatus::COMPLETED, false},
        {"two cancels, the first refused after the second went", {"ask", "sent", "ask", "sent", "missed", "end0"},
         ParentStatus::CANCELED, true},
        {"two cancels, the second failed at its call", {"ask", "sent", "ask", "failed", "end0"},
         ParentStatus::CANCELED, true},
        {"two cancels, both refused", {"ask", "sent", "ask", "sent", "missed", "missed", "end0"},
         ParentStatus::COMPLETED, false},
        {"the first refused before the second was asked", {"ask", "sent", "missed", "ask", "sent", "end0"},
         ParentStatus::CANCELED, true},
        {"the leg ended before the call returned", {"ask", "end0", "sent"}, ParentStatus::CANCELED, true},
        {"refused before its call returned, the leg still working", {"ask", "missed", "sent"},
         ParentStatus::COMPLETED, false},
        {"refused before its call returned", {"ask", "missed", "sent", "end0"}, ParentStatus::COMPLETED, false},
        {"the first refused before its call returned, a second sent",
         {"ask", "missed", "sent", "ask", "sent", "end0"}, ParentStatus::CANCELED, true},
        {"a cancel nobody announced went out", {"sent", "end0"}, ParentStatus::CANCELED, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ParentRecord p = oneLeg();
        ChildRecord& leg = p.close_items[0];
        for (const std::string& step : row.steps) {
            if (step == "ask") {
                markCancelAsked(p);
            } else if (step == "sent" || step == "failed") {
                noteCancelSent(leg, step == "sent");
            } else if (step == "missed") {
                noteCancelMissed(leg);
            } else {
                const int traded = step == "end2" ? 2 : 0;
                leg.filled_volume = traded;
                settleCancelAtEnd(leg, traded, false);
                leg.terminal = true;
            }
            refreshCancelRequested(p);
        }
        EXPECT_EQ(endStatusOf(p), row.ends);
        EXPECT_EQ(p.cancel_requested, row.standsAtEnd);
    }
}

// While one cancel of the leg is on its way, a second that failed at its call leaves the
// cancel standing: the leg is not one without a cancel.
TEST(LegCancelsTest, AFailedSecondCallLeavesTheFirstOnItsWay) {
    ParentRecord p = oneLeg();
    markCancelAsked(p);
    noteCancelSent(p.close_items[0], true);
    markCancelAsked(p);
    noteCancelSent(p.close_items[0], false);
    refreshCancelRequested(p);
    EXPECT_EQ(p.close_items[0].cancel, LegCancel::PENDING);
    EXPECT_TRUE(p.cancel_requested);
    noteCancelMissed(p.close_items[0]);
    refreshCancelRequested(p);
    EXPECT_EQ(p.close_items[0].cancel, LegCancel::MISSED);
    EXPECT_FALSE(p.cancel_requested);
}
