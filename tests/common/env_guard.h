/*
 * Copies a variable's value on construction and puts it back, or removes the variable, on
 * destruction.
 */
#pragma once

// Restores one environment variable when the test ends.

#include <cstdlib>
#include <string>

namespace testutil {

class EnvGuard {
  public:
    explicit EnvGuard(const char* name) : name_(name) {
        const char* v = std::getenv(name);
        // A variable set to "" still counts as present and is restored as empty, not removed.
        had_ = v != nullptr;
        // Copied because a later setenv may invalidate getenv's pointer.
        if (had_) value_ = v;
    }
    ~EnvGuard() {
        if (had_) {
            ::setenv(name_, value_.c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    void set(const char* value) { ::setenv(name_, value, 1); }
    void set(const std::string& value) { set(value.c_str()); }
    void unset() { ::unsetenv(name_); }

  private:
    // Not copied: the caller's string must outlive the guard, as a literal does.
    const char* name_;
    bool had_ = false;
    std::string value_;
};

}  // namespace testutil
