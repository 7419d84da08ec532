// Instrument, exchange, product, rate and broker-parameter queries against the simulated front.

#include <gtest/gtest.h>

#include "log_capture.h"
#include "trader_handler_peer.h"
#include "trader_handler_sim.h"

using namespace traderfix;

namespace {

// Sends an unfiltered query and then a filtered one through the same handler. The recorder keeps
// the rows of both, which is why the second answer is found at index 2.
TEST(TraderReferenceE2E, InstrumentsAllAndOne) {
    // Declared before the trader, so it is destroyed after it and still exists while the handler
    // shuts down.
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.ready());
    int cb_id = 0;
    // The id callback has to run before the call returns, because cb_id is compared straight away
    // with no wait.
    const int ret = t.handler->ReqQryInstrument("", [&](int id) { cb_id = id; });
    EXPECT_GT(ret, 0);
    EXPECT_EQ(ret, cb_id);  // the request id when sent
    // Waits for the row flagged last instead of any row, since this answer has two. The empty()
    // test must come first because back() on an empty container is undefined.
    ASSERT_TRUE(t.rec.waitFor(
        [&] { return !t.rec.instruments.empty() && t.rec.instruments.back().is_last; }));
    t.rec.locked([&] {
        // ASSERT_EQ leaves the lambda, not the whole test. Its job is to protect the indexing that
        // follows inside this block.
        ASSERT_EQ(t.rec.instruments.size(), 2u);
        EXPECT_FALSE(t.rec.instruments[0].is_last);
        for (const auto& r : t.rec.instruments) EXPECT_EQ(r.request_id, ret);
    });
    EXPECT_TRUE(logs.contains(
        "[main-td] ReqQryInstrument instrument= request_id=" + std::to_string(ret) + " ret=0"));
    // Polled, unlike the send line above, because the completion line may be written after the
    // last row has reached the recorder.
    EXPECT_TRUE(waitForLog(logs, "[main-td] === Query Instrument Complete ==="));

    const int one = t.handler->ReqQryInstrument("rb2610", nullptr);
    EXPECT_EQ(one, ret + 1);
    // Two rows from the first query plus one from this query make three.
    ASSERT_TRUE(t.rec.waitFor([&] { return t.rec.instruments.size() == 3u; }));
    t.rec.locked([&] {
        EXPECT_STREQ(t.rec.instruments[2].record.InstrumentID, "rb2610");
        EXPECT_TRUE(t.rec.instruments[2].is_last);
        EXPECT_EQ(t.rec.instruments[2].request_id, one);
    });

    // A commission query sent right after returns 0, not its request id.
    EXPECT_EQ(t.handler->ReqQryInstrumentCommissionRate("rb2610"), 0);
    // The commission query still used up a number even though it returned 0. If ret was 5, one is
    // 6 and the counter now stands at 7.
    EXPECT_EQ(peer(*t.handler).request_id.load(), one + 1);
}

// A query that matches nothing still produces one callback, with an all-zero record, the last flag
// and the query's own id. Code that waits for is_last therefore finishes, but it must not take
// that record for a real instrument.
TEST(TraderReferenceE2E, EmptyInstrumentAnswerHandsOneZeroRow) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.ready());
    const int id = t.handler->ReqQryInstrument("nosuch", nullptr);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(t.rec.waitFor([&] { return !t.rec.instruments.empty(); }));
    t.rec.locked([&] {
        EXPECT_TRUE(isAllZero(t.rec.instruments[0].record));
        EXPECT_TRUE(t.rec.instruments[0].is_last);
        EXPECT_EQ(t.rec.instruments[0].request_id, id);
    });
    EXPECT_TRUE(logs.contains("[main-td] No instrument data, sending empty is_last message"));
}

