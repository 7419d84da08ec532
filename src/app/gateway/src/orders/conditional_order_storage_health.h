#pragma once

// Whether the conditional-order file the gateway works with can be read and written: the last
// failure to read or save it, until a read or save of it goes through again.
//
// Entry points: `onFileEvent` (the engine's observer, under its lock), `noteUnreadable` and
// `noteUnwritable` (files of other days, read and written beside the engine), `report` and
// `refusalText` for the status and for refusing stop requests, `takeChange` for whoever tells
// the client.
// Invariants: a failed read wins over a failed save (nothing can be saved over a file that was
// not read); a read clears only a failed read of the same file, a save clears both.
// Threads: any; one leaf mutex, never held while anything else is called.

#include <mutex>
#include <string>

#include "conditional_orders/ConditionalOrderEngine.h"

namespace gateway_detail {

// The `error` event's code for a conditional-order file that cannot be read or saved.
constexpr int kErrorConditionalOrderStorage = -1010;

class ConditionalOrderStorageHealth {
  public:
    enum class Problem { None, Unreadable, Unwritable };
    struct Report {
        Problem problem = Problem::None;
        std::string path;
        std::string error;
    };

    void onFileEvent(ConditionalOrderEngine::FileEvent event, const std::string& path,
                     const std::string& error);
    void noteUnreadable(const std::string& path, const std::string& error);
    void noteUnwritable(const std::string& path, const std::string& error);

    Report report() const;
    // The text stop requests are refused with while the problem lasts; "" without one.
    std::string refusalText() const;
    // True once after each change of the problem, with the report as it is now.
    bool takeChange(Report* now);

    // The status's `persistence_error` for a report; "" without a problem.
    static std::string statusText(const Report& report);
    static std::string refusalText(const Report& report);

  private:
    void setLocked(Problem problem, const std::string& path, const std::string& error);

    mutable std::mutex mutex_;
    Report report_;
    bool changed_ = false;
};

}  // namespace gateway_detail
