// Fills racing a position answer, through the real binary, the simulated front and a real
// client. A fill the broker already counted in its snapshot, whose return reaches the gateway
// after the position query left, is not added onto the snapshot a second time; its split comes
// from the book it arrived on. A close that fills while a client's position answer is on its
// way keeps its split: the swap does not erase it and no correction makes it unknown. Fills the
// broker made after its answer carry its position after them; a fill during the position
// details stays in the book; an answer that never comes ends the cut-off at its deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class OrvexPositionRaces : public orvextest::OrvexSimLogin {
  protected:
    // Every trade.update of that order from `from` on, in arrival order.
    std::vector<json> tradeEvents(const std::string& orderSysId, std::size_t from) {
        std::vector<json> out;
        for (std::size_t i = from; i < mark(); ++i) {
            const auto m = json::parse(text(i));
            if (m["type"] == "trade.update" && m["data"]["order_sys_id"] == orderSysId) {
                out.push_back(m);
            }
        }
        return out;
    }

    // The completed live event of that order's trade (not the cut-off's provisional one).
    json completedLive(const std::string& orderSysId, std::size_t from) {
        return awaitJson(
            [&](const json& m) {
                return m["type"] == "trade.update" && m["data"]["order_sys_id"] == orderSysId &&
                       m["data"]["event_source"] == "realtime" &&
                       m["data"]["inferred_offset"] != "PENDING_POSITION_CUTOFF";
            },
            from);
    }

    // The commission the client ends up with for that trade: the live event's, or the
    // backfill's once the rate is in.
    json commissionOf(const json& live, std::size_t from) {
        if (!live["data"]["commission"].is_null()) return live["data"]["commission"];
        const std::string tradeId = live["data"].value("trade_id", "");
        const json backfill = awaitJson(
            [&](const json& m) {
                return m["type"] == "trade.update" && m["data"]["trade_id"] == tradeId &&
                       m["data"]["event_source"] == "commission_backfill";
            },
            from, nullptr, 20s);
        return backfill.empty() ? json() : backfill["data"]["commission"];
    }

    // i2605: one lot filled, a second resting; the client's position query; the second lot
    // fills after the broker computed the details (held), or before it (the fill's return and
    // the answers delayed, so the return comes while the details are on their way).
    // With `repeatRefused` the details asked again are refused at the call: the book keeps what
    // the swap left it.
    void openTwoLotsAcrossTheDetails(bool fillBeforeDetails, bool repeatRefused = false) {
        ASSERT_NO_FATAL_FAILURE(startReady());
        const std::string first = restingOrder("o1", "5f6a7b8c-9d0e-4f1a-8b2c-4d5e6f7a8b9c",
                                               "i2605", "BUY", "OPEN", 780, 1);
        ASSERT_TRUE(sim_->fillResting(first, 1));
        completedLive(first, 0);
        const std::string second = restingOrder("o2", "6a7b8c9d-0e1f-4a2b-9c3d-5e6f7a8b9c0d",
                                                "i2605", "BUY", "OPEN", 780, 1);
        ASSERT_FALSE(second.empty());

        const char* held = fillBeforeDetails ? "ReqQryInvestorPosition"
                                             : "ReqQryInvestorPositionDetail";
        sim_->holdNextAnswers(held);
        const std::size_t from = mark();
        ASSERT_TRUE(client_.sendText(R"({"type":"query.positions","req_id":"q1"})"));
        ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount(held) > 0; }, 30s));
        if (fillBeforeDetails) {
            sim_->releaseHeld(held);
            sim_->setAnswerDelay(3000ms);
        }
        ASSERT_TRUE(sim_->fillResting(second, 1));
        const json opened = completedLive(second, from);
        EXPECT_EQ(opened["data"]["long_position"], 2) << opened.dump();

        const std::size_t released = mark();
        const auto repeats = sim_->handledRequestCount("ReqQryInvestorPositionDetail");
        if (repeatRefused) ASSERT_TRUE(sim_->failNextCall("ReqQryInvestorPositionDetail", -1));
        if (!fillBeforeDetails) sim_->releaseHeld(held);
        const auto detailEnd = [](const json& m) {
            return m["type"] == "position_detail.update" && m["data"]["is_last"] == true;
        };
        std::size_t end = 0;
        awaitJson(detailEnd, fillBeforeDetails ? from : released, &end);
        sim_->setAnswerDelay(0ms);
        // Asked again when the fill came while they were on their way, and answered.
        if (!fillBeforeDetails && !repeatRefused) {
            EXPECT_FALSE(awaitJson(detailEnd, end + 1).empty());
        }
        repeatsBefore_ = repeats;
    }
    // The refused call sent nothing: no answer mended the book.
    void expectNoDetailsAskedSince() {
        EXPECT_EQ(sim_->handledRequestCount("ReqQryInvestorPositionDetail"), repeatsBefore_);
    }
    std::size_t repeatsBefore_ = 0;

    // A close of both of today's lots: today's 2, 781 x 100 x 2 lots x 0.0001 of the money.
    void expectBothLotsClosedToday() {
        const std::string close = restingOrder("o3", "7b8c9d0e-1f2a-4b3c-8d4e-6f7a8b9c0d1e",
                                               "i2605", "SELL", "CLOSE", 781, 2);
        const std::size_t closing = mark();
        ASSERT_TRUE(sim_->fillResting(close, 2));
        const json closed = completedLive(close, closing);
        EXPECT_EQ(closed["data"]["inferred_offset"], "CLOSETODAY") << closed.dump();
        EXPECT_EQ(closed["data"]["close_today_volume"], 2) << closed.dump();
        EXPECT_EQ(closed["data"]["close_split_available"], true) << closed.dump();
        EXPECT_EQ(closed["data"]["long_position"], 0) << closed.dump();
        const json commission = commissionOf(closed, closing);
        ASSERT_TRUE(commission.is_number()) << closed.dump();
        EXPECT_NEAR(commission.get<double>(), 15.62, 1e-6);
    }
};

