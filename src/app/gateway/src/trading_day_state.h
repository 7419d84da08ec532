#pragma once

// The trading-day switch in flight: which of the three re-queries have delivered their last
// row, and the conditional-order day waiting to be carried into the new day's file.
//
// The flags hand the switch over between the timer thread (start) and the broker callback
// thread of the last row (completion); queriesRunning is claimed with an exchange so exactly
// one completion runs. migrationMutex guards the two day texts and is held across the
// conditional-order calls of the start and of the completion. The known trading day itself is
// the service's TradingDayCache (site_session_state.h).

#include <atomic>
#include <mutex>
#include <string>

namespace gateway_detail {

struct TradingDaySwitchState {
    // The order, trade and position re-queries were sent and their answers are awaited.
    std::atomic<bool> queriesRunning{false};
    // FactQueryKind bits of the re-queries whose last row has arrived.
    std::atomic<int> queryMask{0};

    std::atomic<bool> migrationPending{false};
    std::mutex migrationMutex;
    std::string migrationSourceDay;     // the day conditional orders are carried from
    std::string conditionalTradingDay;  // the day whose conditional-order file is in use
};

}  // namespace gateway_detail