// Sends three queries without waiting in between. These methods return a send status of 0, so the
// callback is the route by which the caller learns the id needed to match rows to queries.
TEST(TraderReferenceE2E, ExchangesProductsAndBrokerParameters) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.ready());
    int ex_id = 0, prod_id = 0, params_id = 0;
    EXPECT_EQ(t.handler->ReqQryExchange("", [&](int id) { ex_id = id; }), 0);
    EXPECT_EQ(t.handler->ReqQryProduct("", "CFFEX", [&](int id) { prod_id = id; }), 0);
    EXPECT_EQ(t.handler->ReqQryBrokerTradingParams([&](int id) { params_id = id; }), 0);
    // One wait covers all three answers, so the test does not depend on the order in which they
    // arrive.
    ASSERT_TRUE(t.rec.waitFor([&] {
        return !t.rec.exchanges.empty() && t.rec.exchanges.back().is_last &&
               !t.rec.products.empty() && t.rec.products.back().is_last &&
               !t.rec.broker_params.empty();
    }));
    t.rec.locked([&] {
        EXPECT_EQ(t.rec.exchanges.size(), 2u);
        EXPECT_EQ(t.rec.exchanges[0].request_id, ex_id);
        // The exchange filter CFFEX, with an empty product id, leaves a single product.
        ASSERT_EQ(t.rec.products.size(), 1u);
        EXPECT_STREQ(t.rec.products[0].record.ProductID, "IO");
        EXPECT_EQ(t.rec.products[0].request_id, prod_id);
        EXPECT_EQ(t.rec.broker_params[0].request_id, params_id);
        EXPECT_STREQ(t.rec.broker_params[0].record.InvestorID, "u1");
    });
    EXPECT_TRUE(logs.contains("[main-td] ReqQryExchange, exchange_id=, ret=0"));
    EXPECT_TRUE(logs.contains("[main-td] Exchange: SHFE, Name: 上海期货交易所"));
    EXPECT_TRUE(logs.contains("[main-td] ReqQryProduct, product_id=, exchange_id=CFFEX, ret=0"));
    EXPECT_TRUE(
        logs.contains("[main-td] Product: IO, Name: 沪深300期权, Exchange: CFFEX, ProductClass: 2, "
                      "PriceTick: 0.2"));
    EXPECT_TRUE(logs.contains(
        "[main-td] BrokerTradingParams: BrokerID=9999, InvestorID=u1, MarginPriceType=1"));
    EXPECT_TRUE(waitForLog(logs, "[main-td] === Query BrokerTradingParams Complete ==="));
    EXPECT_TRUE(waitForLog(logs, "[main-td] === Query Exchange Complete ==="));
}

// Return values differ between rate queries: the two commission queries give 0 on success, while
// margin rate and trade cost give their request id.
TEST(TraderReferenceE2E, RateQueriesRowsAndResults) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.ready());
    EXPECT_EQ(t.handler->ReqQryInstrumentCommissionRate("rb2610"), 0);
    EXPECT_EQ(t.handler->ReqQryOptionInstrCommRate("IO2612-C-4000"), 0);
    // Passing '\0' as the hedge flag selects the default: the send line checked below shows
    // hedge_flag=1.
    const int margin = t.handler->ReqQryInstrumentMarginRate("rb2610", '\0');
    EXPECT_EQ(margin, peer(*t.handler).request_id.load());
    const int cost = t.handler->ReqQryOptionInstrTradeCost("IO2612-C-4000", '1', 120.5, 4010);
    // Nothing else takes a number between the two calls, so the ids are consecutive.
    EXPECT_EQ(cost, margin + 1);
    ASSERT_TRUE(t.rec.waitFor([&] {
        return !t.rec.commission_rates.empty() && !t.rec.option_commission_rates.empty() &&
               !t.rec.margin_rates.empty() && !t.rec.trade_costs.empty();
    }));
    t.rec.locked([&] {
        EXPECT_DOUBLE_EQ(t.rec.commission_rates[0].record.OpenRatioByVolume, 1.5);
        EXPECT_TRUE(t.rec.commission_rates[0].is_last);
        EXPECT_DOUBLE_EQ(t.rec.option_commission_rates[0].record.StrikeRatioByVolume, 1);
        EXPECT_EQ(t.rec.margin_rates[0].request_id, margin);
        EXPECT_DOUBLE_EQ(t.rec.margin_rates[0].record.ShortMarginRatioByMoney, 0.12);
        EXPECT_EQ(t.rec.trade_costs[0].request_id, cost);
        EXPECT_DOUBLE_EQ(t.rec.trade_costs[0].record.FixedMargin, 5000);
    });
    EXPECT_TRUE(logs.contains(
        "[main-td] ReqQryInstrumentMarginRate instrument=rb2610 hedge_flag=1 request_id=" +
        std::to_string(margin) + " ret=0"));
    EXPECT_TRUE(
        logs.contains("[main-td] ReqQryOptionInstrTradeCost instrument=IO2612-C-4000 hedge_flag=1 "
                      "input_price=120.5 underlying_price=4010 request_id=" +
                      std::to_string(cost) + " ret=0"));
    EXPECT_TRUE(logs.contains(
        "[main-td] CommissionRate: Instrument=rb2610 OpenByMoney=0.0001 OpenByVol=1.5"));
    EXPECT_TRUE(waitForLog(logs, "[main-td] === Query InstrumentMarginRate Complete ==="));
    EXPECT_TRUE(
        logs.contains("[main-td] OptionInstrTradeCost: Instrument=IO2612-C-4000 FixedMargin=5000"));
}

