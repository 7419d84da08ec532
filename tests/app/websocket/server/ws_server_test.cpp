// The server over a real loopback socket, without a gateway service.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "gateway/types_status.h"
#include "log_capture.h"
#include "test_util.h"
#include "websocket/websocket_server.h"
#include "websocket/ws_auth.h"
#include "wait_for.h"
#include "ws_test_client.h"

namespace {

using testutil::waitFor;

using namespace std::chrono_literals;

// Each test runs in a fresh data folder that is the working directory.
class WsServerTest : public ::testing::Test {
  protected:
    // The token file has a relative name, so changing the working directory is what keeps one
    // test's file from another's.
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    void TearDown() override { std::filesystem::current_path(previous_); }

    // Port 0 lets the system choose, and the null argument is the absent gateway service. Tests of
    // the idle logout pass their own timeout.
    std::unique_ptr<WebSocketServer> makeServer(bool disableAuth = false, int idleSeconds = 10) {
        return std::make_unique<WebSocketServer>(0, nullptr, "127.0.0.1", disableAuth, idleSeconds);
    }
    // Call it only after start(): until then the token is empty and the target would be refused.
    static std::string target(const WebSocketServer& s) { return "/?token=" + s.currentToken(); }

    testutil::TempDir dir_;
    std::filesystem::path previous_;
    // Begins empty in each test, which is what makes exact counts of log lines meaningful.
    testutil::LogCapture logs_;
};

TEST_F(WsServerTest, ConstructorNormalisesHostAndIdleTimeout) {
    WebSocketServer a(6060, nullptr, "", false, 0);
    EXPECT_EQ(a.listenHostText(), "127.0.0.1");
    EXPECT_EQ(a.idleLogoutTimeoutSeconds(), 10);
    WebSocketServer b(6060, nullptr, "::1", true, -5);
    EXPECT_EQ(b.listenHostText(), "::1");
    EXPECT_EQ(b.idleLogoutTimeoutSeconds(), 10);
    WebSocketServer c(6060, nullptr, "127.0.0.1", false, 3);
    EXPECT_EQ(c.idleLogoutTimeoutSeconds(), 3);
    EXPECT_FALSE(c.isRunning());
    EXPECT_EQ(c.currentToken(), "");
}

TEST_F(WsServerTest, StartWritesAFreshOwnerOnlyTokenFile) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    EXPECT_TRUE(server->isRunning());
    EXPECT_GT(server->boundPort(), 0);
    const std::string token = server->currentToken();
    // The whole text has to match: 32 lower-case hex digits, which is 128 bits, and nothing else.
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}")));
    // The file ends in a newline that is not part of the token, so a reader has to strip it.
    EXPECT_EQ(testutil::readFile(".orvex_token"), token + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(".orvex_token", &st), 0);
    // The mask drops the file type bits that st_mode also carries. What is left must be read and
    // write for the owner and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    server->stop();
    // The file stays after stop; a second server writes a new token.
    EXPECT_EQ(testutil::readFile(".orvex_token"), token + "\n");
    auto second = makeServer();
    ASSERT_TRUE(second->start());
    // A token lasts for one start only; a client that kept the old one has to read the file again.
    EXPECT_NE(second->currentToken(), token);
    EXPECT_EQ(testutil::readFile(".orvex_token"), second->currentToken() + "\n");
}

TEST_F(WsServerTest, TokenFileThatCannotBeWrittenRefusesStart) {
    // A directory with something in it takes the file's place. It cannot be opened for writing or
    // replaced by a plain file, and unlike a read-only file it also stops a test that runs as
    // root.
    std::filesystem::create_directories(".orvex_token/blocker");
    auto server = makeServer();
    EXPECT_FALSE(server->start());
    EXPECT_FALSE(server->isRunning());
    EXPECT_EQ(logs_.count(LogLevel::ERROR, "[P1.7] Failed to write token file: .orvex_token"), 1u);
    EXPECT_EQ(logs_.count(LogLevel::ERROR, "[P1.7] Token generation failed, aborting start"), 1u);
}

