#pragma once

#include <memory>

#include "config/gateway_config.h"
#include "ports/trading/provider_session.h"

namespace adapters::ctp {

// Builds the provider session of one site login: a trading adapter ("main-td") and a
// market-data adapter, each with its own handler, from one copy of the site's settings.
// Nothing is connected.
class CTPProviderSessionFactory : public ports::trading::IProviderSessionFactory {
  public:
    explicit CTPProviderSessionFactory(const CTPProviderConfig& config);
    ~CTPProviderSessionFactory() override;

    std::shared_ptr<ports::trading::ProviderSession> create(
        const ports::trading::ConnectionConfig& connection) override;

    // The site settings a session of this connection config is built with.
    CTPProviderConfig sessionConfig(const ports::trading::ConnectionConfig& connection) const;

  private:
    const CTPProviderConfig config;
};

}  // namespace adapters::ctp
