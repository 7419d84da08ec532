#pragma once

// The floor of the WebSocket benchmarks: a bare websocketpp server on 127.0.0.1 that answers
// every message with prepared replies, in order, and nothing else.

#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

namespace bench_floor {

using EchoEndpoint = websocketpp::server<websocketpp::config::asio>;

class ReplyFloor {
  public:
    explicit ReplyFloor(std::vector<std::string> replies) : replies_(std::move(replies)) {
        ep_.clear_access_channels(websocketpp::log::alevel::all);
        ep_.clear_error_channels(websocketpp::log::elevel::all);
        ep_.init_asio();
        ep_.set_reuse_addr(true);
        ep_.set_tcp_post_init_handler([this](websocketpp::connection_hdl hdl) {
            boost::system::error_code ignored;
            ep_.get_con_from_hdl(hdl)->get_socket().set_option(
                boost::asio::ip::tcp::no_delay(true), ignored);
        });
        ep_.set_message_handler([this](websocketpp::connection_hdl hdl, EchoEndpoint::message_ptr) {
            for (const auto& reply : replies_) {
                websocketpp::lib::error_code ec;
                ep_.send(hdl, reply, websocketpp::frame::opcode::text, ec);
            }
        });
        ep_.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        ep_.start_accept();
        boost::system::error_code ec;
        port_ = ep_.get_local_endpoint(ec).port();
        thread_ = std::thread([this] { ep_.run(); });
    }
    ~ReplyFloor() {
        ep_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

  private:
    std::vector<std::string> replies_;
    EchoEndpoint ep_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace bench_floor
