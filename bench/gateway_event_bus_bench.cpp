// The event bus sits on the road of every broker return to the client. Each measurement has
// its floor in the same run: the same hand-over done with a bare mutex, deque and condition
// variable, which no queue with one dispatch thread can beat.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "gateway/gateway_service.h"

namespace gt = gateway::types;
using Type = GatewayService::Event::Type;

namespace {

// The floor: one consumer thread taking shared payloads off a locked deque.
class BareQueue {
  public:
    template <typename OnItem>
    explicit BareQueue(OnItem onItem) {
        worker = std::thread([this, onItem] {
            std::unique_lock<std::mutex> lock(m);
            for (;;) {
                cv.wait(lock, [this] { return stop || !q.empty(); });
                if (stop) return;
                while (!q.empty()) {
                    auto item = std::move(q.front());
                    q.pop_front();
                    lock.unlock();
                    onItem(*static_cast<const gt::MarketDataEvent*>(item.get()));
                    item.reset();
                    lock.lock();
                }
            }
        });
    }
    ~BareQueue() {
        {
            std::lock_guard<std::mutex> lock(m);
            stop = true;
        }
        cv.notify_all();
        worker.join();
    }
    void push(std::shared_ptr<void> item) {
        {
            std::lock_guard<std::mutex> lock(m);
            q.push_back(std::move(item));
        }
        cv.notify_one();
    }

  private:
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::shared_ptr<void>> q;
    bool stop = false;
    std::thread worker;
};

}  // namespace

// One tick from a broker thread to the client-side handler and back (round trip).
static void BM_EventBusTickRoundTrip(benchmark::State& state) {
    GatewayService service{GatewayConfig{}};
    std::atomic<std::uint64_t> seen{0};
    service.setMarketDataHandler([&](const gt::MarketDataEvent&) { seen.fetch_add(1); });
    service.start();
    std::uint64_t sent = 0;
    for (auto _ : state) {
        service.pushEvent(Type::MarketData, std::make_shared<gt::MarketDataEvent>());
        ++sent;
        while (seen.load() != sent) {
        }
    }
    service.stop();
}
BENCHMARK(BM_EventBusTickRoundTrip)->UseRealTime();

static void BM_FloorTickRoundTrip(benchmark::State& state) {
    std::atomic<std::uint64_t> seen{0};
    BareQueue queue([&](const gt::MarketDataEvent&) { seen.fetch_add(1); });
    std::uint64_t sent = 0;
    for (auto _ : state) {
        queue.push(std::make_shared<gt::MarketDataEvent>());
        ++sent;
        while (seen.load() != sent) {
        }
    }
}
BENCHMARK(BM_FloorTickRoundTrip)->UseRealTime();

// What a producer pays per push while the dispatch thread keeps draining.
static void BM_EventBusPushCost(benchmark::State& state) {
    GatewayService service{GatewayConfig{}};
    std::atomic<std::uint64_t> seen{0};
    service.setMarketDataHandler([&](const gt::MarketDataEvent&) { seen.fetch_add(1); });
    service.start();
    std::uint64_t sent = 0;
    for (auto _ : state) {
        service.pushEvent(Type::MarketData, std::make_shared<gt::MarketDataEvent>());
        ++sent;
    }
    // Not timed: the loop is over.
    while (seen.load() != sent) std::this_thread::yield();
    service.stop();
}
BENCHMARK(BM_EventBusPushCost);

static void BM_FloorPushCost(benchmark::State& state) {
    std::atomic<std::uint64_t> seen{0};
    BareQueue queue([&](const gt::MarketDataEvent&) { seen.fetch_add(1); });
    std::uint64_t sent = 0;
    for (auto _ : state) {
        queue.push(std::make_shared<gt::MarketDataEvent>());
        ++sent;
    }
    while (seen.load() != sent) std::this_thread::yield();
}
BENCHMARK(BM_FloorPushCost);

BENCHMARK_MAIN();
