// The close-freeze migration barrier of the login account: opened (LEGACY to SWITCHING),
// checked from the gateway's own state, completed once all eight checks hold, and put into
// recovery when something elsewhere goes wrong.

#include <vector>

#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "orders/order_entry_state.h"
#include "positions/position_book_state.h"

using close_freeze::CloseFreezeMigrationChecks;
using close_freeze::CloseFreezeMigrationState;
using close_freeze::CloseFreezeMigrationStatus;

namespace {

// Callers may pass no error target, as closeFreezeMigrationStatus does, so a null pointer drops
// the text.
void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

}  // namespace

// Takes the account as far as one call can: LEGACY is begun, the checks are refreshed, and the
// gate is completed if they all hold. A call that finds a check missing leaves the account in
// SWITCHING, and a later call resumes from there without beginning again.
void GatewayService::advanceCloseFreezeMigration() {
    const std::string account = currentLoginAccountId();
    if (account.empty()) return;
    auto& gate = orderEntry->migrationGate;
    const auto state = gate.status(account).state;
    if (state == CloseFreezeMigrationState::READY ||
        state == CloseFreezeMigrationState::RECOVERY_REQUIRED) {
        return;
    }
    std::string error;
    if (state == CloseFreezeMigrationState::LEGACY && !beginCloseFreezeMigration(&error)) {
        // The state was read in a separate gate call, so a begin made elsewhere can come in
        // between. That outcome ends this pass without a warning.
        if (error != "MIGRATION_ALREADY_IN_PROGRESS") {
            LOG_WARN("Close-freeze migration bootstrap could not start: account_id=" + account +
                     ", error=" + error);
        }
        return;
    }
    // False covers both a refresh that could not run and a check that does not hold yet; either
    // way nothing is completed in this pass.
    if (!refreshCloseFreezeMigrationChecks(&error)) return;
    // Read again because the gate may have moved since the first look. The checks handed to
    // completion are the ones the gate now stores.
    const auto status = gate.status(account);
    if (status.state != CloseFreezeMigrationState::SWITCHING || !status.checks.allSatisfied()) {
        return;
    }
    if (!completeCloseFreezeMigration(status.checks, &error)) {
        LOG_WARN("Close-freeze migration bootstrap did not complete: account_id=" + account +
                 ", error=" + error);
    }
}

// The refresh result is ignored: true means the gate accepted the begin, not that the checks hold.
// Error may then still carry the first missing check, so read it as a failure only when this
// returns false.
bool GatewayService::beginCloseFreezeMigration(std::string* error) {
    const std::string account = currentLoginAccountId();
    auto& gate = orderEntry->migrationGate;
    if (!gate.begin(account, error)) return false;
    // The refresh refuses any state but SWITCHING and would put its refusal text into error.
    if (gate.status(account).state == CloseFreezeMigrationState::SWITCHING) {
        refreshCloseFreezeMigrationChecks(error);
    }
    LOG_INFO("Close-freeze migration barrier started: account_id=" + account);
    return true;
}

// The gate decides on the checks passed in; nothing is recomputed here, so callers refresh first.
bool GatewayService::completeCloseFreezeMigration(const CloseFreezeMigrationChecks& checks,
                                                  std::string* error) {
    const std::string account = currentLoginAccountId();
    if (orderEntry->migrationGate.complete(account, checks, error)) {
        LOG_INFO("Close-freeze migration barrier completed: account_id=" + account);
        return true;
    }
    LOG_WARN("Close-freeze migration barrier not completed: account_id=" + account +
             ", error=" + (error ? *error : std::string("unknown")));
    return false;
}

