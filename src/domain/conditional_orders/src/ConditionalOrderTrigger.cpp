// Triggering: a tick moves crossed orders to "TRIGGERING" and saves them before anything is sent;
// each is then prepared (client order id, price), saved again and only then handed to the send
// handler, with no engine lock held.

#include <cmath>
#include <exception>
#include <set>
#include <string_view>
#include <utility>

#include "conditional_order_internal.h"
#include "conditional_orders/ConditionalOrderEngine.h"
#include "infra/client_order_id.h"
#include "infra/logger.h"

using namespace conditional_orders_detail;
using Order = ConditionalOrderEngine::Order;
using MarketData = ConditionalOrderEngine::MarketData;

namespace {

const char* const kMsgTriggered = "条件已触发，准备报单";
const char* const kMsgSending = "正在发送真实委托";
const char* const kPersistenceFailed = "CONDITIONAL_PERSISTENCE_FAILED";

bool finitePositive(double value) { return std::isfinite(value) && value > 0.0; }

// The tick path compares with views of known length, so no text is measured per order.
constexpr std::string_view kSellStop = "SELL_STP";
constexpr std::string_view kBuyStop = "BUY_STP";
constexpr std::string_view kWaitingView = "WAITING";

bool armed(const Order& o) { return o.enabled && std::string_view(o.status) == kWaitingView; }

bool crossed(const Order& o, double last_price) {
    const std::string_view side = o.side;
    if (side == kSellStop) return last_price <= o.trigger_price;
    if (side == kBuyStop) return last_price >= o.trigger_price;
    return false;
}

double resolveFollowMarketPrice(const std::string& side, const std::string& mode,
                                const MarketData& tick, double tick_size) {
    const bool buy = side == "BUY_STP";
    double raw = 0.0;
    if (mode == "last") {
        raw = tick.last_price;
    } else if (mode == "mid") {
        raw = finitePositive(tick.bid_price1) && finitePositive(tick.ask_price1)
                  ? (tick.bid_price1 + tick.ask_price1) * 0.5
                  : tick.last_price;
    } else if (mode == "queue") {
        raw = buy ? tick.bid_price1 : tick.ask_price1;
    } else if (mode == "opponent") {
        raw = buy ? tick.ask_price1 : tick.bid_price1;
        if (!finitePositive(raw)) raw = tick.last_price;
    }
    if (tick_size > 0.0 && finitePositive(raw)) return std::round(raw / tick_size) * tick_size;
    return 0.0;
}

// One row of the outcome table; applied only to an order still "TRIGGERING", so a return or a
// pause that came meanwhile wins.
struct Outcome {
    Outcome(const char* status_, std::string error_code_, std::string error_msg_,
            const char* status_msg_)
        : status(status_),
          error_code(std::move(error_code_)),
          error_msg(std::move(error_msg_)),
          status_msg(status_msg_) {}

    const char* status;
    std::string error_code;
    std::string error_msg;
    const char* status_msg;
    bool recovery_recheck = false;
    std::string client_order_id;  // submitted only; empty keeps the stored id

