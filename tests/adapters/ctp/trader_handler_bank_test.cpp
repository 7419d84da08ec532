// Filling of transfer and balance requests, and bank callbacks driven directly.

#include <gtest/gtest.h>

#include <cstring>

#include "adapters/ctp/ctp_trader_handler.h"
#include "log_capture.h"
#include "ports/trading/records.h"
#include "trader_handler_fixture.h"
#include "trader_handler_peer.h"

using namespace traderfix;

namespace {

// Holds the bare minimum. Branches, names, passwords and the type characters stay unset, so each
// test sets the ones it is about and sees the defaults for the rest.
ports::trading::BankTransferSubmit baseSubmit() {
    ports::trading::BankTransferSubmit s;
    s.bank_id = "1";
    s.bank_account = "6222020200112233";
    s.currency_id = "CNY";
    s.amount = 100;
    return s;
}

// Calls the fill function without a front and checks the request field by field, first for futures
// to bank, then for the opposite direction.
TEST(TraderBankFill, TransferRequestFields) {
    CTPTraderHandler h(baseConfig(), "main-td");
    // The session id is put in place directly, as no connection exists here. The same 17 is used
    // in the login record below, so both sources agree.
    peer(h).session_id = 17;
    CThostFtdcRspUserLoginField login;
    std::memset(&login, 0, sizeof(login));
    setText(login.TradingDay, "20261214");
    login.SessionID = 17;
    // The login answer is what gives the handler its trading day; the fill below copies it into
    // TradeDate and TradingDay. A null response info counts as success.
    h.OnRspUserLogin(&login, nullptr, 1, true);

    auto s = baseSubmit();
    // Must not reach the request: the bank branch is sent as "0000" whatever the caller gives.
    s.bank_branch_id = "5555";
    s.customer_name = "张三";
    s.long_customer_name = "张三丰";
    s.identified_card_no = "110101199001011234";
    // One password empty and one set, so the two flags have to differ: BankPwdFlag '0' and
    // SecuPwdFlag '1'.
    s.bank_password = "";
    s.fund_password = "fund1";
    s.bank_acc_type = '2';
    auto req = zeroed<CThostFtdcReqTransferField>();
    // The last argument decides the fetch amount: true copies the 100 into FutureFetchAmount,
    // false leaves it at 0 as in the second fill below.
    h.fillBankTransferRequest(&req, s, "202002", true);
    EXPECT_STREQ(req.TradeCode, "202002");
    EXPECT_STREQ(req.BankID, "1");
    EXPECT_STREQ(req.BankBranchID, "0000");
    EXPECT_STREQ(req.BrokerID, "9999");
    EXPECT_STREQ(req.BrokerBranchID, "0000");
    EXPECT_STREQ(req.TradeDate, "20261214");
    EXPECT_STREQ(req.TradingDay, "20261214");
    EXPECT_EQ(std::strlen(req.TradeTime), 8u);
    EXPECT_EQ(req.LastFragment, '0');
    EXPECT_EQ(req.SessionID, 17);
    EXPECT_STREQ(req.CustomerName, "张三");
    EXPECT_STREQ(req.LongCustomerName, "张三丰");
    // The submit sets no card type; the '1' follows from the document number being present.
    EXPECT_EQ(req.IdCardType, '1');
    EXPECT_STREQ(req.IdentifiedCardNo, "110101199001011234");
    EXPECT_EQ(req.CustType, '0');
    EXPECT_STREQ(req.BankAccount, "6222020200112233");
    EXPECT_STREQ(req.BankPassWord, "");
    EXPECT_STREQ(req.AccountID, "u1");
    // Password holds the fund password, while the bank password has its own field, BankPassWord.
    // Swapping the two would still compile.
    EXPECT_STREQ(req.Password, "fund1");
    EXPECT_STREQ(req.UserID, "u1");
    EXPECT_STREQ(req.CurrencyID, "CNY");
    EXPECT_DOUBLE_EQ(req.TradeAmount, 100);
    EXPECT_DOUBLE_EQ(req.FutureFetchAmount, 100);
    EXPECT_EQ(req.BankAccType, '2');
    EXPECT_EQ(req.BankPwdFlag, '0');
    EXPECT_EQ(req.SecuPwdFlag, '1');
    // The fill function leaves the request id alone. A sent request carries the id given to the
    // callback, so it has to be set after or outside this step.
    EXPECT_EQ(req.RequestID, 0);

    auto to_futures = zeroed<CThostFtdcReqTransferField>();
    h.fillBankTransferRequest(&to_futures, s, "202001", false);
    EXPECT_DOUBLE_EQ(to_futures.TradeAmount, 100);
    EXPECT_DOUBLE_EQ(to_futures.FutureFetchAmount, 0);
}

TEST(TraderBankFill, BranchDocumentAndTypeRules) {
    CTPTraderHandler h(baseConfig(), "main-td");
    // Each row pairs an input with the value to be sent. A broker branch that is empty, all spaces
    // or all null characters becomes "0000", while " 12" is kept with its leading space. A card
    // type of 0 turns into '1' only if a card number is given, and a given type is kept even
    // without a number. A customer type of 0 becomes '0'.
    struct Case {
        std::string broker_branch;
        std::string sent_branch;
        char id_card_type;
        std::string card_no;
        char sent_card_type;
        char cust_type;
        char sent_cust_type;
    } cases[] = {{"", "0000", 0, "", 0, 0, '0'},
                 {"   ", "0000", 0, "X1", '1', '1', '1'},
                 {" 12", " 12", '3', "X1", '3', 0, '0'},
                 {std::string("\0\0", 2), "0000", '1', "", '1', 0, '0'}};
    for (const auto& c : cases) {
        auto s = baseSubmit();
        s.broker_branch_id = c.broker_branch;
        s.id_card_type = c.id_card_type;
        s.identified_card_no = c.card_no;
        s.cust_type = c.cust_type;
        // A fresh zeroed request for each row, so that no value from the row before can pass a
        // check by accident.
        auto req = zeroed<CThostFtdcReqTransferField>();
        h.fillBankTransferRequest(&req, s, "202001", false);
        EXPECT_EQ(std::string(req.BrokerBranchID), c.sent_branch) << "'" << c.broker_branch << "'";
        EXPECT_EQ(req.IdCardType, c.sent_card_type);
        EXPECT_EQ(req.CustType, c.sent_cust_type);
        // Unlike the customer type, an unset bank account type gets no default and stays a zero
        // byte, not the character '0'.
        EXPECT_EQ(req.BankAccType, 0);
        // The base submit has no passwords, so both flags report none.
        EXPECT_EQ(req.BankPwdFlag, '0');
        EXPECT_EQ(req.SecuPwdFlag, '0');
    }
}

// Uses the balance request to show that values too long for a field are shortened instead of
// refused, and that the result still ends in a null character, which the string comparisons need.
TEST(TraderBankFill, LongValuesAreCutToTheirFields) {
    auto cfg = baseConfig();
    cfg.broker_id = "BROKER-ID-TOO-LONG";
    // Ends up in AccountID, cut to twelve characters: "INVESTOR-1234567" becomes "INVESTOR-123".
    cfg.investor_id = "INVESTOR-1234567";
    CTPTraderHandler h(cfg, "main-td");
    auto s = baseSubmit();
    s.bank_id = "12345";
    s.currency_id = "CNYX";
    // Sixty digits against room for forty, so the last twenty are dropped without an error.
    s.bank_account = std::string(60, '7');
    auto req = zeroed<CThostFtdcReqQueryAccountField>();
    h.fillBankBalanceRequest(&req, s);
    EXPECT_STREQ(req.TradeCode, "204002");
    EXPECT_STREQ(req.BankID, "123");
    EXPECT_STREQ(req.CurrencyID, "CNY");
    EXPECT_STREQ(req.BrokerID, "BROKER-ID-");
    EXPECT_STREQ(req.AccountID, "INVESTOR-123");
    EXPECT_EQ(std::string(req.BankAccount), std::string(40, '7'));
}

TEST(TraderBankFill, TradeClockFormat) {
    // Static, so no handler is needed. Only the shape can be tested, as the time itself changes;
    // the eight characters match the length expected of TradeTime.
    const std::string clock = CTPTraderHandler::tradeClock();
    ASSERT_EQ(clock.size(), 8u);
    EXPECT_EQ(clock[2], ':');
    EXPECT_EQ(clock[5], ':');
}

// The callbacks run on the test's own thread, so the records can be read by index right away,
// without waiting or locking. Five calls must give five records in the same order.
TEST(TraderBankCallbacks, NoticesOnTheMainTrader) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    Recorder rec;
    rec.install(h);
    auto notice = zeroed<CThostFtdcRspTransferField>();
    setText(notice.BankAccount, "123");
    notice.ErrorID = 77;  // the notice's own fields are not read as an error
    h.OnRtnFromBankToFutureByFuture(&notice);
    // A null notice is not dropped: it is passed on with has_rsp_transfer false, so consumers must
    // check that flag before reading the record.
    h.OnRtnFromFutureToBankByFuture(nullptr);
    auto repeal = zeroed<CThostFtdcRspRepealField>();
    // This repeal and the transfer started by the bank below both become REFRESH, although their
    // record types differ.
    h.OnRtnRepealFromFutureToBankByBank(&repeal);
    h.OnRtnFromFutureToBankByBank(&notice);
    auto info = rspError(0, "OK");
    // The request is null but the response info is not; the id 12 and the message must survive
    // without it.
    h.OnRspFromBankToFutureByFuture(nullptr, &info, 12, true);
    ASSERT_EQ(rec.bank_calls.size(), 5u);
    EXPECT_EQ(rec.bank_calls[0].kind, CTPTraderHandler::RTN_BANK_TO_FUTURE);
    EXPECT_EQ(rec.bank_calls[0].error_id, 0);
    EXPECT_EQ(rec.bank_calls[1].kind, CTPTraderHandler::RTN_FUTURE_TO_BANK);
    EXPECT_FALSE(rec.bank_calls[1].has_rsp_transfer);
    EXPECT_EQ(rec.bank_calls[2].kind, CTPTraderHandler::REFRESH);
    EXPECT_EQ(rec.bank_calls[3].kind, CTPTraderHandler::REFRESH);
    // A response info with error id 0 still passes its message on.
    EXPECT_EQ(rec.bank_calls[4].kind, CTPTraderHandler::RSP_BANK_TO_FUTURE);
    EXPECT_EQ(rec.bank_calls[4].request_id, 12);
    EXPECT_EQ(rec.bank_calls[4].error_msg, "OK");
    // A short account is logged whole; a missing notice logs an empty tail.
    EXPECT_TRUE(logs.contains("[main-td] OnRtnFromBankToFutureByFuture tail=123"));
    EXPECT_EQ(logs.count(LogLevel::INFO, "[main-td] OnRtnFromFutureToBankByFuture tail="), 1u);
}

