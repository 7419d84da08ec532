// The broker queries: the pacing gate every query to the trader front passes, the fact
// channel rule, and the query operations with their request-id bookkeeping.
//
// Everything a row handler or a last-row hook matches on is recorded in the port's request-id
// callback, which runs on the calling thread before the request leaves: the broker may answer
// (last row included) before the port call returns. A refused request undoes what it recorded.

#include <string>
#include <utility>

#include "bootstrap/broker_query_state.h"
#include "common/broker_call.h"
#include "bootstrap/fact_channel_state.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "orders/order_activity_book.h"
#include "ports/trading/trading_api.h"

namespace pt = ports::trading;
namespace gt = gateway::types;

static_assert(gateway_detail::kBrokerCallThrew == GatewayService::kQueryBrokerCallThrew,
              "a throw inside the broker API has one code on every path");

// One query operation: its names, the fact rule it obeys and its steps around the gate.
struct GatewayService::PacedQuery {
    PacedQuery(const char* operationName, const char* requestName,
               FactChannelForm rule = FactChannelForm::None)
        : operation(operationName), gateName(requestName), factRule(rule) {}

    const char* operation;  // names the trader-not-ready line
    const char* gateName;   // the broker request, for the gate's log lines
    FactChannelForm factRule;
    StillWanted stillWanted;
    // After the trader check, before the gate; a non-zero result ends the operation with it.
    std::function<int()> prepare;
    // Inside the gate: the port call with its bookkeeping; returns the operation's result.
    std::function<int(pt::ITradingApi&)> send;
    // After the gate, with its result (also -12 and -14; -1 for a throw in the broker API).
    std::function<void(int)> finish;
};

struct GatewayService::FactQueryMark {
    FactQueryKind kind = FactQueryKind::Orders;
    std::uint64_t requestId = 0;
    bool idStored = false;
    std::uint64_t previousId = 0;
    bool bitCleared = false;
    bool bitWasSet = false;
};

namespace {

// 0 for an accepted request, else its error code, or `fallback` when it carried none (a
// refusal must never read as success).
int resultCode(const pt::RequestResult& result, int fallback) {
    if (result.success) return 0;
    return result.error.code != 0 ? result.error.code : fallback;
}

// Runs a port call whose request-id callback recorded bookkeeping; a refusal or a throw
// undoes it.
template <typename Call, typename Undo>
pt::RequestResult callUndoingOnRefusal(Call&& call, Undo&& undo) {
    pt::RequestResult result;
    try {
        result = call();
    } catch (...) {
        undo();
        throw;
    }
    if (!result.success) undo();
    return result;
}

void forwardRequestId(const GatewayService::RequestIdCallback& onRequestId, std::uint64_t id) {
    if (onRequestId) onRequestId(id);
}

}  // namespace

// ---- Pacing gate ---------------------------------------------------------------------------

bool GatewayService::takeOperationLease(std::optional<SessionOperationLease>& lease) {
    const std::uint64_t generation = sessionGeneration.load(std::memory_order_acquire);
    if (generation == 0) return true;  // before the first login nothing can be released
    lease = acquireSessionOperationLease(generation);
    return lease.has_value();
}

int GatewayService::sendThrottledCtpQuery(const char* name, const std::function<int()>& query) {
    // The lease comes first, so a release waits for every query already queued on the throttle.
    std::optional<SessionOperationLease> lease;
    if (!takeOperationLease(lease)) {
        LOG_WARN(std::string("CTP query rejected while session is ending: ") + name);
        return kQueryNoLease;
    }
    auto& state = *queryState;
    std::lock_guard<std::mutex> throttle(state.throttleMutex);
    const std::int64_t pacing = kQueryPacing.count();
    const std::int64_t now = state.clock.nowNs();
    if (state.lastQueryStartNs > 0 && now - state.lastQueryStartNs < pacing) {
        const std::int64_t wait = pacing - (now - state.lastQueryStartNs);
        LOG_DEBUG("CTP query throttle: waiting " + std::to_string(wait / 1000000) + "ms before " +
                  name);
        state.clock.sleepFor(std::chrono::nanoseconds(wait));
    }
    // Every start counts, also a skip, a refusal and a throw.
    state.lastQueryStartNs = state.clock.nowNs();
    const int result = query();
    LOG_DEBUG(std::string("CTP query sent: ") + name + ", ret=" + std::to_string(result));
    return result;
}