    void operator()(Order& o) const {
        if (o.status != kTriggering) return;
        o.status = status;
        o.status_msg = status_msg;
        if (status != std::string(kTriggered)) {
            o.error_code = error_code;
            o.error_msg = error_msg;
        }
        if (recovery_recheck) o.recovery_recheck = true;
        if (!client_order_id.empty()) o.client_order_id = client_order_id;
    }
};

Outcome rejected(const char* code, const char* message, const char* status_msg) {
    return Outcome{kRejected, code, message, status_msg};
}

Outcome outcomeOfSend(const ConditionalOrderEngine::SendResult& r) {
    using NotSent = ConditionalOrderEngine::SendResult::NotSent;
    if (!r.ok && !r.recovery_required && r.not_sent == NotSent::NotConnected) {
        // Nothing left: the trader decides again once the connection is back, on that market.
        return Outcome{kCanceled, "ORDER_NOT_SENT",
                       r.error_msg.empty() ? "交易连接未就绪，真实委托未发出" : r.error_msg,
                       "真实委托未送达交易服务，未报出"};
    }
    if (r.ok) {
        Outcome o{kTriggered, "", "",
                  r.replayed ? "真实委托已存在，已复用提交结果" : "真实委托已提交"};
        o.client_order_id = r.client_order_id;
        return o;
    }
    if (r.recovery_required) {
        Outcome o{kRecoveryRequired,
                  r.error_code.empty() ? "ORDER_SUBMISSION_UNKNOWN" : r.error_code, r.error_msg,
                  "真实委托提交状态未知，等待恢复对账"};
        o.recovery_recheck = true;
        return o;
    }
    return Outcome{kRejected, r.error_code.empty() ? "SEND_ORDER_FAILED" : r.error_code,
                   r.error_msg.empty() ? "发送真实委托失败" : r.error_msg, "条件单报单失败"};
}

void markPersistenceFailed(Order& o, const std::string& error, const char* status_msg) {
    o.status = kRecoveryRequired;
    o.recovery_recheck = true;
    o.error_code = kPersistenceFailed;
    o.error_msg = error;
    o.status_msg = status_msg;
}

}  // namespace

bool ConditionalOrderEngine::phaseGateOpenLocked(const std::string& instrument_id,
                                                 std::string* reason) const {
    // The exchange said so itself: a stop fired now would only be refused again.
    if (refusal_holds.anyPhaseHold()) {
        switch (refusal_holds.phaseHold(instrument_id, monotonicNow())) {
            case SendRefusalHolds::PhaseHold::Brief: *reason = kMsgPhaseRefusedBriefly; return false;
            case SendRefusalHolds::PhaseHold::Repeated: *reason = kMsgPhaseRefusedAgain; return false;
            case SendRefusalHolds::PhaseHold::ClosedReport: *reason = kMsgPhaseRefused; return false;
            case SendRefusalHolds::PhaseHold::None: break;
        }
    }
    if (!trading_phase_filter_enabled) return true;
    const std::string* phase = findTradingPhaseLocked(instrument_id);
    if (phase != nullptr && *phase == "CONTINUOUS") return true;
    *reason = phase != nullptr ? kMsgPhaseClosed : kMsgPhaseUnknown;
    return false;
}

bool ConditionalOrderEngine::marketDataFreshLocked(const std::string& instrument_id) const {
    auto it = fresh_ticks.find(instrument_id);
    return it != fresh_ticks.end() && monotonicNow() - it->second <= market_data_stale_after;
}

void ConditionalOrderEngine::onMarketData(const MarketData& tick) {
    if (tick.instrument_id.empty() || !finitePositive(tick.last_price)) return;
    std::string key = tick.update_time;
    key += '.';
    key += std::to_string(tick.update_millisec);

    std::vector<Order> changed;
    std::vector<Order> failed;
    std::vector<Order> triggered;
    OrderHandler handler;
    {
        std::lock_guard<std::mutex> lock(engine_mutex);
        if (!loadLocked(nullptr)) return;
        if (!recordTickLocked(tick, std::move(key))) return;
        // A broker tick shows the instrument's ticks come again.
        if (!tick.replay) markTicksComingLocked(tick.instrument_id, &changed);
        // A tick handed back after a disturbance fires nothing once it is stale: the stop waits
        // for a fresh one instead of ending refused on an old price.
        const bool judge =
            triggering_enabled && !(tick.replay && !marketDataFreshLocked(tick.instrument_id));
        if (judge) {
            std::string reason;
            if (phaseGateOpenLocked(tick.instrument_id, &reason)) {
                triggerPassLocked(tick, &changed, &triggered);
            } else {
                markPhaseReasonLocked(tick.instrument_id, reason, &changed);
                LOG_DEBUG(
                    "Conditional order tick skipped: trading phase is not continuous, instrument=" +
                    tick.instrument_id);
            }
        }
        if (!changed.empty() || !triggered.empty()) saveTriggeredLocked(&triggered, &failed);
        handler = order_handler;
    }
    for (const Order& o : changed) emit(o, handler);
    for (const Order& o : failed) emit(o, handler);
    for (const Order& o : triggered) {
        emit(o, handler);
        tryTrigger(o, tick);
    }
}