// One handshake: the target to ask for, the HTTP status expected and the log line that goes with a
// refusal. An empty line means the client is admitted.
struct HandshakeCase {
    std::string name;
    // A function and not a string, because the token is not known until the server has started.
    std::function<std::string(const std::string& token)> target;
    int status;
    std::string logged;
};

TEST_F(WsServerTest, HandshakeTokenCheck) {
    const HandshakeCase cases[] = {
        {"missing", [](const std::string&) { return std::string("/"); }, 400,
         "[P1.7] WebSocket connection rejected: missing token"},
        {"empty value", [](const std::string&) { return std::string("/?token="); }, 400,
         "[P1.7] WebSocket connection rejected: missing token"},
        {"longer name", [](const std::string& t) { return "/?mytoken=" + t; }, 400,
         "[P1.7] WebSocket connection rejected: missing token"},
        {"one wrong digit",
         [](const std::string& t) {
             std::string bad = t;
             // Picks a digit that is sure to differ: '0' becomes '1' and anything else becomes
             // '0'. The length stays the same, so the refusal is due to the content alone.
             bad[5] = bad[5] == '0' ? '1' : '0';
             return "/?token=" + bad;
         },
         400, "[P1.7] WebSocket connection rejected: invalid token"},
        {"too short", [](const std::string& t) { return "/?token=" + t.substr(1); }, 400,
         "[P1.7] WebSocket connection rejected: invalid token"},
        {"value ends at ampersand", [](const std::string& t) { return "/?token=" + t + "x&y=1"; },
         400, "[P1.7] WebSocket connection rejected: invalid token"},
        {"first parameter", [](const std::string& t) { return "/?token=" + t; }, 101, ""},
        {"first with more", [](const std::string& t) { return "/ws?token=" + t + "&client=a"; },
         101, ""},
        {"later parameter", [](const std::string& t) { return "/?client=a&token=" + t; }, 101, ""},
    };
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    for (const auto& c : cases) {
        testutil::WsTestClient client;
        EXPECT_EQ(client.connect(server->boundPort(), c.target(server->currentToken())), c.status)
            << c.name;
        if (!c.logged.empty()) {
            EXPECT_TRUE(waitFor([&] { return logs_.contains(c.logged); })) << c.name;
        }
        client.close();
        // All cases share one server that takes a single client. Without this wait the next case
        // could be refused because the place is taken, and not because of its token.
        ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 0; })) << c.name;
    }
}

TEST_F(WsServerTest, DisabledTokenCheckAcceptsAnyTargetAndWritesNoFile) {
    auto server = makeServer(/*disableAuth=*/true);
    ASSERT_TRUE(server->start());
    EXPECT_EQ(logs_.count(LogLevel::WARN, "[DEV] WebSocket token authentication is DISABLED"), 1u);
    EXPECT_EQ(server->currentToken(), "");
    EXPECT_FALSE(std::filesystem::exists(".orvex_token"));
    testutil::WsTestClient client;
    // The token is wrong and there is none to compare it with, yet the upgrade succeeds: with the
    // check disabled it is not looked at.
    EXPECT_EQ(client.connect(server->boundPort(), "/anything?token=nonsense"), 101);
    // Still one client at a time.
    testutil::WsTestClient second;
    EXPECT_EQ(second.connect(server->boundPort(), "/"), 400);
}

TEST_F(WsServerTest, SecondClientIsRefusedWhileTheFirstKeepsWorking) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    testutil::WsTestClient first;
    ASSERT_EQ(first.connect(server->boundPort(), target(*server)), 101);
    // The refusal expected below says active=1, pending=0, so the first client must be counted as
    // connected before the second one tries.
    ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 1; }));

    testutil::WsTestClient second;
    // The second client brings the right token, so the refusal can only come from the limit of one
    // client.
    EXPECT_EQ(second.connect(server->boundPort(), target(*server)), 400);
    EXPECT_TRUE(waitFor([&] {
        // The text stops after the colon because the client's port is chosen by the system.
        return logs_.contains(
            "WebSocket connection rejected: only one client is allowed, active=1, pending=0, "
            "active_client_ip=127.0.0.1, active_client_endpoint=127.0.0.1:");
    }));

    // Shows that the refused attempt left the first connection working and able to receive.
    server->broadcastMessage(R"({"data":{},"req_id":null,"type":"ping.test"})");
    auto got = first.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, R"({"data":{},"req_id":null,"type":"ping.test"})");
    EXPECT_EQ(server->connectionCount(), 1u);

    // Once the first has gone, a new client is admitted.
    first.close();
    ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 0; }));
    testutil::WsTestClient third;
    EXPECT_EQ(third.connect(server->boundPort(), target(*server)), 101);
}

