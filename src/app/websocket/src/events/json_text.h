#pragma once

// Appends JSON members straight to a text, for the event messages sent on every order return:
// no object tree, no key map. The bytes are those nlohmann's compact dump gives (raw UTF-8,
// invalid bytes as U+FFFD, numbers in its own form); members go out in the order written, so
// callers write them in ascending key order as the tree would.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace ws_events {

class JsonText {
  public:
    explicit JsonText(std::size_t reserve) { text_.reserve(reserve); }

    void open() {
        text_ += '{';
        first_ = true;
    }
    void close() {
        text_ += '}';
        first_ = false;
    }
    // `"key":` after a comma when a member came before; the key is plain ASCII.
    void key(const char* name);

    void string(const std::string& value);
    void literal(const char* ascii);  // a quoted text known to need no escapes
    void number(std::int64_t value);
    void number(std::uint64_t value);
    void number(std::int32_t value) { number(static_cast<std::int64_t>(value)); }
    void number(double value);
    void boolean(bool value) { text_ += value ? "true" : "false"; }
    void null() { text_ += "null"; }

    std::string take() { return std::move(text_); }

  private:
    std::string text_;
    bool first_ = true;
};

}  // namespace ws_events
