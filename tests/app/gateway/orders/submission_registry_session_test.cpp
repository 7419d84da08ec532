// The per-session submission registries: one pair per site, account and trading day, the
// volatile build starting clean, and the durable restore from a journal written by hand.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "gateway/gateway_service.h"
#include "gateway_test_peer.h"
#include "infra/durable_writer.h"
#include "log_capture.h"
#include "orders/order_activity_book.h"
#include "orders/submission_registry.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
namespace cf = close_freeze;

// Gives a test a real service over its own temporary data root, so a fixture starts with no
// journal on disk. The flag picks the mode: false gives a registry held in memory, true gives one
// restored from and written to a journal. The peer reads and sets the service state that the
// assertions need.
struct RegistryFixture {
    explicit RegistryFixture(bool durable) {
        GatewayConfig config;
        config.data_root = dir.path();
        config.durable_submission_recovery_enabled = durable;
        service = std::make_unique<GatewayService>(config);
        peer = std::make_unique<GatewayServiceTestPeer>(*service);
        // Only the account is set here. Tests that open the registry through the peer pass no
        // site, so they call setSite first; open() names its whole scope itself.
        peer->setAccount("A", "");
    }
    // Site and account stay fixed, so two calls differ in scope only by the day. A null error is
    // allowed, and some tests pass one.
    std::shared_ptr<cf::SubmissionRegistry> open(const std::string& day, std::string* error) {
        return service->submissionRegistryForCurrentSession("S", "A", day, error);
    }

    // Members are destroyed in reverse order: the peer goes before the service it refers to, and
    // the service before the directory that holds its files. Keep this order.
    testutil::TempDir dir;
    std::unique_ptr<GatewayService> service;
    std::unique_ptr<GatewayServiceTestPeer> peer;
};

TEST(SubmissionRegistrySession, AnEmptyScopePartBuildsNothing) {
    RegistryFixture f(false);
    // Each row blanks one part and leaves the other two valid, so the refusal can only come from
    // the blank one.
    const char* const parts[][3] = {{"", "A", "D"}, {"S", "", "D"}, {"S", "A", ""}};
    for (const auto& p : parts) {
        std::string error;
        EXPECT_EQ(f.service->submissionRegistryForCurrentSession(p[0], p[1], p[2], &error),
                  nullptr);
        EXPECT_EQ(error, "SUBMISSION_IDENTITY_NOT_READY");
        // The same refusal must hold when the caller leaves out the error argument.
        EXPECT_EQ(f.service->submissionRegistryForCurrentSession(p[0], p[1], p[2]), nullptr);
    }
    // The refusal built nothing: the next valid call still starts clean.
    f.peer->setRecoveryRequired(true);
    std::string error;
    // A volatile build clears the recovery flag, so the flag still being set after this call shows
    // that the refusal came before any build.
    EXPECT_EQ(f.open("", &error), nullptr);
    EXPECT_TRUE(f.peer->recoveryRequired());
}

TEST(SubmissionRegistrySession, OneScopeOnePairAnotherDayANewOne) {
    RegistryFixture f(false);
    std::string error;
    const auto first = f.open("20261214", &error);
    ASSERT_NE(first, nullptr) << error;
    EXPECT_EQ(first->mode(), cf::SubmissionPersistenceMode::IN_MEMORY);
    // The pointers are compared, not the contents: a repeated scope gets the very object built
    // before.
    EXPECT_EQ(f.open("20261214", &error), first);

    cf::DurableSubmissionContext context;
    context.activity_lifecycle = "SUBMITTING";
    // One committed record makes the empty snapshots below mean something. Without it, a registry
    // wrongly carried over to another day would look empty too.
    ASSERT_EQ(first->beginCalling({"S", "A", "20261214", "c-1"}, "h1", "client:c-1", "",
                                  "MANUAL", "7", 1, 2, {}, context)
                  .status,
              cf::SubmissionResultStatus::COMMITTED);
    const auto next = f.open("20261215", &error);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, first);
    EXPECT_TRUE(next->snapshot().empty());
    // Going back to the first day builds a third registry, because opening the 15th replaced the
    // pair held for the 14th and a volatile one has no journal to restore from. The test still
    // holds first and next, so the new object cannot reuse their addresses and the pointer checks
    // are reliable.
    const auto again = f.open("20261214", &error);
    EXPECT_NE(again, first);
    EXPECT_NE(again, next);
    EXPECT_TRUE(again->snapshot().empty());

    // A session reset drops the pair: the same scope builds anew.
    f.peer->resetSessionRegistries();
    // This is the scope opened just before, so without the reset the call would have returned the
    // same pointer as again.
    const auto afterReset = f.open("20261214", &error);
    EXPECT_NE(afterReset, again);
    // The volatile registries never touch the data root.
    EXPECT_FALSE(fs::exists(fs::path(f.dir.path()) / "ctp-freeze"));
}

