// A scripted soak day of market-data edges through the real binary on the simulated front: the
// client's subscriptions, a market-data drop, a refused market-data login and a whole-front
// drop, with stops armed on subscribed instruments and crossed after the reconnections. After
// each edge the session is ready again within its bound, every subscribed instrument ticks, an
// unsubscribed one stays quiet, and a crossed armed stop fires once; the quiet point after
// every step checks the rest.

#include <gtest/gtest.h>

#include <iostream>

#include "soak/soak_run.h"

namespace {

TEST(OrvexSoakMarketData, StopsAndTicksComeBackAfterEveryMarketDataEdge) {
    soak::Soak run(77, false);
    ASSERT_TRUE(run.begin()) << run.lastSteps();
    const std::vector<std::string> day = {
        "md.subscribe",     "stop.create", "stop.create",           "md.drop",
        "stop.cross_subscribed", "md.login_refused", "stop.create", "front.drop",
        "stop.cross_subscribed", "md.unsubscribe",   "md.drop",     "stop.create",
        "stop.cross_subscribed"};
    const int crossedBefore = soak::marketDataFigures().stopsCrossed;
    for (const auto& kind : day) {
        const bool held = run.step(kind);
        ASSERT_TRUE(held) << kind << " broke:\n"
                          << [&] {
                                 std::string out;
                                 for (const auto& b : run.breaks()) out += "  " + b.invariant + ": " + b.detail + "\n";
                                 return out;
                             }()
                          << "last steps:\n"
                          << run.lastSteps();
    }
    run.finish();
    EXPECT_TRUE(run.breaks().empty());
    // The day crossed armed stops on subscribed instruments, and each fired.
    EXPECT_GT(soak::marketDataFigures().stopsCrossed, crossedBefore) << run.lastSteps();
    EXPECT_EQ(soak::marketDataFigures().stopsFired, soak::marketDataFigures().stopsCrossed);
    std::cout << run.lastSteps();
}

}  // namespace
