/*
 * Drives a book that folds order reports, query rows and trades into one activity per order and
 * derives a lifecycle from them. Reports are matched by system id, order reference or client order
 * id, and an activity is re-keyed when a report brings a stronger identity. Trades are then
 * counted against the activity, and an ended order is settled once its traded volume has been
 * applied. A report that fits two activities is refused and makes captures uncertain until a
 * reset. The last tests follow the unfinished opens, which the book keeps up to date as it writes.
 */
#include "orders/order_activity_book.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "close_freeze_fixtures.h"
#include "log_capture.h"
#include "orders/close_freeze_migration.h"

using namespace close_freeze;
using namespace cftest;

namespace {

// Keeps the book's own order, so comparing the result with a list also checks the order of the
// activities.
std::vector<std::string> ids(const OrderActivityBook& book) {
    std::vector<std::string> out;
    for (const auto& a : book.snapshot()) out.push_back(a.activity_id);
    return out;
}

}  // namespace

// Three forms of identity are tried in turn. The system id needs an exchange, the reference needs
// a nonzero front, and the client order id comes last. Without a trading day none of them can be
// formed.
TEST(OrderActivityIdentity, FormsInPriorityOrder) {
    struct Row {
        const char* name;
        // Changes a close report that has only a client order id to start with, so broker fields
        // are present only where a row adds them.
        std::function<void(OrderActivityUpdate&)> edit;
        std::string identity;
        std::string ref;
    };
    const std::vector<Row> rows = {
        {"sys trimmed", [](OrderActivityUpdate& u) { u = withBroker(u, "7", " 123 \t"); },
         "S|A|SYS|20261214|SHFE|123", "S|A|REF|20261214|1|99|7"},
        {"ref without sys", [](OrderActivityUpdate& u) { u = withBroker(u, "7", "   "); },
         "S|A|REF|20261214|1|99|7", "S|A|REF|20261214|1|99|7"},
        {"sys without exchange falls to ref", [](OrderActivityUpdate& u) { u = withBroker(u, "7", "123"); u.exchange_id.clear(); },
         "S|A|REF|20261214|1|99|7", "S|A|REF|20261214|1|99|7"},
        {"ref with front 0 falls to client", [](OrderActivityUpdate& u) { u = withBroker(u, "7", ""); u.front_id = 0; },
         "S|A|CLIENT|20261214|c1", ""},
        {"client only", [](OrderActivityUpdate&) {}, "S|A|CLIENT|20261214|c1", ""},
        {"no trading day", [](OrderActivityUpdate& u) { u = withBroker(u, "7", "123"); u.trading_day.clear(); }, "", ""},
        {"nothing", [](OrderActivityUpdate& u) { u.client_order_id.clear(); }, "", ""},
    };
    for (const auto& row : rows) {
        OrderActivityUpdate u = closeReport("c1");
        row.edit(u);
        EXPECT_EQ(OrderActivityBook::stableIdentity(u), row.identity) << row.name;
        // The reference form is worked out separately, even when the system id wins, because the
        // book uses it to find the same order again from a report that lacks the system id.
        EXPECT_EQ(OrderActivityBook::refIdentity(u), row.ref) << row.name;
        OrderActivityBook book;
        // An update without an identity is refused and leaves the book empty. Otherwise the new
        // activity's id is exactly the stable identity.
        EXPECT_EQ(book.applyOrderUpdate(u), !row.identity.empty()) << row.name;
        EXPECT_EQ(ids(book), row.identity.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.identity})
            << row.name;
    }
}

TEST(OrderActivityIdentity, StaticHelpers) {
    EXPECT_FALSE(OrderActivityBook::closePositionSide(Direction::BUY, Offset::OPEN).has_value());
    // An unknown offset is treated as a close, so it still gets a side: buying closes a short.
    // Only OPEN or an unknown direction gives no side.
    EXPECT_EQ(OrderActivityBook::closePositionSide(Direction::BUY, Offset::UNKNOWN), PositionSide::SHORT);
    EXPECT_EQ(OrderActivityBook::closePositionSide(Direction::SELL, Offset::CLOSE_TODAY), PositionSide::LONG);
    EXPECT_FALSE(OrderActivityBook::closePositionSide(Direction::UNKNOWN, Offset::CLOSE).has_value());
    EXPECT_EQ(OrderActivityBook::closeBucket(Offset::CLOSE_TODAY), CloseBucket::TODAY);
    EXPECT_EQ(OrderActivityBook::closeBucket(Offset::CLOSE_YESTERDAY), CloseBucket::YESTERDAY);
    // An unknown offset lands in the general bucket rather than in today's or yesterday's.
    EXPECT_EQ(OrderActivityBook::closeBucket(Offset::UNKNOWN), CloseBucket::GENERAL);
    for (int s = 0; s <= 8; ++s) {
        // Ties the terminal statuses to their numeric values, so renumbering OrderStatus breaks
        // this test.
        const bool terminal = s == 0 || s == 2 || s == 4 || s == 5;
        EXPECT_EQ(OrderActivityBook::isTerminalStatus(static_cast<OrderStatus>(s)), terminal) << s;
    }
    // A number cast to the enum must still give readable text and not a null pointer, which would
    // break callers that log it.
    EXPECT_STREQ(toString(static_cast<ActivityLifecycle>(9)), "RECOVERY_REQUIRED");
    EXPECT_STREQ(toString(static_cast<TradeApplyResult>(7)), "IDENTITY_CONFLICT");
    EXPECT_STREQ(toString(ports::trading::OrderSubmitStatus::MODIFY_REJECTED), "MODIFY_REJECTED");
}

