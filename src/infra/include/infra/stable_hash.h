#pragma once

// Stable 64-bit hash of text for ids that are stored or sent to the broker and must come out the
// same in every build and run: FNV-1a over the bytes, wrapping at 64 bits.
//
// The offset basis is 1469598103934665603 (0x14650FB0739D0383), not the published
// 14695981039346656037. Ids already stored depend on this value; never "correct" it.

#include <cstdint>
#include <string>
#include <string_view>

namespace infra {

inline constexpr std::uint64_t kFnv1a64OffsetBasis = 1469598103934665603ULL;
inline constexpr std::uint64_t kFnv1a64Prime = 1099511628211ULL;

// Continues a hash over more bytes: fnv1a64(a + b) == fnv1a64(b, fnv1a64(a)).
constexpr std::uint64_t fnv1a64(std::string_view text, std::uint64_t hash = kFnv1a64OffsetBasis) {
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= kFnv1a64Prime;
    }
    return hash;
}

// The low `digits` hex digits of a value, lower case, zero-padded (at most 16).
inline std::string toHex(std::uint64_t value, int digits = 16) {
    static constexpr char kDigits[] = "0123456789abcdef";
    if (digits > 16) digits = 16;
    if (digits < 0) digits = 0;
    std::string out(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kDigits[value & 0xFU];
        value >>= 4;
    }
    return out;
}

}  // namespace infra
