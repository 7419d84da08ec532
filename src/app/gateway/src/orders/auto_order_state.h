#pragma once

// The gateway's AUTO orders: the one book and executor of the process, and what the service
// itself keeps of them under the AUTO mutex.
//
// Lock rule: autoMutex guards the containers below and nothing else. It is taken alone (never
// with the account, service or order-map mutex) and no call into the book, the executor,
// sendOrder, cancelOrder or the trading port is made while it is held. The executor takes its
// own mutex, then the book's or the ledger's, and releases it around its callbacks.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "auto_open_close/auto_open_close_book.h"
#include "auto_open_close/auto_open_close_executor.h"
#include "gateway/types_requests.h"
#include "orders/recovered_auto_parents.h"

namespace gateway_detail {

// One AUTO request under a parent id, with the payload text its parent is stored under.
struct AutoRequestCandidate {
    gateway::types::NewOrderRequest request;
    std::string payload;
};

// What the executor hears of one child's sendOrder (its return value and result): REPLAYED
// for a replay of a send that went out, ACCEPTED for a send handed to the broker, UNKNOWN only
// when the send's fate is unknown (evidence "UNKNOWN" or "ORDER_SUBMISSION_UNKNOWN"), else
// REJECTED: a refusal before the broker call sent nothing, whatever its recovery_state says.
auto_open_close::SubmitResult autoChildAnswer(int value,
                                              const gateway::types::OrderSubmissionResult& result);

// The parents one site and account keeps between its sessions (kept over a reset, recovered,
// ended with their day) with what explains them. Parent ids are the client's, unique only per
// site, account and trading day: another account's are parked while it is away, and come back
// at its next login, whatever its day (an earlier day's still owe their last word).
struct ParkedAutoParents {
    std::set<std::string> recoveryKeys;
    std::map<std::string, auto_open_close::ParentRecord> preservedParents;
    RecoveredAutoParents recovered;
    std::set<std::string> resolvedChildren;
    std::map<std::string, int> queryTradeVolume;
    std::map<std::string, std::string> volatileRoutes;
    struct EndedWithDay {
        std::string endedOn;  // the trading day whose start ended it
        auto_open_close::ParentRecord parent;
    };
    std::map<std::string, EndedWithDay> endedWithDay;
    std::map<std::string, auto_open_close::ParentRecord> finishedBeforeReset;
};

struct AutoOrderState {
    AutoOrderState(close_freeze::CloseReservationLedger& ledger,
                   auto_open_close::AutoOpenCloseExecutor::SubmitCallback submit,
                   auto_open_close::AutoOpenCloseExecutor::CancelCallback cancel)
        : executor(book, ledger, std::move(submit), std::move(cancel)) {}

    auto_open_close::AutoOpenCloseBook book;
    auto_open_close::AutoOpenCloseExecutor executor;

    std::mutex autoMutex;
    // parent id -> the requests naming it. Children are built only from the one whose payload
    // the book stored, so a repeat with other content never changes a running parent's legs;
    // the others go when their call ends. Emptied at the session reset.
    std::map<std::string, std::vector<AutoRequestCandidate>> requests;
    // child client order id -> parent id; emptied at the session reset.
    std::map<std::string, std::string> childParents;
    // site 0x1F account 0x1F instrument of every preserved parent: AUTO is refused there.
    std::set<std::string> recoveryKeys;
    // RECOVERY_REQUIRED copies of the parents unfinished at a reset, by parent id.
    std::map<std::string, auto_open_close::ParentRecord> preservedParents;
    // The parents a login recovered: their legs' reports still move them, and a cancel of the
    // parent id still cancels the legs left working.
    RecoveredAutoParents recovered;
    // parent id "|" child id of the preserved children a report (an answer's row or a live
    // return) explained.
    std::set<std::string> resolvedChildren;
    // parent id "|" child id "|" trading day "|" exchange "|" trade id of the trades applied
    // to preserved parents (an answer's rows and live ones): each once per process.
    std::set<std::string> appliedQueryTrades;
    // parent id "|" child id -> the volume of the trades applied to that preserved child. The
    // day's trades are all there, so a child's fill is the larger of what it had at the reset
    // and this sum, never their total.
    std::map<std::string, int> queryTradeVolume;
    // The rows' routes to the preserved live children: "ref|" front "|" session "|" order
    // reference, and "sys|" exchange "|" exchange number once a leg's order row showed it ->
    // parent id "|" child id.
    std::map<std::string, std::string> volatileRoutes;
    // parent id "|" trade key of the open legs' trades applied; emptied at the session reset.
    std::set<std::string> appliedOpenTrades;
    // The parents that ended with their trading day, as their last word said, by parent id;
    // kept through the day that ended them.
    using EndedWithDay = ParkedAutoParents::EndedWithDay;
    std::map<std::string, EndedWithDay> endedWithDay;
    // The parents that had ended when their session was reset, by parent id, as they ended:
    // still found by the query for the rest of their trading day.
    std::map<std::string, auto_open_close::ParentRecord> finishedBeforeReset;

    // The kept parents above (all but the request and child maps, which a reset empties, and
    // the applied trades, whose keys name the exchange's trades) change hands with `other`.
    void swapAccountParentsLocked(ParkedAutoParents& other) {
        std::swap(recoveryKeys, other.recoveryKeys);
        std::swap(preservedParents, other.preservedParents);
        std::swap(recovered, other.recovered);
        std::swap(resolvedChildren, other.resolvedChildren);
        std::swap(queryTradeVolume, other.queryTradeVolume);
        std::swap(volatileRoutes, other.volatileRoutes);
        std::swap(endedWithDay, other.endedWithDay);
        std::swap(finishedBeforeReset, other.finishedBeforeReset);
    }

    // A leg of a parent kept over a reset: the parent and the leg (by child id or client order
    // id), both null when none. With `parentId` only that parent is looked at.
    struct KeptLeg {
        auto_open_close::ParentRecord* parent = nullptr;
        auto_open_close::ChildRecord* leg = nullptr;
    };
    KeptLeg keptLegLocked(const std::string& legId, const std::string& parentId = std::string());

    // The candidate of that parent id whose payload is `payload`; null when none.
    const AutoRequestCandidate* candidateLocked(const std::string& parentId,
                                                const std::string& payload) const {
        const auto it = requests.find(parentId);
        if (it == requests.end()) return nullptr;
        for (const auto& c : it->second) {
            if (c.payload == payload) return &c;
        }
        return nullptr;
    }
};

}  // namespace gateway_detail
