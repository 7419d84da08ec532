#pragma once

// The measuring loops of the WebSocket benchmarks, over a connected test client: one message
// at a time (latency: p50, p99) and a window of messages in flight (messages per second).
// `trigger` makes the target send one message to the client; `expected` tells whether what
// the client read is that message.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_console.h"
#include "ws_test_client.h"

namespace ws_loops {

struct Figures {
    bench_console::Percentiles latency;
    double perSecond = 0;
};

using Trigger = std::function<void()>;
using Expected = std::function<bool(const std::optional<std::string>&)>;

inline void latency(benchmark::State& state, testutil::WsTestClient& client,
                    const Trigger& trigger, const Expected& expected, Figures& out) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        trigger();
        const auto text = client.receive();
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!expected(text)) {
            state.SkipWithError("no message of the expected size");
            break;
        }
        state.SetIterationTime(us / 1e6);
        samples.push_back(us);
    }
    out.latency = bench_console::percentiles(samples);
    state.counters["p50_us"] = out.latency.p50;
    state.counters["p99_us"] = out.latency.p99;
}

inline void throughput(benchmark::State& state, testutil::WsTestClient& client,
                       const Trigger& trigger, const Expected& expected, int inFlight,
                       const char* counter, Figures& out) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::int64_t done = 0;
    for (int i = 0; i < inFlight; ++i) trigger();
    for (auto _ : state) {
        if (!expected(client.receive())) {
            state.SkipWithError("message missing");
            break;
        }
        ++done;
        trigger();
    }
    for (int i = 0; i < inFlight; ++i) client.receive();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.perSecond = static_cast<double>(done + inFlight) / seconds;
    state.counters[counter] = out.perSecond;
}

}  // namespace ws_loops
