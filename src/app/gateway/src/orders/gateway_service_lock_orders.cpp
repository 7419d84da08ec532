// Position-lock orders: an open on the opposite side that hedges the part of a position not yet
// hedged, sent with operation "LOCK" and the lock plan the client computed from the positions
// it saw. Before the send the plan is checked against the books, what is still to lock is
// computed, and the lock intent the pre-submit hook records is prepared.
//
// Runs on sendOrder's thread after the submission registry was opened and the payload hash
// fixed. No position-key guard is taken: the registry mutex only to copy the intent registry
// pointer; the captures, the registry snapshot, the activity query and the coverage sum each
// lock their own book, so the books may move between them and the send.

#include <algorithm>
#include <set>

#include "gateway/gateway_service.h"
#include "orders/order_entry_state.h"
#include "orders/order_submission_state.h"
#include "orders/order_activity_book.h"
#include "ports/trading/trading_api.h"

namespace gt = gateway::types;
namespace pt = ports::trading;
using close_freeze::PositionSide;

namespace {

constexpr const char* kInvalidContextText = "锁仓委托参数无效，请重新确认";
constexpr const char* kAvailabilityText = "持仓信息暂不可用，请刷新持仓后重试";
constexpr const char* kUnattributedText = "存在未归属的活动开仓委托，完成核对前无法锁仓";
constexpr const char* kPlanChangedText = "持仓计划已变化，请刷新持仓后重试";
constexpr const char* kVolumeChangedText = "锁仓数量已变化，请刷新持仓后重试";

bool planStale(const gt::OrderSubmissionContext& c,
               const close_freeze::PositionAvailability& longSide,
               const close_freeze::PositionAvailability& shortSide,
               const close_freeze::PositionAvailability& protectedSide) {
    return (c.long_position_revision != 0 &&
            c.long_position_revision != longSide.position_revision) ||
           (c.short_position_revision != 0 &&
            c.short_position_revision != shortSide.position_revision) ||
           (c.login_generation != 0 && c.login_generation != protectedSide.login_generation);
}

}  // namespace

std::optional<int> GatewayService::refuseLockContext(SubmissionCall& call) {
    const gt::NewOrderRequest& request = call.request;
    // "LONG" protects the long side, any other text the short side. A lock order hedges it from
    // the other side: a buy "protecting" a long would add to the exposure and still count as
    // coverage.
    const bool protectsLong = request.context.protected_position_side == "LONG";
    const pt::Direction hedging = protectsLong ? pt::Direction::SELL : pt::Direction::BUY;
    if (request.offset != pt::Offset::OPEN || request.direction != hedging) {
        return refuseSubmission(call, "INVALID_LOCK_CONTEXT", -2, kInvalidContextText, true);
    }
    return std::nullopt;
}

std::optional<int> GatewayService::prepareLockOrder(SubmissionCall& call, PreSubmitHookFrame& frame,
                                                    pt::ITradingApi& api) {
    const gt::NewOrderRequest& request = call.request;
    const gt::OrderSubmissionContext& context = request.context;
    gt::OrderSubmissionResult& r = call.result;
    const bool protectsLong = context.protected_position_side == "LONG";

    std::shared_ptr<close_freeze::IntentRegistry> intents;
    {
        std::lock_guard<std::mutex> lock(orderEntry->registryMutex);
        intents = orderEntry->intents;
    }
    if (!intents) {
        r.recovery_state = "RECOVERY_REQUIRED";
        markCloseFreezeMigrationRecovery("LOCK_INTENT_REGISTRY_UNAVAILABLE");
        return refuseSubmission(call, "LOCK_INTENT_RECOVERY_REQUIRED", -6, "", true);
    }

    const PositionSide protectedSide = protectsLong ? PositionSide::LONG : PositionSide::SHORT;
    const PositionSide oppositeSide = protectsLong ? PositionSide::SHORT : PositionSide::LONG;
    const auto protectedKey = makeAvailabilityKey(call.exchange_id, request.instrument_id,
                                                  request.hedge_flag, protectedSide);
    const auto oppositeKey = makeAvailabilityKey(call.exchange_id, request.instrument_id,
                                                 request.hedge_flag, oppositeSide);
    close_freeze::PositionAvailability p;
    close_freeze::PositionAvailability o;
    if (!captureCloseFreezeAvailability(protectedKey, &p) ||
        !captureCloseFreezeAvailability(oppositeKey, &o)) {
        return refuseSubmission(call, "LOCK_PLAN_STALE", -8, kAvailabilityText, true);
    }

    const std::string tradingDay = api.tradingDay();
    std::set<std::string> attributed;
    for (const auto& record : frame.registry->snapshot()) {
        if (record.identity.trading_day == tradingDay) {
            attributed.insert(record.identity.client_order_id);
        }
    }
    if (orderActivityBook().hasUnattributedActiveOpen(protectedKey, tradingDay, attributed)) {
        r.recovery_state = "RECOVERY_REQUIRED";
        return refuseSubmission(call, "LOCK_UNATTRIBUTED_OPEN", -8, kUnattributedText, true);
    }

    const auto& longSide = protectsLong ? p : o;
    const auto& shortSide = protectsLong ? o : p;
    if (planStale(context, longSide, shortSide, p)) {
        return refuseSubmission(call, "LOCK_PLAN_STALE", -8, kPlanChangedText, true);
    }

    const std::int32_t needed = std::max(std::max(p.position, 0) - std::max(o.position, 0), 0);
    const std::int32_t covered =
        intents->lockCoverage(request.instrument_id, call.exchange_id, request.hedge_flag,
                              context.protected_position_side, call.client_order_id);
    const std::int32_t remaining = needed - covered;
    if (remaining <= 0) return refuseSubmission(call, "LOCK_NOT_NEEDED", -9, "", true);
    if (request.volume != remaining) {
        return refuseSubmission(call, "LOCK_PLAN_STALE", -8, kVolumeChangedText, true);
    }

    close_freeze::SubmissionIntent intent;
    intent.intent_id = "open:" + context.lock_plan_id + ":" + call.client_order_id;
    intent.intent_type = close_freeze::IntentType::OPEN_SUBMISSION;
    intent.client_order_id = call.client_order_id;
    intent.owner_id = call.owner_id;
    intent.state = "PREPARED";
    intent.reconciliation_revision = 0;
    intent.operation = context.operation;
    intent.protected_position_side = context.protected_position_side;
    intent.lock_plan_id = context.lock_plan_id;
    intent.long_position_revision = context.long_position_revision;
    intent.short_position_revision = context.short_position_revision;
    intent.login_generation = context.login_generation;
    intent.instrument_id = request.instrument_id;
    intent.exchange_id = call.exchange_id;
    intent.hedge_flag = request.hedge_flag;
    intent.planned_volume = request.volume;
    frame.intents = std::move(intents);
    frame.lock_intent = std::move(intent);
    return std::nullopt;
}
