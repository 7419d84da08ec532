// The query requests: which types are queued, and the reply of every row to the gateway's
// results, as golden texts. The backend stands in for the gateway and notes each call.

#include "websocket/query_requests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "orders/close_freeze_migration.h"

using nlohmann::json;

namespace {

// Every operation answers `result` and notes its name and arguments.
struct FakeBackend : QueryRequests::Backend {
    // Shared by all the operations that return an int. A test may change it between two requests,
    // because the handler calls this very object.
    int result = 0;
    // Kept apart from result, so that a decline can be accepted or refused whatever
    // confirmSettlement returns.
    bool declineResult = false;
    // Not owned. It points at the fixture's log, which the fixture's hooks write to as well, so
    // gateway calls and hook calls are seen in one order.
    std::vector<std::string>* calls;

    explicit FakeBackend(std::vector<std::string>* calls_) : calls(calls_) {}

    int note(const std::string& call) {
        // Logged whatever the result is, so operations that fail appear in the log too.
        calls->push_back(call);
        return result;
    }
    int queryOrders() override { return note("queryOrders"); }
    int queryTrades() override { return note("queryTrades"); }
    int queryPositions() override { return note("queryPositions"); }
    int queryAccount() override { return note("queryAccount"); }
    int queryInvestorInfo() override { return note("queryInvestorInfo"); }
    int queryPositionDetails() override { return note("queryPositionDetails"); }
    int queryExecOrders(const std::string& i, const std::string& e,
                        const std::string& s) override {
        // Arguments are joined by commas without quotes, so a missing one leaves a gap: with no
        // fields given the entry is "queryExecOrders(,,)".
        return note("queryExecOrders(" + i + "," + e + "," + s + ")");
    }
    int queryExchange(const std::string& e) override { return note("queryExchange(" + e + ")"); }
    int queryProduct(const std::string& p, const std::string& e) override {
        return note("queryProduct(" + p + "," + e + ")");
    }
    int queryInstrument(const std::string& i) override {
        return note("queryInstrument(" + i + ")");
    }
    int queryInstrumentCommissionRate(const std::string& i) override {
        return note("queryInstrumentCommissionRate(" + i + ")");
    }
    int queryBrokerTradingParams() override { return note("queryBrokerTradingParams"); }
    int querySettlementInfo() override { return note("querySettlementInfo"); }
    int querySettlementInfoConfirm() override { return note("querySettlementInfoConfirm"); }
    int queryAccountDetail(const std::string& r) override {
        return note("queryAccountDetail(" + r + ")");
    }
    int confirmSettlement() override { return note("confirmSettlement"); }
    bool declineBootstrapSettlement() override {
        calls->push_back("declineBootstrapSettlement");
        return declineResult;
    }
    int queryContractBanks(const std::string& r) override {
        return note("queryContractBanks(" + r + ")");
    }
    int querySignedBankAccounts(const std::string& r) override {
        return note("querySignedBankAccounts(" + r + ")");
    }
    int queryTransferSerials(const std::string& r, const std::string& c) override {
        return note("queryTransferSerials(" + r + "," + c + ")");
    }
    bool autoParent(const std::string& parentId, json* out) override {
        // Logged before the lookup, so a test can tell an id that was looked up and not found from
        // one that never got here.
        calls->push_back("autoParent(" + parentId + ")");
        // Only p1 exists. For another id *out is left untouched, and false is the whole answer.
        if (parentId != "p1") return false;
        *out = json{{"parent_id", "p1"}, {"status", "OPENING"}};
        return true;
    }
    json reserved = json::array();
    json book = json::array();
    void positionBookVolumes(json* out) override {
        // Rows are appended, not assigned. With an empty book nothing is written to out, so the
        // empty array in the reply has to come from the caller. Neither this call nor
        // reservedCloseVolume is logged, which lets the metrics test demand an empty log.
        for (const auto& row : book) out->push_back(row);
    }
    void reservedCloseVolume(json* out) override {
        for (const auto& row : reserved) out->push_back(row);
    }
};

// Wires a QueryRequests to the fake gateway and to hooks that write into the same log. A test
// sends request text, then compares the reply and the log. The fromWorker flag picks the road:
// with false a queued type is only handed to enqueue, with true the gateway is called and the
// reply comes back.
class QueryRequestsTest : public ::testing::Test {
  protected:
    QueryRequestsTest() {
        auto fake = std::make_unique<FakeBackend>(&calls);
        // Taken before the move below, which leaves fake empty. The pointer is valid only while
        // requests keeps the object.
        backend = fake.get();
        QueryRequests::Hooks hooks;
        // The data argument is ignored, so the log shows just the type and the req_id. The flag is
        // read at each call, which lets a test set enqueueAccepts after the fixture is built.
        hooks.enqueue = [this](const std::string& type, const json&, const std::string& reqId) {
            calls.push_back("enqueue(" + type + "," + reqId + ")");
            return enqueueAccepts;
        };
        hooks.startSettlementHistory = [this](const std::string& reqId, const std::string& mode,
                                              const std::string& value) {
            calls.push_back("history(" + reqId + "," + mode + "," + value + ")");
            return historyAccepts;
        };
        // The three list hooks empty nothing here. They leave an entry, so that their place
        // relative to the gateway call can be checked.
        hooks.clearExchangeList = [this] { calls.push_back("clearExchangeList"); };
        hooks.clearProductList = [this] { calls.push_back("clearProductList"); };
        hooks.clearInstrumentList = [this] { calls.push_back("clearInstrumentList"); };
        requests = std::make_unique<QueryRequests>(std::move(fake), std::move(hooks));
    }

