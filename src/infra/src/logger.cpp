/*
 * Turns log messages into single escaped lines and sends them to a log file and to stdout or
 * stderr through two background threads. A caller formats its line, queues it under mutex_, and
 * the writer thread takes the whole queue as one batch, writes the file, then passes the items to
 * the console thread. WARN and ERROR callers wait until the writer is past their line; lower
 * levels return once queued, unless the queue is full. Before `init` and after `shutdown` callers
 * write their lines themselves. The console side has its own mutex and a byte limit, so a stalled
 * terminal costs console lines but does not hold up the file.
 */
#include "infra/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <thread>
#include <vector>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace {

// Length of the well-formed UTF-8 character at `p` (2 to 4 bytes), 0 when the bytes there
// are not one, or when it is a C1 control (U+0080 to U+009F), which terminals also obey.
std::size_t utf8CharLength(const unsigned char* p, std::size_t left) {
    const unsigned char c = p[0];
    // The bounds test comes first, so a character cut off at the end of the message is refused
    // without reading past it.
    auto cont = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
        if (!cont(1)) return 0;
        // C2 85 is U+0085, a C1 control, and gives 0; C2 A9 is U+00A9 and gives 2.
        return c == 0xC2 && p[1] <= 0x9F ? 0 : 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
        if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
        if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    // Reached by stray continuation bytes, by C0 and C1 (which could only start overlong forms)
    // and by F5 to FF (above U+10FFFF).
    return 0;
}

// Broker and client texts end up in messages: one message stays one line, and control
// bytes, DEL and bytes that are not UTF-8 are written as escapes.
void appendEscaped(std::string& out, std::string_view message) {
    static const char kHex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(message.data());
    const std::size_t n = message.size();
    std::size_t clean = 0;  // start of the run not yet copied
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x7F) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t len = utf8CharLength(p + i, n - i);
            if (len != 0) {
                i += len;
                continue;
            }
        }
        // Copies the pending clean run before the escape. For "ab", newline, "cd" this appends
        // "ab" at i = 2, `clean` becomes 3, and the append after the loop adds "cd".
        out.append(message.data() + clean, i - clean);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            // Byte 0x1B becomes \x1b: the high nibble picks '1', the low nibble 'b'.
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
        // Skips a single byte even after a bad lead byte, so what follows is judged afresh: E2 41
        // comes out as \xe2A.
        clean = ++i;
    }
    out.append(message.data() + clean, n - clean);
}

// Without a default case a compiler can point out a level that has no name here; the last return
// covers values outside the enum.
const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG: return "DEBUG";
        case LogLevel::INFO: return "INFO";
        case LogLevel::WARN: return "WARN";
        case LogLevel::ERROR: return "ERROR";
    }
    return "UNKNOWN";
}

// Returns a pointer into `path`, not a copy. The later of the two separators wins, so paths that
// mix '/' and '\' work too.
const char* baseName(const char* path) {
    if (path == nullptr) return "";
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    const char* last = slash;
    if (backslash != nullptr && (last == nullptr || backslash > last)) last = backslash;
    return last == nullptr ? path : last + 1;
}

// "2026-12-15 06:10:05.418", local time.
void appendTimestamp(std::string& out) {
    const auto now = std::chrono::system_clock::now();
    const auto since = now.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
    // The date and time of day change once a second: each thread formats them once.
    thread_local std::int64_t headSecond = -1;
    thread_local char head[32];
    thread_local std::size_t headLength = 0;
    // Compares for inequality, so a clock that was set back also gets a fresh date and time.
    if (headSecond != static_cast<std::int64_t>(secs.count())) {
        std::time_t t = static_cast<std::time_t>(secs.count());
        std::tm tmLocal{};
        localtime_r(&t, &tmLocal);
        headLength = std::strftime(head, sizeof(head), "%Y-%m-%d %H:%M:%S", &tmLocal);
        headSecond = static_cast<std::int64_t>(secs.count());
    }
    const int ms = static_cast<int>(millis);
    // For 418 ms the digits are 418 / 100 = 4, 418 / 10 % 10 = 1 and 418 % 10 = 8.
    const char tail[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                          static_cast<char>('0' + ms % 10)};
    out.append(head, headLength);
    out.append(tail, sizeof(tail));
}

