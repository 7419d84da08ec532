// Log redaction of client messages, in one pass over the text.
//
// Valid JSON: keys are compared after decoding their escapes ("pass\u0077ord" is "password"),
// and the whole value of a listed key, whatever its type, becomes "***"; a bank account keeps
// its last four characters after the mask; everything else is copied byte for byte. Text that is not valid JSON cannot be trusted to show where a value
// ends (a stray quote shifts every string after it), so there every quoted run is tried as a
// key and from the first listed one on the rest of the text becomes "***". Both forms give
// the same text when redacted again.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "websocket/ws_auth.h"

namespace ws_auth {

namespace {

constexpr std::string_view kRedactedKeys[] = {"password",      "old_password",  "new_password",
                                              "fund_password", "bank_password", "token",
                                              "access_token",  "auth_token",    "content"};
// Shown as "***" and its last four characters, so a log still tells accounts apart.
constexpr std::string_view kTailKey = "bank_account";
constexpr std::size_t kShownTail = 4;
constexpr std::string_view kMask = "\"***\"";
// Longer decoded keys can't be listed; the decoding stops collecting there.
constexpr std::size_t kLongestKey = 16;
// A raw quoted run longer than this can't be a listed key, however it is escaped.
constexpr std::size_t kLongestRawKey = 6 * kLongestKey;
// Deeper nesting is handled as text that is not valid JSON (bounded stack).
constexpr int kMaxDepth = 256;
// A logged payload keeps at most this many bytes.
constexpr std::size_t kLoggedPayloadLimit = 4096;

bool isListedKey(std::string_view key) {
    for (std::string_view listed : kRedactedKeys) {
        if (key == listed) return true;
    }
    return false;
}

// The masked form of a bank account's JSON value: "***" and the last four characters of a
// plain string longer than four; anything else (other types, escapes, non-ASCII, short
// strings) is masked whole. The masked form masks to itself.
std::string maskedTail(std::string_view value) {
    std::string out(kMask);
    if (value.size() < 2 || value.front() != '"') return out;
    const std::string_view text = value.substr(1, value.size() - 2);
    if (text.size() <= kShownTail) return out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || u < 0x20 || u >= 0x80) return out;
    }
    out.insert(out.size() - 1, text.substr(text.size() - kShownTail));
    return out;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the JSON string whose opening quote is at `open`. On success `end` is one past the
// closing quote and `key` holds the decoded text while it is at most kLongestKey bytes long
// (`fits` false beyond). Characters outside ASCII decode to a byte no key holds. The scan
// gives up at index `stop`.
bool readString(std::string_view t, std::size_t open, std::size_t stop, std::size_t& end,
                std::string& key, bool& fits) {
    key.clear();
    fits = true;
    auto put = [&](char c) {
        if (!fits) return;
        if (key.size() == kLongestKey) {
            fits = false;
            return;
        }
        key.push_back(c);
    };
    if (stop > t.size()) stop = t.size();
    for (std::size_t i = open + 1; i < stop; ++i) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        if (c == '"') {
            end = i + 1;
            return true;
        }
        if (c < 0x20) return false;
        if (c != '\\') {
            put(c < 0x80 ? static_cast<char>(c) : '\x80');
            continue;
        }
        if (++i >= stop) return false;
        switch (t[i]) {
            case '"':
                put('"');
                break;
            case '\\':
                put('\\');
                break;
            case '/':
                put('/');
                break;
            case 'b':
                put('\b');
                break;
            case 'f':
                put('\f');
                break;
            case 'n':
                put('\n');
                break;
            case 'r':
                put('\r');
                break;
            case 't':
                put('\t');
                break;
            case 'u': {
                if (i + 4 >= stop) return false;
                int code = 0;
                for (int k = 1; k <= 4; ++k) {
                    const int h = hexValue(t[i + k]);
                    if (h < 0) return false;
                    code = code * 16 + h;
                }
                i += 4;
                put(code < 0x80 ? static_cast<char>(code) : '\x80');
                break;
            }
            default:
                return false;
        }
    }
    return false;
}

// Strict JSON reader that copies the text to `out` and masks the values of listed keys.
class JsonRedactor {
  public:
    // Appends to `out`.
    JsonRedactor(std::string_view text, std::string& out) : t_(text), out_(out) {}

    // False when the text is not one valid JSON value (with optional white space around);
    // `out` may then hold part of it.
    bool run() {
        skipSpace();
        if (!value(0)) return false;
        skipSpace();
        if (pos_ != t_.size()) return false;
        out_.append(t_.substr(copied_));
        return true;
    }

