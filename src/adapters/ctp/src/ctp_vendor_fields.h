#pragma once

// Helpers for the vendor's fixed-size records, shared by the handlers, adapters and converters.

#include <openssl/crypto.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>

#include "ctp_user_api_struct.h"

namespace ctp_fields {

// Copies at most max_chars bytes of text (and never more than the field holds) and closes the
// field with a zero byte.
template <std::size_t N>
inline void copyField(char (&field)[N], const std::string& text, std::size_t max_chars = N - 1) {
    std::size_t n = text.size();
    if (n > max_chars) n = max_chars;
    if (n > N - 1) n = N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// Clears a field that held a secret. Unlike memset, OPENSSL_cleanse is not dropped by the
// compiler when the record is not read again.
template <std::size_t N>
inline void wipeField(char (&field)[N]) {
    OPENSSL_cleanse(field, N);
}

// A vendor text field as a string, never reading past the field.
template <std::size_t N>
inline std::string fieldText(const char (&field)[N]) {
    return std::string(field, ::strnlen(field, N));
}

// Texts of the front-disconnect reason codes.
inline const char* disconnectReasonText(int reason) {
    switch (reason) {
        case 0x1001:
            return "Network read failed";
        case 0x1002:
            return "Network write failed";
        case 0x2001:
            return "Heartbeat timeout";
        case 0x2002:
            return "Send heartbeat failed";
        case 0x2003:
            return "Received error message";
        default:
            return "Unknown";
    }
}

// The user id names a production flow folder; only a plain, non-empty name within the login
// field's capacity may become a path.
inline bool isSafeFlowUserId(const std::string& user_id) {
    constexpr std::size_t capacity = sizeof(CThostFtdcReqUserLoginField{}.UserID) - 1;
    if (user_id.empty() || user_id.size() > capacity) return false;
    for (unsigned char c : user_id) {
        if (!(std::isalnum(c) != 0 && c < 0x80) && c != '_' && c != '-') return false;
    }
    return true;
}

}  // namespace ctp_fields
