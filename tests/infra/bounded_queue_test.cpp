// The bounded hand-over queue: capacity, order, close with and without dropping.

#include "infra/bounded_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

TEST(BoundedQueue, RefusesBeyondCapacityAndKeepsOrder) {
    infra::BoundedQueue<std::string> q(2);
    std::string a = "a", b = "b", c = "c";
    EXPECT_TRUE(q.tryPush(a));
    EXPECT_TRUE(q.tryPush(b));
    EXPECT_FALSE(q.tryPush(c));
    EXPECT_EQ(c, "c");  // a refused item is left to the caller
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(q.pop().value_or(""), "a");
    EXPECT_TRUE(q.tryPush(c));
    EXPECT_EQ(q.pop().value_or(""), "b");
    EXPECT_EQ(q.pop().value_or(""), "c");
}

TEST(BoundedQueue, CloseWakesAWaiterAndDrainsFirstUnlessDropping) {
    infra::BoundedQueue<int> q(4);
    std::thread waiter([&] { EXPECT_FALSE(q.pop().has_value()); });
    q.close();
    waiter.join();
    int one = 1;
    EXPECT_FALSE(q.tryPush(one));

    q.reopen();
    int two = 2, three = 3;
    ASSERT_TRUE(q.tryPush(two));
    ASSERT_TRUE(q.tryPush(three));
    q.close();
    EXPECT_EQ(q.pop().value_or(0), 2);  // what was queued is still handed out
    q.reopen();
    int four = 4;
    ASSERT_TRUE(q.tryPush(four));
    q.close(/*dropQueued=*/true);
    EXPECT_FALSE(q.pop().has_value());
    EXPECT_EQ(q.size(), 0u);
}

}  // namespace
