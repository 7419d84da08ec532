// The network side of WebSocketServer: endpoint, connections, token check, replies, broadcast,
// start and stop. The only source file that includes the WebSocket library.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <set>
#include <vector>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "server/client_outbox.h"
#include "server/client_read_window.h"
#include "server/handshake_admission.h"
#include "server/tick_handoff.h"
#include "infra/logger.h"
#include "server/log_sources.h"
#include "server/server_impl.h"
#include "websocket/ws_auth.h"

namespace {

// The library's own log lines go through the process logger (escaped, in the log file, at
// a level of ours) instead of raw to the terminal. The access log stays off; of the error
// log, a fatal line is an ERROR, a request or warning problem (mostly a client's fault) an
// INFO line, the rest DEBUG.
class LibraryLog {
  public:
    using level = websocketpp::log::level;
    using hint = websocketpp::log::channel_type_hint::value;

    explicit LibraryLog(hint h = websocketpp::log::channel_type_hint::access)
        : error_(h == websocketpp::log::channel_type_hint::error) {}
    LibraryLog(level, hint h) : LibraryLog(h) {}

    void set_channels(level channels) { channels_ |= channels; }
    void clear_channels(level channels) { channels_ &= ~channels; }
    void write(level channel, const std::string& msg) { write(channel, msg.c_str()); }
    void write(level channel, const char* msg) {
        if (!dynamic_test(channel)) return;
        const LogLevel target = levelOf(channel);
        if (!Logger::instance().enabled(target)) return;
        Logger::instance().log(target, std::string("websocketpp: ") + msg, kServerLogSource, 0);
    }
    // The library builds a line (streams, a hex dump of every frame read) only when this
    // says yes: no for a channel that is off, so a message pays for no line that is dropped.
    bool static_test(level channel) const { return (channels_ & channel) != 0; }
    bool dynamic_test(level channel) { return (channels_ & channel) != 0; }

  private:
    LogLevel levelOf(level channel) const {
        using el = websocketpp::log::elevel;
        if (!error_) return LogLevel::DEBUG;
        if (channel & el::fatal) return LogLevel::ERROR;
        if (channel & (el::rerror | el::warn)) return LogLevel::INFO;
        return LogLevel::DEBUG;
    }

    bool error_;
    level channels_ = 0;
};

struct ServerConfig : websocketpp::config::asio {
    using alog_type = LibraryLog;
    using elog_type = LibraryLog;
    struct transport_config : websocketpp::config::asio::transport_config {
        using alog_type = LibraryLog;
        using elog_type = LibraryLog;
    };
    using transport_type = websocketpp::transport::asio::endpoint<transport_config>;
};

using Endpoint = websocketpp::server<ServerConfig>;
using Handle = websocketpp::connection_hdl;
using MessagePtr = Endpoint::message_ptr;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
// What may stand between a slow client and the newest price. Left alone, the sockets' buffers
// on both sides grow to megabytes, which a client reading 400 messages a second needs seconds
// to get through. A client that answers pings is handed more only while less than
// kReadWindowBytes of what it was handed is unconfirmed by its pongs; for any client the
// connection's own queue is filled only below kHandOverBelowBytes and the socket's send buffer
// is kept small. The rest waits in the outbox, where ticks merge and the bound is kept. A burst
// to a client that reads (64 ticks in flight) still fits both.
constexpr std::size_t kHandOverBelowBytes = 64 * 1024;
constexpr std::size_t kReadWindowBytes = 96 * 1024;
constexpr std::chrono::milliseconds kReadWindowGrace{50};
constexpr std::size_t kPingEveryBytes = 16 * 1024;
constexpr int kSocketSendBufferBytes = 32 * 1024;
// The outbox is drained again soon after it moved something (the client reads), more slowly
// while it did not.
constexpr std::chrono::milliseconds kDrainAfterProgress{1};
constexpr std::chrono::milliseconds kDrainEvery{10};

}  // namespace

