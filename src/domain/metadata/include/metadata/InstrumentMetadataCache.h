#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The on-disk metadata of the instruments of one site and broker, kept between runs: which rows
// are worth caching, where the file lives, how it is written and read, and whether a loaded
// file is recent and complete enough to use.
//
// File: <root>/v1/<safe(broker)>_<safe(site)>.json, root = $TESK_INSTRUMENT_METADATA_CACHE_DIR,
// else $HOME/Library/Application Support/brisel-quarn/instrument-cache, else the working
// directory's brisel-quarn/instrument-cache.
//
// Invariants:
// - a load is all or nothing: one invalid row rejects the file, and the output is untouched on
//   every failure;
// - a save never leaves a partly written file under the target: it writes a synced temporary
//   beside it, renames it into place and syncs the folder; a failed save keeps the old file;
// - a row without a trading status loads without one, which makes the file unusable.
//
// Free functions without state or locks; the caller runs saves of one site and broker one at a
// time (the last rename wins).
namespace instrument_metadata_cache {

struct Item {
    std::string instrument_id;
    std::string instrument_name;
    std::string exchange_id;
    std::string product_id;
    char product_class = 0;  // broker's code; 0 when missing
    char options_type = 0;   // broker's code; 0 for none
    std::int32_t volume_multiple = 0;
    double price_tick = 0.0;
    std::string expire_date;
    std::string underlying_instrument_id;
    double strike_price = 0.0;
    std::optional<bool> is_trading;  // absent when the source did not say
    std::int32_t max_limit_order_volume = 0;
};

struct File {
    std::int32_t version = 1;
    std::int64_t created_at = 0;  // ms since the Unix epoch
    std::int64_t updated_at = 0;  // ms since the Unix epoch of the last write
    std::string site_id;
    std::string broker_id;
    std::string trading_day;
    std::vector<Item> instruments;
};

// A file older than this (by updated_at) is not used.
constexpr std::int64_t kMaxCacheAgeMs = 15LL * 86400000LL;

// Ids, exchange and product present, a product class, a positive finite tick, and a positive
// volume multiple (or exactly 0 for combinations, product class '3').
bool itemIsCacheable(const Item& item);

// Not empty, written at least once, at most kMaxCacheAgeMs old at `now_ms` (a future time
// passes), and every item carries a trading status.
bool cacheIsUsable(const File& file, std::int64_t now_ms);

// ASCII letters, digits, '-', '.' and '_' pass; every other byte becomes '_'; "" -> "unknown".
std::string safePathComponent(const std::string& text);

std::string cachePath(const std::string& site_id, const std::string& broker_id);
// cachePath made absolute against the working directory and lexically normalised.
std::string cacheAbsolutePath(const std::string& site_id, const std::string& broker_id);

// False with `error` set (when given) and `out` untouched on any failure.
bool load(const std::string& site_id, const std::string& broker_id, File* out,
          std::string* error = nullptr);

// Writes the cacheable items (others dropped, logged at DEBUG). created_at_ms <= 0 means now.
bool save(const std::string& site_id, const std::string& broker_id, std::int64_t created_at_ms,
          const std::string& trading_day, const std::vector<Item>& items,
          std::string* error = nullptr);

}  // namespace instrument_metadata_cache
