// Every change that is not the trigger itself: client edits, real-order returns, and the
// gateway's switches at session and trading-day boundaries.

#include <utility>

#include "conditional_order_internal.h"
#include "conditional_orders/ConditionalOrderEngine.h"
#include "infra/logger.h"

using namespace conditional_orders_detail;
using Order = ConditionalOrderEngine::Order;
using ports::trading::OrderStatus;

namespace {

// True for an empty text and for one made of blanks alone, since both give npos: "   " is empty
// here, "  12" is not. waitAgainForPhaseLocked relies on it, so an exchange number padded with
// blanks counts as no number.
bool trimmedEmpty(const std::string& text) {
    return text.find_first_not_of(' ') == std::string::npos;
}

const char* const kErrTriggeringNotDeletable = "条件单正在发送真实委托，暂不能删除";
const char* const kMsgLifecyclePause = "网关在生命周期边界发现触发中的条件单，需要人工确认";

}  // namespace

// Takes engine_mutex and lets it go again, so update and setEnabled can look up the price tick
// between this call and editWaiting, which locks anew. The mutex is not recursive: do not call
// this while holding it. The order may change or vanish in between, so editWaiting finds it and
// tests its status again.
bool ConditionalOrderEngine::readInstrumentOf(const std::string& conditional_order_id,
                                              std::string* instrument_id, std::string* error) {
    std::lock_guard<std::mutex> lock(engine_mutex);
    if (!loadLocked(error)) return false;
    const Order* o = findLocked(conditional_order_id);
    if (o == nullptr) {
        setError(error, kErrNotFound);
        return false;
    }
    *instrument_id = o->instrument_id;
    return true;
}

// The caller holds engine_mutex. True with *emitted set means changed and saved; true without it
// means the change had nothing to do. False means not loaded, not found, not waiting, refused by
// the callback or not saved.
bool ConditionalOrderEngine::changeOneLocked(const std::string& conditional_order_id,
                                             const char* not_waiting_error,
                                             const std::function<bool(Order&)>& change,
                                             Order* out, bool* emitted, std::string* error) {
    *emitted = false;
    if (!loadLocked(error)) return false;
    Order* o = findLocked(conditional_order_id);
    if (o == nullptr) {
        setError(error, kErrNotFound);
        return false;
    }
    if (o->status != kWaiting) {
        setError(error, not_waiting_error);
        return false;
    }
    // The copy serves twice: comparing with it shows whether the callback changed anything, and it
    // puts the order back when the save fails.
    const Order before = *o;
    const bool result = change(*o);
    // The comparison, not the callback's result, decides whether to save. A callback that refuses
    // must therefore do so before its first write to the order, as the validation steps in update
    // and setEnabled do.
    if (*o == before) {
        // A refusal or nothing to do: nothing saved or emitted.
        if (result && out != nullptr) *out = *o;
        return result;
    }
    // Stamped after the comparison, because a new time set earlier would make an untouched order
    // look changed.
    o->updated_at = nowText();
    if (!persistLocked(error)) {
        *o = before;
        return false;
    }
    if (out != nullptr) *out = *o;
    *emitted = true;
    return true;
}

// The common path of update, cancel and setEnabled: change and save one waiting order under the
// lock, then publish it once the lock is released. A change with nothing to do still returns true
// and fills out, but the handler is not called.
bool ConditionalOrderEngine::editWaiting(const std::string& conditional_order_id,
                                         const char* not_waiting_error,
                                         const std::function<bool(Order&)>& change, Order* out,
                                         std::string* error) {
    if (conditional_order_id.empty()) {
        setError(error, kErrEmptyId);
        return false;
    }
    Order changed;
    OrderHandler handler;
    bool emitted = false;
    {
        std::lock_guard<std::mutex> lock(engine_mutex);
        if (!changeOneLocked(conditional_order_id, not_waiting_error, change, &changed, &emitted,
                             error)) {
            return false;
        }
        // The handler is copied under the lock and called after it, on a copy of the order. Called
        // inside the lock, a handler that came back into the engine would wait for engine_mutex
        // forever.
        handler = order_handler;
    }
    if (out != nullptr) *out = changed;
    if (emitted) emit(changed, handler);
    return true;
}

