// The combination-position query against the simulated front: the leg prices a detail refresh
// stages and commits, one followed query at a time, its rows aggregated at the last one and
// published as "position.combine" events, deferral during a bootstrap, stale answers.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "log_capture.h"
#include "position_book_sim.h"

namespace {

namespace pt = ports::trading;
namespace gt = gateway::types;
using Type = GatewayService::Event::Type;

// The book fixture with one combination of its lots: long call Y3 (leg 1) against short
// m2605 Y2 (leg 2), one lot each; optionally a second trade C2 with only one leg reported.
std::string combineFixture(bool withCombination, bool malformed = false) {
    auto fixture = nlohmann::json::parse(pbtest::bookFixture());
    auto& user = fixture["users"][0];
    // Set even when no combination is wanted, so the front then has an empty list to answer from.
    user["combination_details"] = nlohmann::json::array();
    if (withCombination) {
        const char* comb = "SPC m2605-C-3000&m2605";
        // Both legs carry com_trade_id C1, which ties them into one group. Their trade ids name
        // the detail lots whose prices the legs need, and the margins 500 and 300 differ so that a
        // sum can be told from either one.
        user["combination_details"].push_back(
            {{"comb_instrument_id", comb}, {"exchange_id", "DCE"}, {"com_trade_id", "C1"},
             {"trade_id", "Y3"}, {"instrument_id", "m2605-C-3000"}, {"direction", "0"},
             {"leg_id", 1}, {"leg_multiple", 1}, {"total_amt", 1}, {"margin", 500}});
        user["combination_details"].push_back(
            {{"comb_instrument_id", comb}, {"exchange_id", "DCE"}, {"com_trade_id", "C1"},
             {"trade_id", "Y2"}, {"instrument_id", "m2605"}, {"direction", "1"},
             {"leg_id", 2}, {"leg_multiple", 1}, {"total_amt", 1}, {"margin", 300}});
        if (malformed) {
            // C2 has only its leg 2, so its group can never reach two legs and must be discarded.
            user["combination_details"].push_back(
                {{"comb_instrument_id", comb}, {"exchange_id", "DCE"}, {"com_trade_id", "C2"},
                 {"trade_id", "T2"}, {"instrument_id", "m2605"}, {"direction", "1"},
                 {"leg_id", 2}, {"leg_multiple", 1}, {"total_amt", 1}, {"margin", 300}});
        }
    }
    return fixture.dump();
}

// Runs the combine query from request to published event. A test calls start() first, stages leg
// prices with detailRefresh() where it needs them, sends the request through the peer and collects
// the result with published().
class CombineQuery : public ::testing::Test {
  protected:
    void start(const std::string& fixture) {
        s = std::make_unique<pbtest::BookSim>(fixture);
        ASSERT_TRUE(s->ready());
        // Every reading of the clock moves it on by 2000000000 ns, two seconds, and the sleep does
        // nothing, so query pacing costs the tests no real time.
        s->peer.setQueryClock([this] { return fakeNow.fetch_add(2000000000); },
                              [](std::chrono::nanoseconds) {});
        // Opens the session generation that the queries below belong to. A test that calls it
        // again turns everything still pending into the work of an ended session.
        s->peer.beginLoginGeneration();
        s->sim.adapter->setRawPositionCombineCallback(
            [this](const pt::PositionCombineLegUpdate& row) {
                s->peer.handlePositionCombineRsp(row);
                // Counted after the handler returns, so a count of n means that n rows have been
                // fully dealt with, whether or not they led to an event.
                rowsSeen.fetch_add(1);
            });
        // Both legs get the multiple 10, which lets a combination report a common one. A test that
        // needs unequal legs sets one of them again after start().
        s->peer.setInstrumentReference("m2605", "DCE", "m", pt::ProductClass::FUTURES, 10);
        s->peer.setInstrumentReference("m2605-C-3000", "DCE", "m_o", pt::ProductClass::OPTIONS,
                                       10);
    }
    void TearDown() override {
        // The callback captures this fixture and counts in rowsSeen. That member is destroyed
        // before s, because members go in reverse order, so the callback has to be removed while
        // all of them still exist.
        if (s) s->sim.adapter->setRawPositionCombineCallback(nullptr);
    }

