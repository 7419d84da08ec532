// Close-freeze availability from the position book's rows, the shadow comparison outcomes as
// their log lines tell them, the observe log and the fact reconstruction check, on books
// built from the simulated front's answers.

#include <gtest/gtest.h>

#include <algorithm>

#include "log_capture.h"
#include "orders/order_activity_book.h"
#include "position_book_sim.h"
#include "trade_makers.h"
#include "wait_for.h"

namespace {

namespace pt = ports::trading;
using close_freeze::AvailabilityReadiness;
using close_freeze::PositionAvailability;
using close_freeze::PositionSide;
using pbtest::BookSim;
using testutil::LogCapture;

// Each test here starts from a book that holds exactly one applied snapshot, which is why the
// first capture sees revision 1 and a test that applies another set of rows sees revision 2. The
// FactCheck tests below use plain TEST because they need a book before, or without, that snapshot.
class Availability : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a book
        // that was never filled.
        ASSERT_TRUE(s.ready());
        ASSERT_TRUE(s.applySnapshot(s.positionRows()));
    }
    // Builds the key anew on each call from the session's current account. A test that changes the
    // account must call it again to see the change, and a key taken earlier keeps the old account.
    close_freeze::PositionKey rbLong() const { return s.key("SHFE", "rb2610", PositionSide::LONG); }

    // A live close order the gateway knows of, as its order return would report it.
    close_freeze::OrderActivityUpdate closeOrder(const std::string& instrument,
                                                 const std::string& exchange, int remaining) {
        // SELL with CLOSE makes this an order against the long side, the side rbLong() names.
        // Volume and remaining volume are equal, so the order counts as wholly unfilled: with
        // remaining = 9 it claims 9 lots. The client order id comes from the instrument, so two
        // calls for one instrument describe the same order.
        close_freeze::OrderActivityUpdate u;
        u.site_id = "sim";
        u.account_id = "u1";
        u.client_order_id = "cid-" + instrument;
        u.order_ref = "77";
        u.front_id = 1;
        u.session_id = 5;
        u.exchange_id = exchange;
        u.order_sys_id = "9001";
        u.trading_day = pbtest::kTradingDay;
        u.instrument_id = instrument;
        u.direction = pt::Direction::SELL;
        u.offset_flag = pt::Offset::CLOSE;
        u.hedge_flag = pt::HedgeFlag::SPECULATION;
        u.volume = remaining;
        u.volume_remaining = remaining;
        u.order_status = pt::OrderStatus::SUBMITTED;
        u.order_submit_status = pt::OrderSubmitStatus::ACCEPTED;
        u.ctp_order_report_observed = true;
        return u;
    }

    BookSim s;
};

// The rows hold 3 lots of today and 5 of earlier days, so the capture must give 3 + 5 = 8 in
// total. The revisions are all 1 because SetUp applied a single snapshot.
TEST_F(Availability, TodayAndHistoryRowsMakeTheThreeBuckets) {
    PositionAvailability a;
    ASSERT_TRUE(s.service.captureCloseFreezeAvailability(rbLong(), &a));
    EXPECT_EQ(a.position, 8);
    EXPECT_EQ(a.today_position, 3);
    EXPECT_EQ(a.yesterday_position, 5);
    EXPECT_EQ(a.readiness, AvailabilityReadiness::READY);
    EXPECT_EQ(a.position_revision, 1u);
    EXPECT_EQ(a.snapshot_revision, 1u);
    EXPECT_EQ(a.book_revision, 1u);
    EXPECT_EQ(a.trading_day, pbtest::kTradingDay);

    // A key without rows is still a successful capture, not a refusal. It reads as zero lots, and
    // position revision 0 sets it apart from a position the snapshot did contain, which has
    // revision 1 here.
    PositionAvailability none;
    ASSERT_TRUE(
        s.service.captureCloseFreezeAvailability(s.key("SHFE", "hc2610", PositionSide::LONG), &none));
    EXPECT_EQ(none.position, 0);
    EXPECT_EQ(none.position_revision, 0u);
}

