#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "gateway/gateway_service.h"
#include "gateway/types.h"

namespace gt = gateway::types;
namespace pt = ports::trading;

TEST(GatewayTypes, DefaultConnectionStatusSaysNothingIsUp) {
    const gt::ConnectionStatus s;
    EXPECT_EQ(s.persistence_readiness, "READY");
    EXPECT_EQ(s.session_lifecycle, "LOGIN_REQUIRED");
    EXPECT_EQ(s.startup_reconciliation, "IDLE");
    EXPECT_EQ(s.bootstrap_status, "IDLE");
    EXPECT_EQ(s.instrument_refresh_status, "NOT_REQUIRED");
    EXPECT_EQ(s.bootstrap_phase, "");
    EXPECT_EQ(s.session_generation, 0u);
    EXPECT_FALSE(s.site_connected || s.trader_connected || s.trader_logged_in ||
                 s.trader_settlement_confirmed || s.trader_ready || s.md_connected ||
                 s.md_logged_in || s.query_trader_prepared || s.instrument_loaded_in_bootstrap);
}

TEST(GatewayTypes, DefaultBootstrapSnapshotEmbedsDefaultStatus) {
    const gt::BootstrapSnapshot b;
    EXPECT_EQ(b.bootstrap_status, "IDLE");
    EXPECT_EQ(b.instrument_refresh_status, "NOT_REQUIRED");
    EXPECT_EQ(b.bootstrap_revision, 0u);
    EXPECT_EQ(b.reason, "");
    EXPECT_FALSE(b.query_trader_prepared);
    EXPECT_EQ(b.connection_status.session_lifecycle, "LOGIN_REQUIRED");
    EXPECT_EQ(b.connection_status.persistence_readiness, "READY");
}

TEST(GatewayTypes, DefaultNewOrderRequestHoldsCatchAllEnumsAndManualSource) {
    const gt::NewOrderRequest r;
    EXPECT_EQ(r.direction, pt::Direction::UNKNOWN);
    EXPECT_EQ(r.offset, pt::Offset::UNKNOWN);
    EXPECT_EQ(r.price_type, pt::PriceType::UNKNOWN);
    EXPECT_EQ(r.time_in_force, pt::TimeInForce::UNKNOWN);
    EXPECT_EQ(r.volume_condition, pt::VolumeCondition::UNKNOWN);
    EXPECT_EQ(r.hedge_flag, pt::HedgeFlag::UNKNOWN);
    EXPECT_EQ(r.context.submission_source, "MANUAL");
    EXPECT_EQ(r.context.renderer_precheck, "NOT_PROVIDED");
    EXPECT_EQ(r.volume, 0);
    EXPECT_EQ(r.price, 0.0);
}

TEST(GatewayTypes, CopyingNewOrderRequestCopiesItsContext) {
    gt::NewOrderRequest r;
    r.client_order_id = "c-1";
    r.context.submission_source = "AUTO";
    r.context.owner_id = "parent-1";
    r.context.long_position_revision = 7;
    r.context.auto_reservation_id = "res-9";
    const gt::NewOrderRequest copy = r;
    EXPECT_EQ(copy.client_order_id, "c-1");
    EXPECT_EQ(copy.context.submission_source, "AUTO");
    EXPECT_EQ(copy.context.owner_id, "parent-1");
    EXPECT_EQ(copy.context.long_position_revision, 7u);
    EXPECT_EQ(copy.context.auto_reservation_id, "res-9");
}

TEST(GatewayTypes, DefaultSubmissionResultIsAFailureNotAttempted) {
    const gt::OrderSubmissionResult r;
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.submit_evidence, "NOT_ATTEMPTED");
    EXPECT_EQ(r.submission_persistence, "UNKNOWN");
    EXPECT_FALSE(r.accepted);
    EXPECT_FALSE(r.replayed);
    EXPECT_FALSE(r.attempted);
    EXPECT_EQ(r.request_id, 0);
}