struct WebSocketServer::Impl::Net {
    Endpoint endpoint;
    std::set<Handle, std::owner_less<Handle>> connections;
    std::map<Handle, SteadyClock::time_point, std::owner_less<Handle>> pendingConnections;
    mutable std::mutex connectionsMutex;
    // Set when a request handler broadcast on the io thread; read and cleared by onMessage.
    bool handlerBroadcast = false;

    // ---- What waits for each open connection; the io thread's alone. ----
    std::map<Handle, ClientOutbox, std::owner_less<Handle>> outboxes;
    std::map<Handle, ClientReadWindow, std::owner_less<Handle>> readWindows;
    std::size_t sendBound = WebSocketServer::kDefaultClientSendBound;
    std::unique_ptr<boost::asio::steady_timer> drainTimer;
    bool drainArmed = false;
    // Ticks posted to the io thread and not yet delivered, one per instrument.
    TickHandoff tickHandoff;

    // Hands `text` to the connection, or to its outbox while the client is behind; a client
    // past the bound is closed. `tickKey` is null for anything but a tick. Io thread only.
    void deliver(const Handle& hdl, const ClientOutbox::Text& text, const std::string* tickKey,
                 ClientOutbox::Bound bound = ClientOutbox::Bound::Counted) {
        websocketpp::lib::error_code ec;
        const Endpoint::connection_ptr con = endpoint.get_con_from_hdl(hdl, ec);
        if (ec || !con) return;
        const auto box = outboxes.find(hdl);
        if (box == outboxes.end()) {
            sendNow(con, text);
            return;
        }
        // Already closed for falling behind: the close code told the client it lost these.
        if (box->second.overflowed()) return;
        ClientReadWindow* window = windowOf(hdl);
        const auto send = [&](const ClientOutbox::Text& t) { handOver(con, window, t); };
        // What waits leaves first, as far as the connection has room again.
        if (box->second.holding()) box->second.drain([&] { return queuedFor(con, window); }, send);
        const std::size_t queued = queuedFor(con, window);
        const bool kept = tickKey ? box->second.offerTick(*tickKey, text, queued, send)
                                  : box->second.offer(text, queued, send, bound);
        if (!kept) {
            closeSlowClient(con);
        } else if (box->second.holding()) {
            armDrain();
        }
    }

    // One batch of a pushed catalog; at most one such catalog waits per client. Io thread only.
    void deliverCatalogBatch(const Handle& hdl, const ClientOutbox::Text& text, bool starts) {
        websocketpp::lib::error_code ec;
        const Endpoint::connection_ptr con = endpoint.get_con_from_hdl(hdl, ec);
        if (ec || !con) return;
        const auto box = outboxes.find(hdl);
        if (box == outboxes.end()) {
            sendNow(con, text);
            return;
        }
        if (box->second.overflowed()) return;
        ClientReadWindow* window = windowOf(hdl);
        const auto queued = [&] { return queuedFor(con, window); };
        const auto send = [&](const ClientOutbox::Text& t) { handOver(con, window, t); };
        if (box->second.holding()) box->second.drain(queued, send);
        box->second.offerCatalogBatch(text, starts, queued(), send);
        if (box->second.holding()) armDrain();
    }

    ClientReadWindow* windowOf(const Handle& hdl) {
        const auto it = readWindows.find(hdl);
        return it == readWindows.end() ? nullptr : &it->second;
    }

    // What the outbox sees of the connection: its queue, or full while the client has not
    // confirmed reading enough of what it was handed.
    static std::size_t queuedFor(const Endpoint::connection_ptr& con,
                                 const ClientReadWindow* window) {
        if (window && window->full(ClientReadWindow::Clock::now())) return kHandOverBelowBytes;
        return con->get_buffered_amount();
    }

    // Hands one message to the connection, followed by a ping when one is due.
    static void handOver(const Endpoint::connection_ptr& con, ClientReadWindow* window,
                         const ClientOutbox::Text& text) {
        sendNow(con, text);
        std::string ping;
        if (!window || !window->handedOver(text->size(), ClientReadWindow::Clock::now(), &ping)) {
            return;
        }
        websocketpp::lib::error_code ec;
        con->ping(ping, ec);
    }

