// Routing of broker returns by the trading adapter, against the simulated broker front.

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapters/ctp/ctp_protocol_converter.h"
#include "trading_adapter_sim.h"
#include "wait_for.h"

using namespace adaptersim;

namespace {

std::size_t lastRows(const std::vector<pt::OrderUpdate>& items) {
    return static_cast<std::size_t>(std::count_if(
        items.begin(), items.end(), [](const pt::OrderUpdate& u) { return u.is_last; }));
}

std::string utf8ToGbk(const std::string& utf8) {
    iconv_t cd = iconv_open("GBK", "UTF-8");
    std::string in = utf8;
    std::string out(in.size() * 2 + 4, '\0');
    char* src = in.data();
    size_t src_left = in.size();
    char* dst = out.data();
    size_t dst_left = out.size();
    iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    out.resize(out.size() - dst_left);
    return out;
}

}  // namespace

TEST(TradingAdapterRoutingE2E, LiveReportsReachThePerOrderCallbackUntilTheTerminalOne) {
    Inbox<pt::OrderUpdate> per_order, processed, raw;
    SimAdapter s;
    ASSERT_TRUE(s.ready());
    auto& a = *s.adapter;
    a.setOrderCallback(processed.sink());
    a.setRawOrderCallback(raw.sink());

    const auto r = a.submitOrder(limitOrder("c-1", 3400), per_order.sink());
    // A normal send: not yet known to be accepted, so success stays false.
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.submit_code, 0);
    EXPECT_EQ(r.submit_evidence, 1);
    EXPECT_TRUE(r.submit_attempted);
    EXPECT_EQ(r.order_ref, "42");
    EXPECT_GT(r.request_id, 0u);
    EXPECT_EQ(r.submit_reason, "");
    EXPECT_EQ(r.error.code, 0);
    EXPECT_EQ(r.error.message, "ORDER_SUBMISSION_REJECTED");
    EXPECT_EQ(r.error.source, "ctp");

    ASSERT_TRUE(per_order.waitFor([](const std::vector<pt::OrderUpdate>& items) {
        return hasStatus(items, "SUBMITTED") && !sysIdOf(items).empty();
    }));
    EXPECT_EQ(a.perOrderCallbackCount(), 1u);
    EXPECT_EQ(a.orderRefMappingCount(), 1u);

    pt::CancelOrderRequest cancel;
    cancel.order_id = "c-1";
    cancel.instrument_id = "rb2610";
    cancel.exchange_id = "SHFE";
    cancel.order_ref = r.order_ref;  // by reference alone: front and session identify it
    cancel.front_id = a.frontId();
    cancel.session_id = a.sessionId();
    ASSERT_TRUE(a.cancelOrder(cancel).success);
    ASSERT_TRUE(per_order.waitFor(
        [](const std::vector<pt::OrderUpdate>& items) { return hasStatus(items, "CANCELED"); }));
    // The terminal report dropped the order's callback and its mapping.
    EXPECT_TRUE(testutil::waitFor([&] { return a.perOrderCallbackCount() == 0; }));
    EXPECT_EQ(a.orderRefMappingCount(), 0u);

    for (const auto& u : per_order.items()) {
        EXPECT_EQ(u.order_id, "c-1");
        EXPECT_FALSE(u.from_query);
        EXPECT_EQ(u.request_id, 0u);
    }
    EXPECT_TRUE(per_order.items().back().is_terminal);
    // The raw callback saw every report first, with the client order id; the processed
    // callback saw none of them.
    EXPECT_EQ(raw.size(), per_order.size());
    for (const auto& u : raw.items()) EXPECT_EQ(u.order_id, "c-1");
    EXPECT_EQ(processed.size(), 0u);
}

