/*
 * Moves framed bytes between the simulator and its clients over TCP. The accept thread of a
 * Listener wraps each accepted socket in a Conn, whose writer thread sends timed output and whose
 * reader thread runs serve, passing frames to the handler until the stream ends. A Conn stays in
 * conns_ while it is served and then moves to finished_, where reap joins its threads, since a
 * reader cannot join itself. Stopping shuts the sockets down first, so that blocked reads return
 * before their threads are joined.
 */
#include "sim_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ctpsim {

// The last reference may be dropped by the reader thread itself, so the reader is detached, not
// joined; destroying a joinable std::thread would end the program. The descriptor is closed last,
// after the writer has stopped using it.
Conn::~Conn() {
    stopWriter();
    if (reader.joinable()) reader.detach();
    if (fd_ >= 0) ::close(fd_);
}

void Conn::send(std::vector<char> bytes, Clock::time_point due, bool closeAfter) {
    std::unique_lock<std::mutex> lock(mu_);
    if (stop_ || closed_) return;
    // Only moves forward; orderedDue uses it as the lower bound for later answers.
    if (due > lastDue_) lastDue_ = due;
    // The direct write needs an empty queue and an idle writer, or these bytes could overtake or
    // split an earlier item. The lock is held during the write, so other senders wait their turn.
    if (queue_.empty() && !writing_ && due <= Clock::now()) {
        // Nothing is waiting before it: write on this thread and save the writer's wake-up.
        bool ok = ctpwire::sendAll(fd_, bytes.data(), bytes.size());
        if (!ok || closeAfter) {
            closed_ = true;
            shutdownSocket();
        }
        return;
    }
    queue_.emplace(std::make_pair(due, order_++), Item{std::move(bytes), closeAfter});
    lock.unlock();
    cv_.notify_one();
}

// Raises the due time to the latest one sent so far. If an answer is due at 500 ms, one asked for
// at 100 ms without delay also gets 500, and the order number in the queue key then keeps it
// second. The value is recorded only by send.
Clock::time_point Conn::orderedDue(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mu_);
    auto due = Clock::now() + delay;
    if (due < lastDue_) due = lastDue_;
    return due;
}

void Conn::startWriter() {
    writer_ = std::thread([this] { writerLoop(); });
}

// Shutting down wakes a reader blocked on the socket but keeps the descriptor valid, so its number
// cannot be reused while a thread still holds it.
void Conn::shutdownSocket() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Items still queued are discarded. The thread id test keeps the writer from joining itself when
// it runs this through the destructor.
void Conn::stopWriter() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
}

void Conn::writerLoop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
        if (queue_.empty()) {
            cv_.wait(lock);
            continue;
        }
        auto it = queue_.begin();
        auto due = it->first.first;
        if (due > Clock::now()) {
            // An earlier item may arrive during the wait, so the loop looks at the front of the
            // queue again instead of keeping its iterator.
            cv_.wait_until(lock, due);
            continue;
        }
        Item item = std::move(it->second);
        queue_.erase(it);
        // Set before unlocking, so that send sees the write in progress and queues its bytes
        // behind it.
        writing_ = true;
        lock.unlock();
        bool ok = ctpwire::sendAll(fd_, item.bytes.data(), item.bytes.size());
        if (!ok || item.closeAfter) shutdownSocket();
        lock.lock();
        writing_ = false;
        if (!ok || item.closeAfter) {
            closed_ = true;
            queue_.clear();
        }
    }
}

