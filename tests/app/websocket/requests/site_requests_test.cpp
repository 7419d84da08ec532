// "site.list" and "site.probe": synchronous answers, and the probe job's broadcast against
// real loopback ports.

#include "websocket/site_requests.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "config/site_probe.h"
#include "gateway/gateway_service.h"
#include "log_capture.h"
#include "wait_for.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A loopback port that accepts connections while the object lives.
class Listener {
  public:
    // The port in addr is left at 0, so the kernel picks a free one and getsockname reads it back.
    // Nothing calls accept: once the socket listens, the kernel completes handshakes into the
    // backlog, which is enough for a connect to succeed.
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(fd, 16);
        socklen_t len = sizeof(addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd); }
    int fd = -1;
    std::uint16_t port = 0;
};

// A loopback port nobody listens on (bound a moment ago, then released).
std::uint16_t closedPort() {
    Listener l;
    // The port is copied into the return value before the destructor closes the socket.
    return l.port;
}

// Collects what the handler broadcasts. The probe job pushes from its own thread while the test
// reads, so messages is touched only under the mutex.
class Broadcasts {
  public:
    void push(const std::string& text) {
        {
            // The inner scope releases the mutex before the notify, so a woken waiter can take it
            // at once.
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back(text);
        }
        cv.notify_all();
    }
    // The n-th message (0-based), waiting up to 10 s.
    std::string waitFor(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate looks at the stored count, so a message pushed before the wait began is
        // found as well. A timeout gives an empty string, which fails the caller's text comparison
        // or makes its json::parse throw.
        if (!cv.wait_for(lock, 10s, [&] { return messages.size() > n; })) return "";
        return messages[n];
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }

  private:
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> messages;
};

// The fronts are taken as they are: an empty string leaves one unset and "bogus" gives a malformed
// address.
SiteDefinition siteDef(const std::string& id, const std::string& td, const std::string& md) {
    SiteDefinition d;
    d.site_id = id;
    d.site_name = "Site " + id;
    d.broker_id = "9999";
    d.ctp.td_front = td;
    d.ctp.md_front = md;
    return d;
}

// Fills two lists: sites holds the nodes that "site.list" returns, site_definitions the entries
// that can be probed. The group goes only into the first, so it is listed but yields no probe row.
std::shared_ptr<GatewayService> gatewayWith(const std::vector<SiteDefinition>& defs,
                                            bool withGroup = true) {
    GatewayConfig config;
    if (withGroup) {
        GatewaySite group;
        group.site_id = "grp";
        group.site_name = "Group";
        group.node_type = "group";
        config.sites.push_back(group);
    }
    for (const auto& d : defs) config.sites.push_back(d.node());
    config.site_definitions = defs;
    return std::make_shared<GatewayService>(config);
}

// nullptr leaves "data" out and "{}" sends it empty. Both ask for all sites, unlike an empty
// site_ids array, which asks for none.
json probeRequest(const char* data) {
    json r = {{"type", "site.probe"}, {"req_id", "p1"}};
    if (data != nullptr) r["data"] = json::parse(data);
    return r;
}

const std::string kEmptyProbeOk =
    R"({"data":{"error":null,"sites":[],"success":true},"req_id":"p1","type":"site.probe.ack"})";

// The hooks capture this and use running and out, so both are declared before sites: they exist
// when it is built, and it is destroyed before them. Without a probe function the handler does its
// own probing over real connections.
struct Fixture {
    explicit Fixture(std::shared_ptr<GatewayService> gw,
                     SiteRequests::ProbeFunction probe = nullptr, bool runningFlag = true)
        : running(runningFlag),
          sites(std::move(gw), SiteRequests::Hooks{[this] { return running; },
                                                   [this](const std::string& t) { out.push(t); },
                                                   std::move(probe)}) {}
    bool running;
    Broadcasts out;
    SiteRequests sites;
};

TEST(SiteList, WithoutGatewayIsEmpty) {
    Fixture f(nullptr);
    EXPECT_EQ(
        f.sites.handleSiteRequest("site.list", json::object(), "r"),
        R"({"data":{"error":null,"sites":[],"success":true},"req_id":"r","type":"site.list.ack"})");
}

TEST(SiteList, KeepsConfigurationOrder) {
    // "b" is configured before "a", so an answer sorted by id would fail. The group row carries
    // website_url even when it is empty, while the row for "b" leaves the key out.
    Fixture f(gatewayWith({siteDef("b", "", ""), siteDef("a", "", "")}));
    const json reply = json::parse(f.sites.handleSiteRequest("site.list", json::object(), ""));
    ASSERT_EQ(reply["data"]["sites"].size(), 3u);
    EXPECT_EQ(reply["data"]["sites"][0]["site_id"], "grp");
    EXPECT_EQ(reply["data"]["sites"][0]["website_url"], "");
    EXPECT_EQ(reply["data"]["sites"][1]["site_id"], "b");
    EXPECT_FALSE(reply["data"]["sites"][1].contains("website_url"));
    EXPECT_EQ(reply["data"]["sites"][2]["site_id"], "a");
}

