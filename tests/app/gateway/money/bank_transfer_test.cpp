// Bank rows and answers the simulated front does not produce: the request checks, notices with
// nothing pending, transfer serial texts, error rows and the deadline of a balance query.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "money/bank_transfer_state.h"
#include "gateway/gateway_service.h"
#include "gateway/types_events.h"
#include "gateway_test_peer.h"
#include "log_capture.h"

namespace {

namespace pt = ports::trading;
namespace gt = gateway::types;
using Type = GatewayService::Event::Type;

// Fixture for the bank handlers, with a service on its default config and no trading adapter
// installed. gtest builds a fresh fixture for each test, so req_id mappings, in-flight slots and
// queued events do not leak between tests. The service is declared before the peer because the
// peer is constructed from a reference to it.
class BankRows : public ::testing::Test {
  protected:
    BankRows() : peer(service) {}

    // The req_id a query would have recorded for broker request `id`.
    void mapQuery(std::uint64_t id, const std::string& reqId) {
        auto& b = peer.bankTransfer();
        // The lock ends with this helper, so the handler a test calls next runs without the test
        // thread holding the mutex.
        std::lock_guard<std::mutex> lock(b.bankTransferMutex);
        b.bankQueryRequests[id] = reqId;
    }
    // Taking removes the events from the queue. The loops below rely on that: they expect exactly
    // one event per row and would otherwise see those of earlier rows too.
    template <typename Event>
    std::vector<std::shared_ptr<Event>> take(Type type) {
        return peer.takeQueuedEvents<Event>(type);
    }

    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer;
};

TEST_F(BankRows, RequestChecksComeFirst) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* kind;
        const char* bank;
        const char* account;
        const char* currency;
        double amount;
        int expected;  // -1: the checks passed and the missing trader refused it
    };
    // A failed check gives -2 and a request that passes the checks gives -1. NaN needs a
    // finiteness test of its own, because a comparison such as nan <= 0 is false and would let it
    // through. The balance rows show that the amount is ignored for that kind, while an empty
    // currency is still refused.
    const Case cases[] = {
        {"deposit", "1", "6222", "CNY", 100, -1},
        {"withdraw", "1", "6222", "CNY", 0.01, -1},
        {"balance", "1", "6222", "CNY", 0, -1},
        {"balance", "1", "6222", "CNY", -5, -1},  // not read for the balance
        {"deposit", "1", "6222", "CNY", 0, -2},
        {"withdraw", "1", "6222", "CNY", -1, -2},
        {"deposit", "1", "6222", "CNY", nan, -2},
        {"deposit", "1", "6222", "CNY", inf, -2},
        {"transfer", "1", "6222", "CNY", 100, -2},
        {"", "1", "6222", "CNY", 100, -2},
        {"deposit", "", "6222", "CNY", 100, -2},
        {"deposit", "1", "", "CNY", 100, -2},
        {"balance", "1", "6222", "", 0, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + "/" + c.bank + "/" + c.account + "/" + c.currency +
                     "/" + std::to_string(c.amount));
        // No trader is installed for any row, so a -2 proves the check ran before the trader was
        // looked at. In the opposite order the bad rows would give -1 as well.
        EXPECT_EQ(service.submitBankTransfer("r", c.kind, c.bank, c.account, c.currency, c.amount,
                                             "f", "b"),
                  c.expected);
    }
}

