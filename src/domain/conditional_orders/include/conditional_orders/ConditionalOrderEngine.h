#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "conditional_orders/SendRefusalHolds.h"
#include "infra/durable_writer.h"
#include "ports/trading/enums.h"

// ConditionalOrderEngine: the stop orders ("BUY_STP", "SELL_STP") the gateway holds itself until
// a tick crosses their trigger price, then sends as real orders through the send handler.
//
// Owns: the conditional orders of one site, account and trading day (in creation or file order),
// the last tick of each instrument, trading phases, instrument price ticks, and the snapshot file
// that holds every order.
//
// Entry points:
// - client: validateDraft, upsert, update, cancel, setEnabled, remove, removeAll, cancelAll, list;
// - market data: onMarketData (triggers and sends on the calling thread);
// - real-order returns: onOrderUpdate, onOrderInsertError;
// - gateway switches: setTriggeringEnabled, pauseForLifecycleBoundary, disableWaitingOrders,
//   expireWaitingOrders, resetForSession, setPersistencePath;
// - files of other days: loadSnapshotFile, saveSnapshotFile (static, no engine state).
//
// Invariants:
// - no real order is sent unless its "TRIGGERING" state with its client order id was saved first;
//   a failed save before the send sends nothing;
// - send outcomes apply only to an order still "TRIGGERING", so a return or a pause that came
//   meanwhile wins; an order is sent at most once per trigger, and triggers again only after
//   a refusal that sent nothing (the trading phase, the API's flow control), within the bounds
//   of SendRefusalHolds;
// - an order loaded from a file never triggers before a person starts it again (armed orders come
//   back stopped, triggering ones need a person's decision), and starting validates it again;
// - a file that cannot be read is never taken for an empty one, so it is never overwritten;
// - after a save of the file failed, no order shows armed: a trigger must save first, so none
//   could fire (stopArmedWhileUnsaved); the file read again stops them too.
//
// Threads: no thread of its own. Every operation on orders, ticks, phases, switches and the file
// takes engine_mutex; instrument ticks are under metadata_mutex alone. The order handler and
// the send handler are copied under it and called after it is released, on the calling thread,
// so handlers may call back into the engine. metadata_mutex guards only the instrument ticks and
// is never held together with engine_mutex.
class ConditionalOrderEngine {
  public:
    struct Draft {
        std::string client_conditional_order_id;
        std::string account_id;
        std::string site_id;
        std::string instrument_id;
        std::string exchange_id;
        std::string side;
        double trigger_price = 0.0;
        double limit_price = 0.0;
        std::int32_t volume = 0;
        std::string offset = "OPEN";
        std::string hedge_flag = "SPECULATION";
        std::string time_in_force = "GFD";
        std::string price_mode;
        bool enabled = true;
    };

    struct Order {
        std::string conditional_order_id;
        std::string client_conditional_order_id;
        std::string account_id;
        std::string site_id;
        std::string instrument_id;
        std::string exchange_id;
        std::string side;
        double trigger_price = 0.0;
        double limit_price = 0.0;
        std::int32_t volume = 0;
        std::string offset = "OPEN";
        std::string hedge_flag;
        std::string time_in_force = "GFD";
        std::string price_mode;
        bool enabled = true;
        std::string status = "WAITING";
        std::string status_msg;
        std::string error_code;
        std::string error_msg;
        std::string created_at;
        std::string updated_at;
        double triggered_price = 0.0;
        double execution_price = 0.0;
        std::string triggered_at;
        std::string client_order_id;
        std::string order_sys_id;
        std::int32_t volume_traded = 0;
        bool recovery_recheck = false;  // the real order may have reached the broker

        bool isActive() const { return status == "WAITING" || status == "TRIGGERING"; }
        bool isArmed() const { return enabled && status == "WAITING"; }
    };

    struct MarketData {
        std::string instrument_id;
        double last_price = 0.0;
        double bid_price1 = 0.0;
        double ask_price1 = 0.0;
        double upper_limit_price = 0.0;
        double lower_limit_price = 0.0;
        std::string update_time;
        std::int32_t update_millisec = 0;
        bool replay = false;  // handed back by the engine itself, never by the broker
    };

    struct SendResult {
        std::string client_order_id;
        std::string error_code;
        std::string error_msg;
        std::string submit_evidence = "NOT_ATTEMPTED";
        std::string activity_lifecycle;
        bool ok = false;
        bool replayed = false;
        bool recovery_required = false;
        // Why the API refused the order before anything left (`ok` false, no recovery).
        enum class NotSent { Other, FlowControl, NotConnected };
        NotSent not_sent = NotSent::Other;
    };

    struct InstrumentMetadata {
        double price_tick = 0.0;
    };

    // Whose orders a snapshot file may hold. An empty field is not checked.
    struct SnapshotOwner {
        std::string site_id;
        std::string account_id;
    };

