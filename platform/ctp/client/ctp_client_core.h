// Connection engine shared by the trader and market-data API objects: one
// network thread (connect, read, reconnect every second), one writer thread (the
// frames the socket did not take at once) and one delivery thread (callbacks, one
// at a time, in arrival order).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ctp_user_api_struct.h"
#include "ctp_wire.h"

namespace ctpclient {

void logLine(const std::string& text);

struct Event {
    enum Type { Connected, Disconnected, FrameIn, AnsweredMarker };
    Type type = FrameIn;
    int reason = 0;
    uint32_t markerSeq = 0;
    ctpwire::Frame frame;
};

class ClientCore {
  public:
    // dispatch runs on the delivery thread with the current callback object.
    using Dispatch = std::function<void(void* spi, const Event&)>;
    // observe runs on the delivery thread before dispatch, also without a callback object.
    using Observe = std::function<void(const Event&)>;

    ClientCore(ctpwire::ApiKind kind, std::string name, Dispatch dispatch, Observe observe);
    ~ClientCore();

    void addFront(const std::string& front);
    void setResume(uint8_t privateResume, uint8_t publicResume) {
        privateResume_ = privateResume;
        publicResume_ = publicResume;
    }
    void setProductionMode(bool on) { productionMode_ = on; }
    void start();
    // Stops the threads. From the delivery thread the delivery thread is left to
    // finish the current callback and then runs onExit.
    void shutdown(std::function<void()> onExitFromDelivery);
    int join();

    void registerSpi(void* spi);
    bool onDeliveryThread() const { return std::this_thread::get_id() == deliveryId_.load(); }

    // Hands one request to the connection and returns at once: 0 when queued, -1 when not
    // connected (or the socket refused it outright). Never waits for the front, except for
    // what a call fault the front armed asks (a held call, answers before the return);
    // a Fail arm's code or a Throw arm's exception come instead of sending.
    int request(ctpwire::Msg msg, int requestId, const void* record, size_t len);

    // Keeps the highest private-topic sequence seen: a return held back by the front can
    // arrive after later ones, and a resume must not replay those again.
    void noteLastPrivateSeq(int32_t seq) {
        int32_t seen = lastPrivateSeq_.load();
        while (seq > seen && !lastPrivateSeq_.compare_exchange_weak(seen, seq)) {
        }
    }

  private:
    // One connection's socket, closed when its last user lets go: the writer may still be
    // on it when the network thread has moved on.
    struct Link {
        explicit Link(int socketFd) : fd(socketFd) {}
        ~Link();
        Link(const Link&) = delete;
        Link& operator=(const Link&) = delete;
        const int fd;
    };
    // The armed faults one call took.
    struct TakenFaults {
        bool fail = false;
        int code = 0;
        bool throwIt = false;
        bool hold = false;
        bool answerFirst = false;
        bool dropAfterQueue = false;
        bool sends() const { return !fail && !throwIt; }
    };

    void networkLoop();
    void readLoop(int fd);
    void writerLoop();
    void deliveryLoop();
    int connectOnce(const std::string& front, std::vector<ctpwire::ArmBody>& arms);
    void push(Event ev);
    bool sleepInterruptible(int ms);
    void dropLink();
    void onArm(const ctpwire::Frame& f);
    void onDisarm(uint32_t id);
    void onReleaseCalls();
    void waitForRelease(uint64_t releaseGen, uint64_t linkGen);
    void waitForAnswers(uint32_t seq);
    // ---- with outMu_ held
    // Writes what the socket takes now and queues the rest for the writer; false when not
    // connected or the socket failed.
    bool writeLocked(const std::vector<char>& frame);
    void noteLocked(ctpwire::Msg msg, uint32_t armId, int32_t aux);
    TakenFaults takeFaultsLocked(ctpwire::Msg msg);
    // The first arm of `msg` among `faults`: counts down its let-through calls, else takes it.
    bool takeArmLocked(ctpwire::Msg msg, std::initializer_list<ctpwire::CallFault> faults,
                       ctpwire::ArmBody& taken);