// Covers two ways a rate query ends without data. An empty answer gives a zero row and the
// completion line; an error answer gives an error callback and a zero row, but no completion line.
TEST(TraderReferenceE2E, EmptyRateAnswerAndRateErrorCloseWithAZeroRow) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.ready());
    EXPECT_EQ(t.handler->ReqQryInstrumentCommissionRate("zz9999"), 0);
    ASSERT_TRUE(t.rec.waitFor([&] { return t.rec.commission_rates.size() == 1u; }));
    t.rec.locked([&] {
        EXPECT_TRUE(isAllZero(t.rec.commission_rates[0].record));
        EXPECT_TRUE(t.rec.commission_rates[0].is_last);
    });
    EXPECT_TRUE(waitForLog(logs, "[main-td] === Query InstrumentCommissionRate Complete ==="));

    // Makes the answer fail, not the send, so the call below still returns a positive id.
    t.sim->failNextResponse("ReqQryInstrumentMarginRate", 90, "busy");
    const int id = t.handler->ReqQryInstrumentMarginRate("rb2610", '3');
    ASSERT_GT(id, 0);
    // Waiting for the row is enough to read the error as well, because the handler reports the
    // error before it hands over the closing row.
    ASSERT_TRUE(t.rec.waitFor([&] { return !t.rec.margin_rates.empty(); }));
    t.rec.locked([&] {
        ASSERT_EQ(t.rec.errors.size(), 1u);
        EXPECT_EQ(t.rec.errors[0].label, "QryInstrumentMarginRate");
        EXPECT_EQ(t.rec.errors[0].request_id, id);
        EXPECT_TRUE(isAllZero(t.rec.margin_rates[0].record));
        EXPECT_TRUE(t.rec.margin_rates[0].is_last);
        EXPECT_EQ(t.rec.margin_rates[0].request_id, id);
    });
    EXPECT_FALSE(logs.contains("=== Query InstrumentMarginRate Complete ==="));
}