    // Time and id sources; an empty function takes the real one. Tests inject their own so the
    // staleness edge and id failures need no sleep and no broken device.
    struct Environment {
        std::function<std::chrono::system_clock::time_point()> wall_clock;      // time stamps
        std::function<std::chrono::steady_clock::time_point()> monotonic_clock;  // tick freshness
        std::function<std::string()> client_order_ids;  // ids of real orders; may throw
    };

    using OrderHandler = std::function<void(const Order&)>;
    using SendHandler = std::function<SendResult(const Order&, double)>;
    using StageHook = durable_storage::DurableWriter::FailureHook;
    // Every read and every save of the engine's own file, with the failure's text. Called under
    // the engine's lock: it must not call back into the engine.
    enum class FileEvent { Read, ReadFailed, Written, WriteFailed };
    using FileObserver =
        std::function<void(FileEvent event, const std::string& path, const std::string& error)>;

    static constexpr std::size_t kMaxActivePerInstrument = 50;
    static constexpr std::size_t kMaxActivePerAccount = 200;

    explicit ConditionalOrderEngine(StageHook stage_hook = {}, Environment environment = {});
    ConditionalOrderEngine(const ConditionalOrderEngine&) = delete;
    ConditionalOrderEngine& operator=(const ConditionalOrderEngine&) = delete;

    // --- settings -------------------------------------------------------------------------
    void setOrderHandler(OrderHandler handler);
    void setSendHandler(SendHandler handler);
    void setFileObserver(FileObserver observer);
    void setMarketDataStaleAfter(std::chrono::milliseconds stale_after);
    void setTradingPhaseFilterEnabled(bool enabled);
    // Key: instrument id or product id; only "CONTINUOUS" opens the gate.
    void setInstrumentTradingPhase(const std::string& key, const std::string& phase);
    // The broker's status report: records the phase as above; when it opens the gate of stops a
    // tick found shut, they show the placed text again and are judged on their instrument's
    // latest fresh tick (marked replay) on the calling thread.
    void onInstrumentStatus(const std::string& key, const std::string& phase);
    void updateInstrumentMetadata(const std::string& instrument_id, InstrumentMetadata metadata);
    void updateInstrumentMetadataSnapshot(
        const std::unordered_map<std::string, InstrumentMetadata>& snapshot);
    bool isTriggeringEnabled() const;

    // --- client operations ----------------------------------------------------------------
    bool validateDraft(const Draft& draft, std::string* error) const;
    // Creates an order; a known non-empty client id replays the stored order unchanged.
    bool upsert(const Draft& draft, Order* out, std::string* error);
    // Prices, volume and order flags of a "WAITING" order; instrument, exchange and side stay.
    bool update(const std::string& conditional_order_id, const Draft& draft, Order* out,
                std::string* error);
    bool cancel(const std::string& conditional_order_id, Order* out, std::string* error);
    bool setEnabled(const std::string& conditional_order_id, bool enabled, Order* out,
                    std::string* error);
    // Refuses a "TRIGGERING" order: the file must keep every order that may reach the broker.
    bool remove(const std::string& conditional_order_id, std::string* error);
    // Erases every order except "TRIGGERING" ones; `removed` counts the erased.
    bool removeAll(std::size_t* removed, std::string* error);
    // Cancels every "WAITING" order; 0 with nothing changed when the save fails.
    std::size_t cancelAll(std::vector<Order>* out, std::string* error = nullptr);
    // Not const: the first call may read the file (and rewrite it under the restart rules).
    std::vector<Order> list();
    // Reads the file now unless it was read; false with the reason while it cannot be.
    bool ensureLoaded(std::string* error);

    // --- market data and real-order returns -----------------------------------------------
    // A replayed tick older than the staleness bound is kept as the latest but triggers nothing.
    void onMarketData(const MarketData& tick);
    // What a return says of the real order beyond its status.
    enum class ReturnKind {
        Report,           // the broker's report of its order
        RefusedAtInsert,  // the broker or the exchange refused the insert
        NotSent,          // the gateway's own end of an order that never reached the broker
    };
    // The return of a real order: matched by its client order id, or, when no order knows that
    // id (ids do not outlive the process), by the exchange and exchange order id it keeps.
    // An insert refused because the market is not in continuous trading leaves the stop
    // waiting again, unfired, under the hold SendRefusalHolds gives its instrument.
    void onOrderUpdate(const std::string& client_order_id, ports::trading::OrderStatus status,
                       std::int32_t volume_traded, const std::string& order_sys_id,
                       const std::string& status_text, const std::string& exchange_id = "",
                       ReturnKind kind = ReturnKind::Report);
    void onOrderInsertError(const std::string& client_order_id, const std::string& error_code,
                            const std::string& error_text);
    // The broker refused the instrument's market-data subscription: its armed stops show
    // "行情订阅被拒绝，条件单暂不触发" (also when started or created meanwhile) until a broker tick
    // of the instrument arrives, which puts the armed text back.
    void onSubscriptionRefused(const std::string& instrument_id);
    // The trader session that reported the phases is gone: every phase and every refusal for
    // the phase is forgotten, so stops wait for the next report as after a restart.
    void forgetTradingPhases();