// The server's end of a client's connection: among this process's descriptors, the TCP
// socket whose peer is the client's own address.
int serverSideOf(const testutil::WsTestClient& client) {
    // The client's own address and port, which are what the server's socket sees as its peer.
    sockaddr_in mine{};
    socklen_t len = sizeof(mine);
    if (::getsockname(client.nativeHandle(), reinterpret_cast<sockaddr*>(&mine), &len) != 0) {
        return -1;
    }
    // Works because the server runs in this same process. A number that is not open, not a socket
    // or a listening socket makes getpeername fail and is passed over. Descriptors from 4096 up
    // are not searched, and -1 then tells the caller that nothing was found.
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in peer{};
        // Set anew on each pass, since getpeername overwrites it with the size of the address it
        // found.
        socklen_t peerLen = sizeof(peer);
        if (fd == client.nativeHandle() ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
            continue;
        }
        // Both sides are in network byte order, so they can be compared as they are. Only IPv4
        // peers match.
        if (peer.sin_family == AF_INET && peer.sin_port == mine.sin_port &&
            peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
            // The server still owns this descriptor; the caller may query it but must not close
            // it.
            return fd;
        }
    }
    return -1;
}

TEST_F(WsServerTest, AcceptedConnectionsSendWithoutDelay) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    testutil::WsTestClient client;
    ASSERT_EQ(client.connect(server->boundPort(), target(*server)), 101);
    ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 1; }));
    const int fd = serverSideOf(client);
    ASSERT_GE(fd, 0);
    int noDelay = 0;
    socklen_t len = sizeof(noDelay);
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
    // An option that is on reads as non-zero and need not be exactly 1. With it on, small messages
    // such as ticks are not held back to be joined with later ones.
    EXPECT_NE(noDelay, 0);
}

TEST_F(WsServerTest, ConnectionAndDisconnectionAreLogged) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    testutil::WsTestClient client;
    ASSERT_EQ(client.connect(server->boundPort(), target(*server)), 101);
    EXPECT_TRUE(waitFor([&] {
        return logs_.contains(
            "New WebSocket client connected, total: 1, client_ip=127.0.0.1, "
            "client_endpoint=127.0.0.1:");
    }));
    client.close();
    EXPECT_TRUE(waitFor([&] { return logs_.contains("WebSocket client disconnected, total: 0"); }));
}

// A status whose three connection flags move together. With true and no client connected it arms
// the idle logout; with false it still names the site but arms nothing. The name outside ASCII
// also takes UTF-8 text through the message.
gateway::types::ConnectionStatus loggedInStatus(bool loggedIn) {
    gateway::types::ConnectionStatus s;
    s.site_id = "simnow";
    s.site_name = "模拟站点";
    s.session_generation = 3;
    s.site_connected = loggedIn;
    s.trader_connected = loggedIn;
    s.trader_logged_in = loggedIn;
    return s;
}

TEST_F(WsServerTest, LatestConnectionStatusIsReplayedToANewClient) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    // No status yet: nothing is replayed.
    {
        testutil::WsTestClient client;
        ASSERT_EQ(client.connect(server->boundPort(), target(*server)), 101);
        // Silence can only be shown by waiting; 300 milliseconds bounds the cost of that.
        EXPECT_FALSE(client.receive(300ms).has_value());
        client.close();
        ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 0; }));
    }
    // Two statuses are made while nobody is connected. Only the second has a trading day, so the
    // replay can be seen to be the latest and not the first.
    server->onConnectionStatus(loggedInStatus(false));
    auto status = loggedInStatus(false);
    status.trading_day = "20261119";
    server->onConnectionStatus(status);
    const std::string stored = server->lastConnectionStatus();
    // Makes sure that the stored text is the second status before the client's copy is compared
    // with it.
    ASSERT_NE(stored.find("\"trading_day\":\"20261119\""), std::string::npos);

    testutil::WsTestClient client;
    ASSERT_EQ(client.connect(server->boundPort(), target(*server)), 101);
    auto got = client.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, stored);
    EXPECT_TRUE(waitFor([&] {
        return logs_.contains("Replayed latest connection.status to new WebSocket client");
    }));
}

