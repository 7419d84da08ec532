// Availability captures racing snapshot swaps and order-activity resets, and the rule that the
// held-back position events' mutex is never held together with the position book's.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "position_book_sim.h"
#include "wait_for.h"

namespace {

namespace pt = ports::trading;
using close_freeze::AvailabilityReadiness;
using close_freeze::PositionSide;
using pbtest::BookSim;

// Re-numbers an answer so it can be applied as a fresh refresh of request id `id`.
std::vector<pt::PositionUpdate> asRequest(std::vector<pt::PositionUpdate> rows, std::uint64_t id) {
    for (auto& r : rows) r.request_id = id;
    return rows;
}

TEST(PositionBookRaces, CapturesSeeOneWholeSnapshotOrAreDeferred) {
    BookSim s;
    ASSERT_TRUE(s.ready());
    const auto eight = s.positionRows();  // rb long 3 today + 5 yesterday
    auto seven = eight;                   // the same with 4 yesterday
    for (auto& r : seven) {
        if (r.instrument_id == "rb2610" && r.position_date == pt::PositionDate::HISTORY) {
            r.position = 4;
        }
    }
    const auto key = s.key("SHFE", "rb2610", PositionSide::LONG);
    constexpr int kSwaps = 400;

    std::atomic<bool> done{false};
    std::thread swapper([&] {
        for (int i = 0; i < kSwaps; ++i) {
            // Odd revisions hold 8, even ones 7: the first swap gives revision 1.
            EXPECT_TRUE(s.applySnapshot(asRequest(i % 2 == 0 ? eight : seven, 1000 + i)));
            if (i % 50 == 25) s.peer.orderActivityBook().reset();
        }
        done = true;
    });
    int ready = 0;
    int deferred = 0;
    std::thread capturer([&] {
        while (!done.load()) {
            close_freeze::PositionAvailability a;
            if (!s.service.captureCloseFreezeAvailability(key, &a)) continue;
            if (a.readiness == AvailabilityReadiness::RECONCILE_DEFERRED) {
                ++deferred;
                continue;
            }
            if (a.position_revision == 0) continue;  // before the first swap
            ++ready;
            ASSERT_EQ(a.readiness, AvailabilityReadiness::READY);
            ASSERT_EQ(a.today_position, 3);
            ASSERT_EQ(a.yesterday_position, a.position_revision % 2 == 1 ? 5 : 4)
                << "revision " << a.position_revision;
            ASSERT_EQ(a.position, a.today_position + a.yesterday_position);
        }
    });
    swapper.join();
    capturer.join();
    close_freeze::PositionAvailability last;
    ASSERT_TRUE(s.service.captureCloseFreezeAvailability(key, &last));
    EXPECT_EQ(last.readiness, AvailabilityReadiness::READY);
    EXPECT_EQ(last.position_revision, static_cast<std::uint64_t>(kSwaps));
    EXPECT_EQ(last.position, 7);
    RecordProperty("ready_captures", ready);
    RecordProperty("deferred_captures", deferred);
}

// An order return on any instrument moves the activity generation; a capture it overlaps is
// taken again instead of coming back deferred (which refused an unrelated close).
TEST(PositionBookRaces, ACaptureOverlappingAnUnrelatedOrderReturnIsTakenAgain) {
    BookSim s;
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(s.applySnapshot(asRequest(s.positionRows(), 900)));
    const auto key = s.key("SHFE", "rb2610", PositionSide::LONG);
    auto& b = s.peer.positionBook();
    close_freeze::PositionAvailability a;
    std::atomic<bool> finished{false};
    std::thread capturer;
    {
        // The capture reads the generation, then waits here for the book.
        std::unique_lock<std::mutex> book(b.positionBookMutex);
        capturer = std::thread([&] {
            EXPECT_TRUE(s.service.captureCloseFreezeAvailability(key, &a));
            finished = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(finished.load());
        s.peer.orderActivityBook().reset();
    }
    capturer.join();
    EXPECT_EQ(a.readiness, AvailabilityReadiness::READY);
    EXPECT_EQ(a.position, 8);
}

// Each refresh start, cancel and reset takes the book mutex and the events mutex one after the
// other: held events-side by the test, it is stopped there with the book mutex free.
TEST(PositionBookRaces, RefreshStepsNeverHoldTheBookWhileWaitingForTheEvents) {
    BookSim s;
    struct Step {
        const char* name;
        std::function<void(GatewayService&)> run;
        std::function<bool(const gateway_detail::PositionBookState&)> bookPartDone;
    };
    const Step steps[] = {
        {"begin snapshot", [](GatewayService& g) { g.beginLocalPositionBookRefresh(11); },
         [](const gateway_detail::PositionBookState& b) {
             return b.positionBookRefreshActive && b.positionBookRefreshGeneration == 11;
         }},
        {"begin detail", [](GatewayService& g) { g.resetPositionBookForDetailRefresh(12, 3); },
         [](const gateway_detail::PositionBookState& b) {
             return b.positionBookRefreshActive && b.positionBookRefreshGeneration == 12;
         }},
        {"cancel by id", [](GatewayService& g) { g.cancelLocalPositionBookRefresh(12); },
         [](const gateway_detail::PositionBookState& b) { return !b.positionBookRefreshActive; }},
    };
    for (const auto& step : steps) {
        auto& b = s.peer.positionBook();
        std::unique_lock<std::mutex> events(b.bufferedPositionSnapshotsMutex);
        std::atomic<bool> finished{false};
        std::thread worker([&] {
            step.run(s.service);
            finished = true;
        });
        EXPECT_TRUE(testutil::waitFor([&] {
            std::unique_lock<std::mutex> book(b.positionBookMutex, std::try_to_lock);
            return book.owns_lock() && step.bookPartDone(b);
        })) << step.name;
        EXPECT_FALSE(finished.load()) << step.name;  // it is waiting for the events mutex
        events.unlock();
        worker.join();
        EXPECT_TRUE(finished.load());
    }

    // And the events side never waits for the book: it runs while the book mutex is held.
    auto& b = s.peer.positionBook();
    std::unique_lock<std::mutex> book(b.positionBookMutex);
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        auto e = std::make_shared<gateway::types::PositionSnapshot>();
        e->query_generation = 11;
        s.service.bufferPositionSnapshotEvent(e);
        finished = s.service.takeBufferedPositionSnapshots(11).size() == 1;
    });
    EXPECT_TRUE(testutil::waitFor([&] { return finished.load(); }));
    book.unlock();
    worker.join();
}

TEST(PositionBookRaces, RowsBufferedEventsAndRefreshStartsInterleave) {
    BookSim s;
    ASSERT_TRUE(s.ready());
    const auto rows = s.positionRows();
    std::atomic<std::uint64_t> nextId{5000};
    auto refresher = [&] {
        for (int i = 0; i < 200; ++i) {
            const std::uint64_t id = nextId.fetch_add(1);
            s.service.beginLocalPositionBookRefresh(id);
            for (const auto& row : asRequest(rows, id)) {
                if (s.service.applyPositionSnapshotToBook(row, row.is_last, id)) {
                    auto e = std::make_shared<gateway::types::PositionSnapshot>();
                    e->query_generation = id;
                    s.service.bufferPositionSnapshotEvent(e);
                }
            }
            s.service.takeBufferedPositionSnapshots(id);
        }
    };
    auto detailer = [&] {
        for (int i = 0; i < 200; ++i) {
            const std::uint64_t id = nextId.fetch_add(1);
            s.service.resetPositionBookForDetailRefresh(id, i % 2);
            pt::PositionDetailUpdate end;
            end.is_last = true;
            s.service.applyPositionDetailToBook(end, true, id);
            if (i % 40 == 0) s.service.cancelLocalPositionBookRefresh();
        }
    };
    std::thread a(refresher), b(refresher), c(detailer);
    a.join();
    b.join();
    c.join();
    auto& state = s.peer.positionBook();
    std::lock_guard<std::mutex> lock(state.positionBookMutex);
    for (const auto& entry : state.localPositionBook) {
        const auto& d = entry.second;
        EXPECT_EQ(pbtest::sum(d.long_today_lots), d.long_today) << entry.first;
        EXPECT_EQ(pbtest::sum(d.long_yesterday_lots), d.long_yesterday) << entry.first;
        EXPECT_EQ(pbtest::sum(d.short_today_lots), d.short_today) << entry.first;
        EXPECT_EQ(pbtest::sum(d.short_yesterday_lots), d.short_yesterday) << entry.first;
    }
}

}  // namespace
