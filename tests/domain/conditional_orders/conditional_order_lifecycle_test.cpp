// Every change that is not the trigger: client edits by status, real-order returns, and the
// gateway's switches and pauses.

#include "conditional_engine_fixture.h"
#include "log_capture.h"

using namespace conditional_test;
using ports::trading::OrderStatus;

namespace {

enum class Start { Armed, Stopped, Triggering, Triggered, RecoveryRequired, Filled, Canceled, Expired };

const char* startName(Start s) {
    switch (s) {
        case Start::Armed: return "armed";
        case Start::Stopped: return "stopped";
        case Start::Triggering: return "triggering";
        case Start::Triggered: return "triggered";
        case Start::RecoveryRequired: return "recovery required";
        case Start::Filled: return "filled";
        case Start::Canceled: return "canceled";
        case Start::Expired: return "expired";
    }
    return "?";
}

using Op = std::function<bool(Engine&, const std::string& id, std::string* error)>;

const Op kCancel = [](Engine& e, const std::string& id, std::string* error) {
    return e.cancel(id, nullptr, error);
};
const Op kStart = [](Engine& e, const std::string& id, std::string* error) {
    return e.setEnabled(id, true, nullptr, error);
};
const Op kStop = [](Engine& e, const std::string& id, std::string* error) {
    return e.setEnabled(id, false, nullptr, error);
};
// The prices suit rb2410's price tick of 1. Instrument and side are not set, which update allows
// because it takes both from the stored order.
const Op kModify = [](Engine& e, const std::string& id, std::string* error) {
    Draft d;
    d.trigger_price = 105;
    d.limit_price = 106;
    d.volume = 7;
    return e.update(id, d, nullptr, error);
};
const Op kRemove = [](Engine& e, const std::string& id, std::string* error) {
    return e.remove(id, error);
};

// One expected outcome. A null status_msg asks for more than an unchanged text: the whole order
// must equal what it was before.
struct Row {
    Start start;
    const char* op_name;
    Op op;
    bool ok;
    const char* error;       // when !ok
    const char* status;      // after; nullptr when removed
    const char* status_msg;  // after; nullptr: unchanged
    bool emitted;
};

// Compared word for word with what the engine reports, so a change of wording there has to be made
// here too.
const char* const kNotWaitingCancel = "只有等待中的条件单可以撤销";
const char* const kNotWaitingEnable = "只有等待中的条件单可以启用或停用";
const char* const kNotWaitingModify = "只有等待中的条件单可以修改";

// Asking for the state an order already has, such as starting an armed one, succeeds without an
// event or a change. A successful remove gives no event either. While the order is being sent, the
// four operations tried on it are refused.
const Row kRows[] = {
    {Start::Armed, "cancel", kCancel, true, "", "CANCELED", "用户撤销条件单", true},
    {Start::Stopped, "cancel", kCancel, true, "", "CANCELED", "用户撤销条件单", true},
    {Start::Triggering, "cancel", kCancel, false, kNotWaitingCancel, "TRIGGERING", nullptr, false},
    {Start::Triggered, "cancel", kCancel, false, kNotWaitingCancel, "TRIGGERED", nullptr, false},
    {Start::Canceled, "cancel", kCancel, false, kNotWaitingCancel, "CANCELED", nullptr, false},
    {Start::Armed, "start", kStart, true, "", "WAITING", nullptr, false},
    {Start::Stopped, "start", kStart, true, "", "WAITING", "条件单已启动", true},
    {Start::Armed, "stop", kStop, true, "", "WAITING", "条件单已停止", true},
    {Start::Stopped, "stop", kStop, true, "", "WAITING", nullptr, false},
    {Start::Triggering, "stop", kStop, false, kNotWaitingEnable, "TRIGGERING", nullptr, false},
    {Start::Expired, "start", kStart, false, kNotWaitingEnable, "EXPIRED", nullptr, false},
    {Start::RecoveryRequired, "start", kStart, false, kNotWaitingEnable, "RECOVERY_REQUIRED",
     nullptr, false},
    {Start::Armed, "modify", kModify, true, "", "WAITING", "条件单已修改", true},
    {Start::Stopped, "modify", kModify, true, "", "WAITING", "条件单已修改", true},
    {Start::Triggering, "modify", kModify, false, kNotWaitingModify, "TRIGGERING", nullptr, false},
    {Start::Filled, "modify", kModify, false, kNotWaitingModify, "FILLED", nullptr, false},
    {Start::Triggering, "remove", kRemove, false, "条件单正在发送真实委托，暂不能删除",
     "TRIGGERING", nullptr, false},
    {Start::Armed, "remove", kRemove, true, "", nullptr, nullptr, false},
    {Start::Triggered, "remove", kRemove, true, "", nullptr, nullptr, false},
    {Start::RecoveryRequired, "remove", kRemove, true, "", nullptr, nullptr, false},
    {Start::Filled, "remove", kRemove, true, "", nullptr, nullptr, false},
    {Start::Expired, "remove", kRemove, true, "", nullptr, nullptr, false},
};

}  // namespace

