// The site-probe background job: one at a time, on its own thread, answered by broadcast.

#include <exception>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "config/site_probe.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "websocket/order_ack_protocol.h"
#include "websocket/site_requests.h"

// Starts a probe of the gateway's sites on a worker thread and broadcasts the outcome as
// "site.probe.ack". siteProbeInFlight is claimed first and released on each path that starts no
// thread; a started job releases it as its last step. siteProbeMutex guards the thread object, so
// starting and joining cannot overlap. Without a filter every target is probed, while a filter
// that matches no site gives NothingToProbe.
int SiteRequests::beginSiteProbe(const std::string& reqId,
                                 const std::optional<std::vector<std::string>>& filter) {
    std::lock_guard<std::mutex> lock(siteProbeMutex);
    bool expected = false;
    if (!siteProbeInFlight.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        return AlreadyRunning;
    }
    if (!gateway) {
        siteProbeInFlight.store(false, std::memory_order_release);
        return NothingToProbe;
    }
    std::vector<SiteProbeInput> inputs;
    try {
        const auto targets = gateway->copySiteProbeTargets();
        std::unordered_set<std::string> wanted;
        if (filter) wanted.insert(filter->begin(), filter->end());
        for (const auto& t : targets) {
            if (filter && wanted.count(t.site_id) == 0) continue;
            inputs.push_back(SiteProbeInput{t.site_id, t.site_name, t.td_front, t.md_front});
        }
    } catch (...) {
        siteProbeInFlight.store(false, std::memory_order_release);
        throw;
    }
    if (inputs.empty()) {
        siteProbeInFlight.store(false, std::memory_order_release);
        return NothingToProbe;
    }
    if (!hooks.isRunning || !hooks.isRunning()) {
        siteProbeInFlight.store(false, std::memory_order_release);
        return NotRunning;
    }
    // The flag was free, so an earlier job has already run its last statement and this join is
    // short. It cannot be dropped: assigning to a std::thread that is still joinable terminates
    // the process.
    if (siteProbeThread.joinable()) siteProbeThread.join();
    try {
        siteProbeThread =
            std::thread([this, reqId, inputs = std::move(inputs)] { runProbeJob(reqId, inputs); });
    } catch (...) {
        siteProbeInFlight.store(false, std::memory_order_release);
        throw;
    }
    return Started;
}

void SiteRequests::runProbeJob(const std::string& reqId,
                               const std::vector<SiteProbeInput>& inputs) {
    const auto failure = [&reqId] {
        return order_ack_protocol::createResponse(
            "site.probe.ack", reqId, false, "PROCESSING_ERROR", "Site probe failed", "",
            nlohmann::json{{"sites", nlohmann::json::array()}});
    };
    try {
        const std::vector<SiteProbeRow> rows =
            hooks.probe ? hooks.probe(inputs) : probeSiteFronts(inputs);
        // siteProbeSitesJson returns text, which is parsed so that "sites" nests as JSON instead
        // of as a quoted string. A parse error ends in the catch below and becomes a failure
        // reply.
        nlohmann::json extra = {{"sites", nlohmann::json::parse(siteProbeSitesJson(rows))}};
        broadcast(
            order_ack_protocol::createResponse("site.probe.ack", reqId, true, "", "", "", extra));
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("site probe failed: ") + e.what());
        try {
            broadcast(failure());
        } catch (...) {
            // Nothing more can be told to the client; the flag is still cleared below.
        }
    } catch (...) {
        try {
            broadcast(failure());
        } catch (...) {
        }
    }
    // Both the success path and the handled failures arrive here; a flag left set would answer
    // every later request with AlreadyRunning.
    siteProbeInFlight.store(false, std::memory_order_release);
}

void SiteRequests::broadcast(const std::string& text) {
    if (hooks.broadcast) hooks.broadcast(text);
}

// Waits for a running probe to finish and does not cancel it.
void SiteRequests::joinProbeThread() {
    std::lock_guard<std::mutex> lock(siteProbeMutex);
    if (siteProbeThread.joinable()) siteProbeThread.join();
}
