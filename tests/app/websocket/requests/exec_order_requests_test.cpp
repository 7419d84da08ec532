// "exec_order.insert" and "exec_order.action" as golden tables: request text in, the record
// handed to the gateway and the exact acknowledgement out. The gateway is a scripted hook, so
// each of its answers is shown without a broker; the real road is the e2e test.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "requests/exec_order_requests.h"
#include "gateway/gateway_service.h"

namespace {

namespace gt = gateway::types;
using json = nlohmann::json;

// Puts the ten members into one line, so a single comparison covers them and a failure prints them
// all. The casts show enum members as numbers: the expected lines pin those numbers, not the enum
// names.
std::string describe(const gt::ExecOrderRequest& o) {
    std::ostringstream out;
    out << "cid=" << o.client_exec_order_id << " inst=" << o.instrument_id
        << " exch=" << o.exchange_id << " vol=" << o.volume
        << " off=" << static_cast<int>(o.offset) << " hedge=" << static_cast<int>(o.hedge_flag)
        << " act=" << static_cast<int>(o.action_type)
        << " posi=" << static_cast<int>(o.posi_direction)
        << " reserve=" << static_cast<int>(o.reserve_position_flag)
        << " close=" << static_cast<int>(o.close_flag);
    return out.str();
}
// The action flag is printed although no test request carries one; the expected flag=0 pins what
// the handler fills in by itself.
std::string describe(const gt::CancelExecOrderRequest& c) {
    std::ostringstream out;
    out << "cid=" << c.client_exec_order_id << " inst=" << c.instrument_id
        << " exch=" << c.exchange_id << " ref=" << c.exec_order_ref
        << " sys=" << c.exec_order_sys_id << " flag=" << c.action_flag << " front=" << c.front_id
        << " session=" << c.session_id;
    return out.str();
}

// The hooks capture `this` and read rc and the texts when they are called, so a test may set these
// after construction. For the same reason a harness must not be copied or moved: the hooks would
// go on using the old object.
struct Harness {
    int rc = 0;
    std::string idOut;
    std::string textOut;
    std::string codeOut;
    // Empty until the hook runs, so it tells "not called" from "called with default values".
    // `cancelled` works the same way.
    std::optional<gt::ExecOrderRequest> sent;
    std::optional<gt::CancelExecOrderRequest> cancelled;
    ExecOrderRequests requests{ExecOrderRequests::Hooks{
        [this](const gt::ExecOrderRequest& o, std::string* text, std::string* id,
               std::string* code) {
            // Recorded before the answer is given, so a request the gateway refuses can be
            // inspected too.
            sent = o;
            // With an empty `idOut` the caller's string is left as it was, unlike the text and the
            // code, which are overwritten even with nothing.
            if (!idOut.empty()) *id = idOut;
            *text = textOut;
            *code = codeOut;
            return rc;
        },
        [this](const gt::CancelExecOrderRequest& c, std::string* text) {
            cancelled = c;
            *text = textOut;
            return rc;
        }}};

