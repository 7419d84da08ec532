// The submission recovery barrier: orders, trades and positions are queried from the broker in
// this order, then the rebuilt facts are checked (or, in durable mode, the submission registry
// reconciled) and the barrier lowered. Also the operator's manual resolution of one submission
// and the explicit retry of a failed reconciliation.
//
// persistenceMutex makes the start decision and each completion's check-and-set atomic; the
// queries themselves go out after it is released, marked as the fact dispatcher's own.

#include <cctype>
#include <filesystem>

#include "bootstrap/fact_channel_state.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "orders/order_entry_state.h"
#include "ports/trading/trading_api.h"

namespace gt = gateway::types;
using close_freeze::CloseFreezeMigrationState;
using close_freeze::SubmissionIdentity;
using close_freeze::SubmissionPersistenceMode;
using close_freeze::SubmissionRegistry;
using close_freeze::SubmissionResultStatus;
using close_freeze::SubmitEvidence;

namespace {

constexpr const char* kRecoveryInvalid = "恢复请求参数无效";
constexpr const char* kTraderNotReady = "交易服务尚未就绪，请稍后重试";
constexpr const char* kSessionCannotRecover = "当前会话无法恢复，请先核对委托状态";
constexpr const char* kNeedsManualCheck = "提交状态需要人工核对";

int answer(std::string* message, const char* text, int code) {
    if (message) *message = text;
    return code;
}

bool isEightDigitDay(const std::string& day) {
    if (day.size() != 8) return false;
    for (const char c : day) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

GatewayService::FactQueryKind kindSlot(int kind) {
    if (kind == GatewayService::Orders) return GatewayService::Orders;
    if (kind == GatewayService::Trades) return GatewayService::Trades;
    return GatewayService::Positions;
}

int expectedState(int kind) {
    using S = GatewayService::FactSequenceState;
    if (kind == GatewayService::Orders) return static_cast<int>(S::OrdersQuery);
    if (kind == GatewayService::Trades) return static_cast<int>(S::TradesQuery);
    return static_cast<int>(S::PositionsQuery);
}

}  // namespace

bool GatewayService::durableSubmissionRecoveryEnabled() const {
    std::lock_guard<std::mutex> lock(siteMutex);
    return activeConfig.durable_submission_recovery_enabled;
}

int GatewayService::sendSubmissionRecoveryQuery(FactQueryKind kind, std::uint64_t generation,
                                                std::uint64_t task) {
    auto& channel = *factChannel;
    const auto self = std::this_thread::get_id();
    {
        // A task replaced before its query takes the mark must not take it from the newer
        // task's thread; checked and taken under one lock.
        std::lock_guard<std::mutex> lock(channel.factMutex);
        if (!startupFactTaskCurrent(generation, task)) return kQuerySkipped;
        channel.factDispatcherThread = self;
        channel.factDispatchInProgress.store(true);
    }
    if (kind == FactQueryKind::Orders) noteRecoveryOrdersCoverage(task);
    int result = kQueryTraderNotReady;
    try {
        switch (kind) {
            case FactQueryKind::Orders:
                result = queryOrders(gt::QueryOrdersRequest{});
                break;
            case FactQueryKind::Trades:
                result = queryTrades(gt::QueryTradesRequest{});
                break;
            case FactQueryKind::Positions:
                result = queryPositions(gt::QueryPositionsRequest{});
                break;
        }
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Submission recovery query threw: ") + e.what());
        result = kQueryTraderNotReady;
    } catch (...) {
        result = kQueryTraderNotReady;
    }
    {
        // A newer start on another thread may have taken the mark meanwhile: leave it.
        std::lock_guard<std::mutex> lock(channel.factMutex);
        if (channel.factDispatcherThread == self) {
            channel.factDispatchInProgress.store(false);
            channel.factDispatcherThread = std::thread::id();
        }
    }
    return result;
}

void GatewayService::beginSubmissionRecoveryQueries(const std::string& reason, bool force) {
    std::uint64_t generation = 0;
    const std::uint64_t task = raiseSubmissionRecoveryBarrier(reason, force, &generation);
    if (task != 0) sendRecoveryOrdersQuery(generation, task);
}

// The barrier goes up and a new fact task starts; its number, or 0 when none starts.
std::uint64_t GatewayService::raiseSubmissionRecoveryBarrier(const std::string& reason,
                                                             bool force,
                                                             std::uint64_t* generationOut) {
    const bool durable = durableSubmissionRecoveryEnabled();
    const std::uint64_t generation = currentSessionGen();
    *generationOut = generation;
    std::uint64_t task = 0;
    {
        std::lock_guard<std::mutex> lock(persistenceMutex);
        const bool pending = startupReconciliationPending.load();
        if (!force) {
            if (durable || !factsReady.load()) {
                if (pending) return 0;
            } else if (pending || !startupReconciliationFailed.load()) {
                return 0;
            }
        }
        task = factEpoch.fetch_add(1) + 1;
        factTaskEpoch.store(task);
        startupOrdersQueryId.store(0);
        startupTradesQueryId.store(0);
        startupPositionsQueryId.store(0);
        if (!pending) {
            startupReconciliationPending.store(true);
            startupReconciliationSessionGeneration.store(generation);
            startupReconciliationRevision.fetch_add(1);
        }
        startupReconciliationReason =
            !reason.empty() ? reason
                            : (durable ? "DURABLE_SUBMISSION_RECOVERY" : "STARTUP_FACT_RECONSTRUCTION");
        startupReconciliationError.clear();
        // Under the mutex, so a completion of the task this one replaces cannot add its bit.
        factChannel->completionMask.store(0);
        factSequenceState.store(static_cast<int>(FactSequenceState::OrdersQuery));
    }
    return task;
}

void GatewayService::sendRecoveryOrdersQuery(std::uint64_t generation, std::uint64_t task) {
    const int ordersResult = sendSubmissionRecoveryQuery(FactQueryKind::Orders, generation, task);
    LOG_INFO("Submission recovery query barrier started: orders_ret=" +
             std::to_string(ordersResult));
    if (ordersResult != 0) {
        failStartupReconciliation("QRY_ORDER_FAILED", generation, task, 0);
        LOG_WARN("Submission recovery barrier remains closed because orders query was not accepted");
    }
}

void GatewayService::markSubmissionRecoveryQueryComplete(int kind, std::uint64_t generation,
                                                         std::uint64_t requestId) {
    if (requestId == 0) return;
    const bool durable = durableSubmissionRecoveryEnabled();
    std::uint64_t task = 0;
    bool allDone = false;
    bool wasPending = false;
    FactQueryKind next = FactQueryKind::Orders;
    {
        std::lock_guard<std::mutex> lock(persistenceMutex);
        task = factEpoch.load();
        if (!startupFactTaskCurrent(generation, task)) return;
        if (!startupReconciliationPending.load() && !startupReconciliationFailed.load()) return;
        if (generation != startupReconciliationSessionGeneration.load()) return;
        if (factSequenceState.load() != expectedState(kind)) return;
        // Ids are recorded before each query leaves, so an answer always finds its own; an
        // empty slot means the task's query has not gone out, and the answer is an older one.
        if (factQueryIdSlot(kindSlot(kind)).load() != requestId) return;

        const int done = factChannel->completionMask.fetch_or(kind) | kind;
        allDone = (done & 7) == 7;
        if (!allDone) {
            if (kind == FactQueryKind::Orders) {
                factSequenceState.store(static_cast<int>(FactSequenceState::TradesQuery));
                next = FactQueryKind::Trades;
            } else if (kind == FactQueryKind::Trades) {
                factSequenceState.store(static_cast<int>(FactSequenceState::PositionsQuery));
                next = FactQueryKind::Positions;
            } else {
                return;
            }
        } else if (durable) {
            factSequenceState.store(static_cast<int>(FactSequenceState::Complete));
            wasPending = startupReconciliationPending.exchange(false);
        }
    }

    if (!allDone) {
        const int result = sendSubmissionRecoveryQuery(next, generation, task);
        if (result != 0) {
            failStartupReconciliation(
                next == FactQueryKind::Trades ? "QRY_TRADE_FAILED" : "QRY_POSITION_FAILED",
                generation, task, 0);
        }
        return;
    }
    if (durable) {
        if (wasPending) scheduleTdReconnectRecoveryRetry();
        finishDurableSubmissionRecovery(generation, task);
        return;
    }
    finishVolatileFactReconstruction(generation, task, requestId);
}

void GatewayService::finishDurableSubmissionRecovery(std::uint64_t generation,
                                                     std::uint64_t task) {
    const auto registry = orderEntry->currentSubmissions();
    if (!registry) {
        failStartupReconciliation("PERSISTENCE_INITIALIZATION_FAILED", generation, task, 0);
        return;
    }
    const std::uint64_t resolved = registry->reconcileAfterQueries();
    const bool recovery = registry->recoveryRequired();
    startupReconciliationFailed.store(recovery);
    if (recovery) markCloseFreezeMigrationRecovery("SUBMISSION_RECOVERY_REQUIRED");
    LOG_INFO("Submission recovery three-query barrier completed: resolved=" +
             std::to_string(resolved) + ", recovery_required=" + (recovery ? "true" : "false"));
    startupReconciliationRevision.fetch_add(1);
    emitConnectionStatusSnapshot();
    if (!recovery) {
        const std::string account = currentLoginAccountId();
        std::string error;
        if (!orderEntry->migrationGate.completeRecovery(account, &error) &&
            error != "RECOVERY_NOT_REQUIRED") {
            LOG_WARN("Submission recovery resolved but migration gate remains closed: account_id=" +
                     account + ", error=" + error);
        }
    }
    advanceCloseFreezeMigration();
}

void GatewayService::finishVolatileFactReconstruction(std::uint64_t generation, std::uint64_t task,
                                                      std::uint64_t requestId) {
    if (!startupFactTaskCurrent(generation, task)) return;
    const auto complete = static_cast<int>(FactSequenceState::Complete);
    if (factSequenceState.load() == complete) return;
    std::string reason;
    if (!validateFactReconstruction(&reason)) {
        failStartupReconciliation(reason.empty() ? "FACT_INVARIANT_FAILED" : reason, generation,
                                  task, requestId);
        return;
    }
    // Before the gate opens: a resend of a settled id must find its outcome, not a new barrier.
    if (startupFactTaskCurrent(generation, task) && requestId == startupPositionsQueryId.load()) {
        settleSubmissionsNotListed(task);
    }
    const std::string account = currentLoginAccountId();
    bool wasPending = false;
    {
        std::lock_guard<std::mutex> lock(persistenceMutex);
        if (!startupFactTaskCurrent(generation, task)) return;
        if (requestId != startupPositionsQueryId.load()) return;
        // Only one completion of a task runs: a second report of the same last row would
        // move a running bootstrap through its fact step twice.
        if (factSequenceState.load() == complete) return;
        startupReconciliationFailed.store(false);
        factsReady.store(true);
        wasPending = startupReconciliationPending.exchange(false);
        factSequenceState.store(static_cast<int>(FactSequenceState::Complete));
    }
    // A running session bootstrap moves to its fact step; its snapshot goes out before the
    // status and the next step's query after everything else here.
    const bool bootstrapInProgress = bootstrapRunning.load();
    if (bootstrapInProgress) {
        markConditionalRecoveryPositionSnapshotReady(generation, requestId);
        publishBootstrapSnapshot(noteBootstrapFactReady(generation));
    }
    if (wasPending) scheduleTdReconnectRecoveryRetry();
    clearVolatileAutoRecoveryForIdentity(account, currentSiteId());
    startupReconciliationRevision.fetch_add(1);
    emitConnectionStatusSnapshot();
    // A volatile gate in recovery would otherwise stay closed all session: the facts are
    // rebuilt, so its barrier begins again and completes only on fresh checks.
    auto& gate = orderEntry->migrationGate;
    if (!account.empty() &&
        gate.status(account).state == CloseFreezeMigrationState::RECOVERY_REQUIRED) {
        gate.forgetAccount(account);
    }
    advanceCloseFreezeMigration();
    if (bootstrapInProgress) continueSessionBootstrapAfterFact(generation);
}

// ---- Settling what the barrier's orders query did not list ----------------------------------

void GatewayService::noteRecoveryOrdersCoverage(std::uint64_t task) {
    const auto registry = orderEntry->currentSubmissions();
    const std::uint64_t mark = registry ? registry->sequenceMark() : 0;
    std::lock_guard<std::mutex> lock(orderEntry->coverageMutex);
    orderEntry->coverageTask = task;
    orderEntry->coverageRegistry = registry;
    orderEntry->coverageMark = mark;
}

// The answer's rows already moved every listed record (an order the broker lists is accepted,
// one it rejected is not). What stays open was either sent after the query (left alone), is
// this session's send still waiting for its first return (left alone), or did not reach the
// broker: an earlier session's call, or one whose outcome was unknown before the query went.
void GatewayService::settleSubmissionsNotListed(std::uint64_t task) {
    std::shared_ptr<SubmissionRegistry> registry;
    std::uint64_t mark = 0;
    {
        std::lock_guard<std::mutex> lock(orderEntry->coverageMutex);
        if (orderEntry->coverageTask != task) return;
        registry = orderEntry->coverageRegistry.lock();
        mark = orderEntry->coverageMark;
    }
    if (!registry || registry->mode() != SubmissionPersistenceMode::IN_MEMORY) return;
    {
        std::lock_guard<std::mutex> lock(orderEntry->registryMutex);
        if (orderEntry->submissions != registry) return;  // another day since
    }
    const auto api = tradingApi();
    if (!api) return;
    const int frontId = api->frontId();
    const int sessionId = api->sessionId();
    for (const auto& record : registry->openRecords()) {
        if (record.global_sequence >= mark) continue;
        const bool earlierSession = record.front_id != frontId || record.session_id != sessionId;
        if (!earlierSession && record.submit_evidence != SubmitEvidence::UNKNOWN) continue;
        {
            std::lock_guard<std::mutex> lock(orderEntry->callsMutex);
            if (orderEntry->callsInFlight.count(record.identity.client_order_id) != 0) continue;
        }
        const auto settled =
            registry->settleNotAccepted(record.identity, "SUBMISSION_NOT_AT_BROKER", std::string());
        if (!settled.succeeded()) continue;
        LOG_INFO("Submission settled as not at the broker after recovery: client_order_id=" +
                 record.identity.client_order_id + ", order_ref=" + record.order_ref +
                 ", front_id=" + std::to_string(record.front_id) +
                 ", session_id=" + std::to_string(record.session_id) +
                 ", evidence=" + close_freeze::toString(record.submit_evidence));
        endOrderNotAtBroker(record);
    }
}

// ---- Manual resolution ---------------------------------------------------------------------

int GatewayService::recoverSubmission(const gt::ManualRecoveryRequest& request,
                                      std::string* message) {
    try {
        if (request.client_order_id.empty() || request.trading_day.empty() ||
            request.actor.empty() || request.role.empty() || request.audit_id.empty() ||
            request.reason.empty()) {
            return answer(message, kRecoveryInvalid, -1);
        }
        if (!tradingApi()) return answer(message, kTraderNotReady, -1);

        const std::string site = currentSiteId();
        const std::string account = currentLoginAccountId();
        const std::string scope = site + "|" + account + "|" + request.trading_day;
        const bool durable = durableSubmissionRecoveryEnabled();
        std::shared_ptr<SubmissionRegistry> registry;
        {
            std::lock_guard<std::mutex> lock(orderEntry->registryMutex);
            if (orderEntry->submissions && orderEntry->scope == scope) {
                registry = orderEntry->submissions;
            }
        }
        const bool current = registry != nullptr;
        if (!registry) {
            if (!durable) return answer(message, kSessionCannotRecover, -1);
            // Only an existing journal of a well-formed day is opened: a restore would create
            // folders and an empty journal for any day named.
            if (!isEightDigitDay(request.trading_day)) {
                return answer(message, kSessionCannotRecover, -1);
            }
            const std::string path = submissionRegistryPath(site, account, request.trading_day);
            std::error_code ec;
            if (!std::filesystem::is_regular_file(path, ec)) {
                return answer(message, kSessionCannotRecover, -1);
            }
            registry = std::make_shared<SubmissionRegistry>(path, SubmissionPersistenceMode::DURABLE);
            const auto restored = registry->restore();
            if (!restored.ok()) {
                LOG_ERROR("Manual submission recovery WAL restore failed: scope=" + scope +
                          ", error=" + restored.message);
                return answer(message, kNeedsManualCheck, -1);
            }
        }

        SubmitEvidence evidence;
        if (request.resolution == "ACCEPTED") {
            evidence = SubmitEvidence::RETURNED_ACCEPTED;
        } else if (request.resolution == "REJECTED") {
            evidence = SubmitEvidence::RETURNED_NOT_ACCEPTED;
        } else {
            return answer(message, kRecoveryInvalid, -1);
        }

        const SubmissionIdentity identity{site, account, request.trading_day,
                                          request.client_order_id};
        const auto result = registry->manualRecover(identity, evidence, request.actor,
                                                    request.role, request.audit_id, request.reason);
        if (result.status == SubmissionResultStatus::CONFLICT ||
            result.status == SubmissionResultStatus::FAILED) {
            if (message) *message = result.error_code;
            return -1;
        }
        // In memory, recoveryRequired also counts orders merely in flight; the barrier alone
        // decides the flag there, or one such order would keep the gate closed for good.
        if (current && durable) {
            const bool recovery = registry->recoveryRequired();
            startupReconciliationFailed.store(recovery);
            if (recovery) markCloseFreezeMigrationRecovery("SUBMISSION_RECOVERY_REQUIRED");
        }
        LOG_WARN("Manual submission recovery completed: client_order_id=" +
                 request.client_order_id + " actor=" + request.actor + " role=" + request.role +
                 " audit_id=" + request.audit_id + " resolution=" + request.resolution);
        if (message) message->clear();
        return 0;
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Manual submission recovery failed: ") + e.what());
        return answer(message, kNeedsManualCheck, -1);
    }
}

// ---- Explicit retry ------------------------------------------------------------------------

int GatewayService::retryReconciliation(const gt::ReconciliationRetryRequest& request,
                                        std::string* message) {
    if (request.account_id.empty() || request.reason.empty() || request.actor.empty() ||
        request.request_id.empty() || request.session_generation == 0 ||
        request.expected_revision == 0) {
        return answer(message, "核对重试参数无效", -1);
    }
    if (request.account_id != currentLoginAccountId()) {
        return answer(message, "核对账户不匹配", -2);
    }
    if (request.session_generation != currentSessionGen() || sessionEnding.load()) {
        return answer(message, "核对会话已变化，请刷新后重试", -3);
    }
    {
        std::lock_guard<std::mutex> lock(persistenceMutex);
        if (startupReconciliationPending.load()) {
            return answer(message, "核对正在进行中，请稍后重试", -11);
        }
        if (startupReconciliationRevision.load() != request.expected_revision) {
            return answer(message, "核对版本已过期，请刷新后重试", -4);
        }
        if (factSequenceState.load() != static_cast<int>(FactSequenceState::Failed)) {
            return answer(message, "当前没有可重试的核对任务", -5);
        }
        factSequenceState.store(static_cast<int>(FactSequenceState::Idle));
        startupReconciliationFailed.store(true);
        factsReady.store(false);
        startupReconciliationPending.store(true);
        startupReconciliationSessionGeneration.store(request.session_generation);
        startupReconciliationRevision.fetch_add(1);
        startupReconciliationError.clear();
    }
    LOG_WARN("Starting explicit reconciliation retry: account=" + request.account_id +
             ", session_generation=" + std::to_string(request.session_generation) +
             ", expected_revision=" + std::to_string(request.expected_revision) +
             ", actor=" + request.actor + ", request_id=" + request.request_id);
    beginSubmissionRecoveryQueries("EXPLICIT_RECONCILIATION_RETRY", true);
    if (message) message->clear();
    return 0;
}
