// The one way in to the conditional-order engine for clients (create, modify, cancel, stop or
// start, delete, the two "all" operations, the list) and the one way out of it to the broker:
// the send handler turns a triggered order into a real order on the normal order road. Also
// the engine's feeds from the broker's returns: order reports and insert errors.

#include <cmath>
#include <unordered_map>

#include "money/commission_state.h"
#include "orders/conditional_order_state.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "orders/order_entry_codes.h"
#include "ports/trading/trading_api.h"

namespace pt = ports::trading;
namespace gt = gateway::types;
using Order = ConditionalOrderEngine::Order;
using Draft = ConditionalOrderEngine::Draft;

namespace {

constexpr int kConditionalRefused = -1;
constexpr int kConditionalSwitching = -7;
constexpr const char* kSwitchingText = "交易日正在切换，请稍后重试";

void setText(std::string* out, const std::string& text) {
    if (out != nullptr) *out = text;
}

bool isOneOf(const std::string& text, std::initializer_list<const char*> set) {
    for (const char* item : set) {
        if (text == item) return true;
    }
    return false;
}

// What follows the storage cause when a change was refused because the file could not take it.
constexpr const char* kUnsavedRefusalNote = "；改动未生效，条件单均已停止，不会触发";

// The engine's answer to a change. One the file could not take is undone, and no armed stop is
// left shown armed (none could save its trigger): the refusal says the cause and that.
int engineAnswer(gateway_detail::ConditionalOrderState& c, bool ok, std::string* error) {
    if (ok) return 0;
    if (!c.engine.saveFailed()) return kConditionalRefused;
    c.engine.stopArmedWhileUnsaved();
    using Health = gateway_detail::ConditionalOrderStorageHealth;
    const Health::Report report = c.storage.report();
    // Refused by its own save (the writer's text), not by a check before it.
    if (error != nullptr && report.problem == Health::Problem::Unwritable && *error == report.error) {
        *error = Health::refusalText(report) + kUnsavedRefusalNote;
    }
    return kConditionalRefused;
}

}  // namespace

namespace gateway_detail {

// The fields a real order is built from, checked against the sets a create accepts: an order
// loaded from a file nobody validated must not reach the broker as a guess. The engine's
// validation texts.
const char* invalidConditionalSendField(const Order& o) {
    if (!isOneOf(o.side, {"BUY_STP", "SELL_STP"})) return "side must be BUY_STP or SELL_STP";
    if (o.volume < 1) return "volume must be a positive integer";
    if (!isOneOf(o.offset, {"OPEN", "CLOSE", "CLOSETODAY", "CLOSEYESTERDAY"})) {
        return "offset is invalid";
    }
    if (!isOneOf(o.hedge_flag, {"SPECULATION", "HEDGE", "ARBITRAGE"})) return "hedge_flag is invalid";
    if (!isOneOf(o.time_in_force, {"GFD", "FAK", "FOK"})) return "time_in_force is invalid";
    return nullptr;
}

static pt::Offset offsetOf(const std::string& text) {
    if (text == "OPEN") return pt::Offset::OPEN;
    if (text == "CLOSE") return pt::Offset::CLOSE;
    if (text == "CLOSETODAY") return pt::Offset::CLOSE_TODAY;
    return pt::Offset::CLOSE_YESTERDAY;  // the only one left after the field check
}

static pt::HedgeFlag hedgeFlagOf(const std::string& text) {
    if (text == "SPECULATION") return pt::HedgeFlag::SPECULATION;
    if (text == "ARBITRAGE") return pt::HedgeFlag::ARBITRAGE;
    return pt::HedgeFlag::HEDGE;
}

gt::NewOrderRequest conditionalRealOrder(const Order& o, double price) {
    gt::NewOrderRequest r;
    r.client_order_id = o.client_order_id;
    r.instrument_id = o.instrument_id;
    r.direction = o.side == "BUY_STP" ? pt::Direction::BUY : pt::Direction::SELL;
    r.offset = offsetOf(o.offset);
    r.price = price;
    r.volume = o.volume;
    r.price_type = pt::PriceType::LIMIT;
    r.time_in_force = o.time_in_force == "GFD" ? pt::TimeInForce::GFD : pt::TimeInForce::IOC;
    r.volume_condition =
        o.time_in_force == "FOK" ? pt::VolumeCondition::ALL : pt::VolumeCondition::ANY;
    r.hedge_flag = hedgeFlagOf(o.hedge_flag);
    r.context.submission_source = "CONDITIONAL";
    r.context.owner_id = o.conditional_order_id;
    return r;
}

}  // namespace gateway_detail

