// The snapshot file: one JSON array of every order, rewritten whole through the crash-safe
// writer after each change, read once when the engine is pointed at a file.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

#include "conditional_orders/ConditionalOrderJson.h"
#include <stdexcept>

#include "conditional_order_internal.h"
#include "conditional_orders/ConditionalOrderEngine.h"
#include "infra/logger.h"

using namespace conditional_orders_detail;
using Order = ConditionalOrderEngine::Order;
using nlohmann::json;

namespace {

// Any failure to read one key gives its fallback: a hand-edited file never fails on a field.
template <typename T>
T jsonValue(const json& object, const char* key, T fallback);

// The type is tested before get, which would throw on a mismatch. A number under a text key is not
// converted: it gives the fallback.
template <>
std::string jsonValue<std::string>(const json& object, const char* key, std::string fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

// Whole numbers are accepted too: 3500 reads as 3500.0.
template <>
double jsonValue<double>(const json& object, const char* key, double fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return fallback;
    const double value = it->get<double>();
    return std::isfinite(value) ? value : fallback;
}

// Numbers outside the 32-bit range or not finite read as the fallback, never through a cast
// whose result is undefined.
template <>
std::int32_t jsonValue<std::int32_t>(const json& object, const char* key, std::int32_t fallback) {
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    // A boolean counts as a number here, true as 1 and false as 0.
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    // Tested before the signed case, because the library's is_number_integer is also true for
    // unsigned values, and one above the signed 64-bit range would come out wrong there.
    // 4294967296 is over 2147483647 and gives the fallback.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(kMax) ? static_cast<std::int32_t>(value)
                                                         : fallback;
    }
    if (it->is_number_integer()) {
        const auto value = it->get<std::int64_t>();
        return value >= kMin && value <= kMax ? static_cast<std::int32_t>(value) : fallback;
    }
    if (it->is_number_float()) {
        // The fraction is cut before the range test: 2.9 reads as 2, -2.9 as -2, and 3e9 gives the
        // fallback.
        const double value = std::trunc(it->get<double>());
        return std::isfinite(value) && value >= kMin && value <= kMax
                   ? static_cast<std::int32_t>(value)
                   : fallback;
    }
    return fallback;
}

template <>
bool jsonValue<bool>(const json& object, const char* key, bool fallback) {
    // Nothing but a JSON boolean counts: 1 or "true" gives the fallback.
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return fallback;
    return it->get<bool>();
}

// An exchange id is kept byte for byte, so the order it names still matches after a restart.
// One that is not UTF-8 is also written whole, as hex digits under this key, and read back
// from there.
constexpr const char* kSysIdHexKey = "order_sys_id_hex";

// Lets the serialiser decide: a strict dump throws type_error on bytes that are not UTF-8. The
// answer thus agrees with what snapshotText will be able to write unchanged.
bool isUtf8(const std::string& text) {
    try {
        (void)json(text).dump();
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

std::string toHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: as a signed char, a byte such as 0xb5 would be negative and so
    // would its index into the digits. Here it gives "b5".
    for (const unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0x0f];
    }
    return out;
}

// The bytes of an even run of hex digits; "" for anything else.
std::string fromHex(const std::string& hex) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return std::string();
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        // One bad digit rejects the whole text, since part of an id would name another order or
        // none. For "b5" the digits 11 and 5 give 11 * 16 + 5 = 181.
        if (high < 0 || low < 0) return std::string();
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

}  // namespace

// Strings are copied in as they are, so the result may hold bytes that are not UTF-8 and a strict
// dump of it can throw. The keys must match those orderFromJson reads: a field written here but
// not read there is lost at a restart.
json conditionalOrderToJson(const Order& o) {
    json j = json::object();
    j["conditional_order_id"] = o.conditional_order_id;
    j["client_conditional_order_id"] = o.client_conditional_order_id;
    j["account_id"] = o.account_id;
    j["site_id"] = o.site_id;
    j["instrument_id"] = o.instrument_id;
    j["exchange_id"] = o.exchange_id;
    j["side"] = o.side;
    j["trigger_price"] = o.trigger_price;
    j["limit_price"] = o.limit_price;
    j["volume"] = o.volume;
    j["offset"] = o.offset;
    j["hedge_flag"] = o.hedge_flag;
    j["time_in_force"] = o.time_in_force;
    j["price_mode"] = o.price_mode;
    j["enabled"] = o.enabled;
    j["status"] = o.status;
    j["status_msg"] = o.status_msg;
    j["error_code"] = o.error_code;
    j["error_msg"] = o.error_msg;
    j["created_at"] = o.created_at;
    j["updated_at"] = o.updated_at;
    j["triggered_price"] = o.triggered_price;
    j["execution_price"] = o.execution_price;
    j["triggered_at"] = o.triggered_at;
    j["client_order_id"] = o.client_order_id;
    j["order_sys_id"] = o.order_sys_id;
    j["volume_traded"] = o.volume_traded;
    j["recovery_recheck"] = o.recovery_recheck;
    return j;
}