    // A pong: what the client confirmed reading may let its outbox move on.
    void onPong(const Handle& hdl, const std::string& payload) {
        ClientReadWindow* window = windowOf(hdl);
        if (!window || !window->pong(payload)) return;
        const auto box = outboxes.find(hdl);
        if (box == outboxes.end() || !box->second.holding() || box->second.overflowed()) return;
        websocketpp::lib::error_code ec;
        const Endpoint::connection_ptr con = endpoint.get_con_from_hdl(hdl, ec);
        if (ec || !con) return;
        box->second.drain([&] { return queuedFor(con, window); },
                          [&](const ClientOutbox::Text& t) { handOver(con, window, t); });
        if (box->second.holding()) armDrain();
    }

    static void sendNow(const Endpoint::connection_ptr& con, const ClientOutbox::Text& text) {
        const websocketpp::lib::error_code failed =
            con->send(*text, websocketpp::frame::opcode::text);
        if (failed) {
            LOG_ERROR_AS(kServerLogSource, "Failed to send message to client: " + failed.message());
        }
    }

    void closeSlowClient(const Endpoint::connection_ptr& con) {
        LOG_WARN_AS(kServerLogSource,
                    "Closing WebSocket client that does not read: more than " +
                        std::to_string(sendBound) + " bytes wait for it (close code " +
                        std::to_string(WebSocketServer::kSlowClientCloseCode) + ")");
        websocketpp::lib::error_code ec;
        con->close(static_cast<websocketpp::close::status::value>(
                       WebSocketServer::kSlowClientCloseCode),
                   "client too slow", ec);
        if (ec) {
            // Not open any more: the close under way frees the slot.
            LOG_INFO_AS(kServerLogSource, "Slow client close: " + ec.message());
        }
    }

    void armDrain(std::chrono::milliseconds after = kDrainEvery) {
        if (drainArmed) return;
        if (!drainTimer) drainTimer = std::make_unique<boost::asio::steady_timer>(endpoint.get_io_service());
        drainArmed = true;
        drainTimer->expires_after(after);
        drainTimer->async_wait([this](const boost::system::error_code& ec) {
            drainArmed = false;
            if (!ec) drainAll();
        });
    }

    void drainAll() {
        bool more = false;
        bool moved = false;
        for (auto& [hdl, box] : outboxes) {
            if (!box.holding() || box.overflowed()) continue;
            websocketpp::lib::error_code ec;
            const Endpoint::connection_ptr con = endpoint.get_con_from_hdl(hdl, ec);
            if (ec || !con) continue;
            const std::size_t before = box.heldBytes();
            ClientReadWindow* window = windowOf(hdl);
            box.drain([&] { return queuedFor(con, window); },
                      [&](const ClientOutbox::Text& t) { handOver(con, window, t); });
            moved = moved || box.heldBytes() != before;
            more = more || box.holding();
        }
        if (more) armDrain(moved ? kDrainAfterProgress : kDrainEvery);
    }

    // Peer texts of the open connections joined by ","; the caller holds connectionsMutex.
    std::string activeClientEndpointSummary(bool ipOnly) {
        if (connections.empty()) return "none";
        std::string out;
        for (const Handle& hdl : connections) {
            std::string peer;
            try {
                peer = endpoint.get_con_from_hdl(hdl)->get_remote_endpoint();
                if (ipOnly) peer = ws_auth::extractIpFromEndpoint(peer);
            } catch (const std::exception& e) {
                peer = std::string("unknown(") + e.what() + ")";
            }
            if (!out.empty()) out += ",";
            out += peer;
        }
        return out;
    }
};

WebSocketServer::Impl::Impl(WebSocketServer& owner) : self(owner), net(std::make_unique<Net>()) {}

WebSocketServer::Impl::~Impl() = default;

