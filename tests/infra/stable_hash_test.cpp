/*
 * Pins the exact output of the 64-bit hash and its hex formatting, so a change that would alter
 * existing hash values fails here.
 */
#include "infra/stable_hash.h"

#include <gtest/gtest.h>

namespace {

TEST(StableHash, EmptyTextIsTheProjectOffsetBasis) {
    EXPECT_EQ(infra::fnv1a64(""), 1469598103934665603ULL);
    // This is the standard FNV-1a basis, so a stock implementation would give different results.
    EXPECT_NE(infra::fnv1a64(""), 14695981039346656037ULL);
}

TEST(StableHash, EachByteIsXoredThenMultiplied) {
    // One step by hand: (basis ^ 'a') * prime, wrapping.
    const std::uint64_t expected = (1469598103934665603ULL ^ 0x61ULL) * 1099511628211ULL;
    EXPECT_EQ(infra::fnv1a64("a"), expected);
    // Bytes above 0x7f are hashed as unsigned bytes.
    EXPECT_EQ(infra::fnv1a64("\xff"), (1469598103934665603ULL ^ 0xffULL) * 1099511628211ULL);
}

TEST(StableHash, ContinuesOverMoreText) {
    // The second argument is the running hash, so text can be hashed in pieces.
    EXPECT_EQ(infra::fnv1a64("abc:child"), infra::fnv1a64(":child", infra::fnv1a64("abc")));
    EXPECT_NE(infra::fnv1a64("ab"), infra::fnv1a64("ba"));
}

TEST(StableHash, HexIsLowerCaseZeroPaddedLowDigits) {
    struct Row {
        std::uint64_t value;
        int digits;
        const char* text;
    };
    // Excess high digits are cut, and widths above 16 stop at 16.
    const Row rows[] = {
        {0x0ULL, 4, "0000"},
        {0xABCULL, 4, "0abc"},
        {0x123456789ULL, 4, "6789"},
        {0xFEDCBA9876543210ULL, 16, "fedcba9876543210"},
        {0x1ULL, 20, "0000000000000001"},
        {0x1ULL, 0, ""},
    };
    for (const Row& row : rows) EXPECT_EQ(infra::toHex(row.value, row.digits), row.text) << row.text;
}

}  // namespace