// Rebuilds the whole set of checks and stores it in the gate. Each source is read under its own
// lock or atomic, so the set is not a picture of one instant. True means stored and all satisfied;
// false with a missing check still leaves the new set stored.
bool GatewayService::refreshCloseFreezeMigrationChecks(std::string* error) {
    const std::string account = currentLoginAccountId();
    if (account.empty()) {
        setError(error, "交易账户尚未就绪，请稍后重试");
        return false;
    }
    auto& gate = orderEntry->migrationGate;
    if (gate.status(account).state != CloseFreezeMigrationState::SWITCHING) {
        setError(error, "交易服务尚未完成切换，请稍后重试");
        return false;
    }
    bool fresh = false;
    bool durable = false;
    {
        std::lock_guard<std::mutex> lock(siteMutex);
        fresh = activeConfig.fresh_install_mode;
        durable = activeConfig.durable_submission_recovery_enabled;
    }
    CloseFreezeMigrationChecks checks;
    // These four rest on the fresh-install setting alone. With it off, four of the eight checks
    // fail whatever the books say, and the refresh cannot return true.
    checks.legacy_lock_entry_disabled = fresh;
    checks.legacy_confirmations_expired = fresh;
    checks.no_unknown_legacy_locks = fresh;
    checks.client_version_ok = fresh;
    fillSubmissionChecks(checks);
    bool bookReady = false;
    {
        std::lock_guard<std::mutex> lock(positionBook->positionBookMutex);
        // An initialized book still does not count while a refresh of it is running.
        bookReady = positionBook->positionBookInitialized && !positionBook->positionBookRefreshActive;
    }
    // Durable recovery replaces only the factsReady condition. With durable on, factsReady false
    // and the book ready, the check holds, but a trading day switch in progress still turns it
    // false.
    checks.reconciliation_ready = bookReady && (durable || factsReady.load()) &&
                                  !tradingDaySwitchInProgress.load();
    const std::string site = currentSiteId();
    const std::string day = getTradingDay();
    const int open = countNonterminalOpenActivities(site, account, day);
    checks.no_nonterminal_open_orders = open == 0;
    LOG_INFO("[CloseFreezeTrace] migration open-order check: account=" + account + ", site=" +
             site + ", trading_day=" + day +
             ", nonterminal_open_order_count=" + std::to_string(open));

    // A local string takes the gate's text, so the caller's error may be null and is written here
    // only on failure.
    std::string gateError;
    if (!gate.updateChecks(account, checks, &gateError)) {
        setError(error, gateError);
        return false;
    }
    const std::string missing = checks.firstMissing();
    setError(error, missing);
    LOG_INFO("Close-freeze migration checks refreshed: account_id=" + account +
             ", first_missing=" + missing);
    return checks.allSatisfied();
}

// Without a registry both checks keep the values the caller's struct started with.
void GatewayService::fillSubmissionChecks(CloseFreezeMigrationChecks& checks) {
    const auto registry = orderEntry->currentSubmissions();
    if (!registry) return;
    // A failed startup reconciliation blocks this check even when the registry itself asks for no
    // recovery.
    checks.no_unknown_submissions =
        !startupReconciliationFailed.load() && !registry->recoveryRequired();
    checks.pending_new_acks_clear = !registry->hasUnfinishedCall();
}

int GatewayService::countNonterminalOpenActivities(const std::string& site,
                                                   const std::string& account,
                                                   const std::string& day) {
    // Runs on every order return and fill while the account switches: each activity's line is
    // written once per lifecycle, not once per return (hundreds of resting orders would make
    // every return wait for the file). The summaries leave out each order's applied trade ids.
    std::vector<close_freeze::OrderActivitySummary> fresh;
    // The count and the list differ: with three unfinished opens of which one is new to the log,
    // one line is written and three is returned. The migration check must use the count, or orders
    // already logged would stop blocking it.
    const std::size_t open =
        orderActivityBook().takeUnfinishedOpenActivities(site, account, day, fresh);
    for (const auto& activity : fresh) {
        const auto& u = activity.update;
        LOG_WARN("[CloseFreezeTrace] nonterminal open activity: activity_id=" +
                 activity.activity_id + ", lifecycle=" + close_freeze::toString(activity.lifecycle) +
                 ", client_order_id=" + u.client_order_id + ", order_ref=[" + u.order_ref + "]" +
                 ", order_sys_id=[" + u.order_sys_id + "]" + ", site=" + u.site_id +
                 ", account=" + u.account_id + ", order_day=" + u.trading_day +
                 ", current_day=" + day + ", instrument=" + u.instrument_id +
                 ", exchange=" + u.exchange_id + ", volume=" + std::to_string(u.volume) +
                 ", traded=" + std::to_string(u.volume_traded) +
                 ", applied_trade=" + std::to_string(activity.applied_trade_volume) +
                 ", remaining=" + std::to_string(u.volume_remaining));
    }
    return static_cast<int>(open);
}

// Asking for the status while SWITCHING also recomputes and stores the checks, but never completes
// the migration.
CloseFreezeMigrationStatus GatewayService::closeFreezeMigrationStatus() {
    const std::string account = currentLoginAccountId();
    auto& gate = orderEntry->migrationGate;
    auto status = gate.status(account);
    if (status.state != CloseFreezeMigrationState::SWITCHING) return status;
    refreshCloseFreezeMigrationChecks(nullptr);
    // The copy taken above predates the refresh, so the gate is asked again.
    return gate.status(account);
}
