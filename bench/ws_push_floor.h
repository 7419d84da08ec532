#pragma once

// The floor of the pushed-message benchmarks: a bare websocketpp server on 127.0.0.1 that, on
// `push` from any thread, hands one prepared message to its io thread, which sends it to every
// connected client. Nothing else: no parsing, no log line, no bus.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "ws_floor_server.h"

namespace bench_floor {

class PushFloor {
  public:
    explicit PushFloor(std::string message)
        : message_(std::make_shared<const std::string>(std::move(message))),
          server_([this](FloorServer::Endpoint& ep) {
              ep.set_open_handler([this](websocketpp::connection_hdl hdl) {
                  std::lock_guard<std::mutex> lock(mutex_);
                  clients_.insert(hdl);
              });
              ep.set_close_handler([this](websocketpp::connection_hdl hdl) {
                  std::lock_guard<std::mutex> lock(mutex_);
                  clients_.erase(hdl);
              });
          }) {}
    std::uint16_t port() const { return server_.port(); }
    std::size_t clients() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return clients_.size();
    }

    // From any thread: the message goes out on the io thread.
    void push() {
        FloorServer::Endpoint& ep = server_.endpoint();
        boost::asio::post(ep.get_io_service(), [this, &ep, message = message_] {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& hdl : clients_) {
                websocketpp::lib::error_code ec;
                ep.send(hdl, *message, websocketpp::frame::opcode::text, ec);
            }
        });
    }

  private:
    std::shared_ptr<const std::string> message_;
    mutable std::mutex mutex_;
    std::set<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>> clients_;
    FloorServer server_;  // last: its io thread stops first
};

}  // namespace bench_floor