TEST_F(OrvexPositionRaces, FillsParkedAtAReconnectsCutOffAreCountedOnceWithTheirSplit) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    // IF2603 rests below the last price; rb2605 (long 5 from yesterday) closes above it.
    const std::string open = restingOrder("o1", "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f", "IF2603",
                                          "BUY", "OPEN", 3890, 2);
    const std::string close = restingOrder("o2", "3d4e5f6a-7b8c-4d9e-8f0a-2b3c4d5e6f7a",
                                           "rb2605", "SELL", "CLOSE", 3530, 5);
    ASSERT_FALSE(open.empty());
    ASSERT_FALSE(close.empty());

    // The trader drops and logs in again; its recovery queries orders, trades, positions.
    cutOffTrader();
    constexpr const char* kTrades = "ReqQryTrade";
    sim_->holdNextAnswers(kTrades);
    const std::size_t from = mark();
    reconnectTrader();
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount(kTrades) > 0; }, 60s));

    // The trade answer (without the fills) goes out at once; the fills happen now, a second
    // before the paced position query, so the broker's snapshot holds them, but their returns
    // reach the gateway after that query left.
    sim_->releaseHeld(kTrades);
    sim_->setAnswerDelay(2500ms);
    ASSERT_TRUE(sim_->fillResting(open, 2));
    ASSERT_TRUE(sim_->fillResting(close, 5));
    sim_->setAnswerDelay(0ms);

    const json opened = completedLive(open, from);
    const json closed = completedLive(close, from);
    // Parked first: the cut-off was armed when they came.
    const auto openEvents = tradeEvents(open, from);
    ASSERT_FALSE(openEvents.empty());
    EXPECT_EQ(openEvents.front()["data"]["inferred_offset"], "PENDING_POSITION_CUTOFF")
        << openEvents.front().dump();

    // The open of 2 is counted once: the broker holds 2, not 4.
    EXPECT_EQ(opened["data"]["inferred_offset"], "OPEN") << opened.dump();
    EXPECT_EQ(opened["data"]["long_position"], 2) << opened.dump();

    // The SHFE plain close of the whole position keeps its class: yesterday's 5.
    EXPECT_EQ(closed["data"]["inferred_offset"], "CLOSEYESTERDAY") << closed.dump();
    EXPECT_EQ(closed["data"]["close_yesterday_volume"], 5) << closed.dump();
    EXPECT_EQ(closed["data"]["close_split_available"], true) << closed.dump();
    const json commission = commissionOf(closed, from);
    ASSERT_TRUE(commission.is_number()) << closed.dump();
    EXPECT_NEAR(commission.get<double>(), 3530 * 10 * 5 * 0.0001, 1e-6);

    // Each trade has exactly one completed live event.
    for (const auto& sys : {open, close}) {
        int completed = 0;
        for (const auto& e : tradeEvents(sys, from)) {
            completed += e["data"]["event_source"] == "realtime" &&
                         e["data"]["inferred_offset"] != "PENDING_POSITION_CUTOFF";
        }
        EXPECT_EQ(completed, 1) << sys;
    }
}