    std::string send(const std::string& request, bool fromWorker) {
        const json parsed = json::parse(request);
        // A request without a req_id goes on with an empty one, while one without a type makes
        // at() throw.
        return requests->handleQueryRequest(parsed.at("type").get<std::string>(), parsed,
                                            parsed.value("req_id", ""), fromWorker);
    }
    // A request of `type` with an empty data object, run as the worker runs it.
    std::string run(const std::string& type) {
        // Enters the worker's pass directly, so no enqueue entry appears in the log.
        return send(R"({"type":")" + type + R"(","req_id":"r","data":{}})", true);
    }

    // Declared before requests and so destroyed after it, since the fake that requests owns points
    // at this vector.
    std::vector<std::string> calls;
    FakeBackend* backend = nullptr;
    bool enqueueAccepts = true;
    bool historyAccepts = true;
    std::unique_ptr<QueryRequests> requests;
};

std::string failed(const std::string& type, const std::string& code, const std::string& message) {
    // The req_id is fixed as r, so a test that compares with this has to send r. The code and
    // message are inserted unescaped.
    return R"({"data":{"error":{"code":")" + code + R"(","message":")" + message +
           R"("},"success":false},"req_id":"r","type":")" + type + R"(.ack"})";
}
std::string ok(const std::string& type) {
    // Members are in sorted order, as nlohmann::json writes them by default. Replies with more
    // fields, such as the one for an AUTO parent, are spelled out in their own tests.
    return R"({"data":{"error":null,"success":true},"req_id":"r","type":")" + type + R"(.ack"})";
}

// This list checks the queueing only. The replies are checked in kRows, in the fixed code test and
// in the bank test, so a new type needs an entry in one of those as well.
const char* const kQueuedTypes[] = {
    "query.orders",          "query.trades",          "query.product",
    "query.account",         "query.exchange",        "query.investor",
    "query.positions",       "query.exec_orders",     "settlement.query_info",
    "query.positions_detail", "settlement.query_confirm", "query.instrument_commission_rate",
    "query.instrument",      "query.broker_trading_params", "account.detail.query",
    "bank_transfer.contract_banks.query", "bank_transfer.signed_accounts.query",
    "bank_transfer.serials.query"};

TEST_F(QueryRequestsTest, BrokerBoundTypesAreQueuedAndAnsweredLater) {
    for (const char* type : kQueuedTypes) {
        SCOPED_TRACE(type);
        calls.clear();
        // An empty return means there is no reply yet. The request has no data member at all: the
        // type alone is enough to queue it.
        EXPECT_EQ(send(R"({"type":")" + std::string(type) + R"(","req_id":"r"})", false), "");
        // Comparing the whole log also shows that the gateway was not called on this pass.
        EXPECT_EQ(calls, std::vector<std::string>{"enqueue(" + std::string(type) + ",r)"});
    }
    // No instrument id is still queued: the refusal comes from the worker.
    calls.clear();
    EXPECT_EQ(send(R"({"type":"query.instrument_commission_rate","req_id":"r","data":{}})", false),
              "");
    EXPECT_EQ(run("query.instrument_commission_rate"),
              failed("query.instrument_commission_rate", "MISSING_INSTRUMENT_ID",
                     "instrument_id is required"));
    EXPECT_EQ(calls.size(), 1u);  // the enqueue; the gateway was not asked
}

