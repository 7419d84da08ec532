#pragma once

// How far a client has read of what the server handed to its connection, learnt from its
// pongs. A ping follows every `pingEvery` bytes handed over; the pong to it says the client has
// read everything before it (a pong is sent in turn, as the client reads). Once a client has
// answered a ping, `full` tells its outbox to hand over nothing more while `window` bytes or
// more are unconfirmed and the oldest ping waiting has waited `grace` (a client that reads at
// once may still answer late: its pong can wait for our delayed acknowledgement): an answer
// then waits behind little more than `window` in the sockets, whatever the kernel's buffers on
// either side would hold, and newer ticks merge in the outbox instead. A client that never
// answers a ping is never held back here.
//
// Entry points: `handedOver` after each message handed to the connection, `pong` for each pong.
// Not thread-safe: the io thread owns it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

class ClientReadWindow {
  public:
    using Clock = std::chrono::steady_clock;

    ClientReadWindow(std::size_t window, std::size_t pingEvery, Clock::duration grace)
        : window_(window), pingEvery_(pingEvery), grace_(grace) {}

    // `bytes` more handed to the connection at `now`; true when a ping is due, its payload in
    // `ping`.
    bool handedOver(std::size_t bytes, Clock::time_point now, std::string* ping);
    // The payload of a pong; false when it answers no ping still waiting.
    bool pong(const std::string& payload);

    bool full(Clock::time_point now) const {
        return answering_ && handed_ - confirmed_ >= window_ && !waiting_.empty() &&
               now - waiting_.front().sentAt >= grace_;
    }
    bool answering() const { return answering_; }
    std::uint64_t unconfirmed() const { return handed_ - confirmed_; }

    static constexpr std::size_t kMaxPingsWaiting = 64;

  private:
    std::size_t window_;
    std::size_t pingEvery_;
    Clock::duration grace_;
    std::uint64_t handed_ = 0;
    std::uint64_t confirmed_ = 0;
    std::uint64_t lastPingAt_ = 0;
    std::uint64_t nextSeq_ = 1;
    struct Ping {
        std::uint64_t seq;
        std::uint64_t handedBefore;
        Clock::time_point sentAt;
    };
    std::deque<Ping> waiting_;  // oldest first
    bool answering_ = false;
};
