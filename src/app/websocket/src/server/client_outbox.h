#pragma once

// What the server holds for one client that reads slower than messages come.
//
// Entry points: `offer` for a message, `offerTick` for a market-data tick, `drain` whenever
// the connection's own queue may have room again, `heldBytes` for what is held here.
// Invariants:
// - Messages leave in the order they were offered; ticks leave after the messages that
//   waited with them, one per instrument: the newest, in the order the instruments first waited.
// - Nothing is handed to the connection while its own queue holds `handOverBelow` bytes or
//   more, so the connection holds at most that much plus one message.
// - `offer` and `offerTick` answer false once what waits here passes `bound` bytes: the client
//   is to be closed, and the outbox drops everything it holds and takes nothing more. A message
//   offered `Uncounted` (an instrument catalog's batch: the catalog bounds itself, and a large
//   one is written faster than any client reads) waits in order but does not count.
// - At most one pushed catalog waits: `offerCatalogBatch` starting a catalog drops the batches
//   of an earlier one still waiting (it is superseded, as a tick is), never anything else.
// Not thread-safe: the io thread owns it.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class ClientOutbox {
  public:
    using Text = std::shared_ptr<const std::string>;
    // Hands one message to the connection.
    using Send = std::function<void(const Text&)>;

    ClientOutbox(std::size_t handOverBelow, std::size_t bound)
        : handOverBelow_(handOverBelow), bound_(bound) {}

    enum class Bound { Counted, Uncounted };

    // `queued`: bytes waiting in the connection's own queue now.
    bool offer(Text text, std::size_t queued, const Send& send, Bound bound = Bound::Counted);
    // One batch of a pushed instrument catalog, uncounted; `startsCatalog` for its first.
    bool offerCatalogBatch(Text text, bool startsCatalog, std::size_t queued, const Send& send);
    // A tick for `key` (exchange and instrument) replaces one of the same key still waiting.
    bool offerTick(const std::string& key, Text text, std::size_t queued, const Send& send);
    // Hands over what may leave now; `queued` is read again after each message handed over.
    void drain(const std::function<std::size_t()>& queued, const Send& send);

    bool holding() const { return !messages_.empty() || !tickOrder_.empty(); }
    bool overflowed() const { return overflowed_; }
    std::size_t heldBytes() const { return heldBytes_; }
    std::size_t mergedTicks() const { return mergedTicks_; }
    std::size_t replacedCatalogBatches() const { return replacedCatalogBatches_; }

  private:
    bool checkBound();
    void dropAll();
    void dropWaitingCatalog();

    std::size_t handOverBelow_;
    std::size_t bound_;
    struct Held {
        Text text;
        bool counted;
        bool catalog = false;
    };
    std::deque<Held> messages_;
    // Ticks waiting, newest per key; the keys in the order they first waited.
    std::unordered_map<std::string, Text> ticks_;
    std::deque<std::string> tickOrder_;
    std::size_t heldBytes_ = 0;
    std::size_t uncountedBytes_ = 0;  // of heldBytes_
    std::size_t mergedTicks_ = 0;
    std::size_t waitingCatalogBatches_ = 0;
    std::size_t replacedCatalogBatches_ = 0;
    bool overflowed_ = false;
};