bool ConditionalOrderEngine::recordTickLocked(const MarketData& tick, std::string key) {
    auto it = last_tick_keys.find(tick.instrument_id);
    if (it == last_tick_keys.end()) {
        last_tick_keys.emplace(tick.instrument_id, std::move(key));
    } else {
        // A repeated broker tick changes nothing, not even the freshness time.
        if (!tick.replay && it->second == key) return false;
        // A replay hands back the latest tick; a newer one that came meanwhile was judged
        // already, and the older price must neither fire a stop nor become the latest.
        if (tick.replay && it->second != key) return false;
        it->second = std::move(key);
    }
    latest_ticks[tick.instrument_id] = tick;
    if (!tick.replay) fresh_ticks[tick.instrument_id] = monotonicNow();
    return true;
}

void ConditionalOrderEngine::markTicksComingLocked(const std::string& instrument_id,
                                                   std::vector<Order>* changed) {
    if (unsubscribed_instruments.erase(instrument_id) == 0) return;
    const std::string& text =
        !triggering_enabled && !suspension_text.empty() ? suspension_text : kMsgPlaced;
    std::string now;
    for (std::size_t i : instrumentIndexLocked(instrument_id)) {
        Order& o = orders[i];
        if (!armed(o) || o.status_msg != kMsgNoSubscription) continue;
        if (now.empty()) now = nowText();
        o.status_msg = text;
        o.updated_at = now;
        changed->push_back(o);
    }
}

const char* ConditionalOrderEngine::armedTextLocked(const std::string& instrument_id) const {
    return unsubscribed_instruments.count(instrument_id) != 0 ? kMsgNoSubscription : kMsgPlaced;
}

void ConditionalOrderEngine::onSubscriptionRefused(const std::string& instrument_id) {
    if (instrument_id.empty()) return;
    std::vector<Order> changed;
    OrderHandler handler;
    {
        std::lock_guard<std::mutex> lock(engine_mutex);
        unsubscribed_instruments.insert(instrument_id);
        if (!loadLocked(nullptr)) return;
        std::string failure;
        if (!changeEachLocked(
                [&](Order& o) {
                    if (!armed(o) || o.instrument_id != instrument_id ||
                        o.status_msg == kMsgNoSubscription) {
                        return false;
                    }
                    o.status_msg = kMsgNoSubscription;
                    return true;
                },
                SaveFailure::Keep, false, &changed, &failure)) {
            LOG_ERROR("Conditional order persistence failed: " + failure);
        }
        handler = order_handler;
    }
    for (const Order& o : changed) emit(o, handler);
}

void ConditionalOrderEngine::markPhaseReasonLocked(const std::string& instrument_id,
                                                   const std::string& reason,
                                                   std::vector<Order>* changed) {
    std::string now;
    for (std::size_t i : instrumentIndexLocked(instrument_id)) {
        Order& o = orders[i];
        // Written once per reason, so a long closed phase does not rewrite the file each tick.
        if (!armed(o) || o.status_msg == reason) continue;
        if (now.empty()) now = nowText();
        o.status_msg = reason;
        o.updated_at = now;
        changed->push_back(o);
    }
}