TEST_F(OrvexPositionRaces, ACloseFilledWhileAPositionAnswerIsHeldKeepsItsSplit) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    // m2605: short 3 from yesterday; the buy close rests below the last price.
    const std::string close = restingOrder("o1", "4e5f6a7b-8c9d-4e0f-9a1b-3c4d5e6f7a8b", "m2605",
                                           "BUY", "CLOSE", 2940, 1);
    ASSERT_FALSE(close.empty());

    // The client's position query: the broker computes its answer (short 3) and holds it.
    constexpr const char* kPositions = "ReqQryInvestorPosition";
    sim_->holdNextAnswers(kPositions);
    const std::size_t from = mark();
    ASSERT_TRUE(client_.sendText(R"({"type":"query.positions","req_id":"q1"})"));
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount(kPositions) > 0; }, 30s));

    // The close fills before the answer arrives: the query armed the cut-off, so the fill goes
    // out as pending and is completed only once the answer is in.
    ASSERT_TRUE(sim_->fillResting(close, 1));
    const json first = awaitJson(
        [&](const json& m) {
            return m["type"] == "trade.update" && m["data"]["order_sys_id"] == close;
        },
        from);
    EXPECT_EQ(first["data"]["inferred_offset"], "PENDING_POSITION_CUTOFF") << first.dump();
    const std::size_t released = mark();
    sim_->releaseHeld(kPositions);
    std::size_t lastRow = 0;
    awaitJson(
        [](const json& m) {
            return m["type"] == "position.update" && m["data"]["is_last"] == true;
        },
        from, &lastRow);

    std::size_t completedAt = 0;
    const json live = awaitJson(
        [&](const json& m) {
            return m["type"] == "trade.update" && m["data"]["order_sys_id"] == close &&
                   m["data"]["event_source"] == "realtime" &&
                   m["data"]["inferred_offset"] != "PENDING_POSITION_CUTOFF";
        },
        from, &completedAt);
    EXPECT_GE(completedAt, released) << "completed before the position answer was released";
    EXPECT_EQ(live["data"]["inferred_offset"], "CLOSEYESTERDAY") << live.dump();
    EXPECT_EQ(live["data"]["close_yesterday_volume"], 1) << live.dump();
    const json commission = commissionOf(live, from);
    ASSERT_TRUE(commission.is_number()) << live.dump();
    EXPECT_DOUBLE_EQ(commission.get<double>(), 1.5);

    // No event made the known split unknown, before or after the answer.
    for (const auto& e : tradeEvents(close, from)) {
        if (e["data"]["event_source"] == "realtime") continue;
        EXPECT_EQ(e["data"]["close_split_available"], true) << e.dump();
        EXPECT_NE(e["data"]["inferred_offset"], "UNKNOWN") << e.dump();
    }
}

// i2605 (DCE, nothing held): one lot opened, a second resting, then the client's position query,
// which the details follow. The second lot fills while the details are on their way: the live
// book holds it, their answer may not. The swap keeps the key's live entry and asks its details
// again, so a close of both is today's 2.
TEST_F(OrvexPositionRaces, AFillDuringAHeldDetailAnswerStaysInTheBook) {
    ASSERT_NO_FATAL_FAILURE(openTwoLotsAcrossTheDetails(false));
    ASSERT_NO_FATAL_FAILURE(expectBothLotsClosedToday());
}

// The same with the details asked again refused at the call: until another answer comes, the
// kept live entry alone holds the second lot, and a close of both is still today's 2.
TEST_F(OrvexPositionRaces, AFillDuringAHeldDetailAnswerStaysWhenTheRepeatIsRefused) {
    ASSERT_NO_FATAL_FAILURE(openTwoLotsAcrossTheDetails(false, true));
    ASSERT_NO_FATAL_FAILURE(expectBothLotsClosedToday());
    expectNoDetailsAskedSince();
}

// The same fill made before the broker computed the details, its return reaching orvex after
// they left: the answer and the live book both hold it, and it is counted once.
TEST_F(OrvexPositionRaces, AFillTheDetailsAlreadyHoldIsCountedOnce) {
    ASSERT_NO_FATAL_FAILURE(openTwoLotsAcrossTheDetails(true));
    ASSERT_NO_FATAL_FAILURE(expectBothLotsClosedToday());
}

