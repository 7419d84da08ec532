/*
 * Pins what other code relies on in the gateway's records: enum numbers, a field width, starting
 * values and phase texts. The numbers and the width are checked while compiling, so a mismatch
 * stops the build before a test can run. The starting values are checked at run time by building
 * each record with no arguments, turning chosen fields into text and comparing them with expected
 * text. The phase texts come from calling one static function of the service with a list of
 * integers. The two tests share no state and can run in either order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "gateway/gateway_service.h"
#include "gateway/types.h"
#include "record_defaults.h"

namespace gt = gateway::types;
namespace pt = ports::trading;

// Client messages carry these numbers and sizes: a change must fail the build.
static_assert(static_cast<int>(gt::CatalogPublishStatus::Delivered) == 0, "Delivered");
// If the enum numbers its members implicitly, a new member placed between Delivered and this one
// would turn NoClient into 2 and stop the build here. Adding new members after the last keeps the
// existing numbers.
static_assert(static_cast<int>(gt::CatalogPublishStatus::NoClient) == 1, "NoClient");
static_assert(static_cast<int>(gt::CatalogPublishStatus::IoStopped) == 2, "IoStopped");
static_assert(static_cast<int>(gt::CatalogPublishStatus::SendFailed) == 3, "SendFailed");
// Daily volumes pass 2^31 on busy contracts.
static_assert(std::is_same<decltype(gt::MarketDataEvent::volume), std::int64_t>::value,
              "tick volume is 64-bit");

// Builds one untouched instance of each record, then hands a single table of label, actual text
// and expected text to expectDefaults. Nothing is assigned between construction and the table, so
// the rows see only what the types themselves set.
TEST(GatewayTypes, RecordDefaults) {
    using testutil::shown;
    // The records are const and have no braces on purpose of the check: empty braces could zero a
    // plain member that has no initializer and hide the gap. Without them, a const record that has
    // no constructor of its own needs an initializer on its plain members, or the language rejects
    // the declaration.
    const gt::ConnectionStatus status;
    // This record embeds a whole ConnectionStatus. The table checks one field through it, so the
    // nested copy must also start at LOGIN_REQUIRED, just like the standalone one.
    const gt::BootstrapSnapshot bootstrap;
    const gt::NewOrderRequest order;
    // The starting code is -1 while request_id is 0, so a result returned without being filled in
    // cannot be taken for one with code 0.
    const gt::OrderSubmissionResult submission;
    // The action flag starts as the character '0', a printable digit, not the zero byte '\0' that
    // the raw flags in ErrorEvent start with. Swapping the two would change the value.
    const gt::CancelExecOrderRequest cancel_exec;
    const gt::ExecOrderRequest exec;
    const gt::OrderMarginPreviewLeg leg;
    const gt::OrderMarginPreviewEvent preview;
    const gt::OrderUpdateEvent update;
    // Both position counts start at -1, which keeps a count that was never filled in apart from a
    // real count of 0.
    const gt::TradeUpdateEvent trade;
    const gt::ExecOrderUpdateEvent exec_update;
    // The detail records are plain members and exist even when no detail was supplied, each with
    // its own defaults. Code reading an error must therefore look at the matching has_ flag, which
    // starts false, and not at the detail's contents.
    const gt::ErrorEvent error;
    // Direction and hedge flag are compared as the numbers behind the enums, both 3, so
    // renumbering those enums fails here even if the member names stay the same. Unlike
    // OrderUpdateEvent, this record starts with is_query_response true, so code that builds one
    // for another reason has to clear it.
    const gt::PositionSnapshot position;
    const gt::SettlementConfirmEvent settlement;
    const gt::MarketDataEvent tick;
    // The two prices must render as "none", meaning no value at all. That differs from
    // NewOrderRequest.price, which starts as the number 0.0.
    const gt::PositionCombineSnapshot combine;
    const gt::BrokerTradingParamsEvent params;
    const gt::ProductInfoEvent product;
    const gt::InstrumentInfoEvent instrument;
    const GatewayService::PositionCombineQuery combine_query;
    // Folds nine flags into one value, so a single row covers them: if trader_ready alone started
    // true, the row would show true against an expected false. A flag added to ConnectionStatus is
    // not covered until it is added to this expression.
    const bool any_link_up = status.site_connected || status.trader_connected ||
                             status.trader_logged_in || status.trader_settlement_confirmed ||
                             status.trader_ready || status.md_connected || status.md_logged_in ||
                             status.query_trader_prepared || status.instrument_loaded_in_bootstrap;
    // Actual and expected values mostly go through the same shown helper, so they are formatted
    // alike; std::uint64_t{0} keeps the expected type equal to the field's. The bare texts "[]"
    // and "none" are instead the exact rendering expected for an empty list and an absent value. A
    // new field is checked only once it has a row here.
    testutil::expectDefaults({
        // Nothing is up and nothing is wrong before a login.
        {"ConnectionStatus.persistence_readiness", shown(status.persistence_readiness),
         shown("READY")},
        {"ConnectionStatus.session_lifecycle", shown(status.session_lifecycle),
         shown("LOGIN_REQUIRED")},
        {"ConnectionStatus.startup_reconciliation", shown(status.startup_reconciliation),
         shown("IDLE")},
        {"ConnectionStatus.bootstrap_status", shown(status.bootstrap_status), shown("IDLE")},
        {"ConnectionStatus.instrument_refresh_status", shown(status.instrument_refresh_status),
         shown("NOT_REQUIRED")},
        {"ConnectionStatus.bootstrap_phase", shown(status.bootstrap_phase), shown("")},
        {"ConnectionStatus.session_generation", shown(status.session_generation),
         shown(std::uint64_t{0})},
        {"ConnectionStatus links", shown(any_link_up), shown(false)},
        {"BootstrapSnapshot.bootstrap_status", shown(bootstrap.bootstrap_status), shown("IDLE")},
        {"BootstrapSnapshot.instrument_refresh_status", shown(bootstrap.instrument_refresh_status),
         shown("NOT_REQUIRED")},
        {"BootstrapSnapshot.bootstrap_revision", shown(bootstrap.bootstrap_revision),
         shown(std::uint64_t{0})},
        {"BootstrapSnapshot.reason", shown(bootstrap.reason), shown("")},
        {"BootstrapSnapshot.query_trader_prepared", shown(bootstrap.query_trader_prepared),
         shown(false)},
        {"BootstrapSnapshot.connection_status.session_lifecycle",
         shown(bootstrap.connection_status.session_lifecycle), shown("LOGIN_REQUIRED")},
        // An order request holds catch-alls until filled in, and is manual.
        {"NewOrderRequest.direction", shown(order.direction), shown(pt::Direction::UNKNOWN)},
        {"NewOrderRequest.offset", shown(order.offset), shown(pt::Offset::UNKNOWN)},
        {"NewOrderRequest.price_type", shown(order.price_type), shown(pt::PriceType::UNKNOWN)},
        {"NewOrderRequest.time_in_force", shown(order.time_in_force),
         shown(pt::TimeInForce::UNKNOWN)},
        {"NewOrderRequest.volume_condition", shown(order.volume_condition),
         shown(pt::VolumeCondition::UNKNOWN)},
        {"NewOrderRequest.hedge_flag", shown(order.hedge_flag), shown(pt::HedgeFlag::UNKNOWN)},
        {"NewOrderRequest.context.submission_source", shown(order.context.submission_source),
         shown("MANUAL")},
        {"NewOrderRequest.context.renderer_precheck", shown(order.context.renderer_precheck),
         shown("NOT_PROVIDED")},
        {"NewOrderRequest.volume", shown(order.volume), shown(0)},
        {"NewOrderRequest.price", shown(order.price), shown(0.0)},
        // A submission result is a failure that was not attempted.
        {"OrderSubmissionResult.code", shown(submission.code), shown(-1)},
        {"OrderSubmissionResult.submit_evidence", shown(submission.submit_evidence),
         shown("NOT_ATTEMPTED")},
        {"OrderSubmissionResult.submission_persistence", shown(submission.submission_persistence),
         shown("UNKNOWN")},
        {"OrderSubmissionResult.accepted", shown(submission.accepted), shown(false)},
        {"OrderSubmissionResult.replayed", shown(submission.replayed), shown(false)},
        {"OrderSubmissionResult.attempted", shown(submission.attempted), shown(false)},
        {"OrderSubmissionResult.request_id", shown(submission.request_id), shown(0)},
        {"CancelExecOrderRequest.action_flag", shown(cancel_exec.action_flag), shown('0')},
        {"CancelExecOrderRequest.front_id", shown(cancel_exec.front_id), shown(0)},
        {"CancelExecOrderRequest.session_id", shown(cancel_exec.session_id), shown(0)},
        {"ExecOrderRequest.offset", shown(exec.offset), shown(pt::Offset::UNKNOWN)},
        {"ExecOrderRequest.hedge_flag", shown(exec.hedge_flag), shown(pt::HedgeFlag::UNKNOWN)},
        {"ExecOrderRequest.action_type", shown(exec.action_type),
         shown(pt::ExecActionType::UNKNOWN)},
        {"ExecOrderRequest.posi_direction", shown(exec.posi_direction),
         shown(pt::PositionDirection::UNKNOWN)},
        {"ExecOrderRequest.reserve_position_flag", shown(exec.reserve_position_flag),
         shown(pt::ReservePositionFlag::UNKNOWN)},
        {"ExecOrderRequest.close_flag", shown(exec.close_flag), shown(pt::ExecCloseFlag::UNKNOWN)},
        {"OrderMarginPreviewLeg.available", shown(leg.available), shown(false)},
        {"OrderMarginPreviewLeg.exchange_margin_available", shown(leg.exchange_margin_available),
         shown(false)},
        {"OrderMarginPreviewLeg.direction", shown(leg.direction), shown(pt::Direction::UNKNOWN)},
        {"OrderMarginPreviewEvent.legs", shown(preview.legs), "[]"},
        {"OrderMarginPreviewEvent.available", shown(preview.available), shown(false)},
        {"OrderMarginPreviewEvent.partial", shown(preview.partial), shown(false)},
        // Fresh event records hold unknowns and no position.
        {"OrderUpdateEvent.order_status", shown(update.order_status),
         shown(pt::OrderStatus::UNKNOWN)},
        {"OrderUpdateEvent.order_submit_status", shown(update.order_submit_status),
         shown(pt::OrderSubmitStatus::UNKNOWN)},
        {"OrderUpdateEvent.order_terminal", shown(update.order_terminal), shown(false)},
        {"OrderUpdateEvent.is_query_response", shown(update.is_query_response), shown(false)},
        {"TradeUpdateEvent.inferred_offset", shown(trade.inferred_offset), shown("UNKNOWN")},
        {"TradeUpdateEvent.long_position", shown(trade.long_position), shown(-1)},
        {"TradeUpdateEvent.short_position", shown(trade.short_position), shown(-1)},
        {"TradeUpdateEvent.commission_available", shown(trade.commission_available), shown(false)},
        {"ExecOrderUpdateEvent.exec_result", shown(exec_update.exec_result),
         shown(pt::ExecOrderResult::UNKNOWN)},
        {"ExecOrderUpdateEvent.submit_status", shown(exec_update.submit_status),
         shown(pt::OrderSubmitStatus::UNKNOWN)},
        {"ErrorEvent.req_id", shown(error.req_id), shown(std::uint64_t{0})},
        {"ErrorEvent.has_order_detail", shown(error.has_order_detail), shown(false)},
        {"ErrorEvent.has_exec_order_detail", shown(error.has_exec_order_detail), shown(false)},
        {"ErrorEvent.has_order_action_detail", shown(error.has_order_action_detail), shown(false)},
        {"ErrorEvent.order_detail.price_type", shown(error.order_detail.price_type),
         shown(pt::PriceType::UNKNOWN)},
        {"ErrorEvent.order_detail.raw_direction", shown(error.order_detail.raw_direction),
         shown('\0')},
        {"ErrorEvent.order_detail.raw_offset", shown(error.order_detail.raw_offset), shown('\0')},
        {"ErrorEvent.order_detail.raw_hedge_flag", shown(error.order_detail.raw_hedge_flag),
         shown('\0')},
        {"ErrorEvent.exec_order_detail.close_flag", shown(error.exec_order_detail.close_flag),
         shown(pt::ExecCloseFlag::UNKNOWN)},
        {"PositionSnapshot.pos_direction", shown(pt::enumValue(position.pos_direction)), shown(3)},
        {"PositionSnapshot.hedge_flag", shown(pt::enumValue(position.hedge_flag)), shown(3)},
        {"PositionSnapshot.is_query_response", shown(position.is_query_response), shown(true)},
        {"PositionSnapshot.is_last", shown(position.is_last), shown(false)},
        {"SettlementConfirmEvent.is_query_response", shown(settlement.is_query_response),
         shown(true)},
        {"SettlementConfirmEvent.is_confirmed", shown(settlement.is_confirmed), shown(false)},
        {"MarketDataEvent.depth_levels", shown(tick.depth_levels), shown(1)},
        {"MarketDataEvent.exchange_id", shown(tick.exchange_id), shown("")},
        {"PositionCombineSnapshot.direction", shown(combine.direction),
         shown(pt::Direction::UNKNOWN)},
        {"PositionCombineSnapshot.open_price", shown(combine.open_price), "none"},
        {"PositionCombineSnapshot.position_price", shown(combine.position_price), "none"},
        {"BrokerTradingParamsEvent.margin_price_type", shown(params.margin_price_type),
         shown('\0')},
        {"BrokerTradingParamsEvent.algorithm", shown(params.algorithm), shown('\0')},
        {"ProductInfoEvent.product_class", shown(pt::enumValue(product.product_class)), shown(4)},
        {"ProductInfoEvent.volume_multiple", shown(product.volume_multiple), shown(0)},
        {"InstrumentInfoEvent.product_class", shown(pt::enumValue(instrument.product_class)),
         shown(4)},
        {"InstrumentInfoEvent.is_trading", shown(instrument.is_trading), shown(false)},
        {"InstrumentInfoEvent.source", shown(instrument.source), shown("")},
        {"PositionCombineQuery.active", shown(combine_query.active), shown(false)},
        {"PositionCombineQuery.deferred_generation", shown(combine_query.deferred_generation),
         shown(std::uint64_t{0})},
        {"PositionCombineQuery.legs", shown(combine_query.legs), "[]"},
    });
}

// Checks the mapping from phase number to text, including numbers outside the known range. The
// function is called on the class itself, so no service has to be built or connected.
TEST(GatewayTypes, BootstrapPhaseTexts) {
    // Numbers 0 to 7 are the known phases; 8 and -1 probe just past each end and must fall back to
    // "idle". That text alone therefore does not prove the phase was 0. Giving 8 a meaning of its
    // own means changing its row and probing a higher number.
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
        // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong phase.
        // The streamed number identifies the failing row, which matters because three rows expect
        // the same text.
        EXPECT_EQ(GatewayService::bootstrapPhaseText(c.first), c.second) << c.first;
    }
}
