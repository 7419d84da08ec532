#pragma once

// A site login on the simulated front (SimSiteLogin) with the session bootstrap's events
// collected: bootstrap snapshots, settlement statement chunks, settlement confirmations and
// password answers. Pacing waits are skipped, so a bootstrap runs at the front's speed.
//
// Steps whose return handlers report their last row through a hook (the facts and the
// reference queries) are driven by `reportStepLast`, which reports exactly what the handler
// reports: the last row of the request id the step's query recorded.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "env_guard.h"
#include "site_login_sim.h"
#include "wait_for.h"

namespace gwtest {

namespace gt = gateway::types;

// The demo broker's statement fixture is long enough to come in several chunks. One cacheable
// instrument: the bootstrap's instrument step writes the catalogue to the cache and fails on
// an empty one.
inline std::string bootstrapSimFixture(const std::string& confirmedDay = "",
                                       const std::string& statement = "") {
    const std::string text =
        !statement.empty() ? statement
                           : std::string(1200, 'S') + "\xe7\xbb\x93\xe7\xae\x97\xe5\x8d\x95 end";
    return R"({"trading_day": "20261214", "broker_id": "9999",
        "require_authentication": false, "market": {"ticks_per_second": 0},
        "exchanges": [{"exchange_id": "SHFE", "name": "上海期货交易所"}],
        "products": [{"product_id": "rb", "name": "螺纹钢", "exchange_id": "SHFE",
                      "product_class": "1", "volume_multiple": 10, "price_tick": 1}],
        "instruments": [
          {"instrument_id": "rb2610", "exchange_id": "SHFE", "name": "螺纹钢2610",
           "product_id": "rb", "product_class": "1", "volume_multiple": 10, "price_tick": 1,
           "last_price": 3500},
          {"instrument_id": "rb2701", "exchange_id": "SHFE", "name": "螺纹钢2701",
           "product_id": "rb", "product_class": "1", "volume_multiple": 10, "price_tick": 1,
           "last_price": 3550}],
        "users": [{"user_id": "u1", "password": "pw1", "settlement": {
            "confirmed_trading_day": ")" +
           confirmedDay + R"(", "statements": [{"trading_day": "", "text": ")" + text +
           R"("}]}}]})";
}

class BootstrapSim : public SimSiteLogin {
  public:
    explicit BootstrapSim(const std::string& fixture = bootstrapSimFixture(),
                          const ConfigChange& change = nullptr)
        : SimSiteLogin(change, fixture) {
        // The site's metadata cache lives with the test's files.
        cacheEnv.set(dir.file("instrument-cache"));
        peer->setQueryClock([this] { return fakeNow.fetch_add(2000000000); },
                            [](std::chrono::nanoseconds) {});
        service->setBootstrapSnapshotHandler([this](const gt::BootstrapSnapshot& s) {
            std::lock_guard<std::mutex> lock(em);
            snapshots.push_back(s);
        });
        service->setSettlementInfoHandler([this](const gt::SettlementInfoEvent& e) {
            std::lock_guard<std::mutex> lock(em);
            chunks.push_back(e);
        });
        service->setSettlementConfirmHandler([this](const gt::SettlementConfirmEvent& e) {
            std::lock_guard<std::mutex> lock(em);
            confirms.push_back(e);
        });
        service->setPasswordUpdateHandler([this](const gt::PasswordUpdateEvent& e) {
            std::lock_guard<std::mutex> lock(em);
            passwords.push_back(e);
        });
    }

    // Where the site's metadata cache is written from now on.
    void setCacheDir(const std::string& path) { cacheEnv.set(path); }

    // The service stops before the collections it delivers into go.
    ~BootstrapSim() { service->stop(); }

    std::vector<gt::BootstrapSnapshot> snapshotsCopy() {
        std::lock_guard<std::mutex> lock(em);
        return snapshots;
    }
    std::vector<gt::SettlementInfoEvent> chunksCopy() {
        std::lock_guard<std::mutex> lock(em);
        return chunks;
    }
    std::vector<gt::SettlementConfirmEvent> confirmsCopy() {
        std::lock_guard<std::mutex> lock(em);
        return confirms;
    }
    std::vector<gt::PasswordUpdateEvent> passwordsCopy() {
        std::lock_guard<std::mutex> lock(em);
        return passwords;
    }
    // Snapshots are built under the bootstrap's lock but published after it, so one built
    // earlier can be delivered later: their revisions give the order.
    std::vector<gt::BootstrapSnapshot> snapshotsByRevision() {
        auto snapshots = snapshotsCopy();
        std::stable_sort(snapshots.begin(), snapshots.end(), [](const auto& a, const auto& b) {
            return a.bootstrap_revision < b.bootstrap_revision;
        });
        return snapshots;
    }
    // The steps of the delivered snapshots, in revision order.
    std::vector<std::string> snapshotSteps() {
        std::vector<std::string> steps;
        for (const auto& s : snapshotsByRevision()) steps.push_back(s.bootstrap_step);
        return steps;
    }
    // The newest snapshot of a reason.
    gt::BootstrapSnapshot latestSnapshot(const std::string& reason) {
        gt::BootstrapSnapshot latest;
        for (const auto& s : snapshotsCopy()) {
            if (s.reason == reason && s.bootstrap_revision >= latest.bootstrap_revision) latest = s;
        }
        return latest;
    }
    bool sawSnapshot(const std::string& reason, const std::string& step) {
        for (const auto& s : snapshotsCopy()) {
            if (s.reason == reason && s.bootstrap_step == step) return true;
        }
        return false;
    }

