#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

enum class LogLevel : int { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

// The one process-wide logger. Every line: "[time] [LEVEL] [file:line] message". Control
// characters, DEL and invalid UTF-8 in a message are escaped ("\n", "\x1b"), so one call
// is one line and no message can drive a terminal. The log folder (when created here) and
// the log file are readable by the owner only.
//
// Callers do not write. The calling thread formats the line and queues it; one writer
// thread, started by the first `init`, writes each batch to the log file and hands it to a
// console thread. Lines keep their order (one queue for all threads). A WARN or ERROR call
// returns only once its line is in the file. A full queue makes the caller wait; nothing is
// dropped from the file. A console that stops reading (a paused terminal) must not stall
// trading: when the console thread falls 4 MiB behind, further console lines are dropped and
// counted, and a WARN line says how many once the console reads again; the file keeps all.
// Before `init` and after `shutdown` every line is written on the calling thread.
class Logger {
public:
    static Logger& instance();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Sets the minimum level each call; the first call also opens the log file and starts
    // the writer.
    void init(const std::string& logFolder, const std::string& levelText);

    void log(LogLevel level, const std::string& message, const char* sourceFile, int line);
    void log(LogLevel level, const std::string& message);
    // Several lines of one source file at one level, queued together: each line is what `log`
    // would write for it, and while the queue has room no other thread's line comes between.
    using SourceLine = std::pair<int, std::string_view>;
    void logLines(LogLevel level, const char* sourceFile, std::initializer_list<SourceLine> lines);

    // Returns once every line logged before the call is in the file and, unless the console
    // stays stalled for seconds, on the console.
    void flush();
    // Drains and stops the writer; later lines are written on the calling thread. Runs at
    // process exit by itself; safe to call more than once.
    void shutdown();

    static LogLevel parseLevel(const std::string& text);
    static std::string levelToString(LogLevel level);
    static std::string timestamp();

    // Cheap pre-check so callers can skip building text for dropped lines.
    bool enabled(LogLevel level) const {
        return static_cast<int>(level) >= minLevelCache_.load(std::memory_order_relaxed);
    }

    // Test seam: every line (after escaping) is also handed to this sink, on the logging
    // thread, before `log` returns, in the order the lines are written.
    using Sink = std::function<void(LogLevel, const std::string&)>;
    void setSinkForTesting(Sink sink);
    // Test seams for the queue: a paused writer takes no batch; the capacity is in lines.
    void pauseWriterForTesting(bool paused);
    void setQueueCapacityForTesting(std::size_t lines);
    std::size_t callersWaitingForTesting() const;
    std::size_t queuedLinesForTesting() const;

    // Path of the open log file, empty when none is open.
    std::string logFilePath() const;

private:
    struct Writer;

    Logger();
    ~Logger();
    void submit(LogLevel level, std::string line);
    // Queues `count` lines of one level in order, under one lock while the queue has room.
    void submitAll(LogLevel level, std::string* lines, std::size_t count);
    void writeNow(LogLevel level, const std::string& line);
    void writerMain();

    // Guards every member below and the writer's queue.
    mutable std::mutex mutex_;
    int fileFd_ = -1;
    LogLevel minLevel_ = LogLevel::INFO;
    bool initialised_ = false;
    std::atomic<int> minLevelCache_{static_cast<int>(LogLevel::INFO)};
    std::string filePath_;
    Sink sink_;
    std::unique_ptr<Writer> writer_;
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
