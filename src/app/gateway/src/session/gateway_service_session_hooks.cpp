// Steps of the login, the trader connection handling and the release that belong to later
// parts of the gateway. Each is called at the point where its work belongs and stays a no-op
// until its owner fills it in place.

#include "gateway/gateway_service.h"
#include "gateway/types_orders.h"

// ---- Session bootstrap ----



// ---- Close-split reconciliation ----
void GatewayService::clearPendingCloseWork() {}


