/*
 * Holds the latest report of each declaration that still stands, keyed by day, front, session and
 * reference, until a report says it no longer stands or a later day collects it. One mutex guards
 * the map.
 */
#include "orders/standing_declarations.h"

namespace gateway_detail {

void StandingDeclarations::note(const std::string& scope, const std::string& day,
                                const gateway::types::ExecOrderUpdateEvent& report,
                                bool standing) {
    if (day.empty() || report.exec_order_ref.empty()) return;
    const std::string key = day + "|" + std::to_string(report.front_id) + "|" +
                            std::to_string(report.session_id) + "|" + report.exec_order_ref;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!standing) {
        byKey_.erase(key);
        return;
    }
    // At the limit a new key pushes out the entry that comes first in the map; updating a key
    // already held pushes out nothing.
    if (byKey_.size() >= kMaxStanding && byKey_.count(key) == 0) byKey_.erase(byKey_.begin());
    byKey_[key] = {scope, day, report};
}

std::vector<gateway::types::ExecOrderUpdateEvent> StandingDeclarations::takeEndedBefore(
    const std::string& scope, const std::string& day) {
    std::vector<gateway::types::ExecOrderUpdateEvent> out;
    if (day.empty()) return out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = byKey_.begin(); it != byKey_.end();) {
        // Entries of another scope, or of `day` itself, stay. The report is moved out before its
        // entry is erased, so each is handed back once.
        if (it->second.scope == scope && it->second.day < day) {
            out.push_back(std::move(it->second.report));
            it = byKey_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

std::size_t StandingDeclarations::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return byKey_.size();
}

}  // namespace gateway_detail