TEST(GatewayTypes, DefaultExecOrderRecordsCarryCatchAllsAndActionFlagZeroChar) {
    const gt::CancelExecOrderRequest c;
    EXPECT_EQ(c.action_flag, '0');
    EXPECT_EQ(c.front_id, 0);
    EXPECT_EQ(c.session_id, 0);

    const gt::ExecOrderRequest e;
    EXPECT_EQ(e.offset, pt::Offset::UNKNOWN);
    EXPECT_EQ(e.hedge_flag, pt::HedgeFlag::UNKNOWN);
    EXPECT_EQ(e.action_type, pt::ExecActionType::UNKNOWN);
    EXPECT_EQ(e.posi_direction, pt::PositionDirection::UNKNOWN);
    EXPECT_EQ(e.reserve_position_flag, pt::ReservePositionFlag::UNKNOWN);
    EXPECT_EQ(e.close_flag, pt::ExecCloseFlag::UNKNOWN);
}

TEST(GatewayTypes, DefaultMarginPreviewLegIsUnavailable) {
    const gt::OrderMarginPreviewLeg leg;
    EXPECT_FALSE(leg.available);
    EXPECT_FALSE(leg.exchange_margin_available);
    EXPECT_EQ(leg.direction, pt::Direction::UNKNOWN);
    EXPECT_EQ(leg.offset, pt::Offset::UNKNOWN);
    EXPECT_EQ(leg.hedge_flag, pt::HedgeFlag::UNKNOWN);
    const gt::OrderMarginPreviewEvent preview;
    EXPECT_TRUE(preview.legs.empty());
    EXPECT_FALSE(preview.available);
    EXPECT_FALSE(preview.partial);
}

TEST(GatewayTypes, FreshOrderAndTradeRecordsHoldUnknownsAndNoPosition) {
    const gt::OrderUpdateEvent o;
    EXPECT_EQ(o.direction, pt::Direction::UNKNOWN);
    EXPECT_EQ(o.offset, pt::Offset::UNKNOWN);
    EXPECT_EQ(o.order_status, pt::OrderStatus::UNKNOWN);
    EXPECT_EQ(o.order_submit_status, pt::OrderSubmitStatus::UNKNOWN);
    EXPECT_EQ(o.hedge_flag, pt::HedgeFlag::UNKNOWN);
    EXPECT_FALSE(o.order_terminal);
    EXPECT_FALSE(o.is_query_response);

    const gt::TradeUpdateEvent t;
    EXPECT_EQ(t.inferred_offset, "UNKNOWN");
    EXPECT_EQ(t.long_position, -1);
    EXPECT_EQ(t.short_position, -1);
    EXPECT_EQ(t.direction, pt::Direction::UNKNOWN);
    EXPECT_FALSE(t.commission_available);

    const gt::ExecOrderUpdateEvent x;
    EXPECT_EQ(x.exec_result, pt::ExecOrderResult::UNKNOWN);
    EXPECT_EQ(x.submit_status, pt::OrderSubmitStatus::UNKNOWN);
    EXPECT_EQ(x.action_type, pt::ExecActionType::UNKNOWN);
}

