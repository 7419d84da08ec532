#pragma once

// The one wait tests use: polls a condition until it holds or the deadline passes.

#include <chrono>
#include <thread>

namespace testutil {

// Returns true as soon as `condition()` holds, false when `timeout` passes first. The
// condition is tried once more at the deadline, so a slow last step still counts.
template <typename Condition>
bool waitFor(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return static_cast<bool>(condition());
}

}  // namespace testutil