TEST_F(Availability, NothingIsCapturedWithoutAFullKeyOrATradingDay) {
    PositionAvailability a;
    // 42 is a value the book would not produce for this key, so if it survives to the end, none of
    // the refused captures wrote to its output.
    a.position = 42;
    EXPECT_FALSE(s.service.captureCloseFreezeAvailability(rbLong(), nullptr));
    auto noExchange = rbLong();
    noExchange.exchange_id.clear();
    EXPECT_FALSE(s.service.captureCloseFreezeAvailability(noExchange, &a));
    // The key is rebuilt after the account change, so its empty account id comes from the session
    // itself and not from a field cleared by hand, as with the exchange above.
    s.peer.setAccount("", "u1");  // no login account
    const auto noAccount = rbLong();
    EXPECT_TRUE(noAccount.account_id.empty());
    EXPECT_FALSE(s.service.captureCloseFreezeAvailability(noAccount, &a));
    // The account is put back before the adapters are removed, so that the last refusal has one
    // cause, the unavailable trading day.
    s.peer.setAccount("u1", "u1");
    s.peer.installAdapters(nullptr, nullptr);  // no trading day
    EXPECT_FALSE(s.service.captureCloseFreezeAvailability(rbLong(), &a));
    EXPECT_EQ(a.position, 42);  // untouched
}