TEST(GatewayTypes, CopiedOrderRecordEqualsItsSourceInEveryField) {
    gt::OrderUpdateEvent o;
    o.provider_id = "ctp";
    o.provider_session_id = "ctp:u1";
    o.account_id = "u1";
    o.client_order_id = "6f1c0c8e-6a53-4d0b-9a43-1d1d7b6c2a10";
    o.instrument_id = "rb2501";
    o.exchange_id = "SHFE";
    o.direction = pt::Direction::SELL;
    o.offset = pt::Offset::CLOSE_TODAY;
    o.price = 3512.5;
    o.volume_total_original = 5;
    o.volume_traded = 2;
    o.volume_remaining = 3;
    o.order_status = pt::OrderStatus::PART_FILLED;
    o.order_terminal = true;
    o.order_submit_status = pt::OrderSubmitStatus::ACCEPTED;
    o.hedge_flag = pt::HedgeFlag::HEDGE;
    o.status_msg = "部分成交";
    o.order_ref = "12";
    o.order_sys_id = "  98765";
    o.front_id = 3;
    o.session_id = -44;
    o.insert_time = "09:01:02";
    o.insert_date = "20250102";
    o.trading_day = "20250102";
    o.order_lifecycle = "ACTIVE";
    o.query_generation = 17;
    o.session_generation = 4;
    o.close_order_refresh_revision = 9;
    o.is_last = true;
    o.is_query_response = true;

    const auto expectSame = [](const gt::OrderUpdateEvent& copy, const gt::OrderUpdateEvent& o) {
        EXPECT_EQ(copy.provider_id, o.provider_id);
        EXPECT_EQ(copy.provider_session_id, o.provider_session_id);
        EXPECT_EQ(copy.account_id, o.account_id);
        EXPECT_EQ(copy.client_order_id, o.client_order_id);
        EXPECT_EQ(copy.instrument_id, o.instrument_id);
        EXPECT_EQ(copy.exchange_id, o.exchange_id);
        EXPECT_EQ(copy.direction, o.direction);
        EXPECT_EQ(copy.offset, o.offset);
        EXPECT_EQ(copy.price, o.price);
        EXPECT_EQ(copy.volume_total_original, o.volume_total_original);
        EXPECT_EQ(copy.volume_traded, o.volume_traded);
        EXPECT_EQ(copy.volume_remaining, o.volume_remaining);
        EXPECT_EQ(copy.order_status, o.order_status);
        EXPECT_EQ(copy.order_terminal, o.order_terminal);
        EXPECT_EQ(copy.order_submit_status, o.order_submit_status);
        EXPECT_EQ(copy.hedge_flag, o.hedge_flag);
        EXPECT_EQ(copy.status_msg, o.status_msg);
        EXPECT_EQ(copy.order_ref, o.order_ref);
        EXPECT_EQ(copy.order_sys_id, o.order_sys_id);
        EXPECT_EQ(copy.front_id, o.front_id);
        EXPECT_EQ(copy.session_id, o.session_id);
        EXPECT_EQ(copy.insert_time, o.insert_time);
        EXPECT_EQ(copy.insert_date, o.insert_date);
        EXPECT_EQ(copy.trading_day, o.trading_day);
        EXPECT_EQ(copy.order_lifecycle, o.order_lifecycle);
        EXPECT_EQ(copy.query_generation, o.query_generation);
        EXPECT_EQ(copy.session_generation, o.session_generation);
        EXPECT_EQ(copy.close_order_refresh_revision, o.close_order_refresh_revision);
        EXPECT_EQ(copy.is_last, o.is_last);
        EXPECT_EQ(copy.is_query_response, o.is_query_response);
    };
    const gt::OrderUpdateEvent constructed(o);
    expectSame(constructed, o);
    gt::OrderUpdateEvent assigned;
    assigned = o;
    expectSame(assigned, o);
}

TEST(GatewayTypes, EventRecordDefaults) {
    const gt::ErrorEvent e;
    EXPECT_EQ(e.req_id, 0u);
    EXPECT_FALSE(e.has_order_detail);
    EXPECT_FALSE(e.has_exec_order_detail);
    EXPECT_FALSE(e.has_order_action_detail);
    EXPECT_EQ(e.order_detail.direction, pt::Direction::UNKNOWN);
    EXPECT_EQ(e.order_detail.offset, pt::Offset::UNKNOWN);
    EXPECT_EQ(e.order_detail.hedge_flag, pt::HedgeFlag::UNKNOWN);
    EXPECT_EQ(e.order_detail.price_type, pt::PriceType::UNKNOWN);
    EXPECT_EQ(e.order_detail.time_in_force, pt::TimeInForce::UNKNOWN);
    EXPECT_EQ(e.order_detail.volume_condition, pt::VolumeCondition::UNKNOWN);
    EXPECT_EQ(e.order_detail.raw_direction, 0);
    EXPECT_EQ(e.order_detail.raw_offset, 0);
    EXPECT_EQ(e.order_detail.raw_hedge_flag, 0);
    EXPECT_EQ(e.exec_order_detail.action_type, pt::ExecActionType::UNKNOWN);
    EXPECT_EQ(e.exec_order_detail.posi_direction, pt::PositionDirection::UNKNOWN);
    EXPECT_EQ(e.exec_order_detail.reserve_position_flag, pt::ReservePositionFlag::UNKNOWN);
    EXPECT_EQ(e.exec_order_detail.close_flag, pt::ExecCloseFlag::UNKNOWN);

    const gt::PositionSnapshot p;
    EXPECT_EQ(pt::enumValue(p.pos_direction), 3);
    EXPECT_EQ(pt::enumValue(p.hedge_flag), 3);
    EXPECT_TRUE(p.is_query_response);
    EXPECT_FALSE(p.is_last);

    const gt::SettlementConfirmEvent s;
    EXPECT_TRUE(s.is_query_response);
    EXPECT_FALSE(s.is_confirmed);

    const gt::MarketDataEvent md;
    EXPECT_EQ(md.depth_levels, 1);
    EXPECT_EQ(md.exchange_id, "");

    const gt::PositionCombineSnapshot c;
    EXPECT_EQ(c.direction, pt::Direction::UNKNOWN);
    EXPECT_FALSE(c.open_price.has_value());
    EXPECT_FALSE(c.position_price.has_value());

    const gt::BrokerTradingParamsEvent b;
    EXPECT_EQ(b.margin_price_type, 0);
    EXPECT_EQ(b.algorithm, 0);
}

