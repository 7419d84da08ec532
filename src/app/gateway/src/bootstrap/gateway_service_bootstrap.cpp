// The session bootstrap: after the main trader logs in, a fixed chain of steps brings the
// gateway's picture of the account up to date before any order may go out: the facts (orders,
// trades, positions), the reference queries, the trading supplement, the instrument gate and
// the settlement steps (gateway_service_bootstrap_settlement.cpp), each one query or one
// control task, strictly one after another.
//
// A step is addressed by (step, generation, epoch). bootstrapMutex guards only the context: no
// query, task post, snapshot publication or call into another part happens under it; each
// operation reads generation and epoch under it and acts after leaving it. Reports that do not
// match the running step are dropped silently.

#include "bootstrap/broker_query_state.h"
#include "bootstrap/fact_channel_state.h"
#include "orders/conditional_order_state.h"
#include "orders/exec_order_state.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "ports/trading/trading_api.h"

namespace gt = gateway::types;
using Phase = GatewayService::BootstrapPhase;

namespace {

// The code of a step whose query the broker refused, or answered with an error.
struct StepCode {
    // Compared by content with bootstrapStep, so the spelling has to match the one used in the
    // chain and in dispatchBootstrapQuery.
    const char* step;
    const char* requestName;  // the broker error's label
    // Ends up in bootstrapError, and from there in the bootstrap_error of the snapshot that
    // reports the failure.
    const char* code;
};

// Searched two ways: by step when a query could not be sent or timed out, and by request name when
// the broker answers with an error. Both columns therefore have to stay unique. Having a row also
// puts a step under the step deadline, except settlement.awaiting_user. query.position_combine has
// no row, so neither a timeout nor an error answer fails the bootstrap at that step.
constexpr StepCode kStepCodes[] = {
    {"query.exchange", "QryExchange", "QRY_EXCHANGE_FAILED"},
    {"query.product", "QryProduct", "QRY_PRODUCT_FAILED"},
    {"query.investor", "QueryInvestor", "QRY_INVESTOR_FAILED"},
    {"query.broker_trading_params", "QryBrokerTradingParams", "QRY_BROKER_TRADING_PARAMS_FAILED"},
    {"query.account", "QryTradingAccount", "QRY_ACCOUNT_FAILED"},
    {"query.positions_detail", "QryInvestorPositionDetail", "QRY_POSITION_DETAIL_FAILED"},
    {"query.exec_orders", "QryExecOrder", "QRY_EXEC_ORDER_FAILED"},
    {"query.instrument", "QryInstrument", "QRY_INSTRUMENT_FAILED"},
    {"settlement.query_confirm", "QrySettlementInfoConfirm", "QRY_SETTLEMENT_CONFIRM_FAILED"},
    {"settlement.awaiting_user", "SettlementInfoConfirm", "SETTLEMENT_CONFIRM_FAILED"},
    {"settlement.query_info", "QrySettlementInfo", "QRY_SETTLEMENT_INFO_FAILED"},
};

// The result points into the static table, so it stays valid when a posted control task carries it
// to another thread. It is null for a step without a query code, such as fact.ready or
// query_trader.prepare.
const StepCode* stepCodeFor(const std::string& step) {
    for (const auto& row : kStepCodes) {
        if (step == row.step) return &row;
    }
    return nullptr;
}

// True once the fact query `id` (0: none waiting) has waited the step deadline; the timer
// watches one at a time.
bool factQueryOverdue(gateway_detail::FactChannelState& f, std::uint64_t id,
                      std::chrono::steady_clock::time_point now, std::chrono::seconds deadline) {
    // A new id, or none, restarts the watch, so time spent waiting for one query is never charged
    // to the next. Were the deadline 10 s, an id first seen at 100 s would be overdue at 110 s,
    // and at 120 s again if it were still waiting.
    if (id == 0 || id != f.watchedFactQueryId) {
        f.watchedFactQueryId = id;
        f.watchedFactQuerySince = now;
        return false;
    }
    if (now - f.watchedFactQuerySince < deadline) return false;
    f.watchedFactQuerySince = now;  // not again before the control thread has ended it
    return true;
}

// The step that follows a last row; nullptr for steps that advance elsewhere.
const char* nextStepAfterLastRow(const std::string& step) {
    // Steps missing from the left column do not advance on a last row. settlement.query_confirm is
    // one: its last row gives nullptr here, and onBootstrapQueryLast then leaves the context as it
    // is.
    static const char* const kChain[][2] = {
        {"query.exchange", "query.product"},
        {"query.product", "query.investor"},
        {"query.investor", "query.broker_trading_params"},
        {"query.broker_trading_params", "query.account"},
        {"query.account", "query.positions_detail"},
        {"query.positions_detail", "query.position_combine"},
        {"query.position_combine", "query.exec_orders"},
        {"query.exec_orders", "query_trader.prepare"},
        {"query.instrument", "settlement.query_confirm"},
        {"settlement.query_info", "settlement.awaiting_user"},
    };
    for (const auto& link : kChain) {
        if (step == link[0]) return link[1];
    }
    return nullptr;
}

// Keeps the phase a pure function of the step when the chain advances: going from query.account to
// query.positions_detail moves the phase from Metadata to TradingSupplement. A new step has to be
// added here too if it belongs to another phase than Metadata.
Phase phaseOfStep(const std::string& step) {
    if (step == "query.orders" || step == "fact.ready") return Phase::FactReconciliation;
    if (step == "query.positions_detail" || step == "query.position_combine" ||
        step == "query.exec_orders") {
        return Phase::TradingSupplement;
    }
    if (step == "query_trader.prepare" || step == "query.instrument") return Phase::InstrumentGate;
    if (step == "settlement.query_confirm" || step == "settlement.query_info" ||
        step == "bootstrap.complete") {
        return Phase::Settlement;
    }
    if (step == "settlement.awaiting_user") return Phase::SettlementAwaitingUser;
    // The exchange, product, investor, trading parameter and account queries end here, as does any
    // step name not listed above.
    return Phase::Metadata;
}

}  // namespace

