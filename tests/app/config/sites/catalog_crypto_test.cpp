/*
 * Tests catalog_crypto from the key upwards: resolveKey, base64Decode, decryptAes256Gcm, and
 * decryptPackedCiphertext, whose errors show it running the other three. The expected values come
 * from the OpenSSL helpers in catalog_test_helpers.h, so decryption is checked against data sealed
 * by separate code. Error texts are compared exactly, because the text shows which check fired
 * first. The key can come from a process-wide environment variable, so tests whose result depends
 * on the key fix that variable with a ScopedEnv before calling in.
 */
#include "config/catalog_crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog_test_helpers.h"

namespace {

using catalog_test::base64Encode;
using catalog_test::encryptGcm;
using catalog_test::hexToBytes;
using catalog_test::kTestKeyHex;
using catalog_test::ScopedEnv;
using catalog_test::testNonce;
namespace cc = catalog_crypto;

const char* kEnv = "SITES_CATALOG_KEY_HEX";

// ---- key resolution ----

TEST(CatalogKey, BuiltInKeyIsTheConfiguredBuildSetting) {
    // nullopt removes the variable, so a key exported in the developer's shell cannot hide the
    // built-in one.
    ScopedEnv env(kEnv, std::nullopt);
    const std::string hex = catalog_test::configuredKeyHex();
    // 32 key bytes are 64 hex digits. configuredKeyHex returns an empty string when it finds no
    // entry, and this stops the test with a clear message in that case.
    ASSERT_EQ(hex.size(), 64u) << "ORVEX_CATALOG_KEY_HEX not found in the build cache";
    std::string key;
    std::string error;
    ASSERT_TRUE(cc::resolveKey("catalog-v1", &key, &error)) << error;
    EXPECT_EQ(key, hexToBytes(hex));
}

TEST(CatalogKey, EmptyEnvironmentValueCountsAsUnset) {
    // The variable exists here but is empty. The built-in key must still be chosen, and the
    // "other" id below must still be refused, which a real override would have accepted.
    ScopedEnv env(kEnv, std::string());
    std::string key;
    ASSERT_TRUE(cc::resolveKey("catalog-v1", &key));
    EXPECT_EQ(key, hexToBytes(catalog_test::configuredKeyHex()));
    std::string error;
    EXPECT_FALSE(cc::resolveKey("other", &key, &error));
    EXPECT_EQ(error, "unknown catalog crypto kid: other");
}

TEST(CatalogKey, UnknownKeyIdsAreRefused) {
    ScopedEnv env(kEnv, std::nullopt);
    // Ids are matched exactly: a change of case, a trailing space and an empty id are each
    // refused.
    for (const std::string kid : {"catalog-v2", "Catalog-v1", "catalog-V1", "catalog-v1 ", ""}) {
        std::string key = "untouched";
        std::string error;
        EXPECT_FALSE(cc::resolveKey(kid, &key, &error)) << kid;
        EXPECT_EQ(error, "unknown catalog crypto kid: " + kid);
        EXPECT_EQ(key, "untouched");
    }
}

TEST(CatalogKey, EnvironmentKeyReplacesEveryKeyId) {
    // The same 32 bytes as kTestKeyHex with upper and lower case digits mixed, so decoding has to
    // accept both.
    const std::string mixed = "00112233445566778899AABBCCDDEEFF0123456789abcdef0F1E2D3C4B5A6978";
    ScopedEnv env(kEnv, mixed);
    // With an override in place the id is not checked at all, so even an empty one resolves.
    for (const std::string kid : {"catalog-v1", "anything at all", ""}) {
        std::string key;
        std::string error;
        ASSERT_TRUE(cc::resolveKey(kid, &key, &error)) << kid << ": " << error;
        EXPECT_EQ(key, hexToBytes(kTestKeyHex));
    }
}

TEST(CatalogKey, MalformedEnvironmentKeys) {
    const std::string good = kTestKeyHex;
    struct Case {
        std::string value;
        std::string message;
    };
    // Length is tested before content. A space in front of the good key makes 65 characters and
    // gives the length error, while a space in place of the first digit keeps 64 and gives the
    // non-hex error.
    const std::vector<Case> cases = {
        {good.substr(0, 63), "SITES_CATALOG_KEY_HEX must be 64 hex chars"},
        {good + "0", "SITES_CATALOG_KEY_HEX must be 64 hex chars"},
        {" " + good, "SITES_CATALOG_KEY_HEX must be 64 hex chars"},
        {" " + good.substr(1), "SITES_CATALOG_KEY_HEX contains non-hex"},
        {good.substr(0, 40) + "g" + good.substr(41), "SITES_CATALOG_KEY_HEX contains non-hex"},
    };
    for (const auto& c : cases) {
        ScopedEnv env(kEnv, c.value);
        std::string key = "untouched";
        std::string error;
        EXPECT_FALSE(cc::resolveKey("catalog-v1", &key, &error)) << c.value;
        EXPECT_EQ(error, c.message) << c.value;
        EXPECT_EQ(error.find(c.value), std::string::npos);  // no key material in messages
        EXPECT_EQ(key, "untouched");
    }
}

TEST(CatalogKey, NullOutputs) {
    std::string error;
    // The variable is not set up here because the null output is reported whatever key would
    // apply.
    EXPECT_FALSE(cc::resolveKey("catalog-v1", nullptr, &error));
    EXPECT_EQ(error, "key output is null");
    EXPECT_FALSE(cc::resolveKey("catalog-v1", nullptr));  // no error text wanted: still fails
}

// ---- base64 ----

TEST(CatalogBase64, DecodesStandardAlphabetIgnoringPaddingAndBlanks) {
    // The explicit length of 14 keeps the leading zero byte, at which a plain C string would end.
    // 14 bytes encode to 20 characters, the last one a '=', so noPad below really differs from
    // plain.
    const std::string bytes("\x00\x01\xfb\xff\x10 hello/+?", 14);
    const std::string plain = base64Encode(bytes);
    std::string noPad = plain;
    while (!noPad.empty() && noPad.back() == '=') noPad.pop_back();
    std::string broken;
    // Puts blanks after characters 1, 4, 7 and so on, which splits the groups of four. Even
    // positions get a line break and odd ones a space and a tab.
    for (std::size_t i = 0; i < plain.size(); ++i) {
        broken += plain[i];
        if (i % 3 == 1) broken += (i % 2 == 0) ? "\r\n" : " \t";
    }
    // The last variant has padding in front, which shows that '=' is skipped wherever it stands
    // and does not end the input.
    for (const std::string& text : {plain, noPad, broken, "==" + plain}) {
        std::string out;
        std::string error;
        ASSERT_TRUE(cc::base64Decode(text, &out, &error)) << text << ": " << error;
        EXPECT_EQ(out, bytes) << text;
    }
}

TEST(CatalogBase64, Table) {
    struct Case {
        std::string text;
        bool ok;
        std::string result;  // bytes, or the message
    };
    // "QQ" carries 12 bits: the first 8 are 0x41, "A", and the other 4 are dropped. Only a text of
    // no characters counts as empty; one made of skipped characters decodes to nothing and
    // succeeds. The URL-safe '-' and '_' and the vertical tab are outside the accepted set.
    const std::vector<Case> cases = {
        {"QQ", true, "A"},  // leftover bits dropped
        {"QUI", true, "AB"},
        {"QUJD", true, "ABC"},
        {"Q", true, ""},          // six bits: no whole byte
        {"== \t\r\n", true, ""},  // only skipped characters
        {"", false, "empty base64"},
        {"QU-D", false, "invalid base64"},
        {"QU_D", false, "invalid base64"},
        {"QUJD.", false, "invalid base64"},
        {"QUJD\v", false, "invalid base64"},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        std::string error;
        EXPECT_EQ(cc::base64Decode(c.text, &out, &error), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(out, c.result) << "'" << c.text << "'";
        } else {
            EXPECT_EQ(error, c.result) << "'" << c.text << "'";
            // A failed decode clears the output, unlike the decrypt functions below, which leave
            // it as it was.
            EXPECT_TRUE(out.empty());
        }
    }
    std::string error;
    EXPECT_FALSE(cc::base64Decode("QQ", nullptr, &error));
    EXPECT_EQ(error, "base64 output is null");
}

// ---- AES-256-GCM ----

class CatalogDecrypt : public ::testing::Test {
  protected:
    const std::string key = hexToBytes(kTestKeyHex);
    const std::string nonce = testNonce(7);
    // 20 characters of address, a zero byte and 0xff make 22. The length is given so that the zero
    // byte is not taken for the end.
    const std::string plain = std::string("tcp://10.0.0.1:41205\0\xff", 22);
    // Built from the three members above, which must stay declared before it because members are
    // initialised in declaration order. Its size is 22 + 16 = 38 bytes.
    const std::string sealed = encryptGcm(key, nonce, plain);
};

TEST_F(CatalogDecrypt, RoundTripKeepsEveryByte) {
    std::string out;
    std::string error;
    ASSERT_TRUE(cc::decryptAes256Gcm(key, nonce, sealed, &out, &error)) << error;
    EXPECT_EQ(out, plain);
    // One-byte plaintext: the smallest input that is long enough.
    const std::string one = encryptGcm(key, nonce, "x");
    // One byte of ciphertext and the 16-byte tag.
    ASSERT_EQ(one.size(), 17u);
    ASSERT_TRUE(cc::decryptAes256Gcm(key, nonce, one, &out, &error)) << error;
    EXPECT_EQ(out, "x");
}

TEST_F(CatalogDecrypt, ShapeErrorsInOrder) {
    struct Case {
        std::string key, nonce, input, message;
    };
    // Rows with several faults fix the order of the checks: key, then nonce, then input length. An
    // input of exactly 16 bytes is a tag with nothing in front of it and counts as too short.
    const std::vector<Case> cases = {
        {key.substr(0, 31), nonce, sealed, "catalog key must be 32 bytes"},
        {key + "x", nonce, sealed, "catalog key must be 32 bytes"},
        {key.substr(0, 31), nonce.substr(0, 11), "", "catalog key must be 32 bytes"},
        {key, nonce.substr(0, 11), sealed, "catalog nonce must be 12 bytes"},
        {key, nonce + "x", sealed, "catalog nonce must be 12 bytes"},
        {key, nonce.substr(0, 11), "", "catalog nonce must be 12 bytes"},
        {key, nonce, sealed.substr(sealed.size() - 16), "catalog ciphertext too short"},
        {key, nonce, "", "catalog ciphertext too short"},
    };
    for (const auto& c : cases) {
        std::string out = "untouched";
        std::string error;
        EXPECT_FALSE(cc::decryptAes256Gcm(c.key, c.nonce, c.input, &out, &error)) << c.message;
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(out, "untouched");
    }
    std::string error;
    // Everything is wrong in this call, so the message shows that the output pointer is checked
    // before the other arguments.
    EXPECT_FALSE(cc::decryptAes256Gcm("", "", "", nullptr, &error));
    EXPECT_EQ(error, "plaintext output is null");
}

TEST_F(CatalogDecrypt, WrongKeyFailsAndLeavesOutputUntouched) {
    std::string out = "untouched";
    std::string error;
    // The key has the right size, so the shape checks pass and the failure comes from the tag.
    EXPECT_FALSE(
        cc::decryptAes256Gcm(hexToBytes(catalog_test::kOtherKeyHex), nonce, sealed, &out, &error));
    EXPECT_EQ(error, "catalog field authentication failed");
    EXPECT_EQ(out, "untouched");
}

TEST_F(CatalogDecrypt, EveryFlippedBitIsRefused) {
    // Nonce, ciphertext and tag: every bit of each.
    int refused = 0;
    int total = 0;
    // Counts a refusal only if the call fails, names authentication as the reason and leaves the
    // output alone. Counting keeps a broken run to one failure line instead of hundreds.
    const auto expectRefused = [&](const std::string& n, const std::string& input) {
        std::string out = "untouched";
        std::string error;
        ++total;
        if (!cc::decryptAes256Gcm(key, n, input, &out, &error) &&
            error == "catalog field authentication failed" && out == "untouched") {
            ++refused;
        }
    };
    for (std::size_t i = 0; i < nonce.size() * 8; ++i) {
        std::string n = nonce;
        // Bit i lives in byte i / 8 at position i % 8; bit 13, for example, is bit 5 of byte 1.
        n[i / 8] = static_cast<char>(n[i / 8] ^ (1 << (i % 8)));
        expectRefused(n, sealed);
    }
    for (std::size_t i = 0; i < sealed.size() * 8; ++i) {
        std::string s = sealed;
        s[i / 8] = static_cast<char>(s[i / 8] ^ (1 << (i % 8)));
        expectRefused(nonce, s);
    }
    // 12 nonce bytes and 38 sealed bytes give 400 flips. This guards against a loop that silently
    // runs short.
    EXPECT_EQ(total, static_cast<int>((nonce.size() + sealed.size()) * 8));
    EXPECT_EQ(refused, total);
}

// ---- packed values ----

class CatalogPacked : public ::testing::Test {
  protected:
    // Lives as long as the test. A test may nest another ScopedEnv in a block and gets the test
    // key back when the block ends.
    ScopedEnv env{kEnv, kTestKeyHex};
    const std::string key = hexToBytes(kTestKeyHex);
};

TEST_F(CatalogPacked, RoundTrip) {
    const std::string text = "{\"site_id\":\"a\"}";
    std::string out;
    std::string error;
    ASSERT_TRUE(cc::decryptPackedCiphertext(catalog_test::packText(key, text), &out, &error))
        << error;
    EXPECT_EQ(out, text);
}

TEST_F(CatalogPacked, LengthLimits) {
    std::string out;
    std::string error;
    // 28 bytes: nonce and tag with no ciphertext.
    EXPECT_FALSE(cc::decryptPackedCiphertext(base64Encode(std::string(28, 'x')), &out, &error));
    EXPECT_EQ(error, "packed catalog ciphertext too short");
    EXPECT_FALSE(cc::decryptPackedCiphertext(base64Encode("abc"), &out, &error));
    EXPECT_EQ(error, "packed catalog ciphertext too short");
    // 29 bytes reach the decryption.
    EXPECT_FALSE(cc::decryptPackedCiphertext(base64Encode(std::string(29, 'x')), &out, &error));
    // An authentication error proves that the length check let 29 bytes through: 12 of nonce, 1 of
    // ciphertext and 16 of tag.
    EXPECT_EQ(error, "catalog field authentication failed");
}

TEST_F(CatalogPacked, ErrorsOfEachStep) {
    // One good value is reused below, so each failure comes only from what its block changes.
    const std::string packed = catalog_test::packText(key, "hello");
    std::string out = "untouched";
    std::string error;
    EXPECT_FALSE(cc::decryptPackedCiphertext("abc$", &out, &error));
    EXPECT_EQ(error, "invalid base64");
    {
        ScopedEnv other(kEnv, catalog_test::kOtherKeyHex);
        EXPECT_FALSE(cc::decryptPackedCiphertext(packed, &out, &error));
        EXPECT_EQ(error, "catalog field authentication failed");
    }
    {
        ScopedEnv bad(kEnv, "abc");
        EXPECT_FALSE(cc::decryptPackedCiphertext(packed, &out, &error));
        EXPECT_EQ(error, "SITES_CATALOG_KEY_HEX must be 64 hex chars");
    }
    {
        // Without the override the built-in key is used, which did not seal this value.
        ScopedEnv none(kEnv, std::nullopt);
        EXPECT_FALSE(cc::decryptPackedCiphertext(packed, &out, &error));
        EXPECT_EQ(error, "catalog field authentication failed");
    }
    // Checked once after all the failures, since none of them may write to the output.
    EXPECT_EQ(out, "untouched");
    EXPECT_FALSE(cc::decryptPackedCiphertext(packed, nullptr, &error));
    EXPECT_EQ(error, "plaintext output is null");
}

}  // namespace
