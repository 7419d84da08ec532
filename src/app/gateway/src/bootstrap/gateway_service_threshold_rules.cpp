// Info-rate statistics and threshold rules: the operations the client requests call, the binding
// of rules and counters to the logged-in account, and the rule file's load and per-account
// saves. The file is read once at start. A client's change is written before it is answered
// (and undone when the write fails); the minute flush writes the accounts still marked dirty
// (investor rows, failed writes), and a failed flush keeps its account dirty for the next.

#include <exception>
#include <vector>

#include "analytics/ThresholdRuleDB.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "bootstrap/reference_data_state.h"
#include "bootstrap/threshold_state.h"

namespace {

constexpr const char* kEmptyInstrumentText = "合约信息不能为空";
constexpr const char* kNotLoggedInText = "请先登录交易账户";
constexpr const char* kRuleNotFoundText = "未找到对应的阈值规则";
constexpr const char* kSaveFailedText = "阈值规则保存失败，请稍后重试";

// Fills the message only when the caller passed a place for it, and returns -1 so that a method
// can refuse in one return statement.
int refuse(std::string* error, const char* text) {
    if (error) *error = text;
    return -1;
}

}  // namespace

// ---- Engine and checker ------------------------------------------------------------------------

bool GatewayService::createInfoRateEngine() {
    // Built before the lock is taken: when construction throws, the engine and checker already in
    // place stay as they were and the caller gets false.
    std::shared_ptr<InfoRateEngine> engine;
    try {
        engine = std::make_shared<InfoRateEngine>();
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Exception creating InfoRateEngine: ") + e.what());
        return false;
    }
    {
        // Both pointers change under one lock, so bindInfoRateAccount cannot see the new engine
        // beside a checker built over the old one.
        std::lock_guard<std::mutex> lock(thresholds->infoRateMutex);
        thresholds->engine = std::move(engine);
        // A checker reads the engine it was built over; the next login builds a new one.
        thresholds->checker.reset();
    }
    LOG_INFO("InfoRateEngine created successfully (in-memory mode)");
    return true;
}

// Hands out a shared copy: the caller goes on using its engine after the lock is released, even if
// createInfoRateEngine replaces it meanwhile. Null until an engine was created.
std::shared_ptr<InfoRateEngine> GatewayService::infoRateEngine() const {
    std::lock_guard<std::mutex> lock(thresholds->infoRateMutex);
    return thresholds->engine;
}

// Null from the creation of an engine until bindInfoRateAccount builds a checker over it, so
// callers must test it.
std::shared_ptr<InfoRateThresholdChecker> GatewayService::thresholdChecker() const {
    std::lock_guard<std::mutex> lock(thresholds->infoRateMutex);
    return thresholds->checker;
}

// The rule operations read an empty result as "not logged in", and use the account as the key of
// every rule they touch.
std::string GatewayService::currentThresholdAccount() const {
    std::lock_guard<std::mutex> lock(accountMutex);
    return accountId;
}

void GatewayService::bindThresholdAccount(const std::string& account) {
    const std::string brokerId = currentBrokerId();  // siteMutex comes before accountMutex
    std::lock_guard<std::mutex> lock(accountMutex);
    thresholds->persistenceAccount = account;
    thresholds->userIds[account] = account;
    // operator[] makes an empty entry for an account not seen before, which the next line fills. A
    // broker id already kept is not overwritten by a later login; it goes only when
    // cleanupThresholdMetadataIfUnused drops the account.
    std::string& broker = thresholds->brokerIds[account];
    if (broker.empty()) broker = brokerId;
}

// Follows persistenceAccount, not accountId: true from bindThresholdAccount with a non-empty
// account until resetInfoRateAccount clears it.
bool GatewayService::isLoginAccountBound() const {
    std::lock_guard<std::mutex> lock(accountMutex);
    return !thresholds->persistenceAccount.empty();
}

// Points the engine and its checker at the account that logged in. The checker is built on the
// first call after an engine was created and reused by later logins, which only change its
// account. Without an engine nothing is bound.
void GatewayService::bindInfoRateAccount(const std::string& account,
                                         const std::string& tradingDay) {
    std::shared_ptr<InfoRateEngine> engine;
    std::shared_ptr<InfoRateThresholdChecker> checker;
    {
        std::lock_guard<std::mutex> lock(thresholds->infoRateMutex);
        engine = thresholds->engine;
        if (!engine) return;
        if (!thresholds->checker) {
            // The checker keeps its engine alive: a caller may still hold it when start()
            // replaces the engine.
            thresholds->checker = std::shared_ptr<InfoRateThresholdChecker>(
                new InfoRateThresholdChecker(*engine, thresholds->manager, account),
                [engine](InfoRateThresholdChecker* c) { delete c; });
        }
        checker = thresholds->checker;
    }
    // Works on the local copies with infoRateMutex already released; the shared pointers keep both
    // objects alive if the members are replaced now.
    checker->setAccountId(account);
    engine->setAccountId(account);
    LOG_INFO("InfoRateEngine: Using in-memory statistics (no file loading)");
    // An empty day leaves the one the engine already has.
    if (!tradingDay.empty()) engine->setTradingDay(tradingDay);
}

