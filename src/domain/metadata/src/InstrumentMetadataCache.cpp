/*
 * Saves instrument metadata as one JSON document per broker and site, and reads it back through
 * the same row check. A save filters the items, builds the whole text in memory and hands it to
 * the durable writer in one call. A load checks the root first, then each row, and fills a local
 * File that reaches the caller only at the end. The public load and save wrap loadFrom and saveTo
 * to turn exceptions into an error text. Age and trading status are not judged by load, so a
 * caller has to ask cacheIsUsable as well.
 */
#include "metadata/InstrumentMetadataCache.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "infra/durable_writer.h"
#include "infra/logger.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace instrument_metadata_cache {
namespace {

constexpr char kCombinationProductClass = '3';

// Wall clock rather than a steady clock, because the stamps are compared in later runs of the
// program.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void setError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

// A variable set to an empty text counts as unset, so cacheRoot moves on to its next choice
// instead of building a path from nothing.
bool nonEmptyEnv(const char* name, std::string& value) {
    const char* env = std::getenv(name);
    if (env == nullptr || *env == '\0') return false;
    value = env;
    return true;
}

// The environment is read again at each call, so a load and a save agree on the file only while
// these variables, or the working directory in the last case, stay the same.
fs::path cacheRoot() {
    std::string value;
    if (nonEmptyEnv("TESK_INSTRUMENT_METADATA_CACHE_DIR", value)) return fs::path(value);
    if (nonEmptyEnv("HOME", value)) {
        return fs::path(value) / "Library" / "Application Support" / "brisel-quarn" /
               "instrument-cache";
    }
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) cwd = ".";
    return cwd / "brisel-quarn" / "instrument-cache";
}