// Trades are matched to their orders by the exchange's order number. A finished order's number
// goes at the first return of a later trading day (the broker's flow brings every trade of a
// day before it); a working one's stays one day more (the broker forgot it with its day).
TEST(TradingAdapterRoutingE2E, ExchangeNumbersOfEndedDaysGoAtTheNextDaysFirstReturn) {
    Inbox<pt::OrderUpdate> c1, c2, c3, c4, c5;
    Inbox<pt::TradeUpdate> trades;
    SimAdapter s;
    ASSERT_TRUE(s.ready());
    auto& a = *s.adapter;
    a.setTradeCallback(trades.sink());
    const auto rests = [&](const std::string& id, Inbox<pt::OrderUpdate>& inbox) {
        a.submitOrder(limitOrder(id, 3400), inbox.sink());
        return inbox.waitFor([](const std::vector<pt::OrderUpdate>& items) {
            return hasStatus(items, "SUBMITTED") && !sysIdOf(items).empty();
        });
    };
    const auto nextDay = [&](const std::string& day) {
        std::string error;
        return s.sim->advanceTradingDayLive(day, &error) && a.confirmSettlement().success &&
               testutil::waitFor([&] { return a.tradingDay() == day && a.isReady(); });
    };

    ASSERT_TRUE(rests("c-1", c1));
    pt::CancelOrderRequest cancel;
    cancel.order_id = "c-1";
    cancel.instrument_id = "rb2610";
    cancel.exchange_id = "SHFE";
    cancel.order_sys_id = sysIdOf(c1.items());
    ASSERT_TRUE(a.cancelOrder(cancel).success);
    ASSERT_TRUE(c1.waitFor(
        [](const std::vector<pt::OrderUpdate>& items) { return hasStatus(items, "CANCELED"); }));
    ASSERT_TRUE(rests("c-2", c2));
    ASSERT_TRUE(s.sim->fillResting(sysIdOf(c2.items()), 1));
    ASSERT_TRUE(trades.waitForCount(1));
    EXPECT_EQ(trades.items()[0].order_id, "c-2");
    ASSERT_TRUE(rests("c-3", c3));  // still working when the day ends
    EXPECT_EQ(a.exchangeOrderMappingCount(), 3u);

    ASSERT_TRUE(nextDay("20261215"));
    EXPECT_EQ(a.exchangeOrderMappingCount(), 3u);  // no return of the new day yet
    ASSERT_TRUE(rests("c-4", c4));
    EXPECT_EQ(a.exchangeOrderMappingCount(), 2u);  // c-3 and c-4

    ASSERT_TRUE(nextDay("20261216"));
    ASSERT_TRUE(rests("c-5", c5));
    EXPECT_EQ(a.exchangeOrderMappingCount(), 2u);  // c-4 and c-5
    ASSERT_TRUE(s.sim->fillResting(sysIdOf(c5.items()), 1));
    ASSERT_TRUE(trades.waitForCount(2));
    EXPECT_EQ(trades.items()[1].order_id, "c-5");
}

