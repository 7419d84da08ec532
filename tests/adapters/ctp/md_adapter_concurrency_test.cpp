// Ticks flowing from the simulated front while other threads replace the port callbacks,
// subscribe, unsubscribe and read the state: the handler's callback lock is taken before the
// adapter's, never the other way round. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "adapters/ctp/ctp_market_data_api_adapter.h"
#include "adapters/ctp/ctp_md_handler.h"
#include "ctp_sim/sim_front.h"
#include "infra/logger.h"
#include "test_util.h"
#include "wait_for.h"

namespace {

using ports::trading::MarketData;

// Used by both tests. The user matches the login they send, and authentication is off because
// their configuration carries no authentication data. At 500 ticks per second the waits for 50 or
// 200 further ticks stay short. The instrument zz0000 must stay out of this list, as the second
// test needs the broker to refuse it.
const char* kFixture = R"({
  "broker_id": "9999",
  "require_authentication": false,
  "market": {"seed": 9, "ticks_per_second": 500},
  "exchanges": [{"exchange_id": "SHFE"}, {"exchange_id": "DCE"}],
  "instruments": [
    {"instrument_id": "rb2605", "exchange_id": "SHFE", "product_id": "rb", "last_price": 3500},
    {"instrument_id": "cu2605", "exchange_id": "SHFE", "product_id": "cu", "last_price": 70000},
    {"instrument_id": "m2609", "exchange_id": "DCE", "product_id": "m", "last_price": 2900}
  ],
  "users": [{"user_id": "8001", "password": "pw8001"}]
})";

using testutil::waitFor;