// A release keeps the day's registry and routes for the next login of the same site, account
// and trading day; a login of another one starts empty.
TEST(SubmissionRegistrySession, ALoginOfTheSameDayKeepsItsOrdersAndAnotherStartsEmpty) {
    // The order is always placed under S, A and 20261214; site, account and day describe the login
    // that follows. Apart from the first row, each changes exactly one part, which shows that
    // every part of the scope counts on its own.
    struct Row {
        const char* name;
        const char* site;
        const char* account;
        const char* day;
        bool kept;
    };
    const Row rows[] = {
        {"the same scope", "S", "A", "20261214", true},
        {"another account", "S", "B", "20261214", false},
        {"another trading day", "S", "A", "20261215", false},
        {"another site", "T", "A", "20261214", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RegistryFixture f(false);
        f.peer->setSite("S", "Site", GatewayService::SiteSessionState::Active);
        // Unlike open(), this takes the site from the session and leaves the registry as the
        // service's current one, which the peer then reads back.
        f.peer->openSubmissionRegistryForSession("A", "20261214");
        const auto first = f.peer->submissionRegistry();
        ASSERT_NE(first, nullptr);
        cf::DurableSubmissionContext context;
        context.activity_lifecycle = "SUBMITTING";
        ASSERT_EQ(first->beginCalling({"S", "A", "20261214", "c-1"}, "h1", "client:c-1", "",
                                      "MANUAL", "101", 1, 2, {}, context)
                      .status,
                  cf::SubmissionResultStatus::COMMITTED);
        // The order gets both of its routes: reference 101 with front 1 and session 2, the same
        // numbers as in the registry record, and exchange number 7001 on SHFE. Both have to
        // survive or vanish together with the registry.
        f.peer->orderIdentities().recordSentOrder("c-1", "101", 1, 2, "20261214");
        f.peer->orderIdentities().recordOrderSysId("SHFE", "7001", "c-1");
        // Raised only so that the release below can be seen to clear it.
        f.peer->setRecoveryRequired(true);

        f.peer->releaseDayOrderState();
        EXPECT_FALSE(f.peer->recoveryRequired());
        // The site changes after the release and before the next open, as the open reads it from
        // the session.
        f.peer->setSite(row.site, "Site", GatewayService::SiteSessionState::Active);
        f.peer->openSubmissionRegistryForSession(row.account, row.day);
        const auto next = f.peer->submissionRegistry();
        ASSERT_NE(next, nullptr);
        // Holding first keeps its address taken, so a newly built registry can never compare equal
        // to it by chance.
        EXPECT_EQ(next == first, row.kept);
        EXPECT_EQ(next->snapshot().size(), row.kept ? 1u : 0u);
        // A reference with no known client id comes back as itself, so a dropped route gives "101"
        // here. The two lookups below give an empty string instead.
        EXPECT_EQ(f.service->orderRefToClientOrderId("101", 1, 2, "20261214"),
                  row.kept ? "c-1" : "101");
        EXPECT_EQ(f.service->clientOrderIdToOrderRef("c-1"), row.kept ? "101" : "");
        EXPECT_EQ(f.service->orderSysIdToClientOrderId("SHFE", "7001"), row.kept ? "c-1" : "");
    }
}

TEST(SubmissionRegistrySession, AVolatileBuildClearsTheRecoveryFlag) {
    // Durable mode would not do here: a restore that finds an order in flight raises this same
    // flag.
    RegistryFixture f(false);
    f.peer->setRecoveryRequired(true);
    ASSERT_NE(f.open("20261214", nullptr), nullptr);
    EXPECT_FALSE(f.peer->recoveryRequired());
    // Handing out the pair it holds changes nothing.
    f.peer->setRecoveryRequired(true);
    // The second call finds the pair already built, so no build runs and the flag set by hand
    // stays as it was.
    ASSERT_NE(f.open("20261214", nullptr), nullptr);
    EXPECT_TRUE(f.peer->recoveryRequired());
}

TEST(SubmissionRegistrySession, PathPartsKeepLettersDigitsAndHyphensAndEscapeTheRest) {
    GatewayConfig config;
    config.data_root = "/data";
    // Only the path is worked out from the data root; the test creates nothing under /data.
    GatewayService service(config);
    struct Row {
        const char* site;
        const char* account;
        const char* day;
        const char* path;
    };
    const Row rows[] = {
        {"sim-1", "A9", "20261214", "/data/ctp-freeze/site/sim-1/account/A9/journal/20261214.wal"},
        {"a b", "x/y", "../..",
         "/data/ctp-freeze/site/a_20b/account/x_2Fy/journal/_2E_2E_2F_2E_2E.wal"},
        {"站", "a_b.c", "", "/data/ctp-freeze/site/_E7_AB_99/account/a_5Fb_2Ec/journal/unknown.wal"},
        {"", "", "D", "/data/ctp-freeze/site/unknown/account/unknown/journal/D.wal"},
    };
    // Each byte outside letters, digits and hyphens becomes an underscore and two hex digits: the
    // space in "a b" is byte 20, giving a_20b, and the one Chinese character is three UTF-8 bytes,
    // giving _E7_AB_99. Dots and slashes are escaped too, so a day of "../.." cannot climb out of
    // the journal folder. An empty part becomes "unknown".
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(service.submissionRegistryPath(row.site, row.account, row.day), row.path);
    }
    // Sites differing only in such bytes keep their own folders.
    EXPECT_NE(service.submissionRegistryPath("a b", "A", "D"),
              service.submissionRegistryPath("a/b", "A", "D"));
    // The underscore is escaped as well, which keeps the mapping one to one: a_b becomes a_5Fb and
    // a.b becomes a_2Eb.
    EXPECT_NE(service.submissionRegistryPath("a_b", "A", "D"),
              service.submissionRegistryPath("a.b", "A", "D"));
}

