#pragma once

// What the exercise-order road keeps beside the identity maps: the content each client exec
// order id was sent with, so that the same id sent again is recognised as a repeat (nothing
// sent) or refused when its content differs, and the broker's refusal of it, which a repeat
// answers again. An entry counts only while the id is in the exec-order maps; like them it
// lasts the trading day of one site and account across logouts, and a new send of the id
// overwrites it.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace gateway_detail {

struct ExecOrderRecord {
    std::string payload;
    bool refused = false;  // the broker refused the insert
    std::int32_t error_id = 0;
    std::string error_message;
};

struct ExecOrderState {
    std::mutex payloadMutex;  // innermost; nothing is called while it is held
    std::map<std::string, ExecOrderRecord> byClientId;
};

}  // namespace gateway_detail
