// The "order.new" acknowledgement is written from members already in JSON text, without a JSON
// object. Its bytes must be those the JSON library writes for the same members: each case is
// written both ways and compared, escapes and failure forms included.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "requests/order_requests.h"
#include "websocket/order_ack_protocol.h"

namespace {

namespace gt = gateway::types;
using nlohmann::json;

// Indent -1 gives compact one-line text and the false flag leaves non-ASCII characters as raw
// UTF-8. The replace handler writes U+FFFD for bytes that are not UTF-8, where the library's
// default strict handler would throw.
std::string libraryText(const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Texts that need every kind of escape, and bytes that are not UTF-8.
const std::vector<std::string> kAwkwardTexts = {
    "",
    "plain",
    "quote\" and back\\slash / slash",
    std::string("nul\0inside", 10),
    "\x01\x08\t\n\x0c\r\x1f controls",
    "del \x7f",
    "中文 text",
    "bad \xff\xfe bytes",
    "cut \xe4\xb8",
    "\xc3",
};

TEST(OrderAckMembers, StringValuesAreWrittenAsTheLibraryWritesThem) {
    // The nul case is built with length 10 (3 + 1 + 6), because a plain literal would end at the
    // nul byte and leave "inside" untested.
    for (const std::string& text : kAwkwardTexts) {
        EXPECT_EQ(order_ack_protocol::jsonString(text), libraryText(text)) << text;
    }
    EXPECT_EQ(order_ack_protocol::jsonBool(true), json(true).dump());
    EXPECT_EQ(order_ack_protocol::jsonBool(false), json(false).dump());
}

// Holds the arguments given to both writers. There is no expected text, since the answer of
// createResponse serves as the reference.
struct MembersCase {
    const char* name;
    bool success;
    std::string code;
    std::string message;
    std::string clientOrderId;
    json members;  // an object
};

// Members of the object in key order, as the writer takes them.
std::vector<order_ack_protocol::Member> membersOf(const json& object) {
    // The key goes out raw and the value as finished JSON text, so escaping a key such as k"ey is
    // left to the writer. The library's default object is a sorted map, so iteration gives
    // ascending key order whatever the order in the initializer. An empty object gives an empty
    // list.
    std::vector<order_ack_protocol::Member> out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        // These are the dump settings of libraryText. A strict dump would throw on a value that is
        // not UTF-8.
        out.push_back({it.key(), it.value().dump(-1, ' ', false, json::error_handler_t::replace)});
    }
    return out;
}

TEST(OrderAckMembers, WrittenMembersGiveTheBytesOfTheJsonObject) {
    // The cases aim at merging sorted members with the fixed keys. In the keys case "A" sorts
    // before client_order_id, "client_order_idz" just after it, "errors" after error, "successful"
    // after success, and "zz" last. Other cases let a member share its name with a fixed key,
    // where one of the two has to win.
    const MembersCase cases[] = {
        {"accepted", true, "", "", "c-1",
         json{{"accepted", true}, {"error_source", "gateway"}, {"trading_day", "20260105"}}},
        {"refused_with_code", false, "SEND_ORDER_FAILED", "refused \"now\"", "c-2",
         json{{"accepted", false}, {"recovery_state", "a\\b"}}},
        {"refused_without_code_has_null_error", false, "", "ignored", "c-3",
         json{{"accepted", false}}},
        {"no_client_order_id", false, "X", "", "", json{{"replayed", true}}},
        {"member_replaces_flag_and_id", true, "", "", "c-4",
         json{{"success", false}, {"client_order_id", "other"}}},
        {"built_error_wins_over_member", false, "BAD", "m", "c-5",
         json{{"error", "mine"}, {"z", 1}}},
        {"member_error_kept_on_success", true, "", "", "", json{{"error", "mine"}}},
        {"keys_before_and_after_the_fixed_ones", true, "", "", "c-6",
         json{{"A", 1}, {"client_order_idz", 2}, {"errors", 3}, {"successful", 4}, {"zz", 5}}},
        {"no_members", false, "C", "", "c-7", json::object()},
        {"awkward_texts", false, "C\x01", "msg \xff\n", "id\"",
         json{{"k\"ey", "v\x1f"}, {"t", "中文"}}},
    };
    for (const MembersCase& c : cases) {
        // The request id r"1 contains a quote, so escaping of the id is compared in every case as
        // well.
        EXPECT_EQ(order_ack_protocol::createResponseWithMembers("order.new.ack", "r\"1", c.success,
                                                                c.code, c.message, c.clientOrderId,
                                                                membersOf(c.members)),
                  order_ack_protocol::createResponse("order.new.ack", "r\"1", c.success, c.code,
                                                     c.message, c.clientOrderId, c.members))
            << c.name;
    }
}

// What the ack was written from before: the outcome as a JSON object.
json outcomeObject(const gt::OrderSubmissionResult& r) {
    // The order of these assignments does not affect the bytes, as the object sorts its keys. The
    // result's error_code and error_message are left out because the ack carries them through the
    // code and message arguments.
    json extra = json::object();
    extra["accepted"] = r.accepted;
    extra["trading_day"] = r.trading_day;
    extra["replayed"] = r.replayed;
    extra["recovery_state"] = r.recovery_state;
    extra["submit_evidence"] = r.submit_evidence;
    extra["submission_persistence"] = r.submission_persistence;
    extra["activity_lifecycle"] = r.activity_lifecycle;
    extra["error_source"] = "gateway";
    return extra;
}

// The first fields are what the fake submit hook returns or writes through its pointers; the later
// ones are what the ack must then contain.
struct OutcomeCase {
    const char* name;
    int rc;
    std::string errorText;
    std::string clientOrderId;
    gt::OrderSubmissionResult result;
    // What the ack must say.
    bool success;
    std::string code;
    std::string message;
    // The id from the hook when it gave one, otherwise the request's own "c-1".
    std::string ackedId;
};

// The text goes into two members, so one awkward string tests escaping in both. The error fields
// keep their defaults, which lets a caller set a code, a message, both or neither.
gt::OrderSubmissionResult outcome(bool accepted, const std::string& text) {
    gt::OrderSubmissionResult r;
    r.accepted = accepted;
    r.replayed = !accepted;
    r.trading_day = "20260105";
    r.recovery_state = text;
    r.submit_evidence = "RETURNED_ACCEPTED";
    r.submission_persistence = text;
    r.activity_lifecycle = "SUBMITTING";
    return r;
}

TEST(OrderAckMembers, OrderNewAckHasTheBytesOfTheOutcomeObject) {
    gt::OrderSubmissionResult refused = outcome(false, "");
    refused.error_code = "RISK_REJECTED";
    refused.error_message = "拒绝 \"limit\"\n";
    // With a code but no message, the ack must fall back to the hook's error text.
    gt::OrderSubmissionResult codeOnly = outcome(false, "x");
    codeOnly.error_code = "C";
    // Success needs more than a zero return: rc 0 with accepted false must still be acked as a
    // refusal. A refusal without a code gets SEND_ORDER_FAILED.
    const OutcomeCase cases[] = {
        {"accepted", 0, "", "gen-1", outcome(true, ""), true, "", "", "gen-1"},
        {"accepted_awkward_texts", 0, "", "gen-\"2", outcome(true, "a\\b\x01\xff"), true, "", "",
         "gen-\"2"},
        {"zero_without_accepted", 0, "text", "gen-3", outcome(false, ""), false,
         "SEND_ORDER_FAILED", "text", "gen-3"},
        {"refused_with_code_and_text", -3, "ignored", "", refused, false, "RISK_REJECTED",
         "拒绝 \"limit\"\n", "c-1"},
        {"refused_with_code_only_uses_error_text", -3, "gateway text \x7f", "", codeOnly, false,
         "C", "gateway text \x7f", "c-1"},
        {"refused_without_code", -1, "", "", outcome(false, ""), false, "SEND_ORDER_FAILED", "",
         "c-1"},
    };
    for (const OutcomeCase& c : cases) {
        // The hook fills the three outputs before returning rc. It holds the case by reference,
        // which is fine because requests lives within one pass of the loop.
        OrderRequests requests(OrderRequests::Hooks{
            [&c](const gt::NewOrderRequest&, std::string* error, std::string* id,
                 gt::OrderSubmissionResult* result) {
                *error = c.errorText;
                *id = c.clientOrderId;
                *result = c.result;
                return c.rc;
            },
            nullptr});
        const json request = json::parse(
            R"({"type":"order.new","req_id":"r1","data":{"client_order_id":"c-1",)"
            R"("instrument_id":"rb2610","direction":"BUY","offset":"OPEN","price":1,"volume":1}})");
        const std::string expected =
            order_ack_protocol::createResponse("order.new.ack", "r1", c.success, c.code, c.message,
                                               c.ackedId, outcomeObject(c.result));
        EXPECT_EQ(requests.handleOrderNew(request, "r1"), expected) << c.name;
    }
}

}  // namespace