// Three threads replace callbacks, change subscriptions and read the state while the main thread
// waits for the tick counter to move. Progress is the main check: threads that block each other
// would leave the counter standing still.
TEST(MdAdapterConcurrency, CallbacksReplacedWhileTicksFlow) {
    testutil::TempDir logs;
    Logger::instance().init(logs.path(), "ERROR");
    ctpsim::SimFrontOptions options;
    options.fixtureJson = kFixture;
    ctpsim::SimFront sim(options);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;

    CTPProviderConfig c;
    c.broker_id = "9999";
    c.user_id = "8001";
    c.password = "pw8001";
    c.md_front = sim.mdAddress();
    // Declared outside the adapter's block so that it outlives the adapter, whose callbacks refer
    // to it.
    std::atomic<long> ticks{0};
    {
        adapters::ctp::CTPMarketDataApiAdapter adapter(c);
        adapter.setMarketDataCallback([&](const MarketData&) { ticks.fetch_add(1); });
        // Login comes before connect: it is accepted while the front is not connected and carried
        // out later, so the wait for isReady covers both steps.
        ASSERT_TRUE(adapter.login({"8001", "pw8001"}).success);
        ASSERT_TRUE(adapter.connect({}).success);
        ASSERT_TRUE(waitFor([&] { return adapter.isReady(); }));
        // The null callback keeps the one installed above, so these ticks are counted by it.
        ASSERT_TRUE(adapter.subscribe({"rb2605", "cu2605", "m2609"}, nullptr).success);
        ASSERT_TRUE(waitFor([&] { return ticks.load() > 0; }));

        // Every connection callback installed counts the disconnections it is told of.
        std::atomic<int> disconnects{0};
        // Installed here and again by the loop below, with the same counter behind it. Whichever
        // installation is current when the connection drops, the disconnection is counted.
        const auto countDisconnects = [&disconnects](bool connected, bool, bool) {
            if (!connected) disconnects.fetch_add(1);
        };
        adapter.setConnectionCallback(countDisconnects);
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            while (!stop.load()) {
                // This loop has no pause, so callbacks are exchanged while ticks are being
                // delivered. The replacement counts into the same counter, which keeps the waits
                // below valid.
                adapter.setMarketDataCallback([&](const MarketData& m) {
                    if (!m.instrument_id.empty()) ticks.fetch_add(1);
                });
                adapter.setConnectionCallback(countDisconnects);
                adapter.setErrorCallback([](const ports::trading::ProviderError&) {});
            }
        });
        threads.emplace_back([&] {
            while (!stop.load()) {
                // The subscribe brings its own tick callback, which replaces the one the first
                // thread keeps setting. rb2605 is requested although it is already subscribed, so
                // repeated requests are covered as well.
                adapter.unsubscribe({"m2609"});
                adapter.subscribe({"m2609", "rb2605"},
                                  [&](const MarketData&) { ticks.fetch_add(1); });
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        threads.emplace_back([&] {
            while (!stop.load()) {
                (void)adapter.isReady();
                (void)adapter.isConnected();
                (void)adapter.handler()->configSnapshot();
            }
        });
        // The counter has moved on already, so progress is measured from a snapshot: with 1000
        // ticks before, the wait ends at 1201.
        const long before = ticks.load();
        ASSERT_TRUE(waitFor([&] { return ticks.load() > before + 200; }));
        sim.dropAllConnections(0x1001);  // callbacks from a reconnection too
        // The disconnection must be seen first. isReady may still be true from the old session,
        // and the next wait would then end before the drop was noticed.
        ASSERT_TRUE(waitFor([&] { return disconnects.load() > 0; }));
        ASSERT_TRUE(waitFor([&] { return adapter.isReady(); }));
        // A new snapshot, so the 50 further ticks are counted from the time the adapter is ready
        // again.
        const long after = ticks.load();
        ASSERT_TRUE(waitFor([&] { return ticks.load() > after + 50; }));
        stop = true;
        // The threads call the adapter by reference, so they have to be finished before the
        // session is ended and the adapter destroyed.
        for (auto& t : threads) t.join();
        adapter.onSessionEnd();
        adapter.disconnect();
        EXPECT_FALSE(adapter.isConnected());
    }
    // The front stops after the adapter's block has closed, so the adapter does not see it vanish.
    sim.stop();
}

// Subscriptions the broker refuses while other threads subscribe again, unsubscribe and read
// the set, and the connection drops: every refusal names its instrument, a refused one never
// stays counted, and the answers that race the calls leave the set consistent.
TEST(MdAdapterConcurrency, RefusalsRaceTheSubscriptions) {
    testutil::TempDir logs;
    Logger::instance().init(logs.path(), "ERROR");
    ctpsim::SimFrontOptions options;
    options.fixtureJson = kFixture;
    ctpsim::SimFront sim(options);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;

    CTPProviderConfig c;
    c.broker_id = "9999";
    c.user_id = "8001";
    c.password = "pw8001";
    c.md_front = sim.mdAddress();
    {
        adapters::ctp::CTPMarketDataApiAdapter adapter(c);
        std::atomic<int> refusals{0};
        std::atomic<int> unnamed{0};
        // Only subscription refusals are counted. A wrong instrument name is counted too and
        // checked at the end on the main thread, after the races are over.
        adapter.setErrorCallback([&](const ports::trading::ProviderError& e) {
            if (e.source != "Subscribe") return;
            refusals.fetch_add(1);
            if (e.instrument_id != "zz0000") unnamed.fetch_add(1);
        });
        ASSERT_TRUE(adapter.login({"8001", "pw8001"}).success);
        ASSERT_TRUE(adapter.connect({}).success);
        ASSERT_TRUE(waitFor([&] { return adapter.isReady(); }));

        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        // Both threads send the same pair, one instrument the broker refuses and one it takes, so
        // an answer can arrive while another request for the same instrument is under way.
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&] {
                while (!stop.load()) {
                    // The result is not checked, because a subscribe fails while the connection is
                    // down; the loop simply tries again.
                    adapter.subscribe({"zz0000", "rb2605"}, nullptr);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
        }
        threads.emplace_back([&] {
            while (!stop.load()) {
                adapter.unsubscribe({"rb2605"});
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        threads.emplace_back([&] {
            while (!stop.load()) (void)adapter.handler()->isSubscribed("zz0000");
        });
        // More than 50 refusals first, so that the drop falls into running traffic.
        ASSERT_TRUE(waitFor([&] { return refusals.load() > 50; }));
        sim.dropAllConnections(0x1001);
        ASSERT_TRUE(waitFor([&] { return adapter.isReady(); }));
        const int before = refusals.load();
        // Refusals go on after the reconnection: with 60 before, the wait ends at 111.
        ASSERT_TRUE(waitFor([&] { return refusals.load() > before + 50; }));
        stop = true;
        for (auto& th : threads) th.join();

        // Quiet now: the last answers come, then the set holds what the broker took.
        ASSERT_TRUE(adapter.subscribe({"zz0000", "rb2605"}, nullptr).success);
        // The subscribe above succeeds once the request is sent; the refusal of zz0000 comes
        // later, so its removal has to be waited for.
        ASSERT_TRUE(waitFor([&] { return !adapter.handler()->isSubscribed("zz0000"); }));
        // The unsubscribing thread may have had the last word in the loops, so this rests on the
        // final subscribe and not on them.
        EXPECT_TRUE(adapter.handler()->isSubscribed("rb2605"));
        EXPECT_EQ(unnamed.load(), 0);
        adapter.onSessionEnd();
        adapter.disconnect();
    }
    sim.stop();
}

}  // namespace
