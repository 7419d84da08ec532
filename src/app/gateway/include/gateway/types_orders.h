#pragma once

// Order, exercise-order and trade events: one record per broker report (live return or query
// row). Each begins with the event session identity (provider, provider session, account).
// A fresh record holds the catch-all value in every enum member.

#include <cstdint>
#include <string>

#include "ports/trading/enums.h"

namespace gateway::types {

struct OrderUpdateEvent {
    std::string provider_id;
    std::string provider_session_id;
    std::string account_id;
    std::string client_order_id;
    std::string instrument_id;
    std::string exchange_id;
    ports::trading::Direction direction = ports::trading::Direction::UNKNOWN;
    ports::trading::Offset offset = ports::trading::Offset::UNKNOWN;
    double price = 0.0;
    std::int32_t volume_total_original = 0;
    std::int32_t volume_traded = 0;
    std::int32_t volume_remaining = 0;
    ports::trading::OrderStatus order_status = ports::trading::OrderStatus::UNKNOWN;
    bool order_terminal = false;  // states 0, 2, 4 and 5
    ports::trading::OrderSubmitStatus order_submit_status =
        ports::trading::OrderSubmitStatus::UNKNOWN;
    ports::trading::HedgeFlag hedge_flag = ports::trading::HedgeFlag::UNKNOWN;
    std::string status_msg;
    std::string order_ref;
    std::string order_sys_id;
    std::int32_t front_id = 0;
    std::int32_t session_id = 0;
    std::string insert_time;
    std::string insert_date;
    std::string trading_day;
    std::string order_lifecycle;  // close-freeze activity lifecycle, empty without a record
    std::uint64_t query_generation = 0;
    std::uint64_t session_generation = 0;
    // Revision of the close-order position refresh this live report scheduled; 0 when none.
    std::uint64_t close_order_refresh_revision = 0;
    bool is_last = false;
    bool is_query_response = false;
    // The gateway's own word on the order (a cancel or the order itself never reached the
    // broker): owed to the client until one has it.
    bool gateway_notice = false;
};

struct ExecOrderUpdateEvent {
    std::string provider_id;
    std::string provider_session_id;
    std::string account_id;
    std::string client_exec_order_id;
    std::string exec_order_ref;
    std::string exec_order_sys_id;
    std::int32_t front_id = 0;
    std::int32_t session_id = 0;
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
    ports::trading::ExecOrderResult exec_result = ports::trading::ExecOrderResult::UNKNOWN;
    ports::trading::OrderSubmitStatus submit_status = ports::trading::OrderSubmitStatus::UNKNOWN;
    std::string status_msg;
    std::string insert_date;
    std::string insert_time;
    std::string cancel_time;
    bool is_last = false;
    bool is_query_response = false;
    bool gateway_notice = false;  // as an order's
    std::uint64_t query_generation = 0;
    std::uint64_t session_generation = 0;
};

struct TradeUpdateEvent {
    std::string provider_id;
    std::string provider_session_id;
    std::string account_id;
    std::string client_order_id;
    std::string instrument_id;
    std::string exchange_id;
    std::string order_sys_id;
    std::string trade_id;
    ports::trading::Direction direction = ports::trading::Direction::UNKNOWN;
    ports::trading::Offset offset = ports::trading::Offset::UNKNOWN;
    std::string trade_type;
    ports::trading::HedgeFlag hedge_flag = ports::trading::HedgeFlag::UNKNOWN;
    double price = 0.0;
    std::int32_t volume = 0;
    double commission = 0.0;
    bool commission_available = false;
    double close_profit = 0.0;
    bool close_profit_available = false;
    double close_profit_by_trade = 0.0;
    bool close_profit_by_trade_available = false;
    std::int32_t close_today_volume = 0;
    std::int32_t close_yesterday_volume = 0;
    bool close_split_available = false;
    // The commission split below is internal: it picks the close-today or close rate and is
    // never sent to the client.
    std::int32_t comm_close_today = 0;
    std::int32_t comm_close_yesterday = 0;
    bool comm_split_available = false;
    std::string inferred_offset = "UNKNOWN";  // "OPEN", "CLOSETODAY", "CLOSEYESTERDAY", "MIXED"
    std::string trade_time;
    std::string trade_date;
    bool is_last = false;
    bool is_query_response = false;
    // "realtime", "query_response", "close_split_correction" or "commission_backfill"
    std::string event_source;
    std::uint64_t query_generation = 0;
    std::uint64_t session_generation = 0;
    std::int32_t long_position = -1;  // -1: the position book holds no entry
    std::int32_t short_position = -1;
};

}  // namespace gateway::types
