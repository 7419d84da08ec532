#pragma once

// Publishing the instrument catalog to the client: a publish job posted onto the WebSocket io
// thread, tied to a promise of its status and to a ticket through which the waiting side can
// cancel it while it is still queued, or ask it to stop between two batches.
//
// Entry points: postToIo (the gateway's publishing thread) and publishSnapshots (the job, on
// the io thread). Invariants: the job state moves only by compare-and-swap (0 queued ->
// 1 running, or 0 -> 2 cancelled), so of the io thread and a canceller exactly one wins a
// queued job; the promise is set exactly once; a cancelled job never runs.

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "gateway/types_reference.h"

namespace instrument_catalog_publish {

using Status = gateway::types::CatalogPublishStatus;

// The shared state of one publish; copies of a ticket share it. Empty when default-built.
class CatalogPublishTicket {
  public:
    enum JobState : int { Queued = 0, Running = 1, Cancelled = 2 };

    // Completes a job that has not started with IoStopped; a running or finished one is left
    // alone.
    void cancelIfQueued() const;
    // Asks a running job to stop before its next batch (and a queued one not to start).
    void requestStop() const;
    bool hasJob() const { return jobState != nullptr; }
    int state() const { return jobState ? jobState->load(std::memory_order_acquire) : -1; }

  private:
    friend std::future<Status> postToIo(const std::function<bool(std::function<void()>)>& post,
                                        bool running, std::function<Status()> job,
                                        CatalogPublishTicket* ticket);
    friend std::function<bool()> stopTestOf(const CatalogPublishTicket& ticket);

    std::shared_ptr<std::atomic<int>> jobState;
    std::shared_ptr<std::promise<Status>> promise;
    std::shared_ptr<std::atomic<bool>> stopRequested;
};

// Hands the job to `post`, which returns true when the function it is given will run on the
// io thread. The future is ready at once when the server is not running or the post is
// refused (IoStopped); otherwise when the job has run (its status; SendFailed when it threw)
// or was cancelled while queued (IoStopped). `ticket` (may be null) shares the publish state.
std::future<Status> postToIo(const std::function<bool(std::function<void()>)>& post,
                             bool running, std::function<Status()> job,
                             CatalogPublishTicket* ticket);

// The ticket's stop test: false once a stop was requested; always true for an empty ticket.
std::function<bool()> stopTestOf(const CatalogPublishTicket& ticket);

// The catalog as "instrument.list" messages of at most 500 kept rows (futures, options and
// combinations with an instrument and a product id), all built before the first is sent. The
// catalog's first row (kept or not) gives every message its identity, generation and source
// ("cache" when empty). `send` returns false when nothing could be sent and may throw; an
// empty stop test never stops. Not running: IoStopped; no client: NoClient; nothing kept from
// a non-empty catalog, or a failed send: SendFailed.
Status publishSnapshots(const std::vector<gateway::types::InstrumentInfoEvent>& catalog,
                        const std::function<bool(const std::string&)>& send,
                        std::size_t connections, bool running,
                        const std::function<bool()>& stopTest);

}  // namespace instrument_catalog_publish
