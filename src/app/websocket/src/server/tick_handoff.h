#pragma once

// Ticks on their way from the market-data thread to the io thread, one per instrument.
//
// The market-data thread posts each tick to the io thread; when the io thread falls behind the
// ticks (a busy machine, a burst), posted ticks would pile up in its queue without bound and
// every answer would wait behind them. So while a tick of an instrument is posted and not yet
// taken, a newer one of that instrument only replaces it: the io thread delivers the newest, at
// the place of the first. Thread-safe.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class TickHandoff {
  public:
    using Text = std::shared_ptr<const std::string>;

    // True when the caller is to post a handler that takes `key`; false when `text` replaced a
    // tick of `key` still waiting for the io thread.
    bool offer(const std::string& key, Text text);
    // The newest tick of `key` (null when none waits); the next offer of `key` posts again.
    Text take(const std::string& key);
    // Forgets every waiting tick: the server stopped, its posted handlers will not run.
    void clear();

  private:
    std::mutex mutex_;
    std::unordered_map<std::string, Text> waiting_;
};
