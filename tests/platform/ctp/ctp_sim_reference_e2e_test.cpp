// Reference data, rates, bank-futures business and instrument status of the
// simulated trader front, through the API stand-in over a loopback socket.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/spi_recorder.h"

using namespace ctptest;

namespace {

// Runs a simulated trader front on a loopback address and checks what a client sees when it asks
// for reference data, rates, bank transfers and instrument status. Each fixture test gets a fresh
// front and one session logged in as demo01. Queries go out with a new request id, and the rows
// recorded under that id are returned for checking. Transfers are checked from two sides: the
// callbacks the client received, and the balance the simulator holds. The scheduled status test
// builds its own front, because it needs altered fixture data before the start.
class ReferenceE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ctpsim::SimFrontOptions o;
        o.fixturePath = demoFixturePath();
        o.ticksPerSecond = 0;
        sim = std::make_unique<ctpsim::SimFront>(o);
        std::string error;
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a front
        // that did not start.
        ASSERT_TRUE(sim->start(&error)) << error;
        c = std::make_unique<TraderClient>(sim->traderAddress());
        c->login("demo01", "demo123");
    }

    // Sends one query and returns the rows recorded for it. The callable receives the request id,
    // and rsp names the callback that answers. A query that matches nothing still gives one event
    // with hasRecord false, so callers test that flag instead of expecting an empty vector. The
    // checks are EXPECT because gtest's ASSERT macros need a function that returns void.
    template <class Send>
    std::vector<Event> ask(Send send, const char* rsp) {
        int id = c->nextId();
        EXPECT_EQ(send(id), 0);
        EXPECT_TRUE(c->spi().waitLast(rsp, id)) << rsp;
        auto rows = c->spi().answers(rsp, id);
        // Only the final row may carry the last flag: for three rows the expected values are
        // false, false, true.
        for (size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(rows[i].isLast, i + 1 == rows.size()) << rsp;
        return rows;
    }

    // Builds a complete request for moving money from the bank to the futures account. Both
    // passwords are parameters so that a test can make either one wrong. For the other direction
    // the caller changes the trade code and sets the fetch amount on the returned copy.
    CThostFtdcReqTransferField transfer(double amount, const std::string& bankPassword,
                                        const std::string& fundPassword) {
        // Value initialisation zeroes the struct, so each field not set below is sent as empty
        // text or zero.
        CThostFtdcReqTransferField t{};
        put(t.TradeCode, "202001");
        put(t.BankID, "1");
        put(t.BankBranchID, "0000");
        put(t.BrokerID, "9999");
        put(t.BrokerBranchID, "0000");
        put(t.TradeDate, sim->tradingDay());
        put(t.TradingDay, sim->tradingDay());
        put(t.BankAccount, "6222020200112233445");
        put(t.BankPassWord, bankPassword);
        put(t.AccountID, "demo01");
        put(t.Password, fundPassword);
        put(t.UserID, "demo01");
        put(t.CurrencyID, "CNY");
        t.TradeAmount = amount;
        return t;
    }

    // Members are destroyed in reverse order of declaration, so the client goes away before the
    // front it is connected to. Keep sim declared first.
    std::unique_ptr<ctpsim::SimFront> sim;
    std::unique_ptr<TraderClient> c;
};