TEST_F(QueryRequestsTest, RefusedEnqueueIsQueueFull) {
    enqueueAccepts = false;
    // A refused enqueue is answered at once, in place of the empty return, because no worker will
    // ever answer this request.
    EXPECT_EQ(send(R"({"type":"query.positions","req_id":"r"})", false),
              failed("query.positions", "QUERY_QUEUE_FULL", "Query queue is full or stopping"));
}

struct RowCase {
    const char* type;
    // The exact log entry, arguments included. They are empty in these rows because run() sends an
    // empty data object.
    const char* call;
    const char* failMessage;
    const char* busyMessage;  // the -11 answer, null when -11 is a plain code
};

// query.instrument_commission_rate has no row, as run() would get MISSING_INSTRUMENT_ID for it
// before the gateway is called. query.broker_trading_params, account.detail.query and the bank
// types are tested apart because they answer with fixed codes.
const RowCase kRows[] = {
    {"query.orders", "queryOrders", "Failed to query orders",
     "Gateway startup reconciliation is in progress"},
    {"query.trades", "queryTrades", "Failed to query trades",
     "Gateway startup reconciliation is in progress"},
    {"query.positions", "queryPositions", "Failed to query positions",
     "Gateway startup reconciliation is in progress"},
    {"query.account", "queryAccount", "Failed to query account", nullptr},
    {"query.investor", "queryInvestorInfo", "Failed to query investor info", nullptr},
    {"query.positions_detail", "queryPositionDetails", "Failed to query position details",
     nullptr},
    {"query.exec_orders", "queryExecOrders(,,)", "Failed to query execution declarations",
     nullptr},
    {"query.exchange", "queryExchange()", "Failed to query exchange info",
     "Startup reconciliation query is in progress"},
    {"query.product", "queryProduct(,)", "Failed to query product info",
     "Startup reconciliation query is in progress"},
    {"query.instrument", "queryInstrument()", "Failed to query instrument info",
     "Instrument refresh is already in progress"},
    {"settlement.query_info", "querySettlementInfo", "Failed to query settlement info", nullptr},
    {"settlement.query_confirm", "querySettlementInfoConfirm",
     "Failed to query settlement confirm", nullptr},
};

// Success, "QUERY_IN_PROGRESS" where -11 has its text, and the decimal code for -12 (the
// session is ending) and a broker code.
TEST_F(QueryRequestsTest, DecimalCodeRowsGoldenTable) {
    for (const RowCase& row : kRows) {
        SCOPED_TRACE(row.type);
        calls.clear();
        backend->result = 0;
        EXPECT_EQ(run(row.type), ok(row.type));
        // A handler that took only 0 for success would fail here.
        backend->result = 7;  // the positive request id of an instrument query
        EXPECT_EQ(run(row.type), ok(row.type));
        backend->result = -11;
        // For query.orders, -11 becomes QUERY_IN_PROGRESS with the reconciliation text. For
        // query.account, which has no busy text, it is the code "-11" with the usual failure
        // message.
        EXPECT_EQ(run(row.type), row.busyMessage
                                     ? failed(row.type, "QUERY_IN_PROGRESS", row.busyMessage)
                                     : failed(row.type, "-11", row.failMessage));
        backend->result = -12;
        EXPECT_EQ(run(row.type), failed(row.type, "-12", row.failMessage));
        backend->result = -3;
        EXPECT_EQ(run(row.type), failed(row.type, "-3", row.failMessage));
        // Each run called the gateway once (the list rows empty their list first).
        const auto gatewayCalls = std::count(calls.begin(), calls.end(), row.call);
        // Five results give five calls. For query.exchange the log holds ten entries, because each
        // run also logs clearExchangeList, so the matching entries are counted and not the size of
        // the log.
        EXPECT_EQ(gatewayCalls, 5);
    }
}

