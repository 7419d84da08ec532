/*
 * Runs an AUTO order from plan to last leg: it plans against the ledger's free volume, stores the
 * parent, reserves the close legs, sends them one by one and then sends the open remainder. State
 * is split between the book (legs and status) and the ledger (held volume), so most steps change
 * both while the executor's mutex is held. Methods ending in `Locked` expect that mutex; those
 * ending in `Unlocked` drop it around a callback and take it back. Anything read before such a
 * call may be stale after it, which is why the parent is fetched again so often. Broker reports
 * enter through the `on...` methods, also while a submit call is still running.
 */
#include "auto_open_close/auto_open_close_executor.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "infra/logger.h"

namespace auto_open_close {

namespace {

using close_freeze::ReservationRequest;
using close_freeze::ReservationResult;
using ports::trading::OrderStatus;

constexpr const char* kOwnerTypeAuto = "AUTO";
// These names go into the child ids. Changing one gives the same parent's legs different ids.
constexpr const char* kCloseName = "close";
constexpr const char* kOpenName = "open";

// The client order id equals the child id, so the gateway's reports, the ledger's reservations and
// the book's legs all meet on one text.
ChildRecord makeChild(const std::string& parentId, const char* name, unsigned long index, ResolvedOffset offset,
                      int volume) {
    ChildRecord child;
    child.child_id = AutoOpenCloseExecutor::childId(parentId, name, index);
    child.client_order_id = child.child_id;
    child.offset = offset;
    child.volume = volume;
    return child;
}

// Builds the record that `create` stores. A request of 10 with an open volume of 4 in the plan
// gives a planned close volume of 6. Leg k matches plan item k, and `reserveAndBindLocked` relies
// on that to find the bucket.
ParentRecord makeParent(const ExecuteInput& input, const ResolveResult& plan) {
    ParentRecord parent;
    parent.parent_id = input.parent_id;
    parent.payload_hash = input.payload_hash;
    parent.account_id = input.account_id;
    parent.site_id = input.site_id;
    parent.instrument_id = input.resolve.availability.key.instrument_id;
    parent.trading_day = input.trading_day;
    parent.status = ParentStatus::PLANNED;
    parent.requested_volume = input.resolve.volume;
    parent.planned_close_volume = input.resolve.volume - plan.open_volume;
    for (std::size_t k = 0; k < plan.items.size(); ++k) {
        parent.close_items.push_back(makeChild(input.parent_id, kCloseName, k, plan.items[k].offset, plan.items[k].volume));
    }
    // The open leg has its id from the start but volume 0; `markOpenSubmitted` fills in the volume
    // when the leg is about to go.
    parent.open_item = makeChild(input.parent_id, kOpenName, 0, ResolvedOffset::OPEN, 0);
    return parent;
}

// Each field falls back on its own: a caller that gives only a type still gets the parent id as
// owner id.
close_freeze::ReservationOwner ownerOf(const ExecuteInput& input) {
    close_freeze::ReservationOwner owner = input.owner;
    if (owner.owner_type.empty()) owner.owner_type = kOwnerTypeAuto;
    if (owner.owner_id.empty()) owner.owner_id = input.parent_id;
    return owner;
}

// The pointer leads into the parent passed in, so that copy must stay alive and unchanged while it
// is used.
const ChildRecord* findCloseChild(const ParentRecord& parent, const std::string& childId) {
    for (const ChildRecord& child : parent.close_items) {
        if (child.child_id == childId) return &child;
    }
    return nullptr;
}

ExecuteResult refusal(const char* error) {
    ExecuteResult result;
    result.error = error;
    return result;
}

}  // namespace

// The book and the ledger are held by reference and must outlive the executor.
AutoOpenCloseExecutor::AutoOpenCloseExecutor(AutoOpenCloseBook& book, close_freeze::CloseReservationLedger& ledger,
                                             SubmitCallback submit, CancelCallback cancel)
    : book_(book), ledger_(ledger), submit_(std::move(submit)), cancel_(std::move(cancel)) {}

ExecuteResult AutoOpenCloseExecutor::execute(const ExecuteInput& input) {
    // The plan closes only what the ledger has free: a close order sent since the last position
    // answer holds its volume there before the broker's frozen figure shows it. What it cannot
    // close it opens.
    ResolveInput planned = input.resolve;
    // An availability already marked `reserved` is planned on as it came; captured again it would
    // pass through the ledger's figures a second time.
    if (!planned.availability.reserved) {
        const auto readiness = planned.availability.readiness;
        planned.availability = ledger_.captureShadow(planned.availability);
        planned.availability.readiness = readiness;  // a reservation in recovery is the ledger's to refuse
    }
    const ResolveResult plan = resolve(planned);
    // A refused plan stores no parent and no outcome, so the same parent id can be used again
    // later.
    if (!plan.ok) {
        ExecuteResult result;
        result.error = plan.error;
        return result;
    }
    const ParentRecord record = makeParent(input, plan);
    Lock lock(mutex_);
    // Read before the first callback can drop the lock, so that a `clear` in between shows as a
    // changed number at the end.
    const std::uint64_t generation = clear_generation_;
    ParentRecord stored;
    // Storing the parent settles the race between two equal requests: one gets kCreated and sends,
    // the other is answered from the stored record. The plan made above is dropped for the second
    // one.
    switch (book_.create(record, &stored)) {
        case AutoOpenCloseBook::kCreated: break;
        case AutoOpenCloseBook::kReplayed: return replayLocked(input.parent_id, stored);
        case AutoOpenCloseBook::kConflict: return refusal(kErrIdempotencyConflict);
        default: return refusal(kErrInvalidParent);
    }
    ExecuteResult result;
    // An order with no close legs has nothing to reserve and goes straight to its open leg. A
    // failed reservation is remembered as the outcome, so a replay gets the same refusal and does
    // not try to reserve again.
    if (!plan.items.empty() && !reserveAndBindLocked(input, plan, result)) {
        rememberOutcomeLocked(input.parent_id, generation, result);
        return result;
    }
    const CloseTally tally = submitCloseLegsLocked(lock, input.parent_id);
    result = finishLocked(lock, input.parent_id, tally);
    rememberOutcomeLocked(input.parent_id, generation, result);
    return result;
}

// A repeated request answers what its first run answered, with the parent as it stands now; a
// repeat arriving while the first run is still sending answers success.
ExecuteResult AutoOpenCloseExecutor::replayLocked(const std::string& parentId, const ParentRecord& stored) const {
    ExecuteResult result;
    result.replayed = true;
    result.parent = stored;
    const auto first = first_outcomes_.find(parentId);
    // A repeat can get in before the first run has an outcome only because that run drops the
    // mutex around its callbacks.
    if (first == first_outcomes_.end()) {
        result.ok = true;
    } else {
        result.ok = first->second.ok;
        result.error = first->second.error;
    }
    return result;
}

void AutoOpenCloseExecutor::rememberOutcomeLocked(const std::string& parentId, std::uint64_t generation,
                                                  const ExecuteResult& result) {
    if (generation != clear_generation_) return;  // the parent went with a `clear` meanwhile
    first_outcomes_[parentId] = Outcome{result.ok, result.error};
}

// Holds the volume of the close legs and writes the reservation ids onto them. On false the parent
// is FAILED, its legs are ended, and `result` carries the error and the final record, so the
// caller just returns it.
bool AutoOpenCloseExecutor::reserveAndBindLocked(const ExecuteInput& input, const ResolveResult& plan,
                                                 ExecuteResult& result) {
    ParentRecord parent;
    book_.get(input.parent_id, &parent);
    std::vector<ReservationRequest> requests;
    requests.reserve(parent.close_items.size());
    for (std::size_t k = 0; k < parent.close_items.size() && k < plan.items.size(); ++k) {
        const ChildRecord& child = parent.close_items[k];
        // The client order id ties the reservation to its leg; the trade and end reports use it
        // later to reach the ledger. The availability passed is the caller's own, not the copy
        // `execute` adjusted for planning.
        requests.push_back(ReservationRequest{input.resolve.availability, plan.items[k].bucket, child.volume,
                                              ownerOf(input), input.trading_day, child.client_order_id});
    }
    const std::vector<ReservationResult> reserved = ledger_.reserveBatch(requests);
    // One refused leg fails the whole parent, and the first refusal in leg order supplies the
    // reason.
    const auto refused = std::find_if(reserved.begin(), reserved.end(),
                                      [](const ReservationResult& r) { return !r.accepted; });
    if (refused != reserved.end()) {
        // Nothing reached the broker and nobody cancelled it: the parent failed.
        result.error = refused->reason;
        book_.markFailed(input.parent_id);
        book_.endUnsentLegs(input.parent_id);  // none will be sent: none is left working
        book_.get(input.parent_id, &result.parent);
        return false;
    }
    std::vector<std::string> ids;
    ids.reserve(reserved.size());
    for (const ReservationResult& r : reserved) ids.push_back(r.reservation_id);
    if (!book_.attachCloseReservations(input.parent_id, ids)) {
        result.error = kErrReservationBindFailed;
        // The ledger holds the volume already, so each reservation has to be given back here;
        // without a bound id no later step could find it through the leg.
        for (const std::string& id : ids) ledger_.releaseSubmissionFailure(id, kReasonBindFailed);
        book_.markFailed(input.parent_id);
        book_.endUnsentLegs(input.parent_id);
        book_.get(input.parent_id, &result.parent);
        return false;
    }
    return true;
}

// Hands the close legs over one by one. The parent is read again before every leg and after
// every callback: a cancel requested meanwhile stops the loop, also after a rejected leg, so a
// cancelled order never sends a further close order.
AutoOpenCloseExecutor::CloseTally AutoOpenCloseExecutor::submitCloseLegsLocked(Lock& lock,
                                                                               const std::string& parentId) {
    CloseTally tally;
    ParentRecord parent;
    if (!book_.get(parentId, &parent)) return tally;
    const std::size_t legs = parent.close_items.size();
    for (std::size_t k = 0; k < legs; ++k) {
        if (!book_.get(parentId, &parent)) break;  // cleared during the last callback
        // Also catches a cancel that arrived while the previous leg was being sent and rejected.
        // If that was leg 0 of 3, legs 1 and 2 are given up here unless `cancel` has already done
        // so.
        if (parent.cancel_requested) {
            releaseUnsubmittedCloseLocked(parent, k, kReasonCanceledDuringClose);
            break;
        }
        // A copy, because `parent` is overwritten after the callback while the leg's ids are still
        // needed.
        ChildRecord child = parent.close_items[k];
        if (child.terminal || child.submitted) continue;
        // Goes before the callback: a report or cancel that enters during the call must see this
        // leg as sent. The local copy is updated next to it, so that the callback sees the same.
        book_.markCloseSubmitted(parentId, child.child_id);
        child.submitted = true;
        const SubmitRequest request{parentId, child};
        ++tally.handed;
        const SubmitResult answer = callSubmitUnlocked(lock, request);
        const bool present = book_.get(parentId, &parent);
        if (isAccepted(answer)) {
            ++tally.accepted;
            // `cancel` passes over a leg whose submit call is running, so the accepted order has
            // to be cancelled here or it would keep working. The legs from k + 1 on are then given
            // up.
            if (present && parent.cancel_requested) {
                book_.noteLegCancel(parentId, child.child_id, callCancelUnlocked(lock, request).sent);
                if (book_.get(parentId, &parent)) releaseUnsubmittedCloseLocked(parent, k + 1, kReasonCanceledDuringClose);
                break;
            }
        } else if (answer == SubmitResult::REJECTED) {
            // A rejected leg gives back its volume and ends as refused, and the loop goes on: one
            // rejection does not stop the other close legs.
            ++tally.rejected;
            ledger_.releaseSubmissionFailure(child.reservation_id, kReasonCloseRejected);
            book_.markLegNeverSent(parentId, child.child_id);
            book_.markCloseTerminal(parentId, child.child_id, false, true);
        } else if (answer == SubmitResult::UNKNOWN) {
            // The order may be live, so its volume stays held and the parent goes into recovery.
            // The later legs are released instead of sent, and `readyToOpen` then answers 0, which
            // keeps the open leg back too.
            ledger_.markSubmissionUnknown(child.reservation_id, kReasonCloseUnknown);
            book_.markCloseTerminal(parentId, child.child_id, true);
            if (book_.get(parentId, &parent)) releaseUnsubmittedCloseLocked(parent, k + 1, kReasonBlockedByRecovery);
            break;
        }
    }
    return tally;
}

// Releases the open remainder and states what reached the broker: success when any leg was
// accepted (or may have been), failure when every leg handed over was rejected.
ExecuteResult AutoOpenCloseExecutor::finishLocked(Lock& lock, const std::string& parentId, const CloseTally& tally) {
    ExecuteResult result;
    // With 2 legs handed over and 2 rejected this is true; with none handed over it is false, so a
    // pure open order or an early cancel does not read as a rejected close.
    const bool everyCloseRejected = tally.handed > 0 && tally.rejected == tally.handed;
    // Rejected close legs do not hold back the open leg; a standing cancel, an uncertain leg or an
    // empty remainder does, and each of those shows here as 0.
    const int openVolume = book_.readyToOpen(parentId);
    const SubmitResult answer = openVolume < 1 ? SubmitResult::CANCELED : submitOpenLocked(lock, parentId, openVolume);
    switch (answer) {
        case SubmitResult::ACCEPTED:
        case SubmitResult::REPLAYED: result.ok = true; break;
        case SubmitResult::CANCELED:  // nothing (more) to open
            result.ok = !everyCloseRejected;
            if (everyCloseRejected) result.error = kErrCloseSubmissionRejected;
            break;
        case SubmitResult::REJECTED:
            // Success and an error text can come together: with one close leg accepted and the
            // open leg rejected, `ok` is true and the error names the open leg.
            result.ok = tally.accepted > 0;
            result.error = kErrOpenSubmissionRejected;
            break;
        case SubmitResult::UNKNOWN: result.error = kErrRecoveryRequired; break;
        default: result.error = kErrOpenSubmissionFailed; break;
    }
    // Read last, so that the caller gets the parent with whatever reports came in during the
    // callbacks.
    book_.get(parentId, &result.parent);
    return result;
}

// The mutex is dropped for the length of the call, so callers must read the parent again
// afterwards. The child id goes into the in-flight set before the unlock, which is how `cancel`
// knows to leave this leg to `execute`.
SubmitResult AutoOpenCloseExecutor::callSubmitUnlocked(Lock& lock, const SubmitRequest& request) {
    in_flight_child_ids_.insert(request.child.child_id);
    lock.unlock();
    SubmitResult answer = SubmitResult::UNKNOWN;  // no callback, or it threw: the order may have gone out
    if (submit_) {
        try {
            answer = submit_(request);
        } catch (const std::exception& e) {
            LOG_WARN("AUTO submit callback failed for child " + request.child.child_id + ": " + e.what());
        } catch (...) {
            LOG_WARN("AUTO submit callback failed for child " + request.child.child_id);
        }
    }
    lock.lock();
    // The in-flight mark and the book's `calling` flag are cleared in the same locked stretch,
    // before the answer is acted on. A parent cleared meanwhile is simply not found.
    in_flight_child_ids_.erase(request.child.child_id);
    book_.markLegCallReturned(request.parent_id, request.child.child_id);
    return answer;
}

// A callback that throws counts as a cancel not sent, while a submit that throws counts as
// uncertain: the order is then taken to be still working. With no callback set the lock is not
// dropped at all.
CancelAnswer AutoOpenCloseExecutor::callCancelUnlocked(Lock& lock, const SubmitRequest& request) {
    if (!cancel_) return CancelAnswer(false);
    lock.unlock();
    CancelAnswer answer;
    try {
        answer = cancel_(request);
    } catch (const std::exception& e) {
        LOG_WARN("AUTO cancel callback failed for child " + request.child.child_id + ": " + e.what());
        answer = CancelAnswer(false);
    } catch (...) {
        LOG_WARN("AUTO cancel callback failed for child " + request.child.child_id);
        answer = CancelAnswer(false);
    }
    lock.lock();
    return answer;
}

// Gives up the close legs from index `first` on. It judges them by the copy passed in, so that
// copy must be fresh; legs already sent or ended are skipped, and their volume is not released a
// second time.
void AutoOpenCloseExecutor::releaseUnsubmittedCloseLocked(const ParentRecord& parent, unsigned long first,
                                                          const std::string& reason) {
    for (std::size_t k = first; k < parent.close_items.size(); ++k) {
        const ChildRecord& child = parent.close_items[k];
        if (child.submitted || child.terminal) continue;
        ledger_.releaseSubmissionFailure(child.reservation_id, reason);
        book_.markCloseTerminal(parent.parent_id, child.child_id, false);
    }
}

// Sends the open leg once. The claim from `readyToOpen` has to come first, as `markOpenSubmitted`
// turns down any other state. A refusal caused by a cancel is reported as CANCELED, so that
// `finishLocked` does not take it for a rejected order.
SubmitResult AutoOpenCloseExecutor::submitOpenLocked(Lock& lock, const std::string& parentId, int volume) {
    ParentRecord parent;
    if (volume <= 0 || !book_.get(parentId, &parent) || parent.open_submitted_volume > 0) {
        return SubmitResult::REJECTED;
    }
    if (parent.cancel_requested) return SubmitResult::CANCELED;
    if (!book_.markOpenSubmitted(parentId, volume)) {
        const bool canceled = book_.get(parentId, &parent) && parent.cancel_requested;
        return canceled ? SubmitResult::CANCELED : SubmitResult::REJECTED;
    }
    // Read again because the earlier copy still has the open leg unsent and with volume 0, and the
    // request must carry the marked one.
    if (!book_.get(parentId, &parent)) return SubmitResult::REJECTED;
    const SubmitRequest request{parentId, parent.open_item};
    const SubmitResult answer = callSubmitUnlocked(lock, request);
    if (answer == SubmitResult::REJECTED) {
        // The rejection is noted as never sent and then ended as refused, so the fate of the
        // parent depends on its close legs.
        book_.markLegNeverSent(parentId, request.child.child_id);
        book_.markOpenTerminal(parentId, true);
    } else if (answer == SubmitResult::UNKNOWN) {
        book_.markOpenSubmissionUnknown(parentId);
    }
    // The same rule as for a close leg: a cancel that came during the call left this leg alone, so
    // it is cancelled now that it is known to be accepted.
    if (isAccepted(answer) && book_.get(parentId, &parent) && parent.cancel_requested) {
        book_.noteLegCancel(parentId, request.child.child_id, callCancelUnlocked(lock, request).sent);
    }
    return answer;
}

// Applies one close trade to the ledger and then to the book. A trade the ledger does not know is
// turned down without recording its key, so a later report of the same trade can still be applied.
bool AutoOpenCloseExecutor::onCloseTrade(const std::string& parentId, const std::string& childId,
                                         const std::string& tradeKey, int volume) {
    if (volume < 1 || tradeKey.empty()) return false;
    Lock lock(mutex_);
    ParentRecord parent;
    const ChildRecord* child = book_.get(parentId, &parent) ? findCloseChild(parent, childId) : nullptr;
    if (child == nullptr) return false;
    // The child id is part of the key, so the same trade text on two legs counts once for each of
    // them.
    const std::string appliedKey = childId + "|" + tradeKey;
    bool known = ledger_.markTradeApplied(child->client_order_id, tradeKey, volume);
    if (!known) {
        // The ordinary trade path may have applied this trade to the ledger first.
        const auto reservation = ledger_.findByClientOrderId(child->client_order_id);
        // Say the ordinary path applied trade T first: the call above answers false, the
        // reservation lists T, so T is known and reaches the book. When T comes again, its key is
        // already in the set and the insert below fails.
        known = applied_close_trade_keys_.count(appliedKey) > 0 ||
                (reservation && reservation->applied_trade_ids.count(tradeKey) > 0);
    }
    if (!known || !applied_close_trade_keys_.insert(appliedKey).second) return false;
    return book_.markCloseTrade(parentId, childId, volume);
}

// Brings the end of a close leg to the ledger first and to the book second. An uncertain end keeps
// the volume held; a known end passes the traded figure on, so that the ledger can settle the
// rest.
bool AutoOpenCloseExecutor::onCloseTerminal(const std::string& parentId, const std::string& childId,
                                            bool submissionUnknown, int tradedVolume, bool refused) {
    Lock lock(mutex_);
    ParentRecord parent;
    const ChildRecord* child = book_.get(parentId, &parent) ? findCloseChild(parent, childId) : nullptr;
    if (child == nullptr) return false;
    if (submissionUnknown) {
        ledger_.markSubmissionUnknown(child->reservation_id, kReasonCloseUnknown);
    } else {
        // The report's traded volume counts even when its trades have not arrived yet, so the
        // ledger keeps the traded contracts held until the trades apply.
        const int traded = std::clamp(std::max(tradedVolume, child->filled_volume), 0, std::max(child->volume, 0));
        const OrderStatus status = traded >= child->volume ? OrderStatus::FILLED : OrderStatus::CANCELED;
        ledger_.onOrderUpdate(child->client_order_id, status, child->volume, traded, 0, std::string());
        // Must come before the leg is ended below, where the book's own fill would decide. With a
        // leg of 3 fully traded but only 1 booked, that fill would make a late cancel look as if
        // it had worked.
        book_.settleLegCancel(parentId, childId, traded, refused);
    }
    return book_.markCloseTerminal(parentId, childId, submissionUnknown, refused && !submissionUnknown);
}

// The open leg has no close reservation, so the ledger is not involved. No trade key comes in
// either, so the caller must report each open trade once.
bool AutoOpenCloseExecutor::onOpenTrade(const std::string& parentId, int volume) {
    Lock lock(mutex_);
    return book_.markOpenTrade(parentId, volume);
}

bool AutoOpenCloseExecutor::onOpenTerminal(const std::string& parentId, bool refused, int tradedVolume) {
    Lock lock(mutex_);
    ParentRecord parent;
    // Settles the cancel by the report's figure while the leg is still open, as for a close leg. A
    // negative volume skips this, and `markOpenTerminal` goes by the fill in the book.
    if (tradedVolume >= 0 && book_.get(parentId, &parent)) {
        book_.settleLegCancel(parentId, parent.open_item.child_id, tradedVolume, refused);
    }
    return book_.markOpenTerminal(parentId, refused);
}

bool AutoOpenCloseExecutor::onLegCancelMissed(const std::string& parentId, const std::string& childId) {
    Lock lock(mutex_);
    return book_.noteLegCancelMissed(parentId, childId);
}

bool AutoOpenCloseExecutor::cancel(const std::string& parentId, std::vector<std::string>* notSent) {
    CancelOutcome outcome;
    const bool found = cancel(parentId, &outcome);
    // Replaces the caller's list, also with an empty one when the parent is unknown. The other
    // overload adds to the outcome it is given.
    if (notSent != nullptr) *notSent = std::move(outcome.notSent);
    return found;
}

bool AutoOpenCloseExecutor::cancel(const std::string& parentId, CancelOutcome* outcome) {
    CancelOutcome own;
    CancelOutcome& out = outcome != nullptr ? *outcome : own;
    Lock lock(mutex_);
    ParentRecord parent;
    // The loop below works on the copy taken before `book_.cancel` changes the legs, so it still
    // shows which ones were unsent and hold volume to release. Being a copy, it also stays valid
    // when a callback re-enters the executor.
    if (!book_.get(parentId, &parent) || !book_.cancel(parentId)) return false;
    for (const ChildRecord& child : parent.close_items) {
        if (child.submitted && !child.terminal) {
            if (in_flight_child_ids_.count(child.child_id) > 0) continue;  // `execute` cancels it on return
            if (!cancel_) {
                // Nothing can cancel the live order: its outcome has to come from reconciliation.
                ledger_.markSubmissionUnknown(child.reservation_id, kReasonCancelNeedsReconciliation);
                // Ending the leg as uncertain puts the parent into recovery, while the ledger
                // keeps the volume held.
                book_.markCloseTerminal(parentId, child.child_id, true);
                continue;
            }
            cancelLegLocked(lock, SubmitRequest{parentId, child}, out);
        } else if (!child.submitted && !child.terminal && !child.reservation_id.empty()) {
            ledger_.releaseSubmissionFailure(child.reservation_id, kReasonCanceledBeforeSubmit);
            book_.markCloseTerminal(parentId, child.child_id, false);
        }
    }
    const ChildRecord& open = parent.open_item;
    // An open leg that was never sent needs nothing here, as it has no order and no reservation.
    // One whose submit call is running is cancelled by `submitOpenLocked` when the call returns.
    if (open.submitted && !open.terminal && in_flight_child_ids_.count(open.child_id) == 0) {
        cancelLegLocked(lock, SubmitRequest{parentId, open}, out);
    }
    return true;
}

void AutoOpenCloseExecutor::cancelLegLocked(Lock& lock, const SubmitRequest& leg, CancelOutcome& outcome) {
    const CancelAnswer answer = callCancelUnlocked(lock, leg);
    book_.noteLegCancel(leg.parent_id, leg.child.child_id, answer.sent);
    if (answer.sent) {
        ++outcome.sent;
        return;
    }
    outcome.notSent.push_back(leg.child.client_order_id);
    // Keeps the first code that is not 0, together with its text: failed calls with the codes 0, 7
    // and 9 leave 7. The failed legs are listed in `notSent` whatever their code.
    if (outcome.failure == 0) {
        outcome.failure = answer.code;
        outcome.failureText = answer.text;
    }
}

// Forgets the parents, their outcomes and the applied trade keys under one lock; the reservations
// in the ledger are not touched.
void AutoOpenCloseExecutor::clear() {
    Lock lock(mutex_);
    in_flight_child_ids_.clear();
    applied_close_trade_keys_.clear();
    first_outcomes_.clear();
    // An `execute` waiting in a callback sees the new number when it finishes and records no
    // outcome, so a parent created later under the same id starts fresh.
    ++clear_generation_;
    book_.clear();
}

}  // namespace auto_open_close
