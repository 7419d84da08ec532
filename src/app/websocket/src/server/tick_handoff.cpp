/*
 * One mutex guards a map in which an entry's presence, not its text, tells offer whether a handler
 * is still due.
 */
#include "tick_handoff.h"

#include <utility>

bool TickHandoff::offer(const std::string& key, Text text) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, inserted] = waiting_.try_emplace(key, std::move(text));
    if (inserted) return true;
    // try_emplace leaves text unmoved when the key exists, so it is still whole here.
    it->second = std::move(text);
    return false;
}

TickHandoff::Text TickHandoff::take(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = waiting_.find(key);
    if (it == waiting_.end()) return nullptr;
    Text text = std::move(it->second);
    // Left in place, the moved-from entry would make the next offer return false.
    waiting_.erase(it);
    return text;
}

void TickHandoff::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.clear();
}
