// Triggering: crossing, repeated ticks, phase gate, staleness, follow-market prices, every send
// outcome, and the rule that nothing is sent before its state was saved.

#include <limits>

#include "conditional_engine_fixture.h"
#include "log_capture.h"

using namespace conditional_test;
using ports::trading::OrderStatus;

class ConditionalTriggerTest : public EngineFixture {};

TEST_F(ConditionalTriggerTest, CrossingAndEqualityTrigger) {
    struct Case {
        const char* side;
        double last;
        bool triggers;
    };
    const Case cases[] = {
        {"BUY_STP", 99, false},   {"BUY_STP", 100, true}, {"BUY_STP", 101, true},
        {"SELL_STP", 101, false}, {"SELL_STP", 100, true}, {"SELL_STP", 99, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.side) + " last " + std::to_string(c.last));
        makeEngine();
        const Order o = armed(c.side, 100);
        engine->onMarketData(tick(c.last, 0));
        const Order after = find(o.conditional_order_id);
        EXPECT_EQ(after.status, c.triggers ? "TRIGGERED" : "WAITING");
        EXPECT_EQ(recordedSends().size(), c.triggers ? 1u : 0u);
        if (c.triggers) {
            EXPECT_EQ(after.triggered_price, c.last);
            EXPECT_EQ(after.triggered_at, kStartIso);
        }
    }
}

TEST_F(ConditionalTriggerTest, TicksThatRecordNothing) {
    // A sell stop at 100 would trigger on a last price of 0 or below if such ticks counted.
    const Order o = armed("SELL_STP", 100);
    const double bad[] = {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity()};
    int ms = 0;
    for (double last : bad) engine->onMarketData(tick(last, ++ms));
    MarketData nameless = tick(90, ++ms);
    nameless.instrument_id.clear();
    engine->onMarketData(nameless);
    // A stopped order never triggers.
    engine->setEnabled(o.conditional_order_id, false, nullptr, nullptr);
    engine->onMarketData(tick(90, ++ms));
    EXPECT_TRUE(recordedSends().empty());
    // Nothing was recorded by the bad ticks: switching on replays only the good one.
    engine->setEnabled(o.conditional_order_id, true, nullptr, nullptr);
    engine->setTriggeringEnabled(true, "");
    EXPECT_EQ(recordedSends().size(), 1u);
}

TEST_F(ConditionalTriggerTest, RepeatedTickKeyIsDroppedAndDoesNotRefreshFreshness) {
    const Order o = create(draft("BUY_STP", 100));
    engine->onMarketData(tick(120, 500));  // triggering off: recorded only
    monotonic_ms += 6000;
    engine->onMarketData(tick(130, 500));  // same key: dropped, freshness stays old
    engine->setTriggeringEnabled(true, "");
    // The only tick is stale: nothing replays, the order waits for a fresh one.
    EXPECT_EQ(find(o.conditional_order_id).status, "WAITING");
    EXPECT_TRUE(recordedSends().empty());
    engine->cancel(o.conditional_order_id, nullptr, nullptr);

    // With triggering on, a repeated key that crosses does not trigger; a new key does.
    const Order second = create(draft("BUY_STP", 140));
    engine->onMarketData(tick(150, 500));
    EXPECT_EQ(find(second.conditional_order_id).status, "WAITING");
    engine->onMarketData(tick(150, 501));
    EXPECT_EQ(find(second.conditional_order_id).status, "TRIGGERED");
}

TEST_F(ConditionalTriggerTest, StalenessEdgeAtTheLimit) {
    struct Case {
        std::int64_t age_ms;
        const char* status;
    };
    // Past the bound the replayed tick fires nothing: the order waits for a fresh tick.
    const Case cases[] = {{0, "TRIGGERED"}, {5000, "TRIGGERED"}, {5001, "WAITING"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age_ms);
        makeEngine();
        const Order o = create(draft("SELL_STP", 100));
        engine->onMarketData(tick(99, 0));
        monotonic_ms += c.age_ms;
        engine->setTriggeringEnabled(true, "");  // replays the tick
        const Order after = find(o.conditional_order_id);
        EXPECT_EQ(after.status, c.status);
        EXPECT_EQ(recordedSends().size(), std::string(c.status) == "TRIGGERED" ? 1u : 0u);
    }
    // The limit is a setting.
    makeEngine();
    engine->setMarketDataStaleAfter(std::chrono::milliseconds(200));
    const Order o = create(draft("SELL_STP", 100));
    engine->onMarketData(tick(99, 0));
    monotonic_ms += 201;
    engine->setTriggeringEnabled(true, "");
    EXPECT_EQ(find(o.conditional_order_id).status, "WAITING");
    EXPECT_TRUE(recordedSends().empty());
}

// A stale tick handed back by a caller of its own (the gateway replays after releasing its
// lock) fires nothing either; a replay still within the bound does.
TEST_F(ConditionalTriggerTest, AStaleReplayFromTheCallerFiresNothing) {
    const Order o = create(draft("SELL_STP", 100));
    engine->onMarketData(tick(99, 0));
    const std::vector<MarketData> replays = engine->enableTriggering();
    ASSERT_EQ(replays.size(), 1u);
    monotonic_ms += 5001;
    for (const MarketData& t : replays) engine->onMarketData(t);
    EXPECT_EQ(find(o.conditional_order_id).status, "WAITING");
    monotonic_ms -= 1;
    for (const MarketData& t : replays) engine->onMarketData(t);
    EXPECT_EQ(find(o.conditional_order_id).status, "TRIGGERED");
}

// A replay handed back after a newer tick came (the caller replays after releasing the lock)
// is outdated: the newer tick was judged, and the older price fires nothing.
TEST_F(ConditionalTriggerTest, AReplayOvertakenByANewerTickFiresNothing) {
    const Order o = create(draft("SELL_STP", 100));
    engine->onMarketData(tick(99, 0));
    const std::vector<MarketData> replays = engine->enableTriggering();
    ASSERT_EQ(replays.size(), 1u);
    engine->onMarketData(tick(101, 1));  // newer, not crossing
    for (const MarketData& t : replays) engine->onMarketData(t);
    EXPECT_EQ(find(o.conditional_order_id).status, "WAITING");
    EXPECT_TRUE(recordedSends().empty());
    engine->onMarketData(tick(100, 2));
    EXPECT_EQ(find(o.conditional_order_id).status, "TRIGGERED");
}