TEST_F(BankRows, NoticesWithNothingPendingOnlyRefreshOnErrors) {
    struct Case {
        pt::BankBusinessKind kind;
        std::size_t refreshes;
    };
    using K = pt::BankBusinessKind;
    // Responses and returns with no request waiting are ignored, while the error kinds and UNKNOWN
    // queue one refresh each, since the state at the bank may differ from what was last seen.
    const Case cases[] = {{K::BANK_TO_FUTURE_RESPONSE, 0}, {K::BANK_TO_FUTURE_RETURN, 0},
                          {K::FUTURE_TO_BANK_RETURN, 0},   {K::BANK_BALANCE_RETURN, 0},
                          {K::BANK_TO_FUTURE_ERROR, 1},    {K::FUTURE_TO_BANK_ERROR, 1},
                          {K::BANK_BALANCE_ERROR, 1},      {K::UNKNOWN, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        // Nothing drains the control tasks between cases, so they add up over the loop, from 0 to
        // 4 at its end. The difference to this count isolates what one notice queued.
        const std::size_t before = peer.queuedControlTasks();
        pt::BankBusinessUpdate u;
        u.kind = c.kind;
        u.error_id = 7;
        peer.handleBankBusiness(u);
        EXPECT_EQ(peer.queuedControlTasks() - before, c.refreshes);
        // With no pending request there is no req_id to answer, so even an error notice must not
        // produce a client event.
        EXPECT_EQ(peer.queuedEvents(), 0u);
    }
}

TEST_F(BankRows, TransferSerialTexts) {
    testutil::LogCapture log;
    struct Case {
        std::string code;
        char flag;
        const char* direction;
        const char* availability;
        bool warns;
    };
    // The code is matched whole once its padding is gone. "202001  " and the NUL-padded "202002"
    // are recognised, but "20200" is too short, "2020011" too long, and "204002" is "other"
    // although it ends like a withdrawal. The string with NULs is built with an explicit length,
    // because construction from a plain literal would stop at the first NUL. Flag '9' is unknown
    // and falls back to "invalid" with a warning, whereas '0' gives the same text silently.
    const Case cases[] = {
        {"202001  ", '1', "deposit", "valid", false},
        {"102001", '1', "deposit", "valid", false},
        {std::string("202002\0\0", 8), '2', "withdraw", "repeal", false},
        {"102002", '0', "withdraw", "invalid", false},
        {"202003", '1', "other", "valid", false},
        {"20200", '1', "other", "valid", false},
        {"2020011", '1', "other", "valid", false},
        {"204002", '9', "other", "invalid", true},
    };
    std::uint64_t id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // A row with is_last set uses up its mapping, so every case registers a new id. The id is
        // advanced only when it is copied into the row below, which keeps the two equal.
        mapQuery(id, "t1");
        pt::TransferSerialUpdate row;
        row.request_id = id++;
        row.plate_serial = 5;
        row.future_serial = 6;
        row.trade_code = c.code;
        row.trade_date = "20261214 ";
        row.bank_id = std::string("1\0", 2);
        row.bank_account = "6222020200112233";
        row.trade_amount = 12.5;
        row.availability_flag = c.flag;
        row.is_last = true;
        // The log capture lives for the whole loop, so warnings are compared with the count before
        // this row and not with zero.
        const std::size_t warnings = log.count(LogLevel::WARN, "transfer serial availability=");
        peer.handleTransferSerial(row);
        const auto events = take<gt::TransferSerialEvent>(Type::TransferSerial);
        ASSERT_EQ(events.size(), 1u);
        const auto& e = *events[0];
        EXPECT_EQ(e.req_id, "t1");
        EXPECT_EQ(e.direction, c.direction);
        EXPECT_EQ(e.availability, c.availability);
        EXPECT_EQ(e.trade_date, "20261214");
        EXPECT_EQ(e.bank_id, "1");
        EXPECT_EQ(e.plate_serial, 5);
        EXPECT_EQ(e.future_serial, 6);
        EXPECT_EQ(e.bank_account, "6222020200112233");
        EXPECT_EQ(log.count(LogLevel::WARN, "transfer serial availability=") - warnings,
                  c.warns ? 1u : 0u);
    }
    // The unknown flag is logged as its character code: '9' is 57 in ASCII. A number stays
    // readable even when the flag is an unprintable character.
    EXPECT_EQ(log.countMessage(LogLevel::WARN, "transfer serial availability=57"), 1u);
    // Only the tail of the account reaches the log.
    EXPECT_TRUE(log.contains("tail=2233"));
    EXPECT_FALSE(log.contains("6222020200112233"));
}

// Follows one request id through three rows. A blank row in the middle is skipped, a blank last
// row still goes out so that the client learns the answer has ended, and a row after that finds no
// mapping and is dropped with a warning.
TEST_F(BankRows, EmptyRowsAreSkippedUnlessLastAndUnmappedRowsDropped) {
    testutil::LogCapture log;
    mapQuery(3, "t1");
    pt::TransferSerialUpdate blank;
    blank.request_id = 3;
    blank.trade_code = "   ";
    peer.handleTransferSerial(blank);
    EXPECT_TRUE(take<gt::TransferSerialEvent>(Type::TransferSerial).empty());
    blank.is_last = true;
    blank.error_id = 31;
    blank.error_msg = "无记录";
    peer.handleTransferSerial(blank);
    const auto last = take<gt::TransferSerialEvent>(Type::TransferSerial);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_TRUE(last[0]->is_last);
    EXPECT_EQ(last[0]->error_id, 31);
    // A blank trade code still gets a direction text, the same "other" as an unrecognised code.
    EXPECT_EQ(last[0]->direction, "other");
    // The last row took the mapping with it.
    peer.handleTransferSerial(blank);
    EXPECT_EQ(log.countMessage(LogLevel::WARN, "transfer serial dropped: no ws req for ctp request 3"),
              1u);

    mapQuery(4, "c1");
    pt::ContractBankUpdate bank;
    bank.request_id = 4;
    bank.error_id = 5;
    bank.error_msg = "失败";
    bank.bank_id = "1";  // an error row is never a bank
    peer.handleContractBank(bank);
    // The error row is not the last one, so nothing is sent yet. The mapping has to survive it,
    // because the next row must still find "c1".
    EXPECT_TRUE(take<gt::ContractBankEvent>(Type::ContractBank).empty());
    bank.is_last = true;
    peer.handleContractBank(bank);
    const auto banks = take<gt::ContractBankEvent>(Type::ContractBank);
    ASSERT_EQ(banks.size(), 1u);
    EXPECT_EQ(banks[0]->error_id, 5);
    // The bank id was set on the row but must come out empty, or a client could list a failed
    // query's leftovers as a real bank.
    EXPECT_EQ(banks[0]->bank_id, "");
    EXPECT_EQ(banks[0]->req_id, "c1");
}

