#pragma once

// The order-replace tracker over a scripted gateway: every cancel, send and gate question is
// recorded and answered as the test says, every broadcast kept in order. Order reports are
// built as the gateway's order returns build them.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "jobs/order_replace_tracker.h"

namespace replacetest {

namespace gt = gateway::types;
namespace pt = ports::trading;
using json = nlohmann::json;

// A working SELL CLOSE of rb2605 on SHFE from front 1, session 7; no broker id when sysId is "".
inline gt::OrderUpdateEvent workingClose(const std::string& clientOrderId, const std::string& ref,
                                         const std::string& sysId, int remaining = 3) {
    gt::OrderUpdateEvent e;
    e.client_order_id = clientOrderId;
    e.instrument_id = "rb2605";
    e.exchange_id = "SHFE";
    e.direction = pt::Direction::SELL;
    e.offset = pt::Offset::CLOSE;
    e.hedge_flag = pt::HedgeFlag::SPECULATION;
    e.volume_total_original = remaining;
    e.volume_remaining = remaining;
    e.order_status = pt::OrderStatus::SUBMITTED;
    e.order_submit_status = pt::OrderSubmitStatus::ACCEPTED;
    e.order_ref = ref;
    e.order_sys_id = sysId;
    e.front_id = 1;
    e.session_id = 7;
    return e;
}

// The same order ended (cancelled) with that much left, carrying a refresh revision.
inline gt::OrderUpdateEvent ended(gt::OrderUpdateEvent e, int remaining,
                                  std::uint64_t revision) {
    e.order_terminal = true;
    e.order_status = pt::OrderStatus::CANCELED;
    e.volume_remaining = remaining;
    e.close_order_refresh_revision = revision;
    return e;
}

// An order-action error about an order known by its broker id.
inline gt::ErrorEvent actionError(const std::string& context, const std::string& sysId,
                                  const std::string& exchange, const std::string& message) {
    gt::ErrorEvent e;
    e.error_id = 26;
    e.context = context;
    e.message = message;
    e.has_order_action_detail = true;
    e.order_action_detail.order_sys_id = sysId;
    e.order_action_detail.exchange_id = exchange;
    e.order_action_detail.instrument_id = "rb2605";
    return e;
}

// The "data" of an "order.replace" whose replacement sells 3 rb2605 to close at 3650.
inline json replaceData(const std::string& intentId, bool autoSelect = true,
                        const std::vector<std::string>& cancelIds = {}) {
    json d = {{"replace_intent_id", intentId},
              {"new_order",
               {{"client_order_id", "new-" + intentId},
                {"instrument_id", "rb2605"},
                {"exchange_id", "SHFE"},
                {"direction", "SELL"},
                {"offset", "CLOSE"},
                {"price_type", "LIMIT"},
                {"price", 3650},
                {"volume", 3}}}};
    if (autoSelect) {
        d["auto_select_active_close_orders"] = true;
    } else {
        d["cancel_order_ids"] = cancelIds;
    }
    return d;
}

inline json envelope(const json& data, const std::string& reqId) {
    return {{"type", "order.replace"}, {"req_id", reqId}, {"data", data}};
}

class ScriptedGateway {
  public:
    using SendAnswer = std::function<int(const gt::NewOrderRequest&, std::string*, std::string*,
                                         gt::OrderSubmissionResult*)>;

    OrderReplaceTracker::Hooks hooks() {
        OrderReplaceTracker::Hooks h;
        h.submissionGateRejectCode = [this](std::string* code, std::string* message) {
            std::lock_guard<std::mutex> lock(m);
            ++gateQuestions;
            if (gateCode.empty()) return 0;
            *code = gateCode;
            *message = gateMessage;
            return -13;
        };
        h.cancelOrder = [this](const gt::CancelOrderRequest& c, std::string* error) {
            std::lock_guard<std::mutex> lock(m);
            cancels.push_back(c);
            if (cancelAnswers.empty()) return 0;
            const auto answer = cancelAnswers.front();
            cancelAnswers.pop_front();
            *error = answer.second;
            return answer.first;
        };
        h.sendOrder = [this](const gt::NewOrderRequest& order, std::string* error,
                             std::string* clientOrderId, gt::OrderSubmissionResult* result) {
            SendAnswer answer;
            {
                std::lock_guard<std::mutex> lock(m);
                sends.push_back(order);
                answer = sendAnswer;
            }
            if (answer) return answer(order, error, clientOrderId, result);
            *clientOrderId = order.client_order_id;
            result->accepted = true;
            result->code = 0;
            result->submit_evidence = "SENT";
            return 0;
        };
        h.broadcast = [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(m);
            messages.push_back(text);
        };
        return h;
    }

    std::vector<std::string> messagesCopy() {
        std::lock_guard<std::mutex> lock(m);
        return messages;
    }
    std::size_t cancelCount() {
        std::lock_guard<std::mutex> lock(m);
        return cancels.size();
    }
    std::size_t sendCount() {
        std::lock_guard<std::mutex> lock(m);
        return sends.size();
    }

    std::mutex m;
    std::string gateCode;  // "" keeps the gate open
    std::string gateMessage;
    int gateQuestions = 0;
    std::vector<gt::CancelOrderRequest> cancels;
    std::deque<std::pair<int, std::string>> cancelAnswers;  // default: sent
    std::vector<gt::NewOrderRequest> sends;
    SendAnswer sendAnswer;  // default: accepted with evidence "SENT"
    std::vector<std::string> messages;
};

// The tracker (worker not started) over a scripted gateway.
class ReplaceScene : public ::testing::Test {
  protected:
    std::string request(const json& data, const std::string& reqId = "r1") {
        return tracker.handleOrderReplace(envelope(data, reqId), reqId);
    }
    // The updates broadcast so far, parsed.
    std::vector<json> updates() {
        std::vector<json> out;
        for (const auto& text : gateway.messagesCopy()) out.push_back(json::parse(text));
        return out;
    }

    ScriptedGateway gateway;
    OrderReplaceTracker tracker{gateway.hooks()};
};

}  // namespace replacetest
