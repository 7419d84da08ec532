#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

enum class LogLevel : int { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

// The one process-wide logger. Every line: "[time] [LEVEL] [file:line] message". Control
// characters, DEL and invalid UTF-8 in a message are escaped ("\n", "\x1b"), so one call
// is one line and no message can drive a terminal. The log folder (when created here) and
// the log file are readable by the owner only.
class Logger {
public:
    static Logger& instance();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Sets the minimum level each call; the first call also opens the log file.
    void init(const std::string& logFolder, const std::string& levelText);

    void log(LogLevel level, const std::string& message, const char* sourceFile, int line);
    void log(LogLevel level, const std::string& message);

    static LogLevel parseLevel(const std::string& text);
    static std::string levelToString(LogLevel level);
    static std::string timestamp();

    // Cheap pre-check so callers can skip building text for dropped lines.
    bool enabled(LogLevel level) const {
        return static_cast<int>(level) >= minLevelCache_.load(std::memory_order_relaxed);
    }

    // Test seam: every written line (after escaping) is also handed to this sink.
    using Sink = std::function<void(LogLevel, const std::string&)>;
    void setSinkForTesting(Sink sink);

    // Path of the open log file, empty when none is open.
    std::string logFilePath() const;

private:
    Logger() = default;
    void writeLine(LogLevel level, const std::string& line);

    int fileFd_ = -1;
    mutable std::mutex mutex_;
    LogLevel minLevel_ = LogLevel::INFO;
    bool initialised_ = false;
    std::atomic<int> minLevelCache_{static_cast<int>(LogLevel::INFO)};
    std::string filePath_;
    Sink sink_;
};

#define ORVEX_LOG(level, msg)                                                    \
    do {                                                                         \
        if (::Logger::instance().enabled(level)) {                               \
            ::Logger::instance().log((level), (msg), __FILE__, __LINE__);        \
        }                                                                        \
    } while (0)

// The same with a fixed source name in place of the C++ file name.
#define ORVEX_LOG_AS(level, source, msg)                                  \
    do {                                                                  \
        if (::Logger::instance().enabled(level)) {                        \
            ::Logger::instance().log((level), (msg), (source), __LINE__); \
        }                                                                 \
    } while (0)

#define LOG_DEBUG(msg) ORVEX_LOG(::LogLevel::DEBUG, msg)
#define LOG_INFO(msg) ORVEX_LOG(::LogLevel::INFO, msg)
#define LOG_WARN(msg) ORVEX_LOG(::LogLevel::WARN, msg)
#define LOG_ERROR(msg) ORVEX_LOG(::LogLevel::ERROR, msg)
#define LOG_DEBUG_AS(source, msg) ORVEX_LOG_AS(::LogLevel::DEBUG, source, msg)
#define LOG_INFO_AS(source, msg) ORVEX_LOG_AS(::LogLevel::INFO, source, msg)
#define LOG_WARN_AS(source, msg) ORVEX_LOG_AS(::LogLevel::WARN, source, msg)
#define LOG_ERROR_AS(source, msg) ORVEX_LOG_AS(::LogLevel::ERROR, source, msg)
