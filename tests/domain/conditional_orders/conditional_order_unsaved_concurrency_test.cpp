// Saves of the stops file fail while ticks cross stops on one thread, a person cancels and
// creates on another and the timer stops armed orders and retries the save on a third: nothing
// is sent, nothing deadlocks, and once saves fail no armed order is left after the timer's
// pass; when the file takes saves again, one retry writes what the list shows.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "conditional_orders/ConditionalOrderEngine.h"
#include "test_util.h"

using Engine = ConditionalOrderEngine;
using Order = ConditionalOrderEngine::Order;

namespace {

// Even n goes to rb2410 and odd n to rb2501, with triggers repeating every 40: n = 0 gives rb2410
// at 100, n = 39 gives rb2501 at 139, and n = 100 gives rb2410 at 120.
Engine::Draft makeDraft(int n) {
    Engine::Draft d;
    d.account_id = "acct-1";
    d.site_id = "site-1";
    d.instrument_id = n % 2 == 0 ? "rb2410" : "rb2501";
    d.exchange_id = "SHFE";
    d.side = "BUY_STP";
    d.trigger_price = 100 + n % 40;
    d.limit_price = d.trigger_price;
    d.volume = 1;
    return d;
}

Engine::MarketData tick(const std::string& instrument, double last, int n) {
    Engine::MarketData t;
    t.instrument_id = instrument;
    t.last_price = last;
    t.bid_price1 = last - 1;
    t.ask_price1 = last + 1;
    t.update_time = "09:30:01";
    // Tells successive ticks apart, since update_time is the same on each.
    t.update_millisec = n;
    return t;
}

}  // namespace

TEST(ConditionalOrderUnsavedConcurrency, FailingSavesSendNothingAndLeaveNoStopArmed) {
    testutil::TempDir dir;
    const std::string path = dir.file("conditional_orders/site-1/acct-1_20260101.json");
    std::atomic<bool> failSaves{false};
    Engine::Environment env;
    env.monotonic_clock = [] { return std::chrono::steady_clock::time_point{}; };
    // The stage is ignored, so each stage asked about is refused while failSaves is set. The flag
    // is atomic because saves can run on different threads.
    Engine engine([&](durable_storage::Stage) { return !failSaves.load(); }, env);
    engine.updateInstrumentMetadata("rb2410", {1.0});
    engine.updateInstrumentMetadata("rb2501", {1.0});
    engine.setPersistencePath(path);
    std::atomic<int> sends{0};
    engine.setSendHandler([&](const Order&, double) {
        ++sends;
        Engine::SendResult r;
        r.ok = true;
        return r;
    });
    // Calls back into the engine, so running this handler under a non-recursive lock that
    // saveFailed also takes would hang the test.
    engine.setOrderHandler([&](const Order&) { (void)engine.saveFailed(); });
    std::vector<std::string> ids;
    for (int n = 0; n < 40; ++n) {
        Order o;
        std::string error;
        ASSERT_TRUE(engine.upsert(makeDraft(n), &o, &error)) << error;
        ids.push_back(o.conditional_order_id);
    }
    engine.setTriggeringEnabled(true, "");
    // Set only after the 40 creates, which must save, and before the threads start, so no save in
    // the race can succeed.
    failSaves = true;

    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::thread ticks([&] {
        while (!go.load()) std::this_thread::yield();
        for (int n = 0; n < 200; ++n) {
            // Prices run from 100 to 149, past the highest trigger of 139. As 50 is even, rb2410
            // gets the even prices and rb2501 the odd ones, matching their triggers.
            engine.onMarketData(tick(n % 2 == 0 ? "rb2410" : "rb2501", 100 + n % 50, n));
        }
    });
    std::thread person([&] {
        while (!go.load()) std::this_thread::yield();
        for (int n = 0; n < 80; ++n) {
            std::string error;
            // Results are ignored because refusals are expected here; only the state after the
            // race is checked.
            engine.cancel(ids[n % ids.size()], nullptr, &error);
            engine.setEnabled(ids[(n + 7) % ids.size()], true, nullptr, &error);
            engine.upsert(makeDraft(n + 100), nullptr, &error);
        }
    });
    std::thread timer([&] {
        while (!go.load()) std::this_thread::yield();
        while (!done.load()) {
            engine.saveOwed(nullptr);
            engine.stopArmedWhileUnsaved();
        }
    });
    go = true;
    ticks.join();
    person.join();
    // Must be set before joining the timer, whose loop ends only on this flag.
    done = true;
    timer.join();

    EXPECT_EQ(sends.load(), 0);
    EXPECT_TRUE(engine.saveFailed());
    // The timer's last pass may have begun before the other threads' last changes, so one more
    // pass runs with nothing else active.
    engine.stopArmedWhileUnsaved();
    for (const Order& o : engine.list()) EXPECT_FALSE(o.isArmed()) << o.conditional_order_id;

    failSaves = false;
    std::string error;
    EXPECT_TRUE(engine.saveOwed(&error)) << error;
    std::vector<Order> saved;
    ASSERT_TRUE(Engine::loadSnapshotFile(path, &saved, &error)) << error;
    // Vector equality also compares the order of the entries.
    EXPECT_EQ(saved, engine.list());
}