// ---- Fact channel rule ---------------------------------------------------------------------

bool GatewayService::isFactDispatcherThread() const {
    std::lock_guard<std::mutex> lock(factChannel->factMutex);
    return factChannel->factDispatchInProgress.load(std::memory_order_acquire) &&
           factChannel->factDispatcherThread == std::this_thread::get_id();
}

bool GatewayService::factChannelAdmits(FactChannelForm form) const {
    if (form == FactChannelForm::None) return true;
    bool owned = startupReconciliationPending.load(std::memory_order_acquire);
    if (form == FactChannelForm::Full) {
        // A failed or released reconstruction keeps the order channel until the next one
        // starts; the trade and position books stay readable for the client.
        owned = owned || factSequenceState.load(std::memory_order_acquire) ==
                             static_cast<int>(FactSequenceState::Failed);
    }
    return !owned || isFactDispatcherThread();
}

std::atomic<std::uint64_t>& GatewayService::factQueryIdSlot(FactQueryKind kind) {
    switch (kind) {
        case FactQueryKind::Trades:
            return startupTradesQueryId;
        case FactQueryKind::Positions:
            return startupPositionsQueryId;
        default:
            return startupOrdersQueryId;
    }
}

// The reconstruction's own query (sent by its dispatching thread) becomes the barrier's query
// of its kind; under submission recovery the kind's completion bit is cleared, before the
// send so that a completion that arrives early is not erased afterwards.
void GatewayService::markFactQuery(FactQueryKind kind, std::uint64_t requestId,
                                   FactQueryMark& mark) {
    mark.kind = kind;
    mark.requestId = requestId;
    if (isFactDispatcherThread()) {
        mark.previousId = factQueryIdSlot(kind).exchange(requestId);
        mark.idStored = true;
    }
    if (startupReconciliationFailed.load(std::memory_order_acquire)) {
        const int old = factChannel->completionMask.fetch_and(~static_cast<int>(kind));
        mark.bitCleared = true;
        mark.bitWasSet = (old & static_cast<int>(kind)) != 0;
    }
}

void GatewayService::undoFactQuery(const FactQueryMark& mark) {
    if (mark.idStored) {
        std::uint64_t expected = mark.requestId;
        factQueryIdSlot(mark.kind).compare_exchange_strong(expected, mark.previousId);
    }
    if (mark.bitCleared && mark.bitWasSet) {
        factChannel->completionMask.fetch_or(static_cast<int>(mark.kind));
    }
}

// ---- Common frame --------------------------------------------------------------------------

std::shared_ptr<pt::ITradingApi> GatewayService::readyTrader(const char* operation) const {
    auto trader = tradingApi();
    if (!trader || !trader->isLoggedIn()) {
        LOG_ERROR(std::string(operation) + " failed: Trader not ready");
        return nullptr;
    }
    return trader;
}

int GatewayService::runPacedQuery(const PacedQuery& query) {
    std::optional<SessionOperationLease> lease;
    if (!takeOperationLease(lease)) return kQueryNoLease;
    if (!factChannelAdmits(query.factRule)) return kQueryFactChannelBusy;
    // The shared pointer keeps the adapter alive even if the session is released meanwhile.
    const auto trader = readyTrader(query.operation);
    if (!trader) return kQueryTraderNotReady;
    if (query.prepare) {
        const int refused = query.prepare();
        if (refused != 0) return refused;
    }
    // A throw inside the broker API is a refused send (the send undid what it recorded).
    const int result = sendThrottledCtpQuery(query.gateName, [&query, &trader]() -> int {
        if (query.stillWanted && !query.stillWanted()) return kQuerySkipped;
        return gateway_detail::callBrokerForCode(query.gateName,
                                                 [&] { return query.send(*trader); });
    });
    if (query.finish) query.finish(result);
    return result;
}

// ---- Fact queries: orders, trades, positions -----------------------------------------------

