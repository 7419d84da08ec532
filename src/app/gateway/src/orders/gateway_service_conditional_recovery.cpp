// Conditional orders trigger only while the gateway trusts its view of the account. Whenever
// that trust is lost, triggering is suspended; once a second the timer tries to resume it,
// directly when a position snapshot taken after the disturbance is already in, otherwise by
// asking for positions and resuming when that answer is complete. A recovery never gives up
// while stops wait on it: a refused or unanswered query is asked again at the next tick, and
// each time the configured deadline passes without an answer a new query goes out. Any
// complete answer of a query sent after the suspension resumes, the client's included.
// Meanwhile the armed stops carry the reason as their status text.
//
// A position picture counts only when its query was sent after the latest suspension: every
// position query's request id is stamped with the suspension epoch when it leaves, and an
// answer (or a snapshot-ready mark) of an older epoch resumes nothing.
//
// Every switch of the engine's triggering happens under conditionalRecoveryMutex together with
// the state it follows (the replay of ticks after a resume runs after it), so a resume and a
// suspension racing each other always end in the state of the later one. The engine's calls
// under it save the file and call the order handler; neither comes back here.

#include <chrono>

#include "orders/conditional_order_state.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "ports/trading/market_data_api.h"
#include "ports/trading/trading_api.h"