// Rewrites the prices, volume and order terms of a waiting order. Its ids, instrument, exchange,
// side and enabled switch stay as they are, so an edit neither starts nor stops it.
bool ConditionalOrderEngine::update(const std::string& conditional_order_id, const Draft& draft,
                                    Order* out, std::string* error) {
    if (conditional_order_id.empty()) {
        setError(error, kErrEmptyId);
        return false;
    }
    // The draft is checked on the order's own instrument, exchange and side: those are what the
    // real order will carry.
    std::string instrument_id;
    if (!readInstrumentOf(conditional_order_id, &instrument_id, error)) return false;
    double tick = 0.0;
    const bool has_tick = lookupPriceTick(instrument_id, &tick);
    return editWaiting(
        conditional_order_id, "只有等待中的条件单可以修改",
        [&](Order& o) {
            // A draft naming another instrument, exchange or side is not refused for that: the
            // order's own values replace the draft's before the check, and the draft's are not
            // stored.
            Draft checked = draft;
            checked.instrument_id = o.instrument_id;
            checked.exchange_id = o.exchange_id;
            checked.side = o.side;
            // Checked before the first assignment, so a refused draft leaves the order equal to
            // its copy in changeOneLocked and nothing is saved.
            if (!validateDraftWithTick(checked, has_tick, tick, error)) return false;
            o.trigger_price = draft.trigger_price;
            // A limit price counts only without a price mode. A draft with limit 3500 and an empty
            // mode stores 3500; the same draft with a mode set stores 0.0.
            o.limit_price = draft.price_mode.empty() ? draft.limit_price : 0.0;
            o.volume = draft.volume;
            o.offset = draft.offset;
            o.hedge_flag = draft.hedge_flag;
            o.time_in_force = draft.time_in_force;
            o.price_mode = draft.price_mode;
            o.status_msg = "条件单已修改";
            if (o.enabled) rearmedByPersonLocked(o.instrument_id, o.conditional_order_id);
            // Changed while it cannot fire, an armed stop keeps saying why, as a started one does.
            if (o.enabled && !triggering_enabled && !suspension_text.empty()) {
                o.status_msg = suspension_text;
            } else if (o.enabled && unsubscribed_instruments.count(o.instrument_id) != 0) {
                o.status_msg = kMsgNoSubscription;
            }
            return true;
        },
        out, error);
}

// The order stays in the list as canceled; remove is what takes it out. A second cancel gets the
// not-waiting error, because the status has left kWaiting.
bool ConditionalOrderEngine::cancel(const std::string& conditional_order_id, Order* out,
                                    std::string* error) {
    return editWaiting(
        conditional_order_id, "只有等待中的条件单可以撤销",
        [this](Order& o) {
            refusal_holds.forgetStop(o.conditional_order_id);
            o.status = kCanceled;
            o.status_msg = "用户撤销条件单";
            return true;
        },
        out, error);
}

// Stopping needs neither the tick nor the validation, so an order whose stored fields would fail
// the check can still be stopped.
bool ConditionalOrderEngine::setEnabled(const std::string& conditional_order_id, bool enabled,
                                        Order* out, std::string* error) {
    // Starting checks the stored order again: a hand-edited or loaded order must not trigger on
    // fields nobody validated.
    double tick = 0.0;
    bool has_tick = false;
    // An empty id is passed on to editWaiting, which reports it as empty; readInstrumentOf would
    // look it up and report an order not found.
    if (enabled && !conditional_order_id.empty()) {
        std::string instrument_id;
        if (!readInstrumentOf(conditional_order_id, &instrument_id, error)) return false;
        has_tick = lookupPriceTick(instrument_id, &tick);
    }
    return editWaiting(
        conditional_order_id, "只有等待中的条件单可以启用或停用",
        [&](Order& o) {
            // Already in the wanted state: success with no save, no emission and the status text
            // left alone.
            if (o.enabled == enabled) return true;
            // The fields checked are those the order has now, under the lock. The earlier read
            // supplied nothing but the instrument for the tick.
            if (enabled && !validateDraftWithTick(draftFromOrder(o), has_tick, tick, error)) {
                return false;
            }
            o.enabled = enabled;
            o.status_msg = enabled ? "条件单已启动" : "条件单已停止";
            if (enabled) rearmedByPersonLocked(o.instrument_id, o.conditional_order_id);
            // Started while triggering is suspended, it says so rather than look ready; the
            // same while no tick of its instrument can come.
            if (enabled && !triggering_enabled && !suspension_text.empty()) {
                // Replaces the started text set above. A suspension is named before a missing
                // subscription, so an order held by both shows the suspension.
                o.status_msg = suspension_text;
            } else if (enabled && unsubscribed_instruments.count(o.instrument_id) != 0) {
                o.status_msg = kMsgNoSubscription;
            }
            return true;
        },
        out, error);
}

