/*
 * Answers settlement history queries on one worker thread, so that a slow lookup does not hold up
 * the caller. A submitted job waits in a queue that is closed until start; the worker pops jobs in
 * turn, runs the query hook and broadcasts the acknowledgement. Start and stop share a mutex and
 * may alternate.
 */
#include "websocket/settlement_history_jobs.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "infra/logger.h"
#include "websocket/order_ack_protocol.h"

namespace {

constexpr const char kAckType[] = "settlement.history.query.ack";

}  // namespace

SettlementHistoryJobs::SettlementHistoryJobs(Hooks hooks_) : hooks(std::move(hooks_)) {
    // Nothing is accepted before start().
    jobs.close();
}

SettlementHistoryJobs::~SettlementHistoryJobs() { stop(); }

std::string SettlementHistoryJobs::queueFullAck(const std::string& reqId) {
    return order_ack_protocol::createResponse(kAckType, reqId, false, "QUERY_QUEUE_FULL",
                                              "Settlement history queue is full or stopping");
}

// False means the job was not taken and will get no answer from the worker; queueFullAck builds
// the text for that case.
bool SettlementHistoryJobs::submit(const std::string& reqId, const std::string& mode,
                                   const std::string& value) {
    Job job{reqId, mode, value};
    return jobs.tryPush(job);
}

void SettlementHistoryJobs::start() {
    std::lock_guard<std::mutex> lock(threadMutex);
    if (workerThread.joinable()) return;
    // Reopened before the thread exists, so the new worker does not find the queue still closed by
    // the constructor or an earlier stop.
    jobs.reopen();
    workerThread = std::thread([this] { workerMain(); });
}

void SettlementHistoryJobs::stop() {
    std::lock_guard<std::mutex> lock(threadMutex);
    // Closing ends the worker's loop, and dropping the queued jobs leaves the join to wait for the
    // current one only.
    jobs.close(/*dropQueued=*/true);
    if (workerThread.joinable()) workerThread.join();
}

bool SettlementHistoryJobs::running() const {
    std::lock_guard<std::mutex> lock(threadMutex);
    return workerThread.joinable();
}

std::string SettlementHistoryJobs::runJob(const Job& job) {
    try {
        std::string content;
        std::string error;
        // A missing hook counts as a failed query and, like each false result, is answered with
        // SETTLEMENT_NOT_FOUND.
        const bool ok = hooks.query && hooks.query(job.value, &content, &error, kQueryTimeoutMs);
        if (ok) {
            // The mode is only echoed to the client; the query itself gets just the value.
            nlohmann::json extra = {{"mode", job.mode}, {"value", job.value}, {"content", content}};
            return order_ack_protocol::createResponse(kAckType, job.reqId, true, "", "", "", extra);
        }
        return order_ack_protocol::createResponse(kAckType, job.reqId, false,
                                                  "SETTLEMENT_NOT_FOUND", error);
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("settlement history query failed: ") + e.what());
    } catch (...) {
        LOG_ERROR("settlement history query failed: unknown exception");
    }
    return order_ack_protocol::createResponse(kAckType, job.reqId, false, "PROCESSING_ERROR",
                                              "Settlement history query failed");
}

void SettlementHistoryJobs::workerMain() {
    while (auto job = jobs.pop()) {
        std::string answer = runJob(*job);
        // An exception leaving the thread function would terminate the process. Caught here, it
        // costs one answer and the next job still runs.
        try {
            if (hooks.broadcast) hooks.broadcast(answer);
        } catch (const std::exception& e) {
            LOG_ERROR(std::string("settlement history broadcast failed: ") + e.what());
        } catch (...) {
            LOG_ERROR("settlement history broadcast failed");
        }
    }
}