// ---- Snapshots -------------------------------------------------------------------------------

GatewayService::BootstrapSnapshotPtr GatewayService::buildBootstrapSnapshotLocked(
    const char* reason) {
    // The caller holds bootstrapMutex, so the fields copied below belong to one moment of the
    // context. connection_status keeps its defaults until publishBootstrapSnapshot fills it
    // outside the lock.
    auto snapshot = std::make_shared<gt::BootstrapSnapshot>();
    // fetch_add returns the old value, so with the counter at 4 this snapshot carries 5. The
    // number is drawn under the context lock and thus follows the order of the states, even if two
    // threads publish their snapshots the other way round.
    snapshot->bootstrap_revision = bootstrapRevision.fetch_add(1) + 1;
    snapshot->session_generation = bootstrapSessionGeneration;
    snapshot->bootstrap_status = bootstrapStatus;
    snapshot->bootstrap_phase = bootstrapPhaseText(bootstrapPhase);
    snapshot->bootstrap_step = bootstrapStep;
    snapshot->bootstrap_error = bootstrapError;
    snapshot->reason = reason;
    snapshot->query_trader_prepared = queryTraderPrepared;
    snapshot->instrument_refresh_status = instrumentRefreshStatus;
    snapshot->instrument_refresh_error = instrumentRefreshError;
    // A prepared query trader means the instrument query was not part of this chain, so completion
    // alone is not enough to report the instruments as loaded.
    snapshot->instrument_loaded_in_bootstrap = bootstrapStatus == "COMPLETE" && !queryTraderPrepared;
    return snapshot;
}

// Builds under the lock and publishes after it. Between the two the context may move on; the
// snapshot still shows the state it was built from.
void GatewayService::emitBootstrapSnapshot(const char* reason) {
    BootstrapSnapshotPtr snapshot;
    {
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        snapshot = buildBootstrapSnapshotLocked(reason);
    }
    publishBootstrapSnapshot(std::move(snapshot));
}

