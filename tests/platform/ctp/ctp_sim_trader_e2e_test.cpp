// The trader API stand-in against the simulated front over a loopback socket.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/sim_trader_test.h"

using namespace ctptest;

namespace {

// Drives complete trader sessions against the simulated front: login, settlement, orders, queries,
// exercise, faults, reconnects and the change of trading day. A request call returning 0 says only
// that it was sent; the outcome comes later through a callback, so tests wait for the recorded
// event before reading it. Order returns are looked up by order reference and read by position,
// with the submission first and the exchange's decision second. Tests also steer the front
// directly, to move prices, fill orders, inject faults or cut connections. The class adds nothing
// to its base and gives these tests their suite name.
class TraderE2E : public SimTraderTest {};

// Walks through the refusals in the order a client can meet them: no authentication, wrong auth
// code, wrong password. Each has its own error code, so the test can tell which check refused.
TEST_F(TraderE2E, AuthenticateLoginAndSessionIdentity) {
    TraderClient c(sim->traderAddress());
    ASSERT_TRUE(c.waitConnected());

    // Login before authentication is refused: the broker registers client apps.
    CThostFtdcReqUserLoginField req{};
    put(req.BrokerID, "9999");
    put(req.UserID, "demo01");
    put(req.Password, "demo123");
    // The call itself succeeds with 0. The refusal arrives in the response that carries request id
    // 901.
    ASSERT_EQ(c.api()->ReqUserLogin(&req, 901), 0);
    ASSERT_TRUE(c.spi().waitLast("OnRspUserLogin", 901));
    EXPECT_EQ(c.spi().answers("OnRspUserLogin", 901)[0].errorId, 64);

    // Wrong auth code, then the right one.
    CThostFtdcReqAuthenticateField auth{};
    put(auth.BrokerID, "9999");
    put(auth.UserID, "demo01");
    put(auth.AppID, "orvex_demo_1.0");
    put(auth.AuthCode, "wrong");
    ASSERT_EQ(c.api()->ReqAuthenticate(&auth, 902), 0);
    ASSERT_TRUE(c.spi().waitLast("OnRspAuthenticate", 902));
    EXPECT_EQ(c.spi().answers("OnRspAuthenticate", 902)[0].errorId, 63);

    // The only authentication so far on this connection failed, so the login helper has to
    // authenticate as well. It also shows that earlier refusals do not block the connection.
    auto first = c.login("demo01", "demo123");
    EXPECT_EQ(text(first.TradingDay), sim->tradingDay());
    EXPECT_EQ(first.FrontID, 1);
    EXPECT_GT(first.SessionID, 0);
    // The highest reference already used by this investor. The accepted demo01 orders in the tests
    // below use larger ones.
    EXPECT_EQ(text(first.MaxOrderRef), "100");
    EXPECT_EQ(std::string(c.api()->GetTradingDay()), sim->tradingDay());

    // A wrong password is refused; each accepted login gets a new session id.
    TraderClient other(sim->traderAddress());
    ASSERT_TRUE(other.waitConnected());
    CThostFtdcReqAuthenticateField auth2 = auth;
    put(auth2.AuthCode, "0000000000000000");
    ASSERT_EQ(other.api()->ReqAuthenticate(&auth2, 901), 0);
    ASSERT_TRUE(other.spi().waitLast("OnRspAuthenticate", 901));
    // Authentication has to succeed first on this connection. Otherwise the login would be refused
    // with 64, as above, and the password check behind error 3 would never be reached.
    put(req.Password, "nope");
    ASSERT_EQ(other.api()->ReqUserLogin(&req, 902), 0);
    ASSERT_TRUE(other.spi().waitLast("OnRspUserLogin", 902));
    EXPECT_EQ(other.spi().answers("OnRspUserLogin", 902)[0].errorId, 3);
    auto second = other.login("demo01", "demo123");
    EXPECT_NE(second.SessionID, first.SessionID);
}

// Follows the daily routine: ask whether the statement is confirmed, read it, confirm it, ask
// again. The first and last queries send the same struct, so the changed answer comes from the
// confirmation alone.
TEST_F(TraderE2E, SettlementStatementInChunksAndConfirmation) {
    auto c = loggedIn();
    CThostFtdcQrySettlementInfoConfirmField q{};
    put(q.BrokerID, "9999");
    put(q.InvestorID, "demo01");
    int id = c->nextId();
    ASSERT_EQ(c->api()->ReqQrySettlementInfoConfirm(&q, id), 0);
    ASSERT_TRUE(c->spi().waitLast("OnRspQrySettlementInfoConfirm", id));
    auto empty = c->spi().answers("OnRspQrySettlementInfoConfirm", id);
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_FALSE(empty[0].hasRecord);  // not confirmed yet: one empty last answer

    CThostFtdcQrySettlementInfoField s{};
    put(s.BrokerID, "9999");
    put(s.InvestorID, "demo01");
    id = c->nextId();
    ASSERT_EQ(c->api()->ReqQrySettlementInfo(&s, id), 0);
    ASSERT_TRUE(c->spi().waitLast("OnRspQrySettlementInfo", id));
    auto chunks = c->spi().answers("OnRspQrySettlementInfo", id);
    // With at most 500 bytes in each chunk, a statement in three or more chunks proves that
    // splitting and ordering work over several rows.
    ASSERT_GE(chunks.size(), 3u);
    std::string joined;
    for (size_t i = 0; i < chunks.size(); ++i) {
        auto r = chunks[i].as<CThostFtdcSettlementInfoField>();
        std::string part = text(r.Content);
        EXPECT_LE(part.size(), 500u);
        EXPECT_EQ(chunks[i].isLast, i + 1 == chunks.size());
        // Raw bytes are joined first and converted once at the end. Converting each chunk alone
        // would damage a character whose two bytes fall into different chunks.
        joined += part;
    }
    // The first chunk ends in the middle of a double-byte character.
    auto firstChunk = text(chunks[0].as<CThostFtdcSettlementInfoField>().Content);
    ASSERT_EQ(firstChunk.size(), 500u);
    // GBK lead bytes start at 0x81. Adding 0xBF, a possible second byte, completes the pair so
    // that the text can be converted.
    EXPECT_GE(static_cast<unsigned char>(firstChunk.back()), 0x81);
    EXPECT_NE(gbkToUtf8(firstChunk + "\xbf").size(), 0u);
    std::ifstream in(demoFixturePath());
    auto fixture = nlohmann::json::parse(in);
    // The expected text is read from the fixture, so the statement can be edited there without
    // touching this test, as long as it still fills three chunks and splits a character at byte
    // 500.
    std::string expected = fixture["users"][0]["settlement"]["statements"][0]["text"];
    EXPECT_EQ(gbkToUtf8(joined), expected);

    CThostFtdcSettlementInfoConfirmField confirm{};
    put(confirm.BrokerID, "9999");
    put(confirm.InvestorID, "demo01");
    id = c->nextId();
    ASSERT_EQ(c->api()->ReqSettlementInfoConfirm(&confirm, id), 0);
    ASSERT_TRUE(c->spi().waitLast("OnRspSettlementInfoConfirm", id));
    auto ok = c->spi().answers("OnRspSettlementInfoConfirm", id)[0];
    EXPECT_EQ(ok.errorId, 0);
    EXPECT_EQ(text(ok.as<CThostFtdcSettlementInfoConfirmField>().ConfirmDate), sim->tradingDay());

    id = c->nextId();
    ASSERT_EQ(c->api()->ReqQrySettlementInfoConfirm(&q, id), 0);
    ASSERT_TRUE(c->spi().waitLast("OnRspQrySettlementInfoConfirm", id));
    auto row = c->spi().answers("OnRspQrySettlementInfoConfirm", id);
    ASSERT_EQ(row.size(), 1u);
    // Before the confirmation this same query answered without a record, so the record itself is
    // the first thing to check.
    ASSERT_TRUE(row[0].hasRecord);
    EXPECT_EQ(text(row[0].as<CThostFtdcSettlementInfoConfirmField>().ConfirmDate),
              sim->tradingDay());
}

// A buy limit of 3530 meets a market at 3520 and trades at once. The test then follows the effect
// through order returns, trade, position and account.
TEST_F(TraderE2E, CrossingOrderFillsAtOnceAndMovesTheAccount) {
    auto c = loggedIn();
    insert(*c, limitOrder("demo01", "rb2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3530, 2, 101));
    ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", 1));
    // The trade is awaited, and the order returns are read straight after it. This relies on the
    // final order return being delivered before the trade.
    auto returns = ordersWithRef(*c, "101");
    ASSERT_EQ(returns.size(), 3u);
    EXPECT_EQ(returns[0].OrderSubmitStatus, THOST_FTDC_OSS_InsertSubmitted);
    // The exchange's order number is empty on the first return and is set from the accepted return
    // on. Code that needs this number must wait for the second return.
    EXPECT_EQ(text(returns[0].OrderSysID), "");
    EXPECT_EQ(returns[1].OrderSubmitStatus, THOST_FTDC_OSS_Accepted);
    EXPECT_EQ(returns[1].OrderStatus, THOST_FTDC_OST_NoTradeQueueing);
    EXPECT_NE(text(returns[1].OrderSysID), "");
    EXPECT_EQ(returns[2].OrderStatus, THOST_FTDC_OST_AllTraded);
    EXPECT_EQ(returns[2].VolumeTraded, 2);
    EXPECT_EQ(returns[2].FrontID, 1);
    auto trade = c->spi().named("OnRtnTrade")[0].as<CThostFtdcTradeField>();
    EXPECT_EQ(trade.Price, 3520);  // the market's price, better than the limit
    EXPECT_EQ(trade.Volume, 2);
    EXPECT_EQ(trade.OffsetFlag, THOST_FTDC_OF_Open);
    EXPECT_EQ(text(trade.OrderSysID), text(returns[1].OrderSysID));
    // The account starts the day with 5 long, as the position query test shows, and 2 more were
    // bought: 5 + 2 = 7.
    EXPECT_EQ(sim->positionVolume("demo01", "rb2605", THOST_FTDC_PD_Long), 7);

    CThostFtdcQryTradingAccountField q{};
    put(q.BrokerID, "9999");
    put(q.InvestorID, "demo01");
    int id = c->nextId();
    ASSERT_EQ(c->api()->ReqQryTradingAccount(&q, id), 0);
    ASSERT_TRUE(c->spi().waitLast("OnRspQryTradingAccount", id));
    auto acct =
        c->spi().answers("OnRspQryTradingAccount", id)[0].as<CThostFtdcTradingAccountField>();
    // Commission is price, times multiplier, times lots, times rate: 3520 * 10 * 2 * 0.0001 =
    // 7.04.
    EXPECT_NEAR(acct.Commission, 3520 * 10 * 2 * 0.0001, 1e-6);  // the fixture's rate
    // The commission is taken off the balance: 1000000 + 2900 - 7.04 = 1002892.96.
    EXPECT_NEAR(acct.Balance, 1000000 + 2900 - acct.Commission, 1e-6);
    EXPECT_GT(acct.CurrMargin, 0);
    // Margin in use lowers what is available but not the balance, so the two must differ.
    EXPECT_LT(acct.Available, acct.Balance);
}

// Places a buy at 2940 and a sell at 2960 that both miss the market. The first is cancelled by the
// client, the second waits until the price is moved to reach it.
TEST_F(TraderE2E, RestingOrderCancelAndLaterFill) {
    auto c = loggedIn();
    auto login = c->api()->GetTradingDay();
    (void)login;
    insert(*c, limitOrder("demo01", "m2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 2940, 1, 200));
    ASSERT_TRUE(waitReturns(*c, "200", 2));
    // Index 1 is the accepted return. Its front and session ids are needed for the cancel below.
    auto accepted = ordersWithRef(*c, "200")[1];
    EXPECT_EQ(accepted.OrderStatus, THOST_FTDC_OST_NoTradeQueueing);

    // Cancel by front, session and reference.
    CThostFtdcInputOrderActionField a{};
    put(a.BrokerID, "9999");
    put(a.InvestorID, "demo01");
    put(a.UserID, "demo01");
    put(a.InstrumentID, "m2605");
    put(a.OrderRef, "200");
    // An order reference is unique only within a session, so the cancel has to name the front and
    // session that placed the order, taken here from its own return.
    a.FrontID = accepted.FrontID;
    a.SessionID = accepted.SessionID;
    a.ActionFlag = THOST_FTDC_AF_Delete;
    ASSERT_EQ(c->api()->ReqOrderAction(&a, c->nextId()), 0);
    ASSERT_TRUE(waitReturns(*c, "200", 3));
    EXPECT_EQ(ordersWithRef(*c, "200")[2].OrderStatus, THOST_FTDC_OST_Canceled);

    // Cancelling again: the order is finished.
    int id = c->nextId();
    // The same struct is sent again with a new request id. The refusal comes twice: as a response
    // tied to that id, and as an error return.
    ASSERT_EQ(c->api()->ReqOrderAction(&a, id), 0);
    ASSERT_TRUE(c->spi().waitLast("OnRspOrderAction", id));
    EXPECT_EQ(c->spi().answers("OnRspOrderAction", id)[0].errorId, 26);
    ASSERT_TRUE(c->spi().waitCount("OnErrRtnOrderAction", 1));

    // A resting sell fills at its own price when the market rises through it.
    insert(*c, limitOrder("demo01", "m2605", THOST_FTDC_D_Sell, THOST_FTDC_OF_Open, 2960, 1, 201));
    ASSERT_TRUE(waitReturns(*c, "201", 2));
    // Makes sure nothing has traded yet, so the trade awaited below can only be the one caused by
    // the price change.
    EXPECT_EQ(c->spi().count("OnRtnTrade"), 0u);
    ASSERT_TRUE(sim->setLastPrice("m2605", 2962));
    ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", 1));
    // The price jumped to 2962, but a resting order trades at its limit, so 2960 is expected.
    EXPECT_EQ(c->spi().named("OnRtnTrade")[0].as<CThostFtdcTradeField>().Price, 2960);
    EXPECT_EQ(ordersWithRef(*c, "201").back().OrderStatus, THOST_FTDC_OST_AllTraded);
}

// Sends a table of bad orders. Each must produce a response tied to its request id and also an
// error return, and none may produce an order return.
TEST_F(TraderE2E, InvalidOrdersAreRefusedWithBothAnswers) {
    auto c = loggedIn();
    struct Case {
        const char* what;
        CThostFtdcInputOrderField order;
        int errorId;
    };
    // A buy that is accepted as it stands, as references 305 and 310 show at the end. Each case
    // built from it changes one thing, so the error code points to that change.
    auto base = [](int ref) {
        return limitOrder("demo01", "rb2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3500, 1, ref);
    };
    std::vector<Case> cases;
    auto unknown = base(301);
    put(unknown.InstrumentID, "xx9999");
    cases.push_back({"unknown instrument", unknown, 16});
    auto zero = base(302);
    zero.VolumeTotalOriginal = 0;
    cases.push_back({"volume below 1", zero, 15});
    auto noPrice = base(303);
    noPrice.LimitPrice = 0;
    cases.push_back({"limit order without price", noPrice, 15});
    // The position holds 5 long, so closing 6 is one too many.
    cases.push_back(
        {"closing more than the position",
         limitOrder("demo01", "rb2605", THOST_FTDC_D_Sell, THOST_FTDC_OF_Close, 3500, 6, 304), 30});
    auto wrongExchange = base(306);
    put(wrongExchange.ExchangeID, "DCE");
    cases.push_back({"instrument not on that exchange", wrongExchange, 16});
    auto huge = base(307);
    huge.VolumeTotalOriginal = 501;
    cases.push_back({"more than one order may carry", huge, 15});
    auto outsideLimits = base(308);
    outsideLimits.LimitPrice = 9000;
    cases.push_back({"price beyond the daily limit", outsideLimits, 15});
    // A sell of the same instrument at 780 is accepted in the query test, so the extra 0.2 is what
    // gets this one refused.
    auto offTick =
        limitOrder("demo01", "i2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 780.2, 1, 309);
    cases.push_back({"price off the tick grid", offTick, 15});
    // The helper takes a number and cannot produce letters, so the reference is overwritten
    // afterwards.
    auto badRef = base(0);
    put(badRef.OrderRef, "12a");
    cases.push_back({"reference not decimal", badRef, 23});
    for (const auto& k : cases) {
        int id = insert(*c, k.order);
        ASSERT_TRUE(c->spi().waitLast("OnRspOrderInsert", id)) << k.what;
        auto rsp = c->spi().answers("OnRspOrderInsert", id);
        EXPECT_EQ(rsp[0].errorId, k.errorId) << k.what;
        EXPECT_FALSE(rsp[0].errorMsg.empty()) << k.what;
        // The response repeats the order as sent. Comparing the reference shows that the answer
        // belongs to this case.
        EXPECT_EQ(text(rsp[0].as<CThostFtdcInputOrderField>().OrderRef), text(k.order.OrderRef))
            << k.what;
    }
    // The error returns are counted together, one for each of the nine cases.
    ASSERT_TRUE(c->spi().waitCount("OnErrRtnOrderInsert", cases.size()));
    EXPECT_EQ(c->spi().count("OnRtnOrder"), 0u);

    // A reference used before in the session is refused; one out of order is fine.
    insert(*c, base(310));
    insert(*c, base(305));
    int dup = insert(*c, base(310));
    ASSERT_TRUE(c->spi().waitLast("OnRspOrderInsert", dup));
    EXPECT_EQ(c->spi().answers("OnRspOrderInsert", dup)[0].errorId, 22);
    ASSERT_TRUE(waitReturns(*c, "305", 2));
}

// Runs the trader queries in one session: empty results, several rows, filters, refused access and
// an injected failure. The order query is asked before and after a trade to show both kinds of
// answer.
TEST_F(TraderE2E, QueriesAnswerRowByRowAndEmptyAnswersOnce) {
    auto c = loggedIn();
    // Sends one query and returns the rows for its id. It uses EXPECT because a lambda that
    // returns a value cannot contain gtest's ASSERT macros.
    auto ask = [&](auto send, const char* rsp) {
        int id = c->nextId();
        EXPECT_EQ(send(id), 0);
        EXPECT_TRUE(c->spi().waitLast(rsp, id)) << rsp;
        return c->spi().answers(rsp, id);
    };
    auto checkLastFlags = [](const std::vector<Event>& rows) {
        for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].isLast, i + 1 == rows.size());
    };
    CThostFtdcQryOrderField qo{};
    auto orders = ask([&](int id) { return c->api()->ReqQryOrder(&qo, id); }, "OnRspQryOrder");
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_FALSE(orders[0].hasRecord);
    EXPECT_TRUE(orders[0].isLast);

    CThostFtdcQryInvestorPositionField qp{};
    auto pos = ask([&](int id) { return c->api()->ReqQryInvestorPosition(&qp, id); },
                   "OnRspQryInvestorPosition");
    ASSERT_EQ(pos.size(), 3u);  // rb long (yesterday row), m short, option long
    checkLastFlags(pos);
    // Volumes are added up over the rb2605 rows, so the total of 5 is checked on its own, apart
    // from the fields of a single row.
    int rbLong = 0;
    for (const auto& e : pos) {
        auto r = e.as<CThostFtdcInvestorPositionField>();
        if (text(r.InstrumentID) == "rb2605") {
            EXPECT_EQ(r.PosiDirection, THOST_FTDC_PD_Long);
            EXPECT_EQ(r.PositionDate, THOST_FTDC_PSD_History);
            EXPECT_EQ(r.YdPosition, 5);
            rbLong += r.Position;
        }
    }
    EXPECT_EQ(rbLong, 5);

    // Only the m2605 lot is wanted: 3 short, opened at 3010. Its trade id is compared with the
    // second leg of the combination below.
    CThostFtdcQryInvestorPositionDetailField qd{};
    put(qd.InstrumentID, "m2605");
    auto details = ask([&](int id) { return c->api()->ReqQryInvestorPositionDetail(&qd, id); },
                       "OnRspQryInvestorPositionDetail");
    ASSERT_EQ(details.size(), 1u);
    auto d = details[0].as<CThostFtdcInvestorPositionDetailField>();
    EXPECT_EQ(d.Direction, THOST_FTDC_D_Sell);
    EXPECT_EQ(d.Volume, 3);
    EXPECT_EQ(d.OpenPrice, 3010);

    CThostFtdcQryInvestorPositionCombineDetailField qc{};
    auto combos =
        ask([&](int id) { return c->api()->ReqQryInvestorPositionCombineDetail(&qc, id); },
            "OnRspQryInvestorPositionCombineDetail");
    // The two calls against two of the m2605 shorts, one row per leg; the legs name the lots.
    ASSERT_EQ(combos.size(), 2u);
    checkLastFlags(combos);
    const auto leg1 = combos[0].as<CThostFtdcInvestorPositionCombineDetailField>();
    const auto leg2 = combos[1].as<CThostFtdcInvestorPositionCombineDetailField>();
    EXPECT_EQ(text(leg1.CombInstrumentID), "SPC m2605-C-3000&m2605");
    EXPECT_EQ(text(leg1.ComTradeID), "C1");
    EXPECT_EQ(text(leg1.InstrumentID), "m2605-C-3000");
    EXPECT_EQ(leg1.LegID, 1);
    // The combination covers 2 of the 3 short lots, so its amount is smaller than the volume of
    // the lot it refers to.
    EXPECT_EQ(leg1.TotalAmt, 2);
    // Matching trade ids tie the futures leg to the position detail row read above.
    EXPECT_EQ(text(leg2.TradeID), text(d.TradeID));
    EXPECT_EQ(leg2.Direction, THOST_FTDC_D_Sell);
    EXPECT_EQ(leg2.LegID, 2);

    CThostFtdcQryInvestorField qi{};
    auto inv = ask([&](int id) { return c->api()->ReqQryInvestor(&qi, id); }, "OnRspQryInvestor");
    ASSERT_EQ(inv.size(), 1u);
    EXPECT_EQ(gbkToUtf8(text(inv[0].as<CThostFtdcInvestorField>().InvestorName)), "张三");

    // Another investor's data is not served.
    put(qi.InvestorID, "demo02");
    auto foreign =
        ask([&](int id) { return c->api()->ReqQryInvestor(&qi, id); }, "OnRspQryInvestor");
    ASSERT_EQ(foreign.size(), 1u);
    EXPECT_NE(foreign[0].errorId, 0);

    // Trades and orders after a fill.
    insert(*c, limitOrder("demo01", "i2605", THOST_FTDC_D_Sell, THOST_FTDC_OF_Open, 780, 1, 120));
    ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", 1));
    CThostFtdcQryTradeField qt{};
    auto trades = ask([&](int id) { return c->api()->ReqQryTrade(&qt, id); }, "OnRspQryTrade");
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(text(trades[0].as<CThostFtdcTradeField>().InstrumentID), "i2605");
    // This is the same empty filter that found nothing at the start of the test. It now finds the
    // one order that was filled.
    orders = ask([&](int id) { return c->api()->ReqQryOrder(&qo, id); }, "OnRspQryOrder");
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].as<CThostFtdcOrderField>().OrderStatus, THOST_FTDC_OST_AllTraded);

    // A query can be made to fail.
    sim->failNextResponse("ReqQryTradingAccount", 90);
    CThostFtdcQryTradingAccountField qa{};
    auto failed = ask([&](int id) { return c->api()->ReqQryTradingAccount(&qa, id); },
                      "OnRspQryTradingAccount");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].errorId, 90);
    EXPECT_FALSE(failed[0].hasRecord);
}

// Submits an exercise instruction for an option, cancels it, then tries the same with a future.
// Each accepted step is reported through the same return callback, told apart by its result field.
TEST_F(TraderE2E, ExerciseOrdersForOptions) {
    auto c = loggedIn();
    CThostFtdcInputExecOrderField e{};
    put(e.BrokerID, "9999");
    put(e.InvestorID, "demo01");
    put(e.UserID, "demo01");
    put(e.InstrumentID, "m2605-C-3000");
    put(e.ExecOrderRef, "150");
    e.Volume = 1;
    e.OffsetFlag = THOST_FTDC_OF_Close;
    e.HedgeFlag = THOST_FTDC_HF_Speculation;
    e.ActionType = THOST_FTDC_ACTP_Exec;
    e.PosiDirection = THOST_FTDC_PD_Long;
    e.ReservePositionFlag = THOST_FTDC_EOPF_UnReserve;
    e.CloseFlag = THOST_FTDC_EOCF_AutoClose;
    ASSERT_EQ(c->api()->ReqExecOrderInsert(&e, c->nextId()), 0);
    ASSERT_TRUE(c->spi().waitCount("OnRtnExecOrder", 1));
    auto rtn = c->spi().named("OnRtnExecOrder")[0].as<CThostFtdcExecOrderField>();
    // The first return means the instruction is registered but not carried out. Its exchange
    // number is needed to cancel it.
    EXPECT_EQ(rtn.ExecResult, THOST_FTDC_OER_NoExec);
    EXPECT_NE(text(rtn.ExecOrderSysID), "");

    CThostFtdcInputExecOrderActionField a{};
    put(a.BrokerID, "9999");
    put(a.InvestorID, "demo01");
    put(a.UserID, "demo01");
    put(a.ExchangeID, "DCE");
    // The cancel names the instruction by exchange and exchange number, without front, session or
    // reference.
    put(a.ExecOrderSysID, text(rtn.ExecOrderSysID));
    a.ActionFlag = THOST_FTDC_AF_Delete;
    ASSERT_EQ(c->api()->ReqExecOrderAction(&a, c->nextId()), 0);
    ASSERT_TRUE(c->spi().waitCount("OnRtnExecOrder", 2));
    EXPECT_EQ(c->spi().named("OnRtnExecOrder")[1].as<CThostFtdcExecOrderField>().ExecResult,
              THOST_FTDC_OER_Canceled);

    // Not an option: refused with both answers.
    put(e.InstrumentID, "rb2605");
    // A new reference is set as well, so the refusal cannot come from reusing 150.
    put(e.ExecOrderRef, "151");
    int id = c->nextId();
    ASSERT_EQ(c->api()->ReqExecOrderInsert(&e, id), 0);
    ASSERT_TRUE(c->spi().waitLast("OnRspExecOrderInsert", id));
    EXPECT_NE(c->spi().answers("OnRspExecOrderInsert", id)[0].errorId, 0);
    ASSERT_TRUE(c->spi().waitCount("OnErrRtnExecOrderInsert", 1));
}

// Changes the password, logs out, and logs in again with the new one. The failed attempt with a
// wrong old password comes first and must leave demo456 valid for the second attempt.
TEST_F(TraderE2E, PasswordChangeAndLogout) {
    auto c = loggedIn("demo02", "demo456");
    CThostFtdcUserPasswordUpdateField p{};
    put(p.BrokerID, "9999");
    put(p.UserID, "demo02");
    put(p.OldPassword, "wrong");
    put(p.NewPassword, "fresh789");
    int id = c->nextId();
    ASSERT_EQ(c->api()->ReqUserPasswordUpdate(&p, id), 0);
    ASSERT_TRUE(c->spi().waitLast("OnRspUserPasswordUpdate", id));
    EXPECT_EQ(c->spi().answers("OnRspUserPasswordUpdate", id)[0].errorId, 131);
    put(p.OldPassword, "demo456");
    id = c->nextId();
    ASSERT_EQ(c->api()->ReqUserPasswordUpdate(&p, id), 0);
    ASSERT_TRUE(c->spi().waitLast("OnRspUserPasswordUpdate", id));
    auto ok = c->spi().answers("OnRspUserPasswordUpdate", id)[0];
    EXPECT_EQ(ok.errorId, 0);
    EXPECT_EQ(text(ok.as<CThostFtdcUserPasswordUpdateField>().NewPassword), "");  // never echoed
    // Read from the simulator directly, because the response leaves the password empty.
    EXPECT_EQ(sim->password("demo02"), "fresh789");

    CThostFtdcUserLogoutField out{};
    put(out.BrokerID, "9999");
    put(out.UserID, "demo02");
    id = c->nextId();
    ASSERT_EQ(c->api()->ReqUserLogout(&out, id), 0);
    ASSERT_TRUE(c->spi().waitLast("OnRspUserLogout", id));
    EXPECT_EQ(c->spi().answers("OnRspUserLogout", id)[0].errorId, 0);
    CThostFtdcQryInvestorField qi{};
    id = c->nextId();
    // Logging out leaves the connection open, so the call still returns 0 and the refusal comes in
    // the response.
    ASSERT_EQ(c->api()->ReqQryInvestor(&qi, id), 0);
    ASSERT_TRUE(c->spi().waitLast("OnRspQryInvestor", id));
    EXPECT_EQ(c->spi().answers("OnRspQryInvestor", id)[0].errorId, 24);  // not logged in any more

    TraderClient again(sim->traderAddress());
    again.login("demo02", "fresh789");  // the new password is what works next
}

// Cuts the connection twice with different reasons. The first time the client may return at once;
// the second time the front turns it away for a while.
TEST_F(TraderE2E, ForcedDisconnectReportsTheReasonAndReconnects) {
    auto c = loggedIn();
    sim->dropAllConnections(0x2003);
    ASSERT_TRUE(c->spi().waitCount("OnFrontDisconnected", 1));
    EXPECT_EQ(c->spi().named("OnFrontDisconnected")[0].reason, 0x2003);
    // The count includes the connection made before the login, so the first reconnect is number 2
    // and the next one number 3.
    ASSERT_TRUE(c->spi().waitCount("OnFrontConnected", 2));
    // The library never logs in by itself: the new connection is not logged in.
    CThostFtdcQryInvestorField qi{};
    int id = c->nextId();
    ASSERT_EQ(c->api()->ReqQryInvestor(&qi, id), 0);
    ASSERT_TRUE(c->spi().waitLast("OnRspQryInvestor", id));
    EXPECT_EQ(c->spi().answers("OnRspQryInvestor", id)[0].errorId, 24);

    // While the front refuses connections the client keeps trying and comes back after.
    sim->refuseConnectionsFor(std::chrono::milliseconds(2500));
    sim->dropAllConnections(0x1001);
    ASSERT_TRUE(c->spi().waitCount("OnFrontDisconnected", 2));
    EXPECT_EQ(c->spi().named("OnFrontDisconnected")[1].reason, 0x1001);
    // Without a connection the call itself fails with -1, unlike the query above, which was sent
    // and then refused with 24.
    EXPECT_EQ(c->api()->ReqQryInvestor(&qi, c->nextId()), -1);  // not connected
    // The longer limit has to cover the 2.5 seconds of refusal and the client's pause between
    // attempts.
    ASSERT_TRUE(c->spi().waitCount("OnFrontConnected", 3, std::chrono::seconds(15)));
    EXPECT_GE(sim->refusedTraderConnectionCount(), 1u);  // it came back after being refused
}

// A request queued by the call and lost with the connection before it leaves: the call returns
// 0, the library reports the loss and connects again, and the front never saw the request.
TEST_F(TraderE2E, ARequestLostWithTheConnectionNeverReachesTheFront) {
    auto c = loggedIn();
    CThostFtdcQryOrderField qo{};
    // Taken as a baseline before the fault, so the comparison at the end does not assume that the
    // counter starts at zero.
    const auto handled = sim->handledRequestCount("ReqQryOrder");
    EXPECT_EQ(sim->control("drop-after-queue ReqQryOrder"), "OK");
    // A control command for an unknown request answers with text starting with ERR; rfind at
    // position 0 is a starts-with test.
    EXPECT_EQ(sim->control("drop-after-queue ReqNothing").rfind("ERR", 0), 0u);
    EXPECT_EQ(c->api()->ReqQryOrder(&qo, c->nextId()), 0);
    ASSERT_TRUE(c->spi().waitCount("OnFrontDisconnected", 1));
    ASSERT_TRUE(c->spi().waitCount("OnFrontConnected", 2, std::chrono::seconds(15)));
    // Read after the client has reconnected, so a request sent again during the reconnect would
    // show as a higher count.
    EXPECT_EQ(sim->handledRequestCount("ReqQryOrder"), handled);
}

// Goes through the faults a test can arm on the client side and the front side. They share one
// session, so each armed fault must be used up before the next step begins.
TEST_F(TraderE2E, RequestFaultsAndCallbackExceptions) {
    auto c = loggedIn();
    CThostFtdcQryOrderField qo{};
    sim->failNextCall("ReqQryOrder", -3);
    EXPECT_EQ(c->api()->ReqQryOrder(&qo, c->nextId()), -3);
    // This fault throws out of the request call itself, so callers have to handle exceptions as
    // well as return codes.
    sim->throwNextCall("ReqQryOrder");
    EXPECT_THROW(c->api()->ReqQryOrder(&qo, c->nextId()), std::exception);
    int id = c->nextId();
    EXPECT_EQ(c->api()->ReqQryOrder(&qo, id), 0);  // faults are one-shot
    ASSERT_TRUE(c->spi().waitLast("OnRspQryOrder", id));

    // A call fault may let calls through first: the two before it are answered, the third
    // fails, the fourth is answered again; the control text takes the count as well.
    sim->failNextCall("ReqQryOrder", -2, 2);
    for (int k = 0; k < 2; ++k) {
        const int passed = c->nextId();
        EXPECT_EQ(c->api()->ReqQryOrder(&qo, passed), 0) << k;
        ASSERT_TRUE(c->spi().waitLast("OnRspQryOrder", passed));
    }
    EXPECT_EQ(c->api()->ReqQryOrder(&qo, c->nextId()), -2);
    EXPECT_EQ(c->api()->ReqQryOrder(&qo, c->nextId()), 0);
    // The text form takes the same numbers: with a count of 1, the next call passes and the one
    // after it returns -3.
    EXPECT_EQ(sim->control("fail-call ReqQryOrder -3 1"), "OK");
    EXPECT_EQ(c->api()->ReqQryOrder(&qo, c->nextId()), 0);
    EXPECT_EQ(c->api()->ReqQryOrder(&qo, c->nextId()), -3);
    // A count that is not a number is turned down and must arm nothing. The five queries below
    // would show it if it did.
    EXPECT_EQ(sim->control("fail-call ReqQryOrder -3 x").rfind("ERR", 0), 0u);

    // The stand-in has no flow-control limit of its own: -3 comes only from an armed fault,
    // and queries in a quick row all go and are answered.
    std::vector<int> quick;
    for (int k = 0; k < 5; ++k) {
        quick.push_back(c->nextId());
        EXPECT_EQ(c->api()->ReqQryOrder(&qo, quick.back()), 0) << k;
    }
    // All five requests are sent before the first wait, so several are outstanding at once and
    // each answer is found by its own id.
    for (int q : quick) EXPECT_TRUE(c->spi().waitLast("OnRspQryOrder", q)) << q;

    // Insert rejected by the exchange: a return whose submit status says so.
    sim->rejectNextInsert("交易所拒绝");
    insert(*c, limitOrder("demo01", "rb2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3500, 1, 400));
    // The order is first reported as submitted, then as rejected, so the rejection is the second
    // return.
    ASSERT_TRUE(waitReturns(*c, "400", 2));
    auto rejected = ordersWithRef(*c, "400")[1];
    EXPECT_EQ(rejected.OrderSubmitStatus, THOST_FTDC_OSS_InsertRejected);
    EXPECT_EQ(gbkToUtf8(text(rejected.StatusMsg)), "交易所拒绝");

    // An order return delivered while the insert call is still in flight.
    sim->deliverReturnBeforeNextInsertReturns();
    size_t before = c->spi().count("OnRtnOrder");
    insert(*c, limitOrder("demo01", "rb2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3500, 1, 401));
    // There is deliberately no wait here. The return must already be recorded when the insert call
    // comes back, the case where a client hears of an order before its own call has finished.
    EXPECT_GT(c->spi().count("OnRtnOrder"), before);

    // A callback that throws does not stop the delivery of later ones.
    c->spi().onCallback = [](const std::string& name) {
        if (name == "OnRspQryInvestor") throw std::runtime_error("spi failure");
    };
    CThostFtdcQryInvestorField qi{};
    ASSERT_EQ(c->api()->ReqQryInvestor(&qi, c->nextId()), 0);
    id = c->nextId();
    ASSERT_EQ(c->api()->ReqQryOrder(&qo, id), 0);
    EXPECT_TRUE(c->spi().waitLast("OnRspQryOrder", id));
}

// Uses three sessions of one investor. The first places the orders, the second asks for a replay
// from the start of the day, and the third takes only new events.
TEST_F(TraderE2E, PrivateReturnsReachEverySessionOfTheInvestorAndReplay) {
    auto a = loggedIn();
    insert(*a, limitOrder("demo01", "rb2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3500, 1, 500));
    ASSERT_TRUE(waitReturns(*a, "500", 2));
    // A session that asks for the day's returns from the start gets them after login.
    TraderClient b(sim->traderAddress(), THOST_TERT_RESTART);
    b.login("demo01", "demo123");
    // This session placed no orders, so both returns are replays of order 500: submitted and
    // accepted.
    ASSERT_TRUE(b.spi().waitCount("OnRtnOrder", 2));
    // A quick session gets only what happens after its login, from any session.
    TraderClient q(sim->traderAddress(), THOST_TERT_QUICK);
    q.login("demo01", "demo123");
    insert(*a, limitOrder("demo01", "rb2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3500, 1, 501));
    // Order 501 alone gives two returns. If 500 had been replayed to this session, its reference
    // would turn up in the loop below.
    ASSERT_TRUE(q.spi().waitCount("OnRtnOrder", 2));
    for (const auto& e : q.spi().named("OnRtnOrder"))
        EXPECT_EQ(text(e.as<CThostFtdcOrderField>().OrderRef), "501");
}

// Keeps an order resting and lets the simulator act as the exchange: it fills part of the order,
// then cancels the rest. The account must afterwards hold nothing for the unfilled lots.
TEST_F(TraderE2E, PartialFillsAndExchangeCancel) {
    auto c = loggedIn();
    insert(*c, limitOrder("demo01", "SR605", THOST_FTDC_D_Sell, THOST_FTDC_OF_Open, 5610, 5, 600));
    ASSERT_TRUE(waitReturns(*c, "600", 2));
    // The simulator's fill and cancel calls find the order by exchange number, which exists only
    // from the accepted return on.
    std::string sysId = text(ordersWithRef(*c, "600")[1].OrderSysID);
    // The order is for 5 lots, so a fill of 6 must be refused without changing it. The 2 lots
    // filled next leave 3 open.
    EXPECT_FALSE(sim->fillResting(sysId, 6));  // more than remains
    ASSERT_TRUE(sim->fillResting(sysId, 2));
    ASSERT_TRUE(waitReturns(*c, "600", 3));
    auto part = ordersWithRef(*c, "600")[2];
    EXPECT_EQ(part.OrderStatus, THOST_FTDC_OST_PartTradedQueueing);
    EXPECT_EQ(part.VolumeTraded, 2);
    EXPECT_EQ(part.VolumeTotal, 3);
    ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", 1));
    EXPECT_EQ(c->spi().named("OnRtnTrade")[0].as<CThostFtdcTradeField>().Price, 5610);
    EXPECT_EQ(sim->positionVolume("demo01", "SR605", THOST_FTDC_PD_Short), 2);

    ASSERT_TRUE(sim->cancelAtExchange(sysId));
    ASSERT_TRUE(waitReturns(*c, "600", 4));
    auto ended = ordersWithRef(*c, "600")[3];
    // An order cancelled after a partial fill ends in this state, not in the cancelled state seen
    // when nothing had traded.
    EXPECT_EQ(ended.OrderStatus, THOST_FTDC_OST_PartTradedNotQueueing);
    EXPECT_EQ(ended.VolumeTraded, 2);
    EXPECT_FALSE(sim->cancelAtExchange(sysId));  // no longer resting

    // The frozen margin of the unfilled part was released.
    CThostFtdcQryTradingAccountField q{};
    int id = c->nextId();
    ASSERT_EQ(c->api()->ReqQryTradingAccount(&q, id), 0);
    ASSERT_TRUE(c->spi().waitLast("OnRspQryTradingAccount", id));
    auto acct =
        c->spi().answers("OnRspQryTradingAccount", id)[0].as<CThostFtdcTradingAccountField>();
    EXPECT_NEAR(acct.FrozenMargin, 0, 1e-6);
    EXPECT_NEAR(acct.FrozenCommission, 0, 1e-6);
    // Only the 2 filled lots are charged, at 3.0 each, so 6 in total. The 3 cancelled lots cost
    // nothing.
    EXPECT_NEAR(acct.Commission, 2 * 3.0, 1e-6);
}

// Prepares one filled order, one resting order and a confirmed statement, moves the front to a new
// trading day, and checks what each of them has become.
TEST_F(TraderE2E, NextTradingDaySettlesTheOldOne) {
    std::string day = sim->tradingDay();
    {
        auto c = loggedIn();
        insert(*c,
               limitOrder("demo01", "rb2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3530, 1, 800));
        ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", 1));
        // At 3400 the order is too low to trade, so it is still open when the day ends and must be
        // gone on the next day.
        insert(*c,
               limitOrder("demo01", "rb2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3400, 1, 801));
        ASSERT_TRUE(waitReturns(*c, "801", 2));  // rests until the day ends
        CThostFtdcSettlementInfoConfirmField confirm{};
        ASSERT_EQ(c->api()->ReqSettlementInfoConfirm(&confirm, c->nextId()), 0);
        ASSERT_TRUE(c->spi().waitCount("OnRspSettlementInfoConfirm", 1));
    }
    std::string error;
    // Moving to the day already in force is refused, and the reason is given in the error text.
    EXPECT_FALSE(sim->advanceTradingDay(day, &error));
    EXPECT_FALSE(error.empty());
    // Far in the future, so it comes after the fixture's trading day.
    const std::string next = "29991231";
    ASSERT_TRUE(sim->advanceTradingDay(next, &error)) << error;

    auto c = loggedIn();
    EXPECT_EQ(std::string(c->api()->GetTradingDay()), next);
    auto ask = [&](auto send, const char* rsp) {
        int id = c->nextId();
        EXPECT_EQ(send(id), 0);
        EXPECT_TRUE(c->spi().waitLast(rsp, id));
        return c->spi().answers(rsp, id);
    };
    CThostFtdcQrySettlementInfoConfirmField qc{};
    auto confirmed = ask([&](int id) { return c->api()->ReqQrySettlementInfoConfirm(&qc, id); },
                         "OnRspQrySettlementInfoConfirm");
    ASSERT_EQ(confirmed.size(), 1u);
    // The confirmation keeps the date on which it was made. A client can compare it with the
    // current day to see that a new confirmation is due.
    EXPECT_EQ(text(confirmed[0].as<CThostFtdcSettlementInfoConfirmField>().ConfirmDate),
              day);  // not the new day

    CThostFtdcQryOrderField qo{};
    auto orders = ask([&](int id) { return c->api()->ReqQryOrder(&qo, id); }, "OnRspQryOrder");
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_FALSE(orders[0].hasRecord);  // day orders expired

    CThostFtdcQryInvestorPositionField qp{};
    put(qp.InstrumentID, "rb2605");
    auto pos = ask([&](int id) { return c->api()->ReqQryInvestorPosition(&qp, id); },
                   "OnRspQryInvestorPosition");
    ASSERT_EQ(pos.size(), 1u);
    auto row = pos[0].as<CThostFtdcInvestorPositionField>();
    EXPECT_EQ(row.PositionDate, THOST_FTDC_PSD_History);
    // The 5 lots held before and the 1 bought on the old day are merged into a single history row:
    // 5 + 1 = 6.
    EXPECT_EQ(row.YdPosition, 6);
    EXPECT_EQ(row.Position, 6);

    CThostFtdcQrySettlementInfoField qs{};
    // Names the old day, since the statement wanted is the one produced when that day was settled.
    put(qs.TradingDay, day);
    auto statement = ask([&](int id) { return c->api()->ReqQrySettlementInfo(&qs, id); },
                         "OnRspQrySettlementInfo");
    ASSERT_FALSE(statement.empty());
    EXPECT_TRUE(statement[0].hasRecord);
    // The date consists of ASCII digits, which GBK leaves unchanged, so the raw text of the first
    // chunk can be searched without conversion.
    EXPECT_NE(text(statement[0].as<CThostFtdcSettlementInfoField>().Content).find(day),
              std::string::npos);
}

}  // namespace
