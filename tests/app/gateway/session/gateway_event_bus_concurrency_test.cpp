/*
 * Puts a running GatewayService under load from several threads and checks that its events still
 * arrive complete and in order. The test threads push rows, raise errors or ask for status
 * snapshots, while one more thread swaps a handler or changes the account and provider. The
 * handlers write into locals of the test through a mutex or atomic counters. The test thread joins
 * the pushers first, then polls the counters with waitFor, and stops the service before it leaves
 * the scope that owns those locals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gateway_service.h"
#include "gateway_test_peer.h"

namespace gt = gateway::types;
using Type = GatewayService::Event::Type;
using testutil::waitFor;

// Producers on several threads: nothing is lost, and each producer's events arrive in the
// order it pushed them, while handlers are replaced and events are pushed from a handler.
TEST(GatewayEventBusConcurrency, PushesFromManyThreadsKeepEachProducersOrder) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 2000;

    GatewayService service(GatewayConfig{});
    std::mutex m;
    // Keyed by the account id "p0" to "p3"; the values are the sequence numbers in order of
    // arrival.
    std::map<std::string, std::vector<int>> byProducer;
    std::atomic<int> echoes{0};
    std::atomic<int> delivered{0};
    // The sequence number travels in the balance field. The count goes up after the row is stored,
    // so once it reaches the total, no row is still missing from the map. Copies of this lambda
    // share the captured references, so each replacement handler writes to the same record.
    const auto record = [&](const gt::AccountSnapshot& a) {
        std::lock_guard<std::mutex> lock(m);
        byProducer[a.account_id].push_back(static_cast<int>(a.balance));
        ++delivered;
    };
    service.setAccountHandler(record);
    service.setErrorHandler([&](const gt::ErrorEvent&) { ++echoes; });
    service.setMarketDataHandler([&](const gt::MarketDataEvent& md) {
        // A handler may push: the echo joins the current batch.
        auto e = std::make_shared<gt::ErrorEvent>();
        e->message = md.instrument_id;
        service.pushEvent(Type::Error, e);
    });
    ASSERT_TRUE(service.start());

    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kPerProducer; ++i) {
                auto a = std::make_shared<gt::AccountSnapshot>();
                a->account_id = "p" + std::to_string(p);
                a->balance = i;
                service.pushEvent(Type::Account, a);
                // True for i = 0, 100, ..., 1900, which gives 20 ticks per producer and 80 echoes
                // for the four.
                if (i % 100 == 0) {
                    auto md = std::make_shared<gt::MarketDataEvent>();
                    md->instrument_id = a->account_id;
                    service.pushEvent(Type::MarketData, md);
                }
            }
        });
    }
    // Replacing a handler while events are delivered must be safe (same behaviour here).
    std::thread replacer([&] {
        while (!go.load()) std::this_thread::yield();
        // An event that fell between the old and the new handler would leave its producer's list
        // short of 2000 entries.
        for (int i = 0; i < 200; ++i) service.setAccountHandler(record);
    });
    go = true;
    for (auto& t : producers) t.join();
    replacer.join();

    ASSERT_TRUE(waitFor([&] { return delivered.load() == kProducers * kPerProducer; }));
    ASSERT_TRUE(waitFor([&] { return echoes.load() == kProducers * (kPerProducer / 100); }));
    service.stop();

    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(byProducer.size(), static_cast<std::size_t>(kProducers));
    for (const auto& entry : byProducer) {
        ASSERT_EQ(entry.second.size(), static_cast<std::size_t>(kPerProducer)) << entry.first;
        for (int i = 0; i < kPerProducer; ++i) {
            // Comparing value with index catches a swap, a repeat and a gap alike.
            ASSERT_EQ(entry.second[i], i) << entry.first;
        }
    }
}

// Status snapshots built on several threads while the session identity changes under them.
TEST(GatewayEventBusConcurrency, StatusSnapshotsAndErrorsFromManyThreads) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    std::atomic<int> statuses{0};
    std::atomic<int> errors{0};
    service.setConnectionStatusHandler([&](const gt::ConnectionStatus&) { ++statuses; });
    service.setErrorHandler([&](const gt::ErrorEvent&) { ++errors; });
    ASSERT_TRUE(service.start());
    // The start itself emits one status. Waiting for it here fixes the base that the total below
    // builds on.
    ASSERT_TRUE(waitFor([&] { return statuses.load() == 1; }));

    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                service.emitConnectionStatusSnapshot();
                service.pushGatewayError(-1003, "Missing trading adapter before login", "Login");
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
            // Alternates between an empty and a set account, so snapshots are built from strings
            // that are being rewritten.
            peer.setAccount(i % 2 ? "acct" : "", "user");
            peer.setProvider("ctp", "ctp:" + std::to_string(i));
            service.markPersistenceFailure("detail " + std::to_string(i));
        }
    });
    for (auto& t : threads) t.join();
    // One status from the start plus 3 * 100 snapshots makes 301, and 3 * 100 errors makes 300.
    // The identity changes and persistence failures add nothing to either count.
    ASSERT_TRUE(waitFor([&] { return statuses.load() == 301 && errors.load() == 300; }));
    service.stop();
}
