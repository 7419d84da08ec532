/*
 * Keeps one record per AUTO parent and moves its status along as legs are sent, filled, ended or
 * cancelled. Each public method takes the book's mutex, finds the parent, changes it and lets go;
 * reads hand out copies, so a caller has to read again after any change. A new parent starts with
 * its close legs; `readyToOpen` then claims the open remainder, and `markOpenSubmitted` accepts
 * that claim. Leg ends feed the cancel rules of `leg_cancels.h`, which decide whether a cancel
 * still stands and how a finished parent ends. An uncertain send holds the parent in
 * RECOVERY_REQUIRED until a known end of that leg settles it.
 */
#include "auto_open_close/auto_open_close_book.h"

#include <algorithm>

#include "auto_open_close/leg_cancels.h"

namespace auto_open_close {

// ENDED_UNKNOWN and a value outside the listed cases both give "UNKNOWN", so the text cannot tell
// the two apart.
const char* toString(ParentStatus status) {
    switch (status) {
        case ParentStatus::PLANNED: return "PLANNED";
        case ParentStatus::CLOSING: return "CLOSING";
        case ParentStatus::WAITING_CLOSE_SETTLEMENT: return "WAITING_CLOSE_SETTLEMENT";
        case ParentStatus::OPENING: return "OPENING";
        case ParentStatus::COMPLETED: return "COMPLETED";
        case ParentStatus::CANCELED: return "CANCELED";
        case ParentStatus::FAILED: return "FAILED";
        case ParentStatus::RECOVERY_REQUIRED: return "RECOVERY_REQUIRED";
        case ParentStatus::ENDED_UNKNOWN: return "UNKNOWN";
    }
    return "UNKNOWN";
}

// Two requests are the same when hash and volume agree. The planned split is left out on purpose
// of the comparison: a repeat planned against changed positions still counts as a replay.
bool AutoOpenCloseBook::samePayload(const ParentRecord& a, const ParentRecord& b) {
    return a.payload_hash == b.payload_hash && a.requested_volume == b.requested_volume;
}

// The share of the request that no close leg covers: 10 requested with 7 planned to close leaves
// 3. It rests on the plan, not on fills, so a rejected close leg does not enlarge it.
int AutoOpenCloseBook::initialOpenVolume(const ParentRecord& record) {
    return std::max(record.requested_volume - record.planned_close_volume, 0);
}

// Follows `cancel_requested`, which can go back to false when the cancels are missed; the
// remainder then shows again.
int AutoOpenCloseBook::effectiveOpenVolume(const ParentRecord& record) {
    return record.cancel_requested ? 0 : initialOpenVolume(record);
}

// The caller must hold `mutex_`, and the pointer may be used only while it does: `clear` can
// remove the record afterwards.
ParentRecord* AutoOpenCloseBook::findLocked(const std::string& parentId) {
    auto it = parents_.find(parentId);
    return it == parents_.end() ? nullptr : &it->second;
}

// Looks through the close legs by child id alone. `findLeg` is the wider search, which also takes
// client order ids and the open leg.
ChildRecord* AutoOpenCloseBook::closeChild(ParentRecord& parent, const std::string& childId) {
    for (ChildRecord& child : parent.close_items) {
        if (child.child_id == childId) return &child;
    }
    return nullptr;
}

// The first record stored under an id wins. On a replay or a conflict `out` receives the stored
// parent, not the one passed in, and nothing in the book changes; on an invalid record `out` is
// left untouched.
int AutoOpenCloseBook::create(const ParentRecord& record, ParentRecord* out) {
    if (record.parent_id.empty() || record.payload_hash.empty() || record.requested_volume <= 0) return kInvalid;
    std::lock_guard<std::mutex> lock(mutex_);
    if (const ParentRecord* stored = findLocked(record.parent_id)) {
        if (out != nullptr) *out = *stored;
        return samePayload(*stored, record) ? kReplayed : kConflict;
    }
    parents_.emplace(record.parent_id, record);
    if (out != nullptr) *out = record;
    return kCreated;
}

// Binds by position: the id at index i belongs to close leg i, so the caller must keep the order
// of the legs. A differing count is refused before anything is written. An empty id stops the loop
// with the earlier legs already bound, so a false answer means the parent must not be sent.
bool AutoOpenCloseBook::attachCloseReservations(const std::string& parentId,
                                                const std::vector<std::string>& reservationIds) {
    std::lock_guard<std::mutex> lock(mutex_);
    ParentRecord* parent = findLocked(parentId);
    if (parent == nullptr || reservationIds.size() != parent->close_items.size()) return false;
    for (std::size_t i = 0; i < reservationIds.size(); ++i) {
        if (reservationIds[i].empty()) return false;
        parent->close_items[i].reservation_id = reservationIds[i];
    }
    return true;
}

// A parent held for recovery keeps its status, since one of its orders may be live and FAILED
// would hide that.
bool AutoOpenCloseBook::markFailed(const std::string& parentId) {
    std::lock_guard<std::mutex> lock(mutex_);
    ParentRecord* parent = findLocked(parentId);
    if (parent == nullptr || parent->status == ParentStatus::RECOVERY_REQUIRED) return false;
    parent->status = ParentStatus::FAILED;
    return true;
}

// Must run before the submit callback, so that a report or a cancel arriving during the call finds
// the leg as sent. A repeat returns true and changes nothing; above all it does not set `calling`
// again after the call has returned.
bool AutoOpenCloseBook::markCloseSubmitted(const std::string& parentId, const std::string& childId) {
    std::lock_guard<std::mutex> lock(mutex_);
    ParentRecord* parent = findLocked(parentId);
    ChildRecord* child = parent == nullptr ? nullptr : closeChild(*parent, childId);
    if (child == nullptr) return false;
    if (!child->submitted) {
        child->submitted = true;
        child->calling = true;
        if (parent->status == ParentStatus::PLANNED) parent->status = ParentStatus::CLOSING;
    }
    return true;
}

bool AutoOpenCloseBook::markCloseTrade(const std::string& parentId, const std::string& childId, int volume) {
    if (volume <= 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    ParentRecord* parent = findLocked(parentId);
    ChildRecord* child = parent == nullptr ? nullptr : closeChild(*parent, childId);
    if (child == nullptr) return false;
    // Caps the fill at what the leg has left: a leg of 5 with 3 filled takes 2 from a trade of 4,
    // and a full leg takes nothing and answers false. The leg and the parent's total grow by the
    // same capped figure, which keeps them in step.
    const int applied = std::min(volume, std::max(child->volume - child->filled_volume, 0));
    if (applied <= 0) return false;
    child->filled_volume += applied;
    parent->close_filled_volume += applied;
    return true;
}

// A parent held for recovery whose uncertain legs are all settled: it sent what it could and
// ends. False while another leg is still uncertain (it stays held).
bool AutoOpenCloseBook::settleRecoveryLocked(ParentRecord& parent) {
    // False here says that the parent was not held, and the caller goes on with its own end check.
    // True says that the status has been dealt with, also when another uncertain leg keeps the
    // parent held.
    if (parent.status != ParentStatus::RECOVERY_REQUIRED) return false;
    if (parent.open_item.submission_unknown) return true;
    for (const ChildRecord& c : parent.close_items) {
        if (c.submission_unknown) return true;
    }
    const bool openWorking = parent.open_item.submitted && !parent.open_item.terminal;
    const bool closeWorking = std::any_of(parent.close_items.begin(), parent.close_items.end(),
                                          [](const ChildRecord& c) { return c.submitted && !c.terminal; });
    // A working open leg outranks a working close leg: with both still live the parent goes back
    // to OPENING. Only with neither live is the end status worked out.
    if (openWorking) {
        parent.status = ParentStatus::OPENING;
    } else if (closeWorking) {
        parent.status = ParentStatus::CLOSING;
    } else {
        parent.status = endStatusOf(parent);
    }
    return true;
}

// Ends one close leg, either as uncertain, which holds the whole parent, or with a known outcome,
// which may end the parent too. Fills have to be in the book already for `refused` and the cancel
// to be judged by them; `settleLegCancel` covers a report that runs ahead of its trades.
bool AutoOpenCloseBook::markCloseTerminal(const std::string& parentId, const std::string& childId,
                                          bool submissionUnknown, bool refused) {
    std::lock_guard<std::mutex> lock(mutex_);
    ParentRecord* parent = findLocked(parentId);
    ChildRecord* child = parent == nullptr ? nullptr : closeChild(*parent, childId);
    if (child == nullptr) return false;
    if (submissionUnknown) {
        // An uncertain report after the leg has ended changes nothing, so a known end cannot be
        // turned back into a recovery.
        if (!child->terminal) {
            child->terminal = true;
            child->submission_unknown = true;
            parent->status = ParentStatus::RECOVERY_REQUIRED;
        }
        return true;
    }
    // A repeated end is answered with true and ignored. The exception is a leg that ended as
    // uncertain: its known end must pass, or the parent would stay held.
    if (child->terminal && !child->submission_unknown) return true;
    // A known end of a leg whose send was uncertain (a recovery found it never reached the
    // broker) settles it: with nothing else uncertain the parent went as far as it could.
    const bool settlesUnknown = child->submission_unknown;
    child->terminal = true;
    child->submission_unknown = false;
    // A leg with any fill has reached the market, so it does not count as refused whatever the
    // report says.
    child->refused = refused && child->filled_volume == 0;
    settleCancelAtEnd(*child, child->filled_volume, refused);
    // Has to come after the cancel is settled and before `cancel_requested` is read below. With 5
    // requested and 3 planned to close, a cancel that came too late no longer stands, so the 2
    // left over still count as something to open.
    refreshCancelRequested(*parent);
    if (settlesUnknown && settleRecoveryLocked(*parent)) return true;
    const bool nothingToOpen = parent->cancel_requested || parent->planned_close_volume >= parent->requested_volume;
    // The open leg is done when it ended, or when none will be sent.
    const bool openDone = parent->open_item.submitted ? parent->open_item.terminal
                                                      : parent->open_submitted_volume == 0 && nothingToOpen;
    // The last close leg ends the parent only when the open side is finished as well; otherwise
    // the status is left for the open leg's own steps. A parent held for recovery is not ended
    // from here.
    if (parent->status != ParentStatus::RECOVERY_REQUIRED && openDone) {
        const bool allEnded = std::all_of(parent->close_items.begin(), parent->close_items.end(),
                                          [](const ChildRecord& c) { return c.terminal; });
        if (allEnded) parent->status = endStatusOf(*parent);
    }
    return true;
}

// Claims the open remainder. Moving to OPENING under the lock makes the claim single: a second
// call finds that status and gets 0. It does not wait for the close legs to fill or end; 5
// requested with 3 planned to close gives 2 as soon as nothing is uncertain and no cancel stands.
int AutoOpenCloseBook::readyToOpen(const std::string& parentId) {
    std::lock_guard<std::mutex> lock(mutex_);
    ParentRecord* parent = findLocked(parentId);
    if (parent == nullptr) return 0;
    const ParentStatus s = parent->status;
    if (s == ParentStatus::OPENING || s == ParentStatus::COMPLETED || s == ParentStatus::CANCELED ||
        s == ParentStatus::RECOVERY_REQUIRED) {
        return 0;
    }
    // One uncertain close leg blocks the open leg, because nobody knows yet how much of the close
    // went out.
    for (const ChildRecord& child : parent->close_items) {
        if (child.submission_unknown) {
            parent->status = ParentStatus::RECOVERY_REQUIRED;
            return 0;
        }
    }
    const int remainder = parent->requested_volume - parent->planned_close_volume;
    if (parent->cancel_requested || remainder < 1 || parent->open_item.submitted) return 0;
    parent->status = ParentStatus::OPENING;
    return remainder;
}

// Accepts only the claim made by `readyToOpen`: the status must be OPENING, the volume must equal
// the planned remainder, and nothing may have been sent before. A cancel that came in between
// turns it down.
bool AutoOpenCloseBook::markOpenSubmitted(const std::string& parentId, int volume) {
    std::lock_guard<std::mutex> lock(mutex_);
    ParentRecord* parent = findLocked(parentId);
    if (parent == nullptr || volume < 1 || parent->cancel_requested) return false;
    if (parent->status != ParentStatus::OPENING || parent->open_submitted_volume != 0 ||
        volume != initialOpenVolume(*parent)) {
        return false;
    }
    parent->open_submitted_volume = volume;
    parent->open_item.volume = volume;
    parent->open_item.submitted = true;
    parent->open_item.calling = true;
    return true;
}

bool AutoOpenCloseBook::markLegCallReturned(const std::string& parentId, const std::string& childId) {
    std::lock_guard<std::mutex> lock(mutex_);
    ParentRecord* parent = findLocked(parentId);
    ChildRecord* leg = parent == nullptr ? nullptr : findLeg(*parent, childId);
    // False also when the call was already noted as returned, so only the first return counts.
    if (leg == nullptr || !leg->calling) return false;
    leg->calling = false;
    return true;
}

bool AutoOpenCloseBook::markOpenSubmissionUnknown(const std::string& parentId) {
    std::lock_guard<std::mutex> lock(mutex_);
    ParentRecord* parent = findLocked(parentId);
    // A report may end the open leg while its submit call is still running. The status is then no
    // longer OPENING, and the known end stands against the uncertain answer.
    if (parent == nullptr || parent->status != ParentStatus::OPENING) return false;
    parent->status = ParentStatus::RECOVERY_REQUIRED;
    parent->open_item.submission_unknown = true;
    return true;
}

// Counts by volume only and does not look at the status, so trades that arrive after the leg's end
// are still added. With 4 sent and 3 filled, a trade of 2 adds 1; a further one answers false.
bool AutoOpenCloseBook::markOpenTrade(const std::string& parentId, int volume) {
    if (volume <= 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    ParentRecord* parent = findLocked(parentId);
    if (parent == nullptr || parent->open_submitted_volume <= 0 ||
        parent->open_submitted_volume <= parent->open_filled_volume) {
        return false;
    }
    const int applied = std::min(volume, parent->open_submitted_volume - parent->open_filled_volume);
    parent->open_filled_volume += applied;
    // The open child carries its fill as a close child does: a terminal child with nothing
    // filled reads as refused.
    parent->open_item.filled_volume =
        std::min(parent->open_item.filled_volume + applied, parent->open_item.volume);
    return true;
}

bool AutoOpenCloseBook::markOpenTerminal(const std::string& parentId, bool refused) {
    std::lock_guard<std::mutex> lock(mutex_);
    ParentRecord* parent = findLocked(parentId);
    if (parent == nullptr) return false;
    // A known end of an uncertain open leg goes before the status check, which would turn away a
    // parent held for recovery.
    if (parent->open_item.submission_unknown) {
        parent->open_item.submission_unknown = false;
        parent->open_item.terminal = true;
        parent->open_item.refused = refused && parent->open_filled_volume == 0;
        settleRecoveryLocked(*parent);
        return true;
    }
    const ParentStatus s = parent->status;
    // An ended parent keeps its end: a late or repeated report of the open leg answers false.
    if (s == ParentStatus::COMPLETED || s == ParentStatus::CANCELED || s == ParentStatus::FAILED ||
        s == ParentStatus::RECOVERY_REQUIRED) {
        return false;
    }
    parent->open_item.terminal = true;
    parent->open_item.refused = refused && parent->open_filled_volume == 0;
    settleCancelAtEnd(parent->open_item, parent->open_filled_volume, refused);
    refreshCancelRequested(*parent);
    // The parent ends with its last leg: a close leg still working keeps it closing.
    const bool closeWorking = std::any_of(parent->close_items.begin(), parent->close_items.end(),
                                          [](const ChildRecord& c) { return c.submitted && !c.terminal; });
    // With a close leg still live the parent goes back to CLOSING, and `markCloseTerminal` ends it
    // once the last close leg is done, as the open leg is terminal by then.
    parent->status = closeWorking ? ParentStatus::CLOSING : endStatusOf(*parent);
    return true;
}

bool AutoOpenCloseBook::markLegNeverSent(const std::string& parentId, const std::string& childId) {
    std::lock_guard<std::mutex> lock(mutex_);
    ParentRecord* parent = findLocked(parentId);
    ChildRecord* leg = parent == nullptr ? nullptr : findLeg(*parent, childId);
    if (leg == nullptr) return false;
    leg->never_sent = true;
    return true;
}

// Marks the legs not sent as ended and leaves the status alone, so the caller sets the parent's
// status itself.
bool AutoOpenCloseBook::endUnsentLegs(const std::string& parentId) {
    std::lock_guard<std::mutex> lock(mutex_);
    ParentRecord* parent = findLocked(parentId);
    if (parent == nullptr) return false;
    for (ChildRecord& child : parent->close_items) {
        if (!child.submitted) child.terminal = true;
    }
    if (!parent->open_item.submitted) parent->open_item.terminal = true;
    return true;
}

bool AutoOpenCloseBook::cancel(const std::string& parentId) {
    std::lock_guard<std::mutex> lock(mutex_);
    ParentRecord* parent = findLocked(parentId);
    if (parent == nullptr) return false;
    markCancelAsked(*parent);
    // With no leg working the parent can end at once. In any other status it keeps that status
    // here, and the legs' own ends decide whether it closes as cancelled or filled.
    if (parent->status == ParentStatus::PLANNED || parent->status == ParentStatus::WAITING_CLOSE_SETTLEMENT) {
        parent->status = ParentStatus::CANCELED;
    }
    return true;
}

// The leg's cancel and the parent's flag change under one lock. A failed call can therefore clear
// `cancel_requested` again when no other leg's cancel stands.
bool AutoOpenCloseBook::noteLegCancel(const std::string& parentId, const std::string& childId, bool sent) {
    std::lock_guard<std::mutex> lock(mutex_);
    ParentRecord* parent = findLocked(parentId);
    ChildRecord* leg = parent == nullptr ? nullptr : findLeg(*parent, childId);
    if (leg == nullptr) return false;
    noteCancelSent(*leg, sent);
    refreshCancelRequested(*parent);
    return true;
}

bool AutoOpenCloseBook::noteLegCancelMissed(const std::string& parentId, const std::string& childId) {
    std::lock_guard<std::mutex> lock(mutex_);
    ParentRecord* parent = findLocked(parentId);
    ChildRecord* leg = parent == nullptr ? nullptr : findLeg(*parent, childId);
    // Only a cancel still on its way can be missed; one that is already settled keeps its outcome,
    // and the repeat answers false.
    if (leg == nullptr || leg->cancel != LegCancel::PENDING) return false;
    noteCancelMissed(*leg);
    refreshCancelRequested(*parent);
    return true;
}

// Judges the cancel by the traded volume of the end report. It must run before the leg is marked
// terminal, since a terminal leg is skipped here.
bool AutoOpenCloseBook::settleLegCancel(const std::string& parentId, const std::string& childId,
                                        int tradedVolume, bool refused) {
    std::lock_guard<std::mutex> lock(mutex_);
    ParentRecord* parent = findLocked(parentId);
    ChildRecord* leg = parent == nullptr ? nullptr : findLeg(*parent, childId);
    if (leg == nullptr || leg->terminal) return false;
    settleCancelAtEnd(*leg, tradedVolume, refused);
    refreshCancelRequested(*parent);
    return true;
}

// Hands out a copy, so later changes in the book do not show in it. When the id is not found,
// `out` keeps its old content.
bool AutoOpenCloseBook::get(const std::string& parentId, ParentRecord* out) const {
    if (out == nullptr) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = parents_.find(parentId);
    if (it == parents_.end()) return false;
    *out = it->second;
    return true;
}

std::vector<ParentRecord> AutoOpenCloseBook::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ParentRecord> out;
    out.reserve(parents_.size());
    for (const auto& entry : parents_) out.push_back(entry.second);
    return out;
}

// Tells whether some parent of this account, site and instrument is held for recovery. An empty
// part of the key matches nothing, rather than acting as a wildcard.
bool AutoOpenCloseBook::hasRecoveryRequired(const std::string& accountId, const std::string& siteId,
                                            const std::string& instrumentId) const {
    if (accountId.empty() || siteId.empty() || instrumentId.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : parents_) {
        const ParentRecord& p = entry.second;
        if (p.status == ParentStatus::RECOVERY_REQUIRED && p.account_id == accountId && p.site_id == siteId &&
            p.instrument_id == instrumentId) {
            return true;
        }
    }
    return false;
}

void AutoOpenCloseBook::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    parents_.clear();
}

}  // namespace auto_open_close
