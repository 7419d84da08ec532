// Close-freeze admission of close orders on a session logged in on the simulated front: which
// orders reserve (side, bucket, volume), the shadow record and its log line, the enforcement
// refusals, AUTO children, and who releases a reservation when a call stops before the broker.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "forwarding_ports.h"
#include "log_capture.h"
#include "order_entry_sim.h"

namespace {

namespace pt = ports::trading;
namespace gt = gateway::types;
using close_freeze::CloseBucket;
using close_freeze::PositionSide;
using close_freeze::ReservationState;
using oetest::OrderEntrySim;
using testutil::LogCapture;

std::string id(int n) { return oetest::clientOrderId(n); }

bool logged(const LogCapture& logs, std::initializer_list<std::string> parts) {
    for (const auto& line : logs.lines()) {
        bool all = true;
        for (const auto& part : parts) all = all && line.second.find(part) != std::string::npos;
        if (all) return true;
    }
    return false;
}

class Admission : public ::testing::Test {
  protected:
    explicit Admission(const gwtest::SimSiteLogin::ConfigChange& change = nullptr) : s(change) {}
    void SetUp() override { ASSERT_TRUE(s.ready()); }

    int send(const gt::NewOrderRequest& request, gt::OrderSubmissionResult* result,
             std::string* message = nullptr, std::string* cid = nullptr) {
        return s.service().sendOrder(request, message, cid, result);
    }
    close_freeze::CloseReservationLedger& ledger() { return s.peer().closeReservations(); }
    bool holds(const std::string& cid, int volume) {
        const auto r = ledger().findByClientOrderId(cid);
        return r && r->remaining_volume == volume && r->state != ReservationState::RELEASED;
    }