    // The combine events of the query whose last row has been handled.
    std::vector<std::shared_ptr<gt::PositionCombineSnapshot>> published(std::size_t n = 1) {
        std::vector<std::shared_ptr<gt::PositionCombineSnapshot>> taken;
        // Taking events removes them from the queue, so they are gathered over the rounds. The
        // wait's result is not checked: after a timeout the caller gets what has arrived, and its
        // own size check fails.
        testutil::waitFor([&] {
            for (auto& e : s->peer.takeQueuedEvents<gt::PositionCombineSnapshot>(
                     Type::PositionCombine)) {
                taken.push_back(std::move(e));
            }
            // n must be at least 1, since the size test is what keeps back() away from an empty
            // vector.
            return taken.size() >= n && taken.back()->is_last;
        });
        return taken;
    }
    // A detail refresh for position query generation g, its rows staging the leg prices.
    void detailRefresh(std::uint64_t g) {
        ASSERT_TRUE(s->applyDetails(s->detailRows(), g));
    }

    std::unique_ptr<pbtest::BookSim> s;
    std::atomic<std::int64_t> fakeNow{1};
    // Atomic because the row callback adds to it while the test's thread polls it.
    std::atomic<int> rowsSeen{0};
};

TEST_F(CombineQuery, LegsOfTheSameGenerationArePublishedWithSpreadsAndLegMultiple) {
    start(combineFixture(true));
    // The prices are committed for generation 77. The request below uses the same number, as leg
    // prices are used only for an answer of their own generation.
    detailRefresh(77);
    std::uint64_t requestId = 0;
    std::uint64_t reported = 0;
    ASSERT_EQ(s->peer.requestPositionCombine(
                  77, true, [&](std::uint64_t id) { reported = id; }, [] { return true; },
                  &requestId),
              0);
    EXPECT_GT(requestId, 0u);
    // The id is handed out twice, through the callback and through the out parameter, and both
    // must name the same query.
    EXPECT_EQ(reported, requestId);
    const auto rows = published();
    ASSERT_EQ(rows.size(), 1u);
    const auto& c = *rows[0];
    EXPECT_EQ(c.comb_instrument_id, "SPC m2605-C-3000&m2605");
    EXPECT_EQ(c.exchange_id, "DCE");
    EXPECT_EQ(c.direction, pt::Direction::BUY);
    EXPECT_EQ(c.hedge_flag, pt::HedgeFlag::SPECULATION);
    // The two leg rows of one lot each make one combination, not two. The margins do add up: 500 +
    // 300 = 800.
    EXPECT_EQ(c.position, 1);
    EXPECT_DOUBLE_EQ(c.use_margin, 800);
    ASSERT_TRUE(c.open_price.has_value());
    // The price is leg 1 minus leg 2, so 40 - 2900 = -2860; a negative spread is a normal value
    // here. The position price follows the same way from the settlements, 48.5 - 2940 = -2891.5.
    EXPECT_DOUBLE_EQ(*c.open_price, 40 - 2900);
    ASSERT_TRUE(c.position_price.has_value());  // both opened before the day: settlements
    EXPECT_DOUBLE_EQ(*c.position_price, 48.5 - 2940);
    EXPECT_EQ(c.leg_volume_multiple, 10);
    EXPECT_TRUE(c.is_last);
    // Two numbers travel with the event: the position query it belongs to, 77, and the combine
    // query's own request id.
    EXPECT_EQ(c.query_generation, 77u);
    EXPECT_EQ(c.combine_query_generation, requestId);
    EXPECT_EQ(c.session_generation, s->service.currentSessionGen());
    EXPECT_FALSE(s->peer.positionCombineQuery().active);
}

TEST_F(CombineQuery, AnotherGenerationsAnswerHasNoPricesAndUnequalMultiplesGiveZero) {
    start(combineFixture(true));
    detailRefresh(77);
    // The legs now have the multiples 5 and 10. No single value fits both, so 0 is published.
    s->peer.setInstrumentReference("m2605", "DCE", "m", pt::ProductClass::FUTURES, 5);
    // The committed prices belong to 77 and this answer to 78. The position is still published,
    // but both prices stay unset, so prices of another refresh are not mixed in.
    ASSERT_EQ(s->peer.requestPositionCombine(78, false), 0);
    const auto rows = published();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->position, 1);
    EXPECT_FALSE(rows[0]->open_price.has_value());
    EXPECT_FALSE(rows[0]->position_price.has_value());
    EXPECT_EQ(rows[0]->leg_volume_multiple, 0);
    EXPECT_EQ(rows[0]->query_generation, 78u);
}

