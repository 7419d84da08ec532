/*
 * Reads INI-style files into a GatewayConfig, one line at a time, and renders a config as a single
 * log line. One loader serves two modes: site mode takes connection settings from [CTP], while
 * behavior mode skips that section and refuses the file if certain connection keys turn up
 * elsewhere. The loader writes into the caller's config as it reads, so a false return can leave
 * it partly updated. The overlay merge therefore loads into a copy and takes it over only on
 * success. Unknown sections and keys are passed over silently.
 */
#include "config/behavior_config.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sys/stat.h>

#include "infra/logger.h"

namespace {

// Invalid is kept apart from False so that a misspelt value can stop the load instead of silently
// switching something off.
enum class StrictBool { False, True, Invalid };

// A string of only blanks gives an empty one. Stripping '\r' matters because getline leaves it on
// lines that end in CRLF.
std::string trim(const std::string& s) {
    const char* ws = " \t\r\n";
    const auto begin = s.find_first_not_of(ws);
    if (begin == std::string::npos) return "";
    const auto end = s.find_last_not_of(ws);
    return s.substr(begin, end - begin + 1);
}

// Matching is exact and lower case: "TRUE", "2" and an empty value all read as false, with no
// error.
bool parseBool(const std::string& v) {
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

StrictBool parseStrictBool(const std::string& v) {
    if (v == "1" || v == "on" || v == "yes" || v == "true") return StrictBool::True;
    if (v == "0" || v == "false" || v == "no" || v == "off") return StrictBool::False;
    return StrictBool::Invalid;
}

// Adds to `out` without clearing it or dropping duplicates; blank pieces are skipped. In "a, ,b,"
// the last comma moves start to 6, the size of the text: substr still accepts that, yields an
// empty piece, and the loop breaks with a and b added.
void appendInstruments(const std::string& value, std::vector<std::string>& out) {
    std::size_t start = 0;
    while (start <= value.size()) {
        const auto comma = value.find(',', start);
        const auto piece =
            trim(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!piece.empty()) out.push_back(piece);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

// Writes `out` only on success. errno is cleared first because strtoll sets it on overflow but
// does not reset it. "12x" stops at 'x' and is refused.
bool parseNonNegativeInt(const std::string& text, int& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno == ERANGE) return false;
    // strtoll skips leading blanks; the whole text must be the number.
    if (text[0] == ' ' || text[0] == '\t') return false;
    // Compared while still a long long, since 3000000000 parses without a range error but does not
    // fit an int.
    if (v < 0 || v > std::numeric_limits<int>::max()) return false;
    out = static_cast<int>(v);
    return true;
}

// Zero, a negative number or malformed text leaves `field` at its earlier value, without a
// message.
void applyPositiveInt(const std::string& value, int& field) {
    int parsed = 0;
    if (parseNonNegativeInt(value, parsed) && parsed > 0) field = parsed;
}

// Keys that make behavior mode refuse a file when they stand outside [CTP]. flow_path is not among
// them, so [Runtime] can still set it.
const std::set<std::string>& refusedConnectionKeys() {
    static const std::set<std::string> keys = {
        "broker_id",         "td_front",           "md_front",
        "app_id",            "auth_code",          "user_product_info",
        "subscribe_public_topic", "subscribe_private_topic", "is_production_mode",
        "md_broker_id",      "md_is_production_mode", "md_login_with_credentials"};
    return keys;
}

// Returns false so that the loader can log and give up in one statement.
bool invalidStrict(const std::string& key, const std::string& value, const std::string& path) {
    LOG_ERROR("Invalid " + key + " value '" + value + "' in " + path);
    return false;
}

bool loadConfigImpl(const std::string& path, GatewayConfig& config, bool siteMode) {
    std::ifstream in(path);
    if (!in.is_open()) return false;
    // Done only once the file is open, so an unreadable path leaves the list alone. Both [CTP] and
    // [Instruments] then add to the emptied list.
    if (siteMode) config.ctp.instruments.clear();

    std::string section;
    bool instrumentsSeen = false;
    bool ctpWarned = false;
    std::string raw;
    while (std::getline(in, raw)) {
        // A '#' starts a comment anywhere in the line, so a value cannot contain one:
        // "log_level=info#x" gives "info".
        const auto hash = raw.find('#');
        if (hash != std::string::npos) raw.erase(hash);
        const std::string line = trim(raw);
        if (line.empty()) continue;
        if (line.front() == '[' && line.back() == ']') {
            // The name is not trimmed inside the brackets, so "[ CTP ]" does not match "CTP".
            section = line.substr(1, line.size() - 2);
            continue;
        }
        // Only the first '=' separates, so a value may contain more of them: "auth_code=ab=="
        // keeps "ab==".
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));

        // Tested before the section is looked at, so a connection key above the first header or
        // under an unrelated section refuses the whole file. Under [CTP] the same key is merely
        // ignored.
        if (!siteMode && section != "CTP" && refusedConnectionKeys().count(key) != 0) {
            LOG_ERROR("CTP key '" + key + "' is not allowed in behavior config: " + path);
            return false;
        }

        if (section == "CTP") {
            if (!siteMode) {
                // One warning per file is enough, however many keys the section has.
                if (!ctpWarned) {
                    LOG_WARN("Ignoring [CTP] section in behavior config: " + path);
                    ctpWarned = true;
                }
                continue;
            }
            auto& ctp = config.ctp;
            if (key == "td_front") ctp.td_front = value;
            else if (key == "md_front") ctp.md_front = value;
            else if (key == "broker_id") ctp.broker_id = value;
            else if (key == "user_id") ctp.user_id = value;
            else if (key == "password") ctp.password = value;
            else if (key == "investor_id") ctp.investor_id = value;
            else if (key == "app_id") ctp.app_id = value;
            else if (key == "auth_code") ctp.auth_code = value;
            else if (key == "user_product_info") ctp.user_product_info = value;
            else if (key == "flow_path") {
                // Sets both copies. A later flow_path under [Runtime] changes only the top-level
                // one.
                ctp.flow_path = value;
                config.flow_path = value;
            } else if (key == "is_production_mode") ctp.is_production_mode = parseBool(value);
            else if (key == "md_broker_id") ctp.md_broker_id = value;
            else if (key == "md_is_production_mode") {
                // Strict because this field has a third state, unset, which the summary shows as
                // "inherit"; a typo read as false would count as an explicit choice.
                const auto b = parseStrictBool(value);
                if (b == StrictBool::Invalid) return invalidStrict(key, value, path);
                ctp.md_is_production_mode = (b == StrictBool::True);
            } else if (key == "md_login_with_credentials") {
                const auto b = parseStrictBool(value);
                if (b == StrictBool::Invalid) return invalidStrict(key, value, path);
                ctp.md_login_with_credentials = (b == StrictBool::True);
            } else if (key == "subscribe_public_topic") ctp.subscribe_public_topic = parseBool(value);
            else if (key == "subscribe_private_topic") ctp.subscribe_private_topic = parseBool(value);
            else if (key == "instruments") appendInstruments(value, ctp.instruments);
            // Keys of [CTP] are finished here and never reach the sections below.
            continue;
        }

        if (section == "Site") {
            if (key == "name" || key == "display_name" || key == "site_name") config.site_name = value;
        } else if (section == "Sites") {
            if (key == "site_dir") config.site_dir = value;
        } else if (section == "Runtime") {
            if (key == "flow_path") config.flow_path = value;
        } else if (section == "Logging") {
            if (key == "log_level") config.log_level = value;
            else if (key == "log_folder") config.log_folder = value;
        } else if (section == "Instruments") {
            if (key == "instruments") {
                // The first instruments line replaces the list the config came with, and later
                // ones extend it: starting from x, the lines "a" and "b,c" give a, b, c.
                // ctp.instruments was emptied at the start instead, so entries already read from
                // [CTP] survive.
                if (!instrumentsSeen) {
                    config.instruments.clear();
                    instrumentsSeen = true;
                }
                appendInstruments(value, config.instruments);
                if (siteMode) appendInstruments(value, config.ctp.instruments);
            }
        } else if (section == "ConditionalOrder") {
            if (key == "trading_phase_filter_enabled") {
                config.trading_phase_filter_enabled = parseBool(value);
            } else if (key == "market_data_stale_after_seconds") {
                applyPositiveInt(value, config.market_data_stale_after_seconds);
            }
        } else if (section == "CloseFreeze") {
            if (key == "shadow_enabled") config.shadow_enabled = parseBool(value);
            else if (key == "enforcement_enabled") config.enforcement_enabled = parseBool(value);
            else if (key == "fresh_install_mode") config.fresh_install_mode = parseBool(value);
        } else if (section == "Recovery") {
            if (key == "recovery_deadline_ms") {
                applyPositiveInt(value, config.recovery_deadline_ms);
            } else if (key == "durable_submission_recovery_enabled") {
                const auto b = parseStrictBool(value);
                if (b == StrictBool::Invalid) return invalidStrict(key, value, path);
                config.durable_submission_recovery_enabled = (b == StrictBool::True);
            }
        }
    }
    return true;
}

// Returns a plain char pointer, so a literal placed before it must be wrapped in std::string for +
// to compile.
const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

bool loadGatewayBehaviorConfig(const std::string& path, GatewayConfig& config) {
    return loadConfigImpl(path, config, false);
}

bool loadConfig(const std::string& path, GatewayConfig& config) {
    return loadConfigImpl(path, config, true);
}

// Reports problems only in the log: a missing or refused overlay leaves `config` unchanged, and an
// empty path means that there is none.
void mergeGatewayBehaviorOverlay(const std::string& overlayPath, GatewayConfig& config) {
    if (overlayPath.empty()) return;
    struct stat st {};
    // The regular-file test matters because on Linux an ifstream can open a folder and read no
    // lines, which would pass as an accepted overlay.
    if (::stat(overlayPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        LOG_WARN("Site overlay not found, using defaults: " + overlayPath);
        return;
    }
    GatewayConfig copy = config;
    if (loadGatewayBehaviorConfig(overlayPath, copy)) {
        config = std::move(copy);
    } else {
        LOG_ERROR("Rejected site overlay, continuing with defaults: " + overlayPath);
    }
}

std::string gatewayConfigSummary(const std::string& source, const GatewayConfig& c) {
    const auto& ctp = c.ctp;
    // Covers the connection fields only; user_id and password do not count towards completeness.
    const bool complete = !ctp.broker_id.empty() && !ctp.td_front.empty() && !ctp.md_front.empty() &&
                          !ctp.app_id.empty() && !ctp.auth_code.empty();
    std::string s = "Loaded runtime site config: source=" + source;
    s += ", site_name=" + c.site_name;
    s += std::string(", ctp.broker_id_present=") + boolText(!ctp.broker_id.empty());
    s += ", ctp.md_broker_id=" + (ctp.md_broker_id.empty() ? std::string("-") : ctp.md_broker_id);
    s += std::string(", ctp.md_is_production_mode=") +
         (ctp.md_is_production_mode.has_value() ? boolText(*ctp.md_is_production_mode) : "inherit");
    s += std::string(", ctp.md_login_with_credentials=") + boolText(ctp.md_login_with_credentials);
    s += std::string(", ctp.connection_config_complete=") + boolText(complete);
    s += ", ctp.instruments=" + std::to_string(ctp.instruments.size());
    s += std::string(", conditional.trading_phase_filter_enabled=") +
         boolText(c.trading_phase_filter_enabled);
    s += ", conditional.market_data_stale_after_seconds=" +
         std::to_string(c.market_data_stale_after_seconds);
    s += std::string(", close_freeze.shadow_enabled=") + boolText(c.shadow_enabled);
    s += std::string(", close_freeze.enforcement_enabled=") + boolText(c.enforcement_enabled);
    s += std::string(", close_freeze.fresh_install_mode=") + boolText(c.fresh_install_mode);
    s += ", recovery.deadline_ms=" + std::to_string(c.recovery_deadline_ms);
    s += std::string(", recovery.durable_submission_recovery_enabled=") +
         boolText(c.durable_submission_recovery_enabled);
    s += ", logging.log_level=" + c.log_level;
    s += ", logging.log_folder=" + c.log_folder;
    // Secrets appear as presence and length, so their text stays out of the log.
    s += std::string(", credentials.password_present=") + boolText(!ctp.password.empty());
    s += ", credentials.password_length=" + std::to_string(ctp.password.size());
    s += std::string(", credentials.auth_code_present=") + boolText(!ctp.auth_code.empty());
    s += ", credentials.auth_code_length=" + std::to_string(ctp.auth_code.size());
    return s;
}

void logGatewayConfig(const std::string& source, const GatewayConfig& config) {
    LOG_INFO(gatewayConfigSummary(source, config));
}
