/*
 * Turns encrypted catalog text into plaintext with AES-256-GCM. A key comes from the environment
 * or from the built-in bytes, base64 text is decoded, and the plaintext is handed over only after
 * its tag has been verified. decryptPackedCiphertext runs the whole chain on one string, while
 * callers that hold nonce and ciphertext apart use the single steps. Failures return false and
 * fill the error string if one was given.
 */
#include "config/catalog_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include "catalog_builtin_key.h"

namespace catalog_crypto {
namespace {

// Sizes in bytes. The hex form of a key is twice as long, and a packed ciphertext must exceed
// nonce plus tag, 28 bytes.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// `error` may be null, in which case the message is dropped.
bool fail(std::string* error, const std::string& message) {
    if (error != nullptr) *error = message;
    return false;
}

// Gives 0 to 15, or -1 for other characters; 'b' and 'B' both give 11.
int hexNibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Standard alphabet only: the URL variant's '-' and '_' give -1.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Lets unique_ptr free the context on each early return of gcmDecrypt.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// True only when EVP's final step verified the tag.
bool gcmDecrypt(const unsigned char* key, const unsigned char* nonce, const unsigned char* in,
                std::size_t inLen, const unsigned char* tag, unsigned char* out) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    // The cipher is chosen first without key or nonce, because the nonce length has to be set
    // before the nonce itself is passed in the second init call.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
        return false;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes),
                            nullptr) != 1) {
        return false;
    }
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) != 1) return false;
    std::size_t done = 0;
    while (done < inLen) {
        // EVP takes an int length, so large input goes through in pieces that fit one.
        const std::size_t chunk = std::min<std::size_t>(inLen - done, INT_MAX / 2);
        int outLen = 0;
        if (EVP_DecryptUpdate(ctx.get(), out + done, &outLen, in + done, static_cast<int>(chunk)) !=
            1) {
            return false;
        }
        done += static_cast<std::size_t>(outLen);
        if (static_cast<std::size_t>(outLen) != chunk) return false;  // GCM is a stream mode
    }
    // EVP takes a non-const tag pointer; it only reads it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                            const_cast<unsigned char*>(tag)) != 1) {
        return false;
    }
    // GCM adds no padding, so the final step should produce no bytes; anything else counts as
    // failure.
    int finalLen = 0;
    return EVP_DecryptFinal_ex(ctx.get(), out + done, &finalLen) == 1 && finalLen == 0;
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset on memory about to be dropped may be optimised
// away.
void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// A non-empty environment key wins, and `kid` is then not compared. If that key is malformed the
// call fails rather than falling back to the built-in one. `*key` changes only on success.
bool resolveKey(const std::string& kid, std::string* key, std::string* error) {
    if (key == nullptr) return fail(error, "key output is null");
    const char* env = std::getenv("SITES_CATALOG_KEY_HEX");
    if (env != nullptr && env[0] != '\0') {
        const std::string hex(env);
        if (hex.size() != kKeyBytes * 2) {
            return fail(error, "SITES_CATALOG_KEY_HEX must be 64 hex chars");
        }
        std::string bytes(kKeyBytes, '\0');
        for (std::size_t i = 0; i < kKeyBytes; ++i) {
            const int hi = hexNibble(hex[2 * i]);
            const int lo = hexNibble(hex[2 * i + 1]);
            if (hi < 0 || lo < 0) {
                wipe(bytes);
                return fail(error, "SITES_CATALOG_KEY_HEX contains non-hex");
            }
            // Two digits make one byte: "4f" gives (4 << 4) | 15 = 79.
            bytes[i] = static_cast<char>((hi << 4) | lo);
        }
        // The old key is wiped first, since the move could release its buffer with the bytes still
        // in it.
        wipe(*key);
        *key = std::move(bytes);
        return true;
    }
    if (kid != kBuiltInKeyId) return fail(error, "unknown catalog crypto kid: " + kid);
    wipe(*key);
    // The length is passed explicitly because a key is raw bytes, not terminated text.
    key->assign(reinterpret_cast<const char*>(generated::kDefaultKey), kKeyBytes);
    return true;
}

// Padding and blanks are skipped wherever they stand, and leftover bits are dropped. "TWE=" has
// the values 19, 22, 4: after two of them 1238 >> 4 gives 'M', after the third 79236 >> 2 leaves
// 'a' in its low byte. Text of nothing but padding succeeds with empty output, so callers depend
// on the later length checks.
bool base64Decode(const std::string& text, std::string* out, std::string* error) {
    if (out == nullptr) return fail(error, "base64 output is null");
    out->clear();
    if (text.empty()) return fail(error, "empty base64");
    std::string bytes;
    bytes.reserve(text.size() * 3 / 4 + 3);
    unsigned int bits = 0;
    int pending = 0;
    for (const char c : text) {
        if (c == '=' || c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        const int v = base64Value(c);
        if (v < 0) return fail(error, "invalid base64");
        // At most 12 bits are pending at once; the mask keeps older ones from piling up.
        bits = ((bits << 6) | static_cast<unsigned int>(v)) & 0xFFFFFFu;
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            bytes.push_back(static_cast<char>((bits >> pending) & 0xFFu));
        }
    }
    *out = std::move(bytes);
    return true;
}

// Expects the tag as the last 16 bytes. Input of exactly 16 bytes is refused too, so an empty
// plaintext is not possible. `*plaintext` is untouched on failure.
bool decryptAes256Gcm(const std::string& key, const std::string& nonce,
                      const std::string& cipherWithTag, std::string* plaintext,
                      std::string* error) {
    if (plaintext == nullptr) return fail(error, "plaintext output is null");
    if (key.size() != kKeyBytes) return fail(error, "catalog key must be 32 bytes");
    if (nonce.size() != kNonceBytes) return fail(error, "catalog nonce must be 12 bytes");
    if (cipherWithTag.size() <= kTagBytes) return fail(error, "catalog ciphertext too short");

    const std::size_t cipherLen = cipherWithTag.size() - kTagBytes;
    const auto* in = reinterpret_cast<const unsigned char*>(cipherWithTag.data());
    // Scratch buffer: unauthenticated bytes never reach the caller.
    std::string scratch(cipherLen, '\0');
    const bool ok = gcmDecrypt(reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data()), in, cipherLen,
                               in + cipherLen, reinterpret_cast<unsigned char*>(&scratch[0]));
    // Decryption fills the buffer before the tag is checked, hence the wipe. A wrong key and
    // altered data give the same message.
    if (!ok) {
        wipe(scratch);
        return fail(error, "catalog field authentication failed");
    }
    *plaintext = std::move(scratch);
    return true;
}

// The decoded layout is 12 bytes of nonce, then ciphertext, then 16 bytes of tag, so 29 bytes is
// the shortest accepted. The built-in key id is passed, yet an environment key still takes
// precedence in resolveKey.
bool decryptPackedCiphertext(const std::string& packed, std::string* plaintext,
                             std::string* error) {
    std::string key;
    if (!resolveKey(kBuiltInKeyId, &key, error)) return false;
    std::string bytes;
    if (!base64Decode(packed, &bytes, error)) {
        wipe(key);
        return false;
    }
    if (bytes.size() <= kNonceBytes + kTagBytes) {
        wipe(key);
        return fail(error, "packed catalog ciphertext too short");
    }
    const bool ok = decryptAes256Gcm(key, bytes.substr(0, kNonceBytes), bytes.substr(kNonceBytes),
                                     plaintext, error);
    wipe(key);
    return ok;
}

}  // namespace catalog_crypto
