// The catalog publish job and its ticket.

#include "jobs/instrument_catalog_publish.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "events/reference_lists.h"

namespace gt = gateway::types;
using ports::trading::ProductClass;

namespace instrument_catalog_publish {

namespace {

// A promise already satisfied (the other side won) is left as it is.
void settle(std::promise<Status>& promise, Status status) {
    // set_value throws future_error when a value is already there; swallowing it makes the first
    // status final and spares callers a check of their own.
    try {
        promise.set_value(status);
    } catch (const std::future_error&) {
    }
}

bool kept(const gt::InstrumentInfoEvent& row) {
    // The ids are tested before anything else, so even an option row is dropped when its product
    // id is empty.
    if (row.instrument_id.empty() || row.product_id.empty()) return false;
    // Either of these option types keeps the row before the class is looked at, so it passes even
    // with a product_class outside the four below.
    if (row.options_type == '1' || row.options_type == '2') return true;
    return row.product_class == ProductClass::FUTURES ||
           row.product_class == ProductClass::OPTIONS ||
           row.product_class == ProductClass::SPOT_OPTION ||
           row.product_class == ProductClass::COMBINATION;
}

}  // namespace

void CatalogPublishTicket::cancelIfQueued() const {
    if (!jobState || !promise) return;
    int expected = Queued;
    // Races with the same exchange in postToIo's wrapper. If the wrapper got there first, the job
    // owns the promise and nothing is settled here.
    if (!jobState->compare_exchange_strong(expected, Cancelled, std::memory_order_acq_rel)) return;
    // Settled on the caller's thread, so a waiter is released without the io thread having to
    // reach the queued wrapper.
    settle(*promise, Status::IoStopped);
}

void CatalogPublishTicket::requestStop() const {
    // Only raises the flag. The promise stays open, so a caller that must not wait for a queued
    // job also needs cancelIfQueued.
    if (stopRequested) stopRequested->store(true, std::memory_order_release);
}

std::function<bool()> stopTestOf(const CatalogPublishTicket& ticket) {
    // The pointer is copied when this is called, so the ticket must have been filled by then; a
    // test taken from an empty ticket never reports a stop, even if the ticket is filled later.
    auto stop = ticket.stopRequested;
    return [stop] { return !stop || !stop->load(std::memory_order_acquire); };
}

std::future<Status> postToIo(const std::function<bool(std::function<void()>)>& post,
                             bool running, std::function<Status()> job,
                             CatalogPublishTicket* ticket) {
    // Shared because the wrapper can outlive this call, and because std::function needs a copyable
    // callable while a promise can only be moved.
    auto promise = std::make_shared<std::promise<Status>>();
    auto state = std::make_shared<std::atomic<int>>(CatalogPublishTicket::Queued);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::future<Status> future = promise->get_future();
    // Filled before the refusal below, so the ticket of a refused publish reads Cancelled rather
    // than empty.
    if (ticket) {
        ticket->jobState = state;
        ticket->promise = promise;
        ticket->stopRequested = stop;
    }
    // Goes through the exchange because a canceller, or a wrapper that ran before post threw, may
    // already own the outcome.
    const auto refuse = [&] {
        int expected = CatalogPublishTicket::Queued;
        if (state->compare_exchange_strong(expected, CatalogPublishTicket::Cancelled,
                                           std::memory_order_acq_rel)) {
            settle(*promise, Status::IoStopped);
        }
    };
    if (!running || !post) {
        refuse();
        return future;
    }
    // The state never returns to Queued, so a second call of the wrapper does nothing, and Running
    // also stands for a finished job.
    std::function<void()> wrapper = [promise, state, stop, job = std::move(job)] {
        int expected = CatalogPublishTicket::Queued;
        if (!state->compare_exchange_strong(expected, CatalogPublishTicket::Running,
                                            std::memory_order_acq_rel)) {
            return;  // cancelled while queued
        }
        // A stop can be raised just before this wrapper wins the exchange. cancelIfQueued then
        // finds Running and leaves the promise alone, so it has to be settled here.
        if (stop->load(std::memory_order_acquire)) {
            settle(*promise, Status::IoStopped);
            return;
        }
        // Also the result when job is empty.
        Status status = Status::SendFailed;
        // An exception must not reach the io thread or skip the settle below, which would leave
        // the waiter blocked.
        try {
            if (job) status = job();
        } catch (...) {
            status = Status::SendFailed;
        }
        settle(*promise, status);
    };
    bool posted = false;
    try {
        posted = post(std::move(wrapper));
    } catch (...) {
        posted = false;
    }
    if (!posted) refuse();
    return future;
}

Status publishSnapshots(const std::vector<gt::InstrumentInfoEvent>& catalog,
                        const std::function<bool(const std::string&)>& send,
                        std::size_t connections, bool running,
                        const std::function<bool()>& stopTest) {
    if (!running) return Status::IoStopped;
    if (connections == 0) return Status::NoClient;

    // Pointers into catalog, which stays unchanged for the whole call; this avoids copying the
    // rows.
    std::vector<const gt::InstrumentInfoEvent*> keep;
    keep.reserve(catalog.size());
    for (const auto& row : catalog) {
        if (kept(row)) keep.push_back(&row);
    }
    // Rows that were all filtered out are a failure, not an empty list: sending one would tell the
    // client that there are no instruments.
    if (!catalog.empty() && keep.empty()) return Status::SendFailed;
    gt::InstrumentInfoEvent meta = catalog.empty() ? gt::InstrumentInfoEvent{} : catalog.front();
    if (meta.source.empty()) meta.source = "cache";

    std::vector<std::string> messages;
    // An empty catalog still sends one message, with no items and isLast true, so the client
    // learns that the list is complete.
    if (catalog.empty()) {
        messages.push_back(ws_lists::metaMessage(
            "instrument.list",
            ws_lists::instrumentListData(meta, 0, true, 0, 0, nlohmann::json::array())));
    }
    const std::size_t total = keep.size();
    // With 1200 kept rows the offsets are 0, 500 and 1000, the batch counts 500, 500 and 200, and
    // the running counts 500, 1000 and 1200; only the third message is last.
    for (std::size_t offset = 0; offset < total; offset += ws_lists::kInstrumentBatchSize) {
        const std::size_t end = std::min(offset + ws_lists::kInstrumentBatchSize, total);
        nlohmann::json items = nlohmann::json::array();
        for (std::size_t i = offset; i < end; ++i) items.push_back(ws_lists::instrumentItem(*keep[i]));
        messages.push_back(ws_lists::metaMessage(
            "instrument.list",
            ws_lists::instrumentListData(meta, static_cast<int>(end), end == total,
                                         static_cast<int>(offset),
                                         static_cast<int>(end - offset), std::move(items))));
    }

    for (const auto& text : messages) {
        // Tested before the first message too. Batches already sent are not taken back, so a
        // stopped publish can leave the client without a last batch.
        if (stopTest && !stopTest()) return Status::IoStopped;
        try {
            if (!send || !send(text)) return Status::SendFailed;
        } catch (...) {
            return Status::SendFailed;
        }
    }
    return Status::Delivered;
}

}  // namespace instrument_catalog_publish
