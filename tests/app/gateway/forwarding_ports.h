/*
 * Two pass-through wrappers, one for the trading port and one for market data, each holding a
 * shared pointer to another implementation of the same interface. A call goes to the method of the
 * same name and overload on that object, and its result comes back unchanged; the wrappers keep no
 * state of their own. Callbacks are moved into the wrapped object, so rows, ticks and connection
 * reports later run from there straight to the caller without passing through the wrapper. A
 * subclass that wants to see them has to wrap the callback before handing it on.
 */
#pragma once

// Port objects that hand every call to a real adapter; a test overrides the one call whose
// answer the real broker cannot give (a refusal without a code) or records what passes.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ports/trading/market_data_api.h"
#include "ports/trading/trading_api.h"

namespace gwtest {

using namespace ports::trading;

// Overriding one method changes only that call: after a subclass refuses login, for instance,
// isLoggedIn still reports the wrapped object's state. A virtual method added to the interface
// with a default body needs a forwarder here as well, because otherwise that body would run
// instead of the adapter's.
class ForwardingTradingApi : public ITradingApi {
  public:
    // Takes a share in the adapter, so it lives at least as long as this wrapper. The pointer must
    // not be null, since the forwarders dereference it without a check.
    explicit ForwardingTradingApi(std::shared_ptr<ITradingApi> real) : inner(std::move(real)) {}