TEST_F(QueryRequestsTest, FixedCodeRowsGoldenTable) {
    // In the rows of kRows -12 comes back as a decimal code. Here query.broker_trading_params and
    // account.detail.query each put a fixed name in its place.
    backend->result = -12;
    EXPECT_EQ(run("query.broker_trading_params"),
              failed("query.broker_trading_params", "QUERY_FAILED",
                     "Failed to query broker trading params"));
    EXPECT_EQ(run("account.detail.query"),
              failed("account.detail.query", "TRADER_NOT_READY", "Trader is not ready"));
    // -1 has to give the same answer as -12 and must not fall under CTP_REJECTED.
    backend->result = -1;
    EXPECT_EQ(run("account.detail.query"),
              failed("account.detail.query", "TRADER_NOT_READY", "Trader is not ready"));
    // Stands for the refusals that are neither -1 nor -12.
    backend->result = -5;
    EXPECT_EQ(run("account.detail.query"),
              failed("account.detail.query", "CTP_REJECTED",
                     "CTP rejected the account detail query"));
    // Sent with an instrument_id, since without one the request is refused before the gateway's
    // result counts. This type reports the decimal code.
    EXPECT_EQ(send(R"({"type":"query.instrument_commission_rate","req_id":"r","data":{"instrument_id":"rb2610"}})",
                   true),
              failed("query.instrument_commission_rate", "-5", "Failed to query commission rate"));
    backend->result = 0;
    EXPECT_EQ(run("query.broker_trading_params"), ok("query.broker_trading_params"));
    EXPECT_EQ(run("account.detail.query"), ok("account.detail.query"));
    // The requester's req_id goes to the gateway, which echoes it in "account.detail".
    EXPECT_EQ(calls.back(), "queryAccountDetail(r)");
}