// Rows of reports in, book out: each step's result and the book's activity ids after it.
TEST(OrderActivityMerge, ReportSequences) {
    struct Step {
        OrderActivityUpdate report;
        bool applied;
        std::vector<std::string> ids;
    };
    const std::string sysId = "S|A|SYS|20261214|SHFE|123";
    // This report and the next two describe one order with differing knowledge: client order id
    // only, then all ids, then the reference alone.
    OrderActivityUpdate client = closeReport("c1");
    OrderActivityUpdate full = withBroker(closeReport("c1"), "7", "123");
    OrderActivityUpdate refOnly = withBroker(closeReport(""), "7", "");
    // Without client order id, system id and exchange, this report can be matched only through the
    // reference remembered from an earlier one.
    refOnly.exchange_id.clear();
    refOnly.order_status = OrderStatus::PART_FILLED;
    refOnly.volume_traded = 2;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::function<void(const OrderActivity&)> check;
    };
    // Empty text, an unknown direction and volume 0 mean "not told" here. Merged over the full
    // report, they must not wipe out what is known.
    OrderActivityUpdate keepsKnown = withBroker(closeReport(""), "7", "");
    keepsKnown.exchange_id.clear();
    keepsKnown.direction = Direction::UNKNOWN;
    keepsKnown.volume = 0;
    OrderActivityUpdate canceled = full;
    canceled.order_status = OrderStatus::CANCELED;
    // A late live report after the cancel. Its status must be ignored, but its traded volume of 1
    // is news and must be taken.
    OrderActivityUpdate liveAgain = full;
    liveAgain.order_status = OrderStatus::SUBMITTED;
    liveAgain.volume_traded = 1;
    const std::vector<Case> cases = {
        {"client, full report re-keys to SYS, ref-only report finds it through the alias",
         {{client, true, {"S|A|CLIENT|20261214|c1"}}, {full, true, {sysId}}, {refOnly, true, {sysId}}},
         [](const OrderActivity& a) {
             // The merged activity draws on all three reports: the client order id came with the
             // first, the system id with the second, and status and traded volume with the third.
             EXPECT_EQ(a.update.client_order_id, "c1");
             EXPECT_EQ(a.update.order_sys_id, "123");
             EXPECT_EQ(a.update.order_status, OrderStatus::PART_FILLED);
             EXPECT_EQ(a.update.volume_traded, 2);
             // 5 ordered less 2 traded.
             EXPECT_EQ(a.update.volume_remaining, 3);
             EXPECT_EQ(a.sequence, 3u);
             EXPECT_EQ(a.lifecycle, ActivityLifecycle::ACTIVE);
         }},
        {"empty system id, catch-all direction and volume 0 keep the known values",
         {{full, true, {sysId}}, {keepsKnown, true, {sysId}}},
         [](const OrderActivity& a) {
             EXPECT_EQ(a.update.order_sys_id, "123");
             EXPECT_EQ(a.update.exchange_id, "SHFE");
             EXPECT_EQ(a.update.direction, Direction::SELL);
             EXPECT_EQ(a.update.volume, 5);
             // An unknown direction alone would give no side, so the side has to follow from the
             // merged direction, which is still SELL.
             EXPECT_EQ(a.close_side, PositionSide::LONG);
         }},
        {"a live status after CANCELED stays CANCELED",
         {{full, true, {sysId}}, {canceled, true, {sysId}}, {liveAgain, true, {sysId}}},
         [](const OrderActivity& a) {
             EXPECT_EQ(a.update.order_status, OrderStatus::CANCELED);
             EXPECT_EQ(a.update.volume_traded, 1);
             // The order has ended, but its one traded lot has not been applied as a trade, so the
             // activity cannot be settled yet.
             EXPECT_EQ(a.lifecycle, ActivityLifecycle::TERMINAL_AWAITING_POSITION);
         }},
    };
    for (const auto& c : cases) {
        OrderActivityBook book;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(book.applyOrderUpdate(c.steps[i].report), c.steps[i].applied) << c.name << " step " << i;
            // Checked after each step so that a re-key shows as one changed id. A second entry
            // would mean the report had opened a new activity.
            EXPECT_EQ(ids(book), c.steps[i].ids) << c.name << " step " << i;
        }
        // The generation rises by one per applied report, and all steps in these cases are
        // applied.
        EXPECT_EQ(book.generation(), c.steps.size()) << c.name;
        // Looks the order up by its reference alone. This works in all cases, although the
        // activities are keyed by system id by then.
        auto found = book.find(refOnly);
        ASSERT_TRUE(found.has_value()) << c.name;
        c.check(*found);
    }
}