// Undoes the login's binding: no persistence account, no account on checker or engine, and the
// engine reset. The rules and the kept user and broker ids stay, because a pending flush may still
// have to write this account's rows. The locks are taken one after another, not nested.
void GatewayService::resetInfoRateAccount() {
    {
        std::lock_guard<std::mutex> lock(accountMutex);
        thresholds->persistenceAccount.clear();
    }
    const auto checker = thresholdChecker();
    if (checker) checker->setAccountId(std::string());
    const auto engine = infoRateEngine();
    if (engine) {
        engine->setAccountId(std::string());
        engine->reset();
    }
}

void GatewayService::countOrderForInfoRate(const std::string& instrumentId,
                                        const std::string& orderSysId, bool canceled) {
    if (orderSysId.empty()) return;  // not at the exchange yet: nothing to count once
    const auto engine = infoRateEngine();
    if (!engine) return;
    // A cancelled order is reported to the engine twice, as a cancel and then as an insert, so an
    // order first heard of through its cancel is still counted as entered. Repeated reports are
    // passed on as they come; nothing here filters them.
    if (canceled) engine->onOrderCancel(instrumentId, orderSysId);
    engine->onOrderInsert(instrumentId, orderSysId);
}

void GatewayService::countTradeForInfoRate(const std::string& instrumentId,
                                        const std::string& tradeId) {
    const auto engine = infoRateEngine();
    if (engine) engine->onTrade(instrumentId, tradeId);
}

// ---- Statistics ------------------------------------------------------------------------------

InfoRateEngine::InstrumentStat GatewayService::getInstrumentStat(
    const std::string& instrumentId) const {
    const auto engine = infoRateEngine();
    // Without an engine the caller gets a default statistic, not an error.
    return engine ? engine->getInstrumentStat(instrumentId) : InfoRateEngine::InstrumentStat{};
}

std::map<InfoRateEngine::StatKey, InfoRateEngine::InstrumentStat> GatewayService::getAllStats()
    const {
    const auto engine = infoRateEngine();
    if (!engine) return {};
    return engine->getAllStats();
}

void GatewayService::resetStats() {
    const auto engine = infoRateEngine();
    if (engine) engine->reset();
}

// ---- Rules -----------------------------------------------------------------------------------

int GatewayService::setThresholdRule(const std::string& instrumentId,
                                     InfoRateEngine::IndicatorType indicator, ThresholdOp op,
                                     double value, bool enabled, std::string* error) {
    // The checks run from the cheapest up, and each refusal leaves both the rules and the file
    // untouched.
    if (instrumentId.empty()) return refuse(error, kEmptyInstrumentText);
    if (!isTraderReady()) return refuse(error, kNotLoggedInText);
    const std::string account = currentThresholdAccount();
    if (account.empty()) return refuse(error, kNotLoggedInText);
    ThresholdRule rule;
    rule.account_id = account;
    rule.instrument_id = instrumentId;
    rule.indicator = indicator;
    rule.op = op;
    rule.value = value;
    rule.enabled = enabled;
    auto& manager = thresholds->manager;
    // Filled by the apply step and read by the undo step, both through references. That holds
    // because commitThresholdRuleChange runs them before it returns.
    ThresholdRule previous;
    bool replaced = false;
    return commitThresholdRuleChange(
        account,
        [&] {
            // Read under the flush lock, just before the overwrite, so the undo restores what this
            // change replaced. With a rule of value 100 changed to 200 and a failed write, 100 is
            // set again; with no earlier rule, the new one is removed.
            replaced = manager.getRule(account, instrumentId, indicator, previous);
            manager.setRule(rule);
        },
        [&] {
            if (replaced) {
                manager.setRule(previous);
            } else {
                manager.removeRule(account, instrumentId, indicator);
            }
        },
        error);
}

