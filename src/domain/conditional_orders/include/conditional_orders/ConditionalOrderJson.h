#pragma once

// One conditional order as JSON: the 28 keys of the snapshot file, in file order. The client
// sees each order as exactly this object, so the file and the messages cannot drift apart.

#include <nlohmann/json_fwd.hpp>

#include "conditional_orders/ConditionalOrderEngine.h"

nlohmann::json conditionalOrderToJson(const ConditionalOrderEngine::Order& order);
