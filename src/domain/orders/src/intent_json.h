#pragma once

// JSON form of an intent, shared by the intent log record and the intent snapshot of a
// submission record. Internal to the close-freeze books.

#include <nlohmann/json.hpp>

#include "orders/intent_registry.h"

namespace close_freeze::detail {

const char* hedgeFlagText(ports::trading::HedgeFlag flag);
// "SPECULATION", "ARBITRAGE", "HEDGE" or the broker's one-character codes "1", "2", "3";
// anything else is the catch-all.
ports::trading::HedgeFlag hedgeFlagFromText(const std::string& text);

// Every intent key but "schema_version", "record_type" and "global_sequence".
nlohmann::json intentSnapshotJson(const SubmissionIntent& intent);

// Reads the intent keys (intent id and type required, the rest optional with the defaults of a
// new intent). False for a missing or mistyped key or an unknown intent type; never throws.
bool readIntentKeys(const nlohmann::json& object, SubmissionIntent* out);

// The compact text, or empty when a text is not valid UTF-8.
std::string dumpOrEmpty(const nlohmann::json& value);

}  // namespace close_freeze::detail
