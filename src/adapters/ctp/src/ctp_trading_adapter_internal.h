#pragma once

// Small helpers shared by the trading adapter's source files.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "adapters/ctp/ctp_trader_handler.h"
#include "adapters/ctp/ctp_trading_api_adapter.h"
#include "ctp_trader_handler_internal.h"
#include "ports/trading/callbacks.h"

namespace trading_adapter_detail {

// The vendor field helpers of the trader handler.
using trader_handler_detail::copyField;
using trader_handler_detail::fieldText;

// Copies a callable under the mutex.
template <typename Callback>
Callback copyUnder(std::mutex& mutex, const Callback& member) {
    std::lock_guard<std::mutex> lock(mutex);
    return member;
}

inline std::uint64_t nonNegative(std::int32_t request_id) {
    return request_id < 0 ? 0u : static_cast<std::uint64_t>(request_id);
}

// Length of the longest prefix of GBK bytes that ends on a character boundary, walking
// byte pairs from the start: a byte 0x81..0xFE opens a two-byte character.
inline std::size_t completeGbkPrefix(const std::string& bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte >= 0x81 && byte <= 0xFE) {
            if (i + 1 >= n) break;
            i += 2;
        } else {
            i += 1;
        }
    }
    return i;
}

// Runs one handler request that draws a request id: `send` gets the handler's request-id
// callable, which keeps the id for the result and hands it to `on_id` before the send.
// Without a handler the request is the handler code -1.
template <typename Send, typename OnId>
ports::trading::RequestResult sendCounted(CTPTraderHandler* handler, Send send, OnId on_id) {
    std::int32_t request_id = 0;
    int code = -1;
    if (handler != nullptr) {
        code = send(*handler, CTPTraderHandler::RequestIdCallback([&](int id) {
            request_id = id;
            on_id(id);
        }));
    }
    return adapters::ctp::CTPTradingApiAdapter::resultFromReturnCode(code, request_id);
}

// Hands the handler's request id to the caller's request-id callback, skipped when empty.
inline auto forward(const ports::trading::RequestIdCallback& on_request_id) {
    return [&on_request_id](int id) {
        if (on_request_id) on_request_id(static_cast<std::uint64_t>(id));
    };
}

}  // namespace trading_adapter_detail