TEST(GatewayTypes, CombinationPricesTellAbsentFromZero) {
    gt::PositionCombineSnapshot c;
    c.open_price = 0.0;
    EXPECT_TRUE(c.open_price.has_value());
    EXPECT_EQ(*c.open_price, 0.0);
    EXPECT_FALSE(c.position_price.has_value());
}

TEST(GatewayTypes, TickVolumeHoldsValuesBeyondThirtyTwoBits) {
    gt::MarketDataEvent md;
    md.volume = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) * 3 + 11;
    const gt::MarketDataEvent copy = md;
    EXPECT_EQ(copy.volume, 6442450952LL);
}

TEST(GatewayTypes, ReferenceRecordDefaultsAndCopies) {
    const gt::ProductInfoEvent p;
    EXPECT_EQ(pt::enumValue(p.product_class), 4);
    EXPECT_EQ(p.position_type, 0);
    EXPECT_EQ(p.volume_multiple, 0);

    gt::InstrumentInfoEvent i;
    EXPECT_EQ(pt::enumValue(i.product_class), 4);
    EXPECT_EQ(i.options_type, 0);
    EXPECT_FALSE(i.is_trading);
    EXPECT_TRUE(i.source.empty());
    i.source = "cache";
    i.query_phase = "background";
    i.session_generation = 12;
    const std::vector<gt::InstrumentInfoEvent> catalog{i};
    const auto copy = catalog;
    EXPECT_EQ(copy[0].source, "cache");
    EXPECT_EQ(copy[0].query_phase, "background");
    EXPECT_EQ(copy[0].session_generation, 12u);

    EXPECT_EQ(static_cast<int>(gt::CatalogPublishStatus::Delivered), 0);
    EXPECT_EQ(static_cast<int>(gt::CatalogPublishStatus::NoClient), 1);
    EXPECT_EQ(static_cast<int>(gt::CatalogPublishStatus::IoStopped), 2);
    EXPECT_EQ(static_cast<int>(gt::CatalogPublishStatus::SendFailed), 3);
}

TEST(GatewayTypes, BootstrapPhaseTexts) {
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "idle"},
        {1, "fact_reconciliation"},
        {2, "metadata"},
        {3, "trading_supplement"},
        {4, "instrument_gate"},
        {5, "settlement"},
        {6, "settlement_awaiting_user"},
        {7, "failed"},
        {8, "idle"},
        {-1, "idle"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GatewayService::bootstrapPhaseText(c.first), c.second) << c.first;
    }
}

TEST(GatewayTypes, PositionCombineQueryStartsEmpty) {
    const GatewayService::PositionCombineQuery q;
    EXPECT_FALSE(q.in_flight);
    EXPECT_EQ(q.deferred_generation, 0u);
    EXPECT_EQ(q.request_sequence, 0u);
    EXPECT_TRUE(q.legs.empty());
}
