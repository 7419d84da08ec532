// The order margin preview on the simulated front: one leg of each kind through the decision
// table, then the answer's totals and flags over several legs.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "order_margin_sim.h"

namespace {

using margintest::leg;
using margintest::OrderMarginSim;
namespace pt = ports::trading;
namespace gt = gateway::types;
using std::chrono::milliseconds;

// Sets up one instrument for each way a preview can go wrong: a combination, a future with volume
// multiple 0, and a future whose rate cannot be multiplied out. Beside them, rb2610 has a real
// rate from the front.
class MarginPreviewE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(s.loggedIn);
        s.peer.setInstrumentReference("m2605&m2609", "DCE", "m", pt::ProductClass::COMBINATION, 1);
        s.peer.setInstrumentReference("rb2612", "SHFE", "rb", pt::ProductClass::FUTURES, 0);
        s.peer.setInstrumentReference("rb2701", "SHFE", "rb", pt::ProductClass::FUTURES, 10);
        // rb2610's rate comes from the front; rb2701's is one whose formula overflows.
        ASSERT_EQ(s.peer.enqueueMarginRateQuery("rb2610", pt::HedgeFlag::SPECULATION), 0);
        ASSERT_TRUE(s.drainAndSettle());
        // Cache keys join the instrument and the hedge flag with a bar, so the same instrument can
        // hold a separate rate for each flag.
        ASSERT_TRUE(s.cached("rb2610|SPECULATION"));
        pt::MarginRateUpdate huge;
        huge.instrument_id = "rb2701";
        huge.hedge_flag = pt::HedgeFlag::SPECULATION;
        // The largest double overflows to infinity once it is multiplied by a price of 4000, which
        // makes the result unusable although the rate itself is finite.
        huge.long_margin_ratio_by_money = std::numeric_limits<double>::max();
        std::lock_guard<std::mutex> lock(s.state().orderMarginMutex);
        s.state().marginRateCache["rb2701|SPECULATION"] = huge;
    }

    gt::OrderMarginPreviewLeg one(const gt::OrderMarginPreviewLegQuery& q) {
        const auto answer = s.service.queryOrderMarginPreview({q});
        EXPECT_EQ(answer.legs.size(), 1u);
        // The size is checked with EXPECT because gtest's ASSERT macros return without a value and
        // so need a void function. The default leg keeps an empty answer from being indexed.
        return answer.legs.empty() ? gt::OrderMarginPreviewLeg() : answer.legs[0];
    }

    OrderMarginSim s;
};

struct Row {
    const char* name;
    gt::OrderMarginPreviewLegQuery query;
    const char* source;
    const char* note;
    bool available;
    double perUnit;
    double total;
    pt::Offset offset;
};

