#pragma once

// The soak's exercise executions, lost declarations and AUTO orders on the declared option: the front executes the pending
// declarations (the session must stay ready: the quiet point after the step checks it), and a
// declaration whose request is lost with the connection is answered sent, so it must end as
// not sent, once, and its resend must be refused.

#include "soak_run.h"

namespace soak {

inline constexpr const char* kExecNotAtBrokerText =
    "行权委托未送达交易服务，可使用新的行权委托标识重新提交";

// The front executes every pending exercise declaration (one declared first when none is
// pending): two execution trades each.
inline void Soak::executeExercises() {
    if (!declareIfNonePending()) return;
    bool pending = false;
    for (const auto& e : world_.listing().value("exec_orders", json::array()))
        pending = pending || (e.value("pending", false) && e["action_type"] == "EXEC");
    if (!pending) return idle("(no pending declaration)");
    detail(std::to_string(world_.sim->executeExerciseOrders()) + " executed");
}

// A declaration lost before it left: the client's picture must show its one ending, and the
// broker must hold nothing of it.
inline void Soak::loseExercise() {
    const json listing = world_.listing();
    if (freeOptionLong(listing) <= 0) return idle("(no free long option)");
    const std::size_t before = listing.value("exec_orders", json::array()).size();
    const std::string cid = newClientId() + "-x";
    detail(cid);
    world_.sim->dropAfterQueueNextCall("ReqExecOrderInsert");
    const json ack = world_.ask("exec_order.insert", orvextest::demoExercise(cid));
    if (ack["data"].value("success", false) != true) return detail("refused " + ack["data"]["error"].dump());
    world_.picture.execIdsSent.insert(cid);
    const auto endOf = [&]() -> const json* {
        for (const auto& kv : world_.picture.execOrders)
            if (kv.second.value("client_exec_order_id", "") == cid) return &kv.second;
        return nullptr;
    };
    compared("exercise.sent_is_at_broker_or_ended");
    if (!world_.absorbUntil([&] { return endOf() != nullptr; }, std::chrono::seconds(120)))
        return fail({"exercise.sent_is_at_broker_or_ended", cid + " was answered sent and never reported"});
    const json* end = endOf();
    const std::size_t after = world_.listing().value("exec_orders", json::array()).size();
    if (after != before) {
        // It did reach the broker after all (the loss came after the frame left): it is
        // reported like any other, which the declaration check compares.
        return detail("at the broker");
    }
    compared("exercise.not_sent_reported");
    if (end->value("status_msg", "") != kExecNotAtBrokerText || end->value("submit_status", "") != "INSERT_REJECTED")
        return fail({"exercise.not_sent_reported", end->dump()});
    // The ending comes with the reconnect's bootstrap; a resend waits for the session as any
    // request does.
    awaitReady();
    if (!breaks_.empty()) return;
    const json again = world_.ask("exec_order.insert", orvextest::demoExercise(cid));
    const std::string code = again["data"]["error"].is_object() ? again["data"]["error"].value("code", "") : "";
    compared("exercise.not_sent_resend_refused");
    if (code != "SUBMISSION_NOT_AT_BROKER") fail({"exercise.not_sent_resend_refused", again.dump()});
}

// AUTO SELL on the long option while declarations may hold its lots: the close legs never ask
// for more than the broker lets close (the position less close and exercise frozen volumes).
inline void Soak::autoOnOption() {
    int free = 0;
    const json listing = world_.listing();
    for (const auto& p : listing["positions"]) {
        if (p["instrument_id"] != "m2605-C-3000" || p["direction"] != "LONG") continue;
        free += p.value("position", 0) - p.value("frozen_today", 0) - p.value("frozen_yesterday", 0) -
                p.value("exercise_frozen_today", 0) - p.value("exercise_frozen_yesterday", 0);
    }
    const std::string parent = newClientId() + "-auto";
    const int volume = roll(1, 3);
    const double price = roll(0, 1) ? 45 : 60;  // crossing, or resting above the market
    detail(parent + " SELL " + std::to_string(volume) + "@" + std::to_string(price) + ", broker free " +
           std::to_string(free));
    const std::size_t from = world_.log.size();
    const json ack = world_.ask("order.new", {{"parent_client_order_id", parent},
                                              {"open_close_mode", "AUTO_TODAY_FIRST"},
                                              {"instrument_id", "m2605-C-3000"},
                                              {"direction", "SELL"},
                                              {"price", price},
                                              {"volume", volume}});
    if (ack["data"].value("success", false) != true) return detail("refused " + ack["data"]["error"].dump());
    const auto update = world_.log.find(
        [&](const json& m) { return m["type"] == "auto_order.update" && m["data"]["parent_id"] == parent; },
        from, std::chrono::seconds(30));
    compared("auto.option_parent_reported");
    if (!update) return fail({"auto.option_parent_reported", parent + " has no auto_order.update"});
    int closing = 0;
    for (const auto& item : (*update)["data"]["close_items"]) closing += item.value("volume", 0);
    compared("auto.close_within_broker_free");
    if (closing > std::max(free, 0))
        fail({"auto.close_within_broker_free", "close legs of " + std::to_string(closing) + " with " +
                                                   std::to_string(free) + " free: " + update->dump()});
}

}  // namespace soak
