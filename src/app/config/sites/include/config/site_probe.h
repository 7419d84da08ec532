#pragma once

// Reachability probe of broker site fronts: a plain TCP connect (closed at once) to each site's
// trader and market-data front, with a time-out, several fronts at a time. It speaks no broker
// protocol and logs nothing; every problem becomes the front's "failed" or "timeout" status.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct SiteProbeInput {
    std::string site_id;
    std::string site_name;
    std::string td_front;  // as configured, e.g. "tcp://180.168.146.187:10201"
    std::string md_front;
};

struct ParsedTcpFront {
    bool ok = false;
    std::string host;       // dotted IPv4 text as written
    std::int32_t port = 0;  // 1 to 65535 when ok
    std::string address;    // "host:port" as written; on failure the text after "tcp://" (or all)
};

struct FrontProbeResult {
    std::string address;
    std::string status;                // "ok", "timeout" or "failed"
    std::optional<double> latency_ms;  // only for "ok"
};

struct SiteProbeRow {
    std::string site_id;
    std::string site_name;
    FrontProbeResult td;
    FrontProbeResult md;
};

constexpr std::chrono::milliseconds kFrontProbeTimeout{2000};
constexpr std::size_t kFrontProbeBatchSize = 8;

// "tcp://" + IPv4 dotted quad + ":" + port. Never fails: `ok` is false instead.
ParsedTcpFront parseTcpIpv4Front(const std::string& front);

// One row per input, in input order. Blocks until every front has been probed; runs the
// parsable fronts in batches of at most kFrontProbeBatchSize threads. Throws std::system_error
// when a probe thread cannot be started (threads already started are joined first).
std::vector<SiteProbeRow> probeSiteFronts(const std::vector<SiteProbeInput>& inputs);

// Seams for tests and drills. Empty members mean the real behaviour.
struct SiteProbeHooks {
    // Probes one parsed front; runs on a probe thread. Default: probeTcpFront.
    std::function<FrontProbeResult(const ParsedTcpFront&)> probe_front;
    // Called on the caller's thread before each probe thread is started; may throw to stand
    // for a thread that cannot be started.
    std::function<void()> before_thread_start;
};
std::vector<SiteProbeRow> probeSiteFronts(const std::vector<SiteProbeInput>& inputs,
                                          const SiteProbeHooks& hooks);

// Non-blocking connect to one parsed front; "ok" carries the latency, rounded to 0.1 ms.
FrontProbeResult probeTcpFront(const ParsedTcpFront& front,
                               std::chrono::milliseconds timeout = kFrontProbeTimeout);

// Milliseconds rounded to one decimal place, halves away from zero.
double probeLatencyMs(std::chrono::nanoseconds elapsed);

// {address, "failed", no latency}.
FrontProbeResult failedFront(const std::string& address);

// The rows as a compact JSON array text; each object has the keys md_address, md_latency_ms,
// md_status, site_id, site_name, td_address, td_latency_ms, td_status (in that order), latencies
// as numbers or null.
std::string siteProbeSitesJson(const std::vector<SiteProbeRow>& rows);