// m2605: short 3 from yesterday. A buy close of 1 and a sell open of 2 fill while the client's
// position answer (short 3, computed when the query came) is held: the broker has 2, then 4.
// Their completed events carry those figures, not the snapshot's, and so does the next fill.
TEST_F(OrvexPositionRaces, FillsAfterAHeldSnapshotCarryTheBrokersPosition) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    const std::string close = restingOrder("o1", "8c9d0e1f-2a3b-4c4d-9e5f-7a8b9c0d1e2f", "m2605",
                                           "BUY", "CLOSE", 2940, 1);
    const std::string open = restingOrder("o2", "9d0e1f2a-3b4c-4d5e-8f6a-8b9c0d1e2f3a", "m2605",
                                          "SELL", "OPEN", 2960, 2);
    const std::string later = restingOrder("o3", "0e1f2a3b-4c5d-4e6f-9a7b-9c0d1e2f3a4b", "m2605",
                                           "SELL", "OPEN", 2960, 1);
    ASSERT_FALSE(close.empty() || open.empty() || later.empty());

    constexpr const char* kPositions = "ReqQryInvestorPosition";
    sim_->holdNextAnswers(kPositions);
    const std::size_t from = mark();
    ASSERT_TRUE(client_.sendText(R"({"type":"query.positions","req_id":"q1"})"));
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount(kPositions) > 0; }, 30s));
    for (const auto& [sys, volume] : {std::pair{close, 1}, std::pair{open, 2}}) {
        ASSERT_TRUE(sim_->fillResting(sys, volume));
        const json pending = awaitJson(
            [&](const json& m) {
                return m["type"] == "trade.update" && m["data"]["order_sys_id"] == sys;
            },
            from);
        EXPECT_EQ(pending["data"]["inferred_offset"], "PENDING_POSITION_CUTOFF") << pending.dump();
    }
    sim_->releaseHeld(kPositions);

    const json closed = completedLive(close, from);
    EXPECT_EQ(closed["data"]["short_position"], 2) << closed.dump();
    EXPECT_EQ(closed["data"]["inferred_offset"], "CLOSEYESTERDAY") << closed.dump();
    const json opened = completedLive(open, from);
    EXPECT_EQ(opened["data"]["short_position"], 4) << opened.dump();

    const std::size_t next = mark();
    ASSERT_TRUE(sim_->fillResting(later, 1));
    const json last = completedLive(later, next);
    EXPECT_EQ(last["data"]["short_position"], 5) << last.dump();
}

// m2605: short 3. The client's position answer (short 3) is held past the cut-off's deadline
// (15 s); a buy close of 1 filled meanwhile completes at the deadline with the broker's 2. The
// answer released afterwards is stale and not applied: the next close of 1 leaves 1.
TEST_F(OrvexPositionRaces, AnOverduePositionAnswerEndsTheCutOffAndIsDroppedWhenItComes) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    const std::string first = restingOrder("o1", "3b4c5d6e-7f8a-4b9c-8d0e-2f3a4b5c6d7e", "m2605",
                                           "BUY", "CLOSE", 2940, 1);
    const std::string second = restingOrder("o2", "4c5d6e7f-8a9b-4c0d-9e1f-3a4b5c6d7e8f",
                                            "m2605", "BUY", "CLOSE", 2940, 1);
    ASSERT_FALSE(first.empty() || second.empty());

    constexpr const char* kPositions = "ReqQryInvestorPosition";
    sim_->holdNextAnswers(kPositions);
    const std::size_t from = mark();
    ASSERT_TRUE(client_.sendText(R"({"type":"query.positions","req_id":"q1"})"));
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount(kPositions) > 0; }, 30s));
    ASSERT_TRUE(sim_->fillResting(first, 1));
    const json pending = awaitJson(
        [&](const json& m) {
            return m["type"] == "trade.update" && m["data"]["order_sys_id"] == first;
        },
        from);
    EXPECT_EQ(pending["data"]["inferred_offset"], "PENDING_POSITION_CUTOFF") << pending.dump();

    const json completed = awaitJson(
        [&](const json& m) {
            return m["type"] == "trade.update" && m["data"]["order_sys_id"] == first &&
                   m["data"]["event_source"] == "realtime" &&
                   m["data"]["inferred_offset"] != "PENDING_POSITION_CUTOFF";
        },
        from, nullptr, 90s);
    EXPECT_EQ(completed["data"]["short_position"], 2) << completed.dump();
    EXPECT_EQ(completed["data"]["inferred_offset"], "CLOSEYESTERDAY") << completed.dump();

    const std::size_t late = mark();
    sim_->releaseHeld(kPositions);
    awaitJson(
        [](const json& m) {
            return m["type"] == "position.update" && m["data"]["is_last"] == true;
        },
        late);
    const std::size_t next = mark();
    ASSERT_TRUE(sim_->fillResting(second, 1));
    const json after = completedLive(second, next);
    EXPECT_EQ(after["data"]["short_position"], 1) << after.dump();
}