// Takes the snapshot over and completes it. A null one is ignored, so the result of
// noteBootstrapFactReady can be passed on unchecked.
void GatewayService::publishBootstrapSnapshot(BootstrapSnapshotPtr snapshot) {
    if (!snapshot) return;
    auto& status = snapshot->connection_status;
    // Has to run before the assignments below, which overwrite the bootstrap fields of the status
    // it has just filled.
    fillConnectionStatus(status);
    // The snapshot's own view wins over a context that may have moved on since.
    status.bootstrap_status = snapshot->bootstrap_status;
    status.bootstrap_revision = snapshot->bootstrap_revision;
    status.bootstrap_phase = snapshot->bootstrap_phase;
    status.bootstrap_step = snapshot->bootstrap_step;
    status.bootstrap_error = snapshot->bootstrap_error;
    status.query_trader_prepared = snapshot->query_trader_prepared;
    status.instrument_loaded_in_bootstrap = snapshot->instrument_loaded_in_bootstrap;
    status.instrument_refresh_status = snapshot->instrument_refresh_status;
    status.instrument_refresh_error = snapshot->instrument_refresh_error;
    // Read before the call because the order in which arguments are evaluated is not fixed: the
    // pointer could already be moved from when session_generation is read.
    const std::uint64_t generation = snapshot->session_generation;
    pushScopedEvent(Event::Type::BootstrapSnapshot, std::move(snapshot), generation);
}

// ---- Begin and the fact step ---------------------------------------------------------------

void GatewayService::beginSessionBootstrap() {
    {
        std::lock_guard<std::mutex> lock(siteMutex);
        // Refuses before anything is touched: the context, the epoch and the last published state
        // stay as they were, and no snapshot goes out.
        if (activeConfig.durable_submission_recovery_enabled) {
            LOG_ERROR(
                "Session bootstrap refused: this build only supports "
                "durable_submission_recovery_enabled=false");
            return;
        }
    }
    const std::uint64_t generation = currentSessionGen();
    {
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        // A second start is a no-op while a run is active or the fact reconstruction is still
        // pending. Checking and starting under one lock lets just one of two concurrent callers
        // through.
        if (bootstrapRunning.load() || startupReconciliationPending.load()) return;
        // Tells apart two runs within the same session. If run 3 fails and the bootstrap starts
        // again under the same generation, the new run is 4, and callbacks still carrying 3 no
        // longer match.
        ++bootstrapEpoch;
        bootstrapSessionGeneration = generation;
        bootstrapPhase = static_cast<int>(Phase::FactReconciliation);
        bootstrapStatus = "RUNNING";
        bootstrapStep = "query.orders";
        bootstrapError.clear();
        // Zero means that no query of the current step has an id yet. onBootstrapQueryLast refuses
        // id 0, so a last row cannot advance the step before its own query is registered.
        bootstrapPreparedRequestId = 0;
        instrumentRefreshStatus = "NOT_REQUIRED";
        instrumentRefreshError.clear();
        instrumentRefreshDeadlineAt.reset();
        bootstrapRunning.store(true);
    }
    {
        // Taken after bootstrapMutex has been given back, not inside it. A position snapshot from
        // before this start must not count as ready for the conditional-order recovery.
        std::lock_guard<std::mutex> lock(conditionalRecoveryMutex);
        conditionalRecoverySnapshotReady = false;
        conditionalRecoverySnapshotGeneration = 0;
        conditionalRecoverySnapshotId = 0;
    }
    LOG_INFO("Session bootstrap started: session_gen=" + std::to_string(generation));
    // Sent before the fact queries start, so that the client sees the query.orders step ahead of
    // what the queries bring. The chain then rests until noteBootstrapFactReady and
    // continueSessionBootstrapAfterFact take it on.
    emitBootstrapSnapshot("progress");
    beginSubmissionRecoveryQueries("STARTUP_FACT_RECONSTRUCTION", false);
}

