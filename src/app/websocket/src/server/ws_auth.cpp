/*
 * Supports the server's token check and peer handling. A token is generated as hex text, stored in
 * a file by writing a temporary and renaming it, pulled out of a request target's query and
 * compared with the expected one. Further helpers recognise loopback hosts, reduce a peer endpoint
 * to its address and pick a quoted field out of JSON text. The functions don't call each other;
 * callers join them.
 */
#include "websocket/ws_auth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

namespace ws_auth {

// The '?' or '&' in the needle stops a key matching the tail of a longer one: for "token",
// "/ws?token=ab&x=1" gives "ab" and "/ws?mytoken=ab" gives "". A missing key and an empty value
// look the same.
std::string extractQueryParam(const std::string& target, const std::string& key) {
    std::string needle = "?" + key + "=";
    std::size_t at = target.find(needle);
    if (at == std::string::npos) {
        needle = "&" + key + "=";
        at = target.find(needle);
        if (at == std::string::npos) return "";
    }
    const std::size_t begin = at + needle.size();
    const std::size_t end = target.find('&', begin);
    return target.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

bool tokenMatches(const std::string& presented, const std::string& expected) {
    // An empty expected token matches nothing, not even an empty presented one.
    if (expected.empty() || presented.size() != expected.size()) return false;
    // No early exit: every byte is looked at whatever the first difference.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(presented[i]) ^
                                                  static_cast<unsigned char>(expected[i])));
    }
    return diff == 0;
}

std::string generateToken() {
    static const char kHex[] = "0123456789abcdef";
    std::random_device device("/dev/urandom");
    std::string token;
    token.reserve(32);
    for (int i = 0; i < 16; ++i) {
        // One byte gives two digits, high half first: 0xA7 becomes "a7", so 16 bytes make 32
        // characters.
        const unsigned int byte = device() & 0xFFu;
        token.push_back(kHex[byte >> 4]);
        token.push_back(kHex[byte & 0xFu]);
    }
    return token;
}

bool writeTokenFile(const std::string& path, const std::string& token, std::string* error) {
    // A temporary of this writer's own: two servers starting in one folder (tests run side by
    // side) never take each other's file away before the rename.
    static std::atomic<unsigned> writes{0};
    const std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." +
                             std::to_string(writes.fetch_add(1, std::memory_order_relaxed));
    auto fail = [&](const char* step) {
        // errno is read first because building the message and unlinking can change it.
        const int saved = errno;
        if (error != nullptr) *error = std::string(step) + ": " + std::strerror(saved);
        ::unlink(temp.c_str());
        return false;
    };
    // A leftover temporary file (or a link planted there) is removed, never followed.
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("open");
    // The umask can narrow the mode given to open; fchmod sets exactly 0600.
    if (::fchmod(fd, 0600) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return fail("chmod");
    }
    const std::string content = token + "\n";
    std::size_t written = 0;
    while (written < content.size()) {
        // write may take only part of the content, so each round goes on from `written`.
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return fail("write");
        }
        written += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so the final name is not given to content still unwritten.
    if (::fsync(fd) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return fail("flush");
    }
    if (::close(fd) != 0) return fail("close");
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename");
    return true;
}

bool isLoopbackHost(const std::string& host) {
    if (host.empty()) return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127u;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        return std::memcmp(&v6, &in6addr_loopback, sizeof(v6)) == 0;
    }
    return false;
}

}  // namespace ws_auth

namespace ws_auth {

std::string extractIpFromEndpoint(const std::string& peer) {
    if (peer.empty()) return "unknown";
    if (peer[0] == '[') {
        const std::size_t close = peer.find(']');
        if (close != std::string::npos && close >= 2) return peer.substr(1, close - 1);
        return peer;
    }
    const std::size_t first = peer.find(':');
    if (first != std::string::npos && first == peer.rfind(':')) return peer.substr(0, first);
    return peer;
}

std::string jsonQuotedField(const std::string& text, const std::string& name) {
    // A plain text search: the colon and both quotes must stand together, without white space.
    const std::string needle = "\"" + name + "\":\"";
    const std::size_t at = text.find(needle);
    if (at == std::string::npos) return "";
    const std::size_t begin = at + needle.size();
    const std::size_t end = text.find('"', begin);
    if (end == std::string::npos) return "";
    return text.substr(begin, end - begin);
}

}  // namespace ws_auth
