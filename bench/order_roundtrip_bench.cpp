// The order path to the broker and back: submitOrder on the provider session's trading adapter
// until its first OrderUpdate arrives (adapter, trader handler, stand-in library, simulated
// front over loopback, and back). Its floor in the same run is a bare TCP request/response on
// loopback carrying frames of the same sizes. Both report p50 and p99; the ratio is printed at
// the end of the run.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapters/ctp/ctp_provider_session_factory.h"
#include "bench_console.h"
#include "ctp_sim/sim_front.h"
#include "infra/client_order_id.h"
#include "infra/logger.h"

namespace {

namespace pt = ports::trading;
using Clock = std::chrono::steady_clock;

// The stand-in's wire frame header; a request is one frame, its answer the first order return.
constexpr std::size_t kFrameHeader = 24;
// Both sizes follow the vendor structs through sizeof, so the floor's frames keep step if a struct
// changes. Neither benchmark reads a payload size from anywhere else.
constexpr std::size_t kRequestBytes = kFrameHeader + sizeof(CThostFtdcInputOrderField);
constexpr std::size_t kResponseBytes = kFrameHeader + sizeof(CThostFtdcOrderField);
constexpr int kIterations = 3000;

using Percentiles = bench_console::Percentiles;
// [0] with the logger at WARN, [1] at INFO.
Percentiles g_order[2];
// Filled by the floor benchmark and read in main after the runs. As a global it starts zeroed, and
// main takes a p50 of 0 to mean there is no result.
Percentiles g_floor;

// The broker, user and password here must match the site settings and login below. The balance has
// to carry every resting order of a run: 3000 lots at 3300 with multiple 10 come to 99,000,000 of
// notional, far below 1e13.
const char* kFixture = R"({
  "broker_id": "9999",
  "require_authentication": false,
  "market": {"seed": 3, "ticks_per_second": 0},
  "exchanges": [{"exchange_id": "SHFE"}],
  "products": [{"product_id": "rb", "exchange_id": "SHFE", "volume_multiple": 10, "price_tick": 1}],
  "instruments": [{"instrument_id": "rb2605", "exchange_id": "SHFE", "product_id": "rb",
                   "last_price": 3500, "volume_multiple": 10, "price_tick": 1}],
  "users": [{"user_id": "8001", "password": "pw8001", "account": {"pre_balance": 1e13}}]
})";

// Polls every 5 ms for up to 20 s. The last call after the loop catches a condition that became
// true during the final sleep. Only the setup uses it, so its coarse step never enters a sample.
bool waitFor(const std::function<bool()>& cond) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

}  // namespace