TEST_F(MarginPreviewE2E, DecisionTable) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const char* noNew = "无需新增保证金";
    using O = pt::Offset;
    // The rows also pin the order of the checks. A close is settled first, so it needs no
    // metadata, and a price of 0 is refused although the rate is cached. rb2612 lacks both a
    // multiple and a rate and reports the multiple. An offset in another case becomes UNKNOWN and
    // is treated like a close, with no new margin. The overflowing leg keeps its source although
    // it is not available. Totals are per unit times volume: 2120 x 3 = 6360 and 4800 x 2 = 9600.
    const Row rows[] = {
        {"close without metadata", leg("1", "zz9999", "LONG", 10, 1, "CLOSE"), "shortcut", noNew,
         true, 0, 0, O::CLOSE},
        {"close today", leg("2", "rb2610", "SHORT", 3500, 1, "CLOSETODAY"), "shortcut", noNew,
         true, 0, 0, O::CLOSE_TODAY},
        {"offset in another case", leg("3", "rb2610", "LONG", 3500, 1, "open"), "shortcut", noNew,
         true, 0, 0, O::UNKNOWN},
        {"combination", leg("4", "m2605&m2609", "LONG", 10, 1), "unavailable",
         "combination margin not calculated", false, 0, 0, O::OPEN},
        {"no metadata", leg("5", "zz9999", "LONG", 10, 1), "unavailable",
         "instrument metadata missing", false, 0, 0, O::OPEN},
        {"bought option", leg("6", "m2605-C-3000", "LONG", 12, 1), "shortcut", noNew, true, 0, 0,
         O::OPEN},
        {"bought option, BUY", leg("7", "m2605-C-3000", "BUY", 12, 1), "shortcut", noNew, true, 0,
         0, O::OPEN},
        {"price 0 with a cached rate", leg("8", "rb2610", "LONG", 0, 1), "unavailable",
         "price missing", false, 0, 0, O::OPEN},
        {"price infinite", leg("9", "rb2610", "LONG", inf, 1), "unavailable", "price missing",
         false, 0, 0, O::OPEN},
        {"sold option", leg("10", "m2605-C-3000", "SHORT", 12, 3), "option_trade_cost",
         "underlying_price_ctp_default", true, 2120, 6360, O::OPEN},
        {"no volume multiple", leg("11", "rb2612", "LONG", 3500, 1), "unavailable",
         "volume multiple missing", false, 0, 0, O::OPEN},
        {"rate not cached", leg("12", "hc2610", "LONG", 3300, 1), "unavailable",
         "margin rate cache missing", false, 0, 0, O::OPEN},
        {"long future", leg("13", "rb2610", "LONG", 4000, 2), "future_margin_rate", "", true,
         4800, 9600, O::OPEN},
        {"short future", leg("14", "rb2610", "SHORT", 4000, 2), "future_margin_rate", "", true,
         4005, 8010, O::OPEN},
        {"calculation overflows", leg("15", "rb2701", "LONG", 4000, 1), "future_margin_rate",
         "margin calculation invalid", false, 0, 0, O::OPEN},
    };
    for (const auto& r : rows) {
        // Each row is asked for alone, so its result cannot depend on the other legs. The checks
        // carry the row's name, and a failing row does not stop those after it.
        const auto got = one(r.query);
        EXPECT_EQ(got.source, r.source) << r.name;
        EXPECT_EQ(got.note, r.note) << r.name;
        EXPECT_EQ(got.available, r.available) << r.name;
        EXPECT_DOUBLE_EQ(got.per_unit_margin, r.perUnit) << r.name;
        EXPECT_DOUBLE_EQ(got.total_margin, r.total) << r.name;
        EXPECT_EQ(got.offset, r.offset) << r.name;
        EXPECT_EQ(got.leg_id, r.query.leg_id) << r.name;
    }
}

// However many previews miss it, the rate is queued once; a later preview finds it.
TEST_F(MarginPreviewE2E, AMissingRateIsQueuedOnceAndALaterPreviewPricesIt) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(one(leg("h", "hc2610", "LONG", 3300, 1)).note, "margin rate cache missing");
    }
    // The whole queue is compared, so this also shows that the rb2610 entry from the setup has
    // been drained.
    EXPECT_EQ(s.marginQueue(), (std::deque<std::string>{"hc2610|SPECULATION"}));
    // The front has no rate for hc2610; give the cache one as its answer would.
    pt::MarginRateUpdate row;
    row.instrument_id = "hc2610";
    row.hedge_flag = pt::HedgeFlag::SPECULATION;
    row.long_margin_ratio_by_money = 0.1;
    {
        // The block releases the mutex before the next preview, which has to read the same cache.
        std::lock_guard<std::mutex> lock(s.state().orderMarginMutex);
        s.state().marginRateCache["hc2610|SPECULATION"] = row;
    }
    const auto priced = one(leg("h", "hc2610", "LONG", 3300, 1));
    EXPECT_TRUE(priced.available);
    // 3300 x 0.1 is 330 for each unit of the contract, and a multiple of 10 makes it 3300 per lot.
    // The ratio by volume was left unset and adds nothing.
    EXPECT_DOUBLE_EQ(priced.per_unit_margin, 3300);
}

TEST_F(MarginPreviewE2E, EmptyLegs) {
    const auto answer = s.service.queryOrderMarginPreview({});
    EXPECT_TRUE(answer.legs.empty());
    // Without legs there is no leg that failed, so a plain "all legs priced" test would call this
    // available. The empty request needs its own case and note.
    EXPECT_FALSE(answer.available);
    EXPECT_FALSE(answer.partial);
    EXPECT_DOUBLE_EQ(answer.total_margin, 0);
    EXPECT_EQ(answer.note, "empty legs");
}