WebSocketServer::WebSocketServer(std::uint16_t port_, std::shared_ptr<GatewayService> gateway_,
                                 const std::string& listenHost_, bool disableTokenAuth_,
                                 int idleLogoutSeconds_)
    : impl(std::make_unique<Impl>(*this)),
      port(port_),
      listenHost(listenHost_.empty() ? std::string("127.0.0.1") : listenHost_),
      disableTokenAuth(disableTokenAuth_),
      idleLogoutSeconds(idleLogoutSeconds_ > 0 ? idleLogoutSeconds_ : 10),
      gateway(std::move(gateway_)) {
    impl->setupRequestHandlers();
}

WebSocketServer::~WebSocketServer() {
    stop();
    impl->clearGatewayHandlers();
}

std::size_t WebSocketServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(impl->net->connectionsMutex);
    return impl->net->connections.size();
}

std::uint16_t WebSocketServer::boundPort() const { return impl->boundPort.load(); }

std::string WebSocketServer::currentToken() const {
    std::lock_guard<std::mutex> lock(tokenMutex);
    return token;
}

std::string WebSocketServer::currentLoginIdentity() const {
    std::lock_guard<std::mutex> lock(loginIdentityMutex);
    return loginIdentity;
}

std::string WebSocketServer::lastConnectionStatus() const {
    std::lock_guard<std::mutex> lock(lastConnectionStatusMutex);
    return lastConnectionStatusMessage;
}

bool WebSocketServer::generateAndSaveToken() {
    std::string fresh;
    try {
        fresh = ws_auth::generateToken();
    } catch (const std::exception& e) {
        LOG_ERROR_AS(kServerAuthLogSource,
                     std::string("[P1.7] Failed to generate token: ") + e.what());
        impl->startFailure = {false, std::string("Token generation error: ") + e.what()};
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(tokenMutex);
        token = fresh;
    }
    std::string error;
    if (!ws_auth::writeTokenFile(ws_auth::kTokenFileName, fresh, &error)) {
        LOG_ERROR_AS(kServerAuthLogSource,
                     std::string("[P1.7] Failed to write token file: ") + ws_auth::kTokenFileName);
        LOG_ERROR_AS(kServerAuthLogSource, "Token file write error: " + error);
        impl->startFailure = {false, "Token file write error: " + error};
        return false;
    }
    return true;
}

WebSocketServer::StartFailure WebSocketServer::startFailure() const {
    return impl->startFailure;
}