// The status report and the ticks come over separate connections, so a crossing tick can be
// judged before the report that opens its phase, and the next tick may be long in coming.
// A report that opens the gate therefore clears the phase text of the stops a tick found shut
// and judges them on their instrument's latest tick, when that tick is still fresh.
void ConditionalOrderEngine::onInstrumentStatus(const std::string& key, const std::string& phase) {
    if (key.empty()) return;
    std::vector<Order> changed;
    std::vector<MarketData> replays;
    OrderHandler handler;
    {
        std::lock_guard<std::mutex> lock(engine_mutex);
        notePhaseLocked(key, phase);
        const std::set<std::string> opened = openedInstrumentsLocked(key);
        if (opened.empty()) return;
        std::string failure;
        if (!changeEachLocked(
                [&](Order& o) {
                    if (!armed(o) || opened.count(o.instrument_id) == 0) return false;
                    if (!isPhaseText(o.status_msg)) return false;
                    o.status_msg = kMsgPlaced;
                    return true;
                },
                SaveFailure::Keep, false, &changed, &failure)) {
            LOG_ERROR("Conditional order persistence failed: " + failure);
        }
        for (const std::string& id : opened) {
            const auto tick = latest_ticks.find(id);
            if (!triggering_enabled || tick == latest_ticks.end() || !marketDataFreshLocked(id))
                continue;
            replays.push_back(tick->second);
            replays.back().replay = true;
        }
        handler = order_handler;
    }
    for (const Order& o : changed) emit(o, handler);
    for (const MarketData& tick : replays) onMarketData(tick);
}

// Instruments `key` (an instrument or product id) covers whose gate is open and which have an
// armed stop still showing a phase text, that is, one a tick found shut.
std::set<std::string> ConditionalOrderEngine::openedInstrumentsLocked(
    const std::string& key) const {
    std::set<std::string> opened;
    std::string reason;
    for (const Order& o : orders) {
        if (!armed(o) || opened.count(o.instrument_id) != 0) continue;
        if (!isPhaseText(o.status_msg)) continue;
        if (o.instrument_id != key && productIdFromInstrument(o.instrument_id) != key) continue;
        if (phaseGateOpenLocked(o.instrument_id, &reason)) opened.insert(o.instrument_id);
    }
    return opened;
}

void ConditionalOrderEngine::triggerPassLocked(const MarketData& tick,
                                               std::vector<Order>* changed,
                                               std::vector<Order>* triggered) {
    std::string now;
    const bool flow_waits = refusal_holds.anyFlowControlWait();
    const auto mono = flow_waits ? monotonicNow() : std::chrono::steady_clock::time_point{};
    for (std::size_t i : instrumentIndexLocked(tick.instrument_id)) {
        Order& o = orders[i];
        if (!armed(o)) continue;
        if (isPhaseText(o.status_msg)) {
            if (now.empty()) now = nowText();
            o.status_msg = kMsgPlaced;
            o.updated_at = now;
            changed->push_back(o);
        }
        if (!crossed(o, tick.last_price)) continue;
        // Refused by the API's flow control a moment ago: a request now would be refused again.
        if (flow_waits && refusal_holds.flowControlWaiting(o.conditional_order_id, mono)) continue;
        if (now.empty()) now = nowText();
        o.status = kTriggering;
        o.status_msg = kMsgTriggered;
        o.triggered_price = tick.last_price;
        o.triggered_at = now;
        o.updated_at = now;
        triggered->push_back(o);
    }
}

void ConditionalOrderEngine::saveTriggeredLocked(std::vector<Order>* triggered,
                                                 std::vector<Order>* failed) {
    std::string error;
    if (persistLocked(&error)) return;
    LOG_ERROR("Conditional order trigger persistence failed: " + error);
    // Nothing is sent for this tick: the file does not announce these orders.
    for (const Order& t : *triggered) {
        Order* o = findLocked(t.conditional_order_id);
        if (o == nullptr) continue;
        markPersistenceFailed(*o, error, "条件单触发状态持久化失败，未发送真实委托");
        failed->push_back(*o);
    }
    triggered->clear();
}

