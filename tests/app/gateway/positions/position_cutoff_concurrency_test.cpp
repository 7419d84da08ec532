// Fills racing position answers on the simulated front: position queries leave from a second
// thread (arming the cut-off as each leaves) while fills of the session's own orders reach the
// trader callback thread, between the rows of the answers and around their swaps. No fill is lost or
// completed twice, and once the front is quiet the book holds what the broker holds.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "gateway/types_events.h"
#include "returns_sim.h"

namespace {

using rettest::ReturnsSim;
using Type = GatewayService::Event::Type;
namespace gt = gateway::types;
namespace pt = ports::trading;

TEST(PositionCutoffConcurrency, FillsRacingPositionAnswersAreEachCompletedOnce) {
    ReturnsSim s;
    ASSERT_TRUE(s.ready());
    ASSERT_EQ(s.service.queryPositions(gt::QueryPositionsRequest{}), 0);
    ASSERT_TRUE(ReturnsSim::waitLast(s.positions, 0));
    const std::size_t tradesBefore = s.trades.items().size();

    constexpr int kFills = 40;
    std::atomic<bool> filling{true};
    std::atomic<int> accepted{1};  // every accepted query is answered, its last row included
    std::thread queries([&] {
        while (filling.load()) {
            if (s.service.queryPositions(gt::QueryPositionsRequest{}) == 0) ++accepted;
        }
    });
    for (int i = 0; i < kFills; ++i) {
        // Crosses the last price: fills at once.
        const auto sent = s.sim.adapter->submitOrder(
            adaptersim::limitOrder("c-" + std::to_string(i), 3510, pt::Direction::BUY), nullptr);
        ASSERT_EQ(sent.submit_code, 0) << sent.submit_reason;
    }
    ASSERT_TRUE(s.trades.waitForCount(tradesBefore + kFills));
    filling = false;
    queries.join();

    // Quiet now: one more answer, the last to come, ends whatever cut-off is still armed.
    ASSERT_TRUE(testutil::waitFor([&] {
        return s.service.queryPositions(gt::QueryPositionsRequest{}) == 0;
    }));
    ++accepted;
    ASSERT_TRUE(s.positions.waitFor([&](const std::vector<pt::PositionUpdate>& all) {
        int answers = 0;
        for (const auto& r : all) answers += r.is_last;
        return answers == accepted.load();
    }));
    std::int32_t brokerLong = 0;
    const auto rows = s.positions.items();
    const std::uint64_t final = rows.back().request_id;
    for (const auto& r : rows) {
        if (r.request_id == final && r.instrument_id == "rb2610" &&
            r.posi_direction == pt::PositionDirection::LONG) {
            brokerLong += r.position;
        }
    }
    ASSERT_TRUE(ReturnsSim::waitLast(s.details, 0));

    // Only opens happened: no event can show more than the broker holds in the end, which a
    // fill counted twice on top of a snapshot that already held it would.
    std::map<std::string, int> completed;
    for (const auto& e : s.take<gt::TradeUpdateEvent>(Type::TradeUpdate)) {
        EXPECT_LE(e->long_position, brokerLong) << e->trade_id << " " << e->event_source;
        if (e->event_source == "realtime" && e->inferred_offset != "PENDING_POSITION_CUTOFF") {
            ++completed[e->trade_id];
        }
    }
    EXPECT_EQ(completed.size(), static_cast<std::size_t>(kFills));
    for (const auto& c : completed) EXPECT_EQ(c.second, 1) << c.first;

    EXPECT_FALSE(s.peer.positionCutoffActive());
    auto& b = s.peer.positionBook();
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    const auto rb = b.localPositionBook.find("SHFE|rb2610|SPECULATION");
    ASSERT_NE(rb, b.localPositionBook.end());
    EXPECT_EQ(rb->second.long_today + rb->second.long_yesterday, brokerLong);
}

}  // namespace
