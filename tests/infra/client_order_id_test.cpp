/*
 * Checks the generator and the validator of client order ids. The first test feeds freshly
 * generated ids to the validator and also demands a stricter shape than the validator asks for:
 * version digit 4 and lower case. The second runs a table of hand-written texts through the
 * validator alone.
 */
#include "infra/client_order_id.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace {

TEST(ClientOrderId, GeneratedIdsHaveVersionFourShape) {
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        const std::string id = generateClientOrderId();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_TRUE(isValidClientOrderId(id)) << id;
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        for (char c : id) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 500u);
}

TEST(ClientOrderId, ValidationTable) {
    const std::string good = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
    std::string shifted = good;
    // Moves the first hyphen from index 8 to 9: the length stays 36, so only a check of the hyphen
    // positions can refuse it.
    std::swap(shifted[8], shifted[9]);
    std::string hyphenReplaced = good;
    // Index 13 is the place of the second hyphen.
    hyphenReplaced[13] = '7';
    std::string upper = good;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string version7 = good;
    version7[14] = '7';

    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {good, true},
        {upper, true},
        {version7, true},
        {"0f1e2d3c4b5a49788a6b5c4d3e2f1a0b", true},
        {"0f1e2d3c4b5a49788a6b5c4d3e2f1a0B", true},
        {"0f1e2d3c-b5a49788a6b5c4d3e2f1a0b", false},   // 32 chars with a hyphen
        {"0f1e2d3c4b5a49788a6b5c4d3e2f1a0g", false},   // a "g"
        {shifted, false},
        {hyphenReplaced, false},
        {good.substr(0, 35), false},
        {good + "0", false},
        {"", false},
        {"{" + good.substr(0, 34) + "}", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidClientOrderId(c.text), c.valid) << c.text;
}

}  // namespace