TEST_F(BankRows, ASignedAccountErrorRowEmptiesTheKeptList) {
    {
        auto& b = peer.bankTransfer();
        std::lock_guard<std::mutex> lock(b.bankTransferMutex);
        // Two default entries stand for an earlier good answer. Without them the emptiness check
        // at the end would pass even if the handler left the list alone.
        b.signedBankAccounts.resize(2);
    }
    mapQuery(8, "s1");
    pt::SignedBankAccountUpdate row;
    row.request_id = 8;
    row.is_last = true;
    row.error_id = 90;
    // The row is filled in like a real account on purpose: the error id alone must keep it out of
    // both the event and the kept list.
    row.bank_id = "1";
    row.bank_account = "6222";
    row.open_or_destroy = '1';
    peer.handleSignedBankAccount(row);
    const auto events = take<gt::SignedBankAccountEvent>(Type::SignedBankAccount);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->error_id, 90);
    EXPECT_EQ(events[0]->bank_account, "");
    auto& b = peer.bankTransfer();
    std::lock_guard<std::mutex> lock(b.bankTransferMutex);
    EXPECT_TRUE(b.signedBankAccounts.empty());
    // The last row must also clean up after its request. Neither the req_id mapping nor rows
    // buffered for the answer may stay behind.
    EXPECT_TRUE(b.bankQueryRequests.empty());
    EXPECT_TRUE(b.signedAccountBuffers.empty());
}

TEST_F(BankRows, TakeBankQueryReqIdKeepsOrDropsTheMapping) {
    mapQuery(21, "q");
    std::string reqId;
    // The second argument says whether to remove the mapping. The second call succeeds because
    // this one kept it, and the third fails because the second removed it. The output pointer may
    // be null when the caller only wants the removal.
    EXPECT_TRUE(service.takeBankQueryReqId(21, false, &reqId));
    EXPECT_EQ(reqId, "q");
    EXPECT_TRUE(service.takeBankQueryReqId(21, true, nullptr));
    EXPECT_FALSE(service.takeBankQueryReqId(21, true, &reqId));
}

TEST_F(BankRows, ABalanceQueryPastItsDeadlineIsReportedUnknownOnce) {
    {
        auto& b = peer.bankTransfer();
        std::lock_guard<std::mutex> lock(b.bankTransferMutex);
        GatewayService::BankSlot slot;
        slot.req_id = "b1";
        slot.kind = "balance";
        slot.ctp_request_id = 4;
        slot.bank_id = "1";
        slot.currency_id = "CNY";
        // The send time is set back by the whole deadline, so the query is already due at the
        // first tick and the test need not sleep. Only the elapsed time matters, which is why the
        // steady clock is used.
        slot.sent_at = std::chrono::steady_clock::now() - GatewayService::kBankTransferDeadline;
        b.bankTransferInFlight = slot;
    }
    peer.runTimerTick(0);
    // The second tick must add nothing. The slot stays after the timeout so that a late notice can
    // still be matched, and without a record of the first report each tick would send another
    // "unknown".
    peer.runTimerTick(1);
    const auto events = take<gt::BankBalanceEvent>(Type::BankBalance);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->stage, "unknown");
    EXPECT_EQ(events[0]->req_id, "b1");
    // No answer ever came, so the bank and the currency can only have been copied from the slot.
    EXPECT_EQ(events[0]->bank_id, "1");
    EXPECT_EQ(events[0]->currency_id, "CNY");

    // A late error notice still ends it, as "failed", with a refresh.
    pt::BankBusinessUpdate notice;
    notice.kind = pt::BankBusinessKind::BANK_BALANCE_ERROR;
    notice.error_id = 2001;
    notice.error_msg = "银行密码错误";
    // The notice carries just its kind and the error, with no bank or account set. It still finds
    // the balance query, because that is what the slot holds.
    peer.handleBankBusiness(notice);
    const auto failed = take<gt::BankBalanceEvent>(Type::BankBalance);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]->stage, "failed");
    EXPECT_EQ(failed[0]->error_id, 2001);
    EXPECT_EQ(peer.queuedControlTasks(), 1u);

    // Cleared with the session: nothing left to time out.
    service.clearBankTransferSession();
    auto& b = peer.bankTransfer();
    std::lock_guard<std::mutex> lock(b.bankTransferMutex);
    EXPECT_FALSE(b.bankTransferInFlight.has_value());
}

}  // namespace
