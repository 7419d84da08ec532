/*
 * Keeps one record per working close, keyed by order, and splits its remaining volume into today's
 * and yesterday's lots once that split is known. noteWorking creates the record, while
 * noteRemaining and noteEnded shrink or drop it as the order goes on. fitYesterday and
 * resolveUnknown then correct all records of one book key together, against the position's free
 * lots. For a known close, today plus yesterday equals remaining; for an unknown one both stay 0
 * and only remaining counts.
 */
#include "positions/close_order_freezes.h"

#include <algorithm>
#include <vector>

namespace gateway_detail {

void CloseOrderFreezes::noteWorking(const std::string& orderKey, const std::string& bookKey,
                                    Rule rule, std::int32_t volume, std::int32_t traded,
                                    std::int32_t freeYesterday, bool known) {
    // The first sight fixes the freeze: a repeated report changes nothing here, and later progress
    // comes through noteRemaining.
    if (volume < 1 || knows(orderKey)) return;
    Close c;
    c.seq = ++nextSeq_;
    c.bookKey = bookKey;
    c.rule = rule;
    // The order itself names the lots of a close-today or close-yesterday freeze.
    c.known = known || rule != Rule::YESTERDAY_FIRST;
    // The freeze is built for the full volume and the fills are taken off at the end. Volume 5
    // with 3 free yesterday lots freezes 3 and 2; if 2 had traded, 1 of yesterday and 2 of today
    // remain.
    c.remaining = volume;
    if (c.known) {
        switch (rule) {
            case Rule::TODAY: c.today = volume; break;
            case Rule::YESTERDAY: c.yesterday = volume; break;
            case Rule::YESTERDAY_FIRST:
                c.yesterday = std::min(volume, std::max(freeYesterday, 0));
                c.today = volume - c.yesterday;
                break;
        }
    }
    closes_.emplace(orderKey, c);
    // A close already fully traded is erased again by this call.
    noteRemaining(orderKey, volume - std::max(traded, 0));
}

void CloseOrderFreezes::noteRemaining(const std::string& orderKey, std::int32_t remaining) {
    const auto found = closes_.find(orderKey);
    if (found == closes_.end()) return;
    Close& c = found->second;
    if (remaining < 1) {
        closes_.erase(found);
        return;
    }
    // The remaining volume only falls, so a late report with a larger figure is ignored.
    if (remaining >= c.remaining) return;
    const std::int32_t released = c.remaining - remaining;
    const std::int32_t fromYesterday = std::min(released, c.yesterday);
    c.yesterday -= fromYesterday;
    c.today = std::max(c.today - (released - fromYesterday), 0);
    c.remaining = remaining;
}

void CloseOrderFreezes::noteEnded(const std::string& orderKey) { closes_.erase(orderKey); }

CloseOrderFreezes::Lots CloseOrderFreezes::frozen(const std::string& bookKey) const {
    Lots lots;
    for (const auto& entry : closes_) {
        const Close& c = entry.second;
        if (c.bookKey != bookKey) continue;
        if (!c.known) {
            lots.unknown += c.remaining;
            continue;
        }
        lots.today += c.today;
        lots.yesterday += c.yesterday;
    }
    return lots;
}

void CloseOrderFreezes::fitYesterday(const std::string& bookKey, std::int32_t freeYesterday) {
    std::vector<Close*> known;
    std::int32_t total = 0;
    std::int32_t unknown = 0;
    for (auto& entry : closes_) {
        Close& c = entry.second;
        if (c.bookKey != bookKey) continue;
        if (!c.known) {
            unknown += c.remaining;
            continue;
        }
        known.push_back(&c);
        total += c.yesterday;
    }
    // Unknown closes are counted as if all their volume sat on yesterday's lots. With 6 free, 3
    // unknown and 5 known on yesterday, only 3 fit, so 2 move to today.
    std::int32_t excess = total - std::max(freeYesterday - unknown, 0);
    if (excess <= 0) return;
    std::sort(known.begin(), known.end(),
              [](const Close* a, const Close* b) { return a->seq < b->seq; });
    for (Close* c : known) {
        if (excess <= 0) break;
        const std::int32_t k = std::min(excess, c->yesterday);
        c->yesterday -= k;
        c->today += k;
        excess -= k;
    }
}

bool CloseOrderFreezes::resolveUnknown(const std::string& bookKey, const Answer& answer) {
    std::vector<Close*> unknown;
    std::int32_t knownToday = 0;
    std::int32_t knownYesterday = 0;
    std::int32_t unknownVolume = 0;
    for (auto& entry : closes_) {
        Close& c = entry.second;
        if (c.bookKey != bookKey) continue;
        if (c.known) {
            knownToday += c.today;
            knownYesterday += c.yesterday;
        } else {
            unknown.push_back(&c);
            unknownVolume += c.remaining;
        }
    }
    // Closes guessed earlier count as known and are not decided again here; anyGuessed still
    // reports them.
    if (unknown.empty()) return true;
    // The answer must show exactly these closes working; otherwise it is of another moment.
    if (answer.closeFrozen - knownToday - knownYesterday != unknownVolume) return false;
    // An unknown volume of 5 with room for 3 yesterday and 2 today fits one way only: 3 and 2. One
    // close is then decided, but two closes could share those 3 in several ways, so their split is
    // a guess.
    const std::int32_t roomYesterday = std::max(answer.freeYesterday - knownYesterday, 0);
    const std::int32_t roomToday = std::max(answer.freeToday - knownToday, 0);
    const std::int32_t mostYesterday = std::min(unknownVolume, roomYesterday);
    const std::int32_t leastYesterday = std::max(unknownVolume - roomToday, 0);
    if (leastYesterday > mostYesterday) return false;
    // Certain when the answer fits one way and, with several closes, all of it is of one date.
    const bool oneDate = mostYesterday == 0 || leastYesterday == unknownVolume;
    const bool decided = leastYesterday == mostYesterday && (unknown.size() == 1 || oneDate);
    std::sort(unknown.begin(), unknown.end(),
              [](const Close* a, const Close* b) { return a->seq < b->seq; });
    // When several shares fit, yesterday gets the most it can hold, handed out to the earliest
    // close first.
    std::int32_t yesterday = mostYesterday;
    for (Close* c : unknown) {
        c->yesterday = std::min(c->remaining, yesterday);
        c->today = c->remaining - c->yesterday;
        yesterday -= c->yesterday;
        c->known = true;
        c->guessed = !decided;
    }
    return decided;
}

bool CloseOrderFreezes::anyUnknown(const std::string& bookKey) const {
    for (const auto& entry : closes_) {
        if (entry.second.bookKey == bookKey && !entry.second.known) return true;
    }
    return false;
}

bool CloseOrderFreezes::anyGuessed(const std::string& bookKey) const {
    for (const auto& entry : closes_) {
        if (entry.second.bookKey == bookKey && entry.second.guessed) return true;
    }
    return false;
}

}  // namespace gateway_detail
