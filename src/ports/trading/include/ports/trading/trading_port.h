#pragma once

// The whole trading port: enumerations, records, text parsers, interfaces.

#include "ports/trading/callbacks.h"
#include "ports/trading/enums.h"
#include "ports/trading/market_data_api.h"
#include "ports/trading/provider_session.h"
#include "ports/trading/records.h"
#include "ports/trading/text_parsers.h"
#include "ports/trading/trading_api.h"