bool WebSocketServer::start() {
    if (running.load(std::memory_order_acquire)) {
        LOG_WARN_AS(kServerLogSource, "WebSocket server already running");
        impl->startFailure = {false, "already running"};
        return false;
    }
    impl->startFailure = {};
    if (!disableTokenAuth) {
        if (!generateAndSaveToken()) {
            LOG_ERROR_AS(kServerAuthLogSource, "[P1.7] Token generation failed, aborting start");
            return false;
        }
        if (!ws_auth::isLoopbackHost(listenHost)) {
            LOG_WARN_AS(kServerLogSource, "WebSocket listen host " + listenHost +
                                              " is not loopback; traffic is not encrypted");
        }
    } else {
        LOG_WARN_AS(kServerLogSource, "[DEV] WebSocket token authentication is DISABLED");
    }

    Impl::Net& net = *impl->net;
    Endpoint& ep = net.endpoint;
    try {
        if (!impl->asioInitialised) {
            ep.init_asio();
            impl->asioInitialised = true;
        }
        boost::system::error_code ec;
        const boost::asio::ip::address address = boost::asio::ip::make_address(listenHost, ec);
        if (ec) {
            LOG_ERROR_AS(kServerLogSource,
                         "Invalid WebSocket listen host '" + listenHost + "': " + ec.message());
            impl->startFailure = {false, "Invalid WebSocket listen host '" + listenHost +
                                             "': " + ec.message()};
            return false;
        }

        ep.clear_access_channels(websocketpp::log::alevel::all);
        ep.set_reuse_addr(true);
        // Far above any request; a larger message closes the connection with 1009.
        ep.set_max_message_size(kMaxMessageBytes);

        // Replies and events often leave back to back (the status replay, then the first
        // reply): without no-delay the second waits for the client's delayed ACK.
        ep.set_tcp_post_init_handler([&ep](Handle hdl) {
            try {
                boost::system::error_code ignored;
                auto& socket = ep.get_con_from_hdl(hdl)->get_socket();
                socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
                socket.set_option(
                    boost::asio::socket_base::send_buffer_size(kSocketSendBufferBytes), ignored);
            } catch (const std::exception&) {
                // The connection is already gone: nothing to tune.
            }
        });
        ep.set_validate_handler([this](Handle hdl) { return onValidate(hdl); });
        ep.set_fail_handler([this](Handle hdl) {
            std::lock_guard<std::mutex> lock(impl->net->connectionsMutex);
            impl->net->pendingConnections.erase(hdl);
        });
        startIdleLogoutWatchdog();
        ep.set_open_handler([this](Handle hdl) { onOpen(hdl); });
        ep.set_close_handler([this](Handle hdl) { onClose(hdl); });
        ep.set_message_handler(
            [this](Handle hdl, MessagePtr msg) { onMessage(hdl, msg->get_payload()); });
        ep.set_pong_handler(
            [this](Handle hdl, std::string payload) { impl->net->onPong(hdl, payload); });

        // The library's own error here says only "Underlying Transport Error".
        impl->startFailure = {true, "the port could not be bound"};
        ep.listen(boost::asio::ip::tcp::endpoint(address, port));
        impl->startFailure = {};
        ep.start_accept();
        boost::system::error_code localEc;
        const auto local = ep.get_local_endpoint(localEc);
        impl->boundPort.store(localEc ? port : local.port());

        setupGatewayHandlers();
        impl->requestConnectionStatusSnapshot();

        running.store(true, std::memory_order_release);
        startQueryWorker();
        startOrderReplaceTimeoutWorker();
        impl->settlementHistoryJobs->start();
        ioThread = std::thread([this] { ioThreadMain(); });
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR_AS(kServerLogSource,
                     std::string("Failed to start WebSocket server: ") + e.what());
        if (!impl->startFailure.portNotBound) impl->startFailure.cause = e.what();
        running.store(false, std::memory_order_release);
        stopQueryWorker();
        stopOrderReplaceTimeoutWorker();
        impl->settlementHistoryJobs->stop();
        stopIdleLogoutWatchdog();
        websocketpp::lib::error_code ignored;
        if (impl->asioInitialised) ep.stop_listening(ignored);
        impl->boundPort.store(0);
        return false;
    }
}

void WebSocketServer::ioThreadMain() {
    LOG_INFO_AS(kServerLogSource,
                "WebSocket server started on " + listenHost + ":" + std::to_string(port));
    Endpoint& ep = impl->net->endpoint;
    for (;;) {
        try {
            ep.run();
            break;
        } catch (const std::exception& e) {
            LOG_ERROR_AS(kServerLogSource, std::string("WebSocket io thread error: ") + e.what());
        } catch (...) {
            LOG_ERROR_AS(kServerLogSource, "WebSocket io thread error: unknown exception");
        }
        // A handler threw out of the io loop; serve on unless the server is stopping.
        if (ep.stopped()) break;
    }
    // Publishes posted too late to run are completed now, not left to their timeout.
    cancelQueuedCatalogPublishes();
    LOG_INFO_AS(kServerLogSource, "WebSocket server stopped");
}

