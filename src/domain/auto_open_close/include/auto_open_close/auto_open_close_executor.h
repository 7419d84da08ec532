#pragma once

// AUTO order executor: turns one AUTO order into close legs and an open remainder and drives them
// through the gateway's submit and cancel callbacks; applies the children's broker reports.
//
// Owns: the close plan (`resolve`, a pure function), the stable child ids (`childId`), the set of
// children whose submit call is under way, the set of close trades already applied to the book,
// and the first outcome of every parent created since the last `clear`. The parents live in the
// AUTO book and the close reservations in the ledger; the executor owns neither.
// Entry points: `execute` (a new AUTO order, or its replay), `cancel`, the child reports
// (`onCloseTrade`, `onCloseTerminal`, `onOpenTrade`, `onOpenTerminal`) and `clear`.
// Invariants:
// - one mutex, held by every entry point for its whole run except around the callbacks; lock
//   order: executor mutex, then book or ledger mutex; callbacks run with no executor lock held,
//   so they may re-enter the executor (a replay, a cancel, a report);
// - after every callback `execute` reads the parent again: a cancel requested meanwhile stops the
//   close loop, cancels the child just accepted and sends no open leg; `cancel` leaves a child
//   whose submit call is under way to `execute`;
// - all close legs are reserved in one ledger batch before the first is sent, and every leg not
//   handed over is released; a leg whose outcome is uncertain keeps its volume held;
// - a close trade reaches the book once per (child, trade key), also when the ordinary trade path
//   applied it to the ledger first; a repeated `execute` of a parent answers its first outcome.
// Never throws for bad input; an exception from a callback is caught here.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "auto_open_close/auto_open_close_book.h"
#include "orders/close_reservation_ledger.h"
#include "orders/position_key.h"

namespace auto_open_close {

// Reason codes of `resolve` and `execute`.
inline constexpr const char* kErrInvalidVolume = "INVALID_VOLUME";
inline constexpr const char* kErrCloseAvailabilityUnavailable = "CLOSE_AVAILABILITY_UNAVAILABLE";
inline constexpr const char* kErrIdempotencyConflict = "IDEMPOTENCY_CONFLICT";
inline constexpr const char* kErrInvalidParent = "INVALID_PARENT";
inline constexpr const char* kErrReservationBindFailed = "INTERNAL_RESERVATION_BIND_FAILED";
inline constexpr const char* kErrCloseSubmissionRejected = "CLOSE_SUBMISSION_REJECTED";
inline constexpr const char* kErrOpenSubmissionRejected = "OPEN_SUBMISSION_REJECTED";
inline constexpr const char* kErrOpenSubmissionFailed = "OPEN_SUBMISSION_FAILED";
inline constexpr const char* kErrRecoveryRequired = "RECOVERY_REQUIRED";

// Reasons handed to the ledger with each release or uncertain mark.
inline constexpr const char* kReasonCloseRejected = "AUTO close rejected";
inline constexpr const char* kReasonCloseUnknown = "AUTO close submission unknown";
inline constexpr const char* kReasonBlockedByRecovery = "AUTO close submission blocked by recovery";
inline constexpr const char* kReasonCanceledDuringClose = "AUTO parent canceled during close submission";
inline constexpr const char* kReasonBindFailed = "AUTO reservation bind failed";
inline constexpr const char* kReasonCancelNeedsReconciliation = "AUTO cancel requires reconciliation";
inline constexpr const char* kReasonCanceledBeforeSubmit = "AUTO parent canceled before submit";

struct ClosePlanItem {
    ResolvedOffset offset = ResolvedOffset::CLOSE;
    close_freeze::CloseBucket bucket = close_freeze::CloseBucket::GENERAL;
    int volume = 0;
};

struct ResolveInput {
    int close_order = 0;  // 0: today's position first; else yesterday's (only when split)
    int volume = 0;
    bool split_today_yesterday = false;  // the exchange keeps today's and yesterday's apart
    close_freeze::PositionAvailability availability;
};

struct ResolveResult {
    bool ok = false;
    std::string error;
    std::vector<ClosePlanItem> items;  // in leg order
    int open_volume = 0;
};

// Splits the volume into close legs, capped by what the key can still close, and an open rest.
ResolveResult resolve(const ResolveInput& input);

struct SubmitRequest {
    std::string parent_id;
    ChildRecord child;
};

// Values below 2 count as accepted.
enum class SubmitResult : int { ACCEPTED = 0, REPLAYED = 1, REJECTED = 2, CANCELED = 3, UNKNOWN = 4 };

inline bool isAccepted(SubmitResult result) { return static_cast<int>(result) < 2; }

struct ExecuteInput {
    std::string parent_id;
    std::string payload_hash;
    std::string account_id;
    std::string site_id;
    std::string trading_day;
    close_freeze::ReservationOwner owner;  // empty fields default to "AUTO" and the parent id
    ResolveInput resolve;
};

struct ExecuteResult {
    bool ok = false;
    bool replayed = false;
    std::string error;
    ParentRecord parent;  // the parent after the call; empty on refusals before it was stored
};

// What one leg's cancel call did: went to the broker, or failed with the caller's code and text.
struct CancelAnswer {
    CancelAnswer(bool went = true) : sent(went) {}  // NOLINT: a bare outcome is an answer
    bool sent = true;
    int code = 0;
    std::string text;
};

// What a parent's cancel did to its working legs.
struct CancelOutcome {
    int sent = 0;                      // leg cancels that went to the broker
    std::vector<std::string> notSent;  // client order ids of the legs whose call failed
    int failure = 0;                   // the first failed call's code and text
    std::string failureText;
};

class AutoOpenCloseExecutor {
public:
    using SubmitCallback = std::function<SubmitResult(const SubmitRequest&)>;
    using CancelCallback = std::function<CancelAnswer(const SubmitRequest&)>;

