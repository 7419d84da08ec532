/*
 * Delivers texts to a slow client straight away or through two waiting lines. Each offer sends at
 * once when nothing is held and the connection's queue is short enough; otherwise the text is
 * stored and its size added to the byte counters. `drain` later empties messages first, then
 * ticks, taking the same sizes off again. Passing the bound is final: everything is dropped and
 * later offers return false.
 */
#include "server/client_outbox.h"

bool ClientOutbox::offer(Text text, std::size_t queued, const Send& send, Bound bound) {
    if (overflowed_) return false;
    // The `holding()` test keeps the order: with room in the connection but older texts still
    // waiting, a direct send would overtake them.
    if (!holding() && queued < handOverBelow_) {
        send(text);
        return true;
    }
    const bool counted = bound == Bound::Counted;
    heldBytes_ += text->size();
    if (!counted) uncountedBytes_ += text->size();
    messages_.push_back({std::move(text), counted});
    return checkBound();
}

bool ClientOutbox::offerCatalogBatch(Text text, bool startsCatalog, std::size_t queued,
                                     const Send& send) {
    if (overflowed_) return false;
    // Done before the direct-send test, so if only old batches were waiting, the new catalog can
    // leave at once.
    if (startsCatalog && waitingCatalogBatches_ > 0) dropWaitingCatalog();
    if (!holding() && queued < handOverBelow_) {
        send(text);
        return true;
    }
    heldBytes_ += text->size();
    uncountedBytes_ += text->size();
    messages_.push_back({std::move(text), false, true});
    ++waitingCatalogBatches_;
    return true;
}

void ClientOutbox::dropWaitingCatalog() {
    std::deque<Held> kept;
    for (auto& held : messages_) {
        if (!held.catalog) {
            kept.push_back(std::move(held));
            continue;
        }
        heldBytes_ -= held.text->size();
        uncountedBytes_ -= held.text->size();
        ++replacedCatalogBatches_;
    }
    messages_.swap(kept);
    waitingCatalogBatches_ = 0;
}

bool ClientOutbox::offerTick(const std::string& key, Text text, std::size_t queued,
                             const Send& send) {
    if (overflowed_) return false;
    if (!holding() && queued < handOverBelow_) {
        send(text);
        return true;
    }
    auto [it, fresh] = ticks_.try_emplace(key);
    if (fresh) {
        tickOrder_.push_back(key);
    } else {
        // A replaced tick keeps its key's place in `tickOrder_`; 120 bytes replaced by 100 lowers
        // `heldBytes_` by 20 in all.
        heldBytes_ -= it->second->size();
        ++mergedTicks_;
    }
    heldBytes_ += text->size();
    it->second = std::move(text);
    return checkBound();
}

void ClientOutbox::drain(const std::function<std::size_t()>& queued, const Send& send) {
    while (!overflowed_ && holding() && queued() < handOverBelow_) {
        Text next;
        if (!messages_.empty()) {
            next = std::move(messages_.front().text);
            if (!messages_.front().counted) uncountedBytes_ -= next->size();
            if (messages_.front().catalog) --waitingCatalogBatches_;
            messages_.pop_front();
        } else {
            // Both tick containers hold the same keys, so the lookup finds an entry.
            const auto it = ticks_.find(tickOrder_.front());
            next = std::move(it->second);
            ticks_.erase(it);
            tickOrder_.pop_front();
        }
        heldBytes_ -= next->size();
        send(next);
    }
}

bool ClientOutbox::checkBound() {
    // Uncounted bytes are part of `heldBytes_`, so the subtraction cannot wrap. With 1000 held,
    // 700 uncounted and a bound of 300, the client just passes.
    if (heldBytes_ - uncountedBytes_ <= bound_) return true;
    dropAll();
    overflowed_ = true;
    return false;
}

void ClientOutbox::dropAll() {
    std::deque<Held>().swap(messages_);
    std::unordered_map<std::string, Text>().swap(ticks_);
    std::deque<std::string>().swap(tickOrder_);
    heldBytes_ = 0;
    uncountedBytes_ = 0;
    waitingCatalogBatches_ = 0;
}
