#pragma once

// The exercise declarations the client was last shown standing (accepted, not yet executed,
// withdrawn or refused), by site and account, with the trading day they stand on. The broker
// forgets a declaration with its day: a new day's exercise-order answer does not list it, and
// the settlement's execution of it goes unheard when the gateway was away. Such a declaration
// is taken here once, for its one last word.
//
// One mutex, a leaf.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/types_orders.h"

namespace gateway_detail {

class StandingDeclarations {
  public:
    // A report of a declaration on `day`: kept while `standing`, forgotten once it ended.
    void note(const std::string& scope, const std::string& day,
              const gateway::types::ExecOrderUpdateEvent& report, bool standing);
    // The scope's declarations standing on a day before `day`, taken.
    std::vector<gateway::types::ExecOrderUpdateEvent> takeEndedBefore(const std::string& scope,
                                                                      const std::string& day);
    std::size_t size() const;

  private:
    struct Standing {
        std::string scope;
        std::string day;
        gateway::types::ExecOrderUpdateEvent report;
    };
    // Bounded: declarations are few; past it the earliest days' go.
    static constexpr std::size_t kMaxStanding = 1024;
    mutable std::mutex mutex_;
    std::map<std::string, Standing> byKey_;  // day "|" front "|" session "|" reference
};

}  // namespace gateway_detail
