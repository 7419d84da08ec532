// "site.list" and the synchronous answers of "site.probe".

#include "websocket/site_requests.h"

#include <nlohmann/json.hpp>

#include "config/site_probe.h"
#include "gateway/gateway_service.h"
#include "websocket/order_ack_protocol.h"
#include "websocket/ws_request.h"

namespace {

using json = nlohmann::json;

// The answers built here carry an empty "sites" array on success and failure alike, so a client
// finds the field in both.
std::string probeAck(const std::string& reqId, bool success, const std::string& code,
                     const std::string& message) {
    return order_ack_protocol::createResponse("site.probe.ack", reqId, success, code, message, "",
                                              json{{"sites", json::array()}});
}

}  // namespace

SiteRequests::SiteRequests(std::shared_ptr<GatewayService> gateway_, Hooks hooks_)
    : gateway(std::move(gateway_)), hooks(std::move(hooks_)) {}

// The join runs in the destructor body, before the gateway pointer and the hooks are destroyed as
// members.
SiteRequests::~SiteRequests() { joinProbeThread(); }

namespace {

// Compares position by position, so the same sites in another order count as a change and cost a
// rebuild. A field that serializeSiteList writes must also be compared here, or a change to it
// alone would leave the old text in use.
bool sameSites(const std::vector<GatewaySite>& a, const std::vector<GatewaySite>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const GatewaySite& x = a[i];
        const GatewaySite& y = b[i];
        if (x.site_id != y.site_id || x.site_name != y.site_name || x.broker_id != y.broker_id ||
            x.node_type != y.node_type || x.parent_id != y.parent_id ||
            x.website_url != y.website_url || x.open_account_url != y.open_account_url) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Serializes the site list only when it differs from the one behind the stored text. The returned
// reference points at a member that the next rebuild overwrites, and no lock is taken, so calls
// must not overlap.
const std::string& SiteRequests::listedSitesJson() {
    // Stands in when there is no gateway, which makes the answer an empty list and not an error.
    static const std::vector<GatewaySite> kNone;
    const std::vector<GatewaySite>& current = gateway ? gateway->getSites() : kNone;
    // The flag is needed for the first call: an empty current list equals the still empty
    // listedSites, and text that was never built would be returned.
    if (!listedSitesReady || !sameSites(current, listedSites)) {
        // Strict mode throws on invalid UTF-8. The copy and the flag are set only after dump
        // succeeds, so a failed attempt is repeated on the next call.
        listedSitesText = ws_request::serializeSiteList(current).dump(
            -1, ' ', false, json::error_handler_t::strict);
        listedSites = current;
        listedSitesReady = true;
    }
    return listedSitesText;
}

std::string SiteRequests::handleSiteRequest(const std::string& type, const json& request,
                                            const std::string& reqId) {
    if (type == "site.list") {
        return order_ack_protocol::createResponseWithMember("site.list.ack", reqId, true, "sites",
                                                            listedSitesJson());
    }
    if (type == "site.probe") {
        // Stays without a value when site_ids is missing or null; an empty array gives a filter
        // that is present but empty. beginSiteProbe receives the two as different cases.
        std::optional<std::vector<std::string>> filter;
        const auto data = request.find("data");
        if (data != request.end() && data->is_object()) {
            const auto ids = data->find("site_ids");
            if (ids != data->end() && !ids->is_null()) {
                if (!ids->is_array()) {
                    return probeAck(reqId, false, "INVALID_REQUEST", "site_ids must be an array");
                }
                filter.emplace();
                for (const auto& id : *ids) {
                    if (!id.is_string() || id.get_ref<const std::string&>().empty()) {
                        return probeAck(reqId, false, "INVALID_REQUEST",
                                        "site_ids must be non-empty strings");
                    }
                    filter->push_back(id.get<std::string>());
                }
            }
        }
        // An empty string means the probe has started and there is no answer to send yet. Having
        // nothing to probe is a success with no sites.
        switch (beginSiteProbe(reqId, filter)) {
            case Started:
                return "";
            case NothingToProbe:
                return probeAck(reqId, true, "", "");
            case AlreadyRunning:
                return probeAck(reqId, false, "PROBE_IN_PROGRESS",
                                "Site probe is already in progress");
            default:
                return probeAck(reqId, false, "PROCESSING_ERROR", "Site probe is unavailable");
        }
    }
    return order_ack_protocol::unknownTypeResponse(type, reqId);
}
