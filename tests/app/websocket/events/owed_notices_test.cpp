// The gateway's own words on an order kept while no client is connected: one per order and
// account, taken once, and past the bound the oldest is dropped and told to the caller.

#include "events/owed_notices.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ws_events::OwedNotices;

OwedNotices::Notice notice(const std::string& scope, const std::string& id) {
    return {scope, OwedNotices::keyOf(id, "", ""), id, "{\"id\":\"" + id + "\"}"};
}

TEST(OwedNotices, AnOrdersWordIsItsAccountsAndTakenOnce) {
    OwedNotices owed;
    EXPECT_FALSE(owed.keep(notice("demo01", "o1")).has_value());
    EXPECT_FALSE(owed.keep(notice("demo02", "o1")).has_value());
    EXPECT_FALSE(owed.keep(notice("demo01", "o1")).has_value());  // replaces its own
    EXPECT_EQ(owed.size(), 2u);
    const auto mine = owed.take("demo01", "C|o1");
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(mine->clientId, "o1");
    EXPECT_FALSE(owed.take("demo01", "C|o1").has_value());
    EXPECT_EQ(owed.takeAll("demo02").size(), 1u);
}

TEST(OwedNotices, PastTheBoundTheOldestIsDroppedAndReturned) {
    OwedNotices owed;
    constexpr int kBound = 4096;
    for (int i = 0; i < kBound; ++i) {
        ASSERT_FALSE(owed.keep(notice("demo01", "o" + std::to_string(i))).has_value());
    }
    const auto dropped = owed.keep(notice("demo01", "late"));
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(dropped->key, "C|o0");
    EXPECT_EQ(owed.size(), static_cast<std::size_t>(kBound));
    EXPECT_FALSE(owed.take("demo01", "C|o0").has_value());
    EXPECT_TRUE(owed.take("demo01", "C|late").has_value());
}

}  // namespace
