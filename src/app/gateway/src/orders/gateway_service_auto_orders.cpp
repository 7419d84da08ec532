// AUTO order entry: the checks before the executor runs, the two callbacks that turn each leg
// back into an ordinary sendOrder or cancelOrder, the routing of the children's broker reports,
// and the parents kept across a session reset until the recovery queries explain them.
//
// Threads: sendAutoOrder and the callbacks run on the order request's thread (the executor
// calls them inside execute), the cancel callback also on a cancel request's; the routing, the
// reconciliations and the end of a leg the front refused on the broker callback thread, under
// the report's (or the leg's) position-key guard; the readers on the client layer's threads.
// The AUTO mutex is taken alone and only around its containers (auto_order_state.h).
//
// The client hears of a parent after each order or trade report of a leg. A change that no
// report follows (a leg refused before or at the broker call, a parent that sent nothing, a
// cancel that sent no cancel) is published from here once the executor has returned; a leg the
// front refused, once its refusal has ended it.

#include <algorithm>
#include <cstdio>
#include <optional>

#include "orders/auto_order_state.h"
#include "auto_open_close/leg_cancels.h"
#include "common/text_trim.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "orders/order_entry_codes.h"
#include "orders/order_entry_state.h"
#include "orders/order_identity_state.h"
#include "orders/order_payload_codes.h"
#include "ports/trading/trading_api.h"

namespace gt = gateway::types;
namespace pt = ports::trading;
namespace aoc = auto_open_close;
using gateway_detail::AutoOrderState;
using gateway_detail::RecoveredAutoParents;
using gateway_detail::userFacingSubmissionMessage;
using namespace gateway_detail::payload_codes;

namespace {

constexpr char kKeySeparator = '\x1f';
constexpr const char* kRecoveryRequired = "RECOVERY_REQUIRED";
constexpr const char* kAutoParentMissingText = "自动委托不存在，请刷新委托后重试";

std::string autoRecoveryKey(const std::string& accountId, const std::string& siteId,
                            const std::string& instrumentId) {
    return siteId + kKeySeparator + accountId + kKeySeparator + instrumentId;
}

std::string childKey(const std::string& parentId, const std::string& childId) {
    return parentId + "|" + childId;
}

// What the submit callback did that no broker report will show. It runs on the thread that
// called execute, inside that call, so the caller compares before and after.
struct UnreportedLegs {
    int refusedSends = 0;  // sendOrder refused the leg: nothing reached the broker
};
thread_local UnreportedLegs unreportedLegs;

bool nothingSubmitted(const aoc::ParentRecord& parent) {
    return !parent.open_item.submitted &&
           std::none_of(parent.close_items.begin(), parent.close_items.end(),
                        [](const aoc::ChildRecord& c) { return c.submitted; });
}

bool finished(aoc::ParentStatus status) {
    return status == aoc::ParentStatus::COMPLETED || status == aoc::ParentStatus::CANCELED ||
           status == aoc::ParentStatus::FAILED;
}

// The text a parent's payload_hash holds; two requests of one parent id are the same request
// when their texts (and volumes) are equal.
std::string autoPayload(const gt::NewOrderRequest& r, const std::string& accountId,
                        const std::string& siteId) {
    char price[40];
    std::snprintf(price, sizeof(price), "%.17g", r.price);
    std::string text = r.parent_client_order_id;
    const auto field = [&text](const std::string& value) {
        text += '|';
        text += value;
    };
    const auto code = [&text](char value) {
        text += '|';
        text += value;  // an unknown value stays a zero byte
    };
    field(r.instrument_id);
    code(directionCode(r.direction));
    field(price);
    field(std::to_string(r.volume));
    field(r.open_close_mode);
    code(hedgeCode(r.hedge_flag));
    field(accountId);
    field(siteId);
    code(priceTypeCode(r.price_type));
    code(timeConditionCode(r.time_in_force));
    code(volumeConditionCode(r.volume_condition));
    return text;
}

pt::Offset childOffset(aoc::ResolvedOffset offset) {
    switch (offset) {
        case aoc::ResolvedOffset::OPEN: return pt::Offset::OPEN;
        case aoc::ResolvedOffset::CLOSE_TODAY: return pt::Offset::CLOSE_TODAY;
        case aoc::ResolvedOffset::CLOSE_YESTERDAY: return pt::Offset::CLOSE_YESTERDAY;
        default: return pt::Offset::CLOSE;
    }
}

aoc::SubmitResult submitAutoChild(GatewayService& service, AutoOrderState& state,
                                  const aoc::SubmitRequest& leg) {
    aoc::ParentRecord parent;
    if (!state.book.get(leg.parent_id, &parent)) return aoc::SubmitResult::UNKNOWN;
    gt::NewOrderRequest child;
    {
        std::lock_guard<std::mutex> lock(state.autoMutex);
        const auto* stored = state.candidateLocked(leg.parent_id, parent.payload_hash);
        if (stored == nullptr) return aoc::SubmitResult::UNKNOWN;  // reset during the call
        child = stored->request;
        state.childParents[leg.child.client_order_id] = leg.parent_id;
    }
    child.client_order_id = leg.child.client_order_id;
    child.offset = childOffset(leg.child.offset);
    child.volume = leg.child.volume;
    child.open_close_mode.clear();
    child.parent_client_order_id.clear();
    child.context.submission_source = "AUTO";
    child.context.owner_id = leg.parent_id;
    child.context.auto_parent_id = leg.parent_id;
    child.context.auto_reservation_id = leg.child.reservation_id;

    std::string text;
    gt::OrderSubmissionResult result;
    const int value = service.sendOrder(child, &text, nullptr, &result);
    const aoc::SubmitResult answer = gateway_detail::autoChildAnswer(value, result);
    if (!aoc::isAccepted(answer)) {
        ++unreportedLegs.refusedSends;
        LOG_WARN("AUTO child not accepted: parent_id=" + leg.parent_id +
                 ", client_order_id=" + child.client_order_id + ", ret=" + std::to_string(value) +
                 ", error=" + result.error_code + ", evidence=" + result.submit_evidence);
    }
    return answer;
}

aoc::CancelAnswer cancelAutoChild(GatewayService& service, AutoOrderState& state,
                                  const aoc::SubmitRequest& leg) {
    gt::CancelOrderRequest cancel;
    cancel.client_order_id = leg.child.client_order_id;
    {
        std::lock_guard<std::mutex> lock(state.autoMutex);
        const auto stored = state.requests.find(leg.parent_id);
        if (stored != state.requests.end() && !stored->second.empty()) {
            cancel.instrument_id = stored->second.front().request.instrument_id;
        }
    }
    std::string text;
    const int sent = service.cancelOrder(cancel, &text);
    if (sent == 0) return aoc::CancelAnswer(true);
    LOG_WARN("AUTO leg cancel failed, the leg still works: parent_id=" + leg.parent_id +
             ", client_order_id=" + cancel.client_order_id + ", ret=" + std::to_string(sent));
    aoc::CancelAnswer failed(false);
    failed.code = sent;
    failed.text = text;
    return failed;
}

void eraseChildEntries(AutoOrderState& state, const aoc::ParentRecord& parent) {
    const auto forget = [&](const aoc::ChildRecord& child) {
        const std::string key = childKey(parent.parent_id, child.child_id);
        state.resolvedChildren.erase(key);
        state.queryTradeVolume.erase(key);
    };
    for (const auto& child : parent.close_items) forget(child);
    forget(parent.open_item);
    const std::string prefix = parent.parent_id + "|";
    for (auto it = state.volatileRoutes.begin(); it != state.volatileRoutes.end();) {
        it = it->second.compare(0, prefix.size(), prefix) == 0 ? state.volatileRoutes.erase(it)
                                                               : std::next(it);
    }
}

// A reference is unique only within the front and session that sent it: an order of an earlier
// process or of another session of the account may carry the same one. A leg's order row is
// known by its route, its trade rows (which carry no route) by the exchange number its order
// row showed.
std::string orderRouteKey(int frontId, int sessionId, const std::string& orderRef) {
    return "ref|" + std::to_string(frontId) + "|" + std::to_string(sessionId) + "|" +
           gateway_detail::trimString(orderRef);
}
std::string exchangeNumberKey(const std::string& exchangeId, const std::string& orderSysId) {
    return "sys|" + gateway_detail::trimString(exchangeId) + "|" +
           gateway_detail::trimString(orderSysId);
}

// A query row carries the order reference when its client order id is not mapped: the routes
// kept at the reset name the parent and the child behind it.
void resolveVolatileRoute(const AutoOrderState& state, const std::string& routeKey,
                          std::string& childId, std::string& filter) {
    const auto route = state.volatileRoutes.find(routeKey);
    if (route == state.volatileRoutes.end()) return;
    const auto bar = route->second.find('|');
    if (bar == std::string::npos) return;
    filter = route->second.substr(0, bar);
    childId = route->second.substr(bar + 1);
}

// The client order ids of the parent's legs that went out and may still work.
std::vector<std::string> workingLegs(const aoc::ParentRecord& parent) {
    std::vector<std::string> legs;
    const auto noteLive = [&legs](const aoc::ChildRecord& child) {
        if (child.submitted && !child.terminal) legs.push_back(child.client_order_id);
    };
    for (const auto& child : parent.close_items) noteLive(child);
    noteLive(parent.open_item);
    return legs;
}

// A kept parent's figures from its legs' fills.
void sumKeptParentFills(aoc::ParentRecord& parent) {
    int closeFilled = 0;
    for (const auto& c : parent.close_items) closeFilled += c.filled_volume;
    parent.close_filled_volume = closeFilled;
    parent.open_filled_volume =
        std::min(std::max(parent.open_filled_volume, parent.open_item.filled_volume),
                 parent.open_submitted_volume);
}

bool keyStillNeeded(const AutoOrderState& state, const std::string& key) {
    for (const auto& kv : state.preservedParents) {
        const auto& p = kv.second;
        if (autoRecoveryKey(p.account_id, p.site_id, p.instrument_id) == key) return true;
    }
    return false;
}

}  // namespace

