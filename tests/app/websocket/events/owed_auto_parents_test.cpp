// AUTO parent words owed to a client: handed back once after one of its legs' words, found by
// the query, and only ever for the site and account the parent belongs to.

#include "events/owed_auto_parents.h"

#include <gtest/gtest.h>

#include "auto_open_close/auto_open_close_book.h"

namespace {

namespace aoc = auto_open_close;

aoc::ParentRecord parent(const std::string& id, const std::string& account,
                         const std::string& openLeg) {
    aoc::ParentRecord p;
    p.parent_id = id;
    p.site_id = "sim_main";
    p.account_id = account;
    p.open_item.client_order_id = openLeg;
    return p;
}

TEST(OwedAutoParents, AWordIsHandedBackOnceAfterItsLegAndStaysForTheQuery) {
    ws_events::OwedAutoParents owed;
    owed.keep(parent("p1", "demo01", "leg-1"));
    EXPECT_FALSE(owed.handBack("other-leg", "sim_main", "demo01").has_value());
    const auto word = owed.handBack("leg-1", "sim_main", "demo01");
    ASSERT_TRUE(word.has_value());
    EXPECT_EQ(word->parent_id, "p1");
    EXPECT_FALSE(owed.handBack("leg-1", "sim_main", "demo01").has_value());
    EXPECT_TRUE(owed.find("p1", "sim_main", "demo01").has_value());
}

// Client order ids are the client's: another account may reuse one. Its parent's word never
// follows this account's leg.
TEST(OwedAutoParents, AnotherAccountsParentIsNeverHandedBack) {
    ws_events::OwedAutoParents owed;
    owed.keep(parent("theirs", "demo02", "leg-1"));
    EXPECT_FALSE(owed.handBack("leg-1", "sim_main", "demo01").has_value());
    EXPECT_FALSE(owed.handBack("leg-1", "other_site", "demo02").has_value());
    EXPECT_FALSE(owed.find("theirs", "sim_main", "demo01").has_value());
    EXPECT_TRUE(owed.handBack("leg-1", "sim_main", "demo02").has_value());
}

}  // namespace
