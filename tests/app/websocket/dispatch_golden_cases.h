/*
 * Pairs raw request texts with the complete reply each must get, so a test can compare whole
 * strings. Expected replies are put together by hand from string pieces instead of through a JSON
 * library, so a change in key order, spacing or wording shows up as a mismatch. The table is built
 * anew on each call and shares no state, and its rows hold only for a connection on which nobody
 * has logged in.
 */
#pragma once

// Request text -> exact reply text for the envelope checks and the login gate, before any
// login. Shared by the in-process dispatcher test and the end-to-end test of the binary.

#include <string>
#include <vector>

namespace dispatch_golden {

// Rows fill the three members by position and all three are strings, so swapping two of them would
// still compile. The request is raw text and need not be JSON at all.
struct Case {
    std::string name;
    std::string request;
    std::string reply;
};

// The parts are pasted in without escaping, so a double quote or backslash in one would break the
// expected JSON; no row passes one. Keys stand in alphabetical order at each level: data, req_id,
// type.
inline std::string err(const std::string& reqId, const std::string& code,
                       const std::string& message) {
    return "{\"data\":{\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message +
           "\"},\"success\":false},\"req_id\":\"" + reqId + "\",\"type\":\"error\"}";
}

inline std::vector<Case> envelopeCases() {
    // These two sit on either side of the length limit: 64 characters are accepted and echoed
    // back, 65 are refused with an empty req_id.
    const std::string id64(64, 'a');
    const std::string id65(65, 'a');
    const std::string badId = "req_id invalid: use 1-64 chars of [A-Za-z0-9_.:-]";
    // The rows also pin the order of the checks. A wrongly typed 'type' wins over a bad req_id
    // (object_type has both) and is answered without the id, even a good one. A missing 'type' is
    // reported only after the req_id was accepted, so "r1" is echoed. The login gate comes last
    // but before the type is looked up: "nope" gets NOT_LOGGED_IN, not an unknown-type error.
    return {
        {"not_json", "hello", err("", "INVALID_JSON", "Malformed JSON")},
        {"empty_payload", "", err("", "INVALID_JSON", "Malformed JSON")},
        {"two_objects", R"({"type":"site.list"}{"type":"site.list"})",
         err("", "INVALID_JSON", "Malformed JSON")},
        {"trailing_comment", R"({"type":"site.list"} // hi)",
         err("", "INVALID_JSON", "Malformed JSON")},
        {"truncated", R"({"type":"site.list",)", err("", "INVALID_JSON", "Malformed JSON")},
        // Numbers beyond the double range are as unreadable as broken JSON, wherever they stand.
        {"number_above_double_range", R"({"type":"site.list","req_id":"r1","data":{"x":1e400}})",
         err("", "INVALID_JSON", "Malformed JSON")},
        {"negative_number_above_range", R"({"type":"site.list","req_id":"r1","n":-1e400})",
         err("", "INVALID_JSON", "Malformed JSON")},
        {"exponent_above_range", R"({"type":"site.list","req_id":"r1","n":[1E+99999]})",
         err("", "INVALID_JSON", "Malformed JSON")},
        {"integer_of_400_digits", R"({"type":"site.list","req_id":"r1","n":)" +
                                      std::string(400, '9') + "}",
         err("", "INVALID_JSON", "Malformed JSON")},
        // One byte-order mark before the request is skipped; any other is broken JSON.
        {"byte_order_mark", "\xEF\xBB\xBF" R"({"type":"query.orders","req_id":"b1"})",
         err("b1", "NOT_LOGGED_IN", "Please login first")},
        {"two_byte_order_marks",
         "\xEF\xBB\xBF\xEF\xBB\xBF" R"({"type":"query.orders","req_id":"b2"})",
         err("", "INVALID_JSON", "Malformed JSON")},
        {"byte_order_mark_after_space", " \xEF\xBB\xBF" R"({"type":"query.orders","req_id":"b3"})",
         err("", "INVALID_JSON", "Malformed JSON")},
        {"array", R"([{"type":"site.list"}])",
         err("", "INVALID_JSON", "Request must be a JSON object")},
        {"bare_number", "42", err("", "INVALID_JSON", "Request must be a JSON object")},
        {"numeric_type", R"({"type":5,"req_id":"r1"})",
         err("", "INVALID_REQUEST", "'type' must be a string")},
        {"object_type", R"({"type":{},"req_id":7})",
         err("", "INVALID_REQUEST", "'type' must be a string")},
        {"numeric_req_id", R"({"type":"site.list","req_id":7})",
         err("", "INVALID_REQUEST", "'req_id' must be a string")},
        {"req_id_65", R"({"type":"site.list","req_id":")" + id65 + "\"}",
         err("", "INVALID_REQUEST", badId)},
        {"req_id_space", R"({"type":"site.list","req_id":"a b"})",
         err("", "INVALID_REQUEST", badId)},
        {"req_id_slash", R"({"type":"site.list","req_id":"a/b"})",
         err("", "INVALID_REQUEST", badId)},
        {"null_type", R"({"type":null,"req_id":"r1"})",
         err("r1", "INVALID_REQUEST", "Missing 'type' field")},
        {"empty_type", R"({"type":"","req_id":"r1"})",
         err("r1", "INVALID_REQUEST", "Missing 'type' field")},
        {"no_type", R"({"req_id":"r-2"})", err("r-2", "INVALID_REQUEST", "Missing 'type' field")},
        {"order_before_login", R"({"type":"order.new","req_id":"o1","data":{}})",
         err("o1", "NOT_LOGGED_IN", "Please login first")},
        {"query_before_login", R"({"type":"query.orders","req_id":"q1"})",
         err("q1", "NOT_LOGGED_IN", "Please login first")},
        {"other_site_type_before_login", R"({"type":"site.remove","req_id":"s9"})",
         err("s9", "NOT_LOGGED_IN", "Please login first")},
        {"unknown_before_login", R"({"type":"nope","req_id":"n1"})",
         err("n1", "NOT_LOGGED_IN", "Please login first")},
        {"req_id_64_passes_envelope", R"({"type":"x.y","req_id":")" + id64 + "\"}",
         err(id64, "NOT_LOGGED_IN", "Please login first")},
        {"null_req_id_is_empty", R"({"type":"x.y","req_id":null,"extra":[1]})",
         err("", "NOT_LOGGED_IN", "Please login first")},
    };
}

}  // namespace dispatch_golden