aoc::SubmitResult gateway_detail::autoChildAnswer(int value, const gt::OrderSubmissionResult& r) {
    const bool unknown =
        r.submit_evidence == "UNKNOWN" || r.error_code == "ORDER_SUBMISSION_UNKNOWN";
    if (r.replayed) {
        if (value == 0) return aoc::SubmitResult::REPLAYED;
        return unknown ? aoc::SubmitResult::UNKNOWN : aoc::SubmitResult::REJECTED;
    }
    if (value == 0 && r.accepted) return aoc::SubmitResult::ACCEPTED;
    return unknown ? aoc::SubmitResult::UNKNOWN : aoc::SubmitResult::REJECTED;
}

AutoOrderState::KeptLeg AutoOrderState::keptLegLocked(const std::string& legId,
                                                      const std::string& parentId) {
    KeptLeg found;
    if (legId.empty()) return found;
    for (auto& kv : preservedParents) {
        if (!parentId.empty() && kv.first != parentId) continue;
        if (aoc::ChildRecord* leg = aoc::findLeg(kv.second, legId)) {
            found.parent = &kv.second;
            found.leg = leg;
            return found;
        }
    }
    return found;
}

std::unique_ptr<AutoOrderState> GatewayService::makeAutoOrderState() {
    return std::make_unique<AutoOrderState>(
        orderEntry->closeReservations,
        [this](const aoc::SubmitRequest& leg) { return submitAutoChild(*this, *autoOrders, leg); },
        [this](const aoc::SubmitRequest& leg) { return cancelAutoChild(*this, *autoOrders, leg); });
}

// ---- sendAutoOrder ------------------------------------------------------------------------------

