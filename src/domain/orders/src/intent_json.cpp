/*
 * Converts a submission intent to a JSON object and back. Writing puts out each field under a
 * fixed key; reading demands the id and type, accepts other keys as absent, and refuses a key of
 * the wrong type. The intent registry wraps both for its log, adding and checking the record's own
 * keys there. Failures come back as false or an empty text, so callers need no exception handling
 * for malformed content.
 */
#include "intent_json.h"

#include <limits>

namespace close_freeze::detail {

using nlohmann::json;
using ports::trading::HedgeFlag;

const char* hedgeFlagText(HedgeFlag flag) {
    switch (flag) {
        case HedgeFlag::SPECULATION: return "SPECULATION";
        case HedgeFlag::ARBITRAGE: return "ARBITRAGE";
        case HedgeFlag::HEDGE: return "HEDGE";
        // This text reads back as UNKNOWN through the fallback of hedgeFlagFromText, so the flag
        // survives a round trip.
        default: return "UNKNOWN";
    }
}

HedgeFlag hedgeFlagFromText(const std::string& text) {
    if (text == "SPECULATION" || text == "1") return HedgeFlag::SPECULATION;
    if (text == "ARBITRAGE" || text == "2") return HedgeFlag::ARBITRAGE;
    if (text == "HEDGE" || text == "3") return HedgeFlag::HEDGE;
    return HedgeFlag::UNKNOWN;
}

// Key names must match those in readIntentKeys. Since a missing optional key is accepted there,
// renaming one on this side alone would lose the field without an error.
json intentSnapshotJson(const SubmissionIntent& i) {
    json o = json::object();
    o["intent_id"] = i.intent_id;
    o["intent_type"] = toString(i.intent_type);
    o["client_order_id"] = i.client_order_id;
    o["owner_id"] = i.owner_id;
    o["state"] = i.state;
    o["reconciliation_revision"] = i.reconciliation_revision;
    o["operation"] = i.operation;
    o["protected_position_side"] = i.protected_position_side;
    o["lock_plan_id"] = i.lock_plan_id;
    o["long_position_revision"] = i.long_position_revision;
    o["short_position_revision"] = i.short_position_revision;
    o["login_generation"] = i.login_generation;
    o["instrument_id"] = i.instrument_id;
    o["exchange_id"] = i.exchange_id;
    o["hedge_flag"] = hedgeFlagText(i.hedge_flag);
    o["planned_volume"] = i.planned_volume;
    o["observed_trade_volume"] = i.observed_trade_volume;
    o["applied_trade_volume"] = i.applied_trade_volume;
    o["order_terminal"] = i.order_terminal;
    // Created before the loop, so an intent without trades still writes an empty array.
    o["applied_trade_ids"] = json::array();
    for (const std::string& id : i.applied_trade_ids) o["applied_trade_ids"].push_back(id);
    return o;
}

namespace {

// Shared rule of the four readers: an absent key succeeds and leaves the target at its default,
// while a present key of another type, null included, fails.
bool readText(const json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool readUnsigned(const json& o, const char* key, std::uint64_t& out) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    // Refuses negative numbers and fractions; a parsed 1.0 is a float and fails too.
    if (!it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
}

bool readInt(const json& o, const char* key, std::int32_t& out) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_number_integer()) return false;
    const std::int64_t v = it->get<std::int64_t>();
    // Tested on the unsigned value, because a huge one can turn negative in the signed conversion:
    // 18446744073709551615 becomes -1 and would pass the range check below.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return false;
    }
    // Catches what the unsigned test does not see, such as -2147483649.
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
    out = static_cast<std::int32_t>(v);
    return true;
}

bool readBool(const json& o, const char* key, bool& out) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

}  // namespace

// Fills the target as it goes, so after a false return it may be half written and must be
// discarded. Pass a new intent: absent keys keep what is there, and trade ids are added to those
// already present.
bool readIntentKeys(const json& o, SubmissionIntent* out) {
    if (out == nullptr || !o.is_object()) return false;
    auto id = o.find("intent_id");
    if (id == o.end() || !id->is_string()) return false;
    out->intent_id = id->get<std::string>();
    auto type = o.find("intent_type");
    if (type == o.end() || !type->is_string()) return false;
    const std::string typeText = type->get<std::string>();
    // These texts must stay in step with toString for IntentType, or written records can no longer
    // be read.
    if (typeText == "OPEN_SUBMISSION") {
        out->intent_type = IntentType::OPEN_SUBMISSION;
    } else if (typeText == "TPSL_TRIGGER") {
        out->intent_type = IntentType::TPSL_TRIGGER;
    } else if (typeText == "CANCEL") {
        out->intent_type = IntentType::CANCEL;
    } else {
        return false;
    }
    std::string hedge;
    const bool fields =
        readText(o, "client_order_id", out->client_order_id) && readText(o, "owner_id", out->owner_id) &&
        readText(o, "state", out->state) && readUnsigned(o, "reconciliation_revision", out->reconciliation_revision) &&
        readText(o, "operation", out->operation) &&
        readText(o, "protected_position_side", out->protected_position_side) &&
        readText(o, "lock_plan_id", out->lock_plan_id) &&
        readUnsigned(o, "long_position_revision", out->long_position_revision) &&
        readUnsigned(o, "short_position_revision", out->short_position_revision) &&
        readUnsigned(o, "login_generation", out->login_generation) &&
        readText(o, "instrument_id", out->instrument_id) && readText(o, "exchange_id", out->exchange_id) &&
        readText(o, "hedge_flag", hedge) && readInt(o, "planned_volume", out->planned_volume) &&
        readInt(o, "observed_trade_volume", out->observed_trade_volume) &&
        readInt(o, "applied_trade_volume", out->applied_trade_volume) &&
        readBool(o, "order_terminal", out->order_terminal);
    if (!fields) return false;
    // An absent hedge flag leaves the text empty and ends as UNKNOWN.
    out->hedge_flag = hedgeFlagFromText(hedge);
    auto ids = o.find("applied_trade_ids");
    if (ids != o.end()) {
        if (!ids->is_array()) return false;
        for (const json& element : *ids) {
            if (!element.is_string()) return false;
            out->applied_trade_ids.insert(element.get<std::string>());
        }
    }
    return true;
}

// Empty is a clear failure signal, since valid JSON text is never empty; even a null value dumps
// as four characters.
std::string dumpOrEmpty(const json& value) {
    try {
        return value.dump();
    } catch (const json::exception&) {
        return std::string();  // a text that is not valid UTF-8
    }
}

}  // namespace close_freeze::detail
