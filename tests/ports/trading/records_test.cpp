/*
 * Pins what other code relies on in the trading port: enum numbers, enum width, record defaults
 * and the shape of the interfaces. Numbers, widths and interface traits are checked with
 * static_assert, so a mismatch stops the compilation; the terminal-status rule and the defaults
 * run as gtest cases. The defaults go into one list whose rows hold a label, the member's value
 * and the expected value, both passed through shown(), and expectDefaults takes the whole list.
 */
#include "ports/trading/records.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

#include "ports/trading/enums.h"
#include "ports/trading/trading_port.h"
#include "record_defaults.h"

namespace pt = ports::trading;

// Books, keys and client messages store these numbers: a change must fail the build.
static_assert(pt::enumValue(pt::Direction::UNKNOWN) == 2, "Direction");
// A check of the last enumerator alone would miss two earlier ones trading places, so CLOSE_TODAY
// is pinned as well.
static_assert(pt::enumValue(pt::Offset::CLOSE_TODAY) == 2, "Offset");
static_assert(pt::enumValue(pt::Offset::UNKNOWN) == 4, "Offset");
static_assert(pt::enumValue(pt::HedgeFlag::UNKNOWN) == 3, "HedgeFlag");
static_assert(pt::enumValue(pt::OrderStatus::TOUCHED) == 7, "OrderStatus");
// TerminalOrderStatuses loops up to this 8, so a new status means changing this number and the
// loop bound together.
static_assert(pt::enumValue(pt::OrderStatus::UNKNOWN) == 8, "OrderStatus");
static_assert(pt::enumValue(pt::PositionDirection::NET) == 2, "PositionDirection");
static_assert(pt::enumValue(pt::ProductClass::COMBINATION) == 3, "ProductClass");
static_assert(pt::enumValue(pt::ExecOrderResult::UNKNOWN) == 11, "ExecOrderResult");
static_assert(pt::enumValue(pt::BankBusinessKind::UNKNOWN) == 9, "BankBusinessKind");
static_assert(pt::enumValue(pt::OrderSubmitStatus::UNKNOWN) == 7, "OrderSubmitStatus");
static_assert(pt::enumValue(pt::ExecCloseFlag::AUTO_CLOSE) == 1, "ExecCloseFlag");
// The value checks would still pass with a narrower underlying type, so the width is checked
// separately.
static_assert(sizeof(pt::Direction) == 4 && sizeof(pt::ExecCloseFlag) == 4, "32-bit enums");
// std::vector copies elements when it grows if their move constructor may throw and they can be
// copied. One member with a throwing move is enough to lose this property.
static_assert(std::is_nothrow_move_constructible<pt::ErrorUpdate>::value, "cheap moves");

// Walks the numbers 0 to 8, so each status up to UNKNOWN is checked, the non-terminal ones
// included. UNKNOWN (8) must not count as terminal.
TEST(PortEnums, TerminalOrderStatuses) {
    for (int v = 0; v <= 8; ++v) {
        const bool expected = v == 0 || v == 2 || v == 4 || v == 5;
        EXPECT_EQ(pt::isTerminalOrderStatus(static_cast<pt::OrderStatus>(v)), expected) << v;
    }
}

