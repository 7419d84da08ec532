#pragma once

// A session of the simulated front whose bootstrap runs to its end, with a query trader built by
// a wrapping maker: the real CTP adapter, seen through wrappers that keep the callbacks the
// gateway installs, so a test can deliver a report (a disconnection, an error, instrument rows)
// through the gateway's own closures at a moment of its choosing. The catalog publisher is a
// recorder whose answer the test sets.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/ctp/ctp_trading_api_adapter.h"
#include "bootstrap_sim.h"
#include "forwarding_ports.h"
#include "metadata/InstrumentMetadataCache.h"

namespace gwtest {

namespace pt = ports::trading;

// The query trader's connection callback, handed to the test as it is installed.
class KeptQueryTraderApi : public ForwardingTradingApi {
  public:
    using ForwardingTradingApi::ForwardingTradingApi;
    void setConnectionCallback(ConnectionCallback cb) override {
        if (onConnectionCallback) onConnectionCallback(cb);
        ForwardingTradingApi::setConnectionCallback(std::move(cb));
    }
    std::function<void(ConnectionCallback)> onConnectionCallback;  // set before the gateway's
};

// The query trader's error and instrument callbacks, handed to the test as they are installed;
// the rest passed on.
class KeptQueryTraderCallbacks : public pt::ITradingApiCallbacks {
  public:
    explicit KeptQueryTraderCallbacks(std::shared_ptr<pt::ITradingApiCallbacks> inner)
        : in(std::move(inner)) {}
    void setRawErrorCallback(pt::ErrorUpdateCallback cb) override {
        if (onErrorCallback) onErrorCallback(cb);
        in->setRawErrorCallback(std::move(cb));
    }
    void setRawInstrumentCallback(pt::RawInstrumentCallback cb) override {
        if (onInstrumentCallback) onInstrumentCallback(cb);
        in->setRawInstrumentCallback(std::move(cb));
    }
    std::function<void(pt::ErrorUpdateCallback)> onErrorCallback;
    std::function<void(pt::RawInstrumentCallback)> onInstrumentCallback;
    void setRawOrderCallback(OrderUpdateCallback cb) override { in->setRawOrderCallback(std::move(cb)); }
    void setRawTradeCallback(TradeUpdateCallback cb) override { in->setRawTradeCallback(std::move(cb)); }
    void setRawPositionCallback(PositionUpdateCallback cb) override { in->setRawPositionCallback(std::move(cb)); }
    void setRawAccountCallback(AccountUpdateCallback cb) override { in->setRawAccountCallback(std::move(cb)); }
    void setRawAccountDetailCallback(AccountDetailUpdateCallback cb) override { in->setRawAccountDetailCallback(std::move(cb)); }
    void setRawExecOrderCallback(ExecOrderUpdateCallback cb) override { in->setRawExecOrderCallback(std::move(cb)); }
    void setRawInstrumentStatusCallback(InstrumentStatusUpdateCallback cb) override { in->setRawInstrumentStatusCallback(std::move(cb)); }
    void setRawPositionDetailCallback(PositionDetailUpdateCallback cb) override { in->setRawPositionDetailCallback(std::move(cb)); }
    void setRawPositionCombineCallback(PositionCombineLegUpdateCallback cb) override { in->setRawPositionCombineCallback(std::move(cb)); }
    void setRawInvestorCallback(InvestorUpdateCallback cb) override { in->setRawInvestorCallback(std::move(cb)); }
    void setRawExecOrderErrorCallback(ErrorUpdateCallback cb) override { in->setRawExecOrderErrorCallback(std::move(cb)); }
    void setRawSettlementInfoConfirmCallback(SettlementConfirmUpdateCallback cb) override { in->setRawSettlementInfoConfirmCallback(std::move(cb)); }
    void setRawSettlementInfoCallback(SettlementInfoUpdateCallback cb) override { in->setRawSettlementInfoCallback(std::move(cb)); }
    void setRawPasswordUpdateCallback(PasswordUpdateCallback cb) override { in->setRawPasswordUpdateCallback(std::move(cb)); }
    void setRawExchangeCallback(ExchangeUpdateCallback cb) override { in->setRawExchangeCallback(std::move(cb)); }
    void setRawProductCallback(ProductUpdateCallback cb) override { in->setRawProductCallback(std::move(cb)); }
    void setRawBrokerTradingParamsCallback(BrokerTradingParamsUpdateCallback cb) override { in->setRawBrokerTradingParamsCallback(std::move(cb)); }
    void setRawContractBankCallback(ContractBankUpdateCallback cb) override { in->setRawContractBankCallback(std::move(cb)); }
    void setRawSignedBankAccountCallback(SignedBankAccountUpdateCallback cb) override { in->setRawSignedBankAccountCallback(std::move(cb)); }
    void setRawBankBusinessCallback(BankBusinessUpdateCallback cb) override { in->setRawBankBusinessCallback(std::move(cb)); }
    void setRawTransferSerialCallback(TransferSerialUpdateCallback cb) override { in->setRawTransferSerialCallback(std::move(cb)); }
    void setRawCommissionRateCallback(CommissionRateUpdateCallback cb) override { in->setRawCommissionRateCallback(std::move(cb)); }
    void setRawOptionCommissionRateCallback(CommissionRateUpdateCallback cb) override { in->setRawOptionCommissionRateCallback(std::move(cb)); }
    void setRawMarginRateCallback(MarginRateUpdateCallback cb) override { in->setRawMarginRateCallback(std::move(cb)); }
    void setRawOptionTradeCostCallback(OptionTradeCostUpdateCallback cb) override { in->setRawOptionTradeCostCallback(std::move(cb)); }

