// Races of the query worker and the site-probe job: producers against the worker and the
// gateway control thread, stop against enqueue, a probe against the stop's join.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "config/site_probe.h"
#include "gateway/gateway_service.h"
#include "websocket/query_worker.h"
#include "websocket/site_requests.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Puts QueryWorker and SiteRequests under contention and checks that the counts balance
// afterwards. A query goes from a producer's enqueue through the worker to a gateway task, and its
// reply comes back through the broadcast hook into Collected, which wakes a waiter once enough
// have arrived. The probe test counts started requests against probe runs in the same way. The
// hooks capture the gateway and Collected by reference, so both are declared before the object
// that uses them.
struct Collected {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> replies;

    void push(const std::string& text) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            replies.push_back(text);
        }
        cv.notify_all();
    }
    // The predicate is checked before the first wait, so replies that came earlier count too;
    // false means 60 seconds passed without n of them.
    bool waitCount(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, 60s, [&] { return replies.size() >= n; });
    }
};

TEST(QueryWorkerConcurrency, ProducersKeepTheirOrderAndEveryAcceptedTaskIsAnswered) {
    auto gateway = std::make_shared<GatewayService>(GatewayConfig{});
    ASSERT_TRUE(gateway->start());
    Collected out;
    std::atomic<bool> running{true};
    QueryWorker worker(QueryWorker::Hooks{
        [&] { return running.load(); },
        [&](std::function<void()> task) { return gateway->postQueryTask(std::move(task)); },
        [&](const std::string& text) { out.push(text); }});
    // Each reply names its origin, for example p2|17 for the eighteenth request of producer 2, so
    // order can be checked from the replies alone.
    worker.setQueryHandler([](const std::string&, const json& request, const std::string& reqId,
                              bool) { return reqId + "|" + request.at("n").dump(); });
    worker.startQueryWorker();

    // 4 times 40 makes 160 tasks, more than the queue of 64 can hold, so producers may well meet a
    // refusal.
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 40;
    std::atomic<int> accepted{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                const json request = {{"n", i}};
                // A full queue refuses; retry like a patient client would.
                while (!worker.enqueueQueryTask("query.orders", request, "p" + std::to_string(p))) {
                    std::this_thread::yield();
                }
                accepted.fetch_add(1);
            }
        });
    }
    for (auto& t : producers) t.join();
    // All replies are awaited before the stop, because stopQueryWorker discards whatever is still
    // queued.
    ASSERT_TRUE(out.waitCount(kProducers * kPerProducer));
    worker.stopQueryWorker();
    gateway->stop();

    std::map<std::string, int> next;
    std::lock_guard<std::mutex> lock(out.mutex);
    EXPECT_EQ(out.replies.size(), static_cast<std::size_t>(accepted.load()));
    for (const auto& r : out.replies) {
        const auto bar = r.find('|');
        const std::string producer = r.substr(0, bar);
        const int n = std::stoi(r.substr(bar + 1));
        // A new map entry starts at 0, so a producer's first reply must carry 0 and each later one
        // exactly one more. A lost, doubled or swapped reply breaks the run, while producers may
        // interleave freely.
        EXPECT_EQ(n, next[producer]) << r;
        next[producer] = n + 1;
    }
}

TEST(QueryWorkerConcurrency, StopRacesWithEnqueue) {
    auto gateway = std::make_shared<GatewayService>(GatewayConfig{});
    ASSERT_TRUE(gateway->start());
    Collected out;
    QueryWorker worker(QueryWorker::Hooks{
        [] { return true; },
        [&](std::function<void()> task) { return gateway->postQueryTask(std::move(task)); },
        [&](const std::string& text) { out.push(text); }});
    worker.setQueryHandler(
        [](const std::string&, const json&, const std::string& reqId, bool) { return reqId; });
    worker.startQueryWorker();
    std::atomic<bool> stopped{false};
    std::atomic<int> acceptedAfterStop{0};
    std::thread producer([&] {
        for (int i = 0; i < 2000; ++i) {
            // Read before the enqueue, so only a call begun after stopQueryWorker returned counts
            // as late. Read afterwards, it would also blame a task accepted just before the stop.
            const bool wasStopped = stopped.load();
            if (worker.enqueueQueryTask("query.trades", json::object(), "t") && wasStopped) {
                acceptedAfterStop.fetch_add(1);
            }
        }
    });
    std::this_thread::sleep_for(1ms);
    worker.stopQueryWorker();
    stopped = true;
    producer.join();
    EXPECT_EQ(acceptedAfterStop.load(), 0);
    EXPECT_FALSE(worker.threadJoinable());
    EXPECT_EQ(worker.queuedTaskCount(), 0u);
    gateway->stop();
}

TEST(SiteProbeConcurrency, ProbeRequestsAgainstStopJoin) {
    SiteDefinition def;
    def.site_id = "a";
    def.site_name = "A";
    def.ctp.td_front = "tcp://127.0.0.1:1";
    def.ctp.md_front = "tcp://127.0.0.1:2";
    GatewayConfig config;
    config.sites = {def.node()};
    config.site_definitions = {def};
    // This gateway is not started; the probe hook makes up its rows without contacting either
    // front.
    auto gateway = std::make_shared<GatewayService>(config);
    Collected out;
    std::atomic<bool> running{true};
    std::atomic<int> probes{0};
    SiteRequests sites(
        gateway, SiteRequests::Hooks{[&] { return running.load(); },
                                     [&](const std::string& text) { out.push(text); },
                                     [&](const std::vector<SiteProbeInput>& inputs) {
                                         probes.fetch_add(1);
                                         std::vector<SiteProbeRow> rows;
                                         for (const auto& in : inputs) {
                                             rows.push_back(SiteProbeRow{in.site_id, in.site_name,
                                                                         failedFront("x"),
                                                                         failedFront("y")});
                                         }
                                         return rows;
                                     }});
    std::atomic<int> started{0};
    std::thread io([&] {
        const json request = {{"type", "site.probe"}};
        for (int i = 0; i < 200; ++i) {
            // An empty return means the probe was started and will answer by broadcast; any other
            // text is an immediate reply and is not counted.
            if (sites.handleSiteRequest("site.probe", request, "r").empty()) started.fetch_add(1);
        }
    });
    std::thread stopper([&] {
        for (int i = 0; i < 50; ++i) sites.joinProbeThread();
    });
    io.join();
    stopper.join();
    // The io thread may have started a probe after the stopper's last join, so one more join is
    // needed before the flag and counts are compared.
    sites.joinProbeThread();
    EXPECT_FALSE(sites.probeInFlight());
    EXPECT_EQ(probes.load(), started.load());
    EXPECT_TRUE(out.waitCount(static_cast<std::size_t>(started.load())));
}

}  // namespace
