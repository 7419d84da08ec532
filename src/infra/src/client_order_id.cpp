/*
 * Builds ids by filling 16 bytes from the kernel's random source, stamping the UUID version and
 * variant bits and printing the bytes as hex in 8-4-4-4-12 groups. The validator works on its own:
 * it checks length, hex digits and hyphen places but not the version, so UUIDs of other versions
 * pass too.
 */
#include "infra/client_order_id.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace {

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string generateClientOrderId() {
    // One system call per id; an interrupted, failed or short read throws as the random
    // device did (callers turn the throw into a send failure).
    std::array<std::uint8_t, 16> bytes{};
    ssize_t got = -1;
    do {
        got = ::getrandom(bytes.data(), bytes.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    if (static_cast<std::size_t>(got) != bytes.size()) {
        throw std::runtime_error("getrandom: short read");
    }
    // Only the top bits are overwritten, which leaves 122 random ones: 0xAB in byte 6 becomes
    // 0x4B, 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);

    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
        // Two digits per byte put these hyphens at text positions 8, 13, 18 and 23.
        if (i == 3 || i == 5 || i == 7 || i == 9) out += '-';
    }
    return out;
}

bool isValidClientOrderId(const std::string& id) {
    if (id.size() == 32) {
        for (char c : id) {
            if (!isHex(c)) return false;
        }
        return true;
    }
    if (id.size() == 36) {
        for (std::size_t i = 0; i < id.size(); ++i) {
            const bool hyphenPlace = (i == 8 || i == 13 || i == 18 || i == 23);
            if (hyphenPlace ? id[i] != '-' : !isHex(id[i])) return false;
        }
        return true;
    }
    return false;
}
