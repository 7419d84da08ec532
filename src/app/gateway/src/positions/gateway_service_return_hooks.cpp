// Steps of the trade and position returns that belong to parts of the gateway still to come.
// Each is called where its work belongs and stays a no-op until its owner fills it in place.

#include "gateway/gateway_service.h"
#include "positions/trade_returns_state.h"

