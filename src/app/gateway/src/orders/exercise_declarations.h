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
    // not withdrawn, executed or refused). A live report moves the volume held beyond the last
    // position answer: an acceptance adds it, a withdrawal or refusal gives it back; an
    // execution keeps it until the next answer, as the lots it closed are gone. A query row
    // only records whether it stands (the position answer already counts it).
    // Returns that live change of the held volume (0 for a query row).
    int noteExercise(const std::string& exchangeId, const std::string& sysId,
                     const std::string& instrumentId, int volume, bool standing, bool executed,
                     bool live);
    // The long volume of the instrument held for exercise beyond the last position answer
    // (negative: released since).
    int heldSinceAnswer(const std::string& instrumentId) const;
    // A position answer is in: it counts every declaration made before it.
    void positionAnswered();

    void clear();

  private:
    static std::string keyOf(const std::string& exchangeId, const std::string& sysId);

    mutable std::mutex mutex_;  // innermost
    std::map<std::string, Declaration> byExchangeId_;
    std::map<std::string, std::vector<std::string>> awaiting_;  // by key
    std::map<std::string, int> standing_;                        // by key: the volume held
    std::map<std::string, int> sinceAnswer_;                     // by instrument
};

}  // namespace gateway_detail
