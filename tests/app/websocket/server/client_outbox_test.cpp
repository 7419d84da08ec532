// The outbox of a client that reads slower than messages come: messages wait in order, ticks
// merge to the newest per instrument, and past the bound everything is dropped at once.

#include "server/client_outbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

ClientOutbox::Text text(const std::string& s) { return std::make_shared<const std::string>(s); }

struct Connection {
    std::size_t queued = 0;
    std::vector<std::string> sent;
    ClientOutbox::Send send() {
        return [this](const ClientOutbox::Text& t) {
            sent.push_back(*t);
            queued += t->size();
        };
    }
};

TEST(ClientOutbox, ALiveClientGetsEverythingAtOnce) {
    ClientOutbox box(100, 1000);
    Connection con;
    EXPECT_TRUE(box.offer(text("a"), 0, con.send()));
    EXPECT_TRUE(box.offerTick("SHFE.rb2605", text("t1"), 10, con.send()));
    EXPECT_TRUE(box.offerTick("SHFE.rb2605", text("t2"), 99, con.send()));
    EXPECT_EQ(con.sent, (std::vector<std::string>{"a", "t1", "t2"}));
    EXPECT_FALSE(box.holding());
    EXPECT_EQ(box.heldBytes(), 0u);
}

TEST(ClientOutbox, BehindTicksMergeToTheNewestAndLeaveAfterTheMessages) {
    ClientOutbox box(100, 1000);
    Connection con;
    con.queued = 100;  // the connection's own queue is full
    EXPECT_TRUE(box.offerTick("SHFE.rb2605", text("rb1"), con.queued, con.send()));
    EXPECT_TRUE(box.offer(text("ack1"), con.queued, con.send()));
    EXPECT_TRUE(box.offerTick("DCE.m2609", text("m1"), con.queued, con.send()));
    for (int i = 2; i <= 500; ++i) {
        EXPECT_TRUE(box.offerTick("SHFE.rb2605", text("rb" + std::to_string(i)), con.queued,
                                  con.send()));
    }
    EXPECT_TRUE(box.offer(text("order"), con.queued, con.send()));
    EXPECT_TRUE(con.sent.empty());
    EXPECT_EQ(box.heldBytes(), std::string("rb500ack1m1order").size());
    EXPECT_EQ(box.mergedTicks(), 499u);

    // Room for one message at a time: the messages first, then one tick per instrument.
    con.queued = 0;
    box.drain([&] { return con.queued; }, con.send());
    EXPECT_EQ(con.sent, (std::vector<std::string>{"ack1", "order", "rb500", "m1"}));
    EXPECT_FALSE(box.holding());
    EXPECT_EQ(box.heldBytes(), 0u);

    // A connection that fills again stops the drain with the rest still waiting.
    con.sent.clear();
    con.queued = 100;
    box.offer(text("x"), con.queued, con.send());
    box.offer(text("y"), con.queued, con.send());
    con.queued = 99;
    box.drain([&] { return con.queued; }, con.send());
    EXPECT_EQ(con.sent, (std::vector<std::string>{"x"}));
    EXPECT_TRUE(box.holding());
    // While something waits, a message never overtakes it, even with room.
    box.offer(text("z"), 0, con.send());
    EXPECT_EQ(con.sent, (std::vector<std::string>{"x"}));
}

TEST(ClientOutbox, PastTheBoundEverythingIsDroppedAndNothingMoreTaken) {
    ClientOutbox box(10, 50);
    Connection con;
    con.queued = 10;
    const std::string twenty(20, 'o');
    EXPECT_TRUE(box.offer(text(twenty), con.queued, con.send()));
    EXPECT_TRUE(box.offer(text(twenty), con.queued, con.send()));
    EXPECT_TRUE(box.offerTick("k", text("0123456789"), con.queued, con.send()));  // 50: at it
    EXPECT_FALSE(box.offer(text("1"), con.queued, con.send()));                  // 51: past
    EXPECT_TRUE(box.overflowed());
    EXPECT_FALSE(box.holding());
    EXPECT_EQ(box.heldBytes(), 0u);
    EXPECT_FALSE(box.offerTick("k", text("t"), 0, con.send()));
    box.drain([] { return std::size_t{0}; }, con.send());
    EXPECT_TRUE(con.sent.empty());
}

TEST(ClientOutbox, TicksAloneNeverPassTheBoundWhateverTheirNumber) {
    ClientOutbox box(10, 4096);
    Connection con;
    con.queued = 10;
    for (int i = 0; i < 100000; ++i) {
        ASSERT_TRUE(box.offerTick("k" + std::to_string(i % 14), text(std::string(200, 't')),
                                  con.queued, con.send()));
    }
    EXPECT_EQ(box.heldBytes(), 14u * 200u);
}

// An instrument catalog far past the bound waits whole for a client that reads: it is written
// in one go, and a large broker's catalog is bigger than the bound. What comes after it still
// counts, and leaves after it.
TEST(ClientOutbox, ACatalogPastTheBoundWaitsWithoutClosingTheClient) {
    ClientOutbox box(10, 50);
    Connection con;
    con.queued = 10;
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(box.offer(text("catalog" + std::string(20, char('0' + i))), con.queued,
                              con.send(), ClientOutbox::Bound::Uncounted));
    }
    EXPECT_FALSE(box.overflowed());
    EXPECT_EQ(box.heldBytes(), 10u * 27u);
    EXPECT_TRUE(box.offer(text(std::string(50, 'a')), con.queued, con.send()));  // 50 counted
    EXPECT_TRUE(box.offerTick("k", text("t"), con.queued, con.send()) == false);   // 51: past
    EXPECT_TRUE(box.overflowed());

    ClientOutbox reading(10, 50);
    Connection live;
    live.queued = 10;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(reading.offer(text("c" + std::to_string(i) + std::string(20, 'x')), live.queued,
                                  live.send(), ClientOutbox::Bound::Uncounted));
    }
    ASSERT_TRUE(reading.offer(text("ack"), live.queued, live.send()));
    live.queued = 0;
    reading.drain([&] { return std::size_t{0}; }, live.send());
    ASSERT_EQ(live.sent.size(), 11u);
    EXPECT_EQ(live.sent.front().substr(0, 2), "c0");
    EXPECT_EQ(live.sent.back(), "ack");
    EXPECT_EQ(reading.heldBytes(), 0u);
    EXPECT_TRUE(reading.offer(text(std::string(50, 'b')), 10, live.send()));
    EXPECT_FALSE(reading.overflowed());
}

}  // namespace
