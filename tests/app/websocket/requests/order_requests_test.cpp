// "order.new" and "order.cancel" as golden tables: request text in, the record handed to the
// gateway's order entry and the exact acknowledgement out. The order entry is a scripted hook
// here, so each outcome it can give is shown without a broker; the real road is the e2e test.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "requests/order_requests.h"

namespace {

namespace gt = gateway::types;

// Every field of the record in one line, so a table row shows what was handed on.
std::string describe(const gt::NewOrderRequest& o) {
    // Enums are written as their integer values, so the tables pin the numbers as well as the
    // choice: BUY shows as dir=0 and SELL as dir=1, and renumbering an enumerator breaks the rows.
    // Text fields are printed bare, so an unset one leaves nothing after its equals sign.
    std::ostringstream out;
    const auto& c = o.context;
    // The order and spacing of these labels are part of each expected record, and kPlainRecordTail
    // repeats the end of the line from src= on. A field added here has to be added to the rows or
    // to that tail as well. Prices take the stream's default formatting: 3500 prints without a
    // decimal point, 3500.5 as it stands.
    out << "cid=" << o.client_order_id << " inst=" << o.instrument_id << " exch=" << o.exchange_id
        << " dir=" << static_cast<int>(o.direction) << " off=" << static_cast<int>(o.offset)
        << " price=" << o.price << " vol=" << o.volume
        << " pt=" << static_cast<int>(o.price_type) << " tif=" << static_cast<int>(o.time_in_force)
        << " vc=" << static_cast<int>(o.volume_condition)
        << " hedge=" << static_cast<int>(o.hedge_flag) << " mode=" << o.open_close_mode
        << " parent=" << o.parent_client_order_id << " src=" << c.submission_source
        << " owner=" << c.owner_id << " pre=" << c.renderer_precheck << " op=" << c.operation
        << " side=" << c.protected_position_side << " plan=" << c.lock_plan_id
        << " rev=" << c.long_position_revision << "/" << c.short_position_revision << "/"
        << c.login_generation;
    return out.str();
}

// What the scripted order entry answers.
struct Outcome {
    // The hooks return this number as it is. For an order, 0 alone is not a success:
    // result.accepted has to be true too. For a cancel, which has no result, 0 is enough.
    int rc = 0;
    // Empty means the order entry reports no id; the reply then falls back on the id the client
    // sent, if there was one.
    std::string clientOrderId;
    // Becomes the reply's message when result.error_message is empty. For a cancel it is the only
    // text there is.
    std::string errorText;
    gt::OrderSubmissionResult result;
};

// These values are repeated as literals in kAcceptedExtras, so the two change together. The id is
// the caller's choice, but acceptedAck() expects c-1.
Outcome accepted(const std::string& clientOrderId) {
    Outcome o;
    o.clientOrderId = clientOrderId;
    o.result.accepted = true;
    o.result.code = 0;
    o.result.trading_day = "20260105";
    o.result.submit_evidence = "RETURNED_ACCEPTED";
    o.result.submission_persistence = "VOLATILE";
    o.result.activity_lifecycle = "SUBMITTING";
    return o;
}

// A new harness is built for each table row, so sent and cancelled start empty and a value in them
// proves that the hook ran for that row. The two lambdas hold this, so a harness has to stay where
// it was built: the hooks of a copy would still write into the original.
struct Harness {
    Outcome outcome;
    // Tells a request refused by validation, which leaves this empty, from one that the order
    // entry itself refused.
    std::optional<gt::NewOrderRequest> sent;
    std::optional<gt::CancelOrderRequest> cancelled;
    // Declared after the fields its hooks use, so those exist before it does and outlive it.
    OrderRequests requests{OrderRequests::Hooks{
        [this](const gt::NewOrderRequest& order, std::string* error, std::string* id,
               gt::OrderSubmissionResult* result) {
            // The record is kept whatever the outcome is, so an order that gets refused can still
            // be inspected.
            sent = order;
            *error = outcome.errorText;
            *id = outcome.clientOrderId;
            *result = outcome.result;
            return outcome.rc;
        },
        [this](const gt::CancelOrderRequest& cancel, std::string* error) {
            cancelled = cancel;
            *error = outcome.errorText;
            return outcome.rc;
        }}};

