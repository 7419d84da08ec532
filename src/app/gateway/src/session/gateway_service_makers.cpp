// The broker makers: the only way the gateway comes to hold broker objects. main installs the
// CTP ones; the gateway itself names no broker class and holds no default.

#include <exception>

#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "ports/trading/provider_session.h"

// Holds two replaceable factory functions and runs them to build broker objects. A build copies
// its function under makerMutex and calls it after unlocking, so a slow factory does not block a
// setter, and a replacement affects only later builds. Exceptions become log lines and an empty
// result, and a built object is handed out only when its required parts are present.
void GatewayService::setProviderSessionMaker(ProviderSessionMaker maker) {
    std::lock_guard<std::mutex> lock(makerMutex);
    providerSessionMaker = std::move(maker);
}

void GatewayService::setQueryTraderMaker(TradingAdapterMaker maker) {
    std::lock_guard<std::mutex> lock(makerMutex);
    queryTraderMaker = std::move(maker);
}

// Returns null with error filled when no maker is installed, the maker throws, or either adapter
// is missing. Both adapters are required even for a login that will skip market data.
std::shared_ptr<ports::trading::ProviderSession> GatewayService::makeProviderSession(
    const CTPProviderConfig& ctp, const ports::trading::ConnectionConfig& connection,
    std::string* error) const {
    ProviderSessionMaker maker;
    {
        std::lock_guard<std::mutex> lock(makerMutex);
        maker = providerSessionMaker;
    }
    std::shared_ptr<ports::trading::ProviderSession> session;
    if (!maker) {
        LOG_ERROR("Trading service initialization failed: no provider session maker installed");
    } else {
        try {
            session = maker(ctp, connection);
        } catch (const std::exception& e) {
            LOG_ERROR(std::string("Trading service initialization failed: ") + e.what());
        } catch (...) {
            LOG_ERROR("Trading service initialization failed: unknown exception");
        }
    }
    if (!session || !session->trading || !session->market_data) {
        if (error) *error = kProviderSessionInitFailedText;
        return nullptr;
    }
    return session;
}

// Failure is a default-constructed adapter, so callers must test api before using it; the reason
// is only logged, and an incomplete adapter is dropped without a log line.
GatewayService::TradingAdapter GatewayService::makeQueryTrader(const CTPProviderConfig& ctp) const {
    TradingAdapterMaker maker;
    {
        std::lock_guard<std::mutex> lock(makerMutex);
        maker = queryTraderMaker;
    }
    if (!maker) {
        LOG_ERROR("Query TD creation failed: no trading adapter maker installed");
        return {};
    }
    TradingAdapter adapter;
    try {
        adapter = maker(ctp, "query-td");
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Query TD creation failed: ") + e.what());
        return {};
    } catch (...) {
        LOG_ERROR("Query TD creation failed: unknown exception");
        return {};
    }
    if (!adapter.api || !adapter.callbacks) return {};
    return adapter;
}