// (shadow verdict, API call, broker outcome) -> what the log lines say.
TEST_F(Availability, ShadowOutcomesAreLoggedAndFlushedOnceKnown) {
    // One row is one order's path through the comparison: the shadow verdict at filing, the
    // outcome of the API call, then the broker outcome if there is one. The last field is what the
    // flush has to conclude from these.
    struct Case {
        const char* id;
        bool shadowAccepted;
        bool apiCalled;
        int apiReturn;
        const char* ctpResult;  // nullptr: no broker outcome recorded
        const char* decision;   // of the comparison line; nullptr: not flushed
    };
    // The decision compares the two verdicts. Shadow reject with broker REJECTED is a MATCH, and
    // shadow reject with ACCEPTED a MISMATCH. CANCELED tells nothing about acceptance, so it is
    // NOT_COMPARABLE. A call that returned -1 never reached the broker, so it is settled without a
    // broker outcome, while a call that returned 0 without one stays pending.
    const Case cases[] = {
        {"a-reject-match", false, true, 0, "REJECTED", "MATCH"},
        {"b-accept-mismatch", false, true, 0, "ACCEPTED", "MISMATCH"},
        {"c-accept-match", true, true, 0, "ACCEPTED", "MATCH"},
        {"d-canceled", false, true, 0, "CANCELED", "NOT_COMPARABLE"},
        {"e-not-sent", true, true, -1, nullptr, "NOT_COMPARABLE"},
        {"f-pending", true, true, 0, nullptr, nullptr},
    };
    // One capture serves as the before state of every case. The book is not refreshed afterwards,
    // so the state at flush time is the same, which is why the comparison lines below expect zero
    // deltas and revision 1 on both sides.
    PositionAvailability before;
    ASSERT_TRUE(s.service.captureCloseFreezeAvailability(rbLong(), &before));
    // Capturing starts before the loop because the submit and actual lines are written while
    // results are recorded, not at the flush.
    LogCapture logs;
    for (const auto& c : cases) {
        GatewayService::ShadowOrderComparison cmp;
        cmp.client_order_id = c.id;
        cmp.source = "MANUAL";
        cmp.owner_id = "desk";
        cmp.renderer_precheck = "PASSED";
        cmp.position_key = rbLong();
        cmp.availability_before = before;
        cmp.availability_captured = true;
        cmp.shadow_accepted = c.shadowAccepted;
        cmp.shadow_error = c.shadowAccepted ? "" : "CLOSE_VOLUME_EXCEEDED";
        // Filing has to come first: a result recorded for an id that has no comparison is dropped,
        // as the "unknown" id shows further down.
        s.service.fileShadowOrderComparison(cmp);
        s.service.recordShadowSubmissionResult(c.id, c.apiCalled, c.apiReturn);
        // Left out for e and f, which differ only in the API return: -1 settles the order, 0
        // leaves it waiting.
        if (c.ctpResult) s.service.recordShadowCtpResult(c.id, c.ctpResult, 0);
    }
    EXPECT_EQ(logs.count(LogLevel::INFO,
                         "{event=close_freeze_shadow_submit,client_order_id=e-not-sent,source=MANUAL,"
                         "owner_id=desk,shadow_accepted=true,shadow_error=,legacy_api_called=true,"
                         "legacy_api_return=-1}"),
              1u);
    EXPECT_EQ(logs.count(LogLevel::INFO,
                         "{event=close_freeze_shadow_actual,client_order_id=b-accept-mismatch,"
                         "source=MANUAL,owner_id=desk,shadow_accepted=false,"
                         "shadow_error=CLOSE_VOLUME_EXCEEDED,ctp_result=ACCEPTED,ctp_error_id=0,"
                         "decision_comparison=MISMATCH}"),
              1u);
    // Results for orders without a comparison change and log nothing.
    s.service.recordShadowCtpResult("unknown", "ACCEPTED", 0);
    s.service.recordShadowSubmissionResult("unknown", true, 0);
    EXPECT_FALSE(logs.contains("client_order_id=unknown"));

    // The flush writes a comparison line for each settled order and keeps the unsettled one, so
    // five of the six cases are expected in the log.
    s.service.flushShadowComparisonsAfterPositionRefresh();
    for (const auto& c : cases) {
        const std::string head =
            std::string("{event=close_freeze_shadow_comparison,client_order_id=") + c.id + ",";
        // For the pending order the absence of a line is the expected result, and the field checks
        // below would have nothing to look at.
        if (!c.decision) {
            EXPECT_FALSE(logs.contains(head)) << c.id;
            continue;
        }
        EXPECT_EQ(logs.count(LogLevel::INFO, head), 1u) << c.id;
        EXPECT_TRUE(logs.contains(head + "source=MANUAL,owner_id=desk,renderer_precheck=PASSED,"))
            << c.id;
        EXPECT_TRUE(logs.contains(std::string(",decision_comparison=") + c.decision +
                                  ",before_close_frozen=0,after_close_frozen=0,close_frozen_delta=0,"
                                  "before_unclassified_extra_frozen=0,"
                                  "after_unclassified_extra_frozen=0,before_ctp_active_close=0,"
                                  "after_ctp_active_close=0,before_unexplained_frozen=0,"
                                  "after_unexplained_frozen=0,before_position_revision=1,"
                                  "after_position_revision=1}"))
            << c.id;
    }
    EXPECT_TRUE(logs.contains("client_order_id=e-not-sent,source=MANUAL,owner_id=desk,"
                              "renderer_precheck=PASSED,shadow_accepted=true,shadow_error=,"
                              "legacy_api_called=true,legacy_api_return=-1,ctp_result=NOT_SENT,"));

    // Flushed ones are gone; the pending one survives until its outcome is known.
    LogCapture again;
    // The second flush runs without new results. It must write nothing, which proves both that
    // settled comparisons were removed and that the pending one was not flushed early.
    s.service.flushShadowComparisonsAfterPositionRefresh();
    EXPECT_FALSE(again.contains("close_freeze_shadow_comparison"));
    s.service.recordShadowCtpResult("f-pending", "ACCEPTED", 0);
    s.service.flushShadowComparisonsAfterPositionRefresh();
    // The capture also covers the silent flush above, so a count of one means the line was written
    // only after the late result arrived.
    EXPECT_EQ(again.count(LogLevel::INFO,
                          "{event=close_freeze_shadow_comparison,client_order_id=f-pending,"),
              1u);
}