TEST_F(MarginPreviewE2E, TotalsAndFlags) {
    // All priced, one a future: no exchange margin for the whole answer.
    auto answer = s.service.queryOrderMarginPreview(
        {leg("f", "rb2610", "LONG", 4000, 2), leg("o", "m2605-C-3000", "SHORT", 12, 3),
         leg("c", "rb2610", "SHORT", 4000, 1, "CLOSE")});
    EXPECT_TRUE(answer.available);
    EXPECT_FALSE(answer.partial);
    EXPECT_EQ(answer.note, "");
    // The closing leg counts as priced with a margin of 0, so it adds nothing and does not make
    // the answer partial.
    EXPECT_DOUBLE_EQ(answer.total_margin, 9600 + 6360);
    // This is the option leg's share alone, 3 x 1920. The sum is filled in even though the flag
    // below is false, so a reader has to check the flag before using it as the total for the
    // order.
    EXPECT_DOUBLE_EQ(answer.exchange_total_margin, 5760);
    EXPECT_FALSE(answer.exchange_margin_available);
    ASSERT_EQ(answer.legs.size(), 3u);
    // Legs come back in the order they were asked for, whichever way each was priced.
    EXPECT_EQ(answer.legs[0].leg_id, "f");
    EXPECT_EQ(answer.legs[1].leg_id, "o");
    EXPECT_EQ(answer.legs[2].leg_id, "c");

    // Only option legs: every priced leg has exchange margin.
    answer = s.service.queryOrderMarginPreview({leg("o", "m2605-C-3000", "SHORT", 12, 1)});
    EXPECT_TRUE(answer.exchange_margin_available);
    EXPECT_DOUBLE_EQ(answer.exchange_total_margin, 1920);

    // Nothing priced.
    answer = s.service.queryOrderMarginPreview(
        {leg("x", "zz9999", "LONG", 10, 1), leg("y", "rb2610", "LONG", 0, 1)});
    EXPECT_FALSE(answer.available);
    // Partial needs at least one priced leg. When all fail, the answer gets the general note
    // "unavailable" and the reasons stay on the legs.
    EXPECT_FALSE(answer.partial);
    EXPECT_EQ(answer.note, "unavailable");
    EXPECT_FALSE(answer.exchange_margin_available);
}

// Two sold option legs; the worker cannot price the first in time (its answer is held), the
// second is answered: a partial answer.
TEST_F(MarginPreviewE2E, OneOfTwoOptionLegsInTimeIsPartial) {
    // The waits are shortened so that the held answer runs into its timeout quickly while the
    // second leg still has time to be priced.
    s.setWaits(milliseconds(200), milliseconds(3000), milliseconds(1500));
    s.sim->holdNextAnswers("ReqQryOptionInstrTradeCost");
    const auto answer = s.service.queryOrderMarginPreview(
        {leg("a", "m2605-C-3000", "SHORT", 12, 1), leg("b", "m2605-C-3100", "SHORT", 12, 2)});
    ASSERT_EQ(answer.legs.size(), 2u);
    EXPECT_FALSE(answer.legs[0].available);
    EXPECT_EQ(answer.legs[0].note, "timeout");
    EXPECT_TRUE(answer.legs[1].available);
    // Two lots at 1500 each. The leg that timed out before it must not use up this leg's chance.
    EXPECT_DOUBLE_EQ(answer.legs[1].total_margin, 3000);
    EXPECT_TRUE(answer.partial);
    EXPECT_FALSE(answer.available);
    EXPECT_EQ(answer.note, "partial");
    // The total covers just the priced leg, so it is less than the order needs. That is why the
    // answer is marked partial and not available.
    EXPECT_DOUBLE_EQ(answer.total_margin, 3000);
    // Discards the answer still held for the first leg, so it is not delivered after the checks
    // are done.
    s.sim->dropHeld();
}

}  // namespace
