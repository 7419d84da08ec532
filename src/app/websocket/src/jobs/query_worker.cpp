/*
 * Runs queries one at a time, away from the threads that request them. Enqueueing puts a task on a
 * bounded queue; a single worker thread takes it, posts it to the gateway control thread through a
 * hook, blocks until the handler's reply is back and broadcasts it. The queue and the stop flag
 * share one mutex, while a second one serialises start and stop and is taken first. Tasks are
 * accepted only while the server runs and the worker is not stopping.
 */
#include "websocket/query_worker.h"

#include <exception>
#include <future>
#include <nlohmann/json.hpp>

#include "infra/logger.h"
#include "websocket/order_ack_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, cut towards zero: 1,999,999 ns gives 1.
long long millisBetween(Clock::time_point from, Clock::time_point to) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count() / 1000000);
}

}  // namespace

QueryWorker::QueryWorker(Hooks hooks_) : hooks(std::move(hooks_)) {}

QueryWorker::~QueryWorker() { stopQueryWorker(); }

// Stored without a lock, while runTask copies it on the worker thread, so it has to be set before
// the worker starts.
void QueryWorker::setQueryHandler(QueryHandler handler) { queryHandler = std::move(handler); }

bool QueryWorker::enqueueQueryTask(const std::string& type, const nlohmann::json& data,
                                   const std::string& reqId) {
    {
        std::lock_guard<std::mutex> lock(queryMutex);
        // Tested under the queue mutex, so no task slips in after stop has emptied the queue.
        // False means nothing was queued and the worker will send no reply, so the caller has to
        // answer.
        if (queryWorkerStopping || !hooks.isRunning || !hooks.isRunning() ||
            queryTasks.size() >= kMaxQueuedTasks) {
            return false;
        }
        // The JSON is copied once into a shared constant object, so the task does not depend on
        // the caller's data and later hand-overs copy only the pointer.
        queryTasks.push_back(
            QueryTask{type, reqId, std::make_shared<const nlohmann::json>(data), Clock::now()});
    }
    queryCondition.notify_one();
    return true;
}

void QueryWorker::startQueryWorker() {
    std::lock_guard<std::mutex> threadLock(threadMutex);
    if (queryWorkerThread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(queryMutex);
        queryWorkerStopping = false;
    }
    queryWorkerThread = std::thread([this] { queryWorkerMain(); });
}

void QueryWorker::stopQueryWorker() {
    std::lock_guard<std::mutex> threadLock(threadMutex);
    {
        std::lock_guard<std::mutex> lock(queryMutex);
        queryWorkerStopping = true;
        // Waiting tasks are dropped without a reply. The one being run is still finished, so the
        // join below can last as long as that query; calling this on the control thread could
        // leave the two waiting for each other.
        queryTasks.clear();
    }
    queryCondition.notify_all();
    if (queryWorkerThread.joinable()) queryWorkerThread.join();
}

bool QueryWorker::threadJoinable() const {
    std::lock_guard<std::mutex> threadLock(threadMutex);
    return queryWorkerThread.joinable();
}

std::size_t QueryWorker::queuedTaskCount() const {
    std::lock_guard<std::mutex> lock(queryMutex);
    return queryTasks.size();
}

std::string QueryWorker::runTask(const QueryTask& task) {
    const std::string ackType = task.type + ".ack";
    try {
        // A std::promise cannot be copied; behind a shared pointer it can sit in a lambda that is
        // copied.
        auto promise = std::make_shared<std::promise<std::string>>();
        // Taken before the promise is moved into the lambda, after which the local pointer is
        // empty.
        std::future<std::string> future = promise->get_future();
        bool posted = false;
        if (hooks.postQueryTask) {
            // The task owns what it reads: nothing of the worker is touched on the control
            // thread but through these copies.
            std::shared_ptr<const nlohmann::json> data = task.data;
            QueryHandler handler = queryHandler;
            posted = hooks.postQueryTask(
                // Only the task holds the promise: a task dropped unrun breaks it, which
                // wakes the wait below instead of leaving the worker blocked for ever.
                [promise = std::move(promise), handler, type = task.type, reqId = task.req_id,
                 data] {
                    try {
                        if (handler) {
                            promise->set_value(handler(type, *data, reqId, true));
                        } else {
                            promise->set_value(
                                order_ack_protocol::unknownTypeResponse(type, reqId));
                        }
                    } catch (...) {
                        // Carries the handler's exception over to the worker, where future.get()
                        // rethrows it and it becomes the PROCESSING_ERROR reply.
                        promise->set_exception(std::current_exception());
                    }
                });
        }
        if (!posted) {
            return order_ack_protocol::createResponse(ackType, task.req_id, false,
                                                      "GATEWAY_UNAVAILABLE",
                                                      "Gateway control thread is stopping");
        }
        // Blocks until the control thread has run the task, which keeps queries strictly one after
        // another. A broken promise throws here and is answered as PROCESSING_ERROR as well.
        return future.get();
    } catch (const std::exception& e) {
        LOG_ERROR("WebSocket query worker failed type=" + task.type + " req_id=" + task.req_id +
                  ": " + e.what());
    } catch (...) {
        LOG_ERROR("WebSocket query worker failed with unknown exception type=" + task.type +
                  " req_id=" + task.req_id);
    }
    return order_ack_protocol::createResponse(ackType, task.req_id, false, "PROCESSING_ERROR",
                                              "查询失败，请稍后重试");
}

void QueryWorker::queryWorkerMain() {
    LOG_INFO("WebSocket query worker started");
    for (;;) {
        QueryTask task;
        {
            std::unique_lock<std::mutex> lock(queryMutex);
            queryCondition.wait(lock,
                                [this] { return queryWorkerStopping || !queryTasks.empty(); });
            // The wait ends with an empty queue only when stopping, so this is the way out of the
            // loop.
            if (queryTasks.empty()) break;
            // Moved out under the lock and run after its release, so new requests can be queued
            // during a slow query.
            task = std::move(queryTasks.front());
            queryTasks.pop_front();
        }
        const auto dispatchedAt = Clock::now();
        LOG_INFO("WebSocket query worker dispatch type=" + task.type + " req_id=" + task.req_id +
                 " queued_ms=" + std::to_string(millisBetween(task.enqueuedAt, dispatchedAt)));
        std::string reply = runTask(task);
        const auto finishedAt = Clock::now();
        // A task queued at 0 ms, dispatched at 40 and finished at 100 logs queued_ms=40, then
        // execution_ms=60 and total_ms=100.
        LOG_INFO("WebSocket query worker finished type=" + task.type + " req_id=" + task.req_id +
                 " execution_ms=" + std::to_string(millisBetween(dispatchedAt, finishedAt)) +
                 " total_ms=" + std::to_string(millisBetween(task.enqueuedAt, finishedAt)) +
                 " ack_generated=" + (reply.empty() ? "false" : "true"));
        // An empty reply from the handler is logged as not generated and nothing is sent. A
        // failing broadcast loses this reply only; the loop goes on with the next task.
        if (!reply.empty() && hooks.broadcast) {
            try {
                hooks.broadcast(reply);
            } catch (const std::exception& e) {
                LOG_ERROR(std::string("WebSocket query worker broadcast failed: ") + e.what());
            } catch (...) {
                LOG_ERROR("WebSocket query worker broadcast failed");
            }
        }
    }
    LOG_INFO("WebSocket query worker stopped");
}
