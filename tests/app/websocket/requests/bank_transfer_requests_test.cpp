// The bank transfer requests: request text in, exact reply out. The field checks run against a
// real gateway service (its own request checks come before it needs a trader); the result
// mapping and what reaches the gateway against a recording stand-in.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gateway/gateway_service.h"
#include "websocket/bank_transfer_requests.h"

namespace {

using json = nlohmann::json;

// The reply type is the request type with ".ack" added. The parts are joined as plain text without
// JSON escaping, so arguments must not contain quotes or backslashes.
std::string ok(const std::string& type, const std::string& reqId) {
    return R"({"data":{"error":null,"success":true},"req_id":")" + reqId + R"(","type":")" +
           type + R"(.ack"})";
}
// Keys stand in sorted order, as the reply writes them, because the tests compare whole strings.
std::string fail(const std::string& type, const std::string& reqId, const std::string& code,
                 const std::string& message) {
    return R"({"data":{"error":{"code":")" + code + R"(","message":")" + message +
           R"("},"success":false},"req_id":")" + reqId + R"(","type":")" + type + R"(.ack"})";
}

// Does the caller's part: parses the text and passes type and req_id beside the full request, each
// "" when absent. The text must be valid JSON, or parse() throws and the test fails.
std::string handle(const BankTransferRequests& requests, const std::string& text) {
    const json request = json::parse(text);
    return requests.handleBankTransferSubmit(request.value("type", ""), request,
                                             request.value("req_id", ""));
}

TEST(BankTransferRequests, FieldChecksGolden) {
    // Built from an empty configuration and given no trader, so TRADER_NOT_READY is the answer to
    // a request that has passed all the field checks.
    auto gateway = std::make_shared<GatewayService>(GatewayConfig());
    const BankTransferRequests requests(BankTransferRequests::gatewaySubmit(gateway));
    const std::string dep = "bank_transfer.deposit";
    const std::string wd = "bank_transfer.withdraw";
    const std::string bal = "bank_transfer.bank_balance.query";
    // Members without braces, to be placed after an amount or alone; the rows close both objects
    // with "}}".
    const std::string account = R"("bank_id":"1","bank_account":"6222020200112233","currency_id":"CNY")";
    const std::string notData = "'data' field must be a JSON object";
    struct Case {
        std::string request;
        std::string reply;
    };
    // A missing, null, boolean or unreadable amount is answered with "amount is required": "12abc"
    // has text left over and "1e999" is too large for a double. Zero and -3 are readable numbers,
    // so they get past that check and are refused by the gateway. " 100.5 " is accepted with its
    // spaces, and a bank_account given as a number counts as invalid.
    const Case cases[] = {
        {R"({"type":"bank_transfer.deposit","req_id":"r1"})", fail(dep, "r1", "INVALID_PARAMS", notData)},
        {R"({"type":"bank_transfer.deposit","req_id":"r1","data":[1]})",
         fail(dep, "r1", "INVALID_PARAMS", notData)},
        {R"({"type":"bank_transfer.deposit","req_id":"r1","data":{)" + account + "}}",
         fail(dep, "r1", "INVALID_PARAMS", "amount is required")},
        {R"({"type":"bank_transfer.withdraw","req_id":"r1","data":{"amount":null,)" + account + "}}",
         fail(wd, "r1", "INVALID_PARAMS", "amount is required")},
        {R"({"type":"bank_transfer.deposit","req_id":"r1","data":{"amount":true,)" + account + "}}",
         fail(dep, "r1", "INVALID_PARAMS", "amount is required")},
        {R"({"type":"bank_transfer.deposit","req_id":"r1","data":{"amount":"12abc",)" + account + "}}",
         fail(dep, "r1", "INVALID_PARAMS", "amount is required")},
        {R"({"type":"bank_transfer.deposit","req_id":"r1","data":{"amount":"",)" + account + "}}",
         fail(dep, "r1", "INVALID_PARAMS", "amount is required")},
        {R"({"type":"bank_transfer.deposit","req_id":"r1","data":{"amount":"1e999",)" + account + "}}",
         fail(dep, "r1", "INVALID_PARAMS", "amount is required")},
        // The gateway's own checks: a positive amount and every account field.
        {R"({"type":"bank_transfer.deposit","req_id":"r1","data":{"amount":0,)" + account + "}}",
         fail(dep, "r1", "INVALID_PARAMS", "Invalid bank transfer request")},
        {R"({"type":"bank_transfer.withdraw","req_id":"r1","data":{"amount":-3,)" + account + "}}",
         fail(wd, "r1", "INVALID_PARAMS", "Invalid bank transfer request")},
        {R"({"type":"bank_transfer.deposit","req_id":"r1","data":{"amount":5,"bank_id":"","bank_account":"6222","currency_id":"CNY"}})",
         fail(dep, "r1", "INVALID_PARAMS", "Invalid bank transfer request")},
        {R"({"type":"bank_transfer.deposit","req_id":"r1","data":{"amount":5,"bank_id":"1","bank_account":6222,"currency_id":"CNY"}})",
         fail(dep, "r1", "INVALID_PARAMS", "Invalid bank transfer request")},
        {R"({"type":"bank_transfer.bank_balance.query","req_id":"r1","data":{"bank_id":"1","bank_account":"6222"}})",
         fail(bal, "r1", "INVALID_PARAMS", "Invalid bank transfer request")},
        // Past every check: this gateway has no trader.
        {R"({"type":"bank_transfer.deposit","req_id":"r1","data":{"amount":" 100.5 ",)" + account + "}}",
         fail(dep, "r1", "TRADER_NOT_READY", "Trader is not ready")},
        {R"({"type":"bank_transfer.bank_balance.query","req_id":"","data":{)" + account + "}}",
         fail(bal, "", "TRADER_NOT_READY", "Trader is not ready")},
    };
    // The request is printed on a mismatch, since the rows have no names.
    for (const auto& c : cases) EXPECT_EQ(handle(requests, c.request), c.reply) << c.request;

    // A null gateway gives the same answer as a gateway without a trader, so clients see no
    // difference.
    const BankTransferRequests noGateway(BankTransferRequests::gatewaySubmit(nullptr));
    EXPECT_EQ(handle(noGateway, R"({"type":"bank_transfer.deposit","req_id":"r","data":{"amount":1,)" +
                                    account + "}}"),
              fail(dep, "r", "TRADER_NOT_READY", "Trader is not ready"));
}

