// The submission and intent registries of the site, account and trading day being traded:
// built on first use and again when the scope changes, restored from their logs in durable
// mode and carried back into the order identity maps, the activity book, the reservation
// ledger and the intent registry.

#include <filesystem>

#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "orders/order_entry_state.h"
#include "orders/order_identity_state.h"

namespace fs = std::filesystem;
using close_freeze::IntentRegistry;
using close_freeze::SubmissionPersistenceMode;
using close_freeze::SubmissionRegistry;
using close_freeze::SubmitEvidence;

namespace gateway_detail {

// Turns any text into one path component. ASCII letters, digits and '-' stay, and each other byte
// becomes '_' plus two hex digits: "a/b" gives "a_2Fb", ".." gives "_2E_2E", so no separator or
// dot survives to change the folder. '_' is escaped too ("a_b" gives "a_5Fb"), which keeps
// different non-empty texts from sharing a name. Changing this mapping would move the logs already
// on disk out of reach.
std::string conditionalPathPart(const std::string& text) {
    if (text.empty()) return "unknown";
    static const char kHex[] = "0123456789ABCDEF";
    std::string part;
    part.reserve(text.size());
    for (const char c : text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-';
        if (keep) {
            part += c;
            continue;
        }
        // Where char is signed, a byte such as 0xE4 is negative and its shifted value would index
        // before kHex; as unsigned it gives 'E' and '4'.
        const auto byte = static_cast<unsigned char>(c);
        part += '_';
        part += kHex[byte >> 4];
        part += kHex[byte & 0x0F];
    }
    return part;
}

}  // namespace gateway_detail

namespace {

using gateway_detail::conditionalPathPart;

// Site and account are separate folders, so a log is reached only through its own pair; site "A.1"
// with account "100" ends in site/A_2E1/account/100/journal.
fs::path journalFolder(const std::string& dataRoot, const std::string& siteId,
                       const std::string& accountId) {
    return fs::path(dataRoot) / "ctp-freeze" / "site" / conditionalPathPart(siteId) / "account" /
           conditionalPathPart(accountId) / "journal";
}

}  // namespace

std::string GatewayService::submissionRegistryPath(const std::string& siteId,
                                                   const std::string& accountId,
                                                   const std::string& tradingDay) const {
    std::string dataRoot;
    {
        // The root is copied in a short lock, so the path is built without holding siteMutex.
        std::lock_guard<std::mutex> lock(siteMutex);
        dataRoot = activeConfig.data_root;
    }
    return (journalFolder(dataRoot, siteId, accountId) /
            (conditionalPathPart(tradingDay) + ".wal"))
        .string();
}

void GatewayService::markCloseFreezeMigrationRecovery(const std::string& reason) {
    const std::string account = currentLoginAccountId();
    // The gate is marked per account; with no account logged in there is nothing to mark.
    if (!account.empty()) orderEntry->migrationGate.markRecoveryRequired(account, reason);
}

