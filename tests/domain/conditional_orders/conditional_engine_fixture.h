/*
 * Gives tests a ConditionalOrderEngine whose surroundings they steer: two clocks held in atomics,
 * a source of client order ids, a hook that decides at each stage whether a save goes on, and the
 * answer a send gets. makeEngine builds the engine and hangs these on it; from then on the engine
 * calls the lambdas, which read the fixture's current settings and record orders and prices for
 * the test to read back. One mutex guards the records and the replaceable hooks. A test that needs
 * the file calls usePath after makeEngine.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "conditional_orders/ConditionalOrderEngine.h"
#include "infra/client_order_id.h"
#include "test_util.h"

// Readable failures: the order's fields that tell states apart.
inline void PrintTo(const ConditionalOrderEngine::Order& o, std::ostream* os) {
    *os << "{" << o.conditional_order_id << " " << o.side << " " << o.instrument_id << " status="
        << o.status << " enabled=" << o.enabled << " msg=" << o.status_msg
        << " error=" << o.error_code << "/" << o.error_msg << " coid=" << o.client_order_id
        << " updated=" << o.updated_at << " recheck=" << o.recovery_recheck << "}";
}

namespace conditional_test {

using Engine = ConditionalOrderEngine;
using Order = ConditionalOrderEngine::Order;
using Draft = ConditionalOrderEngine::Draft;
using MarketData = ConditionalOrderEngine::MarketData;
using SendResult = ConditionalOrderEngine::SendResult;

// 2026-01-01T00:00:00Z
constexpr std::int64_t kStartWallSeconds = 1767225600;
inline const char* const kStartIso = "2026-01-01T00:00:00Z";

// One engine on a temporary file with controllable clocks, ids, save failures and handlers that
// record what they see. Handlers may be given extra work (`on_event`, `on_send`) that calls back
// into the engine.
class EngineFixture : public ::testing::Test {
  protected:
    void SetUp() override { makeEngine(); }

    // A new engine on an empty folder, with nothing recorded and no failure armed.
    void makeEngine() {
        // The old engine goes first, since its lambdas point into this fixture and its file lies
        // in the folder removed below; a file left behind would be loaded by the next usePath.
        engine.reset();
        clearRecords();
        std::filesystem::remove_all(dir.file("conditional_orders"));
        fail_saves = false;
        // The clocks and saves_started are not reset here, so they run on over several engines in
        // one test.
        fail_save_number = -1;
        fail_stage = -1;
        setSendResult(okResult());
        setOnSend(nullptr);
        setOnEvent(nullptr);
        setIdSource(nullptr);
        Engine::Environment env;
        env.wall_clock = [this] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(wall_seconds.load()));
        };
        env.monotonic_clock = [this] {
            return std::chrono::steady_clock::time_point(
                std::chrono::milliseconds(monotonic_ms.load()));
        };
        // The source is copied under the lock and called after it, because the mutex is not
        // recursive and the source may itself use a fixture helper that locks.
        env.client_order_ids = [this] {
            std::function<std::string()> source;
            {
                std::lock_guard<std::mutex> lock(mutex);
                source = id_source;
            }
            return source ? source() : generateClientOrderId();
        };
        // Returning false makes the save fail at that stage. A save is counted at its Open stage,
        // failed ones too: with saves_started at 3 and fail_save_number at 4, the next save stops
        // at Open and the one after goes through.
        engine = std::make_unique<Engine>(
            [this](durable_storage::Stage stage) {
                if (stage == durable_storage::Stage::Open) {
                    const int n = ++saves_started;
                    if (fail_save_number.load() == n) return false;
                }
                if (static_cast<int>(stage) == fail_stage.load()) return false;
                return !fail_saves.load();
            },
            env);
        engine->setOrderHandler([this](const Order& o) {
            std::function<void(const Order&)> extra;
            {
                std::lock_guard<std::mutex> lock(mutex);
                events.push_back(o);
                extra = on_event;
            }
            if (extra) extra(o);
        });
        // The result is copied before the extra work runs, so a setSendResult made inside on_send
        // counts from the next send on.
        engine->setSendHandler([this](const Order& o, double price) {
            std::function<void(const Order&)> extra;
            SendResult result;
            {
                std::lock_guard<std::mutex> lock(mutex);
                sends.emplace_back(o, price);
                extra = on_send;
                result = send_result;
            }
            if (extra) extra(o);
            // An accepted send that names no id is answered with the order's own, which is what
            // the default result relies on.
            if (result.ok && result.client_order_id.empty()) result.client_order_id = o.client_order_id;
            return result;
        });
        engine->updateInstrumentMetadata("rb2410", {1.0});
        engine->updateInstrumentMetadata("rb2501", {1.0});
        engine->updateInstrumentMetadata("IF2409", {0.2});
    }

    void usePath() { engine->setPersistencePath(path); }

    // Trigger and limit share one price, so one value aligned to the instrument's price tick suits
    // both.
    static Draft draft(const std::string& side = "BUY_STP", double trigger = 100.0,
                       const std::string& instrument = "rb2410") {
        Draft d;
        d.account_id = "acct-1";
        d.site_id = "site-1";
        d.instrument_id = instrument;
        d.exchange_id = "SHFE";
        d.side = side;
        d.trigger_price = trigger;
        d.limit_price = trigger;
        d.volume = 2;
        return d;
    }

    // millisec is the part of the time that a caller can vary; bid and ask lie one either side of
    // the last price, 99 and 101 for 100.
    static MarketData tick(double last, int millisec, const std::string& instrument = "rb2410") {
        MarketData t;
        t.instrument_id = instrument;
        t.last_price = last;
        t.bid_price1 = last - 1;
        t.ask_price1 = last + 1;
        t.update_time = "09:30:01";
        t.update_millisec = millisec;
        return t;
    }

    // A refused draft fails the test but does not stop it, and the caller then gets an empty
    // Order.
    Order create(const Draft& d) {
        Order out;
        std::string error;
        EXPECT_TRUE(engine->upsert(d, &out, &error)) << error;
        return out;
    }

    // Creates an armed order and switches triggering on with the phase filter off.
    Order armed(const std::string& side = "BUY_STP", double trigger = 100.0) {
        Order o = create(draft(side, trigger));
        engine->setTriggeringEnabled(true, "");
        return o;
    }

    Order find(const std::string& id) {
        for (const Order& o : engine->list()) {
            if (o.conditional_order_id == id) return o;
        }
        ADD_FAILURE() << "no order " << id;
        return {};
    }

    std::vector<Order> recordedEvents() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::vector<std::pair<Order, double>> recordedSends() {
        std::lock_guard<std::mutex> lock(mutex);
        return sends;
    }
    void clearRecords() {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
        sends.clear();
    }
    void setSendResult(SendResult r) {
        std::lock_guard<std::mutex> lock(mutex);
        send_result = std::move(r);
    }
    void setOnSend(std::function<void(const Order&)> f) {
        std::lock_guard<std::mutex> lock(mutex);
        on_send = std::move(f);
    }
    void setOnEvent(std::function<void(const Order&)> f) {
        std::lock_guard<std::mutex> lock(mutex);
        on_event = std::move(f);
    }
    void setIdSource(std::function<std::string()> f) {
        std::lock_guard<std::mutex> lock(mutex);
        id_source = std::move(f);
    }

    // Reads the file through the engine's static loader, so the result does not depend on what the
    // engine holds in memory.
    std::vector<Order> fileOrders() {
        std::vector<Order> out;
        std::string error;
        EXPECT_TRUE(Engine::loadSnapshotFile(path, &out, &error)) << error;
        return out;
    }

  public:
    testutil::TempDir dir;
    // Built from dir, so dir has to stay declared above it.
    std::string path = dir.file("conditional_orders/site-1/acct-1_20260101.json");
    std::atomic<std::int64_t> wall_seconds{kStartWallSeconds};
    // Stands still unless a test moves it.
    std::atomic<std::int64_t> monotonic_ms{1000000};
    std::atomic<bool> fail_saves{false};
    std::atomic<int> fail_save_number{-1};  // fails only the save with this number
    std::atomic<int> fail_stage{-1};        // fails this stage of every save
    std::atomic<int> saves_started{0};
    std::unique_ptr<Engine> engine;

  private:
    // Guards the records, the send result and the three hooks below; the lambdas let go of it
    // before they run a hook.
    std::mutex mutex;
    std::vector<Order> events;
    std::vector<std::pair<Order, double>> sends;
    static SendResult okResult() {
        SendResult r;
        r.ok = true;
        return r;
    }
    SendResult send_result = okResult();
    std::function<void(const Order&)> on_send;
    std::function<void(const Order&)> on_event;
    std::function<std::string()> id_source;
};

}  // namespace conditional_test