// ---- Durable restore from a handwritten journal ----

const std::string kDay = "20261214";

// Serves twice: as the snapshot stored in a journal record, and as the key with which the restore
// test looks the order up in the activity book. Changing a field here changes both sides.
cf::OrderActivityUpdate submittingClose(const std::string& clientOrderId,
                                        const std::string& orderRef) {
    cf::OrderActivityUpdate u;
    u.order_ref = orderRef;
    u.front_id = 1;
    u.session_id = 2;
    u.site_id = "S";
    u.account_id = "A";
    u.client_order_id = clientOrderId;
    u.exchange_id = "SHFE";
    u.trading_day = kDay;
    u.instrument_id = "rb2605";
    u.direction = ports::trading::Direction::SELL;
    u.offset_flag = ports::trading::Offset::CLOSE;
    u.hedge_flag = ports::trading::HedgeFlag::SPECULATION;
    u.volume = 5;
    // Nothing has traded yet, so the remaining volume equals the full 5.
    u.volume_remaining = 5;
    return u;
}

// The journal record of a close whose broker call has begun and has no recorded outcome. The
// restore therefore cannot tell whether the order went out.
cf::SubmissionRecord callingRecord(const std::string& clientOrderId, const std::string& orderRef) {
    cf::SubmissionRecord r;
    r.identity = {"S", "A", kDay, clientOrderId};
    r.payload_hash = "h-" + clientOrderId;
    r.activity_id = "client:" + clientOrderId;
    r.source = "MANUAL";
    r.order_ref = orderRef;
    // Front and session repeat those in the activity snapshot, and the restored route is looked up
    // under 1 and 2.
    r.front_id = 1;
    r.session_id = 2;
    r.submit_evidence = cf::SubmitEvidence::CALLING;
    r.record_revision = 1;
    r.global_sequence = 1;
    r.activity_snapshot = submittingClose(clientOrderId, orderRef);
    return r;
}

// Returns void because ASSERT_EQ needs that. An empty payload list creates the folder but no log,
// which the unreadable intent log case uses. Call it before the registry is first opened, since
// the restore reads the journal then.
void writeJournal(const std::string& wal, const std::vector<std::string>& payloads) {
    fs::create_directories(fs::path(wal).parent_path());
    durable_storage::DurableWriter writer;
    for (const auto& p : payloads) ASSERT_EQ(writer.appendWal(wal, p).code, 0);
}

