#pragma once

// Small helpers shared by the trader handler's source files.

#include <charconv>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>

#include "adapters/ctp/ctp_protocol_converter.h"
#include "adapters/ctp/ctp_trader_handler.h"
#include "ctp_vendor_fields.h"

namespace trader_handler_detail {

using ctp_fields::copyField;
using ctp_fields::fieldText;

// GBK broker text of a fixed field converted to UTF-8.
template <std::size_t N>
inline std::string fieldUtf8(const char (&field)[N]) {
    return adapters::ctp::CTPProtocolConverter::gbkToUtf8(field, N);
}

inline const char* boolText(bool value) { return value ? "true" : "false"; }
inline const char* lastText(bool value) { return value ? "1" : "0"; }

// Numbers in the stream's default format (floating point as "%g": six significant digits).
// Written without a stream: the order returns log several per report.
template <typename T>
inline std::string num(T value) {
    constexpr bool kInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                              !std::is_same_v<T, char> && !std::is_same_v<T, signed char> &&
                              !std::is_same_v<T, unsigned char>;
    constexpr bool kDouble = std::is_same_v<T, double> || std::is_same_v<T, float>;
    if constexpr (kInteger || kDouble) {
        char text[64];
        std::to_chars_result r;
        if constexpr (kInteger) {
            r = std::to_chars(text, text + sizeof(text), value);
        } else {
            r = std::to_chars(text, text + sizeof(text), static_cast<double>(value),
                              std::chars_format::general, 6);
        }
        return std::string(text, r.ptr);
    } else {
        std::ostringstream os;
        os << value;
        return os.str();
    }
}

// A character code as one character (an unset code prints nothing).
inline std::string ch(char c) { return c == '\0' ? std::string() : std::string(1, c); }

// What the shared response helpers of the handler's files (free functions) need of its
// private state.
struct HandlerAccess {
    static const std::string& logPrefix(const CTPTraderHandler& h) { return h.log_prefix; }
    static std::mutex& callbackMutex(CTPTraderHandler& h) { return h.callback_mutex; }
    static const CTPTraderHandler::ErrorCallback& errorCallback(const CTPTraderHandler& h) {
        return h.errorCallback;
    }
};

}  // namespace trader_handler_detail

// Broker id, investor id and user id of the session, each cut to its field.
template <typename Record>
void CTPTraderHandler::fillIdentity(Record* record) const {
    std::lock_guard<std::mutex> lock(state_mutex);
    trader_handler_detail::copyField(record->BrokerID, config.broker_id, 10);
    trader_handler_detail::copyField(record->InvestorID, config.investor_id, 12);
    trader_handler_detail::copyField(record->UserID, config.user_id, 15);
}

// Broker id and investor id of the session, each cut to its field.
template <typename Record>
void CTPTraderHandler::fillBrokerInvestor(Record* record) const {
    std::lock_guard<std::mutex> lock(state_mutex);
    trader_handler_detail::copyField(record->BrokerID, config.broker_id, 10);
    trader_handler_detail::copyField(record->InvestorID, config.investor_id, 12);
}

// Runs fn with the API object while Stop cannot release it; -1 when there is none.
template <typename Fn>
int CTPTraderHandler::callApi(Fn&& fn) {
    std::shared_lock<std::shared_mutex> lock(api_mutex);
    CThostFtdcTraderApi* api = trader_api.load();
    return api != nullptr ? fn(api) : -1;
}
