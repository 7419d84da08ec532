// The query requests: the queueing pass on the io thread and the row table that the worker
// (and the io thread, for the rows answered at once) runs.

#include "websocket/query_requests.h"

#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>

#include "events/auto_order_json.h"
#include "gateway/gateway_service.h"
#include "gateway/types_requests.h"
#include "infra/logger.h"
#include "orders/close_freeze_migration.h"
#include "orders/close_reservation_ledger.h"
#include "websocket/order_ack_protocol.h"
#include "websocket/ws_request.h"

namespace {

using json = nlohmann::json;
using Backend = QueryRequests::Backend;

// The defaults make a plain success just ack(type, reqId, true). The empty string passed on is the
// client order id, which no reply of this file has.
std::string ack(const std::string& type, const std::string& reqId, bool success,
                const std::string& code = std::string(),
                const std::string& message = std::string(), const json& extra = json()) {
    return order_ack_protocol::createResponse(type, reqId, success, code, message, std::string(),
                                              extra);
}

std::string field(const json& request, const char* key) {
    return ws_request::jsonGetNestedStr(request, key);
}

// How a row turns a refusal into its error code.
enum class Failure {
    // The number itself is the code, so a result of -3 is answered as "-3".
    Decimal,       // the code as a decimal text
    Fixed,         // the row's own code
    // Separates a trader that is not ready from a query that was turned down; failureCode and the
    // message choice in runBrokerRow both depend on it.
    TraderOrFixed  // -1 and -12: "TRADER_NOT_READY"; else the row's own code
};

// One broker-bound request: how to call it and how to word its refusal. Being in the table is also
// what makes a type queued, since isQueuedType and dispatch look it up in the same place.
struct Row {
    const char* type;
    // A plain function pointer, so a row's lambda cannot capture anything. What it needs must come
    // through the backend, the request or the req_id.
    int (*call)(Backend&, const json& request, const std::string& reqId);
    // -11 means the query channel is busy; this text answers it ("QUERY_IN_PROGRESS").
    const char* busyMessage;
    Failure failure;
    // Null in Decimal rows, which never read it. A Fixed or TraderOrFixed row must set it, because
    // failureCode builds a std::string from it and a null pointer there is undefined behaviour.
    const char* code;  // for Fixed and TraderOrFixed
    // Used for a refusal that is neither answered as busy nor as a trader that is not ready.
    const char* message;
};

// Broker-bound rows, queued first and run by the worker. A refusal is a result below 0.
const Row kBrokerRows[] = {
    {"query.orders", [](Backend& b, const json&, const std::string&) { return b.queryOrders(); },
     "Gateway startup reconciliation is in progress", Failure::Decimal, nullptr,
     "Failed to query orders"},
    {"query.trades", [](Backend& b, const json&, const std::string&) { return b.queryTrades(); },
     "Gateway startup reconciliation is in progress", Failure::Decimal, nullptr,
     "Failed to query trades"},
    {"query.positions",
     [](Backend& b, const json&, const std::string&) { return b.queryPositions(); },
     "Gateway startup reconciliation is in progress", Failure::Decimal, nullptr,
     "Failed to query positions"},
    {"query.account", [](Backend& b, const json&, const std::string&) { return b.queryAccount(); },
     nullptr, Failure::Decimal, nullptr, "Failed to query account"},
    {"query.investor",
     [](Backend& b, const json&, const std::string&) { return b.queryInvestorInfo(); }, nullptr,
     Failure::Decimal, nullptr, "Failed to query investor info"},
    {"query.positions_detail",
     [](Backend& b, const json&, const std::string&) { return b.queryPositionDetails(); },
     nullptr, Failure::Decimal, nullptr, "Failed to query position details"},
    {"query.exec_orders",
     [](Backend& b, const json& r, const std::string&) {
         // The three ids are passed as the request gave them. Their widths were checked by
         // brokerIdProblem before the request was queued.
         return b.queryExecOrders(field(r, "instrument_id"), field(r, "exchange_id"),
                                  field(r, "exec_order_sys_id"));
     },
     nullptr, Failure::Decimal, nullptr, "Failed to query execution declarations"},
    {"query.exchange",
     [](Backend& b, const json& r, const std::string&) {
         return b.queryExchange(field(r, "exchange_id"));
     },
     "Startup reconciliation query is in progress", Failure::Decimal, nullptr,
     "Failed to query exchange info"},
    {"query.product",
     [](Backend& b, const json& r, const std::string&) {
         return b.queryProduct(field(r, "product_id"), field(r, "exchange_id"));
     },
     "Startup reconciliation query is in progress", Failure::Decimal, nullptr,
     "Failed to query product info"},
    {"query.instrument",
     [](Backend& b, const json& r, const std::string&) {
         return b.queryInstrument(field(r, "instrument_id"));
     },
     "Instrument refresh is already in progress", Failure::Decimal, nullptr,
     "Failed to query instrument info"},
    {"query.instrument_commission_rate",
     [](Backend& b, const json& r, const std::string&) {
         // The id is never empty here, because dispatch refuses an empty one before it runs this
         // row.
         return b.queryInstrumentCommissionRate(field(r, "instrument_id"));
     },
     nullptr, Failure::Decimal, nullptr, "Failed to query commission rate"},
    {"query.broker_trading_params",
     [](Backend& b, const json&, const std::string&) { return b.queryBrokerTradingParams(); },
     nullptr, Failure::Fixed, "QUERY_FAILED", "Failed to query broker trading params"},
    {"settlement.query_info",
     [](Backend& b, const json&, const std::string&) { return b.querySettlementInfo(); }, nullptr,
     Failure::Decimal, nullptr, "Failed to query settlement info"},
    {"settlement.query_confirm",
     [](Backend& b, const json&, const std::string&) { return b.querySettlementInfoConfirm(); },
     nullptr, Failure::Decimal, nullptr, "Failed to query settlement confirm"},
    {"account.detail.query",
     [](Backend& b, const json&, const std::string& reqId) { return b.queryAccountDetail(reqId); },
     nullptr, Failure::TraderOrFixed, "CTP_REJECTED", "CTP rejected the account detail query"},
    {"bank_transfer.contract_banks.query",
     [](Backend& b, const json&, const std::string& reqId) { return b.queryContractBanks(reqId); },
     nullptr, Failure::TraderOrFixed, "CTP_REJECTED", "CTP rejected the bank query"},
    {"bank_transfer.signed_accounts.query",
     [](Backend& b, const json&, const std::string& reqId) {
         return b.querySignedBankAccounts(reqId);
     },
     nullptr, Failure::TraderOrFixed, "CTP_REJECTED", "CTP rejected the bank query"},
    {"bank_transfer.serials.query",
     [](Backend& b, const json& r, const std::string& reqId) {
         return b.queryTransferSerials(reqId, field(r, "currency_id"));
     },
     nullptr, Failure::TraderOrFixed, "CTP_REJECTED", "CTP rejected the bank query"},
};

// Finds the row by exact type, or null for a type that is not queued. The pointer leads into the
// constant table, so it stays valid for the life of the program.
const Row* brokerRow(const std::string& type) {
    for (const Row& row : kBrokerRows) {
        if (type == row.type) return &row;
    }
    return nullptr;
}

// Turns a result below 0 into the code the client sees. With -12, a Decimal row gives "-12", a
// Fixed row its own code and a TraderOrFixed row "TRADER_NOT_READY".
std::string failureCode(const Row& row, int rc) {
    // Without a default case, compilers that warn about unhandled enumerators can point here when
    // a new Failure is added.
    switch (row.failure) {
        case Failure::Decimal:
            return std::to_string(rc);
        case Failure::Fixed:
            return row.code;
        case Failure::TraderOrFixed:
            return rc == -1 || rc == -12 ? "TRADER_NOT_READY" : row.code;
    }
    // Reached only for a value outside the enumerators; it keeps the function from ending without
    // a return.
    return row.code;
}

std::string runBrokerRow(const Row& row, Backend& backend, const json& request,
                         const std::string& reqId) {
    // The ack type comes from the row's own type, so "query.orders" is answered as
    // "query.orders.ack".
    const std::string type = std::string(row.type) + ".ack";
    // A call that breaks down inside the broker API is a query the API did not take: the
    // query's own refusal, whichever trader session it went to.
    int rc = GatewayService::kQueryBrokerCallThrew;
    try {
        // rc is overwritten only when the call returns. After an exception it still holds
        // kQueryBrokerCallThrew, and the code below words the answer from that. Catching here also
        // keeps the exception from leaving the calling thread's function.
        rc = row.call(backend, request, reqId);
    } catch (const std::exception& e) {
        LOG_ERROR(std::string(row.type) + " req_id=" + reqId + " failed in the broker call: " +
                  e.what());
    } catch (...) {
        LOG_ERROR(std::string(row.type) + " req_id=" + reqId +
                  " failed in the broker call: unknown exception");
    }
    // Zero and positive results both count as taken. The ack says only that the query was accepted
    // and carries no rows.
    if (rc >= 0) return ack(type, reqId, true);
    // Rows without a busy text fall through to their ordinary refusal: a busy channel answers
    // "query.account" with the code "-11", but "query.orders" with "QUERY_IN_PROGRESS".
    if (rc == GatewayService::kQueryFactChannelBusy && row.busyMessage != nullptr) {
        return ack(type, reqId, false, "QUERY_IN_PROGRESS", row.busyMessage);
    }
    // Compares the code already derived instead of testing the numbers again, so message and code
    // cannot disagree. On a Decimal row -1 keeps the row's own message.
    const std::string message =
        row.failure == Failure::TraderOrFixed && failureCode(row, rc) == "TRADER_NOT_READY"
            ? std::string("Trader is not ready")
            : std::string(row.message);
    return ack(type, reqId, false, failureCode(row, rc), message);
}

json countsObject(const std::map<std::string, std::uint64_t>& counts) {
    // Starts as an object so that an empty map is sent as {} and not as null.
    json out = json::object();
    for (const auto& entry : counts) out[entry.first] = entry.second;
    return out;
}

std::string closeFreezeMetricsAck(Backend& backend, const std::string& reqId) {
    // Taken once, so the three count maps in the reply come from the same snapshot.
    const auto snapshot = close_freeze::CloseFreezeMetrics::instance().snapshot();
    // Both lists start as arrays because the backend only appends to them. Without a gateway it
    // appends nothing, and the client gets [] instead of null.
    json reserved = json::array();
    backend.reservedCloseVolume(&reserved);
    json book = json::array();
    backend.positionBookVolumes(&book);
    json extra = {{"mode", "OBSERVE_ACTIVITY_ONLY"},
                  {"position_book", std::move(book)},
                  {"availability_by_readiness", countsObject(snapshot.availability_by_readiness)},
                  {"availability_alert_by_source",
                   countsObject(snapshot.availability_alert_by_source)},
                  {"reservation_by_outcome", countsObject(snapshot.reservation_by_outcome)},
                  {"reserved_close_volume", std::move(reserved)}};
    return ack("query.close_freeze_metrics.ack", reqId, true, "", "", extra);
}

// True for an empty text as well, so callers must check the length themselves. Comparing with '0'
// and '9' keeps the result independent of the locale.
bool allDigits(const std::string& text) {
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The gateway's operations; -1 (refused) for every row without a gateway.
class GatewayBackend final : public Backend {
  public:
    // A null gateway is accepted, so each method tests it first. The -1 it then returns reaches
    // the client as "-1" from a Decimal row, "TRADER_NOT_READY" from a TraderOrFixed row and
    // "QUERY_FAILED" from the trading params row.
    explicit GatewayBackend(std::shared_ptr<GatewayService> gateway_)
        : gateway(std::move(gateway_)) {}

    int queryOrders() override {
        return gateway ? gateway->queryOrders(gateway::types::QueryOrdersRequest{}) : -1;
    }
    int queryTrades() override {
        return gateway ? gateway->queryTrades(gateway::types::QueryTradesRequest{}) : -1;
    }
    int queryPositions() override {
        return gateway ? gateway->queryPositions(gateway::types::QueryPositionsRequest{}) : -1;
    }
    int queryAccount() override {
        return gateway ? gateway->queryAccount(gateway::types::QueryAccountRequest{}) : -1;
    }
    int queryInvestorInfo() override { return gateway ? gateway->queryInvestorInfo() : -1; }
    int queryPositionDetails() override {
        return gateway ? gateway->queryPositionDetails(0) : -1;
    }
    int queryExecOrders(const std::string& instrumentId, const std::string& exchangeId,
                        const std::string& execOrderSysId) override {
        if (!gateway) return -1;
        gateway::types::QueryExecOrdersRequest request;
        request.instrument_id = instrumentId;
        request.exchange_id = exchangeId;
        request.exec_order_sys_id = execOrderSysId;
        return gateway->queryExecOrders(request);
    }
    int queryExchange(const std::string& exchangeId) override {
        return gateway ? gateway->queryExchange(exchangeId) : -1;
    }
    int queryProduct(const std::string& productId, const std::string& exchangeId) override {
        return gateway ? gateway->queryProduct(productId, exchangeId) : -1;
    }
    int queryInstrument(const std::string& instrumentId) override {
        return gateway ? gateway->queryInstrumentForClient(instrumentId) : -1;
    }
    int queryInstrumentCommissionRate(const std::string& instrumentId) override {
        return gateway ? gateway->queryInstrumentCommissionRateForClient(instrumentId) : -1;
    }
    int queryBrokerTradingParams() override {
        return gateway ? gateway->queryBrokerTradingParams() : -1;
    }
    int querySettlementInfo() override { return gateway ? gateway->querySettlementInfo() : -1; }
    int querySettlementInfoConfirm() override {
        return gateway ? gateway->querySettlementInfoConfirm(nullptr, nullptr) : -1;
    }
    int queryAccountDetail(const std::string& reqId) override {
        return gateway ? gateway->queryAccountDetail(reqId) : -1;
    }
    int confirmSettlement() override { return gateway ? gateway->confirmSettlement() : -1; }
    // False covers both a missing gateway and a refusal by the gateway; dispatch gives the same
    // answer for the two.
    bool declineBootstrapSettlement() override {
        return gateway && gateway->declineBootstrapSettlement();
    }
    int queryContractBanks(const std::string& reqId) override {
        return gateway ? gateway->queryContractBanks(reqId) : -1;
    }
    int querySignedBankAccounts(const std::string& reqId) override {
        return gateway ? gateway->querySignedBankAccounts(reqId) : -1;
    }
    int queryTransferSerials(const std::string& reqId, const std::string& currencyId) override {
        return gateway ? gateway->queryTransferSerials(reqId, currencyId) : -1;
    }
    // Writes the JSON only when the gateway knows the parent. On false the output is untouched,
    // and dispatch passes the same object on to the owedAutoParent hook.
    bool autoParent(const std::string& parentId, json* out) override {
        auto_open_close::ParentRecord parent;
        if (!gateway || !gateway->getAutoParent(parentId, &parent)) return false;
        *out = auto_open_close_json::parentToJson(parent);
        return true;
    }
    void reservedCloseVolume(json* out) override {
        if (!gateway) return;
        // Reservations are added up per exchange, instrument, position side and bucket, so the
        // reply has one row for each combination. The ordered map also gives the rows a stable
        // order from one request to the next.
        std::map<std::tuple<std::string, std::string, std::string, std::string>, std::int32_t>
            sums;
        for (const auto& r : gateway->heldCloseReservations()) {
            const auto& k = r.position_key;
            // A new key starts at 0, so the first addition needs no special case: two reservations
            // with 3 and 2 remaining under one key become a single row with volume 5.
            sums[{k.exchange_id, k.instrument_id, close_freeze::toString(k.position_side),
                  close_freeze::toString(r.bucket)}] += r.remaining_volume;
        }
        for (const auto& s : sums) {
            out->push_back({{"exchange_id", std::get<0>(s.first)},
                            {"instrument_id", std::get<1>(s.first)},
                            {"position_side", std::get<2>(s.first)},
                            {"bucket", std::get<3>(s.first)},
                            {"volume", s.second}});
        }
    }

    void positionBookVolumes(json* out) override {
        if (!gateway) return;
        for (const auto& v : gateway->positionBookVolumes()) {
            // The key is exchange|instrument|hedge.
            const auto first = v.key.find('|');
            // When there is no first bar, npos itself is passed on and the search finds nothing.
            // Adding 1 to npos would wrap to 0 and start again from the beginning of the key.
            const auto second = v.key.find('|', first == std::string::npos ? first : first + 1);
            // A key with fewer than two bars is left out of the reply and the remaining positions
            // are still listed.
            if (first == std::string::npos || second == std::string::npos) continue;
            // For the key "EX|ab12|H" the bars are at 2 and 7: the exchange is the first 2
            // characters, the instrument the 4 from position 3, and the hedge flag the rest from
            // position 8.
            out->push_back({{"exchange_id", v.key.substr(0, first)},
                            {"instrument_id", v.key.substr(first + 1, second - first - 1)},
                            {"hedge_flag", v.key.substr(second + 1)},
                            {"long_today", v.long_today},
                            {"long_yesterday", v.long_yesterday},
                            {"short_today", v.short_today},
                            {"short_yesterday", v.short_yesterday}});
        }
    }

  private:
    // Shared ownership keeps the gateway alive while this backend exists.
    std::shared_ptr<GatewayService> gateway;
};

}  // namespace

// Returns a backend even for a null gateway, so QueryRequests can use its pointer without testing
// it.
std::unique_ptr<Backend> QueryRequests::gatewayBackend(
    const std::shared_ptr<GatewayService>& gateway) {
    return std::make_unique<GatewayBackend>(gateway);
}

// The backend must not be null, since dispatch dereferences it unchecked. The hooks may be empty;
// each is tested before it is called.
QueryRequests::QueryRequests(std::unique_ptr<Backend> backend_, Hooks hooks_)
    : backend(std::move(backend_)), hooks(std::move(hooks_)) {}

QueryRequests::~QueryRequests() = default;

bool QueryRequests::isQueuedType(const std::string& type) { return brokerRow(type) != nullptr; }

// Checks the mode, the length and the digits, not the calendar: "day" takes eight digits such as
// 20240131, "month" six such as 202401. Any other mode is refused.
bool QueryRequests::validSettlementHistoryQuery(const std::string& mode,
                                                const std::string& value) {
    if (mode == "day") return value.size() == 8 && allDigits(value);
    if (mode == "month") return value.size() == 6 && allDigits(value);
    return false;
}

namespace {

// The broker ids a query names, each bounded at its field before anything is queued, sent or
// logged: the id goes whole into the request's log lines.
std::string brokerIdProblem(const std::string& type, const json& request) {
    // Ties one field and its width to a request type. A type that names several ids has one entry
    // for each, and a type without entries passes unchecked.
    struct Bound {
        const char* type;
        ws_request::BrokerIdField field;
    };
    static const Bound kBounds[] = {
        {"query.exec_orders", {"instrument_id", ws_request::kInstrumentIdWidth}},
        {"query.exec_orders", {"exchange_id", ws_request::kExchangeIdWidth}},
        {"query.exec_orders", {"exec_order_sys_id", ws_request::kOrderSysIdWidth}},
        {"query.exchange", {"exchange_id", ws_request::kExchangeIdWidth}},
        {"query.product", {"product_id", ws_request::kInstrumentIdWidth}},
        {"query.product", {"exchange_id", ws_request::kExchangeIdWidth}},
        {"query.instrument", {"instrument_id", ws_request::kInstrumentIdWidth}},
        {"query.instrument_commission_rate", {"instrument_id", ws_request::kInstrumentIdWidth}},
    };
    // Entries are tried in table order and the first problem is returned, so an execution order
    // query with two bad ids reports the instrument before the exchange.
    for (const Bound& bound : kBounds) {
        if (type != bound.type) continue;
        std::string problem = ws_request::brokerIdFormProblem(field(request, bound.field.key),
                                                              bound.field.key, bound.field.width);
        if (!problem.empty()) return problem;
    }
    return "";
}

}  // namespace

// A queued type passes through here twice: first from the io thread, which enqueues it, then from
// the worker with fromWorker set, which runs it. Without that flag the worker would only queue the
// request again. An empty return means there is nothing to send now.
std::string QueryRequests::handleQueryRequest(const std::string& type, const json& request,
                                              const std::string& reqId, bool fromWorker) {
    const std::string problem = brokerIdProblem(type, request);
    // Refused before the queue is touched, so a malformed id takes no place in it.
    if (!problem.empty()) return ack(type + ".ack", reqId, false, "INVALID_PARAMS", problem);
    if (!fromWorker && isQueuedType(type)) {
        // A missing enqueue hook is answered like a full queue, so the client always hears when
        // its request was not taken.
        if (hooks.enqueue && hooks.enqueue(type, request, reqId)) return "";
        return ack(type + ".ack", reqId, false, "QUERY_QUEUE_FULL",
                   "Query queue is full or stopping");
    }
    // Reached by the worker for queued types and directly by the caller for the others, which are
    // answered at once on the caller's thread.
    return dispatch(type, request, reqId);
}

// Runs one request on the calling thread and returns its reply. The result is empty only when a
// settlement history job was started.
std::string QueryRequests::dispatch(const std::string& type, const json& request,
                                    const std::string& reqId) {
    if (const Row* row = brokerRow(type)) {
        // The list the answer refills starts empty, so it holds only this query's rows.
        if (type == "query.exchange" && hooks.clearExchangeList) hooks.clearExchangeList();
        if (type == "query.product" && hooks.clearProductList) hooks.clearProductList();
        if (type == "query.instrument" && hooks.clearInstrumentList) hooks.clearInstrumentList();
        // Checked when the row is run, so the client gets this refusal only after the request has
        // waited its turn in the queue.
        if (type == "query.instrument_commission_rate" &&
            field(request, "instrument_id").empty()) {
            return ack(type + ".ack", reqId, false, "MISSING_INSTRUMENT_ID",
                       "instrument_id is required");
        }
        return runBrokerRow(*row, *backend, request, reqId);
    }
    if (type == "query.close_freeze_metrics") return closeFreezeMetricsAck(*backend, reqId);
    if (type == "settlement.history.query") {
        const std::string mode = field(request, "mode");
        const std::string value = field(request, "value");
        // A wrong mode or value is answered with the "SETTLEMENT_NOT_FOUND" code and not
        // "INVALID_PARAMS"; only the message tells that the query itself was invalid.
        if (!validSettlementHistoryQuery(mode, value)) {
            return ack("settlement.history.query.ack", reqId, false, "SETTLEMENT_NOT_FOUND",
                       "Invalid settlement history query");
        }
        // As with enqueue, a missing hook counts as a full queue, and the empty reply means the
        // request was taken.
        if (hooks.startSettlementHistory && hooks.startSettlementHistory(reqId, mode, value)) {
            return "";
        }
        return ack("settlement.history.query.ack", reqId, false, "QUERY_QUEUE_FULL",
                   "Settlement history queue is full or stopping");
    }
    if (type == "settlement.confirm") {
        // Follows the same rule as the broker rows: only a result below 0 is a failure. This type
        // has no row, so it is never queued and runs on the caller's thread.
        if (backend->confirmSettlement() < 0) {
            return ack("settlement.confirm.ack", reqId, false, "CONFIRM_FAILED",
                       "Failed to confirm settlement");
        }
        return ack("settlement.confirm.ack", reqId, true);
    }
    if (type == "bootstrap.settlement.decline") {
        if (!backend->declineBootstrapSettlement()) {
            return ack("bootstrap.settlement.decline.ack", reqId, false,
                       "SETTLEMENT_DECLINE_REJECTED",
                       "Settlement decline is only accepted while awaiting user confirmation");
        }
        return ack("bootstrap.settlement.decline.ack", reqId, true);
    }
    if (type == "query.auto_parent") {
        const std::string parentId = field(request, "parent_id");
        json parent;
        // The order of the tests matters: an empty id asks nobody, the gateway's record is
        // preferred, and the owedAutoParent hook is tried only when the gateway does not know the
        // parent. Whichever finds it fills the same object.
        if (parentId.empty() ||
            (!backend->autoParent(parentId, &parent) &&
             !(hooks.owedAutoParent && hooks.owedAutoParent(parentId, &parent)))) {
            return ack("query.auto_parent.ack", reqId, false, "AUTO_PARENT_NOT_FOUND",
                       "AUTO parent not found");
        }
        // The parent's JSON is passed as the reply's extra members, whichever of the two sources
        // filled it.
        return ack("query.auto_parent.ack", reqId, true, "", "", parent);
    }
    // Reached when neither the row table nor a branch above knows the type, so a new request type
    // needs one of the two to be answered.
    return order_ack_protocol::unknownTypeResponse(type, reqId);
}
