#pragma once

// AUTO order book: the parents of AUTO orders (close as much of the opposite position as may be
// closed, open the rest) with their close children and their open child.
//
// Owns: one `ParentRecord` per parent id, in parent-id order.
// Entry points: `create` (0 stored, 1 replay, 2 conflict, 3 invalid), the step operations the
// executor calls (`attachCloseReservations`, `markCloseSubmitted`, `markCloseTrade`,
// `markCloseTerminal`, `readyToOpen`, `markOpenSubmitted`, `markOpenSubmissionUnknown`,
// `markOpenTrade`, `markOpenTerminal`, `markFailed`, `cancel`), the readers (`get`, `snapshot`,
// `hasRecoveryRequired`) and `clear`.
// Invariants: one mutex taken by every non-static operation for its whole run; no callback and no
// other lock inside, so it may be called with any lock held; readers get copies; a child's filled
// volume never exceeds its volume; RECOVERY_REQUIRED is left only by `clear`; a refused operation
// changes nothing (except the partial id assignment of `attachCloseReservations`).

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace auto_open_close {

enum class ParentStatus : int {
    PLANNED = 0,
    CLOSING = 1,
    WAITING_CLOSE_SETTLEMENT = 2,
    OPENING = 3,
    COMPLETED = 4,
    CANCELED = 5,
    FAILED = 6,
    RECOVERY_REQUIRED = 7,
    // Ended with its trading day while a leg still worked whose fills after its last report the
    // gateway did not hear; its text is "UNKNOWN", as any value outside the others.
    ENDED_UNKNOWN = 8,
};

const char* toString(ParentStatus status);

// The offset a leg is sent with.
enum class ResolvedOffset : int { OPEN = 0, CLOSE = 1, CLOSE_TODAY = 2, CLOSE_YESTERDAY = 3 };

// What became of a cancel asked of one leg (see leg_cancels.h).
enum class LegCancel : int {
    NONE = 0,     // none asked
    PENDING = 1,  // some cancel is on its way (about to go, or gone); no word yet
    TOOK = 2,     // the leg ended with volume left while it was on its way, or was never sent
    MISSED = 3,   // failed at the call, lost, refused, or too late (the leg filled whole)
};

struct ChildRecord {
    std::string child_id;
    std::string client_order_id;
    ResolvedOffset offset = ResolvedOffset::OPEN;
    int volume = 0;
    int filled_volume = 0;
    bool terminal = false;
    bool submission_unknown = false;
    std::string reservation_id;
    bool submitted = false;
    bool refused = false;  // ended without reaching the market (front, exchange or API refusal)
    bool never_sent = false;  // refused before or at the API call: the broker never had it
    bool calling = false;     // handed over, its send call not returned yet: not shown as sent
    LegCancel cancel = LegCancel::NONE;
    // Cancels of the leg asked or sent and not known to have missed: a double click sends two,
    // and the leg's end settles them all, whatever became of each alone.
    int cancels_on_way = 0;
    // Cancels begun whose call has not returned: the exchange's refusal of one may come first.
    int cancel_calls_out = 0;
};

// Whether the client is shown the leg as sent: its call went out (or the broker reported it).
inline bool shownSent(const ChildRecord& leg) {
    return leg.submitted && !leg.never_sent && !leg.calling;
}

struct ParentRecord {
    std::string parent_id;
    std::string payload_hash;
    std::string account_id;
    std::string site_id;
    std::string instrument_id;
    std::string trading_day;
    ParentStatus status = ParentStatus::PLANNED;
    int requested_volume = 0;
    int planned_close_volume = 0;
    int close_filled_volume = 0;
    int open_submitted_volume = 0;
    int open_filled_volume = 0;
    bool cancel_requested = false;
    std::vector<ChildRecord> close_items;
    ChildRecord open_item;
};

class AutoOpenCloseBook {
public:
    static constexpr int kCreated = 0;
    static constexpr int kReplayed = 1;
    static constexpr int kConflict = 2;
    static constexpr int kInvalid = 3;

    int create(const ParentRecord& record, ParentRecord* out = nullptr);
    bool attachCloseReservations(const std::string& parentId, const std::vector<std::string>& reservationIds);
    bool markFailed(const std::string& parentId);
    bool markCloseSubmitted(const std::string& parentId, const std::string& childId);
    bool markCloseTrade(const std::string& parentId, const std::string& childId, int volume);
    // A parent whose last leg ends is CANCELED when its cancel took effect on some leg, FAILED
    // when every leg handed over was refused (nothing reached the market), else COMPLETED.
    bool markCloseTerminal(const std::string& parentId, const std::string& childId, bool submissionUnknown,
                           bool refused = false);
    int readyToOpen(const std::string& parentId);
    bool markOpenSubmitted(const std::string& parentId, int volume);
    bool markOpenSubmissionUnknown(const std::string& parentId);
    // The send call of the leg (close or open, by child id) returned, or the broker reported
    // the leg: from now on it is shown as sent unless it was never sent.
    bool markLegCallReturned(const std::string& parentId, const std::string& childId);
    bool markOpenTrade(const std::string& parentId, int volume);
    bool markOpenTerminal(const std::string& parentId, bool refused = false);
    // The leg (close or open, by child id) was refused before or at its API call. It stays
    // `submitted` for the parent's end (a refused leg), but the client is told it never left.
    bool markLegNeverSent(const std::string& parentId, const std::string& childId);
    // A parent stopped before its legs were handed over: every leg not sent ends unsent.
    bool endUnsentLegs(const std::string& parentId);
    // Sets `cancel_requested`: every working leg's cancel is on its way, legs not sent are given
    // up. The outcome of each leg's cancel follows with `noteLegCancel` and the leg's reports.
    bool cancel(const std::string& parentId);
    // The cancel call of a working leg (close or open, by child id) went out or failed.
    bool noteLegCancel(const std::string& parentId, const std::string& childId, bool sent);
    // The leg's cancel never reached its order (lost, or refused by the exchange).
    bool noteLegCancelMissed(const std::string& parentId, const std::string& childId);
    // The leg's end with `tradedVolume` filled settles a cancel on its way; before its end marks.
    bool settleLegCancel(const std::string& parentId, const std::string& childId, int tradedVolume,
                         bool refused);
    bool get(const std::string& parentId, ParentRecord* out) const;
    std::vector<ParentRecord> snapshot() const;
    bool hasRecoveryRequired(const std::string& accountId, const std::string& siteId,
                             const std::string& instrumentId) const;
    void clear();

    static bool samePayload(const ParentRecord& a, const ParentRecord& b);
    static int initialOpenVolume(const ParentRecord& record);
    static int effectiveOpenVolume(const ParentRecord& record);

private:
    ParentRecord* findLocked(const std::string& parentId);
    static ChildRecord* closeChild(ParentRecord& parent, const std::string& childId);
    static bool settleRecoveryLocked(ParentRecord& parent);

    mutable std::mutex mutex_;  // guards parents_; nothing else is locked inside
    std::map<std::string, ParentRecord> parents_;
};

}  // namespace auto_open_close