// The bank rows hand the requester's req_id to the gateway, which echoes it in the bank events;
// a session ending or a trader not logged in is "TRADER_NOT_READY", any other refusal
// "CTP_REJECTED".
TEST_F(QueryRequestsTest, BankQueryRowsGoldenTable) {
    struct Case {
        const char* type;
        const char* data;
        const char* call;
    };
    // The last row sends currency_id as the number 7. It is not turned into text, so the gateway
    // gets an empty currency.
    const Case cases[] = {
        {"bank_transfer.contract_banks.query", "{}", "queryContractBanks(r)"},
        {"bank_transfer.signed_accounts.query", "{}", "querySignedBankAccounts(r)"},
        {"bank_transfer.serials.query", R"({"currency_id":"USD"})", "queryTransferSerials(r,USD)"},
        {"bank_transfer.serials.query", R"({"currency_id":7})", "queryTransferSerials(r,)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        const std::string request =
            R"({"type":")" + std::string(c.type) + R"(","req_id":"r","data":)" + c.data + "}";
        // Each of the four requests is run against each of the four results, 16 replies in all.
        const std::pair<int, std::string> results[] = {
            {0, ok(c.type)},
            {-1, failed(c.type, "TRADER_NOT_READY", "Trader is not ready")},
            {-12, failed(c.type, "TRADER_NOT_READY", "Trader is not ready")},
            {-3, failed(c.type, "CTP_REJECTED", "CTP rejected the bank query")},
        };
        for (const auto& r : results) {
            calls.clear();
            backend->result = r.first;
            EXPECT_EQ(send(request, true), r.second) << r.first;
            // The same single call is expected when the reply is an error, so the refusal comes
            // from the gateway's result and not from a check made before it.
            EXPECT_EQ(calls, std::vector<std::string>{c.call});
        }
    }
}

TEST_F(QueryRequestsTest, FieldsReachTheGatewayAsTextsOnly) {
    // exec_order_sys_id is the number 5 and is dropped, which leaves the third argument empty in
    // the expected call; the two texts arrive unchanged.
    send(R"({"type":"query.exec_orders","req_id":"r","data":{"instrument_id":"m2609-C-3000","exchange_id":"DCE","exec_order_sys_id":5}})",
         true);
    send(R"({"type":"query.product","req_id":"r","data":{"product_id":"rb","exchange_id":"SHFE"}})",
         true);
    send(R"({"type":"query.instrument_commission_rate","req_id":"r","data":{"instrument_id":"rb2610"}})",
         true);
    // Only the product query has a clearing entry before it; the other two log their gateway call
    // alone.
    EXPECT_EQ(calls, (std::vector<std::string>{"queryExecOrders(m2609-C-3000,DCE,)",
                                               "clearProductList", "queryProduct(rb,SHFE)",
                                               "queryInstrumentCommissionRate(rb2610)"}));
}

// The list the answer refills is emptied before the query is sent.
TEST_F(QueryRequestsTest, ListQueriesEmptyTheirListFirst) {
    run("query.exchange");
    run("query.product");
    run("query.instrument");
    // The hooks and the fake share one log, so this comparison fixes the order and not just the
    // presence of the calls. Emptying a list after its query went out could discard rows that had
    // already arrived.
    EXPECT_EQ(calls, (std::vector<std::string>{"clearExchangeList", "queryExchange()",
                                               "clearProductList", "queryProduct(,)",
                                               "clearInstrumentList", "queryInstrument()"}));
}

TEST_F(QueryRequestsTest, SettlementHistoryValidation) {
    struct Case {
        const char* data;
        bool valid;
    };
    // A day is 8 digits and a month 6, and the mode is matched with its case, so DAY is refused.
    // Only the form counts. A value sent as a number is refused even though its digits would fit.
    const Case cases[] = {
        {R"({"mode":"day","value":"20261119"})", true},
        {R"({"mode":"month","value":"202611"})", true},
        {R"({"mode":"month","value":"000000"})", true},  // no calendar check
        {R"({"mode":"day","value":"2026111"})", false},
        {R"({"mode":"day","value":"202611190"})", false},
        {R"({"mode":"month","value":"2026-1"})", false},
        {R"({"mode":"month","value":"20261119"})", false},
        {R"({"mode":"day","value":"2026111a"})", false},
        {R"({"mode":"year","value":"2026"})", false},
        {R"({"mode":"day","value":20261119})", false},
        {R"({"value":"20261119"})", false},
        {R"({"mode":"DAY","value":"20261119"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        calls.clear();
        // Sent on the first pass, yet a valid request does not go to the query queue: the one
        // entry in the log comes from the history hook, not from enqueue.
        const std::string reply =
            send(R"({"type":"settlement.history.query","req_id":"r","data":)" +
                     std::string(c.data) + "}",
                 false);
        if (c.valid) {
            EXPECT_EQ(reply, "");
            // An ASSERT, because calls[0] below is undefined on an empty vector.
            ASSERT_EQ(calls.size(), 1u);
            // With position 0, rfind can match only at the start, which makes this a prefix test.
            // The mode and value after it are not compared.
            EXPECT_EQ(calls[0].rfind("history(r,", 0), 0u);
        } else {
            EXPECT_EQ(reply, failed("settlement.history.query", "SETTLEMENT_NOT_FOUND",
                                    "Invalid settlement history query"));
            EXPECT_TRUE(calls.empty());
        }
    }
    // The request below is as valid as the first row, so the refusal comes from the hook. The code
    // is the one for a full query queue, but the text is its own.
    historyAccepts = false;
    EXPECT_EQ(send(R"({"type":"settlement.history.query","req_id":"r","data":{"mode":"day","value":"20261119"}})",
                   false),
              failed("settlement.history.query", "QUERY_QUEUE_FULL",
                     "Settlement history queue is full or stopping"));
}

TEST_F(QueryRequestsTest, ConfirmAndDeclineAreAnsweredAtOnce) {
    // fromWorker is false and the gateway is still called straight away; the log compared at the
    // end has no enqueue entry.
    EXPECT_EQ(send(R"({"type":"settlement.confirm","req_id":"r"})", false),
              ok("settlement.confirm"));
    // Reported as CONFIRM_FAILED and not as a decimal code. The value stays set for the declines
    // below, which depend on declineResult alone.
    backend->result = -12;
    EXPECT_EQ(send(R"({"type":"settlement.confirm","req_id":"r"})", false),
              failed("settlement.confirm", "CONFIRM_FAILED", "Failed to confirm settlement"));
    EXPECT_EQ(send(R"({"type":"bootstrap.settlement.decline","req_id":"r"})", false),
              failed("bootstrap.settlement.decline", "SETTLEMENT_DECLINE_REJECTED",
                     "Settlement decline is only accepted while awaiting user confirmation"));
    backend->declineResult = true;
    EXPECT_EQ(send(R"({"type":"bootstrap.settlement.decline","req_id":"r"})", false),
              ok("bootstrap.settlement.decline"));
    EXPECT_EQ(calls, (std::vector<std::string>{"confirmSettlement", "confirmSettlement",
                                               "declineBootstrapSettlement",
                                               "declineBootstrapSettlement"}));
}

TEST_F(QueryRequestsTest, UnservedTypesAreUnknownAndNotQueued) {
    // The prefixes "query." and "settlement." are not enough for a type to be served.
    for (const char* type : {"query.nothing", "settlement.x"}) {
        SCOPED_TRACE(type);
        // The reply's type is "error" and not the request's type with ".ack", so failed() does not
        // fit here.
        EXPECT_EQ(send(R"({"type":")" + std::string(type) + R"(","req_id":"r"})", false),
                  R"({"data":{"error":{"code":"UNKNOWN_TYPE","message":"Unknown message type: )" +
                      std::string(type) + R"("},"success":false},"req_id":"r","type":"error"})");
    }
    EXPECT_TRUE(calls.empty());
}

