// Bank-futures transfers, the bank balance query and the bank reference queries against the
// simulated front.

#include <gtest/gtest.h>

#include "log_capture.h"
#include "ports/trading/records.h"
#include "trader_handler_peer.h"
#include "trader_handler_sim.h"
#include "wait_for.h"

using namespace traderfix;
using Kind = CTPTraderHandler::BankSpiKind;

namespace {

// The values pair with the simulated front: "bankpw1" is accepted as the bank password, while
// another value such as "wrongpw" comes back as error 2001. Card type, customer type and bank
// account type are left unset, so tests see what the handler fills in for them.
ports::trading::BankTransferSubmit submit(double amount,
                                          const std::string& bank_password = "bankpw1") {
    ports::trading::BankTransferSubmit s;
    s.bank_id = "1";
    // A real branch is given on purpose. The request goes out with "0000" instead, and "1234"
    // shows up only in the log as cache_bank_branch.
    s.bank_branch_id = "1234";
    s.broker_branch_id = "";
    s.bank_account = "6222020200112233";
    s.currency_id = "CNY";
    s.customer_name = "张三";
    s.identified_card_no = "110101199001011234";
    s.amount = amount;
    s.fund_password = "fund1";
    s.bank_password = bank_password;
    return s;
}

// Walks the recorded calls without taking a lock itself, so it belongs inside a waitFor predicate
// or a locked block, as in every use here.
std::size_t countKind(Recorder& rec, Kind kind) {
    std::size_t n = 0;
    for (const auto& c : rec.bank_calls) n += c.kind == kind ? 1 : 0;
    return n;
}

// Returns the first call of the kind, or null if there is none. The pointer leads into the
// recorder's own container, so use it only inside the locked block that fetched it, since another
// callback may add to that container later.
const BankCall* findKind(Recorder& rec, Kind kind) {
    for (const auto& c : rec.bank_calls) {
        if (c.kind == kind) return &c;
    }
    return nullptr;
}

TEST(TraderBankE2E, ReferenceQueries) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.ready());
    // The ids start at 0 and are overwritten by the callbacks, which hand out the request id.
    // Comparing them with the ids on the recorded rows proves that each answer belongs to its own
    // query.
    int banks_id = 0, accounts_id = 0, serial_id = 0;
    EXPECT_EQ(t.handler->ReqQryContractBank([&](int id) { banks_id = id; }), 0);
    EXPECT_EQ(t.handler->ReqQryAccountregister([&](int id) { accounts_id = id; }), 0);
    // An empty currency is accepted here; the transfer test below asks the same query with "CNY".
    EXPECT_EQ(t.handler->ReqQryTransferSerial("", [&](int id) { serial_id = id; }), 0);
    // All three queries are in flight together, so the wait covers every answer before any row is
    // checked. The front answers the bank query with two rows, hence the exact count.
    ASSERT_TRUE(t.rec.waitFor([&] {
        return t.rec.contract_banks.size() == 2u && !t.rec.signed_accounts.empty() &&
               !t.rec.transfer_serials.empty();
    }));
    t.rec.locked([&] {
        EXPECT_TRUE(t.rec.contract_banks[0].present);
        // Of the two bank rows only the second carries the last flag, which is how a consumer
        // knows that the list is complete.
        EXPECT_FALSE(t.rec.contract_banks[0].is_last);
        EXPECT_TRUE(t.rec.contract_banks[1].is_last);
        EXPECT_EQ(t.rec.contract_banks[1].request_id, banks_id);
        EXPECT_STREQ(t.rec.signed_accounts[0].record.BankAccount, "6222020200112233");
        EXPECT_EQ(t.rec.signed_accounts[0].request_id, accounts_id);
        // No transfers yet: one null last row without an error.
        EXPECT_FALSE(t.rec.transfer_serials[0].present);
        EXPECT_TRUE(t.rec.transfer_serials[0].is_last);
        EXPECT_EQ(t.rec.transfer_serials[0].request_id, serial_id);
        EXPECT_EQ(t.rec.transfer_serials[0].error_id, 0);
    });
    EXPECT_TRUE(logs.contains("[main-td] ReqQryContractBank, ret=0"));
    EXPECT_TRUE(logs.contains("[main-td] OnRspQryAccountregister: RequestID=" +
                              std::to_string(accounts_id) + ", bIsLast=1"));

    // A broker error reaches the query's own slot as an error row.
    t.sim->failNextResponse("ReqQryContractBank", 90, "银行查询失败");
    // A null callback is allowed: the request is still sent and returns 0, because the failure set
    // up above arrives with the response and not with the call.
    EXPECT_EQ(t.handler->ReqQryContractBank(nullptr), 0);
    // The recorder is not cleared between queries, so the two earlier rows plus this one error row
    // make three.
    ASSERT_TRUE(t.rec.waitFor([&] { return t.rec.contract_banks.size() == 3u; }));
    t.rec.locked([&] {
        EXPECT_FALSE(t.rec.contract_banks[2].present);
        EXPECT_TRUE(t.rec.contract_banks[2].is_last);
        EXPECT_EQ(t.rec.contract_banks[2].error_id, 90);
        EXPECT_EQ(t.rec.contract_banks[2].error_msg, "银行查询失败");
        // The error must not also show up in the general error slot, or it would be reported
        // twice.
        EXPECT_TRUE(t.rec.errors.empty());
    });
}