    OrderEntrySim s;
};

// Shadow on, enforcement off (the defaults): closes reserve on their side and bucket; opens
// and combinations never touch the books; a refused reservation does not stop the order.
TEST_F(Admission, ShadowReservesClosesBySideAndBucket) {
    s.peer().setInstrumentReference("SP-rb", "SHFE", "rb", pt::ProductClass::COMBINATION, 10);
    struct Row {
        const char* name;
        gt::NewOrderRequest request;
        bool reserved;
        PositionSide side;
        CloseBucket bucket;
        bool shadowRecord;
    };
    auto buyClose = OrderEntrySim::order(id(4), pt::Offset::CLOSE, pt::Direction::BUY, 2900);
    buyClose.instrument_id = "m2605";
    auto combination = OrderEntrySim::closeLong(id(6), 1);
    combination.instrument_id = "SP-rb";
    const Row rows[] = {
        {"open", OrderEntrySim::order(id(1)), false, PositionSide::LONG, CloseBucket::GENERAL,
         false},
        {"sell close", OrderEntrySim::closeLong(id(2), 3), true, PositionSide::LONG,
         CloseBucket::GENERAL, true},
        {"sell close today", OrderEntrySim::closeLong(id(3), 2, pt::Offset::CLOSE_TODAY), true,
         PositionSide::LONG, CloseBucket::TODAY, true},
        {"buy close", buyClose, true, PositionSide::SHORT, CloseBucket::GENERAL, true},
        {"sell close yesterday", OrderEntrySim::closeLong(id(5), 1, pt::Offset::CLOSE_YESTERDAY),
         true, PositionSide::LONG, CloseBucket::YESTERDAY, true},
        {"combination close", combination, false, PositionSide::LONG, CloseBucket::GENERAL, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string cid = row.request.client_order_id;
        gt::OrderSubmissionResult r;
        EXPECT_EQ(send(row.request, &r), 0);
        const auto held = ledger().findByClientOrderId(cid);
        ASSERT_EQ(held.has_value(), row.reserved);
        const auto shadow = s.peer().shadowComparison(cid);
        ASSERT_EQ(shadow.has_value(), row.shadowRecord);
        // The next row's capture waits for this order's last return. The front refuses the
        // combination outright: no return, nothing to wait for.
        if (row.request.instrument_id != "SP-rb") ASSERT_TRUE(s.settled(cid));
        if (!row.reserved) continue;
        EXPECT_EQ(held->position_key.position_side, row.side);
        EXPECT_EQ(held->bucket, row.bucket);
        EXPECT_EQ(held->requested_volume, row.request.volume);
        EXPECT_EQ(held->owner_type, "MANUAL");
        EXPECT_EQ(held->owner_id, cid);
        EXPECT_TRUE(shadow->shadow_accepted);
        EXPECT_TRUE(shadow->availability_captured);
        EXPECT_EQ(shadow->position_key, held->position_key);
    }

    // 6 of the long 8 are reserved: a close of 5 more is refused by the ledger but still sent.
    LogCapture logs;
    gt::OrderSubmissionResult r;
    EXPECT_EQ(send(OrderEntrySim::closeLong(id(7), 5), &r), 0);
    EXPECT_TRUE(r.accepted);
    EXPECT_FALSE(ledger().findByClientOrderId(id(7)));
    const auto shadow = s.peer().shadowComparison(id(7));
    ASSERT_TRUE(shadow);
    EXPECT_FALSE(shadow->shadow_accepted);
    EXPECT_EQ(shadow->shadow_error, "INSUFFICIENT_CLOSE_AVAILABLE");
    EXPECT_TRUE(logged(logs, {"[CloseFreezeShadow] client_order_id=" + id(7),
                              " key=SHFE|rb2610|hedge=SPECULATION|side=LONG bucket=GENERAL",
                              " requested=5 available=2 accepted=false",
                              " error=INSUFFICIENT_CLOSE_AVAILABLE owner=MANUAL/" + id(7),
                              " renderer_precheck=NOT_PROVIDED legacy_action=CONTINUE",
                              " readiness=READY revision=1 login_generation="}));
    EXPECT_TRUE(logged(logs, {"[CloseFreezeShadow] legacy_result=CTP_API_CALL_ACCEPTED "
                              "client_order_id=" + id(7) +
                              " shadow_accepted=false shadow_error=INSUFFICIENT_CLOSE_AVAILABLE"}));
}

TEST_F(Admission, AnUnknownInstrumentIsNotedAndStillSent) {
    LogCapture logs;
    auto request = OrderEntrySim::closeLong(id(1), 1);
    request.instrument_id = "hc2610";
    gt::OrderSubmissionResult r;
    EXPECT_EQ(send(request, &r), 0);
    EXPECT_TRUE(logged(
        logs, {"[CloseFreezeShadow] decision=EXCHANGE_METADATA_MISSING client_order_id=" + id(1) +
               " instrument=hc2610 action=CONTINUE_LEGACY_ORDER"}));
    const auto shadow = s.peer().shadowComparison(id(1));
    ASSERT_TRUE(shadow);
    EXPECT_EQ(shadow->shadow_error, "EXCHANGE_METADATA_MISSING");
    EXPECT_FALSE(shadow->availability_captured);
}

// A second order under a client order id already reserved replays the reservation; when the
// call then stops, the first (live) order's reservation stays whole.
TEST_F(Admission, AConflictingRepeatLeavesTheLiveOrdersReservation) {
    gt::OrderSubmissionResult first;
    ASSERT_EQ(send(OrderEntrySim::closeLong(id(1), 2), &first), 0);
    ASSERT_TRUE(s.watcher.waitForStatus(first.order_ref, s.sessionId(), "SUBMITTED"));
    gt::OrderSubmissionResult other;
    EXPECT_EQ(send(OrderEntrySim::closeLong(id(1), 2, pt::Offset::CLOSE, 3701), &other), -2);
    EXPECT_EQ(other.error_code, "IDEMPOTENCY_CONFLICT");
    EXPECT_TRUE(holds(id(1), 2));
}

// A repeat of a sent close replays its reservation and tells the shadow record so.
TEST_F(Admission, AReplayedCloseIsRecordedAsReplayed) {
    s.site.sim->holdNextAnswers("ReqOrderInsert");  // no broker outcome reaches the record
    gt::OrderSubmissionResult first;
    ASSERT_EQ(send(OrderEntrySim::closeLong(id(1), 2), &first), 0);
    gt::OrderSubmissionResult again;
    EXPECT_EQ(send(OrderEntrySim::closeLong(id(1), 2), &again), 0);
    EXPECT_TRUE(again.replayed);
    EXPECT_TRUE(holds(id(1), 2));
    EXPECT_EQ(ledger().snapshot().size(), 1u);
    const auto shadow = s.peer().shadowComparison(id(1));
    ASSERT_TRUE(shadow);
    EXPECT_TRUE(shadow->shadow_accepted);
    EXPECT_EQ(shadow->ctp_result, "REPLAYED");
    s.site.sim->releaseHeld();
}

// A thread that holds a position-key guard is refused before admission would wait on it.
TEST_F(Admission, AThreadHoldingTheKeysGuardIsRefusedWithoutWaiting) {
    auto guard = s.peer().positionKeyGuards().lock(s.service().makeAvailabilityKey(
        "SHFE", "rb2610", pt::HedgeFlag::SPECULATION, PositionSide::LONG));
    gt::OrderSubmissionResult r;
    EXPECT_EQ(send(OrderEntrySim::closeLong(id(1), 2), &r), -5);
    EXPECT_EQ(r.error_code, "BUSINESS_LOCK_HELD");
    EXPECT_FALSE(ledger().findByClientOrderId(id(1)));
}

// Nothing is sent when the registry cannot be had: the call's own reservation is released,
// since no return will ever settle it.
TEST_F(Admission, ANoRegistryRefusalReleasesTheCallsReservation) {
    s.peer().resetSessionRegistries();
    s.peer().setDurableSubmissionRecovery(true, s.site.dir.file("data"));
    const std::string wal = s.service().submissionRegistryPath("sim", "u1", pbtest::kTradingDay);
    std::filesystem::create_directories(std::filesystem::path(wal).parent_path());
    std::ofstream(wal) << "not a journal record at all";
    gt::OrderSubmissionResult r;
    EXPECT_EQ(send(OrderEntrySim::closeLong(id(1), 2), &r), -6);
    EXPECT_EQ(r.error_code, "SUBMISSION_RECOVERY_REQUIRED");
    EXPECT_EQ(r.recovery_state, "RECOVERY_REQUIRED");
    EXPECT_EQ(r.submit_evidence, "NOT_ATTEMPTED");
    const auto held = ledger().findByClientOrderId(id(1));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->state, ReservationState::RELEASED);
    EXPECT_EQ(held->remaining_volume, 0);
}

// The recovery flag raised after the gate let the order through (here: while the trader is
// asked whether it is logged in): refused before the broker, the reservation released.
TEST_F(Admission, ARecoveryBarrierRefusalReleasesTheCallsReservation) {
    const auto real = s.service().tradingApi();
    const auto md = s.service().marketDataApi();
    s.peer().installAdapters(
        std::make_shared<oetest::RaisesRecoveryOnLoginCheck>(real, s.peer()), md);
    gt::OrderSubmissionResult r;
    const int value = send(OrderEntrySim::closeLong(id(1), 2), &r);
    s.peer().installAdapters(real, md);
    EXPECT_EQ(value, -4);
    EXPECT_EQ(r.error_code, "RECOVERY_REQUIRED");
    EXPECT_EQ(r.recovery_state, "RECOVERY_REQUIRED");
    const auto held = ledger().findByClientOrderId(id(1));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->state, ReservationState::RELEASED);
    EXPECT_FALSE(s.peer().submissionRegistry()->find({"sim", "u1", pbtest::kTradingDay, id(1)}));
    EXPECT_FALSE(s.peer().reconciliationPending());  // a refusal starts no recovery
}

