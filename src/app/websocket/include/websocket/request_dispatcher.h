#pragma once

// The request envelope checks, the login and bootstrap gates and the routing table of client
// requests. One instance per server; it runs on the io thread, one request at a time.
//
// Each row of the routing table has a handler slot. A row whose slot is empty is not served
// yet: its types fall through to the "UNKNOWN_TYPE" answer, exactly like a type no row knows.

#include <array>
#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

class RequestDispatcher {
  public:
    // (type, whole parsed request, req_id) -> reply text, "" when a worker answers later.
    using Handler = std::function<std::string(
        const std::string& type, const nlohmann::json& request, const std::string& reqId)>;

    // Rows in matching order; the bootstrap gate stands between InfoRate and
    // OrderMarginPreview.
    enum class Route : std::size_t {
        Site,  // any type beginning with "site."
        OrderNew,
        OrderCancel,
        OrderReplace,
        RecoveryResolve,
        ReconciliationRetry,
        CloseFreezeMigrationStatus,
        ConditionalOrderCreate,
        ConditionalOrderModify,
        ConditionalOrderCancel,
        ConditionalOrderSetEnabled,
        ConditionalOrderDelete,
        ConditionalOrderDeleteAll,
        ConditionalOrderCancelAll,
        ConditionalOrderQuery,
        ExecOrderInsert,
        ExecOrderAction,
        MarketData,  // "md.subscribe", "md.unsubscribe"
        User,        // "user.login", "user.logout", "user.change_password"
        InfoRate,    // "query.inforate", "order.inforate.check"
        OrderMarginPreview,
        QueryTraderPrepare,
        Threshold,  // "inforate.threshold.set" / ".remove" / ".query"
        // "query." and "settlement." types not taken above, "account.detail.query", the three
        // "bank_transfer." queries and "bootstrap.settlement.decline"
        Query,
        BankTransferSubmit,  // "bank_transfer.deposit" / ".withdraw" / ".bank_balance.query"
        Count
    };

    struct Gates {
        // Empty: the trader counts as not logged in.
        std::function<bool()> traderLoggedIn;
        // Empty when the server has no gateway service: the bootstrap gate is skipped.
        std::function<bool()> bootstrapBlocksExternalQuery;
    };

    explicit RequestDispatcher(Gates gates);

    // Install handlers before the server serves requests; an empty handler clears the slot.
    void setHandler(Route route, Handler handler);
    bool hasHandler(Route route) const;

    // The reply text for one payload, "" when there is none now. Never throws: anything thrown
    // while the request is routed is answered "PROCESSING_ERROR" and logged.
    std::string processRequest(const std::string& payload) const;

    // The row a request type matches (Count when none), ignoring whether it is served.
    static Route routeFor(const std::string& type);
    // Whether the bootstrap gate applies to the type.
    static bool bootstrapGated(const std::string& type);

  private:
    std::string route(const std::string& type, const nlohmann::json& request,
                      const std::string& reqId) const;

    Gates gates;
    std::array<Handler, static_cast<std::size_t>(Route::Count)> handlers;
};