    // --- gateway switches -----------------------------------------------------------------
    // Off: "TRIGGERING" orders become "RECOVERY_REQUIRED" (false when that save fails; the change
    // stays), and armed orders show the reason as their status text. On: armed orders show
    // "条件单已预埋" again and each instrument's latest fresh broker tick is replayed on the
    // calling thread.
    bool setTriggeringEnabled(bool enabled, const std::string& reason,
                              std::string* error = nullptr);
    // The switch alone: on, calling no handler, and each instrument's latest fresh tick (marked
    // replay) for the caller to hand to onMarketData. For a caller that must turn triggering on
    // under a lock of its own and replay after releasing it.
    std::vector<MarketData> enableTriggering();
    // After enableTriggering: armed orders still showing the suspension's text show the placed
    // text again (saved, then published).
    void clearSuspensionNotes();
    // Stops armed orders (the reason as their text) and sends triggering ones to a person; a
    // failed save answers false and keeps the change, which only ever stops orders.
    bool pauseForLifecycleBoundary(const std::string& reason, std::string* error);
    std::size_t disableWaitingOrders(const std::string& reason, std::vector<Order>* out,
                                     std::string* error = nullptr);
    // 0 with nothing changed when the save fails.
    std::size_t expireWaitingOrders(const std::string& reason, std::string* error = nullptr);
    // Drops the orders and the file; ticks, phases, metadata, switches and handlers stay.
    void resetForSession();

    // --- a file that cannot be saved ------------------------------------------------------
    // True from a failed save of the engine's file until a save of it goes through (or the
    // engine is pointed at another file): the file may not hold what the list shows.
    bool saveFailed() const;
    // While the latest save failed: every armed order is stopped in memory with the storage
    // text (not saved: the file cannot take it, and a read of it stops them as well) and
    // published. Returns how many.
    std::size_t stopArmedWhileUnsaved();
    // While the latest save failed: writes the list again. True when the file holds it now
    // (or nothing was owed).
    bool saveOwed(std::string* error = nullptr);
    // Points the engine at a file and reads it (restart rules applied). A file holding orders of
    // another owner does not load.
    void setPersistencePath(std::string path, SnapshotOwner owner = {});

    // --- files of other trading days (no engine state, no lock) ---------------------------
    static bool loadSnapshotFile(const std::string& path, std::vector<Order>* out,
                                 std::string* error, const SnapshotOwner& owner = {});
    static bool saveSnapshotFile(const std::string& path, const std::vector<Order>& orders,
                                 std::string* error, StageHook stage_hook = {});

    // --- helpers --------------------------------------------------------------------------
    static std::string productIdFromInstrument(const std::string& instrument_id);
    static std::string generateConditionalId();
    static std::string nowIso8601();
    static std::string formatIso8601(std::chrono::system_clock::time_point time);

  private:
    bool loadLocked(std::string* error);
    bool persistLocked(std::string* error) const;
    const std::string* findTradingPhaseLocked(const std::string& instrument_id) const;
    void notePhaseLocked(const std::string& key, const std::string& phase);
    Order* findLocked(const std::string& conditional_order_id);
    Order* findByClientOrderIdLocked(const std::string& client_order_id);
    Order* findByExchangeOrderLocked(const std::string& exchange_id,
                                     const std::string& order_sys_id);
    bool updateStatusLocked(const std::string& conditional_order_id,
                            const std::function<void(Order&)>& mutator, Order* out);
    void emit(const Order& order, const OrderHandler& handler) const;
    bool lookupPriceTick(const std::string& instrument_id, double* tick) const;
    std::string nowText() const;
    std::chrono::steady_clock::time_point monotonicNow() const;
    void markOrdersMoved();
    const std::vector<std::size_t>& instrumentIndexLocked(const std::string& instrument_id);