// Answered at once on the io thread from the gateway's book; a missing, numeric or unknown
// parent id is not found.
TEST_F(QueryRequestsTest, AutoParentFromTheBook) {
    // The members of the object the book returns are placed in data next to error and success, not
    // nested under a name of their own.
    EXPECT_EQ(send(R"({"type":"query.auto_parent","req_id":"r","data":{"parent_id":"p1"}})", false),
              R"({"data":{"error":null,"parent_id":"p1","status":"OPENING","success":true},"req_id":"r","type":"query.auto_parent.ack"})");
    for (const char* data : {R"({})", R"({"parent_id":7})", R"({"parent_id":"p2"})"}) {
        SCOPED_TRACE(data);
        EXPECT_EQ(send(R"({"type":"query.auto_parent","req_id":"r","data":)" + std::string(data) +
                           "}",
                       false),
                  failed("query.auto_parent", "AUTO_PARENT_NOT_FOUND", "AUTO parent not found"));
    }
    // Four requests make two lookups: the missing id and the number 7 are answered without asking
    // the book.
    EXPECT_EQ(calls, (std::vector<std::string>{"autoParent(p1)", "autoParent(p2)"}));
}

TEST_F(QueryRequestsTest, CloseFreezeMetricsFromTheBook) {
    // One instance serves the whole process, so counts left by another test would show up in the
    // exact text below. It is reset first for that reason, and again at the end for the tests that
    // follow.
    auto& metrics = close_freeze::CloseFreezeMetrics::instance();
    metrics.resetForTest();
    // With nothing recorded, the groups come out as empty objects and the two lists as empty
    // arrays; none is null or left out.
    EXPECT_EQ(
        send(R"({"type":"query.close_freeze_metrics","req_id":"r"})", false),
        R"({"data":{"availability_alert_by_source":{},"availability_by_readiness":{},"error":null,"mode":"OBSERVE_ACTIVITY_ONLY","position_book":[],"reservation_by_outcome":{},"reserved_close_volume":[],"success":true},"req_id":"r","type":"query.close_freeze_metrics.ack"})");
    // Recorded twice, so that the expected 2 shows the counts adding up and not just a mark being
    // set.
    metrics.recordAvailability("READY", nullptr);
    metrics.recordAvailability("READY", nullptr);
    // The handler does not interpret the rows of the book; they have to come back equal to what
    // was put in.
    const json row = {{"bucket", "TODAY"}, {"exchange_id", "SHFE"}, {"instrument_id", "rb2605"},
                      {"position_side", "LONG"}, {"volume", 3}};
    backend->reserved.push_back(row);
    const json bookRow = {{"exchange_id", "DCE"}, {"hedge_flag", "SPECULATION"},
                          {"instrument_id", "m2605"}, {"long_today", 0}, {"long_yesterday", 0},
                          {"short_today", 1}, {"short_yesterday", 2}};
    backend->book.push_back(bookRow);
    // data copies the member out before the parsed temporary is destroyed at the end of the
    // statement.
    const json data = json::parse(send(R"({"type":"query.close_freeze_metrics","req_id":"r"})",
                                       false))["data"];
    EXPECT_EQ(data["availability_by_readiness"], (json{{"READY", 2}}));
    EXPECT_EQ(data["reserved_close_volume"], json::array({row}));
    EXPECT_EQ(data["position_book"], json::array({bookRow}));
    // Reached even when a check above fails, since EXPECT does not end the test.
    metrics.resetForTest();
    EXPECT_TRUE(calls.empty());
}

TEST(QueryRequestsTypes, HistoryValidationIsAPureFunction) {
    // Static functions, so neither a backend nor hooks are needed here.
    EXPECT_TRUE(QueryRequests::validSettlementHistoryQuery("day", "19700101"));
    EXPECT_FALSE(QueryRequests::validSettlementHistoryQuery("day", ""));
    // 202611 has the form of a month, so it is the empty mode that fails.
    EXPECT_FALSE(QueryRequests::validSettlementHistoryQuery("", "202611"));
    // History requests have a hook of their own, so the type has to stay out of the queued ones.
    EXPECT_FALSE(QueryRequests::isQueuedType("settlement.history.query"));
    EXPECT_TRUE(QueryRequests::isQueuedType("bank_transfer.serials.query"));
    EXPECT_TRUE(QueryRequests::isQueuedType("account.detail.query"));
}

}  // namespace