// Deletes an order in any status but kTriggering, an armed one included. The order handler is not
// called: the caller learns of the deletion from the result.
bool ConditionalOrderEngine::remove(const std::string& conditional_order_id,
                                    std::string* error) {
    if (conditional_order_id.empty()) {
        setError(error, kErrEmptyId);
        return false;
    }
    std::lock_guard<std::mutex> lock(engine_mutex);
    if (!loadLocked(error)) return false;
    for (auto it = orders.begin(); it != orders.end(); ++it) {
        if (it->conditional_order_id != conditional_order_id) continue;
        // Its real order may be on the way: the file must keep it until the outcome is known.
        if (it->status == kTriggering) {
            setError(error, kErrTriggeringNotDeletable);
            return false;
        }
        // Taken before the erase, which invalidates the iterator. If the save fails the order goes
        // back to its old place: the third of five has position 2 and is inserted at index 2
        // again.
        const auto position = it - orders.begin();
        Order removed = std::move(*it);
        orders.erase(it);
        markOrdersMoved();
        if (!persistLocked(error)) {
            orders.insert(orders.begin() + position, std::move(removed));
            return false;
        }
        return true;
    }
    setError(error, kErrNotFound);
    return false;
}

// Clears the list except for triggering orders, whose real orders may be on the way. *removed is
// zeroed first, so it reads 0 after any failure. Like remove, it does not call the order handler.
bool ConditionalOrderEngine::removeAll(std::size_t* removed, std::string* error) {
    if (removed != nullptr) *removed = 0;
    std::lock_guard<std::mutex> lock(engine_mutex);
    if (!loadLocked(error)) return false;
    std::vector<Order> kept;
    for (const Order& o : orders) {
        if (o.status == kTriggering) kept.push_back(o);
    }
    const std::size_t count = orders.size() - kept.size();
    // An empty list, or one holding nothing but triggering orders, is a success without a write.
    if (count == 0) return true;
    // After the swap kept holds the full old list, so a second swap undoes everything when the
    // save fails. With five orders and one triggering, count is 4 and orders holds the one.
    kept.swap(orders);
    markOrdersMoved();
    if (!persistLocked(error)) {
        orders.swap(kept);
        return false;
    }
    if (removed != nullptr) *removed = count;
    return true;
}

// The caller holds engine_mutex and passes an empty changed, since its emptiness is the sign that
// nothing happened. All changes share one timestamp and one save. After a failed save, Restore
// puts the list back and empties changed; Keep leaves both, so the caller can still publish what
// now stands in memory.
bool ConditionalOrderEngine::changeEachLocked(const EachChange& change, SaveFailure on_failure,
                                              bool require_file, std::vector<Order>* changed,
                                              std::string* error) {
    std::vector<Order> before = orders;
    const std::string now = nowText();
    for (Order& o : orders) {
        if (!change(o)) continue;
        o.updated_at = now;
        changed->push_back(o);
    }
    if (changed->empty()) return true;
    std::string failure;
    // persistLocked takes an empty path as success, because there is no file to write. A caller
    // that must know the change reached the disk sets require_file and gets a failure instead.
    if (require_file && persistence_path.empty()) {
        failure = "条件单持久化路径未就绪";
    } else if (persistLocked(&failure)) {
        return true;
    }
    setError(error, failure);
    if (on_failure == SaveFailure::Restore) {
        // The whole list goes back, timestamps included, and changed is emptied so that no undone
        // change is published.
        orders.swap(before);
        markOrdersMoved();
        changed->clear();
    }
    return false;
}