// After a re-login the order references start again; the report of an order of the older
// session that reuses a reference must reach neither the newer order nor its mapping, and
// neither must its trade.
TEST(TradingAdapterRoutingE2E, OlderSessionOrderWithReusedReferenceNeverReachesTheNewerOrder) {
    Inbox<pt::OrderUpdate> per_old, per_new, processed;
    Inbox<pt::TradeUpdate> trades;
    SimAdapter s;
    ASSERT_TRUE(s.ready());
    auto& a = *s.adapter;
    a.setOrderCallback(processed.sink());
    a.setTradeCallback(trades.sink());

    const auto old_result = a.submitOrder(limitOrder("old", 3400), per_old.sink());
    ASSERT_EQ(old_result.submit_evidence, 1);
    ASSERT_TRUE(per_old.waitFor(
        [](const std::vector<pt::OrderUpdate>& items) { return !sysIdOf(items).empty(); }));
    const std::string old_sys = sysIdOf(per_old.items());
    const std::int32_t old_session = a.sessionId();

    // The front drops the connection; the library reconnects and the handler logs in again.
    const std::size_t seen = s.connections.size();
    s.sim->dropAllConnections();
    ASSERT_TRUE(s.connections.waitFor([&](const std::vector<ConnectionState>& all) {
        for (std::size_t i = seen; i < all.size(); ++i) {
            if (!all[i].connected) {
                for (std::size_t j = i; j < all.size(); ++j) {
                    if (all[j].logged_in) return true;
                }
            }
        }
        return false;
    }));
    ASSERT_TRUE(testutil::waitFor([&] { return a.sessionId() != old_session && a.isLoggedIn(); }));
    // While the front was gone the session was reported neither logged in nor ready, although
    // the handler keeps its settlement flag.
    const auto states = s.connections.items();
    for (std::size_t i = seen; i < states.size(); ++i) {
        if (!states[i].connected) {
            EXPECT_FALSE(states[i].logged_in);
            EXPECT_FALSE(states[i].ready);
        }
    }

    const auto new_result = a.submitOrder(limitOrder("new", 3300), per_new.sink());
    ASSERT_EQ(new_result.submit_evidence, 1);
    ASSERT_EQ(new_result.order_ref, old_result.order_ref);  // the reference is reused
    ASSERT_TRUE(per_new.waitFor(
        [](const std::vector<pt::OrderUpdate>& items) { return !sysIdOf(items).empty(); }));
    const std::string new_sys = sysIdOf(per_new.items());
    ASSERT_NE(new_sys, old_sys);

    // The price falls to the old order's limit: the old order fills, the new one rests.
    ASSERT_TRUE(s.sim->setLastPrice("rb2610", 3400));
    ASSERT_TRUE(per_old.waitFor(
        [](const std::vector<pt::OrderUpdate>& items) { return hasStatus(items, "FILLED"); }));
    ASSERT_TRUE(trades.waitFor([&](const std::vector<pt::TradeUpdate>& items) {
        return std::any_of(items.begin(), items.end(),
                           [&](const pt::TradeUpdate& t) { return t.order_sys_id == old_sys; });
    }));

    for (const auto& u : per_new.items()) {
        EXPECT_NE(u.order_sys_id, old_sys);
        EXPECT_NE(u.status, "FILLED");
        EXPECT_EQ(u.order_id, "new");
    }
    for (const auto& u : per_old.items()) {
        EXPECT_EQ(u.order_id, "old");
        EXPECT_TRUE(u.order_sys_id.empty() || u.order_sys_id == old_sys);
    }
    for (const auto& t : trades.items()) {
        EXPECT_NE(t.order_id, "new");
        // The fill is still attributed to its order although its terminal report came first.
        if (t.order_sys_id == old_sys) {
            EXPECT_EQ(t.order_id, "old");
        }
    }
    for (const auto& u : processed.items()) EXPECT_NE(u.order_id, "new");

    // The newer order's mapping is intact: its cancel still reaches its own callback.
    pt::CancelOrderRequest cancel;
    cancel.order_id = "new";
    cancel.instrument_id = "rb2610";
    cancel.exchange_id = "SHFE";
    cancel.order_sys_id = new_sys;
    ASSERT_TRUE(a.cancelOrder(cancel).success);
    ASSERT_TRUE(per_new.waitFor(
        [](const std::vector<pt::OrderUpdate>& items) { return hasStatus(items, "CANCELED"); }));
    EXPECT_EQ(per_new.items().back().order_id, "new");
    EXPECT_TRUE(testutil::waitFor([&] { return a.perOrderCallbackCount() == 0; }));
}

// Two order queries overlap: the first one's rows never reach the second one's callback nor
// carry its id, and the first one's last row does not end the second query.
TEST(TradingAdapterRoutingE2E, OverlappingQueriesKeepTheirRowsApart) {
    Inbox<pt::OrderUpdate> per_order, processed_orders, first_orders, second_orders;
    Inbox<pt::TradeUpdate> raw_trades, processed_trades, first_trades, second_trades;
    SimAdapter s;
    ASSERT_TRUE(s.ready());
    auto& a = *s.adapter;
    a.setOrderCallback(processed_orders.sink());
    a.setTradeCallback(processed_trades.sink());
    a.setRawTradeCallback(raw_trades.sink());

    // One resting order and one that trades at once.
    a.submitOrder(limitOrder("rest", 3300), per_order.sink());
    a.submitOrder(limitOrder("fill", 3500), per_order.sink());
    ASSERT_TRUE(processed_trades.waitForCount(1));
    ASSERT_TRUE(per_order.waitFor([](const std::vector<pt::OrderUpdate>& items) {
        return hasStatus(items, "FILLED") && hasStatus(items, "SUBMITTED");
    }));

    // Answers wait a little, so both queries are out before the first answer arrives.
    s.sim->setAnswerDelay(std::chrono::milliseconds(300));
    const auto q1 = a.queryOrders(first_orders.sink());
    const auto q2 = a.queryOrders(second_orders.sink());
    const auto t1 = a.queryTrades(first_trades.sink());
    const auto t2 = a.queryTrades(second_trades.sink());
    ASSERT_TRUE(q1.success && q2.success && t1.success && t2.success);
    ASSERT_LT(q1.request_id, q2.request_id);

    ASSERT_TRUE(second_orders.waitFor(
        [](const std::vector<pt::OrderUpdate>& items) { return lastRows(items) == 1; }));
    ASSERT_TRUE(processed_orders.waitFor(
        [](const std::vector<pt::OrderUpdate>& items) { return lastRows(items) == 1; }));
    ASSERT_TRUE(second_trades.waitFor([](const std::vector<pt::TradeUpdate>& items) {
        return !items.empty() && items.back().is_last;
    }));
    s.sim->setAnswerDelay(std::chrono::milliseconds(0));

    EXPECT_EQ(first_orders.size(), 0u);
    const auto second = second_orders.items();
    EXPECT_EQ(second.size(), 2u);
    for (const auto& u : second) {
        EXPECT_EQ(u.request_id, q2.request_id);
        EXPECT_TRUE(u.from_query);
    }
    // The first query's rows went to the processed callback with their own request id.
    const auto older = processed_orders.items();
    EXPECT_EQ(older.size(), 2u);
    for (const auto& u : older) {
        EXPECT_EQ(u.request_id, q1.request_id);
        EXPECT_TRUE(u.from_query);
    }
    // Query rows never touch the per-order routes, though they carry the client order id.
    EXPECT_TRUE(std::any_of(second.begin(), second.end(),
                            [](const pt::OrderUpdate& u) { return u.order_id == "rest"; }));
    EXPECT_EQ(a.perOrderCallbackCount(), 1u);

    EXPECT_EQ(first_trades.size(), 0u);
    for (const auto& t : second_trades.items()) EXPECT_EQ(t.request_id, t2.request_id);
    // A trade query row without its pending query reaches only the raw callback.
    ASSERT_TRUE(raw_trades.waitFor([&](const std::vector<pt::TradeUpdate>& items) {
        return std::count_if(items.begin(), items.end(), [&](const pt::TradeUpdate& t) {
                   return t.from_query && t.request_id == t1.request_id;
               }) == 1;
    }));
    EXPECT_EQ(processed_trades.size(), 1u);  // only the live trade
}