// Runs seven queries whose answers fail and checks that each error carries the right label.
// Instrument, exchange, product and broker-parameter queries deliver no row after an error,
// whereas the rate queries also deliver a closing zero row.
TEST(TraderReferenceE2E, ReferenceErrorReachesOnlyTheErrorSlot) {
    SimTrader t;
    ASSERT_TRUE(t.ready());
    // The request name tells the simulator which answer to fail, and label is the name the handler
    // should report, which drops the leading Req. The send closures capture the trader by
    // reference, so the table must not outlive it.
    struct Case {
        const char* request;
        const char* label;
        std::function<int()> send;
    } cases[] = {
        {"ReqQryInstrument", "QryInstrument",
         [&] { return t.handler->ReqQryInstrument("", nullptr); }},
        {"ReqQryExchange", "QryExchange", [&] { return t.handler->ReqQryExchange("", nullptr); }},
        {"ReqQryProduct", "QryProduct", [&] { return t.handler->ReqQryProduct("", "", nullptr); }},
        {"ReqQryBrokerTradingParams", "QryBrokerTradingParams",
         [&] { return t.handler->ReqQryBrokerTradingParams(nullptr); }},
        {"ReqQryInstrumentCommissionRate", "QryInstrumentCommissionRate",
         [&] { return t.handler->ReqQryInstrumentCommissionRate("rb2610"); }},
        {"ReqQryOptionInstrCommRate", "QryOptionInstrCommRate",
         [&] { return t.handler->ReqQryOptionInstrCommRate("IO2612-C-4000"); }},
        {"ReqQryOptionInstrTradeCost", "QryOptionInstrTradeCost",
         [&] { return t.handler->ReqQryOptionInstrTradeCost("IO2612-C-4000", '1', 1, 1); }},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        t.sim->failNextResponse(c.request, 90, "x");
        // Accepts zero as well as positive values because some of these methods return a status
        // and others return an id.
        EXPECT_GE(c.send(), 0) << c.request;
        ++n;
        // Waiting until the error count equals n finishes one case before the next starts, so
        // back() below belongs to the current case. In the third case, for example, n is 3.
        ASSERT_TRUE(t.rec.waitFor([&] { return t.rec.errors.size() == n; })) << c.request;
        t.rec.locked([&] { EXPECT_EQ(t.rec.errors.back().label, c.label); });
    }
    // Rate members close the query with one zero row after the error.
    ASSERT_TRUE(t.rec.waitFor([&] {
        return t.rec.commission_rates.size() == 1u && t.rec.option_commission_rates.size() == 1u &&
               t.rec.trade_costs.size() == 1u;
    }));
    t.rec.locked([&] {
        // An empty answer to an instrument query yields a zero row, but a failed one yields none,
        // so a caller has to watch the error callback to know that the query ended.
        EXPECT_TRUE(t.rec.instruments.empty());
        EXPECT_TRUE(t.rec.exchanges.empty());
        EXPECT_TRUE(t.rec.products.empty());
        EXPECT_TRUE(t.rec.broker_params.empty());
        EXPECT_TRUE(isAllZero(t.rec.trade_costs[0].record));
        EXPECT_TRUE(t.rec.trade_costs[0].is_last);
    });
}

// Separates two kinds of refusal. Before login the handler returns -1 without taking a number or
// running the callback; after login, a failed send returns the API's own negative code.
TEST(TraderReferenceE2E, RefusalsBeforeAndAtTheSend) {
    SimTrader t;
    // Connects without logging in, which is the state that the first group of checks needs.
    ASSERT_TRUE(t.connect(t.config()));
    bool called = false;
    auto cb = [&](int) { called = true; };
    EXPECT_EQ(t.handler->ReqQryInstrument("", cb), -1);
    EXPECT_EQ(t.handler->ReqQryExchange("", cb), -1);
    EXPECT_EQ(t.handler->ReqQryProduct("", "", cb), -1);
    EXPECT_EQ(t.handler->ReqQryBrokerTradingParams(cb), -1);
    EXPECT_EQ(t.handler->ReqQryInstrumentCommissionRate("rb2610"), -1);
    EXPECT_EQ(t.handler->ReqQryOptionInstrCommRate("rb2610"), -1);
    EXPECT_EQ(t.handler->ReqQryInstrumentMarginRate("rb2610", '1'), -1);
    EXPECT_EQ(t.handler->ReqQryOptionInstrTradeCost("rb2610", '1', 0, 0), -1);
    EXPECT_FALSE(called);
    // Still 0 after eight refused queries, so a refusal leaves no gap in the numbering.
    EXPECT_EQ(peer(*t.handler).request_id.load(), 0);

    ASSERT_TRUE(t.login());
    t.sim->failNextCall("ReqQryInstrumentMarginRate", -3);
    // The method returns an id on success and the send's code on failure, so callers must check
    // the sign before using the result as an id.
    EXPECT_EQ(t.handler->ReqQryInstrumentMarginRate("rb2610", '1'), -3);
    t.sim->failNextCall("ReqQryInstrument", -2);
    int id = 0;
    EXPECT_EQ(t.handler->ReqQryInstrument("", [&](int i) { id = i; }), -2);
    // The callback received an id although the send failed with -2, and that number stays used. A
    // caller that stored it must check the return value and drop the id, since the query was not
    // sent.
    EXPECT_EQ(id, peer(*t.handler).request_id.load());
}

}  // namespace