int GatewayService::removeThresholdRule(const std::string& instrumentId,
                                        InfoRateEngine::IndicatorType indicator,
                                        std::string* error) {
    if (instrumentId.empty()) return refuse(error, kEmptyInstrumentText);
    if (!isTraderReady()) return refuse(error, kNotLoggedInText);
    const std::string account = currentThresholdAccount();
    if (account.empty()) return refuse(error, kNotLoggedInText);
    auto& manager = thresholds->manager;
    ThresholdRule removed;
    // The full rule is kept before its removal, since the undo has to set it again with its
    // operator, value and enabled flag. A missing rule is refused without a write.
    if (!manager.getRule(account, instrumentId, indicator, removed)) {
        return refuse(error, kRuleNotFoundText);
    }
    return commitThresholdRuleChange(
        account, [&] { manager.removeRule(account, instrumentId, indicator); },
        [&] { manager.setRule(removed); }, error);
}

// An empty instrument id asks for all rules of the account. An empty list can also mean that
// nobody is logged in.
std::vector<ThresholdRule> GatewayService::listThresholdRules(
    const std::string& instrumentId) const {
    if (!isTraderReady()) return {};
    const std::string account = currentThresholdAccount();
    if (account.empty()) return {};
    if (instrumentId.empty()) return thresholds->manager.listRulesForAccount(account);
    return thresholds->manager.listRulesForInstrument(account, instrumentId);
}

int GatewayService::checkOrderThreshold(const std::string& instrumentId,
                                        std::int32_t additionalOrders,
                                        ThresholdCheckResult* result, std::string* error) {
    // Only a missing result or an empty instrument is refused. Without a ready trader or a checker
    // the result is the default one and the call still returns 0, so 0 alone does not say that a
    // check was made.
    if (!result) return refuse(error, "out_result is null");
    if (instrumentId.empty()) return refuse(error, kEmptyInstrumentText);
    const auto checker = thresholdChecker();
    if (!isTraderReady() || !checker) {
        *result = ThresholdCheckResult{};
        return 0;
    }
    *result = checker->check(instrumentId, additionalOrders);
    return 0;
}

// ---- Persistence -----------------------------------------------------------------------------

// A change is acknowledged only once the account's rows are in the rule file. It is applied and
// written under the flush lock, so no flush writes it half-way; a failed write undoes it and the
// client is told, so an acknowledged rule survives a crash right after its answer.
int GatewayService::commitThresholdRuleChange(const std::string& account,
                                              const std::function<void()>& apply,
                                              const std::function<void()>& undo,
                                              std::string* error) {
    auto& t = *thresholds;
    // Taken before dirtyMutex, as in flushDirtyThresholdRules; keep this order in both, or they
    // can deadlock.
    std::lock_guard<std::mutex> flush(t.flushMutex);
    bool wasDirty = false;
    {
        // Claimed before the rows are read, as a flush does: a header change marked during
        // the write is written by the next flush.
        std::lock_guard<std::mutex> lock(t.dirtyMutex);
        wasDirty = t.dirtyAccounts.erase(account) != 0;
    }
    // Must come before the save, which reads the account's rules back from the manager rather than
    // taking them as an argument.
    apply();
    if (dbSaveThresholdRulesForAccount(account)) {
        std::lock_guard<std::mutex> lock(t.dirtyMutex);
        // The save wrote all the account's rules, so it also settles an earlier failed flush and
        // ends its count.
        t.flushFailures.erase(account);
        return 0;
    }
    undo();
    // The undone change leaves nothing new to write, but a debt claimed above must go back for the
    // next flush. Called without dirtyMutex held, because markThresholdRulesDirty locks it itself.
    if (wasDirty) markThresholdRulesDirty(account);
    return refuse(error, kSaveFailedText);
}

void GatewayService::markThresholdRulesDirty(const std::string& account) {
    // An empty account could not be saved: dbSaveThresholdRulesForAccount refuses it, and the
    // flush would retry it forever.
    if (account.empty()) return;
    {
        std::lock_guard<std::mutex> lock(thresholds->dirtyMutex);
        thresholds->dirtyAccounts.insert(account);
    }
    LOG_DEBUG("GatewayService: threshold rules marked dirty for account '" + account + "'");
    const std::vector<std::string> marked{account};
    noteQueryHook("markThresholdRulesDirty", 0, &marked);
}