TEST_F(WsServerTest, BroadcastLogsRedactedAndSendsUnredacted) {
    auto server = makeServer();
    // Before start: nothing sent, nothing logged.
    server->broadcastMessage(R"({"type":"early"})");
    EXPECT_FALSE(logs_.contains("Broadcast:"));
    ASSERT_TRUE(server->start());

    // No client: still logged.
    server->broadcastMessage(R"({"data":{"password":"p1"},"type":"nobody"})");
    // Checked without waiting, so the line has to be written by the time broadcastMessage returns.
    EXPECT_EQ(
        logs_.count(LogLevel::INFO, R"(Broadcast: {"data":{"password":"***"},"type":"nobody"})"),
        1u);

    testutil::WsTestClient client;
    ASSERT_EQ(client.connect(server->boundPort(), target(*server)), 101);
    ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 1; }));
    // The token is a number here. The log must show "***" in its place too, so masking goes by the
    // key and not by the kind of value.
    const std::string secret =
        R"({"data":{"new_password":"n","password":"p","token":42},"req_id":null,"type":"x"})";
    server->broadcastMessage(secret);
    auto got = client.receive();
    ASSERT_TRUE(got.has_value());
    // The client gets the text byte for byte; masking applies to the log line only.
    EXPECT_EQ(*got, secret);
    EXPECT_TRUE(logs_.contains(
        R"(Broadcast: {"data":{"new_password":"***","password":"***","token":"***"},"req_id":null,"type":"x"})"));
    // Looks for the password's value with both quotes around it, which the key "password" does not
    // match.
    EXPECT_FALSE(logs_.contains("\"p\""));

    // Quiet: sent, not logged.
    server->broadcastMessage(R"({"data":{},"type":"md.tick"})",
                             WebSocketServer::BroadcastLogMode::Quiet);
    got = client.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, R"({"data":{},"type":"md.tick"})");
    EXPECT_FALSE(logs_.contains("md.tick"));

    // trade.update: a summary line plus the redacted text at DEBUG.
    const std::string trade =
        R"({"data":{"instrument_id":"rb2405"},"req_id":null,"type":"trade.update"})";
    server->broadcastMessage(trade);
    // The size is that of the message as sent. This text has no masked key, so it is also the size
    // of the text logged.
    EXPECT_EQ(
        logs_.count(LogLevel::INFO, "Broadcast: type=trade.update, instrument=rb2405, bytes=" +
                                        std::to_string(trade.size())),
        1u);
    // Without an instrument id the summary shows a dash and the message is still broadcast.
    server->broadcastMessage(R"({"data":{},"req_id":null,"type":"trade.update"})");
    EXPECT_TRUE(logs_.contains("Broadcast: type=trade.update, instrument=-, bytes="));

    server->stop();
    // Once the server has stopped, a broadcast is dropped before logging, just as it was before
    // start.
    server->broadcastMessage(R"({"type":"late"})");
    EXPECT_FALSE(logs_.contains("late"));
}

TEST_F(WsServerTest, InboundMessagesAreLoggedRedactedWhateverTheOpcode) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    testutil::WsTestClient client;
    ASSERT_EQ(client.connect(server->boundPort(), target(*server)), 101);
    // The logged payload_size counts this text as received. Its seven-character password is shown
    // as three asterisks, so the number is four more than the length of the text shown.
    const std::string text = R"({"type":"user.login","req_id":"1","data":{"password":"hunter2"}})";
    client.sendText(text);
    client.sendBinary(R"({"type":"bin","token":"zzz"})");
    EXPECT_TRUE(waitFor([&] {
        return logs_.contains("Received [payload_size=" + std::to_string(text.size()) +
                              R"(]: {"type":"user.login","req_id":"1","data":{"password":"***"}})");
    }));
    EXPECT_TRUE(waitFor([&] { return logs_.contains(R"(]: {"type":"bin","token":"***"})"); }));
    // Asked only after both lines have been seen in the log, so a value that is absent was masked
    // and is not merely late.
    EXPECT_FALSE(logs_.contains("hunter2"));
    EXPECT_FALSE(logs_.contains("zzz"));
}

