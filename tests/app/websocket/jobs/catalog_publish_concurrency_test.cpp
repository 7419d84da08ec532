// Catalog publishes against stop: publishes of a three-batch catalog from gateway-side threads
// while the server stops. Every publish returns, none after stop is delivered, and stop does
// not wait for a publisher.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "gateway/types_reference.h"
#include "ws_event_fixture.h"

namespace {

namespace gt = gateway::types;
using Status = gt::CatalogPublishStatus;

// With batches of 500 rows, 1001 rows make batches of 500, 500 and 1, so a stop can also land
// between two batches of one publish.
std::vector<gt::InstrumentInfoEvent> catalog() {
    std::vector<gt::InstrumentInfoEvent> rows(1001);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].instrument_id = "rb" + std::to_string(1000 + i);
        rows[i].product_id = "rb";
        rows[i].product_class = ports::trading::ProductClass::FUTURES;
    }
    return rows;
}

class CatalogPublishConcurrency : public testutil::WsEventFixture {};

TEST_F(CatalogPublishConcurrency, PublishesAgainstStop) {
    constexpr int kThreads = 3;
    constexpr int kPublishes = 10;
    std::atomic<int> started{0};
    std::atomic<int> delivered{0};
    std::atomic<bool> stopped{false};
    std::atomic<int> deliveredAfterStop{0};
    std::vector<std::thread> publishers;
    for (int t = 0; t < kThreads; ++t) {
        publishers.emplace_back([&] {
            for (int i = 0; i < kPublishes; ++i) {
                // Read before the publish starts, so a publish that overlaps the stop is not held
                // against it. Only one begun after stop() had returned counts as late.
                const bool afterStop = stopped.load();
                started.fetch_add(1);
                const Status status = server_->publishInstrumentCatalog(catalog()).get();
                if (status == Status::Delivered) {
                    delivered.fetch_add(1);
                    if (afterStop) deliveredAfterStop.fetch_add(1);
                }
            }
        });
    }
    // Each thread has at most one publish open, so six starts from three threads mean that at
    // least three publishes have already returned when the stop begins.
    ASSERT_TRUE(testutil::waitFor([&] { return started.load() >= kThreads * 2; }));
    server_->stop();
    stopped = true;
    // A publish whose future never became ready would leave its thread blocked in get() and hang
    // this join.
    for (auto& p : publishers) p.join();
    EXPECT_GT(delivered.load(), 0);
    EXPECT_EQ(deliveredAfterStop.load(), 0);
    EXPECT_EQ(server_->publishInstrumentCatalog(catalog()).get(), Status::IoStopped);
}

}  // namespace
