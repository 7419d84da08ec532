// The real orvex binary: options, texts, exit statuses, start and signal stop.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "orvex_process.h"
#include "wait_for.h"
#include "test_util.h"
#include "ws_test_client.h"

namespace {

using namespace std::chrono_literals;
using orvextest::OrvexProcess;

// The start-up log must show the same version and build time; StartsServesAndStopsOnSigterm spells
// them out again, so both places change together.
const std::string kVersionLine = "orvex 0.1.0+build.1 (built 2026-11-19 15:56:01)\n";

// Tells whether the folder holds anything besides names that begin with .stdout. or .stderr. and
// up to two named exceptions. An empty exception excludes nothing, as no entry has an empty name.
bool hasEntries(const std::string& folder, const std::string& except1, const std::string& except2) {
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        // rfind with position 0 can match only at the start, so this is a prefix test.
        if (name.rfind(".stdout.", 0) == 0 || name.rfind(".stderr.", 0) == 0) continue;
        if (name == except1 || name == except2) continue;
        return true;
    }
    return false;
}

// One command line and the traces it must leave. The texts are searched for as parts of the
// output, so a case needs to give only the piece that matters.
struct QuickCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string stdoutHas;    // "" = stdout must be empty
    std::string stderrHas;    // "" = not checked
    std::string stdoutLacks;  // "" = not checked
};

// The cases also fix that options take effect from left to right: `--help --version` shows the
// help, the reverse shows the version, and `-p abc --help` fails on the port before the help is
// reached.
TEST(OrvexEntry, OptionsThatEndAtOnce) {
    const QuickCase cases[] = {
        {"version", {"--version"}, 0, kVersionLine, "", "Usage:"},
        {"help",
         {"--help"},
         0,
         "Usage: " + orvextest::orvexBinary() + " [options]\nOptions:\n",
         "",
         "orvex 0.1.0"},
        {"short help", {"-h"}, 0, "  -h, --help                Show this help message\n", "", ""},
        {"help before version", {"--help", "--version"}, 0, "Examples:\n", "", "orvex 0.1.0"},
        {"version before help", {"--version", "--help"}, 0, kVersionLine, "", "Usage:"},
        {"port letters", {"-p", "abc"}, 1, "", "Fatal error: stoi", ""},
        {"port letters before help", {"-p", "abc", "--help"}, 1, "", "Fatal error: stoi", ""},
        {"idle letters", {"--idle-logout-timeout", "x"}, 1, "", "Fatal error: stoi", ""},
        {"port too large", {"-p", "70000"}, 1, "", "Invalid port: 70000\n", ""},
        {"port zero", {"-p", "0"}, 1, "", "Invalid port: 0\n", ""},
        {"port negative", {"-p", "-5"}, 1, "", "Invalid port: -5\n", ""},
        {"no token on open host",
         {"--disable-ws-token-auth", "--listen-host", "0.0.0.0"},
         1,
         "",
         "Refusing --disable-ws-token-auth on non-loopback listen host 0.0.0.0\n",
         ""},
        {"missing -c file",
         {"-c", "nothere.ini"},
         1,
         "",
         "Failed to load behavior config from: \"",
         ""},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, so anything found in it at the end was made by that case.
        testutil::TempDir dir;
        OrvexProcess p(c.args, dir.path());
        const auto status = p.wait();
        // Ends the test if there is no exit status, because the next line dereferences the
        // optional.
        ASSERT_TRUE(status.has_value()) << c.name;
        EXPECT_EQ(*status, c.status) << c.name << "\n" << p.err();
        if (c.stdoutHas.empty()) {
            EXPECT_EQ(p.out(), "") << c.name;
        } else {
            EXPECT_NE(p.out().find(c.stdoutHas), std::string::npos) << c.name << "\n" << p.out();
        }
        if (!c.stderrHas.empty()) {
            EXPECT_NE(p.err().find(c.stderrHas), std::string::npos) << c.name << "\n" << p.err();
        }
        if (!c.stdoutLacks.empty()) {
            EXPECT_EQ(p.out().find(c.stdoutLacks), std::string::npos) << c.name;
        }
        // Nothing is created: no log folder, no token file, no data root.
        EXPECT_FALSE(hasEntries(dir.path(), "", "")) << c.name;
    }
}

