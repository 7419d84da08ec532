/*
 * Builds the reply text {"data":{...},"req_id":...,"type":...} by appending to a string instead of
 * first building a JSON tree. The public functions that make a whole reply all end in write, which
 * merges the fixed data members with the caller's extra ones and sends text through appendString
 * for quoting. Extra members arrive as finished JSON text and are copied unchecked, so their
 * validity and order are up to whoever supplies them. Nothing is kept between calls.
 */
#include "websocket/order_ack_protocol.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

namespace order_ack_protocol {

namespace {

// Writes `text` as a JSON string exactly as the JSON library would (UTF-8 kept, a byte that is
// not UTF-8 as U+FFFD): the common plain-ASCII text directly, anything else through the library.
void appendString(std::string& out, std::string_view text) {
    bool plain = true;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // A quote, a backslash, a control character, DEL or a non-ASCII byte each sends the whole
        // text to the library: a"b comes out as "a\"b".
        if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out += '"';
        out.append(text);
        out += '"';
        return;
    }
    out += nlohmann::json(std::string(text))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The reply text, written directly: the fixed data members and the extra ones (sorted by
// key, unique) merged in ascending key order. An extra member replaces a fixed one of the
// same key, except the error built from a non-empty `code` on failure.
std::string write(const std::string& type, const std::string& reqId, bool success,
                  const std::string& code, const std::string& message,
                  const std::string& clientOrderId, const std::vector<Member>& extras) {
    // A failure without a code writes "error":null, unless an extra member brings its own error.
    const bool builtError = !success && !code.empty();
    std::string out;
    std::size_t size =
        96 + type.size() + reqId.size() + code.size() + message.size() + clientOrderId.size();
    // The 4 stands for two quotes, a colon and a comma. The total is only a guess to save
    // reallocations; escaped text may exceed it and the string then grows.
    for (const Member& m : extras) size += m.name.size() + m.valueJson.size() + 4;
    out.reserve(size);
    out += "{\"data\":{";
    bool first = true;
    auto key = [&](std::string_view name) {
        if (!first) out += ',';
        first = false;
        appendString(out, name);
        out += ':';
    };
    auto fixed = [&](std::string_view name) {
        key(name);
        if (name == "client_order_id") {
            appendString(out, clientOrderId);
        } else if (name == "error") {
            if (builtError) {
                out += "{\"code\":";
                appendString(out, code);
                out += ",\"message\":";
                appendString(out, message);
                out += '}';
            } else {
                out += "null";
            }
        } else {
            out += success ? "true" : "false";
        }
    };
    // Must be added in ascending order, since the merge compares only the front of each list. The
    // client order id is left out when empty.
    std::vector<std::string_view> fixedKeys;
    if (!clientOrderId.empty()) fixedKeys.push_back("client_order_id");
    fixedKeys.push_back("error");
    fixedKeys.push_back("success");

    std::size_t e = 0;
    std::size_t f = 0;
    // Takes the smaller front key each round. With extras "available" and "legs" the members come
    // out as available, error, legs, success.
    while (e < extras.size() || f < fixedKeys.size()) {
        if (f < fixedKeys.size() && (e >= extras.size() || fixedKeys[f] < extras[e].name)) {
            fixed(fixedKeys[f++]);
            continue;
        }
        const Member& m = extras[e++];
        // On equal keys both lists advance, so the key is written once.
        if (f < fixedKeys.size() && fixedKeys[f] == m.name) {
            ++f;
            if (m.name == "error" && builtError) {
                fixed("error");
                continue;
            }
        }
        key(m.name);
        out += m.valueJson;
    }
    out += "},\"req_id\":";
    appendString(out, reqId);
    out += ",\"type\":";
    appendString(out, type);
    out += '}';
    return out;
}

}  // namespace

// Only an object contributes members; null, an array or any other value leaves just the fixed
// ones.
std::string createResponse(const std::string& type, const std::string& reqId, bool success,
                           const std::string& code, const std::string& message,
                           const std::string& clientOrderId, const nlohmann::json& data) {
    std::vector<Member> extras;
    if (data.is_object()) {
        // Objects are ordered maps: members come in ascending key order.
        extras.reserve(data.size());
        for (auto it = data.begin(); it != data.end(); ++it) {
            extras.push_back(
                Member{it.key(),
                       it.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
        }
    }
    return write(type, reqId, success, code, message, clientOrderId, extras);
}

std::string createResponse(const std::string& type, const std::string& reqId, bool success,
                           const std::string& code, const std::string& message,
                           const std::string& clientOrderId) {
    return write(type, reqId, success, code, message, clientOrderId, {});
}

// The members are neither sorted nor checked here. Given "zeta" before "success", the merge would
// write the fixed success first and the extra one again after zeta.
std::string createResponseWithMembers(const std::string& type, const std::string& reqId,
                                      bool success, const std::string& code,
                                      const std::string& message, const std::string& clientOrderId,
                                      const std::vector<Member>& members) {
    return write(type, reqId, success, code, message, clientOrderId, members);
}

// Turns plain text into the quoted form that a Member's valueJson needs.
std::string jsonString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    appendString(out, text);
    return out;
}

// A single member is trivially sorted. As no code is passed, a failure reads "error":null unless
// the member itself is named "error".
std::string createResponseWithMember(const std::string& type, const std::string& reqId,
                                     bool success, const std::string& name,
                                     const std::string& valueJson) {
    return write(type, reqId, success, "", "", "", {Member{name, valueJson}});
}

// The reply's own type is "error"; the type that was not recognised appears only in the message.
std::string unknownTypeResponse(const std::string& type, const std::string& reqId) {
    return createResponse("error", reqId, false, "UNKNOWN_TYPE", "Unknown message type: " + type);
}

}  // namespace order_ack_protocol
