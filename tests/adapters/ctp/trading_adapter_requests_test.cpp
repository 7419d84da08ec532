// Request side of the trading adapter that needs no broker: refusals, return codes, the
// state of a session that never connected.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"
#include "trader_handler_peer.h"
#include "trading_adapter_fixture.h"

using namespace adapterfix;
using adapters::ctp::CTPTradingApiAdapter;
namespace pt = ports::trading;

namespace {

// Checks the parts that refusals share: no success, no request id in the result or in its error,
// and the given code, message and source. The message is added to the other checks because many
// calls go through here and a bare failure would not tell which one broke.
void expectRefused(const pt::RequestResult& r, const std::string& message,
                   const std::string& source, std::int32_t code = -1) {
    EXPECT_FALSE(r.success) << message;
    EXPECT_EQ(r.request_id, 0u) << message;
    EXPECT_EQ(r.error.code, code) << message;
    EXPECT_EQ(r.error.request_id, 0u) << message;
    EXPECT_EQ(r.error.message, message);
    EXPECT_EQ(r.error.source, source) << message;
}

}  // namespace

// The table fits one rule: success needs code 0, or a positive code equal to the request id, as in
// 7/7. So 7/6 fails, and so does -3/-3 although the two are equal. A negative id is reported as 0,
// while a positive one is kept even on failure, as in -2/9.
TEST(TradingAdapterRequests, ResultFromReturnCode) {
    struct Case {
        std::int32_t code;
        std::int32_t request_id;
        bool success;
        std::uint64_t want_request_id;
    };
    const std::vector<Case> cases = {
        {0, 0, true, 0},  {0, 4, true, 4},   {7, 7, true, 7},    {7, 0, false, 0},
        {7, 6, false, 6}, {-1, 0, false, 0}, {-3, -3, false, 0}, {-2, 9, false, 9},
    };
    for (const auto& c : cases) {
        const auto r = CTPTradingApiAdapter::resultFromReturnCode(c.code, c.request_id);
        EXPECT_EQ(r.success, c.success) << c.code << "/" << c.request_id;
        EXPECT_EQ(r.request_id, c.want_request_id) << c.code << "/" << c.request_id;
        if (!c.success) {
            EXPECT_EQ(r.error.code, c.code);
            // The error's own id stays 0 even where the result keeps one, so callers should read
            // the id from the result.
            EXPECT_EQ(r.error.request_id, 0u);
            EXPECT_EQ(r.error.message, "CTP_REQUEST_REJECTED");
            EXPECT_EQ(r.error.source, "ctp");
        }
    }
}

// Each request has a missing or invalid field, and the source "validation" shows that it was
// turned away before the handler saw it. An unconnected handler would refuse too, but with the
// source "ctp".
TEST(TradingAdapterRequests, ValidationRefusals) {
    SlotDriver d;
    auto& a = *d.adapter;

    pt::OrderRequest order;
    order.order_id = "c1";
    order.instrument_id = "rb2501";
    order.volume = 0;
    const auto r = a.submitOrder(order, [](const pt::OrderUpdate&) {});
    expectRefused(r, "INVALID_ORDER", "validation");
    // The submit code is 0 although the order was refused. A caller has to look at success first,
    // since 0 is also the code of an order that was sent.
    EXPECT_EQ(r.submit_code, 0);
    EXPECT_EQ(r.submit_evidence, 0);
    EXPECT_FALSE(r.submit_attempted);
    EXPECT_EQ(r.order_ref, "");
    // The volume is repaired before the instrument is cleared, so the second refusal can come from
    // nothing but the missing instrument.
    order.volume = 1;
    order.instrument_id.clear();
    expectRefused(a.submitOrder(order, nullptr), "INVALID_ORDER", "validation");

    pt::ExecOrderRequest exec;
    exec.instrument_id = "m2501-C-3000";
    exec.volume = 1;
    exec.action_type = pt::ExecActionType::UNKNOWN;
    expectRefused(a.submitExecOrder(exec, nullptr), "INVALID_EXEC_ORDER", "validation");
    // The action is valid again, which leaves the negative volume as the cause.
    exec.action_type = pt::ExecActionType::EXEC;
    exec.volume = -1;
    expectRefused(a.submitExecOrder(exec, nullptr), "INVALID_EXEC_ORDER", "validation");

    pt::CancelOrderRequest cancel;
    cancel.order_id = "c1";
    cancel.instrument_id = "rb2501";
    // A client order id and an instrument are not enough to cancel an order this adapter does not
    // know. The next test shows that an order reference alone passes this check.
    expectRefused(a.cancelOrder(cancel), "INVALID_CANCEL_ORDER", "validation");
    pt::CancelExecOrderRequest cancel_exec;
    expectRefused(a.cancelExecOrder(cancel_exec), "INVALID_CANCEL_EXEC_ORDER", "validation");

    expectRefused(a.queryInstrument("", nullptr), "INVALID_INSTRUMENT_ID", "validation");
    expectRefused(a.changePassword("u1", "", "new"), "INVALID_PASSWORD_UPDATE", "validation");
    expectRefused(a.changePassword("", "old", "new"), "INVALID_PASSWORD_UPDATE", "validation");
    expectRefused(a.changePassword("u1", "old", ""), "INVALID_PASSWORD_UPDATE", "validation");
}

