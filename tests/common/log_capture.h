#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "infra/logger.h"

namespace testutil {

// Collects every line the logger writes while it lives (thread-safe).
class LogCapture {
public:
    LogCapture() {
        Logger::instance().setSinkForTesting([this](LogLevel level, const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(level, line);
        });
    }
    ~LogCapture() { Logger::instance().setSinkForTesting(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::pair<LogLevel, std::string>> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::size_t count(LogLevel level, const std::string& needle) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (const auto& l : lines_) {
            if (l.first == level && l.second.find(needle) != std::string::npos) ++n;
        }
        return n;
    }
    // Lines whose whole message (the text after the "[file:line] " prefix) is `message`.
    std::size_t countMessage(LogLevel level, const std::string& message) const {
        const std::string tail = "] " + message;
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (const auto& l : lines_) {
            const std::string& s = l.second;
            if (l.first == level && s.size() >= tail.size() &&
                s.compare(s.size() - tail.size(), tail.size(), tail) == 0) {
                ++n;
            }
        }
        return n;
    }
    bool contains(const std::string& needle) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : lines_) {
            if (l.second.find(needle) != std::string::npos) return true;
        }
        return false;
    }
    std::string all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string s;
        for (const auto& l : lines_) s += l.second + "\n";
        return s;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<LogLevel, std::string>> lines_;
};

}  // namespace testutil