TEST_F(ConditionalTriggerTest, WithTriggeringOffTicksOnlyRecord) {
    const Order o = create(draft("BUY_STP", 100));
    engine->onMarketData(tick(120, 1));
    EXPECT_EQ(find(o.conditional_order_id).status, "WAITING");
    EXPECT_EQ(recordedEvents().size(), 1u);  // the creation only
    EXPECT_FALSE(engine->isTriggeringEnabled());
}

TEST_F(ConditionalTriggerTest, PhaseReasonsAreWrittenOnceAndClearedWhenContinuous) {
    usePath();
    engine->setTradingPhaseFilterEnabled(true);
    const Order o = armed("BUY_STP", 100);
    const Order stopped = create(draft("BUY_STP", 100));
    engine->setEnabled(stopped.conditional_order_id, false, nullptr, nullptr);
    clearRecords();
    int saves = saves_started.load();

    engine->onMarketData(tick(120, 1));
    EXPECT_EQ(find(o.conditional_order_id).status_msg, "等待交易阶段确认，暂不触发");
    EXPECT_EQ(find(stopped.conditional_order_id).status_msg, "条件单已停止");
    EXPECT_EQ(saves_started.load(), saves + 1);
    EXPECT_EQ(recordedEvents().size(), 1u);

    engine->onMarketData(tick(120, 2));  // same reason: no save, no event
    EXPECT_EQ(saves_started.load(), saves + 1);
    EXPECT_EQ(recordedEvents().size(), 1u);

    // A product-level phase applies to its instruments.
    engine->setInstrumentTradingPhase("rb", "NON_CONTINUOUS");
    engine->onMarketData(tick(120, 3));
    EXPECT_EQ(find(o.conditional_order_id).status_msg, "非连续交易阶段，暂不触发");
    EXPECT_EQ(saves_started.load(), saves + 2);

    // The instrument's own entry wins over its product's.
    engine->setInstrumentTradingPhase("rb2410", "CONTINUOUS");
    clearRecords();
    engine->onMarketData(tick(99, 4));  // not crossing: the text is reset only
    EXPECT_EQ(find(o.conditional_order_id).status_msg, "条件单已预埋");
    EXPECT_TRUE(recordedSends().empty());

    engine->setInstrumentTradingPhase("rb2410", "NON_CONTINUOUS");
    engine->onMarketData(tick(99, 5));
    engine->setInstrumentTradingPhase("rb2410", "CONTINUOUS");
    clearRecords();
    engine->onMarketData(tick(120, 6));  // reset and trigger in one pass
    const auto events = recordedEvents();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].status, "WAITING");
    EXPECT_EQ(events[0].status_msg, "条件单已预埋");
    EXPECT_EQ(events[1].status, "TRIGGERING");
    EXPECT_EQ(events[1].status_msg, "条件已触发，准备报单");
    EXPECT_EQ(find(o.conditional_order_id).status, "TRIGGERED");
    EXPECT_EQ(find(stopped.conditional_order_id).status, "WAITING");
}

