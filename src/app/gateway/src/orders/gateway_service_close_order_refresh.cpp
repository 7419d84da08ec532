// The close-order position refresh. A close order that ends with volume left frees position
// the gateway only learns of from a position query; clients that replace orders wait for a
// position row whose revision reaches the one their order update carried. One refresh runs at
// a time: ends arriving meanwhile only raise the revision and set `pending`, and a successful
// settlement schedules one follow-up covering all of them.
//
// Threads: scheduling on broker callback threads (order returns) and the control thread; the
// task on the control thread; attaching in the position query's request-id callback (before
// the send, so an answer may settle the refresh before queryPositions returns); settling on
// broker callback threads and wherever a position book refresh is cancelled. refreshMutex is
// never held across a post, a query, a log line or the recovery mark.

#include "orders/close_order_refresh_state.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"

namespace {

constexpr const char* kRetryExhaustedReason = "CLOSE_ORDER_POSITION_REFRESH_RETRY_EXHAUSTED";

std::uint64_t nextRevision(std::uint64_t revision) {
    return revision == UINT64_MAX ? 1 : revision + 1;
}

}  // namespace

std::uint64_t GatewayService::scheduleCloseOrderPositionRefresh(bool isRetry, bool bumpRevision) {
    // The recovery barrier re-queries positions itself; nothing is promised meanwhile.
    if (startupReconciliationPending.load(std::memory_order_acquire) ||
        startupReconciliationFailed.load(std::memory_order_acquire)) {
        return 0;
    }
    auto& st = *closeOrderRefresh;
    std::uint64_t revision = 0;
    {
        std::lock_guard<std::mutex> lock(st.refreshMutex);
        if (bumpRevision) st.revision = nextRevision(st.revision);
        st.pending = true;
        revision = st.revision;
        if (st.queued || st.inFlight) return revision;
        st.queued = true;
        if (!isRetry) st.retryQuota = 1;
    }
    if (postControlTask([this] { runCloseOrderPositionRefresh(); })) return revision;
    {
        std::lock_guard<std::mutex> lock(st.refreshMutex);
        st.clearInFlightLocked();  // pending stays set
    }
    LOG_WARN("Close order terminal refresh: failed to queue position query");
    return revision;
}

void GatewayService::runCloseOrderPositionRefresh() {
    auto& st = *closeOrderRefresh;
    bool pendingTaken = false;
    {
        std::lock_guard<std::mutex> lock(st.refreshMutex);
        if (!st.queued) return;
        pendingTaken = st.pending;
        st.pending = false;
        st.refreshingRevision = st.revision;
        st.taskRequestId = 0;
        st.awaitingRequestId.store(true);
    }
    const int ret = queryPositions(gateway::types::QueryPositionsRequest{});

    bool retry = false;
    bool recovery = false;
    {
        std::lock_guard<std::mutex> lock(st.refreshMutex);
        st.awaitingRequestId.store(false);
        // Accepted and attached: in flight, or already settled by an answer that beat the
        // send's return. Either way the answer decides.
        if (ret == 0 && (st.inFlight || st.taskRequestId != 0)) return;
        st.pending = pendingTaken || st.pending;
        st.queued = false;
        st.inFlight = false;
        st.requestId = 0;
        st.refreshingRevision = 0;
        st.attachedRevision = 0;
        if (st.pending && st.retryQuota > 0) {
            --st.retryQuota;
            retry = true;
        } else if (st.pending) {
            recovery = true;
        }
    }
    if (ret != 0) {
        LOG_WARN("Close order terminal refresh: position query was not accepted, ret=" +
                 std::to_string(ret));
    }
    if (recovery) {
        markCloseFreezeMigrationRecovery(kRetryExhaustedReason);
        LOG_ERROR("Close order terminal refresh: retry quota exhausted; account entered "
                  "recovery-required state");
    }
    if (retry) scheduleCloseOrderPositionRefresh(true, false);
}

void GatewayService::attachCloseOrderPositionRefresh(std::uint64_t requestId) {
    noteQueryHook("attachCloseOrderPositionRefresh", requestId);
    auto& st = *closeOrderRefresh;
    if (!st.awaitingRequestId.exchange(false)) return;
    std::lock_guard<std::mutex> lock(st.refreshMutex);
    if (requestId == 0 || !st.queued) return;
    st.queued = false;
    st.inFlight = true;
    st.requestId = requestId;
    st.taskRequestId = requestId;
    st.attachedRevision = st.refreshingRevision;
    st.refreshingRevision = 0;
}

void GatewayService::detachCloseOrderPositionRefresh(std::uint64_t requestId) {
    auto& st = *closeOrderRefresh;
    std::lock_guard<std::mutex> lock(st.refreshMutex);
    if (requestId == 0 || !st.inFlight || st.requestId != requestId) return;
    st.inFlight = false;
    st.queued = true;
    st.requestId = 0;
    st.taskRequestId = 0;
    st.refreshingRevision = st.attachedRevision;
    st.attachedRevision = 0;
}

std::uint64_t GatewayService::settleCloseOrderPositionRefresh(std::uint64_t requestId,
                                                              bool success) {
    auto& st = *closeOrderRefresh;
    bool followUp = false;
    bool retry = false;
    bool recovery = false;
    {
        std::lock_guard<std::mutex> lock(st.refreshMutex);
        if (!st.inFlight || requestId == 0 || st.requestId != requestId) return 0;
        st.queued = false;
        st.inFlight = false;
        st.requestId = 0;
        st.attachedRevision = 0;
        if (success) {
            followUp = st.pending;
            st.pending = false;
        } else {
            st.pending = true;
            if (st.retryQuota < 1) {
                recovery = true;
            } else {
                --st.retryQuota;
                retry = true;
            }
        }
    }
    if (followUp) return scheduleCloseOrderPositionRefresh(false, false);
    if (recovery) {
        LOG_WARN("Close order terminal refresh: query " + std::to_string(requestId) +
                 " failed and retry quota exhausted; recovery required");
        markCloseFreezeMigrationRecovery(kRetryExhaustedReason);
    }
    if (retry) {
        LOG_WARN("Close order terminal refresh: query " + std::to_string(requestId) +
                 " failed; retrying position refresh once");
        scheduleCloseOrderPositionRefresh(true, false);
    }
    return 0;
}

void GatewayService::resetCloseOrderPositionRefresh(bool keepPending) {
    auto& st = *closeOrderRefresh;
    std::lock_guard<std::mutex> lock(st.refreshMutex);
    st.clearInFlightLocked();
    st.pending = keepPending && st.pending;
    st.taskRequestId = 0;
}

std::uint64_t GatewayService::closeOrderPositionRefreshRevision(std::uint64_t requestId) const {
    auto& st = *closeOrderRefresh;
    std::lock_guard<std::mutex> lock(st.refreshMutex);
    return st.inFlight && requestId != 0 && st.requestId == requestId ? st.attachedRevision : 0;
}