int GatewayService::queryOrders(const gt::QueryOrdersRequest&) {
    PacedQuery query{"queryOrders", "ReqQryOrder", FactChannelForm::Full};
    query.send = [this](pt::ITradingApi& trader) {
        FactQueryMark fact;
        bool opened = false;
        std::uint64_t displaced = 0;
        const auto result = callUndoingOnRefusal(
            [&] {
                return trader.queryOrders(nullptr, [&](std::uint64_t id) {
                    markFactQuery(FactQueryKind::Orders, id, fact);
                    displaced = orderActivityBook().beginQuery(id);
                    opened = true;
                });
            },
            [&] {
                if (opened) orderActivityBook().cancelQuery(fact.requestId, displaced);
                undoFactQuery(fact);
            });
        return resultCode(result, kQueryTraderNotReady);
    };
    return runPacedQuery(query);
}

int GatewayService::queryTrades(const gt::QueryTradesRequest&) {
    PacedQuery query{"queryTrades", "ReqQryTrade", FactChannelForm::Books};
    query.send = [this](pt::ITradingApi& trader) {
        FactQueryMark fact;
        bool buffering = false;
        const auto result = callUndoingOnRefusal(
            [&] {
                return trader.queryTrades(nullptr, [&](std::uint64_t id) {
                    markFactQuery(FactQueryKind::Trades, id, fact);
                    beginBufferedQueryTrades(id);
                    buffering = true;
                });
            },
            [&] {
                if (buffering) cancelBufferedQueryTrades(fact.requestId);
                undoFactQuery(fact);
            });
        return resultCode(result, kQueryTraderNotReady);
    };
    return runPacedQuery(query);
}

int GatewayService::queryPositions(const gt::QueryPositionsRequest&) {
    PacedQuery query{"queryPositions", "ReqQryInvestorPosition", FactChannelForm::Books};
    bool stagingStarted = false;
    std::uint64_t armedId = 0;
    std::vector<std::string> waitingKeys;
    // While the barrier is closed or recovery is required, the query stages the position book
    // and only the fact dispatcher may start a second staging refresh. Every position query
    // arms the cut-off as it leaves.
    query.prepare = [this, &stagingStarted, &waitingKeys] {
        if (!startupReconciliationPending.load(std::memory_order_acquire) &&
            !startupReconciliationFailed.load(std::memory_order_acquire)) {
            waitingKeys = waitingQueryTradeKeys();
            return 0;
        }
        return beginPositionStagingForQuery(isFactDispatcherThread(), &stagingStarted);
    };
    query.send = [this, &armedId, &waitingKeys](pt::ITradingApi& trader) {
        FactQueryMark fact;
        bool refreshing = false;
        const auto result = callUndoingOnRefusal(
            [&] {
                return trader.queryPositions(nullptr, [&](std::uint64_t id) {
                    noteConditionalRecoveryPositionQuery(id);
                    notePositionStagingRequestId(id, waitingKeys);
                    armedId = id;
                    markFactQuery(FactQueryKind::Positions, id, fact);
                    beginLocalPositionBookRefresh(id);
                    beginPositionMarketDataRefresh();
                    attachCloseOrderPositionRefresh(id);
                    refreshing = true;
                });
            },
            [&] {
                // A close-order refresh riding on it goes back to its task, which retries;
                // cancelling the book refresh then finds nothing of it to settle.
                if (refreshing) detachCloseOrderPositionRefresh(fact.requestId);
                if (refreshing && cancelLocalPositionBookRefresh(fact.requestId)) {
                    cancelPositionMarketDataRefresh();
                }
                undoFactQuery(fact);
            });
        return resultCode(result, kQueryTraderNotReady);
    };
    query.finish = [this, &stagingStarted, &armedId](int result) {
        if (result != 0 && (stagingStarted || armedId != 0)) endPositionStagingForQuery(armedId);
    };
    return runPacedQuery(query);
}

// ---- Queries with their own request-id bookkeeping ------------------------------------------

int GatewayService::queryPositionDetails(std::uint64_t positionQueryGeneration,
                                         RequestIdCallback onRequestId, StillWanted stillWanted) {
    PacedQuery query{"queryPositionDetails", "ReqQryInvestorPositionDetail"};
    query.stillWanted = std::move(stillWanted);
    query.send = [this, positionQueryGeneration, &onRequestId](pt::ITradingApi& trader) {
        std::uint64_t requestId = 0;
        bool refreshing = false;
        const auto result = callUndoingOnRefusal(
            [&] {
                return trader.queryPositionDetails([&](std::uint64_t id) {
                    requestId = id;
                    resetPositionBookForDetailRefresh(id, positionQueryGeneration);
                    refreshing = true;
                    forwardRequestId(onRequestId, id);
                });
            },
            [&] {
                // A refresh this one displaced stays lost; the next refresh repairs the book.
                if (refreshing) cancelLocalPositionBookRefresh(requestId);
            });
        return resultCode(result, kQueryTraderNotReady);
    };
    return runPacedQuery(query);
}

