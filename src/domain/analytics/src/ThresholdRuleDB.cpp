/*
 * Loads threshold rules from a JSON file and saves one investor's rules back without disturbing
 * the rows of other accounts. Loading turns the "rules" array into rule objects and skips rows it
 * cannot use. Saving reads the file again, swaps the investor's rows for the new ones, writes a
 * temporary file and renames it over the old one. Saves must run one at a time, since each
 * rewrites the whole file from what it has just read and uses the same temporary name. Standard
 * exceptions are turned into a false return with an error text at the two public functions.
 */
#include "analytics/ThresholdRuleDB.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <utility>

#include "infra/durable_writer.h"
#include "infra/logger.h"

using nlohmann::json;

namespace {

// A relative path, so it resolves against the process's working directory.
constexpr const char* kDefaultPath = "threshold_rules.json";

std::string errnoText(int err) { return std::generic_category().message(err); }

// The whole file, or why it could not be read. Only a missing file counts as missing: any other
// failure (permissions, a looping link, a folder) must not be mistaken for "no rules yet".
struct FileRead {
    enum class Status { OK, MISSING, FAILED } status = Status::OK;
    // May hold the first part of the file when the status is FAILED, so check the status before
    // using it.
    std::string bytes;
    std::string reason;
};

FileRead readWholeFile(const std::string& path) {
    FileRead result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because later calls may overwrite errno.
        const int err = errno;
        result.status = err == ENOENT ? FileRead::Status::MISSING : FileRead::Status::FAILED;
        result.reason = errnoText(err);
        return result;
    }
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        // A read may return less than the buffer holds, so the loop goes on until a read returns
        // 0: 10000 bytes may arrive as 8192, then 1808, then 0.
        if (n > 0) {
            result.bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // A folder can be opened for reading and fails only here. An interrupted read (EINTR)
            // skips this branch and is tried again.
            result.status = FileRead::Status::FAILED;
            result.reason = errnoText(errno);
            break;
        }
    }
    ::close(fd);
    return result;
}

// One JSON value from the front of the text; what follows it is not examined.
json parseFirstValue(const std::string& bytes) {
    // Empty or broken text makes the extraction throw a json::exception, which both callers catch.
    // An existing but empty file is therefore a parse error, not an empty rule set.
    std::istringstream in(bytes);
    json value;
    in >> value;
    return value;
}

void setError(std::string* error, const std::string& text) {
    // Callers may pass null when they do not want the text.
    if (error != nullptr) *error = text;
}

// ruleFromRow must call this first: indexing a const JSON object with an absent key is undefined
// behaviour, and get<> throws on a wrong type. Other keys are not looked at, so extra ones do no
// harm.
bool isRowShapeValid(const json& row) {
    if (!row.is_object()) return false;
    for (const char* key : {"account_id", "instrument_id", "indicator", "op"}) {
        auto it = row.find(key);
        if (it == row.end() || !it->is_string()) return false;
    }
    auto value = row.find("value");
    // Integers pass as well as decimals and are later read as double; a quoted number such as "5"
    // does not.
    return value != row.end() && value->is_number();
}