// submitOrder -> first OrderUpdate of that order, through the whole provider session.
static void BM_OrderSubmitToFirstUpdate(benchmark::State& state) {
    const std::string logs = (std::filesystem::temp_directory_path() / "orvex-bench-logs").string();
    // The first call opens the log; each later one sets the level of this run.
    Logger::instance().init(logs, state.range(0) == 1 ? "INFO" : "WARN");
    ctpsim::SimFrontOptions options;
    options.fixtureJson = kFixture;
    options.ticksPerSecond = 0;
    ctpsim::SimFront sim(options);
    std::string error;
    if (!sim.start(&error)) {
        state.SkipWithError(("simulated front: " + error).c_str());
        return;
    }
    // The front must already be started, because both addresses are asked of the running instance.
    CTPProviderConfig site;
    site.td_front = sim.traderAddress();
    site.md_front = sim.mdAddress();
    site.broker_id = "9999";
    site.user_id = "8001";
    site.investor_id = "8001";
    site.password = "pw8001";
    adapters::ctp::CTPProviderSessionFactory factory(site);
    // Declared after the front, so on every return path the session is destroyed before the front
    // it talks to.
    auto session = factory.create(pt::ConnectionConfig{"ctp", "bench:8001", "8001", ""});
    auto& trading = *session->trading;
    // Each step waits for its state before the next request goes out, and the || chain stops at
    // the first failure, so no login is tried on an unconnected session.
    if (!trading.connect({}).success || !waitFor([&] { return trading.isConnected(); }) ||
        !trading.login({"8001", "pw8001"}).success ||
        !waitFor([&] { return trading.isLoggedIn(); }) || !trading.confirmSettlement().success ||
        !waitFor([&] { return trading.isReady(); })) {
        state.SkipWithError("trader session did not become ready");
        return;
    }

    // Later returns of a resting order still reach its callback after its sample is taken:
    // everything the callback touches is shared with it.
    struct Probe {
        // Guards the two fields below, which the provider's callback writes and the benchmark loop
        // reads.
        std::mutex m;
        std::condition_variable cv;
        // Lets only the first update set the time, and serves as the wait's predicate, so an
        // update that arrives before the wait begins is not missed.
        bool seen = false;
        Clock::time_point first;
    };
    std::vector<double> samples;
    samples.reserve(kIterations);
    pt::OrderRequest req;
    req.instrument_id = "rb2605";
    req.direction = pt::Direction::BUY;
    req.offset = pt::Offset::OPEN;
    req.hedge_flag = pt::HedgeFlag::SPECULATION;
    req.price_type = pt::PriceType::LIMIT;
    req.time_condition = pt::TimeInForce::GFD;
    req.volume_condition = pt::VolumeCondition::ANY;
    req.limit_price = 3300;  // rests (within the limits): the book does not move between samples
    req.volume = 1;

    for (auto _ : state) {
        // The id is made before the clock starts, so its cost stays out of the sample.
        req.order_id = generateClientOrderId();
        // A new probe for each order: a late return of an earlier order finds its own probe,
        // already marked seen, and cannot end this order's wait.
        auto probe = std::make_shared<Probe>();
        const Clock::time_point start = Clock::now();
        const auto r = trading.submitOrder(req, [probe](const pt::OrderUpdate&) {
            std::lock_guard<std::mutex> lock(probe->m);
            if (!probe->seen) {
                // The time is taken inside the callback, so waking the benchmark thread is not
                // part of the round trip.
                probe->first = Clock::now();
                probe->seen = true;
                probe->cv.notify_one();
            }
        });
        // A refused order ends the loop rather than the function, so the session is still shut
        // down below.
        if (r.submit_code != 0) {
            state.SkipWithError(("order refused: " + r.submit_reason).c_str());
            break;
        }
        std::unique_lock<std::mutex> lock(probe->m);
        if (!probe->cv.wait_for(lock, std::chrono::seconds(10), [&] { return probe->seen; })) {
            state.SkipWithError("no order update within 10 s");
            break;
        }
        const double us = std::chrono::duration<double, std::micro>(probe->first - start).count();
        // The library wants seconds while the samples stay in microseconds: 250 us is passed as
        // 0.00025.
        state.SetIterationTime(us / 1e6);
        samples.push_back(us);
    }
    // The benchmark argument, 0 or 1, is also the slot, in the same order as the level names in
    // main.
    Percentiles& mine = g_order[state.range(0)];
    mine = bench_console::percentiles(samples);
    state.counters["p50_us"] = mine.p50;
    state.counters["p99_us"] = mine.p99;
    trading.onSessionEnd();
    trading.disconnect();
}
// Manual time keeps the setup and the wake-up out of the reported figure. The fixed count matches
// the reserved samples and leaves about 30 of the 3000 above p99.
BENCHMARK(BM_OrderSubmitToFirstUpdate)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMicrosecond);