// "[time] [LEVEL] [file:line] message" into `out`.
void formatLine(std::string& out, LogLevel level, std::string_view message, const char* sourceFile,
                int line) {
    // The fixed parts take 38 characters with a five-letter level, which leaves 34 for file name
    // and line number. Longer names and escapes just make the string grow.
    out.reserve(message.size() + 72);
    out += '[';
    appendTimestamp(out);
    out += "] [";
    out += levelName(level);
    out += "] [";
    out += baseName(sourceFile);
    out += ':';
    char number[16];
    const int digits = std::snprintf(number, sizeof(number), "%d", line);
    out.append(number, digits > 0 ? static_cast<std::size_t>(digits) : 0);
    out += "] ";
    appendEscaped(out, message);
}

// Repeats because `write` may accept just part of the text; `done` marks where the next call
// resumes.
void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // an output problem is not reported
        done += static_cast<std::size_t>(n);
    }
}

std::string programName() {
    char buf[1024];
    // `readlink` adds no terminator, so one byte of the buffer is kept free for it.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "unknown";
    buf[n] = '\0';
    const char* slash = std::strrchr(buf, '/');
    return slash == nullptr ? std::string(buf) : std::string(slash + 1);
}

}  // namespace

// State shared by callers, the writer thread and the console thread. Neither Logger::mutex_ nor
// consoleMutex is taken while the other is held; keep it so, since the console thread logs too.
struct Logger::Writer {
    struct Item {
        LogLevel level;
        std::string line;
    };

    // Guarded by Logger::mutex_.
    std::vector<Item> queue;
    // Counted in lines. A batch the writer has already taken no longer counts.
    std::size_t capacity = 65536;
    // Doubles as a sequence number: the line that raised it to n is done once `written` >= n.
    std::uint64_t enqueued = 0;  // lines queued so far
    std::uint64_t written = 0;   // of those, lines in the file
    std::size_t waiting = 0;     // callers waiting for room
    bool urgent = false;         // a WARN/ERROR caller or `flush` waits for the file
    bool paused = false;
    bool stop = false;
    // Set by `init`, cleared by `shutdown` after the writer thread has ended. While it is false,
    // submitAll writes directly.
    bool running = false;
    std::condition_variable wake;     // the writer: lines or stop
    std::condition_variable room;     // callers: room in the queue
    std::condition_variable drained;  // callers: `written` moved
    std::thread thread;

    // The console side. The console thread is never joined: a terminal that stopped reading
    // may hold it in a write for ever.
    std::mutex consoleMutex;  // guards the members below
    std::condition_variable consoleWake;
    std::condition_variable consoleIdle;
    std::deque<Item> consoleQueue;
    // Size of the lines in consoleQueue, without their newlines. It returns to 0 when the console
    // thread takes the queue, so lines being written do not count.
    std::size_t consoleBytes = 0;
    std::uint64_t consoleDropped = 0;
    bool consoleBusy = false;

    static constexpr std::size_t kConsoleLimit = 4u << 20;
    // INFO lines that follow the first of a burst within this time, or until this many are
    // queued, go out in one write and wake nobody: a wake-up per line cost more than the line.
    static constexpr std::chrono::microseconds kLinger{1000};
    static constexpr std::size_t kBurstLines = 512;

    void toConsole(std::vector<Item>& batch) {
        {
            std::lock_guard<std::mutex> lock(consoleMutex);
            for (auto& item : batch) {
                // The limit is 4 << 20 = 4194304 bytes. A line that does not fit is skipped, while
                // a shorter one after it may still go in.
                if (consoleBytes + item.line.size() > kConsoleLimit) {
                    ++consoleDropped;
                    continue;
                }
                consoleBytes += item.line.size();
                consoleQueue.push_back(std::move(item));
            }
        }
        consoleWake.notify_one();
    }

