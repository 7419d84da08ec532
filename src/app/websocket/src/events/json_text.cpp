#include "events/json_text.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace ws_events {

namespace {

// Printable ASCII other than the quote and the backslash goes out as it is in every form.
bool plainAscii(const std::string& value) {
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') return false;
    }
    return true;
}

template <typename T>
void appendInteger(std::string& out, T value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    out.append(digits, end);
}

}  // namespace

void JsonText::key(const char* name) {
    if (!first_) text_ += ',';
    first_ = false;
    text_ += '"';
    text_ += name;
    text_ += "\":";
}

void JsonText::string(const std::string& value) {
    if (plainAscii(value)) {
        text_ += '"';
        text_ += value;
        text_ += '"';
        return;
    }
    // Escapes, UTF-8 and its faults: the library's own writer, so the bytes stay its own.
    text_ += nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void JsonText::literal(const char* ascii) {
    text_ += '"';
    text_ += ascii;
    text_ += '"';
}

void JsonText::number(std::int64_t value) { appendInteger(text_, value); }

void JsonText::number(std::uint64_t value) { appendInteger(text_, value); }

void JsonText::number(double value) { text_ += nlohmann::json(value).dump(); }

}  // namespace ws_events
