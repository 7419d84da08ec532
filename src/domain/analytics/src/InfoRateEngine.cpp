/*
 * Turns order, cancel and trade returns into per-key counters and computes the indicators from
 * them on demand. The three event handlers differ only in a static descriptor, and one shared
 * routine does the checking, deduplication and counting. An id enters its set before the counter
 * moves, which keeps set size and counter equal. An account has to be set before events arrive,
 * since it forms half of the key they are stored under. Indicators are not stored; they are worked
 * out from the counters at each query.
 */
#include "analytics/InfoRateEngine.h"

#include <algorithm>
#include <tuple>

#include "infra/logger.h"

// Orders by account first, so one account's instruments sit next to each other in every map keyed
// by this type.
bool InfoRateEngine::StatKey::operator<(const StatKey& other) const {
    return std::tie(account_id, instrument_id) < std::tie(other.account_id, other.instrument_id);
}

bool InfoRateEngine::StatKey::operator==(const StatKey& other) const {
    return account_id == other.account_id && instrument_id == other.instrument_id;
}

// For display only, since two different keys can give the same text: account "a/b" with "c" and
// account "a" with "b/c" both read "a/b/c".
std::string InfoRateEngine::StatKey::toString() const { return account_id + "/" + instrument_id; }

// What differs between the three kinds of counted event: their id set, counter and log texts.
struct InfoRateEngine::EventKind {
    // Pointers to members let one routine reach the right id set and counter for each kind. The
    // two must belong to the same kind, or a counter would drift from its set.
    IdSets InfoRateEngine::*ids;
    std::uint64_t InstrumentStat::*counter;
    const char* no_account;
    const char* no_id;
    const char* duplicate_head;  // followed by id, " already counted for ", key, duplicate_tail
    const char* duplicate_tail;
    const char* tracked_head;  // followed by key, id_label, id, counter_label, n
    const char* id_label;
    const char* counter_label;
};

namespace {

// The parser tries only the values listed here, so a new indicator missing from this table would
// have a name but could not be parsed back.
const InfoRateEngine::IndicatorType kIndicatorTypes[] = {
    InfoRateEngine::IndicatorType::ORDER_COUNT, InfoRateEngine::IndicatorType::CANCEL_COUNT,
    InfoRateEngine::IndicatorType::TRADE_COUNT, InfoRateEngine::IndicatorType::INFO_COUNT,
    InfoRateEngine::IndicatorType::OTR,         InfoRateEngine::IndicatorType::CANCEL_ORDER_RATIO,
};

}  // namespace

InfoRateEngine::~InfoRateEngine() {
    LOG_INFO("InfoRateEngine: Destructor called (in-memory mode, no file saving)");
}

// Later events and queries use the new account at once. The former account's counts stay under
// their own keys and continue if it is set again.
void InfoRateEngine::setAccountId(const std::string& account_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    account_id_ = account_id;
    LOG_INFO("InfoRateEngine: account_id set to " + account_id);
}

void InfoRateEngine::setTradingDay(const std::string& trading_day) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first day set clears nothing, so events counted before it are kept. Setting the same day
    // again, for example after a reconnect, also keeps the counts.
    if (!trading_day_.empty() && trading_day_ != trading_day) {
        LOG_INFO("InfoRateEngine: Trading day changed from " + trading_day_ + " to " + trading_day +
                 ", resetting statistics");
        clearLocked();
    }
    trading_day_ = trading_day;
    LOG_INFO("InfoRateEngine: trading_day set to " + trading_day);
}

void InfoRateEngine::onOrderInsert(const std::string& instrument_id,
                                   const std::string& order_sys_id) {
    static const EventKind kInsert{
        &InfoRateEngine::counted_inserts_,
        &InstrumentStat::order_count,
        "InfoRateEngine: account_id not set, cannot track order insert",
        "InfoRateEngine: order_sys_id is empty, cannot track order insert",
        "InfoRateEngine: Order ",
        ", skipping duplicate",
        "InfoRateEngine: Order insert tracked for ",
        ", order_sys_id=",
        ", order_count=",
    };
    count(kInsert, instrument_id, order_sys_id);
}

// Cancels have their own id set, so one order id can count once as an insert and once as a cancel.
// No earlier insert is required.
void InfoRateEngine::onOrderCancel(const std::string& instrument_id,
                                   const std::string& order_sys_id) {
    static const EventKind kCancel{
        &InfoRateEngine::counted_cancels_,
        &InstrumentStat::cancel_count,
        "InfoRateEngine: account_id not set, cannot track order cancel",
        "InfoRateEngine: order_sys_id is empty, cannot track order cancel",
        "InfoRateEngine: Cancel ",
        ", skipping",
        "InfoRateEngine: Order cancel tracked for ",
        ", order_sys_id=",
        ", cancel_count=",
    };
    count(kCancel, instrument_id, order_sys_id);
}

void InfoRateEngine::onTrade(const std::string& instrument_id, const std::string& trade_id) {
    static const EventKind kTrade{
        &InfoRateEngine::counted_trades_,
        &InstrumentStat::trade_count,
        "InfoRateEngine: account_id not set, cannot track trade",
        "InfoRateEngine: trade_id is empty, cannot track trade",
        "InfoRateEngine: Trade ",
        ", skipping",
        "InfoRateEngine: Trade tracked for ",
        ", trade_id=",
        ", trade_count=",
    };
    count(kTrade, instrument_id, trade_id);
}