// One request struct is reused through the instrument queries, and only its InstrumentID changes:
// empty for all, then a future, an option and an unknown code.
TEST_F(ReferenceE2E, InstrumentsExchangesProductsAndParameters) {
    CThostFtdcQryInstrumentField qi{};
    auto all =
        ask([&](int id) { return c->api()->ReqQryInstrument(&qi, id); }, "OnRspQryInstrument");
    // An empty filter returns the whole fixture. The status test below relies on the same total of
    // 14, so a new instrument in the fixture changes both.
    EXPECT_EQ(all.size(), 14u);
    put(qi.InstrumentID, "rb2605");
    auto one =
        ask([&](int id) { return c->api()->ReqQryInstrument(&qi, id); }, "OnRspQryInstrument");
    ASSERT_EQ(one.size(), 1u);
    auto rb = one[0].as<CThostFtdcInstrumentField>();
    // Names arrive in GBK, while this source holds UTF-8 literals, so the text is converted before
    // comparing.
    EXPECT_EQ(gbkToUtf8(text(rb.InstrumentName)), "螺纹钢2605");
    EXPECT_EQ(text(rb.ExchangeID), "SHFE");
    EXPECT_EQ(rb.VolumeMultiple, 10);
    EXPECT_EQ(rb.PriceTick, 1);
    EXPECT_EQ(rb.ProductClass, THOST_FTDC_PC_Futures);
    EXPECT_EQ(rb.IsTrading, 1);
    put(qi.InstrumentID, "m2605-P-2900");
    auto opt =
        ask([&](int id) { return c->api()->ReqQryInstrument(&qi, id); }, "OnRspQryInstrument")[0]
            .as<CThostFtdcInstrumentField>();
    EXPECT_EQ(opt.ProductClass, THOST_FTDC_PC_Options);
    EXPECT_EQ(opt.OptionsType, THOST_FTDC_CP_PutOptions);
    EXPECT_EQ(opt.StrikePrice, 2900);
    EXPECT_EQ(text(opt.UnderlyingInstrID), "m2605");
    put(qi.InstrumentID, "nosuch");
    auto none =
        ask([&](int id) { return c->api()->ReqQryInstrument(&qi, id); }, "OnRspQryInstrument");
    ASSERT_EQ(none.size(), 1u);
    // An unknown code is not an error: the answer is a single last event without a record.
    EXPECT_FALSE(none[0].hasRecord);

    CThostFtdcQryExchangeField qe{};
    auto ex = ask([&](int id) { return c->api()->ReqQryExchange(&qe, id); }, "OnRspQryExchange");
    ASSERT_EQ(ex.size(), 5u);
    // This depends on the order of the answers, with the Shanghai exchange first.
    EXPECT_EQ(gbkToUtf8(text(ex[0].as<CThostFtdcExchangeField>().ExchangeName)), "上海期货交易所");

    CThostFtdcQryProductField qp{};
    put(qp.ExchangeID, "DCE");
    auto products =
        ask([&](int id) { return c->api()->ReqQryProduct(&qp, id); }, "OnRspQryProduct");
    ASSERT_EQ(products.size(), 3u);

    // The filter is left empty, and the row still names demo01, the investor of the session.
    CThostFtdcQryBrokerTradingParamsField qb{};
    auto params = ask([&](int id) { return c->api()->ReqQryBrokerTradingParams(&qb, id); },
                      "OnRspQryBrokerTradingParams");
    ASSERT_EQ(params.size(), 1u);
    auto p = params[0].as<CThostFtdcBrokerTradingParamsField>();
    EXPECT_EQ(text(p.InvestorID), "demo01");
    EXPECT_EQ(p.MarginPriceType, THOST_FTDC_MPT_PreSettlementPrice);
}