// Runs changeEachLocked under the lock and publishes the results after it. The returned count is
// of changed orders and *ok tells about loading and saving: under Keep a failed save can give a
// count above 0 with *ok false, under Restore it gives 0.
std::size_t ConditionalOrderEngine::changeEachAndEmit(bool load, const EachChange& change,
                                                      SaveFailure on_failure, bool require_file,
                                                      std::vector<Order>* out, bool* ok,
                                                      std::string* error) {
    std::vector<Order> changed;
    OrderHandler handler;
    {
        std::lock_guard<std::mutex> lock(engine_mutex);
        // Without load the change runs on what is in memory, and a snapshot not yet read stays
        // unread.
        if (load && !loadLocked(error)) {
            *ok = false;
        } else {
            *ok = changeEachLocked(change, on_failure, require_file, &changed, error);
        }
        handler = order_handler;
    }
    if (out != nullptr) *out = changed;
    for (const Order& o : changed) emit(o, handler);
    return changed.size();
}

// Cancels waiting orders, armed or stopped; those in another status are left alone. A failed save
// returns 0 just as an empty list does, and the error text tells the two apart.
std::size_t ConditionalOrderEngine::cancelAll(std::vector<Order>* out, std::string* error) {
    bool ok = false;
    return changeEachAndEmit(
        true,
        [](Order& o) {
            if (o.status != kWaiting) return false;
            o.status = kCanceled;
            o.status_msg = "用户撤销全部条件单";
            return true;
        },
        SaveFailure::Restore, false, out, &ok, error);
}

// Stops armed orders but leaves them waiting, so setEnabled can start them again. Orders stopped
// before keep their own text, and a failed save leaves the armed ones armed.
std::size_t ConditionalOrderEngine::disableWaitingOrders(const std::string& reason,
                                                         std::vector<Order>* out,
                                                         std::string* error) {
    const std::string text = reason.empty() ? kMsgStoppedStartByHand : reason;
    bool ok = false;
    return changeEachAndEmit(
        true,
        [&](Order& o) {
            if (!o.isArmed()) return false;
            o.enabled = false;
            o.status_msg = text;
            return true;
        },
        SaveFailure::Restore, false, out, &ok, error);
}

// Stops armed orders and hands triggering ones to a person. False does not mean they still run: it
// can mean the stop holds in memory but did not reach the file. Unlike
// setTriggeringEnabled(false), this clears enabled, so a stopped order needs a new start.
bool ConditionalOrderEngine::pauseForLifecycleBoundary(const std::string& reason,
                                                       std::string* error) {
    const std::string text = reason.empty() ? kMsgStoppedStartByHand : reason;
    bool ok = false;
    changeEachAndEmit(
        true,
        [&](Order& o) {
            if (o.status == kTriggering) {
                o.enabled = false;
                o.status = kRecoveryRequired;
                o.status_msg = kMsgLifecyclePause;
                return true;
            }
            if (!o.isArmed()) return false;
            o.enabled = false;
            o.status_msg = text;
            return true;
        },
        // Stopped in memory even when the file keeps them armed: every read of the file stops
        // armed orders again and sends triggering ones to a person, so nothing fires on either.
        SaveFailure::Keep, true, nullptr, &ok, error);
    return ok;
}

// Ends waiting orders whether armed or stopped, working on the orders in memory without loading a
// file. If the save fails they are waiting again and the result is 0.
std::size_t ConditionalOrderEngine::expireWaitingOrders(const std::string& reason,
                                                        std::string* error) {
    const std::string text = reason.empty() ? "交易日已切换" : reason;
    bool ok = false;
    return changeEachAndEmit(
        false,
        [&](Order& o) {
            if (o.status != kWaiting) return false;
            o.enabled = false;
            o.status = kExpired;
            o.status_msg = text;
            return true;
        },
        SaveFailure::Restore, false, nullptr, &ok, error);
}

