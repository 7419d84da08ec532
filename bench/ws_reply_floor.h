#pragma once

// The floor of the WebSocket benchmarks: a bare websocketpp server on 127.0.0.1 that answers
// every message with prepared replies, in order, and nothing else; and a loopback TCP round
// trip to a peer thread (a request of one size out, an answer of another back): what a reply
// that waits for a broker front adds to it.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ws_floor_server.h"

namespace bench_floor {

// A peer on 127.0.0.1 that answers every `requestBytes` read with `answerBytes`, and the
// connected socket to it; `roundTrip` sends one request and waits for the whole answer.
class LoopbackRoundTrip {
  public:
    LoopbackRoundTrip(std::size_t requestBytes, std::size_t answerBytes)
        : request_(requestBytes, 'q'), answer_(answerBytes, 'a') {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        peer_ = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        // As the API stand-in and the simulated front set their sockets.
        const int one = 1;
        ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        ::setsockopt(peer_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        thread_ = std::thread([this] {
            std::string in(request_.size(), '\0');
            while (readAll(peer_, in) && writeAll(peer_, answer_)) {
            }
        });
    }
    ~LoopbackRoundTrip() {
        ::shutdown(client_, SHUT_RDWR);
        ::shutdown(peer_, SHUT_RDWR);
        thread_.join();
        ::close(client_);
        ::close(peer_);
    }
    bool roundTrip() {
        std::string in(answer_.size(), '\0');
        return writeAll(client_, request_) && readAll(client_, in);
    }

  private:
    static bool readAll(int fd, std::string& into) {
        std::size_t got = 0;
        while (got < into.size()) {
            const ssize_t n = ::recv(fd, &into[got], into.size() - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    static bool writeAll(int fd, const std::string& text) {
        std::size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    std::string request_;
    std::string answer_;
    int client_ = -1;
    int peer_ = -1;
    std::thread thread_;
};

class ReplyFloor {
  public:
    explicit ReplyFloor(std::vector<std::string> replies)
        : replies_(std::move(replies)), server_([this](FloorServer::Endpoint& ep) {
              ep.set_message_handler(
                  [this, &ep](websocketpp::connection_hdl hdl, FloorServer::Endpoint::message_ptr) {
                      for (const auto& reply : replies_) {
                          websocketpp::lib::error_code ec;
                          ep.send(hdl, reply, websocketpp::frame::opcode::text, ec);
                      }
                  });
          }) {}
    std::uint16_t port() const { return server_.port(); }

  private:
    std::vector<std::string> replies_;
    FloorServer server_;  // last: its io thread stops first
};

}  // namespace bench_floor