TEST(OrderActivityMerge, QueryRowsApplyOnlyWhileTheirQueryIsActive) {
    OrderActivityBook book;
    OrderActivityUpdate row = withBroker(closeReport("c1"), "7", "123");
    row.from_query = true;
    row.query_request_id = 5;
    // A row whose query was never begun is dropped and does not move the generation, so readers
    // watching it see no change.
    EXPECT_FALSE(book.applyOrderUpdate(row));
    EXPECT_TRUE(book.snapshot().empty());
    EXPECT_EQ(book.generation(), 0u);
    book.beginQuery(5);
    EXPECT_TRUE(book.isActiveQuery(5));
    EXPECT_FALSE(book.isActiveQuery(0));
    EXPECT_TRUE(book.applyOrderUpdate(row));
    // Cancelling another id leaves the active query alone.
    book.cancelQuery(4);
    EXPECT_TRUE(book.isActiveQuery(5));
    book.completeQuery(5);
    EXPECT_FALSE(book.isActiveQuery(5));
    // Once the query is complete, a late row of it is dropped, so an outdated answer cannot
    // overwrite newer reports.
    EXPECT_FALSE(book.applyOrderUpdate(row));
    // Only the flag is cleared; the report still carries query id 5, which is no longer active. It
    // is applied all the same, because live reports do not depend on a query.
    OrderActivityUpdate live = row;
    live.from_query = false;
    EXPECT_TRUE(book.applyOrderUpdate(live));
    EXPECT_EQ(book.snapshot().front().update.query_request_id, 5u);
}

// A query that is withdrawn gives the open slot back to the query it replaced, unless a
// later query took the slot meanwhile.
TEST(OrderActivityMerge, WithdrawnQueryRestoresTheOneItReplaced) {
    OrderActivityBook book;
    // beginQuery returns the id it pushed out, or 0 when the slot was free. A caller has to keep
    // it and pass it to cancelQuery for the older query to come back.
    EXPECT_EQ(book.beginQuery(5), 0u);
    const auto displaced = book.beginQuery(6);
    EXPECT_EQ(displaced, 5u);
    book.cancelQuery(6, displaced);
    EXPECT_TRUE(book.isActiveQuery(5));

    // Returns 5 because the withdrawal above put that query back.
    EXPECT_EQ(book.beginQuery(7), 5u);
    EXPECT_EQ(book.beginQuery(8), 7u);
    book.cancelQuery(7, 5);  // no longer the open one: nothing changes
    EXPECT_TRUE(book.isActiveQuery(8));
    // Without a second argument nothing is put back: the slot is empty afterwards, and neither 7
    // nor 5 becomes active again.
    book.cancelQuery(8);
    EXPECT_FALSE(book.isActiveQuery(8));
    EXPECT_FALSE(book.isActiveQuery(5));
}

class OrderActivityConflict : public ::testing::Test {
protected:
    // The metrics are one object for the whole process, so counts from earlier tests would
    // otherwise carry over.
    void SetUp() override { CloseFreezeMetrics::instance().resetForTest(); }
};

TEST_F(OrderActivityConflict, TwoMatchingActivitiesRefuseTheReportAndFreezeCapturesUntilReset) {
    testutil::LogCapture log;
    OrderActivityBook book;
    ASSERT_TRUE(book.applyOrderUpdate(closeReport("c1")));
    // This report shares no identity with the first one: that has only a client order id, this has
    // only a reference. The book cannot know they belong together and opens a second activity.
    OrderActivityUpdate refOnly = withBroker(closeReport(""), "7", "");
    ASSERT_TRUE(book.applyOrderUpdate(refOnly));
    ASSERT_EQ(book.snapshot().size(), 2u);
    const std::uint64_t generation = book.generation();

    // Carries both the client order id and the reference, and so fits both activities. The book
    // refuses it instead of picking one or merging them, and the generation stays as it was.
    OrderActivityUpdate both = withBroker(closeReport("c1"), "7", "");
    EXPECT_FALSE(book.applyOrderUpdate(both));
    EXPECT_EQ(book.generation(), generation);
    EXPECT_EQ(log.count(LogLevel::ERROR, "OrderActivityBook identity conflict: REF/SYS update matched multiple activities"),
              1u);

    PositionSnapshotView view = readyView();
    // One refused report is enough: the volume frozen by orders is no longer certain, so captures
    // say so instead of giving a READY answer.
    EXPECT_EQ(book.captureAvailability(view).readiness, AvailabilityReadiness::FREEZE_UNCERTAIN);
    // A missing position is reported ahead of the conflict. It does not clear the conflict, which
    // is back as soon as the position is there again.
    view.position_initialized = false;
    EXPECT_EQ(book.captureAvailability(view).readiness, AvailabilityReadiness::NOT_INITIALIZED);
    view.position_initialized = true;
    EXPECT_EQ(book.captureAvailability(view).readiness, AvailabilityReadiness::FREEZE_UNCERTAIN);
    // Only the reset ends the uncertainty, and it drops the activities along with it.
    book.reset();
    EXPECT_EQ(book.captureAvailability(view).readiness, AvailabilityReadiness::READY);
    EXPECT_TRUE(book.snapshot().empty());
}