void ConditionalOrderEngine::applyOutcome(const std::string& conditional_order_id,
                                          const std::function<void(Order&)>& mutator) {
    Order result;
    OrderHandler handler;
    {
        std::lock_guard<std::mutex> lock(engine_mutex);
        // A return or a pause that came meanwhile has decided the order and was published:
        // the outcome changes nothing, so nothing is saved or published again.
        const Order* o = findLocked(conditional_order_id);
        if (o == nullptr || o->status != kTriggering) return;
        if (!updateStatusLocked(conditional_order_id, mutator, &result)) return;
        handler = order_handler;
    }
    emit(result, handler);
}

// The phase closed between the trigger pass and the send: no id was given and nothing was sent,
// so the order waits again and triggers on the next continuous tick. A failed save leaves it
// "TRIGGERING", which the restart rule turns into "RECOVERY_REQUIRED".
void ConditionalOrderEngine::returnToWaitingLocked(const std::string& conditional_order_id,
                                                   const std::string& reason,
                                                   std::vector<Order>* changed) {
    Order* o = findLocked(conditional_order_id);
    if (o == nullptr || o->status != kTriggering || !o->client_order_id.empty()) return;
    const Order before = *o;
    o->status = kWaiting;
    o->status_msg = reason;
    o->triggered_price = 0.0;
    o->triggered_at.clear();
    o->updated_at = nowText();
    std::string error;
    if (!persistLocked(&error)) {
        LOG_ERROR("Conditional order persistence failed: " + error);
        *o = before;
        return;
    }
    changed->push_back(*o);
}

ConditionalOrderEngine::SendGate ConditionalOrderEngine::sendGate(const Order& triggered) {
    std::vector<Order> changed;
    OrderHandler handler;
    SendGate gate = SendGate::Closed;
    {
        std::lock_guard<std::mutex> lock(engine_mutex);
        if (!triggering_enabled) return SendGate::Closed;
        std::string reason;
        if (!phaseGateOpenLocked(triggered.instrument_id, &reason)) {
            returnToWaitingLocked(triggered.conditional_order_id, reason, &changed);
            handler = order_handler;
        } else {
            gate = marketDataFreshLocked(triggered.instrument_id) ? SendGate::Open
                                                                  : SendGate::Stale;
        }
    }
    for (const Order& o : changed) emit(o, handler);
    return gate;
}

bool ConditionalOrderEngine::prepareSend(const std::string& conditional_order_id, double price,
                                         Order* send_copy, SendHandler* sender) {
    OrderHandler handler;
    bool ready = false;
    {
        std::lock_guard<std::mutex> lock(engine_mutex);
        Order* o = findLocked(conditional_order_id);
        if (o == nullptr || o->status != kTriggering) return false;
        if (!isValidClientOrderId(o->client_order_id)) {
            std::string id_error;
            std::string id = newClientOrderId(&id_error);
            if (id.empty()) {
                // No id, nothing sent: the send failed outcome, in the defaults of its row.
                LOG_ERROR("Conditional order client order id unavailable: " + id_error +
                          ", conditional_order_id=" + conditional_order_id);
                updateStatusLocked(conditional_order_id, outcomeOfSend(SendResult{}), send_copy);
                handler = order_handler;
            } else {
                o->client_order_id = std::move(id);
            }
        }
        if (o->status == kTriggering) {
            o->execution_price = price;
            o->status_msg = kMsgSending;
            o->updated_at = nowText();
            std::string error;
            ready = persistLocked(&error);
            if (!ready) markPersistenceFailed(*o, error, "真实委托 ID 持久化失败，未发送真实委托");
            *send_copy = *o;
            *sender = send_handler;
            handler = order_handler;
        }
    }
    emit(*send_copy, handler);
    return ready;
}

