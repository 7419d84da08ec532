// Acknowledgement text: exact bytes for the cases clients depend on.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "websocket/order_ack_protocol.h"

using nlohmann::json;

namespace {

// One row of the table: the arguments of createResponse in their order, then the whole text
// expected back. The rows are filled by position, so a new field must go into each of them at the
// same place.
struct AckCase {
    // Becomes part of the GoogleTest test name, so it must be unique and made of letters, digits
    // and underscores.
    const char* name;
    std::string type;
    std::string reqId;
    bool success;
    std::string code;
    std::string message;
    std::string clientOrderId;
    // A null value means no extra fields. The members of an object are added to "data"; an array
    // or a string is ignored.
    json extra;
    std::string expected;
};

class AckFormat : public ::testing::TestWithParam<AckCase> {};

// Compares text, not parsed JSON, so spacing and key order count too. The keys come out sorted at
// every level, hence "data", "req_id", "type".
TEST_P(AckFormat, WritesExactText) {
    const AckCase& c = GetParam();
    EXPECT_EQ(order_ack_protocol::createResponse(c.type, c.reqId, c.success, c.code, c.message,
                                                 c.clientOrderId, c.extra),
              c.expected);
}

// The rows pin which value wins. An error object appears only for a failure with a code; otherwise
// "error" is null. Extra fields replace "success" and "client_order_id", but not the error built
// from a code: with {"error":"mine","n":5} and code BAD, BAD stays and only n is added.
const AckCase kCases[] = {
    {"site_list_plain", "site.list.ack", "", true, "", "", "", nullptr,
     R"({"data":{"error":null,"success":true},"req_id":"","type":"site.list.ack"})"},
    {"success_ignores_code", "order.new.ack", "r1", true, "SOME_CODE", "ignored", "", nullptr,
     R"({"data":{"error":null,"success":true},"req_id":"r1","type":"order.new.ack"})"},
    {"failure_without_code_has_null_error", "x.ack", "r", false, "", "text", "", nullptr,
     R"({"data":{"error":null,"success":false},"req_id":"r","type":"x.ack"})"},
    {"failure_with_empty_message", "x.ack", "r", false, "BAD", "", "", nullptr,
     R"({"data":{"error":{"code":"BAD","message":""},"success":false},"req_id":"r","type":"x.ack"})"},
    {"code_wins_over_extra_error", "x.ack", "r", false, "BAD", "m", "",
     json{{"error", "mine"}, {"n", 5}},
     R"({"data":{"error":{"code":"BAD","message":"m"},"n":5,"success":false},"req_id":"r","type":"x.ack"})"},
    {"extra_success_replaces_flag", "x.ack", "r", true, "", "", "", json{{"success", false}},
     R"({"data":{"error":null,"success":false},"req_id":"r","type":"x.ack"})"},
    {"client_order_id_present", "order.new.ack", "r", true, "", "", "abc", nullptr,
     R"({"data":{"client_order_id":"abc","error":null,"success":true},"req_id":"r","type":"order.new.ack"})"},
    {"extra_replaces_client_order_id", "order.new.ack", "r", true, "", "", "abc",
     json{{"client_order_id", "xyz"}},
     R"({"data":{"client_order_id":"xyz","error":null,"success":true},"req_id":"r","type":"order.new.ack"})"},
    {"array_extra_ignored", "x.ack", "r", true, "", "", "", json::array({1, 2}),
     R"({"data":{"error":null,"success":true},"req_id":"r","type":"x.ack"})"},
    {"string_extra_ignored", "x.ack", "r", true, "", "", "", json("s"),
     R"({"data":{"error":null,"success":true},"req_id":"r","type":"x.ack"})"},
    {"nested_keys_sorted", "x.ack", "r", true, "", "", "",
     json{{"z", json{{"b", 1}, {"a", 2}}}, {"B", true}},
     R"({"data":{"B":true,"error":null,"success":true,"z":{"a":2,"b":1}},"req_id":"r","type":"x.ack"})"},
    {"chinese_text_is_utf8", "query.orders.ack", "q", false, "PROCESSING_ERROR",
     "查询失败，请稍后重试", "", nullptr,
     "{\"data\":{\"error\":{\"code\":\"PROCESSING_ERROR\",\"message\":\"查询失败，请稍后重试\"},"
     "\"success\":false},\"req_id\":\"q\",\"type\":\"query.orders.ack\"}"},
};

// Names the tests after the rows instead of numbering them, so a failure shows which case broke.
INSTANTIATE_TEST_SUITE_P(Cases, AckFormat, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A byte that is not UTF-8 (a broker id in a reply) is written as U+FFFD, the rest kept.
TEST(AckFormatErrors, BytesThatAreNotUtf8AreReplaced) {
    // Two bad bytes give two replacement characters, each written as the three bytes EF BF BD; the
    // "a" before them stays.
    EXPECT_EQ(order_ack_protocol::createResponse("x.ack", "r", false, "BAD", "a\xff\xfe", ""),
              "{\"data\":{\"error\":{\"code\":\"BAD\",\"message\":\"a\xef\xbf\xbd\xef\xbf\xbd\"},"
              "\"success\":false},\"req_id\":\"r\",\"type\":\"x.ack\"}");
    // The same holds for text inside the extra fields, here the first byte of a two-byte character
    // whose second byte is absent.
    EXPECT_EQ(
        order_ack_protocol::createResponse("x.ack", "r", true, "", "", "", json{{"k", "\xc3"}}),
        "{\"data\":{\"error\":null,\"k\":\"\xef\xbf\xbd\",\"success\":true},\"req_id\":\"r\","
        "\"type\":\"x.ack\"}");
}

// Uses a failure with a code and an order id, so both optional parts are in the texts compared.
TEST(AckFormatErrors, OverloadWithoutExtraMatchesNullExtra) {
    EXPECT_EQ(order_ack_protocol::createResponse("a.ack", "1", false, "C", "m", "id"),
              order_ack_protocol::createResponse("a.ack", "1", false, "C", "m", "id", nullptr));
}

}  // namespace