void GatewayService::markConditionalRecoveryPositionSnapshotReady(std::uint64_t generation,
                                                                  std::uint64_t snapshotId) {
    // Id 0 stands for no snapshot, and one from an earlier session must not mark this session as
    // ready.
    if (snapshotId == 0 || !isCurrentSession(generation)) return;
    auto& c = *conditionalOrders;
    std::lock_guard<std::mutex> lock(conditionalRecoveryMutex);
    conditionalRecoverySnapshotReady = true;
    conditionalRecoverySnapshotGeneration = generation;
    conditionalRecoverySnapshotId = snapshotId;
    // Trusted for the conditional-order recovery only when its query left after the latest
    // suspension.
    const auto stamp = c.positionQueryEpochs.find(snapshotId);
    // Without a recorded epoch for this query the snapshot gets 0 and does not inherit the stamp
    // of an earlier one.
    c.snapshotEpoch = stamp != c.positionQueryEpochs.end() ? stamp->second : 0;
}

// Marks the facts as done and hands the snapshot back unpublished, so the caller can publish it
// after its own locks are gone. Returns null when the run has ended, failed or belongs to another
// session. It does not start the next step; continueSessionBootstrapAfterFact does.
GatewayService::BootstrapSnapshotPtr GatewayService::noteBootstrapFactReady(
    std::uint64_t generation) {
    std::lock_guard<std::mutex> lock(bootstrapMutex);
    if (!bootstrapRunning.load() || generation != bootstrapSessionGeneration ||
        !isCurrentSession(generation) || bootstrapPhase == static_cast<int>(Phase::Failed)) {
        return nullptr;
    }
    bootstrapPhase = static_cast<int>(Phase::FactReconciliation);
    bootstrapStatus = "RUNNING";
    bootstrapStep = "fact.ready";
    bootstrapError.clear();
    return buildBootstrapSnapshotLocked("progress");
}

// Goes on only from fact.ready. A second call finds query.exchange as the step and returns, so the
// reference queries are not started twice.
void GatewayService::continueSessionBootstrapAfterFact(std::uint64_t generation) {
    std::uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        if (!bootstrapRunning.load() || generation != bootstrapSessionGeneration ||
            !isCurrentSession(generation) || bootstrapStep != "fact.ready" ||
            bootstrapPhase == static_cast<int>(Phase::Failed)) {
            return;
        }
        bootstrapPhase = static_cast<int>(Phase::Metadata);
        bootstrapStep = "query.exchange";
        bootstrapPreparedRequestId = 0;
        // Copied under the same lock that set the step, so the dispatch below addresses exactly
        // this step of this run.
        epoch = bootstrapEpoch;
    }
    emitBootstrapSnapshot("progress");
    dispatchBootstrapQuery("query.exchange", generation, epoch);
}

// ---- Step addressing and dispatch ----------------------------------------------------------

bool GatewayService::bootstrapDispatchCurrentLocked(const std::string& step,
                                                    std::uint64_t generation,
                                                    std::uint64_t epoch) const {
    // The caller holds bootstrapMutex, which is not recursive. Step, generation and epoch all have
    // to match: the step alone would accept a callback from an earlier run that stood at the same
    // step.
    return bootstrapRunning.load() && bootstrapStep == step &&
           bootstrapSessionGeneration == generation && bootstrapEpoch == epoch &&
           isCurrentSession(generation);
}

// The answer can be outdated as soon as the lock is released. It saves needless queries; the
// operations that change the context check again under their own lock.
bool GatewayService::bootstrapDispatchCurrent(const std::string& step, std::uint64_t generation,
                                              std::uint64_t epoch) const {
    std::lock_guard<std::mutex> lock(bootstrapMutex);
    return bootstrapDispatchCurrentLocked(step, generation, epoch);
}

// Registers the id that the last row, or the error answer, has to carry to be counted for this
// step. False means the id is zero or the step is no longer the running one, and then nothing is
// recorded.
bool GatewayService::noteBootstrapQueryPrepared(const std::string& step, std::uint64_t generation,
                                                std::uint64_t epoch, std::uint64_t requestId) {
    if (requestId == 0) return false;
    std::lock_guard<std::mutex> lock(bootstrapMutex);
    if (!bootstrapDispatchCurrentLocked(step, generation, epoch)) return false;
    bootstrapPreparedRequestId = requestId;
    return true;
}

