#pragma once

// What the exercise-order road keeps beside the identity maps: the content each client exec
// order id was sent with, so that the same id sent again within the session is recognised as
// a repeat (nothing sent) or refused when its content differs. An entry counts only while the
// id is in the session's exec-order maps, which the session release empties; a new send of
// the id overwrites it.

#include <map>
#include <mutex>
#include <string>

namespace gateway_detail {

struct ExecOrderState {
    std::mutex payloadMutex;  // innermost; nothing is called while it is held
    std::map<std::string, std::string> payloadByClientId;
};

}  // namespace gateway_detail