namespace {

// Position queries whose answers are still awaited are few; older stamps are dropped first.
constexpr std::size_t kMaxStampedQueries = 64;

constexpr const char* kSyncingText = "重连后正在同步持仓，条件单暂不触发";
constexpr const char* kSyncOverdueText = "持仓同步超时，正在重新查询，条件单暂不触发";

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Facts trusted, no submission recovery pending, trader ready and market data logged in.
bool GatewayService::conditionalRecoveryInputsReady() const {
    if (startupReconciliationFailed.load() ||
        (!durableSubmissionRecoveryEnabled() && !factsReady.load())) {
        return false;
    }
    const auto td = tradingApi();
    const auto md = marketDataApi();
    return td && td->isReady() && md && md->isLoggedIn();
}

void GatewayService::suspendConditionalOrderTriggering(const std::string& reason) {
    auto& c = *conditionalOrders;
    std::lock_guard<std::mutex> lock(conditionalRecoveryMutex);
    conditionalRecoveryPending[0] = true;
    conditionalRecoveryPending[1] = false;
    c.recoveryDeadlineNs = 0;
    c.recoveryOverdue = false;
    ++c.suspensionEpoch;
    c.positionQueryEpochs.clear();
    // Switched under the lock, so a resume racing this suspension can never land after it.
    c.engine.setTriggeringEnabled(false, reason);
    LOG_DEBUG("Conditional order triggering suspended: " + reason);
}

void GatewayService::noteConditionalRecoveryPositionQuery(std::uint64_t requestId) {
    auto& c = *conditionalOrders;
    std::lock_guard<std::mutex> lock(conditionalRecoveryMutex);
    c.positionQueryEpochs[requestId] = c.suspensionEpoch;
    while (c.positionQueryEpochs.size() > kMaxStampedQueries) {
        c.positionQueryEpochs.erase(c.positionQueryEpochs.begin());
    }
}

std::vector<ConditionalOrderEngine::MarketData> GatewayService::resumeConditionalTriggeringLocked() {
    conditionalRecoveryPending[0] = false;
    conditionalRecoveryPending[1] = false;
    conditionalOrders->recoveryDeadlineNs = 0;
    conditionalOrders->recoveryOverdue = false;
    return conditionalOrders->engine.enableTriggering();
}

void GatewayService::replayConditionalOrderTicks(
    const std::vector<ConditionalOrderEngine::MarketData>& ticks) {
    // Armed stops stop showing the suspension first; then the latest fresh tick of each
    // instrument may trigger at once, on this thread.
    conditionalOrders->engine.clearSuspensionNotes();
    for (const auto& tick : ticks) conditionalOrders->engine.onMarketData(tick);
}

void GatewayService::endConditionalRecoveryPositionQuery(std::uint64_t requestId) {
    auto& c = *conditionalOrders;
    std::lock_guard<std::mutex> lock(conditionalRecoveryMutex);
    const auto stamp = c.positionQueryEpochs.find(requestId);
    if (stamp == c.positionQueryEpochs.end()) return;
    const bool current = stamp->second == c.suspensionEpoch;
    c.positionQueryEpochs.erase(stamp);
    // The timer's next tick asks again; an answer of another query may still come first.
    if (current && conditionalRecoveryPending[0]) conditionalRecoveryPending[1] = false;
}

void GatewayService::beginConditionalOrderRecoveryIfReady() {
    if (!isSubmissionGateOpen(nullptr) || !conditionalRecoveryInputsReady()) return;
    auto& c = *conditionalOrders;
    std::int64_t deadlineMs = 0;
    {
        std::lock_guard<std::mutex> lock(siteMutex);
        deadlineMs = activeConfig.recovery_deadline_ms;
    }
    std::unique_lock<std::mutex> lock(conditionalRecoveryMutex);
    bool& pending = conditionalRecoveryPending[0];
    bool& querySent = conditionalRecoveryPending[1];
    if (pending && conditionalRecoverySnapshotReady &&
        conditionalRecoverySnapshotGeneration == currentSessionGen() &&
        conditionalRecoverySnapshotId != 0 && c.snapshotEpoch == c.suspensionEpoch) {
        conditionalRecoverySnapshotReady = false;
        conditionalRecoverySnapshotGeneration = 0;
        conditionalRecoverySnapshotId = 0;
        const auto replays = resumeConditionalTriggeringLocked();
        lock.unlock();
        replayConditionalOrderTicks(replays);
        return;
    }
    if (!pending) return;
    const std::int64_t now = steadyNowNs();
    if (c.recoveryDeadlineNs == 0) c.recoveryDeadlineNs = now + deadlineMs * 1000000;
    if (now >= c.recoveryDeadlineNs) {
        // Giving up would leave every armed stop shown armed and unable to fire: the answer
        // awaited is taken as lost and a new query goes out, the next deadline on.
        c.recoveryDeadlineNs = now + deadlineMs * 1000000;
        c.recoveryOverdue = true;
        querySent = false;
        LOG_ERROR("Conditional order recovery deadline exceeded; asking for positions again, "
                  "stops stay suspended until a complete position answer");
    }
    if (querySent) return;
    querySent = true;
    c.engine.setTriggeringEnabled(false, c.recoveryOverdue ? kSyncOverdueText : kSyncingText);
    lock.unlock();
    if (queryPositions(gateway::types::QueryPositionsRequest{}) == 0) return;
    lock.lock();
    querySent = false;
    LOG_WARN("Conditional order recovery position query was not accepted");
}

void GatewayService::completeConditionalOrderRecovery(std::uint64_t requestId) {
    if (!conditionalRecoveryInputsReady()) return;
    auto& c = *conditionalOrders;
    bool ownQuery = false;
    std::vector<ConditionalOrderEngine::MarketData> replays;
    {
        std::lock_guard<std::mutex> lock(conditionalRecoveryMutex);
        if (!conditionalRecoveryPending[0]) return;
        const auto stamp = c.positionQueryEpochs.find(requestId);
        // A picture taken before the latest suspension proves nothing about what followed.
        if (stamp == c.positionQueryEpochs.end() || stamp->second != c.suspensionEpoch) return;
        ownQuery = conditionalRecoveryPending[1];
        replays = resumeConditionalTriggeringLocked();
    }
    LOG_INFO(ownQuery ? "Conditional order recovery completed after own position snapshot"
                      : "Conditional order recovery completed via submission recovery position "
                        "snapshot");
    replayConditionalOrderTicks(replays);
}

bool GatewayService::conditionalRecoveryAllowsQueryDrains() {
    // Held only while the recovery's position query would wait behind them. While the recovery
    // cannot start (a new day the client has not confirmed, market data away) none does, and a
    // trade's commission would stay unsent for as long; a running bootstrap's queries come
    // first all the same.
    if (!bootstrapBlocksExternalQuery() &&
        (!isSubmissionGateOpen(nullptr) || !conditionalRecoveryInputsReady())) {
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(conditionalRecoveryMutex);
        if (conditionalRecoveryPending[0] || conditionalRecoveryPending[1]) return false;
    }
    return conditionalOrders->engine.isTriggeringEnabled();
}