// Turns triggering on and returns copies of the fresh ticks instead of handling them here:
// engine_mutex is held, and the caller feeds them to onMarketData after it is released. Without
// the replay a stop would have to wait for its instrument's next tick.
std::vector<ConditionalOrderEngine::MarketData> ConditionalOrderEngine::enableTriggering() {
    std::vector<MarketData> replays;
    std::lock_guard<std::mutex> lock(engine_mutex);
    triggering_enabled = true;
    for (const auto& entry : latest_ticks) {
        // A tick older than the staleness bound would only fire a stop into a stale refusal.
        if (!marketDataFreshLocked(entry.first)) continue;
        replays.push_back(entry.second);
        // Set on the returned copy; the tick kept in latest_ticks is not marked.
        replays.back().replay = true;
    }
    return replays;
}

void ConditionalOrderEngine::clearSuspensionNotes() {
    std::vector<Order> changed;
    OrderHandler handler;
    {
        std::lock_guard<std::mutex> lock(engine_mutex);
        // The lock was free between enableTriggering and here, so triggering may be off again. The
        // note is then the reason of the new suspension and must stay.
        if (!triggering_enabled || suspension_text.empty()) return;
        // The member is emptied before the orders are changed, so the comparison below needs its
        // own copy of the text.
        const std::string text = suspension_text;
        suspension_text.clear();
        std::string failure;
        if (!changeEachLocked(
                [&](Order& o) {
                    // An order whose text has changed since the suspension keeps it; an exact
                    // match is what shows that the note is still the suspension's.
                    if (!o.isArmed() || o.status_msg != text) return false;
                    o.status_msg = armedTextLocked(o.instrument_id);
                    return true;
                },
                SaveFailure::Keep, false, &changed, &failure)) {
            LOG_ERROR("Conditional order persistence failed: " + failure);
        }
        handler = order_handler;
    }
    for (const Order& o : changed) emit(o, handler);
}

// Switches triggering for the whole engine. Switching on returns true and ignores reason; a failed
// save of the cleared notes is logged, not returned. Switching off returns whether the new states
// were saved.
bool ConditionalOrderEngine::setTriggeringEnabled(bool enabled, const std::string& reason,
                                                  std::string* error) {
    if (enabled) {
        // The order matters: ticks come last because one may fire a stop, whose new status text
        // must not meet the clearing of notes. The lock is not held here, as the steps before take
        // it themselves.
        const std::vector<MarketData> replays = enableTriggering();
        clearSuspensionNotes();
        for (const MarketData& tick : replays) onMarketData(tick);
        return true;
    }
    const std::string text = reason.empty() ? "交易连接未就绪，等待人工恢复" : reason;
    std::vector<Order> changed;
    OrderHandler handler;
    std::string failure;
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(engine_mutex);
        triggering_enabled = false;
        // Kept so that an order edited or started during the suspension can show the same reason,
        // and so that clearSuspensionNotes can recognise it.
        suspension_text = text;
        // The changes stand after a failed save: a restart turns these orders the same way.
        // Armed orders keep waiting and tell the client why they cannot fire now.
        ok = changeEachLocked(
            [&](Order& o) {
                // An armed order keeps enabled and its waiting status, so it can fire once
                // triggering is back. A repeated call with the same reason finds the text already
                // there and causes no further save or emission.
                if (o.isArmed()) {
                    if (o.status_msg == text) return false;
                    o.status_msg = text;
                    return true;
                }
                if (o.status != kTriggering) return false;
                o.status = kRecoveryRequired;
                o.recovery_recheck = true;
                o.status_msg = text;
                return true;
            },
            SaveFailure::Keep, false, &changed, &failure);
        handler = order_handler;
    }
    // Published before the save result is looked at, because under Keep the new states hold in
    // memory either way.
    for (const Order& o : changed) emit(o, handler);
    if (!ok) {
        LOG_ERROR("Conditional order persistence failed: " + failure);
        setError(error, failure);
    }
    return ok;
}

