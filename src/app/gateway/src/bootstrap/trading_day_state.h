#pragma once

// The trading-day switch in flight: which of the three re-queries have delivered their last
// row. The conditional-order day to carry from and the blocked flag live with the conditional
// orders (conditional_order_state.h).
//
// The flags hand the switch over between the timer thread (start) and the broker callback
// thread of the last row (completion); queriesRunning is claimed with an exchange so exactly
// one completion runs. The known trading day itself is the service's TradingDayCache
// (site_session_state.h).

#include <atomic>

namespace gateway_detail {

struct TradingDaySwitchState {
    // The order, trade and position re-queries were sent and their answers are awaited.
    std::atomic<bool> queriesRunning{false};
    // FactQueryKind bits of the re-queries whose last row has arrived.
    std::atomic<int> queryMask{0};
};

}  // namespace gateway_detail