void GatewayService::dispatchBootstrapQuery(const std::string& step, std::uint64_t generation,
                                            std::uint64_t epoch) {
    // Another thread may have failed or reset the run since the caller left the lock; in that case
    // nothing is sent.
    if (!bootstrapDispatchCurrent(step, generation, epoch)) return;
    if (step == "query.position_combine") {
        dispatchBootstrapPositionCombine(generation, epoch);
        return;
    }
    // Captures the step by value, since the callback may run after the caller's string is gone.
    const RequestIdCallback onRequestId = [this, step, generation, epoch](std::uint64_t id) {
        if (!noteBootstrapQueryPrepared(step, generation, epoch, id)) return;
        if (step != "query.instrument") return;
        // The main trader's rows of this query are collected for the cache.
        std::lock_guard<std::mutex> lock(queryState->instrumentCollectionMutex);
        // noteBootstrapQueryPrepared has already released bootstrapMutex here, so the collection
        // mutex is not nested inside it.
        queryState->catalogRequestId = static_cast<std::int32_t>(id);
    };
    // Lets the query operation ask again later, for instance after waiting at the pacing gate. A
    // reset changes the epoch and a failure clears the running flag, so both turn the answer to
    // false.
    const StillWanted stillWanted = [this, step, generation, epoch] {
        return bootstrapDispatchCurrent(step, generation, epoch);
    };

    int result = kQueryTraderNotReady;
    try {
        if (step == "query.exchange") {
            result = queryExchange("", onRequestId, stillWanted);
        } else if (step == "query.product") {
            result = queryProduct("", "", onRequestId, stillWanted);
        } else if (step == "query.investor") {
            result = queryInvestorInfo(onRequestId, stillWanted);
        } else if (step == "query.broker_trading_params") {
            result = queryBrokerTradingParams(onRequestId, stillWanted);
        } else if (step == "query.account") {
            result = queryAccount(gt::QueryAccountRequest{}, onRequestId, stillWanted);
        } else if (step == "query.positions_detail") {
            // Uses the same source for the position generation as the combination step that
            // follows, which ties the two queries to one position refresh.
            result = queryPositionDetails(combineQueryGenerationForBootstrap(), onRequestId,
                                          stillWanted);
        } else if (step == "query.exec_orders") {
            result = queryExecOrders(gt::QueryExecOrdersRequest{}, onRequestId, stillWanted);
        } else if (step == "query.instrument") {
            result = queryInstrument("", onRequestId, stillWanted, true);
        } else if (step == "settlement.query_confirm") {
            result = querySettlementInfoConfirm(onRequestId, stillWanted);
        } else if (step == "settlement.query_info") {
            result = querySettlementInfoInternal(true, "", nullptr, onRequestId, stillWanted);
        } else {
            // Steps without a query, such as query_trader.prepare, send nothing here and do not
            // fail the run.
            return;
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Bootstrap query " + step + " threw: " + e.what());
        // An exception counts as a query that was not sent. Without this the step would sit idle
        // until the deadline.
        result = kQueryTraderNotReady;
    } catch (...) {
        result = kQueryTraderNotReady;
    }
    // On 0 the answer drives the chain from here. A skipped query means the step was no longer
    // wanted, so there is nothing left to fail.
    if (result == 0 || result == kQuerySkipped) return;
    LOG_WARN("Bootstrap query " + step + " was not sent, code=" + std::to_string(result));
    const StepCode* code = stepCodeFor(step);
    // Each query step dispatched above has a row in kStepCodes; the fallback text covers a step
    // added without one.
    failBootstrap(code ? code->code : "BOOTSTRAP_COMMIT_FAILED", generation, epoch);
}

// ---- Advancing ---------------------------------------------------------------------------

void GatewayService::onBootstrapQueryLast(const std::string& step, std::uint64_t requestId) {
    // Drives the chain: a matching last row ends the running step, sets the next one and starts
    // it. Id 0 is refused up front because it would equal the prepared id of a step whose query is
    // not registered yet.
    if (requestId == 0) return;
    const char* next = nextStepAfterLastRow(step);
    if (next == nullptr) return;
    std::uint64_t generation = 0;
    std::uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        // The id has to match as well as the step. With 41 prepared, a last row of query 40 for
        // the same step is dropped and the chain keeps waiting for 41.
        if (!bootstrapRunning.load() || !isCurrentSession(bootstrapSessionGeneration) ||
            bootstrapPhase == static_cast<int>(Phase::Failed) || bootstrapStep != step ||
            requestId != bootstrapPreparedRequestId) {
            return;
        }
        // Step, phase and id change together in the critical section that made the check. A
        // repeated last row then finds another step and returns, so the next query goes out once.
        bootstrapStep = next;
        bootstrapPhase = static_cast<int>(phaseOfStep(bootstrapStep));
        bootstrapPreparedRequestId = 0;
        generation = bootstrapSessionGeneration;
        epoch = bootstrapEpoch;
    }
    emitBootstrapSnapshot("progress");
    const std::string nextStep = next;
    if (nextStep == "query_trader.prepare") {
        // Preparing the query trader is a control task, not a paced query. If the task cannot be
        // posted nobody would ever finish this step, and as it has no deadline either, the run
        // fails at once.
        if (!postControlTask([this, generation, epoch] {
                dispatchBootstrapPrepare(generation, epoch);
            })) {
            failBootstrap("QUERY_TRADER_PREPARE_FAILED", generation, epoch);
        }
        return;
    }
    // There is nothing to send: the chain rests here until the client confirms the settlement.
    if (nextStep == "settlement.awaiting_user") return;
    dispatchBootstrapQuery(nextStep, generation, epoch);
}

