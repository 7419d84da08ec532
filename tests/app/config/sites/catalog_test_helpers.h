/*
 * Builds the encrypted inputs that the catalog tests feed to the code under test, and controls the
 * key that code sees. encryptGcm does the sealing with OpenSSL; encryptedField and packText wrap
 * its result in the two catalog formats, and base64Encode turns the bytes into text. Nonces follow
 * from a seed, so every run produces the same data. ScopedEnv switches the key variable, and
 * configuredKeyHex supplies the compiled-in key for comparison.
 */
#pragma once

// Test-only helpers that build encrypted site catalogs the way a catalog tool would.

#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace catalog_test {

// A key no build uses.
inline const std::string kTestKeyHex =
    "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978";
// Well formed like the test key, so using it fails at authentication and not at a length or digit
// check.
inline const std::string kOtherKeyHex =
    "ffeeddccbbaa99887766554433221100fedcba98765432100123456789abcdef";

// Expects pairs of hex digits: a last unpaired digit is ignored, and std::stoi throws when a pair
// does not start with a number.
inline std::string hexToBytes(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string base64Encode(const std::string& bytes) {
    // EVP_EncodeBlock writes 4 characters for every 3 bytes begun, plus a terminating zero that
    // needs the extra place. 14 bytes need 4 * 5 + 1 = 21; the returned count of 20 leaves the
    // zero out, and the resize drops it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Deterministic 12-byte nonce; distinct per seed (fine for tests, never for real catalogs).
inline std::string testNonce(int seed) {
    std::string n(12, '\0');
    // Seed 1 gives bytes 31 to 42 and seed 2 gives 62 to 73. Larger values wrap when narrowed to
    // char.
    for (int i = 0; i < 12; ++i) n[static_cast<std::size_t>(i)] = static_cast<char>(seed * 31 + i);
    return n;
}

// AES-256-GCM, no additional data: ciphertext followed by the 16-byte tag.
inline std::string encryptGcm(const std::string& key, const std::string& nonce,
                              const std::string& plain) {
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                   EVP_CIPHER_CTX_free);
    std::string out(plain.size() + 16, '\0');
    int len = 0;
    int fin = 0;
    // OpenSSL gets a bare pointer and reads 32 bytes for this cipher, so the key must be at least
    // that long.
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
    // The order matters: choose the cipher, set the nonce length, then hand over key and nonce.
    // The tag can be read only after the final step. GCM ciphertext is as long as its plaintext,
    // so the tag goes at plain.size().
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                            nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, iv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &len,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]) + len, &fin) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16,
                            reinterpret_cast<unsigned char*>(&out[plain.size()])) != 1) {
        throw std::runtime_error("test encryption failed");
    }
    return out;
}

// The encrypted field object of a version 2 catalog.
inline nlohmann::json encryptedField(const std::string& key, const std::string& plain,
                                     int seed = 1) {
    const std::string nonce = testNonce(seed);
    return {
        {"v", 1}, {"n", base64Encode(nonce)}, {"c", base64Encode(encryptGcm(key, nonce, plain))}};
}

// One packed catalog element: base64 of nonce, ciphertext and tag.
inline std::string packText(const std::string& key, const std::string& plain, int seed = 1) {
    // For "hello" this is 12 + 5 + 16 = 33 bytes before base64.
    const std::string nonce = testNonce(seed);
    return base64Encode(nonce + encryptGcm(key, nonce, plain));
}

inline std::string packNode(const std::string& key, const nlohmann::json& node, int seed = 1) {
    return packText(key, node.dump(), seed);
}

// Sets (or unsets, with nullopt) an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        // Copied at once, because a later setenv or unsetenv may invalidate the pointer from
        // getenv.
        if (const char* old = ::getenv(name_.c_str())) old_ = std::string(old);
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~ScopedEnv() {
        // An empty old_ means the variable was not set, which differs from set to an empty string,
        // so it is removed again.
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    // A copy would restore the variable a second time, possibly in the middle of another test.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// The catalog key this build compiled in, read back from the build's cache.
inline std::string configuredKeyHex() {
    // If the file cannot be opened, the first getline fails and the result is empty, which callers
    // must check.
    std::ifstream in(std::string(ORVEX_BINARY_DIR) + "/CMakeCache.txt");
    const std::string prefix = "ORVEX_CATALOG_KEY_HEX:STRING=";
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
    }
    return {};
}

}  // namespace catalog_test
