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

// Parent ids are the client's, per account: another account's parent of the same id neither
// replaces this one's owed word nor takes it away when its own word reaches a client.
TEST(OwedAutoParents, TheSameIdOfAnotherAccountIsAnotherParent) {
    ws_events::OwedAutoParents owed;
    owed.keep(parent("auto-1", "demo01", "leg-a"));
    owed.keep(parent("auto-1", "demo02", "leg-b"));
    EXPECT_EQ(owed.size(), 2u);
    owed.lapse(parent("auto-1", "demo02", "leg-b"));
    const auto mine = owed.find("auto-1", "sim_main", "demo01");
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(mine->open_item.client_order_id, "leg-a");
    EXPECT_FALSE(owed.find("auto-1", "sim_main", "demo02").has_value());
    EXPECT_TRUE(owed.handBack("leg-a", "sim_main", "demo01").has_value());
}

// Past the bound the words a client already had go first; only when none has is an owed word
// dropped, and the drop is told to the caller.
TEST(OwedAutoParents, PastTheBoundHandedBackWordsGoFirst) {
    ws_events::OwedAutoParents owed;
    constexpr int kBound = 1024;
    for (int i = 0; i < kBound; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_FALSE(owed.keep(parent("p" + n, "demo01", "leg-" + n)).has_value());
    }
    ASSERT_TRUE(owed.handBack("leg-7", "sim_main", "demo01").has_value());
    EXPECT_FALSE(owed.keep(parent("p-new", "demo01", "leg-new")).has_value());
    EXPECT_FALSE(owed.find("p7", "sim_main", "demo01").has_value());
    EXPECT_TRUE(owed.find("p0", "sim_main", "demo01").has_value());
    const auto dropped = owed.keep(parent("p-next", "demo01", "leg-next"));
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(dropped->parent_id, "p0");
    EXPECT_EQ(owed.size(), static_cast<std::size_t>(kBound));
}

}  // namespace
