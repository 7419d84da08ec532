#pragma once

// The AUTO parents a login recovered after a session reset. The executor no longer drives them
// (it sent every leg it would ever send before the reset), but the client still follows them:
// each report of one of their legs moves the leg and the parent's state as the broker says.
//
// Order reports carry the order's whole traded volume and whether it ended, so a leg follows
// its reports alone: a report given again (a replay, the next login's answer) changes nothing.
// Not thread-safe: the owner holds its lock around every call.

#include <map>
#include <string>
#include <vector>

#include "auto_open_close/auto_open_close_book.h"

namespace gateway_detail {

class RecoveredAutoParents {
  public:
    // What one report of a leg says.
    struct LegReport {
        int traded_volume = 0;
        bool ended = false;
        bool refused = false;  // ended without reaching the market
    };

    // Takes over a parent whose every uncertain leg a recovery explained: a leg never handed
    // to the broker is ended, the parent's figures are its legs' sums and its status follows
    // the legs still working. A parent of that id adopted before is replaced.
    void adopt(auto_open_close::ParentRecord parent);

    // The parent id of the leg, "" when no recovered parent has it.
    std::string parentOfLeg(const std::string& clientOrderId) const;
    // Applies the leg's report to its parent; false when the parent did not change.
    bool applyLegReport(const std::string& clientOrderId, const LegReport& report);
    // A cancel of the leg is about to go out.
    bool beginLegCancel(const std::string& clientOrderId);
    // The cancel call of a leg went out (`sent`) or failed.
    bool noteLegCancel(const std::string& clientOrderId, bool sent);
    // The leg's cancel never reached its order (lost, or refused by the exchange).
    bool noteLegCancelMissed(const std::string& clientOrderId);

    bool get(const std::string& parentId, auto_open_close::ParentRecord* out) const;
    // The client order ids of the parent's legs that may still work.
    std::vector<std::string> workingLegs(const std::string& parentId) const;
    bool contains(const std::string& parentId) const { return parents_.count(parentId) != 0; }
    // Parents of trading days before `tradingDay` go, handed back: their legs were day orders.
    std::vector<auto_open_close::ParentRecord> takeBefore(const std::string& tradingDay);

  private:
    // The leg's record, null when no recovered parent has it; `parent` gets its parent.
    auto_open_close::ChildRecord* legOf(const std::string& clientOrderId,
                                        auto_open_close::ParentRecord** parent);
    static void settle(auto_open_close::ParentRecord& parent);

    std::map<std::string, auto_open_close::ParentRecord> parents_;
    std::map<std::string, std::string> legParents_;  // leg client order id -> parent id
};

}  // namespace gateway_detail