void WebSocketServer::stop() {
    const bool wasRunning = running.exchange(false, std::memory_order_acq_rel);
    cancelQueuedCatalogPublishes();
    impl->siteRequests->joinProbeThread();
    impl->queryTraderPrepareJobs->join();
    if (!wasRunning && !ioThread.joinable() && !idleThread.joinable() &&
        !impl->queryWorker->threadJoinable() && !impl->settlementHistoryJobs->running() &&
        !impl->orderReplace->timeoutWorkerRunning()) {
        return;
    }
    stopQueryWorker();
    stopOrderReplaceTimeoutWorker();
    impl->settlementHistoryJobs->stop();
    impl->orderMarginPreviewRequests->joinAll();
    stopIdleLogoutWatchdog();
    try {
        Endpoint& ep = impl->net->endpoint;
        if (impl->asioInitialised) ep.stop();
        if (ioThread.joinable()) ioThread.join();
        // The acceptor is closed too, so the port is free once stop returns.
        websocketpp::lib::error_code ignored;
        if (impl->asioInitialised) ep.stop_listening(ignored);
        impl->boundPort.store(0);
        impl->net->outboxes.clear();
        impl->net->readWindows.clear();
        impl->net->drainTimer.reset();
        impl->net->drainArmed = false;
        impl->net->tickHandoff.clear();
        std::lock_guard<std::mutex> lock(impl->net->connectionsMutex);
        impl->net->connections.clear();
        impl->net->pendingConnections.clear();
    } catch (const std::exception& e) {
        LOG_ERROR_AS(kServerLogSource, std::string("Error stopping WebSocket server: ") + e.what());
    }
}

bool WebSocketServer::onValidate(const std::weak_ptr<void>& hdl) {
    Impl::Net& net = *impl->net;
    try {
        if (!disableTokenAuth) {
            const std::string target = net.endpoint.get_con_from_hdl(hdl)->get_resource();
            const std::string presented = ws_auth::extractQueryParam(target, "token");
            if (presented.empty()) {
                LOG_WARN_AS(kServerLogSource,
                            "[P1.7] WebSocket connection rejected: missing token");
                return false;
            }
            if (!ws_auth::tokenMatches(presented, currentToken())) {
                LOG_WARN_AS(kServerLogSource,
                            "[P1.7] WebSocket connection rejected: invalid token");
                return false;
            }
        }
        std::lock_guard<std::mutex> lock(net.connectionsMutex);
        const auto now = SteadyClock::now();
        const std::size_t purged = handshake_admission::purgeStale(net.pendingConnections, now);
        for (std::size_t i = 0; i < purged; ++i) {
            LOG_WARN_AS(kServerLogSource,
                        "Removing stale pending WebSocket connection during validate");
        }
        if (!handshake_admission::admits(net.connections.size(), net.pendingConnections.size())) {
            LOG_WARN_AS(kServerLogSource,
                        "WebSocket connection rejected: only one client is allowed, active=" +
                            std::to_string(net.connections.size()) +
                            ", pending=" + std::to_string(net.pendingConnections.size()) +
                            ", active_client_ip=" + net.activeClientEndpointSummary(true) +
                            ", active_client_endpoint=" + net.activeClientEndpointSummary(false));
            return false;
        }
        net.pendingConnections[hdl] = now;
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR_AS(kServerLogSource,
                     std::string("WebSocket validate_handler exception: ") + e.what());
        return false;
    }
}

void WebSocketServer::onOpen(const std::weak_ptr<void>& hdl) {
    Impl::Net& net = *impl->net;
    std::size_t count = 0;
    std::string peer = "unknown";
    std::string ip = "unknown";
    {
        std::lock_guard<std::mutex> lock(net.connectionsMutex);
        net.pendingConnections.erase(hdl);
        net.connections.insert(hdl);
        net.outboxes.erase(hdl);
        net.outboxes.emplace(hdl, ClientOutbox(kHandOverBelowBytes, net.sendBound));
        net.readWindows.erase(hdl);
        net.readWindows.emplace(
            hdl, ClientReadWindow(kReadWindowBytes, kPingEveryBytes, kReadWindowGrace));
        count = net.connections.size();
        try {
            peer = net.endpoint.get_con_from_hdl(hdl)->get_remote_endpoint();
            ip = ws_auth::extractIpFromEndpoint(peer);
        } catch (const std::exception& e) {
            peer = std::string("unknown(") + e.what() + ")";
            ip = peer;
        }
    }
    cancelIdleLogout();
    LOG_INFO_AS(kServerLogSource,
                "New WebSocket client connected, total: " + std::to_string(count) +
                    ", client_ip=" + ip + ", client_endpoint=" + peer);

    const std::string replay = lastConnectionStatus();
    if (replay.empty()) return;
    try {
        websocketpp::lib::error_code ec;
        net.endpoint.send(hdl, replay, websocketpp::frame::opcode::text, ec);
        if (ec) {
            LOG_ERROR_AS(kServerLogSource,
                         "Failed to replay connection.status to new client: " + ec.message());
            return;
        }
        LOG_INFO_AS(kServerLogSource, "Replayed latest connection.status to new WebSocket client");
    } catch (const std::exception& e) {
        LOG_ERROR_AS(kServerLogSource,
                     std::string("Failed to replay connection.status to new client: ") + e.what());
    }
}