class ShadowOff : public Admission {
  protected:
    ShadowOff()
        : Admission([](GatewayConfig& c, const testutil::TempDir&) { c.shadow_enabled = false; }) {}
};

TEST_F(ShadowOff, ClosesTouchNoBooks) {
    gt::OrderSubmissionResult r;
    EXPECT_EQ(send(OrderEntrySim::closeLong(id(1), 20), &r), 0);
    EXPECT_TRUE(ledger().snapshot().empty());
    EXPECT_FALSE(s.peer().shadowComparison(id(1)));
}

class Enforcement : public Admission {
  protected:
    Enforcement() : Admission(oetest::enforce) {}
};

TEST_F(Enforcement, ClientOrderIdsMustBeUuids) {
    gt::OrderSubmissionResult r;
    std::string message;
    std::string cid = "untouched";
    EXPECT_EQ(send(OrderEntrySim::order(""), &r, &message, &cid), -2);
    EXPECT_EQ(r.error_code, "INVALID_CLIENT_ORDER_ID");
    EXPECT_EQ(message, "订单标识缺失，请刷新页面后重试");
    EXPECT_EQ(cid, "untouched");

    LogCapture logs;
    EXPECT_EQ(send(OrderEntrySim::order("abc"), &r, &message, &cid), -2);
    EXPECT_EQ(message, "订单标识无效，请刷新页面后重试");
    EXPECT_EQ(cid, "abc");
    EXPECT_TRUE(logged(logs, {"Legacy/non-UUID client_order_id encountered during migration: "
                              "client_order_id=abc"}));
}

