// Gateway events to client messages: handler installation, connection status and bootstrap
// snapshots, and the few calls the server makes into the gateway service.

#include <nlohmann/json.hpp>

#include "events/event_messages.h"
#include "gateway/gateway_service.h"
#include "gateway/types_events.h"
#include "gateway/types_orders.h"
#include "gateway/types_status.h"
#include "infra/logger.h"
#include "server/server_impl.h"

using gateway::types::BootstrapSnapshot;
using gateway::types::ConnectionStatus;

namespace {

// A flat copy of the status in which each key is written every time, empty texts and zeros
// included, so a client can replace its whole view with each message. A field added to the status
// reaches clients only once it is added here.
nlohmann::json connectionStatusData(const ConnectionStatus& s) {
    nlohmann::json d = nlohmann::json::object();
    ws_events::putIdentity(d, s.provider_id, s.provider_session_id, s.account_id);
    d["site_id"] = s.site_id;
    d["site_name"] = s.site_name;
    d["session_generation"] = s.session_generation;
    d["site_connected"] = s.site_connected;
    d["trader_connected"] = s.trader_connected;
    d["trader_logged_in"] = s.trader_logged_in;
    d["trader_settlement_confirmed"] = s.trader_settlement_confirmed;
    d["trader_ready"] = s.trader_ready;
    d["md_connected"] = s.md_connected;
    d["md_logged_in"] = s.md_logged_in;
    d["md_login_error"] = s.md_login_error;
    d["md_login_retry_seconds"] = s.md_login_retry_seconds;
    d["trading_day"] = s.trading_day;
    d["persistence_readiness"] = s.persistence_readiness;
    d["persistence_error"] = s.persistence_error;
    d["session_lifecycle"] = s.session_lifecycle;
    d["startup_reconciliation"] = s.startup_reconciliation;
    d["startup_reconciliation_revision"] = s.startup_reconciliation_revision;
    d["startup_reconciliation_session_generation"] = s.startup_reconciliation_session_generation;
    d["startup_reconciliation_reason"] = s.startup_reconciliation_reason;
    d["startup_reconciliation_error"] = s.startup_reconciliation_error;
    d["bootstrap_status"] = s.bootstrap_status;
    d["bootstrap_revision"] = s.bootstrap_revision;
    d["bootstrap_phase"] = s.bootstrap_phase;
    d["bootstrap_step"] = s.bootstrap_step;
    d["bootstrap_error"] = s.bootstrap_error;
    d["query_trader_prepared"] = s.query_trader_prepared;
    d["instrument_loaded_in_bootstrap"] = s.instrument_loaded_in_bootstrap;
    d["instrument_refresh_status"] = s.instrument_refresh_status;
    d["instrument_refresh_error"] = s.instrument_refresh_error;
    return d;
}

// Holds the bootstrap and instrument-refresh fields only. The connection status inside the
// snapshot is left out because onBootstrapSnapshot sends it first as a message of its own.
nlohmann::json bootstrapData(const BootstrapSnapshot& s) {
    nlohmann::json d = nlohmann::json::object();
    d["session_generation"] = s.session_generation;
    d["bootstrap_revision"] = s.bootstrap_revision;
    d["bootstrap_status"] = s.bootstrap_status;
    d["bootstrap_phase"] = s.bootstrap_phase;
    d["bootstrap_step"] = s.bootstrap_step;
    d["bootstrap_error"] = s.bootstrap_error;
    d["query_trader_prepared"] = s.query_trader_prepared;
    d["instrument_loaded_in_bootstrap"] = s.instrument_loaded_in_bootstrap;
    d["instrument_refresh_status"] = s.instrument_refresh_status;
    d["instrument_refresh_error"] = s.instrument_refresh_error;
    return d;
}

// Runs one event handler on the gateway's dispatch thread; nothing it throws may end that
// thread (a broker text that is not UTF-8 makes the writer throw, for instance).
template <typename Fn>
void guarded(const char* what, Fn&& fn) {
    // Calls fn at once, on the caller's thread, which is why the lambdas passed in may capture the
    // event by reference. A failure costs the rest of that one event; state changed before the
    // throw stays changed.
    try {
        fn();
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Dropped ") + what + " event: " + e.what());
    } catch (...) {
        // Also stops thrown objects that do not derive from std::exception, which carry no text to
        // log.
        LOG_ERROR(std::string("Dropped ") + what + " event: unknown exception");
    }
}

// The handlers keep a bare pointer to the server and do not own it. They must be taken out by
// clearGatewayHandlers before the server goes away, or a late event would call into a destroyed
// object.
void installOrderTradeHandlers(GatewayService& gateway, WebSocketServer* self) {
    namespace gt = gateway::types;
    gateway.setOrderUpdateHandler([self](const gt::OrderUpdateEvent& e) {
        guarded("order.update", [&] { self->onOrderUpdate(e); });
    });
    gateway.setExecOrderUpdateHandler([self](const gt::ExecOrderUpdateEvent& e) {
        guarded("exec_order.update", [&] { self->onExecOrderUpdate(e); });
    });
    gateway.setTradeUpdateHandler([self](const gt::TradeUpdateEvent& e) {
        guarded("trade.update", [&] { self->onTradeUpdate(e); });
    });
    gateway.setAutoParentUpdateHandler([self](const gt::AutoParentUpdateEvent& e) {
        // Only the parent's id is passed on, not the event, unlike the order, exercise-order and
        // trade handlers above.
        guarded("auto_order.update", [&] { self->publishAutoParent(e.parent_id); });
    });
}

// Same pattern as above: the text given to guarded is just a label for the log and does not choose
// the message type, so a wrong label misleads a reader of the log but changes nothing for clients.
void installPositionAccountHandlers(GatewayService& gateway, WebSocketServer* self) {
    namespace gt = gateway::types;
    gateway.setPositionHandler([self](const gt::PositionSnapshot& e) {
        guarded("position.update", [&] { self->onPositionUpdate(e); });
    });
    gateway.setPositionCombineHandler([self](const gt::PositionCombineSnapshot& e) {
        guarded("position.combine", [&] { self->onPositionCombine(e); });
    });
    gateway.setPositionDetailHandler([self](const gt::PositionDetailStatusEvent& e) {
        guarded("position_detail.update", [&] { self->onPositionDetailUpdate(e); });
    });
    gateway.setAccountHandler([self](const gt::AccountSnapshot& e) {
        // There is no onXxx method for this one: the message is built and sent right here. Both
        // steps run inside guarded, so when the building throws nothing is sent.
        guarded("account.update",
                [&] { self->broadcastMessage(WebSocketServer::accountUpdateMessage(e)); });
    });
    gateway.setAccountDetailHandler([self](const gt::AccountDetailEvent& e) {
        guarded("account.detail", [&] { self->onAccountDetail(e); });
    });
    gateway.setInvestorInfoHandler([self](const gt::InvestorInfoEvent& e) {
        guarded("investor.info", [&] { self->onInvestorInfo(e); });
    });
}

// Settlement, password, reference lists, broker parameters and commission rates.
void installSettlementAndListHandlers(GatewayService& gateway, WebSocketServer* self) {
    namespace gt = gateway::types;
    // Each setter gets its own closure, so a failure in one kind of event leaves the others
    // working.
    gateway.setSettlementConfirmHandler([self](const gt::SettlementConfirmEvent& e) {
        guarded("settlement.confirm", [&] { self->onSettlementConfirm(e); });
    });
    gateway.setSettlementInfoHandler([self](const gt::SettlementInfoEvent& e) {
        guarded("settlement.info", [&] { self->onSettlementInfo(e); });
    });
    gateway.setPasswordUpdateHandler([self](const gt::PasswordUpdateEvent& e) {
        // The label follows the client's message name and not the handler's, so a search of the
        // log for the password event has to use this text.
        guarded("user.change_password.ack", [&] { self->onPasswordUpdate(e); });
    });
    gateway.setExchangeInfoHandler([self](const gt::ExchangeInfoEvent& e) {
        guarded("exchange.list", [&] { self->onExchangeInfo(e); });
    });
    gateway.setProductInfoHandler([self](const gt::ProductInfoEvent& e) {
        guarded("product.list", [&] { self->onProductInfo(e); });
    });
    // These rows arrive as single events through the dispatch thread. The whole catalog takes
    // another way, through the publish handler set in setupGatewayHandlers.
    gateway.setInstrumentInfoHandler([self](const gt::InstrumentInfoEvent& e) {
        guarded("instrument.list", [&] { self->onInstrumentInfo(e); });
    });
    gateway.setBrokerTradingParamsHandler([self](const gt::BrokerTradingParamsEvent& e) {
        guarded("broker_trading_params.info", [&] { self->onBrokerTradingParams(e); });
    });
    gateway.setCommissionRateInfoHandler([self](const gt::InstrumentCommissionRateEvent& e) {
        guarded("instrument_commission_rate.info", [&] { self->onCommissionRateInfo(e); });
    });
}

// The five bank events.
void installBankTransferHandlers(GatewayService& gateway, WebSocketServer* self) {
    namespace gt = gateway::types;
    // The labels equal the message types used by the matching methods, so a logged drop names the
    // message the client did not get.
    gateway.setContractBankHandler([self](const gt::ContractBankEvent& e) {
        guarded("bank_transfer.contract_bank", [&] { self->onContractBank(e); });
    });
    gateway.setSignedBankAccountHandler([self](const gt::SignedBankAccountEvent& e) {
        guarded("bank_transfer.signed_account", [&] { self->onSignedBankAccount(e); });
    });
    gateway.setTransferSerialHandler([self](const gt::TransferSerialEvent& e) {
        guarded("bank_transfer.serial", [&] { self->onTransferSerial(e); });
    });
    gateway.setBankTransferResultHandler([self](const gt::BankTransferResultEvent& e) {
        guarded("bank_transfer.result", [&] { self->onBankTransferResult(e); });
    });
    gateway.setBankBalanceHandler([self](const gt::BankBalanceEvent& e) {
        guarded("bank_transfer.bank_balance", [&] { self->onBankBalance(e); });
    });
}

void installMarketDataHandler(GatewayService& gateway, WebSocketServer* self) {
    // Guarded per tick: one that fails is logged and lost by itself, and the next tick is handled
    // as usual.
    gateway.setMarketDataHandler([self](const gateway::types::MarketDataEvent& e) {
        guarded("md.tick", [&] { self->onMarketData(e); });
    });
}

}  // namespace