TEST(TraderBankE2E, BankToFuturesTransfer) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.ready());
    // Taken before the request, so the check at the end measures the change of 100 and does not
    // depend on the starting balance of the simulated account.
    const double before = t.sim->accountBalance("u1");
    int cb_id = 0;
    EXPECT_EQ(t.handler->ReqFromBankToFutureByFuture(submit(100), [&](int id) { cb_id = id; }), 0);
    // Waits for the return notice, the later of the two callbacks. The response must already be
    // recorded by then, which the null check below relies on.
    ASSERT_TRUE(t.rec.waitFor(
        [&] { return countKind(t.rec, CTPTraderHandler::RTN_BANK_TO_FUTURE) == 1u; }));
    t.rec.locked([&] {
        const BankCall* rsp = findKind(t.rec, CTPTraderHandler::RSP_BANK_TO_FUTURE);
        // Inside a lambda an ASSERT leaves only the lambda, not the test. It still guards the
        // dereferences that follow it in this block.
        ASSERT_NE(rsp, nullptr);
        ASSERT_TRUE(rsp->has_req_transfer);
        EXPECT_EQ(rsp->request_id, cb_id);
        EXPECT_EQ(rsp->error_id, 0);
        const auto& r = rsp->req_transfer;  // the request as sent, passwords removed by the front
        EXPECT_STREQ(r.TradeCode, "202001");
        EXPECT_STREQ(r.BankID, "1");
        // The handler replaces the caller's "1234" with "0000", and the empty broker branch
        // becomes "0000" as well.
        EXPECT_STREQ(r.BankBranchID, "0000");
        EXPECT_STREQ(r.BrokerBranchID, "0000");
        EXPECT_STREQ(r.BrokerID, "9999");
        EXPECT_STREQ(r.AccountID, "u1");
        EXPECT_STREQ(r.UserID, "u1");
        EXPECT_STREQ(r.TradingDay, "20261214");
        EXPECT_STREQ(r.TradeDate, "20261214");
        // Only the length is checked, as the clock value changes from run to run: eight
        // characters, such as 09:30:00.
        EXPECT_EQ(std::strlen(r.TradeTime), 8u);
        EXPECT_EQ(r.LastFragment, '0');
        EXPECT_EQ(r.SessionID, peer(*t.handler).session_id.load());
        // The submit names no card type, but it does carry a document number, and that makes the
        // handler send '1'. The customer type falls back to '0' in a similar way.
        EXPECT_EQ(r.IdCardType, '1');
        EXPECT_EQ(r.CustType, '0');
        // Both flags are '1' because both passwords were given. An empty password turns its flag
        // to '0'.
        EXPECT_EQ(r.BankPwdFlag, '1');
        EXPECT_EQ(r.SecuPwdFlag, '1');
        EXPECT_DOUBLE_EQ(r.TradeAmount, 100);
        // Stays 0 in this direction; only a transfer from futures to bank repeats the amount here.
        EXPECT_DOUBLE_EQ(r.FutureFetchAmount, 0);
        EXPECT_EQ(r.RequestID, cb_id);

        const BankCall* rtn = findKind(t.rec, CTPTraderHandler::RTN_BANK_TO_FUTURE);
        // No null check is needed, since the wait above ended only once a call of this kind had
        // been recorded.
        ASSERT_TRUE(rtn->has_rsp_transfer);
        // A return notice is not tied to a request id, so it is recorded with 0. Match it to a
        // request by other means than this id.
        EXPECT_EQ(rtn->request_id, 0);
        EXPECT_EQ(rtn->error_id, 0);
        EXPECT_EQ(rtn->error_msg, "");
        EXPECT_EQ(rtn->rsp_transfer.TransferStatus, '0');
    });
    EXPECT_DOUBLE_EQ(t.sim->accountBalance("u1"), before + 100);
    // The line shows the branches as sent and, in brackets, as the caller gave them. cust_type=48
    // is the character '0' printed as a number, and tail=2233 is the last four digits of the
    // account.
    EXPECT_TRUE(
        logs.contains("[main-td] ReqFromBankToFutureByFuture ret=0 bank=1 bank_branch=0000 "
                      "broker_branch=0000 cache_bank_branch=[1234] cache_broker_branch=[] "
                      "currency=CNY bank_acc_type=0 cust_type=48 tail=2233 amount=100"));
    EXPECT_TRUE(logs.contains("[main-td] OnRtnFromBankToFutureByFuture tail=2233"));
}

