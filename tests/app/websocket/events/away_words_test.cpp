// Words made while no client is connected: those of an ended day follow the next answer once,
// those of the answer's own day go with it, and a kept word is always its subject's newest.

#include "events/away_words.h"

#include <gtest/gtest.h>

namespace {

using ws_events::AwayWords;
using Kind = AwayWords::Kind;

// Takes the scope last so that it can default, while the struct has it first. The fifth member is
// left empty.
AwayWords::Word word(Kind kind, const std::string& key, const std::string& day,
                     const std::string& message, const std::string& scope = "sim_main|demo01") {
    return {scope, kind, key, day, "", message};
}

// Of three kept words the two from the 14th come back in the order they were kept. The one from
// the 15th is dropped without being returned, which is why the size is 0 and a second take finds
// nothing.
TEST(AwayWords, AnEndedDaysWordsFollowOnceAndTheAnswersOwnDayGoes) {
    AwayWords words;
    words.keep(word(Kind::Order, "C|o1", "20261214", "ended"));
    words.keep(word(Kind::Trade, "DCE|t1|SELL", "20261214", "trade"));
    words.keep(word(Kind::Order, "C|o2", "20261215", "today"));
    const auto due = words.takeEnded("sim_main|demo01", "20261215");
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].message, "ended");
    EXPECT_EQ(due[1].message, "trade");
    EXPECT_EQ(words.size(), 0u);
    EXPECT_TRUE(words.takeEnded("sim_main|demo01", "20261215").empty());
}

// Both words have the same kind, key and day, so the scope alone keeps them from being taken.
TEST(AwayWords, AnotherSitesOrAccountsWordsStay) {
    AwayWords words;
    words.keep(word(Kind::Order, "C|o1", "20261214", "theirs", "sim_main|demo02"));
    words.keep(word(Kind::Order, "C|o1", "20261214", "other site", "other|demo01"));
    EXPECT_TRUE(words.takeEnded("sim_main|demo01", "20261215").empty());
    EXPECT_EQ(words.size(), 2u);
    // No day known: nothing is judged.
    EXPECT_TRUE(words.takeEnded("sim_main|demo02", "").empty());
    // Finding the word here shows that the call with an empty day removed nothing.
    EXPECT_EQ(words.takeEnded("sim_main|demo02", "20261215").size(), 1u);
}

// A subject is scope, kind and key together: the third keep replaces the first, while the stop of
// the same key stays, giving 2. Refreshing rewrites a word that is there and returns false where
// none is. After the order lapses, only the stop is left, with its refreshed text.
TEST(AwayWords, AKeptWordIsItsSubjectsNewestAndLapsesWhenANewerReachesAClient) {
    AwayWords words;
    words.keep(word(Kind::Order, "C|o1", "20261214", "working"));
    words.keep(word(Kind::Stop, "C|o1", "20261214", "a stop of the same name"));
    words.keep(word(Kind::Order, "C|o1", "20261214", "ended"));
    EXPECT_EQ(words.size(), 2u);
    EXPECT_TRUE(words.refresh("sim_main|demo01", Kind::Stop, "C|o1", "stop ended"));
    EXPECT_FALSE(words.refresh("sim_main|demo01", Kind::Trade, "C|o1", "no such trade"));
    words.lapse("sim_main|demo01", Kind::Order, "C|o1");
    const auto due = words.takeEnded("sim_main|demo01", "20261215");
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].kind, Kind::Stop);
    EXPECT_EQ(due[0].message, "stop ended");
}

}  // namespace
