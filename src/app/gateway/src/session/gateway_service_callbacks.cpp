// The gateway's callbacks on a login's provider session. Each one carries the generation of
// the login that installed it and runs its target only under a session lease of that
// generation, so records of a released or ending session reach nothing.

#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "session/md_login_retry_state.h"
#include "ports/trading/market_data_api.h"
#include "ports/trading/trading_api.h"

namespace gt = gateway::types;
namespace pt = ports::trading;

// The record callbacks go on the callbacks object and the connection callback goes on the adapter
// itself, so both must exist. A null callbacks argument falls back to the current adapter,
// provided that adapter implements the callbacks interface.
void GatewayService::registerTraderCallbacks(std::uint64_t g,
                                             std::shared_ptr<pt::ITradingApiCallbacks> callbacks) {
    // This local shared pointer keeps the adapter alive through the whole registration, even if
    // another thread replaces the member meanwhile.
    const auto td = tradingApi();
    // The cast shares ownership with td, and yields null when there is no adapter or when it is
    // not also a callbacks object.
    if (!callbacks) callbacks = std::dynamic_pointer_cast<pt::ITradingApiCallbacks>(td);
    // A supplied callbacks object is not enough without an adapter, because the connection
    // callback further down is set on td. On this path an error event is pushed and nothing is
    // installed, so there is no partial registration.
    if (!callbacks || !td) {
        pushGatewayError(kErrorTradingAdapterUnavailable, "CTP trading adapter is unavailable",
                         "ProviderSession");
        return;
    }

    // One record in, the target called under a lease for g; the lease goes back on the way
    // out, also when the target throws.
    const auto guard = [this, g](auto target) {
        // The record parameter is generic, so one guard serves handlers with different record
        // types. The target is a member function pointer, and g is copied into the callback, which
        // keeps the generation of its own login even after a later login moves the current one on.
        return [this, g, target](const auto& record) {
            // The lease must stay a named local: it is held until the target returns, whereas a
            // temporary would be given back before the target ran. Without a lease the record is
            // dropped with no log or error event.
            const auto lease = acquireSessionOperationLease(g);
            if (!lease) return;
            (this->*target)(record);
        };
    };

    callbacks->setRawOrderCallback(guard(&GatewayService::handleOrderRtn));
    callbacks->setRawTradeCallback(guard(&GatewayService::handleTradeRtn));
    callbacks->setRawPositionCallback(guard(&GatewayService::handlePositionRsp));
    callbacks->setRawAccountCallback(guard(&GatewayService::handleAccountRsp));
    callbacks->setRawAccountDetailCallback(guard(&GatewayService::handleAccountDetail));
    callbacks->setRawExecOrderCallback(guard(&GatewayService::handleExecOrder));
    callbacks->setRawInstrumentStatusCallback(guard(&GatewayService::handleInstrumentStatus));
    callbacks->setRawPositionDetailCallback(guard(&GatewayService::handlePositionDetailRsp));
    callbacks->setRawPositionCombineCallback(guard(&GatewayService::handlePositionCombineRsp));
    callbacks->setRawInvestorCallback(guard(&GatewayService::handleInvestorInfo));
    // No lease is taken here. The three flags do not fit guard, which forwards a single record, so
    // g is passed on and onTraderConnectionReport receives the generation together with the flags.
    td->setConnectionCallback([this, g](bool connected, bool loggedIn, bool settlementConfirmed) {
        onTraderConnectionReport(g, connected, loggedIn, settlementConfirmed);
    });
    callbacks->setRawErrorCallback(guard(&GatewayService::handleError));
    callbacks->setRawExecOrderErrorCallback(guard(&GatewayService::handleError));
    callbacks->setRawSettlementInfoConfirmCallback(
        guard(&GatewayService::handleSettlementInfoConfirm));
    callbacks->setRawSettlementInfoCallback(guard(&GatewayService::handleSettlementInfo));
    callbacks->setRawPasswordUpdateCallback(guard(&GatewayService::handlePasswordUpdate));
    callbacks->setRawExchangeCallback(guard(&GatewayService::handleExchangeInfo));
    callbacks->setRawProductCallback(guard(&GatewayService::handleProductInfo));
    // Written out instead of using guard because the handler takes the request id and a fixed flag
    // besides the record. The lease rule is the same.
    callbacks->setRawInstrumentCallback([this, g](const pt::InstrumentInfo& info,
                                                  std::int32_t requestId) {
        const auto lease = acquireSessionOperationLease(g);
        if (!lease) return;
        handleInstrumentInfo(info, requestId, false);  // a row of the main trader session
    });
    callbacks->setRawBrokerTradingParamsCallback(
        guard(&GatewayService::handleBrokerTradingParams));
    callbacks->setRawContractBankCallback(guard(&GatewayService::handleContractBank));
    callbacks->setRawSignedBankAccountCallback(guard(&GatewayService::handleSignedBankAccount));
    callbacks->setRawBankBusinessCallback(guard(&GatewayService::handleBankBusiness));
    callbacks->setRawTransferSerialCallback(guard(&GatewayService::handleTransferSerial));
    callbacks->setRawCommissionRateCallback(guard(&GatewayService::handleCommissionRate));
    callbacks->setRawOptionCommissionRateCallback(
        guard(&GatewayService::handleOptionCommissionRate));
    callbacks->setRawMarginRateCallback(guard(&GatewayService::handleMarginRate));
    callbacks->setRawOptionTradeCostCallback(guard(&GatewayService::handleOptionTradeCost));
}

