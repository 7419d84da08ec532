#pragma once

// Value records of the trading port: requests handed to a trader or market-data session, the
// result of every request, and one update record per kind of broker report. Plain values:
// texts are UTF-8, a "code" is one raw broker character (0 when absent), enumerations default
// to their catch-all value.

#include <cstdint>
#include <optional>
#include <string>

#include "ports/trading/enums.h"

namespace ports::trading {

// ---------------------------------------------------------------------------------------------
// Requests

// Argument of every connect call and of IProviderSessionFactory::create.
struct ConnectionConfig {
    std::string provider;    // "ctp" when empty
    std::string session_id;  // provider + ":" + user id when empty
    std::string user_id;     // fills the site's empty user id and investor id
    std::string front;       // fills the site's empty trader and market-data fronts
};

struct LoginRequest {
    std::string user_id;
    std::string password;
};

struct OrderRequest {
    std::string order_id;  // client order id
    std::string instrument_id;
    Direction direction = Direction::UNKNOWN;
    Offset offset = Offset::UNKNOWN;
    HedgeFlag hedge_flag = HedgeFlag::UNKNOWN;
    PriceType price_type = PriceType::UNKNOWN;
    TimeInForce time_condition = TimeInForce::UNKNOWN;
    VolumeCondition volume_condition = VolumeCondition::UNKNOWN;
    double limit_price = 0.0;
    std::int32_t volume = 0;
    bool is_combination = false;  // second leg of offset and hedge codes repeats the first
};

// The gateway's answer to the submit hook: 0 sends the order; 1, 2 and 3 stop it; any other
// value is treated as 2.
struct OrderSubmitHookResult {
    std::int32_t status = 0;
    std::string reason;
};

// Can be sent when order_sys_id or order_ref is non-empty.
struct CancelOrderRequest {
    std::string order_id;  // client order id, not sent to the broker
    std::string instrument_id;
    std::string order_sys_id;
    std::string exchange_id;
    std::string order_ref;
    std::int32_t front_id = 0;
    std::int32_t session_id = 0;
};

struct ExecOrderRequest {
    std::string instrument_id;
    std::string exchange_id;
    std::int32_t volume = 0;
    Offset offset = Offset::UNKNOWN;
    HedgeFlag hedge_flag = HedgeFlag::UNKNOWN;
    ExecActionType action_type = ExecActionType::UNKNOWN;  // UNKNOWN is refused
    PositionDirection posi_direction = PositionDirection::UNKNOWN;
    ReservePositionFlag reserve_position_flag = ReservePositionFlag::UNKNOWN;
    ExecCloseFlag close_flag = ExecCloseFlag::UNKNOWN;
};

// Can be sent when exec_order_sys_id or exec_order_ref is non-empty.
struct CancelExecOrderRequest {
    std::string instrument_id;
    std::string exchange_id;
    std::string exec_order_ref;
    std::string exec_order_sys_id;
    char action_flag = 0;  // '0' is sent when 0
    std::int32_t front_id = 0;
    std::int32_t session_id = 0;
};

// A bank-to-futures or futures-to-bank transfer or a bank balance query. Carries secrets
// (fund and bank passwords, holder identity): never log it as a whole.
struct BankTransferSubmit {
    std::string bank_id;
    std::string bank_branch_id;    // only logged; the request always carries "0000"
    std::string broker_branch_id;  // empty or blank sends "0000"
    std::string bank_account;
    std::string currency_id;
    std::string customer_name;
    std::string long_customer_name;
    std::string identified_card_no;
    char bank_acc_type = 0;
    char cust_type = 0;     // '0' is sent when 0
    char id_card_type = 0;  // when 0: '1' if identified_card_no is set, else nothing
    double amount = 0.0;
    std::string fund_password;
    std::string bank_password;
};

// ---------------------------------------------------------------------------------------------
// Results

struct ProviderError {
    std::int32_t code = 0;         // broker error id, broker return code, or -1 for a refusal
    std::uint64_t request_id = 0;  // failed broker request (negative ids as 0); 0 in a result
    std::string message;           // broker message in UTF-8 or a code word
    std::string source;            // "ctp", "validation" or the failed request's label
    std::string instrument_id;     // a refused market-data subscription's instrument; else ""
};

// What every port request returns. The submit_* fields and order_ref are set by order
// submissions only; submit_evidence: 0 "NOT_ATTEMPTED", 1 "CALLING", 2 "RETURNED_ACCEPTED",
// 3 "RETURNED_NOT_ACCEPTED", 4 "UNKNOWN".
struct RequestResult {
    bool success = false;
    std::uint64_t request_id = 0;
    ProviderError error;
    std::int32_t submit_code = 0;
    std::int32_t submit_evidence = 0;
    std::string submit_reason;
    bool submit_attempted = false;
    std::string order_ref;
};

// ---------------------------------------------------------------------------------------------
// Updates (broker reports and query rows)

struct OrderUpdate {
    std::string order_id;  // client order id, or the order reference when not mapped
    std::string instrument_id;
    std::string exchange_id;
    std::string order_ref;
    std::string order_sys_id;
    Direction direction = Direction::UNKNOWN;
    Offset offset = Offset::UNKNOWN;
    HedgeFlag hedge_flag = HedgeFlag::UNKNOWN;
    double limit_price = 0.0;
    std::int32_t volume_total_original = 0;
    std::int32_t volume_traded = 0;
    std::int32_t volume_total = 0;  // remaining
    // "FILLED", "PART_FILLED", "SUBMITTED", "CANCELED", "NOT_TOUCHED", "TOUCHED", "UNKNOWN".
    std::string status;
    std::int32_t submit_status = 7;  // OrderSubmitStatus value, 7 for anything else
    std::string status_msg;
    std::string insert_time;
    std::string insert_date;
    std::string trading_day;
    std::int32_t front_id = 0;
    std::int32_t session_id = 0;
    bool is_terminal = false;  // keeps the queueing distinction that `status` loses
    bool is_last = false;
    bool from_query = false;
    std::uint64_t request_id = 0;
};

struct TradeUpdate {
    std::string order_id;
    std::string instrument_id;
    std::string exchange_id;
    std::string order_ref;
    std::string order_sys_id;
    std::string trade_id;
    Direction direction = Direction::UNKNOWN;
    Offset offset = Offset::UNKNOWN;
    HedgeFlag hedge_flag = HedgeFlag::UNKNOWN;
    // "SPLIT_COMBINATION", "COMMON", "OPTIONS_EXECUTION", "OTC", "EFP_DERIVED",
    // "COMBINATION_DERIVED", "BLOCK_TRADE", "UNKNOWN".
    std::string trade_type;
    double price = 0.0;
    std::int32_t volume = 0;
    std::string trading_day;
    std::string trade_time;
    std::string trade_date;
    bool is_last = false;
    bool from_query = false;
    std::uint64_t request_id = 0;
};

struct PositionUpdate {
    std::string instrument_id;
    std::string exchange_id;
    PositionDate position_date = PositionDate::UNKNOWN;
    std::int32_t position = 0;
    std::int32_t today_position = 0;
    std::int32_t yd_position = 0;
    PositionDirection posi_direction = PositionDirection::UNKNOWN;
    HedgeFlag hedge_flag = HedgeFlag::UNKNOWN;
    std::int32_t long_frozen = 0;
    std::int32_t short_frozen = 0;
    std::int32_t strike_frozen = 0;
    std::int32_t yd_strike_frozen = 0;
    std::int32_t abandon_frozen = 0;
    std::int32_t comb_long_frozen = 0;
    std::int32_t comb_short_frozen = 0;
    double use_margin = 0.0;
    double position_profit = 0.0;
    double position_cost = 0.0;
    double open_cost = 0.0;
    double pre_settlement_price = 0.0;
    std::int32_t open_volume = 0;
    bool is_last = false;
    std::uint64_t request_id = 0;
};

struct AccountUpdate {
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
    std::uint64_t request_id = 0;
};

// The remaining columns of the account row, delivered beside AccountUpdate. The error fields
// stay empty from the adapter; the gateway fills them to report a failed account query.
struct AccountDetailUpdate {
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
    std::uint64_t request_id = 0;
};

struct ExecOrderUpdate {
    std::string exec_order_ref;
    std::string exec_order_sys_id;
    std::string instrument_id;
    std::string exchange_id;
    std::int32_t front_id = 0;
    std::int32_t session_id = 0;
    std::int32_t volume = 0;
    Offset offset = Offset::UNKNOWN;
    HedgeFlag hedge_flag = HedgeFlag::UNKNOWN;
    ExecActionType action_type = ExecActionType::UNKNOWN;
    PositionDirection posi_direction = PositionDirection::UNKNOWN;
    ReservePositionFlag reserve_position_flag = ReservePositionFlag::UNKNOWN;
    ExecCloseFlag close_flag = ExecCloseFlag::UNKNOWN;
    ExecOrderResult exec_result = ExecOrderResult::UNKNOWN;
    std::int32_t submit_status = 7;  // OrderSubmitStatus value
    std::string status_msg;
    std::string insert_date;
    std::string insert_time;
    std::string cancel_time;
    bool is_last = false;
    bool from_query = false;
    std::uint64_t request_id = 0;
};

struct InstrumentStatusUpdate {
    std::string instrument_id;
    std::string exchange_id;
    std::string status;  // "CONTINUOUS" or "NON_CONTINUOUS"
    std::string enter_time;
};

struct PositionDetailUpdate {
    std::string instrument_id;
    std::string exchange_id;
    std::string trading_day;
    std::string open_date;
    std::string trade_id;
    Direction direction = Direction::UNKNOWN;
    HedgeFlag hedge_flag = HedgeFlag::UNKNOWN;
    std::int32_t volume = 0;
    std::int32_t close_volume = 0;
    double open_price = 0.0;
    double last_settlement_price = 0.0;
    bool is_last = false;
    std::uint64_t request_id = 0;
};

// One leg of a combination position.
struct PositionCombineLegUpdate {
    std::string comb_instrument_id;
    std::string exchange_id;
    std::string instrument_id;  // the leg's instrument
    std::string com_trade_id;   // combination trade id
    std::string trade_id;
    Direction direction = Direction::UNKNOWN;
    HedgeFlag hedge_flag = HedgeFlag::UNKNOWN;
    std::int32_t leg_id = 0;
    std::int32_t leg_multiple = 0;
    std::int32_t total_amt = 0;  // combined volume
    double margin = 0.0;
    bool is_last = false;
    std::uint64_t request_id = 0;
};

struct InvestorUpdate {
    std::string investor_id;
    std::string broker_id;
    std::string investor_name;
    std::string identified_card_no;
    std::string telephone;
    std::string address;
    std::string mobile;
    std::string open_date;
    bool is_last = false;
    std::uint64_t request_id = 0;
};

// The rejected order as it was sent.
struct OrderErrorDetails {
    std::string order_ref;
    std::string broker_id;
    std::string investor_id;
    std::string user_id;
    std::string instrument_id;
    std::string exchange_id;
    Direction direction = Direction::UNKNOWN;
    Offset offset = Offset::UNKNOWN;
    HedgeFlag hedge_flag = HedgeFlag::UNKNOWN;
    PriceType price_type = PriceType::UNKNOWN;
    TimeInForce time_condition = TimeInForce::UNKNOWN;
    VolumeCondition volume_condition = VolumeCondition::UNKNOWN;
    double limit_price = 0.0;
    std::int32_t volume = 0;
};

// The rejected cancel.
struct OrderActionErrorDetails {
    std::string order_ref;
    std::string order_sys_id;
    std::string instrument_id;
    std::string exchange_id;
    std::int32_t front_id = 0;
    std::int32_t session_id = 0;
};

struct ExecOrderErrorDetails {
    // 0 the rejected exercise order itself (no front and session), 1 the rejected exercise
    // cancel request, 2 the exercise cancel as the broker reported it.
    std::int32_t source_kind = 0;
    std::string exec_order_ref;
    std::string exec_order_sys_id;
    std::string instrument_id;
    std::string exchange_id;
    std::int32_t volume = 0;  // kind 0 only
    Offset offset = Offset::UNKNOWN;
    HedgeFlag hedge_flag = HedgeFlag::UNKNOWN;
    ExecActionType action_type = ExecActionType::UNKNOWN;
    PositionDirection posi_direction = PositionDirection::UNKNOWN;
    ReservePositionFlag reserve_position_flag = ReservePositionFlag::UNKNOWN;
    ExecCloseFlag close_flag = ExecCloseFlag::UNKNOWN;
    std::int32_t front_id = 0;    // kinds 1 and 2 only
    std::int32_t session_id = 0;  // kinds 1 and 2 only