// The combination step never fails the bootstrap: without a combination query to send it is
// skipped, and a refused one is logged and passed.
void GatewayService::dispatchBootstrapPositionCombine(std::uint64_t generation,
                                                      std::uint64_t epoch) {
    const std::uint64_t positionGeneration = combineQueryGenerationForBootstrap();
    // Passing 0 works because entering this step set the prepared id to 0, so the check in the
    // continuation matches.
    if (positionGeneration == 0) {
        continueBootstrapAfterPositionCombine(0);
        return;
    }
    const std::string step = "query.position_combine";
    // Stays 0 if the request is refused before it gets an id. The prepared id is then 0 too, so
    // the continuation matches whether or not an id was handed out.
    std::uint64_t requestId = 0;
    const int result = requestPositionCombine(
        positionGeneration, true,
        [this, step, generation, epoch](std::uint64_t id) {
            noteBootstrapQueryPrepared(step, generation, epoch, id);
        },
        [this, step, generation, epoch] { return bootstrapDispatchCurrent(step, generation, epoch); },
        &requestId);
    if (result == 0 || result == kQuerySkipped) return;
    LOG_WARN("Bootstrap position combine query was not sent, code=" + std::to_string(result) +
             "; continuing without combination positions");
    continueBootstrapAfterPositionCombine(requestId);
}

// The counterpart of onBootstrapQueryLast for this one step. It accepts id 0, which stands for a
// combination query that was skipped or refused, and otherwise applies the same checks.
void GatewayService::continueBootstrapAfterPositionCombine(std::uint64_t requestId) {
    std::uint64_t generation = 0;
    std::uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        if (!bootstrapRunning.load() || !isCurrentSession(bootstrapSessionGeneration) ||
            bootstrapPhase == static_cast<int>(Phase::Failed) ||
            bootstrapStep != "query.position_combine" ||
            requestId != bootstrapPreparedRequestId) {
            return;
        }
        bootstrapStep = "query.exec_orders";
        bootstrapPhase = static_cast<int>(Phase::TradingSupplement);
        // The old id has to go before query.exec_orders is dispatched, or it would pass for the id
        // of the new step.
        bootstrapPreparedRequestId = 0;
        generation = bootstrapSessionGeneration;
        epoch = bootstrapEpoch;
    }
    emitBootstrapSnapshot("progress");
    dispatchBootstrapQuery("query.exec_orders", generation, epoch);
}

// ---- Failing -----------------------------------------------------------------------------