int GatewayService::sendAutoOrder(const gt::NewOrderRequest& request, std::string* message,
                                  std::string* clientOrderId, gt::OrderSubmissionResult* out) {
    gt::OrderSubmissionResult r;
    const std::string& parentId = request.parent_client_order_id;
    // Every exit: the code, its table text (or the gate's) on a refusal, the ids, the value.
    // A success keeps the executor's error (a refused open leg) without a user text.
    const auto finish = [&](const std::string& code, int value,
                            const std::string& text = std::string()) {
        r.error_code = code;
        if (value == 0 || code.empty()) {
            r.error_message.clear();
        } else {
            r.error_message = text.empty() ? userFacingSubmissionMessage(code) : text;
        }
        if (value != 0 && message) *message = r.error_message;
        r.client_order_id = parentId;
        if (clientOrderId) *clientOrderId = parentId;
        r.code = value;
        if (out) *out = r;
        return value;
    };
    const auto refuseForRecovery = [&](const std::string& code, int value) {
        r.recovery_state = kRecoveryRequired;
        return finish(code, value);
    };

    std::optional<SessionOperationLease> lease;
    if (!takeOperationLease(lease)) return finish("SESSION_ENDING", -12);
    if (request.open_close_mode.empty() || parentId.empty() ||
        request.offset != pt::Offset::UNKNOWN) {
        return finish("INVALID_AUTO_REQUEST", -2);
    }
    if (durableSubmissionRecoveryEnabled()) return refuseForRecovery("AUTO_DURABLE_UNSUPPORTED", -11);
    std::string gateCode;
    std::string gateText;
    const int gate = submissionGateRejectCode(&gateCode, &gateText);
    if (gate != 0) {
        if (gateCode == "TRADING_DAY_RECONCILING" || gateCode == kRecoveryRequired) {
            r.recovery_state = kRecoveryRequired;
        }
        return finish(gateCode, gate, gateText);
    }
    if (request.price_type != pt::PriceType::LIMIT || request.time_in_force != pt::TimeInForce::GFD) {
        return finish("AUTO_REQUIRES_GFD_LIMIT", -2);
    }
    const auto api = tradingApi();
    if (!api || !api->isLoggedIn()) return finish("TRADER_NOT_READY", -1);
    const std::string tradingDay = api->tradingDay();
    r.trading_day = tradingDay;

    const std::string accountId = currentLoginAccountId();
    const std::string siteId = currentSiteId();
    AutoOrderState& state = *autoOrders;
    bool blocked = false;
    std::vector<std::string> endedWithDay;
    {
        std::lock_guard<std::mutex> lock(state.autoMutex);
        endedWithDay = dropStaleAutoParentsLocked(tradingDay);
        blocked = state.recoveryKeys.count(autoRecoveryKey(accountId, siteId,
                                                           request.instrument_id)) > 0 ||
                  state.preservedParents.count(parentId) > 0;
    }
    for (const auto& id : endedWithDay) publishAutoParentChange(id);
    if (blocked || state.book.hasRecoveryRequired(accountId, siteId, request.instrument_id)) {
        return refuseForRecovery(kRecoveryRequired, -4);
    }

    std::string exchangeId;
    readInstrumentFacts(request.instrument_id, &exchangeId, nullptr);
    if (exchangeId.empty()) return finish("EXCHANGE_METADATA_MISSING", -8);

    // An AUTO buy closes the short position, a sell the long one.
    const auto side = request.direction == pt::Direction::SELL ? close_freeze::PositionSide::LONG
                                                               : close_freeze::PositionSide::SHORT;
    close_freeze::PositionAvailability availability;
    if (!captureCloseFreezeAvailability(
            makeAvailabilityKey(exchangeId, request.instrument_id, request.hedge_flag, side),
            &availability) ||
        availability.readiness != close_freeze::AvailabilityReadiness::READY) {
        return refuseForRecovery("CLOSE_AVAILABILITY_UNAVAILABLE", -8);
    }

    aoc::ExecuteInput input;
    input.parent_id = parentId;
    input.payload_hash = autoPayload(request, accountId, siteId);
    input.account_id = accountId;
    input.site_id = siteId;
    input.trading_day = tradingDay;
    input.owner = {"AUTO", parentId};
    input.resolve.volume = request.volume;
    input.resolve.availability = availability;
    input.resolve.split_today_yesterday = exchangeId == "SHFE" || exchangeId == "INE";
    input.resolve.close_order =
        input.resolve.split_today_yesterday && request.open_close_mode == "AUTO_YESTERDAY_FIRST"
            ? 1
            : 0;

    bool added = false;
    {
        std::lock_guard<std::mutex> lock(state.autoMutex);
        if (state.candidateLocked(parentId, input.payload_hash) == nullptr) {
            state.requests[parentId].push_back({request, input.payload_hash});
            added = true;
        }
    }

    const int refusedBefore = unreportedLegs.refusedSends;
    const aoc::ExecuteResult result = state.executor.execute(input);
    const bool refusedLeg = unreportedLegs.refusedSends != refusedBefore;

    r.accepted = result.ok;
    r.replayed = result.replayed;
    if (result.parent.status == aoc::ParentStatus::RECOVERY_REQUIRED) {
        r.recovery_state = kRecoveryRequired;
    }
    {
        std::lock_guard<std::mutex> lock(state.autoMutex);
        const auto stored = state.requests.find(parentId);
        if (stored != state.requests.end()) {
            auto& candidates = stored->second;
            if (!result.parent.parent_id.empty()) {
                // The book holds the parent: only its own request can ever build a leg.
                const std::string& kept = result.parent.payload_hash;
                candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                                [&kept](const auto& c) { return c.payload != kept; }),
                                 candidates.end());
            } else if (added) {
                candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                                [&input](const auto& c) {
                                                    return c.payload == input.payload_hash;
                                                }),
                                 candidates.end());
            }
            if (candidates.empty()) state.requests.erase(stored);
        }
        if (!result.parent.parent_id.empty()) {
            for (const auto& child : result.parent.close_items) {
                state.childParents[child.client_order_id] = parentId;
            }
            state.childParents[result.parent.open_item.client_order_id] = parentId;
        }
    }
    LOG_INFO("AUTO order " + std::string(result.replayed ? "replayed" : "executed") +
             ": parent_id=" + parentId + ", instrument=" + request.instrument_id +
             ", ok=" + (result.ok ? "true" : "false") + ", error=" + result.error +
             ", status=" + aoc::toString(result.parent.status));
    // Published after the book holds the outcome, so the client reads the parent as it ended.
    if (!result.parent.parent_id.empty() &&
        (refusedLeg || (!result.replayed && nothingSubmitted(result.parent)))) {
        publishAutoParentChange(parentId);
    }
    return finish(result.error, result.ok ? 0 : -8);
}

