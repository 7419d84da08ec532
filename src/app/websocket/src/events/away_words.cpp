/*
 * Keeps undelivered messages in one vector ordered by when they were kept, so the front is the
 * oldest. A word is identified by kind, scope and key together, and the writers ignore an empty
 * key. Words leave by replacement, by lapsing, by overflow or through takeEnded, which empties a
 * whole scope at once.
 */
#include "events/away_words.h"

#include <algorithm>
#include <utility>

namespace ws_events {

std::string AwayWords::scopeOf(const std::string& siteId, const std::string& accountId) {
    return siteId + "|" + accountId;
}

void AwayWords::keep(Word word) {
    if (word.key.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The old word goes before the size check, so replacing one in a full store evicts nobody
    // else. The new word joins at the back and counts as the newest.
    words_.erase(std::remove_if(words_.begin(), words_.end(),
                                [&](const Word& w) {
                                    return w.kind == word.kind && w.scope == word.scope &&
                                           w.key == word.key;
                                }),
                 words_.end());
    if (words_.size() >= kMaxWords) words_.erase(words_.begin());
    words_.push_back(std::move(word));
}

bool AwayWords::refresh(const std::string& scope, Kind kind, const std::string& key,
                        std::string message) {
    if (key.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& w : words_) {
        if (w.kind == kind && w.scope == scope && w.key == key) {
            // Only the text changes: the word keeps its day, client id and place in the queue.
            w.message = std::move(message);
            return true;
        }
    }
    return false;
}

void AwayWords::lapse(const std::string& scope, Kind kind, const std::string& key) {
    if (key.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    words_.erase(std::remove_if(words_.begin(), words_.end(),
                                [&](const Word& w) {
                                    return w.kind == kind && w.scope == scope && w.key == key;
                                }),
                 words_.end());
}

std::vector<AwayWords::Word> AwayWords::takeEnded(const std::string& scope,
                                                  const std::string& day) {
    std::vector<Word> out;
    if (day.empty()) return out;
    std::lock_guard<std::mutex> lock(mutex_);
    auto stay = words_.begin();
    for (auto it = words_.begin(); it != words_.end(); ++it) {
        if (it->scope != scope) {
            // Moves a kept word down over the gaps; the test avoids moving a word onto itself
            // while no gap exists yet.
            if (stay != it) *stay = std::move(*it);
            ++stay;
        } else if (it->day != day) {
            out.push_back(std::move(*it));
        }
    }
    words_.erase(stay, words_.end());
    return out;
}

std::size_t AwayWords::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return words_.size();
}

}  // namespace ws_events
