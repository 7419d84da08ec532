/*
 * Folds read and save outcomes, from the engine's file events and from direct notes, into one
 * current report. Whatever is recorded goes through setLocked, which also raises a flag when the
 * problem or its path changes; takeChange lowers that flag. The texts are built from a copy of the
 * report, so none is assembled under the mutex.
 */
#include "orders/conditional_order_storage_health.h"

namespace gateway_detail {

using FileEvent = ConditionalOrderEngine::FileEvent;

void ConditionalOrderStorageHealth::onFileEvent(FileEvent event, const std::string& path,
                                                const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (event) {
        case FileEvent::ReadFailed:
            setLocked(Problem::Unreadable, path, error);
            break;
        case FileEvent::Read:
            // A successful read of file B says nothing about an unreadable file A, so the path
            // must match. A failed save also stays, as reading a file does not show that it can be
            // written.
            if (report_.problem == Problem::Unreadable && report_.path == path) {
                setLocked(Problem::None, "", "");
            }
            break;
        case FileEvent::WriteFailed:
            // Dropped while a read failure stands, so the report keeps naming the file that could
            // not be read.
            if (report_.problem != Problem::Unreadable) setLocked(Problem::Unwritable, path, error);
            break;
        case FileEvent::Written:
            if (report_.problem != Problem::None) setLocked(Problem::None, "", "");
            break;
    }
}

void ConditionalOrderStorageHealth::noteUnreadable(const std::string& path,
                                                   const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    setLocked(Problem::Unreadable, path, error);
}

void ConditionalOrderStorageHealth::noteUnwritable(const std::string& path,
                                                   const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (report_.problem != Problem::Unreadable) setLocked(Problem::Unwritable, path, error);
}

ConditionalOrderStorageHealth::Report ConditionalOrderStorageHealth::report() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return report_;
}

std::string ConditionalOrderStorageHealth::refusalText() const { return refusalText(report()); }

// Changes between two calls fold into one: a failure that came and cleared gives a single true
// with problem None. The flag is lowered even when `now` is null.
bool ConditionalOrderStorageHealth::takeChange(Report* now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!changed_) return false;
    changed_ = false;
    if (now != nullptr) *now = report_;
    return true;
}

std::string ConditionalOrderStorageHealth::statusText(const Report& report) {
    switch (report.problem) {
        case Problem::Unreadable:
            return "CONDITIONAL_ORDER_FILE_UNREADABLE: " + report.path + ": " + report.error;
        case Problem::Unwritable:
            return "CONDITIONAL_ORDER_FILE_UNWRITABLE: " + report.path + ": " + report.error;
        case Problem::None:
            break;
    }
    return "";
}

std::string ConditionalOrderStorageHealth::refusalText(const Report& report) {
    switch (report.problem) {
        case Problem::Unreadable:
            return "条件单文件无法读取，请修复或移走后重试：" + report.path + ": " + report.error;
        case Problem::Unwritable:
            return "条件单文件无法保存：" + report.error;
        case Problem::None:
            break;
    }
    return "";
}

void ConditionalOrderStorageHealth::setLocked(Problem problem, const std::string& path,
                                              const std::string& error) {
    if (report_.problem == problem && report_.path == path && report_.error == error) return;
    // A different text of the same failure (another errno wording) is no news for the client.
    if (report_.problem != problem || report_.path != path) changed_ = true;
    // Reached with a new error on the same problem and path too, so later texts carry the latest
    // wording though takeChange stays quiet.
    report_ = Report{problem, path, error};
}

}  // namespace gateway_detail