// ---- Engine set-up -------------------------------------------------------------------------------

void GatewayService::installConditionalOrderEngineHandlers() {
    auto& engine = conditionalOrders->engine;
    engine.setOrderHandler([this](const Order& order) {
        conditionalOrders->firedStops.note(order);
        ConditionalOrderHandler handler;
        {
            std::lock_guard<std::mutex> lock(directHandlerMutex);
            handler = conditionalOrderHandler;
        }
        if (handler) handler(order);
    });
    engine.setSendHandler(
        [this](const Order& order, double price) { return sendTriggeredConditionalOrder(order, price); });
    engine.setFileObserver([this](ConditionalOrderEngine::FileEvent event, const std::string& path,
                                  const std::string& error) {
        conditionalOrders->storage.onFileEvent(event, path, error);
    });
    applyConditionalOrderSettings(activeConfig);
}

void GatewayService::applyConditionalOrderSettings(const GatewayConfig& effective) {
    auto& engine = conditionalOrders->engine;
    engine.setTradingPhaseFilterEnabled(effective.trading_phase_filter_enabled);
    engine.setMarketDataStaleAfter(
        std::chrono::milliseconds(static_cast<std::int64_t>(effective.market_data_stale_after_seconds) *
                                  1000));
}

void GatewayService::setConditionalOrderHandler(ConditionalOrderHandler handler) {
    ConditionalOrderHandler previous;
    std::lock_guard<std::mutex> lock(directHandlerMutex);
    previous.swap(conditionalOrderHandler);
    conditionalOrderHandler = std::move(handler);
}

void GatewayService::setConditionalOrderSnapshotHandler(ConditionalOrderSnapshotHandler handler) {
    ConditionalOrderSnapshotHandler previous;
    std::lock_guard<std::mutex> lock(directHandlerMutex);
    previous.swap(conditionalOrderSnapshotHandler);
    conditionalOrderSnapshotHandler = std::move(handler);
}

// ---- Client operations ----------------------------------------------------------------------------

int GatewayService::admitConditionalOrderChange(bool passGate, bool needTriggering,
                                                std::unique_lock<std::mutex>* lock,
                                                std::string* error) {
    auto& c = *conditionalOrders;
    // Files a login or a day change could not prepare are tried again at once: a mended file
    // or freed space serves this very request.
    if (!tradingDaySwitchInProgress.load() && c.writesBlocked.load()) {
        const auto td = tradingApi();
        if (td) retryConditionalOrderMigration(td->tradingDay());
    }
    if (tradingDaySwitchInProgress.load() || c.writesBlocked.load()) {
        const std::string storage = c.storage.refusalText();
        setText(error, storage.empty() || tradingDaySwitchInProgress.load() ? kSwitchingText
                                                                             : storage);
        return kConditionalSwitching;
    }
    if (passGate) {
        const int gate = submissionGateRejectCode(nullptr, error);
        if (gate != 0) return gate;
    }
    *lock = std::unique_lock<std::mutex>(c.orderMutex);
    if (conditionalOrderWritesBlockedLocked(error)) return kConditionalSwitching;
    if (needTriggering && !c.engine.isTriggeringEnabled()) {
        setText(error, "交易状态正在核对，条件单暂不可触发，请稍后重试");
        return kConditionalRefused;
    }
    if (!configureConditionalOrderPersistenceLocked(error)) return kConditionalRefused;
    // A file that cannot be read is never taken for an empty one: every change waits for it.
    std::string unreadable;
    if (!c.engine.ensureLoaded(&unreadable)) {
        const std::string storage = c.storage.refusalText();
        setText(error, storage.empty() ? unreadable : storage);
        return kConditionalRefused;
    }
    return 0;
}

int GatewayService::createConditionalOrder(const Draft& draft, Order* out, std::string* error) {
    std::unique_lock<std::mutex> lock;
    const int admitted = admitConditionalOrderChange(true, true, &lock, error);
    if (admitted != 0) return admitted;
    Draft stamped = draft;
    stamped.site_id = currentSiteId();
    stamped.account_id = currentLoginAccountId();
    const int created =
        engineAnswer(*conditionalOrders, conditionalOrders->engine.upsert(stamped, out, error), error);
    if (created != 0) return created;
    lock.unlock();  // a subscription is a market-data call: never under the order mutex
    // A stop is judged on ticks: its instrument is subscribed whatever the client subscribes.
    ensureOwnMarketDataSubscription(stamped.instrument_id, "Stop-driven");
    return 0;
}

