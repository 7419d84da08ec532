// Bank queries and transfers of the gateway against the simulated front: the signed accounts a
// transfer takes its account from, the response-then-notice road, answers that arrive while
// the request is still being sent, the deadline, replayed notices and the session clear.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bank_transfer_sim.h"
#include "log_capture.h"
#include "wait_for.h"

namespace {

using namespace banktest;
using namespace std::chrono_literals;

// ---- Bank queries ----------------------------------------------------------------------------

TEST(BankQueries, SignedAccountsKeepTheOpenRowsInOrderAndSkipTheDestroyedOne) {
    BankSim sim;
    ASSERT_TRUE(sim.loggedIn);
    // The events sent to the client and the list the gateway keeps are checked separately. The
    // rows here are what the client sees; the list read below is what a later transfer picks its
    // account from, so both must hold the same three banks in the same order.
    const auto rows = sim.querySignedAccounts("s1");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].bank_id, "1");
    EXPECT_EQ(rows[0].bank_account, kAccount);
    EXPECT_EQ(rows[0].currency_id, "CNY");
    EXPECT_FALSE(rows[0].is_last);
    EXPECT_EQ(rows[1].bank_id, "2");
    EXPECT_EQ(rows[2].bank_id, "3");
    EXPECT_EQ(rows[2].currency_id, "USD");
    EXPECT_TRUE(rows[2].is_last);
    for (const auto& r : rows) {
        EXPECT_EQ(r.req_id, "s1");
        EXPECT_EQ(r.error_id, 0);
    }
    const auto kept = sim.signedAccounts();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].bank_id, "1");
    EXPECT_EQ(kept[0].identified_card_no, "110101199001011234");
    EXPECT_EQ(kept[1].bank_id, "2");
    EXPECT_EQ(kept[2].bank_id, "3");
    // The mapping went with the last row.
    EXPECT_FALSE(sim.service.takeBankQueryReqId(1, false, nullptr));
}

TEST(BankQueries, AnErrorRowEmptiesTheListAndTransfersAreRefused) {
    BankSim sim;
    ASSERT_TRUE(sim.loggedIn);
    // The first query fills the list, so that the error below has something to empty. Without it
    // the refusal at the end would also hold for a gateway that kept its old list on an error.
    ASSERT_EQ(sim.querySignedAccounts().size(), 3u);
    sim.sim->failNextResponse("ReqQryAccountregister", 90, "查询失败");
    const auto rows = sim.querySignedAccounts("s2");
    // A failed query still gives one row, with is_last set and the bank fields empty, so a client
    // collecting rows up to the last one is not left waiting.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].is_last);
    EXPECT_EQ(rows[0].error_id, 90);
    EXPECT_EQ(rows[0].error_msg, "查询失败");
    EXPECT_EQ(rows[0].bank_id, "");
    EXPECT_TRUE(sim.signedAccounts().empty());
    EXPECT_EQ(sim.deposit("d1", 100), GatewayService::kBankNoSignedAccount);
}

TEST(BankQueries, ContractBanksAndAnEmptyAnswer) {
    BankSim sim;
    ASSERT_TRUE(sim.loggedIn);
    ASSERT_EQ(sim.service.queryContractBanks("c1"), 0);
    const auto banks = sim.waitEvents<gt::ContractBankEvent>(Type::ContractBank, 2);
    ASSERT_EQ(banks.size(), 2u);
    EXPECT_EQ(banks[0].bank_id, "1");
    EXPECT_EQ(banks[0].bank_name, "工商银行");
    EXPECT_FALSE(banks[0].is_last);
    EXPECT_EQ(banks[1].bank_name, "农业银行");
    EXPECT_TRUE(banks[1].is_last);
    EXPECT_EQ(banks[1].req_id, "c1");

    // With this fixture the query finds no contract bank. The answer is still one event, an end
    // marker with empty fields, and the empty request id comes back as it was given.
    BankSim empty(currencyFixture());
    ASSERT_TRUE(empty.loggedIn);
    ASSERT_EQ(empty.service.queryContractBanks(""), 0);
    const auto last = empty.waitEvents<gt::ContractBankEvent>(Type::ContractBank, 1);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_TRUE(last[0].is_last);
    EXPECT_EQ(last[0].bank_id, "");
    EXPECT_EQ(last[0].bank_name, "");
    EXPECT_EQ(last[0].req_id, "");
}

