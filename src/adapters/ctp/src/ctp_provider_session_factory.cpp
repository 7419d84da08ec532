/*
 * Builds a provider session for CTP by merging the site's configuration with the connection
 * request and handing the result to a trading and a market data adapter. Configured values take
 * precedence and the request fills the gaps. The factory keeps only its configuration, so each
 * create call yields new, independent adapters.
 */
#include "adapters/ctp/ctp_provider_session_factory.h"

#include "adapters/ctp/ctp_market_data_api_adapter.h"
#include "adapters/ctp/ctp_trading_api_adapter.h"

namespace adapters::ctp {

CTPProviderSessionFactory::CTPProviderSessionFactory(const CTPProviderConfig& cfg) : config(cfg) {}

CTPProviderSessionFactory::~CTPProviderSessionFactory() = default;

CTPProviderConfig CTPProviderSessionFactory::sessionConfig(
    const ports::trading::ConnectionConfig& connection) const {
    CTPProviderConfig w = config;
    // One address serves both fronts, but only where none is configured.
    if (!connection.front.empty()) {
        if (w.td_front.empty()) w.td_front = connection.front;
        if (w.md_front.empty()) w.md_front = connection.front;
    }
    // The site's own user id wins; a filled-in one is also the investor.
    if (!connection.user_id.empty() && w.user_id.empty()) {
        w.user_id = connection.user_id;
        w.investor_id = connection.user_id;
    }
    return w;
}

std::shared_ptr<ports::trading::ProviderSession> CTPProviderSessionFactory::create(
    const ports::trading::ConnectionConfig& connection) {
    const CTPProviderConfig w = sessionConfig(connection);
    auto session = std::make_shared<ports::trading::ProviderSession>();
    session->provider = connection.provider.empty() ? std::string("ctp") : connection.provider;
    // Without a given id, provider and user form one: user 1001 gives "ctp:1001".
    session->session_id = !connection.session_id.empty() ? connection.session_id
                                                         : session->provider + ":" + w.user_id;
    session->account_id = !connection.user_id.empty() ? connection.user_id : w.user_id;
    auto trading = std::make_shared<CTPTradingApiAdapter>(w);
    session->trading = trading;
    // The same object takes requests and callbacks, so both pointers share its ownership.
    session->callbacks = trading;
    session->market_data = std::make_shared<CTPMarketDataApiAdapter>(w);
    return session;
}

}  // namespace adapters::ctp