TEST_F(CombineQuery, AnEmptyAnswerGivesOneEndRowWithoutAnInstrument) {
    start(combineFixture(false));
    ASSERT_EQ(s->peer.requestPositionCombine(5, false), 0);
    const auto rows = published();
    // One end row is published even for nothing, which tells the receiver that the answer is
    // complete and empty.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->comb_instrument_id, "");
    EXPECT_EQ(rows[0]->direction, pt::Direction::UNKNOWN);
    EXPECT_EQ(rows[0]->hedge_flag, pt::HedgeFlag::UNKNOWN);
    EXPECT_EQ(rows[0]->position, 0);
    EXPECT_TRUE(rows[0]->is_last);
    EXPECT_EQ(rows[0]->query_generation, 5u);
}

TEST_F(CombineQuery, AMalformedGroupIsLoggedAndTheRestPublished) {
    start(combineFixture(true, true));
    testutil::LogCapture logs;
    ASSERT_EQ(s->peer.requestPositionCombine(5, false), 0);
    const auto rows = published();
    ASSERT_EQ(rows.size(), 1u);
    // Only C1 counts. The single leg of C2 adds nothing to the position of the same combination
    // instrument.
    EXPECT_EQ(rows[0]->position, 1);
    // The log writes the key's line feeds escaped.
    EXPECT_TRUE(logs.contains(R"(Position combine group discarded: group SPC m2605-C-3000&m2605)"
                              R"(\nDCE\nSPECULATION\nC2 is not exactly two legs)"));
    EXPECT_TRUE(logs.contains("Position combine published, rows=1, discards=1"));
}

TEST_F(CombineQuery, ANewerRequestReplacesTheOlderAndItsRowsMatchNothing) {
    start(combineFixture(true));
    // Holds back the first query's rows, so the second request is made while the first is still
    // open.
    s->sim.sim->holdNextAnswers("ReqQryInvestorPositionCombineDetail");
    std::uint64_t first = 0;
    ASSERT_EQ(s->peer.requestPositionCombine(5, false, nullptr, nullptr, &first), 0);
    std::uint64_t second = 0;
    ASSERT_EQ(s->peer.requestPositionCombine(6, false, nullptr, nullptr, &second), 0);
    const auto rows = published();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->combine_query_generation, second);
    EXPECT_EQ(rows[0]->query_generation, 6u);

    // The second query's rows are counted just after the publish they lead to.
    ASSERT_TRUE(testutil::waitFor([&] { return rowsSeen.load() == 2; }));
    s->sim.sim->releaseHeld();  // the first query's two rows
    // Two rows of each query make 4. Waiting for them proves that the old rows went through the
    // handler, so the empty queue below means they were ignored and not merely late.
    ASSERT_TRUE(testutil::waitFor([&] { return rowsSeen.load() == 4; }));
    EXPECT_TRUE(s->peer.takeQueuedEvents<gt::PositionCombineSnapshot>(Type::PositionCombine)
                    .empty());
    EXPECT_NE(first, second);
}

