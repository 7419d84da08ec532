/*
 * Keeps a list of stop orders and the trading phases, price ticks and refusal holds that go with
 * them. A draft is checked against its instrument's tick, turned into an order, added to the list
 * and saved before the order handler hears of it. Price metadata sits behind metadata_mutex, while
 * orders, phases, holds and handlers sit behind engine_mutex. Methods ending in Locked expect the
 * caller to hold engine_mutex, which is not recursive. Per-instrument lookups go through an index
 * of positions in the list, rebuilt on the next lookup after the list is marked as moved.
 */
#include "conditional_orders/ConditionalOrderEngine.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <ctime>
#include <string_view>
#include <tuple>
#include <utility>

#include "conditional_order_internal.h"
#include "infra/client_order_id.h"
#include "infra/logger.h"

using namespace conditional_orders_detail;

namespace {

// Shared by every engine of the process so ids made in one millisecond still differ.
std::atomic<std::uint64_t> g_conditional_sequence{1};

bool isOneOf(const std::string& value, std::initializer_list<const char*> allowed) {
    for (const char* a : allowed) {
        if (value == a) return true;
    }
    return false;
}

// The isfinite test matters for infinity, which would pass a plain comparison with zero; NaN, zero
// and negatives fail as well.
bool finitePositive(double value) { return std::isfinite(value) && value > 0.0; }

// Rounds the price to the nearest whole number of ticks and allows a millionth of a tick for
// floating-point error. With tick 5, price 3502 gives 700.4, rounds to 700 and lands on 3500, so
// it is off by 2 and refused. The tick must already be known to be positive: a zero tick yields
// NaN, and the comparison would then report the price as on the grid.
bool offGrid(double price, double tick) {
    return std::fabs(tick * std::round(price / tick) - price) > tick * 0.000001;
}

}  // namespace

namespace conditional_orders_detail {

// Reports the first rule that fails, so the order of the tests decides which message the user
// sees. The tick is passed in, which lets the check run without taking a lock.
bool validateDraftWithTick(const ConditionalOrderEngine::Draft& draft, bool has_tick,
                           double tick, std::string* error) {
    // An empty price_mode means the order is sent at the draft's own limit_price. With a named
    // mode, limit_price is neither required nor checked against the tick.
    const bool limit_mode = draft.price_mode.empty();
    const char* failure = nullptr;
    if (draft.instrument_id.empty() || draft.exchange_id.empty()) {
        failure = "instrument_id and exchange_id are required";
    } else if (!isOneOf(draft.side, {"BUY_STP", "SELL_STP"})) {
        failure = "side must be BUY_STP or SELL_STP";
    } else if (!finitePositive(draft.trigger_price)) {
        failure = "trigger_price must be a finite positive number";
    } else if (draft.volume < 1) {
        failure = "volume must be a positive integer";
    } else if (!limit_mode && !isOneOf(draft.price_mode, {"last", "mid", "queue", "opponent"})) {
        failure = "price_mode is invalid";
    } else if (limit_mode && !finitePositive(draft.limit_price)) {
        failure = "limit_price must be a finite positive number";
    } else if (!isOneOf(draft.offset, {"OPEN", "CLOSE", "CLOSETODAY", "CLOSEYESTERDAY"})) {
        failure = "offset is invalid";
    } else if (!isOneOf(draft.hedge_flag, {"SPECULATION", "HEDGE", "ARBITRAGE"})) {
        failure = "hedge_flag is invalid";
    } else if (!isOneOf(draft.time_in_force, {"GFD", "FAK", "FOK"})) {
        failure = "time_in_force is invalid";
    } else if (!has_tick) {
        failure = "instrument metadata is not ready";
    } else if (!finitePositive(tick)) {
        // This test has to stay ahead of the grid test, which divides by the tick.
        failure = "instrument price_tick is invalid";
    } else if (offGrid(draft.trigger_price, tick) ||
               (limit_mode && offGrid(draft.limit_price, tick))) {
        failure = "trigger_price and limit_price must align to instrument price_tick";
    }
    // On success the error text is left as the caller had it, so the return value is what tells
    // the outcome.
    if (failure == nullptr) return true;
    setError(error, failure);
    return false;
}

// The reverse of orderFromDraft for the fields a draft carries; the generated id, status, messages
// and timestamps stay behind. A field added to Draft has to be copied in both functions or it is
// lost on the way.
ConditionalOrderEngine::Draft draftFromOrder(const ConditionalOrderEngine::Order& order) {
    ConditionalOrderEngine::Draft draft;
    draft.client_conditional_order_id = order.client_conditional_order_id;
    draft.account_id = order.account_id;
    draft.site_id = order.site_id;
    draft.instrument_id = order.instrument_id;
    draft.exchange_id = order.exchange_id;
    draft.side = order.side;
    draft.trigger_price = order.trigger_price;
    draft.limit_price = order.limit_price;
    draft.volume = order.volume;
    draft.offset = order.offset;
    draft.hedge_flag = order.hedge_flag;
    draft.time_in_force = order.time_in_force;
    draft.price_mode = order.price_mode;
    draft.enabled = order.enabled;
    return draft;
}

}  // namespace conditional_orders_detail