int GatewayService::queryExecOrders(const gt::QueryExecOrdersRequest& request,
                                    RequestIdCallback onRequestId, StillWanted stillWanted) {
    PacedQuery query{"queryExecOrders", "ReqQryExecOrder"};
    query.stillWanted = std::move(stillWanted);
    query.send = [this, &request, &onRequestId](pt::ITradingApi& trader) {
        auto& state = *queryState;
        std::uint64_t requestId = 0;
        std::uint64_t previous = 0;
        bool pending = false;
        const auto result = callUndoingOnRefusal(
            [&] {
                return trader.queryExecOrders(
                    request.instrument_id, request.exchange_id, request.exec_order_sys_id,
                    [&](std::uint64_t id) {
                        {
                            std::lock_guard<std::mutex> lock(state.execOrderQueryMutex);
                            previous = state.pendingExecOrderQueryId;
                            state.pendingExecOrderQueryId = requestId = id;
                            const bool full = request.instrument_id.empty() &&
                                              request.exchange_id.empty() &&
                                              request.exec_order_sys_id.empty();
                            state.fullExecOrderQueryId = full ? id : 0;
                        }
                        pending = true;
                        forwardRequestId(onRequestId, id);
                    });
            },
            [&] {
                if (!pending) return;
                // The query this one replaced is still answered: it becomes pending again.
                std::lock_guard<std::mutex> lock(state.execOrderQueryMutex);
                if (state.pendingExecOrderQueryId == requestId) {
                    state.pendingExecOrderQueryId = previous;
                }
            });
        return resultCode(result, kQueryTraderNotReady);
    };
    return runPacedQuery(query);
}

int GatewayService::queryAccountDetail(const std::string& requester) {
    PacedQuery query{"queryAccountDetail", "ReqQryTradingAccount"};
    query.send = [this, &requester](pt::ITradingApi& trader) {
        auto& state = *queryState;
        std::uint64_t requestId = 0;
        const auto result = callUndoingOnRefusal(
            [&] {
                return trader.queryAccount(nullptr, [&](std::uint64_t id) {
                    requestId = id;
                    std::lock_guard<std::mutex> lock(state.accountDetailMutex);
                    state.accountDetailRequesters[id] = requester;
                });
            },
            [&] {
                if (requestId == 0) return;
                std::lock_guard<std::mutex> lock(state.accountDetailMutex);
                state.accountDetailRequesters.erase(requestId);
            });
        return resultCode(result, kQueryAccountDetailRefused);
    };
    return runPacedQuery(query);
}

// ---- Queries whose caller keeps the request id ---------------------------------------------

int GatewayService::queryAccount(const gt::QueryAccountRequest&, RequestIdCallback onRequestId,
                                 StillWanted stillWanted) {
    PacedQuery query{"queryAccount", "ReqQryTradingAccount"};
    query.stillWanted = std::move(stillWanted);
    query.send = [&onRequestId](pt::ITradingApi& trader) {
        return resultCode(trader.queryAccount(nullptr, onRequestId), kQueryTraderNotReady);
    };
    return runPacedQuery(query);
}

int GatewayService::queryInvestorInfo(RequestIdCallback onRequestId, StillWanted stillWanted) {
    PacedQuery query{"queryInvestorInfo", "ReqQryInvestor"};
    query.stillWanted = std::move(stillWanted);
    query.send = [&onRequestId](pt::ITradingApi& trader) {
        return resultCode(trader.queryInvestorInfo(onRequestId), kQueryTraderNotReady);
    };
    return runPacedQuery(query);
}

int GatewayService::queryExchange(const std::string& exchangeId, RequestIdCallback onRequestId,
                                  StillWanted stillWanted) {
    PacedQuery query{"queryExchange", "ReqQryExchange", FactChannelForm::Narrow};
    query.stillWanted = std::move(stillWanted);
    query.send = [&exchangeId, &onRequestId](pt::ITradingApi& trader) {
        return resultCode(trader.queryExchange(exchangeId, onRequestId), kQueryTraderNotReady);
    };
    return runPacedQuery(query);
}