// Order, trade and position queries hand their request id to the caller before the request
// leaves; a refused one does too (the id was drawn), and its result names the refusal.
TEST(TradingAdapterRoutingE2E, FactQueriesReportTheirRequestIdsBeforeTheSend) {
    SimAdapter s;
    ASSERT_TRUE(s.ready());
    auto& a = *s.adapter;
    struct Case {
        const char* request;
        std::function<pt::RequestResult(pt::RequestIdCallback)> send;
    };
    const std::vector<Case> cases = {
        {"ReqQryOrder", [&](pt::RequestIdCallback cb) { return a.queryOrders(nullptr, cb); }},
        {"ReqQryTrade", [&](pt::RequestIdCallback cb) { return a.queryTrades(nullptr, cb); }},
        {"ReqQryInvestorPosition",
         [&](pt::RequestIdCallback cb) { return a.queryPositions(nullptr, cb); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        std::vector<std::uint64_t> ids;
        const auto accepted = c.send([&](std::uint64_t id) { ids.push_back(id); });
        ASSERT_TRUE(accepted.success);
        EXPECT_EQ(ids, std::vector<std::uint64_t>{accepted.request_id});
        EXPECT_GT(accepted.request_id, 0u);

        ids.clear();
        s.sim->failNextCall(c.request, -2);
        const auto refused = c.send([&](std::uint64_t id) { ids.push_back(id); });
        EXPECT_FALSE(refused.success);
        EXPECT_EQ(refused.error.code, -2);
        ASSERT_EQ(ids.size(), 1u);
        EXPECT_GT(ids[0], accepted.request_id);

        // Without a callback the query still goes out.
        EXPECT_TRUE(c.send(nullptr).success);
    }
}

TEST(TradingAdapterRoutingE2E, PendingQueriesOfPositionsAccountAndInstruments) {
    Inbox<pt::PositionUpdate> positions, processed_positions;
    Inbox<pt::AccountUpdate> accounts, processed_accounts;
    Inbox<pt::AccountDetailUpdate> account_details;
    Inbox<pt::InstrumentInfo> catalogue, single, processed_instruments;
    Inbox<pt::AccountUpdate> again;
    Inbox<std::uint64_t> account_ids, catalogue_ids;
    SimAdapter s;
    ASSERT_TRUE(s.ready());
    auto& a = *s.adapter;
    a.setPositionCallback(processed_positions.sink());
    a.setAccountCallback(processed_accounts.sink());
    a.setRawAccountDetailCallback(account_details.sink());
    a.setInstrumentCallback(processed_instruments.sink());

    const auto p = a.queryPositions(positions.sink());
    ASSERT_TRUE(p.success);
    ASSERT_TRUE(positions.waitFor([](const std::vector<pt::PositionUpdate>& items) {
        return !items.empty() && items.back().is_last;
    }));
    EXPECT_EQ(positions.size(), 2u);
    for (const auto& u : positions.items()) EXPECT_EQ(u.request_id, p.request_id);

    const auto acc = a.queryAccount(accounts.sink(), account_ids.sink());
    ASSERT_TRUE(acc.success);
    ASSERT_TRUE(accounts.waitForCount(1));
    ASSERT_TRUE(account_details.waitForCount(1));
    EXPECT_EQ(account_ids.items(), std::vector<std::uint64_t>{acc.request_id});
    EXPECT_EQ(accounts.items()[0].request_id, acc.request_id);
    EXPECT_TRUE(accounts.items()[0].is_last);
    EXPECT_GT(accounts.items()[0].balance, 0.0);

    // The single-instrument query replaces the catalogue query's callback.
    s.sim->setAnswerDelay(std::chrono::milliseconds(300));
    const auto all = a.queryInstruments(catalogue.sink(), catalogue_ids.sink());
    const auto one = a.queryInstrument("rb2610", single.sink());
    ASSERT_TRUE(all.success && one.success);
    EXPECT_EQ(catalogue_ids.items(), std::vector<std::uint64_t>{all.request_id});
    ASSERT_TRUE(single.waitForCount(1));
    ASSERT_TRUE(processed_instruments.waitFor([](const std::vector<pt::InstrumentInfo>& items) {
        return !items.empty() && items.back().is_last;
    }));
    s.sim->setAnswerDelay(std::chrono::milliseconds(0));
    EXPECT_EQ(catalogue.size(), 0u);
    EXPECT_EQ(single.items()[0].instrument_id, "rb2610");
    EXPECT_TRUE(single.items()[0].is_last);
    EXPECT_EQ(processed_instruments.size(), 2u);

    EXPECT_EQ(processed_positions.size(), 0u);
    EXPECT_EQ(processed_accounts.size(), 0u);

    // With every query answered, a later account query's rows go to its new callback only.
    ASSERT_TRUE(a.queryAccount(again.sink(), nullptr).success);
    ASSERT_TRUE(again.waitForCount(1));
    EXPECT_EQ(accounts.size(), 1u);
}

// The demo statement is longer than one chunk and the chunk border falls inside a Chinese
// character: the joined chunks are exactly the statement.
TEST(TradingAdapterRoutingE2E, DemoStatementSplitInsideACharacterJoinsToTheWholeText) {
    std::ifstream in(std::string(ORVEX_SOURCE_DIR) + "/platform/ctp/fixtures/demo.json");
    ASSERT_TRUE(in.good());
    std::string fixture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto json = nlohmann::json::parse(fixture);
    const auto& user = json.at("users").at(0);
    const std::string text =
        user.at("settlement").at("statements").back().at("text").get<std::string>();
    const std::string gbk = utf8ToGbk(text);
    ASSERT_GT(gbk.size(), 500u);
    // Precondition of the test: the first chunk border splits a character.
    std::size_t i = 0;
    while (i < 500) i += static_cast<unsigned char>(gbk[i]) >= 0x81 ? 2 : 1;
    ASSERT_EQ(i, 501u) << "the demo statement no longer splits a character at the chunk border";

    Inbox<pt::SettlementInfoUpdate> chunks;
    Inbox<std::uint64_t> ids;
    SimAdapter s(fixture);
    CTPProviderConfig cfg = s.config(user.at("user_id").get<std::string>());
    cfg.app_id = json.at("apps").at(0).at("app_id").get<std::string>();
    cfg.auth_code = json.at("apps").at(0).at("auth_code").get<std::string>();
    ASSERT_TRUE(s.ready(cfg, user.at("password").get<std::string>()));

    s.adapter->setRawSettlementInfoCallback(chunks.sink());
    const auto r = s.adapter->querySettlementInfo("", ids.sink());
    ASSERT_TRUE(r.success);
    ASSERT_TRUE(chunks.waitFor([](const std::vector<pt::SettlementInfoUpdate>& items) {
        return !items.empty() && items.back().is_last;
    }));
    std::string joined;
    for (const auto& c : chunks.items()) {
        EXPECT_EQ(static_cast<std::uint64_t>(c.request_id), r.request_id);
        joined += c.content;
    }
    EXPECT_GT(chunks.size(), 1u);
    EXPECT_EQ(joined, adapters::ctp::CTPProtocolConverter::gbkToUtf8(gbk));
    EXPECT_EQ(joined, text);
}
