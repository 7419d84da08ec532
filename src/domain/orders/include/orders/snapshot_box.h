#pragma once

// A snapshot a submission record may carry, held on the heap: most records carry only some of
// them, and the day's records stay in memory, so an absent one should cost a pointer, not its
// full size. Reads like std::optional; copies are deep.

#include <memory>
#include <optional>
#include <utility>

namespace close_freeze {

template <typename T>
class SnapshotBox {
  public:
    SnapshotBox() = default;
    SnapshotBox(std::nullopt_t) {}  // NOLINT(google-explicit-constructor): reads like an optional
    SnapshotBox(const SnapshotBox& other) : value_(copyOf(other.value_.get())) {}
    SnapshotBox(SnapshotBox&&) noexcept = default;
    SnapshotBox& operator=(const SnapshotBox& other) {
        if (this != &other) value_ = copyOf(other.value_.get());
        return *this;
    }
    SnapshotBox& operator=(SnapshotBox&&) noexcept = default;
    SnapshotBox& operator=(std::nullopt_t) {
        value_.reset();
        return *this;
    }
    SnapshotBox& operator=(const T& value) {
        value_ = std::make_unique<T>(value);
        return *this;
    }
    SnapshotBox& operator=(T&& value) {
        value_ = std::make_unique<T>(std::move(value));
        return *this;
    }
    SnapshotBox& operator=(const std::optional<T>& value) {
        value_ = value ? std::make_unique<T>(*value) : nullptr;
        return *this;
    }
    SnapshotBox& operator=(std::optional<T>&& value) {
        value_ = value ? std::make_unique<T>(std::move(*value)) : nullptr;
        return *this;
    }

    bool has_value() const { return value_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    void reset() { value_.reset(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return value_.get(); }
    const T* operator->() const { return value_.get(); }

  private:
    static std::unique_ptr<T> copyOf(const T* value) {
        return value != nullptr ? std::make_unique<T>(*value) : nullptr;
    }

    std::unique_ptr<T> value_;
};

}  // namespace close_freeze