    RequestResult connect(const ConnectionConfig& config) override {
        return inner->connect(config);
    }
    void disconnect() override { inner->disconnect(); }
    RequestResult login(const LoginRequest& request) override { return inner->login(request); }
    RequestResult logout() override { return inner->logout(); }
    void onSessionEnd() override { inner->onSessionEnd(); }
    // The state getters ask the wrapped object on each call and cache nothing, so a change made on
    // another thread or by a callback shows at the next call.
    bool isConnected() override { return inner->isConnected(); }
    bool isLoggedIn() override { return inner->isLoggedIn(); }
    bool isReady() override { return inner->isReady(); }
    bool isSettlementConfirmed() override { return inner->isSettlementConfirmed(); }
    std::string tradingDay() override { return inner->tradingDay(); }
    std::int32_t frontId() override { return inner->frontId(); }
    std::int32_t sessionId() override { return inner->sessionId(); }
    // The two submitOrder overloads forward separately, so a test that intercepts orders must
    // override the one its caller uses, or both. Overriding just one in a subclass also hides the
    // other for calls made through the subclass type; calls through ITradingApi still reach both.
    RequestResult submitOrder(const OrderRequest& request, OrderUpdateCallback on_update) override {
        return inner->submitOrder(request, std::move(on_update));
    }
    // Goes to the overload with the hook, not the shorter one, which would silently drop
    // submit_hook.
    RequestResult submitOrder(const OrderRequest& request, OrderUpdateCallback on_update,
                              OrderSubmitHook submit_hook) override {
        return inner->submitOrder(request, std::move(on_update), std::move(submit_hook));
    }
    RequestResult submitExecOrder(const ExecOrderRequest& request,
                                  ExecOrderRefCallback on_exec_order_ref) override {
        return inner->submitExecOrder(request, std::move(on_exec_order_ref));
    }
    RequestResult cancelOrder(const CancelOrderRequest& request) override {
        return inner->cancelOrder(request);
    }
    RequestResult cancelExecOrder(const CancelExecOrderRequest& request) override {
        return inner->cancelExecOrder(request);
    }
    // Two callbacks travel with the query: one for the rows, one for the request id. An override
    // that answers by itself without calling inner must invoke them itself if its caller relies on
    // them.
    RequestResult queryOrders(OrderUpdateCallback on_row,
                              RequestIdCallback on_request_id) override {
        return inner->queryOrders(std::move(on_row), std::move(on_request_id));
    }
    RequestResult queryTrades(TradeUpdateCallback on_row,
                              RequestIdCallback on_request_id) override {
        return inner->queryTrades(std::move(on_row), std::move(on_request_id));
    }
    RequestResult queryPositions(PositionUpdateCallback on_row,
                                 RequestIdCallback on_request_id) override {
        return inner->queryPositions(std::move(on_row), std::move(on_request_id));
    }
    RequestResult queryAccount(AccountUpdateCallback on_row,
                               RequestIdCallback on_request_id) override {
        return inner->queryAccount(std::move(on_row), std::move(on_request_id));
    }
    // No callback is passed here, so the returned RequestResult is all that this call itself hands
    // back.
    RequestResult queryCommissionRate(const std::string& instrument_id) override {
        return inner->queryCommissionRate(instrument_id);
    }
    RequestResult queryOptionCommissionRate(const std::string& instrument_id) override {
        return inner->queryOptionCommissionRate(instrument_id);
    }
    // Default arguments follow the static type of the object: the nullptr here serves calls made
    // through this class, while calls through ITradingApi use whatever that declares. The callback
    // is always passed on explicitly, so a default on the inner side never comes into play.
    RequestResult queryMarginRate(const std::string& instrument_id, HedgeFlag hedge_flag,
                                  RequestIdCallback on_request_id = nullptr) override {
        return inner->queryMarginRate(instrument_id, hedge_flag, std::move(on_request_id));
    }
    // Both prices are doubles passed by reference, and the compiler would accept them swapped: an
    // option price of 48.5 and an underlying price of 3000 must arrive in that order.
    RequestResult queryOptionTradeCost(const std::string& instrument_id, HedgeFlag hedge_flag,
                                       const double& input_price, const double& underlying_price,
                                       RequestIdCallback on_request_id = nullptr) override {
        return inner->queryOptionTradeCost(instrument_id, hedge_flag, input_price,
                                           underlying_price, std::move(on_request_id));
    }
    RequestResult queryPositionCombines(RequestIdCallback on_request_id) override {
        return inner->queryPositionCombines(std::move(on_request_id));
    }
    RequestResult queryPositionDetails(RequestIdCallback on_request_id) override {
        return inner->queryPositionDetails(std::move(on_request_id));
    }
    // Three strings in a row, so only their position tells instrument, exchange and system id
    // apart; keep the order when changing the signature.
    RequestResult queryExecOrders(const std::string& instrument_id, const std::string& exchange_id,
                                  const std::string& exec_order_sys_id,
                                  RequestIdCallback on_request_id) override {
        return inner->queryExecOrders(instrument_id, exchange_id, exec_order_sys_id,
                                      std::move(on_request_id));
    }
    RequestResult queryInstruments(InstrumentInfoCallback on_row,
                                   RequestIdCallback on_request_id) override {
        return inner->queryInstruments(std::move(on_row), std::move(on_request_id));
    }
    RequestResult queryInstrument(const std::string& instrument_id, InstrumentInfoCallback on_row,
                                  RequestIdCallback on_request_id = nullptr) override {
        return inner->queryInstrument(instrument_id, std::move(on_row), std::move(on_request_id));
    }
    RequestResult querySettlementInfoConfirm(RequestIdCallback on_request_id) override {
        return inner->querySettlementInfoConfirm(std::move(on_request_id));
    }
    RequestResult querySettlementInfo(const std::string& trading_day,
                                      RequestIdCallback on_request_id) override {
        return inner->querySettlementInfo(trading_day, std::move(on_request_id));
    }
    RequestResult confirmSettlement(RequestIdCallback on_request_id = nullptr) override {
        return inner->confirmSettlement(std::move(on_request_id));
    }
    // The old password comes before the new one; both are plain strings, so an exchange of the two
    // would still compile.
    RequestResult changePassword(const std::string& user_id, const std::string& old_password,
                                 const std::string& new_password) override {
        return inner->changePassword(user_id, old_password, new_password);
    }
    RequestResult queryInvestorInfo(RequestIdCallback on_request_id) override {
        return inner->queryInvestorInfo(std::move(on_request_id));
    }
    RequestResult queryExchange(const std::string& exchange_id,
                                RequestIdCallback on_request_id) override {
        return inner->queryExchange(exchange_id, std::move(on_request_id));
    }
    RequestResult queryProduct(const std::string& product_id, const std::string& exchange_id,
                               RequestIdCallback on_request_id) override {
        return inner->queryProduct(product_id, exchange_id, std::move(on_request_id));
    }
    RequestResult queryBrokerTradingParams(RequestIdCallback on_request_id) override {
        return inner->queryBrokerTradingParams(std::move(on_request_id));
    }
    RequestResult queryContractBanks(RequestIdCallback on_request_id) override {
        return inner->queryContractBanks(std::move(on_request_id));
    }
    RequestResult querySignedBankAccounts(RequestIdCallback on_request_id) override {
        return inner->querySignedBankAccounts(std::move(on_request_id));
    }
    // Both transfer directions and the balance query share one request type, so the method name
    // alone carries the direction. Forwarding to the wrong sibling would compile and move money
    // the other way.
    RequestResult submitBankToFuture(const BankTransferSubmit& request,
                                     RequestIdCallback on_request_id) override {
        return inner->submitBankToFuture(request, std::move(on_request_id));
    }
    RequestResult submitFutureToBank(const BankTransferSubmit& request,
                                     RequestIdCallback on_request_id) override {
        return inner->submitFutureToBank(request, std::move(on_request_id));
    }
    RequestResult queryBankBalance(const BankTransferSubmit& request,
                                   RequestIdCallback on_request_id) override {
        return inner->queryBankBalance(request, std::move(on_request_id));
    }
    RequestResult queryTransferSerials(const std::string& currency_id,
                                       RequestIdCallback on_request_id) override {
        return inner->queryTransferSerials(currency_id, std::move(on_request_id));
    }
    // The setters register directly on the wrapped object, and an empty callback is passed on like
    // any other. To record or alter events, override the setter and install a lambda that does the
    // work and then calls the original callback.
    void setOrderCallback(OrderUpdateCallback callback) override {
        inner->setOrderCallback(std::move(callback));
    }
    void setTradeCallback(TradeUpdateCallback callback) override {
        inner->setTradeCallback(std::move(callback));
    }
    void setPositionCallback(PositionUpdateCallback callback) override {
        inner->setPositionCallback(std::move(callback));
    }
    void setAccountCallback(AccountUpdateCallback callback) override {
        inner->setAccountCallback(std::move(callback));
    }
    void setInstrumentCallback(InstrumentInfoCallback callback) override {
        inner->setInstrumentCallback(std::move(callback));
    }
    void setConnectionCallback(ConnectionCallback callback) override {
        inner->setConnectionCallback(std::move(callback));
    }
    void setErrorCallback(ProviderErrorCallback callback) override {
        inner->setErrorCallback(std::move(callback));
    }

