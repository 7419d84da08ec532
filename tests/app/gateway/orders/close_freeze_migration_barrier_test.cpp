// The close-freeze migration barrier of the login account: the eight checks from the
// gateway's state, one advance from LEGACY to READY when they all hold, recovery kept.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "gateway/gateway_service.h"
#include "gateway_test_peer.h"
#include "log_capture.h"
#include "orders/close_freeze_migration.h"
#include "orders/order_activity_book.h"
#include "test_util.h"

namespace {

namespace cf = close_freeze;
using State = cf::CloseFreezeMigrationState;

// A service whose session state lets every check hold except those the fixture's options
// break: account A on site S, an empty volatile registry, facts rebuilt, the book initialised.
struct Barrier {
    // With fresh set, and once openRegistry() has been called, all checks hold, so a test can
    // break a single one and know the cause. With fresh unset, the checks for the old lock entry
    // and the client version fail. The registry is not opened here because its absence is itself
    // one of the tested states.
    explicit Barrier(bool fresh, const std::string& account = "A") {
        GatewayConfig config;
        config.fresh_install_mode = fresh;
        service = std::make_unique<GatewayService>(config);
        peer = std::make_unique<GatewayServiceTestPeer>(*service);
        peer->setSite("S", "site", GatewayService::SiteSessionState::Active);
        peer->setAccount(account, "");
        peer->setFactsReady(true);
        // The two flags are whether the book was ever initialised and whether a refresh is
        // running; the reconciliation check needs the first to be true and the second false.
        peer->setPositionBookReady(true, false);
    }
    // Asking for the current session's registry creates it as a side effect. Until then the check
    // for pending new acknowledgements fails. The ASSERT only leaves this helper, not the calling
    // test.
    void openRegistry() {
        ASSERT_NE(service->submissionRegistryForCurrentSession("S", "A", "20261214"), nullptr);
    }
    // Asks for account A by name, whatever account the constructor was given, so a test with an
    // empty account reads the status from the service instead.
    cf::CloseFreezeMigrationStatus status() { return peer->migrationStatus("A"); }

