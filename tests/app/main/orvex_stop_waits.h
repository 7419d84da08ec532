#pragma once

// Waits on what a stop shows, for the stop tests through the binary. The phase comes in the
// broker's status reports on the trader connection and the prices on the market-data
// connection, so a tick sent after a report may be judged before it, and a stop that waited
// for that report fires on the latest tick only while it is fresh: a test that needs the
// gateway to have a report waits for the stop to show it, not for a time. A fired stop's order
// may be refused or filled before its send returns, so the stop may never show TRIGGERED: its
// fire is the update that names the order it sends.

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ws_transcript.h"

namespace orvextest {

inline constexpr const char* kStopPlacedText = "条件单已预埋";
inline constexpr const char* kPhaseUnknownText = "等待交易阶段确认，暂不触发";

// A report of continuous trading reached the gateway: stop `id`, shut for the phase (by a tick,
// or by a refusal's hold), shows itself placed again from `from` on, or fired at once on the
// latest tick.
inline bool reopenedByTheReport(testutil::Transcript& log, const std::string& id, std::size_t from,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return log
        .find(
            [&](const nlohmann::json& m) {
                return m["type"] == "conditional_order.update" &&
                       m["data"]["conditional_order_id"] == id &&
                       (m["data"]["status_msg"] == kStopPlacedText ||
                        m["data"]["status"] != "WAITING");
            },
            from, timeout)
        .has_value();
}

// Stop `id` fired from `from` on: its update that names the real order it sends (status
// TRIGGERING, shown before the send, whatever answers the order gets).
inline std::optional<nlohmann::json> sentOrderOf(
    testutil::Transcript& log, const std::string& id, std::size_t from,
    std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return log.find(
        [&](const nlohmann::json& m) {
            return m["type"] == "conditional_order.update" &&
                   m["data"]["conditional_order_id"] == id &&
                   m["data"]["status"] == "TRIGGERING" &&
                   !m["data"].value("client_order_id", "").empty();
        },
        from, timeout);
}

// Whether a message in [from, to) is an update of stop `id` showing `text`.
inline bool shownBetween(const testutil::Transcript& log, const std::string& id,
                         const std::string& text, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < log.texts().size(); ++i) {
        const auto m = nlohmann::json::parse(log.texts()[i]);
        if (m["type"] == "conditional_order.update" && m["data"]["conditional_order_id"] == id &&
            m["data"]["status_msg"] == text) {
            return true;
        }
    }
    return false;
}

}  // namespace orvextest
