// Market-data returns: every tick becomes an "md.tick" event, its depth completed from the
// instrument's exchange; and the instruments the account holds or trades are subscribed on the
// gateway's own account, with what could not be subscribed kept pending for the next flush.
// Ticks arrive on the market-data callback thread; subscriptions run on the trader callback
// thread, the control thread and the connection callbacks. No subscribe call or readiness
// check runs under marketDataSubscriptionMutex.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "money/commission_state.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "bootstrap/subscription_state.h"
#include "positions/market_data_returns_state.h"
#include "ports/trading/trading_api.h"
#include "common/text_trim.h"

namespace pt = ports::trading;
namespace gt = gateway::types;

namespace {

// The refusal count before a subscribe call; under the mutex.
std::uint64_t refusalsNow(gateway_detail::MarketDataReturnsState& state) {
    std::lock_guard<std::mutex> lock(state.marketDataSubscriptionMutex);
    return state.refusalSequence;
}

// A subscribe call's outcome for its instruments: subscribed, or kept pending for the next
// flush; one the broker refused after `refusalsBefore` stays pending. Returns the pending count
// after it.
std::size_t recordSubscription(gateway_detail::MarketDataReturnsState& state,
                               const std::vector<std::string>& ids, int result,
                               std::uint64_t refusalsBefore) {
    std::lock_guard<std::mutex> lock(state.marketDataSubscriptionMutex);
    for (const auto& id : ids) {
        const auto refused = state.refusedAt.find(id);
        const bool refusedSince =
            refused != state.refusedAt.end() && refused->second > refusalsBefore;
        if (result == 0 && !refusedSince) {
            state.subscribedMarketDataInstruments.insert(id);
            state.pendingMarketDataInstruments.erase(id);
        } else {
            state.pendingMarketDataInstruments.insert(id);
        }
    }
    return state.pendingMarketDataInstruments.size();
}

}  // namespace

// ---- Ticks ------------------------------------------------------------------------------------

void GatewayService::handleMarketDataFromPorts(const pt::MarketData& tick) {
    // The conditional-order engine sees each tick before the client.
    feedConditionalOrderTick(tick);
    auto event = std::make_shared<gt::MarketDataEvent>();
    gt::MarketDataEvent& e = *event;
    populateEventSessionIdentity(e.provider_id, e.provider_session_id, e.account_id);
    e.instrument_id = tick.instrument_id;
    e.trading_day = tick.trading_day;
    e.update_time = tick.update_time;
    e.update_millisec = tick.update_millisec;
    e.last_price = tick.last_price;
    e.open_price = tick.open_price;
    e.pre_settlement_price = tick.pre_settlement_price;
    e.pre_close_price = tick.pre_close_price;
    e.volume = tick.volume;
    e.turnover = tick.turnover;
    e.open_interest = tick.open_interest;
    e.pre_open_interest = tick.pre_open_interest;
    e.bid_price1 = tick.bid_price1;
    e.bid_volume1 = tick.bid_volume1;
    e.ask_price1 = tick.ask_price1;
    e.ask_volume1 = tick.ask_volume1;
    e.depth_levels = tick.depth_levels;
    e.exchange_id = tick.exchange_id;
    e.bid_price2 = tick.bid_price2;
    e.bid_volume2 = tick.bid_volume2;
    e.ask_price2 = tick.ask_price2;
    e.ask_volume2 = tick.ask_volume2;
    e.bid_price3 = tick.bid_price3;
    e.bid_volume3 = tick.bid_volume3;
    e.ask_price3 = tick.ask_price3;
    e.ask_volume3 = tick.ask_volume3;
    e.bid_price4 = tick.bid_price4;
    e.bid_volume4 = tick.bid_volume4;
    e.ask_price4 = tick.ask_price4;
    e.ask_volume4 = tick.ask_volume4;
    e.bid_price5 = tick.bid_price5;
    e.bid_volume5 = tick.bid_volume5;
    e.ask_price5 = tick.ask_price5;
    e.ask_volume5 = tick.ask_volume5;
    e.upper_limit = tick.upper_limit;
    e.lower_limit = tick.lower_limit;

    // The market-data front often leaves the exchange blank; only SHFE and INE send five
    // real levels, every other exchange's deeper levels are noise.
    if (e.depth_levels >= 5 && e.exchange_id.empty() && !e.instrument_id.empty()) {
        std::string exchange = cachedExchangeIdForMarketData(e.instrument_id);
        if (!exchange.empty()) {
            if (exchange != "SHFE" && exchange != "INE") e.depth_levels = 1;
            e.exchange_id = std::move(exchange);
        }
    }
    pushEvent(Event::Type::MarketData, std::move(event));
}

