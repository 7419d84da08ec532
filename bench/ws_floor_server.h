#pragma once

// What every WebSocket floor is: a bare websocketpp server on 127.0.0.1 (a free port, no delay
// on its sockets, no logging) serving on its own io thread. `install` sets the handlers that
// make it one floor or another.

#include <cstdint>
#include <functional>
#include <thread>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

namespace bench_floor {

class FloorServer {
  public:
    using Endpoint = websocketpp::server<websocketpp::config::asio>;

    explicit FloorServer(const std::function<void(Endpoint&)>& install) {
        ep_.clear_access_channels(websocketpp::log::alevel::all);
        ep_.clear_error_channels(websocketpp::log::elevel::all);
        ep_.init_asio();
        ep_.set_reuse_addr(true);
        ep_.set_tcp_post_init_handler([this](websocketpp::connection_hdl hdl) {
            boost::system::error_code ignored;
            ep_.get_con_from_hdl(hdl)->get_socket().set_option(
                boost::asio::ip::tcp::no_delay(true), ignored);
        });
        install(ep_);
        ep_.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        ep_.start_accept();
        boost::system::error_code ec;
        port_ = ep_.get_local_endpoint(ec).port();
        thread_ = std::thread([this] { ep_.run(); });
    }
    ~FloorServer() {
        ep_.stop();
        thread_.join();
    }
    FloorServer(const FloorServer&) = delete;
    FloorServer& operator=(const FloorServer&) = delete;

    std::uint16_t port() const { return port_; }
    Endpoint& endpoint() { return ep_; }

  private:
    Endpoint ep_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace bench_floor