// The same rows variable is overwritten by each query, so every check belongs to the request just
// above it. Known keys must give one row with the fixture's rate, and unknown keys one event
// without a record.
TEST_F(ReferenceE2E, RatesAndEmptyAnswersForUnknownInstruments) {
    CThostFtdcQryInstrumentCommissionRateField qc{};
    put(qc.InstrumentID, "rb2605");
    auto rows = ask([&](int id) { return c->api()->ReqQryInstrumentCommissionRate(&qc, id); },
                    "OnRspQryInstrumentCommissionRate");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_DOUBLE_EQ(rows[0].as<CThostFtdcInstrumentCommissionRateField>().OpenRatioByMoney,
                     0.0001);
    put(qc.InstrumentID, "zz9999");
    rows = ask([&](int id) { return c->api()->ReqQryInstrumentCommissionRate(&qc, id); },
               "OnRspQryInstrumentCommissionRate");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].hasRecord);

    CThostFtdcQryOptionInstrCommRateField qo{};
    put(qo.InstrumentID, "m2605-C-3000");
    rows = ask([&](int id) { return c->api()->ReqQryOptionInstrCommRate(&qo, id); },
               "OnRspQryOptionInstrCommRate");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_DOUBLE_EQ(rows[0].as<CThostFtdcOptionInstrCommRateField>().StrikeRatioByVolume, 1.0);

    CThostFtdcQryInstrumentMarginRateField qm{};
    put(qm.InstrumentID, "IF2603");
    qm.HedgeFlag = THOST_FTDC_HF_Speculation;
    rows = ask([&](int id) { return c->api()->ReqQryInstrumentMarginRate(&qm, id); },
               "OnRspQryInstrumentMarginRate");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_DOUBLE_EQ(rows[0].as<CThostFtdcInstrumentMarginRateField>().LongMarginRatioByMoney,
                     0.12);
    // The hedge flag is part of the lookup key. The same instrument that answered for speculation
    // has no row for hedging, and the front must not fall back to the speculative rate.
    qm.HedgeFlag = THOST_FTDC_HF_Hedge;
    rows = ask([&](int id) { return c->api()->ReqQryInstrumentMarginRate(&qm, id); },
               "OnRspQryInstrumentMarginRate");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].hasRecord);

    CThostFtdcQryOptionInstrTradeCostField qt{};
    put(qt.InstrumentID, "m2605-C-2900");
    qt.HedgeFlag = THOST_FTDC_HF_Speculation;
    // The royalty follows from this price: 90 times 10 gives the 900 expected below.
    qt.InputPrice = 90;
    rows = ask([&](int id) { return c->api()->ReqQryOptionInstrTradeCost(&qt, id); },
               "OnRspQryOptionInstrTradeCost");
    ASSERT_EQ(rows.size(), 1u);
    auto cost = rows[0].as<CThostFtdcOptionInstrTradeCostField>();
    EXPECT_DOUBLE_EQ(cost.FixedMargin, 3900);
    EXPECT_DOUBLE_EQ(cost.Royalty, 900);
}