    AutoOpenCloseExecutor(AutoOpenCloseBook& book, close_freeze::CloseReservationLedger& ledger,
                          SubmitCallback submit, CancelCallback cancel);
    AutoOpenCloseExecutor(const AutoOpenCloseExecutor&) = delete;
    AutoOpenCloseExecutor& operator=(const AutoOpenCloseExecutor&) = delete;

    // A UUID-shaped id (valid as a client order id) stable for (parent id, name, index).
    static std::string childId(const std::string& parentId, const std::string& name, unsigned long index);

    ExecuteResult execute(const ExecuteInput& input);

    // `tradeKey` is the gateway's stable trade id, the same text the ordinary trade path gives the
    // ledger, so a trade seen on both paths is applied once.
    bool onCloseTrade(const std::string& parentId, const std::string& childId, const std::string& tradeKey,
                      int volume);
    // `tradedVolume` is the traded volume of the terminal report: brokers report the end of an
    // order before its trades, so the book's filled volume may still be behind.
    // `refused`: the leg never reached the market (the front or the exchange refused it).
    bool onCloseTerminal(const std::string& parentId, const std::string& childId, bool submissionUnknown,
                         int tradedVolume, bool refused = false);
    bool onOpenTrade(const std::string& parentId, int volume);
    // `tradedVolume` as for a close leg; below 0: the book's figure.
    bool onOpenTerminal(const std::string& parentId, bool refused = false, int tradedVolume = -1);
    // A leg's cancel never reached its order: the exchange refused it, or it was lost.
    bool onLegCancelMissed(const std::string& parentId, const std::string& childId);

    // Cancels every working leg (a leg whose send is under way is cancelled by `execute` when
    // its send returns) and gives up the legs not sent. The client order ids of the working legs
    // whose cancel call failed go to `notSent`: they still work.
    bool cancel(const std::string& parentId, std::vector<std::string>* notSent = nullptr);
    // The same, with what each leg's call did.
    bool cancel(const std::string& parentId, CancelOutcome* outcome);
    void clear();

private:
    struct Outcome {
        bool ok = false;
        std::string error;
    };
    // What the close loop handed over and how it was answered.
    struct CloseTally {
        int handed = 0;
        int accepted = 0;
        int rejected = 0;
    };
    using Lock = std::unique_lock<std::mutex>;

    ExecuteResult replayLocked(const std::string& parentId, const ParentRecord& stored) const;
    bool reserveAndBindLocked(const ExecuteInput& input, const ResolveResult& plan, ExecuteResult& result);
    CloseTally submitCloseLegsLocked(Lock& lock, const std::string& parentId);
    ExecuteResult finishLocked(Lock& lock, const std::string& parentId, const CloseTally& tally);
    void rememberOutcomeLocked(const std::string& parentId, std::uint64_t generation, const ExecuteResult& result);

    SubmitResult callSubmitUnlocked(Lock& lock, const SubmitRequest& request);
    CancelAnswer callCancelUnlocked(Lock& lock, const SubmitRequest& request);
    // Cancels one working leg and notes the call's outcome on it.
    void cancelLegLocked(Lock& lock, const SubmitRequest& leg, CancelOutcome& outcome);
    void releaseUnsubmittedCloseLocked(const ParentRecord& parent, unsigned long first, const std::string& reason);
    SubmitResult submitOpenLocked(Lock& lock, const std::string& parentId, int volume);

    AutoOpenCloseBook& book_;
    close_freeze::CloseReservationLedger& ledger_;
    SubmitCallback submit_;
    CancelCallback cancel_;

    mutable std::mutex mutex_;  // guards the members below; taken before the book's or the ledger's
    std::set<std::string> in_flight_child_ids_;
    std::set<std::string> applied_close_trade_keys_;
    // First outcome of each parent created since `clear`; a parent still running has none yet.
    std::map<std::string, Outcome> first_outcomes_;
    std::uint64_t clear_generation_ = 0;  // an `execute` that spans a `clear` records nothing
};

}  // namespace auto_open_close