TEST_F(OrderActivityConflict, StableIdentityWithOtherFieldsIsAConflict) {
    testutil::LogCapture log;
    OrderActivityBook book;
    OrderActivityUpdate first = withBroker(closeReport("c1"), "7", "123");
    ASSERT_TRUE(book.applyOrderUpdate(first));
    OrderActivityUpdate other = first;
    // The same system id with the opposite direction cannot be the same order, so the report is
    // refused and SELL is kept. An unknown direction would merely have been skipped.
    other.direction = Direction::BUY;
    EXPECT_FALSE(book.applyOrderUpdate(other));
    EXPECT_EQ(log.count(LogLevel::ERROR, "OrderActivityBook identity conflict: stable identity fields differ"), 1u);
    EXPECT_EQ(book.snapshot().front().update.direction, Direction::SELL);
}

TEST(OrderActivityTrades, ResultsAndTheirLines) {
    testutil::LogCapture log;
    OrderActivityBook book;
    // The leading space is deliberate: the identity uses the trimmed id, while the log lines show
    // the raw one in brackets.
    OrderActivityUpdate order = withBroker(closeReport("c1"), "7", " 123");
    // Canceled after 3 lots had traded, so those 3 must be applied as trades before the activity
    // can settle.
    order.order_status = OrderStatus::CANCELED;
    order.volume_traded = 3;
    ASSERT_TRUE(book.applyOrderUpdate(order));
    const std::string id = "S|A|SYS|20261214|SHFE|123";

    EXPECT_EQ(book.markTradeAppliedDetailed(tradeOf(order, "t1", 1)), TradeApplyResult::APPLIED);
    // 1 of 3 applied.
    EXPECT_EQ(book.snapshot().front().lifecycle, ActivityLifecycle::TERMINAL_AWAITING_POSITION);
    EXPECT_TRUE(log.contains("[CloseFreezeTrace] activity trade applied: activity_id=" + id +
                             ", client_order_id=c1, order_sys_id=[ 123], order_day=20261214, trade_day=20261214, "
                             "applied_trade=1, order_traded=3, lifecycle=TERMINAL_AWAITING_POSITION"));
    // A known trade id is reported as DUPLICATE and not counted again. Otherwise the next trade
    // would bring the applied volume to 4.
    EXPECT_EQ(book.markTradeAppliedDetailed(tradeOf(order, "t1", 1)), TradeApplyResult::DUPLICATE);
    EXPECT_TRUE(log.contains("[CloseFreezeTrace] duplicate activity trade: activity_id=" + id +
                             ", client_order_id=c1, order_sys_id=[ 123], stable_trade_id=t1"));
    EXPECT_EQ(book.markTradeAppliedDetailed(tradeOf(order, "t2", 2)), TradeApplyResult::APPLIED);
    const OrderActivity settled = book.snapshot().front();
    // 1 + 2 = 3 applied equals the traded volume of the ended order, which settles it.
    EXPECT_EQ(settled.lifecycle, ActivityLifecycle::SETTLED);
    EXPECT_EQ(settled.applied_trade_volume, 3);
    EXPECT_EQ(settled.applied_trade_ids, (std::set<std::string>{"t1", "t2"}));

    // Both ids must be foreign, since either of them alone could still lead to the held order.
    TradeAppliedUpdate stranger = tradeOf(order, "t9", 1);
    stranger.order_sys_id = "999";
    stranger.client_order_id = "cX";
    EXPECT_EQ(book.markTradeAppliedDetailed(stranger), TradeApplyResult::NO_MATCH);
    EXPECT_TRUE(log.contains("[CloseFreezeTrace] activity trade match failed: client_order_id=cX, order_sys_id=[999], "
                             "exchange=SHFE, instrument=rb2605, order_day=20261214, stable_trade_id=t9, "
                             "candidate_count=0, activity_count=1"));
    // A missing trading day gets its own line, without candidate counts, because no search is
    // possible without a day.
    TradeAppliedUpdate noDay = stranger;
    noDay.trading_day.clear();
    EXPECT_EQ(book.markTradeAppliedDetailed(noDay), TradeApplyResult::NO_MATCH);
    EXPECT_TRUE(log.contains("[CloseFreezeTrace] activity trade match failed: missing trading_day, stable_trade_id=t9"));
    // An empty trade id or a volume of 0 is turned away without a log line, so the count of this
    // book's lines must not move.
    const std::size_t lines = log.linesFrom("order_activity_book").size();
    EXPECT_EQ(book.markTradeAppliedDetailed(tradeOf(order, "", 1)), TradeApplyResult::NO_MATCH);
    EXPECT_EQ(book.markTradeAppliedDetailed(tradeOf(order, "t3", 0)), TradeApplyResult::NO_MATCH);
    EXPECT_EQ(log.linesFrom("order_activity_book").size(), lines) << log.all();
}

