#pragma once

// Requests that the client layer and the order glue hand to the gateway service, and the
// detailed results it gives back. Enum members default to the port's catch-all value.

#include <cstdint>
#include <string>
#include <vector>

#include "ports/trading/enums.h"

namespace gateway::types {

// Where an order comes from, and the fields of a position lock.
struct OrderSubmissionContext {
    std::string submission_source = "MANUAL";  // "MANUAL", "CONDITIONAL" or "AUTO"
    std::string owner_id;
    std::string renderer_precheck = "NOT_PROVIDED";
    std::string operation;  // "LOCK" makes the three numbers below meaningful
    std::string protected_position_side;
    std::string lock_plan_id;
    std::uint64_t long_position_revision = 0;
    std::uint64_t short_position_revision = 0;
    std::uint64_t login_generation = 0;
    std::string auto_parent_id;
    std::string auto_reservation_id;
};

struct NewOrderRequest {
    std::string client_order_id;
    std::string instrument_id;
    std::string exchange_id;
    ports::trading::Direction direction = ports::trading::Direction::UNKNOWN;
    ports::trading::Offset offset = ports::trading::Offset::UNKNOWN;
    double price = 0.0;
    std::int32_t volume = 0;
    ports::trading::PriceType price_type = ports::trading::PriceType::UNKNOWN;
    ports::trading::TimeInForce time_in_force = ports::trading::TimeInForce::UNKNOWN;
    ports::trading::VolumeCondition volume_condition = ports::trading::VolumeCondition::UNKNOWN;
    ports::trading::HedgeFlag hedge_flag = ports::trading::HedgeFlag::UNKNOWN;
    std::string open_close_mode;         // non-empty: an AUTO order
    std::string parent_client_order_id;  // non-empty: an AUTO order
    OrderSubmissionContext context;
};

struct OrderSubmissionResult {
    std::string client_order_id;
    std::string trading_day;
    std::string order_ref;
    std::string error_code;
    std::string error_message;
    std::string submit_evidence = "NOT_ATTEMPTED";
    std::string submission_persistence = "UNKNOWN";  // "DURABLE", "VOLATILE" or "UNKNOWN"
    std::string recovery_state;
    std::string activity_lifecycle;
    std::int32_t code = -1;
    std::int64_t request_id = 0;
    bool accepted = false;
    bool replayed = false;
    bool attempted = false;
};

struct CancelOrderRequest {
    std::string client_order_id;
    std::string instrument_id;
    std::string order_sys_id;
    std::string exchange_id;
    std::string order_ref;
    // The front and session that sent the order; 0 when the client does not know them.
    std::int32_t front_id = 0;
    std::int32_t session_id = 0;
};

struct ExecOrderRequest {
    std::string client_exec_order_id;
    std::string instrument_id;
    std::string exchange_id;
    std::int32_t volume = 0;
    ports::trading::Offset offset = ports::trading::Offset::UNKNOWN;
    ports::trading::HedgeFlag hedge_flag = ports::trading::HedgeFlag::UNKNOWN;
    ports::trading::ExecActionType action_type = ports::trading::ExecActionType::UNKNOWN;
    ports::trading::PositionDirection posi_direction = ports::trading::PositionDirection::UNKNOWN;
    ports::trading::ReservePositionFlag reserve_position_flag =
        ports::trading::ReservePositionFlag::UNKNOWN;
    ports::trading::ExecCloseFlag close_flag = ports::trading::ExecCloseFlag::UNKNOWN;
};

struct CancelExecOrderRequest {
    std::string client_exec_order_id;
    std::string instrument_id;
    std::string exchange_id;
    std::string exec_order_ref;
    std::string exec_order_sys_id;
    char action_flag = '0';
    std::int32_t front_id = 0;
    std::int32_t session_id = 0;
};

// An operator's resolution of a submission whose outcome is uncertain.
struct ManualRecoveryRequest {
    std::string client_order_id;
    std::string trading_day;  // YYYYMMDD
    std::string resolution;   // "ACCEPTED" or "REJECTED"
    std::string actor;
    std::string role;
    std::string audit_id;
    std::string reason;
};

struct ReconciliationRetryRequest {
    std::string account_id;
    std::uint64_t session_generation = 0;
    std::uint64_t expected_revision = 0;
    std::string reason;
    std::string actor;
    std::string request_id;
};

// Query filters; an empty text means no filter.
struct QueryExecOrdersRequest {
    std::string instrument_id;
    std::string exchange_id;
    std::string exec_order_sys_id;
};
struct QueryOrdersRequest {};
struct QueryTradesRequest {};
struct QueryPositionsRequest {};
struct QueryAccountRequest {};

// One leg of an order margin preview, as the client sent it.
struct OrderMarginPreviewLegQuery {
    std::string leg_id;
    std::string instrument_id;
    std::string exchange_id;
    std::string direction;    // "LONG" or "SHORT"
    std::string offset_flag;  // "OPEN", "CLOSE", "CLOSETODAY", "CLOSEYESTERDAY"
    std::string hedge_flag;   // "SPECULATION", "HEDGE" or "ARBITRAGE"
    double price = 0.0;
    double underlying_price = 0.0;
    std::string price_source;
    std::string price_debug;
    std::int32_t volume = 0;
};

struct OrderMarginPreviewLeg {
    std::string leg_id;
    std::string instrument_id;
    std::string exchange_id;
    ports::trading::HedgeFlag hedge_flag = ports::trading::HedgeFlag::UNKNOWN;
    ports::trading::Direction direction = ports::trading::Direction::UNKNOWN;
    ports::trading::Offset offset = ports::trading::Offset::UNKNOWN;
    double price = 0.0;
    std::int32_t volume = 0;
    double underlying_price = 0.0;
    double per_unit_margin = 0.0;
    double total_margin = 0.0;
    double exchange_per_unit_margin = 0.0;
    double exchange_total_margin = 0.0;
    double option_royalty = 0.0;
    bool exchange_margin_available = false;
    bool available = false;
    std::string source;  // "unavailable", "shortcut", "future_margin_rate", "option_trade_cost"
    std::string note;
};

// The whole answer of a margin preview; returned to the caller, not sent on the event bus.
struct OrderMarginPreviewEvent {
    std::vector<OrderMarginPreviewLeg> legs;
    double total_margin = 0.0;
    double exchange_total_margin = 0.0;
    bool exchange_margin_available = false;
    bool available = false;
    bool partial = false;
    std::string note;  // "", "partial" or "unavailable"
};

}  // namespace gateway::types