namespace {

// Checks types, not meaning: a missing or mistyped key gives its default, and an unknown status
// text is kept. Validation of prices and volume comes when setEnabled starts the order.
Order orderFromJson(const json& j) {
    Order o;
    o.conditional_order_id = jsonValue<std::string>(j, "conditional_order_id", "");
    o.client_conditional_order_id = jsonValue<std::string>(j, "client_conditional_order_id", "");
    o.account_id = jsonValue<std::string>(j, "account_id", "");
    o.site_id = jsonValue<std::string>(j, "site_id", "");
    o.instrument_id = jsonValue<std::string>(j, "instrument_id", "");
    o.exchange_id = jsonValue<std::string>(j, "exchange_id", "");
    o.side = jsonValue<std::string>(j, "side", "");
    o.trigger_price = jsonValue<double>(j, "trigger_price", 0.0);
    // Falls back to the trigger price, so it must be read after it: a file with trigger_price 3500
    // and no limit_price gives a limit of 3500.
    o.limit_price = jsonValue<double>(j, "limit_price", o.trigger_price);
    o.volume = jsonValue<std::int32_t>(j, "volume", 0);
    o.offset = jsonValue<std::string>(j, "offset", "OPEN");
    o.hedge_flag = jsonValue<std::string>(j, "hedge_flag", "SPECULATION");
    o.time_in_force = jsonValue<std::string>(j, "time_in_force", "GFD");
    o.price_mode = jsonValue<std::string>(j, "price_mode", "");
    // A waiting order without this key reads as enabled. On the engine's own load,
    // applyRestartRule then stops it.
    o.enabled = jsonValue<bool>(j, "enabled", true);
    o.status = jsonValue<std::string>(j, "status", kWaiting);
    o.status_msg = jsonValue<std::string>(j, "status_msg", "");
    o.error_code = jsonValue<std::string>(j, "error_code", "");
    o.error_msg = jsonValue<std::string>(j, "error_msg", "");
    o.created_at = jsonValue<std::string>(j, "created_at", "");
    o.updated_at = jsonValue<std::string>(j, "updated_at", "");
    o.triggered_price = jsonValue<double>(j, "triggered_price", 0.0);
    o.execution_price = jsonValue<double>(j, "execution_price", 0.0);
    o.triggered_at = jsonValue<std::string>(j, "triggered_at", "");
    o.client_order_id = jsonValue<std::string>(j, "client_order_id", "");
    o.order_sys_id = jsonValue<std::string>(j, "order_sys_id", "");
    // The hex form wins when it is there and readable, because the plain key then holds
    // replacement characters in place of the original bytes.
    const std::string sysIdBytes = fromHex(jsonValue<std::string>(j, kSysIdHexKey, ""));
    if (!sysIdBytes.empty()) o.order_sys_id = sysIdBytes;
    o.volume_traded = jsonValue<std::int32_t>(j, "volume_traded", 0);
    o.recovery_recheck = jsonValue<bool>(j, "recovery_recheck", false);
    return o;
}

// The file is UTF-8 text: a byte of a broker id that is not UTF-8 is written as U+FFFD.
// Throws only what the serialiser throws for lack of memory.
std::string snapshotText(const std::vector<Order>& orders) {
    json root = json::array();
    for (const Order& o : orders) {
        json element = conditionalOrderToJson(o);
        // Extra to the plain key, which is still written for readers of the file. An id that is
        // valid UTF-8 needs no hex key.
        if (!isUtf8(o.order_sys_id)) element[kSysIdHexKey] = toHex(o.order_sys_id);
        root.push_back(std::move(element));
    }
    // With the strict handler one bad byte in any text field would throw and keep the whole list
    // from being saved.
    return root.dump(2, ' ', false, json::error_handler_t::replace);
}

// The text is complete before the writer is called, so a failure to build it leaves the file on
// disk as it was. That failure gives a fixed error text; one from the writer gives the writer's
// own message.
bool writeSnapshot(const durable_storage::DurableWriter& writer, const std::string& path,
                   const std::vector<Order>& orders, std::string* error) {
    std::string text;
    try {
        text = snapshotText(orders);
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Conditional order file not written: ") + e.what());
        setError(error, kErrSnapshotNotWritten);
        return false;
    }
    const durable_storage::Result result = writer.replaceSnapshot(path, text);
    if (result.code != 0) {
        setError(error, result.message);
        return false;
    }
    return true;
}

// Only a missing file reads as no file; any other failure is reported, because taking an
// unreadable file for an empty one would overwrite its orders at the next save.
bool readSnapshotText(const std::string& path, std::string* text, bool* missing,
                      std::string* error) {
    *missing = false;
    // O_CLOEXEC keeps the descriptor from passing to a program the process may start meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            *missing = true;
            return true;
        }
        setError(error, durable_storage::detail::systemError("open conditional order file " + path));
        return false;
    }
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            text->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // The message is built before close, which may overwrite errno. An interrupted read
            // does not come here: it is tried again.
            setError(error,
                     durable_storage::detail::systemError("read conditional order file " + path));
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

