#pragma once

// The soak's exercise executions and lost declarations: the front executes the pending
// declarations (the session must stay ready: the quiet point after the step checks it), and a
// declaration whose request is lost with the connection is answered sent, so it must end as
// not sent, once, and its resend must be refused.

#include "soak_run.h"

namespace soak {

inline constexpr const char* kExecNotAtBrokerText =
    "行权委托未送达交易服务，可使用新的行权委托标识重新提交";

// The front executes every pending exercise declaration: two execution trades each.
inline void Soak::executeExercises() {
    bool pending = false;
    for (const auto& e : world_.listing().value("exec_orders", json::array()))
        pending = pending || (e.value("pending", false) && e["action_type"] == "EXEC");
    if (!pending) return detail("(no pending declaration)");
    detail(std::to_string(world_.sim->executeExerciseOrders()) + " executed");
}

// A declaration lost before it left: the client's picture must show its one ending, and the
// broker must hold nothing of it.
inline void Soak::loseExercise() {
    const json listing = world_.listing();
    if (freeOptionLong(listing) <= 0) return detail("(no free long option)");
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
    if (!world_.absorbUntil([&] { return endOf() != nullptr; }, std::chrono::seconds(120)))
        return fail({"exercise.sent_is_at_broker_or_ended", cid + " was answered sent and never reported"});
    const json* end = endOf();
    const std::size_t after = world_.listing().value("exec_orders", json::array()).size();
    if (after != before) {
        // It did reach the broker after all (the loss came after the frame left): it is
        // reported like any other, which the declaration check compares.
        return detail("at the broker");
    }
    if (end->value("status_msg", "") != kExecNotAtBrokerText || end->value("submit_status", "") != "INSERT_REJECTED")
        return fail({"exercise.not_sent_reported", end->dump()});
    // The ending comes with the reconnect's bootstrap; a resend waits for the session as any
    // request does.
    awaitReady();
    if (!breaks_.empty()) return;
    const json again = world_.ask("exec_order.insert", orvextest::demoExercise(cid));
    const std::string code = again["data"]["error"].is_object() ? again["data"]["error"].value("code", "") : "";
    if (code != "SUBMISSION_NOT_AT_BROKER") fail({"exercise.not_sent_resend_refused", again.dump()});
}

}  // namespace soak