  private:
    void skipSpace() {
        while (pos_ < t_.size() && isJsonSpace(t_[pos_])) ++pos_;
    }
    bool value(int depth) {
        if (pos_ >= t_.size()) return false;
        switch (t_[pos_]) {
            case '{':
                return object(depth + 1);
            case '[':
                return array(depth + 1);
            case '"':
                return string();
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number();
        }
    }
    bool string() {
        std::size_t end = 0;
        bool fits = false;
        if (!readString(t_, pos_, t_.size(), end, key_, fits)) return false;
        pos_ = end;
        return true;
    }
    bool literal(std::string_view word) {
        if (t_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }
    bool digits() {
        const std::size_t from = pos_;
        while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') ++pos_;
        return pos_ > from;
    }
    bool number() {
        if (pos_ < t_.size() && t_[pos_] == '-') ++pos_;
        if (pos_ < t_.size() && t_[pos_] == '0') {
            ++pos_;
        } else if (!digits()) {
            return false;
        }
        if (pos_ < t_.size() && t_[pos_] == '.') {
            ++pos_;
            if (!digits()) return false;
        }
        if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
            if (!digits()) return false;
        }
        return true;
    }
    bool array(int depth) {
        if (depth > kMaxDepth) return false;
        ++pos_;
        skipSpace();
        if (pos_ < t_.size() && t_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skipSpace();
            if (!value(depth)) return false;
            skipSpace();
            if (pos_ >= t_.size()) return false;
            if (t_[pos_] == ']') {
                ++pos_;
                return true;
            }
            if (t_[pos_] != ',') return false;
            ++pos_;
        }
    }
    bool object(int depth) {
        if (depth > kMaxDepth) return false;
        ++pos_;
        skipSpace();
        if (pos_ < t_.size() && t_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skipSpace();
            if (pos_ >= t_.size() || t_[pos_] != '"') return false;
            std::size_t end = 0;
            bool fits = false;
            if (!readString(t_, pos_, t_.size(), end, key_, fits)) return false;
            const bool listed = fits && isListedKey(key_);
            const bool tailed = fits && key_ == kTailKey;
            pos_ = end;
            skipSpace();
            if (pos_ >= t_.size() || t_[pos_] != ':') return false;
            ++pos_;
            skipSpace();
            const std::size_t valueBegin = pos_;
            if (!value(depth)) return false;
            if (listed || tailed) {
                out_.append(t_.substr(copied_, valueBegin - copied_));
                if (listed) {
                    out_.append(kMask);
                } else {
                    out_.append(maskedTail(t_.substr(valueBegin, pos_ - valueBegin)));
                }
                copied_ = pos_;
            }
            skipSpace();
            if (pos_ >= t_.size()) return false;
            if (t_[pos_] == '}') {
                ++pos_;
                return true;
            }
            if (t_[pos_] != ',') return false;
            ++pos_;
        }
    }

    std::string_view t_;
    std::size_t pos_ = 0;
    std::size_t copied_ = 0;  // t_[0, copied_) is in out_ already
    std::string& out_;
    std::string key_;
};

// Text that is not valid JSON: every quote may open a key. From the first listed key that a
// colon and something after it follow, the rest becomes the mask.
void appendUnparsable(std::string& out, std::string_view t) {
    std::string key;
    for (std::size_t open = t.find('"'); open != std::string_view::npos;
         open = t.find('"', open + 1)) {
        std::size_t end = 0;
        bool fits = false;
        if (!readString(t, open, open + kLongestRawKey + 2, end, key, fits) || !fits ||
            (!isListedKey(key) && key != kTailKey)) {
            continue;
        }
        std::size_t i = end;
        while (i < t.size() && isJsonSpace(t[i])) ++i;
        if (i >= t.size() || t[i] != ':') continue;
        ++i;
        while (i < t.size() && isJsonSpace(t[i])) ++i;
        if (i >= t.size()) continue;
        out.append(t.substr(0, i));
        out.append(kMask);
        return;
    }
    out.append(t);
}

// Appends the redacted text to `out`.
void appendRedacted(std::string& out, std::string_view text) {
    const std::size_t mark = out.size();
    JsonRedactor redactor(text, out);
    if (redactor.run()) return;
    out.resize(mark);
    appendUnparsable(out, text);
}

}  // namespace

std::string redactSensitivePayload(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    appendRedacted(out, text);
    return out;
}

std::string redactInboundPayload(const std::string& text) { return redactSensitivePayload(text); }

namespace {

// Cuts what follows the first `prefixSize` bytes of `out` (the redacted payload) to the limit,
// never inside a UTF-8 character, marked with the payload's full size.
std::string cutForLog(std::string out, std::size_t prefixSize, std::size_t fullSize) {
    if (out.size() - prefixSize <= kLoggedPayloadLimit) return out;
    std::size_t cut = prefixSize + kLoggedPayloadLimit;
    // Never split a UTF-8 character: step back over continuation bytes.
    while (cut > prefixSize && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "... [cut, " + std::to_string(fullSize) + " bytes]";
    return out;
}

}  // namespace

std::string payloadForLog(const std::string& text) {
    return payloadForLog(std::string_view(), text);
}

std::string payloadForLog(std::string_view prefix, const std::string& text) {
    std::string out;
    out.reserve(prefix.size() + std::min(text.size(), kLoggedPayloadLimit) + 32);
    out.append(prefix);
    appendRedacted(out, text);
    return cutForLog(std::move(out), prefix.size(), text.size());
}

std::string cutPayloadForLog(std::string text) {
    const std::size_t size = text.size();
    return cutForLog(std::move(text), 0, size);
}

}  // namespace ws_auth