std::optional<int> GatewayService::cancelAutoParent(const gt::CancelOrderRequest& request,
                                                    std::string* message) {
    if (request.client_order_id.empty() || !autoOrders) return std::nullopt;
    const std::string& id = request.client_order_id;
    std::vector<std::string> keptLegs;
    bool current = false;
    {
        std::lock_guard<std::mutex> lock(autoOrders->autoMutex);
        current = autoOrders->requests.count(id) != 0;
        const auto kept = autoOrders->preservedParents.find(id);
        auto& recovered = autoOrders->recovered;
        if (!current && kept != autoOrders->preservedParents.end()) {
            keptLegs = workingLegs(kept->second);
        } else if (!current && recovered.contains(id)) {
            keptLegs = recovered.workingLegs(id);
        } else if (!current) {
            return std::nullopt;
        }
    }
    if (!current) return cancelKeptAutoLegs(request, keptLegs, message);
    aoc::CancelOutcome outcome;
    if (!autoOrders->executor.cancel(id, &outcome)) {
        if (message) *message = kAutoParentMissingText;
        return -8;
    }
    // No leg report will show a cancel that reached no order, or a leg whose cancel failed.
    if (outcome.sent == 0 || !outcome.notSent.empty()) publishAutoParentChange(id);
    // A leg whose call failed while an earlier cancel of it is still on its way (a double
    // click) is not left working: that cancel still stands on it.
    if (outcome.notSent.empty() || autoLegsWithoutCancel(id).empty()) return 0;
    // The parent's cancel did not reach every working leg: the answer says so, and names them.
    if (message) *message = outcome.failureText;
    return outcome.failure != 0 ? outcome.failure : -1;
}

// A parent kept over a logout has no executor: each leg that may still work is cancelled by its
// own id, on the route of the session that sent it. Its legs' reports show the outcome; a leg
// whose cancel failed at the call is noted on the parent at once.
int GatewayService::cancelKeptAutoLegs(const gt::CancelOrderRequest& request,
                                       const std::vector<std::string>& legs,
                                       std::string* message) {
    int result = 0;
    bool failed = false;
    AutoOrderState& state = *autoOrders;
    const std::string& parentId = request.client_order_id;
    // The cancel is on its way before its call: the leg's end may come back before the call.
    const auto note = [&](const std::string& leg, std::optional<bool> sent) {
        std::lock_guard<std::mutex> lock(state.autoMutex);
        const AutoOrderState::KeptLeg kept = state.keptLegLocked(leg, parentId);
        if (kept.leg == nullptr) {
            if (sent) {
                state.recovered.noteLegCancel(leg, *sent);
            } else {
                state.recovered.beginLegCancel(leg);
            }
            return;
        }
        if (sent) {
            aoc::noteCancelSent(*kept.leg, *sent);
        } else {
            aoc::beginLegCancel(*kept.leg);
        }
        aoc::refreshCancelRequested(*kept.parent);
    };
    for (const auto& leg : legs) {
        gt::CancelOrderRequest cancel;
        cancel.client_order_id = leg;
        cancel.instrument_id = request.instrument_id;
        note(leg, std::nullopt);
        std::string text;
        const int sent = cancelOrder(cancel, &text);
        LOG_INFO("AUTO parent kept for recovery, leg cancel: parent_id=" + parentId +
                 ", client_order_id=" + leg + ", result=" + std::to_string(sent));
        note(leg, sent == 0);
        if (sent != 0 && result == 0) {
            result = sent;
            failed = true;
            if (message) *message = text;
        }
    }
    if (!failed) return 0;
    publishAutoParentChange(parentId);
    if (!autoLegsWithoutCancel(parentId).empty()) return result;
    if (message) message->clear();  // an earlier cancel still stands on every leg
    return 0;
}

std::vector<std::string> GatewayService::autoLegsWithoutCancel(const std::string& parentId) const {
    aoc::ParentRecord parent;
    std::vector<std::string> legs;
    if (!getAutoParent(parentId, &parent)) return legs;
    const auto note = [&legs](const aoc::ChildRecord& child) {
        if (child.submitted && !child.terminal && child.cancel != aoc::LegCancel::PENDING &&
            child.cancel != aoc::LegCancel::TOOK) {
            legs.push_back(child.client_order_id);
        }
    };
    for (const auto& child : parent.close_items) note(child);
    note(parent.open_item);
    return legs;
}

void GatewayService::noteAutoLegCancelMissed(const std::string& clientOrderId) {
    if (clientOrderId.empty() || !autoOrders) return;
    AutoOrderState& state = *autoOrders;
    std::string parent;
    {
        std::lock_guard<std::mutex> lock(state.autoMutex);
        const auto found = state.childParents.find(clientOrderId);
        if (found != state.childParents.end()) {
            parent = found->second;
        } else if (!state.recovered.noteLegCancelMissed(clientOrderId)) {
            const AutoOrderState::KeptLeg kept = state.keptLegLocked(clientOrderId);
            if (kept.leg != nullptr) {
                aoc::noteCancelMissed(*kept.leg);
                aoc::refreshCancelRequested(*kept.parent);
            }
        }
    }
    if (!parent.empty()) state.executor.onLegCancelMissed(parent, clientOrderId);
}