    void consoleMain() {
        std::vector<Item> batch;
        std::string out;
        std::string err;
        for (;;) {
            std::uint64_t dropped = 0;
            {
                std::unique_lock<std::mutex> lock(consoleMutex);
                // Cleared only here, after the previous batch is written, so an empty queue with
                // consoleBusy false means the output is done.
                consoleBusy = false;
                consoleIdle.notify_all();
                // Drops alone also end the wait, so their count gets reported even when no line
                // was queued.
                consoleWake.wait(lock, [&] { return !consoleQueue.empty() || consoleDropped > 0; });
                consoleBusy = true;
                batch.assign(std::make_move_iterator(consoleQueue.begin()),
                             std::make_move_iterator(consoleQueue.end()));
                consoleQueue.clear();
                consoleBytes = 0;
                dropped = consoleDropped;
                consoleDropped = 0;
            }
            // Runs of one stream go out in one write; the order across streams is kept.
            for (const auto& item : batch) {
                const bool toErr = item.level == LogLevel::ERROR;
                std::string& mine = toErr ? err : out;
                std::string& other = toErr ? out : err;
                // At most one of the two buffers holds text at a time. INFO, INFO, ERROR, INFO
                // becomes three writes: two lines to stdout, one to stderr, one to stdout.
                if (!other.empty()) {
                    writeAll(toErr ? 1 : 2, other);
                    other.clear();
                }
                mine += item.line;
                mine += '\n';
            }
            if (!out.empty()) writeAll(1, out);
            if (!err.empty()) writeAll(2, err);
            out.clear();
            err.clear();
            batch.clear();
            if (dropped > 0) {
                // consoleMutex must be free here: a WARN waits for the writer thread, which takes
                // that mutex in toConsole.
                LOG_WARN("Logger: " + std::to_string(dropped) +
                         " lines were not shown on the console (it did not keep up); the log "
                         "file has every line");
            }
        }
    }

    // Waits until the console has written what it was given, at most `limit`.
    void waitConsoleIdle(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(consoleMutex);
        consoleIdle.wait_for(lock, limit, [&] { return consoleQueue.empty() && !consoleBusy; });
    }
};

Logger::Logger() : writer_(std::make_unique<Writer>()) {}

// Defaulted here because unique_ptr needs the complete Writer type to delete it.
Logger::~Logger() = default;

// Since the logger is never deleted, the detached console thread can go on using its Writer during
// exit.
Logger& Logger::instance() {
    // Never destroyed before other statics that may still log at exit.
    static Logger* logger = new Logger();
    return *logger;
}

// Matches exact upper-case names; anything else, such as "warn" or an empty text, means INFO.
LogLevel Logger::parseLevel(const std::string& text) {
    if (text == "DEBUG") return LogLevel::DEBUG;
    if (text == "INFO") return LogLevel::INFO;
    if (text == "WARN") return LogLevel::WARN;
    if (text == "ERROR") return LogLevel::ERROR;
    return LogLevel::INFO;
}

std::string Logger::levelToString(LogLevel level) { return levelName(level); }

std::string Logger::timestamp() {
    std::string out;
    appendTimestamp(out);
    return out;
}