// The table above looks only for a part of the output. Equality here rules out extra text before
// or after the line.
TEST(OrvexEntry, VersionPrintsExactlyOneLine) {
    testutil::TempDir dir;
    OrvexProcess p({"--version"}, dir.path());
    ASSERT_EQ(p.wait(), 0);
    EXPECT_EQ(p.out(), kVersionLine);
}

// The file name contains a double quote to show the escaping: we"ird.ini is printed as
// we\"ird.ini. The relative path must appear resolved against the folder the binary was started
// in.
TEST(OrvexEntry, MissingConfigFileShowsTheQuotedResolvedPath) {
    testutil::TempDir dir;
    OrvexProcess p({"-c", "conf/we\"ird.ini"}, dir.path());
    ASSERT_EQ(p.wait(), 1);
    // The temporary folder may be reached through a symbolic link; canonical gives the real path,
    // which is the one the message is expected to show.
    const std::string start = std::filesystem::canonical(dir.path()).string();
    EXPECT_EQ(p.err(),
              "Failed to load behavior config from: \"" + start + "/conf/we\\\"ird.ini\"\n");
}

TEST(OrvexEntry, DurableRecoverySettingIsRefusedBeforeTheDataRootExists) {
    testutil::TempDir dir;
    dir.write("install/gateway.defaults.ini",
              "[Recovery]\ndurable_submission_recovery_enabled=true\n");
    // A catalog is supplied so that the start can't fail for lack of one, which would also end
    // with status 1.
    dir.write("install/sites.catalog.json", orvextest::demoCatalog());
    OrvexProcess p({"--install-root", "install", "--data-root", "data"}, dir.path());
    ASSERT_EQ(p.wait(), 1);
    EXPECT_NE(p.err().find("This build only supports durable_submission_recovery_enabled=false\n"),
              std::string::npos);
    EXPECT_NE(
        p.err().find("Refusing to start: durable_submission_recovery_enabled=true; this build "
                     "only supports volatile session bootstrap"),
        std::string::npos);
    // The refusal must come before the data root is created, so a rejected start leaves no folder
    // behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("data")));
}

TEST(OrvexEntry, MissingCatalogEndsWithTheSiteSourceError) {
    testutil::TempDir dir;
    // The install root exists but is empty, so what fails is the search for a catalog and not the
    // folder itself.
    std::filesystem::create_directories(dir.file("install"));
    OrvexProcess p({"--install-root", "install", "--data-root", "data"}, dir.path());
    ASSERT_EQ(p.wait(), 1);
    EXPECT_NE(p.err().find("No valid site catalog"), std::string::npos) << p.err();
    EXPECT_FALSE(std::filesystem::exists(dir.file("data")));
}

// Prepares only the catalog and a port. Each test starts the binary itself, because the options
// differ, and has to use `data` as the data root for the helpers to find its log and token.
class OrvexRunning : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.write("install/sites.catalog.json", orvextest::demoCatalog());
        port_ = orvextest::freePort();
    }
    std::string data() const { return dir_.file("data"); }
    std::string logs() const { return orvextest::logText(data() + "/logs"); }
    // Drops one trailing newline, which would otherwise end up in the connection's query string.
    // An empty text is returned as it is; the check comes first because back() on an empty string
    // is undefined.
    std::string token() const {
        std::string t = testutil::readFile(data() + "/.orvex_token");
        if (!t.empty() && t.back() == '\n') t.pop_back();
        return t;
    }
    // Looks at `data` only, so it says nothing about a process started on another data root.
    bool waitRunning() { return orvextest::waitServing(data()); }

    testutil::TempDir dir_;
    std::uint16_t port_ = 0;
};