TEST(OrderActivityTrades, TradeMatchingTwoActivitiesIsAConflict) {
    testutil::LogCapture log;
    OrderActivityBook book;
    // Two orders sharing one client order id under different references: the client path finds both.
    ASSERT_TRUE(book.applyOrderUpdate(withBroker(closeReport("c1"), "7", "")));
    // The reference outranks the client order id, so a different reference makes this a second
    // activity even though c1 is the same.
    OrderActivityUpdate second = withBroker(closeReport("c1"), "8", "");
    ASSERT_TRUE(book.applyOrderUpdate(second));
    ASSERT_EQ(book.snapshot().size(), 2u);
    EXPECT_EQ(book.markTradeAppliedDetailed(tradeOf(closeReport("c1"), "t1", 1)), TradeApplyResult::IDENTITY_CONFLICT);
    EXPECT_EQ(log.count(LogLevel::ERROR, "OrderActivityBook identity conflict: trade matched multiple activities"), 1u);
    EXPECT_TRUE(log.contains("stable_trade_id=t1, candidate_count=2, activity_count=2"));
    // The plain form returns only a bool, so a conflict cannot be told from a trade that was not
    // found.
    EXPECT_FALSE(book.markTradeApplied(tradeOf(closeReport("c1"), "t1", 1)));
}

TEST(OrderActivityTrades, CanceledWithoutTradeIsReleased) {
    OrderActivityBook book;
    OrderActivityUpdate order = withBroker(closeReport("c1"), "7", "123");
    order.order_status = OrderStatus::CANCELED;
    ASSERT_TRUE(book.applyOrderUpdate(order));
    // Nothing traded, so there is no trade or position change to wait for. The activity goes
    // straight to RELEASED instead of awaiting a position.
    EXPECT_EQ(book.snapshot().front().lifecycle, ActivityLifecycle::RELEASED);
}

TEST(OrderActivityRestore, SubmittingActivities) {
    // An order that was sent but not yet reported on: no report seen and both statuses unknown.
    // The rows below break one such condition at a time, and each must then be refused, as an
    // order with known progress is not merely being submitted.
    OrderActivityUpdate pending = withBroker(closeReport("c1"), "7", "");
    pending.ctp_order_report_observed = false;
    pending.order_status = OrderStatus::UNKNOWN;
    pending.order_submit_status = ports::trading::OrderSubmitStatus::UNKNOWN;
    struct Row {
        const char* name;
        std::function<void(OrderActivityUpdate&)> edit;
        bool result;
    };
    const std::vector<Row> rows = {
        {"restorable", [](OrderActivityUpdate&) {}, true},
        {"observed", [](OrderActivityUpdate& u) { u.ctp_order_report_observed = true; }, false},
        {"status known", [](OrderActivityUpdate& u) { u.order_status = OrderStatus::SUBMITTED; }, false},
        {"submit status known",
         [](OrderActivityUpdate& u) { u.order_submit_status = ports::trading::OrderSubmitStatus::ACCEPTED; }, false},
        {"part remaining", [](OrderActivityUpdate& u) { u.volume = 2; u.volume_remaining = 1; }, false},
        {"no identity", [](OrderActivityUpdate& u) { u.trading_day.clear(); }, false},
    };
    for (const auto& row : rows) {
        OrderActivityUpdate u = pending;
        row.edit(u);
        OrderActivityBook book;
        EXPECT_EQ(book.restoreSubmittingActivity(u), row.result) << row.name;
        EXPECT_EQ(book.snapshot().size(), row.result ? 1u : 0u) << row.name;
    }
    OrderActivityBook book;
    ASSERT_TRUE(book.restoreSubmittingActivity(pending));
    EXPECT_EQ(book.snapshot().front().lifecycle, ActivityLifecycle::SUBMITTING);
    // Restoring the same order again succeeds without effect: there is still one activity, and the
    // generation stays at 1.
    EXPECT_TRUE(book.restoreSubmittingActivity(pending));
    EXPECT_EQ(book.snapshot().size(), 1u);
    EXPECT_EQ(book.generation(), 1u);
    // The first real report finds the restored activity by its reference. It becomes ACTIVE and is
    // re-keyed to the system id, rather than standing beside the old entry as a second frozen
    // order.
    ASSERT_TRUE(book.applyOrderUpdate(withBroker(closeReport("c1"), "7", "55")));
    ASSERT_EQ(book.snapshot().size(), 1u);
    EXPECT_EQ(book.snapshot().front().lifecycle, ActivityLifecycle::ACTIVE);
    EXPECT_EQ(book.snapshot().front().activity_id, "S|A|SYS|20261214|SHFE|55");
}

