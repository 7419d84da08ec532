#pragma once

// An AUTO parent's word made while no client is connected (its leg's insert found lost by the
// gateway's own re-login ends it FAILED, say). The word is owed: it follows the next word a
// client hears of one of its legs, once; and `query.auto_parent` finds the parent with it while
// the gateway no longer holds the parent (the session that ran it ended). A newer word of the
// parent that reaches a client replaces it.
//
// One mutex, a leaf; taken on the event dispatch thread and the query handler's.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auto_open_close/auto_open_close_book.h"

namespace ws_events {

class OwedAutoParents {
  public:
    // Kept in place of the parent's earlier owed word. A parent is its site's, account's and
    // id's: another account's parent of the same id is another parent. Past the bound, words
    // a client already had go first; when none has, the oldest word is dropped and returned:
    // the client hears no more of that parent unless it asks the gateway.
    std::optional<auto_open_close::ParentRecord> keep(const auto_open_close::ParentRecord& parent);
    // A word of the parent reached a client: the owed one lapses.
    void lapse(const auto_open_close::ParentRecord& parent);
    // The owed word of the site's and account's parent one of whose legs has that client order
    // id, if a client has not had it yet; it stays for the query. Client ids may repeat across
    // accounts: another account's parent is never handed back.
    std::optional<auto_open_close::ParentRecord> handBack(const std::string& legClientOrderId,
                                                          const std::string& siteId,
                                                          const std::string& accountId);
    // The parent's owed word, whether handed back or not, for that site and account.
    std::optional<auto_open_close::ParentRecord> find(const std::string& parentId,
                                                      const std::string& siteId,
                                                      const std::string& accountId) const;
    std::size_t size() const;

  private:
    struct Word {
        auto_open_close::ParentRecord parent;
        bool handedBack = false;
    };
    // Bounded (a parent's word is owed only while no client is there).
    static constexpr std::size_t kMaxWords = 1024;
    mutable std::mutex mutex_;
    std::vector<Word> words_;
};

}  // namespace ws_events