TEST_F(OrvexRunning, StartsServesAndStopsOnSigterm) {
    // The later -p wins.
    OrvexProcess p({"--install-root", "install", "--data-root", "data", "-p", "1", "-p",
                    std::to_string(port_), "--idle-logout-timeout", "0"},
                   dir_.path());
    // Nothing may be read from the log or the token file before this point; both belong to a
    // server that is up.
    ASSERT_TRUE(waitRunning()) << p.err() << logs();

    const std::string log = logs();
    // The lines are looked for one by one, so their order is not checked and each missing one is
    // reported by its own text.
    for (const std::string& line : std::vector<std::string>{
             "  CTP Gateway WebSocket Server",
             "  Version: 0.1.0+build.1 (built 2026-11-19 15:56:01)",
             "Behavior config: (built-in defaults)", "Data root: " + data(),
             "Site source: ", "Site count: 1", "WebSocket listen host: 127.0.0.1",
             "WebSocket port: " + std::to_string(port_), "WebSocket token auth: enabled",
             "WebSocket idle logout timeout: 0s", "GatewayService started",
             "WebSocket server started on 127.0.0.1:" + std::to_string(port_),
             "Press Ctrl+C to stop",
             "Runtime-site mode: waiting for site selection and user.login via WebSocket"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    // The token file lies in the data root, owner-only.
    EXPECT_EQ(token().size(), 32u);
    struct stat st {};
    ASSERT_EQ(::stat((data() + "/.orvex_token").c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also holds, leaving the permissions to
    // compare with 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A client with the token gets the current connection status at once.
    testutil::WsTestClient client;
    // 101 is the HTTP status for a completed upgrade to WebSocket.
    ASSERT_EQ(client.connect(port_, "/?token=" + token()), 101);
    auto status = client.receive();
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->find("\"type\":\"connection.status\""), std::string::npos) << *status;
    // No one has logged in yet, so a client that connects must be told that a login is needed.
    EXPECT_NE(status->find("\"session_lifecycle\":\"LOGIN_REQUIRED\""), std::string::npos);
    testutil::WsTestClient intruder;
    // The handshake itself is refused, with 400 where the token from the file got 101.
    EXPECT_EQ(intruder.connect(port_, "/?token=" + std::string(32, '0')), 400);
    client.close();

    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(), 0) << p.err();
    // Read again after the exit, because the earlier copy of the log can't hold the shutdown
    // lines.
    const std::string after = logs();
    EXPECT_NE(after.find("Received signal 15, shutting down..."), std::string::npos);
    EXPECT_NE(after.find("Shutting down..."), std::string::npos);
    EXPECT_NE(after.find("Goodbye!"), std::string::npos);
    // This run never logged in to a front, so stopping it must not ask for a logout.
    EXPECT_EQ(after.find("Requesting CTP logout"), std::string::npos);
    // Compares positions in the log: the WebSocket server has to stop before the gateway service
    // behind it.
    EXPECT_LT(after.find("WebSocket server stopped"), after.find("GatewayService stopped"));
}

// The second process gets its own data root, data2, so the port is the one resource the two
// compete for.
TEST_F(OrvexRunning, PortInUseEndsWithStatusOne) {
    OrvexProcess first(
        {"--install-root", "install", "--data-root", "data", "-p", std::to_string(port_)},
        dir_.path());
    ASSERT_TRUE(waitRunning()) << first.err();
    OrvexProcess second(
        {"--install-root", "install", "--data-root", "data2", "-p", std::to_string(port_)},
        dir_.path());
    // No wait for serving here: the second process is expected to end by itself.
    ASSERT_EQ(second.wait(), 1);
    EXPECT_NE(second.err().find("Failed to start WebSocket server on port " +
                                std::to_string(port_) + ". Port may be in use.\n"),
              std::string::npos)
        << second.err();
    first.signal(SIGTERM);
    // The first process must come through the other's failed start unharmed and still stop with
    // status 0.
    EXPECT_EQ(first.wait(), 0);
}

// An empty host is accepted and not refused as an error; the client's connection shows that the
// server can then be reached on loopback.
TEST_F(OrvexRunning, EmptyListenHostListensOnLoopback) {
    OrvexProcess p({"--install-root", "install", "--data-root", "data", "-p", std::to_string(port_),
                    "--listen-host", ""},
                   dir_.path());
    ASSERT_TRUE(waitRunning()) << p.err();
    // The newline right after the blank is the point of the check: the log shows the option as
    // given, not the address used in its place.
    EXPECT_NE(logs().find("WebSocket listen host: \n"), std::string::npos);
    testutil::WsTestClient client;
    EXPECT_EQ(client.connect(port_, "/?token=" + token()), 101);
    client.close();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
}

}  // namespace
