// The bootstrap's instrument gate and the post-bootstrap instrument refresh.
//
// The gate publishes the catalog from the metadata cache through a prepared query trader, or
// falls back to the full instrument query on the main trader. A delivered catalog leaves the
// query trader logged in; the commit arms the refresh ("PENDING"), the client's first full
// instrument query starts it on the query trader ("IN_FLIGHT"), and its last row, an error,
// the query trader's disconnection or a deadline ends it. Every ending releases the query
// trader on the control thread.

#include <chrono>

#include "bootstrap/broker_query_state.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "ports/trading/trading_api.h"
#include "bootstrap/query_trader_state.h"

namespace gt = gateway::types;
namespace pt = ports::trading;

namespace {

// Delivered falls through to "unknown"; the one caller asks for a text only when the catalog was
// not delivered.
const char* catalogStatusText(gt::CatalogPublishStatus status) {
    switch (status) {
        case gt::CatalogPublishStatus::NoClient:
            return "NoClient";
        case gt::CatalogPublishStatus::IoStopped:
            return "IoStopped";
        case gt::CatalogPublishStatus::SendFailed:
            return "SendFailed";
        default:
            return "unknown";
    }
}

}  // namespace

// ---- The instrument gate ------------------------------------------------------------------

void GatewayService::dispatchBootstrapPrepare(std::uint64_t generation, std::uint64_t epoch) {
    if (!bootstrapDispatchCurrent("query_trader.prepare", generation, epoch)) return;
    // Taken before the preparation so that stillCurrent can tell a new query trader from a reused
    // one. If the generation is 3 before and 4 after, the trader is new and is released when the
    // bootstrap moved on; if it is still 3, the trader was there before and is left alone.
    const std::uint64_t before = currentQueryTraderGeneration();
    const bool prepared = prepareQueryTraderForInstrumentCatalog(nullptr);
    // A query trader this preparation created is dropped when the bootstrap moved on.
    const auto stillCurrent = [&] {
        if (bootstrapDispatchCurrent("query_trader.prepare", generation, epoch)) return true;
        if (prepared && currentQueryTraderGeneration() != before) releaseQueryTrader();
        return false;
    };
    if (!stillCurrent()) return;

    bool delivered = false;
    gt::CatalogPublishStatus status = gt::CatalogPublishStatus::SendFailed;
    if (prepared) {
        status = publishLoadedInstrumentCatalog(generation);
        // Publishing can outlast the bootstrap that asked for it, so the check is repeated before
        // its result is used.
        if (!stillCurrent()) return;
        delivered = status == gt::CatalogPublishStatus::Delivered;
    }
    {
        // The last check and the writes share one hold of the mutex, so no other holder can change
        // the bootstrap state between them.
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        if (!bootstrapDispatchCurrentLocked("query_trader.prepare", generation, epoch)) return;
        queryTraderPrepared = delivered;
        bootstrapPhase = static_cast<int>(delivered ? BootstrapPhase::Settlement
                                                    : BootstrapPhase::InstrumentGate);
        bootstrapStep = delivered ? "settlement.query_confirm" : "query.instrument";
        bootstrapPreparedRequestId = 0;
    }
    if (prepared && !delivered) {
        LOG_WARN(std::string("Instrument catalog was not delivered, falling back to main TD "
                             "query.instrument: status=") +
                 catalogStatusText(status));
    }
    emitBootstrapSnapshot("progress");
    // Only a delivered catalog keeps the query trader, for the later refresh. In the fallback it
    // is released before the main trader's query is dispatched.
    if (prepared && !delivered) releaseQueryTrader();
    // The step name must match the one stored in bootstrapStep above; both follow from delivered.
    dispatchBootstrapQuery(delivered ? "settlement.query_confirm" : "query.instrument", generation,
                           epoch);
}

// ---- The refresh ----------------------------------------------------------------------------

std::string GatewayService::instrumentRefreshStatusNow() const {
    // The returned copy may be out of date at once. Code that decides on the status and then
    // changes it must do both under its own hold of bootstrapMutex, as routeFullInstrumentQuery
    // does.
    std::lock_guard<std::mutex> lock(bootstrapMutex);
    return instrumentRefreshStatus;
}