void Logger::init(const std::string& logFolder, const std::string& levelText) {
    std::lock_guard<std::mutex> lock(mutex_);
    minLevel_ = parseLevel(levelText);
    minLevelCache_.store(static_cast<int>(minLevel_), std::memory_order_relaxed);
    // A later call changes the level and nothing else; folder, file and threads stay those of the
    // first call.
    if (initialised_) return;

    if (!logFolder.empty()) {
        std::error_code ec;
        const bool created = std::filesystem::create_directories(logFolder, ec);
        if (ec) {
            std::cerr << "Failed to create log directory " << logFolder << ": " << ec.message()
                      << std::endl;
        } else if (created) {
            // The log holds account data: a folder made here is the owner's alone.
            ::chmod(logFolder.c_str(), 0700);
        }
    }

    std::time_t now = std::time(nullptr);
    std::tm tmLocal{};
    localtime_r(&now, &tmLocal);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &tmLocal);

    std::string path = logFolder;
    // An empty folder gets no slash, which would turn the current directory into the root.
    if (!path.empty() && path.back() != '/') path += "/";
    path += programName() + "_" + stamp + ".log";

    // The name is exact to the second, so two starts of one program within a second share a file;
    // O_APPEND then adds to it instead of overwriting.
    fileFd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // When the open fails, logging goes on with the console alone and filePath_ stays empty.
    if (fileFd_ >= 0) filePath_ = path;
    initialised_ = true;

    Writer& w = *writer_;
    w.running = true;
    w.thread = std::thread([this] { writerMain(); });
    std::thread([&w] { w.consoleMain(); }).detach();
    // Drains the queue at normal exit, when lines below WARN may still be waiting in it.
    std::atexit([] { Logger::instance().shutdown(); });
}

void Logger::writerMain() {
    Writer& w = *writer_;
    std::vector<Writer::Item> batch;
    std::string text;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // `stop` outranks `paused`, so a paused writer still drains the queue at shutdown.
        w.wake.wait(lock, [&] { return w.stop || (!w.paused && !w.queue.empty()); });
        if (w.queue.empty()) return;  // stopping and drained
        // Gives a small batch up to 1000 microseconds to grow, but not when someone is waiting for
        // the file or for room.
        if (!w.stop && !w.urgent && w.waiting == 0 && w.queue.size() < Writer::kBurstLines) {
            w.wake.wait_for(lock, Writer::kLinger, [&] {
                return w.stop || w.urgent || w.paused || w.waiting > 0 ||
                       w.queue.size() >= Writer::kBurstLines;
            });
            // Paused during the linger: the lines stay queued for the next round.
            if (w.paused && !w.stop) continue;
        }
        w.urgent = false;
        // The cleared `batch` goes back as the new queue, so the two vectors take turns and keep
        // their memory.
        batch.swap(w.queue);
        // Read under the same lock as the swap, so it is the number of the last line in this
        // batch.
        const std::uint64_t upTo = w.enqueued;
        const int fd = fileFd_;
        lock.unlock();
        w.room.notify_all();

        text.clear();
        for (const auto& item : batch) {
            text += item.line;
            text += '\n';
        }
        if (fd >= 0) writeAll(fd, text);
        w.toConsole(batch);
        batch.clear();

        lock.lock();
        // Advances even if the write failed or no file is open; otherwise WARN callers and `flush`
        // would wait for ever.
        w.written = upTo;
        w.drained.notify_all();
    }
}

void Logger::submit(LogLevel level, std::string line) {
    submitAll(level, &line, 1);
}

// Queues the lines under one hold of mutex_, so they stay together unless a full queue forces a
// wait, which releases the lock.
void Logger::submitAll(LogLevel level, std::string* lines, std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Checked again under the lock, as `init` may have changed the level since the caller's own
    // check.
    if (static_cast<int>(level) < static_cast<int>(minLevel_)) return;
    Writer& w = *writer_;
    std::uint64_t mine = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::string& line = lines[i];
        if (!w.running) {
            writeNow(level, line);
            continue;
        }
        if (w.queue.size() >= w.capacity) {
            ++w.waiting;
            // A non-zero `waiting` ends the writer's linger, so room appears without the full
            // delay.
            w.wake.notify_one();
            w.room.wait(lock, [&] { return w.queue.size() < w.capacity || !w.running; });
            --w.waiting;
            if (!w.running) {
                writeNow(level, line);
                continue;
            }
        }
        // Runs before the line is moved away and with mutex_ held, so a sink must not log or call
        // other Logger methods that lock it.
        if (sink_) sink_(level, line);
        const bool first = w.queue.empty();
        w.queue.push_back(Writer::Item{level, std::move(line)});
        mine = ++w.enqueued;
        // Only the first line of a burst wakes the writer; the rest join its batch.
        if (first || w.queue.size() == Writer::kBurstLines) w.wake.notify_one();
    }
    // Numbers start at 1, so `mine` is 0 when no line was queued and there is nothing to wait for.
    if (level < LogLevel::WARN || mine == 0) return;
    // What explains a failure is in the file before the caller goes on.
    w.urgent = true;
    w.wake.notify_one();
    w.drained.wait(lock, [&] { return w.written >= mine || !w.running; });
}

