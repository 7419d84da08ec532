#pragma once

// The messages a real WebSocket client received, kept in order, for tests that wait for one
// message that may already have arrived behind another.

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ws_test_client.h"

namespace orvextest {

// Every message the client received, kept in order, so a test can wait for one that may
// already have arrived behind another.
class Transcript {
  public:
    explicit Transcript(testutil::WsTestClient& client) : client_(client) {}

    // The first message from `from` on that satisfies `pred`; reads more while none does.
    std::optional<nlohmann::json> find(
        const std::function<bool(const nlohmann::json&)>& pred, std::size_t from = 0,
        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (std::size_t i = from;; ++i) {
            while (i >= messages_.size()) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= deadline) return std::nullopt;
                const auto text = client_.receive(
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
                if (!text) return std::nullopt;
                texts_.push_back(*text);
                messages_.push_back(nlohmann::json::parse(*text));
            }
            if (pred(messages_[i])) {
                lastIndex_ = i;
                return messages_[i];
            }
        }
    }
    std::optional<nlohmann::json> ofType(const std::string& type, std::size_t from = 0) {
        return find([&](const nlohmann::json& m) { return m["type"] == type; }, from);
    }
    std::optional<nlohmann::json> reply(const std::string& reqId, std::size_t from = 0) {
        return find([&](const nlohmann::json& m) { return m["req_id"] == reqId; }, from);
    }
    std::size_t size() const { return messages_.size(); }
    std::size_t lastIndex() const { return lastIndex_; }
    const std::vector<std::string>& texts() const { return texts_; }

  private:
    testutil::WsTestClient& client_;
    std::vector<nlohmann::json> messages_;
    std::vector<std::string> texts_;
    std::size_t lastIndex_ = 0;
};

}  // namespace orvextest