TEST(OrderActivityOpens, UnattributedActiveOpen) {
    OrderActivityBook book;
    // closeReport describes a closing sell. With the offset and direction changed it becomes a buy
    // that opens, which adds to the long position asked about below.
    OrderActivityUpdate open = withBroker(closeReport("o1"), "9", "900");
    open.offset_flag = Offset::OPEN;
    open.direction = Direction::BUY;
    ASSERT_TRUE(book.applyOrderUpdate(open));
    const PositionKey key = longKey();
    EXPECT_TRUE(book.hasUnattributedActiveOpen(key, kDay, {}));
    // The set names client order ids already accounted for elsewhere. With o1 in it no open is
    // left unexplained, so the answer is false.
    EXPECT_FALSE(book.hasUnattributedActiveOpen(key, kDay, {"o1"}));
    EXPECT_FALSE(book.hasUnattributedActiveOpen(key, "20261215", {}));
    PositionKey other = key;
    other.hedge_flag = HedgeFlag::HEDGE;
    EXPECT_FALSE(book.hasUnattributedActiveOpen(other, kDay, {}));
    // The same order again, now canceled. It can no longer add to the position and stops counting.
    open.order_status = OrderStatus::CANCELED;
    ASSERT_TRUE(book.applyOrderUpdate(open));
    EXPECT_FALSE(book.hasUnattributedActiveOpen(key, kDay, {}));
}

TEST(OrderActivityOpens, UnfinishedOpenActivitiesLeaveOutAppliedTradeIds) {
    OrderActivityBook book;
    auto openOf = [](const std::string& cid, const std::string& sys) {
        // The opens share reference 9 and differ in system id, so the system id has to keep orders
        // of one day apart.
        OrderActivityUpdate u = withBroker(closeReport(cid), "9", sys);
        u.offset_flag = Offset::OPEN;
        u.direction = Direction::BUY;
        return u;
    };
    const OrderActivityUpdate resting = openOf("o1", "901");
    OrderActivityUpdate filled = openOf("o2", "902");
    // One lot, fully traded. The trade applied further down settles this order, while the resting
    // one stays unfinished with 2 of its 5 lots applied.
    filled.volume = 1;
    filled.volume_traded = 1;
    filled.volume_remaining = 0;
    filled.order_status = OrderStatus::FILLED;
    OrderActivityUpdate canceled = openOf("o3", "903");
    canceled.order_status = OrderStatus::CANCELED;
    OrderActivityUpdate otherDay = openOf("o4", "904");
    otherDay.trading_day = "20261215";
    OrderActivityUpdate otherAccount = openOf("o5", "905");
    otherAccount.account_id = "B";
    // The close report at the end is unfinished too, but as a close it must not turn up among the
    // opens.
    for (const auto& u : {resting, filled, canceled, otherDay, otherAccount, closeReport("c1")}) {
        ASSERT_TRUE(book.applyOrderUpdate(u));
    }
    ASSERT_EQ(book.markTradeAppliedDetailed(tradeOf(resting, "t1", 2)), TradeApplyResult::APPLIED);
    ASSERT_EQ(book.markTradeAppliedDetailed(tradeOf(filled, "t2", 1)), TradeApplyResult::APPLIED);

    struct Row {
        const char* name;
        std::string site, account, day;
        std::vector<std::string> ids;
    };
    // Site and account must match in each row. The day is optional: left empty, it lets through
    // opens of any day, so 904 joins 901.
    const std::vector<Row> rows = {
        {"this day", "S", "A", kDay, {"S|A|SYS|20261214|SHFE|901"}},
        {"any day", "S", "A", "", {"S|A|SYS|20261214|SHFE|901", "S|A|SYS|20261215|SHFE|904"}},
        {"other account", "S", "B", kDay, {"S|B|SYS|20261214|SHFE|905"}},
        {"other site", "T", "A", "", {}},
    };
    for (const auto& row : rows) {
        std::vector<std::string> got;
        for (const auto& a : book.unfinishedOpenActivities(row.site, row.account, row.day)) {
            got.push_back(a.activity_id);
        }
        EXPECT_EQ(got, row.ids) << row.name;
    }
    const auto summaries = book.unfinishedOpenActivities("S", "A", kDay);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries.front().lifecycle, ActivityLifecycle::ACTIVE);
    // A summary still carries the applied volume. What it leaves out is the set of trade ids,
    // which grows with the fills and would be costly to copy.
    EXPECT_EQ(summaries.front().applied_trade_volume, 2);
    EXPECT_EQ(summaries.front().update.client_order_id, "o1");

    const auto found = book.findSummary(resting);
    ASSERT_TRUE(found.has_value());
    const auto full = book.find(resting);
    EXPECT_EQ(found->activity_id, full->activity_id);
    EXPECT_EQ(found->lifecycle, full->lifecycle);
    EXPECT_EQ(found->applied_trade_volume, full->applied_trade_volume);
    // A direct lookup also answers for finished activities, although the unfinished list has
    // dropped them.
    EXPECT_EQ(book.findSummary(filled)->lifecycle, ActivityLifecycle::SETTLED);
    EXPECT_FALSE(book.findSummary(openOf("o9", "999")).has_value());
}

