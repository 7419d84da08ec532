// Connection engine shared by the trader and market-data API objects: one
// network thread (connect, read, reconnect every second) and one delivery
// thread (callbacks, one at a time, in arrival order).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ctp_user_api_struct.h"
#include "ctp_wire.h"

namespace ctpclient {

void logLine(const std::string& text);

struct Event {
    enum Type { Connected, Disconnected, FrameIn, AckMarker };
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
    // Stops both threads. From the delivery thread the delivery thread is left to
    // finish the current callback and then runs onExit.
    void shutdown(std::function<void()> onExitFromDelivery);
    int join();

    void registerSpi(void* spi);
    bool onDeliveryThread() const { return std::this_thread::get_id() == deliveryId_.load(); }

    // Sends one request and waits for the front's acknowledgement. Returns the
    // front's code, -1 when not connected or when the front did not answer.
    int request(ctpwire::Msg msg, int requestId, const void* record, size_t len);

    // Keeps the highest private-topic sequence seen: a return held back by the front can
    // arrive after later ones, and a resume must not replay those again.
    void noteLastPrivateSeq(int32_t seq) {
        int32_t seen = lastPrivateSeq_.load();
        while (seq > seen && !lastPrivateSeq_.compare_exchange_weak(seen, seq)) {
        }
    }

  private:
    struct Pending {
        bool done = false;
        int code = -1;
        bool throwIt = false;
        bool callerIsDelivery = false;
    };

    void networkLoop();
    void deliveryLoop();
    int connectOnce(const std::string& front);
    void push(Event ev);
    void failAllPending();
    bool sleepInterruptible(int ms);

    ctpwire::ApiKind kind_;
    std::string name_;
    Dispatch dispatch_;
    Observe observe_;
    std::vector<std::string> fronts_;
    std::atomic<uint8_t> privateResume_{2};
    std::atomic<uint8_t> publicResume_{2};
    std::atomic<bool> productionMode_{true};
    std::atomic<int32_t> lastPrivateSeq_{0};

    std::thread network_;
    std::thread delivery_;
    std::atomic<std::thread::id> deliveryId_{};
    std::atomic<bool> started_{false};
    std::atomic<bool> stopping_{false};

    // socket and writes
    std::mutex sockMu_;
    int fd_ = -1;
    bool connected_ = false;
    std::mutex writeMu_;
    std::vector<char> sendBuf_;  // one request's frame, under writeMu_
    std::atomic<int> pendingReason_{0};

    // pending requests
    std::mutex pendMu_;
    std::condition_variable pendCv_;
    // Each entry lives on its caller's stack; it leaves the map before the caller returns.
    std::map<uint32_t, Pending*> pending_;
    uint32_t nextSeq_ = 0;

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