// Before a login the handler refuses every request with -1 and draws no request id.
TEST(TradingAdapterRequests, RequestsOfASessionThatIsNotLoggedIn) {
    SlotDriver d;
    auto& a = *d.adapter;
    int request_ids = 0;
    // Shared by the calls that take an id callback. A single run would mean that a request drew an
    // id before it was refused.
    auto on_id = [&](std::uint64_t) { ++request_ids; };

    // A cancel with only the order reference passes validation and goes to the handler.
    pt::CancelOrderRequest cancel;
    cancel.order_ref = "12";
    // The entries are evaluated from first to last, and the index in the trace is the position in
    // this list: 0 is cancelOrder, 25 is login. Empty row callbacks are passed to several calls,
    // so the refusal must not depend on having one.
    const std::vector<pt::RequestResult> results = {
        a.cancelOrder(cancel),
        a.queryOrders([](const pt::OrderUpdate&) {}),
        a.queryTrades(nullptr),
        a.queryPositions(nullptr),
        a.queryAccount(nullptr, on_id),
        a.queryInstruments(nullptr, on_id),
        a.queryInstrument("rb2501", nullptr),
        a.queryPositionDetails(on_id),
        a.queryPositionCombines(on_id),
        a.queryExecOrders("", "", "", on_id),
        a.queryInvestorInfo(on_id),
        a.queryExchange("", on_id),
        a.queryProduct("", "", on_id),
        a.queryBrokerTradingParams(on_id),
        a.queryContractBanks(on_id),
        a.querySignedBankAccounts(on_id),
        a.submitBankToFuture(pt::BankTransferSubmit(), on_id),
        a.submitFutureToBank(pt::BankTransferSubmit(), on_id),
        a.queryBankBalance(pt::BankTransferSubmit(), on_id),
        a.queryTransferSerials("", on_id),
        a.queryCommissionRate("rb2501"),
        a.queryOptionCommissionRate("rb2501"),
        a.queryMarginRate("rb2501", pt::HedgeFlag::HEDGE),
        a.queryOptionTradeCost("rb2501", pt::HedgeFlag::SPECULATION, 1.0, 2.0),
        a.changePassword("u1", "old", "new"),
        a.login(pt::LoginRequest{"u1", "secret"}),
        a.logout(),
    };
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        expectRefused(results[i], "CTP_REQUEST_REJECTED", "ctp");
    }
    EXPECT_EQ(request_ids, 0);

    pt::OrderRequest order;
    order.order_id = "c1";
    order.instrument_id = "rb2501";
    order.volume = 1;
    // Order submission gives its own reason, TRADER_NOT_READY, instead of the general rejection
    // text. Evidence 0 and no attempt tell the caller that nothing was sent.
    const auto sent = a.submitOrder(order, [](const pt::OrderUpdate&) {});
    EXPECT_FALSE(sent.success);
    EXPECT_EQ(sent.submit_code, -1);
    EXPECT_EQ(sent.submit_evidence, 0);
    EXPECT_FALSE(sent.submit_attempted);
    EXPECT_EQ(sent.submit_reason, "TRADER_NOT_READY");
    EXPECT_EQ(sent.error.message, "TRADER_NOT_READY");
    EXPECT_EQ(sent.error.source, "ctp");

    // The failed login above must leave no trace, so the session still reads as unconnected, with
    // an empty trading day and zero ids.
    EXPECT_FALSE(a.isConnected());
    EXPECT_FALSE(a.isLoggedIn());
    EXPECT_FALSE(a.isReady());
    EXPECT_FALSE(a.isSettlementConfirmed());
    EXPECT_EQ(a.tradingDay(), "");
    EXPECT_EQ(a.frontId(), 0);
    EXPECT_EQ(a.sessionId(), 0);
}

// The start fails on the local folder, so no broker is needed, and the failure has to come back as
// a refused result from connect() rather than as an exception.
TEST(TradingAdapterRequests, ConnectReportsAFailedStart) {
    testutil::TempDir dir;
    CTPProviderConfig config = baseConfig();
    config.is_production_mode = true;
    // The flow folder cannot be created below a plain file.
    config.flow_path = dir.write("file", "x");
    CTPTradingApiAdapter adapter(config, std::string("main-td"));
    pt::ConnectionConfig connection;
    connection.front = "tcp://127.0.0.1:1";
    expectRefused(adapter.connect(connection), "CTP_CONNECT_FAILED", "ctp");
}

TEST(TradingAdapterRequests, ConstructorsNameTheirHandler) {
    CTPTradingApiAdapter main_td(baseConfig());
    CTPTradingApiAdapter query_td(baseConfig(), std::string("query-td"));
    // A null handler is replaced by one that the adapter makes itself, under the default name
    // main-td. The pointer type is spelled out to pick that constructor.
    CTPTradingApiAdapter given(baseConfig(), std::shared_ptr<CTPTraderHandler>());
    ASSERT_TRUE(main_td.handler());
    ASSERT_TRUE(query_td.handler());
    ASSERT_TRUE(given.handler());
    EXPECT_EQ(peer(*main_td.handler()).instance_name, "main-td");
    EXPECT_EQ(peer(*query_td.handler()).instance_name, "query-td");
    // The name has an effect beyond the label: the handler called query-td is not primary.
    EXPECT_FALSE(peer(*query_td.handler()).is_primary);
    EXPECT_EQ(peer(*given.handler()).instance_name, "main-td");
    // Every slot is installed at construction.
    std::lock_guard<std::mutex> lock(peer(*main_td.handler()).callback_mutex);
    // Three slots stand in for the full set; a newly added slot is not covered until it gets a
    // line here.
    EXPECT_TRUE(peer(*main_td.handler()).orderCallback);
    EXPECT_TRUE(peer(*main_td.handler()).bankBusinessCallback);
    EXPECT_TRUE(peer(*main_td.handler()).optionTradeCostCallback);
}