// The book keeps the unfinished opens as it writes; a walk over its snapshot must give the same
// ids after every kind of write: a restored submission, a re-key from reference to system id,
// fills, a cancel, a close, and a reset.
TEST(OrderActivityOpens, UnfinishedOpensMatchAWalkAfterEveryWrite) {
    OrderActivityBook book;
    // The reference answer: a plain walk over the snapshot, which cannot go stale. It does not
    // look at site, account or day because the opens in this test share them.
    const auto expectMatchesWalk = [&book](const char* step) {
        std::vector<std::string> walked;
        for (const auto& a : book.snapshot()) {
            if (a.update.offset_flag == Offset::OPEN && a.lifecycle != ActivityLifecycle::SETTLED &&
                a.lifecycle != ActivityLifecycle::RELEASED) {
                walked.push_back(a.activity_id);
            }
        }
        std::vector<std::string> kept;
        // Compared as lists, so the kept opens must also come in the book's order, even after a
        // re-key.
        for (const auto& a : book.unfinishedOpenActivities("S", "A", "")) kept.push_back(a.activity_id);
        EXPECT_EQ(kept, walked) << step;
        std::vector<OrderActivitySummary> firstSeen;
        // The return value counts the matching opens, listed before or not. Repeated calls after
        // each step therefore still have to give the full number, whatever lands in firstSeen.
        EXPECT_EQ(book.takeUnfinishedOpenActivities("S", "A", "", firstSeen), walked.size()) << step;
        EXPECT_EQ(book.takeUnfinishedOpenActivities("S", "A", kDay, firstSeen), walked.size()) << step;
    };
    auto openOf = [](const std::string& cid, const std::string& sys) {
        // Each client order id gets its own reference, such as 9o1. The reports of o1 with and
        // without a system id share it, which lets the book recognise the order when it is
        // re-keyed.
        OrderActivityUpdate u = withBroker(closeReport(cid), "9" + cid, sys);
        u.offset_flag = Offset::OPEN;
        u.direction = Direction::BUY;
        return u;
    };
    OrderActivityUpdate pending = openOf("o1", "");
    pending.ctp_order_report_observed = false;
    pending.order_status = OrderStatus::UNKNOWN;
    pending.order_submit_status = ports::trading::OrderSubmitStatus::UNKNOWN;
    ASSERT_TRUE(book.restoreSubmittingActivity(pending));
    expectMatchesWalk("restored submitting");
    ASSERT_TRUE(book.applyOrderUpdate(openOf("o1", "")));
    expectMatchesWalk("accepted under its reference");
    OrderActivityUpdate queued = openOf("o1", "901");
    ASSERT_TRUE(book.applyOrderUpdate(queued));
    // Looked up right after the re-key: the kept entry must have moved to the system id and not
    // still point at the reference.
    ASSERT_EQ(book.unfinishedOpenActivities("S", "A", kDay).front().activity_id, "S|A|SYS|20261214|SHFE|901");
    expectMatchesWalk("re-keyed to its system id");
    ASSERT_TRUE(book.applyOrderUpdate(openOf("o2", "902")));
    ASSERT_TRUE(book.applyOrderUpdate(closeReport("c1")));
    expectMatchesWalk("a second open and a close");
    // The order is FILLED, but its 5 lots are not yet applied. It stays among the unfinished opens
    // until the trade below settles it.
    OrderActivityUpdate filled = queued;
    filled.volume_traded = 5;
    filled.volume_remaining = 0;
    filled.order_status = OrderStatus::FILLED;
    ASSERT_TRUE(book.applyOrderUpdate(filled));
    expectMatchesWalk("filled, trades not yet applied");
    ASSERT_EQ(book.markTradeAppliedDetailed(tradeOf(filled, "t1", 5)), TradeApplyResult::APPLIED);
    expectMatchesWalk("filled and settled");
    // No lot of this order traded, so the cancel releases it at once. With o1 settled, no open is
    // left.
    OrderActivityUpdate canceled = openOf("o2", "902");
    canceled.order_status = OrderStatus::CANCELED;
    ASSERT_TRUE(book.applyOrderUpdate(canceled));
    expectMatchesWalk("canceled");
    EXPECT_TRUE(book.unfinishedOpenActivities("S", "A", "").empty());
    // Puts an open back first, since a reset of an already empty list would prove nothing.
    ASSERT_TRUE(book.applyOrderUpdate(openOf("o3", "903")));
    book.reset();
    expectMatchesWalk("reset");
    EXPECT_TRUE(book.unfinishedOpenActivities("S", "A", "").empty());
}