    std::string orderNew(const std::string& data) {
        // The data text is spliced in as raw JSON, so a row can send something that is not an
        // object, such as a bare string. Text that does not parse throws here, before the handler
        // runs. The req_id is given both in the request and as an argument, and the two are kept
        // equal.
        return requests.handleOrderNew(
            nlohmann::json::parse(R"({"type":"order.new","req_id":"r1","data":)" + data + "}"),
            "r1");
    }
};

// The members stand in alphabetical order because nlohmann::json keeps object keys sorted by
// default and replies are compared as whole strings. A new member has to go in its sorted place.
const std::string kAcceptedExtras =
    R"("accepted":true,"activity_lifecycle":"SUBMITTING","client_order_id":"c-1",)"
    R"("error":null,"error_source":"gateway","recovery_state":"","replayed":false,)"
    R"("submission_persistence":"VOLATILE","submit_evidence":"RETURNED_ACCEPTED",)"
    R"("success":true,"trading_day":"20260105")";

std::string acceptedAck() {
    return R"({"data":{)" + kAcceptedExtras + R"(},"req_id":"r1","type":"order.new.ack"})";
}

std::string invalidAck(const std::string& message) {
    // A refusal made before the order entry is called has only error and success, without the
    // submission fields that go with the order entry's own refusals. The message is inserted
    // unescaped, so it may hold single quotes but no double quotes or backslashes.
    return R"({"data":{"error":{"code":"INVALID_PARAMS","message":")" + message +
           R"("},"success":false},"req_id":"r1","type":"order.new.ack"})";
}

// Members without the surrounding braces, so that each row can add its own fields before the
// object is closed.
constexpr const char* kBase = R"("instrument_id":"rb2610","direction":"BUY","offset":"OPEN")";
// Begins with a blank because it follows straight on "parent=" or, in the AUTO row, on
// "parent=p-1".
const std::string kPlainRecordTail =
    " src= owner= pre= op= side= plan= rev=0/0/0";

struct OrderNewRow {
    const char* name;
    std::string data;
    std::string record;  // "" when the order entry must not be called
    std::string ack;
};

