#pragma once

// The live words on orders, declarations, trades and stops made while no client is connected.
// A client that comes back learns its trading day's state from that day's answers; a day that
// ended meanwhile is in none of the new day's answers, so its words (the orders ended with the
// day, the declarations the settlement executed and their trades, the stops that ended) would
// be lost. They are kept per site and account, tagged with their trading day, and follow, once,
// the next order, exercise-order or trade answer a client gets: those of an earlier day than
// the answer's are sent, those of the answer's own day go (its rows show them).
//
// A kept word of an order, declaration or stop is its newest: a later one replaces it, and one
// that reaches a client lapses it. A trade's later word (its commission, its close split)
// folds into the kept one, which stays a realtime trade as a connected client would have had
// it.
//
// One mutex, a leaf; taken on the event dispatch thread and the conditional-order handler's.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace ws_events {

class AwayWords {
  public:
    enum class Kind { Order, ExecOrder, Trade, Stop };
    struct Word {
        std::string scope;     // site "|" account
        Kind kind = Kind::Order;
        std::string key;       // the order's, declaration's, trade's or stop's name
        std::string day;       // the trading day it belongs to
        std::string clientId;  // the client order id (of a trade's order) for the AUTO parent
        std::string message;   // the whole message, as it would have gone out
    };

    static std::string scopeOf(const std::string& siteId, const std::string& accountId);

    // Kept in place of the same key's earlier word.
    void keep(Word word);
    // Replaces the message of a kept word; false when none is kept.
    bool refresh(const std::string& scope, Kind kind, const std::string& key, std::string message);
    // A word of the same key reached a client.
    void lapse(const std::string& scope, Kind kind, const std::string& key);
    // The scope's words of days other than `day` (non-empty), oldest first, taken; those of
    // `day` go.
    std::vector<Word> takeEnded(const std::string& scope, const std::string& day);
    std::size_t size() const;

  private:
    // Bounded: past it the oldest go (a client away for a whole busy day loses the earliest).
    static constexpr std::size_t kMaxWords = 4096;
    mutable std::mutex mutex_;
    std::vector<Word> words_;
};

}  // namespace ws_events
