#pragma once

// A first-in, first-out hand-over between threads with a fixed capacity: producers never
// block (a full or closed queue refuses at once), one or more consumers wait for work.
// close() wakes every waiter; after it push refuses and pop drains what is left (unless the
// close dropped it), then reports the end. Owned threads build their loop on this instead of their own
// mutex/deque/condition triple.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace infra {

template <typename T>
class BoundedQueue {
  public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // False, and the item untouched, when the queue is closed or holds `capacity` items.
    bool tryPush(T& item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_ || items_.size() >= capacity_) return false;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    // Waits for an item; empty once the queue is closed and drained.
    std::optional<T> pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    // Refuses further pushes and wakes every waiting pop; dropQueued also discards what is
    // queued, in the same step, so no consumer takes another item.
    void close(bool dropQueued = false) {
        std::deque<T> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            if (dropQueued) dropped.swap(items_);
        }
        ready_.notify_all();
    }

    // Accepts pushes again (after a close), keeping what is queued.
    void reopen() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = false;
    }

    // Takes every queued item out at once, in order.
    std::deque<T> drain() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::deque<T> out;
        out.swap(items_);
        return out;
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }
    std::size_t capacity() const { return capacity_; }

  private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;  // guards items_ and closed_
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace infra
