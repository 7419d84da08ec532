#pragma once

// "site.list" and "site.probe": the client's site list, and the background job that probes
// the sites' trader and market-data fronts and broadcasts the result.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/gateway_config.h"

class GatewayService;
struct SiteProbeInput;
struct SiteProbeRow;

class SiteRequests {
  public:
    using ProbeFunction =
        std::function<std::vector<SiteProbeRow>(const std::vector<SiteProbeInput>&)>;

    struct Hooks {
        // Whether the server runs (a probe is not started otherwise).
        std::function<bool()> isRunning;
        // Sends one text to the client (logged broadcast); called on the probe thread.
        std::function<void(const std::string&)> broadcast;
        // Empty: probeSiteFronts.
        ProbeFunction probe;
    };

    // Results of beginSiteProbe.
    enum ProbeStart : int { Started = 0, NothingToProbe = 1, AlreadyRunning = 2, NotRunning = 3 };

    // `gateway` may be empty: no sites then.
    SiteRequests(std::shared_ptr<GatewayService> gateway, Hooks hooks);
    // Joins a probe still running.
    ~SiteRequests();
    SiteRequests(const SiteRequests&) = delete;
    SiteRequests& operator=(const SiteRequests&) = delete;

    // Every type that begins with "site."; the reply, or "" when a probe has started.
    std::string handleSiteRequest(const std::string& type, const nlohmann::json& request,
                                  const std::string& reqId);

    // Starts one probe of the configured sites (all, or those whose id is in `filter`), unless
    // one runs already; see ProbeStart. Throws when the thread cannot be started.
    int beginSiteProbe(const std::string& reqId,
                       const std::optional<std::vector<std::string>>& filter);

    // Joins the last probe thread (server stop).
    void joinProbeThread();
    bool probeInFlight() const { return siteProbeInFlight.load(std::memory_order_acquire); }

  private:
    void runProbeJob(const std::string& reqId, const std::vector<SiteProbeInput>& inputs);
    void broadcast(const std::string& text);

    // The "sites" member of the last site.list reply, kept serialised until the catalog
    // differs from the copy it was made from (io thread only).
    const std::string& listedSitesJson();

    std::shared_ptr<GatewayService> gateway;
    Hooks hooks;
    std::vector<GatewaySite> listedSites;
    std::string listedSitesText;
    bool listedSitesReady = false;
    std::mutex siteProbeMutex;  // held for the whole start and while the thread is joined
    std::atomic<bool> siteProbeInFlight{false};
    std::thread siteProbeThread;
};