TEST(OrderNewRequest, FromRequestTextToTheRecordAndTheAck) {
    // A std::string is needed for the joins below: a literal plus kBase would be the sum of two
    // pointers, which does not compile.
    const std::string base = kBase;
    // Without a price_type the record gets pt=3, but in the AUTO form 0, the number of LIMIT. FOK
    // and IOC both become tif=1 and differ in vc: FOK replaces the client's ANY (0) with 2, while
    // IOC keeps MIN as 1. GTC with no condition gets vc=3. Among the refusals a missing
    // instrument_id comes before the price, and the price before the volume. Volumes 5.0, 0 and
    // 2147483648, one above the signed 32-bit maximum, each get their own message.
    const OrderNewRow rows[] = {
        {"volume as integer, price as text, defaults",
         "{" + base + R"(,"price":"3500","volume":5,"client_order_id":"c-1"})",
         "cid=c-1 inst=rb2610 exch= dir=0 off=0 price=3500 vol=5 pt=3 tif=0 vc=0 hedge=0 mode= "
         "parent=" + kPlainRecordTail,
         acceptedAck()},
        {"volume as text, price as number, exchange_id never read",
         "{" + base + R"(,"price":3500.5,"volume":"5","exchange_id":"SHFE","price_type":"LIMIT"})",
         "cid= inst=rb2610 exch= dir=0 off=0 price=3500.5 vol=5 pt=0 tif=0 vc=0 hedge=0 mode= "
         "parent=" + kPlainRecordTail,
         acceptedAck()},
        {"blanks around the price, negative prices pass",
         "{" + base + R"(,"price":" -1 ","volume":1})",
         "cid= inst=rb2610 exch= dir=0 off=0 price=-1 vol=1 pt=3 tif=0 vc=0 hedge=0 mode= "
         "parent=" + kPlainRecordTail,
         acceptedAck()},
        {"GFD forces ANY",
         "{" + base + R"(,"price":1,"volume":1,"volume_condition":"ALL"})",
         "cid= inst=rb2610 exch= dir=0 off=0 price=1 vol=1 pt=3 tif=0 vc=0 hedge=0 mode= "
         "parent=" + kPlainRecordTail,
         acceptedAck()},
        {"FOK forces ALL",
         "{" + base + R"(,"price":1,"volume":1,"time_in_force":"FOK","volume_condition":"ANY"})",
         "cid= inst=rb2610 exch= dir=0 off=0 price=1 vol=1 pt=3 tif=1 vc=2 hedge=0 mode= "
         "parent=" + kPlainRecordTail,
         acceptedAck()},
        {"IOC keeps the client's condition",
         "{" + base + R"(,"price":1,"volume":1,"time_in_force":"IOC","volume_condition":"MIN"})",
         "cid= inst=rb2610 exch= dir=0 off=0 price=1 vol=1 pt=3 tif=1 vc=1 hedge=0 mode= "
         "parent=" + kPlainRecordTail,
         acceptedAck()},
        {"GTC without a condition",
         "{" + base + R"(,"price":1,"volume":1,"time_in_force":"GTC","hedge_flag":"HEDGE"})",
         "cid= inst=rb2610 exch= dir=0 off=0 price=1 vol=1 pt=3 tif=2 vc=3 hedge=2 mode= "
         "parent=" + kPlainRecordTail,
         acceptedAck()},
        {"AUTO form without a price type is a limit order",
         R"({"instrument_id":"rb2610","direction":"SELL","open_close_mode":"AUTO_TODAY_FIRST",)"
         R"("parent_client_order_id":"p-1","price":3500,"volume":2})",
         "cid= inst=rb2610 exch= dir=1 off=4 price=3500 vol=2 pt=0 tif=0 vc=0 hedge=0 "
         "mode=AUTO_TODAY_FIRST parent=p-1" + kPlainRecordTail,
         acceptedAck()},
        {"context and a LOCK order",
         "{" + base + R"(,"price":1,"volume":1,"submission_source":"MANUAL","owner_id":"w.1",)"
                      R"("renderer_precheck":"PASSED","operation":"LOCK",)"
                      R"("protected_position_side":"LONG","lock_plan_id":"lp-1",)"
                      R"("long_position_revision":3,"short_position_revision":"4",)"
                      R"("login_generation":2})",
         "cid= inst=rb2610 exch= dir=0 off=0 price=1 vol=1 pt=3 tif=0 vc=0 hedge=0 mode= "
         "parent= src=MANUAL owner=w.1 pre=PASSED op=LOCK side=LONG plan=lp-1 rev=3/4/2",
         acceptedAck()},
        {"data not an object", R"("x")", "", invalidAck("'data' field must be a JSON object")},
        {"missing price", "{" + base + R"(,"volume":1})", "",
         invalidAck("Invalid price: must be a finite decimal number")},
        {"price NaN", "{" + base + R"(,"price":"NaN","volume":1})", "",
         invalidAck("Invalid price: must be a finite decimal number")},
        {"price true", "{" + base + R"(,"price":true,"volume":1})", "",
         invalidAck("Invalid price: must be a finite decimal number")},
        {"price and volume both bad: the price wins", "{" + base + R"(,"price":"x","volume":0})", "",
         invalidAck("Invalid price: must be a finite decimal number")},
        {"volume 5.0", "{" + base + R"(,"price":1,"volume":5.0})", "",
         invalidAck("Invalid volume: must be a positive integer")},
        {"volume 1e3", "{" + base + R"(,"price":1,"volume":"1e3"})", "",
         invalidAck("Invalid volume: must be a positive integer")},
        {"volume 0", "{" + base + R"(,"price":1,"volume":0})", "",
         invalidAck("Invalid volume: must be greater than zero")},
        {"volume 2147483648", "{" + base + R"(,"price":1,"volume":2147483648})", "",
         invalidAck("Invalid volume: exceeds maximum allowed value")},
        {"a schema error hides both", R"({"direction":"BUY","offset":"OPEN","price":"x"})", "",
         invalidAck("'instrument_id' is required")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        // Set for the invalid rows too: if validation let one through, the reply would be the
        // success text and the comparison would fail. The id also reaches the reply where the
        // request has none. In the "GFD forces ANY" row the record has an empty cid, and the reply
        // still says c-1, the id the order entry gave.
        h.outcome = accepted("c-1");
        EXPECT_EQ(h.orderNew(row.data), row.ack);
        if (row.record.empty()) {
            // The reply alone would not prove this, since an order could be sent and still be
            // answered with an error.
            EXPECT_FALSE(h.sent.has_value());
        } else {
            // An ASSERT, because dereferencing an empty optional is undefined. A failure here ends
            // the whole test, so the later rows are not run.
            ASSERT_TRUE(h.sent.has_value());
            EXPECT_EQ(describe(*h.sent), row.record);
        }
    }
}

// These refusals come from the order entry, after the request has passed validation. The eight
// members are those besides error, success and the optional client_order_id: accepted,
// activity_lifecycle, error_source, recovery_state, replayed, submission_persistence,
// submit_evidence and trading_day.
TEST(OrderNewRequest, RefusalsCarryTheGatewaysCodeTextAndTheEightMembers) {
    // Left without its closing brace so that a row can add a client_order_id; the brace is added
    // in the call to orderNew.
    const std::string data = "{" + std::string(kBase) + R"(,"price":1,"volume":1)";
    struct Row {
        const char* name;
        std::string clientId;  // sent in the request ("" none)
        Outcome outcome;
        std::string ack;
    };
    // errorText and result.error_message differ here, and the reply has to show the second: "out
    // text" in it would mean the wrong source won. No clientOrderId is set, so the client's c-7 is
    // the only id to report, and without it the member is left out.
    Outcome gate;
    gate.rc = -13;
    gate.errorText = "out text";
    gate.result.error_code = "BOOTSTRAP_IN_PROGRESS";
    gate.result.error_message = "会话初始化中，请稍后重试";
    // The result has no code and no message, so the reply falls back on SEND_ORDER_FAILED and on
    // errorText. It does have an id, and gen-1 is reported even though the request sent c-7.
    Outcome bare;
    bare.rc = -3;
    bare.errorText = "下单失败";
    bare.clientOrderId = "gen-1";
    // The return code stays 0 and only accepted is cleared. With the code and both texts empty,
    // the reply has SEND_ORDER_FAILED and an empty message, yet it keeps SUBMITTING, VOLATILE and
    // the trading day of the result.
    Outcome zeroNotAccepted = accepted("c-9");
    zeroNotAccepted.result.accepted = false;
    const Row rows[] = {
        {"gate refusal keeps the client's id", "c-7", gate,
         R"({"data":{"accepted":false,"activity_lifecycle":"","client_order_id":"c-7",)"
         R"("error":{"code":"BOOTSTRAP_IN_PROGRESS","message":"会话初始化中，请稍后重试"},)"
         R"("error_source":"gateway","recovery_state":"","replayed":false,)"
         R"("submission_persistence":"UNKNOWN","submit_evidence":"NOT_ATTEMPTED",)"
         R"("success":false,"trading_day":""},"req_id":"r1","type":"order.new.ack"})"},
        {"no id anywhere: none in the reply", "", gate,
         R"({"data":{"accepted":false,"activity_lifecycle":"",)"
         R"("error":{"code":"BOOTSTRAP_IN_PROGRESS","message":"会话初始化中，请稍后重试"},)"
         R"("error_source":"gateway","recovery_state":"","replayed":false,)"
         R"("submission_persistence":"UNKNOWN","submit_evidence":"NOT_ATTEMPTED",)"
         R"("success":false,"trading_day":""},"req_id":"r1","type":"order.new.ack"})"},
        {"empty code and text fall back", "c-7", bare,
         R"({"data":{"accepted":false,"activity_lifecycle":"","client_order_id":"gen-1",)"
         R"("error":{"code":"SEND_ORDER_FAILED","message":"下单失败"},)"
         R"("error_source":"gateway","recovery_state":"","replayed":false,)"
         R"("submission_persistence":"UNKNOWN","submit_evidence":"NOT_ATTEMPTED",)"
         R"("success":false,"trading_day":""},"req_id":"r1","type":"order.new.ack"})"},
        {"0 without accepted is a failure", "", zeroNotAccepted,
         R"({"data":{"accepted":false,"activity_lifecycle":"SUBMITTING","client_order_id":"c-9",)"
         R"("error":{"code":"SEND_ORDER_FAILED","message":""},)"
         R"("error_source":"gateway","recovery_state":"","replayed":false,)"
         R"("submission_persistence":"VOLATILE","submit_evidence":"RETURNED_ACCEPTED",)"
         R"("success":false,"trading_day":"20260105"},"req_id":"r1","type":"order.new.ack"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        h.outcome = row.outcome;
        // With no id the member is left out altogether, not sent as an empty string.
        const std::string withId =
            row.clientId.empty() ? data : data + R"(,"client_order_id":")" + row.clientId + "\"";
        // The expected messages are raw UTF-8 and not escape sequences, so the string literals
        // here have to be compiled as UTF-8.
        EXPECT_EQ(h.orderNew(withId + "}"), row.ack);
        EXPECT_TRUE(h.sent.has_value());
    }
}

// The route of a reference: integers (or their texts) of the signed 32-bit range; anything else
// is left out and never refuses the cancel.
TEST(OrderCancelRequest, TheRouteNumbersAreReadOrLeftOut) {
    struct Row {
        // JSON members to place after order_ref, or empty for a cancel without a route.
        const char* route;
        int front;
        int session;
    };
    // An unreadable number ends as 0, just as a missing one does: 1.5, null, "x" and 2147483648,
    // one above the 32-bit maximum. The minimum, -2147483648, is accepted. It is written as
    // -2147483647 - 1 because C++ reads -2147483648 as a minus applied to a literal too large for
    // int.
    const Row rows[] = {
        {R"("front_id":1,"session_id":-5)", 1, -5},
        {R"("front_id":"2","session_id":"661818")", 2, 661818},
        {R"("front_id":1.5,"session_id":null)", 0, 0},
        {R"("front_id":"x","session_id":2147483648)", 0, 0},
        {R"("session_id":-2147483648)", 0, -2147483647 - 1},
        {"", 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.route);
        Harness h;
        h.outcome.rc = 0;
        // The comma is added only together with a route, since a trailing comma would make the
        // parse throw.
        const std::string route = *row.route ? std::string(",") + row.route : std::string();
        const auto request = nlohmann::json::parse(
            std::string(R"({"type":"order.cancel","req_id":"r1","data":{"order_ref":"101")") +
            route + "}}");
        // The reply is the same for every row. It has no client_order_id because the request names
        // none.
        EXPECT_EQ(h.requests.handleOrderCancel(request, "r1"),
                  R"({"data":{"error":null,"error_source":"gateway","success":true},"req_id":"r1","type":"order.cancel.ack"})");
        ASSERT_TRUE(h.cancelled.has_value());
        EXPECT_EQ(h.cancelled->front_id, row.front);
        EXPECT_EQ(h.cancelled->session_id, row.session);
    }
}

TEST(OrderCancelRequest, FieldsAreCopiedAndFailuresAnsweredWithTheGatewaysText) {
    Harness h;
    h.outcome.rc = 0;
    const auto request = nlohmann::json::parse(
        R"({"type":"order.cancel","req_id":"r2","data":{"client_order_id":"c-1",)"
        R"("instrument_id":"rb2610","order_sys_id":"  812","exchange_id":"SHFE",)"
        R"("order_ref":"101","front_id":3,"session_id":9}})");
    // Here the request has a client_order_id, so the reply repeats it.
    EXPECT_EQ(h.requests.handleOrderCancel(request, "r2"),
              R"({"data":{"client_order_id":"c-1","error":null,"error_source":"gateway",)"
              R"("success":true},"req_id":"r2","type":"order.cancel.ack"})");
    ASSERT_TRUE(h.cancelled.has_value());
    EXPECT_EQ(h.cancelled->client_order_id, "c-1");
    EXPECT_EQ(h.cancelled->instrument_id, "rb2610");
    // The leading blanks have to survive. The value is handed on as it was sent; blanks are set
    // aside only when its length is checked.
    EXPECT_EQ(h.cancelled->order_sys_id, "  812");
    EXPECT_EQ(h.cancelled->exchange_id, "SHFE");
    EXPECT_EQ(h.cancelled->order_ref, "101");
    EXPECT_EQ(h.cancelled->front_id, 3);
    EXPECT_EQ(h.cancelled->session_id, 9);

    // A data member that is not an object stops an order.new but not a cancel: the gateway is
    // still called, with empty fields, and its own text comes back under CANCEL_ORDER_FAILED.
    Harness refused;
    refused.outcome.rc = -1;
    refused.outcome.errorText = "撤单失败，请检查委托状态后重试";
    const auto notObject = nlohmann::json::parse(R"({"type":"order.cancel","req_id":"r3","data":7})");
    EXPECT_EQ(refused.requests.handleOrderCancel(notObject, "r3"),
              R"({"data":{"error":{"code":"CANCEL_ORDER_FAILED",)"
              R"("message":"撤单失败，请检查委托状态后重试"},"error_source":"gateway",)"
              R"("success":false},"req_id":"r3","type":"order.cancel.ack"})");
    ASSERT_TRUE(refused.cancelled.has_value());
    EXPECT_EQ(refused.cancelled->client_order_id, "");
    EXPECT_EQ(refused.cancelled->order_ref, "");
}

// Each id a cancel names keeps to its form before the gateway sees the cancel: a client id,
// or the order reference the gateway reported as one; the broker's ids within their fields,
// blanks around them aside. A refusal sends nothing and does not echo the id.
TEST(OrderCancelRequest, EachIdKeepsToItsFormOrNothingIsSent) {
    // One character over the limit of 64.
    const std::string longId(65, 'a');
    const std::string huge(200000, '9');
    struct Row {
        std::string data;
        std::string message;  // "" when the cancel goes to the gateway
    };
    // The limits are shown from both sides: an order_sys_id of 20 characters passes and 21 are
    // refused, an order_ref of 12 passes and 13 are refused. A client_order_id may take either
    // form. "  10 1 " is no client id because of its blanks but passes as a reference, being 4
    // characters within the outer blanks. Three blanks and 13 digits fit neither, and the refusal
    // names the client id's form. A null counts as absent, while numbers, objects, arrays and true
    // are refused and not converted.
    const std::vector<Row> rows = {
        {R"({"client_order_id":"0b9f4d2c-4444-4a5e-8c3d-5e6f7a8b9c04"})", ""},
        {R"({"client_order_id":"101"})", ""},
        {R"({"client_order_id":"       101"})", ""},
        {R"({"client_order_id":null,"order_sys_id":"           2","exchange_id":"SHFE"})", ""},
        {R"({"order_sys_id":"12345678901234567890","exchange_id":" SHFE   "})", ""},
        {R"({"order_ref":"123456789012","front_id":1,"session_id":2})", ""},
        {R"({"client_order_id":12345678})", "'client_order_id' must be a string"},
        {R"({"client_order_id":{"id":"x"}})", "'client_order_id' must be a string"},
        {R"({"client_order_id":["x"]})", "'client_order_id' must be a string"},
        {R"({"client_order_id":true})", "'client_order_id' must be a string"},
        {R"({"order_sys_id":2,"exchange_id":"SHFE"})", "'order_sys_id' must be a string"},
        {R"({"order_ref":101})", "'order_ref' must be a string"},
        {R"({"client_order_id":")" + longId + R"("})",
         "'client_order_id' must use 1-64 chars of [A-Za-z0-9_.:-]"},
        {R"({"client_order_id":")" + huge + R"("})",
         "'client_order_id' must use 1-64 chars of [A-Za-z0-9_.:-]"},
        {R"({"client_order_id":"  10 1 "})", ""},
        {R"({"client_order_id":"   1234567890123"})",
         "'client_order_id' must use 1-64 chars of [A-Za-z0-9_.:-]"},
        {R"({"order_sys_id":"123456789012345678901","exchange_id":"SHFE"})",
         "'order_sys_id' must be at most 20 characters besides blanks around it"},
        {R"({"order_ref":"1234567890123"})",
         "'order_ref' must be at most 12 characters besides blanks around it"},
        {R"({"order_sys_id":"1","exchange_id":"SHFE12345"})",
         "'exchange_id' must be at most 8 characters besides blanks around it"},
        {R"({"order_sys_id":"1","instrument_id":")" + std::string(80, 'x') + R"("})",
         "'instrument_id' must be at most 79 characters besides blanks around it"},
    };
    for (const auto& row : rows) {
        // Cut short, or the row with 200000 digits would flood the output of a failure.
        SCOPED_TRACE(row.data.substr(0, 120));
        Harness h;
        // The gateway would accept, so a refusal can only come from the check of the ids.
        h.outcome.rc = 0;
        const std::string reply = h.requests.handleOrderCancel(
            nlohmann::json::parse(R"({"type":"order.cancel","req_id":"r1","data":)" + row.data +
                                  "}"),
            "r1");
        if (row.message.empty()) {
            // The reply is not compared for these rows, only printed when the cancel did not get
            // through.
            EXPECT_TRUE(h.cancelled.has_value()) << reply;
            continue;
        }
        EXPECT_FALSE(h.cancelled.has_value());
        // A malformed id gets CANCEL_ORDER_FAILED, the same code as a refusal by the gateway,
        // whereas order.new answers bad fields with INVALID_PARAMS.
        EXPECT_EQ(reply, R"({"data":{"error":{"code":"CANCEL_ORDER_FAILED","message":")" +
                             row.message +
                             R"("},"error_source":"gateway","success":false},"req_id":"r1",)"
                             R"("type":"order.cancel.ack"})");
    }
}

}  // namespace
