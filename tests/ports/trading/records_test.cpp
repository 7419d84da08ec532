#include "ports/trading/records.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

#include "ports/trading/enums.h"
#include "ports/trading/trading_port.h"

namespace pt = ports::trading;

TEST(PortEnums, NumericValuesAreTheSharedNumbering) {
    // Books, keys and client messages store these numbers.
    EXPECT_EQ(pt::enumValue(pt::Direction::UNKNOWN), 2);
    EXPECT_EQ(pt::enumValue(pt::Offset::CLOSE_TODAY), 2);
    EXPECT_EQ(pt::enumValue(pt::Offset::UNKNOWN), 4);
    EXPECT_EQ(pt::enumValue(pt::HedgeFlag::UNKNOWN), 3);
    EXPECT_EQ(pt::enumValue(pt::OrderStatus::TOUCHED), 7);
    EXPECT_EQ(pt::enumValue(pt::OrderStatus::UNKNOWN), 8);
    EXPECT_EQ(pt::enumValue(pt::PositionDirection::NET), 2);
    EXPECT_EQ(pt::enumValue(pt::ProductClass::COMBINATION), 3);
    EXPECT_EQ(pt::enumValue(pt::ExecOrderResult::UNKNOWN), 11);
    EXPECT_EQ(pt::enumValue(pt::BankBusinessKind::UNKNOWN), 9);
    EXPECT_EQ(pt::enumValue(pt::OrderSubmitStatus::UNKNOWN), 7);
    EXPECT_EQ(pt::enumValue(pt::ExecCloseFlag::AUTO_CLOSE), 1);
    static_assert(sizeof(pt::Direction) == 4 && sizeof(pt::ExecCloseFlag) == 4, "32-bit enums");
}

TEST(PortEnums, TerminalOrderStatuses) {
    for (int v = 0; v <= 8; ++v) {
        const bool expected = v == 0 || v == 2 || v == 4 || v == 5;
        EXPECT_EQ(pt::isTerminalOrderStatus(static_cast<pt::OrderStatus>(v)), expected) << v;
    }
}

TEST(PortRecords, DefaultsAreCatchAllValues) {
    const pt::OrderUpdate order;
    EXPECT_EQ(order.direction, pt::Direction::UNKNOWN);
    EXPECT_EQ(order.offset, pt::Offset::UNKNOWN);
    EXPECT_EQ(order.hedge_flag, pt::HedgeFlag::UNKNOWN);
    EXPECT_EQ(order.submit_status, 7);
    EXPECT_FALSE(order.is_terminal);
    EXPECT_EQ(order.request_id, 0u);

    const pt::ExecOrderUpdate exec;
    EXPECT_EQ(pt::enumValue(exec.action_type), 2);
    EXPECT_EQ(exec.posi_direction, pt::PositionDirection::UNKNOWN);
    EXPECT_EQ(pt::enumValue(exec.reserve_position_flag), 2);
    EXPECT_EQ(pt::enumValue(exec.close_flag), 2);
    EXPECT_EQ(exec.exec_result, pt::ExecOrderResult::UNKNOWN);
    EXPECT_EQ(exec.submit_status, 7);

    EXPECT_TRUE(pt::SettlementConfirmUpdate{}.from_query);
    EXPECT_EQ(pt::MarketData{}.depth_levels, 1);
    EXPECT_EQ(pt::InstrumentInfo{}.product_class, pt::ProductClass::OTHER);
    EXPECT_EQ(pt::ProductUpdate{}.product_class, pt::ProductClass::OTHER);
    EXPECT_EQ(pt::BankBusinessUpdate{}.kind, pt::BankBusinessKind::UNKNOWN);
    EXPECT_EQ(pt::PositionUpdate{}.position_date, pt::PositionDate::UNKNOWN);
    EXPECT_EQ(pt::MarginRateUpdate{}.hedge_flag, pt::HedgeFlag::UNKNOWN);
    EXPECT_EQ(pt::OrderRequest{}.price_type, pt::PriceType::UNKNOWN);
    EXPECT_EQ(pt::CancelExecOrderRequest{}.action_flag, 0);

    const pt::ErrorUpdate error;
    EXPECT_FALSE(error.order_detail.has_value());
    EXPECT_FALSE(error.exec_order_detail.has_value());
    EXPECT_FALSE(error.order_action_detail.has_value());
    const pt::ExecOrderErrorDetails exec_detail;
    EXPECT_EQ(pt::enumValue(exec_detail.action_type), 2);
    EXPECT_FALSE(exec_detail.hasFrontAndSession());
}

TEST(PortRecords, ReplacingAnEngagedDetailMovesEveryMember) {
    pt::ErrorUpdate error;
    pt::OrderErrorDetails first;
    first.order_ref = "1";
    first.instrument_id = "rb2501";
    error.order_detail = first;

    pt::OrderErrorDetails second;
    second.order_ref = "2";
    second.instrument_id = "cu2502";
    second.direction = pt::Direction::SELL;
    second.time_condition = pt::TimeInForce::GTC;
    second.limit_price = 71000.5;
    second.volume = 3;
    error.order_detail = std::move(second);

    ASSERT_TRUE(error.order_detail.has_value());
    EXPECT_EQ(error.order_detail->order_ref, "2");
    EXPECT_EQ(error.order_detail->instrument_id, "cu2502");
    EXPECT_EQ(error.order_detail->direction, pt::Direction::SELL);
    EXPECT_EQ(error.order_detail->time_condition, pt::TimeInForce::GTC);
    EXPECT_DOUBLE_EQ(error.order_detail->limit_price, 71000.5);
    EXPECT_EQ(error.order_detail->volume, 3);

    const pt::ErrorUpdate copy = error;
    EXPECT_EQ(copy.order_detail->instrument_id, "cu2502");
    static_assert(std::is_nothrow_move_constructible<pt::ErrorUpdate>::value, "cheap moves");
}

// The interfaces are held through shared ownership and deleted through the base.
static_assert(std::is_abstract<pt::ITradingApi>::value &&
                  std::has_virtual_destructor<pt::ITradingApi>::value,
              "trader session interface");
static_assert(std::is_abstract<pt::ITradingApiCallbacks>::value &&
                  std::has_virtual_destructor<pt::ITradingApiCallbacks>::value,
              "raw callback interface");
static_assert(std::is_abstract<pt::IMarketDataApi>::value &&
                  std::has_virtual_destructor<pt::IMarketDataApi>::value,
              "market-data interface");
static_assert(std::is_abstract<pt::IProviderSessionFactory>::value &&
                  std::has_virtual_destructor<pt::IProviderSessionFactory>::value,
              "factory interface");