// Returns the cached registry when the scope matches, otherwise builds and restores both
// registries under registryMutex. Null means failure, with the code in error if the caller passed
// one. The caller must not hold registryMutex, which is not recursive.
std::shared_ptr<SubmissionRegistry> GatewayService::submissionRegistryForCurrentSession(
    const std::string& siteId, const std::string& accountId, const std::string& tradingDay,
    std::string* error) {
    // The short code goes to the migration gate and the caller, the detailed reason to the
    // persistence failure. Past the identity check it runs with registryMutex held, so nothing it
    // calls may take that mutex.
    const auto fail = [&](const char* code, const std::string& persistenceReason) {
        markPersistenceFailure(persistenceReason);
        startupReconciliationFailed.store(true);
        markCloseFreezeMigrationRecovery(code);
        if (error) *error = code;
        return std::shared_ptr<SubmissionRegistry>();
    };
    // An incomplete identity is only reported: no failure flag is set, and a later call with all
    // three parts can still succeed.
    if (siteId.empty() || accountId.empty() || tradingDay.empty()) {
        if (error) *error = "SUBMISSION_IDENTITY_NOT_READY";
        return nullptr;
    }
    // openSubmissionRegistryForSession builds the same string to recognise the day; both must keep
    // the same parts, order and separator.
    const std::string scope = siteId + "|" + accountId + "|" + tradingDay;
    bool durable = false;
    {
        std::lock_guard<std::mutex> lock(siteMutex);
        durable = activeConfig.durable_submission_recovery_enabled;
    }
    const auto mode = durable ? SubmissionPersistenceMode::DURABLE
                              : SubmissionPersistenceMode::IN_MEMORY;

    auto& state = *orderEntry;
    std::lock_guard<std::mutex> lock(state.registryMutex);
    // Only the scope is compared, not the mode, so a changed durable setting takes effect once the
    // registry is built again.
    if (state.submissions && state.scope == scope) return state.submissions;

    // This takes siteMutex while registryMutex is held, so code holding siteMutex must not go on
    // to take registryMutex.
    const std::string walPath = submissionRegistryPath(siteId, accountId, tradingDay);
    auto registry = std::make_shared<SubmissionRegistry>(walPath, mode);
    const auto restored = registry->restore();
    if (!restored.ok()) {
        LOG_ERROR("Submission registry restore failed: scope=" + scope +
                  ", error=" + restored.message);
        return fail("SUBMISSION_RECOVERY_REQUIRED", restored.message);
    }
    // A restore can succeed and still carry a message; that is logged and the build goes on.
    if (!restored.message.empty()) {
        LOG_WARN("Submission registry restored with warning: scope=" + scope +
                 ", warning=" + restored.message);
    }
    if (durable) {
        for (const auto& record : registry->snapshot()) {
            // Without an order reference there is nothing to map the client's id to.
            if (record.order_ref.empty()) continue;
            orderIdentities->recordSentOrder(record.identity.client_order_id, record.order_ref,
                                             record.front_id, record.session_id,
                                             record.identity.trading_day);
        }
        if (!restoreSubmissionLedgerSnapshots(*registry)) {
            LOG_ERROR("Submission registry contains an unmaterializable recovery record: scope=" +
                      scope);
            return fail("SUBMISSION_RECOVERY_REQUIRED",
                        "submission snapshot could not be materialized");
        }
    }
    state.submissions = registry;

    // The day part can't contain a dot, so "20250102.intents.wal" never collides with the
    // submission log of any day.
    const std::string intentPath =
        (fs::path(walPath).parent_path() / (conditionalPathPart(tradingDay) + ".intents.wal"))
            .string();
    auto intents = std::make_shared<IntentRegistry>(intentPath, mode);
    const auto intentRestored = intents->restore();
    if (!intentRestored.ok()) {
        LOG_ERROR("Intent registry restore failed: scope=" + scope +
                  ", error=" + intentRestored.message);
        return fail("INTENT_RECOVERY_REQUIRED", intentRestored.message);
    }
    // Runs after the intent log's own restore, so the intents carried by submission records are
    // applied to what that log already gave.
    if (durable && !restoreSubmissionLedgerIntents(*registry, *intents)) {
        LOG_ERROR("Submission registry contains an unmaterializable intent snapshot: scope=" +
                  scope);
        return fail("INTENT_RECOVERY_REQUIRED", "intent snapshot could not be materialized");
    }
    state.intents = intents;
    // Set only once both registries stand: after a failed build for a new scope, the early return
    // above does not match and the next call builds again.
    state.scope = scope;

    // A volatile pair starts empty: nothing of an earlier one can need recovery.
    const bool recovery = durable && registry->recoveryQueriesRequired();
    // Success also clears a flag left by an earlier failed attempt, unless the journal still holds
    // submissions that need recovery queries.
    startupReconciliationFailed.store(recovery);
    if (recovery) markCloseFreezeMigrationRecovery("SUBMISSION_RECOVERY_REQUIRED");
    return registry;
}

// Puts the activity and reservation of each record back into the books and stops at the first one
// it can't restore; the caller then fails the whole build.
bool GatewayService::restoreSubmissionLedgerSnapshots(const SubmissionRegistry& registry) {
    auto& activities = orderActivityBook();
    auto& ledger = orderEntry->closeReservations;
    for (const auto& record : registry.snapshot()) {
        if (record.submit_evidence == SubmitEvidence::RETURNED_NOT_ACCEPTED) continue;
        if (!record.activity_snapshot) return false;
        // A record that names a reservation must carry its snapshot; one with neither is complete
        // with its activity alone.
        if (!record.reservation_id.empty() && !record.reservation_snapshot) return false;
        if (!activities.restoreSubmittingActivity(*record.activity_snapshot)) return false;
        if (!record.reservation_snapshot) continue;
        // An accepted submission gets its reservation back as submitting. Any other evidence left
        // at this point leaves the outcome open, so the reservation returns as one in recovery.
        const bool accepted = record.submit_evidence == SubmitEvidence::RETURNED_ACCEPTED;
        const bool restored =
            accepted ? ledger.restoreSubmittingReservation(*record.reservation_snapshot)
                     : ledger.restoreRecoveryReservation(*record.reservation_snapshot);
        if (!restored) return false;
    }
    return true;
}