  private:
    std::shared_ptr<pt::ITradingApiCallbacks> in;
};

// The demo user's settlement is confirmed for the day: the bootstrap commits on its own.
inline std::string queryTraderSimFixture() { return bootstrapSimFixture("20261214"); }

class QueryTraderSim : public BootstrapSim {
  public:
    QueryTraderSim() : BootstrapSim(queryTraderSimFixture()) {
        service->setQueryTraderMaker([this](const CTPProviderConfig& ctp, const std::string& name) {
            auto real = std::make_shared<adapters::ctp::CTPTradingApiAdapter>(ctp, name);
            auto api = std::make_shared<KeptQueryTraderApi>(real);
            auto callbacks = std::make_shared<KeptQueryTraderCallbacks>(real);
            api->onConnectionCallback = [this](pt::ConnectionCallback cb) {
                std::lock_guard<std::mutex> lock(km);
                keptConnectionCb = std::move(cb);
            };
            callbacks->onErrorCallback = [this](pt::ErrorUpdateCallback cb) {
                std::lock_guard<std::mutex> lock(km);
                keptErrorCb = std::move(cb);
            };
            callbacks->onInstrumentCallback = [this](pt::RawInstrumentCallback cb) {
                std::lock_guard<std::mutex> lock(km);
                keptInstrumentCb = std::move(cb);
            };
            std::lock_guard<std::mutex> lock(km);
            keptApi = api;
            madeConfigs.push_back(ctp);
            madeNames.push_back(name);
            return GatewayService::TradingAdapter{api, callbacks};
        });
        service->setInstrumentInfoHandler([this](const gateway::types::InstrumentInfoEvent& row) {
            std::lock_guard<std::mutex> lock(km);
            instrumentRows.push_back(row);
        });
        service->setPublishInstrumentCatalogHandler(
            [this](std::vector<gateway::types::InstrumentInfoEvent> catalog) {
                std::promise<gateway::types::CatalogPublishStatus> p;
                std::lock_guard<std::mutex> lock(km);
                catalogs.push_back(std::move(catalog));
                p.set_value(publishAnswer);
                return p.get_future();
            });
    }