TEST(PortRecords, DefaultsAreCatchAllValues) {
    using testutil::shown;
    // A const object without an initializer does not compile if the record leaves a plain member,
    // such as an int, unset and has no constructor of its own.
    const pt::OrderUpdate order;
    const pt::ExecOrderUpdate exec;
    const pt::ErrorUpdate error;
    // Built separately because error.exec_order_detail is empty by default, so its members cannot
    // be read through error.
    const pt::ExecOrderErrorDetails exec_detail;
    // Not every default is zero or UNKNOWN: from_query starts true and depth_levels starts at 1.
    // Rows with a bare number, such as submit_status with 7, also pin the stored value.
    testutil::expectDefaults({
        {"OrderUpdate.direction", shown(order.direction), shown(pt::Direction::UNKNOWN)},
        {"OrderUpdate.offset", shown(order.offset), shown(pt::Offset::UNKNOWN)},
        {"OrderUpdate.hedge_flag", shown(order.hedge_flag), shown(pt::HedgeFlag::UNKNOWN)},
        {"OrderUpdate.submit_status", shown(order.submit_status), shown(7)},
        {"OrderUpdate.is_terminal", shown(order.is_terminal), shown(false)},
        {"OrderUpdate.request_id", shown(order.request_id), shown(std::uint64_t{0})},
        {"ExecOrderUpdate.action_type", shown(pt::enumValue(exec.action_type)), shown(2)},
        {"ExecOrderUpdate.posi_direction", shown(exec.posi_direction),
         shown(pt::PositionDirection::UNKNOWN)},
        {"ExecOrderUpdate.reserve_position_flag", shown(pt::enumValue(exec.reserve_position_flag)),
         shown(2)},
        {"ExecOrderUpdate.close_flag", shown(pt::enumValue(exec.close_flag)), shown(2)},
        {"ExecOrderUpdate.exec_result", shown(exec.exec_result),
         shown(pt::ExecOrderResult::UNKNOWN)},
        {"ExecOrderUpdate.submit_status", shown(exec.submit_status), shown(7)},
        {"SettlementConfirmUpdate.from_query", shown(pt::SettlementConfirmUpdate{}.from_query),
         shown(true)},
        {"MarketData.depth_levels", shown(pt::MarketData{}.depth_levels), shown(1)},
        {"InstrumentInfo.product_class", shown(pt::InstrumentInfo{}.product_class),
         shown(pt::ProductClass::OTHER)},
        {"ProductUpdate.product_class", shown(pt::ProductUpdate{}.product_class),
         shown(pt::ProductClass::OTHER)},
        {"BankBusinessUpdate.kind", shown(pt::BankBusinessUpdate{}.kind),
         shown(pt::BankBusinessKind::UNKNOWN)},
        {"PositionUpdate.position_date", shown(pt::PositionUpdate{}.position_date),
         shown(pt::PositionDate::UNKNOWN)},
        {"MarginRateUpdate.hedge_flag", shown(pt::MarginRateUpdate{}.hedge_flag),
         shown(pt::HedgeFlag::UNKNOWN)},
        {"OrderRequest.price_type", shown(pt::OrderRequest{}.price_type),
         shown(pt::PriceType::UNKNOWN)},
        {"CancelExecOrderRequest.action_flag", shown(pt::CancelExecOrderRequest{}.action_flag),
         shown('\0')},
        {"ErrorUpdate.order_detail", shown(error.order_detail.has_value()), shown(false)},
        {"ErrorUpdate.exec_order_detail", shown(error.exec_order_detail.has_value()), shown(false)},
        {"ErrorUpdate.order_action_detail", shown(error.order_action_detail.has_value()),
         shown(false)},
        {"ExecOrderErrorDetails.action_type", shown(pt::enumValue(exec_detail.action_type)),
         shown(2)},
        {"ExecOrderErrorDetails.hasFrontAndSession", shown(exec_detail.hasFrontAndSession()),
         shown(false)},
    });
}

// The interfaces are held through shared ownership and deleted through the base.
static_assert(std::is_abstract<pt::ITradingApi>::value &&
                  std::has_virtual_destructor<pt::ITradingApi>::value,
              "trader session interface");
// Deleting an implementation through a base pointer without a virtual destructor is undefined
// behaviour.
static_assert(std::is_abstract<pt::ITradingApiCallbacks>::value &&
                  std::has_virtual_destructor<pt::ITradingApiCallbacks>::value,
              "raw callback interface");
static_assert(std::is_abstract<pt::IMarketDataApi>::value &&
                  std::has_virtual_destructor<pt::IMarketDataApi>::value,
              "market-data interface");
// is_abstract turns false once no pure virtual method is left, for example when the last one gets
// a default body.
static_assert(std::is_abstract<pt::IProviderSessionFactory>::value &&
                  std::has_virtual_destructor<pt::IProviderSessionFactory>::value,
              "factory interface");
