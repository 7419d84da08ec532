// The gateway's conditional-order operations on a session logged in to the simulated front:
// the order of their refusals, the session's site and account on every created order, the
// operations that disarm an order while nothing may reach the broker, and the send handler
// that turns a triggered order into a real one.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "orders/conditional_order_state.h"
#include "infra/logger.h"
#include "log_capture.h"
#include "order_entry_sim.h"

namespace {

namespace pt = ports::trading;
namespace gt = gateway::types;
using Order = ConditionalOrderEngine::Order;
using Draft = ConditionalOrderEngine::Draft;

const char* const kSwitching = "交易日正在切换，请稍后重试";

Draft stopDraft() {
    Draft d;
    d.instrument_id = "rb2610";
    d.exchange_id = "SHFE";
    d.side = "SELL_STP";
    d.trigger_price = 3200;
    d.limit_price = 3190;
    d.volume = 1;
    d.offset = "CLOSE";
    d.hedge_flag = "SPECULATION";
    d.time_in_force = "GFD";
    d.site_id = "elsewhere";
    d.account_id = "someone-else";
    return d;
}

class ConditionalOperations : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(o.ready());
        o.peer().stopTimerThread();
        o.peer().conditionalEngine().updateInstrumentMetadata("rb2610", {1.0});
    }
    GatewayService& service() { return o.service(); }
    GatewayServiceTestPeer& peer() { return o.peer(); }
    // A created order, triggering on.
    Order created() {
        peer().settleConditionalRecovery();
        Order out;
        std::string error;
        EXPECT_EQ(service().createConditionalOrder(stopDraft(), &out, &error), 0) << error;
        return out;
    }

    // Rules this test sets live and die with it (declared first: built before the service).
    struct RulesFile {
        RulesFile() { ::setenv("TESK_THRESHOLD_RULES", dir.file("rules.json").c_str(), 1); }
        ~RulesFile() { ::unsetenv("TESK_THRESHOLD_RULES"); }
        testutil::TempDir dir;
    } rulesFile;
    // A stop's instrument is subscribed and ticks; with no phase filter a tick that crosses
    // nothing changes no order, so the updates counted here are the operations' own.
    oetest::OrderEntrySim o{[](GatewayConfig& config, const testutil::TempDir&) {
        config.trading_phase_filter_enabled = false;
    }};
};

TEST_F(ConditionalOperations, RefusalsComeInOrderSwitchGateThenTriggering) {
    std::string error;
    Order out;
    // A day switch refuses first, whatever the gate says.
    peer().setFactsReady(false);
    peer().setTradingDaySwitch(true);
    EXPECT_EQ(service().createConditionalOrder(stopDraft(), &out, &error), -7);
    EXPECT_EQ(error, kSwitching);
    EXPECT_EQ(service().cancelConditionalOrder("x", &out, &error), -7);
    EXPECT_EQ(service().queryConditionalOrders().size(), 0u);
    peer().setTradingDaySwitch(false);

    // The gate's own value and text for create, modify and start.
    EXPECT_EQ(service().createConditionalOrder(stopDraft(), &out, &error), -13);
    EXPECT_EQ(error, "会话初始化尚未完成，请稍后重试");
    EXPECT_EQ(service().updateConditionalOrder("x", stopDraft(), &out, &error), -13);
    EXPECT_EQ(service().setConditionalOrderEnabled("x", true, &out, &error), -13);
    peer().setFactsReady(true);

    // Triggering suspended: no new order, with its own text.
    peer().suspendConditionalTriggering("行情连接断开，条件单暂停触发");
    EXPECT_FALSE(peer().conditionalEngine().isTriggeringEnabled());
    EXPECT_EQ(service().createConditionalOrder(stopDraft(), &out, &error), -1);
    EXPECT_EQ(error, "交易状态正在核对，条件单暂不可触发，请稍后重试");

    peer().settleConditionalRecovery();
    ASSERT_EQ(service().createConditionalOrder(stopDraft(), &out, &error), 0) << error;
    // The session's site and login account, whatever the draft said.
    EXPECT_EQ(out.site_id, "sim");
    EXPECT_EQ(out.account_id, "u1");
    EXPECT_EQ(out.status, "WAITING");
    const auto listed = service().queryConditionalOrders();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].account_id, "u1");
}