// One row of the file as a rule, or false (with its log line) when the row is skipped.
bool ruleFromRow(const json& row, ThresholdRule& rule) {
    if (!isRowShapeValid(row)) {
        LOG_WARN("ThresholdRuleDB: malformed row, skipping: " + row.dump());
        return false;
    }
    // A row without "enabled" counts as enabled; a value of another type skips the row rather than
    // being guessed at.
    bool enabled = true;
    auto enabled_it = row.find("enabled");
    if (enabled_it != row.end()) {
        if (!enabled_it->is_boolean()) {
            LOG_WARN("ThresholdRuleDB: 'enabled' is not boolean, skipping: " + row.dump());
            return false;
        }
        // A disabled rule still loads, so the next save of its account writes it back.
        enabled = enabled_it->get<bool>();
    }
    const std::string indicator_text = row["indicator"].get<std::string>();
    // Parses straight into the rule, so after a false return the rule may be half filled and must
    // be thrown away, as loadFrom does.
    if (!InfoRateEngine::parseIndicatorType(indicator_text, rule.indicator)) {
        LOG_WARN("ThresholdRuleDB: unknown indicator '" + indicator_text + "', skipping");
        return false;
    }
    const std::string op_text = row["op"].get<std::string>();
    if (!parseThresholdOp(op_text, rule.op)) {
        LOG_WARN("ThresholdRuleDB: unknown op '" + op_text + "', skipping");
        return false;
    }
    rule.account_id = row["account_id"].get<std::string>();
    rule.instrument_id = row["instrument_id"].get<std::string>();
    rule.value = row["value"].get<double>();
    rule.enabled = enabled;
    return true;
}

// Appends to `rules` and touches it only once the whole array has been read, so any failed load
// leaves the caller's vector as it was.
bool loadFrom(const std::string& path, std::vector<ThresholdRule>& rules, std::string* error) {
    const FileRead file = readWholeFile(path);
    if (file.status == FileRead::Status::MISSING) {
        // A missing file also returns false; the caller can tell it from a real failure only by
        // the error text.
        setError(error, "file not found: " + path);
        LOG_WARN("ThresholdRuleDB: " + path + " not found, starting with empty rule set");
        return false;
    }
    if (file.status == FileRead::Status::FAILED) {
        setError(error, "cannot open " + path + ": " + file.reason);
        LOG_ERROR("ThresholdRuleDB: cannot open " + path + ": " + file.reason);
        return false;
    }
    json doc;
    try {
        doc = parseFirstValue(file.bytes);
    } catch (const json::exception& e) {
        setError(error, e.what());
        LOG_ERROR("ThresholdRuleDB: JSON parse error in " + path + ": " + e.what());
        return false;
    }
    // For a non-object root, doc.end() is just a placeholder: the next condition tests is_object()
    // first and returns before the iterator is used.
    auto rows = doc.is_object() ? doc.find("rules") : doc.end();
    if (!doc.is_object() || rows == doc.end() || !rows->is_array()) {
        setError(error, "missing \"rules\" array");
        LOG_ERROR("ThresholdRuleDB: " + path + " missing \"rules\" array");
        return false;
    }
    std::vector<ThresholdRule> loaded;
    std::size_t skipped = 0;
    for (const json& row : *rows) {
        ThresholdRule rule;
        if (ruleFromRow(row, rule)) {
            // Skipped rows are only counted, and the load still returns true, even if no row was
            // usable.
            loaded.push_back(std::move(rule));
        } else {
            ++skipped;
        }
    }
    // Rules already in the vector stay in front, so loading twice into the same vector gives each
    // rule twice.
    rules.insert(rules.end(), loaded.begin(), loaded.end());
    LOG_INFO("ThresholdRuleDB: load done, loaded=" + std::to_string(loaded.size()) +
             ", skipped=" + std::to_string(skipped));
    return true;
}

// The current document to merge into. A missing file starts empty; a file that cannot be read
// or parsed refuses the save, because replacing it would erase every other account's rules.
bool readExistingDocument(const std::string& path, json& doc, std::string* error) {
    const FileRead file = readWholeFile(path);
    if (file.status == FileRead::Status::MISSING) {
        // Gives the first save a document of the same shape as later ones, so saveTo needs no
        // special case.
        doc = json::object({{"rules", json::array()}});
        return true;
    }
    if (file.status == FileRead::Status::FAILED) {
        setError(error, "cannot open " + path + ": " + file.reason);
        LOG_ERROR("ThresholdRuleDB: cannot open " + path + ": " + file.reason +
                  " -- aborting save to avoid data loss");
        return false;
    }
    try {
        doc = parseFirstValue(file.bytes);
        // Unlike loading, an object without a "rules" array is accepted here and given an empty
        // one. Its other top-level keys stay in the document and are written back.
        auto rows = doc.is_object() ? doc.find("rules") : doc.end();
        if (!doc.is_object() || rows == doc.end() || !rows->is_array()) {
            // Null becomes an object; any other non-object root throws here.
            doc["rules"] = json::array();
        }
    } catch (const json::exception& e) {
        setError(error, std::string("JSON parse error: ") + e.what());
        LOG_ERROR("ThresholdRuleDB: cannot parse existing " + path + ": " + e.what() +
                  " -- aborting save to avoid data loss");
        return false;
    }
    return true;
}