TEST(BankQueries, SerialsListFuturesAndBankInitiatedTransfers) {
    BankSim sim;
    ASSERT_TRUE(sim.loggedIn);
    sim.querySignedAccounts();
    ASSERT_EQ(sim.deposit("d1", 250), 0);
    // The deposit must have ended before the bank starts its own transfer, because the rows below
    // are checked by position: the 250 deposit first, the bank's 40 second.
    sim.waitFinal("d1");
    ASSERT_TRUE(sim.sim->bankInitiatedTransfer("u1", false, 40));
    ASSERT_EQ(sim.service.queryTransferSerials("t1", "CNY"), 0);
    const auto rows = sim.waitEvents<gt::TransferSerialEvent>(Type::TransferSerial, 2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].direction, "deposit");
    EXPECT_EQ(rows[0].trade_code, "202001");
    EXPECT_EQ(rows[0].availability, "valid");
    EXPECT_EQ(rows[0].amount, 250);
    EXPECT_EQ(rows[0].bank_account, kAccount);
    EXPECT_NE(rows[0].plate_serial, 0);
    EXPECT_EQ(rows[1].direction, "withdraw");
    EXPECT_EQ(rows[1].trade_code, "102002");
    EXPECT_TRUE(rows[1].is_last);
    EXPECT_EQ(rows[1].req_id, "t1");
}

TEST(BankQueries, RowsAfterASessionClearAreDropped) {
    // Declared before the simulator, so it is destroyed after it and outlives whatever the
    // simulator still logs while shutting down.
    testutil::LogCapture log;
    BankSim sim;
    ASSERT_TRUE(sim.loggedIn);
    // The hold has to be armed before the query. It keeps both rows back until the session is
    // cleared, so they arrive when the mapping from the broker's request number to "c1" is gone.
    sim.sim->holdNextAnswers("ReqQryContractBank");
    ASSERT_EQ(sim.service.queryContractBanks("c1"), 0);
    sim.service.clearBankTransferSession();
    sim.sim->releaseHeld();
    EXPECT_TRUE(testutil::waitFor([&] {
        // One warning for each of the two rows. Waiting for both also gives the check below its
        // meaning: the event list is empty because the rows were dropped, not because they had yet
        // to arrive.
        return log.count(LogLevel::WARN, "contract bank dropped: no ws req for ctp request ") == 2;
    }));
    EXPECT_TRUE(sim.events<gt::ContractBankEvent>(Type::ContractBank).empty());
}

// ---- Transfers -------------------------------------------------------------------------------

TEST(BankTransfers, DepositIsAcceptedThenSucceedsAndRefreshesTheAccount) {
    BankSim sim;
    ASSERT_TRUE(sim.loggedIn);
    // The refused "d1" is used again further down and accepted, so a refusal for want of a signed
    // account neither takes the slot nor uses up the request id.
    EXPECT_EQ(sim.deposit("d1", 100), GatewayService::kBankNoSignedAccount);  // nothing queried
    sim.querySignedAccounts();
    const double before = sim.sim->accountBalance("u1");
    // Without the hold, both answers could arrive while the request is still being sent. The
    // gateway would then report only the notice, and the "accepted" stage expected below would be
    // missing.
    sim.sim->holdNextAnswers("ReqFromBankToFutureByFuture");
    ASSERT_EQ(sim.deposit("d1", 100), 0);
    sim.sim->releaseHeld();
    const auto results = sim.waitResults(2);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].stage, "accepted");
    EXPECT_EQ(results[1].stage, "succeeded");
    for (const auto& r : results) {
        EXPECT_EQ(r.req_id, "d1");
        EXPECT_EQ(r.direction, "deposit");
        EXPECT_EQ(r.amount, 100);
        EXPECT_EQ(r.bank_id, "1");
        EXPECT_EQ(r.currency_id, "CNY");
        EXPECT_EQ(r.error_id, 0);
    }
    EXPECT_NE(results[1].plate_serial, 0);
    EXPECT_EQ(sim.sim->accountBalance("u1"), before + 100);
    // Polled instead of read once, so the test does not depend on whether the slot is freed and
    // the account refresh asked for before or after the final event becomes visible.
    EXPECT_TRUE(testutil::waitFor([&] { return !sim.inFlight() && sim.refreshes() == 1; }));
    // Ended: the next request is taken.
    ASSERT_EQ(sim.deposit("d2", 1), 0);
    EXPECT_EQ(sim.waitFinal("d2").stage, "succeeded");
}