    // The peer is built on a reference to the service. Members are destroyed in reverse order, so
    // it must stay declared after the service in order to go first.
    std::unique_ptr<GatewayService> service;
    std::unique_ptr<GatewayServiceTestPeer> peer;
};

// Offset and site are parameters because they decide whether the open-order check counts the
// order. No exchange number is set and nothing is filled, so the book treats it as still being
// submitted.
cf::OrderActivityUpdate liveOrder(ports::trading::Offset offset, const std::string& site) {
    cf::OrderActivityUpdate u;
    u.site_id = site;
    u.account_id = "A";
    u.client_order_id = "c-open";
    u.order_ref = "12";
    u.front_id = 1;
    u.session_id = 2;
    u.exchange_id = "SHFE";
    u.trading_day = "20261214";
    u.instrument_id = "rb2605";
    u.direction = ports::trading::Direction::BUY;
    u.offset_flag = offset;
    u.hedge_flag = ports::trading::HedgeFlag::SPECULATION;
    u.volume = 2;
    u.volume_remaining = 2;
    return u;
}

TEST(CloseFreezeMigrationBarrier, FreshInstallGoesFromLegacyToReadyInOneAdvance) {
    testutil::LogCapture log;
    Barrier b(true);
    b.openRegistry();
    EXPECT_EQ(b.status().state, State::LEGACY);
    // One call covers the whole path: it starts the barrier, refreshes the checks and, as they all
    // hold, completes it. The log lines below are the trace of these three steps.
    b.service->advanceCloseFreezeMigration();
    EXPECT_EQ(b.status().state, State::READY);
    EXPECT_TRUE(b.status().checks.allSatisfied());
    EXPECT_EQ(log.countMessage(LogLevel::INFO,
                               "Close-freeze migration barrier started: account_id=A"),
              1u);
    EXPECT_TRUE(log.contains("Close-freeze migration checks refreshed: account_id=A, first_missing="));
    EXPECT_EQ(log.countMessage(LogLevel::INFO,
                               "Close-freeze migration barrier completed: account_id=A"),
              1u);
    // trading_day is blank because this setup has no source for the current day; the day given to
    // openRegistry() does not appear in its place.
    EXPECT_TRUE(log.contains(
        "[CloseFreezeTrace] migration open-order check: account=A, site=S, trading_day=, "
        "nonterminal_open_order_count=0"));

    // Recovery stays until submission recovery settles it; advances leave it alone.
    b.service->markCloseFreezeMigrationRecovery("ORDER_SUBMISSION_UNKNOWN");
    b.service->advanceCloseFreezeMigration();
    EXPECT_EQ(b.status().state, State::RECOVERY_REQUIRED);
    EXPECT_EQ(b.status().reason, "ORDER_SUBMISSION_UNKNOWN");
}

TEST(CloseFreezeMigrationBarrier, WithoutFreshInstallItStaysSwitching) {
    Barrier b(false);
    b.openRegistry();
    b.service->advanceCloseFreezeMigration();
    EXPECT_EQ(b.status().state, State::SWITCHING);
    // Two checks fail in this setup, the old lock entry and the client version. The reason names
    // only the first of them in check order.
    EXPECT_EQ(b.status().reason, "LEGACY_LOCK_ENTRY_ACTIVE");
    std::string error;
    // A refresh in SWITCHING repeats the checks and returns the first failing one through error,
    // the same text as the status reason.
    EXPECT_FALSE(b.service->refreshCloseFreezeMigrationChecks(&error));
    EXPECT_EQ(error, "LEGACY_LOCK_ENTRY_ACTIVE");
    const auto checks = b.service->closeFreezeMigrationStatus().checks;
    EXPECT_FALSE(checks.legacy_lock_entry_disabled);
    EXPECT_FALSE(checks.client_version_ok);
    // The other checks hold, so the install mode is the only thing that keeps the barrier from
    // completing.
    EXPECT_TRUE(checks.pending_new_acks_clear);
    EXPECT_TRUE(checks.reconciliation_ready);
    EXPECT_TRUE(checks.no_unknown_submissions);
}

// Each row disturbs one state of a setup that would otherwise reach READY, then expects the
// barrier to stop in SWITCHING with that check's reason.
TEST(CloseFreezeMigrationBarrier, EachMissingStateHoldsItsCheck) {
    struct Row {
        const char* name;
        std::function<void(Barrier&)> breakIt;
        const char* firstMissing;
    };
    // Four rows share RECONCILIATION_NOT_READY, because facts, position book and trading-day
    // switch feed the same check. The first row has an empty action since leaving the registry
    // unopened is what breaks it.
    const Row rows[] = {
        {"no registry", [](Barrier&) {}, "PENDING_NEW_ACK"},
        {"facts not rebuilt",
         [](Barrier& b) {
             b.openRegistry();
             b.peer->setFactsReady(false);
         },
         "RECONCILIATION_NOT_READY"},
        {"book refresh running",
         [](Barrier& b) {
             b.openRegistry();
             b.peer->setPositionBookReady(true, true);
         },
         "RECONCILIATION_NOT_READY"},
        {"book never built",
         [](Barrier& b) {
             b.openRegistry();
             b.peer->setPositionBookReady(false, false);
         },
         "RECONCILIATION_NOT_READY"},
        {"trading day switching",
         [](Barrier& b) {
             b.openRegistry();
             b.peer->setTradingDaySwitch(true);
         },
         "RECONCILIATION_NOT_READY"},
        {"live open order",
         [](Barrier& b) {
             // An ASSERT inside a lambda only leaves the lambda. If the order could not be
             // restored, the barrier would go on to READY and the state check below would fail as
             // well.
             b.openRegistry();
             ASSERT_TRUE(b.peer->orderActivityBook().restoreSubmittingActivity(
                 liveOrder(ports::trading::Offset::OPEN, "S")));
         },
         "NONTERMINAL_OPEN_ORDER"},
        {"submission recovery flag",
         [](Barrier& b) {
             b.openRegistry();
             // The flag alone holds the barrier in SWITCHING; it does not move the state to
             // RECOVERY_REQUIRED, which takes an explicit mark.
             b.peer->setRecoveryRequired(true);
         },
         "UNKNOWN_SUBMISSION"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new service for each row, because both the state and the broken condition would
        // otherwise carry over to the next one.
        Barrier b(true);
        row.breakIt(b);
        b.service->advanceCloseFreezeMigration();
        EXPECT_EQ(b.status().state, State::SWITCHING);
        EXPECT_EQ(b.status().reason, row.firstMissing);
    }
}

TEST(CloseFreezeMigrationBarrier, OnlyOpenOrdersOfThisSiteCountAndEachIsLogged) {
    testutil::LogCapture log;
    Barrier b(true);
    b.openRegistry();
    auto& book = b.peer->orderActivityBook();
    // Right site but a close order, followed by an open order on another site. Each fails one of
    // the two conditions for being counted, so the count stays at zero and the barrier completes.
    ASSERT_TRUE(book.restoreSubmittingActivity(liveOrder(ports::trading::Offset::CLOSE, "S")));
    auto elsewhere = liveOrder(ports::trading::Offset::OPEN, "T");
    // liveOrder() gives every order the same client order id, so it is changed here to keep the
    // two activities apart.
    elsewhere.client_order_id = "c-other";
    ASSERT_TRUE(book.restoreSubmittingActivity(elsewhere));
    b.service->advanceCloseFreezeMigration();
    EXPECT_EQ(b.status().state, State::READY);

    // The counterpart: right site and open offset together hold the barrier. The order counts even
    // though the current day is blank, so its own day does not exclude it.
    Barrier open(true);
    open.openRegistry();
    ASSERT_TRUE(open.peer->orderActivityBook().restoreSubmittingActivity(
        liveOrder(ports::trading::Offset::OPEN, "S")));
    open.service->advanceCloseFreezeMigration();
    EXPECT_FALSE(open.status().checks.no_nonterminal_open_orders);
    EXPECT_TRUE(log.contains("[CloseFreezeTrace] nonterminal open activity: activity_id="));
    EXPECT_TRUE(log.contains(", lifecycle=SUBMITTING, client_order_id=c-open, order_ref=[12], "
                             "order_sys_id=[], site=S, account=A, order_day=20261214, "
                             "current_day=, instrument=rb2605, exchange=SHFE, volume=2, "
                             "traded=0, applied_trade=0, remaining=2"));
    EXPECT_TRUE(log.contains("nonterminal_open_order_count=1"));
}

TEST(CloseFreezeMigrationBarrier, EachOpenActivityIsLoggedOncePerLifecycle) {
    testutil::LogCapture log;
    // Without fresh install the barrier cannot leave SWITCHING, the one state in which a refresh
    // runs the checks, so the test can repeat them as often as it needs.
    Barrier b(false);
    b.openRegistry();
    auto& book = b.peer->orderActivityBook();
    ASSERT_TRUE(book.restoreSubmittingActivity(liveOrder(ports::trading::Offset::OPEN, "S")));
    auto second = liveOrder(ports::trading::Offset::OPEN, "S");
    second.client_order_id = "c-two";
    second.order_ref = "13";
    ASSERT_TRUE(book.restoreSubmittingActivity(second));
    // Counts the warnings for one order in one lifecycle. The comma after the id makes it match as
    // a whole.
    const auto lines = [&](const std::string& cid, const char* lifecycle) {
        return log.count(testutil::atLevel(LogLevel::WARN) &&
                         testutil::withText("[CloseFreezeTrace] nonterminal open activity: ") &&
                         testutil::withText(std::string(", lifecycle=") + lifecycle +
                                            ", client_order_id=" + cid + ","));
    };

    // Switching: every return re-runs the checks; each order's line is written once.
    const auto checks = [&] { return log.count(LogLevel::INFO, "nonterminal_open_order_count=2"); };
    b.service->advanceCloseFreezeMigration();
    ASSERT_EQ(b.status().state, State::SWITCHING);
    // Only a lower limit is set for the summary lines of the advance itself; what follows is
    // measured as growth from this number.
    const std::size_t before = checks();
    ASSERT_GE(before, 1u);
    for (int i = 0; i < 5; ++i) {
        std::string error;
        EXPECT_FALSE(b.service->refreshCloseFreezeMigrationChecks(&error));
    }
    EXPECT_EQ(lines("c-open", "SUBMITTING"), 1u);
    EXPECT_EQ(lines("c-two", "SUBMITTING"), 1u);
    // Each of the five refreshes writes one summary line, which proves that the checks really ran
    // while the lines for the single orders were not repeated.
    EXPECT_EQ(checks(), before + 5);

    // The exchange takes one: its new lifecycle is written once more, the other stays silent.
    auto accepted = liveOrder(ports::trading::Offset::OPEN, "S");
    // The client order id is unchanged, so this updates the first order instead of adding another.
    // The exchange number and SUBMITTED status move it from SUBMITTING to ACTIVE, which permits
    // one new line.
    accepted.order_sys_id = "901";
    accepted.order_status = ports::trading::OrderStatus::SUBMITTED;
    ASSERT_TRUE(book.applyOrderUpdate(accepted));
    for (int i = 0; i < 3; ++i) b.service->refreshCloseFreezeMigrationChecks(nullptr);
    EXPECT_EQ(lines("c-open", "ACTIVE"), 1u);
    EXPECT_EQ(lines("c-open", "SUBMITTING"), 1u);
    EXPECT_EQ(lines("c-two", "SUBMITTING"), 1u);
    EXPECT_EQ(lines("c-two", "ACTIVE"), 0u);
    // Five refreshes before the change and three after it make 8 summary lines on top of the
    // starting number.
    EXPECT_EQ(checks(), before + 8);
}

TEST(CloseFreezeMigrationBarrier, RefusalsWithoutAnAccountOrOutsideSwitching) {
    // An empty account id stands for a session without a login account; the refresh is refused for
    // that before the state matters.
    Barrier none(true, "");
    std::string error;
    EXPECT_FALSE(none.service->refreshCloseFreezeMigrationChecks(&error));
    EXPECT_EQ(error, "交易账户尚未就绪，请稍后重试");
    none.service->advanceCloseFreezeMigration();  // nothing to do
    const auto status = none.service->closeFreezeMigrationStatus();
    EXPECT_EQ(status.state, State::LEGACY);
    EXPECT_EQ(status.reason, "CLOSE_FREEZE_MIGRATION_REQUIRED");

    // The same refusal is expected on both sides of SWITCHING, first in LEGACY and then, after the
    // advance, in READY.
    Barrier legacy(true);
    EXPECT_FALSE(legacy.service->refreshCloseFreezeMigrationChecks(&error));
    EXPECT_EQ(error, "交易服务尚未完成切换，请稍后重试");
    legacy.openRegistry();
    legacy.service->advanceCloseFreezeMigration();
    ASSERT_EQ(legacy.status().state, State::READY);
    // Both refusals use the same text, so without clearing it the second comparison could pass on
    // what the first one left behind.
    error.clear();
    EXPECT_FALSE(legacy.service->refreshCloseFreezeMigrationChecks(&error));
    EXPECT_EQ(error, "交易服务尚未完成切换，请稍后重试");
    // Beginning again after completion counts as success and does not restart the barrier, so a
    // repeated call cannot take a READY account back to SWITCHING.
    EXPECT_TRUE(legacy.service->beginCloseFreezeMigration(&error));  // READY: begin succeeds
    EXPECT_EQ(legacy.status().state, State::READY);
}

}  // namespace