// Fills each missing clock or id source with the real one, so nowText and monotonicNow can call
// theirs without testing for an empty function, which would throw.
ConditionalOrderEngine::ConditionalOrderEngine(StageHook stage_hook, Environment env)
    : writer(std::move(stage_hook)), environment(std::move(env)) {
    if (!environment.wall_clock) environment.wall_clock = [] { return std::chrono::system_clock::now(); };
    if (!environment.monotonic_clock) {
        environment.monotonic_clock = [] { return std::chrono::steady_clock::now(); };
    }
    if (!environment.client_order_ids) environment.client_order_ids = [] { return generateClientOrderId(); };
}

// A caller that copied the previous handler under the lock may still run it shortly after this
// returns.
void ConditionalOrderEngine::setOrderHandler(OrderHandler handler) {
    std::lock_guard<std::mutex> lock(engine_mutex);
    order_handler = std::move(handler);
}

void ConditionalOrderEngine::setSendHandler(SendHandler handler) {
    std::lock_guard<std::mutex> lock(engine_mutex);
    send_handler = std::move(handler);
}

void ConditionalOrderEngine::setFileObserver(FileObserver observer) {
    std::lock_guard<std::mutex> lock(engine_mutex);
    file_observer = std::move(observer);
}

void ConditionalOrderEngine::setMarketDataStaleAfter(std::chrono::milliseconds stale_after) {
    std::lock_guard<std::mutex> lock(engine_mutex);
    market_data_stale_after = stale_after;
}

void ConditionalOrderEngine::setTradingPhaseFilterEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(engine_mutex);
    trading_phase_filter_enabled = enabled;
}

void ConditionalOrderEngine::setInstrumentTradingPhase(const std::string& key,
                                                       const std::string& phase) {
    if (key.empty()) return;
    std::lock_guard<std::mutex> lock(engine_mutex);
    notePhaseLocked(key, phase);
}

// Any phase other than exactly "CONTINUOUS" takes the closed branch. The key may be a product: a
// report for "rb" also reaches a hold on "rb2410", because productIdFromInstrument maps that
// instrument to "rb".
void ConditionalOrderEngine::notePhaseLocked(const std::string& key, const std::string& phase) {
    trading_phases[key] = phase;
    // Continuous trading reported for the instrument or its product ends a refusal's hold;
    // another phase reported holds it until such a report.
    if (phase == "CONTINUOUS") {
        refusal_holds.onContinuousReport(key, productIdFromInstrument);
    } else {
        refusal_holds.onClosedReport(key, productIdFromInstrument);
    }
}

// Both go together, since a hold can rest on the last phase reported, and that report is no longer
// known.
void ConditionalOrderEngine::forgetTradingPhases() {
    std::lock_guard<std::mutex> lock(engine_mutex);
    trading_phases.clear();
    refusal_holds.clear();
}

void ConditionalOrderEngine::updateInstrumentMetadata(const std::string& instrument_id,
                                                      InstrumentMetadata metadata) {
    if (instrument_id.empty()) return;
    std::lock_guard<std::mutex> lock(metadata_mutex);
    instrument_metadata[instrument_id] = metadata;
}

