/*
 * Keeps one session with a front alive on three threads and turns its traffic into ordered
 * callbacks. The network thread connects, shakes hands and reads; what the program should see goes
 * through queue_ to the delivery thread, which runs observe_ and then dispatch_. Requests go the
 * other way on the caller's own thread: request() encodes and writes under outMu_, and the writer
 * thread sends only what the socket did not take. Arms sent by the front wait in arms_ and change
 * how a matching request ends. Fronts must be added before start(), and join() returns only once
 * shutdown() has done its work.
 */
#include "ctp_client_core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
// Applied as a receive timeout in whole seconds: 3000 / 1000 gives 3, and 2500 would be cut to 2.
// It limits each wait for bytes, not the handshake as a whole.
constexpr int kHandshakeTimeoutMs = 3000;
// Only a call armed to return after its answers waits for the front; past this it gives up.
constexpr int kAnswersWaitMs = 10000;

// A function-local static is built on first use, so logging also works while other globals are
// still being constructed.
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

// After an earlier shutdown(), as in a release from a callback, this returns at once through
// stopping_ and leaves the threads alone.
ClientCore::~ClientCore() { shutdown(nullptr); }

// The descriptor is closed nowhere else once a Link owns it. Closing it earlier would let the
// system give the same number to a new socket while the writer still sends on it, so other places
// only call ::shutdown.
ClientCore::Link::~Link() { ::close(fd); }

void ClientCore::addFront(const std::string& front) {
    // fronts_ has no lock, so it must not change once the network thread may be reading it; a
    // front added later is ignored.
    if (started_) return;
    fronts_.push_back(front);
}

void ClientCore::start() {
    bool expected = false;
    // Only the first call gets past this. Assigning to a std::thread that is still running would
    // end the process.
    if (!started_.compare_exchange_strong(expected, true)) return;
    delivery_ = std::thread([this] { deliveryLoop(); });
    writer_ = std::thread([this] { writerLoop(); });
    network_ = std::thread([this] { networkLoop(); });
}

