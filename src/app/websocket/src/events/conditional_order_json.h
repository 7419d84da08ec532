#pragma once

// The client's view of conditional orders: one order as a JSON object (the 28 keys of the
// engine's state file), and the snapshot body {"items":[...],"recovery_recheck":false}. Used by
// the "conditional_order.update" and "conditional_order.snapshot" messages and by the answer to
// "conditional_order.query".

#include <nlohmann/json.hpp>
#include <vector>

#include "conditional_orders/ConditionalOrderEngine.h"
#include "conditional_orders/ConditionalOrderJson.h"

// recovery_recheck is always false here: each item carries its own.
nlohmann::json conditionalOrderSnapshotBody(const std::vector<ConditionalOrderEngine::Order>& orders);
