// Bank-futures transfers through the real binary and a real client, user demo01 on the
// simulated front: signed accounts, a deposit and the account after it, a withdrawal the bank
// refuses, the bank balance, the transfer records and a reversed deposit; afterwards the log
// holds neither the full bank account nor the identity number.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "orvex_sim_login.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orvextest::has;

constexpr const char* kAccount = "6222020200112233445";
constexpr const char* kIdentityNo = "110101199001011234";

class OrvexBank : public orvextest::OrvexSimLogin {
  protected:
    // A transfer whose answers the front holds until its acknowledgement came, so they
    // arrive after the send in the order the broker sent them.
    json transfer(const std::string& type, const std::string& reqId, const std::string& request,
                  const char* brokerRequest) {
        sim_->holdNextAnswers(brokerRequest);
        EXPECT_TRUE(client_.sendText(request));
        const json ack = next(type + ".ack", reqId);
        sim_->releaseHeld();
        return ack;
    }
};

TEST_F(OrvexBank, SignedAccountsDepositWithdrawBalanceSerialsAndARepeal) {
    ASSERT_NO_FATAL_FAILURE(startReady());

    ASSERT_TRUE(client_.sendText(R"({"type":"bank_transfer.signed_accounts.query","req_id":"s1"})"));
    const auto [queryAck, account] = both("bank_transfer.signed_accounts.query.ack", "s1",
                                          "bank_transfer.signed_account", "s1");
    EXPECT_EQ(queryAck["data"]["success"], true);
    EXPECT_EQ(account["data"],
              json::parse(R"({"bank_account":"6222020200112233445","bank_id":"1",)"
                          R"("currency_id":"CNY","is_last":true})"));

    // Deposit: accepted, succeeded, then the account with the money in it.
    const double before = sim_->accountBalance("demo01");
    const json ack = transfer(
        "bank_transfer.deposit", "d1",
        R"({"type":"bank_transfer.deposit","req_id":"d1","data":{"bank_id":"1",)"
        R"("bank_account":"6222020200112233445","currency_id":"CNY","amount":1000,)"
        R"("fund_password":"fund123","bank_password":"112233"}})",
        "ReqFromBankToFutureByFuture");
    EXPECT_EQ(ack.dump(),
              R"({"data":{"error":null,"success":true},"req_id":"d1","type":"bank_transfer.deposit.ack"})");
    const json accepted = next("bank_transfer.result", "d1");
    EXPECT_EQ(accepted["data"]["stage"], "accepted");
    EXPECT_EQ(accepted["data"]["direction"], "deposit");
    const json succeeded = next("bank_transfer.result", "d1");
    EXPECT_EQ(succeeded["data"]["stage"], "succeeded");
    EXPECT_EQ(succeeded["data"]["amount"], 1000.0);
    EXPECT_NE(succeeded["data"]["plate_serial"], 0);
    EXPECT_EQ(sim_->accountBalance("demo01"), before + 1000);
    const json updated = next("account.update", "");
    EXPECT_EQ(updated["data"]["balance"].get<double>(), before + 1000);

    // A withdrawal with a wrong bank password: the bank's refusal ends it.
    transfer("bank_transfer.withdraw", "w1",
             R"({"type":"bank_transfer.withdraw","req_id":"w1","data":{"bank_id":"1",)"
             R"("bank_account":"6222020200112233445","currency_id":"CNY","amount":"50",)"
             R"("fund_password":"fund123","bank_password":"000000"}})",
             "ReqFromFutureToBankByFuture");
    EXPECT_EQ(next("bank_transfer.result", "w1")["data"]["stage"], "accepted");
    const json failed = next("bank_transfer.result", "w1");
    EXPECT_EQ(failed["data"]["stage"], "failed");
    EXPECT_EQ(failed["data"]["error_id"], 2001);
    EXPECT_EQ(failed["data"]["error_msg"], "银行密码错误");
    EXPECT_EQ(sim_->accountBalance("demo01"), before + 1000);

    // The bank balance.
    transfer("bank_transfer.bank_balance.query", "b1",
             R"({"type":"bank_transfer.bank_balance.query","req_id":"b1","data":{"bank_id":"1",)"
             R"("bank_account":"6222020200112233445","currency_id":"CNY",)"
             R"("fund_password":"fund123","bank_password":"112233"}})",
             "ReqQueryBankAccountMoneyByFuture");
    EXPECT_EQ(next("bank_transfer.bank_balance", "b1")["data"]["stage"], "accepted");
    const json balance = next("bank_transfer.bank_balance", "b1");
    EXPECT_EQ(balance["data"]["stage"], "succeeded");
    EXPECT_EQ(balance["data"]["bank_use_amount"], 499000.0);

    // The records: the deposit, valid.
    ASSERT_TRUE(client_.sendText(
        R"({"type":"bank_transfer.serials.query","req_id":"t1","data":{"currency_id":"CNY"}})"));
    const json serial = next("bank_transfer.serial", "t1");
    EXPECT_EQ(serial["data"]["direction"], "deposit");
    EXPECT_EQ(serial["data"]["availability"], "valid");
    EXPECT_EQ(serial["data"]["amount"], 1000.0);
    EXPECT_EQ(serial["data"]["trade_code"], "202001");
    EXPECT_TRUE(serial["data"]["is_last"].get<bool>());

    // A deposit the bank reverses ends failed.
    sim_->repealNextTransfer();
    transfer("bank_transfer.deposit", "d2",
             R"({"type":"bank_transfer.deposit","req_id":"d2","data":{"bank_id":"1",)"
             R"("bank_account":"6222020200112233445","currency_id":"CNY","amount":10,)"
             R"("fund_password":"fund123","bank_password":"112233"}})",
             "ReqFromBankToFutureByFuture");
    EXPECT_EQ(next("bank_transfer.result", "d2")["data"]["stage"], "accepted");
    const json repealed = next("bank_transfer.result", "d2");
    EXPECT_EQ(repealed["data"]["stage"], "failed");
    EXPECT_EQ(repealed["data"]["error_msg"], "转账已冲正");
    EXPECT_EQ(sim_->accountBalance("demo01"), before + 1000);

    // The log shows the account only by its tail, and no identity number. Its writer lags the
    // replies: read once the last result, logged when it was sent, is in the file.
    ASSERT_TRUE(testutil::waitFor([&] {
        return orvextest::logText(dir_.file("data/logs")).find("转账已冲正") != std::string::npos;
    }));
    const std::string log = orvextest::logText(dir_.file("data/logs"));
    EXPECT_NE(log.find("\"bank_account\":\"***3445\""), std::string::npos);
    EXPECT_EQ(log.find(kAccount), std::string::npos);
    EXPECT_EQ(log.find(kIdentityNo), std::string::npos);
    EXPECT_EQ(log.find("fund123"), std::string::npos);
}

}  // namespace
