// Calls the reference-data and error returns make into parts of the service that have not
// landed yet: the query trader's instrument refresh and the margin-rate lookup. Each is a no-op
// until its owner fills it in place; each tells the test probe that it was called.

#include <string>
#include <vector>

#include "gateway/gateway_service.h"

// The margin-rate lookup in flight ends when its query fails.
void GatewayService::clearMarginRateQueryOnError() { noteQueryHook("clearMarginRateQuery", 0); }