TEST_F(Availability, FlushedComparisonsAreLoggedInIdOrder) {
    // The ids are filed out of order on purpose, so a flush that followed filing order would start
    // with k-11 where a-01 is expected.
    const std::vector<std::string> filed = {"k-11", "a-01", "m-13", "c-03", "h-08", "b-02",
                                            "j-10", "e-05", "l-12", "d-04", "g-07", "f-06"};
    for (const auto& id : filed) {
        GatewayService::ShadowOrderComparison cmp;
        cmp.client_order_id = id;
        cmp.position_key = rbLong();
        s.service.fileShadowOrderComparison(cmp);
        // A return of 0 plus a broker outcome settles each comparison, otherwise the flush would
        // hold it back and the list below would be short.
        s.service.recordShadowSubmissionResult(id, true, 0);
        s.service.recordShadowCtpResult(id, "ACCEPTED", 0);
    }
    LogCapture logs;
    s.service.flushShadowComparisonsAfterPositionRefresh();
    std::vector<std::string> logged;
    const std::string head = "{event=close_freeze_shadow_comparison,client_order_id=";
    for (const auto& line : logs.linesWith(head)) {
        // Cuts the id out of the line: it starts right after the head and ends before the next
        // comma, so "client_order_id=a-01,source=" yields "a-01".
        const auto at = line.second.find(head) + head.size();
        logged.push_back(line.second.substr(at, line.second.find(',', at) - at));
    }
    std::vector<std::string> sorted = filed;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(logged, sorted);
}

// availability_captured stays unset here, so there is no before state to compare with. The after
// values are then printed as -1 too, although rb2610 is held, and the delta is 0 instead of a
// difference of two marks.
TEST_F(Availability, ComparisonWithoutABeforeCapturePrintsTheUnavailableMarks) {
    GatewayService::ShadowOrderComparison cmp;
    cmp.client_order_id = "n1";
    cmp.position_key = rbLong();
    s.service.fileShadowOrderComparison(cmp);
    // The API was not called, so the 0 passed as its return value does not count as a successful
    // send: the order is settled as NOT_SENT and can be flushed at once.
    s.service.recordShadowSubmissionResult("n1", false, 0);
    LogCapture logs;
    s.service.flushShadowComparisonsAfterPositionRefresh();
    EXPECT_TRUE(logs.contains(
        "ctp_result=NOT_SENT,ctp_error_id=0,decision_comparison=NOT_COMPARABLE,"
        "before_close_frozen=-1,after_close_frozen=-1,close_frozen_delta=0,"
        "before_unclassified_extra_frozen=-1,after_unclassified_extra_frozen=-1,"
        "before_ctp_active_close=-1,after_ctp_active_close=-1,before_unexplained_frozen=-1,"
        "after_unexplained_frozen=-1,before_position_revision=0,after_position_revision=0}"));
}

TEST_F(Availability, ObserveLogNamesEveryHeldPositionOnly) {
    // One more refresh in which the call is gone (all-zero rows stay unlogged).
    auto rows = s.positionRows();
    // Both volumes are set to zero but the row stays in the snapshot, so the test covers a row
    // that is present and empty, not one that is absent.
    for (auto& row : rows) {
        if (row.instrument_id == "m2605-C-3000") row.position = row.today_position = 0;
    }
    // This is the second snapshot after the one in SetUp, hence revision=2 in the expected line.
    ASSERT_TRUE(s.applySnapshot(rows));
    LogCapture logs;
    s.service.logObserveAvailabilitySnapshot();
    EXPECT_EQ(logs.countMessage(
                  LogLevel::INFO,
                  "[CloseFreezeObserve] site=sim account=u1 key=SHFE|rb2610|hedge=SPECULATION|"
                  "side=LONG mode=OBSERVE_ACTIVITY_ONLY login_generation=0 revision=2 "
                  "order_generation=0 position=8 active_close=0 pending_position_apply=0 "
                  "close_frozen=0 unexplained_frozen=0 readiness=READY"),
              1u);
    EXPECT_EQ(logs.count(LogLevel::INFO, "[CloseFreezeObserve]"), 2u);  // rb long, m short
    EXPECT_FALSE(logs.contains("m2605-C-3000"));

    // Without adapters there is no trading day to capture against. The log then gives one warning
    // for the whole snapshot, and a fresh capture keeps the lines of the first call out of the
    // count.
    s.peer.installAdapters(nullptr, nullptr);
    LogCapture skipped;
    s.service.logObserveAvailabilitySnapshot();
    EXPECT_EQ(skipped.countMessage(LogLevel::WARN,
                                   "[CloseFreezeObserve] skipped: trading day is unavailable, "
                                   "login_generation=0"),
              1u);
}

// ---- Fact reconstruction check: one small fixture per reason, in the check's order ----