// Replaces the whole map, so an instrument absent from the snapshot loses its tick and new drafts
// for it are refused until metadata arrives again.
void ConditionalOrderEngine::updateInstrumentMetadataSnapshot(
    const std::unordered_map<std::string, InstrumentMetadata>& snapshot) {
    // Copying before the lock keeps the locked part down to a swap. The old map, now in copy, is
    // freed after the lock is released because locals are destroyed in reverse order.
    std::unordered_map<std::string, InstrumentMetadata> copy(snapshot);
    std::lock_guard<std::mutex> lock(metadata_mutex);
    instrument_metadata.swap(copy);
}

bool ConditionalOrderEngine::isTriggeringEnabled() const {
    std::lock_guard<std::mutex> lock(engine_mutex);
    return triggering_enabled;
}

// Takes the leading letters: "rb2410" gives "rb", and an id that starts with a digit gives an
// empty string. The cast is needed because isalpha is undefined for negative char values.
std::string ConditionalOrderEngine::productIdFromInstrument(const std::string& instrument_id) {
    std::size_t n = 0;
    while (n < instrument_id.size() &&
           std::isalpha(static_cast<unsigned char>(instrument_id[n])) != 0) {
        ++n;
    }
    return instrument_id.substr(0, n);
}

// A phase reported for the instrument itself wins over its product's. Null means neither has been
// reported. The pointer leads into trading_phases, so use it only while engine_mutex is held and
// before the phases are cleared.
const std::string* ConditionalOrderEngine::findTradingPhaseLocked(
    const std::string& instrument_id) const {
    auto it = trading_phases.find(instrument_id);
    if (it != trading_phases.end()) return &it->second;
    const std::string product = productIdFromInstrument(instrument_id);
    if (product.empty() || product == instrument_id) return nullptr;
    it = trading_phases.find(product);
    return it != trading_phases.end() ? &it->second : nullptr;
}

// When the instrument is unknown, false is returned and *tick keeps its value.
bool ConditionalOrderEngine::lookupPriceTick(const std::string& instrument_id,
                                             double* tick) const {
    std::lock_guard<std::mutex> lock(metadata_mutex);
    auto it = instrument_metadata.find(instrument_id);
    if (it == instrument_metadata.end()) return false;
    *tick = it->second.price_tick;
    return true;
}

// The tick is copied out under metadata_mutex and the rules run after that lock is released.
bool ConditionalOrderEngine::validateDraft(const Draft& draft, std::string* error) const {
    double tick = 0.0;
    const bool has_tick = lookupPriceTick(draft.instrument_id, &tick);
    return validateDraftWithTick(draft, has_tick, tick, error);
}

namespace {

ConditionalOrderEngine::Order orderFromDraft(const ConditionalOrderEngine::Draft& draft,
                                             const std::string& now) {
    ConditionalOrderEngine::Order order;
    order.conditional_order_id = ConditionalOrderEngine::generateConditionalId();
    // Without a client id the generated one stands in, so the field is filled either way.
    order.client_conditional_order_id = draft.client_conditional_order_id.empty()
                                            ? order.conditional_order_id
                                            : draft.client_conditional_order_id;
    order.account_id = draft.account_id;
    order.site_id = draft.site_id;
    order.instrument_id = draft.instrument_id;
    order.exchange_id = draft.exchange_id;
    order.side = draft.side;
    order.trigger_price = draft.trigger_price;
    order.limit_price = draft.limit_price;
    order.volume = draft.volume;
    order.offset = draft.offset;
    order.hedge_flag = draft.hedge_flag;
    order.time_in_force = draft.time_in_force;
    order.price_mode = draft.price_mode;
    order.enabled = draft.enabled;
    // A disabled draft also starts as waiting; the enabled flag, not the status, tells the two
    // apart.
    order.status = kWaiting;
    order.status_msg = kMsgPlaced;
    order.created_at = now;
    order.updated_at = now;
    return order;
}

}  // namespace

