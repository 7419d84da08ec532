#pragma once

#include <string>
#include <string_view>

// Access token helpers and log redaction of the WebSocket server.
namespace ws_auth {

// Name of the token file, relative to the working directory (the data root).
inline constexpr const char* kTokenFileName = ".orvex_token";

// Value of `key` in a request target: "?key=" is looked for first, "&key=" only when that is
// absent; the value ends at the next '&' or the end. Nothing is decoded; "" when not found.
std::string extractQueryParam(const std::string& target, const std::string& key);

// Compares a presented token with the expected one in time that does not depend on where
// they differ (only on the length, which is public).
bool tokenMatches(const std::string& presented, const std::string& expected);

// 32 lowercase hexadecimal digits from /dev/urandom.
std::string generateToken();

// Writes `token` and a newline to `path` with mode 0600: a temporary file beside it, flushed
// and renamed over the old one. False (and nothing half-written at `path`) on any failure;
// `error` then holds the system's reason.
bool writeTokenFile(const std::string& path, const std::string& token, std::string* error);

// Masks the values of "password", "old_password", "new_password", "fund_password",
// "bank_password", "token", "access_token", "auth_token" and "content" with "***", whatever
// the value's JSON type, at any depth; keys match after their escapes are decoded. A
// "bank_account" string longer than four characters becomes "***" and its last four; any
// other bank_account value is masked whole. Text that is not valid JSON is masked from the
// first listed key's (or bank_account's) value to its end. One pass; redacting the result
// again changes nothing.
std::string redactSensitivePayload(const std::string& text);

// The same redaction, for the log line of an inbound message.
std::string redactInboundPayload(const std::string& text);

// A client message as it goes into a log line: redacted whole, then cut to 4 KiB on a UTF-8
// character boundary and marked "... [cut, <full size> bytes]" when longer.
std::string payloadForLog(const std::string& text);
// `prefix` followed by payloadForLog(text), written once: the text of a whole log line.
std::string payloadForLog(std::string_view prefix, const std::string& text);
// The cut alone, for valid JSON with no key the redaction masks: the same text as
// payloadForLog gives for it.
std::string cutPayloadForLog(std::string text);

// True for an empty host and for addresses in 127.0.0.0/8 or ::1.
bool isLoopbackHost(const std::string& host);

// The address part of a peer text: "1.2.3.4:5" -> "1.2.3.4", "[::1]:5" -> "::1"; "unknown"
// for an empty text; any other text (several colons, no colon) whole.
std::string extractIpFromEndpoint(const std::string& peer);

// The characters between `"name":"` and the next quote (first occurrence, no unescaping);
// "" when absent. Only for log lines.
std::string jsonQuotedField(const std::string& text, const std::string& name);

}  // namespace ws_auth
