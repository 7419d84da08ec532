#pragma once

// "settlement.history.query" jobs: a past statement is a blocking broker query of up to 15 s,
// so it runs off the io thread, on one worker thread owned by the server. Jobs run one at a
// time in arrival order (the gateway has room for one history wait), at most four wait, and
// each is answered by exactly one broadcast "settlement.history.query.ack" carrying its
// req_id. A request beyond the four is refused at once by the caller. The running query ends
// at its deadline or when the session is released (the gateway lets its waiter go); stop()
// drops the waiting jobs unanswered and joins the worker after the running one.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "infra/bounded_queue.h"

class SettlementHistoryJobs {
  public:
    static constexpr std::size_t kMaxQueuedJobs = 4;
    static constexpr int kQueryTimeoutMs = 15000;

    struct Hooks {
        // (day or month, statement out, error out, timeout ms) -> true with the statement.
        // Empty without a gateway: every job fails with an empty message. May throw.
        std::function<bool(const std::string& value, std::string* content, std::string* error,
                           int timeoutMs)>
            query;
        // Sends one answer to the client (logged broadcast; the statement is redacted there).
        std::function<void(const std::string&)> broadcast;
    };

    struct Job {
        std::string reqId;
        std::string mode;
        std::string value;
    };

    explicit SettlementHistoryJobs(Hooks hooks);
    // Stops and joins.
    ~SettlementHistoryJobs();
    SettlementHistoryJobs(const SettlementHistoryJobs&) = delete;
    SettlementHistoryJobs& operator=(const SettlementHistoryJobs&) = delete;

    // Queues a validated query; false (nothing queued) when four jobs wait or the worker is
    // not running.
    bool submit(const std::string& reqId, const std::string& mode, const std::string& value);

    // Starts the worker (no effect while it runs).
    void start();
    // Drops the waiting jobs, lets the running one finish and joins the worker.
    void stop();

    std::size_t queuedJobCount() const { return jobs.size(); }
    bool running() const;

    // The answers, for the caller's refusal and for tests.
    static std::string queueFullAck(const std::string& reqId);

  private:
    void workerMain();
    std::string runJob(const Job& job);

    Hooks hooks;
    infra::BoundedQueue<Job> jobs{kMaxQueuedJobs};
    mutable std::mutex threadMutex;  // serialises start and stop; guards workerThread
    std::thread workerThread;
};