std::string GatewayService::cachedExchangeIdForMarketData(const std::string& instrumentId) {
    auto& state = *marketDataReturns;
    {
        std::lock_guard<std::mutex> lock(state.marketDataExchangeCacheMutex);
        const auto cached = state.marketDataExchangeCache.find(instrumentId);
        if (cached != state.marketDataExchangeCache.end()) return cached->second;
    }
    std::string exchange;
    {
        std::lock_guard<std::mutex> lock(commission->commissionMutex);
        const auto known = commission->instrumentExchangeIds.find(instrumentId);
        if (known != commission->instrumentExchangeIds.end()) exchange = known->second;
    }
    if (exchange.empty()) return exchange;
    std::lock_guard<std::mutex> lock(state.marketDataExchangeCacheMutex);
    state.marketDataExchangeCache.emplace(instrumentId, exchange);
    return exchange;
}

// ---- Position-driven subscriptions --------------------------------------------------------

bool GatewayService::positionMarketDataReady() const {
    if (!isMdReady()) return false;
    const auto td = tradingApi();
    return td && td->isLoggedIn();
}

void GatewayService::beginPositionMarketDataRefresh() {
    noteQueryHook("beginPositionMarketDataRefresh", 0);
    std::lock_guard<std::mutex> lock(marketDataReturns->marketDataSubscriptionMutex);
    marketDataReturns->positionMarketDataCandidates.clear();
}

void GatewayService::cancelPositionMarketDataRefresh() {
    noteQueryHook("cancelPositionMarketDataRefresh", 0);
    std::lock_guard<std::mutex> lock(marketDataReturns->marketDataSubscriptionMutex);
    marketDataReturns->positionMarketDataCandidates.clear();
}

void GatewayService::collectPositionMarketDataCandidate(const pt::PositionUpdate& row) {
    if (row.instrument_id.empty() || row.position < 1) return;
    std::lock_guard<std::mutex> lock(marketDataReturns->marketDataSubscriptionMutex);
    marketDataReturns->positionMarketDataCandidates[row.instrument_id] += row.position;
}

void GatewayService::finalizePositionMarketDataRefresh() {
    auto& state = *marketDataReturns;
    const bool ready = positionMarketDataReady();
    std::vector<std::string> toSubscribe;
    std::size_t deferred = 0;
    {
        std::lock_guard<std::mutex> lock(state.marketDataSubscriptionMutex);
        for (const auto& candidate : state.positionMarketDataCandidates) {
            if (candidate.second < 1 ||
                state.subscribedMarketDataInstruments.count(candidate.first) != 0) {
                continue;
            }
            if (ready) {
                toSubscribe.push_back(candidate.first);
            } else {
                state.pendingMarketDataInstruments.insert(candidate.first);
                ++deferred;
            }
        }
        state.positionMarketDataCandidates.clear();
    }
    if (toSubscribe.empty()) {
        if (deferred != 0) {
            LOG_INFO("Position-driven market data subscription deferred: MD or trader not logged "
                     "in, count=" +
                     std::to_string(deferred));
        }
        return;
    }
    const std::uint64_t refusals = refusalsNow(state);
    const int result = subscribeMarketData(toSubscribe);
    const std::string count = std::to_string(toSubscribe.size());
    recordSubscription(state, toSubscribe, result, refusals);
    if (result == 0) {
        LOG_INFO("Position-driven market data subscription submitted, count=" + count);
    } else {
        LOG_WARN("Position-driven market data subscription failed, ret=" +
                 std::to_string(result) + ", moved to pending, count=" + count);
    }
}

// After a (re)login of either session: the pending instruments and, again, the subscribed
// ones, since a new market-data session knows none of them.
void GatewayService::flushPendingPositionMarketDataSubscriptions() {
    if (!positionMarketDataReady()) return;
    auto& state = *marketDataReturns;
    std::vector<std::string> all;
    {
        std::lock_guard<std::mutex> lock(state.marketDataSubscriptionMutex);
        std::set<std::string> merged = state.pendingMarketDataInstruments;
        merged.insert(state.subscribedMarketDataInstruments.begin(),
                      state.subscribedMarketDataInstruments.end());
        all.assign(merged.begin(), merged.end());
    }
    if (all.empty()) return;
    const std::uint64_t refusals = refusalsNow(state);
    const int result = subscribeMarketData(all);
    const std::size_t pending = recordSubscription(state, all, result, refusals);
    if (result == 0) {
        LOG_INFO("Flushed position-driven market data subscriptions, count=" +
                 std::to_string(all.size()));
    } else {
        LOG_WARN("Failed to flush position-driven market data subscriptions, ret=" +
                 std::to_string(result) + ", pending count=" + std::to_string(pending));
    }
}

