#pragma once

// The floor of every event-bus measurement: shared payloads handed over a locked deque to one
// consumer thread, which no queue with one dispatch thread can beat.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace bench_floor {

template <typename Payload>
class BareQueue {
  public:
    template <typename OnItem>
    explicit BareQueue(OnItem onItem) {
        worker = std::thread([this, onItem] {
            std::unique_lock<std::mutex> lock(m);
            for (;;) {
                cv.wait(lock, [this] { return stop || !q.empty(); });
                if (stop) return;
                while (!q.empty()) {
                    auto item = std::move(q.front());
                    q.pop_front();
                    lock.unlock();
                    onItem(*item);
                    item.reset();
                    lock.lock();
                }
            }
        });
    }
    ~BareQueue() {
        {
            std::lock_guard<std::mutex> lock(m);
            stop = true;
        }
        cv.notify_all();
        worker.join();
    }
    void push(std::shared_ptr<Payload> item) {
        {
            std::lock_guard<std::mutex> lock(m);
            q.push_back(std::move(item));
        }
        cv.notify_one();
    }

  private:
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Payload>> q;
    bool stop = false;
    std::thread worker;
};

}  // namespace bench_floor
