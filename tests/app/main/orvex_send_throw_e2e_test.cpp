// A broker request that throws inside the vendor API, through the real binary, the simulated
// front and a real client: each send request is answered with its own acknowledgement and its
// documented failure code, an ERROR line names the request, and the gateway keeps nothing of
// the failed send, so sending the same request again works.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "orvex_sim_login.h"

namespace {

using nlohmann::json;
using orvextest::has;

constexpr const char* kOrderId = "7d1f0c2a-1111-4a5e-8c3d-5e6f7a8b9c01";
constexpr const char* kExecId = "7d1f0c2a-2222-4a5e-8c3d-5e6f7a8b9c02";

class OrvexSendThrow : public orvextest::OrvexSimLogin {
  protected:
    // The next call of `brokerRequest` throws inside the API; `request` is answered exactly
    // `expected` and an ERROR line names the request.
    void throwsOnce(const char* brokerRequest, const std::string& request,
                    const std::string& expected) {
        sim_->throwNextCall(brokerRequest);
        EXPECT_EQ(this->request(request), expected) << brokerRequest;
        EXPECT_TRUE(testutil::waitFor([&] {
            return has(logs(), std::string("[ERROR]")) &&
                   has(logs(), std::string(brokerRequest) + " threw inside the broker API");
        })) << brokerRequest;
    }
    std::string logs() const { return orvextest::logText(dir_.file("data/logs")); }

    static std::string execInsert(const std::string& reqId) {
        return R"({"type":"exec_order.insert","req_id":")" + reqId +
               R"(","data":{"client_exec_order_id":")" + kExecId +
               R"(","instrument_id":"m2605-C-3000","exchange_id":"DCE","volume":1,"offset":"CLOSE","hedge_flag":"SPECULATION","action_type":"EXEC","posi_direction":"LONG","reserve_position_flag":"UNRESERVE","close_flag":"AUTO_CLOSE"}})";
    }
    static std::string execAction(const std::string& reqId) {
        return R"({"type":"exec_order.action","req_id":")" + reqId +
               R"(","data":{"client_exec_order_id":")" + kExecId +
               R"(","instrument_id":"m2605-C-3000","exchange_id":"DCE"}})";
    }
    static std::string bank(const std::string& type, const std::string& reqId) {
        return R"({"type":")" + type + R"(","req_id":")" + reqId +
               R"(","data":{"bank_id":"1","bank_account":"6222020200112233445","currency_id":"CNY","amount":100,"fund_password":"fund123","bank_password":"112233"}})";
    }
};

TEST_F(OrvexSendThrow, OrderCancelAndExerciseOrdersAnswerTheirOwnAcks) {
    ASSERT_NO_FATAL_FAILURE(startReady());

    // A cancel: refused for the client, and a second cancel of the same order goes through.
    const std::string sysId = restingOrder("o1", kOrderId, "rb2605", "BUY", "OPEN", 3400, 1);
    ASSERT_FALSE(sysId.empty());
    const std::string cancel =
        std::string(R"({"type":"order.cancel","req_id":"c1","data":{"client_order_id":")") +
        kOrderId + R"("}})";
    throwsOnce("ReqOrderAction", cancel,
               std::string(R"({"data":{"client_order_id":")") + kOrderId +
                   R"(","error":{"code":"CANCEL_ORDER_FAILED","message":"撤单失败，请检查委托状态后重试"},"error_source":"gateway","success":false},"req_id":"c1","type":"order.cancel.ack"})");
    std::size_t from = mark();
    EXPECT_EQ(request(std::string(R"({"type":"order.cancel","req_id":"c2","data":{"client_order_id":")") +
                      kOrderId + R"("}})"),
              std::string(R"({"data":{"client_order_id":")") + kOrderId +
                  R"(","error":null,"error_source":"gateway","success":true},"req_id":"c2","type":"order.cancel.ack"})");
    awaitJson(
        [](const json& m) {
            return m["type"] == "order.update" && m["data"]["client_order_id"] == kOrderId &&
                   m["data"]["order_status"] == "CANCELED";
        },
        from);

    // An exercise declaration: the same id sent again is sent to the broker, not taken for
    // one already there; then its withdrawal. Each throws once, then goes through.
    struct Step {
        const char* brokerRequest;
        std::string thrown;
        std::string thrownAck;
        std::string again;
        std::string againAck;
        std::function<bool(const json&)> reported;  // the exercise order's update after it
    };
    const auto ack = [](const char* type, const char* reqId, const std::string& error) {
        return std::string(R"({"data":{"client_exec_order_id":")") + kExecId + R"(","error":)" +
               error + R"(,"success":)" + (error == "null" ? "true" : "false") +
               R"(},"req_id":")" + reqId + R"(","type":")" + type + R"("})";
    };
    const Step steps[] = {
        {"ReqExecOrderInsert", execInsert("x1"),
         ack("exec_order.insert.ack", "x1",
             R"({"code":"SEND_EXEC_ORDER_FAILED","message":"行权委托提交失败，请检查委托状态后重试"})"),
         execInsert("x2"), ack("exec_order.insert.ack", "x2", "null"),
         [](const json& d) {
             return d["exec_result"] == "NO_EXEC" && d["submit_status"] == "ACCEPTED";
         }},
        {"ReqExecOrderAction", execAction("y1"),
         ack("exec_order.action.ack", "y1",
             R"({"code":"CANCEL_EXEC_ORDER_FAILED","message":"撤销行权委托失败，请检查委托状态后重试"})"),
         execAction("y2"), ack("exec_order.action.ack", "y2", "null"),
         [](const json& d) { return d["exec_result"] == "CANCELED"; }},
    };
    for (const Step& step : steps) {
        throwsOnce(step.brokerRequest, step.thrown, step.thrownAck);
        from = mark();
        EXPECT_EQ(request(step.again), step.againAck) << step.brokerRequest;
        awaitJson(
            [&](const json& m) {
                return m["type"] == "exec_order.update" &&
                       m["data"]["client_exec_order_id"] == kExecId && step.reported(m["data"]);
            },
            from);
    }
    EXPECT_FALSE(has(logs(), "Exception processing request"));
}