// A status report that opens the gate judges the stops a tick found shut on the latest tick,
// when it is still fresh: the report may come after the crossing tick, on another connection.
TEST_F(ConditionalTriggerTest, AReportOpeningThePhaseJudgesTheShutStopsOnTheLatestFreshTick) {
    struct Case {
        const char* name;
        const char* before;   // phase known before the tick; "" none
        const char* key;      // the report's key
        const char* phase;    // the report's phase
        double last;          // the tick's price (BUY_STP at 100)
        int age_ms;           // the tick's age at the report
        bool triggering_off;  // switched off after the tick
        const char* status;
        const char* status_msg;
    };
    const Case cases[] = {
        {"unknown, crossed", "", "rb2410", "CONTINUOUS", 120, 0, false, "TRIGGERED", ""},
        {"closed, crossed", "NON_CONTINUOUS", "rb2410", "CONTINUOUS", 120, 0, false, "TRIGGERED",
         ""},
        {"product report", "", "rb", "CONTINUOUS", 120, 0, false, "TRIGGERED", ""},
        {"not crossed", "", "rb2410", "CONTINUOUS", 99, 0, false, "WAITING", "条件单已预埋"},
        {"stale tick", "", "rb2410", "CONTINUOUS", 120, 5001, false, "WAITING", "条件单已预埋"},
        {"another instrument", "", "rb2501", "CONTINUOUS", 120, 0, false, "WAITING",
         "等待交易阶段确认，暂不触发"},
        {"still closed", "", "rb2410", "NON_CONTINUOUS", 120, 0, false, "WAITING",
         "等待交易阶段确认，暂不触发"},
        {"triggering off", "", "rb2410", "CONTINUOUS", 120, 0, true, "WAITING", "paused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeEngine();
        usePath();
        engine->setTradingPhaseFilterEnabled(true);
        if (*c.before != '\0') {
            engine->setInstrumentTradingPhase("rb2410", c.before);
        }
        const Order o = armed("BUY_STP", 100);
        engine->onMarketData(tick(c.last, 1));
        ASSERT_EQ(find(o.conditional_order_id).status, "WAITING");
        if (c.triggering_off) engine->setTriggeringEnabled(false, "paused");
        monotonic_ms += c.age_ms;
        engine->onInstrumentStatus(c.key, c.phase);
        const Order after = find(o.conditional_order_id);
        EXPECT_EQ(after.status, c.status);
        if (*c.status_msg != '\0') {
            EXPECT_EQ(after.status_msg, c.status_msg);
        }
        EXPECT_EQ(recordedSends().size(), std::string(c.status) == "TRIGGERED" ? 1u : 0u);
        EXPECT_EQ(fileOrders().at(0), after);
    }
}

// A stop armed after the latest tick, already through its trigger, waits for the next tick as
// it does with the phase known: the report judges only stops a tick found shut.
TEST_F(ConditionalTriggerTest, AReportOpeningThePhaseLeavesAStopNoTickJudged) {
    usePath();
    engine->setTradingPhaseFilterEnabled(true);
    engine->setTriggeringEnabled(true, "");
    engine->onMarketData(tick(120, 1));
    const Order o = create(draft("BUY_STP", 100));
    clearRecords();
    engine->onInstrumentStatus("rb2410", "CONTINUOUS");
    EXPECT_EQ(find(o.conditional_order_id).status, "WAITING");
    EXPECT_TRUE(recordedEvents().empty());
    engine->onMarketData(tick(121, 2));
    EXPECT_EQ(find(o.conditional_order_id).status, "TRIGGERED");
}

// The exchange refused a fired stop's order for the trading phase (the report closing it came
// late, before the refusal): the stop waits again, unfired, crossing ticks and a closed report send nothing more,
// and a report of continuous trading for it (or its product) fires it on the fresh tick under
// a new client order id. The same with the phase filter off.
TEST_F(ConditionalTriggerTest, AnOrderRefusedForThePhaseLeavesItsStopWaitingUntilContinuousIsReported) {
    using Kind = Engine::ReturnKind;
    struct Case {
        const char* name;
        bool filter;
        bool insertError;  // refused by the insert's error return, else by an order return
        const char* key;   // the report of continuous trading
    };
    const Case cases[] = {{"order return", true, false, "rb2410"},
                          {"insert error", true, true, "rb2410"},
                          {"product report", true, false, "rb"},
                          {"filter off", false, false, "rb2410"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeEngine();
        usePath();
        engine->setTradingPhaseFilterEnabled(c.filter);
        engine->setInstrumentTradingPhase(c.key, "CONTINUOUS");
        const Order o = armed("BUY_STP", 100);
        engine->onMarketData(tick(120, 1));
        const Order sent = find(o.conditional_order_id);
        ASSERT_EQ(sent.status, "TRIGGERED");
        engine->setInstrumentTradingPhase(c.key, "NON_CONTINUOUS");  // the late report
        if (c.insertError) {
            engine->onOrderInsertError(sent.client_order_id, "26", "CTP:非交易时段");
        } else {
            engine->onOrderUpdate(sent.client_order_id, OrderStatus::CANCELED, 0, "",
                                  "CTP:非交易时段", "SHFE", Kind::RefusedAtInsert);
        }
        const Order waiting = find(o.conditional_order_id);
        EXPECT_EQ(waiting.status, "WAITING");
        EXPECT_TRUE(waiting.enabled);
        EXPECT_EQ(waiting.status_msg, "非交易时段报单被拒，等待连续交易后再触发");
        EXPECT_EQ(waiting.client_order_id, "");
        EXPECT_EQ(waiting.error_code, "");
        EXPECT_EQ(fileOrders().at(0), waiting);

        engine->onMarketData(tick(121, 2));
        engine->onInstrumentStatus(c.key, "NON_CONTINUOUS");
        engine->onMarketData(tick(122, 3));
        EXPECT_EQ(recordedSends().size(), 1u);
        EXPECT_EQ(find(o.conditional_order_id).status, "WAITING");

        engine->onInstrumentStatus(c.key, "CONTINUOUS");
        const Order refired = find(o.conditional_order_id);
        EXPECT_EQ(refired.status, "TRIGGERED");
        EXPECT_NE(refired.client_order_id, sent.client_order_id);
        EXPECT_EQ(recordedSends().size(), 2u);
        // The refused order's second report finds nothing of it.
        engine->onOrderInsertError(sent.client_order_id, "26", "CTP:非交易时段");
        EXPECT_EQ(find(o.conditional_order_id), refired);
    }
}

// What a return says of the real order decides the stop's end: refused for another reason, the
// stop is REJECTED; never sent, it says so; a phase refusal after a fill changes no fill.
TEST_F(ConditionalTriggerTest, TheEndOfARealOrderFollowsWhatItsReturnSays) {
    using Kind = Engine::ReturnKind;
    struct Case {
        const char* name;
        Kind kind;
        int traded;
        const char* text;
        const char* status;
        const char* status_msg;
        const char* error_code;
    };
    const Case cases[] = {
        {"refused", Kind::RefusedAtInsert, 0, "CTP:交易所拒绝报单", "REJECTED", "真实委托报单被拒绝",
         "ORDER_REJECTED"},
        {"never sent", Kind::NotSent, 0, "订单未送达交易服务", "CANCELED",
         "真实委托未送达交易服务，未报出", "ORDER_NOT_SENT"},
        {"cancelled", Kind::Report, 0, "已撤单", "CANCELED", "真实委托已撤销", "ORDER_CANCELED"},
        {"phase text on a cancel", Kind::Report, 0, "CTP:非交易时段", "CANCELED", "真实委托已撤销",
         "ORDER_CANCELED"},
        {"phase refusal after a fill", Kind::RefusedAtInsert, 1, "CTP:非交易时段", "PART_FILLED",
         "真实委托部分成交后撤销，剩余不补单", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeEngine();
        usePath();
        const Order o = armed("BUY_STP", 100);
        engine->onMarketData(tick(120, 1));
        const Order sent = find(o.conditional_order_id);
        ASSERT_EQ(sent.status, "TRIGGERED");
        engine->onOrderUpdate(sent.client_order_id, OrderStatus::CANCELED, c.traded, "", c.text,
                              "SHFE", c.kind);
        const Order after = find(o.conditional_order_id);
        EXPECT_EQ(after.status, c.status);
        EXPECT_EQ(after.status_msg, c.status_msg);
        EXPECT_EQ(after.error_code, c.error_code);
        EXPECT_EQ(after.client_order_id, sent.client_order_id);
        engine->onMarketData(tick(121, 2));
        EXPECT_EQ(recordedSends().size(), 1u);
    }
}

// Phases and phase refusals are forgotten with the trader session: the next tick waits for a
// report, as after a restart.
TEST_F(ConditionalTriggerTest, ForgottenPhasesAreWaitedForAgain) {
    usePath();
    engine->setTradingPhaseFilterEnabled(true);
    engine->setInstrumentTradingPhase("rb", "CONTINUOUS");
    const Order o = armed("BUY_STP", 100);
    engine->forgetTradingPhases();
    engine->onMarketData(tick(120, 1));
    EXPECT_EQ(find(o.conditional_order_id).status_msg, "等待交易阶段确认，暂不触发");
    EXPECT_TRUE(recordedSends().empty());
    engine->onInstrumentStatus("rb2410", "CONTINUOUS");
    EXPECT_EQ(find(o.conditional_order_id).status, "TRIGGERED");
}

TEST_F(ConditionalTriggerTest, PhaseClosingBeforeTheSendPutsTheOrderBackToWaiting) {
    usePath();
    engine->setTradingPhaseFilterEnabled(true);
    engine->setInstrumentTradingPhase("rb2410", "CONTINUOUS");
    const Order o = armed("BUY_STP", 100);
    setOnEvent([this](const Order& e) {
        if (e.status == "TRIGGERING" && e.status_msg == "条件已触发，准备报单") {
            engine->setInstrumentTradingPhase("rb2410", "NON_CONTINUOUS");
        }
    });
    engine->onMarketData(tick(120, 1));
    Order after = find(o.conditional_order_id);
    EXPECT_EQ(after.status, "WAITING");
    EXPECT_TRUE(after.enabled);
    EXPECT_EQ(after.status_msg, "非连续交易阶段，暂不触发");
    EXPECT_TRUE(after.client_order_id.empty());
    EXPECT_TRUE(recordedSends().empty());
    EXPECT_EQ(fileOrders().at(0), after);
    EXPECT_EQ(recordedEvents().back(), after);

    setOnEvent(nullptr);
    engine->setInstrumentTradingPhase("rb2410", "CONTINUOUS");
    engine->onMarketData(tick(120, 2));
    EXPECT_EQ(find(o.conditional_order_id).status, "TRIGGERED");
    EXPECT_EQ(recordedSends().size(), 1u);
}

TEST_F(ConditionalTriggerTest, PhaseClosingWithAFailingSaveLeavesTheOrderTriggering) {
    usePath();
    engine->setTradingPhaseFilterEnabled(true);
    engine->setInstrumentTradingPhase("rb2410", "CONTINUOUS");
    const Order o = armed("BUY_STP", 100);
    setOnEvent([this](const Order& e) {
        if (e.status == "TRIGGERING") {
            engine->setInstrumentTradingPhase("rb2410", "NON_CONTINUOUS");
            fail_saves = true;
        }
    });
    engine->onMarketData(tick(120, 1));
    EXPECT_EQ(find(o.conditional_order_id).status, "TRIGGERING");
    EXPECT_TRUE(recordedSends().empty());
    // The file says "TRIGGERING" too, which a restart turns into "RECOVERY_REQUIRED".
    fail_saves = false;
    EXPECT_EQ(fileOrders().at(0).status, "TRIGGERING");
}

TEST_F(ConditionalTriggerTest, FollowMarketPricesAndRounding) {
    struct Case {
        const char* mode;
        const char* side;
        double bid, ask, last;
        double price;  // 0: no price can be formed
    };
    // Tick size 1; BUY_STP triggers at last >= 100, SELL_STP at last <= 100.
    const Case cases[] = {
        {"last", "BUY_STP", 99, 101, 100.4, 100},   {"mid", "BUY_STP", 100, 101, 100, 101},
        {"mid", "SELL_STP", 100, 100.8, 100, 100},  {"mid", "BUY_STP", 0, 101, 100, 100},
        {"queue", "BUY_STP", 99, 101, 100, 99},     {"queue", "SELL_STP", 99, 101, 100, 101},
        {"queue", "BUY_STP", 0, 101, 100, 0},       {"opponent", "BUY_STP", 99, 101, 100, 101},
        {"opponent", "SELL_STP", 99, 101, 100, 99}, {"opponent", "BUY_STP", 99, 0, 100, 100},
        {"opponent", "SELL_STP", std::numeric_limits<double>::quiet_NaN(), 101, 100, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.side + " bid " + std::to_string(c.bid) +
                     " ask " + std::to_string(c.ask));
        makeEngine();
        Draft d = draft(c.side, 100);
        d.price_mode = c.mode;
        d.limit_price = 0;
        const Order o = create(d);
        engine->setTriggeringEnabled(true, "");
        MarketData t = tick(c.last, 0);
        t.bid_price1 = c.bid;
        t.ask_price1 = c.ask;
        engine->onMarketData(t);
        const Order after = find(o.conditional_order_id);
        const auto sends = recordedSends();
        if (c.price == 0) {
            EXPECT_TRUE(sends.empty());
            EXPECT_EQ(after.status, "REJECTED");
            EXPECT_EQ(after.error_code, "FOLLOW_PRICE_UNAVAILABLE");
            continue;
        }
        ASSERT_EQ(sends.size(), 1u);
        EXPECT_EQ(sends[0].second, c.price);
        EXPECT_EQ(sends[0].first.execution_price, c.price);
        EXPECT_EQ(after.execution_price, c.price);
    }
}

TEST_F(ConditionalTriggerTest, SendOutcomesWriteTheirExactTexts) {
    struct Case {
        const char* name;
        bool has_handler;
        SendResult result;
        const char* status;
        const char* error_code;
        const char* error_msg;
        const char* status_msg;
        bool recheck;
        bool returns_ok;
    };
    auto result = [](bool ok, bool replayed, bool recovery, const char* code, const char* msg) {
        SendResult r;
        r.ok = ok;
        r.replayed = replayed;
        r.recovery_required = recovery;
        r.error_code = code;
        r.error_msg = msg;
        return r;
    };
    const Case cases[] = {
        {"submitted", true, result(true, false, false, "", ""), "TRIGGERED", "", "", "真实委托已提交",
         false, true},
        {"replayed", true, result(true, true, false, "", ""), "TRIGGERED", "", "",
         "真实委托已存在，已复用提交结果", false, true},
        {"in doubt without a code", true, result(false, false, true, "", ""), "RECOVERY_REQUIRED",
         "ORDER_SUBMISSION_UNKNOWN", "", "真实委托提交状态未知，等待恢复对账", true, false},
        {"in doubt with a code", true, result(false, false, true, "CTP_API_EXCEPTION", "boom"),
         "RECOVERY_REQUIRED", "CTP_API_EXCEPTION", "boom", "真实委托提交状态未知，等待恢复对账",
         true, false},
        {"failed without texts", true, result(false, false, false, "", ""), "REJECTED",
         "SEND_ORDER_FAILED", "发送真实委托失败", "条件单报单失败", false, false},
        {"failed with texts", true, result(false, false, false, "TRADER_NOT_READY", "未登录"),
         "REJECTED", "TRADER_NOT_READY", "未登录", "条件单报单失败", false, false},
        {"no send handler", false, SendResult{}, "REJECTED", "SEND_ORDER_FAILED",
         "发送真实委托失败", "条件单报单失败", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeEngine();
        usePath();
        if (!c.has_handler) engine->setSendHandler(nullptr);
        setSendResult(c.result);
        const Order o = armed("BUY_STP", 100);
        engine->onMarketData(tick(100, 0));
        const Order after = find(o.conditional_order_id);
        EXPECT_EQ(after.status, c.status);
        EXPECT_EQ(after.error_code, c.error_code);
        EXPECT_EQ(after.error_msg, c.error_msg);
        EXPECT_EQ(after.status_msg, c.status_msg);
        EXPECT_EQ(after.recovery_recheck, c.recheck);
        EXPECT_TRUE(isValidClientOrderId(after.client_order_id)) << after.client_order_id;
        EXPECT_EQ(fileOrders().at(0), after);
        // Emitted: triggering, sending, outcome.
        const auto events = recordedEvents();
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[1].status_msg, "条件已触发，准备报单");
        EXPECT_EQ(events[2].status_msg, "正在发送真实委托");
        EXPECT_EQ(events[3], after);
    }
}

TEST_F(ConditionalTriggerTest, SubmittedOutcomeTakesTheGatewaysClientOrderId) {
    SendResult r;
    r.ok = true;
    r.client_order_id = "0123456789abcdef0123456789abcdef";
    setSendResult(r);
    const Order o = armed("BUY_STP", 100);
    engine->onMarketData(tick(100, 0));
    EXPECT_EQ(find(o.conditional_order_id).client_order_id, r.client_order_id);
}

TEST_F(ConditionalTriggerTest, PreSendRejectionsSendNothing) {
    struct Case {
        const char* name;
        std::function<void(EngineFixture&)> setup;
        const char* error_code;
        const char* error_msg;
        const char* status_msg;
    };
    const Case cases[] = {
        // The tick goes stale between the trigger and the send.
        {"stale market data",
         [this](EngineFixture& f) {
             setOnEvent([&f](const Order& o) {
                 if (o.status == "TRIGGERING") f.monotonic_ms += 5001;
             });
         },
         "MARKET_DATA_STALE", "触发时行情已过期", "行情过期，未发送真实委托"},
        {"missing tick size",
         [](EngineFixture& f) { f.engine->updateInstrumentMetadataSnapshot({}); },
         "MISSING_INSTRUMENT_METADATA", "缺少合约最小变动价位", "条件单报单前校验失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeEngine();
        usePath();
        const Order o = create(draft("BUY_STP", 100));
        engine->onMarketData(tick(100, 0));
        c.setup(*this);
        engine->setTriggeringEnabled(true, "");
        const Order after = find(o.conditional_order_id);
        EXPECT_EQ(after.status, "REJECTED");
        EXPECT_EQ(after.error_code, c.error_code);
        EXPECT_EQ(after.error_msg, c.error_msg);
        EXPECT_EQ(after.status_msg, c.status_msg);
        EXPECT_TRUE(after.client_order_id.empty());
        EXPECT_TRUE(recordedSends().empty());
        EXPECT_EQ(fileOrders().at(0), after);
        EXPECT_EQ(recordedEvents().back(), after);
    }
}

TEST_F(ConditionalTriggerTest, FailingIdSourceIsASendFailureWithNothingSent) {
    usePath();
    setIdSource([]() -> std::string { throw std::runtime_error("random device unavailable"); });
    testutil::LogCapture log;
    const Order o = armed("BUY_STP", 100);
    engine->onMarketData(tick(100, 0));
    const Order after = find(o.conditional_order_id);
    EXPECT_EQ(after.status, "REJECTED");
    EXPECT_EQ(after.error_code, "SEND_ORDER_FAILED");
    EXPECT_EQ(after.error_msg, "发送真实委托失败");
    EXPECT_EQ(after.status_msg, "条件单报单失败");
    EXPECT_TRUE(after.client_order_id.empty());
    EXPECT_TRUE(recordedSends().empty());
    EXPECT_TRUE(log.contains("random device unavailable"));
    EXPECT_EQ(fileOrders().at(0), after);
}

TEST_F(ConditionalTriggerTest, TheSendSeesItsStateAlreadySaved) {
    usePath();
    std::vector<Order> on_disk;
    setOnSend([&](const Order&) { on_disk = fileOrders(); });
    const Order o = armed("BUY_STP", 100);
    engine->onMarketData(tick(100, 0));
    const auto sends = recordedSends();
    ASSERT_EQ(sends.size(), 1u);
    ASSERT_EQ(on_disk.size(), 1u);
    EXPECT_EQ(on_disk[0], sends[0].first);
    EXPECT_EQ(on_disk[0].status, "TRIGGERING");
    EXPECT_EQ(on_disk[0].status_msg, "正在发送真实委托");
    EXPECT_TRUE(isValidClientOrderId(on_disk[0].client_order_id));
    EXPECT_EQ(on_disk[0].execution_price, 100);
    EXPECT_EQ(sends[0].second, 100);
}

TEST_F(ConditionalTriggerTest, FailedSaveBeforeTheSendSendsNothing) {
    struct Case {
        const char* name;
        int failing_save;  // counted from the first save after arming
        const char* status_msg;
    };
    const Case cases[] = {
        {"trigger pass", 1, "条件单触发状态持久化失败，未发送真实委托"},
        {"client order id", 2, "真实委托 ID 持久化失败，未发送真实委托"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeEngine();
        usePath();
        testutil::LogCapture log;
        const Order o = armed("BUY_STP", 100);
        fail_save_number = saves_started.load() + c.failing_save;
        engine->onMarketData(tick(100, 0));
        const Order after = find(o.conditional_order_id);
        EXPECT_TRUE(recordedSends().empty());
        EXPECT_EQ(after.status, "RECOVERY_REQUIRED");
        EXPECT_EQ(after.error_code, "CONDITIONAL_PERSISTENCE_FAILED");
        EXPECT_EQ(after.error_msg, "snapshot open failure injected");
        EXPECT_EQ(after.status_msg, c.status_msg);
        EXPECT_TRUE(after.recovery_recheck);
        EXPECT_EQ(recordedEvents().back(), after);
        if (c.failing_save == 1) {
            EXPECT_EQ(log.count(LogLevel::ERROR, "Conditional order trigger persistence failed: "
                                                 "snapshot open failure injected"),
                      1u);
        }
    }
}

TEST_F(ConditionalTriggerTest, AFillDuringTheSendStaysFilled) {
    usePath();
    setOnSend([this](const Order& sent) {
        engine->onOrderUpdate(sent.client_order_id, OrderStatus::FILLED, 2, "SYS-1", "全部成交");
    });
    const Order o = armed("BUY_STP", 100);
    engine->onMarketData(tick(100, 0));
    const Order after = find(o.conditional_order_id);
    EXPECT_EQ(after.status, "FILLED");
    EXPECT_EQ(after.status_msg, "真实委托全部成交");
    EXPECT_EQ(after.volume_traded, 2);
    EXPECT_EQ(after.order_sys_id, "SYS-1");
    EXPECT_EQ(fileOrders().at(0), after);
    EXPECT_EQ(recordedSends().size(), 1u);
}

// The front refuses the order before the send returns, in its two reports; the send then
// answers accepted. The refusal decides the order and is published once.
TEST_F(ConditionalTriggerTest, ARefusalDuringTheSendIsPublishedOnce) {
    usePath();
    setOnSend([this](const Order& sent) {
        engine->onOrderInsertError(sent.client_order_id, "31", "资金不足");
        engine->onOrderInsertError(sent.client_order_id, "31", "资金不足");
    });
    const Order o = armed("BUY_STP", 100);
    clearRecords();
    engine->onMarketData(tick(100, 0));
    const Order after = find(o.conditional_order_id);
    EXPECT_EQ(after.status, "REJECTED");
    EXPECT_EQ(after.error_code, "31");
    EXPECT_EQ(fileOrders().at(0), after);
    std::size_t rejected = 0;
    for (const Order& e : recordedEvents()) rejected += e.status == "REJECTED" ? 1 : 0;
    EXPECT_EQ(rejected, 1u);
    EXPECT_EQ(recordedEvents().back(), after);
}

TEST_F(ConditionalTriggerTest, AThrowingSendHandlerLeavesTheOutcomeInDoubt) {
    engine->setSendHandler([](const Order&, double) -> SendResult {
        throw std::runtime_error("socket closed");
    });
    const Order o = armed("BUY_STP", 100);
    engine->onMarketData(tick(100, 0));
    const Order after = find(o.conditional_order_id);
    EXPECT_EQ(after.status, "RECOVERY_REQUIRED");
    EXPECT_EQ(after.error_code, "ORDER_SUBMISSION_UNKNOWN");
    EXPECT_EQ(after.error_msg, "socket closed");
    EXPECT_TRUE(after.recovery_recheck);
}

TEST_F(ConditionalTriggerTest, OrdersOfOneTickAreSentInStoredOrderAndOnlyOnce) {
    const Order a = armed("BUY_STP", 100);
    const Order b = create(draft("SELL_STP", 130));
    const Order c = create(draft("BUY_STP", 105));
    const Order other = create(draft("BUY_STP", 1, "rb2501"));
    engine->onMarketData(tick(110, 0));
    engine->onMarketData(tick(111, 1));
    const auto sends = recordedSends();
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(sends[0].first.conditional_order_id, a.conditional_order_id);
    EXPECT_EQ(sends[1].first.conditional_order_id, b.conditional_order_id);
    EXPECT_EQ(sends[2].first.conditional_order_id, c.conditional_order_id);
    EXPECT_EQ(find(other.conditional_order_id).status, "WAITING");
}

// The broker refused the instrument's subscription: its armed stops say no tick comes, also one
// started or created meanwhile and one whose suspension ends; the first broker tick of it puts
// the armed text back and is judged; a replayed tick is no such proof.
TEST_F(ConditionalTriggerTest, ARefusedSubscriptionShowsOnTheStopsUntilATickComes) {
    const char* const noSubscription = "行情订阅被拒绝，条件单暂不触发";
    const Order o = armed("BUY_STP", 100);
    const Order other = create(draft("BUY_STP", 100));
    Draft elsewhere = draft("BUY_STP", 100);
    elsewhere.instrument_id = "rb2501";
    const Order cu = create(elsewhere);
    const Order stopped = create(draft("BUY_STP", 100));
    engine->setEnabled(stopped.conditional_order_id, false, nullptr, nullptr);
    engine->onMarketData(tick(99, 1));
    clearRecords();

    engine->onSubscriptionRefused("rb2410");
    EXPECT_EQ(find(o.conditional_order_id).status_msg, noSubscription);
    EXPECT_EQ(find(other.conditional_order_id).status_msg, noSubscription);
    EXPECT_EQ(find(cu.conditional_order_id).status_msg, "条件单已预埋");
    EXPECT_EQ(find(stopped.conditional_order_id).status_msg, "条件单已停止");
    EXPECT_EQ(recordedEvents().size(), 2u);
    engine->onSubscriptionRefused("rb2410");  // told again: nothing changes
    EXPECT_EQ(recordedEvents().size(), 2u);

    // Started and created while no tick comes, they say so too.
    Order started;
    ASSERT_TRUE(engine->setEnabled(stopped.conditional_order_id, true, &started, nullptr));
    EXPECT_EQ(started.status_msg, noSubscription);
    const Order fresh = create(draft("BUY_STP", 100));
    EXPECT_EQ(fresh.status_msg, noSubscription);

    // A suspension and its end: the text comes back, not the armed one.
    engine->setTriggeringEnabled(false, "行情连接断开，条件单暂停触发");
    engine->setTriggeringEnabled(true, "");
    EXPECT_EQ(find(o.conditional_order_id).status_msg, noSubscription);
    EXPECT_TRUE(recordedSends().empty());  // the replayed tick proves nothing

    // A broker tick: armed again, and judged.
    engine->onMarketData(tick(101, 2));
    EXPECT_EQ(find(o.conditional_order_id).status, "TRIGGERED");
    const Order after = find(fresh.conditional_order_id);
    EXPECT_EQ(after.status, "TRIGGERED");
    const auto events = recordedEvents();
    ASSERT_FALSE(events.empty());
    bool placedAgain = false;
    for (const Order& e : events) {
        placedAgain = placedAgain || (e.conditional_order_id == o.conditional_order_id &&
                                      e.status == "WAITING" && e.status_msg == "条件单已预埋");
    }
    EXPECT_TRUE(placedAgain);
}

// A stop changed while it cannot fire (its instrument's ticks refused, or triggering suspended)
// keeps saying why instead of looking armed; a stopped one just says it was changed.
TEST_F(ConditionalTriggerTest, AStopChangedWhileItCannotFireKeepsSayingWhy) {
    const Order o = armed("BUY_STP", 100);
    const Order stopped = create(draft("BUY_STP", 100));
    engine->setEnabled(stopped.conditional_order_id, false, nullptr, nullptr);
    const auto change = [&](const Order& which, double trigger) {
        Order out;
        std::string error;
        EXPECT_TRUE(engine->update(which.conditional_order_id, draft("BUY_STP", trigger), &out, &error)) << error;
        return out.status_msg;
    };
    engine->onSubscriptionRefused("rb2410");
    EXPECT_EQ(change(o, 102), "行情订阅被拒绝，条件单暂不触发");
    EXPECT_EQ(find(o.conditional_order_id).status_msg, "行情订阅被拒绝，条件单暂不触发");
    EXPECT_EQ(change(stopped, 102), "条件单已修改");
    engine->onMarketData(tick(99, 1));  // the ticks come again
    EXPECT_EQ(find(o.conditional_order_id).status_msg, "条件单已预埋");

    engine->setTriggeringEnabled(false, "行情连接断开，条件单暂停触发");
    EXPECT_EQ(change(o, 103), "行情连接断开，条件单暂停触发");
    engine->setTriggeringEnabled(true, "");
    EXPECT_EQ(find(o.conditional_order_id).status_msg, "条件单已预埋");
    EXPECT_EQ(change(o, 104), "条件单已修改");
}

// With triggering off, the first tick after the refusal shows the suspension's text instead.
TEST_F(ConditionalTriggerTest, ATickWhileSuspendedPutsTheSuspensionTextBack) {
    const Order o = armed("BUY_STP", 100);
    engine->onSubscriptionRefused("rb2410");
    engine->setTriggeringEnabled(false, "交易连接断开");
    engine->onSubscriptionRefused("rb2410");
    EXPECT_EQ(find(o.conditional_order_id).status_msg, "行情订阅被拒绝，条件单暂不触发");
    engine->onMarketData(tick(99, 1));
    EXPECT_EQ(find(o.conditional_order_id).status_msg, "交易连接断开");
    engine->setTriggeringEnabled(true, "");
    EXPECT_EQ(find(o.conditional_order_id).status_msg, "条件单已预埋");
}

// ---- Refusals that sent nothing ------------------------------------------------------------

namespace {

void refuseForThePhase(Engine& engine, const Order& sent) {
    engine.onOrderUpdate(sent.client_order_id, OrderStatus::CANCELED, 0, "", "CTP:非交易时段",
                         "SHFE", Engine::ReturnKind::RefusedAtInsert);
}

}  // namespace

// Refused for the phase while continuous trading is reported (or nothing is): the instrument is
// held a few seconds, then the next crossing tick fires; a person's new, started or changed
// stop re-arms it at once; a second refusal soon after holds it until the next report.
TEST_F(ConditionalTriggerTest, APhaseRefusalUnderAContinuousReportHoldsBriefly) {
    enum class Then { Wait, Restart, Modify, NewStop, RefusedAgain, RefusedMuchLater };
    struct Case {
        const char* name;
        bool filter;
        const char* phase;  // reported before the send; "" none
        Then then;
    };
    const Case cases[] = {
        {"held then open", true, "CONTINUOUS", Then::Wait},
        {"no report, filter off", false, "", Then::Wait},
        {"stopped and started", true, "CONTINUOUS", Then::Restart},
        {"modified", true, "CONTINUOUS", Then::Modify},
        {"a new stop", true, "CONTINUOUS", Then::NewStop},
        {"refused again", true, "CONTINUOUS", Then::RefusedAgain},
        {"refused again much later", false, "", Then::RefusedMuchLater},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeEngine();
        usePath();
        engine->setTradingPhaseFilterEnabled(c.filter);
        if (*c.phase != '\0') engine->setInstrumentTradingPhase("rb2410", c.phase);
        const Order o = armed("BUY_STP", 100);
        engine->onMarketData(tick(120, 1));
        refuseForThePhase(*engine, find(o.conditional_order_id));
        EXPECT_EQ(find(o.conditional_order_id).status_msg, "非交易时段报单被拒，数秒后再触发");

        // Within the hold a crossing tick sends nothing.
        monotonic_ms += 2900;
        engine->onMarketData(tick(121, 2));
        ASSERT_EQ(recordedSends().size(), 1u);
        std::string error;
        switch (c.then) {
            case Then::Wait:
            case Then::RefusedAgain:
            case Then::RefusedMuchLater:
                monotonic_ms += c.then == Then::RefusedMuchLater ? 40000 : 100;
                break;
            case Then::Restart:
                ASSERT_TRUE(engine->setEnabled(o.conditional_order_id, false, nullptr, &error));
                ASSERT_TRUE(engine->setEnabled(o.conditional_order_id, true, nullptr, &error));
                break;
            case Then::Modify:
                ASSERT_TRUE(engine->update(o.conditional_order_id, draft("BUY_STP", 101), nullptr,
                                           &error))
                    << error;
                break;
            case Then::NewStop: create(draft("BUY_STP", 110)); break;
        }
        engine->onMarketData(tick(122, 3));
        const std::size_t fired = c.then == Then::NewStop ? 3u : 2u;
        ASSERT_EQ(recordedSends().size(), fired);
        EXPECT_EQ(find(o.conditional_order_id).status, "TRIGGERED");
        if (c.then != Then::RefusedAgain && c.then != Then::RefusedMuchLater) continue;

        refuseForThePhase(*engine, find(o.conditional_order_id));
        if (c.then == Then::RefusedMuchLater) {
            // Outside the window it is a first refusal again.
            EXPECT_EQ(find(o.conditional_order_id).status_msg, "非交易时段报单被拒，数秒后再触发");
            continue;
        }
        EXPECT_EQ(find(o.conditional_order_id).status_msg,
                  "非交易时段报单再次被拒，等待交易所报告连续交易后再触发");
        monotonic_ms += 60000;
        engine->onMarketData(tick(123, 4));
        EXPECT_EQ(recordedSends().size(), 2u) << "a halt the reports do not show fired again";
        engine->onInstrumentStatus("rb2410", "CONTINUOUS");
        engine->onMarketData(tick(124, 5));
        EXPECT_EQ(find(o.conditional_order_id).status, "TRIGGERED");
        EXPECT_EQ(recordedSends().size(), 3u);
    }
}

// Under a closed report a person's start does not open the hold: the exchange said so.
TEST_F(ConditionalTriggerTest, APhaseRefusalUnderAClosedReportIsNotReArmedByAPerson) {
    usePath();
    engine->setInstrumentTradingPhase("rb2410", "CONTINUOUS");
    const Order o = armed("BUY_STP", 100);
    engine->onMarketData(tick(120, 1));
    engine->setInstrumentTradingPhase("rb2410", "NON_CONTINUOUS");
    refuseForThePhase(*engine, find(o.conditional_order_id));
    EXPECT_EQ(find(o.conditional_order_id).status_msg, "非交易时段报单被拒，等待连续交易后再触发");
    std::string error;
    ASSERT_TRUE(engine->setEnabled(o.conditional_order_id, false, nullptr, &error));
    ASSERT_TRUE(engine->setEnabled(o.conditional_order_id, true, nullptr, &error));
    monotonic_ms += 60000;
    engine->onMarketData(tick(121, 2));
    EXPECT_EQ(recordedSends().size(), 1u);
}

// The API's flow control refused the real order, nothing sent: the stop waits again with no
// client order id, fires on a crossing tick once the second passed, and ends refused after a
// bounded number of refusals in a row; one that was sent resets the count. A refusal for a lost
// connection ends it as not sent.
TEST_F(ConditionalTriggerTest, AFlowControlRefusalWaitsAgainWithinABound) {
    usePath();
    const Order o = armed("BUY_STP", 100);
    SendResult refused;
    refused.error_code = "CTP_API_REJECTED";
    refused.error_msg = "交易服务请求过多，订单未发出，请稍后使用新的订单标识重新下单";
    refused.not_sent = SendResult::NotSent::FlowControl;
    setSendResult(refused);
    int ms = 0;
    for (int n = 1; n < SendRefusalHolds::kMaxFlowControlRefusals; ++n) {
        SCOPED_TRACE(n);
        engine->onMarketData(tick(120, ++ms));
        const Order waiting = find(o.conditional_order_id);
        ASSERT_EQ(waiting.status, "WAITING");
        EXPECT_EQ(waiting.status_msg, "交易服务请求过多，真实委托未发出，等待下一次触发");
        EXPECT_EQ(waiting.client_order_id, "");
        EXPECT_EQ(waiting.error_code, "");
        EXPECT_EQ(fileOrders().at(0), waiting);
        // Within the API's second a crossing tick sends nothing.
        monotonic_ms += 900;
        engine->onMarketData(tick(121, ++ms));
        EXPECT_EQ(recordedSends().size(), static_cast<std::size_t>(n));
        monotonic_ms += 100;
    }
    engine->onMarketData(tick(120, ++ms));
    Order ended = find(o.conditional_order_id);
    EXPECT_EQ(ended.status, "REJECTED");
    EXPECT_EQ(ended.status_msg, "交易服务持续限流，条件单报单失败");
    EXPECT_EQ(ended.error_code, "CTP_API_REJECTED");
    EXPECT_EQ(ended.error_msg, refused.error_msg);

    // A send that went through in between starts the count again.
    makeEngine();
    usePath();
    const Order again = armed("BUY_STP", 100);
    setSendResult(refused);
    engine->onMarketData(tick(120, ++ms));
    monotonic_ms += 1000;
    SendResult sent;
    sent.ok = true;
    setSendResult(sent);
    engine->onMarketData(tick(121, ++ms));
    ASSERT_EQ(find(again.conditional_order_id).status, "TRIGGERED");
    refuseForThePhase(*engine, find(again.conditional_order_id));
    setSendResult(refused);
    for (int n = 1; n < SendRefusalHolds::kMaxFlowControlRefusals; ++n) {
        monotonic_ms += 5000;
        engine->onMarketData(tick(120 + n % 2, ++ms));
        ASSERT_EQ(find(again.conditional_order_id).status, "WAITING") << n;
    }

    makeEngine();
    usePath();
    const Order lost = armed("BUY_STP", 100);
    SendResult notConnected = refused;
    notConnected.error_msg = "交易连接未就绪，真实委托未发出";
    notConnected.not_sent = SendResult::NotSent::NotConnected;
    setSendResult(notConnected);
    engine->onMarketData(tick(120, ++ms));
    ended = find(lost.conditional_order_id);
    EXPECT_EQ(ended.status, "CANCELED");
    EXPECT_EQ(ended.error_code, "ORDER_NOT_SENT");
    EXPECT_EQ(ended.error_msg, "交易连接未就绪，真实委托未发出");
    EXPECT_EQ(ended.status_msg, "真实委托未送达交易服务，未报出");
}