// The counterpart of the held deposit above: answers that come before the send call returns are
// parked, and the submit itself settles them. That is why everything after deposit() is read at
// once, without waiting.
TEST(BankTransfers, ANoticeParkedDuringTheSendEndsItAtOnce) {
    BankSim sim;
    ASSERT_TRUE(sim.loggedIn);
    sim.querySignedAccounts();
    sim.sim->answerBeforeReturn("ReqFromBankToFutureByFuture");
    ASSERT_EQ(sim.deposit("d1", 100), 0);
    // Both answers came during the send; the notice is the one picked.
    const auto results = sim.results();
    // One event, not two: the notice already carries the outcome, so the response parked beside it
    // is not reported as "accepted" first.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].stage, "succeeded");
    EXPECT_EQ(results[0].req_id, "d1");
    EXPECT_FALSE(sim.inFlight());
    EXPECT_EQ(sim.refreshes(), 1u);
}

TEST(BankTransfers, AParkedResponseCountsOnlyWithTheRequestsOwnId) {
    // Each round builds its own simulator, so no slot, parked answer or event from the first can
    // leak into the second.
    for (const bool matching : {false, true}) {
        SCOPED_TRACE(matching ? "matching id" : "other id");
        BankSim sim;
        ASSERT_TRUE(sim.loggedIn);
        sim.querySignedAccounts();
        auto trader = sim.intercept();
        // The front's own answers wait; a response arrives while the gateway is still sending.
        sim.sim->holdNextAnswers("ReqFromBankToFutureByFuture");
        // The hook runs inside the gateway's submit, after the request has its id and before the
        // send returns. A response delivered here can only be parked, and it is judged when the
        // send is over.
        trader->duringSend = [&](const pt::BankTransferSubmit&, std::uint64_t id) {
            pt::BankBusinessUpdate response;
            response.kind = pt::BankBusinessKind::BANK_TO_FUTURE_RESPONSE;
            // The id is the only difference between the two rounds: the request's own in one, 100
            // higher in the other.
            response.request_id = matching ? id : id + 100;
            sim.peer.handleBankBusiness(response);
        };
        ASSERT_EQ(sim.deposit("d1", 100), 0);
        // In flight in both rounds, because a response without an error only moves the request to
        // "accepted"; ending it takes the notice.
        EXPECT_TRUE(sim.inFlight());
        const auto early = sim.results();
        ASSERT_EQ(early.size(), matching ? 1u : 0u);
        if (matching) {
            EXPECT_EQ(early[0].stage, "accepted");
        }

        // The front's answers: its response is a second one when the parked one counted.
        sim.sim->releaseHeld();
        // Both rounds end with two events. With the other id, none came early and the front adds
        // "accepted" and "succeeded". With the matching id, one "accepted" came early, the front's
        // response repeats it and is not reported, and the notice adds "succeeded".
        sim.waitResults(2);
        ASSERT_TRUE(testutil::waitFor([&] { return !sim.inFlight(); }));
        const auto done = sim.results();
        ASSERT_EQ(done.size(), 2u);
        EXPECT_EQ(done[0].stage, "accepted");
        EXPECT_EQ(done[1].stage, "succeeded");
    }
}