// The steps build on each other: the serial list starts empty, two transfers succeed, two are
// refused, and the bank balance at the end must reflect just the successful ones.
TEST_F(ReferenceE2E, BankReferenceQueriesAndTransfers) {
    CThostFtdcQryContractBankField qb{};
    auto banks =
        ask([&](int id) { return c->api()->ReqQryContractBank(&qb, id); }, "OnRspQryContractBank");
    ASSERT_EQ(banks.size(), 2u);
    EXPECT_EQ(gbkToUtf8(text(banks[0].as<CThostFtdcContractBankField>().BankName)), "中国工商银行");
    CThostFtdcQryAccountregisterField qa{};
    auto accounts = ask([&](int id) { return c->api()->ReqQryAccountregister(&qa, id); },
                        "OnRspQryAccountregister");
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(text(accounts[0].as<CThostFtdcAccountregisterField>().BankAccount),
              "6222020200112233445");
    CThostFtdcQryTransferSerialField qs{};
    auto serials = ask([&](int id) { return c->api()->ReqQryTransferSerial(&qs, id); },
                       "OnRspQryTransferSerial");
    ASSERT_EQ(serials.size(), 1u);
    // No transfer has been made yet, so the list answers with one event without a record. The same
    // request is repeated later and must then show two rows.
    EXPECT_FALSE(serials[0].hasRecord);

    // Later checks are relative to this value, so they do not depend on the starting balance in
    // the fixture.
    const double before = sim->accountBalance("demo01");
    auto in = transfer(1000, "112233", "fund123");
    int id = c->nextId();
    // The id is also written into the struct because the notice carries it back in its RequestID
    // field, which is how a transfer notice is matched to its request.
    in.RequestID = id;
    ASSERT_EQ(c->api()->ReqFromBankToFutureByFuture(&in, id), 0);
    // The wait is for the notice, yet the response is read right after it without another wait.
    // This works only while the front sends the response before the notice.
    ASSERT_TRUE(c->spi().waitCount("OnRtnFromBankToFutureByFuture", 1));
    auto rsp = c->spi().answers("OnRspFromBankToFutureByFuture", id);
    ASSERT_EQ(rsp.size(), 1u);
    EXPECT_EQ(rsp[0].errorId, 0);
    EXPECT_EQ(text(rsp[0].as<CThostFtdcReqTransferField>().BankPassWord), "");  // never echoed
    auto notice =
        c->spi().named("OnRtnFromBankToFutureByFuture")[0].as<CThostFtdcRspTransferField>();
    EXPECT_EQ(notice.TradeAmount, 1000);
    EXPECT_EQ(notice.TransferStatus, THOST_FTDC_TRFS_Normal);
    EXPECT_EQ(notice.RequestID, id);
    EXPECT_GT(notice.PlateSerial, 0);
    EXPECT_NEAR(sim->accountBalance("demo01"), before + 1000, 1e-6);

    // The helper fills in the bank-to-futures trade code, so it is replaced here, and the fetch
    // amount is given the same value as the trade amount.
    auto out = transfer(400, "112233", "fund123");
    put(out.TradeCode, "202002");
    out.FutureFetchAmount = 400;
    ASSERT_EQ(c->api()->ReqFromFutureToBankByFuture(&out, c->nextId()), 0);
    ASSERT_TRUE(c->spi().waitCount("OnRtnFromFutureToBankByFuture", 1));
    // 1000 came in and 400 went out, which leaves 600 above the starting balance.
    EXPECT_NEAR(sim->accountBalance("demo01"), before + 600, 1e-6);

    serials = ask([&](int id2) { return c->api()->ReqQryTransferSerial(&qs, id2); },
                  "OnRspQryTransferSerial");
    ASSERT_EQ(serials.size(), 2u);
    // Rows come oldest first, so the first one is the deposit of 1000.
    EXPECT_EQ(serials[0].as<CThostFtdcTransferSerialField>().TradeAmount, 1000);

    // Wrong bank or fund password: the error return, and no money moves.
    struct Case {
        const char* bank;
        const char* fund;
        int errorId;
    } cases[] = {{"000000", "fund123", 2001}, {"112233", "wrong", 2002}};
    for (size_t i = 0; i < 2; ++i) {
        auto bad = transfer(50, cases[i].bank, cases[i].fund);
        ASSERT_EQ(c->api()->ReqFromBankToFutureByFuture(&bad, c->nextId()), 0);
        // The recorder keeps earlier events, so the wait asks for a running total: one error
        // return after the first case, two after the second. Index i then picks the return that
        // belongs to this case.
        ASSERT_TRUE(c->spi().waitCount("OnErrRtnBankToFutureByFuture", i + 1));
        EXPECT_EQ(c->spi().named("OnErrRtnBankToFutureByFuture")[i].errorId, cases[i].errorId);
    }
    EXPECT_NEAR(sim->accountBalance("demo01"), before + 600, 1e-6);

    // Bank balance: the response, then the balance notice.
    CThostFtdcReqQueryAccountField qm{};
    put(qm.TradeCode, "204002");
    put(qm.BankID, "1");
    put(qm.BrokerID, "9999");
    put(qm.BankAccount, "6222020200112233445");
    put(qm.BankPassWord, "112233");
    put(qm.AccountID, "demo01");
    put(qm.Password, "fund123");
    put(qm.CurrencyID, "CNY");
    id = c->nextId();
    ASSERT_EQ(c->api()->ReqQueryBankAccountMoneyByFuture(&qm, id), 0);
    ASSERT_TRUE(c->spi().waitCount("OnRtnQueryBankBalanceByFuture", 1));
    EXPECT_EQ(c->spi().answers("OnRspQueryBankAccountMoneyByFuture", id).size(), 1u);
    // The bank side mirrors the transfers: 500000 - 1000 + 400 = 499400. The two refused transfers
    // of 50 must not show here either.
    EXPECT_NEAR(c->spi()
                    .named("OnRtnQueryBankBalanceByFuture")[0]
                    .as<CThostFtdcNotifyQueryAccountField>()
                    .BankUseAmount,
                500000 - 1000 + 400, 1e-6);
}

