// Sockets of the simulated front: a listener per port and one connection object
// per client, with its own reader and writer threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ctp_wire.h"

namespace ctpsim {

using Clock = std::chrono::steady_clock;

class Conn : public std::enable_shared_from_this<Conn> {
  public:
    explicit Conn(int fd, uint64_t id) : fd_(fd), id_(id) {}
    ~Conn();

    uint64_t id() const { return id_; }
    ctpwire::ApiKind kind() const { return kind_; }
    void setKind(ctpwire::ApiKind k) { kind_ = k; }

    // Queues bytes; due is when they may go out. Items leave in (due, order) order.
    void send(std::vector<char> bytes, Clock::time_point due, bool closeAfter = false);
    void sendNow(std::vector<char> bytes) { send(std::move(bytes), Clock::now()); }
    // Latest due time handed out so far, so that delayed answers keep their order.
    Clock::time_point orderedDue(std::chrono::milliseconds delay);

    void startWriter();
    void shutdownSocket();
    void stopWriter();
    int fd() const { return fd_; }

    std::thread reader;

  private:
    void writerLoop();

    int fd_;
    uint64_t id_;
    ctpwire::ApiKind kind_ = ctpwire::ApiKind::Trader;
    std::mutex mu_;
    std::condition_variable cv_;
    struct Item {
        std::vector<char> bytes;
        bool closeAfter = false;
    };
    std::multimap<std::pair<Clock::time_point, uint64_t>, Item> queue_;
    uint64_t order_ = 0;
    Clock::time_point lastDue_{};
    bool stop_ = false;
    bool closed_ = false;   // written its last frame
    bool writing_ = false;  // the writer holds an item outside the lock
    std::thread writer_;
};

// Receives the frames of one listener's connections (on their reader threads).
class ConnHandler {
  public:
    virtual ~ConnHandler() = default;
    // Hello accepted: the connection is now a session of `kind`. The handler answers HelloOk,
    // which must be the first frame the client reads.
    virtual void onOpen(const std::shared_ptr<Conn>& c, const ctpwire::HelloBody& hello) = 0;
    virtual void onFrame(const std::shared_ptr<Conn>& c, const ctpwire::Frame& f) = 0;
    virtual void onClose(const std::shared_ptr<Conn>& c) = 0;
};

class Listener {
  public:
    Listener(ctpwire::ApiKind kind, ConnHandler& handler) : kind_(kind), handler_(handler) {}
    ~Listener() { stop(); }

    bool start(const std::string& host, uint16_t port, std::string* error);
    void stop();
    uint16_t port() const { return port_; }
    void refuseUntil(Clock::time_point t);
    // Sends a disconnect notice with the reason, then closes every connection.
    void dropAll(int reason);
    size_t connectionCount();
    // Connections closed at once because they came while refusing.
    size_t refusedCount() const { return refused_.load(); }

  private:
    void acceptLoop();
    void serve(std::shared_ptr<Conn> c);
    void reap();

    ctpwire::ApiKind kind_;
    ConnHandler& handler_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex mu_;
    std::vector<std::shared_ptr<Conn>> conns_;
    std::vector<std::shared_ptr<Conn>> finished_;
    std::atomic<int64_t> refuseUntilNs_{0};
    std::atomic<size_t> refused_{0};
};

}  // namespace ctpsim