  protected:
    // Protected so that a subclass override can do its own part and still delegate to the real
    // adapter.
    std::shared_ptr<ITradingApi> inner;
};

// The market data counterpart, built on the same rules: a non-null wrapped object, and no cached
// state.
class ForwardingMarketDataApi : public IMarketDataApi {
  public:
    explicit ForwardingMarketDataApi(std::shared_ptr<IMarketDataApi> real)
        : inner(std::move(real)) {}

    // No call order is enforced here. SimQuerySession, for one, calls login before connect on
    // market data but connect before login on the trader, and either sequence passes through as
    // made.
    RequestResult connect(const ConnectionConfig& config) override {
        return inner->connect(config);
    }
    void disconnect() override { inner->disconnect(); }
    RequestResult login(const LoginRequest& request) override { return inner->login(request); }
    RequestResult retryLogin() override { return inner->retryLogin(); }
    void onSessionEnd() override { inner->onSessionEnd(); }
    bool isConnected() override { return inner->isConnected(); }
    bool isLoggedIn() override { return inner->isLoggedIn(); }
    bool isReady() override { return inner->isReady(); }
    // The password goes straight to the wrapped object and no copy stays here; the bool is that
    // object's answer.
    bool setPassword(const std::string& password) override { return inner->setPassword(password); }
    // The id list is forwarded as given, so an empty list or duplicate ids are left for the
    // wrapped object to handle.
    RequestResult subscribe(const std::vector<std::string>& instrument_ids,
                            MarketDataCallback on_tick) override {
        return inner->subscribe(instrument_ids, std::move(on_tick));
    }
    RequestResult unsubscribe(const std::vector<std::string>& instrument_ids) override {
        return inner->unsubscribe(instrument_ids);
    }
    // A tick callback can be handed over here or through subscribe, so a subclass that records
    // ticks should wrap it in both places.
    void setMarketDataCallback(MarketDataCallback callback) override {
        inner->setMarketDataCallback(std::move(callback));
    }
    void setConnectionCallback(ConnectionCallback callback) override {
        inner->setConnectionCallback(std::move(callback));
    }
    void setErrorCallback(ProviderErrorCallback callback) override {
        inner->setErrorCallback(std::move(callback));
    }

  protected:
    std::shared_ptr<IMarketDataApi> inner;
};

}  // namespace gwtest