void WebSocketServer::onClose(const std::weak_ptr<void>& hdl) {
    Impl::Net& net = *impl->net;
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(net.connectionsMutex);
        net.pendingConnections.erase(hdl);
        net.connections.erase(hdl);
        count = net.connections.size();
    }
    net.outboxes.erase(hdl);
    net.readWindows.erase(hdl);
    LOG_INFO_AS(kServerLogSource, "WebSocket client disconnected, total: " + std::to_string(count));
    if (count == 0 && traderLoggedIn.load(std::memory_order_acquire)) scheduleIdleLogout();
}

void WebSocketServer::onMessage(const std::weak_ptr<void>& hdl, const std::string& payload) {
    impl->net->handlerBroadcast = false;
    std::string reply;
    try {
        reply = handleMessage(payload);
    } catch (...) {
        // The dispatcher answers its own failures; this only guards the io thread's read loop.
        LOG_ERROR_AS(kServerRequestsLogSource, "Exception processing request: unknown exception");
        reply =
            "{\"data\":{\"error\":{\"code\":\"PROCESSING_ERROR\",\"message\":\"Internal "
            "processing error\"},\"success\":false},\"req_id\":\"\",\"type\":\"error\"}";
    }
    if (reply.empty()) return;
    Impl::Net& net = *impl->net;
    // Sends the reply; the text of a failure, empty when it left.
    const auto send = [&net, hdl](const std::string& text) {
        try {
            net.deliver(hdl, std::make_shared<const std::string>(text), nullptr);
            return std::string();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    // A handler that broadcast something itself (a replayed outcome) sent it first: the reply
    // queues behind it. Any other reply leaves at once, before its log line is even built.
    if (net.handlerBroadcast) {
        net.handlerBroadcast = false;
        LOG_INFO_AS(kServerLogSource, ws_auth::payloadForLog("Reply: ", reply));
        boost::asio::post(net.endpoint.get_io_service(), [send, reply = std::move(reply)] {
            const std::string failure = send(reply);
            if (!failure.empty()) {
                LOG_ERROR_AS(kServerLogSource, "Failed to send response: " + failure);
            }
        });
        return;
    }
    const std::string failure = send(reply);
    LOG_INFO_AS(kServerLogSource, ws_auth::payloadForLog("Reply: ", reply));
    if (!failure.empty()) LOG_ERROR_AS(kServerLogSource, "Failed to send response: " + failure);
}

void WebSocketServer::broadcastMessage(const std::string& text) {
    broadcastMessage(text, BroadcastLogMode::Normal);
}

void WebSocketServer::broadcastMessage(const std::string& text, BroadcastLogMode mode) {
    if (!running.load(std::memory_order_acquire)) return;
    // The type is looked up only when the lines can be written at all.
    if (mode == BroadcastLogMode::OwnKeys && Logger::instance().enabled(LogLevel::INFO)) {
        // Never a trade.update: those have their own short line.
        LOG_INFO_AS(kServerLogSource, "Broadcast: " + ws_auth::cutPayloadForLog(text));
    } else if (mode == BroadcastLogMode::Normal && Logger::instance().enabled(LogLevel::INFO)) {
        const std::string type = ws_auth::jsonQuotedField(text, "type");
        if (type == "trade.update") {
            std::string instrument = ws_auth::jsonQuotedField(text, "instrument_id");
            if (instrument.empty()) instrument = "-";
            LOG_INFO_AS(kServerLogSource, "Broadcast: type=" + type + ", instrument=" + instrument +
                                              ", bytes=" + std::to_string(text.size()));
            LOG_DEBUG_AS(kServerLogSource, "Broadcast: " + ws_auth::payloadForLog(text));
        } else {
            LOG_INFO_AS(kServerLogSource, "Broadcast: " + ws_auth::payloadForLog(text));
        }
    }
    postToClients(text, std::string());
}

void WebSocketServer::broadcastTick(const std::string& key, const std::string& text) {
    if (!running.load(std::memory_order_acquire)) return;
    postToClients(text, key);
}

void WebSocketServer::setClientSendBound(std::size_t bytes) { impl->net->sendBound = bytes; }

void WebSocketServer::postToClients(const std::string& text, std::string tickKey) {
    // The library's own close handling changes connection state without a lock, so a send
    // from another thread races with it: the sends are handed to the io thread. Holding the
    // mutex while posting keeps broadcasts whole and in call order.
    // A tick whose instrument already has one on its way replaces it there (connectionsMutex,
    // then the handoff's own lock).
    Impl::Net& net = *impl->net;
    std::lock_guard<std::mutex> lock(net.connectionsMutex);
    if (net.connections.empty()) return;
    auto payload = std::make_shared<const std::string>(text);
    if (!tickKey.empty() && !net.tickHandoff.offer(tickKey, payload)) return;
    std::vector<Handle> targets(net.connections.begin(), net.connections.end());
    if (tickKey.empty() && net.endpoint.get_io_service().get_executor().running_in_this_thread()) {
        net.handlerBroadcast = true;
    }
    boost::asio::post(net.endpoint.get_io_service(),
                      [&net, targets = std::move(targets), payload, key = std::move(tickKey)] {
                          ClientOutbox::Text newest = payload;
                          if (!key.empty()) newest = net.tickHandoff.take(key);
                          if (!newest) return;
                          for (const Handle& hdl : targets) {
                              try {
                                  net.deliver(hdl, newest, key.empty() ? nullptr : &key);
                              } catch (const std::exception& e) {
                                  LOG_ERROR_AS(kServerLogSource,
                                               std::string("Failed to send message to client: ") +
                                                   e.what());
                              }
                          }
                      });
}

// ---- Instrument catalog publishing: the io-thread primitives (catalog_publish_server.cpp) ----

bool WebSocketServer::Impl::postToIoThread(std::function<void()> fn) {
    if (!asioInitialised) return false;
    Endpoint& ep = net->endpoint;
    if (ep.stopped()) return false;
    boost::asio::post(ep.get_io_service(), std::move(fn));
    return true;
}

bool WebSocketServer::sendCatalogBatch(const std::string& text, bool startsCatalog) {
    if (!running.load(std::memory_order_acquire)) return false;
    Impl::Net& net = *impl->net;
    std::vector<Handle> targets;
    {
        std::lock_guard<std::mutex> lock(net.connectionsMutex);
        targets.assign(net.connections.begin(), net.connections.end());
    }
    if (targets.empty()) return false;
    const auto payload = std::make_shared<const std::string>(text);
    for (const Handle& hdl : targets) {
        websocketpp::lib::error_code ec;
        const Endpoint::connection_ptr con = net.endpoint.get_con_from_hdl(hdl, ec);
        if (ec || !con || con->get_state() != websocketpp::session::state::open) {
            LOG_ERROR_AS(kServerLogSource, "Failed to send instrument catalog batch: " +
                                               (ec ? ec.message() : std::string("not open")));
            return false;
        }
        // The catalog is written in one go, faster than any client reads: it waits whole,
        // without counting against the slow-client bound; a newer one replaces it.
        net.deliverCatalogBatch(hdl, payload, startsCatalog);
    }
    return true;
}