// The rows of other accounts, in order; rows that name no investor are kept as they are.
json rowsKeptFor(const std::string& investor_id, const json& rows) {
    // Builds a new array instead of erasing in place, so the order of the remaining rows is kept.
    json kept = json::array();
    for (const json& row : rows) {
        if (!row.is_object()) {
            LOG_WARN("ThresholdRuleDB: malformed row while saving, keeping row: " + row.dump());
            kept.push_back(row);
            continue;
        }
        auto account = row.find("account_id");
        if (account != row.end() && !account->is_string()) {
            LOG_WARN("ThresholdRuleDB: non-string account_id while saving, keeping row: " +
                     row.dump());
        } else if (account != row.end() && account->get<std::string>() == investor_id) {
            // The only way a row is dropped: its account_id is a string equal to the investor. The
            // rest of the row is not examined, so a row of this investor that the loader skipped
            // goes too.
            continue;
        }
        kept.push_back(row);
    }
    return kept;
}

// The caller has already checked that the rule's account is this investor.
json rowFor(const std::string& investor_id, const ThresholdRule& rule,
            const ThresholdRuleDBMeta& meta) {
    json row = json::object();
    row["account_id"] = investor_id;
    row["instrument_id"] = rule.instrument_id;
    // Indicator and operator are stored as text, which ruleFromRow parses back, so the file does
    // not depend on enum numbers.
    row["indicator"] = InfoRateEngine::indicatorTypeToString(rule.indicator);
    row["op"] = thresholdOpToString(rule.op);
    row["value"] = static_cast<double>(rule.value);
    row["enabled"] = rule.enabled;
    // The last three fields are written for the file's readers; ruleFromRow does not load them. An
    // empty user id falls back to the investor id.
    row["user_id"] = meta.user_id.empty() ? investor_id : meta.user_id;
    row["broker_id"] = meta.broker_id;
    row["investor_name"] = meta.investor_name;
    return row;
}

// Loops because write may accept only part of the data: if 60 of 100 bytes are taken, the next
// call starts at byte 60 with 40 left. An interrupted call is repeated from the same place.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes "<path>.tmp", syncs it and renames it over the path, then syncs the folder so that the
// new name survives a power loss (an unsynced rename can leave an empty file behind).
bool replaceFile(const std::string& path, const std::string& bytes, std::string& error) {
    // Sits next to the target because rename works only within one filesystem. O_TRUNC below
    // clears whatever an interrupted save left under this name.
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot open " + tmp + " for writing";
        return false;
    }
    // The data must be on disk before the rename, or a power loss could leave the final name
    // pointing at missing content. fsync is skipped if the write failed.
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    // A separate statement, so the descriptor is closed even after a failed write. close can
    // itself report a write error, which also stops the rename.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        error = "write error on " + tmp;
        ::unlink(tmp.c_str());
        return false;
    }
    // The switch is atomic: a reader opening the path gets the old file or the new one, not a
    // mixture. Until this succeeds the old file is untouched.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "rename " + tmp + " -> " + path + " failed";
        ::unlink(tmp.c_str());
        return false;
    }
    const durable_storage::Result synced = durable_storage::detail::syncParentDirectory(path);
    if (!synced.ok()) {
        // The file is replaced; only its durability across a power loss is in doubt.
        LOG_WARN("ThresholdRuleDB: saved " + path +
                 " but its folder was not synced: " + synced.message);
    }
    return true;
}

