#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

// Order, cancel and trade counts per trading account and instrument for the current trading day,
// and the six indicators derived from them. Memory only: nothing is loaded or saved.
//
// Entry points: setAccountId / setTradingDay (session), onOrderInsert / onOrderCancel / onTrade
// (broker returns), getInstrumentStat / getIndicatorValue / getAllStats (queries).
//
// Invariants:
// - each event is counted once per (account, instrument) and id, however often it is offered;
//   every counter equals the size of its id set, and both are cleared together;
// - events offered while no account is set, or without an id, are dropped (not counted later);
// - changing the account clears nothing; queries by instrument read the current account;
// - a change to a different non-empty trading day (and reset) clears all counts and id sets.
//
// One mutex, held for the whole of every operation (queries included); the logger's lock is
// taken inside it. No callbacks.
class InfoRateEngine {
  public:
    struct StatKey {
        std::string account_id;
        std::string instrument_id;

        bool operator<(const StatKey& other) const;
        bool operator==(const StatKey& other) const;
        // "<account_id>/<instrument_id>", the form the log lines use.
        std::string toString() const;
    };

    struct InstrumentStat {
        std::uint64_t order_count = 0;
        std::uint64_t cancel_count = 0;
        std::uint64_t trade_count = 0;
    };

    enum class IndicatorType : int {
        ORDER_COUNT = 0,
        CANCEL_COUNT = 1,
        TRADE_COUNT = 2,
        INFO_COUNT = 3,          // inserts plus cancels
        OTR = 4,                 // order-to-trade ratio
        CANCEL_ORDER_RATIO = 5,  // cancels per insert
    };

    InfoRateEngine() = default;
    ~InfoRateEngine();
    InfoRateEngine(const InfoRateEngine&) = delete;
    InfoRateEngine& operator=(const InfoRateEngine&) = delete;

    void setAccountId(const std::string& account_id);
    void setTradingDay(const std::string& trading_day);

    void onOrderInsert(const std::string& instrument_id, const std::string& order_sys_id);
    void onOrderCancel(const std::string& instrument_id, const std::string& order_sys_id);
    void onTrade(const std::string& instrument_id, const std::string& trade_id);

    // Counters of (current account, instrument); zeros when absent (no entry is created).
    InstrumentStat getInstrumentStat(const std::string& instrument_id) const;
    // 0 when the key is absent or the type is out of range.
    double getIndicatorValue(const std::string& instrument_id, IndicatorType type) const;
    // Every account's counters, in key order.
    std::map<StatKey, InstrumentStat> getAllStats() const;
    // Clears all counts and id sets; account and trading day stay.
    void reset();
    std::string getTradingDay() const;

    // The indicator formulas, shared with the threshold checker. 0 for a type out of range.
    static double indicatorValue(const InstrumentStat& stat, IndicatorType type);
    // "unknown" for a value out of range.
    static std::string indicatorTypeToString(IndicatorType type);
    // Exactly the six texts, case-sensitive, untrimmed; `out` is untouched on false.
    static bool parseIndicatorType(const std::string& text, IndicatorType& out);

  private:
    using IdSets = std::map<StatKey, std::set<std::string>>;
    struct EventKind;

    void count(const EventKind& kind, const std::string& instrument_id, const std::string& id);
    InstrumentStat& getOrCreateStat(const StatKey& key);
    void clearLocked();

    // Guards every member below.
    mutable std::mutex mutex_;
    std::string account_id_;
    std::string trading_day_;
    std::map<StatKey, InstrumentStat> stats_;
    IdSets counted_inserts_;
    IdSets counted_cancels_;
    IdSets counted_trades_;
};