TEST_F(Enforcement, UncoveredClosesAreRefused) {
    auto unknown = OrderEntrySim::closeLong(id(2), 1);
    unknown.instrument_id = "hc2610";
    struct Row {
        const char* name;
        gt::NewOrderRequest request;
        const char* code;
        const char* text;
    };
    const Row rows[] = {
        {"more than the position", OrderEntrySim::closeLong(id(1), 9),
         "INSUFFICIENT_CLOSE_AVAILABLE", "订单提交失败，请检查委托状态后重试"},
        {"instrument not in the map", unknown, "EXCHANGE_METADATA_MISSING",
         "合约交易信息未就绪，请刷新后重试"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture logs;
        gt::OrderSubmissionResult r;
        std::string message;
        EXPECT_EQ(send(row.request, &r, &message), -8);
        EXPECT_EQ(r.error_code, row.code);
        EXPECT_EQ(message, row.text);
        EXPECT_TRUE(r.recovery_state.empty());
        EXPECT_FALSE(ledger().findByClientOrderId(row.request.client_order_id));
        // The shadow record learns the refusal.
        const auto shadow = s.peer().shadowComparison(row.request.client_order_id);
        ASSERT_TRUE(shadow);
        EXPECT_TRUE(shadow->submission_recorded);
        EXPECT_FALSE(shadow->legacy_api_called);
        EXPECT_EQ(shadow->ctp_result, "NOT_SENT");
        EXPECT_TRUE(logged(logs, {"sendOrder rejected by close reservation enforcement: "
                                  "client_order_id=" + row.request.client_order_id,
                                  ", account_id=u1, submission_source=MANUAL",
                                  std::string(", error=") + row.code}));
    }

    // A book that was never filled: the readiness is the refusal's code.
    s.peer().setPositionBookReady(false, false);
    gt::OrderSubmissionResult r;
    EXPECT_EQ(send(OrderEntrySim::closeLong(id(3), 1), &r), -8);
    EXPECT_EQ(r.error_code, "NOT_INITIALIZED");
}

TEST_F(Enforcement, CoveredClosesGoOnUntilThePositionIsUsedUp) {
    gt::OrderSubmissionResult r;
    EXPECT_EQ(send(OrderEntrySim::closeLong(id(1), 5), &r), 0);
    EXPECT_TRUE(holds(id(1), 5));
    EXPECT_TRUE(s.watcher.waitForStatus(r.order_ref, s.sessionId(), "SUBMITTED"));
    EXPECT_EQ(send(OrderEntrySim::closeLong(id(2), 4), &r), -8);
    EXPECT_EQ(r.error_code, "INSUFFICIENT_CLOSE_AVAILABLE");
    EXPECT_EQ(send(OrderEntrySim::closeLong(id(3), 3), &r), 0);
    // Admitted with its own reservation of 3; the front's answer may already have settled it.
    const auto third = ledger().findByClientOrderId(id(3));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->requested_volume, 3);
    // Opens never need a reservation.
    EXPECT_EQ(send(OrderEntrySim::order(id(4)), &r), 0);
}

TEST_F(Enforcement, AnAutoChildGoesOnWithItsOwnReservationOnly) {
    auto child = OrderEntrySim::closeLong(id(1), 2);
    child.context.submission_source = "AUTO";
    child.context.owner_id = "parent-1";
    child.context.auto_reservation_id = "shadow-reservation-7";
    gt::OrderSubmissionResult r;
    std::string message;
    EXPECT_EQ(send(child, &r, &message), -8);
    EXPECT_EQ(r.error_code, "AUTO_RESERVATION_MISSING");
    EXPECT_EQ(message, "订单提交失败，请检查委托状态后重试");

    // The AUTO executor's reservation, made before the child is sent.
    close_freeze::PositionAvailability a;
    const auto key = s.service().makeAvailabilityKey("SHFE", "rb2610", pt::HedgeFlag::SPECULATION,
                                                     PositionSide::LONG);
    ASSERT_TRUE(s.service().captureCloseFreezeAvailability(key, &a));
    const auto made = ledger().reserve(a, CloseBucket::GENERAL, 2, {"AUTO", "parent-1"},
                                       pbtest::kTradingDay, id(1));
    ASSERT_TRUE(made.accepted);
    child.context.auto_reservation_id = made.reservation_id;
    EXPECT_EQ(send(child, &r), 0);
    EXPECT_FALSE(s.peer().shadowComparison(id(1)));
    EXPECT_TRUE(holds(id(1), 2));
}

}  // namespace
