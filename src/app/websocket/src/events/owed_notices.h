#pragma once

// The gateway's own words on an order or exercise declaration (a cancel or withdrawal that
// never reached the broker, an order that never did) made while no client is connected. Such a
// word is owed until a client has it: it follows the order's row in the account's next order
// answer (the next login's, or a query), or comes at that answer's end when no row lists the
// order, and it lapses at the broker's next word on the order, and with its trading day (a new
// day's answer no longer shows the order, and what the broker did with it since is unknown).
// An order's word that follows its row carries the row's status and volumes: the client's last
// word on the order is never older than the broker's.
//
// One mutex, a leaf; taken on the event dispatch thread. Kept as message texts.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gateway/types_orders.h"

namespace ws_events {

class OwedNotices {
  public:
    struct Notice {
        std::string scope;     // the provider session (site and account) it belongs to
        std::string key;       // the order's name, as keyOf gives it
        std::string clientId;  // the client's id of the order ("" when unknown)
        std::string message;   // the whole message, as it would have gone out
        std::string day;       // the trading day it was made on ("" unknown)
        // An order's notice as made, to be written again with a newer row's figures.
        std::optional<gateway::types::OrderUpdateEvent> order;
    };

    // The key of an order: the client's id, else the exchange's number.
    static std::string keyOf(const std::string& clientId, const std::string& exchangeId,
                             const std::string& sysId);

    // Kept in place of one the order already owed. Past the bound the oldest word is dropped
    // and returned (words handed to a client leave at once): that order's word never comes.
    std::optional<Notice> keep(Notice notice);
    // The broker's next word on the order: its owed word lapses.
    void lapse(const std::string& scope, const std::string& key);
    // The order's owed word, taken.
    std::optional<Notice> take(const std::string& scope, const std::string& key);
    // Every owed word of the scope, oldest first, taken.
    std::vector<Notice> takeAll(const std::string& scope);
    std::size_t size() const;

  private:
    // Bounded (each is one order's, and they are rare).
    static constexpr std::size_t kMaxNotices = 4096;
    mutable std::mutex mutex_;
    std::vector<Notice> notices_;
};

}  // namespace ws_events
