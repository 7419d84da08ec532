#pragma once

// Per-position mutual exclusion and the thread's business lock level.
//
// Owns: one mutex per position key (created on first use) and the count of guards taken and
// not yet released.
// Entry points: `PositionKeyGuardRegistry::lock` (blocks until the key is ours), the guard's
// destructor or move assignment (releases), `resetAfterQuiescence` (drops every key mutex when
// nobody can be using one), `currentBusinessLockLevel` and `canEnterExternalCall`.
// Invariants:
// - the registry mutex is never held while waiting for a key mutex;
// - a thread's level is 10 while it holds at least one guard and 0 otherwise, whatever order
//   its guards are released in, so no broker call passes while any key is held;
// - a guard is released on the thread that took it (checked in debug builds);
// - a thread must not lock a key it already holds (the key mutex is not recursive);
// - a waiting thread already counts as a live guard, so a reset cannot drop its mutex.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "orders/position_key.h"

namespace close_freeze {

inline constexpr int kBusinessLockLevelHeld = 10;

int currentBusinessLockLevel();
bool canEnterExternalCall();

class PositionKeyGuardRegistry {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        bool ownsLock() const { return lock_.owns_lock(); }

    private:
        friend class PositionKeyGuardRegistry;
        Guard(std::shared_ptr<std::mutex> mutex, std::unique_lock<std::mutex> lock, int previousLevel,
              std::atomic<std::uint32_t>* liveGuards);
        void release() noexcept;
        void takeFrom(Guard& other) noexcept;

        std::shared_ptr<std::mutex> mutex_;
        std::unique_lock<std::mutex> lock_;
        int previous_level_ = 0;  // level found when taken; the held count decides the level now
        std::atomic<std::uint32_t>* live_guards_ = nullptr;
        std::thread::id owner_thread_;
    };

    PositionKeyGuardRegistry() = default;
    PositionKeyGuardRegistry(const PositionKeyGuardRegistry&) = delete;
    PositionKeyGuardRegistry& operator=(const PositionKeyGuardRegistry&) = delete;

    Guard lock(const PositionKey& key);
    bool resetAfterQuiescence();

    // Number of guards taken (or waited for) and not yet released.
    std::uint32_t liveGuards() const { return live_guards_.load(); }

private:
    std::mutex registry_mutex_;  // guards key_mutexes_; never held while waiting for a key
    std::map<PositionKey, std::shared_ptr<std::mutex>> key_mutexes_;
    std::atomic<std::uint32_t> live_guards_{0};
};

}  // namespace close_freeze