// No order return follows an insert the front refused: the refusal ends the child. A close
// child's ledger change is made under its position key's guard, as for an order return.
void GatewayService::endAutoChildOnInsertError(const std::string& clientOrderId) {
    if (clientOrderId.empty() || !autoOrders) return;
    AutoOrderState& state = *autoOrders;
    std::string parentId;
    {
        std::lock_guard<std::mutex> lock(state.autoMutex);
        const auto found = state.childParents.find(clientOrderId);
        if (found != state.childParents.end()) parentId = found->second;
    }
    aoc::ParentRecord parent;
    if (parentId.empty() || !state.book.get(parentId, &parent)) return;
    const aoc::ChildRecord* child = aoc::findLeg(parent, clientOrderId);
    if (child == nullptr || child->terminal) return;  // also the refusal's second report
    bool ended = false;
    if (child == &parent.open_item) {
        ended = state.executor.onOpenTerminal(parentId, true);
    } else {
        close_freeze::PositionKeyGuardRegistry::Guard guard;
        if (const auto held = orderEntry->closeReservations.findByClientOrderId(clientOrderId)) {
            guard = orderEntry->positionKeyGuards.lock(held->position_key);
        }
        ended = state.executor.onCloseTerminal(parentId, child->child_id, false, 0, true);
    }
    LOG_INFO("AUTO child refused by the broker: parent_id=" + parentId +
             ", client_order_id=" + clientOrderId + ", ended=" + (ended ? "true" : "false"));
    if (ended) publishAutoParentChange(parentId);
}

void GatewayService::publishAutoParentChange(const std::string& parentId) {
    auto event = std::make_shared<gt::AutoParentUpdateEvent>();
    event->parent_id = parentId;
    pushEvent(Event::Type::AutoParentUpdate, std::move(event));
}

void GatewayService::publishPreservedParentOfLeg(const std::string& clientOrderId) {
    if (clientOrderId.empty() || !autoOrders) return;
    std::string parentId;
    {
        std::lock_guard<std::mutex> lock(autoOrders->autoMutex);
        const AutoOrderState::KeptLeg kept = autoOrders->keptLegLocked(clientOrderId);
        if (kept.parent != nullptr) parentId = kept.parent->parent_id;
    }
    if (!parentId.empty()) publishAutoParentChange(parentId);
}

// ---- Readers ------------------------------------------------------------------------------------

bool GatewayService::getAutoParent(const std::string& parentId, aoc::ParentRecord* out) const {
    if (!autoOrders || out == nullptr || parentId.empty()) return false;
    if (autoOrders->book.get(parentId, out)) return true;
    std::lock_guard<std::mutex> lock(autoOrders->autoMutex);
    const auto preserved = autoOrders->preservedParents.find(parentId);
    if (preserved == autoOrders->preservedParents.end()) {
        if (autoOrders->recovered.get(parentId, out)) return true;
        const auto ended = autoOrders->endedWithDay.find(parentId);
        if (ended != autoOrders->endedWithDay.end()) {
            *out = ended->second.parent;
            return true;
        }
        const auto done = autoOrders->finishedBeforeReset.find(parentId);
        if (done == autoOrders->finishedBeforeReset.end()) return false;
        *out = done->second;
        return true;
    }
    *out = preserved->second;
    return true;
}

bool GatewayService::getAutoParentForChild(const std::string& clientOrderId,
                                           aoc::ParentRecord* out) const {
    if (!autoOrders || out == nullptr || clientOrderId.empty()) return false;
    const auto parentOf = [this](const std::string& id) {
        std::lock_guard<std::mutex> lock(autoOrders->autoMutex);
        const auto found = autoOrders->childParents.find(id);
        return found == autoOrders->childParents.end() ? autoOrders->recovered.parentOfLeg(id)
                                                       : found->second;
    };
    std::string parent = parentOf(clientOrderId);
    if (parent.empty()) {
        // The id may be a child's broker order reference.
        const std::string mapped = orderIdentities->clientOrderIdForOrderRef(clientOrderId);
        if (!mapped.empty() && mapped != clientOrderId) parent = parentOf(mapped);
    }
    return !parent.empty() && getAutoParent(parent, out);
}

// ---- Broker reports -----------------------------------------------------------------------------

void GatewayService::routeAutoOrderUpdate(const gt::OrderUpdateEvent& event) {
    if (event.client_order_id.empty() || !autoOrders) return;
    // The exchange refused a leg's cancel: the leg works on, and the parent's cancel no longer
    // stands on it. (An answer's row may show the refusal of an earlier cancel.)
    if (!event.is_query_response &&
        event.order_submit_status == pt::OrderSubmitStatus::CANCEL_REJECTED) {
        noteAutoLegCancelMissed(event.client_order_id);
    }
    if (followRecoveredAutoLeg(event)) return;
    std::string parent;
    {
        std::lock_guard<std::mutex> lock(autoOrders->autoMutex);
        const auto found = autoOrders->childParents.find(event.client_order_id);
        if (found != autoOrders->childParents.end()) parent = found->second;
    }
    // The broker has the leg, whether or not its send call has returned yet.
    if (!parent.empty() && !event.is_query_response) {
        autoOrders->book.markLegCallReturned(parent, event.client_order_id);
    }
    if (!event.order_terminal) {
        // For a parent the executor runs, reports that do not end the order change nothing
        // (fills come as trades); a parent kept over a reset takes each report, live or an
        // answer's row, while the login recovers it.
        reconcileVolatileAutoOrder(event);
        return;
    }
    if (parent.empty()) {
        reconcileVolatileAutoOrder(event);
        return;
    }
    // An exchange's refusal ends the leg as the front's does: it never reached the market.
    const bool refused = event.order_submit_status == pt::OrderSubmitStatus::INSERT_REJECTED;
    if (event.offset != pt::Offset::OPEN) {
        autoOrders->executor.onCloseTerminal(parent, event.client_order_id,
                                             event.order_status == pt::OrderStatus::UNKNOWN,
                                             event.volume_traded, refused);
    } else {
        autoOrders->executor.onOpenTerminal(parent, refused, event.volume_traded);
    }
}

