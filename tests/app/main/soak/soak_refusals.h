#pragma once

// A refusal must be warranted: an order the gateway refuses for its own uncertainty (not ready,
// close availability unknown, a recovery, a reconciliation) while the broker's record shows
// nothing unsettled (no answer or call held at the front, the day's statement confirmed, a
// trader session of the gateway logged in) is sent again once the documented bound has passed;
// refused again for the same kind of reason while the broker still shows nothing unsettled, it
// breaks. A plain login whose loading fails while the front refused nothing and held nothing
// breaks too: the broker has no state that fails it.

#include "soak_run.h"

namespace soak {

// The longest a documented uncertainty lasts once the broker is settled: a position answer
// that has not come 15 s after its query left is given up on.
constexpr auto kRefusalBound = seconds(15);

// Codes the gateway gives for its own uncertainty rather than for the order or the broker.
inline bool uncertaintyCode(const std::string& code) {
    static const std::set<std::string> codes = {
        "TRADER_NOT_READY",          "CLOSE_AVAILABILITY_UNAVAILABLE", "BOOTSTRAP_IN_PROGRESS",
        "TRADING_DAY_RECONCILING",   "RECOVERY_REQUIRED",              "SUBMISSION_RECOVERY_REQUIRED",
        "PERSISTENCE_NOT_READY",     "SUBMISSION_IDENTITY_NOT_READY",  "VOLATILE_MODE_NOT_READY",
        "RECONCILIATION_NOT_READY",  "RESERVATION_SNAPSHOT_MISSING",   "SNAPSHOT_UNAVAILABLE",
        "EXCHANGE_METADATA_MISSING", "SESSION_ENDING",                 "GATEWAY_UNAVAILABLE"};
    return codes.count(code) > 0;
}

// What the broker's record shows unsettled for the gateway's account, "" when nothing: answers
// or calls held at the front, the day's statement unconfirmed, no trader session of the
// gateway logged in.
inline std::string Soak::brokerUnsettled() {
    const json listing = world_.listing();
    if (!listing.value("held", json::object()).empty()) return "the front holds answers";
    if (world_.sim->heldCallCount() > 0) return "the front holds calls";
    if (!listing.value("settlement_confirmed", false)) return "the day's statement is unconfirmed at the broker";
    for (const auto& id : listing.value("trader_sessions", json::array()))
        if (!world_.otherSessions.count(id.get<int>())) return "";
    return "no trader session of the gateway is logged in at the broker";
}

// An order.new's answer: refused for the gateway's own uncertainty while the broker shows
// nothing unsettled, the order is sent again (under a new id, by `again`) after the bound; a
// second such refusal breaks. An AUTO parent on the instrument waiting for recovery warrants
// RECOVERY_REQUIRED (its own check follows it).
inline void Soak::refusalWarranted(const json& ack, const std::string& instrumentId,
                                   const std::function<json()>& again) {
    const char* name = "order.refusal_warranted";
    const json& d = ack.value("data", json::object());
    const std::string code = d["error"].is_object() ? d["error"].value("code", "") : "";
    // Taken, or refused for the order itself or by the broker: nothing of the gateway's own
    // uncertainty to hold to the broker's record.
    if (d.value("success", false)) return tally_.skipped(name, "taken");
    if (!uncertaintyCode(code)) return tally_.skipped(name, "refused for the order or by the broker");
    if (code == "RECOVERY_REQUIRED" || code == "SUBMISSION_RECOVERY_REQUIRED" || code == "CLOSE_AVAILABILITY_UNAVAILABLE")
        for (const auto& p : world_.picture.autoParents)
            if (p.second.value("status", "") == "RECOVERY_REQUIRED" && p.second.value("instrument_id", instrumentId) == instrumentId)
                return tally_.skipped(name, "an AUTO parent on the instrument awaits recovery");
    if (!unsettled_.empty()) return tally_.skipped(name, "a send of unknown outcome awaits its recovery");
    // From here on the refusal is held to the broker's record: warranted by what it shows
    // unsettled, or sent again once the bound passed.
    const std::string before = brokerUnsettled();
    if (!before.empty()) {
        tally_.compared("order.refusal_warranted");
        return detail("(refused " + code + ": " + before + ")");
    }
    const auto at = std::chrono::steady_clock::now();
    detail("(refused " + code + " with the broker settled: sent again after " +
           std::to_string(kRefusalBound.count()) + " s)");
    std::string moved;
    while (std::chrono::steady_clock::now() - at < kRefusalBound && moved.empty()) {
        world_.absorb(std::chrono::milliseconds(500));
        moved = brokerUnsettled();
    }
    tally_.compared("order.refusal_warranted");
    if (!moved.empty()) return detail("(the broker then showed: " + moved + ")");
    const json second = again();
    if (second.empty()) return detail("(nothing left to send again)");
    const json& s = second.value("data", json::object());
    const std::string secondCode = s["error"].is_object() ? s["error"].value("code", "") : "";
    const std::string after = brokerUnsettled();
    if (!s.value("success", false) && uncertaintyCode(secondCode) && !after.empty())
        return detail("(refused again " + secondCode + ": " + after + ")");
    if (!s.value("success", false) && uncertaintyCode(secondCode))
        fail({"order.refusal_warranted",
              "refused " + code + ", then " + secondCode + " again " + std::to_string(kRefusalBound.count()) +
                  " s later, while the broker held nothing unsettled: " + ack.dump() + " / " + second.dump() +
                  "; status " + world_.picture.status.dump()});
}

// A plain login's loading failed: warranted only by what the front did since the login was
// sent (an armed error answered, answers or calls held, a connection refused or dropped).
inline void Soak::loginFailureWarranted(const FrontMarks& from, const json& failed) {
    const FrontMarks now = frontMarks();
    // Every failure is held to the front's record: warranted by what the front did meanwhile.
    tally_.compared("login.failure_warranted");
    if (now.faultsAnswered != from.faultsAnswered) return detail("(the front answered an armed error)");
    if (now.refused != from.refused) return detail("(the front refused a connection)");
    const std::string unsettled = brokerUnsettled();
    if (!unsettled.empty() && unsettled != "no trader session of the gateway is logged in at the broker")
        return detail("(" + unsettled + ")");
    fail({"login.failure_warranted", "a plain login's loading failed while the broker refused and held nothing: " + failed.dump()});
}

inline Soak::FrontMarks Soak::frontMarks() const {
    return {world_.sim->faultsAnswered(), world_.sim->refusedTraderConnectionCount()};
}

}  // namespace soak
