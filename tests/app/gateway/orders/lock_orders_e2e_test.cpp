// Position-lock orders on the simulated front, on an account long 10 and short 4 in rb2610:
// 6 goes with its lock intent, 5 and 7 are refused, a live lock covers what it plans, a stale
// plan or a wrong side is refused before the send, and an open order of another terminal
// blocks the lock until it is accounted for.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "order_entry_sim.h"
#include "orders/order_activity_book.h"

namespace {

namespace pt = ports::trading;
namespace gt = gateway::types;
using close_freeze::PositionSide;
using oetest::OrderEntrySim;

// Part of the intent id as well as of the request: a recorded lock is looked up as "open:" + plan
// id + ":" + client order id, so two locks of this one plan still have separate intents.
constexpr const char* kPlan = "plan-1";

// rb2610 long 10 from Friday and short 4 from today.
std::string lockFixture() {
    std::string f = oetest::orderEntryFixture();
    // Edits the fixture as plain text, so the searched text must match it to the character, and
    // the first match is the one replaced. A text that is not found fails the test and leaves the
    // fixture as it was, instead of silently testing other positions.
    const auto swap = [&f](const std::string& from, const std::string& to) {
        const auto at = f.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) f.replace(at, from.size(), to);
    };
    swap(R"("direction": "long", "volume": 5, "open_price": 3400)",
         R"("direction": "long", "volume": 10, "open_price": 3400)");
    // This row changes side as well as size. With the long row raised to 10, the net long is 10 -
    // 4 = 6, the volume that the tests below count on.
    swap(R"("direction": "long", "volume": 3, "open_price": 3500)",
         R"("direction": "short", "volume": 4, "open_price": 3500)");
    return f;
}

// Logs in on the changed fixture and captures both sides before each test. The revisions and login
// generation captured there are what lock() sends as its plan, so a test that moves the position
// must capture again before it builds a lock.
class LockOrders : public ::testing::Test {
  protected:
    LockOrders() : s(nullptr, lockFixture()) {}
    void SetUp() override {
        ASSERT_TRUE(s.ready());
        longSide = capture(PositionSide::LONG);
        shortSide = capture(PositionSide::SHORT);
        ASSERT_EQ(longSide.position, 10);
        ASSERT_EQ(shortSide.position, 4);
    }

    // A failed capture is recorded but does not stop here; the default value goes back to SetUp,
    // whose position asserts then end the test.
    close_freeze::PositionAvailability capture(PositionSide side) {
        close_freeze::PositionAvailability a;
        EXPECT_TRUE(s.service().captureCloseFreezeAvailability(
            s.service().makeAvailabilityKey("SHFE", "rb2610", pt::HedgeFlag::SPECULATION, side),
            &a));
        return a;
    }
    // A lock of the long side: a resting sell open carrying the current plan.
    gt::NewOrderRequest lock(const std::string& cid, int volume) {
        auto r = OrderEntrySim::order(cid, pt::Offset::OPEN, pt::Direction::SELL, 3700, volume);
        r.context.operation = "LOCK";
        r.context.protected_position_side = "LONG";
        r.context.lock_plan_id = kPlan;
        r.context.long_position_revision = longSide.position_revision;
        r.context.short_position_revision = shortSide.position_revision;
        r.context.login_generation = longSide.login_generation;
        return r;
    }
    int send(const gt::NewOrderRequest& r, gt::OrderSubmissionResult* result,
             std::string* message = nullptr) {
        return s.service().sendOrder(r, message, nullptr, result);
    }
    // Finds an intent in the registry's current snapshot and returns a copy, so a result taken
    // before a later send does not follow the state; look it up again to see a change. Empty when
    // no intent has that id.
    std::optional<close_freeze::SubmissionIntent> intent(const std::string& id) {
        for (const auto& i : s.peer().intentRegistry()->snapshot()) {
            if (i.intent_id == id) return i;
        }
        return std::nullopt;
    }

    OrderEntrySim s;
    close_freeze::PositionAvailability longSide;
    close_freeze::PositionAvailability shortSide;
};