// Connects the gateway's events to this server. Without a gateway it returns with
// handlersInstalled still false, and clearGatewayHandlers then has nothing to undo. A handler
// added here or in the install functions needs its counterpart there.
void WebSocketServer::setupGatewayHandlers() {
    if (!gateway) return;
    // Set before the first handler goes in, so if a later step throws, clearGatewayHandlers still
    // removes those already installed.
    impl->handlersInstalled = true;
    WebSocketServer* self = this;
    // Status and bootstrap handlers go in first, before the handlers for the data that follows a
    // login.
    gateway->setConnectionStatusHandler([self](const ConnectionStatus& status) {
        guarded("connection.status", [&] { self->onConnectionStatus(status); });
    });
    gateway->setBootstrapSnapshotHandler([self](const BootstrapSnapshot& snapshot) {
        guarded("bootstrap", [&] { self->onBootstrapSnapshot(snapshot); });
    });
    installOrderTradeHandlers(*gateway, self);
    installPositionAccountHandlers(*gateway, self);
    installSettlementAndListHandlers(*gateway, self);
    installBankTransferHandlers(*gateway, self);
    gateway->setErrorHandler([self](const gateway::types::ErrorEvent& error) {
        guarded("error", [&] { self->onError(error); });
    });
    installMarketDataHandler(*gateway, self);
    // The catalog is published directly, not through the event queue.
    gateway->setPublishInstrumentCatalogHandler(
        [self](std::vector<gateway::types::InstrumentInfoEvent> catalog) {
            // Not wrapped in guarded: the result goes back to the gateway, and so does an
            // exception. The catalog comes in by value and is moved on, which spares a copy of the
            // whole list.
            return self->publishInstrumentCatalog(std::move(catalog));
        });
    impl->installConditionalOrderHandlers();
}