TEST(SiteRequestsOther, UnknownSiteType) {
    Fixture f(nullptr);
    // An unknown type is answered with type "error", not with an acknowledgement named after the
    // request.
    EXPECT_EQ(
        f.sites.handleSiteRequest("site.delete", json::object(), "q"),
        R"({"data":{"error":{"code":"UNKNOWN_TYPE","message":"Unknown message type: site.delete"},"success":false},"req_id":"q","type":"error"})");
}

TEST(SiteProbe, RequestValidationAndImmediateAnswers) {
    // None of these requests may start a job. If one did, the throwing probe would end in a
    // failure broadcast, which the final count of zero is there to catch.
    Fixture f(gatewayWith({siteDef("a", "tcp://127.0.0.1:1", "tcp://127.0.0.1:2")}),
              [](const std::vector<SiteProbeInput>&) -> std::vector<SiteProbeRow> {
                  throw std::logic_error("must not probe");
              });
    const struct {
        const char* data;
        std::string reply;
    } cases[] = {
        {R"({"site_ids":"a"})",
         R"({"data":{"error":{"code":"INVALID_REQUEST","message":"site_ids must be an array"},"sites":[],"success":false},"req_id":"p1","type":"site.probe.ack"})"},
        {R"({"site_ids":["a",""]})",
         R"({"data":{"error":{"code":"INVALID_REQUEST","message":"site_ids must be non-empty strings"},"sites":[],"success":false},"req_id":"p1","type":"site.probe.ack"})"},
        {R"({"site_ids":[1]})",
         R"({"data":{"error":{"code":"INVALID_REQUEST","message":"site_ids must be non-empty strings"},"sites":[],"success":false},"req_id":"p1","type":"site.probe.ack"})"},
        {R"({"site_ids":[]})", kEmptyProbeOk},
        {R"({"site_ids":["nowhere","grp"]})", kEmptyProbeOk},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.sites.handleSiteRequest("site.probe", probeRequest(c.data), "p1"), c.reply)
            << c.data;
        // A flag left set by an immediate answer would make the next valid probe be refused as
        // already in progress.
        EXPECT_FALSE(f.sites.probeInFlight()) << c.data;
    }
    EXPECT_EQ(f.out.size(), 0u);
}

TEST(SiteProbe, NoGatewayOrNotRunning) {
    Fixture noGateway(nullptr);
    EXPECT_EQ(noGateway.sites.handleSiteRequest("site.probe", probeRequest(nullptr), "p1"),
              kEmptyProbeOk);

    // The gateway and its site are fine here; only the running flag is off. The refusal must come
    // before the in-flight flag is taken.
    Fixture stopped(gatewayWith({siteDef("a", "tcp://127.0.0.1:1", "")}), nullptr, false);
    EXPECT_EQ(
        stopped.sites.handleSiteRequest("site.probe", probeRequest(nullptr), "p1"),
        R"({"data":{"error":{"code":"PROCESSING_ERROR","message":"Site probe is unavailable"},"sites":[],"success":false},"req_id":"p1","type":"site.probe.ack"})");
    EXPECT_FALSE(stopped.sites.probeInFlight());
}

TEST(SiteProbe, BroadcastsRowsOfRealLoopbackFronts) {
    // td has to outlive both probes, because its destructor closes the port they connect to.
    Listener td;
    const std::uint16_t closed = closedPort();
    const std::string tdFront = "tcp://127.0.0.1:" + std::to_string(td.port);
    const std::string mdFront = "tcp://127.0.0.1:" + std::to_string(closed);
    // Sites a and b fail on opposite sides: a has a good td front and a closed md port, b a
    // malformed td front and a good md one. A row that mixed up the two fronts would show. Site c
    // is left out by the first filter and appears only when all are probed.
    Fixture f(gatewayWith({siteDef("a", tdFront, mdFront), siteDef("b", "bogus", tdFront),
                           siteDef("c", tdFront, tdFront)}));

    // The filter keeps configuration order and ignores unknown ids.
    EXPECT_EQ(f.sites.handleSiteRequest("site.probe",
                                        probeRequest(R"({"site_ids":["b","zzz","a"]})"), "p1"),
              "");
    // The empty return above means that the job has started and its answer will come as a
    // broadcast, so the test waits for that message.
    const json ack = json::parse(f.out.waitFor(0));
    EXPECT_EQ(ack["type"], "site.probe.ack");
    EXPECT_EQ(ack["req_id"], "p1");
    EXPECT_EQ(ack["data"]["success"], true);
    EXPECT_TRUE(ack["data"]["error"].is_null());
    const json& rows = ack["data"]["sites"];
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["site_id"], "a");
    EXPECT_EQ(rows[0]["site_name"], "Site a");
    EXPECT_EQ(rows[0]["td_address"], "127.0.0.1:" + std::to_string(td.port));
    EXPECT_EQ(rows[0]["td_status"], "ok");
    EXPECT_TRUE(rows[0]["td_latency_ms"].is_number());
    EXPECT_EQ(rows[0]["md_status"], "failed");
    // A failed front has a null latency, so a client can't take it for a very fast one.
    EXPECT_TRUE(rows[0]["md_latency_ms"].is_null());
    EXPECT_EQ(rows[1]["site_id"], "b");
    EXPECT_EQ(rows[1]["td_status"], "failed");
    EXPECT_EQ(rows[1]["md_status"], "ok");

    // The flag is cleared after the broadcast, so a new probe (all sites) starts.
    ASSERT_TRUE(testutil::waitFor([&] { return !f.sites.probeInFlight(); }));
    EXPECT_EQ(f.sites.handleSiteRequest("site.probe", probeRequest("{}"), "p2"), "");
    const json second = json::parse(f.out.waitFor(1));
    EXPECT_EQ(second["req_id"], "p2");
    // Sites a, b and c; the group adds no row.
    EXPECT_EQ(second["data"]["sites"].size(), 3u);
}

