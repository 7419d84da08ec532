#pragma once

// Request data on the demo fixture's instruments, shared by the binary tests and the soak.

#include <nlohmann/json.hpp>
#include <string>

namespace orvextest {

// The `exec_order.insert` data of an exercise of the demo's long call m2605-C-3000.
inline nlohmann::json demoExercise(const std::string& clientExecOrderId, int volume = 1) {
    return {{"client_exec_order_id", clientExecOrderId},
            {"instrument_id", "m2605-C-3000"},
            {"exchange_id", "DCE"},
            {"volume", volume},
            {"offset", "CLOSE"},
            {"hedge_flag", "SPECULATION"},
            {"action_type", "EXEC"},
            {"posi_direction", "LONG"},
            {"reserve_position_flag", "UNRESERVE"},
            {"close_flag", "AUTO_CLOSE"}};
}

}  // namespace orvextest