TEST_F(WsServerTest, RequestsAreAnsweredOnTheSameConnectionAndTheReplyIsLogged) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    testutil::WsTestClient client;
    ASSERT_EQ(client.connect(server->boundPort(), target(*server)), 101);
    // This request is answered without a login and without a gateway. The fresh folder has no
    // sites, so the list is empty but the answer is still a success, and it carries the request's
    // own req_id.
    client.sendText(R"({"type":"site.list","req_id":"a1"})");
    auto reply = client.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(
        *reply,
        R"({"data":{"error":null,"sites":[],"success":true},"req_id":"a1","type":"site.list.ack"})");
    EXPECT_TRUE(waitFor([&] { return logs_.contains("Reply: " + *reply); }));
    // A binary frame is dispatched like text; the reply is a text frame.
    client.sendBinary("not json");
    reply = client.receive();
    ASSERT_TRUE(reply.has_value());
    // Text that cannot be parsed yields no id to echo, so the reply has an empty req_id.
    EXPECT_EQ(
        *reply,
        R"({"data":{"error":{"code":"INVALID_JSON","message":"Malformed JSON"},"success":false},"req_id":"","type":"error"})");
}

TEST_F(WsServerTest, StartFailures) {
    {
        WebSocketServer bad(0, nullptr, "not-an-address", false, 10);
        EXPECT_FALSE(bad.start());
        // The match ends before the reason, whose wording comes from the system or the library.
        EXPECT_TRUE(logs_.contains("Invalid WebSocket listen host 'not-an-address': "));
    }
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    // A second start returns false but leaves the running server alone, as the client at the end
    // of the test confirms.
    EXPECT_FALSE(server->start());
    EXPECT_EQ(logs_.count(LogLevel::WARN, "WebSocket server already running"), 1u);

    // The port is taken by the first server.
    WebSocketServer clash(server->boundPort(), nullptr, "127.0.0.1", false, 10);
    EXPECT_FALSE(clash.start());
    EXPECT_TRUE(logs_.contains("Failed to start WebSocket server: "));
    EXPECT_FALSE(clash.isRunning());
    // The first one still serves.
    testutil::WsTestClient client;
    EXPECT_EQ(client.connect(server->boundPort(), target(*server)), 101);
}

TEST_F(WsServerTest, NonLoopbackListenHostIsWarnedAbout) {
    // Listens on every interface. That earns a warning and not a refusal, so start still succeeds.
    WebSocketServer open(0, nullptr, "0.0.0.0", false, 10);
    ASSERT_TRUE(open.start());
    EXPECT_EQ(
        logs_.count(LogLevel::WARN,
                    "WebSocket listen host 0.0.0.0 is not loopback; traffic is not encrypted"),
        1u);
    open.stop();
    WebSocketServer local(0, nullptr, "127.0.0.2", false, 10);
    ASSERT_TRUE(local.start());
    EXPECT_FALSE(logs_.contains("127.0.0.2 is not loopback"));
}

TEST_F(WsServerTest, StopIsIdempotentAndFreesThePort) {
    {
        auto never = makeServer();
        // Stopping a server that was never started has to be harmless, once, twice and again when
        // it is destroyed.
        never->stop();
        never->stop();
    }
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    // Kept now, to start another server on the very same port later.
    const auto port = server->boundPort();
    testutil::WsTestClient client;
    ASSERT_EQ(client.connect(port, target(*server)), 101);
    server->stop();
    EXPECT_FALSE(server->isRunning());
    // The client has not closed its end, and there is no wait here: stop itself must have dropped
    // the connection before returning.
    EXPECT_EQ(server->connectionCount(), 0u);
    EXPECT_TRUE(logs_.contains("WebSocket server stopped"));
    server->stop();
    WebSocketServer again(port, nullptr, "127.0.0.1", false, 10);
    // The server closed a live connection, which can leave that port in TIME_WAIT; a new server
    // must be able to bind it all the same.
    EXPECT_TRUE(again.start());
}