class ConditionalLifecycleTest : public EngineFixture {
  protected:
    // What run in runFrom saw of one operation; after keeps its default when the order is gone,
    // with present false.
    struct Seen {
        bool ok = false;
        std::string error;
        bool present = false;
        Order before;
        Order after;
        std::size_t events = 0;
        bool on_disk_matches = false;
    };

    // Brings one order to `start` and runs `op` on it there: while its real order is being sent
    // for `Triggering`, afterwards for the rest.
    Seen runFrom(Start start, const Op& op) {
        // A new engine for each row, so no order, event or hook of the row before is left.
        makeEngine();
        usePath();
        Seen seen;
        Order o = armed("BUY_STP", 100);
        // Does the operation and looks at its results at once, because for Triggering the order
        // moves on as soon as the send handler returns. Events are counted as a difference, so
        // that those recorded while the order was brought to its start do not count.
        auto run = [&] {
            seen.before = find(o.conditional_order_id);
            const std::size_t events_before = recordedEvents().size();
            seen.ok = op(*engine, o.conditional_order_id, &seen.error);
            seen.events = recordedEvents().size() - events_before;
            // find would report a failure for a missing order, and a removed one is rightly
            // missing.
            for (const Order& x : engine->list()) {
                if (x.conditional_order_id != o.conditional_order_id) continue;
                seen.present = true;
                seen.after = x;
            }
            seen.on_disk_matches = fileOrders() == engine->list();
        };
        switch (start) {
            case Start::Armed: break;
            case Start::Stopped: engine->setEnabled(o.conditional_order_id, false, nullptr, nullptr); break;
            // The tick below calls this hook from inside onMarketData, while the locals it refers
            // to are alive. It stays set after the return until makeEngine clears it.
            case Start::Triggering: setOnSend([&](const Order&) { run(); }); break;
            case Start::Triggered: break;
            case Start::RecoveryRequired: {
                // ok is not set and recovery_required is, so the send ends in RECOVERY_REQUIRED
                // instead of TRIGGERED.
                SendResult r;
                r.recovery_required = true;
                setSendResult(r);
                break;
            }
            case Start::Filled: break;
            case Start::Canceled: engine->cancel(o.conditional_order_id, nullptr, nullptr); break;
            case Start::Expired: engine->expireWaitingOrders(""); break;
        }
        // These four need a send; the tick at 100 meets the buy stop's trigger of 100 exactly.
        const bool triggers = start == Start::Triggering || start == Start::Triggered ||
                              start == Start::RecoveryRequired || start == Start::Filled;
        if (triggers) engine->onMarketData(tick(100, 0));
        if (start == Start::Filled) {
            const Order t = find(o.conditional_order_id);
            // The draft's volume is 2, so this reports a full fill.
            engine->onOrderUpdate(t.client_order_id, OrderStatus::FILLED, 2, "S1", "");
        }
        // For Triggering the hook has run it already; a second run would see the order after its
        // send.
        if (start != Start::Triggering) run();
        return seen;
    }
};

TEST_F(ConditionalLifecycleTest, ClientOperationsByStatus) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(std::string(startName(row.start)) + " / " + row.op_name);
        const Seen seen = runFrom(row.start, row.op);
        EXPECT_EQ(seen.ok, row.ok) << seen.error;
        if (!row.ok) {
            EXPECT_EQ(seen.error, row.error);
        }
        EXPECT_EQ(seen.present, row.status != nullptr);
        if (row.status != nullptr) {
            EXPECT_EQ(seen.after.status, row.status);
            EXPECT_EQ(seen.after.status_msg,
                      row.status_msg != nullptr ? row.status_msg : seen.before.status_msg);
            if (row.status_msg == nullptr) {
                EXPECT_EQ(seen.after, seen.before);
            }
        }
        EXPECT_EQ(seen.events, row.emitted ? 1u : 0u);
        EXPECT_TRUE(seen.on_disk_matches);
    }
}

// An empty id and an id no order has are told apart by their error texts, and the five operations
// share both.
TEST_F(ConditionalLifecycleTest, UnknownAndEmptyIdsAreRefused) {
    const Op ops[] = {kCancel, kStart, kStop, kModify, kRemove};
    for (const Op& op : ops) {
        std::string error;
        EXPECT_FALSE(op(*engine, "", &error));
        EXPECT_EQ(error, "条件单标识不能为空");
        EXPECT_FALSE(op(*engine, "co-0-0", &error));
        EXPECT_EQ(error, "未找到对应的条件单");
    }
}