int GatewayService::updateConditionalOrder(const std::string& conditionalOrderId,
                                           const Draft& draft, Order* out, std::string* error) {
    std::unique_lock<std::mutex> lock;
    const int admitted = admitConditionalOrderChange(true, false, &lock, error);
    if (admitted != 0) return admitted;
    Draft stamped = draft;
    stamped.site_id = currentSiteId();
    stamped.account_id = currentLoginAccountId();
    return engineAnswer(*conditionalOrders,
                        conditionalOrders->engine.update(conditionalOrderId, stamped, out, error),
                        error);
}

int GatewayService::cancelConditionalOrder(const std::string& conditionalOrderId, Order* out,
                                           std::string* error) {
    std::unique_lock<std::mutex> lock;
    const int admitted = admitConditionalOrderChange(false, false, &lock, error);
    if (admitted != 0) return admitted;
    return engineAnswer(*conditionalOrders,
                        conditionalOrders->engine.cancel(conditionalOrderId, out, error), error);
}

int GatewayService::setConditionalOrderEnabled(const std::string& conditionalOrderId,
                                               bool enabled, Order* out, std::string* error) {
    // Starting arms an order towards the broker and passes the gate; stopping never does.
    std::unique_lock<std::mutex> lock;
    const int admitted = admitConditionalOrderChange(enabled, false, &lock, error);
    if (admitted != 0) return admitted;
    Order changed;
    const int set = engineAnswer(
        *conditionalOrders,
        conditionalOrders->engine.setEnabled(conditionalOrderId, enabled, &changed, error), error);
    if (set != 0) return set;
    lock.unlock();
    // A stop started again (one restored from an earlier session) needs its ticks as well.
    if (enabled) ensureOwnMarketDataSubscription(changed.instrument_id, "Stop-driven");
    if (out != nullptr) *out = changed;
    return 0;
}

int GatewayService::deleteConditionalOrder(const std::string& conditionalOrderId,
                                           std::string* error) {
    std::unique_lock<std::mutex> lock;
    const int admitted = admitConditionalOrderChange(false, false, &lock, error);
    if (admitted != 0) return admitted;
    return engineAnswer(*conditionalOrders,
                        conditionalOrders->engine.remove(conditionalOrderId, error), error);
}

int GatewayService::deleteAllConditionalOrders(std::uint64_t* count, std::string* error) {
    if (count != nullptr) *count = 0;
    std::unique_lock<std::mutex> lock;
    const int admitted = admitConditionalOrderChange(false, false, &lock, error);
    if (admitted != 0) return admitted;
    std::size_t removed = 0;
    const int answer = engineAnswer(
        *conditionalOrders, conditionalOrders->engine.removeAll(&removed, error), error);
    if (answer != 0) return answer;
    if (count != nullptr) *count = removed;
    return 0;
}

int GatewayService::cancelAllConditionalOrders(std::uint64_t* count, std::vector<Order>* changed,
                                               std::string* error) {
    if (count != nullptr) *count = 0;
    std::unique_lock<std::mutex> lock;
    const int admitted = admitConditionalOrderChange(false, false, &lock, error);
    if (admitted != 0) return admitted;
    // The engine answers a failed save with 0 and its text; nothing was cancelled then.
    std::string failure;
    const std::size_t cancelled = conditionalOrders->engine.cancelAll(changed, &failure);
    if (!failure.empty()) {
        setText(error, failure);
        return engineAnswer(*conditionalOrders, false, error);
    }
    if (count != nullptr) *count = cancelled;
    return 0;
}

std::vector<Order> GatewayService::queryConditionalOrders() {
    auto& c = *conditionalOrders;
    std::lock_guard<std::mutex> lock(c.orderMutex);
    // During a day switch the client sees the file the engine still holds.
    if (conditionalOrderWritesBlockedLocked(nullptr)) return c.engine.list();
    if (!configureConditionalOrderPersistenceLocked(nullptr)) return {};
    return c.engine.list();
}

// ---- The send handler -------------------------------------------------------------------------------