void Logger::flush() {
    Writer& w = *writer_;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!w.running) return;
        // Fixes the target now, so lines that other threads add later do not prolong the wait.
        const std::uint64_t upTo = w.enqueued;
        if (w.written < upTo) {
            w.urgent = true;
            w.wake.notify_one();
        }
        w.drained.wait(lock, [&] { return w.written >= upTo || !w.running; });
    }
    // The time limit covers the console alone; the wait for the file above has none.
    w.waitConsoleIdle(std::chrono::seconds(5));
}

void Logger::shutdown() {
    Writer& w = *writer_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!w.running) return;
        w.stop = true;
        w.paused = false;
    }
    w.wake.notify_all();
    // Joined without mutex_, which the writer needs to finish its last batches.
    if (w.thread.joinable()) w.thread.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        w.running = false;
        w.stop = false;
    }
    // Releases callers still blocked in submitAll or `flush`; they see `running` false and go on.
    w.room.notify_all();
    w.drained.notify_all();
    w.waitConsoleIdle(std::chrono::seconds(2));
}

// While paused, WARN and ERROR callers and `flush` block until the writer is resumed or shut down.
void Logger::pauseWriterForTesting(bool paused) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        writer_->paused = paused;
    }
    writer_->wake.notify_all();
}

void Logger::setQueueCapacityForTesting(std::size_t lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With a capacity of 0 the test for room could never succeed and callers would hang.
    writer_->capacity = lines == 0 ? 1 : lines;
}

std::size_t Logger::callersWaitingForTesting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writer_->waiting;
}

std::size_t Logger::queuedLinesForTesting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writer_->queue.size();
}

// The caller holds mutex_, which keeps direct lines from mixing and guards fileFd_ and sink_.
void Logger::writeNow(LogLevel level, const std::string& line) {
    const std::string text = line + '\n';
    writeAll(level == LogLevel::ERROR ? 2 : 1, text);
    if (fileFd_ >= 0) writeAll(fileFd_, text);
    if (sink_) sink_(level, line);
}

void Logger::log(LogLevel level, const std::string& message, const char* sourceFile, int line) {
    if (!enabled(level)) return;
    std::string text;
    // Formatting happens before mutex_ is taken, so long messages do not hold up other threads.
    formatLine(text, level, message, sourceFile, line);
    submit(level, std::move(text));
}

void Logger::log(LogLevel level, const std::string& message) {
    if (!enabled(level)) return;
    std::string text;
    text.reserve(message.size() + 40);
    text += '[';
    appendTimestamp(text);
    text += "] [";
    text += levelName(level);
    text += "] ";
    appendEscaped(text, message);
    submit(level, std::move(text));
}

void Logger::logLines(LogLevel level, const char* sourceFile,
                      std::initializer_list<SourceLine> lines) {
    if (!enabled(level)) return;
    std::vector<std::string> texts(lines.size());
    std::size_t n = 0;
    // Each entry pairs a source line number with its text; the file name is common to all of them.
    for (const SourceLine& l : lines) formatLine(texts[n++], level, l.second, sourceFile, l.first);
    submitAll(level, texts.data(), texts.size());
}

void Logger::setSinkForTesting(Sink sink) {
    // submitAll calls the sink under this mutex, so once this returns the old sink is no longer
    // running.
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

std::string Logger::logFilePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return filePath_;
}
