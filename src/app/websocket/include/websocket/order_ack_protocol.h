#pragma once

// The acknowledgement every client request is answered with:
//   {"data":{"error":null|{"code","message"},"success":bool[,"client_order_id"][,extras]},
//    "req_id":"...","type":"..."}
// written compactly, keys in ascending byte order, non-ASCII as UTF-8. The text is written
// directly, without building a JSON object first.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace order_ack_protocol {

// `data` members are merged into the data object (only when it is a JSON object) before the
// error is set, so they may replace "success" and "client_order_id" but never the error built
// from a non-empty `code` on failure. A byte of a text that is not UTF-8 (a broker id copied
// as it came) is written as U+FFFD, the rest of the text kept.
std::string createResponse(const std::string& type, const std::string& reqId, bool success,
                           const std::string& code, const std::string& message,
                           const std::string& clientOrderId, const nlohmann::json& data);

// The same without extra data.
std::string createResponse(const std::string& type, const std::string& reqId, bool success,
                           const std::string& code, const std::string& message,
                           const std::string& clientOrderId = std::string());

// A reply without error and with one extra data member whose value is JSON text already
// written (compact, keys sorted): a reply kept serialised is not parsed again.
std::string createResponseWithMember(const std::string& type, const std::string& reqId,
                                     bool success, const std::string& name,
                                     const std::string& valueJson);

// A data member whose value is JSON text already written (compact, keys sorted).
struct Member {
    std::string_view name;
    std::string valueJson;
};

// The same as createResponse with `data` an object of these members, written without building
// one: `members` sorted by name (byte order), names unique.
std::string createResponseWithMembers(const std::string& type, const std::string& reqId,
                                      bool success, const std::string& code,
                                      const std::string& message, const std::string& clientOrderId,
                                      const std::vector<Member>& members);

// Values as the JSON library writes them: a string (UTF-8 kept, a byte that is not UTF-8 as
// U+FFFD) and a boolean.
std::string jsonString(std::string_view text);
inline std::string jsonBool(bool value) { return value ? "true" : "false"; }

// The answer to a type that no handler serves: type "error", code "UNKNOWN_TYPE".
std::string unknownTypeResponse(const std::string& type, const std::string& reqId);

}  // namespace order_ack_protocol
