// Requests through a real client against the running binary: the envelope table, the site
// list and a probe of fronts that listen on loopback ports.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "../websocket/dispatch_golden_cases.h"
#include "orvex_process.h"
#include "wait_for.h"
#include "test_util.h"
#include "ws_test_client.h"

namespace {

using namespace std::chrono_literals;
using orvextest::OrvexProcess;

// A loopback TCP listener that only accepts (the probe needs nothing more).
class Listener {
  public:
    // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then
    // reads back. accept() is never called: the kernel completes handshakes for a listening socket
    // by itself, up to the backlog, and that is enough for a connect to succeed.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(fd_, 16);
        // getsockname reads this as the size of the buffer and overwrites it with the length used,
        // so it has to be set before the call.
        socklen_t len = sizeof(addr);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        // The port is stored in network byte order and must be converted before it is put into a
        // catalog or an address text.
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Each test gets its own binary, started on a catalog that names the two listeners as the site's
// fronts, and one client that is already connected.
class OrvexDispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        // Has to be written before the start, since the binary reads its sites from the install
        // root.
        dir_.write("install/sites.catalog.json", orvextest::demoCatalog(td_.port(), md_.port()));
        process_ = orvextest::startServing({"--install-root", "install", "--data-root", "data"},
                                           dir_.path(), dir_.file("data"), &port_);
        ASSERT_TRUE(orvextest::waitServing(dir_.file("data"))) << process_->err();
        const std::string token = orvextest::readToken(dir_.file("data"));
        ASSERT_EQ(client_.connect(port_, "/?token=" + token), 101);
        // The status sent on connecting is consumed here, so the tests begin with their own
        // answers.
        auto status = client_.receive();
        ASSERT_TRUE(status.has_value());
        ASSERT_NE(status->find("\"type\":\"connection.status\""), std::string::npos);
    }
    // The next message that is not a pushed connection status: the status broadcast of the
    // server's start may race the client's open and come after its replay.
    std::optional<std::string> reply(std::chrono::milliseconds timeout = 10s) {
        // Skips statuses wherever they fall; tests may therefore compare the next message as an
        // answer without caring about the broadcast.
        return client_.receiveUntil(
            [](const std::string& m) {
                return m.find("\"type\":\"connection.status\"") == std::string::npos;
            },
            timeout);
    }
    // The client leaves first, then SIGTERM must end the binary with status 0, so every test also
    // checks an orderly stop.
    void TearDown() override {
        client_.close();
        process_->signal(SIGTERM);
        EXPECT_EQ(process_->wait(), 0);
    }

    // Members are destroyed in reverse order: the client and the process go before the folder they
    // use and before the listeners.
    Listener td_;
    Listener md_;
    testutil::TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<OrvexProcess> process_;
    testutil::WsTestClient client_;
};

TEST_F(OrvexDispatch, EnvelopeTable) {
    // The cases share one connection and run in table order, so a request that broke the
    // connection would fail those after it. Answers are compared as whole texts.
    for (const auto& c : dispatch_golden::envelopeCases()) {
        ASSERT_TRUE(client_.sendText(c.request)) << c.name;
        auto answer = reply();
        ASSERT_TRUE(answer.has_value()) << c.name;
        EXPECT_EQ(*answer, c.reply) << c.name;
    }
}

TEST_F(OrvexDispatch, SiteListAndProbe) {
    client_.sendText(R"({"type":"site.list","req_id":"l1"})");
    auto list = reply();
    ASSERT_TRUE(list.has_value());
    // A whole-text comparison also fixes the order of keys, which is alphabetical at each level.
    EXPECT_EQ(
        *list,
        R"({"data":{"error":null,"sites":[{"broker_id":"9999","node_type":"site","parent_id":null,"site_id":"sim_a","site_name":"Sim A"}],"success":true},"req_id":"l1","type":"site.list.ack"})");

    client_.sendText(R"({"type":"site.probe","req_id":"p1"})");
    // A probe has to reach out to the fronts before it can answer, so it gets 30 s instead of the
    // usual 10 s.
    auto probe = reply(30s);
    ASSERT_TRUE(probe.has_value());
    const std::string td = "127.0.0.1:" + std::to_string(td_.port());
    const std::string md = "127.0.0.1:" + std::to_string(md_.port());
    // Only parts of this answer are checked, which leaves its other fields free. The ports differ
    // in each run, so the expected addresses are built from the listeners.
    EXPECT_NE(probe->find("\"req_id\":\"p1\",\"type\":\"site.probe.ack\""), std::string::npos)
        << *probe;
    EXPECT_NE(probe->find("\"td_address\":\"" + td + "\""), std::string::npos) << *probe;
    EXPECT_NE(probe->find("\"md_address\":\"" + md + "\""), std::string::npos) << *probe;
    EXPECT_NE(probe->find("\"td_status\":\"ok\""), std::string::npos) << *probe;
    EXPECT_NE(probe->find("\"md_status\":\"ok\""), std::string::npos) << *probe;
    EXPECT_NE(probe->find("\"success\":true"), std::string::npos) << *probe;

    // A string where an array belongs must refuse the whole request: the site exists, yet `sites`
    // comes back empty.
    client_.sendText(R"({"type":"site.probe","req_id":"p2","data":{"site_ids":"sim_a"}})");
    auto refused = reply();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(
        *refused,
        R"({"data":{"error":{"code":"INVALID_REQUEST","message":"site_ids must be an array"},"sites":[],"success":false},"req_id":"p2","type":"site.probe.ack"})");
}

}  // namespace