TEST_F(WsServerTest, ListensOnIpv6Loopback) {
    WebSocketServer server(0, nullptr, "::1", false, 10);
    if (!server.start()) GTEST_SKIP() << "no IPv6 loopback here";
    // The line gives the port that was asked for, 0, and not the one bound, which only boundPort()
    // tells.
    EXPECT_TRUE(waitFor([&] { return logs_.contains("WebSocket server started on ::1:0"); }));
    EXPECT_GT(server.boundPort(), 0);
}

TEST_F(WsServerTest, IdleLogoutIsArmedWhenTheLastClientLeavesALoggedInTrader) {
    auto server = makeServer(false, 1);
    ASSERT_TRUE(server->start());
    testutil::WsTestClient client;
    ASSERT_EQ(client.connect(server->boundPort(), target(*server)), 101);
    ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 1; }));
    server->onConnectionStatus(loggedInStatus(true));
    // A client is connected: the status does not arm it.
    EXPECT_FALSE(server->isIdleLogoutArmed());
    // The status did reach the client, so it was handled and the logout stayed unarmed because
    // someone was connected.
    ASSERT_TRUE(client.receive().has_value());

    client.close();
    // The disconnect arms it from the last status, which said logged in. The deadline is one
    // second off, so the steps up to the next connection have to fit within it.
    ASSERT_TRUE(waitFor([&] { return server->isIdleLogoutArmed(); }));
    // The line is written just after the flag is set.
    EXPECT_TRUE(waitFor([&] {
        return logs_.contains(
            "No WebSocket clients connected; CTP logout scheduled after 1s idle timeout");
    }));

    // A new client before the deadline disarms it.
    testutil::WsTestClient again;
    ASSERT_EQ(again.connect(server->boundPort(), target(*server)), 101);
    EXPECT_TRUE(waitFor([&] {
        return logs_.contains("WebSocket client connected; pending idle CTP logout cancelled");
    }));
    EXPECT_FALSE(server->isIdleLogoutArmed());
}

TEST_F(WsServerTest, IdleLogoutKeepsTheFirstDeadlineAndFiresOnce) {
    auto server = makeServer(false, 1);
    ASSERT_TRUE(server->start());
    server->onConnectionStatus(loggedInStatus(true));
    // With no client connected the status arms the logout at once, on the calling thread, so no
    // wait is needed.
    EXPECT_TRUE(server->isIdleLogoutArmed());
    // A repeated status must not push the deadline back, or a steady flow of them would keep the
    // logout from ever firing.
    server->onConnectionStatus(loggedInStatus(true));
    EXPECT_EQ(
        logs_.count(LogLevel::INFO, "CTP idle logout already scheduled; keeping original deadline"),
        1u);
    // Without a gateway the firing does nothing but disarm.
    EXPECT_TRUE(waitFor([&] { return !server->isIdleLogoutArmed(); }));
    // With no gateway there is nobody to send the request to, so the line that reports one must
    // not appear.
    EXPECT_FALSE(logs_.contains("CTP logout request sent after WebSocket idle timeout"));
}

TEST_F(WsServerTest, StopWhileArmedEndsTheWatchdogAtOnce) {
    auto server = makeServer(false, 3600);
    ASSERT_TRUE(server->start());
    server->onConnectionStatus(loggedInStatus(true));
    ASSERT_TRUE(server->isIdleLogoutArmed());
    // The deadline is an hour away: a stop that waited for it would outlast the test's time
    // limit, so returning at all shows it ended the wait.
    server->stop();
    EXPECT_FALSE(server->isIdleLogoutArmed());
    EXPECT_FALSE(logs_.contains("after WebSocket idle timeout"));
    // Once stopped, arming does nothing.
    server->scheduleIdleLogout();
    EXPECT_FALSE(server->isIdleLogoutArmed());
}

}  // namespace
