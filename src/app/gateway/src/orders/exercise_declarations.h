#pragma once

// The exercise declarations the broker reported this trading day, by exchange and exchange id:
// an execution's trades carry the declaration's exchange id in place of an order's, and no
// order reference, so they are explained by the declaration, never by an order. Filled from
// live returns and from every exercise-order answer (a declaration of another session, or of
// this account before a restart, is known from the login's answer).
//
// An execution trade of a login's trade answer may come before that login's exercise-order
// answer: it waits here until the answer's last row, which explains it or not.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace gateway_detail {

class ExerciseDeclarations {
  public:
    struct Declaration {
        std::string client_id;  // the id it was sent under, else its reference
        std::string instrument_id;
    };

    void note(const std::string& exchangeId, const std::string& sysId, Declaration declaration);
    std::optional<Declaration> find(const std::string& exchangeId, const std::string& sysId) const;

    // An execution trade whose declaration is not known yet; `what` names it in the log.
    void awaitDeclaration(const std::string& exchangeId, const std::string& sysId,
                          const std::string& what);
    // Takes the waiting trades: those whose declaration is still not known.
    std::vector<std::string> takeUnexplained();

    // A report of an exercise (not abandon) declaration: `standing` while it waits (accepted,
    // not withdrawn, executed or refused). Returns the change a live report makes to the long
    // volume held: an acceptance holds it, a withdrawal or refusal gives it back, an execution
    // (whose close trade takes the held lots) and a query row (the position answer counts it)
    // change nothing.
    // A withdrawal or refusal also names the yesterday lots it gives back, when its acceptance
    // recorded them (-1: not known, as for a declaration known only from an answer).
    // An acceptance reported after the declaration's end (its answer overtaken by the
    // execution) changes nothing.
    struct HeldChange {
        int volume = 0;
        int yesterday = -1;
    };
    HeldChange noteExercise(const std::string& exchangeId, const std::string& sysId, int volume,
                            bool standing, bool executed, bool live);
    // The yesterday lots a live acceptance held (the rest are today's).
    void noteHeldYesterday(const std::string& exchangeId, const std::string& sysId,
                           int yesterday);

    void clear();
    // Exchanges everything with `other` (another account's day, parked or taken back).
    void swapContents(ExerciseDeclarations& other);

  private:
    static std::string keyOf(const std::string& exchangeId, const std::string& sysId);

    mutable std::mutex mutex_;  // innermost
    std::map<std::string, Declaration> byExchangeId_;
    std::map<std::string, std::vector<std::string>> awaiting_;  // by key
    struct Standing {
        int volume = 0;
        int yesterday = -1;  // of the volume, the yesterday lots held; -1: not known
    };
    std::map<std::string, Standing> standing_;  // by key
    std::set<std::string> ended_;               // keys of declarations reported ended
};

}  // namespace gateway_detail