// Brings the server's login state in line with the gateway's, then tells the clients. The state
// changes come first, so they take effect even when the message cannot be built.
void WebSocketServer::onConnectionStatus(const ConnectionStatus& status) {
    traderLoggedIn.store(status.trader_logged_in, std::memory_order_release);
    // Rows of a list cut off by the lost session must not open the next session's list.
    if (!status.trader_logged_in) impl->referenceLists.reset();
    // The session is gone: replacements in progress give up (reported once the locks are
    // released), and the orders they tracked are forgotten.
    std::vector<OrderReplaceTask> lostReplacements;
    // Both must be down. A trader that is logged out while the site is still connected keeps the
    // login identity and the running replacements.
    if (!status.trader_logged_in && !status.site_connected) {
        std::lock_guard<std::mutex> identityLock(loginIdentityMutex);
        loginIdentity.clear();
        // Taken under the same lock that clears the identity, so code holding that lock sees
        // either both or neither. The tasks move into the local list, which outlives the lock.
        lostReplacements = impl->orderReplace->takeTasksForSessionLoss();
    }
    // Runs on each status; unless the session was lost just above, the list is empty.
    impl->orderReplace->reportSessionLoss(lostReplacements);
    // The login attempt is over either way: it succeeded, or its connection is gone. Logged out
    // with the site connected is the state of an attempt still under way, so there the flag stays
    // as it is.
    if (status.trader_logged_in || !status.site_connected) {
        loginInFlight.store(false, std::memory_order_release);
    }

    std::string text;
    try {
        text = ws_events::eventMessage("connection.status", connectionStatusData(status));
    } catch (const std::exception& e) {
        // Does not return, unlike the bootstrap case below: the idle check at the end must still
        // run. The empty text then skips both the storing and the sending.
        LOG_ERROR(std::string("Dropped connection.status event: ") + e.what());
    }
    if (!text.empty()) {
        {
            // The inner block frees the lock before the broadcast. After a failed build the stored
            // message remains the previous one.
            std::lock_guard<std::mutex> lock(lastConnectionStatusMutex);
            lastConnectionStatusMessage = text;
        }
        broadcastMessage(text);
    }

    // A session that is logged in with nobody connected is set up for the idle logout; this also
    // covers a login that completes after the last client has left.
    if (status.trader_logged_in && connectionCount() == 0) scheduleIdleLogout();
}