    // `data` is JSON text spliced into the envelope, not a json value, so a test decides the exact
    // spelling of a number: 3, "3" or 12.0. Malformed text makes parse throw and fails the test.
    std::string insert(const std::string& data) {
        return requests.handleExecOrderInsert(
            json::parse(R"({"type":"exec_order.insert","req_id":"e1","data":)" + data + "}"),
            "e1");
    }
    std::string action(const std::string& data) {
        return requests.handleExecOrderAction(
            json::parse(R"({"type":"exec_order.action","req_id":"a1","data":)" + data + "}"),
            "a1");
    }
};

// Together with the "other texts" test below, this covers two values for each of the six enum
// members, for example CLOSE as 1 here and CLOSETODAY as 2 there.
const std::string kInsert =
    R"({"client_exec_order_id":"c1","instrument_id":"m2605-C-3000","exchange_id":"DCE",)"
    R"("volume":2,"offset":"CLOSE","hedge_flag":"SPECULATION","action_type":"EXEC",)"
    R"("posi_direction":"LONG","reserve_position_flag":"UNRESERVE","close_flag":"AUTO_CLOSE"})";

// All rows send the same request and differ only in the gateway's answer, so the expected record
// is the same throughout.
TEST(ExecOrderInsertRequest, MapsEveryFieldAndAnswersWithTheGatewaysOutcome) {
    struct Case {
        const char* name;
        int rc;
        const char* idOut;
        const char* text;
        const char* ack;
    };
    // The return code chooses the error code: the two named constants have their own, while -2, 42
    // and -1 all end as SEND_EXEC_ORDER_FAILED. The message is the gateway's text as it came, even
    // when empty. In the invalid id row the hook writes no id, yet the reply still has the
    // client's "c1". Success is shown by an explicit null error.
    const Case cases[] = {
        {"accepted", 0, "c1", "",
         R"({"data":{"client_exec_order_id":"c1","error":null,"success":true},"req_id":"e1","type":"exec_order.insert.ack"})"},
        {"invalid id under enforcement", GatewayService::kExecOrderInvalidId, "",
         "行权委托标识无效，请刷新页面后重试",
         R"({"data":{"client_exec_order_id":"c1","error":{"code":"INVALID_CLIENT_ORDER_ID","message":"行权委托标识无效，请刷新页面后重试"},"success":false},"req_id":"e1","type":"exec_order.insert.ack"})"},
        // The API's in-flight limit says nothing of the id: a new id would not help.
        {"the API's in-flight limit", -2, "c1", "交易服务请求过多，行权委托未发出，请稍后重试",
         R"({"data":{"client_exec_order_id":"c1","error":{"code":"SEND_EXEC_ORDER_FAILED","message":"交易服务请求过多，行权委托未发出，请稍后重试"},"success":false},"req_id":"e1","type":"exec_order.insert.ack"})"},
        {"id reused with other content", GatewayService::kExecOrderIdempotencyConflict, "c1",
         "行权委托标识已用于其他委托，请刷新页面后重试",
         R"({"data":{"client_exec_order_id":"c1","error":{"code":"IDEMPOTENCY_CONFLICT","message":"行权委托标识已用于其他委托，请刷新页面后重试"},"success":false},"req_id":"e1","type":"exec_order.insert.ack"})"},
        {"broker refused", 42, "c1", "行权委托提交失败，请检查委托状态后重试",
         R"({"data":{"client_exec_order_id":"c1","error":{"code":"SEND_EXEC_ORDER_FAILED","message":"行权委托提交失败，请检查委托状态后重试"},"success":false},"req_id":"e1","type":"exec_order.insert.ack"})"},
        {"empty text", -1, "c1", "",
         R"({"data":{"client_exec_order_id":"c1","error":{"code":"SEND_EXEC_ORDER_FAILED","message":""},"success":false},"req_id":"e1","type":"exec_order.insert.ack"})"},
    };
    for (const auto& c : cases) {
        // A new harness for each row, so a request recorded by an earlier row cannot satisfy the
        // check on `sent`.
        Harness h;
        h.rc = c.rc;
        h.idOut = c.idOut;
        h.textOut = c.text;
        EXPECT_EQ(h.insert(kInsert), c.ack) << c.name;
        // Guards the dereference below, and shows that the refused rows reached the gateway as
        // well.
        ASSERT_TRUE(h.sent) << c.name;
        EXPECT_EQ(describe(*h.sent),
                  "cid=c1 inst=m2605-C-3000 exch=DCE vol=2 off=1 hedge=0 act=0 posi=0 reserve=1 "
                  "close=1")
            << c.name;
    }
}

// This return code alone makes the reply use the code text the hook wrote, here "CTP_ERROR_30", in
// place of a fixed one.
TEST(ExecOrderInsertRequest, AnEarlierBrokerRefusalAnswersWithTheBrokersCode) {
    Harness h;
    h.rc = GatewayService::kExecOrderRefusedReplay;
    h.idOut = "c1";
    h.textOut = "CTP:可行权持仓不足";
    h.codeOut = "CTP_ERROR_30";
    EXPECT_EQ(h.insert(kInsert),
              R"({"data":{"client_exec_order_id":"c1","error":{"code":"CTP_ERROR_30","message":"CTP:可行权持仓不足"},"success":false},"req_id":"e1","type":"exec_order.insert.ack"})");
}

// No client id is sent: the gateway sees an empty one, and the reply carries the "generated" id it
// hands back. The volume is the text "3" and arrives as 3.
TEST(ExecOrderInsertRequest, TheOtherTextsMapToTheirNumbers) {
    Harness h;
    h.idOut = "generated";
    const std::string ack = h.insert(
        R"({"instrument_id":"m2605-P-2800","exchange_id":"DCE","volume":"3","offset":"CLOSETODAY",)"
        R"("hedge_flag":"HEDGE","action_type":"ABANDON","posi_direction":"SHORT",)"
        R"("reserve_position_flag":"RESERVE","close_flag":"NOT_TO_CLOSE"})");
    EXPECT_EQ(ack,
              R"({"data":{"client_exec_order_id":"generated","error":null,"success":true},"req_id":"e1","type":"exec_order.insert.ack"})");
    ASSERT_TRUE(h.sent);
    EXPECT_EQ(describe(*h.sent),
              "cid= inst=m2605-P-2800 exch=DCE vol=3 off=2 hedge=2 act=1 posi=1 reserve=0 close=0");
}

// Volume 0 is refused although several other members are missing too; the reply names the volume
// only. It has no id member, since the request had none.
TEST(ExecOrderInsertRequest, ASchemaFailureNeverReachesTheGateway) {
    Harness h;
    EXPECT_EQ(h.insert(R"({"instrument_id":"m2605-C-3000","volume":0})"),
              R"({"data":{"error":{"code":"INVALID_PARAMS","message":"'volume' must be a positive integer within range"},"success":false},"req_id":"e1","type":"exec_order.insert.ack"})");
    EXPECT_FALSE(h.sent);
}

// Absent and null both become 0, and integers written as text are read. The front id runs from 0
// to 2147483647, the session id over the whole int range, so -5 passes for one and -1 fails for
// the other. 12.0 is refused because JSON parses it as a floating-point number, whatever its
// value.
TEST(ExecOrderActionRequest, FrontAndSessionRules) {
    struct Case {
        // Starts with a comma when it is not empty, because it is placed directly before the
        // closing brace.
        const char* extra;  // members added to a valid withdrawal
        bool passes;
        int front;
        int session;
    };
    const Case cases[] = {
        {"", true, 0, 0},
        {R"(,"front_id":null,"session_id":null)", true, 0, 0},
        {R"(,"front_id":3,"session_id":-5)", true, 3, -5},
        {R"(,"front_id":"12","session_id":"7")", true, 12, 7},
        {R"(,"front_id":2147483647,"session_id":-2147483648)", true, 2147483647, -2147483648},
        {R"(,"front_id":-1)", false, 0, 0},
        {R"(,"front_id":2147483648)", false, 0, 0},
        {R"(,"front_id":12.0)", false, 0, 0},
        {R"(,"front_id":"x")", false, 0, 0},
        {R"(,"session_id":2147483648)", false, 0, 0},
        {R"(,"session_id":true)", false, 0, 0},
    };
    for (const auto& c : cases) {
        Harness h;
        const std::string ack = h.action(
            R"({"client_exec_order_id":"c1","instrument_id":"m2605-C-3000","exchange_id":"DCE",)"
            R"("exec_order_ref":"7","exec_order_sys_id":"S9")" +
            std::string(c.extra) + "}");
        if (!c.passes) {
            // Both members share one message, so a bad session id gets the same text as a bad
            // front id. The client id is still returned.
            EXPECT_EQ(ack,
                      R"({"data":{"client_exec_order_id":"c1","error":{"code":"INVALID_PARAMS","message":"'front_id' must be a non-negative integer and 'session_id' must be a signed integer"},"success":false},"req_id":"a1","type":"exec_order.action.ack"})")
                << c.extra;
            EXPECT_FALSE(h.cancelled) << c.extra;
            // Nothing was recorded for a refused row, so the checks below, which dereference
            // `cancelled`, have to be skipped.
            continue;
        }
        EXPECT_EQ(ack,
                  R"({"data":{"client_exec_order_id":"c1","error":null,"success":true},"req_id":"a1","type":"exec_order.action.ack"})")
            << c.extra;
        ASSERT_TRUE(h.cancelled) << c.extra;
        EXPECT_EQ(describe(*h.cancelled),
                  "cid=c1 inst=m2605-C-3000 exch=DCE ref=7 sys=S9 flag=0 front=" +
                      std::to_string(c.front) + " session=" + std::to_string(c.session))
            << c.extra;
    }
}

// An exec_order_ref alone is enough to pass the schema: the first reply carries the gateway's
// text. With none of the three identifiers the handler refuses by itself. Neither request has a
// client id, so neither reply has that member.
TEST(ExecOrderActionRequest, RefusalsAndSchemaFailures) {
    Harness refused;
    refused.rc = -1;
    refused.textOut = "行权委托标识缺失，请刷新委托后重试";
    EXPECT_EQ(refused.action(R"({"instrument_id":"m2605-C-3000","exchange_id":"DCE","exec_order_ref":"7"})"),
              R"({"data":{"error":{"code":"CANCEL_EXEC_ORDER_FAILED","message":"行权委托标识缺失，请刷新委托后重试"},"success":false},"req_id":"a1","type":"exec_order.action.ack"})");

    Harness schema;
    EXPECT_EQ(schema.action(R"({"instrument_id":"m2605-C-3000","exchange_id":"DCE"})"),
              R"({"data":{"error":{"code":"INVALID_PARAMS","message":"one of 'client_exec_order_id', 'exec_order_ref', or 'exec_order_sys_id' is required"},"success":false},"req_id":"a1","type":"exec_order.action.ack"})");
    // The default rc of 0 would have produced a success reply, so the hook was not asked.
    EXPECT_FALSE(schema.cancelled);
}

}  // namespace