// Leaves `out` untouched when the key is absent or not a string. Callers check the result for
// required fields and ignore it for optional ones, which then keep their defaults.
bool readString(const json& object, const char* key, std::string& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Accepts a code as text or as an integer: "3" and 51 both give '3'. An empty text, null, a
// missing key or another type gives 0, which itemIsCacheable refuses for the product class but not
// for the options type.
char readChar(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return 0;
    if (it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        return text.empty() ? 0 : text[0];
    }
    if (it->is_number_integer()) {
        return static_cast<char>(static_cast<unsigned char>(it->get<std::int64_t>() & 0xFF));
    }
    return 0;
}

// The integer under `key` as 32 bits; false when absent or not an integer.
bool readInt32(const json& object, const char* key, std::int32_t& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return false;
    out = static_cast<std::int32_t>(it->get<std::int64_t>());
    return true;
}

// Integers pass too, so a tick written as 1 loads as 1.0.
bool readNumber(const json& object, const char* key, double& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return false;
    out = it->get<double>();
    return true;
}

// Required fields come first because itemIsCacheable reads only those; a false return makes
// loadFrom reject the whole file. The fields after that check are optional, and a bad value there
// leaves the default in place.
bool readItem(const json& row, Item& item) {
    if (!row.is_object()) return false;
    if (!readString(row, "instrument_id", item.instrument_id) ||
        !readString(row, "exchange_id", item.exchange_id) ||
        !readString(row, "product_id", item.product_id)) {
        return false;
    }
    readString(row, "instrument_name", item.instrument_name);
    item.product_class = readChar(row, "product_class");
    item.options_type = readChar(row, "options_type");
    if (!readInt32(row, "volume_multiple", item.volume_multiple)) return false;
    if (!readNumber(row, "price_tick", item.price_tick)) return false;
    if (!itemIsCacheable(item)) return false;

    readString(row, "expire_date", item.expire_date);
    readString(row, "underlying_instrument_id", item.underlying_instrument_id);
    readNumber(row, "strike_price", item.strike_price);
    auto trading = row.find("is_trading");
    // A null or non-boolean value leaves the status absent, and one such item is enough for
    // cacheIsUsable to refuse the file.
    if (trading != row.end() && trading->is_boolean()) item.is_trading = trading->get<bool>();
    readInt32(row, "max_limit_order_volume", item.max_limit_order_volume);
    return true;
}

// Code 0 is written as an empty text, which readChar turns back into 0.
std::string charText(char code) { return code == 0 ? std::string() : std::string(1, code); }

// The keys must match those in readItem: a renamed required key makes every saved file fail to
// load, while a renamed optional one silently loses its value.
json rowFor(const Item& item) {
    json row = json::object();
    row["instrument_id"] = item.instrument_id;
    row["instrument_name"] = item.instrument_name;
    row["exchange_id"] = item.exchange_id;
    row["product_id"] = item.product_id;
    row["product_class"] = charText(item.product_class);
    row["options_type"] = charText(item.options_type);
    row["volume_multiple"] = item.volume_multiple;
    row["price_tick"] = item.price_tick;
    row["expire_date"] = item.expire_date;
    row["underlying_instrument_id"] = item.underlying_instrument_id;
    // JSON has no NaN or infinity, so the library writes null for them; readNumber refuses null
    // and the reloaded item has 0.0.
    row["strike_price"] = item.strike_price;
    // An unknown status stays unknown: writing false would make the reloaded file look usable.
    if (item.is_trading.has_value()) row["is_trading"] = *item.is_trading;
    row["max_limit_order_volume"] = item.max_limit_order_volume;
    return row;
}

// The root's identity and shape; an empty text when the file is acceptable.
std::string rootProblem(const json& doc, const std::string& site_id, const std::string& broker_id) {
    if (!doc.is_object()) return "cache root is not an object";
    auto version = doc.find("version");
    if (version == doc.end() || !version->is_number_integer() ||
        version->get<std::int64_t>() != 1) {
        return "unsupported cache version";
    }
    std::string site;
    std::string broker;
    // Compares the raw ids because different pairs can share one file name: broker "1_2" with site
    // "3" and broker "1" with site "2_3" both give 1_2_3.json. Without this check one pair would
    // load the other's instruments.
    if (!readString(doc, "site_id", site) || !readString(doc, "broker_id", broker) ||
        site != site_id || broker != broker_id) {
        return "cache identity mismatch";
    }
    auto instruments = doc.find("instruments");
    if (instruments == doc.end() || !instruments->is_array()) {
        return "cache instruments is not an array";
    }
    return std::string();
}

// A missing or non-integer stamp reads as 0. The file still loads, but a 0 in updated_at makes
// cacheIsUsable refuse it.
std::int64_t readMs(const json& doc, const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

bool loadFrom(const std::string& site_id, const std::string& broker_id, File* out,
              std::string* error) {
    std::ifstream in(cachePath(site_id, broker_id), std::ios::binary);
    if (!in.is_open()) {
        setError(error, "cache file not found");
        return false;
    }
    // Throws on malformed or cut-off text; load catches that and reports the parser's message.
    const json doc = json::parse(in);
    const std::string problem = rootProblem(doc, site_id, broker_id);
    if (!problem.empty()) {
        setError(error, problem);
        return false;
    }
    File file;
    file.version = 1;
    file.site_id = site_id;
    file.broker_id = broker_id;
    file.created_at = readMs(doc, "created_at");
    file.updated_at = readMs(doc, "updated_at");
    readString(doc, "trading_day", file.trading_day);
    for (const json& row : doc["instruments"]) {
        Item item;
        if (!readItem(row, item)) {
            setError(error, "cache contains an invalid instrument");
            return false;
        }
        file.instruments.push_back(std::move(item));
    }
    // An empty array is valid JSON but counts as a failure, so a successful load has at least one
    // item.
    if (file.instruments.empty()) {
        setError(error, "cache contains no valid instruments");
        return false;
    }
    *out = std::move(file);
    return true;
}

bool saveTo(const std::string& site_id, const std::string& broker_id, std::int64_t created_at_ms,
            const std::string& trading_day, const std::vector<Item>& items, std::string* error) {
    const std::string path = cachePath(site_id, broker_id);
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec) {
        setError(error, "failed to create cache directory: " + ec.message());
        return false;
    }
    // Read once, so a file saved without a creation time gets two equal stamps.
    const std::int64_t updated_at = nowMs();
    const std::int64_t created_at = created_at_ms > 0 ? created_at_ms : updated_at;

    json rows = json::array();
    for (const Item& item : items) {
        if (itemIsCacheable(item)) rows.push_back(rowFor(item));
    }
    if (rows.size() != items.size()) {
        LOG_DEBUG("Instrument metadata cache save skipped uncacheable rows: skipped=" +
                  std::to_string(items.size() - rows.size()) +
                  ", kept=" + std::to_string(rows.size()));
    }
    // save() refuses an empty list, but a full list may still lose every row to the filter.
    // Stopping here keeps the old file from being replaced by one that loadFrom would reject.
    if (rows.empty()) {
        setError(error, "instruments is empty");
        return false;
    }
    json doc = json::object();
    doc["version"] = 1;
    doc["created_at"] = created_at;
    doc["updated_at"] = updated_at;
    doc["site_id"] = site_id;
    doc["broker_id"] = broker_id;
    doc["trading_day"] = trading_day;
    doc["instruments"] = std::move(rows);
    // dump throws when a text is not valid UTF-8. Nothing has been written at that point, so the
    // old file stays and save returns the message as its error.
    const std::string text = doc.dump(2) + "\n";

    // Synced before and after its rename: a crash never leaves a torn file under the name, and
    // a failed write leaves the old file and no temporary behind.
    const durable_storage::Result written = durable_storage::DurableWriter().replaceSnapshot(path, text);
    // Tested before ok() so that this outcome counts as a save: the new file is in place, and only
    // the folder sync is in doubt.
    if (written.outcome == static_cast<int>(durable_storage::Outcome::DurabilityUnknown)) {
        LOG_WARN("Instrument metadata cache saved " + path + " but its folder was not synced: " +
                 written.message);
        return true;
    }
    if (!written.ok()) {
        setError(error, "failed to write cache file: " + written.message);
        return false;
    }
    return true;
}

}  // namespace