// The status check lets one ending win: success needs "IN_FLIGHT", failure accepts "PENDING" too.
// If a timeout has set "FAILED", a last row arriving later returns early, so the snapshot and the
// release are not repeated.
void GatewayService::finishInstrumentRefresh(bool success, const std::string& error) {
    noteQueryHook(success ? "finishInstrumentRefresh:ok" : "finishInstrumentRefresh:failed", 0);
    std::string status;
    std::string recorded;
    {
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        if (success) {
            if (instrumentRefreshStatus != "IN_FLIGHT") return;
            instrumentRefreshStatus = "COMPLETE";
            instrumentRefreshError.clear();
        } else {
            if (instrumentRefreshStatus != "PENDING" && instrumentRefreshStatus != "IN_FLIGHT") {
                return;
            }
            instrumentRefreshStatus = "FAILED";
            // A given error replaces the recorded one, an empty error keeps it, and the generic
            // code is used only when there is neither.
            if (!error.empty()) {
                instrumentRefreshError = error;
            } else if (instrumentRefreshError.empty()) {
                instrumentRefreshError = "INSTRUMENT_REFRESH_FAILED";
            }
        }
        instrumentRefreshDeadlineAt.reset();
        status = instrumentRefreshStatus;
        recorded = instrumentRefreshError;
    }
    {
        // Taken after bootstrapMutex has been released; the two mutexes are not nested here, so no
        // lock order between them arises.
        std::lock_guard<std::mutex> lock(queryTraderState->queryTraderMutex);
        queryTraderState->queryTraderQueryInFlight = false;
    }
    LOG_INFO("Instrument refresh finished: status=" + status +
             (recorded.empty() ? std::string() : ", error=" + recorded));
    emitConnectionStatusSnapshot();
    postQueryTraderRelease();
}

void GatewayService::expireInstrumentRefreshIfNeeded() {
    bool inFlight = false;
    {
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        inFlight = instrumentRefreshStatus == "IN_FLIGHT";
        if (!inFlight && instrumentRefreshStatus != "PENDING") return;
        // Without a deadline nothing expires here; a deadline that equals the current time counts
        // as passed.
        if (!instrumentRefreshDeadlineAt ||
            std::chrono::steady_clock::now() < *instrumentRefreshDeadlineAt) {
            return;
        }
        // An unstarted refresh is failed under the same lock that found it "PENDING". Leaving this
        // to finishInstrumentRefresh would open a gap in which a client query could start the
        // refresh and then be failed as never started.
        if (!inFlight) {
            instrumentRefreshStatus = "FAILED";
            instrumentRefreshError = "REFRESH_NOT_STARTED";
            instrumentRefreshDeadlineAt.reset();
        }
    }
    // This runs after the lock is released because finishInstrumentRefresh locks bootstrapMutex
    // itself, and a std::mutex cannot be locked twice by one thread.
    if (inFlight) {
        // A last row that completed it meanwhile wins: the finish applies to "IN_FLIGHT" only.
        finishInstrumentRefresh(false, "REFRESH_TIMEOUT");
        return;
    }
    LOG_WARN("Instrument refresh was not started before its deadline; releasing query TD");
    emitConnectionStatusSnapshot();
    postQueryTraderRelease();
}

// ---- The full instrument query's road to the query trader ------------------------------------

int GatewayService::sendRefreshQueryOnQueryTrader(const std::shared_ptr<pt::ITradingApi>& api) {
    pt::RequestResult result;
    // Exceptions become a code, so the caller still reaches the steps that undo its claim on the
    // query trader.
    try {
        result = api->queryInstruments(nullptr, nullptr);
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Query TD ReqQryInstrument threw: ") + e.what());
        return kQueryBrokerCallThrew;
    } catch (...) {
        LOG_ERROR("Query TD ReqQryInstrument threw: unknown exception");
        return kQueryBrokerCallThrew;
    }
    if (result.success) return static_cast<int>(result.request_id);
    // A refusal without a code must not return 0, since callers take any result from 0 up as a
    // sent request.
    return result.error.code != 0 ? result.error.code : kQueryTraderNotReady;
}