    // Triggering.
    enum class SendGate { Closed, Stale, Open };
    bool recordTickLocked(const MarketData& tick, std::string key);
    void markTicksComingLocked(const std::string& instrument_id, std::vector<Order>* changed);
    // The text an armed order shows when nothing stops it: placed, or no subscription.
    const char* armedTextLocked(const std::string& instrument_id) const;
    void markPhaseReasonLocked(const std::string& instrument_id, const std::string& reason,
                               std::vector<Order>* changed);
    std::set<std::string> openedInstrumentsLocked(const std::string& key) const;
    void triggerPassLocked(const MarketData& tick, std::vector<Order>* changed,
                           std::vector<Order>* triggered);
    void saveTriggeredLocked(std::vector<Order>* triggered, std::vector<Order>* failed);
    bool tryTrigger(const Order& triggered, const MarketData& tick);
    SendGate sendGate(const Order& triggered);
    void returnToWaitingLocked(const std::string& conditional_order_id, const std::string& reason,
                               std::vector<Order>* changed);
    bool prepareSend(const std::string& conditional_order_id, double price, Order* send_copy,
                     SendHandler* sender);
    std::string newClientOrderId(std::string* error) const;
    void applyOutcome(const std::string& conditional_order_id,
                      const std::function<void(Order&)>& mutator);
    bool phaseGateOpenLocked(const std::string& instrument_id, std::string* reason) const;
    // A refused insert of this text for the trading phase: `o` waits again (true), unfired.
    bool waitAgainForPhaseLocked(Order& o, const std::string& refusal_text);
    // The API's flow control refused the send: the order waits again unless the refusals in a
    // row reached the bound (then it ends refused).
    void waitAgainForFlowControl(const std::string& conditional_order_id, const SendResult& r);
    // A person armed a stop of the instrument (created, started, changed).
    void rearmedByPersonLocked(const std::string& instrument_id, const std::string& id);
    bool marketDataFreshLocked(const std::string& instrument_id) const;

    // Lifecycle. Edits that need an instrument tick read the order's instrument first, then the
    // tick, then edit under the lock, so the two mutexes are never held together.
    using EachChange = std::function<bool(Order&)>;  // true when it changed the order
    enum class SaveFailure { Restore, Keep };
    bool readInstrumentOf(const std::string& conditional_order_id, std::string* instrument_id,
                          std::string* error);
    bool changeOneLocked(const std::string& conditional_order_id, const char* not_waiting_error,
                         const std::function<bool(Order&)>& change, Order* out, bool* emitted,
                         std::string* error);
    bool editWaiting(const std::string& conditional_order_id, const char* not_waiting_error,
                     const std::function<bool(Order&)>& change, Order* out, std::string* error);
    bool changeEachLocked(const EachChange& change, SaveFailure on_failure, bool require_file,
                          std::vector<Order>* changed, std::string* error);
    std::size_t changeEachAndEmit(bool load, const EachChange& change, SaveFailure on_failure,
                                  bool require_file, std::vector<Order>* out, bool* ok,
                                  std::string* error);
    // The return changes the order of that client order id when `applies` (empty: always)
    // says so; then the order is saved and emitted.
    void applyReturn(const std::string& client_order_id,
                     const std::function<void(Order&)>& mutator,
                     const std::function<bool(const Order&)>& applies = nullptr,
                     const std::string& exchange_id = "", const std::string& order_sys_id = "");

    // engine_mutex guards everything below except instrument_metadata. Never held while
    // metadata_mutex is taken, and the reverse.
    mutable std::mutex engine_mutex;
    // metadata_mutex guards only instrument_metadata, so tick-size updates never wait for saves.
    mutable std::mutex metadata_mutex;

    std::vector<Order> orders;
    OrderHandler order_handler;
    SendHandler send_handler;
    FileObserver file_observer;
    std::unordered_map<std::string, InstrumentMetadata> instrument_metadata;
    std::unordered_map<std::string, std::string> last_tick_keys;
    std::unordered_map<std::string, MarketData> latest_ticks;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> fresh_ticks;
    std::unordered_map<std::string, std::string> trading_phases;
    // Instruments whose subscription the broker refused and that had no broker tick since.
    std::set<std::string> unsubscribed_instruments;
    // Instruments whose stop's real order was refused for the trading phase, and stops whose
    // order the API's flow control refused: held from firing, whatever the phase filter says.
    SendRefusalHolds refusal_holds;
    bool triggering_enabled = false;
    // The status text armed orders were given at the latest suspension; "" while none shows.
    std::string suspension_text;
    bool trading_phase_filter_enabled = false;
    std::chrono::milliseconds market_data_stale_after{5000};
    std::string persistence_path;
    SnapshotOwner persistence_owner;
    bool loaded = false;
    // The latest save of persistence_path failed; written under engine_mutex, read without it.
    mutable std::atomic<bool> save_failed{false};
    durable_storage::DurableWriter writer;
    Environment environment;

    // Positions in `orders` per instrument, rebuilt on the next tick after orders were added,
    // erased or replaced; statuses are read from the orders themselves.
    std::unordered_map<std::string, std::vector<std::size_t>> instrument_index;
    bool instrument_index_stale = true;
};

bool operator==(const ConditionalOrderEngine::Order& a, const ConditionalOrderEngine::Order& b);
inline bool operator!=(const ConditionalOrderEngine::Order& a,
                       const ConditionalOrderEngine::Order& b) {
    return !(a == b);
}
