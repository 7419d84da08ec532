// The server's side of instrument catalog publishing: the gateway's publishing thread posts a
// job onto the io thread and waits for it a bounded time; tickets let stop, the end of the io
// thread and a timed-out wait cancel a job that is still queued.

#include <chrono>

#include "gateway/types_reference.h"
#include "infra/logger.h"
#include "server/log_sources.h"
#include "server/server_impl.h"

namespace gt = gateway::types;
namespace icp = instrument_catalog_publish;

void WebSocketServer::setCatalogPublishTimeout(std::chrono::milliseconds timeout) {
    impl->catalogPublishTimeoutMs.store(timeout.count());
}

std::future<gt::CatalogPublishStatus> WebSocketServer::publishInstrumentCatalog(
    std::vector<gt::InstrumentInfoEvent> catalog) {
    Impl& in = *impl;
    {
        std::lock_guard<std::mutex> lock(in.catalogCallsMutex);
        ++in.catalogCallsInProgress;
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(in.catalogPublishTimeoutMs.load());
    icp::CatalogPublishTicket ticket;
    const auto post = [this, &in, &ticket](std::function<void()> wrapper) {
        std::lock_guard<std::mutex> lock(in.catalogPublishMutex);
        if (!running.load(std::memory_order_acquire)) return false;
        auto& tickets = in.catalogPublishTickets;
        std::vector<icp::CatalogPublishTicket> queued;
        for (const auto& t : tickets) {
            if (t.state() == icp::CatalogPublishTicket::Queued) queued.push_back(t);
        }
        queued.push_back(ticket);
        tickets.swap(queued);
        try {
            if (in.postToIoThread(std::move(wrapper))) return true;
        } catch (...) {
        }
        tickets.pop_back();
        return false;
    };
    // The ticket is filled by postToIo before the post runs; the job reads its stop request.
    auto job = [this, &ticket, catalog = std::move(catalog)] {
        bool first = true;
        return icp::publishSnapshots(
            catalog,
            [this, &first](const std::string& text) {
                const bool starts = first;
                first = false;
                return sendCatalogBatch(text, starts);
            },
            connectionCount(), running.load(std::memory_order_acquire), icp::stopTestOf(ticket));
    };
    std::future<gt::CatalogPublishStatus> future =
        icp::postToIo(post, running.load(std::memory_order_acquire), std::move(job), &ticket);
    if (future.wait_until(deadline) != std::future_status::ready) {
        LOG_WARN_AS(kServerLogSource,
                    "Instrument catalog publish timed out; stopping remaining cache batches");
        ticket.requestStop();
        ticket.cancelIfQueued();
        // A running job ends at its next stop test; a queued one has just been completed.
        future.wait();
    }
    {
        std::lock_guard<std::mutex> lock(in.catalogCallsMutex);
        --in.catalogCallsInProgress;
        in.catalogCallsDone.notify_all();
    }
    return future;
}

void WebSocketServer::cancelQueuedCatalogPublishes() {
    std::lock_guard<std::mutex> lock(impl->catalogPublishMutex);
    for (const auto& ticket : impl->catalogPublishTickets) ticket.cancelIfQueued();
    impl->catalogPublishTickets.clear();
}

void WebSocketServer::Impl::waitForCatalogPublishCalls() {
    std::unique_lock<std::mutex> lock(catalogCallsMutex);
    catalogCallsDone.wait(lock, [this] { return catalogCallsInProgress == 0; });
}