TEST(TraderBankE2E, FuturesToBankTransferCarriesTheFetchAmount) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.ready());
    EXPECT_EQ(t.handler->ReqFromFutureToBankByFuture(submit(100), nullptr), 0);
    ASSERT_TRUE(t.rec.waitFor(
        [&] { return countKind(t.rec, CTPTraderHandler::RTN_FUTURE_TO_BANK) == 1u; }));
    t.rec.locked([&] {
        const BankCall* rsp = findKind(t.rec, CTPTraderHandler::RSP_FUTURE_TO_BANK);
        ASSERT_NE(rsp, nullptr);
        EXPECT_STREQ(rsp->req_transfer.TradeCode, "202002");
        EXPECT_DOUBLE_EQ(rsp->req_transfer.TradeAmount, 100);
        // This direction sends the amount twice, as TradeAmount and as FutureFetchAmount; compare
        // the value 0 in the test above.
        EXPECT_DOUBLE_EQ(rsp->req_transfer.FutureFetchAmount, 100);
        const BankCall* rtn = findKind(t.rec, CTPTraderHandler::RTN_FUTURE_TO_BANK);
        EXPECT_DOUBLE_EQ(rtn->rsp_transfer.TradeAmount, 100);
    });
    EXPECT_TRUE(logs.contains("[main-td] ReqFromFutureToBankByFuture ret=0 bank=1"));
    EXPECT_TRUE(logs.contains("[main-td] OnRtnFromFutureToBankByFuture tail=2233"));

    // The serial now shows the transfer.
    EXPECT_EQ(t.handler->ReqQryTransferSerial("CNY", nullptr), 0);
    // Any row ends the wait, even an empty one, so the present flag has to be checked afterwards.
    ASSERT_TRUE(t.rec.waitFor([&] { return !t.rec.transfer_serials.empty(); }));
    t.rec.locked([&] {
        EXPECT_TRUE(t.rec.transfer_serials[0].present);
        EXPECT_STREQ(t.rec.transfer_serials[0].record.TradeCode, "202002");
    });
}

TEST(TraderBankE2E, WrongBankPasswordArrivesAsErrorReturn) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.ready());
    // The call returns 0 despite the wrong password: a return value of 0 means that the request
    // was sent, not that the transfer was accepted.
    EXPECT_EQ(t.handler->ReqFromBankToFutureByFuture(submit(100, "wrongpw"), nullptr), 0);
    ASSERT_TRUE(t.rec.waitFor(
        [&] { return countKind(t.rec, CTPTraderHandler::ERR_RTN_BANK_TO_FUTURE) == 1u; }));
    t.rec.locked([&] {
        const BankCall* err = findKind(t.rec, CTPTraderHandler::ERR_RTN_BANK_TO_FUTURE);
        // The error return carries the original request rather than a transfer result, and like
        // other notices it has request id 0.
        EXPECT_TRUE(err->has_req_transfer);
        EXPECT_EQ(err->request_id, 0);
        EXPECT_EQ(err->error_id, 2001);
        EXPECT_FALSE(err->error_msg.empty());
        EXPECT_EQ(countKind(t.rec, CTPTraderHandler::RTN_BANK_TO_FUTURE), 0u);
    });
    EXPECT_TRUE(logs.contains("[main-td] ErrorID: 2001, ErrorMsg: "));
    // The refused request passes through the sending and the error path, and neither may write the
    // password to the log.
    EXPECT_FALSE(logs.contains("wrongpw"));
}