// Covers transfers that are undone and transfers started by the bank. The recorder and the balance
// carry over from step to step, so the order of the steps matters.
TEST_F(ReferenceE2E, RepealsAndBankInitiatedTransfers) {
    const double before = sim->accountBalance("demo01");
    // This must be armed before the request is sent, since it acts on the next transfer. The
    // notice then says repealed and the balance ends where it began, without the 300.
    sim->repealNextTransfer();
    auto in = transfer(300, "112233", "fund123");
    ASSERT_EQ(c->api()->ReqFromBankToFutureByFuture(&in, c->nextId()), 0);
    ASSERT_TRUE(c->spi().waitCount("OnRtnFromBankToFutureByFuture", 1));
    EXPECT_EQ(c->spi()
                  .named("OnRtnFromBankToFutureByFuture")[0]
                  .as<CThostFtdcRspTransferField>()
                  .TransferStatus,
              THOST_FTDC_TRFS_Repealed);
    EXPECT_NEAR(sim->accountBalance("demo01"), before, 1e-6);

    // The flag gives the direction: true moves money into the futures account, false moves it out.
    // After both calls the balance stands at 2000 - 500 = 1500 above the start.
    ASSERT_TRUE(sim->bankInitiatedTransfer("demo01", true, 2000));
    ASSERT_TRUE(c->spi().waitCount("OnRtnFromBankToFutureByBank", 1));
    EXPECT_NEAR(sim->accountBalance("demo01"), before + 2000, 1e-6);
    ASSERT_TRUE(sim->bankInitiatedTransfer("demo01", false, 500));
    ASSERT_TRUE(c->spi().waitCount("OnRtnFromFutureToBankByBank", 1));

    // The two arrays are parallel: names[i] is the callback expected for kinds[i]. Add or reorder
    // entries in both together, along with the loop bound.
    const char* names[] = {
        "OnRtnRepealFromBankToFutureByFuture", "OnRtnRepealFromFutureToBankByFuture",
        "OnRtnRepealFromBankToFutureByBank", "OnRtnRepealFromFutureToBankByBank"};
    ctpsim::RepealNotice kinds[] = {
        ctpsim::RepealNotice::BankToFutureByFuture, ctpsim::RepealNotice::FutureToBankByFuture,
        ctpsim::RepealNotice::BankToFutureByBank, ctpsim::RepealNotice::FutureToBankByBank};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(sim->sendRepealNotice("demo01", kinds[i]));
        ASSERT_TRUE(c->spi().waitCount(names[i], 1)) << names[i];
        EXPECT_EQ(c->spi().named(names[i])[0].as<CThostFtdcRspRepealField>().TransferStatus,
                  THOST_FTDC_TRFS_Repealed);
    }
    // The first repeal undid the last transfer (500 back to the futures account); later ones change
    // nothing.
    EXPECT_NEAR(sim->accountBalance("demo01"), before + 2000, 1e-6);
}

