#pragma once

#include <string>

// Decryption of site catalog fields and packed catalog nodes (AES-256-GCM, 12-byte nonce,
// 16-byte tag, no additional data). Byte strings travel in std::string. Every operation
// returns false on failure and, when `error` is given, replaces it with one message; no
// message ever carries key material or plaintext. Nothing here logs.
namespace catalog_crypto {

// Overwrites a byte string that held key material or plaintext, then empties it.
void wipe(std::string& s);

// The key id of the built-in key.
inline constexpr const char* kBuiltInKeyId = "catalog-v1";

// 32-byte key for `kid`. A non-empty SITES_CATALOG_KEY_HEX (read at every call) replaces the
// key of every key id.
bool resolveKey(const std::string& kid, std::string* key, std::string* error = nullptr);

// Standard alphabet; "=", space, tab, CR and LF are skipped anywhere; leftover bits dropped.
bool base64Decode(const std::string& text, std::string* out, std::string* error = nullptr);

// `cipherWithTag` is the ciphertext followed by the 16-byte tag. `plaintext` is written only
// after the tag verified.
bool decryptAes256Gcm(const std::string& key, const std::string& nonce,
                      const std::string& cipherWithTag, std::string* plaintext,
                      std::string* error = nullptr);

// Base64 of nonce (12 bytes), ciphertext (at least 1 byte) and tag (16 bytes), under the key
// of "catalog-v1".
bool decryptPackedCiphertext(const std::string& packed, std::string* plaintext,
                             std::string* error = nullptr);

}  // namespace catalog_crypto