// An empty result tells sendInstrumentQuery to go on with the main trader; a non-zero value ends
// the operation there. A request id of 57 from the query trader is thus returned as 57, and the
// main trader sends nothing.
std::optional<int> GatewayService::routeFullInstrumentQuery(bool mainTraderOnly, bool forClient) {
    auto& collection = *queryState;
    const auto clearCollection = [&collection] {
        std::lock_guard<std::mutex> lock(collection.instrumentCollectionMutex);
        collection.catalogItems.clear();
        collection.catalogRequestId = 0;
        collection.catalogForClient = false;
        collection.refreshForClient = false;
    };
    // Set before the send: the answer may come before it returns.
    const auto markRefreshForClient = [&collection, forClient](bool value) {
        std::lock_guard<std::mutex> lock(collection.instrumentCollectionMutex);
        collection.refreshForClient = value && forClient;
    };
    // A refresh in flight is still filling the shared collection, so it is left intact. Otherwise
    // it is emptied even for mainTraderOnly, so that query also starts without old rows.
    if (instrumentRefreshStatusNow() != "IN_FLIGHT") clearCollection();
    if (mainTraderOnly) return std::nullopt;

    auto& q = *queryTraderState;
    std::shared_ptr<pt::ITradingApi> api;
    bool exists = false;
    bool inUse = false;
    {
        // The copied shared pointer keeps the adapter alive after the unlock. exists is kept apart
        // from api to tell an adapter that is not ready from none at all.
        std::lock_guard<std::mutex> lock(q.queryTraderMutex);
        exists = q.adapter.api != nullptr;
        if (exists && q.queryTraderReady) api = q.adapter.api;
        inUse = q.queryTraderQueryInFlight;
    }
    const bool available = api && api->isLoggedIn();
    const bool claimable = available && !inUse;
    const auto claim = [&q, &api] {
        std::lock_guard<std::mutex> lock(q.queryTraderMutex);
        // The adapter may have been replaced, or taken by another query, since the snapshot above,
        // so both are checked again under the lock.
        if (q.adapter.api != api || q.queryTraderQueryInFlight) return false;
        q.queryTraderQueryInFlight = true;
        return true;
    };

    std::string state;
    {
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        // state keeps the status from before the change below, so the "PENDING" branch further
        // down also handles a refresh that has just become "IN_FLIGHT" or "FAILED". With two
        // callers at once, only the first sees "PENDING" and starts it; the second sees
        // "IN_FLIGHT" and is told the channel is busy.
        state = instrumentRefreshStatus;
        if (state == "PENDING" && !available) {
            instrumentRefreshStatus = "FAILED";
            instrumentRefreshError = "QUERY_TRADER_UNAVAILABLE";
            instrumentRefreshDeadlineAt.reset();
        } else if (state == "PENDING" && claimable) {
            instrumentRefreshStatus = "IN_FLIGHT";
            instrumentRefreshDeadlineAt =
                std::chrono::steady_clock::now() + instrumentRefreshRunLimit;
        }
    }
    if (state == "PENDING") {
        // The status is already "FAILED", so finishInstrumentRefresh would return early; the
        // snapshot and the release are therefore issued here.
        if (!available) {
            LOG_WARN("Instrument refresh failed: query TD unavailable");
            emitConnectionStatusSnapshot();
            postQueryTraderRelease();
            return kQueryTraderNotReady;
        }
        // The trader is usable but occupied: the refresh stays "PENDING" with its old deadline,
        // and a later query can still start it.
        if (!claimable) return kQueryFactChannelBusy;
        // The control thread reads the deadline before each wait: from the control thread
        // (the client's query) it does so once this task ends, from any other an empty task
        // ends its current wait.
        if (!isOnControlThread()) postControlTask([] {});
        claim();
        LOG_INFO("Routing full instrument query to query TD adapter");
        markRefreshForClient(true);
        const int result = sendRefreshQueryOnQueryTrader(api);
        // The finish frees the query slot and posts the release. The negative code then goes back
        // to the client, without a fallback to the main trader.
        if (result < 0) {
            markRefreshForClient(false);
            finishInstrumentRefresh(false, std::string());
        }
        return result;
    }
    if (state == "IN_FLIGHT") return kQueryFactChannelBusy;
    // A failed refresh blocks the query while its adapter still exists. Once that is gone,
    // claimable is false and the next line hands the query to the main trader.
    if (state == "FAILED" && exists) return kQueryTraderNotReady;

    // claim runs only when claimable holds, so it is not called with a null api.
    if (!claimable || !claim()) return std::nullopt;
    LOG_INFO("Routing full instrument query to query TD adapter");
    markRefreshForClient(true);
    const int result = sendRefreshQueryOnQueryTrader(api);
    if (result >= 0) return result;
    // Drops the client mark and any collected rows before the main trader's collection begins.
    clearCollection();
    {
        std::lock_guard<std::mutex> lock(q.queryTraderMutex);
        // A replacement adapter keeps its own flags. For the same adapter, clearing
        // queryTraderReady stops later queries from choosing it before the posted release runs.
        if (q.adapter.api == api) {
            q.queryTraderReady = false;
            q.queryTraderQueryInFlight = false;
        }
    }
    LOG_WARN("Query TD ReqQryInstrument failed, ret=" + std::to_string(result) +
             "; falling back to main TD");
    postQueryTraderRelease();
    return std::nullopt;
}
