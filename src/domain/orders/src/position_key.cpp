/*
 * Keeps one mutex per position key and lets a thread ask whether it holds any of them. lock()
 * finds or creates the key's mutex, waits for it and returns a movable Guard that unlocks on
 * release or destruction. Taking and releasing a guard moves a thread-local count, from which the
 * level queries answer, and a registry-wide count that stops resetAfterQuiescence() from dropping
 * mutexes in use. A Guard must be released on the thread that locked it.
 */
#include <cassert>

#include "orders/position_key.h"
#include "orders/position_key_guard.h"

namespace close_freeze {

const char* toString(PositionSide side) { return side == PositionSide::LONG ? "LONG" : "SHORT"; }

const char* toString(CloseBucket bucket) {
    switch (bucket) {
        case CloseBucket::TODAY: return "TODAY";
        case CloseBucket::YESTERDAY: return "YESTERDAY";
        default: return "GENERAL";
    }
}

const char* toString(AvailabilityReadiness readiness) {
    switch (readiness) {
        case AvailabilityReadiness::READY: return "READY";
        case AvailabilityReadiness::NOT_INITIALIZED: return "NOT_INITIALIZED";
        case AvailabilityReadiness::FREEZE_UNCERTAIN: return "FREEZE_UNCERTAIN";
        case AvailabilityReadiness::RECONCILE_DEFERRED: return "RECONCILE_DEFERRED";
        default: return "RECOVERY_REQUIRED";
    }
}

namespace {

// The level follows the number of guards the thread holds, not the order they are released in:
// a guard moved into a longer-lived scope may be released before a guard taken after it, and the
// thread still holds a key then.
thread_local int business_lock_level = 0;
thread_local int held_guard_count = 0;

void noteGuardTaken() {
    ++held_guard_count;
    business_lock_level = kBusinessLockLevelHeld;
}

// With two guards held, the first release leaves the count at 1 and the level held; the second
// brings both to 0.
void noteGuardReleased() {
    if (held_guard_count > 0) --held_guard_count;
    business_lock_level = held_guard_count > 0 ? kBusinessLockLevelHeld : 0;
}

}  // namespace

int currentBusinessLockLevel() { return business_lock_level; }

bool canEnterExternalCall() { return business_lock_level == 0; }

PositionKeyGuardRegistry::Guard::Guard(std::shared_ptr<std::mutex> mutex, std::unique_lock<std::mutex> lock,
                                       int previousLevel, std::atomic<std::uint32_t>* liveGuards)
    : mutex_(std::move(mutex)),
      lock_(std::move(lock)),
      previous_level_(previousLevel),
      live_guards_(liveGuards),
      owner_thread_(std::this_thread::get_id()) {}

PositionKeyGuardRegistry::Guard::Guard(Guard&& other) noexcept { takeFrom(other); }

PositionKeyGuardRegistry::Guard& PositionKeyGuardRegistry::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // The target's own key goes first. Overwriting lock_ directly would unlock that mutex but
        // leave this thread's count and the live count one too high.
        release();
        takeFrom(other);
    }
    return *this;
}

PositionKeyGuardRegistry::Guard::~Guard() { release(); }

// The source ends up owning no lock, so its destructor changes no counter and one lock() is
// matched by one release.
void PositionKeyGuardRegistry::Guard::takeFrom(Guard& other) noexcept {
    mutex_ = std::move(other.mutex_);
    lock_ = std::move(other.lock_);
    previous_level_ = other.previous_level_;
    live_guards_ = other.live_guards_;
    owner_thread_ = other.owner_thread_;
    other.mutex_.reset();
    other.previous_level_ = 0;
    other.live_guards_ = nullptr;
    other.owner_thread_ = std::thread::id();
}

void PositionKeyGuardRegistry::Guard::release() noexcept {
    if (lock_.owns_lock()) {
        // The level is thread-local and a mutex must be unlocked by its owner.
        assert(owner_thread_ == std::this_thread::get_id());
        lock_.unlock();
        noteGuardReleased();
        if (live_guards_ != nullptr) live_guards_->fetch_sub(1);
    }
    // lock_ refers to the mutex that mutex_ keeps alive, so it lets go before that reference is
    // dropped.
    lock_ = std::unique_lock<std::mutex>();
    mutex_.reset();
    live_guards_ = nullptr;
}

PositionKeyGuardRegistry::Guard PositionKeyGuardRegistry::lock(const PositionKey& key) {
    std::shared_ptr<std::mutex> keyMutex;
    {
        std::lock_guard<std::mutex> registryLock(registry_mutex_);
        auto& slot = key_mutexes_[key];
        if (!slot) slot = std::make_shared<std::mutex>();
        keyMutex = slot;
        live_guards_.fetch_add(1);  // before waiting: a waiter already blocks a reset
    }
    // Waiting happens outside registry_mutex_, so a busy key does not hold up callers of other
    // keys. A thread must not lock a key it already holds, since std::mutex is not recursive.
    std::unique_lock<std::mutex> keyLock(*keyMutex);
    const int previous = business_lock_level;
    noteGuardTaken();
    return Guard(std::move(keyMutex), std::move(keyLock), previous, &live_guards_);
}

bool PositionKeyGuardRegistry::resetAfterQuiescence() {
    if (business_lock_level != 0) return false;
    if (live_guards_.load() != 0) return false;
    std::lock_guard<std::mutex> registryLock(registry_mutex_);
    // lock() raises the count under registry_mutex_, so a caller may have entered since the first
    // check. Now that the mutex is held, a zero cannot rise before the map is cleared.
    if (live_guards_.load() != 0) return false;
    key_mutexes_.clear();
    return true;
}

}  // namespace close_freeze
