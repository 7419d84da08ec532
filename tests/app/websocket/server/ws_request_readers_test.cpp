// Request readers, id syntax and the strict number parsers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/gateway_config.h"
#include "websocket/ws_request.h"

using nlohmann::json;

namespace {

// Wraps the given text as the "data" member of a request. The text must be valid JSON, since parse
// throws otherwise.
json req(const char* data) { return json{{"type", "t"}, {"data", json::parse(data)}}; }

TEST(WsRequestReaders, TopLevelString) {
    const json r = json::parse(R"({"type":"site.list","req_id":7,"n":null})");
    EXPECT_EQ(ws_request::jsonGetStr(r, "type"), "site.list");
    EXPECT_EQ(ws_request::jsonGetStr(r, "req_id"), "");
    EXPECT_EQ(ws_request::jsonGetStr(r, "n"), "");
    EXPECT_EQ(ws_request::jsonGetStr(r, "absent"), "");
    // The root here is an array that holds "type" as a value, not as a key; the reader answers ""
    // instead of throwing.
    EXPECT_EQ(ws_request::jsonGetStr(json::array({"type"}), "type"), "");
}

TEST(WsRequestReaders, NestedString) {
    EXPECT_EQ(ws_request::jsonGetNestedStr(req(R"({"a":"x","b":1})"), "a"), "x");
    EXPECT_EQ(ws_request::jsonGetNestedStr(req(R"({"a":"x","b":1})"), "b"), "");
    EXPECT_EQ(ws_request::jsonGetNestedStr(req(R"([1])"), "a"), "");
    // The key sits at the top level and there is no "data", so the nested reader must not fall
    // back to the root.
    EXPECT_EQ(ws_request::jsonGetNestedStr(json::parse(R"({"a":"x"})"), "a"), "");
}

struct NumericCase {
    const char* data;
    std::string expected;
};

// Numbers come back as text so that nothing is lost: 18446744073709551615 is the largest unsigned
// 64-bit value and would not fit a signed one, and 3.0 keeps its ".0". Strings pass through
// unchecked and untrimmed, so a caller still has to parse the result.
TEST(WsRequestReaders, NestedNumericTexts) {
    const NumericCase cases[] = {
        {R"({"v":5})", "5"},
        {R"({"v":-5})", "-5"},
        {R"({"v":18446744073709551615})", "18446744073709551615"},
        {R"({"v":2.5})", "2.5"},
        {R"({"v":3.0})", "3.0"},
        {R"({"v":"12"})", "12"},
        {R"({"v":" x "})", " x "},
        {R"({"v":true})", ""},
        {R"({"v":null})", ""},
        {R"({"v":{}})", ""},
        {R"({"v":[1]})", ""},
        {R"({})", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ws_request::jsonGetNestedNumeric(req(c.data), "v"), c.expected) << c.data;
    }
}

TEST(WsRequestReaders, StringArrays) {
    // Starts as true so that the first call has to clear it; a reader that only ever set the flag
    // would fail here.
    bool bad = true;
    EXPECT_EQ(ws_request::jsonGetStrArray(req(R"({"ids":["a","b"]})"), "ids", &bad),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(bad);

    EXPECT_TRUE(ws_request::jsonGetStrArray(req(R"({"ids":null})"), "ids", &bad).empty());
    EXPECT_TRUE(bad);
    // One element of the wrong type rejects the whole array, and the valid "a" is dropped with it.
    EXPECT_TRUE(ws_request::jsonGetStrArray(req(R"({"ids":["a",1]})"), "ids", &bad).empty());
    EXPECT_TRUE(bad);
    EXPECT_TRUE(ws_request::jsonGetStrArray(req(R"({"ids":"a"})"), "ids", &bad).empty());
    EXPECT_TRUE(bad);

    // An absent key is not an error, unlike a null one above. Only the flag tells the two apart,
    // as both give an empty list.
    EXPECT_TRUE(ws_request::jsonGetStrArray(req(R"({})"), "ids", &bad).empty());
    EXPECT_FALSE(bad);
    bad = true;
    EXPECT_TRUE(ws_request::jsonGetStrArray(json::object(), "ids", &bad).empty());
    EXPECT_FALSE(bad);
    // Without the flag pointer it still answers.
    EXPECT_TRUE(ws_request::jsonGetStrArray(req(R"({"ids":5})"), "ids").empty());
}

// An empty id is allowed, and 64 characters is the longest. Besides ASCII letters and digits, the
// accepted example uses '_', '.', ':' and '-'.
TEST(WsRequestIds, ReqIdSyntax) {
    EXPECT_TRUE(ws_request::isValidReqId(""));
    EXPECT_TRUE(ws_request::isValidReqId(std::string(64, 'a')));
    EXPECT_FALSE(ws_request::isValidReqId(std::string(65, 'a')));
    EXPECT_TRUE(ws_request::isValidReqId("a_b.c:d-e9Z"));
    for (const char* bad : {"a b", "a/b", "a+b", "a\xc3\xa9", "\x7f", "a\"b"}) {
        EXPECT_FALSE(ws_request::isValidReqId(bad)) << bad;
    }
    // The explicit length keeps the NUL inside the string. Without it the text would end at "a",
    // which is a valid id.
    EXPECT_FALSE(ws_request::isValidReqId(std::string("a\0b", 3)));
}

struct DoubleCase {
    std::string text;
    bool ok;
    double value;
};

// Blanks around the number are accepted, but the rest must be consumed to the last byte, so "1 2"
// and a trailing NUL fail. Infinity, NaN and the overflowing 1e999 are refused too.
TEST(WsRequestNumbers, StrictDouble) {
    const DoubleCase cases[] = {
        {" 1.5 ", true, 1.5},
        {"-0", true, -0.0},
        {"1e3", true, 1000.0},
        {"+2", true, 2.0},
        {"1.5a", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"inf", false, 0},
        {"nan", false, 0},
        {"1e999", false, 0},
        {"1 2", false, 0},
        {"abc", false, 0},
        {std::string("1\0", 2), false, 0},
    };
    for (const auto& c : cases) {
        double out = 42.0;
        EXPECT_EQ(ws_request::parseStrictDouble(c.text, out), c.ok) << "[" << c.text << "]";
        // A failed parse must leave the output at its earlier 42. This comparison treats -0.0 and
        // 0.0 as equal, so the "-0" case does not prove the sign.
        EXPECT_DOUBLE_EQ(out, c.ok ? c.value : 42.0) << "[" << c.text << "]";
    }
}

struct IntCase {
    std::string text;
    bool ok;
    std::int64_t value;
};

// Both ends of the signed 64-bit range parse, and 12345678901234567890 lies beyond the upper one.
// "4.0" is refused although its value is whole.
TEST(WsRequestNumbers, StrictInt) {
    const IntCase cases[] = {
        {"42", true, 42},
        {"  -7 ", true, -7},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"4.0", false, 0},
        {"0x10", false, 0},
        {"12345678901234567890", false, 0},
        {"", false, 0},
        {" ", false, 0},
        {"7x", false, 0},
    };
    for (const auto& c : cases) {
        // A value that no case expects, so a write on failure would show.
        std::int64_t out = 99;
        EXPECT_EQ(ws_request::parseStrictInt(c.text, out), c.ok) << "[" << c.text << "]";
        EXPECT_EQ(out, c.ok ? c.value : 99) << "[" << c.text << "]";
    }
}

TEST(WsRequestFields, RequireDataAndStrings) {
    std::string err;
    EXPECT_FALSE(ws_request::requireDataObject(json::parse(R"({"data":[]})"), err));
    EXPECT_EQ(err, "'data' field must be a JSON object");
    // With no "data" at all, the field check reports the missing object rather than the missing
    // key.
    EXPECT_FALSE(ws_request::requireStrField(json::parse(R"({})"), "k", err));
    EXPECT_EQ(err, "'data' field must be a JSON object");

    const struct {
        const char* data;
        const char* message;
    } cases[] = {
        {R"({})", "'k' is required"},
        {R"({"k":null})", "'k' is required"},
        {R"({"k":1})", "'k' must be a string"},
        {R"({"k":""})", "'k' must not be empty"},
    };
    // Null counts as missing, while a wrong type and an empty string each have their own message.
    for (const auto& c : cases) {
        err.clear();
        EXPECT_FALSE(ws_request::requireStrField(req(c.data), "k", err)) << c.data;
        EXPECT_EQ(err, c.message) << c.data;
    }
    err.clear();
    EXPECT_TRUE(ws_request::requireStrField(req(R"({"k":"v"})"), "k", err));
    EXPECT_EQ(err, "");
}

TEST(WsRequestSiteList, GroupsAndSites) {
    GatewaySite group;
    group.site_id = "g1";
    group.site_name = "华东";
    group.node_type = "group";
    GatewaySite site;
    site.site_id = "s1";
    site.site_name = "Sim";
    site.broker_id = "9999";
    site.parent_id = "g1";
    site.website_url = "https://example.test";  // not written for a site
    // Copied after website_url was set, so both sites carry a URL that must not appear in the
    // output.
    GatewaySite typed = site;
    typed.site_id = "s2";
    typed.node_type = "site";
    typed.parent_id.clear();

    // The list stays flat and in input order, with the tree expressed through parent_id, where an
    // empty parent becomes null. Comparing the dumped text works because nlohmann::json sorts
    // object keys by default.
    const json list = ws_request::serializeSiteList({group, site, typed});
    EXPECT_EQ(list.dump(),
              "[{\"broker_id\":\"\",\"node_type\":\"group\",\"open_account_url\":\"\","
              "\"parent_id\":null,\"site_id\":\"g1\",\"site_name\":\"华东\",\"website_url\":\"\"},"
              "{\"broker_id\":\"9999\",\"node_type\":\"site\",\"parent_id\":\"g1\","
              "\"site_id\":\"s1\",\"site_name\":\"Sim\"},"
              "{\"broker_id\":\"9999\",\"node_type\":\"site\",\"parent_id\":null,"
              "\"site_id\":\"s2\",\"site_name\":\"Sim\"}]");
    // An empty list must still be an array, not null.
    EXPECT_EQ(ws_request::serializeSiteList({}).dump(), "[]");
}

}  // namespace
