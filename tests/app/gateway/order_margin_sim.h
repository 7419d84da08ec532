#pragma once

// The commission fixture's gateway with the front's margin-rate and option trade cost answers
// wired to the gateway's handlers as the registered callbacks do, the option trade cost worker
// running, and the margin-rate timeout on a clock the test moves.

#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <string>

#include "commission_sim.h"
#include "money/order_margin_state.h"

namespace margintest {

namespace pt = ports::trading;
namespace gt = gateway::types;

// One leg as a client sends it.
inline gt::OrderMarginPreviewLegQuery leg(const std::string& id, const std::string& instrument,
                                          const std::string& direction, double price,
                                          std::int32_t volume,
                                          const std::string& offset = "OPEN",
                                          const std::string& hedge = "SPECULATION") {
    gt::OrderMarginPreviewLegQuery q;
    q.leg_id = id;
    q.instrument_id = instrument;
    q.exchange_id = instrument.rfind("m2605", 0) == 0 ? "DCE" : "SHFE";
    q.direction = direction;
    q.offset_flag = offset;
    q.hedge_flag = hedge;
    q.price = price;
    q.volume = volume;
    return q;
}

class OrderMarginSim : public commtest::CommissionSim {
  public:
    explicit OrderMarginSim(bool startWorker = true) {
        session->callbacks->setRawMarginRateCallback(
            [this](const pt::MarginRateUpdate& row) { peer.handleMarginRate(row); });
        session->callbacks->setRawOptionTradeCostCallback(
            [this](const pt::OptionTradeCostUpdate& row) { peer.handleOptionTradeCost(row); });
        state().nowNs = [this] { return clockNs.load(); };
        if (startWorker) peer.startOptionTradeCostWorker();
    }

    ~OrderMarginSim() {
        peer.stopOptionTradeCostWorker();
        session->callbacks->setRawMarginRateCallback(nullptr);
        session->callbacks->setRawOptionTradeCostCallback(nullptr);
    }

    gateway_detail::OrderMarginState& state() { return peer.orderMargin(); }

    // Moves the margin-rate timeout's clock.
    void advance(std::chrono::nanoseconds by) { clockNs.fetch_add(by.count()); }

    // The worker waits, the preview's base and per-leg waits.
    void setWaits(std::chrono::milliseconds worker, std::chrono::milliseconds base,
                  std::chrono::milliseconds perLeg) {
        std::lock_guard<std::mutex> lock(state().orderMarginMutex);
        state().optionTradeCostTimeout = worker;
        state().previewBaseWait = base;
        state().previewWaitPerOptionLeg = perLeg;
    }

    template <typename F>
    auto locked(F read) {
        std::lock_guard<std::mutex> lock(state().orderMarginMutex);
        return read(state());
    }
    bool marginInFlight() {
        return locked([](auto& m) { return m.marginRateQueryInFlight; });
    }
    std::string inFlightKey() {
        return locked([](auto& m) { return m.inFlightMarginRateKey; });
    }
    std::int32_t inFlightRequestId() {
        return locked([](auto& m) { return m.inFlightMarginRateRequestId; });
    }
    std::deque<std::string> marginQueue() {
        return locked([](auto& m) { return m.marginRateQueryQueue; });
    }
    bool pending(const std::string& key) {
        return locked([&](auto& m) { return m.pendingMarginRateKeys.count(key) != 0; });
    }
    bool cached(const std::string& key) {
        return locked([&](auto& m) { return m.marginRateCache.count(key) != 0; });
    }
    // The worker's request in flight has its broker request id.
    bool optionSent() {
        return locked([](auto& m) {
            return m.optionTradeCostInFlight && m.inFlightOptionTradeCostRequestId != 0;
        });
    }
    bool optionIdle() {
        return locked([](auto& m) {
            return !m.optionTradeCostInFlight && m.optionTradeCostQueue.empty();
        });
    }
    std::size_t optionQueued() {
        return locked([](auto& m) { return m.optionTradeCostQueue.size(); });
    }

    // Puts one sold option leg in the worker's queue, as a preview does; its answer comes
    // through the returned future.
    std::future<gt::OrderMarginPreviewLeg> queueOption(const gt::OrderMarginPreviewLegQuery& q) {
        GatewayService::OptionTradeCostRequest request;
        request.query = q;
        request.direction = pt::Direction::SELL;
        request.offset = pt::Offset::OPEN;
        request.hedge_flag = pt::HedgeFlag::SPECULATION;
        request.promise = std::make_shared<std::promise<gt::OrderMarginPreviewLeg>>();
        auto future = request.promise->get_future();
        {
            std::lock_guard<std::mutex> lock(state().orderMarginMutex);
            state().optionTradeCostQueue.push_back(std::move(request));
        }
        state().optionTradeCostCv.notify_all();
        return future;
    }

    // One timer tick's margin step, then wait until its query is no longer in flight.
    bool drainAndSettle() {
        peer.drainPendingMarginRateQueries();
        return testutil::waitFor([&] { return !marginInFlight(); });
    }

  private:
    std::atomic<std::int64_t> clockNs{1000};
};

}  // namespace margintest