void GatewayService::failBootstrap(const std::string& code, std::uint64_t generation,
                                   std::uint64_t epoch) {
    // Ends the run once: checking and clearing the running flag share one lock, so of two reports
    // for the same run the second returns without effect. The clean-up follows outside the lock,
    // and the snapshot goes out last.
    BootstrapSnapshotPtr snapshot;
    {
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        if (!bootstrapRunning.load() || bootstrapSessionGeneration != generation ||
            bootstrapEpoch != epoch || !isCurrentSession(generation)) {
            return;
        }
        // From here on late last rows, request ids and further failures of this run are turned
        // away. bootstrapStep is kept, so the snapshot still names the step at which the run
        // stopped.
        bootstrapRunning.store(false);
        bootstrapPhase = static_cast<int>(Phase::Failed);
        bootstrapStatus = "FAILED";
        bootstrapError = code;
        bootstrapPreparedRequestId = 0;
        snapshot = buildBootstrapSnapshotLocked("failed");
        snapshot->instrument_loaded_in_bootstrap = false;
    }
    LOG_WARN("Session bootstrap failed: code=" + code + ", step=" + snapshot->bootstrap_step);
    // No order or exercise-order answer of this login is waited for now (a loading that failed
    // before or at its order query has none coming): later returns go out as they come.
    releaseKeptOrderReturns();
    releaseKeptExecOrderReturns();
    scheduleTdReconnectRecoveryRetry();
    // Reads the flag from the snapshot, since bootstrapMutex is no longer held and the live value
    // may have changed.
    if (snapshot->query_trader_prepared) postQueryTraderRelease();
    {
        std::lock_guard<std::mutex> lock(conditionalRecoveryMutex);
        conditionalRecoverySnapshotReady = false;
        conditionalRecoverySnapshotGeneration = 0;
        conditionalRecoverySnapshotId = 0;
    }
    // Moves the pointer away, so whatever reads the snapshot has to come before this line.
    publishBootstrapSnapshot(std::move(snapshot));
}

// Takes an error answer by its request label and finds the step it belongs to. A label without a
// row, such as that of the combination query, does not fail the bootstrap here.
void GatewayService::failBootstrapQueryOnError(const std::string& requestName,
                                               std::uint64_t requestId) {
    if (requestId == 0) return;
    // A failed instrument query also ends a pending or running instrument refresh.
    if (requestName == "QryInstrument") finishInstrumentRefresh(false, std::string());
    const StepCode* row = nullptr;
    for (const auto& candidate : kStepCodes) {
        if (requestName == candidate.requestName) row = &candidate;
    }
    if (row == nullptr) return;
    std::uint64_t generation = 0;
    std::uint64_t epoch = 0;
    bool matches = false;
    {
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        // Only compares; the failing happens after the lock is released. If the context changes in
        // between, failBootstrap sees the old generation or epoch and returns.
        matches = bootstrapRunning.load() && bootstrapStep == row->step &&
                  requestId == bootstrapPreparedRequestId;
        generation = bootstrapSessionGeneration;
        epoch = bootstrapEpoch;
    }
    if (matches) failBootstrap(row->code, generation, epoch);
}

// ---- Step deadline ---------------------------------------------------------------------------

