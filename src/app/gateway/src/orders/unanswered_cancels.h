#pragma once

// Cancels (of orders, or withdrawals of exercise declarations) whose broker call returned
// success and of which the broker has said nothing yet. A call that returns success only
// queued the request: the connection can be lost before it leaves, and the broker never sees
// it. Each cancel is kept until the broker's word on its order comes (the cancel answered,
// accepted or refused, or the order ended), or until a full answer of a later login lists the
// order still working with no cancel on it: that cancel never reached the broker, and it is
// handed back once so that the client can be told.
//
// A login counts from the trader's login epoch (the client's login, or the API's own after a
// drop); a cancel is judged only by an answer of a later epoch than the one it was sent in, so
// an answer computed before the cancel arrived never judges it.
//
// One mutex, a leaf; taken on the io thread (a cancel sent) and the trader callback thread.
// Cancels of orders that ended unseen (or of a day that ended) are dropped with their day.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace gateway_detail {

// The names one order (or exercise declaration) goes by at the broker: the exchange's number,
// and the reference with the front and session that sent it. Either may be missing.
struct BrokerOrderNames {
    std::string tradingDay;
    std::string exchangeId;  // trimmed
    std::string sysId;       // trimmed; "" when not known
    std::int32_t frontId = 0;
    std::int32_t sessionId = 0;
    std::string ref;  // trimmed; "" when not known

    // Both name the same order of the same day.
    bool sameOrder(const BrokerOrderNames& other) const;
};

class UnansweredCancels {
  public:
    struct Cancel {
        BrokerOrderNames order;
        std::string clientId;      // the id the client named it by ("" when none)
        std::uint64_t sentIn = 0;  // the login epoch the call was made in
        std::uint64_t ticket = 0;  // set by noteSent
    };

    // Noted before the call (its answer may come before the call returns); a ticket to forget
    // it by when the call fails.
    std::uint64_t noteSent(Cancel cancel);
    void forget(std::uint64_t ticket);
    // A cancel of the order is kept.
    bool awaits(const BrokerOrderNames& order) const;
    // The broker's word on the order: its cancels are answered.
    void settle(const BrokerOrderNames& order);
    // A row of a full answer of login epoch `epoch` lists the order working with no cancel on
    // it: a cancel of it sent in an earlier epoch is taken out and returned.
    std::optional<Cancel> takeLost(const BrokerOrderNames& order, std::uint64_t epoch);
    // Cancels of a day that ended: their orders ended with it.
    void forgetOtherDays(const std::string& tradingDay);
    void clear();
    // Exchanges the cancels with `other` (another account's day, parked or taken back); the
    // tickets keep counting on.
    void swapContents(UnansweredCancels& other);
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::vector<Cancel> cancels_;
    std::uint64_t lastTicket_ = 0;
};

}  // namespace gateway_detail
