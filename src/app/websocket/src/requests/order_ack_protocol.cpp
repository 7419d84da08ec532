#include "websocket/order_ack_protocol.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

namespace order_ack_protocol {

namespace {

using Member = std::pair<std::string, std::string>;  // key, JSON text of the value

// Writes `text` as a JSON string exactly as the JSON library would (UTF-8 kept, a byte that is
// not UTF-8 as U+FFFD): the common plain-ASCII text directly, anything else through the library.
void appendString(std::string& out, std::string_view text) {
    bool plain = true;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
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
    const bool builtError = !success && !code.empty();
    std::string out;
    out.reserve(96 + type.size() + reqId.size() + code.size() + message.size());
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
    std::vector<std::string_view> fixedKeys;
    if (!clientOrderId.empty()) fixedKeys.push_back("client_order_id");
    fixedKeys.push_back("error");
    fixedKeys.push_back("success");

    std::size_t e = 0;
    std::size_t f = 0;
    while (e < extras.size() || f < fixedKeys.size()) {
        if (f < fixedKeys.size() &&
            (e >= extras.size() || fixedKeys[f] < std::string_view(extras[e].first))) {
            fixed(fixedKeys[f++]);
            continue;
        }
        const Member& m = extras[e++];
        if (f < fixedKeys.size() && fixedKeys[f] == m.first) {
            ++f;
            if (m.first == "error" && builtError) {
                fixed("error");
                continue;
            }
        }
        key(m.first);
        out += m.second;
    }
    out += "},\"req_id\":";
    appendString(out, reqId);
    out += ",\"type\":";
    appendString(out, type);
    out += '}';
    return out;
}

}  // namespace

std::string createResponse(const std::string& type, const std::string& reqId, bool success,
                           const std::string& code, const std::string& message,
                           const std::string& clientOrderId, const nlohmann::json& data) {
    std::vector<Member> extras;
    if (data.is_object()) {
        // Objects are ordered maps: members come in ascending key order.
        extras.reserve(data.size());
        for (auto it = data.begin(); it != data.end(); ++it) {
            extras.emplace_back(
                it.key(), it.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
    }
    return write(type, reqId, success, code, message, clientOrderId, extras);
}

std::string createResponse(const std::string& type, const std::string& reqId, bool success,
                           const std::string& code, const std::string& message,
                           const std::string& clientOrderId) {
    return write(type, reqId, success, code, message, clientOrderId, {});
}

std::string createResponseWithMember(const std::string& type, const std::string& reqId,
                                     bool success, const std::string& name,
                                     const std::string& valueJson) {
    return write(type, reqId, success, "", "", "", {Member{name, valueJson}});
}

std::string unknownTypeResponse(const std::string& type, const std::string& reqId) {
    return createResponse("error", reqId, false, "UNKNOWN_TYPE", "Unknown message type: " + type);
}

}  // namespace order_ack_protocol