TEST_F(CombineQuery, RowsOfAnEndedSessionDropTheQueryWithoutEvents) {
    start(combineFixture(true));
    s->sim.sim->holdNextAnswers("ReqQryInvestorPositionCombineDetail");
    ASSERT_EQ(s->peer.requestPositionCombine(5, false), 0);
    ASSERT_TRUE(s->peer.positionCombineQuery().active);
    // The new generation starts while the rows are held, so they arrive under a session other than
    // the one that asked for them.
    s->peer.beginLoginGeneration();
    s->sim.sim->releaseHeld();
    ASSERT_TRUE(testutil::waitFor([&] { return rowsSeen.load() == 2; }));
    // The stale rows end the query itself and clear its legs; it does not stay open waiting for an
    // answer.
    EXPECT_FALSE(s->peer.positionCombineQuery().active);
    EXPECT_TRUE(s->peer.positionCombineQuery().legs.empty());
    EXPECT_TRUE(
        s->peer.takeQueuedEvents<gt::PositionCombineSnapshot>(Type::PositionCombine).empty());
}

TEST_F(CombineQuery, ARequestDuringTheBootstrapIsDeferredUntilFlushed) {
    start(combineFixture(true));
    s->peer.setBootstrapRunning(true);
    // The fake clock never gives the same reading twice, so an unchanged start time shows that no
    // query was sent.
    const auto sentBefore = s->peer.lastQueryStartNs();
    // Deferring counts as success and returns 0, so the caller cannot tell it from a query that
    // was sent.
    EXPECT_EQ(s->peer.requestPositionCombine(9, false), 0);
    EXPECT_EQ(s->peer.lastQueryStartNs(), sentBefore);
    auto q = s->peer.positionCombineQuery();
    EXPECT_EQ(q.requested_generation, 9u);
    EXPECT_EQ(q.deferred_generation, 9u);
    EXPECT_FALSE(q.active);

    s->peer.flushDeferredPositionCombine();  // still running: nothing
    EXPECT_EQ(s->peer.positionCombineQuery().deferred_generation, 9u);
    s->peer.setBootstrapRunning(false);
    s->peer.flushDeferredPositionCombine();
    // 0 stands for nothing deferred. The number is cleared by the flush, and the query goes out
    // under its original generation 9.
    EXPECT_EQ(s->peer.positionCombineQuery().deferred_generation, 0u);
    const auto rows = published();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->query_generation, 9u);
}

TEST_F(CombineQuery, RefusalsAndSkips) {
    start(combineFixture(true));
    testutil::LogCapture logs;
    EXPECT_EQ(s->peer.requestPositionCombine(0, true), 0);  // nothing to do
    // The predicate is asked before sending, and its false turns into -14.
    EXPECT_EQ(s->peer.requestPositionCombine(3, true, nullptr, [] { return false; }), -14);
    EXPECT_TRUE(logs.contains("Position combine query was not queued, code=-14"));

    // Makes just the next call fail. Its code -3 is returned unchanged, and the query must not
    // stay active, as no rows will ever come to finish it.
    s->sim.sim->failNextCall("ReqQryInvestorPositionCombineDetail", -3);
    EXPECT_EQ(s->peer.requestPositionCombine(3, true), -3);
    EXPECT_TRUE(logs.contains("Position combine query rejected, code=-3"));
    EXPECT_FALSE(s->peer.positionCombineQuery().active);

    s->peer.installAdapters(nullptr, nullptr);
    EXPECT_EQ(s->peer.requestPositionCombine(3, true), -1);
    EXPECT_TRUE(logs.contains("Position combine query skipped: trader not ready"));
    s->peer.setSessionEnding(true);
    // The adapters are still missing here, which alone gave -1 above. Getting -12 shows that the
    // ending session is checked first.
    EXPECT_EQ(s->peer.requestPositionCombine(3, true), -12);
}