TEST(BankTransfers, AMismatchedDirectionIsLoggedAndChangesNothing) {
    testutil::LogCapture log;
    BankSim sim;
    ASSERT_TRUE(sim.loggedIn);
    sim.querySignedAccounts();
    sim.sim->holdNextAnswers("ReqFromBankToFutureByFuture");
    ASSERT_EQ(sim.deposit("d1", 100), 0);
    pt::BankBusinessUpdate notice;
    notice.kind = pt::BankBusinessKind::FUTURE_TO_BANK_RETURN;
    // Called straight on the test's thread, so the warning and the unchanged state can be checked
    // right after it without waiting. The notice is for a withdrawal while a deposit is in flight.
    sim.peer.handleBankBusiness(notice);
    EXPECT_EQ(log.countMessage(LogLevel::WARN,
                               "bank transfer ignored mismatched direction, in_flight=deposit "
                               "notice=withdraw"),
              1u);
    EXPECT_TRUE(sim.results().empty());
    EXPECT_TRUE(sim.inFlight());
    EXPECT_EQ(sim.refreshes(), 0u);
    // The real answers still end the deposit normally, which shows that the stray notice left the
    // pending request intact.
    sim.sim->releaseHeld();
    EXPECT_EQ(sim.waitResults(2).back().stage, "succeeded");
}

TEST(BankTransfers, BalanceQueryIsAcceptedThenSucceedsWithTheAmounts) {
    BankSim sim;
    ASSERT_TRUE(sim.loggedIn);
    sim.querySignedAccounts();
    sim.sim->holdNextAnswers("ReqQueryBankAccountMoneyByFuture");
    // A balance query goes through the same submit call as a transfer, with amount 0, but its
    // stages come back as bank balance events. The list of transfer results therefore stays empty
    // to the end.
    ASSERT_EQ(sim.service.submitBankTransfer("b1", "balance", "1", kAccount, "CNY", 0,
                                             kFundPassword, kBankPassword),
              0);
    sim.sim->releaseHeld();
    const auto balances = sim.waitEvents<gt::BankBalanceEvent>(Type::BankBalance, 2);
    ASSERT_EQ(balances.size(), 2u);
    EXPECT_EQ(balances[0].stage, "accepted");
    EXPECT_EQ(balances[1].stage, "succeeded");
    EXPECT_EQ(balances[1].req_id, "b1");
    EXPECT_EQ(balances[1].bank_id, "1");
    EXPECT_EQ(balances[1].currency_id, "CNY");
    EXPECT_EQ(balances[1].bank_use_amount, 50000);
    EXPECT_EQ(balances[1].bank_fetch_amount, 50000);
    EXPECT_TRUE(sim.results().empty());
}

TEST(BankTransfers, ErrorAnswersEndTheRequestFailedWithARefresh) {
    BankSim sim;
    ASSERT_TRUE(sim.loggedIn);
    sim.querySignedAccounts();
    // A refusal in the response itself.
    sim.sim->failNextResponse("ReqFromBankToFutureByFuture", 2005, "银行账户未签约");
    ASSERT_EQ(sim.deposit("d1", 100), 0);
    auto results = sim.waitResults(1);
    EXPECT_EQ(results[0].stage, "failed");
    EXPECT_EQ(results[0].error_id, 2005);
    EXPECT_EQ(results[0].error_msg, "银行账户未签约");
    ASSERT_TRUE(testutil::waitFor([&] { return sim.refreshes() == 1; }));
    EXPECT_FALSE(sim.inFlight());

    // Accepted, then the bank refuses the password: the error return ends it.
    const double before = sim.sim->accountBalance("u1");
    sim.sim->holdNextAnswers("ReqFromFutureToBankByFuture");
    ASSERT_EQ(sim.service.submitBankTransfer("w1", "withdraw", "1", kAccount, "CNY", 10,
                                             kFundPassword, "wrong"),
              0);
    sim.sim->releaseHeld();
    // Results add up over the whole test. The deposit's failure is at index 0, so the withdrawal's
    // "accepted" and "failed" are at 1 and 2, and the wait is for three.
    results = sim.waitResults(3);
    EXPECT_EQ(results[1].stage, "accepted");
    EXPECT_EQ(results[2].stage, "failed");
    EXPECT_EQ(results[2].direction, "withdraw");
    EXPECT_EQ(results[2].error_id, 2001);
    EXPECT_EQ(results[2].error_msg, "银行密码错误");
    ASSERT_TRUE(testutil::waitFor([&] { return sim.refreshes() == 2; }));
    // The refused withdrawal of 10 must leave the balance at the front as it was.
    EXPECT_EQ(sim.sim->accountBalance("u1"), before);
}

