// The position and position-detail query operations start the local position book's refresh
// under the request id their rows carry, and cancel it when the broker API refuses the query.

#include <gtest/gtest.h>

#include "gateway_sim_session.h"
#include "log_capture.h"
#include "positions/position_book_state.h"
#include "wait_for.h"

namespace {

namespace pt = ports::trading;
using gwtest::SimQuerySession;

struct RefreshState {
    bool active;
    bool initialized;
    std::uint64_t generation;
    std::uint64_t detailPositionGeneration;
};

RefreshState refreshState(SimQuerySession& s) {
    auto& b = s.peer.positionBook();
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    return {b.positionBookRefreshActive, b.positionBookInitialized,
            b.positionBookRefreshGeneration, b.detailRefreshPositionGeneration};
}

TEST(PositionBookQueries, AcceptedPositionQueryRefreshesTheBookFromItsRows) {
    SimQuerySession s;
    ASSERT_TRUE(s.loggedIn);
    s.skipPacingWaits();
    s.peer.setSite("sim", "模拟", GatewayService::SiteSessionState::Active);
    s.peer.setAccount("u1", "u1");
    // Rows reach the book the way the position handler hands them on.
    std::atomic<int> applied{0};
    s.session->callbacks->setRawPositionCallback([&](const pt::PositionUpdate& row) {
        if (s.service.applyPositionSnapshotToBook(row, row.is_last, row.request_id)) ++applied;
    });

    ASSERT_EQ(s.service.queryPositions({}), 0);
    // The last row raises the flag inside the apply; the count follows it on the same thread.
    ASSERT_TRUE(testutil::waitFor([&] { return applied.load() == 2; }));  // rb2610, hc2610
    ASSERT_TRUE(testutil::waitFor([&] { return refreshState(s).initialized; }));
    const auto state = refreshState(s);
    EXPECT_FALSE(state.active);
    EXPECT_GT(state.generation, 0u);
    auto& b = s.peer.positionBook();
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    EXPECT_EQ(b.localPositionBook.at("SHFE|rb2610|SPECULATION").long_yesterday, 3);
    EXPECT_EQ(b.localPositionBook.at("SHFE|hc2610|SPECULATION").short_yesterday, 2);
}

TEST(PositionBookQueries, RefusedQueriesCancelTheRefreshTheyStarted) {
    SimQuerySession s;
    ASSERT_TRUE(s.loggedIn);
    s.skipPacingWaits();
    struct Row {
        const char* request;
        std::function<int(GatewayService&)> run;
    };
    const Row rows[] = {
        {"ReqQryInvestorPosition", [](GatewayService& g) { return g.queryPositions({}); }},
        {"ReqQryInvestorPositionDetail",
         [](GatewayService& g) { return g.queryPositionDetails(0); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request);
        testutil::LogCapture logs;
        s.sim->failNextCall(row.request, -2);
        EXPECT_EQ(row.run(s.service), -2);
        const auto state = refreshState(s);
        EXPECT_FALSE(state.active);
        EXPECT_EQ(logs.countMessage(LogLevel::WARN,
                                    "GatewayService: local position book staging refresh "
                                    "cancelled, generation=" +
                                        std::to_string(state.generation)),
                  1u);
    }
}

TEST(PositionBookQueries, DetailQueryStartsADetailRefreshForItsPositionGeneration) {
    SimQuerySession s;
    ASSERT_TRUE(s.loggedIn);
    s.skipPacingWaits();
    std::uint64_t detailId = 0;
    ASSERT_EQ(s.service.queryPositionDetails(41, [&](std::uint64_t id) { detailId = id; }), 0);
    ASSERT_GT(detailId, 0u);
    const auto state = refreshState(s);
    EXPECT_TRUE(state.active);  // no handler feeds the rows here
    EXPECT_EQ(state.generation, detailId);
    EXPECT_EQ(state.detailPositionGeneration, 41u);
}

}  // namespace
