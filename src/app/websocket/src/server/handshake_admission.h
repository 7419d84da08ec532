#pragma once

// Who may open the one client connection: a handshake is admitted only when no client is
// open and none is about to open. A handshake that was admitted but never opened holds its
// place for 10 seconds; a later validation purges it after that.

#include <chrono>
#include <cstddef>

namespace handshake_admission {

using Clock = std::chrono::steady_clock;

inline constexpr auto kPendingLifetime = std::chrono::seconds(10);

// True when a pending handshake admitted at `admittedAt` is stale at `now` (more than the
// lifetime ago: exactly 10 s still holds).
inline bool isStale(Clock::time_point admittedAt, Clock::time_point now) {
    return now - admittedAt > kPendingLifetime;
}

// Removes the stale entries of a map from handle to admission time; returns how many.
template <typename PendingMap>
std::size_t purgeStale(PendingMap& pending, Clock::time_point now) {
    std::size_t removed = 0;
    for (auto it = pending.begin(); it != pending.end();) {
        if (isStale(it->second, now)) {
            it = pending.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

// After the purge: a new handshake is admitted only when nothing is open or pending.
inline bool admits(std::size_t open, std::size_t pending) { return open == 0 && pending == 0; }

}  // namespace handshake_admission