// A leg of a parent a login recovered: every report of it, live or an answer's row, carries the
// order's whole fill and end, which the parent takes over; the client hears of the parent right
// after the report's own message.
bool GatewayService::followRecoveredAutoLeg(const gt::OrderUpdateEvent& event) {
    AutoOrderState& state = *autoOrders;
    const auto legOf = [&state](const std::string& id) {
        std::lock_guard<std::mutex> lock(state.autoMutex);
        if (state.childParents.count(id) != 0) return std::string();  // the executor's own
        return state.recovered.parentOfLeg(id).empty() ? std::string() : id;
    };
    std::string leg = legOf(event.client_order_id);
    // A bare reference names an order of this broker session only: an answer's row may be
    // another session's order of the same reference.
    if (leg.empty() && !event.is_query_response) {
        leg = legOf(orderIdentities->clientOrderIdForOrderRef(event.client_order_id));
    }
    if (leg.empty()) return false;
    RecoveredAutoParents::LegReport report;
    report.traded_volume = event.volume_traded;
    report.ended = event.order_terminal && event.order_status != pt::OrderStatus::UNKNOWN;
    report.refused = event.order_submit_status == pt::OrderSubmitStatus::INSERT_REJECTED;
    std::lock_guard<std::mutex> lock(state.autoMutex);
    if (state.recovered.applyLegReport(leg, report)) {
        LOG_INFO("AUTO leg of a recovered parent moved: parent_id=" +
                 state.recovered.parentOfLeg(leg) + ", client_order_id=" + leg +
                 ", traded=" + std::to_string(report.traded_volume) +
                 ", ended=" + (report.ended ? "true" : "false"));
    }
    return true;
}

bool GatewayService::routeAutoTradeUpdate(const gt::TradeUpdateEvent& event,
                                          const std::string& stableTradeId) {
    std::string tradeId = stableTradeId;
    if (event.is_query_response) {
        if (reconcileVolatileAutoTrade(event)) return true;
        // A leg of a parent the executor still runs (a front drop and its re-login reset
        // nothing): the row may be a fill made while the gateway was away. Under the ledger's
        // own id of the trade, one already applied is recognised.
        if (event.trade_id.empty()) return false;
        if (tradeId.empty()) {
            tradeId = getTradingDay() + "|" + event.exchange_id + "|" + event.trade_id;
        }
    }
    if (event.client_order_id.empty() || event.trade_id.empty() || event.volume <= 0 ||
        !autoOrders) {
        return false;
    }
    AutoOrderState& state = *autoOrders;
    const auto parentOf = [&state](const std::string& id) {
        std::lock_guard<std::mutex> lock(state.autoMutex);
        const auto found = state.childParents.find(id);
        return found == state.childParents.end() ? std::string() : found->second;
    };
    std::string childId = event.client_order_id;
    std::string parent = parentOf(childId);
    // A trade whose exchange number names no order is shown under its bare reference, which
    // names an order of this broker session only: an answer's row, or a live trade of an
    // earlier session's order, may be another order of the same reference.
    if (parent.empty() && !event.is_query_response) {
        const std::string mapped =
            orderIdentities->clientOrderIdForTrade(event.exchange_id, event.order_sys_id, childId);
        if (!mapped.empty()) {
            childId = mapped;
            parent = parentOf(childId);
        }
    }
    // A live fill of a leg of a parent kept over a reset, made while a login recovers it.
    if (parent.empty()) return !event.is_query_response && reconcileVolatileAutoTrade(event);
    // The ledger's own id of the trade: a night trade's date is not its trading day.
    const std::string tradeKey =
        !tradeId.empty()
            ? tradeId
            : (event.trade_date.empty() ? getTradingDay() : event.trade_date) + "|" +
                  event.exchange_id + "|" + event.trade_id;
    if (event.offset != pt::Offset::OPEN) {
        return state.executor.onCloseTrade(parent, childId, tradeKey, event.volume);
    }
    {
        // A trade reported again (a replayed flow) fills the open leg once.
        std::lock_guard<std::mutex> lock(state.autoMutex);
        if (!state.appliedOpenTrades.insert(childKey(parent, tradeKey)).second) return false;
    }
    return state.executor.onOpenTrade(parent, event.volume);
}

// ---- Reconciliation after a reset ---------------------------------------------------------------

// A report of a leg of a parent kept over a reset, live or an answer's row: the broker's word
// on the leg so far. Reports carry the order's whole fill and whether it ended, and a leg never
// goes back, so one behind another (an answer's row computed before a live return) moves
// nothing back.
bool GatewayService::reconcileVolatileAutoOrder(const gt::OrderUpdateEvent& event) {
    if (event.client_order_id.empty() || !autoOrders) return false;
    AutoOrderState& state = *autoOrders;
    std::lock_guard<std::mutex> lock(state.autoMutex);
    std::string childId = event.client_order_id;
    std::string filter;
    resolveVolatileRoute(state, orderRouteKey(event.front_id, event.session_id, event.order_ref),
                         childId, filter);
    const AutoOrderState::KeptLeg kept = state.keptLegLocked(childId, filter);
    if (kept.leg == nullptr) return false;
    aoc::ParentRecord& parent = *kept.parent;
    aoc::ChildRecord* child = kept.leg;
    const std::string& parentId = parent.parent_id;
    if (!gateway_detail::trimString(event.order_sys_id).empty()) {
        state.volatileRoutes[exchangeNumberKey(event.exchange_id, event.order_sys_id)] =
            childKey(parentId, child->child_id);
    }
    child->submitted = true;
    child->filled_volume = std::max(child->filled_volume, static_cast<int>(event.volume_traded));
    // A live report of an unknown status ends nothing; an answer's row lists the order.
    const bool ended = event.order_terminal && (event.is_query_response ||
                                                event.order_status != pt::OrderStatus::UNKNOWN);
    if (ended && !child->terminal) {
        aoc::settleCancelAtEnd(*child, static_cast<int>(event.volume_traded),
                               event.order_submit_status ==
                                   pt::OrderSubmitStatus::INSERT_REJECTED);
        aoc::refreshCancelRequested(parent);
    }
    child->terminal = child->terminal || ended;
    sumKeptParentFills(parent);
    state.resolvedChildren.insert(childKey(parentId, child->child_id));
    if (!event.is_query_response) {
        LOG_INFO("AUTO leg of a kept parent reported live: parent_id=" + parentId +
                 ", client_order_id=" + child->client_order_id +
                 ", traded=" + std::to_string(event.volume_traded) +
                 ", ended=" + (child->terminal ? "true" : "false"));
    }
    return true;
}