// A snapshot leads to up to two messages, connection.status and then the bootstrap one, so clients
// know the connection state before they read the progress.
void WebSocketServer::onBootstrapSnapshot(const BootstrapSnapshot& snapshot) {
    // Called directly and not through guarded, so an exception that escapes it also ends the
    // handling of this snapshot.
    onConnectionStatus(snapshot.connection_status);
    // A bootstrap begins (its first step): its lists start empty.
    if (snapshot.reason == "progress" && snapshot.bootstrap_status == "RUNNING" &&
        snapshot.bootstrap_step == "query.orders") {
        // Narrowed to the first step on purpose: a reset at each progress report would throw away
        // rows gathered by the earlier steps of the same bootstrap.
        impl->referenceLists.reset();
    }
    // The default also covers reasons other than the three named here, so an unfamiliar reason
    // goes out as progress and is not dropped.
    const char* type = "bootstrap.progress";
    if (snapshot.reason == "failed") {
        type = "bootstrap.failed";
    } else if (snapshot.reason == "complete") {
        type = "bootstrap.complete";
    }
    std::string text;
    try {
        text = ws_events::eventMessage(type, bootstrapData(snapshot));
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Dropped ") + type + " event: " + e.what());
        return;
    }
    broadcastMessage(text);
}

// Undoes setupGatewayHandlers, so that the gateway no longer holds closures pointing at this
// server. handlersInstalled stays set, so a second call simply sets the same handlers to null
// again.
void WebSocketServer::Impl::clearGatewayHandlers() {
    if (!self.gateway || !handlersInstalled) return;
    self.gateway->setConnectionStatusHandler(nullptr);
    self.gateway->setBootstrapSnapshotHandler(nullptr);
    // Removed before the wait below, so that no new publish call can start through it while the
    // running ones finish. The other way round, a call could slip in between the wait and the
    // removal.
    self.gateway->setPublishInstrumentCatalogHandler(nullptr);
    // The catalog does not come through the event queue, so a publish call may be running on
    // another thread at this moment; it uses the server and has to finish first.
    waitForCatalogPublishCalls();
    self.gateway->setOrderUpdateHandler(nullptr);
    self.gateway->setExecOrderUpdateHandler(nullptr);
    self.gateway->setTradeUpdateHandler(nullptr);
    self.gateway->setAutoParentUpdateHandler(nullptr);
    self.gateway->setPositionHandler(nullptr);
    self.gateway->setPositionCombineHandler(nullptr);
    self.gateway->setPositionDetailHandler(nullptr);
    self.gateway->setAccountHandler(nullptr);
    self.gateway->setAccountDetailHandler(nullptr);
    self.gateway->setInvestorInfoHandler(nullptr);
    self.gateway->setSettlementConfirmHandler(nullptr);
    self.gateway->setSettlementInfoHandler(nullptr);
    self.gateway->setPasswordUpdateHandler(nullptr);
    self.gateway->setExchangeInfoHandler(nullptr);
    self.gateway->setProductInfoHandler(nullptr);
    self.gateway->setInstrumentInfoHandler(nullptr);
    self.gateway->setBrokerTradingParamsHandler(nullptr);
    self.gateway->setCommissionRateInfoHandler(nullptr);
    self.gateway->setContractBankHandler(nullptr);
    self.gateway->setSignedBankAccountHandler(nullptr);
    self.gateway->setTransferSerialHandler(nullptr);
    self.gateway->setBankTransferResultHandler(nullptr);
    self.gateway->setBankBalanceHandler(nullptr);
    // Errors and market data are among the last to go, so an error raised while the handlers above
    // are being removed can still reach clients.
    self.gateway->setErrorHandler(nullptr);
    self.gateway->setMarketDataHandler(nullptr);
    // The conditional-order handlers were installed last, apart from the gateway's own, and need
    // their own removal; the null setters above do not touch them.
    clearConditionalOrderHandlers();
}

void WebSocketServer::Impl::requestConnectionStatusSnapshot() {
    // Returns nothing to the caller: the gateway is asked to emit its status, and without a
    // gateway the request is silently dropped.
    if (self.gateway) self.gateway->emitConnectionStatusSnapshot();
}

int WebSocketServer::Impl::logoutGateway(std::string* error) {
    // Without a gateway there is no session to end, so this counts as 0 and leaves the error text
    // untouched; a caller must not read that text on the strength of the call alone.
    if (!self.gateway) return 0;
    // The gateway's return value is handed back unchanged. The login flags are not cleared here;
    // onConnectionStatus does that when a status reports the session gone.
    return self.gateway->logoutAfterIdleTimeout(error);
}
