#pragma once

// Captured log lines for tests. Other threads (a session logging in, a front answering, a
// timer) may log at any time, so a test never counts everything captured: it selects the lines
// of the behaviour it checks (by source file, text or message prefix) and, for a line another
// thread writes, waits for that line with a deadline.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "infra/logger.h"

namespace testutil {

// A line as the logger wrote it: "[time] [LEVEL] [file:line] message".
using LogLine = std::pair<LogLevel, std::string>;

namespace log_detail {

struct Parts {
    std::size_t sourceBegin = 0, sourceEnd = 0;  // empty when the line names no source
    std::size_t messageBegin = 0;
};

// Splits "[time] [LEVEL] [file:line] message"; a line logged without a source has no third
// field (its message may itself start with "[", as a handler's "[main-td] " does).
inline Parts split(const std::string& line) {
    Parts p;
    std::size_t at = 0;
    for (int field = 0; field < 3; ++field) {
        if (at >= line.size() || line[at] != '[') break;
        const std::size_t close = line.find("] ", at);
        if (close == std::string::npos) break;
        if (field == 2) {
            const std::size_t colon = line.rfind(':', close);
            if (colon == std::string::npos || colon <= at) break;
            p.sourceBegin = at + 1;
            p.sourceEnd = colon;
        }
        at = close + 2;
    }
    p.messageBegin = std::min(at, line.size());
    return p;
}

}  // namespace log_detail

// The source file a line names ("ctp_md_handler.cpp"), empty when it names none.
inline std::string logSource(const std::string& line) {
    const auto p = log_detail::split(line);
    return line.substr(p.sourceBegin, p.sourceEnd - p.sourceBegin);
}

// The message of a line: the text after its "[file:line] " prefix.
inline std::string logMessage(const std::string& line) {
    return line.substr(log_detail::split(line).messageBegin);
}

// Selects lines; combine with && and !.
class LineMatch {
  public:
    explicit LineMatch(std::function<bool(const LogLine&)> test) : test_(std::move(test)) {}
    bool operator()(const LogLine& line) const { return test_(line); }

    friend LineMatch operator&&(LineMatch a, LineMatch b) {
        return LineMatch([a, b](const LogLine& l) { return a(l) && b(l); });
    }
    friend LineMatch operator||(LineMatch a, LineMatch b) {
        return LineMatch([a, b](const LogLine& l) { return a(l) || b(l); });
    }
    friend LineMatch operator!(LineMatch a) {
        return LineMatch([a](const LogLine& l) { return !a(l); });
    }

  private:
    std::function<bool(const LogLine&)> test_;
};

// Lines logged from a source file whose name starts with `prefix` ("gateway_service" takes
// every gateway_service_*.cpp).
inline LineMatch fromSource(std::string prefix) {
    return LineMatch([prefix = std::move(prefix)](const LogLine& l) {
        const std::string source = logSource(l.second);
        return !source.empty() && source.compare(0, prefix.size(), prefix) == 0;
    });
}

// Lines holding `text` anywhere.
inline LineMatch withText(std::string text) {
    return LineMatch([text = std::move(text)](const LogLine& l) {
        return l.second.find(text) != std::string::npos;
    });
}

// Lines whose message starts with `prefix` (a handler's "[main-td] ").
inline LineMatch messageStartsWith(std::string prefix) {
    return LineMatch([prefix = std::move(prefix)](const LogLine& l) {
        return logMessage(l.second).compare(0, prefix.size(), prefix) == 0;
    });
}

inline LineMatch atLevel(LogLevel level) {
    return LineMatch([level](const LogLine& l) { return l.first == level; });
}

class LogCapture;

namespace log_detail {

// Every live capture sees every line: captures may nest (a fixture's and a test's) and the
// logger has one sink. Lock order: the logger's lock, then `liveMutex`, then a capture's own;
// `installMutex` is taken only outside all three.
struct Hub {
    std::mutex installMutex;
    std::mutex liveMutex;
    std::vector<LogCapture*> live;
};

inline Hub& hub() {
    static Hub* const h = new Hub;  // outlives every static that might log at exit
    return *h;
}

}  // namespace log_detail

// Collects every line the logger writes while it lives (thread-safe).
class LogCapture {
  public:
    LogCapture() {
        auto& h = log_detail::hub();
        std::lock_guard<std::mutex> install(h.installMutex);
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(h.liveMutex);
            first = h.live.empty();
            h.live.push_back(this);
        }
        if (first) Logger::instance().setSinkForTesting(&LogCapture::dispatch);
    }
    ~LogCapture() {
        auto& h = log_detail::hub();
        std::lock_guard<std::mutex> install(h.installMutex);
        bool last = false;
        {
            std::lock_guard<std::mutex> lock(h.liveMutex);
            h.live.erase(std::remove(h.live.begin(), h.live.end(), this), h.live.end());
            last = h.live.empty();
        }
        if (last) Logger::instance().setSinkForTesting(nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::vector<LogLine> select(const LineMatch& match) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<LogLine> out;
        for (const auto& l : lines_) {
            if (match(l)) out.push_back(l);
        }
        return out;
    }
    std::vector<LogLine> linesFrom(const std::string& sourcePrefix) const {
        return select(fromSource(sourcePrefix));
    }
    std::vector<LogLine> linesWith(const std::string& text) const { return select(withText(text)); }
    std::vector<LogLine> linesStartingWith(const std::string& messagePrefix) const {
        return select(messageStartsWith(messagePrefix));
    }
    std::size_t count(const LineMatch& match) const { return select(match).size(); }
    std::size_t count(LogLevel level, const std::string& needle) const {
        return count(atLevel(level) && withText(needle));
    }
    // Lines whose whole message (the text after the "[file:line] " prefix) is `message`.
    std::size_t countMessage(LogLevel level, const std::string& message) const {
        const std::string tail = "] " + message;
        return count(atLevel(level) && LineMatch([tail](const LogLine& l) {
                         const std::string& s = l.second;
                         return s.size() >= tail.size() &&
                                s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
                     }));
    }
    bool contains(const std::string& needle) const { return count(withText(needle)) != 0; }

    // Waits until at least `n` captured lines match; false when the deadline passes first.
    bool waitForLines(const LineMatch& match, std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        std::size_t scanned = 0;
        std::size_t found = 0;
        return arrived_.wait_for(lock, timeout, [&] {
            for (; scanned < lines_.size(); ++scanned) found += match(lines_[scanned]) ? 1 : 0;
            return found >= n;
        });
    }
    bool waitForLine(const LineMatch& match,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return waitForLines(match, 1, timeout);
    }
    bool waitForLine(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return waitForLine(withText(text), timeout);
    }

    std::string all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string s;
        for (const auto& l : lines_) s += l.second + "\n";
        return s;
    }

  private:
    static void dispatch(LogLevel level, const std::string& line) {
        auto& h = log_detail::hub();
        std::lock_guard<std::mutex> lock(h.liveMutex);
        for (LogCapture* c : h.live) c->add(level, line);
    }
    void add(LogLevel level, const std::string& line) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(level, line);
        }
        arrived_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<LogLine> lines_;
};

}  // namespace testutil
