// The fired stops whose real order may still work: found by the real order's client id, or by
// its exchange number, and only among the stops of the account whose order ended.

#include "orders/fired_stops.h"

#include <gtest/gtest.h>

namespace {

using gateway_detail::FiredStops;

FiredStops::Order fired(const std::string& id, const std::string& account,
                        const std::string& clientOrderId, const std::string& sysId) {
    FiredStops::Order o;
    o.conditional_order_id = id;
    o.site_id = "sim_main";
    o.account_id = account;
    o.exchange_id = "SHFE";
    o.status = "TRIGGERED";
    o.client_order_id = clientOrderId;
    o.order_sys_id = sysId;
    return o;
}

TEST(FiredStops, AStopIsFoundByItsRealOrdersIdThenByTheExchangeNumber) {
    FiredStops stops;
    stops.note(fired("s1", "demo01", "c-1", "      12"));
    stops.note(fired("s2", "demo01", "c-2", "      13"));
    const auto byId = stops.take("sim_main", "demo01", "c-1", "SHFE", "99");
    ASSERT_TRUE(byId.has_value());
    EXPECT_EQ(byId->conditional_order_id, "s1");
    const auto bySysId = stops.take("sim_main", "demo01", "unknown", "SHFE", "13");
    ASSERT_TRUE(bySysId.has_value());
    EXPECT_EQ(bySysId->conditional_order_id, "s2");
    EXPECT_EQ(stops.size(), 0u);
}

// Exchange numbers repeat across accounts and days: another account's stop with the same
// number is not this order's stop.
TEST(FiredStops, AnotherAccountsStopIsNeverTaken) {
    FiredStops stops;
    stops.note(fired("theirs", "demo02", "c-9", "12"));
    EXPECT_FALSE(stops.take("sim_main", "demo01", "c-1", "SHFE", "12").has_value());
    EXPECT_FALSE(stops.take("sim_main", "demo01", "c-9", "SHFE", "").has_value());
    EXPECT_FALSE(stops.take("other_site", "demo02", "c-9", "SHFE", "12").has_value());
    EXPECT_EQ(stops.size(), 1u);
    EXPECT_TRUE(stops.take("sim_main", "demo02", "", "SHFE", "12").has_value());
}

TEST(FiredStops, AStopWhoseRealOrderEndedIsForgotten) {
    FiredStops stops;
    auto o = fired("s1", "demo01", "c-1", "12");
    stops.note(o);
    o.status = "FILLED";
    stops.note(o);
    EXPECT_EQ(stops.size(), 0u);
}

}  // namespace
