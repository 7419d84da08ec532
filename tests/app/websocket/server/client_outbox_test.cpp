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

// A catalog pushed again (a re-login) while an earlier one still waits for a client that does
// not read replaces it: one catalog waits at most, whatever the number of re-logins. What
// waited with it (an answer, an event, a tick) stays, in order.
TEST(ClientOutbox, ACatalogPushedAgainReplacesTheOneStillWaiting) {
    ClientOutbox box(10, 50);
    Connection con;
    con.queued = 10;  // the client does not read
    const auto push = [&](char id) {
        for (int i = 0; i < 100; ++i) {
            ASSERT_TRUE(box.offerCatalogBatch(text(std::string(1, id) + std::string(99, 'x')),
                                              i == 0, con.queued, con.send()));
        }
    };
    push('a');
    ASSERT_TRUE(box.offer(text("answer"), con.queued, con.send()));
    ASSERT_TRUE(box.offerTick("SHFE.rb2605", text("tick"), con.queued, con.send()));
    const std::size_t oneCatalog = 100u * 100u;
    for (char id : {'b', 'c', 'd'}) push(id);
    EXPECT_EQ(box.heldBytes(), oneCatalog + std::string("answertick").size());
    EXPECT_EQ(box.replacedCatalogBatches(), 300u);
    EXPECT_FALSE(box.overflowed());

    con.queued = 0;
    box.drain([] { return std::size_t{0}; }, con.send());
    ASSERT_EQ(con.sent.size(), 102u);
    EXPECT_EQ(con.sent[0], "answer");
    for (std::size_t i = 1; i <= 100; ++i) EXPECT_EQ(con.sent[i][0], 'd') << i;
    EXPECT_EQ(con.sent.back(), "tick");
    EXPECT_EQ(box.heldBytes(), 0u);
}

// Only a waiting catalog is replaced: batches already handed to the connection, and an
// uncounted catalog that a new one does not start (the batches of one publish), all stay.
TEST(ClientOutbox, ACatalogStartingReplacesNothingButAWaitingCatalog) {
    ClientOutbox box(10, 50);
    Connection con;
    ASSERT_TRUE(box.offerCatalogBatch(text("a0"), true, 0, con.send()));  // goes at once
    con.queued = 10;
    ASSERT_TRUE(box.offerCatalogBatch(text("a1"), false, con.queued, con.send()));
    ASSERT_TRUE(box.offerCatalogBatch(text("a2"), false, con.queued, con.send()));
    ASSERT_TRUE(box.offer(text("q-answer"), con.queued, con.send()));
    ASSERT_TRUE(box.offerCatalogBatch(text("b0"), true, con.queued, con.send()));
    ASSERT_TRUE(box.offerCatalogBatch(text("b1"), false, con.queued, con.send()));
    con.queued = 0;
    box.drain([] { return std::size_t{0}; }, con.send());
    EXPECT_EQ(con.sent, (std::vector<std::string>{"a0", "q-answer", "b0", "b1"}));
    EXPECT_EQ(box.replacedCatalogBatches(), 2u);
}

}  // namespace