TEST(TraderBankCallbacks, QueryTraderDropsEveryBankNotice) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "query-td");
    Recorder rec;
    rec.install(h);
    // A real error is passed along with the calls below, so the test also shows that a query
    // trader does not even log errors for bank notices.
    auto info = rspError(2001, "x");
    auto req = zeroed<CThostFtdcReqTransferField>();
    auto rsp = zeroed<CThostFtdcRspTransferField>();
    auto query = zeroed<CThostFtdcReqQueryAccountField>();
    auto notify = zeroed<CThostFtdcNotifyQueryAccountField>();
    auto repeal = zeroed<CThostFtdcRspRepealField>();
    // Goes through all fifteen bank callbacks: three responses, three error returns, three returns
    // for own requests, and six notices of bank transfers and repeals. A new bank callback needs
    // the same check and a line here.
    h.OnRspFromBankToFutureByFuture(&req, &info, 1, true);
    h.OnRspFromFutureToBankByFuture(&req, &info, 1, true);
    h.OnRspQueryBankAccountMoneyByFuture(&query, &info, 1, true);
    h.OnRtnFromBankToFutureByFuture(&rsp);
    h.OnRtnFromFutureToBankByFuture(&rsp);
    h.OnErrRtnBankToFutureByFuture(&req, &info);
    h.OnErrRtnFutureToBankByFuture(&req, &info);
    h.OnRtnQueryBankBalanceByFuture(&notify);
    h.OnErrRtnQueryBankBalanceByFuture(&query, &info);
    h.OnRtnFromBankToFutureByBank(&rsp);
    h.OnRtnFromFutureToBankByBank(&rsp);
    h.OnRtnRepealFromBankToFutureByFuture(&repeal);
    h.OnRtnRepealFromFutureToBankByFuture(&repeal);
    h.OnRtnRepealFromBankToFutureByBank(&repeal);
    h.OnRtnRepealFromFutureToBankByBank(&repeal);
    EXPECT_TRUE(rec.bank_calls.empty());
    // Dropping has to happen before any logging, so the handler leaves no trace of these calls;
    // the captured log is printed if it does.
    EXPECT_TRUE(logs.linesFrom("ctp_").empty()) << logs.all();

    // The reference queries answer on both traders.
    auto bank = zeroed<CThostFtdcContractBankField>();
    h.OnRspQryContractBank(&bank, nullptr, 3, true);
    // A null row still counts as an answer and is recorded, which lets a consumer see that its
    // query has ended without data.
    h.OnRspQryAccountregister(nullptr, nullptr, 4, true);
    h.OnRspQryTransferSerial(nullptr, &info, 5, true);
    EXPECT_EQ(rec.contract_banks.size(), 1u);
    EXPECT_EQ(rec.signed_accounts.size(), 1u);
    ASSERT_EQ(rec.transfer_serials.size(), 1u);
    EXPECT_EQ(rec.transfer_serials[0].error_id, 2001);
    EXPECT_TRUE(rec.transfer_serials[0].is_last);
}

// No recorder is installed, so the handler has no slot to deliver to.
TEST(TraderBankCallbacks, EmptySlotSkipsEvenTheErrorCheck) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    auto info = rspError(90, "x");
    h.OnRspQryContractBank(nullptr, &info, 3, true);
    // Exactly one line is expected, the one announcing the response. Error 90 adds no line of its
    // own, because the handler stops at the empty slot before it looks at the response info.
    ASSERT_EQ(logs.linesFrom("ctp_").size(), 1u) << logs.all();
    EXPECT_TRUE(logs.contains("[main-td] OnRspQryContractBank: RequestID=3, bIsLast=1"));
}

}  // namespace