// Applied when saving and again when loading, so the two must stay in step: a stricter rule here
// makes existing files with a now invalid row fail as a whole. The finite test is needed because
// an infinite tick would pass the comparison with zero.
bool itemIsCacheable(const Item& item) {
    if (item.instrument_id.empty() || item.exchange_id.empty() || item.product_id.empty()) {
        return false;
    }
    if (item.product_class == 0) return false;
    if (!std::isfinite(item.price_tick) || item.price_tick <= 0.0) return false;
    return item.volume_multiple > 0 ||
           (item.product_class == kCombinationProductClass && item.volume_multiple == 0);
}

bool cacheIsUsable(const File& file, std::int64_t now_ms) {
    if (file.instruments.empty() || file.updated_at < 1) return false;
    // The limit is 15 * 86400000 = 1296000000 ms, and an age of exactly that still passes. A
    // future stamp gives a negative age, which passes too.
    if (now_ms - file.updated_at > kMaxCacheAgeMs) return false;
    for (const Item& item : file.instruments) {
        if (!item.is_trading.has_value()) return false;
    }
    return true;
}

std::string safePathComponent(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Works on bytes, not characters: "a/b" becomes "a_b", and a three-byte UTF-8 character
    // becomes "___". With the slash replaced, an id cannot add a folder level to the path.
    for (unsigned char c : text) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                           (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_';
        out += plain ? static_cast<char>(c) : '_';
    }
    return out.empty() ? std::string("unknown") : out;
}

// The broker comes first in the name although the site is the first parameter: site "x/1" with
// broker "42" ends in v1/42_x_1.json.
std::string cachePath(const std::string& site_id, const std::string& broker_id) {
    return (cacheRoot() / "v1" /
            (safePathComponent(broker_id) + "_" + safePathComponent(site_id) + ".json"))
        .string();
}

// Normalising is purely textual, so symbolic links are not resolved and the file need not exist.
// If the working directory cannot be read, the result may still be relative.
std::string cacheAbsolutePath(const std::string& site_id, const std::string& broker_id) {
    std::error_code ec;
    fs::path absolute = fs::absolute(cachePath(site_id, broker_id), ec);
    if (ec) absolute = cachePath(site_id, broker_id);
    return absolute.lexically_normal().string();
}

bool load(const std::string& site_id, const std::string& broker_id, File* out, std::string* error) {
    if (out == nullptr) {
        setError(error, "output is null");
        return false;
    }
    try {
        return loadFrom(site_id, broker_id, out, error);
    } catch (const std::exception& e) {
        setError(error, e.what());
        return false;
    }
}

bool save(const std::string& site_id, const std::string& broker_id, std::int64_t created_at_ms,
          const std::string& trading_day, const std::vector<Item>& items, std::string* error) {
    // Checked here because safePathComponent would turn an empty id into "unknown", and all such
    // saves would land under that shared name.
    if (site_id.empty() || broker_id.empty()) {
        setError(error, "site_id or broker_id is empty");
        return false;
    }
    if (items.empty()) {
        setError(error, "instruments is empty");
        return false;
    }
    try {
        return saveTo(site_id, broker_id, created_at_ms, trading_day, items, error);
    } catch (const std::exception& e) {
        setError(error, e.what());
        return false;
    }
}

}  // namespace instrument_metadata_cache
