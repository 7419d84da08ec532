#include "ctp_client_core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <stdexcept>

#include "ctp_user_api_datatype.h"

namespace ctpclient {

namespace {
constexpr int kReconnectMs = 1000;
constexpr int kConnectTimeoutMs = 2000;
constexpr int kHandshakeTimeoutMs = 3000;
constexpr int kAckTimeoutMs = 10000;

std::mutex& logMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

void logLine(const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex());
    std::cerr << "[ctp-api] " << text << std::endl;
}

ClientCore::ClientCore(ctpwire::ApiKind kind, std::string name, Dispatch dispatch, Observe observe)
    : kind_(kind),
      name_(std::move(name)),
      dispatch_(std::move(dispatch)),
      observe_(std::move(observe)) {}

ClientCore::~ClientCore() { shutdown(nullptr); }

void ClientCore::addFront(const std::string& front) {
    if (started_) return;
    fronts_.push_back(front);
}

void ClientCore::start() {
    bool expected = false;
    if (!started_.compare_exchange_strong(expected, true)) return;
    delivery_ = std::thread([this] { deliveryLoop(); });
    network_ = std::thread([this] { networkLoop(); });
}

void ClientCore::shutdown(std::function<void()> onExitFromDelivery) {
    if (stopping_.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(sockMu_);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    { std::lock_guard<std::mutex> lock(stopMu_); }
    stopCv_.notify_all();
    failAllPending();
    if (network_.joinable()) network_.join();
    {
        std::lock_guard<std::mutex> lock(qMu_);
        deliveryExit_ = true;
    }
    qCv_.notify_all();
    if (delivery_.joinable()) {
        if (onDeliveryThread()) {
            onExit_ = std::move(onExitFromDelivery);
            delivery_.detach();
        } else {
            delivery_.join();
        }
    }
    {
        std::lock_guard<std::mutex> lock(stopMu_);
        stopped_ = true;
    }
    stopCv_.notify_all();
}

int ClientCore::join() {
    std::unique_lock<std::mutex> lock(stopMu_);
    stopCv_.wait(lock, [this] { return stopped_; });
    return 0;
}

void ClientCore::registerSpi(void* spi) {
    std::unique_lock<std::mutex> lock(spiMu_);
    spi_ = spi;
    if (spi == nullptr && !onDeliveryThread()) {
        spiCv_.wait(lock, [this] { return !inCallback_; });
    }
}

bool ClientCore::sleepInterruptible(int ms) {
    std::unique_lock<std::mutex> lock(stopMu_);
    return !stopCv_.wait_for(lock, std::chrono::milliseconds(ms),
                             [this] { return stopping_.load(); });
}

void ClientCore::push(Event ev) {
    {
        std::lock_guard<std::mutex> lock(qMu_);
        queue_.push_back(std::move(ev));
    }
    qCv_.notify_one();
}

void ClientCore::failAllPending() {
    std::lock_guard<std::mutex> lock(pendMu_);
    for (auto& kv : pending_) {
        kv.second->done = true;
        kv.second->code = -1;
        kv.second->throwIt = false;
    }
    pending_.clear();
    pendCv_.notify_all();
}

int ClientCore::connectOnce(const std::string& front) {
    std::string host;
    uint16_t port = 0;
    if (!ctpwire::parseFront(front, host, port)) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);

    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    if (rc != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, kConnectTimeoutMs) != 1) {
            ::close(fd);
            return -1;
        }
        int err = 0;
        socklen_t len = sizeof(err);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ::close(fd);
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    // Handshake: the front answers HelloOk when it takes the session.
    timeval tv{kHandshakeTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ctpwire::HelloBody hello{};
    hello.kind = static_cast<uint8_t>(kind_);
    hello.privateResume = privateResume_;
    hello.publicResume = publicResume_;
    hello.productionMode = productionMode_ ? 1 : 0;
    hello.lastPrivateSeq = lastPrivateSeq_;
    auto buf =
        ctpwire::encode(ctpwire::Msg::Hello, 0, 0, 0, true, 0, &hello, sizeof(hello), nullptr, 0);
    ctpwire::Frame reply;
    if (!ctpwire::sendAll(fd, buf.data(), buf.size()) || !ctpwire::readFrame(fd, reply) ||
        reply.msg() != ctpwire::Msg::HelloOk) {
        ::close(fd);
        return -1;
    }
    timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
    return fd;
}

void ClientCore::networkLoop() {
    size_t index = 0;
    while (!stopping_) {
        if (fronts_.empty()) {
            sleepInterruptible(kReconnectMs);
            continue;
        }
        int fd = connectOnce(fronts_[index % fronts_.size()]);
        if (fd < 0) {
            ++index;
            sleepInterruptible(kReconnectMs);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(sockMu_);
            if (stopping_) {
                ::close(fd);
                break;
            }
            fd_ = fd;
            connected_ = true;
        }
        pendingReason_ = 0;
        push(Event{Event::Connected, 0, 0, {}});

        ctpwire::Frame frame;
        while (!stopping_ && ctpwire::readFrame(fd, frame)) {
            switch (frame.msg()) {
                case ctpwire::Msg::Ack: {
                    std::lock_guard<std::mutex> lock(pendMu_);
                    auto it = pending_.find(frame.h.seq);
                    if (it == pending_.end()) break;
                    Pending* p = it->second;
                    p->code = frame.h.aux;
                    p->throwIt = (frame.h.flags & ctpwire::kAckThrow) != 0;
                    if ((frame.h.flags & ctpwire::kAckAfterDelivery) && !p->callerIsDelivery) {
                        Event marker;
                        marker.type = Event::AckMarker;
                        marker.markerSeq = frame.h.seq;
                        push(std::move(marker));
                    } else {
                        p->done = true;
                        pending_.erase(it);
                        pendCv_.notify_all();
                    }
                    break;
                }
                case ctpwire::Msg::Disconnect:
                    pendingReason_ = frame.h.aux;
                    break;
                case ctpwire::Msg::Heartbeat:
                case ctpwire::Msg::HelloOk:
                    break;
                default: {
                    Event ev;
                    ev.type = Event::FrameIn;
                    ev.frame = std::move(frame);
                    push(std::move(ev));
                    frame = ctpwire::Frame{};
                    break;
                }
            }
        }
        {
            std::lock_guard<std::mutex> wlock(writeMu_);
            std::lock_guard<std::mutex> lock(sockMu_);
            connected_ = false;
            fd_ = -1;
        }
        ::close(fd);
        failAllPending();
        if (stopping_) break;
        int reason = pendingReason_ ? pendingReason_.load() : THOST_FTDC_DR_NetworkReadFailed;
        push(Event{Event::Disconnected, reason, 0, {}});
        sleepInterruptible(kReconnectMs);
    }
}

void ClientCore::deliveryLoop() {
    deliveryId_ = std::this_thread::get_id();
    for (;;) {
        Event ev;
        {
            std::unique_lock<std::mutex> lock(qMu_);
            qCv_.wait(lock, [this] { return deliveryExit_ || !queue_.empty(); });
            if (deliveryExit_) break;
            ev = std::move(queue_.front());
            queue_.pop_front();
        }
        if (ev.type == Event::AckMarker) {
            std::lock_guard<std::mutex> lock(pendMu_);
            auto it = pending_.find(ev.markerSeq);
            if (it != pending_.end()) {
                it->second->done = true;
                pending_.erase(it);
                pendCv_.notify_all();
            }
            continue;
        }
        if (observe_) observe_(ev);
        void* spi = nullptr;
        {
            std::lock_guard<std::mutex> lock(spiMu_);
            spi = spi_;
            if (spi == nullptr) continue;
            inCallback_ = true;
        }
        try {
            dispatch_(spi, ev);
        } catch (const std::exception& e) {
            logLine(name_ + ": exception thrown by a callback (message " +
                    std::to_string(ev.frame.h.msg) + "): " + e.what());
        } catch (...) {
            logLine(name_ + ": unknown exception thrown by a callback (message " +
                    std::to_string(ev.frame.h.msg) + ")");
        }
        {
            std::lock_guard<std::mutex> lock(spiMu_);
            inCallback_ = false;
        }
        spiCv_.notify_all();
    }
    // Released from inside a callback: this thread was detached and owns the last step.
    std::function<void()> onExit = std::move(onExit_);
    if (onExit) onExit();
}

int ClientCore::request(ctpwire::Msg msg, int requestId, const void* record, size_t len) {
    if (stopping_) return -1;
    Pending pending;
    pending.callerIsDelivery = onDeliveryThread();
    uint32_t seq = 0;
    {
        std::lock_guard<std::mutex> wlock(writeMu_);
        int fd = -1;
        {
            std::lock_guard<std::mutex> lock(sockMu_);
            if (!connected_) return -1;
            fd = fd_;
        }
        {
            std::lock_guard<std::mutex> lock(pendMu_);
            seq = ++nextSeq_;
            pending_[seq] = &pending;
        }
        ctpwire::encodeInto(sendBuf_, msg, seq, requestId, 0, true, 0, record, len, nullptr, 0);
        if (!ctpwire::sendAll(fd, sendBuf_.data(), sendBuf_.size())) {
            {
                std::lock_guard<std::mutex> lock(pendMu_);
                pending_.erase(seq);
            }
            if (pendingReason_ == 0) pendingReason_ = THOST_FTDC_DR_NetworkWriteFailed;
            ::shutdown(fd, SHUT_RDWR);
            return -1;
        }
    }
    std::unique_lock<std::mutex> lock(pendMu_);
    if (!pendCv_.wait_for(lock, std::chrono::milliseconds(kAckTimeoutMs),
                          [&] { return pending.done; })) {
        pending_.erase(seq);
        logLine(name_ + ": no acknowledgement from the front for message " +
                std::to_string(static_cast<int>(msg)));
        return -1;
    }
    if (pending.throwIt) {
        lock.unlock();
        throw std::runtime_error("ctp-api: request failed inside the API");
    }
    return pending.code;
}

}  // namespace ctpclient