// Follows the same lease rule as the trader side, but all three callbacks go on the adapter
// itself. Without an adapter an error event is pushed and nothing is installed.
void GatewayService::registerMdCallbacks(std::uint64_t g) {
    const auto md = marketDataApi();
    if (!md) {
        pushGatewayError(kErrorMarketDataAdapterUnavailable, "Market-data adapter is unavailable",
                         "ProviderSession");
        return;
    }
    // The lease covers the whole handling of the tick, so a tick that arrives when no lease can be
    // had for g is dropped before it touches any state.
    md->setMarketDataCallback([this, g](const pt::MarketData& tick) {
        const auto lease = acquireSessionOperationLease(g);
        if (!lease) return;
        handleMarketDataFromPorts(tick);
    });
    // The third flag, in the place where the trader report has its settlement confirmation, is
    // ignored. Unlike the trader report, this one takes its lease here, so the resubscriptions and
    // the status event in onMdConnection all happen under it.
    md->setConnectionCallback([this, g](bool connected, bool loggedIn, bool) {
        const auto lease = acquireSessionOperationLease(g);
        if (!lease) return;
        onMdConnection(connected, loggedIn);
    });
    md->setErrorCallback([this, g](const pt::ProviderError& error) {
        const auto lease = acquireSessionOperationLease(g);
        if (!lease) return;
        onMdError(error);
    });
}

// Expects the caller to hold a session lease. A report with connected true and loggedIn false
// resubscribes nothing, still publishes a status with those two values, and suspends conditional
// orders. Only a report with both flags true goes through the subscriptions and then tries the
// conditional-order recovery.
void GatewayService::onMdConnection(bool connected, bool loggedIn) {
    if (loggedIn) {
        mdLoginRetry->forget();
        // A new market-data login knows none of the earlier subscriptions: the client's set,
        // then the gateway's own.
        resubscribeClientMarketData();
        flushPendingPositionMarketDataSubscriptions();
        retryMarginPrewarmForKnownSubscriptions();
    }
    auto status = std::make_shared<gt::ConnectionStatus>();
    // The general fill comes first so that it cannot overwrite the two market-data flags set from
    // this report.
    fillConnectionStatus(*status);
    // This report's own flags, not a second read of the adapter.
    status->md_connected = connected;
    status->md_logged_in = loggedIn;
    pushEvent(Event::Type::ConnectionStatus, std::move(status));
    // Both flags are required: a connection without a login brings no ticks to trigger on, so it
    // is treated like a disconnect.
    if (connected && loggedIn) {
        beginConditionalOrderRecoveryIfReady();
    } else {
        suspendConditionalOrderTriggering("行情连接断开，条件单暂停触发");
    }
}

// Publishes the error for every source, then reacts to two of them: a refused login and a refused
// subscription. An error from any other source has no effect here beyond its event.
void GatewayService::onMdError(const pt::ProviderError& error) {
    auto event = std::make_shared<gt::ErrorEvent>();
    populateEventSessionIdentity(event->provider_id, event->provider_session_id,
                                 event->account_id);
    event->req_id = error.request_id;
    event->error_id = error.code;
    event->message = error.message;
    event->context = error.source;
    // A refused subscription names its instrument: which ticks will not come.
    if (error.source == kMdSubscribeErrorSource) event->instrument_id = error.instrument_id;
    // The event is moved away here, so the reactions below read from error. Pushing first also
    // puts this error in the queue ahead of anything those reactions push from this thread.
    pushEvent(Event::Type::Error, std::move(event));
    if (error.source == kMdLoginErrorSource) noteMarketDataLoginRefused(error);
    if (error.source == kMdSubscribeErrorSource) {
        noteMarketDataSubscriptionRefused(error.instrument_id);
    }
}