// The JSON library refuses a number too large for a double, which would fail the whole file for
// one value another tool wrote. Such numbers become null (the key's default); strings are skipped.
std::string withOverflowingNumbersAsNull(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            // Strings are copied whole, quotes included, so digits inside an id are not taken for
            // numbers. A backslash skips the character after it, so an escaped quote does not end
            // the string.
            const std::size_t start = i++;
            while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
            // Steps over the closing quote. In a text cut off inside a string, i may already be at
            // or past the end; the bound keeps it at the size, and the parser then reports the
            // broken text.
            i = std::min(i + 1, text.size());
            out.append(text, start, i - start);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const std::size_t start = i;
            while (i < text.size() && std::strchr("+-.eE0123456789", text[i]) != nullptr) ++i;
            const std::string number = text.substr(start, i - start);
            // 1e999 turns to infinity and is written as null. A finite number is copied as its
            // original text, so nothing is rounded on the way.
            const double value = std::strtod(number.c_str(), nullptr);
            out += std::isfinite(value) ? number : std::string("null");
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// The first parse suffices unless a number overflows, which the library reports as error 406; then
// the text is cleaned and parsed again. Any other error goes to readOrders, which refuses the
// file.
json parseSnapshot(const std::string& text) {
    try {
        return json::parse(text);
    } catch (const json::out_of_range& e) {
        if (e.id != 406) throw;
    }
    return json::parse(withOverflowingNumbersAsNull(text));
}

// An empty owner field accepts any value: an owner with just a site set does not test the account.
// An order without a site does not match an owner that has one.
bool ownerHolds(const ConditionalOrderEngine::SnapshotOwner& owner, const Order& o) {
    return (owner.site_id.empty() || o.site_id == owner.site_id) &&
           (owner.account_id.empty() || o.account_id == owner.account_id);
}

// Every order with an id, in file order. A failure leaves `out` empty.
bool readOrders(const std::string& path, const ConditionalOrderEngine::SnapshotOwner& owner,
                std::vector<Order>* out, std::string* error) {
    out->clear();
    std::string text;
    bool missing = false;
    if (!readSnapshotText(path, &text, &missing, error)) return false;
    // A missing file is a success with no orders, as at the first start.
    if (missing) return true;
    try {
        const json root = parseSnapshot(text);
        // Thrown so that a wrong root ends in the same handler as a parse error. Elements that are
        // not objects or have no id are passed over without failing the file.
        if (!root.is_array()) throw std::runtime_error("persistence root must be an array");
        for (const json& element : root) {
            if (!element.is_object()) continue;
            Order o = orderFromJson(element);
            if (o.conditional_order_id.empty()) continue;
            // Dropping another account's order would erase it at the next save; sending it would
            // trade on the wrong account. So the whole file is refused.
            if (!ownerHolds(owner, o)) {
                throw std::runtime_error("persistence file holds orders of another site or account");
            }
            out->push_back(std::move(o));
        }
    } catch (const std::exception& e) {
        // Drops the orders read before the failure, so the caller cannot mistake part of a file
        // for all of it.
        out->clear();
        setError(error, e.what());
        return false;
    }
    return true;
}

// Nothing loaded may trigger on its own: a triggering order needs a person's decision, an armed
// one comes back stopped. True when the order changed.
bool applyRestartRule(Order& o, const std::string& now) {
    if (o.status == kTriggering) {
        o.status = kRecoveryRequired;
        o.status_msg = "网关恢复时发现触发中的条件单，需要人工确认";
        o.updated_at = now;
        return true;
    }
    // An order already stopped falls through with its text and time unchanged, so a file holding
    // nothing armed or triggering is not rewritten on load.
    if (o.status == kWaiting && o.enabled) {
        o.enabled = false;
        o.status_msg = kMsgStoppedStartByHand;
        o.updated_at = now;
        return true;
    }
    return false;
}

}  // namespace