TEST_F(ConditionalLifecycleTest, ModifyChecksTheDraftOnTheOrdersOwnInstrumentAndSide) {
    usePath();
    const Order o = create(draft("BUY_STP", 100));  // rb2410, tick 1
    // 3500.2 fits IF2409's tick of 0.2 but not rb2410's tick of 1. The refusal shows that the
    // stored order's instrument sets the rule, not the one the draft names.
    Draft d = draft("SELL_STP", 3500.2, "IF2409");   // IF2409 has tick 0.2
    d.exchange_id = "CFFEX";
    std::string error;
    EXPECT_FALSE(engine->update(o.conditional_order_id, d, nullptr, &error));
    EXPECT_EQ(error, "trigger_price and limit_price must align to instrument price_tick");

    // Now the prices fit, and what the draft says about instrument, exchange, side, enabled and
    // client id must be ignored while the rest is taken over.
    d.trigger_price = 3501;
    d.limit_price = 3502;
    d.volume = 5;
    // With this mode the limit price of 3502 is dropped and stored as 0.
    d.price_mode = "queue";
    d.offset = "CLOSE";
    d.hedge_flag = "HEDGE";
    d.time_in_force = "FOK";
    d.enabled = false;
    d.client_conditional_order_id = "other";
    Order out;
    ASSERT_TRUE(engine->update(o.conditional_order_id, d, &out, &error)) << error;
    EXPECT_EQ(out.instrument_id, "rb2410");
    EXPECT_EQ(out.exchange_id, "SHFE");
    EXPECT_EQ(out.side, "BUY_STP");
    EXPECT_TRUE(out.enabled);
    EXPECT_EQ(out.client_conditional_order_id, o.client_conditional_order_id);
    EXPECT_EQ(out.trigger_price, 3501);
    EXPECT_EQ(out.limit_price, 0);  // follow-market mode
    EXPECT_EQ(out.volume, 5);
    EXPECT_EQ(out.offset, "CLOSE");
    EXPECT_EQ(out.hedge_flag, "HEDGE");
    EXPECT_EQ(out.time_in_force, "FOK");
    EXPECT_EQ(out.price_mode, "queue");
    EXPECT_EQ(fileOrders().at(0), out);

    // An instrument whose metadata went away cannot be modified.
    engine->updateInstrumentMetadataSnapshot({});
    // The empty snapshot replaced what was known about rb2410, so update has no price tick to
    // check against.
    EXPECT_FALSE(engine->update(o.conditional_order_id, d, nullptr, &error));
    EXPECT_EQ(error, "instrument metadata is not ready");
}

TEST_F(ConditionalLifecycleTest, FailedSaveRestoresTheOrder) {
    // kStart is not listed: a new order is armed already, so starting it leaves nothing to
    // restore.
    const Op ops[] = {kCancel, kStop, kModify, kRemove};
    for (const Op& op : ops) {
        makeEngine();
        usePath();
        const Order o = create(draft());
        // Drops whatever creating the order recorded, so that an empty record means the failed
        // operation told nobody.
        clearRecords();
        fail_saves = true;
        std::string error;
        EXPECT_FALSE(op(*engine, o.conditional_order_id, &error));
        EXPECT_EQ(error, "snapshot open failure injected");
        // Holds for remove too: the order erased in memory has to come back.
        ASSERT_EQ(engine->list().size(), 1u);
        EXPECT_EQ(engine->list()[0], o);
        EXPECT_TRUE(recordedEvents().empty());
    }
}

TEST_F(ConditionalLifecycleTest, StartingValidatesTheStoredOrder) {
    // A hand-edited file: a buy stop without a trigger price, armed.
    testutil::TempDir files;
    // trigger_price is left out. The load accepts that, and the check comes when someone starts
    // the order.
    const std::string text = R"([{"conditional_order_id":"co-1-1","account_id":"acct-1",
        "instrument_id":"rb2410","exchange_id":"SHFE","side":"BUY_STP","limit_price":100,
        "volume":1,"status":"WAITING","enabled":true}])";
    files.write("orders.json", text);
    engine->setPersistencePath(files.file("orders.json"));
    Order loaded = engine->list().at(0);
    EXPECT_FALSE(loaded.enabled);  // nothing loaded triggers unchecked
    engine->setTriggeringEnabled(true, "");
    // If the absent trigger price counted as 0, a last price of 50 would be above it and an armed
    // buy stop could fire here; being disarmed is what holds the order back.
    engine->onMarketData(tick(50, 1));
    EXPECT_TRUE(recordedSends().empty());

    std::string error;
    // Starting runs the check the load passed over, and a refusal leaves the order stopped.
    EXPECT_FALSE(engine->setEnabled("co-1-1", true, nullptr, &error));
    EXPECT_EQ(error, "trigger_price must be a finite positive number");
    EXPECT_FALSE(engine->list().at(0).enabled);
}