// A second request made from inside the first one's broker call (a receiver asking again
// while the gateway is still sending) meets the pending refusal: one request reaches the broker.
TEST(BankTransfers, ARequestFromInsideTheFirstOnesCallIsRefusedPending) {
    BankSim sim;
    ASSERT_TRUE(sim.loggedIn);
    sim.querySignedAccounts();
    auto trader = sim.intercept();
    // Taken before the deposit, so the check at the end compares a difference and does not depend
    // on what the simulator handled earlier.
    const std::size_t atBroker = sim.sim->handledRequestCount("ReqFromBankToFutureByFuture");
    bool asked = false;
    int second = 0;
    trader->duringSend = [&](const pt::BankTransferSubmit&, std::uint64_t) {
        // Guards against recursion: if the inner deposit were wrongly accepted, it would reach
        // this hook again and submit without end.
        if (asked) return;
        asked = true;
        second = sim.deposit("d2", 200);
    };
    ASSERT_EQ(sim.deposit("d1", 100), 0);
    // Tells a refused second request from a hook that never ran, which would leave the code at its
    // initial 0, the value of an accepted request.
    EXPECT_TRUE(asked);
    EXPECT_EQ(second, GatewayService::kBankRequestPending);
    EXPECT_EQ(trader->submits.size(), 1u);
    EXPECT_EQ(sim.waitFinal("d1").stage, "succeeded");
    EXPECT_EQ(sim.sim->handledRequestCount("ReqFromBankToFutureByFuture"), atBroker + 1);
    for (const auto& r : sim.results()) EXPECT_EQ(r.req_id, "d1");
}

TEST(BankTransfers, HeldAnswersGiveOneUnknownAtTheDeadlineAndStillEnd) {
    BankSim sim;
    ASSERT_TRUE(sim.loggedIn);
    sim.querySignedAccounts();
    // Set before the deposit. The test calls the deadline check itself, so 50 ms is short enough
    // to wait for and long enough for the first check to find nothing due.
    sim.peer.setBankTransferDeadline(50ms);
    sim.sim->holdNextAnswers("ReqFromBankToFutureByFuture");
    ASSERT_EQ(sim.deposit("d1", 100), 0);
    sim.peer.noteBankTransferDeadline();  // well before the deadline
    EXPECT_TRUE(sim.results().empty());
    EXPECT_EQ(sim.deposit("d2", 5), GatewayService::kBankRequestPending);

    ASSERT_TRUE(testutil::waitFor([&] {
        sim.peer.noteBankTransferDeadline();
        return !sim.results().empty();
    }));
    // Two more checks after the deadline, one direct and one through the timer tick, must add
    // nothing: "unknown" is reported once per request.
    sim.peer.noteBankTransferDeadline();
    sim.peer.runTimerTick(0);
    auto results = sim.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].stage, "unknown");
    EXPECT_EQ(results[0].req_id, "d1");
    EXPECT_EQ(results[0].direction, "deposit");
    EXPECT_EQ(results[0].amount, 100);
    EXPECT_EQ(results[0].bank_id, "1");
    // "unknown" is a report, not an end. The transfer may still go through at the bank, so the
    // slot stays taken and no refresh is asked for until a real answer comes.
    EXPECT_EQ(sim.deposit("d2", 5), GatewayService::kBankRequestPending);
    EXPECT_EQ(sim.refreshes(), 0u);

    sim.sim->releaseHeld();
    results = sim.waitResults(3);
    // The late answers take the usual road after the "unknown", which makes three results in all.
    EXPECT_EQ(results[1].stage, "accepted");
    EXPECT_EQ(results[2].stage, "succeeded");
    ASSERT_TRUE(testutil::waitFor([&] { return !sim.inFlight(); }));
    EXPECT_EQ(sim.deposit("d2", 5), 0);
}

