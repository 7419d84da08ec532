// The login's hold on replayed order returns: nothing is published before the login's order
// answer; afterwards only a return that shows more than the answer's row of its order, or of
// an order the answer did not list, is, and every refused cancel or modify.

#include "orders/login_order_hold.h"

#include <gtest/gtest.h>

namespace {

using gateway_detail::LoginOrderHold;
using S = ports::trading::OrderStatus;

LoginOrderHold::Progress at(S status, bool terminal, int traded,
                            ports::trading::OrderSubmitStatus submit =
                                ports::trading::OrderSubmitStatus::ACCEPTED) {
    return LoginOrderHold::progressOf(status, terminal, traded, submit);
}
constexpr auto kCancelRefused = ports::trading::OrderSubmitStatus::CANCEL_REJECTED;

const std::string kListed = LoginOrderHold::keyOf(1, 7, "101", "SHFE", "12");

TEST(LoginOrderHold, NothingIsHeldOutsideALogin) {
    LoginOrderHold hold;
    EXPECT_TRUE(hold.publishes(kListed, at(S::SUBMITTED, false, 0)));
    hold.begin();
    hold.end();
    EXPECT_TRUE(hold.publishes(kListed, at(S::SUBMITTED, false, 0)));
}

TEST(LoginOrderHold, EveryReturnWaitsForTheAnswer) {
    LoginOrderHold hold;
    hold.begin();
    EXPECT_FALSE(hold.publishes(kListed, at(S::FILLED, true, 5)));
    EXPECT_FALSE(hold.publishes(LoginOrderHold::keyOf(1, 8, "1", "", ""), at(S::UNKNOWN, false, 0)));
}

// The answer listed the order part filled (2 of 5, working).
TEST(LoginOrderHold, AfterTheAnswerOnlyNewerReturnsGoOut) {
    LoginOrderHold hold;
    hold.begin();
    hold.noteAnswerRow(kListed, at(S::PART_FILLED, false, 2), false);
    EXPECT_FALSE(hold.publishes(kListed, at(S::PART_FILLED, false, 2)));  // not answered yet
    hold.noteAnswerRow(std::string(), at(S::UNKNOWN, false, 0), true);
    struct Case {
        const char* name;
        std::string key;
        LoginOrderHold::Progress progress;
        bool published;
    };
    const Case cases[] = {
        {"an earlier status", kListed, at(S::SUBMITTED, false, 0), false},
        {"the same status and fill", kListed, at(S::PART_FILLED, false, 2), false},
        {"an earlier fill", kListed, at(S::PART_FILLED, false, 1), false},
        {"more filled", kListed, at(S::PART_FILLED, false, 3), true},
        {"ended", kListed, at(S::CANCELED, true, 2), true},
        {"a cancel refused at the same status and fill", kListed,
         at(S::PART_FILLED, false, 2, kCancelRefused), true},
        {"a cancel refused before an earlier fill", kListed,
         at(S::PART_FILLED, false, 1, kCancelRefused), false},
        {"an order the answer did not list", LoginOrderHold::keyOf(1, 9, "101", "SHFE", ""),
         at(S::SUBMITTED, false, 0), true},
        {"an order without a key", std::string(), at(S::SUBMITTED, false, 0), true},
    };
    for (const Case& c : cases) EXPECT_EQ(hold.publishes(c.key, c.progress), c.published) << c.name;
}

// The replay comes before the answer; a refusal after it is a cancel of its own refused, also
// when the row, or the refusal the client was told of last, shows one already.
TEST(LoginOrderHold, EveryRefusedCancelAfterTheAnswerIsNews) {
    LoginOrderHold hold;
    hold.begin();
    EXPECT_FALSE(hold.publishes(kListed, at(S::SUBMITTED, false, 0, kCancelRefused)));
    hold.noteAnswerRow(kListed, at(S::SUBMITTED, false, 0, kCancelRefused), true);
    for (int refusal = 0; refusal < 2; ++refusal) {
        ASSERT_TRUE(hold.publishes(kListed, at(S::SUBMITTED, false, 0, kCancelRefused)))
            << refusal;
        hold.notePublished(kListed, at(S::SUBMITTED, false, 0, kCancelRefused));
    }
    EXPECT_TRUE(hold.publishes(kListed,
                               at(S::SUBMITTED, false, 0,
                                  ports::trading::OrderSubmitStatus::MODIFY_REJECTED)));
    EXPECT_FALSE(hold.publishes(kListed, at(S::SUBMITTED, false, 0)));
}

// A declaration's progress: accepted and standing, then ended; a refused withdrawal is news.
TEST(LoginOrderHold, DeclarationsKeepTheSameRule) {
    using R = ports::trading::ExecOrderResult;
    using Submit = ports::trading::OrderSubmitStatus;
    const auto exec = [](R result, Submit submit = Submit::ACCEPTED) {
        return LoginOrderHold::execProgressOf(result, submit);
    };
    const std::string key = LoginOrderHold::keyOf(1, 7, "5", "DCE", "E1");
    LoginOrderHold hold;
    hold.begin();
    EXPECT_FALSE(hold.publishes(key, exec(R::CANCELED)));
    hold.noteAnswerRow(key, exec(R::NO_EXEC), true);
    struct Case {
        const char* name;
        LoginOrderHold::Progress progress;
        bool published;
    };
    const Case cases[] = {
        {"standing again", exec(R::NO_EXEC), false},
        {"not known", exec(R::UNKNOWN), false},
        {"withdrawn", exec(R::CANCELED), true},
        {"executed", exec(R::OK), true},
        {"refused by the exchange", exec(R::NO_POSITION), true},
        {"refused insert", exec(R::NO_EXEC, Submit::INSERT_REJECTED), true},
        {"withdrawal refused", exec(R::NO_EXEC, Submit::CANCEL_REJECTED), true},
    };
    for (const Case& c : cases) EXPECT_EQ(hold.publishes(key, c.progress), c.published) << c.name;
    hold.notePublished(key, exec(R::OK));
    EXPECT_FALSE(hold.publishes(key, exec(R::NO_EXEC)));
    EXPECT_FALSE(hold.publishes(key, exec(R::OK)));
}

// An answer that failed holds nothing back from then on; a later answer changes nothing.
TEST(LoginOrderHold, AFailedAnswerEndsTheWait) {
    LoginOrderHold hold;
    hold.begin();
    hold.answerFailed();
    EXPECT_TRUE(hold.publishes(kListed, at(S::SUBMITTED, false, 0)));
    hold.noteAnswerRow(kListed, at(S::FILLED, true, 5), true);
    EXPECT_TRUE(hold.publishes(kListed, at(S::SUBMITTED, false, 0)));
}

// The answer's row was behind a fill the client had been told of, and the fill followed it: a
// replay of anything up to that fill is no news.
TEST(LoginOrderHold, TheClientsLastWordOutranksAnOlderRow) {
    LoginOrderHold hold;
    hold.begin();
    hold.noteAnswerRow(kListed, at(S::SUBMITTED, false, 0), false);
    hold.notePublished(kListed, at(S::FILLED, true, 5));
    hold.noteAnswerRow(std::string(), at(S::UNKNOWN, false, 0), true);
    EXPECT_FALSE(hold.publishes(kListed, at(S::PART_FILLED, false, 2)));
    EXPECT_FALSE(hold.publishes(kListed, at(S::FILLED, true, 5)));
    // An older word never lowers it.
    hold.notePublished(kListed, at(S::SUBMITTED, false, 0));
    EXPECT_FALSE(hold.publishes(kListed, at(S::PART_FILLED, false, 2)));
}

// A live return published after the answer is the last word from then on.
TEST(LoginOrderHold, APublishedReturnIsTheNewLastWord) {
    LoginOrderHold hold;
    hold.begin();
    hold.noteAnswerRow(kListed, at(S::SUBMITTED, false, 0), true);
    ASSERT_TRUE(hold.publishes(kListed, at(S::PART_FILLED, false, 3)));
    hold.notePublished(kListed, at(S::PART_FILLED, false, 3));
    EXPECT_FALSE(hold.publishes(kListed, at(S::PART_FILLED, false, 2)));
    EXPECT_FALSE(hold.publishes(kListed, at(S::PART_FILLED, false, 3)));
    EXPECT_TRUE(hold.publishes(kListed, at(S::FILLED, true, 5)));
}

TEST(LoginOrderHold, KeysNameTheSessionsReferenceElseTheExchangeNumber) {
    EXPECT_NE(LoginOrderHold::keyOf(1, 7, "101", "SHFE", "12"),
              LoginOrderHold::keyOf(1, 8, "101", "SHFE", "12"));
    EXPECT_EQ(LoginOrderHold::keyOf(0, 0, "", "SHFE", "12"),
              LoginOrderHold::keyOf(0, 0, "", "SHFE", "12"));
    EXPECT_NE(LoginOrderHold::keyOf(0, 0, "", "SHFE", "12"),
              LoginOrderHold::keyOf(0, 0, "", "DCE", "12"));
    EXPECT_TRUE(LoginOrderHold::keyOf(0, 0, "", "SHFE", "").empty());
}

}  // namespace
