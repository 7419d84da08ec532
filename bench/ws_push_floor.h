#pragma once

// The floor of the pushed-message benchmarks: a bare websocketpp server on 127.0.0.1 that, on
// `push` from any thread, hands one prepared message to its io thread, which sends it to every
// connected client. Nothing else: no parsing, no log line, no bus.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

namespace bench_floor {

class PushFloor {
  public:
    using Endpoint = websocketpp::server<websocketpp::config::asio>;

    explicit PushFloor(std::string message) : message_(std::make_shared<const std::string>(std::move(message))) {
        ep_.clear_access_channels(websocketpp::log::alevel::all);
        ep_.clear_error_channels(websocketpp::log::elevel::all);
        ep_.init_asio();
        ep_.set_reuse_addr(true);
        ep_.set_tcp_post_init_handler([this](websocketpp::connection_hdl hdl) {
            boost::system::error_code ignored;
            ep_.get_con_from_hdl(hdl)->get_socket().set_option(boost::asio::ip::tcp::no_delay(true),
                                                               ignored);
        });
        ep_.set_open_handler([this](websocketpp::connection_hdl hdl) {
            std::lock_guard<std::mutex> lock(mutex_);
            clients_.insert(hdl);
        });
        ep_.set_close_handler([this](websocketpp::connection_hdl hdl) {
            std::lock_guard<std::mutex> lock(mutex_);
            clients_.erase(hdl);
        });
        ep_.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        ep_.start_accept();
        boost::system::error_code ec;
        port_ = ep_.get_local_endpoint(ec).port();
        thread_ = std::thread([this] { ep_.run(); });
    }
    ~PushFloor() {
        ep_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    std::size_t clients() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return clients_.size();
    }

    // From any thread: the message goes out on the io thread.
    void push() {
        boost::asio::post(ep_.get_io_service(), [this, message = message_] {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& hdl : clients_) {
                websocketpp::lib::error_code ec;
                ep_.send(hdl, *message, websocketpp::frame::opcode::text, ec);
            }
        });
    }

  private:
    std::shared_ptr<const std::string> message_;
    Endpoint ep_;
    mutable std::mutex mutex_;
    std::set<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>> clients_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace bench_floor
