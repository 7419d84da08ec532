#pragma once

// "query_trader.prepare": readying the query-only trader session takes up to a connect and a
// login wait, so it runs off the io thread, one job at a time. Every request is answered by
// exactly one broadcast "query_trader.prepare.ack" with its req_id: the job's result, its
// failure (a thrown preparation or a thread that cannot start included), or the refusal of a
// second request while one runs. The in-flight flag is cleared before the answer goes out.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class QueryTraderPrepareJobs {
  public:
    struct Hooks {
        // Readies the query trader; false with a user text. Empty without a gateway: every
        // job fails with an empty message. May throw.
        std::function<bool(std::string* error)> prepare;
        // Sends one answer to the client (logged broadcast).
        std::function<void(const std::string&)> broadcast;
    };

    explicit QueryTraderPrepareJobs(Hooks hooks);
    // Joins the last job.
    ~QueryTraderPrepareJobs();
    QueryTraderPrepareJobs(const QueryTraderPrepareJobs&) = delete;
    QueryTraderPrepareJobs& operator=(const QueryTraderPrepareJobs&) = delete;

    // Starts a job, or answers "QUERY_TRADER_PREPARE_IN_FLIGHT" at once while one runs.
    void start(const std::string& reqId);
    // Waits for the last job and clears the flag.
    void join();
    bool inFlight() const { return prepareInFlight.load(std::memory_order_acquire); }

    // The answers.
    static std::string successAck(const std::string& reqId);
    static std::string failureAck(const std::string& reqId, const std::string& message);
    static std::string inFlightAck(const std::string& reqId);
    // The message of a preparation that threw or whose thread could not start.
    static constexpr const char* kUnexpectedFailureText = "查询交易服务准备失败，请稍后重试";

  private:
    void runJob(const std::string& reqId);
    void broadcast(const std::string& text);

    Hooks hooks;
    std::atomic<bool> prepareInFlight{false};
    std::mutex threadMutex;  // held while the job thread is joined or replaced
    std::thread prepareThread;
};
