/*
 * Tests the site probe from parsing a front string, through a single TCP connect and its rounded
 * latency, to the rows and JSON built for whole sites. Connect tests use real loopback sockets
 * whose listening state and backlog select an ok, failed or timeout outcome, so no outside network
 * is needed. Tests of row assembly replace the connect with a hook that counts calls and returns
 * chosen results. A LoopbackPort must outlive the probes aimed at it, and ready() has to be
 * checked before its port is used.
 */
#include "config/site_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A loopback TCP socket bound to a free port; listening or not, as asked.
class LoopbackPort {
  public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. Each
    // step runs only if the earlier ones succeeded, so bound_ ends true only when the whole chain,
    // including a requested listen, worked. A failure does not throw; callers learn of it through
    // ready().
    explicit LoopbackPort(bool listening, int backlog = 16) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        socklen_t len = sizeof(addr);
        bound_ = bound_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
        port_ = ntohs(addr.sin_port);
        if (listening) bound_ = bound_ && ::listen(fd_, backlog) == 0;
    }
    // The object owns the listener and the client sockets in held_. Copying is deleted because two
    // copies would close the same descriptors.
    ~LoopbackPort() {
        for (int fd : held_) ::close(fd);
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    bool ready() const { return bound_; }
    int port() const { return port_; }
    std::string front() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

    // Completes one connection that is never accepted: with backlog 0 the accept queue is then
    // full and further SYNs get no answer.
    bool fillAcceptQueue() {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (c < 0) return false;
        // Stored before connect, so the destructor closes the descriptor even if the connection
        // fails.
        held_.push_back(c);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Needs the port found by the constructor, and a socket that is already listening, or the
        // connect is refused.
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        return ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    bool bound_ = false;
    std::vector<int> held_;
};

// Goes through the real parser, so the connect tests get the same parsed form that a configured
// front would have.
ParsedTcpFront loopbackFront(int port) {
    return parseTcpIpv4Front("tcp://127.0.0.1:" + std::to_string(port));
}

TEST(SiteProbeParse, GrammarTable) {
    struct Case {
        std::string front;
        bool ok;
        std::string host;
        int port;
        std::string address;
    } cases[] = {
        {"tcp://180.168.146.187:10201", true, "180.168.146.187", 10201, "180.168.146.187:10201"},
        {"tcp://127.0.0.1:65535", true, "127.0.0.1", 65535, "127.0.0.1:65535"},
        {"tcp://127.0.0.1:00080", true, "127.0.0.1", 80, "127.0.0.1:00080"},
        {"tcp://001.02.3.4:1", true, "001.02.3.4", 1, "001.02.3.4:1"},
        {"tcp://0.0.0.0:1", true, "0.0.0.0", 1, "0.0.0.0:1"},
        {"tcp://127.0.0.1:0", false, "", 0, "127.0.0.1:0"},
        {"tcp://127.0.0.1:65536", false, "", 0, "127.0.0.1:65536"},
        {"tcp://127.0.0.1:123456", false, "", 0, "127.0.0.1:123456"},
        {"tcp://127.0.0.1:000080", false, "", 0, "127.0.0.1:000080"},
        {"tcp://127.0.0.1:+80", false, "", 0, "127.0.0.1:+80"},
        {"tcp://127.0.0.1:8o", false, "", 0, "127.0.0.1:8o"},
        {"tcp://127.0.0.1:", false, "", 0, "127.0.0.1:"},
        {"tcp://127.0.0.1", false, "", 0, "127.0.0.1"},
        {"tcp://:80", false, "", 0, ":80"},
        {"tcp://256.1.1.1:80", false, "", 0, "256.1.1.1:80"},
        {"tcp://1.2.3:80", false, "", 0, "1.2.3:80"},
        {"tcp://1.2.3.4.5:80", false, "", 0, "1.2.3.4.5:80"},
        {"tcp://1.2.3.4.:80", false, "", 0, "1.2.3.4.:80"},
        {"tcp://1..3.4:80", false, "", 0, "1..3.4:80"},
        {"tcp://0001.2.3.4:80", false, "", 0, "0001.2.3.4:80"},
        {"tcp://1.2.3.4 :80", false, "", 0, "1.2.3.4 :80"},
        {"tcp:// 1.2.3.4:80", false, "", 0, " 1.2.3.4:80"},
        {"tcp://-1.2.3.4:80", false, "", 0, "-1.2.3.4:80"},
        {"tcp://front.example.com:80", false, "", 0, "front.example.com:80"},
        {"tcp://[::1]:80", false, "", 0, "[::1]:80"},
        {"TCP://1.2.3.4:80", false, "", 0, "TCP://1.2.3.4:80"},
        {"1.2.3.4:80", false, "", 0, "1.2.3.4:80"},
        {"tcp:/1.2.3.4:80", false, "", 0, "tcp:/1.2.3.4:80"},
        {"tcp://", false, "", 0, ""},
        {"", false, "", 0, ""},
    };
    for (const auto& c : cases) {
        // Adds the input string to a failure message, since the expectations alone would not say
        // which row broke.
        SCOPED_TRACE(c.front);
        const ParsedTcpFront p = parseTcpIpv4Front(c.front);
        EXPECT_EQ(p.ok, c.ok);
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(p.address, c.address);
    }
}

// The cases sit on both sides of each half step: 49'999 ns is just under 0.05 ms and gives 0.0,
// while 50'000 ns gives 0.1. 1'250'000 ns must give 1.3, where rounding halves to even would give
// 1.2. 1'349'999 ns stays at 1.3, which rules out rounding in two stages, and 999'950'000 ns
// carries over to 1000.0.
TEST(SiteProbeLatency, RoundsToOneDecimalHalvesAwayFromZero) {
    struct Case {
        std::int64_t ns;
        double ms;
    } cases[] = {
        {0, 0.0},         {49'999, 0.0},    {50'000, 0.1},         {1'249'999, 1.2},
        {1'250'000, 1.3}, {1'349'999, 1.3}, {999'950'000, 1000.0}, {2'000'000'000, 2000.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(probeLatencyMs(nanoseconds(c.ns)), c.ms) << c.ns;
    }
}

TEST(SiteProbeFront, FailedFrontHasNoLatency) {
    const FrontProbeResult r = failedFront("1.2.3.4:5");
    EXPECT_EQ(r.address, "1.2.3.4:5");
    EXPECT_EQ(r.status, "failed");
    EXPECT_FALSE(r.latency_ms.has_value());
}

// Nothing calls accept: the kernel completes the handshake for a listening socket, and that is
// enough for the probe to report ok.
TEST(SiteProbeFront, ListeningLoopbackPortIsOkWithRoundedLatency) {
    LoopbackPort server(/*listening=*/true);
    ASSERT_TRUE(server.ready());
    const FrontProbeResult r = probeTcpFront(loopbackFront(server.port()));
    EXPECT_EQ(r.status, "ok");
    EXPECT_EQ(r.address, "127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(r.latency_ms.has_value());
    EXPECT_GE(*r.latency_ms, 0.0);
    // A value with one decimal becomes a whole number when multiplied by ten. The tolerance is
    // there because most tenths have no exact binary form.
    const double tenths = *r.latency_ms * 10.0;
    EXPECT_NEAR(tenths, std::round(tenths), 1e-6);
}

// Keeping the port bound stops another process from listening on it, so the connect is reliably
// refused. This must read as failed, not as a timeout.
TEST(SiteProbeFront, BoundButNotListeningPortIsFailed) {
    LoopbackPort closed(/*listening=*/false);
    ASSERT_TRUE(closed.ready());
    const FrontProbeResult r = probeTcpFront(loopbackFront(closed.port()));
    EXPECT_EQ(r.status, "failed");
    EXPECT_FALSE(r.latency_ms.has_value());
}

TEST(SiteProbeFront, LeadingZeroOctetPassesGrammarButFailsConversion) {
    LoopbackPort server(/*listening=*/true);
    ASSERT_TRUE(server.ready());
    const ParsedTcpFront front =
        parseTcpIpv4Front("tcp://127.000.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(front.ok);
    const FrontProbeResult r = probeTcpFront(front);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.address, front.address);
}

TEST(SiteProbeFront, UnansweredConnectTimesOut) {
    LoopbackPort server(/*listening=*/true, /*backlog=*/0);
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(server.fillAcceptQueue());
    const auto start = std::chrono::steady_clock::now();
    // Passes a short limit in place of the default so the test stays quick. The later check allows
    // 10 ms of slack below 300 ms and sets no upper bound, so a slow machine does not fail it.
    const FrontProbeResult r = probeTcpFront(loopbackFront(server.port()), milliseconds(300));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, "timeout");
    EXPECT_FALSE(r.latency_ms.has_value());
    EXPECT_GE(elapsed, milliseconds(290));
}

// An empty list must produce no rows and no thread, and the JSON is still a valid empty array.
TEST(SiteProbe, EmptyInputStartsNoThread) {
    int started = 0;
    SiteProbeHooks hooks;
    hooks.before_thread_start = [&started] { ++started; };
    EXPECT_TRUE(probeSiteFronts({}, hooks).empty());
    EXPECT_EQ(started, 0);
    EXPECT_EQ(siteProbeSitesJson({}), "[]");
}

TEST(SiteProbe, UnparsableFrontsFailWithoutAConnectionAttempt) {
    // Atomic because the hook runs on probe threads, not on the thread that reads the count.
    std::atomic<int> attempts{0};
    SiteProbeHooks hooks;
    hooks.probe_front = [&attempts](const ParsedTcpFront&) {
        ++attempts;
        return FrontProbeResult{"", "ok", 1.0};
    };
    // Both fronts fail to parse, so the hook, which would answer ok, must stay unused. The td
    // address keeps its upper-case scheme because that prefix is not recognised, while the md
    // address has its prefix removed.
    const auto rows =
        probeSiteFronts({{"s1", "Site 1", "TCP://1.2.3.4:80", "tcp://front.example:80"}}, hooks);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(attempts.load(), 0);
    EXPECT_EQ(rows[0].site_id, "s1");
    EXPECT_EQ(rows[0].site_name, "Site 1");
    EXPECT_EQ(rows[0].td.status, "failed");
    EXPECT_EQ(rows[0].td.address, "TCP://1.2.3.4:80");
    EXPECT_EQ(rows[0].md.status, "failed");
    EXPECT_EQ(rows[0].md.address, "front.example:80");
    EXPECT_EQ(siteProbeSitesJson(rows),
              "[{\"md_address\":\"front.example:80\",\"md_latency_ms\":null,\"md_status\":"
              "\"failed\",\"site_id\":\"s1\",\"site_name\":\"Site 1\",\"td_address\":\"TCP://"
              "1.2.3.4:80\",\"td_latency_ms\":null,\"td_status\":\"failed\"}]");
}

TEST(SiteProbe, ResultsLandInTheirOwnRowAndSide) {
    // The injected probe answers by port, so each result shows which job produced it.
    SiteProbeHooks hooks;
    std::atomic<int> attempts{0};
    hooks.probe_front = [&attempts](const ParsedTcpFront& f) {
        ++attempts;
        // Odd ports answer ok with a tenth of the port as latency, even ports time out: port 11
        // gives 1.1 ms and port 12 gives none. The "ignored" address must not reach the rows,
        // which carry the address parsed from the input.
        if (f.port % 2 == 1) return FrontProbeResult{"ignored", "ok", f.port / 10.0};
        return FrontProbeResult{"ignored", "timeout", std::nullopt};
    };
    const std::vector<SiteProbeInput> inputs{
        {"a", "A", "tcp://10.0.0.1:11", "tcp://10.0.0.1:12"},
        {"b", "B", "bad", "tcp://10.0.0.2:13"},
        {"c", "C", "tcp://10.0.0.3:14", "tcp://10.0.0.3:14"},  // same front twice: two jobs
    };
    const auto rows = probeSiteFronts(inputs, hooks);
    ASSERT_EQ(rows.size(), 3u);
    // Six fronts less the unparsable "bad" leave five jobs; the repeated front on site "c" is
    // probed twice and not merged.
    EXPECT_EQ(attempts.load(), 5);
    EXPECT_EQ(rows[0].site_id, "a");
    EXPECT_EQ(rows[0].td.status, "ok");
    EXPECT_EQ(rows[0].td.address, "10.0.0.1:11");
    EXPECT_DOUBLE_EQ(*rows[0].td.latency_ms, 1.1);
    EXPECT_EQ(rows[0].md.status, "timeout");
    EXPECT_EQ(rows[1].site_id, "b");
    EXPECT_EQ(rows[1].td.status, "failed");
    EXPECT_EQ(rows[1].td.address, "bad");
    EXPECT_EQ(rows[1].md.status, "ok");
    EXPECT_EQ(rows[1].md.address, "10.0.0.2:13");
    EXPECT_EQ(rows[2].td.status, "timeout");
    EXPECT_EQ(rows[2].md.status, "timeout");
    EXPECT_EQ(rows[2].md.address, "10.0.0.3:14");
}

// Compares the exact text, which fixes the key order, the quote escaping and the unescaped UTF-8
// output. A measured 0.0 must stay distinct from a missing latency, which becomes null.
TEST(SiteProbe, JsonKeysAreSortedAndLatenciesAreNumbersOrNull) {
    const std::vector<SiteProbeRow> rows{
        {"s1", "上期一号", {"127.0.0.1:1", "ok", 1.5}, {"127.0.0.1:2", "ok", 0.0}},
        {"s2",
         "S \"2\"",
         {"127.0.0.1:3", "timeout", std::nullopt},
         {"127.0.0.1:4", "failed", std::nullopt}},
    };
    const std::string text = siteProbeSitesJson(rows);
    EXPECT_EQ(text,
              "[{\"md_address\":\"127.0.0.1:2\",\"md_latency_ms\":0.0,\"md_status\":\"ok\","
              "\"site_id\":\"s1\",\"site_name\":\"上期一号\",\"td_address\":\"127.0.0.1:1\","
              "\"td_latency_ms\":1.5,\"td_status\":\"ok\"},"
              "{\"md_address\":\"127.0.0.1:4\",\"md_latency_ms\":null,\"md_status\":\"failed\","
              "\"site_id\":\"s2\",\"site_name\":\"S \\\"2\\\"\",\"td_address\":\"127.0.0.1:3\","
              "\"td_latency_ms\":null,\"td_status\":\"timeout\"}]");
    const auto parsed = nlohmann::json::parse(text);
    ASSERT_EQ(parsed.size(), 2u);
    // A whole latency has to be written with its decimal point, as in 0.0 above, or the parser
    // would read it back as an integer.
    EXPECT_TRUE(parsed[0]["td_latency_ms"].is_number_float());
    EXPECT_TRUE(parsed[1]["td_latency_ms"].is_null());
}

// The byte 0xff can never occur in valid UTF-8, and nlohmann's dump throws on such input by
// default. Parsing the result matters too, because the parser rejects invalid UTF-8 and so shows
// that the bad byte was not copied through.
TEST(SiteProbe, InvalidUtf8InANameDoesNotThrow) {
    const std::vector<SiteProbeRow> rows{
        {"s", std::string("bad\xff"), failedFront("x"), failedFront("y")}};
    std::string text;
    EXPECT_NO_THROW(text = siteProbeSitesJson(rows));
    EXPECT_NO_THROW(nlohmann::json::parse(text));
}

// The whole road over real loopback sockets: an answering front, a refusing one, one whose
// SYNs go unanswered (full accept queue) and an unparsable one.
TEST(SiteProbe, RealLoopbackFrontsEndToEnd) {
    LoopbackPort up(/*listening=*/true);
    LoopbackPort refusing(/*listening=*/false);
    LoopbackPort silent(/*listening=*/true, /*backlog=*/0);
    ASSERT_TRUE(up.ready() && refusing.ready() && silent.ready());
    ASSERT_TRUE(silent.fillAcceptQueue());

    const auto start = std::chrono::steady_clock::now();
    const auto rows = probeSiteFronts({
        {"up", "Up", up.front(), up.front()},
        {"down", "Down", silent.front(), refusing.front()},
        {"bad", "Bad", "tcp://localhost:1", ""},
    });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].td.status, "ok");
    EXPECT_EQ(rows[0].md.status, "ok");
    EXPECT_EQ(rows[1].td.status, "timeout");
    EXPECT_EQ(rows[1].md.status, "failed");
    EXPECT_EQ(rows[2].td.status, "failed");
    EXPECT_EQ(rows[2].md.status, "failed");
    // All four connects ran in one batch, bounded below by the 2 s time-out.
    EXPECT_GE(elapsed, milliseconds(1900));

    const auto parsed = nlohmann::json::parse(siteProbeSitesJson(rows));
    EXPECT_EQ(parsed[1]["td_status"], "timeout");
    EXPECT_EQ(parsed[1]["md_status"], "failed");
    EXPECT_TRUE(parsed[1]["td_latency_ms"].is_null());
    EXPECT_TRUE(parsed[1]["md_latency_ms"].is_null());
    EXPECT_TRUE(parsed[0]["td_latency_ms"].is_number_float());
}

}  // namespace
