#pragma once

// Trade close splits, the commission rate cache with its lookup queue, the instrument
// reference tables and the trades parked until their rate arrives.
//
// Locks: commissionMutex guards the rate cache, the reference tables and the lookup; it is
// taken after positionBookMutex when nested, only for short table work, and released before
// every broker query, every pushed event and every backfill. commissionBackfillMutex guards the
// parked trades; it is never held with commissionMutex.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "gateway/gateway_service.h"
#include "gateway/types_events.h"
#include "metadata/InstrumentMetadataCache.h"
#include "ports/trading/enums.h"
#include "ports/trading/records.h"

// How one trade's volume divides into today and yesterday closes, what the commission charges
// at the close-today rate, and the close profit (price points times volume) of the lots it took.
struct GatewayService::CloseSplit {
    std::int32_t close_today_volume = 0;
    std::int32_t close_yesterday_volume = 0;
    bool close_split_available = false;
    std::int32_t commission_close_today_volume = 0;
    std::int32_t commission_close_yesterday_volume = 0;
    bool commission_split_available = false;
    std::string inferred_offset = "UNKNOWN";
    double close_profit = 0.0;
    bool close_profit_available = false;
    double close_profit_by_trade = 0.0;
    bool close_profit_by_trade_available = false;
    double close_profit_sum = 0.0;
    double close_profit_by_trade_sum = 0.0;
};

// A trade sent without commission, waiting for its instrument's rate, with the client's id of
// its order as the trade was told: the backfill may come after the day's switch forgot the
// order's route.
struct GatewayService::PendingCommissionBackfillTrade {
    ports::trading::TradeUpdate trade;
    GatewayService::CloseSplit split;
    std::string client_order_id;
};

namespace gateway_service_detail {

// These exchanges report CloseToday / CloseYesterday on the trade itself.
inline bool isShfeOrIne(const std::string& exchangeId) {
    return exchangeId == "SHFE" || exchangeId == "INE";
}

// These charge the close-today rate for as much of a close as was opened today on that side.
inline bool usesTodayOpenCommissionPool(const std::string& exchangeId) {
    return exchangeId == "CZCE" || exchangeId == "GFEX" || exchangeId == "CFFEX";
}

// The trade's offset as the close-split log lines write it.
inline const char* offsetText(ports::trading::Offset offset) {
    switch (offset) {
        case ports::trading::Offset::OPEN: return "OPEN";
        case ports::trading::Offset::CLOSE: return "CLOSE";
        case ports::trading::Offset::CLOSE_TODAY: return "CLOSETODAY";
        case ports::trading::Offset::CLOSE_YESTERDAY: return "CLOSEYESTERDAY";
        default: return "UNKNOWN";
    }
}

inline bool hasExplicitCommissionClass(ports::trading::Offset offset, const std::string& tradeType) {
    return offset == ports::trading::Offset::OPEN ||
           offset == ports::trading::Offset::CLOSE_TODAY ||
           offset == ports::trading::Offset::CLOSE_YESTERDAY || tradeType == "OPTIONS_EXECUTION";
}

}  // namespace gateway_service_detail

namespace gateway_detail {

using CommissionRate = gateway::types::InstrumentCommissionRateEvent;

struct CommissionState {
    static constexpr std::int64_t kLookupTimeoutNs = 15000000000LL;
    // The code of the client's error for a lookup the broker left unanswered.
    static constexpr int kLookupTimedOut = -16;

    mutable std::mutex commissionMutex;
    std::unordered_map<std::string, CommissionRate> commissionRates;
    std::set<std::string> pendingCommissionInstruments;  // queued or in flight
    std::unordered_map<std::string, int> instrumentVolumeMultiples;
    std::unordered_map<std::string, ports::trading::ProductClass> instrumentProductClasses;
    std::unordered_map<std::string, std::string> instrumentProductIds;
    std::unordered_map<std::string, std::string> instrumentExchangeIds;
    // Every known instrument's cacheable metadata, from the metadata cache or the broker's rows;
    // ordered, so the catalog goes out sorted by id.
    std::map<std::string, instrument_metadata_cache::Item> instrumentMetadata;
    // Keyed by exchange "|" product: one option rate serves every option of the product.
    std::unordered_map<std::string, CommissionRate> optionCommissionRatesByProduct;
    std::unordered_map<std::string, std::string> optionCommissionRepresentatives;
    std::deque<std::string> commissionQueryQueue;
    // The in-flight lookup (at most one).
    bool commissionQueryActive = false;
    int commissionQueryStage = 0;  // 1 instrument query, 2 rate query
    std::string commissionQueryInstrument;
    int commissionQueryRequestId = 0;
    std::int64_t commissionQueryStartedAt = 0;  // steady ns
    bool commissionQueryIsOption = false;
    std::set<std::string> genericCommissionFallbacks;
    std::set<int> commissionInstrumentQueryIds;
    // Pending instruments a client asked for: a refused lookup of one is answered to it.
    std::set<std::string> clientRequestedInstruments;

    // Steady-clock nanoseconds of the lookup timeout; tests replace it before any lookup.
    std::function<std::int64_t()> nowNs = [] {
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
    };

    // The instrument's lookup ends (a rate, an empty answer, a timeout, a drop).
    void dropPendingLocked(const std::string& id) {
        pendingCommissionInstruments.erase(id);
        clientRequestedInstruments.erase(id);
    }
    // The same for a refused lookup; true when a client asked for it.
    bool dropRefusedLocked(const std::string& id) {
        pendingCommissionInstruments.erase(id);
        return clientRequestedInstruments.erase(id) != 0;
    }

    // The in-flight lookup has run past its deadline (one without a start time never does).
    bool lookupTimedOutLocked() const {
        return commissionQueryStartedAt >= 1 &&
               nowNs() - commissionQueryStartedAt > kLookupTimeoutNs;
    }

    void clearInFlightLocked() {
        commissionQueryActive = false;
        commissionQueryStage = 0;
        commissionQueryInstrument.clear();
        commissionQueryRequestId = 0;
        commissionQueryStartedAt = 0;
        commissionQueryIsOption = false;
    }

    // instrument id -> trade de-duplication key -> parked trade.
    std::mutex commissionBackfillMutex;
    std::map<std::string, std::map<std::string, GatewayService::PendingCommissionBackfillTrade>>
        pendingCommissionBackfills;
};

}  // namespace gateway_detail