void GatewayService::resendRefusedPositionMarketData() {
    if (!positionMarketDataReady()) return;
    auto& state = *marketDataReturns;
    std::vector<std::string> refused;
    {
        std::lock_guard<std::mutex> lock(state.marketDataSubscriptionMutex);
        for (const auto& id : state.pendingMarketDataInstruments)
            if (state.refusedAt.count(id) != 0) refused.push_back(id);
    }
    if (refused.empty()) return;
    const std::uint64_t refusals = refusalsNow(state);
    const int result = subscribeMarketData(refused);
    recordSubscription(state, refused, result, refusals);
    if (result == 0) {
        LOG_INFO("Refused market data subscriptions sent again with a position answer, count=" +
                 std::to_string(refused.size()));
    }
}

void GatewayService::ensureTradeMarketDataSubscription(const std::string& instrumentId) {
    ensureOwnMarketDataSubscription(instrumentId, "Trade-driven");
}

void GatewayService::ensureOwnMarketDataSubscription(const std::string& instrumentId,
                                                     const char* driver) {
    const std::string id = gateway_detail::trimString(instrumentId);
    if (id.empty()) return;
    auto& state = *marketDataReturns;
    const bool ready = positionMarketDataReady();
    std::uint64_t refusals = 0;
    {
        std::lock_guard<std::mutex> lock(state.marketDataSubscriptionMutex);
        // Pending while the sessions are up means it failed or the broker refused it: asked
        // again now. Pending otherwise waits for the flush.
        if (state.subscribedMarketDataInstruments.count(id) != 0) return;
        const bool pending = state.pendingMarketDataInstruments.count(id) != 0;
        if (!ready && pending) return;
        if (!ready) state.pendingMarketDataInstruments.insert(id);
        refusals = state.refusalSequence;
    }
    if (!ready) {
        LOG_INFO(std::string(driver) +
                 " market data subscription deferred: MD or trader not logged in, instrument=" +
                 id);
        return;
    }
    // One the client has at the broker already costs no broker call: the session sends only
    // what it does not hold.
    const int result = subscribeMarketData({id});
    recordSubscription(state, {id}, result, refusals);
    if (result == 0) {
        LOG_INFO(std::string(driver) + " market data subscription submitted, instrument=" + id);
    } else {
        LOG_WARN(std::string(driver) + " market data subscription failed, ret=" +
                 std::to_string(result) + ", moved to pending, instrument=" + id);
    }
}

// The broker refused an instrument's subscription: the gateway's own instrument waits for the
// next subscription of it (a stop created or started, a position query, a login's flush), and
// the stops on it say that no tick comes.
void GatewayService::noteMarketDataSubscriptionRefused(const std::string& instrumentId) {
    const std::string id = gateway_detail::trimString(instrumentId);
    if (id.empty()) return;
    auto& state = *marketDataReturns;
    bool own = false;
    {
        std::lock_guard<std::mutex> lock(state.marketDataSubscriptionMutex);
        state.refusedAt[id] = ++state.refusalSequence;
        own = state.subscribedMarketDataInstruments.erase(id) != 0;
        if (own) state.pendingMarketDataInstruments.insert(id);
    }
    LOG_WARN("Market data subscription refused by the broker, instrument=" + id +
             (own ? ", moved to pending" : ""));
    feedConditionalOrderSubscriptionRefused(id);
}

std::vector<std::string> GatewayService::withoutOwnMarketData(
    const std::vector<std::string>& instrumentIds) {
    auto& state = *marketDataReturns;
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(state.marketDataSubscriptionMutex);
    for (const auto& id : instrumentIds) {
        const std::string trimmed = gateway_detail::trimString(id);
        if (state.subscribedMarketDataInstruments.count(trimmed) != 0 ||
            state.pendingMarketDataInstruments.count(trimmed) != 0) {
            continue;
        }
        out.push_back(id);
    }
    return out;
}

// A new login starts with no automatic subscriptions and no cached exchanges.
void GatewayService::clearPositionMarketDataSubscriptionSets() {
    auto& state = *marketDataReturns;
    {
        std::lock_guard<std::mutex> lock(state.marketDataSubscriptionMutex);
        state.positionMarketDataCandidates.clear();
        state.subscribedMarketDataInstruments.clear();
        state.pendingMarketDataInstruments.clear();
        state.refusedAt.clear();
    }
    std::lock_guard<std::mutex> lock(state.marketDataExchangeCacheMutex);
    state.marketDataExchangeCache.clear();
}