TEST_F(OrvexSendThrow, PasswordChangeAndBankRequestsAnswerTheirOwnAcks) {
    ASSERT_NO_FATAL_FAILURE(startReady());

    throwsOnce(
        "ReqUserPasswordUpdate",
        R"({"type":"user.change_password","req_id":"p1","data":{"user_id":"demo01","old_password":"demo123","new_password":"demo789"}})",
        R"({"data":{"error":{"code":"CHANGE_PASSWORD_FAILED","message":"修改密码请求发送失败，请稍后重试"},"success":false},"req_id":"p1","type":"user.change_password.ack"})");
    EXPECT_EQ(sim_->password("demo01"), "demo123");
    // Sent again, it is answered by the broker's answer alone.
    const std::size_t from = mark();
    ASSERT_TRUE(client_.sendText(
        R"({"type":"user.change_password","req_id":"p2","data":{"user_id":"demo01","old_password":"demo123","new_password":"demo789"}})"));
    json changed = awaitJson(
        [](const json& m) { return m["type"] == "user.change_password.ack"; }, from);
    EXPECT_EQ(changed["req_id"], "");
    EXPECT_EQ(changed["data"]["success"], true) << changed.dump();
    EXPECT_EQ(sim_->password("demo01"), "demo789");

    // The bank requests need the signed account first.
    ASSERT_TRUE(client_.sendText(R"({"type":"bank_transfer.signed_accounts.query","req_id":"s1"})"));
    both("bank_transfer.signed_accounts.query.ack", "s1", "bank_transfer.signed_account", "s1");

    struct Case {
        const char* type;
        const char* brokerRequest;
    };
    const Case cases[] = {
        {"bank_transfer.deposit", "ReqFromBankToFutureByFuture"},
        {"bank_transfer.withdraw", "ReqFromFutureToBankByFuture"},
        {"bank_transfer.bank_balance.query", "ReqQueryBankAccountMoneyByFuture"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string failed = "b" + std::to_string(++n);
        throwsOnce(c.brokerRequest, bank(c.type, failed),
                   R"({"data":{"error":{"code":"CTP_REJECTED","message":"CTP rejected the bank transfer"},"success":false},"req_id":")" +
                       failed + R"(","type":")" + c.type + R"(.ack"})");
        // Nothing is left waiting for the failed one: the same request is sent and answered.
        const std::string again = "b" + std::to_string(++n);
        const std::size_t from = mark();
        ASSERT_TRUE(client_.sendText(bank(c.type, again)));
        json ack = next(std::string(c.type) + ".ack", again, from);
        EXPECT_EQ(ack["data"]["success"], true) << c.type << ": " << ack.dump();
        const bool balance = std::string(c.type) == "bank_transfer.bank_balance.query";
        awaitJson(
            [&](const json& m) {
                if (m["req_id"] != again) return false;
                return balance ? m["type"] == "bank_transfer.bank_balance"
                               : m["type"] == "bank_transfer.result" &&
                                     m["data"]["stage"] == "succeeded";
            },
            from);
    }
    EXPECT_FALSE(has(logs(), "Exception processing request"));
}

}  // namespace
