// The declarations the client was last shown standing, taken once their day has ended.

#include "orders/standing_declarations.h"

#include <gtest/gtest.h>

namespace {

using gateway_detail::StandingDeclarations;

// The client id is derived from the reference, so a test can tell by "x-1" which declaration was
// taken.
gateway::types::ExecOrderUpdateEvent declaration(const std::string& ref, int session = 7) {
    gateway::types::ExecOrderUpdateEvent e;
    e.exec_order_ref = ref;
    e.front_id = 1;
    e.session_id = session;
    e.client_exec_order_id = "x-" + ref;
    return e;
}

// Of the four noted, "2" no longer stands, "3" belongs to the day asked for and "4" to another
// scope, which leaves "1".
TEST(StandingDeclarations, OnlyThoseStandingOnAnEarlierDayOfTheScopeAreTakenOnce) {
    StandingDeclarations standing;
    standing.note("sim_main|demo01", "20261214", declaration("1"), true);
    standing.note("sim_main|demo01", "20261214", declaration("2"), true);
    standing.note("sim_main|demo01", "20261214", declaration("2"), false);  // executed
    standing.note("sim_main|demo01", "20261215", declaration("3"), true);   // today's
    standing.note("sim_main|demo02", "20261214", declaration("4"), true);   // another account
    // An empty day takes nothing, so asking before the day is known loses no declaration.
    EXPECT_TRUE(standing.takeEndedBefore("sim_main|demo01", "").empty());
    const auto ended = standing.takeEndedBefore("sim_main|demo01", "20261215");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].client_exec_order_id, "x-1");
    EXPECT_TRUE(standing.takeEndedBefore("sim_main|demo01", "20261215").empty());
    // "3" and "4" are still held: taking removes only what it returns.
    EXPECT_EQ(standing.size(), 2u);
}

// Both reports carry the same reference, front and session, so the second overwrites the first.
// One entry comes back, with the last text shown.
TEST(StandingDeclarations, ALaterReportReplacesTheShownOne) {
    StandingDeclarations standing;
    auto first = declaration("1");
    first.status_msg = "accepted";
    standing.note("s|a", "20261214", first, true);
    auto later = declaration("1");
    later.status_msg = "withdrawal refused";
    standing.note("s|a", "20261214", later, true);
    const auto ended = standing.takeEndedBefore("s|a", "20261215");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].status_msg, "withdrawal refused");
}

}  // namespace