TEST(BankTransfers, AReplayedNoticeOfAnEarlierTransferIsDropped) {
    testutil::LogCapture log;
    BankSim sim;
    ASSERT_TRUE(sim.loggedIn);
    sim.querySignedAccounts();
    ASSERT_EQ(sim.deposit("d1", 100), 0);
    const int plate = sim.waitFinal("d1").plate_serial;
    ASSERT_NE(plate, 0);
    // A baseline, not a fixed number: "d1" is not held, so it may leave one result or two,
    // depending on whether its answers came during the send.
    const std::size_t before = sim.results().size();

    // In flight: the earlier notice arrives again and must not end the new transfer.
    sim.sim->holdNextAnswers("ReqFromBankToFutureByFuture");
    ASSERT_EQ(sim.deposit("d2", 7), 0);
    ASSERT_TRUE(sim.sim->resendTransferNotice(plate));
    ASSERT_TRUE(testutil::waitFor(
        [&] { return log.count(LogLevel::WARN, "bank transfer RequestID mismatch struct=") == 1; }));
    EXPECT_EQ(sim.results().size(), before);
    EXPECT_TRUE(sim.inFlight());

    sim.sim->releaseHeld();
    // Two more results than the baseline, "accepted" and "succeeded". With a baseline of 2, the
    // final one is at index 3. The amount 7 shows that it belongs to "d2", not to the replayed
    // 100.
    auto results = sim.waitResults(before + 2);
    EXPECT_EQ(results[before + 1].stage, "succeeded");
    EXPECT_EQ(results[before + 1].req_id, "d2");
    EXPECT_EQ(results[before + 1].amount, 7);
    ASSERT_TRUE(testutil::waitFor([&] { return !sim.inFlight(); }));

    // While sending: the parked replay is not picked either.
    auto trader = sim.intercept();
    sim.sim->holdNextAnswers("ReqFromBankToFutureByFuture");
    trader->duringSend = [&](const pt::BankTransferSubmit&, std::uint64_t) {
        ASSERT_TRUE(sim.sim->resendTransferNotice(plate));
        auto& b = sim.peer.bankTransfer();
        // Waits inside the send until the replay is really parked; otherwise it could arrive after
        // the send and test the in-flight case again. The check locks bankTransferMutex, so the
        // gateway must not hold that mutex while it calls the trader.
        ASSERT_TRUE(testutil::waitFor([&] {
            std::lock_guard<std::mutex> lock(b.bankTransferMutex);
            return b.parkedBankNotice.has_value();
        }));
    };
    ASSERT_EQ(sim.deposit("d3", 3), 0);
    // Read without waiting, since the submit judges the parked notice before it returns. This is
    // the second mismatch, after the one for "d2".
    EXPECT_EQ(log.count(LogLevel::WARN, "bank transfer RequestID mismatch struct="), 2u);
    EXPECT_EQ(sim.results().size(), before + 2);
    EXPECT_TRUE(sim.inFlight());
    sim.sim->releaseHeld();
    EXPECT_EQ(sim.waitFinal("d3").stage, "succeeded");
}