TEST(FactCheck, NotInitialisedBeforeAnyRefresh) {
    // The simulator is ready, but no snapshot is applied, so the check stops at its first
    // condition.
    BookSim s;
    ASSERT_TRUE(s.ready());
    std::string reason;
    EXPECT_FALSE(s.service.validateFactReconstruction(&reason));
    EXPECT_EQ(reason, "POSITION_NOT_INITIALIZED");
    // The reason argument is optional; the verdict is the same without it.
    EXPECT_FALSE(s.service.validateFactReconstruction());
}

TEST_F(Availability, FactCheckPassesOnAQuietBook) {
    // A passing check does not write to the reason. Callers must therefore go by the return value,
    // since the string can still hold text from an earlier failure.
    std::string reason = "untouched";
    EXPECT_TRUE(s.service.validateFactReconstruction(&reason));
    EXPECT_EQ(reason, "untouched");
    EXPECT_TRUE(s.service.validateFactReconstruction());
}

TEST_F(Availability, FactCheckFailsWhileACloseOfAnEarlierSnapshotWaits) {
    // The close is tied to the snapshot epoch current at this moment. It counts as unreconciled
    // only once the book has moved past that epoch, which is why the check still passes right
    // after tracking.
    s.peer.trackCloseSplit(
        commtest::makeTrade("m2609", "DCE", "T1", pt::Direction::SELL, pt::Offset::CLOSE, 1, 1));
    // Tracked on the current snapshot: a fill after it, which the next one reconciles.
    EXPECT_TRUE(s.service.validateFactReconstruction());
    {
        auto& b = s.peer.positionBook();
        // The epoch belongs to the book's shared state and is changed under its mutex. The
        // enclosing block releases the lock before the check runs.
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        ++b.positionSnapshotEpoch;  // a snapshot swapped in without reconciling it
    }
    std::string reason;
    EXPECT_FALSE(s.service.validateFactReconstruction(&reason));
    EXPECT_EQ(reason, "PENDING_TRADES_UNRECONCILED");
    // Reconciling, even with no rows, settles the waiting close, and the check passes again
    // although the epoch stays raised.
    s.peer.reconcileCloseSplits({});
    EXPECT_TRUE(s.service.validateFactReconstruction());
}

TEST_F(Availability, FactCheckFailsWhenCloseOrdersExceedThePosition) {
    // 9 lots to close against 8 held is one more than the position can cover. The capture below
    // still succeeds and reports the 9; it is the check that turns the excess into a failure.
    ASSERT_TRUE(s.peer.orderActivityBook().applyOrderUpdate(closeOrder("rb2610", "SHFE", 9)));
    PositionAvailability a;
    ASSERT_TRUE(s.service.captureCloseFreezeAvailability(rbLong(), &a));
    EXPECT_EQ(a.ctp_active_close_volume, 9);
    std::string reason;
    EXPECT_FALSE(s.service.validateFactReconstruction(&reason));
    EXPECT_EQ(reason, "FACT_INVARIANT_FAILED");
}

TEST_F(Availability, FactCheckFailsWhenAKeyCannotBeCaptured) {
    // The book itself is intact and initialised. A key that cannot be captured is reported with
    // the same reason as a broken volume rule, so the reason alone does not tell the two apart.
    s.peer.installAdapters(nullptr, nullptr);  // no trading day to capture against
    std::string reason;
    EXPECT_FALSE(s.service.validateFactReconstruction(&reason));
    EXPECT_EQ(reason, "FACT_INVARIANT_FAILED");
}