    // What the order, trade and position handlers report once each fact query's last row is
    // delivered: the request id each query recorded. A report the real handler already made is
    // skipped. The book counts as rebuilt.
    ::testing::AssertionResult completeFacts() {
        using K = GatewayService::FactQueryKind;
        const std::uint64_t g = service->currentSessionGen();
        int state = static_cast<int>(GatewayService::FactSequenceState::OrdersQuery);
        // A reconnect's bootstrap runs before its reconstruction has reset the last one's
        // finished sequence: wait for this one's queries, or for the facts to be done with.
        const int last = static_cast<int>(GatewayService::FactSequenceState::PositionsQuery);
        if (!testutil::waitFor([&] {
                const int now = peer->factSequenceState();
                return (now >= state && now <= last) || peer->bootstrap().step != "query.orders";
            })) {
            return ::testing::AssertionFailure() << "fact reconstruction never started";
        }
        for (const K kind : {K::Orders, K::Trades, K::Positions}) {
            // The state first: a reconnect's reconstruction starts over the last one's ids,
            // which stay recorded until its own query is sent.
            const std::uint64_t stale = completedFactIds[static_cast<int>(kind)];
            if (!testutil::waitFor([&] {
                    const int now = peer->factSequenceState();
                    const std::uint64_t id = peer->factQueryId(kind);
                    return (now == state && id != 0 && id != stale) || now > state;
                })) {
                return ::testing::AssertionFailure() << "fact query " << kind << " never sent";
            }
            if (peer->factSequenceState() == state) {
                if (kind == K::Positions) peer->setPositionBookReady(true, false);
                const std::uint64_t id = peer->factQueryId(kind);
                completedFactIds[static_cast<int>(kind)] = id;
                peer->completeFactQuery(kind, g, id);
            }
            ++state;
        }
        return ::testing::AssertionSuccess();
    }

    // Waits until the bootstrap's step is `step` with its query's request id recorded, then
    // reports that request's last row as the step's return handler does; a step the real
    // handler already closed is passed.
    ::testing::AssertionResult reportStepLast(const std::string& step) {
        GatewayServiceTestPeer::BootstrapView b;
        if (!testutil::waitFor([&] {
                b = peer->bootstrap();
                if (!b.running) return true;
                if (b.step == step) return b.preparedRequestId != 0;
                return stepIndex(b.step) > stepIndex(step);
            })) {
            return ::testing::AssertionFailure()
                   << "step " << step << " never waited for its answer; at " << b.step;
        }
        // Ended at a later step: this one was passed (the real handler closed it).
        if (!b.running && stepIndex(b.step) <= stepIndex(step)) {
            return ::testing::AssertionFailure()
                   << "bootstrap " << b.status << " at " << b.step << ": " << b.error;
        }
        if (b.step == step) peer->onBootstrapQueryLast(step, b.preparedRequestId);
        return ::testing::AssertionSuccess();
    }

    static int stepIndex(const std::string& step) {
        static const char* const kSteps[] = {
            "query.orders", "fact.ready", "query.exchange", "query.product", "query.investor",
            "query.broker_trading_params", "query.account", "query.positions_detail",
            "query.position_combine", "query.exec_orders", "query_trader.prepare",
            "query.instrument", "settlement.query_confirm", "settlement.query_info",
            "settlement.awaiting_user", "bootstrap.complete"};
        for (int i = 0; i < static_cast<int>(sizeof(kSteps) / sizeof(kSteps[0])); ++i) {
            if (step == kSteps[i]) return i;
        }
        return -1;
    }

    // From login to the instrument step's answer: facts, reference queries, supplement.
    ::testing::AssertionResult runToInstrumentStep() {
        auto r = completeFacts();
        if (!r) return r;
        for (const char* step : {"query.exchange", "query.product", "query.investor",
                                 "query.broker_trading_params", "query.account",
                                 "query.positions_detail", "query.exec_orders"}) {
            r = reportStepLast(step);
            if (!r) return r;
        }
        return ::testing::AssertionSuccess();
    }
    // ... and on through the instrument step (reported as the cache save's completion does).
    ::testing::AssertionResult runToSettlement() {
        auto r = runToInstrumentStep();
        if (!r) return r;
        return reportStepLast("query.instrument");
    }

    bool waitForBootstrapStatus(const std::string& status) {
        return testutil::waitFor([&] { return peer->bootstrap().status == status; });
    }

  private:
    testutil::EnvGuard cacheEnv{"TESK_INSTRUMENT_METADATA_CACHE_DIR"};
    std::atomic<std::int64_t> fakeNow{1};
    std::map<int, std::uint64_t> completedFactIds;  // by FactQueryKind
    std::mutex em;
    std::vector<gt::BootstrapSnapshot> snapshots;
    std::vector<gt::SettlementInfoEvent> chunks;
    std::vector<gt::SettlementConfirmEvent> confirms;
    std::vector<gt::PasswordUpdateEvent> passwords;
};

}  // namespace gwtest