TEST_F(ConditionalLifecycleTest, RemoveAllKeepsOrdersWhoseSendMayBeUnderWay) {
    usePath();
    // A count no call here would give, so the 0 below must have been written by removeAll.
    std::size_t removed = 99;
    std::string error;
    const int saves = saves_started.load();
    EXPECT_TRUE(engine->removeAll(&removed, &error));
    EXPECT_EQ(removed, 0u);
    EXPECT_EQ(saves_started.load(), saves);  // nothing to erase, nothing saved

    const Order sending = armed("BUY_STP", 100);
    // A price of 100 reaches neither this nor the next: the buy stop waits for 200, the sell stop
    // for a fall to 50.
    create(draft("BUY_STP", 200));
    create(draft("SELL_STP", 50));
    // Runs while the first order is TRIGGERING, the state removeAll has to spare. The outcome of
    // the send must still find its order, which is checked once the tick is done.
    setOnSend([&](const Order&) {
        EXPECT_TRUE(engine->removeAll(&removed, &error)) << error;
        const auto left = engine->list();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].conditional_order_id, sending.conditional_order_id);
        EXPECT_EQ(fileOrders(), left);
    });
    engine->onMarketData(tick(100, 0));
    EXPECT_EQ(removed, 2u);
    EXPECT_EQ(find(sending.conditional_order_id).status, "TRIGGERED");

    // A failed save restores every order.
    create(draft());
    fail_saves = true;
    EXPECT_FALSE(engine->removeAll(&removed, &error));
    // The 2 from the earlier call is overwritten, so a caller cannot take an old count for a new
    // one.
    EXPECT_EQ(removed, 0u);
    EXPECT_EQ(engine->list().size(), 2u);
}

TEST_F(ConditionalLifecycleTest, BulkChangesOfWaitingOrders) {
    struct Case {
        const char* name;
        // Returns the number of orders changed; the four operations are brought to this shape so
        // one loop can check them.
        std::function<std::size_t(Engine&, std::string*)> op;
        const char* status;
        const char* status_msg;
        bool enabled_after;
    };
    // Canceling leaves enabled as it was, while expiring and disabling clear it. An empty reason
    // given to expire or disable stands for a default text.
    const Case cases[] = {
        {"cancel all", [](Engine& e, std::string* err) { return e.cancelAll(nullptr, err); },
         "CANCELED", "用户撤销全部条件单", true},
        {"expire with a reason",
         [](Engine& e, std::string* err) { return e.expireWaitingOrders("夜盘结束", err); },
         "EXPIRED", "夜盘结束", false},
        {"expire", [](Engine& e, std::string* err) { return e.expireWaitingOrders("", err); },
         "EXPIRED", "交易日已切换", false},
        {"disable", [](Engine& e, std::string* err) { return e.disableWaitingOrders("", nullptr, err); },
         "WAITING", "条件单已停止，请手动启动", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeEngine();
        usePath();
        // The prices are set so that a tick at 110 fires one of three: 110 is below this buy
        // stop's 120 and above the next one's sell trigger of 90, but under the last one's sell
        // trigger of 120.
        const Order a = armed("BUY_STP", 120);
        const Order b = create(draft("SELL_STP", 90));
        const Order done = create(draft("SELL_STP", 120));
        engine->onMarketData(tick(110, 0));  // `done` triggers and is sent
        ASSERT_EQ(find(done.conditional_order_id).status, "TRIGGERED");
        // list gives the orders as created here, so index 2 is done.
        const auto before = engine->list();

        // A failed save changes nothing and reports the writer's text.
        fail_saves = true;
        // Cleared before the failing call and not again, so the two events counted at the end both
        // come from the second call.
        clearRecords();
        std::string error;
        EXPECT_EQ(c.op(*engine, &error), 0u);
        EXPECT_EQ(error, "snapshot open failure injected");
        EXPECT_EQ(engine->list(), before);
        EXPECT_TRUE(recordedEvents().empty());

        fail_saves = false;
        const std::size_t expected = 2;
        EXPECT_EQ(c.op(*engine, &error), expected);
        for (const Order& o : {find(a.conditional_order_id), find(b.conditional_order_id)}) {
            EXPECT_EQ(o.status, c.status);
            EXPECT_EQ(o.status_msg, c.status_msg);
            EXPECT_EQ(o.enabled, c.enabled_after);
        }
        // The order already sent is outside the reach of all four operations.
        EXPECT_EQ(find(done.conditional_order_id), before[2]);
        EXPECT_EQ(recordedEvents().size(), expected);
        EXPECT_EQ(fileOrders(), engine->list());
    }
}

TEST_F(ConditionalLifecycleTest, CancelAllAlsoCancelsStoppedOrdersAndOutputsThem) {
    const Order a = create(draft());
    engine->setEnabled(a.conditional_order_id, false, nullptr, nullptr);
    // Starts with one order in it, so a size of 1 shows that cancelAll replaced the contents and
    // did not append.
    std::vector<Order> out{Order{}};
    EXPECT_EQ(engine->cancelAll(&out), 1u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].status, "CANCELED");
    // A stopped order is not touched by disabling.
    const Order b = create(draft());
    engine->setEnabled(b.conditional_order_id, false, nullptr, nullptr);
    // The first order is canceled and the second already stopped, so nothing is left to disable,
    // and out is emptied.
    EXPECT_EQ(engine->disableWaitingOrders("", &out), 0u);
    EXPECT_TRUE(out.empty());
}