std::string ConditionalOrderEngine::newClientOrderId(std::string* error) const {
    try {
        std::string id = environment.client_order_ids();
        if (isValidClientOrderId(id)) return id;
        *error = "generated client order id is invalid";
    } catch (const std::exception& e) {
        *error = e.what();
    } catch (...) {
        *error = "unknown error";
    }
    return {};
}

bool ConditionalOrderEngine::tryTrigger(const Order& triggered, const MarketData& tick) {
    const std::string& id = triggered.conditional_order_id;
    const SendGate gate = sendGate(triggered);
    if (gate == SendGate::Closed) return false;
    if (gate == SendGate::Stale) {
        applyOutcome(id, rejected("MARKET_DATA_STALE", "触发时行情已过期",
                                  "行情过期，未发送真实委托"));
        return false;
    }
    double tick_size = 0.0;
    if (!lookupPriceTick(triggered.instrument_id, &tick_size)) {
        applyOutcome(id, rejected("MISSING_INSTRUMENT_METADATA", "缺少合约最小变动价位",
                                  "条件单报单前校验失败"));
        return false;
    }
    double price = triggered.limit_price;
    if (!triggered.price_mode.empty()) {
        price = resolveFollowMarketPrice(triggered.side, triggered.price_mode, tick, tick_size);
        if (!finitePositive(price)) {
            applyOutcome(id, rejected("FOLLOW_PRICE_UNAVAILABLE", "触发时无法取得跟盘价",
                                      "跟盘价无效，未发送真实委托"));
            return false;
        }
    }
    Order send_copy;
    SendHandler sender;
    if (!prepareSend(id, price, &send_copy, &sender)) return false;

    SendResult result;
    if (sender) {
        try {
            result = sender(send_copy, price);
        } catch (const std::exception& e) {
            // The order may have left before the handler failed: its fate is unknown.
            result = SendResult{};
            result.recovery_required = true;
            result.error_msg = e.what();
        } catch (...) {
            result = SendResult{};
            result.recovery_required = true;
        }
    }
    if (!result.ok && !result.recovery_required &&
        result.not_sent == SendResult::NotSent::FlowControl) {
        waitAgainForFlowControl(id, result);
        return false;
    }
    const Outcome outcome = outcomeOfSend(result);
    applyOutcome(id, [&](Order& o) {
        outcome(o);
        refusal_holds.forgetStop(o.conditional_order_id);
    });
    return result.ok;
}

// Flow control refuses a request the API would take a moment later, and many stops fire on one
// move: nothing left, so the stop is not used up. It waits for a crossing tick after the API's
// window; a refusal that does not pass ends it after a bounded number in a row.
void ConditionalOrderEngine::waitAgainForFlowControl(const std::string& conditional_order_id,
                                                     const SendResult& r) {
    applyOutcome(conditional_order_id, [&](Order& o) {
        if (o.status != kTriggering) return;
        if (!refusal_holds.onFlowControlRefusal(o.conditional_order_id, monotonicNow())) {
            Outcome{kRejected, r.error_code.empty() ? "SEND_ORDER_FAILED" : r.error_code,
                    r.error_msg, "交易服务持续限流，条件单报单失败"}(o);
            return;
        }
        o.status = kWaiting;
        o.status_msg = kMsgFlowControlWait;
        o.error_code.clear();
        o.error_msg.clear();
        o.client_order_id.clear();  // refused by the API: the next trigger sends under a new id
        o.triggered_price = 0.0;
        o.triggered_at.clear();
        o.execution_price = 0.0;
        LOG_WARN("Conditional order real order refused by the API's flow control; waiting "
                 "again: conditional_order_id=" + o.conditional_order_id);
    });
}

void ConditionalOrderEngine::rearmedByPersonLocked(const std::string& instrument_id,
                                                   const std::string& conditional_order_id) {
    const auto now = monotonicNow();
    refusal_holds.rearmedByPerson(instrument_id, now);
    refusal_holds.forgetStop(conditional_order_id);
}