// Nothing of these reaches the broker: a market-data outage or a closed gate must never keep a
// person from disarming a stop that would fire when data returns.
TEST_F(ConditionalOperations, StopCancelAndDeletePassAClosedGateAndSuspendedTriggering) {
    std::vector<Order> seen;
    service().setConditionalOrderHandler([&](const Order& order) { seen.push_back(order); });
    const Order a = created();
    const Order b = created();
    const Order c = created();
    ASSERT_EQ(seen.size(), 3u);
    peer().suspendConditionalTriggering("行情连接断开，条件单暂停触发");
    // Each armed order says why it cannot fire now.
    ASSERT_EQ(seen.size(), 6u);
    for (std::size_t i = 3; i < 6; ++i) {
        EXPECT_EQ(seen[i].status_msg, "行情连接断开，条件单暂停触发");
        EXPECT_EQ(seen[i].status, "WAITING");
    }
    peer().setFactsReady(false);  // the gate closes too

    std::string error;
    Order out;
    EXPECT_EQ(service().createConditionalOrder(stopDraft(), &out, &error), -13);
    ASSERT_EQ(service().setConditionalOrderEnabled(a.conditional_order_id, false, &out, &error), 0)
        << error;
    EXPECT_FALSE(out.enabled);
    ASSERT_EQ(service().cancelConditionalOrder(b.conditional_order_id, &out, &error), 0) << error;
    EXPECT_EQ(out.status, "CANCELED");
    ASSERT_EQ(service().deleteConditionalOrder(c.conditional_order_id, &error), 0) << error;
    // Starting again is an arming and waits for the gate.
    EXPECT_EQ(service().setConditionalOrderEnabled(a.conditional_order_id, true, &out, &error),
              -13);
    // Cancelling a finished order is refused, not reported as done.
    EXPECT_EQ(service().cancelConditionalOrder(b.conditional_order_id, &out, &error), -1);
    EXPECT_FALSE(error.empty());

    std::uint64_t count = 9;
    EXPECT_EQ(service().cancelAllConditionalOrders(&count, nullptr, &error), 0);
    EXPECT_EQ(count, 1u);  // the stopped one still waited
    EXPECT_EQ(service().deleteAllConditionalOrders(&count, &error), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(service().queryConditionalOrders().empty());
    EXPECT_EQ(seen.size(), 9u);  // every change reached the client before its answer
}

TEST_F(ConditionalOperations, RealOrderMappingTable) {
    struct Row {
        const char* side;
        const char* offset;
        const char* hedge;
        const char* tif;
        pt::Direction direction;
        pt::Offset realOffset;
        pt::HedgeFlag realHedge;
        pt::TimeInForce realTif;
        pt::VolumeCondition volumeCondition;
    };
    const Row rows[] = {
        {"SELL_STP", "CLOSETODAY", "HEDGE", "FOK", pt::Direction::SELL, pt::Offset::CLOSE_TODAY,
         pt::HedgeFlag::HEDGE, pt::TimeInForce::IOC, pt::VolumeCondition::ALL},
        {"BUY_STP", "OPEN", "SPECULATION", "GFD", pt::Direction::BUY, pt::Offset::OPEN,
         pt::HedgeFlag::SPECULATION, pt::TimeInForce::GFD, pt::VolumeCondition::ANY},
        {"BUY_STP", "CLOSE", "ARBITRAGE", "FAK", pt::Direction::BUY, pt::Offset::CLOSE,
         pt::HedgeFlag::ARBITRAGE, pt::TimeInForce::IOC, pt::VolumeCondition::ANY},
        {"SELL_STP", "CLOSEYESTERDAY", "SPECULATION", "GFD", pt::Direction::SELL,
         pt::Offset::CLOSE_YESTERDAY, pt::HedgeFlag::SPECULATION, pt::TimeInForce::GFD,
         pt::VolumeCondition::ANY},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.side) + "/" + row.offset + "/" + row.hedge + "/" + row.tif);
        Order order;
        order.conditional_order_id = "co-1";
        order.client_order_id = "11111111-2222-4333-8444-555555555555";
        order.instrument_id = "rb2610";
        order.exchange_id = "SHFE";
        order.side = row.side;
        order.offset = row.offset;
        order.hedge_flag = row.hedge;
        order.time_in_force = row.tif;
        order.volume = 3;
        ASSERT_EQ(gateway_detail::invalidConditionalSendField(order), nullptr);
        const gt::NewOrderRequest r = gateway_detail::conditionalRealOrder(order, 3210.0);
        EXPECT_EQ(r.client_order_id, order.client_order_id);
        EXPECT_EQ(r.instrument_id, "rb2610");
        EXPECT_EQ(r.exchange_id, "");
        EXPECT_EQ(r.direction, row.direction);
        EXPECT_EQ(r.offset, row.realOffset);
        EXPECT_EQ(r.hedge_flag, row.realHedge);
        EXPECT_EQ(r.time_in_force, row.realTif);
        EXPECT_EQ(r.volume_condition, row.volumeCondition);
        EXPECT_EQ(r.price_type, pt::PriceType::LIMIT);
        EXPECT_EQ(r.price, 3210.0);
        EXPECT_EQ(r.volume, 3);
        EXPECT_EQ(r.context.submission_source, "CONDITIONAL");
        EXPECT_EQ(r.context.owner_id, "co-1");
        EXPECT_EQ(r.context.renderer_precheck, "NOT_PROVIDED");
        EXPECT_TRUE(r.open_close_mode.empty());
        EXPECT_TRUE(r.parent_client_order_id.empty());
    }
}