// A leg of a parent kept over a logout that a recovery found never reached the broker: it is
// explained, and ended as a refused leg is, so its parent no longer holds the instrument.
void GatewayService::resolvePreservedAutoChild(const std::string& clientOrderId) {
    if (clientOrderId.empty() || !autoOrders) return;
    AutoOrderState& state = *autoOrders;
    std::lock_guard<std::mutex> lock(state.autoMutex);
    const AutoOrderState::KeptLeg kept = state.keptLegLocked(clientOrderId);
    if (kept.leg == nullptr) return;
    kept.leg->terminal = true;
    kept.leg->submission_unknown = false;
    state.resolvedChildren.insert(childKey(kept.parent->parent_id, kept.leg->child_id));
    LOG_INFO("AUTO child kept for recovery was not at the broker: parent_id=" +
             kept.parent->parent_id + ", client_order_id=" + clientOrderId);
}

// A trade of a leg of a parent kept over a reset, live or an answer's row. The same trade
// comes both ways (live while the login runs, then in its answer): it counts once.
bool GatewayService::reconcileVolatileAutoTrade(const gt::TradeUpdateEvent& event) {
    if (event.client_order_id.empty() || event.volume <= 0 || !autoOrders) return false;
    const std::string day = event.trade_date.empty() ? getTradingDay() : event.trade_date;
    const std::string tradeKey = day + "|" + gateway_detail::trimString(event.exchange_id) + "|" +
                                 gateway_detail::trimString(event.trade_id);
    AutoOrderState& state = *autoOrders;
    std::lock_guard<std::mutex> lock(state.autoMutex);
    std::string childId = event.client_order_id;
    std::string filter;
    resolveVolatileRoute(state, exchangeNumberKey(event.exchange_id, event.order_sys_id), childId,
                         filter);
    // A live trade counts only under the exchange number its leg's order report showed: its
    // bare reference may name another order.
    if (!event.is_query_response && filter.empty()) return false;
    const AutoOrderState::KeptLeg kept = state.keptLegLocked(childId, filter);
    if (kept.leg == nullptr) return false;
    aoc::ParentRecord& parent = *kept.parent;
    aoc::ChildRecord* child = kept.leg;
    const std::string key = childKey(parent.parent_id, child->child_id);
    // Once per process.
    if (!state.appliedQueryTrades.insert(key + "|" + tradeKey).second) return false;
    const int answered = state.queryTradeVolume[key] += event.volume;
    child->submitted = true;
    child->filled_volume = std::min(std::max(child->filled_volume, answered), child->volume);
    state.resolvedChildren.insert(key);
    if (child == &parent.open_item) {
        parent.open_filled_volume = std::min(std::max(parent.open_filled_volume, answered),
                                             parent.open_submitted_volume);
    } else {
        int filled = 0;
        for (const auto& c : parent.close_items) filled += c.filled_volume;
        parent.close_filled_volume = filled;
    }
    return true;
}

// ---- Session reset and recovery -----------------------------------------------------------------

void GatewayService::preserveVolatileAutoRecoveryBeforeReset() {
    if (!autoOrders || durableSubmissionRecoveryEnabled()) return;
    AutoOrderState& state = *autoOrders;
    const std::vector<aoc::ParentRecord> parents = state.book.snapshot();

    // The references of the live children (and of those whose send has an unknown fate, which
    // the order query can still show), so the next login's query rows find their parent.
    std::map<std::string, std::string> routes;
    const auto noteRoute = [&](const aoc::ParentRecord& parent, const aoc::ChildRecord& child) {
        if (!child.submitted || (child.terminal && !child.submission_unknown)) return;
        const std::string ref = orderIdentities->orderRefForClientOrderId(child.client_order_id);
        gateway_detail::OrderRoute route;
        if (ref.empty() || !orderIdentities->routeForClientOrderId(child.client_order_id, &route)) {
            return;
        }
        routes.emplace(orderRouteKey(route.front_id, route.session_id, ref),
                       childKey(parent.parent_id, child.child_id));
    };
    for (const auto& parent : parents) {
        for (const auto& child : parent.close_items) noteRoute(parent, child);
        noteRoute(parent, parent.open_item);
    }

    {
        std::lock_guard<std::mutex> lock(state.autoMutex);
        for (const auto& route : routes) state.volatileRoutes.insert(route);
        for (const auto& parent : parents) {
            if (finished(parent.status) && !parent.trading_day.empty()) {
                state.finishedBeforeReset[parent.parent_id] = parent;
            }
            if (finished(parent.status) || parent.account_id.empty() || parent.site_id.empty() ||
                parent.instrument_id.empty()) {
                continue;
            }
            state.recoveryKeys.insert(
                autoRecoveryKey(parent.account_id, parent.site_id, parent.instrument_id));
            aoc::ParentRecord copy = parent;
            copy.status = aoc::ParentStatus::RECOVERY_REQUIRED;
            for (auto& child : copy.close_items) {
                if (!child.terminal) child.submission_unknown = true;
                child.calling = false;  // its fate is the recovery's now
            }
            copy.open_item.calling = false;
            if (copy.open_item.submitted && !copy.open_item.terminal) {
                copy.open_item.submission_unknown = true;
            }
            LOG_WARN("AUTO parent kept for recovery: parent_id=" + parent.parent_id +
                     ", instrument=" + parent.instrument_id + ", status=" +
                     aoc::toString(parent.status));
            state.preservedParents[parent.parent_id] = std::move(copy);
        }
        state.requests.clear();
        state.childParents.clear();
        state.appliedOpenTrades.clear();
    }
    state.executor.clear();
}

