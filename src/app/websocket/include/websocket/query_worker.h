#pragma once

// Broker-bound client queries leave the io thread through this worker: a FIFO of at most 64
// requests, taken one at a time, each run as a task on the gateway's control thread (behind
// the session's own work), its reply broadcast to the client. One query in flight at most, so
// replies arrive in the order the queries were queued.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <thread>

class QueryWorker {
  public:
    static constexpr std::size_t kMaxQueuedTasks = 64;

    // (type, request, req_id, fromWorker) -> reply text ("" sends nothing). Runs on the
    // gateway control thread; may throw.
    using QueryHandler =
        std::function<std::string(const std::string& type, const nlohmann::json& request,
                                  const std::string& reqId, bool fromWorker)>;

    struct Hooks {
        // Whether the server runs; tasks are refused otherwise.
        std::function<bool()> isRunning;
        // Hands a task to the gateway control thread; false when it refuses (stopping). Empty
        // when the server has no gateway service.
        std::function<bool(std::function<void()>)> postQueryTask;
        // Sends one reply to the client (logged broadcast), on the worker thread.
        std::function<void(const std::string&)> broadcast;
    };

    struct QueryTask {
        std::string type;
        std::string req_id;
        std::shared_ptr<const nlohmann::json> data;  // the request as the client sent it
        std::chrono::steady_clock::time_point enqueuedAt;
    };

    explicit QueryWorker(Hooks hooks);
    // Stops and joins the worker.
    ~QueryWorker();
    QueryWorker(const QueryWorker&) = delete;
    QueryWorker& operator=(const QueryWorker&) = delete;

    // The query handler the tasks call. Until one is installed every task is answered with
    // "UNKNOWN_TYPE". Install before start().
    void setQueryHandler(QueryHandler handler);

    // Queues a copy of the request; false (nothing queued) when stopping, not running or 64
    // tasks already wait. The caller answers a refusal itself ("QUERY_QUEUE_FULL"). `data` is
    // the whole request, so the handler reads it with the same readers as the io thread.
    bool enqueueQueryTask(const std::string& type, const nlohmann::json& data,
                          const std::string& reqId);

    // Starts the thread (no effect while it exists).
    void startQueryWorker();
    // Drops queued tasks without answers, wakes and joins the worker; the task in hand runs to
    // its end first.
    void stopQueryWorker();

    bool threadJoinable() const;
    std::size_t queuedTaskCount() const;

  private:
    void queryWorkerMain();
    std::string runTask(const QueryTask& task);

    Hooks hooks;
    QueryHandler queryHandler;

    std::deque<QueryTask> queryTasks;
    mutable std::mutex queryMutex;  // guards queryTasks and queryWorkerStopping
    std::condition_variable queryCondition;
    bool queryWorkerStopping = false;
    std::thread queryWorkerThread;
    mutable std::mutex threadMutex;  // serialises start and stop
};