// Validation comes before engine_mutex is taken, so a repeated request must still pass the rules
// before its duplicate is looked up.
bool ConditionalOrderEngine::upsert(const Draft& draft, Order* out, std::string* error) {
    if (!validateDraft(draft, error)) return false;
    Order created;
    OrderHandler handler;
    {
        std::lock_guard<std::mutex> lock(engine_mutex);
        if (!loadLocked(error)) return false;
        const std::string now = nowText();
        // Makes a retry harmless: a known client id returns the stored order as it is now, even if
        // the draft differs or that order has ended. Nothing is saved and the handler is not
        // called.
        if (!draft.client_conditional_order_id.empty()) {
            for (const Order& o : orders) {
                if (o.client_conditional_order_id == draft.client_conditional_order_id) {
                    if (out != nullptr) *out = o;
                    return true;
                }
            }
        }
        // Only active orders of the draft's account count towards the limits, so ended ones don't
        // block new stops.
        std::size_t of_account = 0;
        std::size_t of_instrument = 0;
        for (const Order& o : orders) {
            if (!o.isActive() || o.account_id != draft.account_id) continue;
            ++of_account;
            if (o.instrument_id == draft.instrument_id) ++of_instrument;
        }
        // The new order is not in the count yet, so reaching the limit is already a refusal.
        if (of_instrument >= kMaxActivePerInstrument) {
            setError(error, "该合约的条件单数量已达上限，请先删除不需要的条件单");
            return false;
        }
        if (of_account >= kMaxActivePerAccount) {
            setError(error, "条件单数量已达账户上限，请先删除不需要的条件单");
            return false;
        }
        created = orderFromDraft(draft, now);
        // An enabled new stop counts as armed by a person, which can lift a brief refusal hold on
        // the instrument. A disabled one keeps the plain placed message and leaves holds alone.
        if (created.enabled) {
            created.status_msg = armedTextLocked(created.instrument_id);
            rearmedByPersonLocked(created.instrument_id, created.conditional_order_id);
        }
        orders.push_back(created);
        markOrdersMoved();
        // A false return must mean no stop exists, so the order just added is taken off the end
        // again when the save fails.
        if (!persistLocked(error)) {
            orders.pop_back();
            return false;
        }
        // Copied under the lock and called after it, so a handler that calls back into the engine
        // does not deadlock on engine_mutex.
        handler = order_handler;
    }
    if (out != nullptr) *out = created;
    emit(created, handler);
    return true;
}

// Returns a copy. A failed load also gives an empty list; ensureLoaded is the call that tells the
// two apart.
std::vector<ConditionalOrderEngine::Order> ConditionalOrderEngine::list() {
    std::lock_guard<std::mutex> lock(engine_mutex);
    if (!loadLocked(nullptr)) return {};
    return orders;
}

bool ConditionalOrderEngine::ensureLoaded(std::string* error) {
    std::lock_guard<std::mutex> lock(engine_mutex);
    return loadLocked(error);
}

// Joins wall-clock milliseconds and the process-wide counter, as in "co-1700000000000-7". The
// counter restarts at 1 with the process, so the time part separates ids from different runs. It
// reads the system clock directly, not the injected one.
std::string ConditionalOrderEngine::generateConditionalId() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return "co-" + std::to_string(ms) + "-" + std::to_string(g_conditional_sequence.fetch_add(1));
}

// Gives UTC in whole seconds, such as 1970-01-01T00:00:00Z; fractions are dropped. gmtime_r writes
// into the local tm, so threads do not share a buffer.
std::string ConditionalOrderEngine::formatIso8601(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, n);
}

std::string ConditionalOrderEngine::nowIso8601() {
    return formatIso8601(std::chrono::system_clock::now());
}

std::string ConditionalOrderEngine::nowText() const {
    return formatIso8601(environment.wall_clock());
}

std::chrono::steady_clock::time_point ConditionalOrderEngine::monotonicNow() const {
    return environment.monotonic_clock();
}

// Takes the handler as an argument so that it can run without engine_mutex; an empty handler is
// skipped.
void ConditionalOrderEngine::emit(const Order& order, const OrderHandler& handler) const {
    if (handler) handler(order);
}

// The pointer leads into the orders vector, so adding or removing an order can invalidate it.
ConditionalOrderEngine::Order* ConditionalOrderEngine::findLocked(
    const std::string& conditional_order_id) {
    for (Order& o : orders) {
        if (o.conditional_order_id == conditional_order_id) return &o;
    }
    return nullptr;
}

// Compares the id exactly, without the trimming used for exchange ids.
ConditionalOrderEngine::Order* ConditionalOrderEngine::findByClientOrderIdLocked(
    const std::string& client_order_id) {
    for (Order& o : orders) {
        if (o.client_order_id == client_order_id) return &o;
    }
    return nullptr;
}