// Starts from a lock of 6 that would pass and spoils it per row, so the refusal can be put down to
// that change. The values group the reasons: -8 for a plan that no longer fits, -2 for a request
// that is not a lock of the named side, -9 for nothing to lock.
TEST_F(LockOrders, ThePlanIsCheckedBeforeTheSend) {
    struct Case {
        const char* name;
        std::function<void(gt::NewOrderRequest&)> change;
        int value;
        const char* code;
        const char* text;
    };
    const char* const volumeText = "锁仓数量已变化，请刷新持仓后重试";
    const char* const planText = "持仓计划已变化，请刷新持仓后重试";
    const char* const contextText = "锁仓委托参数无效，请重新确认";
    const Case cases[] = {
        {"5 of 6", [](gt::NewOrderRequest& r) { r.volume = 5; }, -8, "LOCK_PLAN_STALE", volumeText},
        {"7 of 6", [](gt::NewOrderRequest& r) { r.volume = 7; }, -8, "LOCK_PLAN_STALE", volumeText},
        {"long revision moved",
         [](gt::NewOrderRequest& r) { r.context.long_position_revision += 1; }, -8,
         "LOCK_PLAN_STALE", planText},
        {"short revision moved",
         [](gt::NewOrderRequest& r) { r.context.short_position_revision += 1; }, -8,
         "LOCK_PLAN_STALE", planText},
        {"login generation moved", [](gt::NewOrderRequest& r) { r.context.login_generation += 1; },
         -8, "LOCK_PLAN_STALE", planText},
        {"a close", [](gt::NewOrderRequest& r) { r.offset = pt::Offset::CLOSE; }, -2,
         "INVALID_LOCK_CONTEXT", contextText},
        // A buy "protecting" the long side adds to it; it must not pass for a lock.
        {"a buy protecting LONG", [](gt::NewOrderRequest& r) { r.direction = pt::Direction::BUY; },
         -2, "INVALID_LOCK_CONTEXT", contextText},
        {"a sell protecting SHORT",
         [](gt::NewOrderRequest& r) { r.context.protected_position_side = "SHORT"; }, -2,
         "INVALID_LOCK_CONTEXT", contextText},
        // Any text but "LONG" protects the short side, which has nothing to lock.
        {"lower-case long protects SHORT",
         [](gt::NewOrderRequest& r) {
             r.context.protected_position_side = "long";
             // The direction has to turn with the side: a sell protecting the short side would
             // stop at -2, as in the row above, and never reach the volume question. There the
             // short 4 is already outweighed by the long 10.
             r.direction = pt::Direction::BUY;
         },
         -9, "LOCK_NOT_NEEDED", "当前无需锁仓"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh client order id for each row keeps a refusal from being mistaken for a repeat of
        // an earlier order.
        auto r = lock(oetest::clientOrderId(++n), 6);
        c.change(r);
        gt::OrderSubmissionResult result;
        std::string message;
        EXPECT_EQ(send(r, &result, &message), c.value) << c.name;
        EXPECT_EQ(result.error_code, c.code) << c.name;
        EXPECT_EQ(message, c.text) << c.name;
        // Not attempted and no order reference mapped to the id: together they show that the
        // refusal came before the send, which the return value alone would not.
        EXPECT_FALSE(result.attempted) << c.name;
        EXPECT_TRUE(s.service().clientOrderIdToOrderRef(r.client_order_id).empty()) << c.name;
    }
    // An intent left behind by a refused lock could count as cover and make a later, needed lock
    // look superfluous.
    EXPECT_TRUE(s.peer().intentRegistry()->snapshot().empty());
}

// The first lock uses up the whole net position: 10 - 4 - 6 = 0, so a second lock under a new
// client order id has nothing left to cover, though the first is still unfilled.
TEST_F(LockOrders, SixGoesWithItsIntentAndThenCoversThePosition) {
    const std::string cid = oetest::clientOrderId(1);
    gt::OrderSubmissionResult result;
    ASSERT_EQ(send(lock(cid, 6), &result), 0) << result.error_code;
    EXPECT_TRUE(result.accepted);
    const auto recorded = intent(std::string("open:") + kPlan + ":" + cid);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->operation, "LOCK");
    EXPECT_EQ(recorded->protected_position_side, "LONG");
    EXPECT_EQ(recorded->planned_volume, 6);
    EXPECT_EQ(recorded->exchange_id, "SHFE");
    EXPECT_EQ(recorded->client_order_id, cid);

    // The live lock still covers its 6: nothing is left to lock.
    gt::OrderSubmissionResult second;
    std::string message;
    EXPECT_EQ(send(lock(oetest::clientOrderId(2), 6), &second, &message), -9);
    EXPECT_EQ(second.error_code, "LOCK_NOT_NEEDED");
    EXPECT_EQ(message, "当前无需锁仓");
}