bool Listener::start(const std::string& host, uint16_t port, std::string* error) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // Lets a restarted simulator bind its port while old connections linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        if (error) *error = "bad listen address " + host;
        ::close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listenFd_, 64) != 0) {
        if (error)
            *error =
                "bind/listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    // With port 0 the system picks a free port, and the number is read back here for port() to
    // report.
    socklen_t len = sizeof(addr);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void Listener::stop() {
    if (stopping_.exchange(true)) return;
    // Joined before the lists are copied, so no new connection can appear afterwards.
    if (acceptThread_.joinable()) acceptThread_.join();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
    std::vector<std::shared_ptr<Conn>> all;
    {
        // The joins below work on a copy without the lock, because serve needs mu_ to finish.
        std::lock_guard<std::mutex> lock(mu_);
        all = conns_;
        all.insert(all.end(), finished_.begin(), finished_.end());
    }
    for (auto& c : all) c->shutdownSocket();
    for (auto& c : all) {
        if (c->reader.joinable()) c->reader.join();
        c->stopWriter();
    }
    std::lock_guard<std::mutex> lock(mu_);
    conns_.clear();
    finished_.clear();
}

void Listener::refuseUntil(Clock::time_point t) { refuseUntilNs_ = t.time_since_epoch().count(); }

// The notice is due at once, so it leaves ahead of delayed answers still in the queue, and those
// are then discarded.
void Listener::dropAll(int reason) {
    std::vector<std::shared_ptr<Conn>> all;
    {
        std::lock_guard<std::mutex> lock(mu_);
        all = conns_;
    }
    for (auto& c : all) {
        auto bytes = ctpwire::encode(ctpwire::Msg::Disconnect, 0, 0, reason, true, 0, nullptr, 0,
                                     nullptr, 0);
        c->send(std::move(bytes), Clock::now(), /*closeAfter=*/true);
    }
}

size_t Listener::connectionCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return conns_.size();
}

void Listener::reap() {
    std::vector<std::shared_ptr<Conn>> done;
    {
        std::lock_guard<std::mutex> lock(mu_);
        done.swap(finished_);
    }
    for (auto& c : done) {
        if (c->reader.joinable()) c->reader.join();
        c->stopWriter();
    }
}

void Listener::acceptLoop() {
    while (!stopping_) {
        reap();
        pollfd pfd{listenFd_, POLLIN, 0};
        // The 100 ms timeout bounds how long a stop request or a finished connection waits for
        // attention.
        int rc = ::poll(&pfd, 1, 100);
        if (rc <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (Clock::now().time_since_epoch().count() < refuseUntilNs_.load()) {
            ::close(fd);
            ++refused_;
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // Ids are unique across listeners: the broker keys its sessions by them.
        static std::atomic<uint64_t> nextId{0};
        auto c = std::make_shared<Conn>(fd, ++nextId);
        c->setKind(kind_);
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Must come before the reader starts, because serve removes the entry when it ends.
            conns_.push_back(c);
        }
        c->startWriter();
        // A reader may finish before this assignment completes, but reap runs on this same thread
        // and so joins it only afterwards.
        c->reader = std::thread([this, c] { serve(c); });
    }
    reap();
}

void Listener::serve(std::shared_ptr<Conn> c) {
    ctpwire::Frame f;
    bool open = false;
    if (ctpwire::readFrame(c->fd(), f) && f.msg() == ctpwire::Msg::Hello &&
        f.body.size() == sizeof(ctpwire::HelloBody)) {
        ctpwire::HelloBody hello{};
        std::memcpy(&hello, f.body.data(), sizeof(hello));
        // A client of the wrong kind for this port is cut off without onOpen, and onClose is then
        // skipped too, so the handler sees the two in pairs.
        if (hello.kind == static_cast<uint8_t>(kind_)) {
            open = true;
            handler_.onOpen(c, hello);
        }
    }
    if (open) {
        ctpwire::FrameReader reader(c->fd());
        while (!stopping_ && reader.next(f)) {
            handler_.onFrame(c, f);
        }
        handler_.onClose(c);
    }
    c->shutdownSocket();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        if (it->get() == c.get()) {
            conns_.erase(it);
            break;
        }
    }
    if (!stopping_) finished_.push_back(c);
}

}  // namespace ctpsim
