// The close freeze a position answer counted, and what of it its closes gave up since: fills,
// part fills and ends of the closes working when the answer was taken; closes it did not count
// free nothing of it; the next answer starts again.

#include "positions/snapshot_close_freezes.h"

#include <gtest/gtest.h>

namespace {

using gateway_detail::SnapshotCloseFreezes;

close_freeze::PositionKey key(const std::string& instrument) {
    close_freeze::PositionKey k;
    k.site_id = "sim";
    k.account_id = "demo01";
    k.exchange_id = "SHFE";
    k.instrument_id = instrument;
    k.hedge_flag = ports::trading::HedgeFlag::SPECULATION;
    k.position_side = close_freeze::PositionSide::LONG;
    return k;
}

TEST(SnapshotCloseFreezes, ClosesTheAnswerCountedFreeWhatTheyGiveUp) {
    SnapshotCloseFreezes f;
    const auto rb = key("rb2605");
    const auto cu = key("cu2603");
    f.noteClose("a", rb, 2, true);
    f.noteClose("b", rb, 1, true);
    f.noteClose("c", cu, 1, true);
    f.noteClose("gone", rb, 0, false);
    f.answerTaken();
    EXPECT_EQ(f.released(rb), 0);

    f.noteClose("a", rb, 1, true);  // part fill
    EXPECT_EQ(f.released(rb), 1);
    f.noteClose("a", rb, 2, true);  // a late report gives nothing back
    EXPECT_EQ(f.released(rb), 1);
    f.noteClose("b", rb, 1, false);  // ended with volume left
    EXPECT_EQ(f.released(rb), 2);
    f.noteClose("a", rb, 0, false);  // filled
    EXPECT_EQ(f.released(rb), 3);
    f.noteClose("a", rb, 0, false);  // the same end again
    EXPECT_EQ(f.released(rb), 3);
    EXPECT_EQ(f.released(cu), 0);

    // Placed after the answer: not in it.
    f.noteClose("late", rb, 1, true);
    f.noteClose("late", rb, 0, false);
    EXPECT_EQ(f.released(rb), 3);

    // The next answer counts what works now and starts from nothing.
    f.noteClose("d", rb, 2, true);
    f.answerTaken();
    EXPECT_EQ(f.released(rb), 0);
    f.noteClose("c", cu, 0, false);
    EXPECT_EQ(f.released(cu), 1);
    f.noteClose("d", rb, 0, false);
    EXPECT_EQ(f.released(rb), 2);
    f.clear();
    EXPECT_EQ(f.released(rb), 0);
}

}  // namespace
