// Ticks trigger and send on one thread while another delivers real-order returns and a third
// switches triggering off and on and creates orders; every handler calls back into the engine.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conditional_orders/ConditionalOrderEngine.h"
#include "infra/client_order_id.h"
#include "test_util.h"

using Engine = ConditionalOrderEngine;
using Order = ConditionalOrderEngine::Order;
using ports::trading::OrderStatus;

namespace {

const char* const kInstruments[] = {"rb2410", "rb2501", "hc2410", "i2409"};

// Side and instrument move together, because n % 4 fixes whether n is even: rb2410 and hc2410 get
// buy stops at 100 to 106, rb2501 and i2409 sell stops at 94 to 100. For n = 9 that is a sell stop
// on rb2501 at 100 - 2 = 98.
Engine::Draft makeDraft(int n) {
    Engine::Draft d;
    d.account_id = "acct-1";
    d.site_id = "site-1";
    d.instrument_id = kInstruments[n % 4];
    d.exchange_id = "SHFE";
    d.side = n % 2 == 0 ? "BUY_STP" : "SELL_STP";
    d.trigger_price = n % 2 == 0 ? 100 + n % 7 : 100 - n % 7;
    d.limit_price = d.trigger_price;
    d.volume = 1;
    return d;
}

// Starts every thread at once so they overlap.
class StartLine {
  public:
    void wait() {
        while (!go.load()) std::this_thread::yield();
    }
    void open() { go = true; }

  private:
    std::atomic<bool> go{false};
};

}  // namespace

TEST(ConditionalOrderConcurrencyTest, TicksReturnsAndSwitchesNeverSendTwiceNorDeadlock) {
    testutil::TempDir dir;
    const std::string path = dir.file("conditional_orders/site-1/acct-1_20260101.json");
    Engine::Environment env;
    // Ticks stay fresh however slowly the sanitiser runs.
    env.monotonic_clock = [] { return std::chrono::steady_clock::time_point{}; };
    Engine engine({}, env);
    for (const char* instrument : kInstruments) engine.updateInstrumentMetadata(instrument, {1.0});
    engine.setPersistencePath(path);

    // Guards sent and problems while the threads run; after the joins they are read without it.
    std::mutex seen_mutex;
    std::map<std::string, std::string> sent;  // client order id -> conditional order id
    // Trouble met on the threads is gathered as text and reported after the joins.
    std::vector<std::string> problems;
    std::atomic<int> events{0};

    // seen_mutex is released before the engine is called, so no thread waits for the engine while
    // holding it.
    engine.setSendHandler([&](const Order& o, double) {
        Engine::SendResult r;
        {
            std::lock_guard<std::mutex> lock(seen_mutex);
            if (o.status != "TRIGGERING") problems.push_back("sent while " + o.status);
            if (!isValidClientOrderId(o.client_order_id)) problems.push_back("sent without an id");
            if (!sent.emplace(o.client_order_id, o.conditional_order_id).second) {
                problems.push_back("sent twice: " + o.client_order_id);
            }
        }
        // Handlers may call back into the engine.
        if (engine.isTriggeringEnabled() && o.volume % 2 == 1) {
            // Each draft has volume 1, so the switch alone decides whether this runs. The return
            // then reaches the order before its send handler has answered.
            engine.onOrderUpdate(o.client_order_id, OrderStatus::SUBMITTED, 0, "SYS", "");
        }
        r.ok = true;
        r.client_order_id = o.client_order_id;
        return r;
    });
    engine.setOrderHandler([&](const Order&) {
        if (++events % 16 == 0) (void)engine.list();
    });
    for (int n = 0; n < 40; ++n) {
        std::string error;
        ASSERT_TRUE(engine.upsert(makeDraft(n), nullptr, &error)) << error;
    }
    engine.setTriggeringEnabled(true, "");

    StartLine start;
    std::thread ticks([&] {
        start.wait();
        for (int i = 0; i < 300; ++i) {
            Engine::MarketData t;
            t.instrument_id = kInstruments[i % 4];
            // (i * 7) % 21 yields 0, 7 and 14, so the price cycles through 90, 97 and 104 while
            // the instrument cycles through four, and each pair comes round within twelve ticks.
            // 104 reaches buy stops at 100 to 104, and 90 lies below all the sell stops.
            t.last_price = 90 + (i * 7) % 21;  // 90 .. 110
            t.bid_price1 = t.last_price - 1;
            t.ask_price1 = t.last_price + 1;
            t.update_time = "10:00:00";
            t.update_millisec = i;
            engine.onMarketData(t);
        }
    });
    std::thread returns([&] {
        start.wait();
        const OrderStatus statuses[] = {OrderStatus::PART_FILLED, OrderStatus::FILLED,
                                        OrderStatus::CANCELED, OrderStatus::SUBMITTED_NOT_QUEUEING};
        for (int i = 0; i < 150; ++i) {
            const auto orders = engine.list();
            // Starts looking at index i % size and sends one return for the first order that has a
            // client id; before the first send a round does nothing. Status and traded volume come
            // from separate remainders, so mismatched pairs occur, such as FILLED with 0 traded at
            // i = 9.
            for (std::size_t k = 0; k < orders.size(); ++k) {
                const Order& o = orders[(i + k) % orders.size()];
                if (o.client_order_id.empty()) continue;
                if (i % 5 == 0) {
                    engine.onOrderInsertError(o.client_order_id, "31", "资金不足");
                } else {
                    engine.onOrderUpdate(o.client_order_id, statuses[i % 4], i % 3, "SYS", "");
                }
                break;
            }
        }
    });
    std::thread switches([&] {
        start.wait();
        // Each round ends switched on, so the ticks that remain can still trigger.
        for (int i = 0; i < 30; ++i) {
            engine.setTriggeringEnabled(false, "行情连接断开，条件单暂停触发");
            engine.setTriggeringEnabled(true, "");  // replays the latest ticks on this thread
            std::string error;
            if (!engine.upsert(makeDraft(40 + i), nullptr, &error)) {
                std::lock_guard<std::mutex> lock(seen_mutex);
                problems.push_back("create failed: " + error);
            }
        }
    });
    start.open();
    // The joins come first: sent and problems are read unlocked below, and no send may still be
    // under way when TRIGGERING is ruled out.
    ticks.join();
    returns.join();
    switches.join();

    for (const std::string& p : problems) ADD_FAILURE() << p;
    const auto orders = engine.list();
    // 40 from before the start and 30 from the switching thread; nothing here removes an order.
    EXPECT_EQ(orders.size(), 70u);
    std::set<std::string> ids;
    for (const Order& o : orders) {
        EXPECT_NE(o.status, "TRIGGERING") << o.conditional_order_id;
        if (!o.client_order_id.empty()) {
            EXPECT_TRUE(ids.insert(o.client_order_id).second) << o.client_order_id;
            // An id is given and saved right before the send, so every id was sent.
            auto it = sent.find(o.client_order_id);
            ASSERT_NE(it, sent.end()) << o.client_order_id;
            EXPECT_EQ(it->second, o.conditional_order_id);
        }
    }
    // Without one send the checks on ids above would pass while testing nothing.
    EXPECT_FALSE(sent.empty());
    // Every change was saved under the lock: the file is what the engine holds.
    std::vector<Order> on_disk;
    std::string error;
    ASSERT_TRUE(Engine::loadSnapshotFile(path, &on_disk, &error)) << error;
    EXPECT_EQ(on_disk, orders);
}