TEST(BankTransfers, TheAccountIsChosenByBankAccountAndCurrency) {
    BankSim sim(currencyFixture());
    ASSERT_TRUE(sim.loggedIn);
    ASSERT_EQ(sim.querySignedAccounts().size(), 2u);
    auto trader = sim.intercept();
    struct Case {
        const char* currency;
        const char* branch;  // tells which signed account the request used
    };
    // Two signed accounts serve three currencies. USD and CNY use different branches, while HKD
    // goes through 0001 like CNY. A currency without an account of its own is therefore not
    // refused, and the request keeps the currency asked for.
    const Case cases[] = {{"USD", "0002"}, {"CNY", "0001"}, {"HKD", "0001"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.currency);
        ASSERT_EQ(sim.service.submitBankTransfer("d" + std::to_string(n), "deposit", "1", kAccount,
                                                 c.currency, 10, kFundPassword, ""),
                  0);
        ASSERT_EQ(trader->submits.size(), static_cast<std::size_t>(n + 1));
        EXPECT_EQ(trader->submits.back().bank_branch_id, c.branch);
        EXPECT_EQ(trader->submits.back().currency_id, c.currency);
        EXPECT_EQ(trader->submits.back().fund_password, kFundPassword);
        // There is one slot for all transfers, so the next case would be refused as pending if
        // this one had not ended.
        ASSERT_TRUE(testutil::waitFor([&] { return !sim.inFlight(); }));
        ++n;
    }
    // Another account number or bank is no signed account.
    EXPECT_EQ(sim.service.submitBankTransfer("x", "deposit", "2", kAccount, "CNY", 10, "", ""),
              GatewayService::kBankNoSignedAccount);
    EXPECT_EQ(sim.service.submitBankTransfer("x", "deposit", "1", "6222020200112234", "CNY", 10,
                                             "", ""),
              GatewayService::kBankNoSignedAccount);
}

TEST(BankTransfers, ASessionClearDuringTheSendDiscardsTheRequest) {
    BankSim sim;
    ASSERT_TRUE(sim.loggedIn);
    sim.querySignedAccounts();
    auto trader = sim.intercept();
    sim.sim->holdNextAnswers("ReqFromBankToFutureByFuture");
    trader->duringSend = [&](const pt::BankTransferSubmit&, std::uint64_t) {
        sim.service.clearBankTransferSession();
    };
    // The submit still returns 0 because the broker took the request. What the clear discards is
    // the gateway's record of it, so the slot is free at once.
    ASSERT_EQ(sim.deposit("d1", 100), 0);
    EXPECT_FALSE(sim.inFlight());
    // The hook must go before "d2" is sent, or it would clear the session during that send too and
    // "d2" would never report a result.
    trader->duringSend = nullptr;
    sim.sim->releaseHeld();
    // Its late answers belong to nothing: no event, only nothing-pending handling.
    sim.querySignedAccounts();
    EXPECT_TRUE(sim.results().empty());
    ASSERT_EQ(sim.deposit("d2", 5), 0);
    EXPECT_EQ(sim.waitFinal("d2").stage, "succeeded");
    for (const auto& r : sim.results()) EXPECT_EQ(r.req_id, "d2");
}

TEST(BankTransfers, TheBrokerApiRefusingTheSendIsLoggedAndFreesTheSlot) {
    testutil::LogCapture log;
    BankSim sim;
    ASSERT_TRUE(sim.loggedIn);
    sim.querySignedAccounts();
    // Here the API call itself fails with -3, unlike a failed response, which arrives later. The
    // caller gets the gateway's own refusal code, and the broker's number goes to the log.
    sim.sim->failNextCall("ReqFromFutureToBankByFuture", -3);
    EXPECT_EQ(sim.service.submitBankTransfer("w1", "withdraw", "1", kAccount, "CNY", 10,
                                             kFundPassword, kBankPassword),
              GatewayService::kBankApiRefused);
    EXPECT_EQ(log.countMessage(LogLevel::ERROR, "bank transfer CTP rejected direction=withdraw code=-3"),
              1u);
    EXPECT_FALSE(sim.inFlight());
    // Accepted at once, with no answer to wait for: a send that never left must not keep the slot.
    ASSERT_EQ(sim.deposit("d1", 1), 0);
    // Neither password nor account reached the log.
    EXPECT_FALSE(log.contains(kBankPassword));
    EXPECT_FALSE(log.contains(kFundPassword));
    EXPECT_FALSE(log.contains(kAccount));
}

}  // namespace