// Empties the engine's memory and detaches it from its file, which stays on disk untouched. Until
// setPersistencePath names a file again, persistLocked succeeds without writing.
void ConditionalOrderEngine::resetForSession() {
    std::lock_guard<std::mutex> lock(engine_mutex);
    unsubscribed_instruments.clear();  // a new session subscribes anew
    orders.clear();
    markOrdersMoved();
    persistence_path.clear();
    persistence_owner = SnapshotOwner{};
    // With no path there is nothing to read, so the empty list counts as loaded.
    loaded = true;
    save_failed.store(false);
}

// The common path of the real order's returns: find the stop by client order id, then by exchange
// number, change it under the lock and publish it after. A return that matches no stop is dropped.
// An empty applies lets the return through; otherwise it can stop it before anything is changed or
// published.
void ConditionalOrderEngine::applyReturn(const std::string& client_order_id,
                                         const std::function<void(Order&)>& mutator,
                                         const std::function<bool(const Order&)>& applies,
                                         const std::string& exchange_id,
                                         const std::string& order_sys_id) {
    if (client_order_id.empty() && order_sys_id.empty()) return;
    Order result;
    OrderHandler handler;
    {
        std::lock_guard<std::mutex> lock(engine_mutex);
        if (!loadLocked(nullptr)) return;
        const Order* o =
            client_order_id.empty() ? nullptr : findByClientOrderIdLocked(client_order_id);
        // After a restart the broker's order comes back under another client id; the stop
        // still knows it by the exchange's number.
        if (o == nullptr) o = findByExchangeOrderLocked(exchange_id, order_sys_id);
        if (o == nullptr || (applies && !applies(*o))) return;
        // Copied, so the id stays valid whatever the update does to the order it came from.
        const std::string id = o->conditional_order_id;
        updateStatusLocked(id, mutator, &result);
        handler = order_handler;
    }
    emit(result, handler);
}

// The refusal of an insert because the market is not in continuous trading (the exchange's
// "非交易时段"). Nothing of it reached the exchange's book, so the stop is not used up: it waits
// again, unfired, and its instrument stays closed to stops until continuous trading is
// reported, so no refused order follows another meanwhile.
bool ConditionalOrderEngine::waitAgainForPhaseLocked(Order& o, const std::string& refusal_text) {
    // The refusal is recognised by its wording alone. On false the order is untouched and the
    // caller goes on to record an ordinary refusal.
    if (refusal_text.find("非交易时段") == std::string::npos) return false;
    // Traded volume or an exchange number shows that the order got past the insert. Waiting again
    // could then send a second real order for the same stop.
    if (o.volume_traded > 0 || !trimmedEmpty(o.order_sys_id)) return false;
    if (o.status == kFilled || o.status == kPartFilled) return false;
    // Under a report of continuous trading (or none) the refusal may be a moment's: the
    // instrument is held briefly, and until a report only when refused again soon after.
    const std::string* phase = findTradingPhaseLocked(o.instrument_id);
    // Without a report the instrument is not taken as closed: no report and "CONTINUOUS" both give
    // false, any other phase gives true.
    const bool closed = phase != nullptr && *phase != "CONTINUOUS";
    switch (refusal_holds.onPhaseRefusal(o.instrument_id, closed, monotonicNow())) {
        case SendRefusalHolds::PhaseHold::Brief: o.status_msg = kMsgPhaseRefusedBriefly; break;
        case SendRefusalHolds::PhaseHold::Repeated: o.status_msg = kMsgPhaseRefusedAgain; break;
        default: o.status_msg = kMsgPhaseRefused; break;
    }
    o.status = kWaiting;
    o.error_code.clear();
    o.error_msg.clear();
    // The next trigger sends a new real order under a new id; the refused one's returns find
    // nothing here.
    o.client_order_id.clear();
    o.order_sys_id.clear();
    o.triggered_price = 0.0;
    o.triggered_at.clear();
    o.execution_price = 0.0;
    LOG_WARN("Conditional order real order refused for the trading phase; waiting again: "
             "conditional_order_id=" + o.conditional_order_id + ", instrument=" + o.instrument_id);
    return true;
}

