#include "infra/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace {

// Broker and client texts end up in messages; keep one message on one line.
std::string escapeLineBreaks(const std::string& message) {
    if (message.find_first_of("\r\n") == std::string::npos) return message;
    std::string out;
    out.reserve(message.size() + 8);
    for (char c : message) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

const char* baseName(const char* path) {
    if (path == nullptr) return "";
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    const char* last = slash;
    if (backslash != nullptr && (last == nullptr || backslash > last)) last = backslash;
    return last == nullptr ? path : last + 1;
}

std::string programName() {
    char buf[1024];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "unknown";
    buf[n] = '\0';
    const char* slash = std::strrchr(buf, '/');
    return slash == nullptr ? std::string(buf) : std::string(slash + 1);
}

}  // namespace

Logger& Logger::instance() {
    // Never destroyed before other statics that may still log at exit.
    static Logger* logger = new Logger();
    return *logger;
}

LogLevel Logger::parseLevel(const std::string& text) {
    if (text == "DEBUG") return LogLevel::DEBUG;
    if (text == "INFO") return LogLevel::INFO;
    if (text == "WARN") return LogLevel::WARN;
    if (text == "ERROR") return LogLevel::ERROR;
    return LogLevel::INFO;
}

std::string Logger::levelToString(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG: return "DEBUG";
        case LogLevel::INFO: return "INFO";
        case LogLevel::WARN: return "WARN";
        case LogLevel::ERROR: return "ERROR";
    }
    return "UNKNOWN";
}

std::string Logger::timestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto since = now.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tmLocal{};
    localtime_r(&t, &tmLocal);
    char head[32];
    std::strftime(head, sizeof(head), "%Y-%m-%d %H:%M:%S", &tmLocal);
    char out[48];
    std::snprintf(out, sizeof(out), "%s.%03d", head, static_cast<int>(millis));
    return out;
}

void Logger::init(const std::string& logFolder, const std::string& levelText) {
    std::lock_guard<std::mutex> lock(mutex_);
    minLevel_ = parseLevel(levelText);
    minLevelCache_.store(static_cast<int>(minLevel_), std::memory_order_relaxed);
    if (initialised_) return;

    if (!logFolder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(logFolder, ec);
        if (ec) {
            std::cerr << "Failed to create log directory " << logFolder << ": " << ec.message()
                      << std::endl;
        }
    }

    std::time_t now = std::time(nullptr);
    std::tm tmLocal{};
    localtime_r(&now, &tmLocal);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &tmLocal);

    std::string path = logFolder;
    if (!path.empty() && path.back() != '/') path += "/";
    path += programName() + "_" + stamp + ".log";

    file_.open(path, std::ios::out | std::ios::app);
    if (file_.is_open()) filePath_ = path;
    initialised_ = true;
}

void Logger::writeLine(LogLevel level, const std::string& line) {
    if (level == LogLevel::ERROR) {
        std::cerr << line << '\n';
        std::cerr.flush();
    } else {
        std::cout << line << '\n';
        std::cout.flush();
    }
    if (file_.is_open()) {
        file_ << line << '\n';
        file_.flush();
    }
    if (sink_) sink_(level, line);
}

void Logger::log(LogLevel level, const std::string& message, const char* sourceFile, int line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (static_cast<int>(level) < static_cast<int>(minLevel_)) return;
    std::string text;
    text.reserve(message.size() + 64);
    text += "[";
    text += timestamp();
    text += "] [";
    text += levelToString(level);
    text += "] [";
    text += baseName(sourceFile);
    text += ":";
    text += std::to_string(line);
    text += "] ";
    text += escapeLineBreaks(message);
    writeLine(level, text);
}

void Logger::log(LogLevel level, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (static_cast<int>(level) < static_cast<int>(minLevel_)) return;
    std::string text = "[" + timestamp() + "] [" + levelToString(level) + "] " +
                       escapeLineBreaks(message);
    writeLine(level, text);
}

void Logger::setSinkForTesting(Sink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

std::string Logger::logFilePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return filePath_;
}