void GatewayService::clearVolatileAutoRecoveryForIdentity(const std::string& accountId,
                                                          const std::string& siteId) {
    if (!autoOrders || accountId.empty() || siteId.empty() || durableSubmissionRecoveryEnabled()) {
        return;
    }
    const std::string tradingDay = getTradingDay();
    AutoOrderState& state = *autoOrders;
    std::vector<std::string> recoveredIds;
    {
        std::lock_guard<std::mutex> lock(state.autoMutex);
        recoveredIds = dropStaleAutoParentsLocked(tradingDay);
        const auto unresolved = [&state](const aoc::ParentRecord& p, const aoc::ChildRecord& c) {
            return c.submission_unknown &&
                   state.resolvedChildren.count(childKey(p.parent_id, c.child_id)) == 0;
        };
        for (auto it = state.preservedParents.begin(); it != state.preservedParents.end();) {
            const aoc::ParentRecord& parent = it->second;
            bool keep = parent.account_id != accountId || parent.site_id != siteId ||
                        unresolved(parent, parent.open_item);
            for (const auto& child : parent.close_items) keep = keep || unresolved(parent, child);
            if (keep) {
                ++it;
                continue;
            }
            LOG_INFO("AUTO parent recovered: parent_id=" + parent.parent_id);
            eraseChildEntries(state, parent);
            recoveredIds.push_back(parent.parent_id);
            state.recovered.adopt(std::move(it->second));
            it = state.preservedParents.erase(it);
        }
        const std::string prefix = siteId + kKeySeparator + accountId + kKeySeparator;
        for (auto it = state.recoveryKeys.begin(); it != state.recoveryKeys.end();) {
            const bool mine = it->compare(0, prefix.size(), prefix) == 0;
            it = mine && !keyStillNeeded(state, *it) ? state.recoveryKeys.erase(it) : std::next(it);
        }
    }
    // The client's last word on each was the one before the reset (or, for a parent of an
    // earlier day, its legs' last words).
    for (const auto& id : recoveredIds) publishAutoParentChange(id);
}

namespace {

// A parent whose trading day ended: every leg it sent ended with the day. A leg that still
// worked at the end and whose end was not heard through (its last report came before a gap,
// or none came) may have filled meanwhile: the parent then claims no end beyond UNKNOWN.
void endParentWithItsDay(aoc::ParentRecord& parent, const std::set<std::string>& unheardLegs,
                         const std::set<std::string>& reportedLegs) {
    bool unknown = false;
    const auto end = [&](aoc::ChildRecord& leg) {
        if (!leg.submitted) {
            leg.terminal = true;  // never sent: nothing of it ended
            return;
        }
        if (reportedLegs.count(leg.child_id) != 0) leg.submission_unknown = false;
        unknown = unknown || !leg.terminal || leg.submission_unknown ||
                  unheardLegs.count(leg.client_order_id) != 0;
        leg.terminal = true;
    };
    for (auto& leg : parent.close_items) end(leg);
    end(parent.open_item);
    sumKeptParentFills(parent);
    parent.status = unknown ? aoc::ParentStatus::ENDED_UNKNOWN : aoc::endStatusOf(parent);
}

}  // namespace

std::vector<std::string> GatewayService::dropStaleAutoParentsLocked(
    const std::string& tradingDay, const std::set<std::string>& unheardLegs) {
    std::vector<std::string> endedIds;
    if (tradingDay.empty()) return endedIds;
    AutoOrderState& state = *autoOrders;
    for (auto it = state.endedWithDay.begin(); it != state.endedWithDay.end();) {
        it = it->second.endedOn < tradingDay ? state.endedWithDay.erase(it) : std::next(it);
    }
    for (auto it = state.finishedBeforeReset.begin(); it != state.finishedBeforeReset.end();) {
        it = it->second.trading_day < tradingDay ? state.finishedBeforeReset.erase(it) : std::next(it);
    }
    std::vector<std::string> keys;
    std::vector<std::pair<aoc::ParentRecord, std::set<std::string>>> stale;
    for (auto it = state.preservedParents.begin(); it != state.preservedParents.end();) {
        const aoc::ParentRecord& parent = it->second;
        if (parent.trading_day.empty() || parent.trading_day >= tradingDay) {
            ++it;
            continue;
        }
        std::set<std::string> reported;
        const auto noteReported = [&](const aoc::ChildRecord& c) {
            if (state.resolvedChildren.count(childKey(parent.parent_id, c.child_id)) != 0) {
                reported.insert(c.child_id);
            }
        };
        for (const auto& c : parent.close_items) noteReported(c);
        noteReported(parent.open_item);
        keys.push_back(autoRecoveryKey(parent.account_id, parent.site_id, parent.instrument_id));
        eraseChildEntries(state, parent);
        stale.emplace_back(std::move(it->second), std::move(reported));
        it = state.preservedParents.erase(it);
    }
    for (auto& parent : state.recovered.takeBefore(tradingDay)) {
        // A recovered parent's legs all reported: each is as its reports left it.
        std::set<std::string> reported;
        for (const auto& c : parent.close_items) reported.insert(c.child_id);
        reported.insert(parent.open_item.child_id);
        stale.emplace_back(std::move(parent), std::move(reported));
    }
    for (auto& entry : stale) {
        aoc::ParentRecord& parent = entry.first;
        const bool finishedBefore = finished(parent.status);
        if (!finishedBefore) endParentWithItsDay(parent, unheardLegs, entry.second);
        LOG_WARN("AUTO parent of an earlier trading day ended with it: parent_id=" +
                 parent.parent_id + ", trading_day=" + parent.trading_day +
                 ", current_trading_day=" + tradingDay + ", status=" + aoc::toString(parent.status));
        if (!finishedBefore) endedIds.push_back(parent.parent_id);
        const std::string id = parent.parent_id;
        state.endedWithDay[id] = AutoOrderState::EndedWithDay{tradingDay, std::move(parent)};
    }
    for (const auto& key : keys) {
        if (!keyStillNeeded(state, key)) state.recoveryKeys.erase(key);
    }
    return endedIds;
}

void GatewayService::endAutoParentsOfEndedDay(const std::string& tradingDay,
                                              const std::set<std::string>& unheardLegs) {
    if (!autoOrders || tradingDay.empty()) return;
    std::vector<std::string> ended;
    {
        std::lock_guard<std::mutex> lock(autoOrders->autoMutex);
        ended = dropStaleAutoParentsLocked(tradingDay, unheardLegs);
    }
    // After the last words of their legs: the client's last word on each parent.
    for (const auto& id : ended) publishAutoParentChange(id);
}