// A lock the broker API refused covers nothing: its intent is settled as not accepted.
TEST_F(LockOrders, ARefusedLockCoversNothing) {
    const std::string cid = oetest::clientOrderId(1);
    s.site.sim->failNextCall("ReqOrderInsert", -3);
    gt::OrderSubmissionResult refused;
    EXPECT_EQ(send(lock(cid, 6), &refused), -3);
    const auto settled = intent(std::string("open:") + kPlan + ":" + cid);
    ASSERT_TRUE(settled);
    // The intent stays in the registry after the refusal; its state is what takes it out of the
    // cover. Were it still counted, the second lock of 6 would get -9 as in the test above.
    EXPECT_EQ(settled->state, "RETURNED_NOT_ACCEPTED");
    gt::OrderSubmissionResult again;
    EXPECT_EQ(send(lock(oetest::clientOrderId(2), 6), &again), 0) << again.error_code;
}

// Zero stands for a number the client did not give, not for revision 0. The volume stays at the
// right 6, so what passes here is the absence of plan numbers, not a wrong size.
TEST_F(LockOrders, ZeroPlanNumbersSkipTheFreshnessCheck) {
    auto r = lock(oetest::clientOrderId(1), 6);
    r.context.long_position_revision = 0;
    r.context.short_position_revision = 0;
    r.context.login_generation = 0;
    gt::OrderSubmissionResult result;
    EXPECT_EQ(send(r, &result), 0) << result.error_code;
}

// The foreign order is a buy open of 1: if it fills, the long side becomes 11 and the net 7, so a
// lock of 6 computed now may be wrong by the time it works.
TEST_F(LockOrders, AnOpenOfAnotherTerminalBlocksTheLock) {
    pt::OrderRequest other;
    other.order_id = "other";
    other.instrument_id = "rb2610";
    other.direction = pt::Direction::BUY;
    other.offset = pt::Offset::OPEN;
    other.hedge_flag = pt::HedgeFlag::SPECULATION;
    other.price_type = pt::PriceType::LIMIT;
    other.time_condition = pt::TimeInForce::GFD;
    other.volume_condition = pt::VolumeCondition::ANY;
    other.limit_price = 3300;
    other.volume = 1;
    // Sent through the watcher's own adapter, past the service under test, which therefore has no
    // client order id or intent to attribute it to.
    ASSERT_EQ(s.watcher.adapter->submitOrder(other, nullptr).submit_code, 0);
    const auto key = s.service().makeAvailabilityKey("SHFE", "rb2610", pt::HedgeFlag::SPECULATION,
                                                     PositionSide::LONG);
    // The service learns of the foreign order from the returns, which arrive on their own time.
    // Without this wait the lock could be sent before the book holds the order, and would then be
    // accepted.
    ASSERT_TRUE(testutil::waitFor([&] {
        return s.peer().orderActivityBook().hasUnattributedActiveOpen(
            key, s.service().getTradingDay(), {});
    }));
    gt::OrderSubmissionResult result;
    std::string message;
    // The value is the same -8 as for a stale plan, so the error code and the recovery state are
    // what tell the two apart: here fresh positions alone do not help, the open order has to be
    // accounted for.
    EXPECT_EQ(send(lock(oetest::clientOrderId(1), 6), &result, &message), -8);
    EXPECT_EQ(result.error_code, "LOCK_UNATTRIBUTED_OPEN");
    EXPECT_EQ(result.recovery_state, "RECOVERY_REQUIRED");
    EXPECT_EQ(message, "存在未归属的活动开仓委托，完成核对前无法锁仓");
}

}  // namespace
