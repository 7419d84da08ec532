// Bank events pushed on a real gateway's bus reach a real WebSocket client as these exact
// texts, echoing their requester's req_id; the log shows bank accounts only by their tail.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gateway/types_events.h"
#include "ws_event_fixture.h"

namespace {

namespace gt = gateway::types;
using Type = GatewayService::Event::Type;

// Adds nothing of its own; push, next, the client and the captured log come from the base fixture.
class BankTransferEvents : public testutil::WsEventFixture {};

// Each event is read back before the next is pushed, so a missing or extra message shifts the
// comparisons after it. Contract-bank and signed-account messages carry error_id and error_msg
// only in the failing case, whereas the serial, result and balance messages below have both
// members even without an error.
TEST_F(BankTransferEvents, TheFiveMessagesGolden) {
    gt::ContractBankEvent bank;
    bank.req_id = "abc";
    bank.bank_id = "1";
    bank.bank_name = "工商银行";
    push(Type::ContractBank, bank);
    EXPECT_EQ(next(),
              R"({"data":{"bank_id":"1","bank_name":"工商银行","is_last":false},"req_id":"abc",)"
              R"("type":"bank_transfer.contract_bank"})");
    // No req_id is set here, and the message then carries an empty string, not null. The bank
    // fields likewise stay in the message as empty strings.
    gt::ContractBankEvent bankError;
    bankError.is_last = true;
    bankError.error_id = 5;
    bankError.error_msg = "查询失败";
    push(Type::ContractBank, bankError);
    EXPECT_EQ(next(),
              R"({"data":{"bank_id":"","bank_name":"","error_id":5,"error_msg":"查询失败",)"
              R"("is_last":true},"req_id":"","type":"bank_transfer.contract_bank"})");

    // The client gets the account number in full; only the log masks it, which the redaction test
    // below checks.
    gt::SignedBankAccountEvent account;
    account.req_id = "s1";
    account.bank_id = "1";
    account.bank_account = "6222020200112233";
    account.currency_id = "CNY";
    account.is_last = true;
    push(Type::SignedBankAccount, account);
    EXPECT_EQ(next(),
              R"({"data":{"bank_account":"6222020200112233","bank_id":"1","currency_id":"CNY",)"
              R"("is_last":true},"req_id":"s1","type":"bank_transfer.signed_account"})");
    gt::SignedBankAccountEvent accountError;
    accountError.is_last = true;
    accountError.error_id = 90;
    accountError.error_msg = "x";
    push(Type::SignedBankAccount, accountError);
    EXPECT_EQ(next(),
              R"({"data":{"bank_account":"","bank_id":"","currency_id":"","error_id":90,)"
              R"("error_msg":"x","is_last":true},"req_id":"","type":"bank_transfer.signed_account"})");

    // The error fields are left alone here, yet the text must contain error_id 0 and an empty
    // error_msg.
    gt::TransferSerialEvent serial;
    serial.req_id = "t1";
    serial.plate_serial = 7;
    serial.future_serial = 8;
    serial.trade_date = "20261214";
    serial.trade_time = "10:01:02";
    serial.trade_code = "202001";
    serial.direction = "deposit";
    serial.amount = 100.5;
    serial.currency_id = "CNY";
    serial.bank_id = "1";
    serial.bank_account = "6222020200112233";
    serial.availability = "valid";
    serial.is_last = true;
    push(Type::TransferSerial, serial);
    EXPECT_EQ(next(),
              R"({"data":{"amount":100.5,"availability":"valid","bank_account":"6222020200112233",)"
              R"("bank_id":"1","currency_id":"CNY","direction":"deposit","error_id":0,)"
              R"("error_msg":"","future_serial":8,"is_last":true,"plate_serial":7,)"
              R"("trade_code":"202001","trade_date":"20261214","trade_time":"10:01:02"},)"
              R"("req_id":"t1","type":"bank_transfer.serial"})");

    gt::BankTransferResultEvent result;
    result.req_id = "";
    result.direction = "withdraw";
    result.stage = "failed";
    result.error_id = 2001;
    result.error_msg = "银行密码错误";
    // A whole amount is still written as a floating-point number: 10 becomes 10.0. The
    // plate_serial that is never set appears as 0.
    result.amount = 10;
    result.bank_id = "1";
    result.currency_id = "CNY";
    push(Type::BankTransferResult, result);
    EXPECT_EQ(next(),
              R"({"data":{"amount":10.0,"bank_id":"1","currency_id":"CNY","direction":"withdraw",)"
              R"("error_id":2001,"error_msg":"银行密码错误","plate_serial":0,"stage":"failed"},)"
              R"("req_id":"","type":"bank_transfer.result"})");

    // Again 50000 comes out as 50000.0, while 49000.25 keeps its fraction.
    gt::BankBalanceEvent balance;
    balance.req_id = "abc";
    balance.stage = "succeeded";
    balance.bank_id = "1";
    balance.currency_id = "CNY";
    balance.bank_use_amount = 50000;
    balance.bank_fetch_amount = 49000.25;
    push(Type::BankBalance, balance);
    EXPECT_EQ(next(),
              R"({"data":{"bank_fetch_amount":49000.25,"bank_id":"1","bank_use_amount":50000.0,)"
              R"("currency_id":"CNY","error_id":0,"error_msg":"","stage":"succeeded"},)"
              R"("req_id":"abc","type":"bank_transfer.bank_balance"})");
}

// What each logged line shows of the secrets in it.
TEST_F(BankTransferEvents, LogRedactionTable) {
    // The log may keep the last four digits, so this number has to appear there as ***3445.
    const std::string full = "6222020200112233445";
    // One row sends one thing and then looks at the log. The expected piece is matched as a
    // substring, so it need only be long enough to identify the line.
    struct Case {
        const char* name;
        std::function<void()> send;
        std::string logged;              // must appear in the log
        std::vector<std::string> hidden;  // must not
    };
    gt::SignedBankAccountEvent account;
    account.req_id = "s1";
    account.bank_id = "1";
    account.bank_account = full;
    gt::TransferSerialEvent serial;
    serial.req_id = "t1";
    serial.bank_account = full;
    // With just four characters, showing the last four would show the whole number, so it is
    // masked completely. The row looks for the value with its quotes, because the bare digits 1234
    // could also turn up inside some other number in the log.
    gt::SignedBankAccountEvent shortAccount;
    shortAccount.req_id = "s2";
    shortAccount.bank_account = "1234";
    gt::InvestorInfoEvent investor;
    investor.identified_card_no = "110101199001011234";
    investor.telephone = "010-12345678";
    investor.mobile = "13800001111";
    investor.address = "北京市东城区1号";
    // The senders capture the events above by reference and run only in the loop below, while
    // those events still exist.
    const Case cases[] = {
        {"signed account broadcast", [&] { push(Type::SignedBankAccount, account); },
         R"(Broadcast: {"data":{"bank_account":"***3445","bank_id":"1")", {full}},
        {"serial broadcast", [&] { push(Type::TransferSerial, serial); },
         R"("bank_account":"***3445","bank_id":"")", {full}},
        {"short account", [&] { push(Type::SignedBankAccount, shortAccount); },
         R"({"data":{"bank_account":"***","bank_id":"")", {"\"1234\""}},
        {"investor info", [&] { push(Type::InvestorInfo, investor); },
         R"("address":"***")", {"110101199001011234", "010-12345678", "13800001111", "东城区"}},
        {"received request and its reply",
         [&] {
             // The expected log piece follows the key order of this request and keeps the amount
             // as 5, unlike the sorted keys and 10.0 style of the pushed messages. Both passwords
             // are masked without any tail.
             ASSERT_TRUE(client_.sendText(
                 R"({"type":"bank_transfer.deposit","req_id":"d1","data":{"bank_id":"1",)"
                 R"("bank_account":"6222020200112233445","currency_id":"CNY","amount":5,)"
                 R"("fund_password":"fund123","bank_password":"112233"}})"));
         },
         R"("bank_account":"***3445","currency_id":"CNY","amount":5,"fund_password":"***",)"
         R"("bank_password":"***"}})",
         {full, "fund123", "112233"}},
    };
    // Reading the message first leaves the client's queue empty for the next row. The wait for the
    // expected piece must come before the checks for hidden text: until the line is written, a
    // secret would be missing simply because nothing was logged yet. The log is not cleared
    // between rows, so each hidden text is looked for in everything logged so far.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.send();
        next();
        EXPECT_TRUE(testutil::waitFor([&] { return logs_.contains(c.logged); })) << logs_.all();
        for (const auto& secret : c.hidden) EXPECT_FALSE(logs_.contains(secret)) << secret;
    }
    // Only the last row sends a request, the other four push events, so this confirms that the
    // answering direction was logged as well.
    EXPECT_TRUE(logs_.contains("Reply: "));
}

}  // namespace