// m2605: short 3 from yesterday, all of it closed by one buy close that fills while a position
// answer the broker computed before the fill (short 3) is held: the client's query, the login's
// after the trader's own re-login, or the client's own login after a logout. The details that
// follow report the lot closed to nothing, so the gateway's book (what it splits closes and
// sizes AUTO legs from) holds no short m2605 either, as the broker.
enum class HeldAnswer { ClientQuery, LoginAfterADrop, ClientLogin };

class OrvexWholeBucketClosed : public OrvexPositionRaces, public ::testing::WithParamInterface<HeldAnswer> {
  protected:
    // The book's short yesterday volume of m2605, as the close-freeze metrics show it.
    int bookShortYesterday() {
        const json reply = ask("query.close_freeze_metrics", "m" + std::to_string(++asked_), json::object());
        int volume = 0;
        for (const auto& row : reply["data"].value("position_book", json::array()))
            if (row.value("instrument_id", "") == "m2605") volume += row.value("short_yesterday", 0);
        return volume;
    }
    int asked_ = 0;
};

TEST_P(OrvexWholeBucketClosed, TheBookHoldsNoneOfItOnceTheDetailsAnswer) {
    const HeldAnswer route = GetParam();
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_EQ(bookShortYesterday(), 3);
    const std::string close = restingOrder("o1", "5f6a7b8c-9d0e-4f1a-8b2c-4d5e6f7a8b9d", "m2605",
                                           "BUY", "CLOSE", 2940, 3);
    ASSERT_FALSE(close.empty());

    constexpr const char* kPositions = "ReqQryInvestorPosition";
    if (route == HeldAnswer::LoginAfterADrop) cutOffTrader();
    if (route == HeldAnswer::ClientLogin) {
        const json out = ask("user.logout", "out", json::object());
        ASSERT_EQ(out["data"]["success"], true) << out.dump();
    }
    sim_->holdNextAnswers(kPositions);
    const std::size_t from = mark();
    switch (route) {
        case HeldAnswer::ClientQuery:
            ASSERT_TRUE(client_.sendText(R"({"type":"query.positions","req_id":"q1"})"));
            break;
        case HeldAnswer::LoginAfterADrop: reconnectTrader(); break;
        case HeldAnswer::ClientLogin:
            ASSERT_TRUE(client_.sendText(
                R"({"type":"user.login","req_id":"l2","data":{"site_id":"sim_main","user_id":"demo01","password":"demo123"}})"));
            break;
    }
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount(kPositions) > 0; }, 60s));
    ASSERT_TRUE(sim_->fillResting(close, 3));
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->positionVolume("demo01", "m2605", '3') == 0; }));
    sim_->releaseHeld(kPositions);
    // The loading ends ready: the close that filled during it waits for the next snapshot.
    if (route != HeldAnswer::ClientQuery) ASSERT_TRUE(readyStatus(from).has_value());

    EXPECT_TRUE(testutil::waitFor([&] { return bookShortYesterday() == 0; }, 20s))
        << "the book still holds " << bookShortYesterday() << " short m2605 from yesterday";
}

INSTANTIATE_TEST_SUITE_P(Routes, OrvexWholeBucketClosed,
                         ::testing::Values(HeldAnswer::ClientQuery, HeldAnswer::LoginAfterADrop,
                                           HeldAnswer::ClientLogin),
                         [](const ::testing::TestParamInfo<HeldAnswer>& info) {
                             switch (info.param) {
                                 case HeldAnswer::ClientQuery: return std::string("ClientQuery");
                                 case HeldAnswer::LoginAfterADrop: return std::string("LoginAfterADrop");
                                 default: return std::string("ClientLogin");
                             }
                         });

}  // namespace