bool GatewayService::restoreSubmissionLedgerIntents(const SubmissionRegistry& registry,
                                                    IntentRegistry& intents) {
    for (const auto& record : registry.snapshot()) {
        if (record.submit_evidence == SubmitEvidence::RETURNED_NOT_ACCEPTED) continue;
        // Unlike the activity snapshot, a missing intent is no error.
        if (!record.intent_snapshot) continue;
        const auto& intent = *record.intent_snapshot;
        // The snapshot must belong to its record by both ids; a mismatch fails the restore rather
        // than tying an intent to another order.
        if (record.intent_id != intent.intent_id) return false;
        if (record.identity.client_order_id != intent.client_order_id) return false;
        if (!intents.restoreFromSubmission(intent).ok()) return false;
    }
    return true;
}

// ---- Session hooks ----

// A login: the same site, account and trading day carry on with the day's records, route maps
// and exercise orders (the references restart, the client's ids do not), also when another
// account traded in between (its books were parked); anything else starts the day empty.
void GatewayService::openSubmissionRegistryForSession(const std::string& accountId,
                                                      const std::string& tradingDay) {
    const std::string siteId = currentSiteId();
    if (!siteId.empty() && !accountId.empty() && !tradingDay.empty()) {
        // Usually done at the login report already.
        enterAccountDayScope(siteId, accountId, tradingDay);
        const std::string scope = siteId + "|" + accountId + "|" + tradingDay;
        bool sameDay = false;
        {
            // The lock ends with this block because resetSessionRegistries takes the same mutex.
            std::lock_guard<std::mutex> lock(orderEntry->registryMutex);
            sameDay = orderEntry->submissions && orderEntry->scope == scope;
        }
        // The emptying comes before the build below, which in durable mode writes the day's sent
        // orders into the identity maps.
        if (!sameDay) {
            resetSessionRegistries();
            clearOrderRouteMaps();
            // Already done at the login report when the replay may have named declarations.
            clearExecOrderRecordsFor(scope);
            clearKeptCloseSplits();
        }
    }
    // The result is dropped: a failed restore shows through the startup flag and the migration
    // gate, and an incomplete identity changes nothing.
    submissionRegistryForCurrentSession(siteId, accountId, tradingDay, nullptr);
}

// A released session leaves the day's registries for the next login of the same scope; the
// recovery flag is the next login's bootstrap to decide. Durable registries are read back from
// their journal at the next login instead, which also carries them into the books the release
// empties.
void GatewayService::keepSessionRegistriesForDay() {
    if (durableSubmissionRecoveryEnabled()) {
        resetSessionRegistries();
        clearOrderRouteMaps();
        clearExecOrderRecords();
        clearKeptCloseSplits();
        return;
    }
    // The registries and their scope stay, which is how the next login recognises the same day.
    startupReconciliationFailed.store(false);
}

void GatewayService::resetSessionRegistries() {
    auto& state = *orderEntry;
    std::lock_guard<std::mutex> lock(state.registryMutex);
    // Callers may still hold the shared pointer, so the registry is invalidated and emptied itself
    // before this reference goes. The inner call runs first and its result is what resetForSession
    // receives.
    if (state.submissions) state.submissions->resetForSession(state.submissions->invalidateSession());
    if (state.intents) state.intents->resetForSession(state.intents->invalidateSession());
    state.submissions.reset();
    state.intents.reset();
    state.scope.clear();
    startupReconciliationFailed.store(false);
}

// Empties only the reservations and the migration gate; the registries and their scope are left as
// they are.
void GatewayService::resetCloseFreezeBooks() {
    orderEntry->closeReservations.reset();
    orderEntry->migrationGate.reset();
}
