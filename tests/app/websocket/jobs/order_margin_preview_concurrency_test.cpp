// Three preview jobs race the option trade cost worker, the front's answer rows, the margin
// drain, a session release and the worker's stop: every job answers exactly once, every leg
// ends with an outcome (none left "pending"), nothing stays queued, and no job outlives the
// pool's join.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "requests/order_margin_preview_requests.h"
#include "order_margin_sim.h"

namespace {

using json = nlohmann::json;
using margintest::OrderMarginSim;
using std::chrono::milliseconds;

// Jobs 0 and 2 list the C-3000 option first and job 1 the C-3100, so the jobs ask for the same two
// options in different orders. Jobs 1 and 2 also share the hc2610 future, while job 0 uses rb2610.
json previewRequest(int round, int job) {
    json legs = json::array();
    const char* options[] = {"m2605-C-3000", "m2605-C-3100"};
    for (int i = 0; i < 2; ++i) {
        legs.push_back({{"leg_id", "o" + std::to_string(i)},
                        {"instrument_id", options[(i + job) % 2]},
                        {"exchange_id", "DCE"},
                        {"direction", "SHORT"},
                        {"offset_flag", "OPEN"},
                        {"hedge_flag", "SPECULATION"},
                        {"price", 10 + round + job},
                        {"volume", 1 + job}});
    }
    legs.push_back({{"leg_id", "f"},
                    {"instrument_id", job == 0 ? "rb2610" : "hc2610"},
                    {"exchange_id", "SHFE"},
                    {"direction", "LONG"},
                    {"offset_flag", "OPEN"},
                    {"hedge_flag", "SPECULATION"},
                    {"price", 3500},
                    {"volume", 1}});
    return {{"type", "query.order_margin_preview"}, {"data", {{"legs", legs}}}};
}

TEST(OrderMarginPreviewConcurrency, JobsRaceTheWorkerRowsReleaseAndStop) {
    OrderMarginSim s;
    ASSERT_TRUE(s.loggedIn);
    s.setWaits(milliseconds(300), milliseconds(400), milliseconds(200));
    // The notes a leg may end with, whichever side of the race wins. "pending" is not among them,
    // so a leg left unfinished fails the lookup below. The empty note is allowed too.
    const std::set<std::string> outcomes = {"underlying_price_ctp_default",
                                            "timeout",
                                            "stopped",
                                            "session reset",
                                            "option trade cost query failed",
                                            "option trade cost unavailable",
                                            "margin rate cache missing",
                                            // a release before the job read the metadata
                                            "instrument metadata missing",
                                            ""};

    for (int round = 0; round < 4; ++round) {
        // The previous round's release emptied the instrument reference tables.
        s.peer.setInstrumentReference("rb2610", "SHFE", "rb", ports::trading::ProductClass::FUTURES, 10);
        s.peer.setInstrumentReference("hc2610", "SHFE", "hc", ports::trading::ProductClass::FUTURES, 10);
        for (const char* id : {"m2605-C-3000", "m2605-C-3100"}) {
            s.peer.setInstrumentReference(id, "DCE", "m_o", ports::trading::ProductClass::OPTIONS, 10);
        }
        // Declared before the pool, so both outlive it: the broadcast hook refers to them from the
        // job threads.
        std::mutex sentMutex;
        std::vector<std::string> sent;
        OrderMarginPreviewRequests::Hooks hooks;
        hooks.preview = [&s](const std::vector<gateway::types::OrderMarginPreviewLegQuery>& legs) {
            return s.service.queryOrderMarginPreview(legs);
        };
        hooks.broadcast = [&](const std::string& text) {
            std::lock_guard<std::mutex> lock(sentMutex);
            sent.push_back(text);
        };
        OrderMarginPreviewRequests pool(hooks);
        s.peer.startOptionTradeCostWorker();

        std::atomic<bool> stopTimer{false};
        // Drains the margin queries without pause for the whole round, and goes on until the
        // release has been joined.
        std::thread timer([&] {
            while (!stopTimer.load()) {
                s.peer.drainPendingMarginRateQueries();
                std::this_thread::yield();
            }
        });
        for (int job = 0; job < 3; ++job) {
            // An empty return means that the request was taken; its answer comes later through the
            // broadcast hook.
            ASSERT_EQ(pool.handleOrderMarginPreview(previewRequest(round, job),
                                                    "r" + std::to_string(job)),
                      "");
        }
        // Release and stop land at different points of the jobs in each round.
        std::thread release([&] {
            // Even rounds hold the release until an option query has been sent, and rounds 2 and 3
            // hold the stop in the same way. So round 0 delays only the release, round 1 neither,
            // round 2 both and round 3 only the stop. The result of the wait is ignored: after 500
            // ms the round goes on anyway.
            if (round % 2 == 0) testutil::waitFor([&] { return s.optionSent(); }, milliseconds(500));
            s.peer.clearRuntimeTradingState();
        });
        if (round >= 2) testutil::waitFor([&] { return s.optionSent(); }, milliseconds(500));
        // The worker stops before the pool is joined, so jobs still waiting for a trade cost must
        // end without it, or joinAll() would not return.
        s.peer.stopOptionTradeCostWorker();
        pool.joinAll();
        // Counted straight after the join, while the release and the timer may still be running,
        // so an answer broadcast after joinAll() would be missing from this number.
        const std::size_t afterJoin = [&] {
            std::lock_guard<std::mutex> lock(sentMutex);
            return sent.size();
        }();
        release.join();
        stopTimer.store(true);
        timer.join();

        EXPECT_EQ(afterJoin, 3u) << "round " << round;
        EXPECT_EQ(pool.jobCount(), 0u);
        EXPECT_TRUE(s.optionIdle()) << "round " << round;
        // Three messages with three different ids mean one answer for each job; a job that
        // answered twice would leave the set too small or the count too high.
        std::set<std::string> ids;
        for (const auto& text : sent) {
            const json ack = json::parse(text);
            ids.insert(ack["req_id"].get<std::string>());
            // The preview succeeds as a whole even when a leg timed out or was stopped; what
            // happened to a leg is told only in its note.
            EXPECT_EQ(ack["data"]["success"], true);
            ASSERT_EQ(ack["data"]["legs"].size(), 3u);
            for (const auto& leg : ack["data"]["legs"]) {
                EXPECT_EQ(outcomes.count(leg["note"].get<std::string>()), 1u)
                    << "round " << round << ": " << leg.dump();
            }
        }
        EXPECT_EQ(ids, (std::set<std::string>{"r0", "r1", "r2"})) << "round " << round;
    }
}

}  // namespace