TEST_F(Availability, FactCheckFailsOnAFreezeNobodyExplains) {
    // A close order placed outside the gateway: the front freezes it, the gateway knows nothing.
    pt::OrderRequest close = adaptersim::limitOrder("outside", 3700, pt::Direction::SELL, "rb2610");
    close.offset = pt::Offset::CLOSE;
    close.volume = 2;
    // The order goes straight to the simulated front's adapter and not through the service, so no
    // activity is recorded for it and the freeze can only show up in the position rows.
    ASSERT_EQ(s.sim.adapter->submitOrder(close, nullptr).submit_code, 0);
    std::vector<pt::PositionUpdate> rows;
    // The freeze appears in the front's answers only after the order has been handled, so the rows
    // are queried until it does. A sell that closes a long position is counted in short_frozen,
    // even though the position is long.
    ASSERT_TRUE(testutil::waitFor([&] {
        rows = s.positionRows();
        for (const auto& r : rows) {
            if (r.instrument_id == "rb2610" && r.short_frozen == 2) return true;
        }
        return false;
    }));
    // Applies the very rows that ended the wait, so the book is certain to contain the freeze of
    // 2.
    ASSERT_TRUE(s.applySnapshot(rows));
    LogCapture logs;
    std::string reason;
    EXPECT_FALSE(s.service.validateFactReconstruction(&reason));
    EXPECT_EQ(reason, "FREEZE_UNCERTAIN");
    // The figures in the line explain the verdict: close_frozen=2 with active_close=0 and no other
    // kind of freeze leaves 2 lots without an explanation.
    EXPECT_EQ(logs.countMessage(
                  LogLevel::WARN,
                  "[CloseFreezeFact] FREEZE_UNCERTAIN blocks bootstrap: instrument=rb2610 "
                  "exchange=SHFE side=LONG position=8 close_frozen=2 strike_frozen=0 "
                  "yd_strike_frozen=0 abandon_frozen=0 comb_long_frozen=0 comb_short_frozen=0 "
                  "active_close=0 pending_position_apply=0"),
              1u);

    // Once the gateway knows the order, the freeze is explained.
    auto known = closeOrder("rb2610", "SHFE", 2);
    // The recorded order has 2 lots remaining, which covers the frozen 2 exactly, so nothing is
    // left unexplained. No new snapshot is needed, as the check sets the current activity against
    // the rows already applied.
    ASSERT_TRUE(s.peer.orderActivityBook().applyOrderUpdate(known));
    EXPECT_TRUE(s.service.validateFactReconstruction(&reason));
}

TEST_F(Availability, FactCheckFailsForACloseOrderOnAPositionWithoutRows) {
    // hc2610 has no rows, so a single lot is enough to fail. One lot against none held would also
    // exceed the position, but keys without rows have their own reason.
    ASSERT_TRUE(s.peer.orderActivityBook().applyOrderUpdate(closeOrder("hc2610", "SHFE", 1)));
    std::string reason;
    EXPECT_FALSE(s.service.validateFactReconstruction(&reason));
    EXPECT_EQ(reason, "ZERO_POSITION_ACTIVITY");
}

TEST(FactCheck, AnInitialisedBookWithoutRowsFailsOnAnyLiveClose) {
    BookSim s;
    ASSERT_TRUE(s.ready());
    // The snapshot consists of the closing marker alone, with no instrument. Applying it
    // initialises the book with no positions, which differs from the never refreshed book that
    // gives POSITION_NOT_INITIALIZED.
    pt::PositionUpdate end;
    end.is_last = true;
    end.request_id = 3;
    ASSERT_TRUE(s.applySnapshot({end}));
    // Passing here shows that an empty book is valid by itself, so the later failure comes from
    // the order alone.
    EXPECT_TRUE(s.service.validateFactReconstruction());
    close_freeze::OrderActivityUpdate u;
    u.site_id = "sim";
    u.account_id = "u1";
    u.client_order_id = "c1";
    u.trading_day = pbtest::kTradingDay;
    u.exchange_id = "SHFE";
    u.instrument_id = "rb2610";
    // BUY with CLOSE_TODAY closes a short position, so this covers the other side and another
    // close offset than closeOrder() in the fixture.
    u.direction = pt::Direction::BUY;
    u.offset_flag = pt::Offset::CLOSE_TODAY;
    u.hedge_flag = pt::HedgeFlag::SPECULATION;
    u.volume = u.volume_remaining = 1;
    u.order_status = pt::OrderStatus::SUBMITTED;
    u.ctp_order_report_observed = true;
    ASSERT_TRUE(s.peer.orderActivityBook().applyOrderUpdate(u));
    std::string reason;
    EXPECT_FALSE(s.service.validateFactReconstruction(&reason));
    EXPECT_EQ(reason, "ZERO_POSITION_ACTIVITY");
}

}  // namespace
