// What a client sends reaches the running process's log only redacted, escaped and bounded;
// the log and the token are the owner's alone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "orvex_process.h"
#include "wait_for.h"
#include "ws_test_client.h"

namespace {

using orvextest::OrvexProcess;

class OrvexLogSafety : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.write("install/sites.catalog.json", orvextest::demoCatalog());
        process_ = orvextest::startServing({"--install-root", "install", "--data-root", "data"},
                                           dir_.path(), data(), &port_);
        ASSERT_TRUE(orvextest::waitServing(data())) << process_->err();
    }
    std::string data() const { return dir_.file("data"); }
    std::string logs() const { return orvextest::logText(data() + "/logs"); }
    bool has(const std::string& text) const { return logs().find(text) != std::string::npos; }
    std::string token() const {
        std::string t = testutil::readFile(data() + "/.orvex_token");
        if (!t.empty() && t.back() == '\n') t.pop_back();
        return t;
    }
    unsigned modeOf(const std::string& path) const {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return 0;
        return st.st_mode & 0777;
    }

    testutil::TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<OrvexProcess> process_;
};

TEST_F(OrvexLogSafety, MessagesAreLoggedRedactedEscapedAndBounded) {
    struct Case {
        std::string name;
        std::string message;
        std::string logged;              // this text is in the log once the reply came
        std::vector<std::string> never;  // and these never are
        bool binary = false;             // a text frame must be UTF-8; a binary one need not
    };
    const std::string big =
        R"({"type":"site.list","req_id":"big","note":")" + std::string(1000000, 'n') + R"("})";
    const Case cases[] = {
        {"key written with an escape",
         R"({"type":"site.list","req_id":"k1","pass\u0077ord":"hunter2"})",
         R"("pass\u0077ord":"***")",
         {"hunter2"}},
        {"unparsable text with an escaped quote in the secret",
         R"({"type":"site.list","password":"ab\"cd","req_id":"k2")",
         R"({"type":"site.list","password":"***")",
         {"ab\\\"cd", "k2"}},
        {"control bytes cannot forge a line or reach the terminal",
         "{\"type\":\"x\",\"req_id\":\"k3\",\"note\":\"\x1b[2J\r\n[2026-01-01 00:00:00.000] "
         "[ERROR] forged\x7f\xff\"}",
         "\"note\":\"\\x1b[2J\\r\\n[2026-01-01 00:00:00.000] [ERROR] forged\\x7f\\xff\"}",
         {"\x1b", "\n[2026-01-01", "\x7f", "\xff"},
         true},
        {"a number beyond the double range in a secret",
         R"({"type":"user.login","req_id":"k4","data":{"site_id":"sim_a","user_id":"u1","password":987654321e400}})",
         R"("password":"***")",
         {"987654321", "Exception processing request"}},
        {"a long message is logged cut, with its full size",
         big,
         "... [cut, " + std::to_string(big.size()) + " bytes]",
         {std::string(5000, 'n')}},
    };

    testutil::WsTestClient client;
    ASSERT_EQ(client.connect(port_, "/?token=" + token()), 101);
    for (const auto& c : cases) {
        ASSERT_TRUE(c.binary ? client.sendBinary(c.message) : client.sendText(c.message)) << c.name;
        // The reply is the sentinel: the message has been logged before it was answered.
        ASSERT_TRUE(client.receiveUntil([](const std::string& m) {
            return m.find("\"type\":\"connection.status\"") == std::string::npos;
        })) << c.name;
        EXPECT_TRUE(testutil::waitFor([&] { return has(c.logged); })) << c.name << "\n" << logs();
        const std::string log = logs();
        const std::string console = process_->out() + process_->err();
        for (const auto& text : c.never) {
            EXPECT_EQ(log.find(text), std::string::npos) << c.name << ": " << text;
            EXPECT_EQ(console.find(text), std::string::npos) << c.name << ": " << text;
        }
    }
    // The server's lines carry its source name, not a C++ file name.
    EXPECT_TRUE(has("] [WebSocketServer:"));
    EXPECT_FALSE(has("websocket_server.cpp"));
    EXPECT_FALSE(has("requests.cpp"));

    // A message above 1 MiB is refused by its announced size with 1009, never read whole.
    ASSERT_TRUE(client.sendAnnouncedText(10u * 1024 * 1024, std::string(65536, 'x')));
    EXPECT_TRUE(client.waitClosed());
    EXPECT_EQ(client.closeCode(), 1009);
    EXPECT_FALSE(has("[payload_size=10485760]"));

    // The process serves the next client as before.
    testutil::WsTestClient next;
    ASSERT_TRUE(
        testutil::waitFor([&] { return next.connect(port_, "/?token=" + token()) == 101; }));
    ASSERT_TRUE(next.sendText(R"({"type":"site.list","req_id":"after"})"));
    EXPECT_TRUE(next.receiveUntil(
        [](const std::string& m) { return m.find("\"req_id\":\"after\"") != std::string::npos; }));
}

TEST_F(OrvexLogSafety, LogFolderLogFileAndTokenAreTheOwnersOnly) {
    EXPECT_EQ(modeOf(data() + "/logs"), 0700u);
    bool sawFile = false;
    for (const auto& entry : std::filesystem::directory_iterator(data() + "/logs")) {
        sawFile = true;
        EXPECT_EQ(modeOf(entry.path().string()), 0600u) << entry.path();
    }
    EXPECT_TRUE(sawFile);
    EXPECT_EQ(modeOf(data() + "/.orvex_token"), 0600u);
}

}  // namespace