// A loaded order nobody validated never reaches the broker as a guess ("GTC" as 2, an unknown
// offset as 4): each field outside the create-time sets refuses the send.
TEST_F(ConditionalOperations, TheSendRefusesFieldsOutsideTheCreateSets) {
    struct Row {
        const char* field;
        const char* value;
        int volume;
        const char* text;
    };
    const Row rows[] = {
        {"side", "BUY", 1, "side must be BUY_STP or SELL_STP"},
        {"offset", "FORCECLOSE", 1, "offset is invalid"},
        {"hedge_flag", "MARKET_MAKER", 1, "hedge_flag is invalid"},
        {"time_in_force", "GTC", 1, "time_in_force is invalid"},
        {"time_in_force", "IOC", 1, "time_in_force is invalid"},
        {"side", "SELL_STP", 0, "volume must be a positive integer"},
    };
    const std::size_t inserts = o.watcher.insertReturns();
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.field) + "=" + row.value);
        Order order;
        order.conditional_order_id = "co-1";
        order.client_order_id = oetest::clientOrderId(7);
        order.instrument_id = "rb2610";
        order.side = "SELL_STP";
        order.offset = "CLOSE";
        order.hedge_flag = "SPECULATION";
        order.time_in_force = "GFD";
        order.volume = row.volume;
        const std::string field = row.field;
        if (field == "side") order.side = row.value;
        if (field == "offset") order.offset = row.value;
        if (field == "hedge_flag") order.hedge_flag = row.value;
        if (field == "time_in_force") order.time_in_force = row.value;
        const auto result = peer().sendTriggeredConditional(order, 3300);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error_code, "INVALID_CONDITIONAL_ORDER");
        EXPECT_EQ(result.error_msg, row.text);
        EXPECT_EQ(result.submit_evidence, "NOT_ATTEMPTED");
    }
    EXPECT_EQ(o.watcher.insertReturns(), inserts);
}

TEST_F(ConditionalOperations, TheSendGoesOutOnTheOrderRoadOrStopsAtTheInfoRateRule) {
    Order order;
    order.conditional_order_id = "co-1";
    order.client_order_id = oetest::clientOrderId(21);
    order.instrument_id = "rb2610";
    order.side = "BUY_STP";
    order.offset = "OPEN";
    order.hedge_flag = "SPECULATION";
    order.time_in_force = "GFD";
    order.volume = 1;
    const auto sent = peer().sendTriggeredConditional(order, 3300);
    EXPECT_TRUE(sent.ok) << sent.error_code << " " << sent.error_msg;
    EXPECT_EQ(sent.client_order_id, order.client_order_id);
    EXPECT_NE(sent.submit_evidence, "NOT_ATTEMPTED");
    ASSERT_TRUE(testutil::waitFor([&] { return o.watcher.insertReturns() == 1; }));

    testutil::LogCapture log;
    std::string error;
    ASSERT_EQ(service().setThresholdRule("rb2610", InfoRateEngine::IndicatorType::ORDER_COUNT,
                                         ThresholdOp::GE, 1, true, &error),
              0)
        << error;
    order.client_order_id = oetest::clientOrderId(22);
    const auto refused = peer().sendTriggeredConditional(order, 3300);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error_code, "INFO_RATE_THRESHOLD");
    EXPECT_EQ(refused.error_msg, "订单提交失败，请检查委托状态后重试");
    EXPECT_EQ(log.countMessage(LogLevel::WARN,
                               "Conditional order rejected by info-rate threshold: "
                               "instrument=rb2610"),
              1u);
    EXPECT_EQ(o.watcher.insertReturns(), 1u);
}

}  // namespace