// A query step whose answer never comes (dropped, lost) would hold the session short of orders
// for good: at the deadline it fails as a refused answer does. The wait for the client's
// settlement confirmation has no deadline. A late answer finds the step gone and is dropped.
void GatewayService::expireOverdueBootstrapStep() {
    // The steady clock keeps a change of the system time from expiring a step early or holding it
    // too long.
    const auto now = std::chrono::steady_clock::now();
    // The fact sequence's order and trade queries (its position query ends with the cut-off).
    const auto fact = static_cast<FactSequenceState>(factSequenceState.load());
    const bool orders = fact == FactSequenceState::OrdersQuery;
    std::uint64_t factId = 0;
    // Otherwise the id stays 0, which makes factQueryOverdue drop its watch.
    if (startupReconciliationPending.load() && (orders || fact == FactSequenceState::TradesQuery)) {
        factId = factQueryIdSlot(orders ? FactQueryKind::Orders : FactQueryKind::Trades).load();
    }
    if (factQueryOverdue(*factChannel, factId, now, kBootstrapStepDeadline)) {
        const char* label = orders ? "QryOrder" : "QryTrade";
        LOG_WARN(std::string("Fact query failed, no answer came: query=") + label +
                 ", generation=" + std::to_string(factId));
        // The label points to a string literal, so the task may keep the bare pointer. The
        // clean-up runs on the control thread, not on the timer.
        postControlTask([this, label, factId] { endUnansweredQuery(label, factId); });
    }
    std::string step;
    std::uint64_t generation = 0;
    std::uint64_t epoch = 0;
    std::uint64_t requestId = 0;
    {
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        const bool watched = bootstrapRunning.load() && stepCodeFor(bootstrapStep) != nullptr &&
                             bootstrapStep != "settlement.awaiting_user";
        // The time runs from the first pass that sees the step, not from the sending of its query,
        // so a step expires slightly later than the bare deadline. Comparing the epoch too gives a
        // restarted run that stands at the same step its full time.
        if (!watched || bootstrapWatchedStep != bootstrapStep ||
            bootstrapWatchedEpoch != bootstrapEpoch) {
            bootstrapWatchedStep = watched ? bootstrapStep : std::string();
            bootstrapWatchedEpoch = bootstrapEpoch;
            bootstrapWatchedSince = now;
            return;
        }
        if (now - bootstrapWatchedSince < kBootstrapStepDeadline) return;
        step = bootstrapStep;
        generation = bootstrapSessionGeneration;
        epoch = bootstrapEpoch;
        // Still 0 when the query has not been given an id, for example while it waits to be sent.
        // The step then fails without an outstanding query to clear.
        requestId = bootstrapPreparedRequestId;
        bootstrapWatchedSince = now;  // not again before the control thread has ended it
    }
    // Cannot be null: the step was copied under the lock that had just found a row for it.
    const StepCode* row = stepCodeFor(step);
    LOG_WARN(std::string("Session bootstrap step failed, no answer came: step=") + step +
             ", code=" + row->code + ", seconds=" + std::to_string(kBootstrapStepDeadline.count()));
    postControlTask([this, row, requestId, generation, epoch] {
        // The refusal's path: the step fails and what waits for the answer is cleared.
        if (requestId != 0) endUnansweredQuery(row->requestName, requestId);
        // If ending the query has already failed this step, the running flag is off and this call
        // does nothing. A reset before the task runs is caught in the same way through generation
        // and epoch.
        failBootstrap(row->code, generation, epoch);
    });
}

// ---- Resets -------------------------------------------------------------------------------

void GatewayService::clearBootstrapContext() {
    // Remembers whether a run was cut short, because that decides below whether a recovery retry
    // is scheduled.
    bool wasRunning = false;
    {
        // The one place both are held: taken so that neither order can deadlock.
        std::unique_lock<std::mutex> recovery(conditionalRecoveryMutex, std::defer_lock);
        std::unique_lock<std::mutex> context(bootstrapMutex, std::defer_lock);
        std::lock(recovery, context);
        wasRunning = bootstrapRunning.exchange(false);
        // Counted up and not set to zero: callbacks of the ended run hold the old number and must
        // not match a later run.
        ++bootstrapEpoch;
        bootstrapSessionGeneration = 0;
        bootstrapPhase = static_cast<int>(Phase::Idle);
        bootstrapStatus = "IDLE";
        bootstrapStep.clear();
        bootstrapError.clear();
        bootstrapPreparedRequestId = 0;
        queryTraderPrepared = false;
        instrumentRefreshStatus = "NOT_REQUIRED";
        instrumentRefreshError.clear();
        instrumentRefreshDeadlineAt.reset();
        conditionalRecoverySnapshotReady = false;
        conditionalRecoverySnapshotGeneration = 0;
        conditionalRecoverySnapshotId = 0;
    }
    // Called after both mutexes are released. A context that was already idle or failed schedules
    // nothing here; failBootstrap has done so for a failed run.
    if (wasRunning) scheduleTdReconnectRecoveryRetry();
}

// Drops both halves of a session start: the fact queries in flight first, then the step chain with
// its position snapshot marks. It publishes no bootstrap snapshot of its own.
void GatewayService::clearBootstrapSessionLocals() {
    invalidateInFlightFactEpoch(true);
    clearBootstrapContext();
}