// The network and writer threads are stopped first, so nothing pushes events any more, and only
// then is the delivery thread told to exit. Events still queued by then are not delivered. Only
// the first call does the work; a later one returns at once without waiting for it.
void ClientCore::shutdown(std::function<void()> onExitFromDelivery) {
    if (stopping_.exchange(true)) return;
    {
        // stopping_ is set before this lock, and networkLoop tests it under the same lock before
        // publishing a link. So either the link is here to be shut down or it is never published;
        // otherwise readLoop could block on a new socket and the join below would hang.
        std::lock_guard<std::mutex> lock(outMu_);
        // A writer blocked on a front that does not read gives up too.
        if (link_) ::shutdown(link_->fd, SHUT_RDWR);
        answerWaits_.clear();
    }
    outCv_.notify_all();
    callCv_.notify_all();
    { std::lock_guard<std::mutex> lock(stopMu_); }
    // The empty lock just before this ensures that a sleeper either has yet to test stopping_ or
    // is already waiting, so the wake-up cannot fall between its test and its wait.
    stopCv_.notify_all();
    if (network_.joinable()) network_.join();
    if (writer_.joinable()) writer_.join();
    {
        std::lock_guard<std::mutex> lock(qMu_);
        deliveryExit_ = true;
    }
    qCv_.notify_all();
    if (delivery_.joinable()) {
        // A thread cannot join itself, so the delivery thread is detached and runs onExit_ after
        // the current callback has returned. From any other thread the function passed in is not
        // run, and the caller cleans up itself.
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

// Waits for the flag set at the end of shutdown(), not for the threads, so several callers may
// wait at once. Without a shutdown it blocks for good.
int ClientCore::join() {
    std::unique_lock<std::mutex> lock(stopMu_);
    stopCv_.wait(lock, [this] { return stopped_; });
    return 0;
}

void ClientCore::registerSpi(void* spi) {
    std::unique_lock<std::mutex> lock(spiMu_);
    spi_ = spi;
    // Clearing the object waits for a running callback, so the caller may destroy the old object
    // afterwards. Replacing it with another one does not wait. On the delivery thread the running
    // callback is the caller itself, and waiting would never end.
    if (spi == nullptr && !onDeliveryThread()) {
        spiCv_.wait(lock, [this] { return !inCallback_; });
    }
}

// True when the full time has passed, false when a stop cut it short.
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

// Makes one attempt, TCP connect plus handshake. On success the caller owns a blocking socket and
// arms holds what the front sent; on failure the result is -1, the socket is closed and arms is
// untouched.
int ClientCore::connectOnce(const std::string& front, std::vector<ctpwire::ArmBody>& arms) {
    std::string host;
    uint16_t port = 0;
    // parseFront accepts only a numeric IPv4 host, so the conversion below cannot fail and no name
    // lookup can block this thread.
    if (!ctpwire::parseFront(front, host, port)) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);

    // Non-blocking only for the connect, so that poll can limit the wait. The old flags come back
    // afterwards because the reader and sendAll treat a would-block error as a lost connection.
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
        // A writable socket only means that the attempt has ended; SO_ERROR tells whether it
        // succeeded.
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

    // Handshake: the front answers HelloOk, with the call faults armed for every library,
    // when it takes the session.
    timeval tv{kHandshakeTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Filled anew for each connection, so a reconnect sends the highest private sequence noted up
    // to now.
    ctpwire::HelloBody hello{};
    hello.kind = static_cast<uint8_t>(kind_);
    hello.privateResume = privateResume_;
    hello.publicResume = publicResume_;
    hello.productionMode = productionMode_ ? 1 : 0;
    hello.lastPrivateSeq = lastPrivateSeq_;
    auto buf =
        ctpwire::encode(ctpwire::Msg::Hello, 0, 0, 0, true, 0, &hello, sizeof(hello), nullptr, 0);
    ctpwire::Frame reply;
    // readFrame takes exactly the reply and not a byte more, so frames sent right behind HelloOk
    // stay in the socket for the FrameReader of readLoop. An empty body is valid and means no
    // arms.
    if (!ctpwire::sendAll(fd, buf.data(), buf.size()) || !ctpwire::readFrame(fd, reply) ||
        reply.msg() != ctpwire::Msg::HelloOk || reply.body.size() % sizeof(ctpwire::ArmBody) != 0) {
        ::close(fd);
        return -1;
    }
    arms.resize(reply.body.size() / sizeof(ctpwire::ArmBody));
    if (!arms.empty()) std::memcpy(arms.data(), reply.body.data(), reply.body.size());
    // Zero means wait without limit. With the handshake timeout left in place, three quiet seconds
    // would look like a lost connection.
    timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
    return fd;
}

// Each pass serves one connection. A front that cannot be reached moves index on: with two fronts,
// failures try 0, 1, then 2 % 2 = 0 again. One that connected and was lost later is tried again
// first.
void ClientCore::networkLoop() {
    size_t index = 0;
    while (!stopping_) {
        if (fronts_.empty()) {
            sleepInterruptible(kReconnectMs);
            continue;
        }
        std::vector<ctpwire::ArmBody> arms;
        int fd = connectOnce(fronts_[index % fronts_.size()], arms);
        if (fd < 0) {
            ++index;
            sleepInterruptible(kReconnectMs);
            continue;
        }
        auto link = std::make_shared<Link>(fd);
        {
            std::lock_guard<std::mutex> lock(outMu_);
            // Leaving here closes the new socket through the local link, as link_ never received
            // it.
            if (stopping_) break;
            link_ = link;
            // In place before OnFrontConnected: the first call after it meets them.
            arms_ = std::move(arms);
        }
        // link_ now keeps the socket open. Only dropLink clears it, on this same thread, so the
        // plain fd stays valid throughout readLoop.
        link.reset();
        pendingReason_ = 0;
        push(Event{Event::Connected, 0, 0, {}});
        readLoop(fd);
        dropLink();
        // A stop asked for by the program ends without a Disconnected event.
        if (stopping_) break;
        // A reason noted by a Disconnect frame or a failed write wins; zero means none was noted,
        // and the loss counts as a failed read.
        int reason = pendingReason_ ? pendingReason_.load() : THOST_FTDC_DR_NetworkReadFailed;
        push(Event{Event::Disconnected, reason, 0, {}});
        sleepInterruptible(kReconnectMs);
    }
}

// The frames of one connection until it fails; answers and returns go to the delivery thread.
void ClientCore::readLoop(int fd) {
    ctpwire::Frame frame;
    // One reader per connection, so half a frame left from a lost link cannot mix with the bytes
    // of the next.
    ctpwire::FrameReader reader(fd);
    while (!stopping_ && reader.next(frame)) {
        // Arms and releases are handled right here instead of being queued. A held call made
        // inside a callback blocks the delivery thread, and a release waiting in its queue would
        // never be reached.
        switch (frame.msg()) {
            case ctpwire::Msg::Arm:
                onArm(frame);
                break;
            case ctpwire::Msg::Disarm:
                onDisarm(frame.h.seq);
                break;
            case ctpwire::Msg::ReleaseCalls:
                onReleaseCalls();
                break;
            case ctpwire::Msg::Answered: {
                // Behind the request's answers in the delivery queue.
                Event marker;
                marker.type = Event::AnsweredMarker;
                marker.markerSeq = frame.h.seq;
                push(std::move(marker));
                break;
            }
            case ctpwire::Msg::Disconnect:
                // Only remembered: reading goes on until the socket ends, and networkLoop then
                // reports this reason.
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
}

// The connection is gone: what waited to be written and the arms it brought go with it;
// waiting calls return.
void ClientCore::dropLink() {
    std::shared_ptr<Link> link;
    {
        std::lock_guard<std::mutex> lock(outMu_);
        link.swap(link_);
        outQueue_.clear();
        arms_.clear();
        spentArms_.clear();
        answerWaits_.clear();
        // A held call compares this count with the one it started with, so it returns even if a
        // new link is up before its thread gets to run.
        ++linkGen_;
    }
    callCv_.notify_all();
    // Frees a writer still blocked in sendAll on its own copy of the link; the socket closes when
    // that copy goes.
    if (link) ::shutdown(link->fd, SHUT_RDWR);
}

// Sends one entry at a time with outMu_ released, so a front that reads slowly blocks this thread
// and not the callers.
void ClientCore::writerLoop() {
    std::unique_lock<std::mutex> lock(outMu_);
    for (;;) {
        outCv_.wait(lock, [this] { return stopping_ || (!outQueue_.empty() && link_); });
        if (stopping_) return;
        std::shared_ptr<Link> link = link_;
        std::vector<char> bytes = std::move(outQueue_.front());
        outQueue_.pop_front();
        // The queue can be empty while this entry is only partly sent. writeLocked tests the flag
        // and queues, as its bytes would otherwise land in the middle of this frame.
        writing_ = true;
        lock.unlock();
        const bool ok = ctpwire::sendAll(link->fd, bytes.data(), bytes.size());
        lock.lock();
        writing_ = false;
        // A failure on an old link must not put a reason on, or shut down, the connection that has
        // replaced it.
        if (!ok && link == link_) {
            if (pendingReason_ == 0) pendingReason_ = THOST_FTDC_DR_NetworkWriteFailed;
            ::shutdown(link->fd, SHUT_RDWR);  // the reader sees the loss and reports it
        }
    }
}

bool ClientCore::writeLocked(const std::vector<char>& frame) {
    if (!link_) return false;
    size_t sent = 0;
    if (outQueue_.empty() && !writing_) {
        // Nothing waits before it: onto the socket as far as it takes it now.
        while (sent < frame.size()) {
            const ssize_t n = ::send(link_->fd, frame.data() + sent, frame.size() - sent,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                // The first reason stays, so one already given by the front is not overwritten.
                if (pendingReason_ == 0) pendingReason_ = THOST_FTDC_DR_NetworkWriteFailed;
                ::shutdown(link_->fd, SHUT_RDWR);
                return false;
            }
        }
        if (sent == frame.size()) return true;
    }
    // If the socket took 150 of 400 bytes, the remaining 250 are queued; if something was already
    // waiting, sent is 0 and the whole frame is. True therefore means accepted, not yet sent.
    outQueue_.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(sent), frame.end());
    outCv_.notify_one();
    return true;
}

// The arm's id travels in the frame's seq field. The result is ignored because a failed write
// already shuts the link down, and the reader reports that.
void ClientCore::noteLocked(ctpwire::Msg msg, uint32_t armId, int32_t aux) {
    writeLocked(ctpwire::encode(msg, armId, 0, aux, true, 0, nullptr, 0, nullptr, 0));
}

void ClientCore::onArm(const ctpwire::Frame& f) {
    ctpwire::ArmBody arm{};
    if (f.body.size() != sizeof(arm)) return;
    std::memcpy(&arm, f.body.data(), sizeof(arm));
    std::lock_guard<std::mutex> lock(outMu_);
    if (spentArms_.count(arm.id) == 0) {
        auto it = std::find_if(arms_.begin(), arms_.end(),
                               [&](const ctpwire::ArmBody& a) { return a.id == arm.id; });
        if (it == arms_.end()) {
            arms_.push_back(arm);
        } else {
            it->letThrough = arm.letThrough;  // another library let a call through
        }
    }
    // Sent also for an arm already spent, which was not added again; only a body of the wrong size
    // gets no reply.
    noteLocked(ctpwire::Msg::ArmOk, arm.id, 0);
}

// An id already taken or never armed changes nothing.
void ClientCore::onDisarm(uint32_t id) {
    std::lock_guard<std::mutex> lock(outMu_);
    arms_.erase(std::remove_if(arms_.begin(), arms_.end(),
                               [&](const ctpwire::ArmBody& a) { return a.id == id; }),
                arms_.end());
}

void ClientCore::onReleaseCalls() {
    {
        std::lock_guard<std::mutex> lock(outMu_);
        // A count, not a flag: it frees the calls held so far without letting later ones through.
        ++releaseGen_;
    }
    callCv_.notify_all();
}

bool ClientCore::takeArmLocked(ctpwire::Msg msg, std::initializer_list<ctpwire::CallFault> faults,
                               ctpwire::ArmBody& taken) {
    for (auto it = arms_.begin(); it != arms_.end(); ++it) {
        if (it->request != static_cast<uint16_t>(msg)) continue;
        if (std::find(faults.begin(), faults.end(), static_cast<ctpwire::CallFault>(it->fault)) ==
            faults.end())
            continue;
        // With letThrough at 2, the first two matching calls lower it to 1 and 0 and pass, and the
        // third takes the arm. A passed call stops here and does not look at later arms of the
        // same group.
        if (it->letThrough > 0) {
            --it->letThrough;
            noteLocked(ctpwire::Msg::FaultPassed, it->id, it->fault);
            return false;
        }
        taken = *it;
        arms_.erase(it);
        spentArms_.insert(taken.id);
        noteLocked(ctpwire::Msg::FaultTaken, taken.id, taken.fault);
        return true;
    }
    return false;
}

ClientCore::TakenFaults ClientCore::takeFaultsLocked(ctpwire::Msg msg) {
    using ctpwire::CallFault;
    TakenFaults out;
    ctpwire::ArmBody arm{};
    // A failing and a throwing arm share one line: the earlier armed decides the call.
    if (takeArmLocked(msg, {CallFault::Fail, CallFault::Throw}, arm)) {
        out.fail = arm.fault == static_cast<uint8_t>(CallFault::Fail);
        out.code = arm.code;
        out.throwIt = !out.fail;
    }
    // These are taken even when the call fails or throws, so a held call can still end with an
    // error afterwards.
    out.hold = takeArmLocked(msg, {CallFault::HoldCall}, arm);
    out.answerFirst = takeArmLocked(msg, {CallFault::AnswerFirst}, arm);
    out.dropAfterQueue = takeArmLocked(msg, {CallFault::DropAfterQueue}, arm);
    return out;
}

// Both counts were read by request() under outMu_. If releaseGen was 4 and a release makes it 5
// before this wait begins, the call still returns at once.
void ClientCore::waitForRelease(uint64_t releaseGen, uint64_t linkGen) {
    std::unique_lock<std::mutex> lock(outMu_);
    callCv_.wait(lock,
                 [&] { return stopping_ || releaseGen_ != releaseGen || linkGen_ != linkGen; });
}

// The entry goes when the marker is delivered or the link is lost. After a timeout it is removed
// here and the call still returns 0, since the request was sent.
void ClientCore::waitForAnswers(uint32_t seq) {
    std::unique_lock<std::mutex> lock(outMu_);
    if (!callCv_.wait_for(lock, std::chrono::milliseconds(kAnswersWaitMs),
                          [&] { return stopping_ || answerWaits_.count(seq) == 0; })) {
        answerWaits_.erase(seq);
        logLine(name_ + ": the answers of a request armed to come first did not arrive");
    }
}

void ClientCore::deliveryLoop() {
    // Set before any callback can run, so onDeliveryThread() is right inside each of them.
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
        // The marker came through the same queue, so the callbacks for answers ahead of it have
        // finished and the waiting call may return.
        if (ev.type == Event::AnsweredMarker) {
            {
                std::lock_guard<std::mutex> lock(outMu_);
                answerWaits_.erase(ev.markerSeq);
            }
            callCv_.notify_all();
            continue;
        }
        if (observe_) observe_(ev);
        void* spi = nullptr;
        {
            std::lock_guard<std::mutex> lock(spiMu_);
            spi = spi_;
            // Without a callback object the event is dropped, not kept for one registered later.
            if (spi == nullptr) continue;
            // Set under the same lock that read spi_, so registerSpi(nullptr) either sees the
            // callback coming and waits, or this loop sees the null.
            inCallback_ = true;
        }
        // An exception leaving the thread function would end the process, so it is logged and
        // delivery goes on.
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
    // The function was moved to a local because it may destroy this object; no member may be used
    // after it.
    if (onExit) onExit();
}

// Taking the arms, numbering and writing happen under one hold of outMu_, so frames leave in seq
// order and no arm serves two calls. The waits come after the lock is released.
int ClientCore::request(ctpwire::Msg msg, int requestId, const void* record, size_t len) {
    if (stopping_) return -1;
    // A callback cannot wait for answers its own thread has yet to deliver.
    const bool mayWaitForAnswers = !onDeliveryThread();
    TakenFaults taken;
    uint32_t seq = 0;
    uint64_t releaseGen = 0;
    uint64_t linkGen = 0;
    {
        std::lock_guard<std::mutex> lock(outMu_);
        if (!link_) return -1;
        if (!arms_.empty()) taken = takeFaultsLocked(msg);
        releaseGen = releaseGen_;
        linkGen = linkGen_;
        if (taken.sends() && taken.dropAfterQueue) {
            // Counted as queued, but the connection goes before the frame leaves: the reader
            // sees the loss and reports it (the fault's own note is already on its way).
            ++nextSeq_;
            if (pendingReason_ == 0) pendingReason_ = THOST_FTDC_DR_NetworkWriteFailed;
            ::shutdown(link_->fd, SHUT_RDWR);
            return 0;
        }
        if (taken.sends()) {
            // Numbers start at 1, so a seq of 0 further down means that nothing was sent.
            seq = ++nextSeq_;
            const uint8_t flags = taken.answerFirst ? ctpwire::kWantsAnswered : 0;
            // sendBuf_ is reused from call to call under outMu_; writeLocked copies what it cannot
            // send, so the next call may overwrite it.
            ctpwire::encodeInto(sendBuf_, msg, seq, requestId, 0, true, flags, record, len, nullptr,
                                0);
            if (!writeLocked(sendBuf_)) return -1;
            // Still under outMu_, which the delivery thread needs to erase the entry, so even a
            // very fast answer cannot be handled before the entry exists.
            if (taken.answerFirst && mayWaitForAnswers) answerWaits_.insert(seq);
        }
    }
    // The frame has already been handed over; a hold delays only the return.
    if (taken.hold) waitForRelease(releaseGen, linkGen);
    if (seq != 0 && taken.answerFirst && mayWaitForAnswers) waitForAnswers(seq);
    if (taken.throwIt) throw std::runtime_error("ctp-api: request failed inside the API");
    return taken.fail ? taken.code : 0;
}

}  // namespace ctpclient