// Writes the whole list; the shown callers hold engine_mutex. No path counts as success, for an
// engine that works in memory. save_failed tells how the latest attempt ended, so a good write
// clears an earlier failure.
bool ConditionalOrderEngine::persistLocked(std::string* error) const {
    if (persistence_path.empty()) return true;
    std::string failure;
    const bool written = writeSnapshot(writer, persistence_path, orders, &failure);
    save_failed.store(!written);
    // Called with engine_mutex held: an observer must not call an engine method that takes it. It
    // hears of failed writes as well as good ones.
    if (file_observer) {
        file_observer(written ? FileEvent::Written : FileEvent::WriteFailed, persistence_path,
                      failure);
    }
    if (!written) setError(error, failure);
    return written;
}

// Reads the file the first time it is needed and answers at once afterwards. While the file cannot
// be read the list stays empty and the operations that load first are refused.
bool ConditionalOrderEngine::loadLocked(std::string* error) {
    if (loaded) return true;
    loaded = true;
    if (persistence_path.empty()) return true;
    std::vector<Order> read;
    std::string failure;
    if (!readOrders(persistence_path, persistence_owner, &read, &failure)) {
        orders.clear();
        markOrdersMoved();
        // Taken back so that the next call tries the file again. Left true, the empty list would
        // count as loaded and the next save would overwrite the unreadable file.
        loaded = false;
        if (file_observer) file_observer(FileEvent::ReadFailed, persistence_path, failure);
        setError(error, failure);
        return false;
    }
    if (file_observer) file_observer(FileEvent::Read, persistence_path, "");
    const std::string now = nowText();
    bool rewritten = false;
    // applyRestartRule stands on the left because || skips its right side once the left is true;
    // the other way round, orders after the first changed one would stay armed.
    for (Order& o : read) rewritten = applyRestartRule(o, now) || rewritten;
    orders = std::move(read);
    markOrdersMoved();
    if (rewritten) {
        std::string save_error;
        // Not a failure to load: the rule already holds in memory, and the next read of the file
        // would apply it again.
        if (!persistLocked(&save_error)) {
            LOG_ERROR("Conditional order recovery persistence failed: " + save_error);
        }
    }
    return true;
}

// Points the engine at a file and its owner and loads it at once. The old list is dropped from
// memory first, so orders of the former file cannot be saved into the new one.
void ConditionalOrderEngine::setPersistencePath(std::string path, SnapshotOwner owner) {
    std::lock_guard<std::mutex> lock(engine_mutex);
    // Loading the same file again would send live orders through the restart rule and stop the
    // armed ones. After a failed load loaded is false, so the same path is tried again.
    if (loaded && path == persistence_path && owner.site_id == persistence_owner.site_id &&
        owner.account_id == persistence_owner.account_id) {
        return;
    }
    persistence_path = std::move(path);
    persistence_owner = std::move(owner);
    loaded = false;
    save_failed.store(false);
    orders.clear();
    markOrdersMoved();
    std::string error;
    // A failed load is logged and not returned. loaded stays false, so the next operation that
    // loads reads the file again and reports the error to its caller.
    if (!loadLocked(&error) && !error.empty()) {
        LOG_WARN("Conditional order persistence load skipped: " + error);
    }
}

// Reads a file without touching the engine's own orders, and without the restart rule: armed and
// triggering orders come back as the file has them. A null out merely checks that the file can be
// read, and a failure leaves out empty.
bool ConditionalOrderEngine::loadSnapshotFile(const std::string& path, std::vector<Order>* out,
                                              std::string* error, const SnapshotOwner& owner) {
    if (out != nullptr) out->clear();
    if (path.empty()) {
        setError(error, kErrEmptySnapshotPath);
        return false;
    }
    std::vector<Order> read;
    if (!readOrders(path, owner, &read, error)) return false;
    if (out != nullptr) *out = std::move(read);
    return true;
}

bool ConditionalOrderEngine::saveSnapshotFile(const std::string& path,
                                              const std::vector<Order>& snapshot,
                                              std::string* error, StageHook stage_hook) {
    if (path.empty()) {
        setError(error, kErrEmptySnapshotPath);
        return false;
    }
    // A writer of its own carries the caller's hook. The save bypasses persistLocked, so
    // save_failed and file_observer do not hear of it.
    const durable_storage::DurableWriter file_writer(std::move(stage_hook));
    return writeSnapshot(file_writer, path, snapshot, error);
}
