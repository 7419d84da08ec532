#pragma once

// Every plain record of gateway::types.

#include "gateway/types_events.h"
#include "gateway/types_orders.h"
#include "gateway/types_reference.h"
#include "gateway/types_requests.h"
#include "gateway/types_status.h"