int GatewayService::queryProduct(const std::string& productId, const std::string& exchangeId,
                                 RequestIdCallback onRequestId, StillWanted stillWanted) {
    PacedQuery query{"queryProduct", "ReqQryProduct", FactChannelForm::Narrow};
    query.stillWanted = std::move(stillWanted);
    query.send = [&productId, &exchangeId, &onRequestId](pt::ITradingApi& trader) {
        return resultCode(trader.queryProduct(productId, exchangeId, onRequestId),
                          kQueryTraderNotReady);
    };
    return runPacedQuery(query);
}

int GatewayService::queryBrokerTradingParams(RequestIdCallback onRequestId,
                                             StillWanted stillWanted) {
    PacedQuery query{"queryBrokerTradingParams", "ReqQryBrokerTradingParams"};
    query.stillWanted = std::move(stillWanted);
    query.send = [&onRequestId](pt::ITradingApi& trader) {
        return resultCode(trader.queryBrokerTradingParams(onRequestId), kQueryTraderNotReady);
    };
    return runPacedQuery(query);
}

// ---- Instruments ---------------------------------------------------------------------------

int GatewayService::queryInstrument(const std::string& instrumentId, RequestIdCallback onRequestId,
                                    StillWanted stillWanted, bool mainTraderOnly) {
    return sendInstrumentQuery(instrumentId, std::move(onRequestId), std::move(stillWanted),
                               mainTraderOnly, false);
}

int GatewayService::queryInstrumentForClient(const std::string& instrumentId) {
    return sendInstrumentQuery(instrumentId, nullptr, nullptr, false, true);
}

int GatewayService::sendInstrumentQuery(const std::string& instrumentId,
                                        RequestIdCallback onRequestId, StillWanted stillWanted,
                                        bool mainTraderOnly, bool forClient) {
    const bool full = instrumentId.empty();
    PacedQuery query{"queryInstrument", "ReqQryInstrument"};
    query.stillWanted = std::move(stillWanted);
    const auto acceptedResult = [&onRequestId](const pt::RequestResult& result) {
        return onRequestId ? 0 : static_cast<int>(result.request_id);
    };
    if (!full) {
        query.send = [&instrumentId, &acceptedResult](pt::ITradingApi& trader) {
            const auto result = trader.queryInstrument(instrumentId, nullptr);
            return result.success ? acceptedResult(result)
                                  : resultCode(result, kQueryTraderNotReady);
        };
        return runPacedQuery(query);
    }

    auto& state = *queryState;
    // A new catalog collection starts, unless the query trader's refresh is collecting; the
    // query may end on the query trader (mainTraderOnly keeps it on the main trader).
    query.prepare = [this, mainTraderOnly, forClient] {
        const std::optional<int> routed = routeFullInstrumentQuery(mainTraderOnly, forClient);
        return routed ? *routed : 0;
    };
    query.send = [&state, &onRequestId, &acceptedResult, forClient](pt::ITradingApi& trader) {
        std::int32_t requestId = 0;
        const auto result = callUndoingOnRefusal(
            [&] {
                return trader.queryInstruments(nullptr, [&](std::uint64_t id) {
                    {
                        std::lock_guard<std::mutex> lock(state.instrumentCollectionMutex);
                        state.catalogRequestId = requestId = static_cast<std::int32_t>(id);
                        state.catalogForClient = forClient;
                    }
                    forwardRequestId(onRequestId, id);
                });
            },
            [&] {
                std::lock_guard<std::mutex> lock(state.instrumentCollectionMutex);
                if (requestId != 0 && state.catalogRequestId == requestId) {
                    state.catalogRequestId = 0;
                    state.catalogForClient = false;
                }
            });
        return result.success ? acceptedResult(result) : resultCode(result, kQueryTraderNotReady);
    };
    query.finish = [](int result) {
        if (result >= 0) {
            LOG_INFO("Main TD full ReqQryInstrument sent for cache persistence: ctp_ret=" +
                     std::to_string(result));
        }
    };
    return runPacedQuery(query);
}
