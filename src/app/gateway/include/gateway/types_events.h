#pragma once

// Position, account, market-data, error, settlement and bank-transfer event records. Every
// record but AccountDetailEvent and the five bank records begins with the event session
// identity; those carry the requester's req_id instead. Enum members default to the port's
// catch-all value; a broker flag character is 0 when absent.

#include <cstdint>
#include <optional>
#include <string>

#include "ports/trading/enums.h"

namespace gateway::types {

struct PositionSnapshot {
    std::string provider_id;
    std::string provider_session_id;
    std::string account_id;
    std::string exchange_id;
    std::string instrument_id;
    ports::trading::PositionDirection pos_direction = ports::trading::PositionDirection::UNKNOWN;
    ports::trading::HedgeFlag hedge_flag = ports::trading::HedgeFlag::UNKNOWN;
    std::int32_t position = 0;
    std::int32_t today_position = 0;
    std::int32_t yd_position = 0;
    std::int32_t long_frozen = 0;
    std::int32_t short_frozen = 0;
    double use_margin = 0.0;
    double position_profit = 0.0;
    double position_cost = 0.0;
    double open_cost = 0.0;
    std::int32_t open_volume = 0;
    std::uint64_t position_revision = 0;
    std::uint64_t login_generation = 0;
    bool is_last = false;
    bool is_query_response = true;  // read by the event bus; not sent to the client
    std::uint64_t query_generation = 0;
    std::uint64_t session_generation = 0;
    std::uint64_t close_order_refresh_revision = 0;
};

struct PositionCombineSnapshot {
    std::string provider_id;
    std::string provider_session_id;
    std::string account_id;
    std::string comb_instrument_id;  // empty in the end-only row
    std::string exchange_id;
    ports::trading::Direction direction = ports::trading::Direction::UNKNOWN;
    ports::trading::HedgeFlag hedge_flag = ports::trading::HedgeFlag::UNKNOWN;
    std::int32_t position = 0;
    double use_margin = 0.0;
    std::optional<double> open_price;      // absent differs from 0.0
    std::optional<double> position_price;  // absent differs from 0.0
    std::int32_t leg_volume_multiple = 0;
    bool is_last = false;
    std::uint64_t query_generation = 0;
    std::uint64_t combine_query_generation = 0;
    std::uint64_t session_generation = 0;
};

// End notice of one position-detail refresh.
struct PositionDetailStatusEvent {
    std::string provider_id;
    std::string provider_session_id;
    std::string account_id;
    bool is_last = false;
};

struct AccountSnapshot {
    std::string provider_id;
    std::string provider_session_id;
    std::string account_id;
    double pre_balance = 0.0;
    double balance = 0.0;
    double available = 0.0;
    double curr_margin = 0.0;
    double position_profit = 0.0;
    double close_profit = 0.0;
    double commission = 0.0;
    double frozen_cash = 0.0;
    double frozen_margin = 0.0;
    double frozen_commission = 0.0;
    double cash_in = 0.0;
    double withdraw_quota = 0.0;
    double reserve_balance = 0.0;
    double exchange_margin = 0.0;
    bool is_last = false;
};

// The account of one currency, answered to one client's account-detail query.
struct AccountDetailEvent {
    std::string req_id;
    std::string currency_id;
    double pre_balance = 0.0;
    double pre_credit = 0.0;
    double pre_mortgage = 0.0;
    double mortgage = 0.0;
    double withdraw = 0.0;
    double deposit = 0.0;
    double close_profit = 0.0;
    double position_profit = 0.0;
    double cash_in = 0.0;
    double commission = 0.0;
    double pre_fund_mortgage_in = 0.0;
    double pre_fund_mortgage_out = 0.0;
    double fund_mortgage_in = 0.0;
    double fund_mortgage_out = 0.0;
    double balance = 0.0;
    double curr_margin = 0.0;
    double frozen_margin = 0.0;
    double frozen_commission = 0.0;
    double delivery_margin = 0.0;
    double frozen_cash = 0.0;
    double credit = 0.0;
    double fund_mortgage_available = 0.0;
    double available = 0.0;
    double reserve = 0.0;
    double withdraw_quota = 0.0;
    double mortgageable_fund = 0.0;
    bool is_last = false;
    std::int32_t error_id = 0;
    std::string error_msg;
};

struct InvestorInfoEvent {
    std::string provider_id;
    std::string provider_session_id;
    std::string account_id;
    std::string investor_id;
    std::string broker_id;
    std::string investor_name;
    std::string identified_card_no;
    std::string telephone;
    std::string address;
    std::string mobile;
    std::string open_date;
    bool is_last = false;
};

// One depth-market-data tick. Levels 2 to 5 mean something only when depth_levels > 4.
struct MarketDataEvent {
    std::string provider_id;
    std::string provider_session_id;
    std::string account_id;
    std::string instrument_id;
    std::string trading_day;
    std::string update_time;
    std::int32_t update_millisec = 0;
    double last_price = 0.0;
    double open_price = 0.0;
    double pre_settlement_price = 0.0;
    double pre_close_price = 0.0;
    std::int64_t volume = 0;
    double turnover = 0.0;
    double open_interest = 0.0;
    double pre_open_interest = 0.0;
    double bid_price1 = 0.0;
    std::int32_t bid_volume1 = 0;
    double ask_price1 = 0.0;
    std::int32_t ask_volume1 = 0;
    std::int32_t depth_levels = 1;
    std::string exchange_id;
    double bid_price2 = 0.0;
    std::int32_t bid_volume2 = 0;
    double ask_price2 = 0.0;
    std::int32_t ask_volume2 = 0;
    double bid_price3 = 0.0;
    std::int32_t bid_volume3 = 0;
    double ask_price3 = 0.0;
    std::int32_t ask_volume3 = 0;
    double bid_price4 = 0.0;
    std::int32_t bid_volume4 = 0;
    double ask_price4 = 0.0;
    std::int32_t ask_volume4 = 0;
    double bid_price5 = 0.0;
    std::int32_t bid_volume5 = 0;
    double ask_price5 = 0.0;
    std::int32_t ask_volume5 = 0;
    double upper_limit = 0.0;
    double lower_limit = 0.0;
};

// A failed broker request, a rejected order or exercise order, or a gateway error (negative
// codes -1001..-1006).
struct ErrorEvent {
    struct OrderDetail {
        std::string client_order_id;
        std::string order_ref;
        std::string broker_id;
        std::string investor_id;
        std::string user_id;
        std::string instrument_id;
        std::string exchange_id;
        ports::trading::Direction direction = ports::trading::Direction::UNKNOWN;
        ports::trading::Offset offset = ports::trading::Offset::UNKNOWN;
        ports::trading::HedgeFlag hedge_flag = ports::trading::HedgeFlag::UNKNOWN;
        double price = 0.0;
        std::int32_t volume = 0;
        ports::trading::PriceType price_type = ports::trading::PriceType::UNKNOWN;
        ports::trading::TimeInForce time_in_force = ports::trading::TimeInForce::UNKNOWN;
        ports::trading::VolumeCondition volume_condition = ports::trading::VolumeCondition::UNKNOWN;
        char raw_direction = 0;
        char raw_offset = 0;
        char raw_hedge_flag = 0;
    };