TEST(SubmissionRegistrySession, ADurableRestoreMaterializesEveryBook) {
    RegistryFixture f(true);
    // The path comes from the service, so the handwritten journal lies exactly where the restore
    // will look.
    const auto wal = f.service->submissionRegistryPath("S", "A", kDay);
    writeJournal(wal, {cf::SubmissionRegistry::encodeRecord(callingRecord("c-1", "12"))});

    std::string error;
    const auto registry = f.open(kDay, &error);
    ASSERT_NE(registry, nullptr) << error;
    EXPECT_EQ(registry->mode(), cf::SubmissionPersistenceMode::DURABLE);
    ASSERT_EQ(registry->snapshot().size(), 1u);
    // The order in flight needs the recovery queries.
    EXPECT_TRUE(f.peer->recoveryRequired());
    EXPECT_EQ(f.peer->migrationStatus("A").state, cf::CloseFreezeMigrationState::RECOVERY_REQUIRED);
    EXPECT_EQ(f.peer->migrationStatus("A").reason, "SUBMISSION_RECOVERY_REQUIRED");
    // Identity maps, activity book.
    EXPECT_EQ(f.service->orderRefToClientOrderId("12", 1, 2, kDay), "c-1");
    EXPECT_EQ(f.service->clientOrderIdToOrderRef("c-1"), "12");
    const auto activity = f.peer->orderActivityBook().find(submittingClose("c-1", "12"));
    ASSERT_TRUE(activity.has_value());
    // The snapshot sets no lifecycle of its own; the restored entry shows SUBMITTING for a record
    // whose evidence is CALLING.
    EXPECT_EQ(activity->lifecycle, cf::ActivityLifecycle::SUBMITTING);
    // Persistence is ready although recovery is required: the journal was read in full, and only
    // the order's outcome is open.
    EXPECT_EQ(f.peer->persistenceReadiness(), "READY");
    // The intent log sits beside the submission log.
    EXPECT_TRUE(fs::exists(fs::path(wal).parent_path() / (kDay + ".intents.wal")));
}

TEST(SubmissionRegistrySession, DurableRestoreFailuresRefuseWithTheirCodesAndLines) {
    struct Row {
        const char* name;
        std::function<std::vector<std::string>()> journal;
        const char* intents;  // the intent log's one line, or null
        const char* code;
        const char* line;
    };
    // The record decodes, but without a snapshot there is nothing to fill the activity book from,
    // so the restore must refuse it rather than drop the order.
    auto noActivity = [] {
        auto r = callingRecord("c-1", "12");
        r.activity_snapshot.reset();
        return std::vector<std::string>{cf::SubmissionRegistry::encodeRecord(r)};
    };
    // The record names intent i-1 while its snapshot carries i-2. The submission log itself reads
    // well, and the refusal comes under the intent code.
    auto mismatchedIntent = [] {
        auto r = callingRecord("c-1", "12");
        r.intent_id = "i-1";
        cf::SubmissionIntent intent;
        intent.intent_id = "i-2";
        intent.client_order_id = "c-1";
        r.intent_snapshot = intent;
        return std::vector<std::string>{cf::SubmissionRegistry::encodeRecord(r)};
    };
    // Lines ending in "error=" are matched only up to there, because the parser's own text
    // follows.
    const Row rows[] = {
        {"unreadable record", [] { return std::vector<std::string>{"{not json"}; }, nullptr,
         "SUBMISSION_RECOVERY_REQUIRED", "Submission registry restore failed: scope=S|A|20261214, error="},
        {"no activity snapshot", noActivity, nullptr, "SUBMISSION_RECOVERY_REQUIRED",
         "Submission registry contains an unmaterializable recovery record: scope=S|A|20261214"},
        {"unreadable intent log", [] { return std::vector<std::string>{}; }, "{not json",
         "INTENT_RECOVERY_REQUIRED", "Intent registry restore failed: scope=S|A|20261214, error="},
        {"intent of another id", mismatchedIntent, nullptr, "INTENT_RECOVERY_REQUIRED",
         "Submission registry contains an unmaterializable intent snapshot: scope=S|A|20261214"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testutil::LogCapture log;
        RegistryFixture f(true);
        const auto wal = f.service->submissionRegistryPath("S", "A", kDay);
        // Each log is written before open() runs. In the intent log case this call writes no
        // submission record, so the failure can only come from the intent log.
        writeJournal(wal, row.journal());
        if (row.intents) {
            writeJournal((fs::path(wal).parent_path() / (kDay + ".intents.wal")).string(),
                         {row.intents});
        }
        std::string error;
        EXPECT_EQ(f.open(kDay, &error), nullptr);
        EXPECT_EQ(error, row.code);
        EXPECT_TRUE(log.contains(row.line));
        EXPECT_TRUE(f.peer->recoveryRequired());
        // Here the store itself could not be restored, unlike an order in flight, which also
        // requires recovery but leaves persistence READY.
        EXPECT_EQ(f.peer->persistenceReadiness(), "FAILED");
        EXPECT_EQ(f.peer->migrationStatus("A").state,
                  cf::CloseFreezeMigrationState::RECOVERY_REQUIRED);
        EXPECT_EQ(f.peer->migrationStatus("A").reason, row.code);
        // Nothing was kept as the scope's pair: the next call tries again.
        EXPECT_EQ(f.open(kDay, nullptr), nullptr);
    }
}

}  // namespace