TEST_F(ConditionalLifecycleTest, LifecyclePauseNeedsAFile) {
    // Nothing to pause: true even without a file.
    std::string error;
    EXPECT_TRUE(engine->pauseForLifecycleBoundary("", &error));
    const Order o = create(draft());
    EXPECT_FALSE(engine->pauseForLifecycleBoundary("", &error));
    EXPECT_EQ(error, "条件单持久化路径未就绪");
    // Stopped all the same: a boundary never leaves an order armed.
    EXPECT_EQ(engine->list().at(0).conditional_order_id, o.conditional_order_id);
    EXPECT_FALSE(engine->list().at(0).enabled);

    makeEngine();
    usePath();
    const Order armed_order = armed("BUY_STP", 100);
    // Has the same trigger as the armed one but is stopped, so the later tick at 100 must pass it
    // by.
    const Order stopped = create(draft());
    engine->setEnabled(stopped.conditional_order_id, false, nullptr, nullptr);
    const Order third = create(draft("BUY_STP", 120));  // armed, triggers later
    const std::vector<Order> savedBefore = fileOrders();
    fail_saves = true;
    // Unlike the client's operations, a failed save is not rolled back here: the caller gets false
    // and the text, and the orders stay stopped in memory.
    EXPECT_FALSE(engine->pauseForLifecycleBoundary("x", &error));
    EXPECT_EQ(error, "snapshot open failure injected");
    // The file keeps them armed (a read stops them again); in memory they are stopped.
    EXPECT_FALSE(find(armed_order.conditional_order_id).enabled);
    EXPECT_EQ(find(armed_order.conditional_order_id).status_msg, "x");
    EXPECT_FALSE(find(third.conditional_order_id).enabled);
    EXPECT_EQ(fileOrders(), savedBefore);
    fail_saves = false;
    // Both were stopped by the failed pause, and the tick below needs armed_order armed again.
    for (const Order& again : {armed_order, third}) {
        EXPECT_TRUE(engine->setEnabled(again.conditional_order_id, true, nullptr, &error)) << error;
    }

    Order during;
    // The pause falls between the trigger and the outcome of the send, when the engine does not
    // yet know how the real order fared. That is why this order gets a status and text of its own
    // instead of the given reason.
    setOnSend([&](const Order& sent) {
        std::string e;
        EXPECT_TRUE(engine->pauseForLifecycleBoundary("交易日已切换，请手动启动", &e)) << e;
        during = find(sent.conditional_order_id);
    });
    engine->onMarketData(tick(100, 0));
    EXPECT_EQ(during.status, "RECOVERY_REQUIRED");
    EXPECT_FALSE(during.enabled);
    EXPECT_EQ(during.status_msg, "网关在生命周期边界发现触发中的条件单，需要人工确认");
    // The send outcome leaves it as the pause set it.
    EXPECT_EQ(find(armed_order.conditional_order_id), during);
    // Index 2 is third, whose trigger of 120 the tick did not reach, so it was still waiting and
    // gets the given reason.
    const Order other = engine->list().at(2);
    EXPECT_FALSE(other.enabled);
    EXPECT_EQ(other.status_msg, "交易日已切换，请手动启动");
    EXPECT_EQ(find(stopped.conditional_order_id).status_msg, "条件单已停止");
    EXPECT_EQ(fileOrders(), engine->list());
}