// Turns a real order's state into the stop's. volume_traded is a running total that can only rise
// here: with 3 known, a row showing 2 is ignored and one showing 5 stores 5.
void ConditionalOrderEngine::onOrderUpdate(const std::string& client_order_id, OrderStatus status,
                                           std::int32_t volume_traded,
                                           const std::string& order_sys_id,
                                           const std::string& status_text,
                                           const std::string& exchange_id, ReturnKind kind) {
    applyReturn(client_order_id, [&](Order& o) {
        // A full fill is the real order's end, and a row showing less traded than known is an
        // older word (an order answer held while the order filled): neither moves the stop back.
        if (o.status == kFilled || volume_traded < o.volume_traded) return;
        if (volume_traded > o.volume_traded) o.volume_traded = volume_traded;
        // Stored before the phase test below, so a refusal that carries an exchange number is not
        // sent back to waiting. An empty number leaves the known one.
        if (!order_sys_id.empty()) o.order_sys_id = order_sys_id;
        if (kind == ReturnKind::RefusedAtInsert && waitAgainForPhaseLocked(o, status_text)) return;
        if (status == OrderStatus::CANCELED) {
            // With nothing traded, kind tells apart an order that was not sent, one refused at
            // insert and one canceled later. With 2 of 5 traded the stop ends as kPartFilled and
            // the other 3 are not ordered again.
            if (o.volume_traded <= 0 && kind == ReturnKind::NotSent) {
                o.status = kCanceled;
                o.error_code = "ORDER_NOT_SENT";
                o.error_msg = status_text;
                o.status_msg = "真实委托未送达交易服务，未报出";
            } else if (o.volume_traded <= 0 && kind == ReturnKind::RefusedAtInsert) {
                o.status = kRejected;
                o.error_code = "ORDER_REJECTED";
                o.error_msg = status_text;
                o.status_msg = "真实委托报单被拒绝";
            } else if (o.volume_traded <= 0) {
                o.status = kCanceled;
                o.error_code = "ORDER_CANCELED";
                o.error_msg = status_text;
                o.status_msg = "真实委托已撤销";
            } else {
                o.status = kPartFilled;
                o.status_msg = "真实委托部分成交后撤销，剩余不补单";
            }
        } else if (status == OrderStatus::SUBMITTED_NOT_QUEUEING) {
            o.status = kRejected;
            o.error_code = "ORDER_REJECTED";
            o.error_msg = status_text;
            o.status_msg = "真实委托被柜台拒绝";
        } else if (status == OrderStatus::FILLED) {
            o.status = kFilled;
            o.status_msg = "真实委托全部成交";
        } else if (o.volume_traded > 0) {
            // Any other state with some volume traded. With none traded the status stays, and a
            // new exchange number is still recorded.
            o.status = kPartFilled;
            o.status_msg = "真实委托部分成交，剩余不补单";
        }
    }, nullptr, exchange_id, order_sys_id);
}

// Records a refused insert. No exchange number is passed on, so the stop is found by its client
// order id alone.
void ConditionalOrderEngine::onOrderInsertError(const std::string& client_order_id,
                                                const std::string& error_code,
                                                const std::string& error_text) {
    // The front reports one refusal twice (the insert's response and its error return): the
    // second finds the order refused already and changes nothing, so it is published once.
    const auto newRefusal = [&](const Order& o) {
        // The same code and text on a rejected order is the repeat; a refusal with another code or
        // text passes and replaces the stored one.
        return !(o.status == kRejected && o.error_code == error_code && o.error_msg == error_text);
    };
    applyReturn(
        client_order_id,
        [&](Order& o) {
            // A fill outweighs a refusal that arrives after it.
            if (o.status == kPartFilled || o.status == kFilled) return;
            // This path clears the client order id, so the second report of the same refusal is
            // stopped by the lookup and not by newRefusal.
            if (waitAgainForPhaseLocked(o, error_text)) return;
            o.status = kRejected;
            o.error_code = error_code;
            o.error_msg = error_text;
            o.status_msg = "CTP 拒绝真实委托";
        },
        newRefusal);
}