TEST(TraderBankE2E, RepealedTransferAndRefreshNotices) {
    SimTrader t;
    ASSERT_TRUE(t.ready());
    // Applies to the next transfer only, so it must come before the request. The notice then
    // arrives as an ordinary return whose status is '1' instead of '0'.
    t.sim->repealNextTransfer();
    EXPECT_EQ(t.handler->ReqFromBankToFutureByFuture(submit(50), nullptr), 0);
    ASSERT_TRUE(t.rec.waitFor(
        [&] { return countKind(t.rec, CTPTraderHandler::RTN_BANK_TO_FUTURE) == 1u; }));
    t.rec.locked([&] {
        EXPECT_EQ(
            findKind(t.rec, CTPTraderHandler::RTN_BANK_TO_FUTURE)->rsp_transfer.TransferStatus,
            '1');
    });

    // Repeal notices and transfers started at the bank both end up as the same REFRESH kind. The
    // count therefore goes from 1 to 2 over the two steps, and waiting after each keeps them
    // apart.
    ASSERT_TRUE(t.sim->sendRepealNotice("u1", ctpsim::RepealNotice::BankToFutureByFuture));
    ASSERT_TRUE(t.rec.waitFor([&] { return countKind(t.rec, CTPTraderHandler::REFRESH) == 1u; }));
    ASSERT_TRUE(t.sim->bankInitiatedTransfer("u1", true, 10));
    ASSERT_TRUE(t.rec.waitFor([&] { return countKind(t.rec, CTPTraderHandler::REFRESH) == 2u; }));
    t.rec.locked([&] {
        for (const auto& c : t.rec.bank_calls) {
            if (c.kind != CTPTraderHandler::REFRESH) continue;
            // A REFRESH call carries nothing but its kind: no record, no request id and no error.
            // A consumer has to query again to learn what changed.
            EXPECT_FALSE(c.has_req_transfer || c.has_rsp_transfer || c.has_req_query ||
                         c.has_notify_query);
            EXPECT_EQ(c.request_id, 0);
            EXPECT_EQ(c.error_id, 0);
        }
    });
}

TEST(TraderBankE2E, BankBalanceQuery) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.ready());
    int cb_id = 0;
    // The query takes the same submit structure as a transfer; the amount plays no part in it, so
    // 0 will do.
    EXPECT_EQ(t.handler->ReqQueryBankAccountMoneyByFuture(submit(0), [&](int id) { cb_id = id; }),
              0);
    ASSERT_TRUE(t.rec.waitFor(
        [&] { return countKind(t.rec, CTPTraderHandler::RTN_QUERY_BANK_BALANCE) == 1u; }));
    t.rec.locked([&] {
        // The response echoes the query with its request id, while the balance itself comes only
        // with the separate return notice checked below.
        const BankCall* rsp = findKind(t.rec, CTPTraderHandler::RSP_QUERY_BANK_ACCOUNT_MONEY);
        ASSERT_NE(rsp, nullptr);
        ASSERT_TRUE(rsp->has_req_query);
        EXPECT_STREQ(rsp->req_query.TradeCode, "204002");
        EXPECT_EQ(rsp->req_query.RequestID, cb_id);
        EXPECT_EQ(rsp->request_id, cb_id);
        const BankCall* rtn = findKind(t.rec, CTPTraderHandler::RTN_QUERY_BANK_BALANCE);
        ASSERT_TRUE(rtn->has_notify_query);
        EXPECT_DOUBLE_EQ(rtn->notify_query.BankUseAmount, 50000);
        EXPECT_EQ(rtn->request_id, 0);
    });
    EXPECT_TRUE(logs.contains("[main-td] ReqQueryBankAccountMoneyByFuture ret=0 bank=1"));
    EXPECT_TRUE(logs.contains("tail=2233"));
    // The balance query logs the same fields as a transfer but stops after the tail. This is the
    // transfer line up to the word amount, which must not appear for a query.
    EXPECT_FALSE(
        logs.contains("ReqQueryBankAccountMoneyByFuture ret=0 bank=1 bank_branch=0000 "
                      "broker_branch=0000 cache_bank_branch=[1234] cache_broker_branch=[] "
                      "currency=CNY bank_acc_type=0 cust_type=48 tail=2233 amount"));
    EXPECT_TRUE(logs.contains("[main-td] OnRtnQueryBankBalanceByFuture"));
}