    // The bootstrap from the facts to its commit (the settlement is confirmed already); its
    // "complete" snapshot is the first after the `completes` ones delivered before the login.
    ::testing::AssertionResult bootstrapToCommit(std::size_t completes) {
        const auto r = runToInstrumentStep();
        if (!r) return r;
        if (!testutil::waitFor([&] {
                const auto b = peer->bootstrap();
                return b.status == "COMPLETE" || b.status == "FAILED";
            }, std::chrono::seconds(30))) {
            return ::testing::AssertionFailure() << "bootstrap never ended, at "
                                                 << peer->bootstrap().step;
        }
        const auto b = peer->bootstrap();
        if (b.status != "COMPLETE") {
            return ::testing::AssertionFailure() << "bootstrap failed: " << b.error << " at "
                                                 << b.step;
        }
        // The "complete" snapshot is an event: delivered after the state changed.
        if (!testutil::waitFor([&] { return completeSnapshots() > completes; })) {
            return ::testing::AssertionFailure() << "no complete snapshot delivered";
        }
        return ::testing::AssertionSuccess();
    }
    std::size_t completeSnapshots() {
        std::size_t n = 0;
        for (const auto& snapshot : snapshotsCopy()) n += snapshot.reason == "complete" ? 1 : 0;
        return n;
    }
    // A login whose bootstrap commits (the first one writes the cache through the main
    // trader's full query).
    // The snapshots are counted before the login: the bootstrap runs while the login is
    // waited for, and its snapshot may be delivered before the login is seen done.
    ::testing::AssertionResult loginToCommit() {
        const std::size_t completes = completeSnapshots();
        auto r = loginActive();
        if (!r) return r;
        return bootstrapToCommit(completes);
    }

    // The kept closures of the last query trader made: they hold no reference to it.
    pt::ConnectionCallback keptConnection() {
        std::lock_guard<std::mutex> lock(km);
        return keptConnectionCb;
    }
    pt::ErrorUpdateCallback keptError() {
        std::lock_guard<std::mutex> lock(km);
        return keptErrorCb;
    }
    pt::RawInstrumentCallback keptInstrument() {
        std::lock_guard<std::mutex> lock(km);
        return keptInstrumentCb;
    }
    // The last query trader while someone still owns it (the gateway, normally).
    bool queryTraderAlive() {
        std::lock_guard<std::mutex> lock(km);
        return !keptApi.expired();
    }
    std::vector<CTPProviderConfig> queryTraderConfigs() {
        std::lock_guard<std::mutex> lock(km);
        return madeConfigs;
    }
    std::vector<std::string> queryTraderNames() {
        std::lock_guard<std::mutex> lock(km);
        return madeNames;
    }
    std::vector<std::vector<gateway::types::InstrumentInfoEvent>> publishedCatalogs() {
        std::lock_guard<std::mutex> lock(km);
        return catalogs;
    }
    // The instrument rows pushed as events (one "instrument.list" source each).
    std::vector<gateway::types::InstrumentInfoEvent> instrumentRowsCopy() {
        std::lock_guard<std::mutex> lock(km);
        return instrumentRows;
    }
    void setPublishAnswer(gateway::types::CatalogPublishStatus status) {
        std::lock_guard<std::mutex> lock(km);
        publishAnswer = status;
    }
    // Trader sessions the front holds: the main trader, plus the query trader while it lives.
    bool waitTraderSessions(std::size_t n) {
        return testutil::waitFor([&] { return sim->traderConnectionCount() == n; });
    }
    std::string refreshStatus() { return peer->bootstrap().refreshStatus; }

  private:
    std::mutex km;
    // Weak: the gateway must be the query trader's only owner.
    std::weak_ptr<KeptQueryTraderApi> keptApi;
    pt::ConnectionCallback keptConnectionCb;
    pt::ErrorUpdateCallback keptErrorCb;
    pt::RawInstrumentCallback keptInstrumentCb;
    std::vector<CTPProviderConfig> madeConfigs;
    std::vector<std::string> madeNames;
    std::vector<std::vector<gateway::types::InstrumentInfoEvent>> catalogs;
    std::vector<gateway::types::InstrumentInfoEvent> instrumentRows;
    gateway::types::CatalogPublishStatus publishAnswer = gateway::types::CatalogPublishStatus::Delivered;
};

}  // namespace gwtest