    struct ExecOrderDetail {
        std::string client_exec_order_id;
        std::string exec_order_ref;
        std::string exec_order_sys_id;
        std::string instrument_id;
        std::string exchange_id;
        std::int32_t volume = 0;
        ports::trading::Offset offset = ports::trading::Offset::UNKNOWN;
        ports::trading::HedgeFlag hedge_flag = ports::trading::HedgeFlag::UNKNOWN;
        ports::trading::ExecActionType action_type = ports::trading::ExecActionType::UNKNOWN;
        ports::trading::PositionDirection posi_direction =
            ports::trading::PositionDirection::UNKNOWN;
        ports::trading::ReservePositionFlag reserve_position_flag =
            ports::trading::ReservePositionFlag::UNKNOWN;
        ports::trading::ExecCloseFlag close_flag = ports::trading::ExecCloseFlag::UNKNOWN;
        std::int32_t front_id = 0;
        std::int32_t session_id = 0;
    };

    struct OrderActionDetail {
        std::string client_order_id;
        std::string order_ref;
        std::string order_sys_id;
        std::string instrument_id;
        std::string exchange_id;
        std::int32_t front_id = 0;
        std::int32_t session_id = 0;
    };

    std::uint64_t req_id = 0;  // broker request id of the failed request; 0 when none
    std::string provider_id;
    std::string provider_session_id;
    std::string account_id;
    std::int32_t error_id = 0;
    std::string code;  // the wire code when not "CTP_ERROR_" and the error id; empty: that one
    std::string message;
    std::string context;
    std::string instrument_id;  // the instrument of a refused commission lookup; empty: none
    bool has_order_detail = false;
    OrderDetail order_detail;
    bool has_exec_order_detail = false;
    ExecOrderDetail exec_order_detail;
    bool has_order_action_detail = false;
    OrderActionDetail order_action_detail;
};

struct SettlementConfirmEvent {
    std::string provider_id;
    std::string provider_session_id;
    std::string account_id;
    std::string confirm_date;
    std::string confirm_time;
    bool is_confirmed = false;  // confirm_date is the current trading day
    bool is_last = false;
    bool is_query_response = true;
    std::uint64_t query_generation = 0;
};

struct SettlementInfoEvent {
    std::string provider_id;
    std::string provider_session_id;
    std::string account_id;
    std::string content;
    bool is_last = false;
};

// Carries no password.
struct PasswordUpdateEvent {
    std::string provider_id;
    std::string provider_session_id;
    std::string account_id;
    bool success = false;
    std::int32_t error_id = 0;
    std::string error_msg;
};

struct BrokerTradingParamsEvent {
    std::string provider_id;
    std::string provider_session_id;
    std::string account_id;
    std::string broker_id;
    std::string investor_id;
    char margin_price_type = 0;
    char option_royalty_price_type = 0;
    char algorithm = 0;
    char avail_include_close_profit = 0;
    std::string currency_id;
    bool is_last = false;
};

struct InstrumentCommissionRateEvent {
    std::string provider_id;
    std::string provider_session_id;
    std::string account_id;
    std::string instrument_id;
    std::string exchange_id;
    double open_ratio_by_money = 0.0;
    double open_ratio_by_volume = 0.0;
    double close_ratio_by_money = 0.0;
    double close_ratio_by_volume = 0.0;
    double close_today_ratio_by_money = 0.0;
    double close_today_ratio_by_volume = 0.0;
    double strike_ratio_by_money = 0.0;
    double strike_ratio_by_volume = 0.0;
    std::int32_t volume_multiple = 0;
    bool is_last = false;
};

// Bank-transfer records: they echo the requester's req_id and carry no identity and no
// fund or bank password.
struct ContractBankEvent {
    std::string req_id;
    std::string bank_id;
    std::string bank_name;
    bool is_last = false;
    std::int32_t error_id = 0;
    std::string error_msg;
};

struct SignedBankAccountEvent {
    std::string req_id;
    std::string bank_id;
    std::string bank_account;
    std::string currency_id;
    bool is_last = false;
    std::int32_t error_id = 0;
    std::string error_msg;
};

struct TransferSerialEvent {
    std::string req_id;
    std::int32_t plate_serial = 0;
    std::int32_t future_serial = 0;
    std::string trade_date;
    std::string trade_time;
    std::string trade_code;
    std::string direction;  // "deposit", "withdraw" or "other"
    double amount = 0.0;
    std::string currency_id;
    std::string bank_id;
    std::string bank_account;
    std::string availability;  // "valid", "repeal" or "invalid"
    std::int32_t error_id = 0;
    std::string error_msg;
    bool is_last = false;
};

struct BankTransferResultEvent {
    std::string req_id;
    std::string direction;  // "deposit" or "withdraw"
    std::string stage;      // "succeeded", "accepted", "failed" or "unknown"
    std::int32_t error_id = 0;
    std::string error_msg;
    std::int32_t plate_serial = 0;
    double amount = 0.0;
    std::string bank_id;
    std::string currency_id;
};

// An AUTO order changed without an order or trade report of one of its legs to show it (a leg
// the broker call refused, a cancel that sent nothing); the client layer reads the parent when
// it is delivered, so the newest state goes out.
struct AutoParentUpdateEvent {
    std::string parent_id;
};

struct BankBalanceEvent {
    std::string req_id;
    std::string stage;  // "succeeded", "accepted", "failed" or "unknown"
    std::string bank_id;
    std::string currency_id;
    double bank_use_amount = 0.0;
    double bank_fetch_amount = 0.0;
    std::int32_t error_id = 0;
    std::string error_msg;
};

}  // namespace gateway::types
