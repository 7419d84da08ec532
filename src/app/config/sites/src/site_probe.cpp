/*
 * Measures whether each site's two TCP fronts accept a connection and how long that takes, then
 * renders the rows as JSON. Front texts are parsed first; those that parse become jobs, and the
 * others keep the "failed" result their row starts with. Jobs run in batches, one thread per
 * front, and each thread writes only to its own result slot, so no lock is needed. Results are
 * moved into the rows on the calling thread after the whole batch has been joined.
 */
#include "config/site_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>

namespace {

constexpr const char kPrefix[] = "tcp://";
// sizeof counts the terminating NUL, so the seven bytes of the array give a prefix length of 6.
constexpr std::size_t kPrefixLength = sizeof(kPrefix) - 1;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Four groups of 1 to 3 digits, each at most 255, separated by single dots.
bool isDottedQuad(const std::string& text) {
    int groups = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t digits = 0;
        int value = 0;
        // At most four digits are consumed, so value stays below 10000 and cannot overflow; the
        // fourth exists only to be rejected, as in "1234.1.1.1".
        while (i < text.size() && isDigit(text[i]) && digits < 4) {
            value = value * 10 + (text[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        ++groups;
        // The text may end only right after a group: "1.2.3." passes its last dot, finds no digits
        // on the next round and is refused above.
        if (i == text.size()) return groups == 4;
        if (text[i] != '.' || groups == 4) return false;
        ++i;
    }
}

// 1 to 5 digits worth 1 to 65535.
bool parsePort(const std::string& text, std::int32_t* port) {
    // The length limit keeps value at 99999 or less, well inside 32 bits. Leading zeros are
    // accepted, so "00080" gives 80. *port is left untouched on every refusal.
    if (text.empty() || text.size() > 5) return false;
    std::int32_t value = 0;
    for (char c : text) {
        if (!isDigit(c)) return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    *port = value;
    return true;
}

// Owns one descriptor and closes it on every return path of probeTcpFront; -1 means there is
// nothing to close. Copying is deleted because two guards would close the same descriptor twice.
class SocketGuard {
  public:
    explicit SocketGuard(int fd) : fd_(fd) {}
    ~SocketGuard() {
        if (fd_ != -1) ::close(fd_);
    }
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

FrontProbeResult finish(const ParsedTcpFront& front, const char* status) {
    return FrontProbeResult{front.address, status, std::nullopt};
}

// Waits until the socket is writable: 1 writable, 0 time-out, -1 failure.
int waitWritable(int fd, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so a wait restarted after a signal gets only the time that is
    // left instead of the full timeout again.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLOUT, 0};
        const int rc = ::poll(&pfd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        // A positive rc also covers error and hang-up events, so 1 does not prove a connection;
        // the caller still has to read SO_ERROR.
        return rc == 0 ? 0 : 1;
    }
}

// One front to probe. The row is held as an index, and td selects which of that row's two results
// receives the outcome.
struct Job {
    std::size_t row;
    bool td;
    ParsedTcpFront front;
};

}  // namespace

ParsedTcpFront parseTcpIpv4Front(const std::string& front) {
    ParsedTcpFront parsed;
    if (front.compare(0, kPrefixLength, kPrefix) != 0) {
        parsed.address = front;
        return parsed;
    }
    const std::string rest = front.substr(kPrefixLength);
    parsed.address = rest;
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0) return parsed;
    const std::string host = rest.substr(0, colon);
    std::int32_t port = 0;
    if (!isDottedQuad(host) || !parsePort(rest.substr(colon + 1), &port)) return parsed;
    parsed.ok = true;
    parsed.host = host;
    parsed.port = port;
    return parsed;
}

FrontProbeResult failedFront(const std::string& address) {
    return FrontProbeResult{address, "failed", std::nullopt};
}

double probeLatencyMs(std::chrono::nanoseconds elapsed) {
    // Tenths of a millisecond in integers, halves away from zero, so 1.25 ms gives 1.3 exactly.
    const std::int64_t ns = elapsed.count();
    // Integer division truncates toward zero, so half a tenth is added first and negative values
    // are negated around the same step. For example, 1,249,999 ns becomes 1,299,999 / 100,000 = 12
    // tenths, which is 1.2 ms.
    const std::int64_t tenths = ns >= 0 ? (ns + 50'000) / 100'000 : -((-ns + 50'000) / 100'000);
    return static_cast<double>(tenths) / 10.0;
}

FrontProbeResult probeTcpFront(const ParsedTcpFront& front, std::chrono::milliseconds timeout) {
    // The clock starts before the socket is created, so the reported latency includes the set-up
    // as well as the connection.
    const auto start = std::chrono::steady_clock::now();
    SocketGuard sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return finish(front, "failed");

    const int flags = ::fcntl(sock.get(), F_GETFL, 0);
    // Non-blocking mode makes connect return at once with EINPROGRESS, which leaves the wait to
    // waitWritable and its timeout. The existing flags are read first so that they are kept.
    if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        return finish(front, "failed");
    }

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(front.port));
    // Refuses octets with leading zeros, which the grammar lets through.
    if (::inet_pton(AF_INET, front.host.c_str(), &addr.sin_addr) != 1) {
        return finish(front, "failed");
    }

    bool connected = false;
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
        connected = true;
    } else if (errno == EINPROGRESS) {
        const int ready = waitWritable(sock.get(), timeout);
        if (ready == 0) return finish(front, "timeout");
        if (ready < 0) return finish(front, "failed");
        // A refused connection also ends the wait, so the socket's pending error decides: only a
        // zero SO_ERROR counts as connected.
        int error = 0;
        socklen_t len = sizeof(error);
        connected = ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    if (!connected) return finish(front, "failed");

    FrontProbeResult result = finish(front, "ok");
    result.latency_ms = probeLatencyMs(std::chrono::steady_clock::now() - start);
    return result;
}

std::vector<SiteProbeRow> probeSiteFronts(const std::vector<SiteProbeInput>& inputs) {
    return probeSiteFronts(inputs, SiteProbeHooks{});
}

// Returns one row per input in input order, whatever order the probes finish in. An exception from
// before_thread_start or from starting a thread reaches the caller, and no rows are returned then.
std::vector<SiteProbeRow> probeSiteFronts(const std::vector<SiteProbeInput>& inputs,
                                          const SiteProbeHooks& hooks) {
    std::vector<SiteProbeRow> rows;
    rows.reserve(inputs.size());
    std::vector<Job> jobs;
    for (const auto& input : inputs) {
        SiteProbeRow row;
        row.site_id = input.site_id;
        row.site_name = input.site_name;
        const ParsedTcpFront td = parseTcpIpv4Front(input.td_front);
        const ParsedTcpFront md = parseTcpIpv4Front(input.md_front);
        row.td = failedFront(td.address);
        row.md = failedFront(md.address);
        // rows.size() is the index this row will get, so both jobs must be queued before the
        // push_back below.
        if (td.ok) jobs.push_back(Job{rows.size(), true, td});
        if (md.ok) jobs.push_back(Job{rows.size(), false, md});
        rows.push_back(std::move(row));
    }

    const auto probe = [&hooks](const ParsedTcpFront& front) {
        try {
            FrontProbeResult r =
                hooks.probe_front ? hooks.probe_front(front) : probeTcpFront(front);
            // The address always comes from the parsed front, whatever the hook put into its
            // result.
            r.address = front.address;
            return r;
        } catch (...) {
            // Nothing may escape a probe thread; the front simply counts as unreachable.
            return failedFront(front.address);
        }
    };

    // A batch starts only after the previous one has been joined, which caps the live probe
    // threads at kFrontProbeBatchSize. With a size of 8, 20 jobs would run as 8, 8 and 4.
    for (std::size_t first = 0; first < jobs.size(); first += kFrontProbeBatchSize) {
        const std::size_t count = std::min(kFrontProbeBatchSize, jobs.size() - first);
        // Sized in full before any thread starts and never resized, so the slot pointers handed to
        // the threads stay valid.
        std::vector<FrontProbeResult> results(count);
        std::vector<std::thread> threads;
        threads.reserve(count);
        try {
            for (std::size_t i = 0; i < count; ++i) {
                if (hooks.before_thread_start) hooks.before_thread_start();
                const ParsedTcpFront* front = &jobs[first + i].front;
                FrontProbeResult* slot = &results[i];
                threads.emplace_back([probe, front, slot] { *slot = probe(*front); });
            }
        } catch (...) {
            // Destroying a joinable std::thread terminates the process, and the running threads
            // still write into results, so those already started are joined before the exception
            // goes on.
            for (auto& t : threads) t.join();
            throw;
        }
        for (auto& t : threads) t.join();
        for (std::size_t i = 0; i < count; ++i) {
            const Job& job = jobs[first + i];
            (job.td ? rows[job.row].td : rows[job.row].md) = std::move(results[i]);
        }
    }
    return rows;
}

std::string siteProbeSitesJson(const std::vector<SiteProbeRow>& rows) {
    // Gives JSON null when no latency was recorded, so a front that failed or timed out is
    // distinct from one measured at 0.0.
    const auto latency = [](const FrontProbeResult& r) -> nlohmann::json {
        if (r.latency_ms) return *r.latency_ms;
        return nullptr;
    };
    nlohmann::json out = nlohmann::json::array();
    for (const auto& row : rows) {
        nlohmann::json item = nlohmann::json::object();
        item["site_id"] = row.site_id;
        item["site_name"] = row.site_name;
        item["td_address"] = row.td.address;
        item["md_address"] = row.md.address;
        item["td_status"] = row.td.status;
        item["md_status"] = row.md.status;
        item["td_latency_ms"] = latency(row.td);
        item["md_latency_ms"] = latency(row.md);
        out.push_back(std::move(item));
    }
    // Site names come from catalogs; a stray invalid UTF-8 byte must not make the reply throw.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