TEST(TraderBankE2E, QueryOnlySessionDropsBankNotices) {
    SimTrader t;
    auto cfg = t.config();
    cfg.flow_suffix = "_query";
    // The name "query-td" is what marks the handler as a query session; a handler with the same
    // configuration but named "main-td" passes bank notices on.
    ASSERT_TRUE(t.connect(cfg, "query-td"));
    ASSERT_TRUE(t.login());
    const double before = t.sim->accountBalance("u1");
    // Such a session may still send transfers. One accepted and one refused request make the front
    // produce a response, a return and an error return, all of which must be dropped.
    EXPECT_EQ(t.handler->ReqFromBankToFutureByFuture(submit(10), nullptr), 0);
    EXPECT_EQ(t.handler->ReqFromBankToFutureByFuture(submit(10, "wrong"), nullptr), 0);
    // The calls return before the front has the transfers: the notice needs the accepted one.
    ASSERT_TRUE(testutil::waitFor([&] { return t.sim->accountBalance("u1") == before + 10; }));
    ASSERT_TRUE(t.sim->sendRepealNotice("u1", ctpsim::RepealNotice::BankToFutureByBank));
    // Reference queries still answer on this session; their answers come after the notices.
    EXPECT_EQ(t.handler->ReqQryContractBank(nullptr), 0);
    // Works as a fence: nothing can be awaited for calls that never come, so the test waits for a
    // later answer and then checks that no bank call arrived before it.
    ASSERT_TRUE(t.rec.waitFor([&] { return t.rec.contract_banks.size() == 2u; }));
    t.rec.locked([&] { EXPECT_TRUE(t.rec.bank_calls.empty()); });
}

TEST(TraderBankE2E, RefusedWhenNotLoggedIn) {
    SimTrader t;
    // Connects but skips the login, which is the one thing ready() would add for the requests
    // below.
    ASSERT_TRUE(t.connect(t.config()));
    bool called = false;
    auto cb = [&](int) { called = true; };
    EXPECT_EQ(t.handler->ReqQryContractBank(cb), -1);
    EXPECT_EQ(t.handler->ReqQryAccountregister(cb), -1);
    EXPECT_EQ(t.handler->ReqQryTransferSerial("", cb), -1);
    EXPECT_EQ(t.handler->ReqFromBankToFutureByFuture(submit(1), cb), -1);
    EXPECT_EQ(t.handler->ReqFromFutureToBankByFuture(submit(1), cb), -1);
    EXPECT_EQ(t.handler->ReqQueryBankAccountMoneyByFuture(submit(1), cb), -1);
    // A refused call must not hand out an id, because no answer would ever arrive for it.
    EXPECT_FALSE(called);
    // The counter is still 0 after six refusals, so the login check comes before an id is drawn.
    EXPECT_EQ(peer(*t.handler).request_id.load(), 0);
}

// Every line of a whole bank session: no secret, no name, no document number, no full account.
TEST(TraderBankE2E, NoSecretInAnyLogLine) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.ready());
    auto s = submit(100);
    // Starts with the short name, so the search for that name below catches both fields.
    s.long_customer_name = "张三丰";
    EXPECT_EQ(t.handler->ReqFromBankToFutureByFuture(s, nullptr), 0);
    EXPECT_EQ(t.handler->ReqFromFutureToBankByFuture(s, nullptr), 0);
    // Adds the error path to the session, as error lines are built separately from the successful
    // ones.
    EXPECT_EQ(t.handler->ReqFromBankToFutureByFuture(submit(100, "wrongpw"), nullptr), 0);
    EXPECT_EQ(t.handler->ReqQueryBankAccountMoneyByFuture(s, nullptr), 0);
    EXPECT_EQ(t.handler->ReqQryAccountregister(nullptr), 0);
    EXPECT_EQ(t.handler->ReqQryTransferSerial("", nullptr), 0);
    // Every kind of answer has to be in before the log is searched, or lines written by late
    // callbacks would go unchecked.
    ASSERT_TRUE(t.rec.waitFor([&] {
        return countKind(t.rec, CTPTraderHandler::RTN_BANK_TO_FUTURE) == 1u &&
               countKind(t.rec, CTPTraderHandler::RTN_FUTURE_TO_BANK) == 1u &&
               countKind(t.rec, CTPTraderHandler::ERR_RTN_BANK_TO_FUTURE) == 1u &&
               countKind(t.rec, CTPTraderHandler::RTN_QUERY_BANK_BALANCE) == 1u &&
               !t.rec.signed_accounts.empty() && !t.rec.transfer_serials.empty();
    }));
    // The list also holds fragments: "pw1" is the end of "bankpw1", and the last entry is the
    // account without its final two digits, which catches masking that hides too little.
    for (const char* secret : {"bankpw1", "wrongpw", "fund1", "pw1", "张三", "110101199001011234",
                               "6222020200112233", "62220202001122"}) {
        EXPECT_FALSE(logs.contains(secret)) << secret;
    }
    // Guards against an empty success: with no lines logged the search above would pass too. The
    // masked tail must appear in at least five of them.
    EXPECT_GE(logs.count(LogLevel::INFO, "tail=2233"), 5u);
}

}  // namespace