namespace {

// The broker pads exchange ids; a stop keeps them as its return carried them.
std::string_view trimmedId(const std::string& text) {
    // The view points into the argument, so the string must outlive it.
    std::string_view view = text;
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
    while (!view.empty() && (view.back() == ' ' || view.back() == '\t')) view.remove_suffix(1);
    return view;
}

}  // namespace

// Matches on both ids after trimming padding, since an order number identifies an order only
// within its exchange.
ConditionalOrderEngine::Order* ConditionalOrderEngine::findByExchangeOrderLocked(
    const std::string& exchange_id, const std::string& order_sys_id) {
    const std::string_view exchange = trimmedId(exchange_id);
    const std::string_view sys_id = trimmedId(order_sys_id);
    // Blank input would otherwise match a triggered stop whose exchange number has not arrived
    // yet.
    if (exchange.empty() || sys_id.empty()) return nullptr;
    // Only a stop whose real order may still be working: exchanges number orders anew each
    // day, and an order that ended has nothing more to learn.
    for (Order& o : orders) {
        if (o.status != kTriggered && o.status != kPartFilled) continue;
        if (trimmedId(o.order_sys_id) == sys_id && trimmedId(o.exchange_id) == exchange) return &o;
    }
    return nullptr;
}

// True means the order was found, not that it was saved. Unlike upsert, a failed save does not
// undo the change. The mutator runs under engine_mutex, so it must not call a public method that
// locks it; any updated_at it sets is overwritten.
bool ConditionalOrderEngine::updateStatusLocked(const std::string& conditional_order_id,
                                                const std::function<void(Order&)>& mutator,
                                                Order* out) {
    Order* order = findLocked(conditional_order_id);
    if (order == nullptr) return false;
    mutator(*order);
    order->updated_at = nowText();
    std::string error;
    if (!persistLocked(&error)) {
        // The change stays in memory; the next successful save writes it.
        LOG_ERROR("Conditional order persistence failed: " + error);
    }
    if (out != nullptr) *out = *order;
    return true;
}

// The index holds positions, so call this whenever orders are added, removed, reordered or
// reloaded; the rebuild waits for the next lookup.
void ConditionalOrderEngine::markOrdersMoved() { instrument_index_stale = true; }

// For orders on A, B, A the index holds A: 0, 2 and B: 1. The returned reference is good until the
// next rebuild, so don't keep it across a change to the list.
const std::vector<std::size_t>& ConditionalOrderEngine::instrumentIndexLocked(
    const std::string& instrument_id) {
    // One shared empty list lets an instrument without stops return a reference without adding an
    // entry to the index.
    static const std::vector<std::size_t> kNone;
    if (instrument_index_stale) {
        instrument_index.clear();
        for (std::size_t i = 0; i < orders.size(); ++i) {
            instrument_index[orders[i].instrument_id].push_back(i);
        }
        instrument_index_stale = false;
    }
    auto it = instrument_index.find(instrument_id);
    return it != instrument_index.end() ? it->second : kNone;
}

namespace {

// Builds a tuple of references, so nothing is copied and the order must outlive it. A new Order
// field has to be added here, or two orders that differ in it would compare equal.
auto orderTie(const ConditionalOrderEngine::Order& o) {
    return std::tie(o.conditional_order_id, o.client_conditional_order_id, o.account_id,
                    o.site_id, o.instrument_id, o.exchange_id, o.side, o.trigger_price,
                    o.limit_price, o.volume, o.offset, o.hedge_flag, o.time_in_force,
                    o.price_mode, o.enabled, o.status, o.status_msg, o.error_code, o.error_msg,
                    o.created_at, o.updated_at, o.triggered_price, o.execution_price,
                    o.triggered_at, o.client_order_id, o.order_sys_id, o.volume_traded,
                    o.recovery_recheck);
}

}  // namespace

// Prices are compared exactly, with no tolerance, and updated_at counts too, so orders that differ
// only in their last change time are unequal.
bool operator==(const ConditionalOrderEngine::Order& a, const ConditionalOrderEngine::Order& b) {
    return orderTie(a) == orderTie(b);
}