TEST_F(ConditionalLifecycleTest, SwitchingTriggeringOffTurnsSendingOrdersToRecovery) {
    usePath();
    const Order o = armed("BUY_STP", 100);
    const int saves = saves_started.load();
    EXPECT_TRUE(engine->setTriggeringEnabled(false, ""));
    // Nothing triggering: the armed order only shows why it cannot fire.
    EXPECT_EQ(saves_started.load(), saves + 1);
    // An empty reason is replaced by this default text.
    EXPECT_EQ(find(o.conditional_order_id).status_msg, "交易连接未就绪，等待人工恢复");
    EXPECT_EQ(find(o.conditional_order_id).status, "WAITING");
    engine->setTriggeringEnabled(true, "");

    struct Case {
        const char* reason;
        bool fail;
        const char* status_msg;
    };
    // The second case fails the save inside the switch: the call returns false and the error is
    // logged, but the order still goes to recovery and triggering still goes off.
    const Case cases[] = {{"", false, "交易连接未就绪，等待人工恢复"},
                          {"行情连接断开，条件单暂停触发", true, "行情连接断开，条件单暂停触发"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        makeEngine();
        usePath();
        testutil::LogCapture log;
        const Order x = armed("BUY_STP", 100);
        bool switched = true;
        std::string error;
        setOnSend([&](const Order&) {
            // Set just for the switch, so the saves before and after it, such as those around the
            // send, go through.
            fail_saves = c.fail;
            switched = engine->setTriggeringEnabled(false, c.reason, &error);
            fail_saves = false;
        });
        engine->onMarketData(tick(100, 0));
        EXPECT_EQ(switched, !c.fail);
        const Order after = find(x.conditional_order_id);
        EXPECT_EQ(after.status, "RECOVERY_REQUIRED");
        EXPECT_EQ(after.status_msg, c.status_msg);
        // Marked for a recheck and left enabled, where the lifecycle pause above clears enabled
        // for an order caught in the same state.
        EXPECT_TRUE(after.recovery_recheck);
        EXPECT_TRUE(after.enabled);
        EXPECT_FALSE(engine->isTriggeringEnabled());
        if (c.fail) {
            EXPECT_EQ(error, "snapshot open failure injected");
            EXPECT_EQ(log.count(LogLevel::ERROR, "snapshot open failure injected"), 1u);
        }
    }
    (void)o;
}

// While triggering is off the armed orders say why, once per reason; stopped and sent orders
// keep their texts; an order started meanwhile says it too; switching on places them again.
TEST_F(ConditionalLifecycleTest, ArmedOrdersShowASuspensionUntilTriggeringIsBack) {
    usePath();
    const Order armedOrder = armed("SELL_STP", 90);
    const Order stopped = create(draft("SELL_STP", 80));
    engine->setEnabled(stopped.conditional_order_id, false, nullptr, nullptr);
    const Order sent = create(draft("BUY_STP", 100));
    // At 100 the buy stop is met and fires, while the sell stop at 90 stays waiting and the one at
    // 80 is stopped.
    engine->onMarketData(tick(100, 0));
    ASSERT_EQ(find(sent.conditional_order_id).status, "TRIGGERED");
    const std::string sentText = find(sent.conditional_order_id).status_msg;

    const std::string reason = "行情连接断开，条件单暂停触发";
    clearRecords();
    engine->setTriggeringEnabled(false, reason);
    // One event for three orders: the stopped one and the sent one are left alone.
    ASSERT_EQ(recordedEvents().size(), 1u);
    EXPECT_EQ(recordedEvents()[0].conditional_order_id, armedOrder.conditional_order_id);
    EXPECT_EQ(find(armedOrder.conditional_order_id).status_msg, reason);
    EXPECT_TRUE(find(armedOrder.conditional_order_id).enabled);
    EXPECT_EQ(find(stopped.conditional_order_id).status_msg, "条件单已停止");
    EXPECT_EQ(find(sent.conditional_order_id).status_msg, sentText);
    EXPECT_EQ(fileOrders().at(0).status_msg, reason);

    // The same reason again changes nothing; another one is shown.
    const int saves = saves_started.load();
    engine->setTriggeringEnabled(false, reason);
    // The text shown is already this reason, so there is nothing to save.
    EXPECT_EQ(saves_started.load(), saves);
    engine->setTriggeringEnabled(false, "重连后正在同步持仓，条件单暂不触发");
    EXPECT_EQ(find(armedOrder.conditional_order_id).status_msg,
              "重连后正在同步持仓，条件单暂不触发");

    // Started while suspended: armed, and saying it cannot fire yet.
    Order started;
    // The suspension text takes the place of the usual start text, which the last lines check with
    // triggering on.
    ASSERT_TRUE(engine->setEnabled(stopped.conditional_order_id, true, &started, nullptr));
    EXPECT_TRUE(started.enabled);
    EXPECT_EQ(started.status_msg, "重连后正在同步持仓，条件单暂不触发");

    clearRecords();
    engine->setTriggeringEnabled(true, "");
    // The order named stopped is armed by now, so two orders get their waiting text; the sent one
    // gives no event.
    EXPECT_EQ(recordedEvents().size(), 2u);
    EXPECT_EQ(find(armedOrder.conditional_order_id).status_msg, "条件单已预埋");
    EXPECT_EQ(find(stopped.conditional_order_id).status_msg, "条件单已预埋");
    EXPECT_EQ(find(sent.conditional_order_id).status_msg, sentText);
    // Started with triggering on, the usual text.
    engine->setEnabled(stopped.conditional_order_id, false, nullptr, nullptr);
    ASSERT_TRUE(engine->setEnabled(stopped.conditional_order_id, true, &started, nullptr));
    EXPECT_EQ(started.status_msg, "条件单已启动");
}

// Order ids do not outlive the process: a return no order knows by its client id is matched
// by the exchange and the exchange's number the stop kept, padded or not.
TEST_F(ConditionalLifecycleTest, AReturnKnownOnlyByItsExchangeNumberReachesItsStop) {
    struct Case {
        const char* name;
        const char* client_order_id;
        const char* exchange_id;
        const char* order_sys_id;
        bool matches;
        OrderStatus before = OrderStatus::SUBMITTED;  // what the stop knew of its order
    };
    // In each row the stop first learns exchange SHFE and a padded number 7. The return then
    // matches if exchange and number agree once padding is dropped and the order had not ended; an
    // empty number or exchange matches nothing.
    const Case cases[] = {
        {"another client id", "restarted-1", "SHFE", "           7", true},
        {"no client id", "", "SHFE", "7", true},
        {"after a part fill", "restarted-1", "SHFE", "7", true, OrderStatus::PART_FILLED},
        {"another exchange", "restarted-1", "DCE", "7", false},
        {"another number", "restarted-1", "SHFE", "8", false},
        {"no number", "restarted-1", "SHFE", "", false},
        {"no exchange", "restarted-1", "", "7", false},
        {"an order that ended", "restarted-1", "SHFE", "7", false, OrderStatus::FILLED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeEngine();
        usePath();
        const Order o = armed("BUY_STP", 100);
        engine->onMarketData(tick(100, 0));
        const std::string coid = find(o.conditional_order_id).client_order_id;
        // Gives the earlier report a traded volume of 0 for SUBMITTED and of 1 for the two other
        // statuses used.
        const std::int32_t tradedBefore = c.before == OrderStatus::SUBMITTED ? 0 : 1;
        engine->onOrderUpdate(coid, c.before, tradedBefore, "           7", "", "SHFE");
        const Order known = find(o.conditional_order_id);
        clearRecords();
        // A cancel with 1 traded shows as PART_FILLED with its own text on the stop it reaches;
        // where nothing matches, the whole order must stay as known.
        engine->onOrderUpdate(c.client_order_id, OrderStatus::CANCELED, 1, c.order_sys_id, "",
                              c.exchange_id);
        const Order after = find(o.conditional_order_id);
        if (c.matches) {
            EXPECT_EQ(after.status, "PART_FILLED");
            EXPECT_EQ(after.status_msg, "真实委托部分成交后撤销，剩余不补单");
            EXPECT_EQ(after.volume_traded, 1);
        } else {
            EXPECT_EQ(after, known);
        }
        EXPECT_EQ(after.client_order_id, coid);  // the stop keeps the id it sent
        EXPECT_EQ(recordedEvents().size(), c.matches ? 1u : 0u);
    }
}

TEST_F(ConditionalLifecycleTest, ResetForSessionDropsOrdersAndTheFile) {
    usePath();
    create(draft());
    // Forgets the orders and stops writing to the path, while the file on disk stays: it holds one
    // order before and after the second create.
    engine->resetForSession();
    EXPECT_TRUE(engine->list().empty());
    EXPECT_EQ(fileOrders().size(), 1u);  // the file stays as it was
    create(draft());                     // kept in memory only now
    EXPECT_EQ(fileOrders().size(), 1u);
}

TEST_F(ConditionalLifecycleTest, RealOrderReturns) {
    // One return and what the order must look like after it; the steps of a case run on the same
    // order, so the second builds on the first.
    struct Step {
        OrderStatus status;
        std::int32_t traded;
        const char* status_after;
        const char* status_msg;
        const char* error_code;
        std::int32_t traded_after;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // A cancel with a traded volume ends as PART_FILLED with no error code, one without as
    // CANCELED. The traded volume does not go back: after 2, a report of 1 leaves 2.
    const Case cases[] = {
        {"canceled untraded",
         {{OrderStatus::CANCELED, 0, "CANCELED", "真实委托已撤销", "ORDER_CANCELED", 0}}},
        {"canceled after a part fill",
         {{OrderStatus::CANCELED, 3, "PART_FILLED", "真实委托部分成交后撤销，剩余不补单", "", 3}}},
        {"refused by the broker",
         {{OrderStatus::SUBMITTED_NOT_QUEUEING, 0, "REJECTED", "真实委托被柜台拒绝",
           "ORDER_REJECTED", 0}}},
        {"filled", {{OrderStatus::FILLED, 2, "FILLED", "真实委托全部成交", "", 2}}},
        {"queueing untraded keeps the status",
         {{OrderStatus::SUBMITTED, 0, "TRIGGERED", "真实委托已提交", "", 0}}},
        {"part filled, then a smaller report",
         {{OrderStatus::PART_FILLED, 2, "PART_FILLED", "真实委托部分成交，剩余不补单", "", 2},
          {OrderStatus::PART_FILLED, 1, "PART_FILLED", "真实委托部分成交，剩余不补单", "", 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeEngine();
        usePath();
        const Order o = armed("BUY_STP", 100);
        engine->onMarketData(tick(100, 0));
        const std::string coid = find(o.conditional_order_id).client_order_id;
        for (const Step& s : c.steps) {
            clearRecords();
            // Moves the clock so that updated_at has to be written anew by this return.
            wall_seconds += 1;
            // The text is passed with each return, but it is checked in error_msg just for the
            // canceled and refused ends.
            engine->onOrderUpdate(coid, s.status, s.traded, "SYS-9", "已撤单");
            const Order after = find(o.conditional_order_id);
            EXPECT_EQ(after.status, s.status_after);
            EXPECT_EQ(after.status_msg, s.status_msg);
            EXPECT_EQ(after.error_code, s.error_code);
            EXPECT_EQ(after.volume_traded, s.traded_after);
            EXPECT_EQ(after.order_sys_id, "SYS-9");
            EXPECT_EQ(after.updated_at, Engine::formatIso8601(std::chrono::system_clock::time_point(
                                            std::chrono::seconds(wall_seconds.load()))));
            if (std::string(s.error_code) == "ORDER_CANCELED" ||
                std::string(s.error_code) == "ORDER_REJECTED") {
                EXPECT_EQ(after.error_msg, "已撤单");
            }
            // Holds as well for the return that keeps the status: it still brings an exchange
            // number and a new time.
            ASSERT_EQ(recordedEvents().size(), 1u);
            EXPECT_EQ(recordedEvents()[0], after);
            EXPECT_EQ(fileOrders().at(0), after);
        }
    }
}

TEST_F(ConditionalLifecycleTest, InsertErrors) {
    const Order o = armed("BUY_STP", 100);
    engine->onMarketData(tick(100, 0));
    const std::string coid = find(o.conditional_order_id).client_order_id;

    clearRecords();
    engine->onOrderInsertError(coid, "31", "资金不足");
    Order after = find(o.conditional_order_id);
    EXPECT_EQ(after.status, "REJECTED");
    EXPECT_EQ(after.error_code, "31");
    EXPECT_EQ(after.error_msg, "资金不足");
    EXPECT_EQ(after.status_msg, "CTP 拒绝真实委托");
    ASSERT_EQ(recordedEvents().size(), 1u);
    // The front reports one refusal twice (response and error return): one change, one event.
    wall_seconds += 1;
    engine->onOrderInsertError(coid, "31", "资金不足");
    EXPECT_EQ(recordedEvents().size(), 1u);
    EXPECT_EQ(find(o.conditional_order_id), after);
    // Another refusal of the same order is news.
    engine->onOrderInsertError(coid, "22", "重复的报单");
    EXPECT_EQ(recordedEvents().size(), 2u);
    EXPECT_EQ(find(o.conditional_order_id).error_code, "22");
    // Puts 31 back as the last code, so the check after the fill can tell it from the 22 that
    // comes late.
    engine->onOrderInsertError(coid, "31", "资金不足");
    after = find(o.conditional_order_id);

    // A fill still counts after a refusal was recorded and moves the order from REJECTED to
    // FILLED.
    engine->onOrderUpdate(coid, OrderStatus::FILLED, 2, "", "");
    clearRecords();
    wall_seconds += 5;
    // A refusal after the fill changes neither status nor error code, but it does stamp the time
    // and give an event.
    engine->onOrderInsertError(coid, "22", "重复的报单");
    after = find(o.conditional_order_id);
    EXPECT_EQ(after.status, "FILLED");
    EXPECT_EQ(after.error_code, "31");
    EXPECT_EQ(after.updated_at, Engine::formatIso8601(std::chrono::system_clock::time_point(
                                    std::chrono::seconds(wall_seconds.load()))));
    EXPECT_EQ(recordedEvents().size(), 1u);

    // Unknown and empty ids change nothing.
    clearRecords();
    engine->onOrderInsertError("", "1", "x");
    engine->onOrderInsertError("ffffffffffffffffffffffffffffffff", "1", "x");
    // No order has this id, and with no exchange number given the return cannot be matched that
    // way either.
    engine->onOrderUpdate("ffffffffffffffffffffffffffffffff", OrderStatus::CANCELED, 0, "", "");
    EXPECT_TRUE(recordedEvents().empty());
    EXPECT_EQ(find(o.conditional_order_id), after);
}

TEST_F(ConditionalLifecycleTest, ReturnsWithAFailingSaveKeepTheChangeAndLog) {
    usePath();
    const Order o = armed("BUY_STP", 100);
    engine->onMarketData(tick(100, 0));
    const std::string coid = find(o.conditional_order_id).client_order_id;
    testutil::LogCapture log;
    fail_saves = true;
    // The return tells what has already happened to the real order, so the change stays in memory
    // when the save fails, unlike a client's edit, which is restored.
    engine->onOrderUpdate(coid, OrderStatus::FILLED, 2, "", "");
    EXPECT_EQ(find(o.conditional_order_id).status, "FILLED");
    EXPECT_EQ(log.count(LogLevel::ERROR,
                        "Conditional order persistence failed: snapshot open failure injected"),
              1u);
    fail_saves = false;
    // The file keeps what the last good save wrote until another change is saved.
    EXPECT_EQ(fileOrders().at(0).status, "TRIGGERED");
}