// The fields follow the order of the submit function's arguments, because the recorder fills them
// by position.
struct Submitted {
    std::string reqId, kind, bankId, bankAccount, currencyId;
    double amount;
    std::string fundPassword, bankPassword;
};

TEST(BankTransferRequests, ResultsAndWhatReachesTheGateway) {
    // The recorder captures this by reference: the loop sets it before a request, and the recorder
    // returns it as the gateway's result.
    int result = 0;
    std::vector<Submitted> seen;
    const BankTransferRequests requests(
        [&](const std::string& reqId, const std::string& kind, const std::string& bankId,
            const std::string& bankAccount, const std::string& currencyId, double amount,
            const std::string& fund, const std::string& bank) {
            seen.push_back({reqId, kind, bankId, bankAccount, currencyId, amount, fund, bank});
            return result;
        });
    // The tail of a request, closing both objects. The amount is sent as text and must arrive as a
    // number; the balance query gets the same fields, amount included.
    const std::string data =
        R"("data":{"bank_id":"1","bank_account":"6222","currency_id":"USD","amount":"100.5",)"
        R"("fund_password":"f1","bank_password":"b1"}})";
    struct Case {
        std::string type;
        int result;
        std::string code;
        std::string message;
    };
    // Several results share one answer: -1 and -12 both mean the trader is not ready, and -5 and
    // -7 are both reported as a CTP rejection. The code and message of the first row are unused
    // because 0 means success.
    const Case cases[] = {
        {"bank_transfer.deposit", 0, "", ""},
        {"bank_transfer.withdraw", -1, "TRADER_NOT_READY", "Trader is not ready"},
        {"bank_transfer.withdraw", -12, "TRADER_NOT_READY", "Trader is not ready"},
        {"bank_transfer.deposit", -2, "INVALID_PARAMS", "Invalid bank transfer request"},
        {"bank_transfer.deposit", -3, "INVALID_BANK", "Signed bank account was not found"},
        {"bank_transfer.bank_balance.query", -4, "TRANSFER_IN_PROGRESS",
         "Another bank transfer is still in progress"},
        {"bank_transfer.deposit", -5, "CTP_REJECTED", "CTP rejected the bank transfer"},
        {"bank_transfer.deposit", -7, "CTP_REJECTED", "CTP rejected the bank transfer"},
    };
    for (const auto& c : cases) {
        result = c.result;
        // Puts the type and req_id in front of the shared tail, so the rows differ only in request
        // type and result.
        const std::string reply =
            handle(requests, R"({"type":")" + c.type + R"(","req_id":"abc",)" + data);
        EXPECT_EQ(reply, c.result == 0 ? ok(c.type, "abc") : fail(c.type, "abc", c.code, c.message))
            << c.type << " " << c.result;
    }
    // Eight rows, eight calls: each request reached the recorder once, including those answered
    // with an error.
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(seen[0].kind, "deposit");
    EXPECT_EQ(seen[1].kind, "withdraw");
    // Index 5 is the balance row. The kind passed on is a short word of its own, not the last part
    // of the request type.
    EXPECT_EQ(seen[5].kind, "balance");
    EXPECT_EQ(seen[5].amount, 0);  // not read for the balance
    EXPECT_EQ(seen[0].reqId, "abc");
    EXPECT_EQ(seen[0].bankId, "1");
    EXPECT_EQ(seen[0].bankAccount, "6222");
    EXPECT_EQ(seen[0].currencyId, "USD");
    // 100.5 has an exact binary form, so comparing for equality is sound here.
    EXPECT_EQ(seen[0].amount, 100.5);
    // The two passwords are neighbouring arguments of the same type; different values would show
    // them swapped.
    EXPECT_EQ(seen[0].fundPassword, "f1");
    EXPECT_EQ(seen[0].bankPassword, "b1");
}

}  // namespace
