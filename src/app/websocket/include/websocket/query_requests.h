#pragma once

// The "query." and "settlement." requests, "account.detail.query", the three bank queries and
// "bootstrap.settlement.decline": one handler, two passes.
//
// On the io thread (fromWorker false) the broker-bound types only go into the query worker's
// queue; the worker later runs the same handler on the gateway control thread (fromWorker
// true), where the gateway's pacing may sleep, and broadcasts the reply. The settlement
// history goes to its own bounded job queue; confirm, decline and the close-freeze metrics
// are answered at once. Every gateway refusal becomes a failed acknowledgement; nothing is
// retried. Anything thrown propagates to the caller, which answers "PROCESSING_ERROR".

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

class GatewayService;

class QueryRequests {
  public:
    // What the rows call. One method per gateway operation, so a table test can stand in
    // for the gateway; gatewayBackend() forwards to the real one.
    class Backend {
      public:
        virtual ~Backend() = default;
        virtual int queryOrders() = 0;
        virtual int queryTrades() = 0;
        virtual int queryPositions() = 0;
        virtual int queryAccount() = 0;
        virtual int queryInvestorInfo() = 0;
        virtual int queryPositionDetails() = 0;
        virtual int queryExecOrders(const std::string& instrumentId,
                                    const std::string& exchangeId,
                                    const std::string& execOrderSysId) = 0;
        virtual int queryExchange(const std::string& exchangeId) = 0;
        virtual int queryProduct(const std::string& productId, const std::string& exchangeId) = 0;
        virtual int queryInstrument(const std::string& instrumentId) = 0;
        // The client's form: a rate already cached is pushed again.
        virtual int queryInstrumentCommissionRate(const std::string& instrumentId) = 0;
        virtual int queryBrokerTradingParams() = 0;
        virtual int querySettlementInfo() = 0;
        virtual int querySettlementInfoConfirm() = 0;
        virtual int queryAccountDetail(const std::string& reqId) = 0;
        virtual int confirmSettlement() = 0;
        // False outside the bootstrap's wait for the user.
        virtual bool declineBootstrapSettlement() = 0;
        // The bank queries: their rows come back as bank events with this req_id.
        virtual int queryContractBanks(const std::string& reqId) = 0;
        virtual int querySignedBankAccounts(const std::string& reqId) = 0;
        virtual int queryTransferSerials(const std::string& reqId,
                                         const std::string& currencyId) = 0;
        // The AUTO parent's object (the "auto_order.update" body) into *out; false when
        // there is none.
        virtual bool autoParent(const std::string& parentId, nlohmann::json* out) {
            (void)parentId;
            (void)out;
            return false;
        }
        // The close volume reserved now, one object per position key and bucket, into *out.
        virtual void reservedCloseVolume(nlohmann::json* out) { (void)out; }
        // The gateway's position book, one object per key, today's and yesterday's apart.
        virtual void positionBookVolumes(nlohmann::json* out) { (void)out; }
    };

    struct Hooks {
        // Queues the request for the worker; false when the queue refuses it.
        std::function<bool(const std::string& type, const nlohmann::json& request,
                           const std::string& reqId)>
            enqueue;
        // Hands a valid history query to its job queue; false when that refuses it.
        std::function<bool(const std::string& reqId, const std::string& mode,
                           const std::string& value)>
            startSettlementHistory;
        // Empty the list being collected for "exchange.list", "product.list" and
        // "instrument.list" (with its counters) before the query that refills it is sent.
        std::function<void()> clearExchangeList;
        std::function<void()> clearProductList;
        std::function<void()> clearInstrumentList;
        // An AUTO parent the gateway no longer holds whose word is owed to the client, into
        // *out as "query.auto_parent" gives it; false when there is none.
        std::function<bool(const std::string& parentId, nlohmann::json* out)> owedAutoParent;
    };

    // Forwards every row to the gateway; null without one (the rows then answer as a
    // refusal with code -1, decline as rejected).
    static std::unique_ptr<Backend> gatewayBackend(const std::shared_ptr<GatewayService>& gateway);

    QueryRequests(std::unique_ptr<Backend> backend, Hooks hooks);
    ~QueryRequests();

    // The reply text, "" when the answer comes later (queued, or a history job started).
    std::string handleQueryRequest(const std::string& type, const nlohmann::json& request,
                                   const std::string& reqId, bool fromWorker);

    // The eighteen types that are queued for the worker.
    static bool isQueuedType(const std::string& type);
    // "day" with 8 ASCII digits or "month" with 6; no calendar check.
    static bool validSettlementHistoryQuery(const std::string& mode, const std::string& value);

  private:
    std::string dispatch(const std::string& type, const nlohmann::json& request,
                         const std::string& reqId);

    std::unique_ptr<Backend> backend;
    Hooks hooks;
};
