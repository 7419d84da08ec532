#pragma once

// "query.order_margin_preview": the legs are checked on the io thread and, when all are valid,
// handed to a short-lived job thread that runs the gateway's preview (it waits for the broker
// only for sold option legs) and broadcasts "query.order_margin_preview.ack" with the req_id.
// At most three jobs run at once; a fourth request is refused "SERVER_BUSY" at once, as is any
// invalid request, and nothing is started for it.
//
// Threads: the handler, the pool and the reap run on the io thread; each job on its own thread,
// broadcasting from it; joinAll on the thread that stops the server. orderMarginPreviewWorkersMutex
// guards the job list only; jobs never take it and share with the pool only their done flag.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gateway/types_requests.h"

class GatewayService;

class OrderMarginPreviewRequests {
  public:
    static constexpr std::size_t kMaxRunningJobs = 3;
    // Each sold option leg holds the gateway's single option worker for a paced broker query,
    // so one request may not tie it up for longer than this many legs.
    static constexpr std::size_t kMaxLegs = 20;

    struct Hooks {
        // The gateway's preview; blocks up to its option deadline and may throw. Empty without
        // a gateway: every job answers "GATEWAY_UNAVAILABLE".
        std::function<gateway::types::OrderMarginPreviewEvent(
            const std::vector<gateway::types::OrderMarginPreviewLegQuery>&)>
            preview;
        // Sends one answer to the client (logged broadcast).
        std::function<void(const std::string&)> broadcast;
    };

    // The gateway's preview as the hook; empty without a gateway.
    static Hooks gatewayHooks(const std::shared_ptr<GatewayService>& gateway,
                              std::function<void(const std::string&)> broadcast);

    explicit OrderMarginPreviewRequests(Hooks hooks);
    // Joins every job.
    ~OrderMarginPreviewRequests();
    OrderMarginPreviewRequests(const OrderMarginPreviewRequests&) = delete;
    OrderMarginPreviewRequests& operator=(const OrderMarginPreviewRequests&) = delete;

    // "" when a job was started; else the failed ack of the first problem, or "SERVER_BUSY".
    std::string handleOrderMarginPreview(const nlohmann::json& request, const std::string& reqId);
    // False (nothing started) when three jobs still run.
    bool startOrderMarginPreviewAsync(const std::string& reqId,
                                      std::vector<gateway::types::OrderMarginPreviewLegQuery> legs);
    // Joins every job in start order and forgets them; each has broadcast its answer before.
    void joinAll();
    // Jobs started and not yet reaped or joined (finished ones included).
    std::size_t jobCount() const;

    static std::string orderMarginPreviewErrorAck(const std::string& reqId, const std::string& code,
                                                  const std::string& message);
    static std::string orderMarginPreviewAck(const std::string& reqId,
                                             const gateway::types::OrderMarginPreviewEvent& answer);
    // The leg queries of a valid request; false with the client's message at the first problem.
    static bool readLegs(const nlohmann::json& request,
                         std::vector<gateway::types::OrderMarginPreviewLegQuery>& legs,
                         std::string& error);

  private:
    struct OrderMarginPreviewWorker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Joins and drops the finished jobs; the caller holds orderMarginPreviewWorkersMutex.
    void reapOrderMarginPreviewWorkersLocked();
    std::string runJob(const std::string& reqId,
                       const std::vector<gateway::types::OrderMarginPreviewLegQuery>& legs) const;

    Hooks hooks;
    mutable std::mutex orderMarginPreviewWorkersMutex;
    std::vector<OrderMarginPreviewWorker> orderMarginPreviewWorkers;
};