bool saveTo(const std::string& path, const std::string& investor_id,
            const std::vector<ThresholdRule>& rules, const ThresholdRuleDBMeta& meta,
            std::string* error) {
    json doc;
    // Runs before anything is written, so a refused save leaves the disk as it was.
    if (!readExistingDocument(path, doc, error)) return false;

    // readExistingDocument guarantees that "rules" is an array. With rows A1, B1, A2, saving the
    // single rule A3 for A gives B1, A3; saving an empty list for A leaves B1, which deletes A's
    // rules.
    json rows = rowsKeptFor(investor_id, doc["rules"]);
    for (const ThresholdRule& rule : rules) {
        // rowFor stamps the investor's id on the row, so without this check another account's rule
        // would be saved as this investor's.
        if (rule.account_id != investor_id) {
            LOG_ERROR("ThresholdRuleDB: rule account_id mismatch: got '" + rule.account_id +
                      "', expected '" + investor_id + "', skipping");
            continue;
        }
        rows.push_back(rowFor(investor_id, rule, meta));
    }
    doc["rules"] = std::move(rows);

    // replaceFile needs a string to write to, while `error` may be null.
    std::string write_error;
    // The text is built before the temporary file is opened, so an exception from dump, as for
    // invalid UTF-8, leaves the disk unchanged and is caught in saveThresholdRules.
    if (!replaceFile(path, doc.dump(2), write_error)) {
        setError(error, write_error);
        LOG_ERROR("ThresholdRuleDB: failed to write " + path +
                  (error != nullptr ? ": " + write_error : std::string()));
        return false;
    }
    LOG_INFO("ThresholdRuleDB: saved " + std::to_string(rules.size()) + " rule(s) for investor '" +
             investor_id + "' to " + path);
    return true;
}

}  // namespace

// The variable is read on each call, so a change applies from the next load or save. Set but empty
// counts as not set.
std::string thresholdRulesPath() {
    const char* env = std::getenv("TESK_THRESHOLD_RULES");
    return env != nullptr && *env != '\0' ? std::string(env) : std::string(kDefaultPath);
}

// `error` is written only on failure, so judge the outcome by the return value and not by leftover
// text.
bool loadThresholdRules(std::vector<ThresholdRule>& rules, std::string* error) {
    try {
        const std::string path = thresholdRulesPath();
        LOG_INFO("ThresholdRuleDB: loading rules from " + path);
        return loadFrom(path, rules, error);
    } catch (const std::exception& e) {
        setError(error, e.what());
        LOG_ERROR(std::string("ThresholdRuleDB: load failed: ") + e.what());
        return false;
    }
}

// `rules` must be the investor's full set, not just the changes, since the rows saved before are
// replaced.
bool saveThresholdRules(const std::string& investor_id, const std::vector<ThresholdRule>& rules,
                        const ThresholdRuleDBMeta& meta, std::string* error) {
    // An empty id would match rows whose account_id is empty and drop them, so it is refused
    // before the file is read.
    if (investor_id.empty()) {
        setError(error, "investor_id is empty");
        LOG_WARN("ThresholdRuleDB: saveThresholdRules called with empty investor_id, skipping");
        return false;
    }
    try {
        const std::string path = thresholdRulesPath();
        LOG_INFO("ThresholdRuleDB: saving " + std::to_string(rules.size()) +
                 " rule(s) for investor '" + investor_id + "' to " + path);
        return saveTo(path, investor_id, rules, meta, error);
    } catch (const std::exception& e) {
        setError(error, e.what());
        LOG_ERROR(std::string("ThresholdRuleDB: save failed: ") + e.what());
        return false;
    }
}