TEST_F(CombineQuery, TheStagingTakesOnlyUsableDetailRowsAndCommitsForItsOwnRequest) {
    start(combineFixture(false));
    auto& b = s->peer.positionBook();
    // Request 40 stages for position generation 12. The two numbers are separate: rows and commits
    // are matched by the request, while the finished table is labelled with the generation.
    s->service.resetPositionBookForDetailRefresh(40, 12);
    pt::PositionDetailUpdate before;  // opened before the day, no open price, a settlement
    before.instrument_id = "m2605";
    before.exchange_id = "DCE";
    before.trading_day = "20261214";
    before.open_date = "20261211";
    before.trade_id = "A";
    before.direction = pt::Direction::SELL;
    before.hedge_flag = pt::HedgeFlag::SPECULATION;
    before.volume = 1;
    before.last_settlement_price = 2940;
    before.request_id = 40;
    auto today = before;  // opened on the day without an open price: not staged
    today.trade_id = "B";
    today.open_date = "20261214";
    auto closed = before;  // no volume left: not staged
    closed.trade_id = "C";
    closed.volume = 0;
    closed.close_volume = 1;
    for (const auto& row : {before, today, closed}) {
        // All three rows are accepted by the book. Only the staging of leg prices is choosier, so
        // a true result does not mean that a price was staged.
        EXPECT_TRUE(s->service.applyPositionDetailToBook(row, false, 40));
    }
    {
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        ASSERT_TRUE(b.combineLegPriceStagingActive);
        ASSERT_EQ(b.stagedCombineLegPrices.size(), 1u);
        const auto& q = b.stagedCombineLegPrices.at(
            gateway::combineLegPriceKey("DCE", "m2605", "A", pt::HedgeFlag::SPECULATION,
                                        pt::Direction::SELL));
        // A missing price is told by the flag. The 0 beside it is only a filler and must not be
        // read as a price.
        EXPECT_FALSE(q.has_open_price);
        EXPECT_DOUBLE_EQ(q.open_price, 0);
        EXPECT_TRUE(q.has_position_price);
        // The lot was opened before the trading day, so its position price is the last settlement,
        // 2940, even without an open price.
        EXPECT_DOUBLE_EQ(q.position_price, 2940);
    }
    s->peer.commitCombineLegPriceTable(41);  // not the staged request: nothing
    {
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        EXPECT_TRUE(b.combineLegPriceStagingActive);
        EXPECT_TRUE(b.combineLegPrices.empty());
    }
    auto last = before;
    // The last row is staged and then triggers the commit itself, so A and D make the 2 entries
    // checked below.
    last.is_last = true;
    last.trade_id = "D";
    EXPECT_TRUE(s->service.applyPositionDetailToBook(last, true, 40));
    {
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        EXPECT_FALSE(b.combineLegPriceStagingActive);
        EXPECT_EQ(b.combineLegPrices.size(), 2u);
        EXPECT_EQ(b.combineLegPriceGeneration, 12u);
        EXPECT_EQ(b.combineLegPriceRequestId, 40u);
        EXPECT_TRUE(b.stagedCombineLegPrices.empty());
    }

    // A staging of an older session is cleared without replacing the committed table.
    s->service.resetPositionBookForDetailRefresh(50, 13);
    // The session changes between staging and commit. The commit names the right request, 50, and
    // is still refused for its age.
    s->peer.beginLoginGeneration();
    s->peer.commitCombineLegPriceTable(50);
    {
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        EXPECT_FALSE(b.combineLegPriceStagingActive);
        EXPECT_EQ(b.combineLegPriceGeneration, 12u);
        EXPECT_EQ(b.combineLegPrices.size(), 2u);
    }

    // A detail refresh of a client's query (generation 0) stages nothing; a cancel drops one.
    s->service.resetPositionBookForDetailRefresh(60, 0);
    {
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        EXPECT_FALSE(b.combineLegPriceStagingActive);
    }
    s->service.resetPositionBookForDetailRefresh(61, 14);
    // Cancelling the book's refresh also drops the leg prices staged with it, and the request id
    // returns to 0.
    EXPECT_TRUE(s->service.cancelLocalPositionBookRefresh(61));
    {
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        EXPECT_FALSE(b.combineLegPriceStagingActive);
        EXPECT_EQ(b.stagedCombineLegPriceRequestId, 0u);
    }
    // The committed table outlived the new login generation above; clearing the runtime state is
    // what empties it and sets its generation back to 0.
    s->peer.clearRuntimeTradingState();
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    EXPECT_TRUE(b.combineLegPrices.empty());
    EXPECT_EQ(b.combineLegPriceGeneration, 0u);
}

}  // namespace