    // Whether front_id and session_id were carried by the broker's record.
    bool hasFrontAndSession() const { return source_kind != 0; }
};

// A failed broker request or a rejected order, cancel or exercise order.
struct ErrorUpdate {
    std::int64_t request_id = 0;  // as the handler gives it; may be negative
    std::int32_t error_id = 0;
    std::string error_msg;  // UTF-8
    std::string context;    // label of the failed request, e.g. "OrderInsert"
    std::optional<OrderErrorDetails> order_detail;
    std::optional<ExecOrderErrorDetails> exec_order_detail;
    std::optional<OrderActionErrorDetails> order_action_detail;
};

struct SettlementConfirmUpdate {
    std::string confirm_date;
    std::string confirm_time;
    bool is_last = false;
    bool from_query = true;
    std::uint64_t request_id = 0;
};

// One chunk of the settlement statement.
struct SettlementInfoUpdate {
    std::string content;  // UTF-8
    bool is_last = false;
    std::int32_t request_id = 0;
};

struct PasswordUpdate {
    bool success = false;
    std::int32_t error_id = 0;  // empty on success
    std::string error_msg;
};

struct ExchangeUpdate {
    std::string exchange_id;
    std::string exchange_name;
    char exchange_property = 0;
    bool is_last = false;
    std::uint64_t request_id = 0;
};

struct ProductUpdate {
    std::string product_id;
    std::string product_name;
    std::string exchange_id;
    ProductClass product_class = ProductClass::OTHER;
    std::int32_t volume_multiple = 0;
    double price_tick = 0.0;
    char position_type = 0;
    bool is_last = false;
    std::uint64_t request_id = 0;
};

struct InstrumentInfo {
    std::string instrument_id;
    std::string instrument_name;
    std::string exchange_id;
    std::string product_id;
    ProductClass product_class = ProductClass::OTHER;
    char options_type = 0;
    std::int32_t volume_multiple = 0;
    double price_tick = 0.0;
    std::string expire_date;
    std::string underlying_instr_id;
    double strike_price = 0.0;
    bool is_trading = false;
    bool is_last = false;
    std::int32_t max_limit_order_volume = 0;
};

struct BrokerTradingParamsUpdate {
    std::string broker_id;
    std::string investor_id;
    char margin_price_type = 0;
    char option_royalty_price_type = 0;
    char algorithm = 0;
    char avail_include_close_profit = 0;
    std::string currency_id;
    bool is_last = false;
    std::uint64_t request_id = 0;
};

// One bank of the broker's transfer contract, or an error or empty row.
struct ContractBankUpdate {
    std::string bank_id;
    std::string bank_name;
    bool is_last = false;
    std::int32_t error_id = 0;
    std::string error_msg;
    std::uint64_t request_id = 0;
};

// One signed bank account, or an error or empty row.
struct SignedBankAccountUpdate {
    std::string bank_id;
    std::string bank_branch_id;
    std::string broker_branch_id;
    std::string bank_account;
    std::string currency_id;
    std::string identified_card_no;
    std::string customer_name;       // the broker's bytes, not converted
    std::string long_customer_name;  // the broker's bytes, not converted
    char bank_acc_type = 0;
    char cust_type = 0;
    char id_card_type = 0;
    char open_or_destroy = 0;
    bool is_last = false;
    std::int32_t error_id = 0;
    std::string error_msg;
    std::uint64_t request_id = 0;
};

// The response, completion notice or error of a transfer or balance query.
struct BankBusinessUpdate {
    BankBusinessKind kind = BankBusinessKind::UNKNOWN;
    std::uint64_t request_id = 0;
    std::int32_t error_id = 0;
    std::string error_msg;
    std::int32_t plate_serial = 0;  // bank platform serial number
    double trade_amount = 0.0;
    std::string bank_id;
    std::string bank_account;
    std::string currency_id;
    std::int32_t record_request_id = 0;  // the request id the broker's record carries
    double bank_use_amount = 0.0;        // balance notices only
    double bank_fetch_amount = 0.0;      // balance notices only
};

// One bank-futures transfer record, or an error or empty row.
struct TransferSerialUpdate {
    std::int32_t plate_serial = 0;
    std::int32_t future_serial = 0;
    std::string trade_date;
    std::string trade_time;
    std::string trade_code;
    double trade_amount = 0.0;
    std::string currency_id;
    std::string bank_id;
    std::string bank_account;
    char availability_flag = 0;
    std::int32_t error_id = 0;
    std::string error_msg;
    bool is_last = false;
    std::uint64_t request_id = 0;
};

// Futures or option commission rates of one instrument; carries no request id.
struct CommissionRateUpdate {
    std::string instrument_id;
    std::string exchange_id;
    double open_ratio_by_money = 0.0;
    double open_ratio_by_volume = 0.0;
    double close_ratio_by_money = 0.0;
    double close_ratio_by_volume = 0.0;
    double close_today_ratio_by_money = 0.0;
    double close_today_ratio_by_volume = 0.0;
    double strike_ratio_by_money = 0.0;   // options only
    double strike_ratio_by_volume = 0.0;  // options only
    bool is_last = false;
};

struct MarginRateUpdate {
    std::string instrument_id;
    HedgeFlag hedge_flag = HedgeFlag::UNKNOWN;
    double long_margin_ratio_by_money = 0.0;
    double long_margin_ratio_by_volume = 0.0;
    double short_margin_ratio_by_money = 0.0;
    double short_margin_ratio_by_volume = 0.0;
    bool is_last = false;
    std::int32_t request_id = 0;
};

struct OptionTradeCostUpdate {
    std::string instrument_id;
    std::string exchange_id;
    double royalty = 0.0;
    double fixed_margin = 0.0;
    double mini_margin = 0.0;
    double exch_fixed_margin = 0.0;
    double exch_mini_margin = 0.0;
    bool is_last = false;
    std::int32_t request_id = 0;
};

// One depth-market-data tick. Levels 2 to 5 and exchange_id are filled only on five-level
// ticks (depth_levels 5).
struct MarketData {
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

}  // namespace ports::trading
