// Another account's login in between: the live day books change hands. What the gateway keeps
// for an account's next login of the same day (its submissions, the client's ids behind the
// broker's routes, its exercise orders and their unanswered withdrawals, its kept close splits)
// is parked while another account trades and comes back at that login, as if nobody had come
// in between. A durable registry reads its own journal back instead. Its AUTO parents (kept
// over the logout, recovered, ended with their day) come back at its next login of any day:
// parent ids are the client's, found only for their own site and account, and an earlier
// day's parent gets its last word in its own account's session.

#include <utility>

#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "orders/auto_order_state.h"
#include "orders/exec_order_state.h"
#include "orders/order_entry_state.h"
#include "orders/order_identity_state.h"
#include "orders/parked_account_scopes.h"
#include "positions/position_book_state.h"

namespace {

// Exchanges the live day books with `parked`, one book under its own lock at a time: called
// between sessions, when nothing else writes them.
void swapDayBooks(gateway_detail::ParkedDayScope& parked, gateway_detail::OrderEntryState& entry,
                  gateway_detail::OrderIdentityMaps& identities,
                  gateway_detail::ExecOrderState& exec, gateway_detail::PositionBookState& book) {
    {
        std::lock_guard<std::mutex> lock(entry.registryMutex);
        std::swap(parked.submissions, entry.submissions);
        std::swap(parked.intents, entry.intents);
        std::swap(parked.scope, entry.scope);
    }
    identities.swapContents(parked.identities);
    {
        std::lock_guard<std::mutex> lock(exec.payloadMutex);
        std::swap(parked.execRecords, exec.byClientId);
        std::swap(parked.execScope, exec.scope);
    }
    exec.declarations.swapContents(parked.declarations);
    exec.unansweredWithdrawals.swapContents(parked.withdrawals);
    {
        std::lock_guard<std::mutex> lock(book.positionBookMutex);
        std::swap(parked.closeSplits, book.keptCloseSplits);
    }
}

// The live account's kept AUTO parents change hands with `parked`.
void swapAutoParents(gateway_detail::AutoOrderState* state, gateway_detail::ParkedAutoParents& parked) {
    if (state == nullptr) return;
    std::lock_guard<std::mutex> lock(state->autoMutex);
    state->swapAccountParentsLocked(parked);
}

}  // namespace

void GatewayService::enterAccountDayScope(const std::string& siteId, const std::string& accountId,
                                          const std::string& tradingDay) {
    if (siteId.empty() || accountId.empty() || tradingDay.empty()) return;
    const std::string account = siteId + "|" + accountId;
    const std::string before = parkedScopes->enter(account);
    if (before == account || before.empty() || durableSubmissionRecoveryEnabled()) return;

    // The books leave with their account: the live ones start empty.
    auto left = std::make_unique<gateway_detail::ParkedDayScope>();
    swapDayBooks(*left, *orderEntry, *orderIdentities, *execOrders, *positionBook);
    swapAutoParents(autoOrders.get(), left->autoParents);
    LOG_INFO("Day books of " + before + " kept for its next login: scope=" + left->scope);
    parkedScopes->park(before, std::move(left));

    auto mine = parkedScopes->take(account);
    const std::string scope = account + "|" + tradingDay;
    if (!mine) return;
    swapAutoParents(autoOrders.get(), mine->autoParents);
    if (mine->scope != scope && mine->execScope != scope) {
        // An earlier day's: its orders were day orders; their end comes through the day
        // switch's own list of working orders.
        LOG_INFO("Day books of " + account + " dropped: kept for " + mine->scope +
                 ", login on " + tradingDay);
        return;
    }
    swapDayBooks(*mine, *orderEntry, *orderIdentities, *execOrders, *positionBook);
    LOG_INFO("Day books of " + account + " taken back: scope=" + scope);
}