// The floor: one request frame out, the answer frames back, over a bare loopback socket.
static void BM_FloorTcpRoundTrip(benchmark::State& state) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one; getsockname below writes it back into addr, which
    // the client then connects to.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        state.SkipWithError("cannot listen on loopback");
        if (listener >= 0) ::close(listener);
        return;
    }
    // TCP is a byte stream, so one recv may return only part of a frame: after 100 bytes the next
    // call asks for n - 100 at buf + 100. A closed peer (0) or an error (negative) gives false.
    auto readAll = [](int fd, char* buf, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(fd, buf + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    };
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    auto writeAll = [](int fd, const char* buf, std::size_t n) {
        std::size_t put = 0;
        while (put < n) {
            const ssize_t r = ::send(fd, buf + put, n - put, MSG_NOSIGNAL);
            if (r <= 0) return false;
            put += static_cast<std::size_t>(r);
        }
        return true;
    };
    // Switches off Nagle's algorithm on both ends, so small frames are not held back waiting for
    // an acknowledgement.
    const int one = 1;
    std::thread server([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::vector<char> in(kRequestBytes);
        std::vector<char> out(kResponseBytes, 'r');
        // Strictly one answer per request; the loop ends when the client's shutdown makes recv
        // return 0.
        while (readAll(fd, in.data(), in.size()) && writeAll(fd, out.data(), out.size())) {
        }
        ::close(fd);
    });
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        state.SkipWithError("cannot connect on loopback");
    } else {
        std::vector<char> out(kRequestBytes, 'q');
        std::vector<char> in(kResponseBytes);
        std::vector<double> samples;
        samples.reserve(kIterations);
        for (auto _ : state) {
            const Clock::time_point start = Clock::now();
            if (!writeAll(client, out.data(), out.size()) ||
                !readAll(client, in.data(), in.size())) {
                state.SkipWithError("loopback socket failed");
                break;
            }
            const double us =
                std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            state.SetIterationTime(us / 1e6);
            samples.push_back(us);
        }
        // Set only once the client has connected; otherwise it stays zero and main leaves out the
        // comparison.
        g_floor = bench_console::percentiles(samples);
        state.counters["p50_us"] = g_floor.p50;
        state.counters["p99_us"] = g_floor.p99;
    }
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
    // The thread uses the listener and the option value by reference, so it is joined before the
    // listener is closed and the locals go.
    server.join();
    ::close(listener);
}
BENCHMARK(BM_FloorTcpRoundTrip)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    const auto dir = std::filesystem::temp_directory_path() / "orvex-bench-logs";
    // The directory must exist before the console file is opened in it; an existing one is no
    // error.
    std::filesystem::create_directories(dir);
    bench_console::ConsoleToFile console((dir / "order_roundtrip_console.txt").string());
    if (!bench_console::runBenchmarks(argc, argv, console)) return 1;
    char line[512];
    const char* names[2] = {"WARN", "INFO"};
    for (int level = 0; level < 2; ++level) {
        const Percentiles& order = g_order[level];
        // A level that was filtered out or has no result is skipped, which also keeps the
        // divisions below from dividing by zero.
        if (order.p50 <= 0 || g_floor.p50 <= 0) continue;
        std::snprintf(
            line, sizeof(line),
            "order round trip at %s vs loopback floor (request %zu bytes, answer %zu bytes):\n"
            "  p50 %.1f us vs %.1f us (x%.1f)\n  p99 %.1f us vs %.1f us (x%.1f)\n",
            names[level], kRequestBytes, kResponseBytes, order.p50, g_floor.p50,
            order.p50 / g_floor.p50, order.p99, g_floor.p99, order.p99 / g_floor.p99);
        console.report() << line;
    }
    // Needs both levels from this run. For example, 105 us at INFO against 100 us at WARN prints
    // x1.05, within the goal. The goal is only printed: missing it does not change the exit code.
    if (g_order[0].p50 > 0 && g_order[1].p50 > 0) {
        std::snprintf(line, sizeof(line),
                      "INFO vs WARN: p50 x%.2f, p99 x%.2f (goal: p50 within 1.10); logger "
                      "console lines went to %s\n",
                      g_order[1].p50 / g_order[0].p50, g_order[1].p99 / g_order[0].p99,
                      console.path().c_str());
        console.report() << line;
    }
    console.report().flush();
    return 0;
}
