// The trader handler's log lines print numbers as a default-formatted stream does; they are
// written without a stream, and must read the same.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include "ctp_trader_handler_internal.h"

namespace {

template <typename T>
std::string streamed(T value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

TEST(TraderHandlerNumbers, DoublesAsTheStreamPrintsThem) {
    const double cases[] = {0.0,
                            -0.0,
                            1.0,
                            3300.0,
                            3512.5,
                            0.1 + 0.2,
                            1.0 / 3,
                            123456.0,
                            1234567.0,  // seven digits: exponent form
                            999999.5,   // rounds up into the exponent form
                            0.0001,
                            0.00001,  // below 1e-4: exponent form
                            1e300,
                            -2.5e-300,
                            5e-324,
                            std::numeric_limits<double>::max(),  // an unset price
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(),
                            -std::numeric_limits<double>::quiet_NaN()};
    for (const double v : cases) EXPECT_EQ(trader_handler_detail::num(v), streamed(v)) << v;
    EXPECT_EQ(trader_handler_detail::num(2.5f), streamed(2.5f));
}

TEST(TraderHandlerNumbers, IntegersAsTheStreamPrintsThem) {
    EXPECT_EQ(trader_handler_detail::num(0), streamed(0));
    EXPECT_EQ(trader_handler_detail::num(-7), streamed(-7));
    EXPECT_EQ(trader_handler_detail::num(std::numeric_limits<int>::min()),
              streamed(std::numeric_limits<int>::min()));
    EXPECT_EQ(trader_handler_detail::num(std::numeric_limits<std::int64_t>::max()),
              streamed(std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(trader_handler_detail::num(std::numeric_limits<std::uint64_t>::max()),
              streamed(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(trader_handler_detail::num(static_cast<short>(-12)),
              streamed(static_cast<short>(-12)));
    // Characters and flags keep the stream's own form.
    EXPECT_EQ(trader_handler_detail::num('3'), "3");
    EXPECT_EQ(trader_handler_detail::num(true), "1");
}

}  // namespace
