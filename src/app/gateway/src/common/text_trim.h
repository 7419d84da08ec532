#pragma once

// The trimming rule of the ids the gateway keeps (subscribed instruments, order identities).

#include <string>

namespace gateway_detail {

// The text without leading and trailing space, tab, carriage return and line feed; no other
// character counts as blank (not vertical tab, form feed or non-ASCII spaces).
inline std::string trimString(const std::string& text) {
    const char* const blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace gateway_detail