    ctpwire::ApiKind kind_;
    std::string name_;
    Dispatch dispatch_;
    Observe observe_;
    std::vector<std::string> fronts_;
    std::atomic<uint8_t> privateResume_{2};
    std::atomic<uint8_t> publicResume_{2};
    std::atomic<bool> productionMode_{true};
    std::atomic<int32_t> lastPrivateSeq_{0};
    std::atomic<int> pendingReason_{0};

    std::thread network_;
    std::thread writer_;
    std::thread delivery_;
    std::atomic<std::thread::id> deliveryId_{};
    std::atomic<bool> started_{false};
    std::atomic<bool> stopping_{false};

    // The connection and everything a call touches. Held only for short, non-blocking
    // steps (never across a blocking write or a callback); no other lock is taken under it.
    std::mutex outMu_;
    std::condition_variable outCv_;   // the writer: frames queued, or stopping
    std::condition_variable callCv_;  // waiting calls: released, answered, link lost, stopping
    std::shared_ptr<Link> link_;      // null when not connected
    std::deque<std::vector<char>> outQueue_;  // frames (or their rest) for the writer, in order
    bool writing_ = false;                    // the writer has one out of the queue
    std::vector<char> sendBuf_;               // one request's frame
    uint32_t nextSeq_ = 0;
    std::vector<ctpwire::ArmBody> arms_;  // armed call faults, in arming order
    std::set<uint32_t> spentArms_;        // taken on this link: a late update must not revive it
    std::set<uint32_t> answerWaits_;      // requests whose calls wait for their answers
    uint64_t releaseGen_ = 0;             // counts the front's releases of held calls
    uint64_t linkGen_ = 0;                // counts lost links

    // delivery queue and the callback object
    std::mutex qMu_;
    std::condition_variable qCv_;
    std::deque<Event> queue_;
    bool deliveryExit_ = false;
    std::function<void()> onExit_;

    std::mutex spiMu_;
    std::condition_variable spiCv_;
    void* spi_ = nullptr;
    bool inCallback_ = false;

    std::mutex stopMu_;
    std::condition_variable stopCv_;
    bool stopped_ = false;
};

// The trading day a front's notice carries into `day`; false for any other frame.
inline bool tradingDayNotice(const ctpwire::Frame& f, char (&day)[9]) {
    if (f.msg() != ctpwire::Msg::TradingDay || f.body.size() != sizeof(day)) return false;
    std::memcpy(day, f.body.data(), sizeof(day));
    day[sizeof(day) - 1] = 0;
    return true;
}

// Copies a frame's record and response info out of its body. False when the
// body does not match the record type (the frame is then dropped).
template <class T>
bool parseFrame(const ctpwire::Frame& f, T& rec, T*& recPtr, CThostFtdcRspInfoField& info,
                CThostFtdcRspInfoField*& infoPtr) {
    size_t need = 0;
    bool hasRec = (f.h.flags & ctpwire::kHasRecord) != 0;
    bool hasInfo = (f.h.flags & ctpwire::kHasRspInfo) != 0;
    if (hasRec) need += sizeof(T);
    if (hasInfo) need += sizeof(CThostFtdcRspInfoField);
    if (f.body.size() != need) {
        logLine("dropped a frame of message " + std::to_string(f.h.msg) + " with a body of " +
                std::to_string(f.body.size()) + " bytes");
        return false;
    }
    recPtr = nullptr;
    infoPtr = nullptr;
    size_t off = 0;
    if (hasRec) {
        std::memcpy(&rec, f.body.data(), sizeof(T));
        recPtr = &rec;
        off = sizeof(T);
    }
    if (hasInfo) {
        std::memcpy(&info, f.body.data() + off, sizeof(info));
        infoPtr = &info;
    }
    return true;
}

}  // namespace ctpclient