ConditionalOrderEngine::SendResult GatewayService::sendTriggeredConditionalOrder(const Order& order,
                                                                                 double price) {
    ConditionalOrderEngine::SendResult out;
    if (const char* invalid = gateway_detail::invalidConditionalSendField(order)) {
        out.error_code = "INVALID_CONDITIONAL_ORDER";
        out.error_msg = invalid;
        return out;
    }
    if (!isTraderReady()) {
        out.error_code = "TRADER_NOT_READY";
        out.error_msg = "交易服务尚未就绪，请稍后重试";
        return out;
    }
    ThresholdCheckResult check;
    std::string checkError;
    if (checkOrderThreshold(order.instrument_id, 1, &check, &checkError) != 0) {
        out.error_code = "THRESHOLD_CHECK_FAILED";
        out.error_msg = checkError;
        return out;
    }
    if (check.any_triggered) {
        out.error_code = "INFO_RATE_THRESHOLD";
        out.error_msg = gateway_detail::userFacingSubmissionMessage("INFO_RATE_THRESHOLD");
        LOG_WARN("Conditional order rejected by info-rate threshold: instrument=" +
                 order.instrument_id);
        return out;
    }
    std::string text;
    std::string clientOrderId;
    gt::OrderSubmissionResult result;
    const int code = sendOrder(gateway_detail::conditionalRealOrder(order, price), &text, &clientOrderId, &result);
    out.ok = code == 0;
    out.client_order_id = clientOrderId;
    out.submit_evidence = result.submit_evidence;
    out.activity_lifecycle = result.activity_lifecycle;
    out.replayed = result.replayed;
    out.recovery_required = result.recovery_state == "RECOVERY_REQUIRED";
    out.error_code = result.error_code;
    out.error_msg = result.error_message.empty() ? text : result.error_message;
    // The API refused the call itself: nothing left, and the stop's parameters were not why.
    if (!out.ok && !out.recovery_required && result.error_code == "CTP_API_REJECTED") {
        if (gateway_detail::isApiFlowControl(result.code)) {
            out.not_sent = ConditionalOrderEngine::SendResult::NotSent::FlowControl;
        } else if (result.code == -1) {
            out.not_sent = ConditionalOrderEngine::SendResult::NotSent::NotConnected;
            out.error_msg = "交易连接未就绪，真实委托未发出";
        }
    }
    return out;
}

// ---- Broker returns ------------------------------------------------------------------------------------

void GatewayService::feedConditionalOrderUpdate(const std::string& clientOrderId,
                                                pt::OrderStatus status, std::int32_t traded,
                                                const std::string& orderSysId,
                                                const std::string& statusMsg,
                                                const std::string& exchangeId,
                                                ConditionalOrderEngine::ReturnKind kind) {
    conditionalOrders->engine.onOrderUpdate(clientOrderId, status, traded, orderSysId, statusMsg,
                                            exchangeId, kind);
    conditionalOrders->engine.stopArmedWhileUnsaved();
}

void GatewayService::feedConditionalOrderInsertError(const std::string& clientOrderId, int errorId,
                                                     const std::string& message) {
    if (clientOrderId.empty()) return;
    conditionalOrders->engine.onOrderInsertError(clientOrderId, std::to_string(errorId), message);
    conditionalOrders->engine.stopArmedWhileUnsaved();
}

// Before the client sees the tick: a crossing stop triggers and sends on this thread.
void GatewayService::feedConditionalOrderTick(const pt::MarketData& tick) {
    ConditionalOrderEngine::MarketData data;
    data.instrument_id = tick.instrument_id;
    data.last_price = tick.last_price;
    data.bid_price1 = tick.bid_price1;
    data.ask_price1 = tick.ask_price1;
    data.upper_limit_price = tick.upper_limit;
    data.lower_limit_price = tick.lower_limit;
    data.update_time = tick.update_time;
    data.update_millisec = tick.update_millisec;
    conditionalOrders->engine.onMarketData(data);
    // A trigger whose save failed sent nothing; no other stop is left shown armed.
    conditionalOrders->engine.stopArmedWhileUnsaved();
}

void GatewayService::feedConditionalOrderSubscriptionRefused(const std::string& instrumentId) {
    conditionalOrders->engine.onSubscriptionRefused(instrumentId);
}

void GatewayService::feedConditionalOrderPriceTick(const std::string& instrumentId,
                                                   double priceTick) {
    if (instrumentId.empty() || !std::isfinite(priceTick) || priceTick <= 0) return;
    conditionalOrders->engine.updateInstrumentMetadata(
        instrumentId, ConditionalOrderEngine::InstrumentMetadata{priceTick});
}

void GatewayService::refreshConditionalOrderPriceTicks() {
    std::unordered_map<std::string, ConditionalOrderEngine::InstrumentMetadata> ticks;
    {
        std::lock_guard<std::mutex> lock(commission->commissionMutex);
        for (const auto& entry : commission->instrumentMetadata) {
            const double tick = entry.second.price_tick;
            if (std::isfinite(tick) && tick > 0) ticks[entry.first] = {tick};
        }
    }
    conditionalOrders->engine.updateInstrumentMetadataSnapshot(ticks);
}