// Shared path of the three handlers. The checks come before any map access, so a dropped event
// leaves no empty entry behind.
void InfoRateEngine::count(const EventKind& kind, const std::string& instrument_id,
                           const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (account_id_.empty()) {
        LOG_WARN(kind.no_account);
        return;
    }
    if (id.empty()) {
        LOG_WARN(kind.no_id);
        return;
    }
    StatKey key{account_id_, instrument_id};
    // The insert result is both test and record: false means the id was already there. The first
    // "A1" gives counter 1; a second "A1" returns here, leaving it at 1.
    if (!(this->*kind.ids)[key].insert(id).second) {
        LOG_DEBUG(kind.duplicate_head + id + " already counted for " + key.toString() +
                  kind.duplicate_tail);
        return;
    }
    std::uint64_t& counter = getOrCreateStat(key).*kind.counter;
    ++counter;
    LOG_DEBUG(kind.tracked_head + key.toString() + kind.id_label + id + kind.counter_label +
              std::to_string(counter));
}

// The caller must hold the mutex. The reference survives later insertions, as std::map does not
// move its elements, but not a clear.
InfoRateEngine::InstrumentStat& InfoRateEngine::getOrCreateStat(const StatKey& key) {
    auto it = stats_.find(key);
    if (it != stats_.end()) return it->second;
    LOG_DEBUG("InfoRateEngine: Created new stat record for " + key.toString());
    return stats_.emplace(key, InstrumentStat{}).first->second;
}

InfoRateEngine::InstrumentStat InfoRateEngine::getInstrumentStat(
    const std::string& instrument_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = stats_.find(StatKey{account_id_, instrument_id});
    return it == stats_.end() ? InstrumentStat{} : it->second;
}

// Both operands of a ratio are read under one lock, so an event arriving meanwhile cannot split
// them.
double InfoRateEngine::getIndicatorValue(const std::string& instrument_id,
                                         IndicatorType type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = stats_.find(StatKey{account_id_, instrument_id});
    return it == stats_.end() ? 0.0 : indicatorValue(it->second, type);
}

std::map<InfoRateEngine::StatKey, InfoRateEngine::InstrumentStat> InfoRateEngine::getAllStats()
    const {
    // The copy is made under the lock, so the caller can iterate over it while events keep
    // arriving.
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

void InfoRateEngine::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    LOG_INFO("InfoRateEngine: Resetting all statistics and deduplication sets");
    clearLocked();
}

std::string InfoRateEngine::getTradingDay() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trading_day_;
}

// Takes no lock because its callers already hold the non-recursive mutex. Counters and id sets
// must go together: a leftover id would make the new day's event with that id look like a
// duplicate.
void InfoRateEngine::clearLocked() {
    stats_.clear();
    counted_inserts_.clear();
    counted_cancels_.clear();
    counted_trades_.clear();
}

// Reads only its arguments and takes no lock, so it can be called with the mutex held or on
// made-up counts.
double InfoRateEngine::indicatorValue(const InstrumentStat& stat, IndicatorType type) {
    const std::uint64_t infos = stat.order_count + stat.cancel_count;
    switch (type) {
        case IndicatorType::ORDER_COUNT:
            return static_cast<double>(stat.order_count);
        case IndicatorType::CANCEL_COUNT:
            return static_cast<double>(stat.cancel_count);
        case IndicatorType::TRADE_COUNT:
            return static_cast<double>(stat.trade_count);
        case IndicatorType::INFO_COUNT:
            return static_cast<double>(infos);
        case IndicatorType::OTR:
            // Without trades the division is impossible, so any insert or cancel gives a fixed 1.0
            // and no activity gives 0.
            if (stat.trade_count == 0) return infos > 0 ? 1.0 : 0.0;
            // Six inserts, three cancels and three trades give 9 / 3 - 1 = 2. One insert with four
            // trades gives 0.25 - 1, which is raised to 0.
            return std::max(
                static_cast<double>(infos) / static_cast<double>(stat.trade_count) - 1.0, 0.0);
        case IndicatorType::CANCEL_ORDER_RATIO:
            // Guards the division when only cancels were counted. The ratio may exceed 1, as
            // cancels are counted independently: three cancels on two inserts give 1.5.
            if (stat.order_count == 0) return 0.0;
            return static_cast<double>(stat.cancel_count) / static_cast<double>(stat.order_count);
    }
    return 0.0;
}

// The parser compares against these texts, so changing one also changes the input it accepts.
std::string InfoRateEngine::indicatorTypeToString(IndicatorType type) {
    switch (type) {
        case IndicatorType::ORDER_COUNT:
            return "order_count";
        case IndicatorType::CANCEL_COUNT:
            return "cancel_count";
        case IndicatorType::TRADE_COUNT:
            return "trade_count";
        case IndicatorType::INFO_COUNT:
            return "info_count";
        case IndicatorType::OTR:
            return "otr";
        case IndicatorType::CANCEL_ORDER_RATIO:
            return "cancel_order_ratio";
    }
    return "unknown";
}

bool InfoRateEngine::parseIndicatorType(const std::string& text, IndicatorType& out) {
    for (IndicatorType type : kIndicatorTypes) {
        if (indicatorTypeToString(type) == text) {
            out = type;
            return true;
        }
    }
    return false;
}