TEST(SiteProbe, SecondProbeWhileOneRunsIsRefused) {
    // These locals are declared before the fixture because the probe lambda holds references to
    // them, and they must outlive the handler that runs it.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    bool entered = false;
    Fixture f(gatewayWith({siteDef("a", "tcp://127.0.0.1:1", "tcp://127.0.0.1:2")}),
              [&](const std::vector<SiteProbeInput>& inputs) {
                  std::unique_lock<std::mutex> lock(m);
                  // Reports that the job is inside the probe, then holds it there until the test
                  // sets release, so the overlap doesn't depend on timing.
                  entered = true;
                  cv.notify_all();
                  cv.wait(lock, [&] { return release; });
                  std::vector<SiteProbeRow> rows;
                  for (const auto& in : inputs) {
                      rows.push_back(SiteProbeRow{in.site_id, in.site_name, failedFront("x"),
                                                  failedFront("y")});
                  }
                  return rows;
              });
    EXPECT_EQ(f.sites.handleSiteRequest("site.probe", probeRequest(nullptr), "first"), "");
    {
        std::unique_lock<std::mutex> lock(m);
        // Only once the first job is known to be running is the second request sent.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
    }
    EXPECT_EQ(
        f.sites.handleSiteRequest("site.probe", probeRequest(nullptr), "second"),
        R"({"data":{"error":{"code":"PROBE_IN_PROGRESS","message":"Site probe is already in progress"},"sites":[],"success":false},"req_id":"second","type":"site.probe.ack"})");
    {
        std::lock_guard<std::mutex> lock(m);
        // release is changed under the mutex, so the job can't miss the wake-up between testing
        // the condition and going to sleep.
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(
        f.out.waitFor(0),
        R"({"data":{"error":null,"sites":[{"md_address":"y","md_latency_ms":null,"md_status":"failed","site_id":"a","site_name":"Site a","td_address":"x","td_latency_ms":null,"td_status":"failed"}],"success":true},"req_id":"first","type":"site.probe.ack"})");
    // The flag is cleared only after the broadcast, so receiving the message is not enough;
    // joining makes the next check certain.
    f.sites.joinProbeThread();
    EXPECT_FALSE(f.sites.probeInFlight());
    // The refusal went back as a direct answer, so only the first probe was broadcast.
    EXPECT_EQ(f.out.size(), 1u);
}

TEST(SiteProbe, FailedJobBroadcastsFailureAndClearsFlag) {
    testutil::LogCapture logs;
    Fixture f(gatewayWith({siteDef("a", "tcp://127.0.0.1:1", "")}),
              [](const std::vector<SiteProbeInput>&) -> std::vector<SiteProbeRow> {
                  // An exception from the probe must not escape the job's thread, as that would
                  // end the process. The client gets a general text, and the exception's own
                  // message goes only to the log.
                  throw std::runtime_error("no threads");
              });
    EXPECT_EQ(f.sites.handleSiteRequest("site.probe", probeRequest(nullptr), "p1"), "");
    EXPECT_EQ(
        f.out.waitFor(0),
        R"({"data":{"error":{"code":"PROCESSING_ERROR","message":"Site probe failed"},"sites":[],"success":false},"req_id":"p1","type":"site.probe.ack"})");
    f.sites.joinProbeThread();
    // A failure has to clear the flag as a success does, or later probes would be refused.
    EXPECT_FALSE(f.sites.probeInFlight());
    EXPECT_EQ(logs.count(LogLevel::ERROR, "site probe failed: no threads"), 1u);
}

}  // namespace