// The migration check counts the unfinished opens of a site, account and day on every return,
// and lists each one once per lifecycle it reaches.
TEST(OrderActivityOpens, TakeCountsEveryOpenAndListsEachOncePerLifecycle) {
    OrderActivityBook book;
    auto openOf = [](const std::string& cid, const std::string& sys) {
        OrderActivityUpdate u = withBroker(closeReport(cid), "9" + cid, sys);
        u.offset_flag = Offset::OPEN;
        u.direction = Direction::BUY;
        return u;
    };
    // Wraps the call so a test can check the count and what is newly listed together. Text of id
    // and lifecycle shows which of the two caused an entry. Without a list pointer only the count
    // is used.
    const auto take = [&book](const std::string& account, const std::string& day,
                              std::vector<std::string>* listed = nullptr) {
        std::vector<OrderActivitySummary> firstSeen;
        const std::size_t count = book.takeUnfinishedOpenActivities("S", account, day, firstSeen);
        if (listed) {
            listed->clear();
            for (const auto& a : firstSeen) {
                listed->push_back(a.activity_id + " " + toString(a.lifecycle));
            }
        }
        return count;
    };
    OrderActivityUpdate pending = openOf("o1", "");
    pending.ctp_order_report_observed = false;
    pending.order_status = OrderStatus::UNKNOWN;
    pending.order_submit_status = ports::trading::OrderSubmitStatus::UNKNOWN;
    ASSERT_TRUE(book.restoreSubmittingActivity(pending));
    OrderActivityUpdate otherDay = openOf("o2", "902");
    otherDay.trading_day = "20261215";
    ASSERT_TRUE(book.applyOrderUpdate(otherDay));
    OrderActivityUpdate otherAccount = openOf("o3", "903");
    otherAccount.account_id = "B";
    ASSERT_TRUE(book.applyOrderUpdate(otherAccount));
    ASSERT_TRUE(book.applyOrderUpdate(closeReport("c1")));

    std::vector<std::string> listed;
    EXPECT_EQ(take("A", kDay, &listed), 1u);
    EXPECT_EQ(listed, std::vector<std::string>{"S|A|REF|20261214|1|99|9o1 SUBMITTING"});
    // The second call still counts the open but no longer lists it, since it was already listed as
    // SUBMITTING.
    EXPECT_EQ(take("A", kDay, &listed), 1u);
    EXPECT_TRUE(listed.empty());
    // Any day: the other day's open is new to the list, the first is not.
    EXPECT_EQ(take("A", "", &listed), 2u);
    EXPECT_EQ(listed, std::vector<std::string>{"S|A|SYS|20261215|SHFE|902 ACTIVE"});

    // Reports that change nothing of its lifecycle list it no more; a new lifecycle does, and a
    // re-key lists it under its new id.
    OrderActivityUpdate queued = openOf("o2", "902");
    queued.trading_day = "20261215";
    // The traded volume changes but the order stays ACTIVE, so it is not listed again.
    queued.volume_traded = 1;
    ASSERT_TRUE(book.applyOrderUpdate(queued));
    EXPECT_EQ(take("A", "20261215", &listed), 1u);
    EXPECT_TRUE(listed.empty());
    OrderActivityUpdate done = queued;
    done.order_status = OrderStatus::FILLED;
    // 2 lots traded and none applied, so the lifecycle moves to TERMINAL_AWAITING_POSITION, and
    // the open is listed a second time under the same id.
    done.volume_traded = 2;
    ASSERT_TRUE(book.applyOrderUpdate(done));
    EXPECT_EQ(take("A", "20261215", &listed), 1u);
    EXPECT_EQ(listed, std::vector<std::string>{"S|A|SYS|20261215|SHFE|902 TERMINAL_AWAITING_POSITION"});
    // Two things change at once: the reference gives way to the system id, and SUBMITTING becomes
    // ACTIVE. The open is listed once under its new id, and the count stays 1, so the old entry is
    // gone.
    ASSERT_TRUE(book.applyOrderUpdate(openOf("o1", "901")));
    EXPECT_EQ(take("A", kDay, &listed), 1u);
    EXPECT_EQ(listed, std::vector<std::string>{"S|A|SYS|20261214|SHFE|901 ACTIVE"});

    // Finished opens leave the count; the other account kept its own all along.
    ASSERT_EQ(book.markTradeAppliedDetailed(tradeOf(done, "t1", 2)), TradeApplyResult::APPLIED);
    // Released for lack of trades, while o2 was settled by the trade above. Both leave the count
    // for account A.
    OrderActivityUpdate canceled = openOf("o1", "901");
    canceled.order_status = OrderStatus::CANCELED;
    ASSERT_TRUE(book.applyOrderUpdate(canceled));
    EXPECT_EQ(take("A", "", &listed), 0u);
    EXPECT_TRUE(listed.empty());
    // Listed only now because the earlier calls asked for account A. A call marks just the opens
    // it matched as seen.
    EXPECT_EQ(take("B", kDay, &listed), 1u);
    EXPECT_EQ(listed, std::vector<std::string>{"S|B|SYS|20261214|SHFE|903 ACTIVE"});
    book.reset();
    EXPECT_EQ(take("B", kDay), 0u);
}