// Uses two sessions to compare replay with live delivery. The second one restarts the public topic
// and so receives the current statuses after login, while the fixture's own client hears only
// later changes.
TEST_F(ReferenceE2E, InstrumentStatusReturns) {
    TraderClient pub(sim->traderAddress(), THOST_TERT_QUICK, THOST_TERT_RESTART);
    pub.login("demo02", "demo456");
    ASSERT_TRUE(pub.spi().waitCount("OnRtnInstrumentStatus",
                                    14));  // the current status of every instrument
    EXPECT_EQ(pub.spi()
                  .named("OnRtnInstrumentStatus")[0]
                  .as<CThostFtdcInstrumentStatusField>()
                  .InstrumentStatus,
              THOST_FTDC_IS_Continous);

    // The return value is the number of instruments changed, here 3 on SHFE. The session that
    // already had 14 returns must therefore reach 14 + 3 = 17.
    EXPECT_EQ(sim->setInstrumentStatus("SHFE", THOST_FTDC_IS_Closed), 3);
    ASSERT_TRUE(pub.spi().waitCount("OnRtnInstrumentStatus", 17));
    // The three changes are the newest events, so the last one recorded must belong to SHFE.
    auto last =
        pub.spi().named("OnRtnInstrumentStatus").back().as<CThostFtdcInstrumentStatusField>();
    EXPECT_EQ(text(last.ExchangeID), "SHFE");
    EXPECT_EQ(last.InstrumentStatus, THOST_FTDC_IS_Closed);
    // The quick public topic of the other session hears only the change.
    ASSERT_TRUE(c->spi().waitCount("OnRtnInstrumentStatus", 3));

    // An order for a closed instrument is rejected by the exchange.
    auto o = limitOrder("demo02", "rb2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3500, 1, 1);
    ASSERT_EQ(pub.api()->ReqOrderInsert(&o, pub.nextId()), 0);
    // The first return reports the submission and the second the rejection, so index 1 is the one
    // to check.
    ASSERT_TRUE(pub.spi().waitCount("OnRtnOrder", 2));
    EXPECT_EQ(pub.spi().named("OnRtnOrder")[1].as<CThostFtdcOrderField>().OrderSubmitStatus,
              THOST_FTDC_OSS_InsertRejected);
}

// A plain TEST is used because the fixture class would start a front on the unmodified data. The
// fixture file is parsed, its schedule replaced in memory, and the result handed over as text.
TEST(ReferenceSchedule, InstrumentStatusChangesOnTheFixtureSchedule) {
    std::ifstream in(demoFixturePath());
    auto fixture = nlohmann::json::parse(in);
    // The schedule becomes a list with a single entry: 300 ms after the start, IF2603 changes to
    // status 6, which the checks below expect to see as closed.
    fixture["instrument_status_schedule"] =
        nlohmann::json::array({{{"after_ms", 300}, {"target", "IF2603"}, {"status", "6"}}});
    ctpsim::SimFrontOptions o;
    o.fixtureJson = fixture.dump();
    o.ticksPerSecond = 0;
    ctpsim::SimFront sim(o);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    // Whether the login comes before or after the change, the session learns of it:
    // live, or in the current statuses sent after login.
    TraderClient c(sim.traderAddress(), THOST_TERT_QUICK, THOST_TERT_RESTART);
    c.login("demo02", "demo456");
    auto closedIf = [](const Event& e) {
        auto s = e.as<CThostFtdcInstrumentStatusField>();
        return e.name == "OnRtnInstrumentStatus" && text(s.InstrumentID) == "IF2603" &&
               s.InstrumentStatus == THOST_FTDC_IS_Closed;
    };
    // The number of status returns before the change depends on timing, so a fixed count would not
    // work. The predicate scans the recorded events until one matches.
    ASSERT_TRUE(c.spi().waitUntil([&](const std::vector<Event>& ev) {
        for (const auto& e : ev)
            if (closedIf(e)) return true;
        return false;
    }));
    // Starts zeroed and takes the last matching event. The reason must show that the schedule made
    // the change.
    CThostFtdcInstrumentStatusField st{};
    for (const auto& e : c.spi().snapshot())
        if (closedIf(e)) st = e.as<CThostFtdcInstrumentStatusField>();
    EXPECT_EQ(st.EnterReason, THOST_FTDC_IER_Automatic);
}

}  // namespace
