/*
 * Matches execution trades to declarations and tracks the volume standing declarations hold, in
 * containers that share one mutex and one key form. Trades wait until takeUnexplained compares
 * them with the declarations noted by then. noteExercise moves a key from standing to ended and
 * returns the volume change; noteHeldYesterday must come between the two for the ending to name
 * yesterday lots.
 */
#include "orders/exercise_declarations.h"

#include "common/text_trim.h"

namespace gateway_detail {

// Exchange ids come blank-padded in some records and trimmed in others.
std::string ExerciseDeclarations::keyOf(const std::string& exchangeId, const std::string& sysId) {
    return trimString(exchangeId) + "|" + trimString(sysId);
}

void ExerciseDeclarations::note(const std::string& exchangeId, const std::string& sysId,
                                Declaration declaration) {
    // Without an exchange number, different declarations of one exchange would share a key and
    // overwrite one another.
    if (trimString(sysId).empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    byExchangeId_[keyOf(exchangeId, sysId)] = std::move(declaration);
}

std::optional<ExerciseDeclarations::Declaration> ExerciseDeclarations::find(
    const std::string& exchangeId, const std::string& sysId) const {
    if (trimString(sysId).empty()) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = byExchangeId_.find(keyOf(exchangeId, sysId));
    if (it == byExchangeId_.end()) return std::nullopt;
    return it->second;
}

// A blank id is accepted here: note stores nothing under such a key, so the trade comes out as
// unexplained.
void ExerciseDeclarations::awaitDeclaration(const std::string& exchangeId,
                                            const std::string& sysId, const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    awaiting_[keyOf(exchangeId, sysId)].push_back(what);
}

std::vector<std::string> ExerciseDeclarations::takeUnexplained() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& entry : awaiting_) {
        if (byExchangeId_.count(entry.first) != 0) continue;
        out.insert(out.end(), entry.second.begin(), entry.second.end());
    }
    awaiting_.clear();
    return out;
}

// A live acceptance of 5 returns {5, -1}; after noteHeldYesterday records 2, a live withdrawal
// returns {-5, 2}.
ExerciseDeclarations::HeldChange ExerciseDeclarations::noteExercise(
    const std::string& exchangeId, const std::string& sysId, int volume, bool standing,
    bool executed, bool live) {
    if (trimString(sysId).empty() || volume < 1) return {};
    const std::string key = keyOf(exchangeId, sysId);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = standing_.find(key);
    if (standing) {
        if (it != standing_.end()) return {};  // a return delivered again
        // An acceptance that reaches us after the declaration's end holds nothing.
        if (ended_.count(key) != 0) return {};
        // Recorded for a query row too, though that returns 0, so a later live withdrawal still
        // gives the volume back.
        standing_.emplace(key, Standing{volume, -1});
        return {live ? volume : 0, -1};
    }
    // Marked before the lookup result is used, so an end that arrives first still blocks its late
    // acceptance.
    ended_.insert(key);
    if (it == standing_.end()) return {};
    const Standing held = it->second;
    // Erased whatever the kind of end, so a repeated report cannot give the volume back twice.
    standing_.erase(it);
    if (!live || executed) return {};
    return {-held.volume, held.yesterday};
}

void ExerciseDeclarations::noteHeldYesterday(const std::string& exchangeId,
                                             const std::string& sysId, int yesterday) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = standing_.find(keyOf(exchangeId, sysId));
    if (it != standing_.end()) it->second.yesterday = yesterday;
}

void ExerciseDeclarations::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    byExchangeId_.clear();
    awaiting_.clear();
    standing_.clear();
    ended_.clear();
}

void ExerciseDeclarations::swapContents(ExerciseDeclarations& other) {
    // Swapping with itself would lock one mutex twice. For two objects, scoped_lock takes both
    // without deadlock even if another thread swaps them the other way round.
    if (&other == this) return;
    std::scoped_lock lock(mutex_, other.mutex_);
    byExchangeId_.swap(other.byExchangeId_);
    awaiting_.swap(other.awaiting_);
    standing_.swap(other.standing_);
    ended_.swap(other.ended_);
}

}  // namespace gateway_detail