void GatewayService::flushDirtyThresholdRules() {
    auto& t = *thresholds;
    std::lock_guard<std::mutex> flush(t.flushMutex);
    std::vector<std::string> accounts;
    {
        std::lock_guard<std::mutex> lock(t.dirtyMutex);
        // Copied so that dirtyMutex is free during the file writes and the set can change while
        // the loop runs.
        accounts.assign(t.dirtyAccounts.begin(), t.dirtyAccounts.end());
    }
    for (const auto& account : accounts) {
        // Claimed before its rules are read: a change marked while the write runs puts the
        // account back for the next flush instead of being absorbed by this one.
        {
            std::lock_guard<std::mutex> lock(t.dirtyMutex);
            t.dirtyAccounts.erase(account);
        }
        const bool saved = dbSaveThresholdRulesForAccount(account);
        int failures = 0;
        {
            std::lock_guard<std::mutex> lock(t.dirtyMutex);
            if (saved) {
                t.flushFailures.erase(account);
            } else {
                t.dirtyAccounts.insert(account);
                // A new entry starts at 0, so the first failure gives 1.
                failures = ++t.flushFailures[account];
            }
        }
        if (saved) {
            cleanupThresholdMetadataIfUnused(account);
            continue;
        }
        const std::string count = std::to_string(failures);
        LOG_WARN("GatewayService: threshold rules flush failed for account '" + account +
                 "', consecutive_failures=" + count);
        // Each failure warns; the 10th, 20th and so on in a row also log an error.
        if (failures % 10 == 0) {
            LOG_ERROR("GatewayService: threshold rules flush has failed " + count +
                      " consecutive times for account '" + account +
                      "'; keeping it dirty for retry");
        }
    }
}

bool GatewayService::dbSaveThresholdRulesForAccount(const std::string& account) {
    if (account.empty()) {
        LOG_WARN("GatewayService::dbSaveThresholdRulesForAccount: empty account_id");
        return false;
    }
    const std::string siteBrokerId = currentBrokerId();  // siteMutex before accountMutex
    ThresholdRuleDBMeta meta;
    {
        std::lock_guard<std::mutex> lock(accountMutex);
        const auto& t = *thresholds;
        const auto& investors = referenceData->thresholdAccountMetadata;
        const auto investor = investors.find(account);
        const gateway_detail::ThresholdAccountMetadata fromRow =
            investor != investors.end() ? investor->second
                                        : gateway_detail::ThresholdAccountMetadata{};
        // The login's values first, then the investor row's, then the fallbacks.
        const auto pick = [&account](const std::map<std::string, std::string>& kept,
                                     const std::string& row, const std::string& fallback) {
            // A kept but empty value counts as missing. With an empty kept broker id and "B1" in
            // the investor row, "B1" is used; with both empty, the site's broker id.
            const auto it = kept.find(account);
            if (it != kept.end() && !it->second.empty()) return it->second;
            return row.empty() ? fallback : row;
        };
        meta.user_id = pick(t.userIds, fromRow.user_id, account);
        meta.broker_id = pick(t.brokerIds, fromRow.broker_id, siteBrokerId);
        meta.investor_name = fromRow.investor_name;
    }
    // An empty list is saved like any other, which is how the removal of an account's last rule
    // reaches the file.
    const auto rules = thresholds->manager.listRulesForAccount(account);
    std::string error;
    if (!saveThresholdRules(account, rules, meta, &error)) {
        LOG_WARN("GatewayService::dbSaveThresholdRulesForAccount: failed to save account '" +
                 account + "' to file: " + error);
        return false;
    }
    LOG_INFO("GatewayService::dbSaveThresholdRulesForAccount: persisted " +
             std::to_string(rules.size()) + " rule(s) for account '" + account + "' to file");
    return true;
}

void GatewayService::dbLoadThresholdRules() {
    std::vector<ThresholdRule> rules;
    std::string error;
    if (!loadThresholdRules(rules, &error)) {
        LOG_WARN("GatewayService::dbLoadThresholdRules: failed to load from file: " + error +
                 " (starting with empty rule set)");
        return;
    }
    // Not marked dirty: these rules came from the file.
    for (const auto& rule : rules) thresholds->manager.setRule(rule);
    LOG_INFO("GatewayService::dbLoadThresholdRules: restored " + std::to_string(rules.size()) +
             " rule(s) from file");
}

void GatewayService::cleanupThresholdMetadataIfUnused(const std::string& account) {
    if (account.empty()) return;
    if (!thresholds->manager.listRulesForAccount(account).empty()) return;
    std::lock_guard<std::mutex> lock(accountMutex);
    auto& t = *thresholds;
    // Tested under the same lock as the erasures, so a login cannot bind the account in between.
    // The current account keeps its ids even without rules, for the next rule it saves.
    if (account == accountId || account == t.persistenceAccount) return;
    t.userIds.erase(account);
    t.brokerIds.erase(account);
    referenceData->thresholdAccountMetadata.erase(account);
}
