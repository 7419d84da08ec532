// Cancels the broker API took, kept until the broker's word on their order: a later login's
// answer that shows the order working hands each lost one back once; an answer of the login the
// cancel went out in never does; the broker's word on the order settles them, and a cancel
// whose call failed is forgotten by its ticket.

#include "orders/unanswered_cancels.h"

#include <gtest/gtest.h>

namespace {

using gateway_detail::BrokerOrderNames;
using gateway_detail::UnansweredCancels;

BrokerOrderNames byRef(const std::string& ref, int front = 1, int session = 7,
                       const std::string& day = "20261214") {
    BrokerOrderNames n;
    n.tradingDay = day;
    n.ref = ref;
    n.frontId = front;
    n.sessionId = session;
    return n;
}
BrokerOrderNames bySys(const std::string& exchange, const std::string& sys,
                       const std::string& day = "20261214") {
    BrokerOrderNames n;
    n.tradingDay = day;
    n.exchangeId = exchange;
    n.sysId = sys;
    return n;
}
// A report names the order both ways.
BrokerOrderNames reported(const std::string& ref, const std::string& sys, int session = 7) {
    BrokerOrderNames n = byRef(ref, 1, session);
    n.exchangeId = "SHFE";
    n.sysId = sys;
    return n;
}

UnansweredCancels::Cancel sent(BrokerOrderNames order, std::uint64_t epoch,
                               const std::string& clientId = "c1") {
    return UnansweredCancels::Cancel{std::move(order), clientId, epoch};
}

TEST(UnansweredCancels, NamesMatchByReferenceRouteOrExchangeNumberOfTheSameDay) {
    struct Row {
        const char* name;
        BrokerOrderNames cancel;
        BrokerOrderNames report;
        bool same;
    };
    const Row rows[] = {
        {"reference and route", byRef("101"), reported("101", "12"), true},
        {"another session's reference", byRef("101", 1, 8), reported("101", "12"), false},
        {"another reference", byRef("102"), reported("101", "12"), false},
        {"exchange number", bySys("SHFE", "12"), reported("999", "12", 9), true},
        {"exchange number without its exchange", bySys("", "12"), reported("999", "12"), true},
        {"another exchange's number", bySys("DCE", "12"), reported("999", "12"), false},
        {"another day", byRef("101", 1, 7, "20261215"), reported("101", "12"), false},
        {"a reference without a route", byRef("101", 0, 0), byRef("101", 0, 0), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.cancel.sameOrder(row.report), row.same);
        EXPECT_EQ(row.report.sameOrder(row.cancel), row.same);
    }
}

TEST(UnansweredCancels, OnlyALaterLoginsAnswerFindsACancelLostAndOnlyOnce) {
    UnansweredCancels cancels;
    cancels.noteSent(sent(byRef("101"), 3));
    // The answer of the login it was sent in may predate it.
    EXPECT_FALSE(cancels.takeLost(reported("101", "12"), 3).has_value());
    EXPECT_FALSE(cancels.takeLost(reported("102", "13"), 4).has_value());
    const auto lost = cancels.takeLost(reported("101", "12"), 4);
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(lost->clientId, "c1");
    EXPECT_FALSE(cancels.takeLost(reported("101", "12"), 5).has_value());
    EXPECT_EQ(cancels.size(), 0u);
}

TEST(UnansweredCancels, TwoLostCancelsOfOneOrderGiveOneWord) {
    UnansweredCancels cancels;
    cancels.noteSent(sent(bySys("SHFE", "12"), 1, ""));
    cancels.noteSent(sent(byRef("101"), 1, "c1"));
    const auto lost = cancels.takeLost(reported("101", "12"), 2);
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(lost->clientId, "c1") << "the client's own name is kept";
    EXPECT_EQ(cancels.size(), 0u);
}

TEST(UnansweredCancels, TheBrokersWordSettlesEveryCancelOfTheOrder) {
    UnansweredCancels cancels;
    cancels.noteSent(sent(byRef("101"), 1));
    cancels.noteSent(sent(bySys("SHFE", "12"), 1));
    cancels.noteSent(sent(byRef("102"), 1));
    cancels.settle(reported("101", "12"));
    EXPECT_EQ(cancels.size(), 1u);
    EXPECT_FALSE(cancels.takeLost(reported("101", "12"), 2).has_value());
    EXPECT_TRUE(cancels.takeLost(reported("102", "13"), 2).has_value());
}

TEST(UnansweredCancels, ACancelWhoseCallFailedIsForgottenAlone) {
    UnansweredCancels cancels;
    const auto first = cancels.noteSent(sent(byRef("101"), 1));
    const auto second = cancels.noteSent(sent(byRef("101"), 1));
    EXPECT_NE(first, second);
    cancels.forget(second);
    EXPECT_EQ(cancels.size(), 1u);
    EXPECT_TRUE(cancels.takeLost(reported("101", "12"), 2).has_value());
}

TEST(UnansweredCancels, ADayThatEndedTakesItsCancels) {
    UnansweredCancels cancels;
    cancels.noteSent(sent(byRef("101"), 1));
    cancels.noteSent(sent(byRef("101", 1, 7, "20261215"), 1));
    cancels.forgetOtherDays("20261215");
    EXPECT_EQ(cancels.size(), 1u);
    cancels.clear();
    EXPECT_EQ(cancels.size(), 0u);
}

// Another account's day parked and taken back: its cancels go with it, and a ticket noted on
// either side never forgets a cancel of the other.
TEST(UnansweredCancels, SwappedContentsKeepTheirCancelsAndTicketsStayUnique) {
    UnansweredCancels live;
    UnansweredCancels parked;
    live.noteSent(sent(byRef("101"), 1, "mine"));
    live.swapContents(parked);
    EXPECT_EQ(live.size(), 0u);
    EXPECT_EQ(parked.size(), 1u);
    const auto other = live.noteSent(sent(byRef("102"), 2, "other"));
    live.swapContents(parked);
    ASSERT_EQ(live.size(), 1u);
    live.forget(other);  // the other account's ticket
    EXPECT_EQ(live.size(), 1u);
    const auto lost = live.takeLost(reported("101", "12"), 3);
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(lost->clientId, "mine");
}

}  // namespace
