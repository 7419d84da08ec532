// The daily settlement statement, its confirmation and the trading password, between the
// client and the main trader session: the paced confirmation and statement queries, the
// blocking history query, the confirmation itself, the password change, and the three return
// handlers that turn the broker's rows into events and move the bootstrap's settlement steps.
//
// Every statement query registers its entry from the request-id report, which runs before the
// request leaves: the broker may answer, last chunk included, before the port call returns.

#include <chrono>

#include "common/broker_call.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "ports/trading/market_data_api.h"
#include "ports/trading/trading_api.h"
#include "bootstrap/settlement_state.h"

namespace pt = ports::trading;
namespace gt = gateway::types;

namespace {

// The history and password calls hand these texts back through their optional error argument. The
// failed text covers a trader that is not ready, a refused send and a wait cut short by a session
// reset, while a timeout and an empty statement have their own.
constexpr const char* kSwitchingText = "交易会话正在切换，请稍后重试";
constexpr const char* kHistoryInvalidText = "结算单查询参数无效";
constexpr const char* kHistoryFailedText = "结算信息查询失败，请稍后重试";
constexpr const char* kHistoryTimeoutText = "结算信息查询超时，请稍后重试";
constexpr const char* kHistoryEmptyText = "未找到结算信息";

// Callers read 0 as "sent", so a refusal that carries no code must not return 0: code 0 becomes
// -1, and code -3 stays -3.
int refusalCode(const pt::RequestResult& result) {
    return result.error.code != 0 ? result.error.code : -1;
}

void setText(std::string* out, const char* text) {
    if (out) *out = text;
}

}  // namespace

// ---- Confirmation and statement queries ------------------------------------------------------

int GatewayService::querySettlementInfoConfirm(RequestIdCallback onRequestId,
                                               StillWanted stillWanted) {
    const auto trader = readyTrader("querySettlementInfoConfirm");
    if (!trader) return kQueryTraderNotReady;
    auto& state = *settlement;
    return sendThrottledCtpQuery("ReqQrySettlementInfoConfirm", [&]() -> int {
        // Asked inside the paced callable, right before the send, so a caller that lost interest
        // before its turn costs no broker request.
        if (stillWanted && !stillWanted()) return kQuerySkipped;
        std::uint64_t reported = 0;
        const auto result = gateway_detail::callBroker("ReqQrySettlementInfoConfirm", [&] {
            return trader->querySettlementInfoConfirm([&](std::uint64_t id) {
                reported = id;
                {
                    std::lock_guard<std::mutex> lock(state.settlementConfirmQueryMutex);
                    // There is one slot, and the newest query takes it. Rows of an earlier query
                    // then no longer match and are not published.
                    state.pendingSettlementConfirmQueryId = id;
                }
                // Called after the mutex is released, so the callback may take locks of its own or
                // come back into code that uses this slot.
                if (onRequestId) onRequestId(id);
            });
        });
        if (result.success) return 0;
        {
            std::lock_guard<std::mutex> lock(state.settlementConfirmQueryMutex);
            // Frees the slot only if it still holds this query's id. If this call reported 7 and a
            // later one has stored 8, the 8 must stay or its answer would be dropped.
            if (reported != 0 && state.pendingSettlementConfirmQueryId == reported) {
                state.pendingSettlementConfirmQueryId = 0;
            }
        }
        return refusalCode(result);
    });
}

int GatewayService::querySettlementInfo() {
    return querySettlementInfoInternal(true, "", nullptr, nullptr, nullptr);
}

// Shared sender for statement queries. With publish set, handleSettlementInfo turns each chunk
// into an event; without it the chunks are only collected in the entry. The caller's requestIdOut
// is written only when the send succeeded, so it keeps its old value on a skip or a refusal.
int GatewayService::querySettlementInfoInternal(bool publish, const std::string& tradingDay,
                                                int* requestIdOut, RequestIdCallback onRequestId,
                                                StillWanted stillWanted) {
    const auto trader = readyTrader("querySettlementInfo");
    if (!trader) return kQueryTraderNotReady;
    auto& state = *settlement;
    int requestId = 0;
    const int result = sendThrottledCtpQuery("ReqQrySettlementInfo", [&]() -> int {
        if (stillWanted && !stillWanted()) return kQuerySkipped;
        const auto sent = gateway_detail::callBroker("ReqQrySettlementInfo", [&] {
            return trader->querySettlementInfo(tradingDay, [&](std::uint64_t id) {
                // Narrowed to int because the entries are keyed by the int request id that the
                // chunks are looked up with.
                requestId = static_cast<int>(id);
                {
                    std::lock_guard<std::mutex> lock(state.settlementInfoMutex);
                    // Creates the entry or reuses one left under the same id, hence the clear: old
                    // text must not end up in front of the new statement.
                    auto& entry = state.settlementQueries[requestId];
                    entry.content.clear();
                    entry.publish = publish;
                }
                if (onRequestId) onRequestId(id);
            });
        });
        if (sent.success) return 0;
        // An id of 0 means the report never ran and no entry was made. Otherwise the entry has to
        // go, because no last chunk will come to erase it.
        if (requestId != 0) {
            std::lock_guard<std::mutex> lock(state.settlementInfoMutex);
            state.settlementQueries.erase(requestId);
        }
        return refusalCode(sent);
    });
    if (result == 0 && requestIdOut) *requestIdOut = requestId;
    return result;
}

// ---- History ---------------------------------------------------------------------------------

bool GatewayService::querySettlementHistoryFromCTP(const std::string& value, std::string* content,
                                                   std::string* error, int timeoutMs) {
    return querySettlementHistoryBlocking(value, content, error, timeoutMs);
}

// Sends one unpublished query and sleeps until handleSettlementInfo has gathered its last chunk,
// the session is cleared or the time runs out. It must not be called on the trader callback
// thread: that thread delivers the chunks, so the wait could only end by timeout.
bool GatewayService::querySettlementHistoryBlocking(const std::string& value,
                                                    std::string* content, std::string* error,
                                                    int timeoutMs) {
    if (!content || value.empty()) {
        setText(error, kHistoryInvalidText);
        return false;
    }
    auto& state = *settlement;
    // One wait slot: a second query waits here, holding no lease, until the first is done.
    std::lock_guard<std::mutex> serial(state.historyQueryMutex);
    // Looked up after the wait for the slot, so the query goes to the trader that is ready now and
    // not to one from before a long wait.
    const auto trader = readyTrader("querySettlementHistory");
    if (!trader) {
        setText(error, kHistoryFailedText);
        return false;
    }
    const int result = sendThrottledCtpQuery("ReqQrySettlementInfo", [&]() -> int {
        int requestId = 0;
        const auto sent = gateway_detail::callBroker("ReqQrySettlementInfo", [&] {
            return trader->querySettlementInfo(value, [&](std::uint64_t id) {
                requestId = static_cast<int>(id);
                std::lock_guard<std::mutex> lock(state.settlementInfoMutex);
                auto& entry = state.settlementQueries[requestId];
                entry.content.clear();
                entry.publish = false;
                // The wait slot is armed under the same lock as the entry and before the request
                // leaves. An answer that beats the return of the send therefore finds its slot,
                // and flags or text of an earlier query cannot end this wait.
                state.settlementHistoryRequestId = requestId;
                state.settlementHistoryDone = false;
                state.settlementHistoryAbandoned = false;
                state.settlementHistoryContent.clear();
            });
        });
        if (sent.success) return 0;
        std::lock_guard<std::mutex> lock(state.settlementInfoMutex);
        if (requestId != 0) state.settlementQueries.erase(requestId);
        // The idle value is -1, so a send that failed before any id was reported (requestId 0)
        // leaves an idle slot as it is.
        if (state.settlementHistoryRequestId == requestId) state.settlementHistoryRequestId = -1;
        return refusalCode(sent);
    });

    std::unique_lock<std::mutex> lock(state.settlementInfoMutex);
    if (result != 0) {
        setText(error, kHistoryFailedText);
        return false;
    }
    // The clock starts after the send has returned, so time spent on pacing is not counted: 5000
    // gives the broker five full seconds. Zero or a negative value means now, which only checks
    // whether the answer is already there.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    // The condition is tested before sleeping, so an answer or a session reset that came between
    // the send and this lock is not missed.
    state.settlementHistoryCv.wait_until(lock, deadline, [&state] {
        return state.settlementHistoryDone || state.settlementHistoryAbandoned;
    });
    const bool done = state.settlementHistoryDone;
    const bool abandoned = state.settlementHistoryAbandoned;
    // Disarmed while still holding the lock. If the last chunk comes after a timeout, its id no
    // longer matches the slot, and handleSettlementInfo just erases the entry with its text.
    state.settlementHistoryRequestId = -1;
    state.settlementHistoryDone = false;
    state.settlementHistoryAbandoned = false;
    // Done is tested first: when the statement completed and the session was cleared before this
    // thread woke, the text is whole and is still returned.
    if (!done) {
        setText(error, abandoned ? kHistoryFailedText : kHistoryTimeoutText);
        return false;
    }
    *content = std::move(state.settlementHistoryContent);
    // A moved-from string holds an unspecified value, so it is emptied explicitly for the next
    // query.
    state.settlementHistoryContent.clear();
    // The broker may finish a query without sending any text. That counts as a failure with its
    // own message, and the caller's content is left empty.
    if (content->empty()) {
        setText(error, kHistoryEmptyText);
        return false;
    }
    return true;
}

// Drops everything that waits for an answer from the ending session: the confirmation slot, the
// statement entries, the history wait and the password change. Each mutex is taken and released in
// turn, so no two of them are held together here.
void GatewayService::clearSettlementSessionQueries() {
    auto& state = *settlement;
    {
        std::lock_guard<std::mutex> lock(state.settlementConfirmQueryMutex);
        state.pendingSettlementConfirmQueryId = 0;
    }
    {
        std::lock_guard<std::mutex> lock(state.settlementInfoMutex);
        // Request ids start again at 1 in the next session: an entry left here would take its
        // chunks.
        state.settlementQueries.clear();
        // Only flags the waiter. The blocked history call reads the flag, reports the failure and
        // resets the slot itself.
        if (state.settlementHistoryRequestId != -1) state.settlementHistoryAbandoned = true;
    }
    state.settlementHistoryCv.notify_all();
    // Must run before the pending flag is cleared below, since it sends nothing when no change is
    // pending.
    answerPasswordChangeVerdictUnknown();
    std::lock_guard<std::mutex> lock(state.passwordMutex);
    state.passwordChangePending = false;
    state.passwordChangeUser.clear();
    state.passwordChangeNew.clear();
}

// A change whose verdict cannot come any more (the session reset under it) or has not come in
// time gets one answer: unknown, the new password may already hold.
void GatewayService::answerPasswordChangeVerdictUnknown() {
    auto& state = *settlement;
    {
        std::lock_guard<std::mutex> lock(state.passwordMutex);
        // The sent flag limits a change to one unknown answer. The change itself stays pending, so
        // a real verdict that arrives after a timeout is still handled in full by
        // handlePasswordUpdate and can still store the new password.
        if (!state.passwordChangePending || state.passwordVerdictUnknownSent) return;
        state.passwordVerdictUnknownSent = true;
    }
    auto event = std::make_shared<gt::PasswordUpdateEvent>();
    populateEventSessionIdentity(event->provider_id, event->provider_session_id,
                                 event->account_id);
    event->success = false;
    event->error_id = kErrorPasswordVerdictUnknown;
    event->error_msg = kPasswordVerdictUnknownText;
    LOG_WARN("Password update verdict unknown; the broker may hold the new password");
    pushEvent(Event::Type::PasswordUpdate, std::move(event));
}

// Has no timer of its own and acts only when called, so it has to be called repeatedly for the
// timeout to take effect. The lock is released before the answer is sent;
// answerPasswordChangeVerdictUnknown tests the state again, so a verdict that lands in between
// leaves nothing pending and no unknown answer follows.
void GatewayService::expireUnansweredPasswordChange() {
    auto& state = *settlement;
    {
        std::lock_guard<std::mutex> lock(state.passwordMutex);
        if (!state.passwordChangePending || state.passwordVerdictUnknownSent ||
            std::chrono::steady_clock::now() - state.passwordChangeSentAt <
                kPasswordVerdictTimeout) {
            return;
        }
    }
    answerPasswordChangeVerdictUnknown();
}

void GatewayService::clearPendingSettlementConfirmQuery(std::uint64_t requestId) {
    // Zero marks an empty slot and never names a query, so there is nothing to withdraw.
    if (requestId == 0) return;
    abandonTradingDaySettlementQuery(requestId);
    auto& state = *settlement;
    std::lock_guard<std::mutex> lock(state.settlementConfirmQueryMutex);
    // Compared by id so that giving up an old query does not wipe the slot of a newer one.
    if (state.pendingSettlementConfirmQueryId == requestId) state.pendingSettlementConfirmQueryId = 0;
}

// ---- Confirmation and password change ----------------------------------------------------------

int GatewayService::confirmSettlement() {
    std::optional<SessionOperationLease> lease;
    if (!takeOperationLease(lease)) return kQueryNoLease;
    const auto trader = readyTrader("confirmSettlement");
    if (!trader) return kQueryTraderNotReady;

    // The id is noted before the send: the answer, a refusal too, may come before the call
    // returns, and the waiting loading must know it as its own.
    const auto noteId = [this](std::uint64_t id) {
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        // The id is kept only when a bootstrap of the current session is waiting for the user. A
        // confirmation sent at another moment must not overwrite the id a bootstrap has stored for
        // another step.
        if (bootstrapRunning.load() && isCurrentSession(bootstrapSessionGeneration) &&
            bootstrapStep == "settlement.awaiting_user") {
            bootstrapPreparedRequestId = id;
        }
    };
    const auto result = gateway_detail::callBroker(
        "ReqSettlementInfoConfirm", [&] { return trader->confirmSettlement(noteId); });
    // A success without a request id counts as not sent, because its answer could not be matched
    // to this call. The caller then gets -1.
    const bool sent = result.success && result.request_id != 0;
    bool failWaitingBootstrap = false;
    std::uint64_t generation = 0;
    std::uint64_t epoch = 0;
    // Without a send no answer will ever move the waiting step, so the bootstrap has to be failed
    // here. Its generation and epoch are copied under the lock and name the run that was seen
    // waiting; failBootstrap is called after the lock is released.
    if (!sent) {
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        if (bootstrapRunning.load() && isCurrentSession(bootstrapSessionGeneration) &&
            bootstrapStep == "settlement.awaiting_user") {
            failWaitingBootstrap = true;
            generation = bootstrapSessionGeneration;
            epoch = bootstrapEpoch;
        }
    }
    if (failWaitingBootstrap) failBootstrap("SETTLEMENT_CONFIRM_FAILED", generation, epoch);
    if (sent) return 0;
    return result.success ? -1 : refusalCode(result);
}

// Returns 0 when the request has left. The verdict follows as a PasswordUpdate event, either from
// handlePasswordUpdate or, if none comes in time or the session resets, as the unknown answer. The
// error text is set only on failures before or during the send.
int GatewayService::changePassword(const std::string& userId, const std::string& oldPassword,
                                   const std::string& newPassword, std::string* error) {
    std::optional<SessionOperationLease> lease;
    if (!takeOperationLease(lease)) {
        setText(error, kSwitchingText);
        return kQueryNoLease;
    }
    const auto trader = tradingApi();
    if (!trader || !trader->isLoggedIn()) {
        setText(error, "请先登录交易账户");
        LOG_ERROR("changePassword failed: Not logged in");
        return -1;
    }
    if (userId.empty() || oldPassword.empty() || newPassword.empty()) {
        setText(error, "参数无效，请检查后重试");
        LOG_ERROR("changePassword failed: Invalid parameters");
        return -1;
    }
    LOG_INFO("Requesting password update for user: " + userId);
    auto& state = *settlement;
    {
        // Recorded before the send: the answer may come before the call returns.
        std::lock_guard<std::mutex> lock(state.passwordMutex);
        state.passwordChangePending = true;
        state.passwordChangeUser = userId;
        // The new password is kept because handlePasswordUpdate takes it from here, not from the
        // broker's answer, to update the session's configuration.
        state.passwordChangeNew = newPassword;
        state.passwordChangeSentAt = std::chrono::steady_clock::now();
        state.passwordVerdictUnknownSent = false;
    }
    const auto result = gateway_detail::callBroker("ReqUserPasswordUpdate", [&] {
        return trader->changePassword(userId, oldPassword, newPassword);
    });
    if (result.success) return 0;
    {
        std::lock_guard<std::mutex> lock(state.passwordMutex);
        // Withdraws the record only if it is still this change. The handler may already have
        // consumed it, or another change may have replaced it, while the call was under way.
        if (state.passwordChangePending && state.passwordChangeUser == userId &&
            state.passwordChangeNew == newPassword) {
            state.passwordChangePending = false;
            state.passwordChangeUser.clear();
            state.passwordChangeNew.clear();
        }
    }
    setText(error, "修改密码请求发送失败，请稍后重试");
    const int code = refusalCode(result);
    LOG_ERROR("ReqUserPasswordUpdate failed, ret=" + std::to_string(code));
    return code;
}

// ---- Return handlers (trader callback thread, under the session lease) -----------------------

void GatewayService::handleSettlementInfo(const pt::SettlementInfoUpdate& update) {
    auto event = std::make_shared<gt::SettlementInfoEvent>();
    populateEventSessionIdentity(event->provider_id, event->provider_session_id,
                                 event->account_id);
    event->content = update.content;
    event->is_last = update.is_last;

    auto& state = *settlement;
    bool publish = false;
    bool historyDone = false;
    {
        std::lock_guard<std::mutex> lock(state.settlementInfoMutex);
        const auto it = state.settlementQueries.find(update.request_id);
        // Chunks without an entry are dropped, such as those of a query whose entry was erased by
        // a session clear.
        if (it == state.settlementQueries.end()) return;
        it->second.content += update.content;
        // Copied out now because the erase below invalidates the iterator.
        publish = it->second.publish;
        if (update.is_last) {
            if (update.request_id == state.settlementHistoryRequestId) {
                state.settlementHistoryContent = std::move(it->second.content);
                state.settlementHistoryDone = true;
                historyDone = true;
            }
            state.settlementQueries.erase(it);
        }
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    if (historyDone) state.settlementHistoryCv.notify_all();
    if (!publish) return;
    pushEvent(Event::Type::SettlementInfo, std::move(event));
    // The last chunk is pushed before the bootstrap step moves, so it precedes whatever that step
    // pushes. The sign test protects the cast: -1 would turn into 18446744073709551615.
    if (update.is_last && update.request_id > 0) {
        onBootstrapQueryLast("settlement.query_info",
                             static_cast<std::uint64_t>(update.request_id));
    }
}

// Handles two kinds of answer: rows of a confirmation query, which must match the pending slot,
// and the reply to confirmSettlement, which skips that test.
void GatewayService::handleSettlementInfoConfirm(const pt::SettlementConfirmUpdate& update) {
    auto& state = *settlement;
    if (update.from_query) {
        bool current = false;
        {
            std::lock_guard<std::mutex> lock(state.settlementConfirmQueryMutex);
            current = update.request_id != 0 &&
                      update.request_id == state.pendingSettlementConfirmQueryId;
        }
        if (!current) {
            // A trading-day switch waits for its own answer even when a later query took the
            // slot.
            if (update.is_last) onTradingDaySettlementAnswer(update);
            return;
        }
    }
    const std::string tradingDay = getTradingDay();
    // Only a confirmation dated on the current trading day counts; one from an earlier day gives
    // false. The empty test is needed because an empty date would equal a trading day that is
    // itself still empty.
    const bool confirmed = !update.confirm_date.empty() && update.confirm_date == tradingDay;

    auto event = std::make_shared<gt::SettlementConfirmEvent>();
    populateEventSessionIdentity(event->provider_id, event->provider_session_id,
                                 event->account_id);
    event->confirm_date = update.confirm_date;
    event->confirm_time = update.confirm_time;
    event->is_confirmed = confirmed;
    event->is_last = update.is_last;
    event->is_query_response = update.from_query;
    event->query_generation = update.request_id;
    LOG_INFO("Settlement confirm check: ConfirmDate=" + update.confirm_date +
             ", TradingDay=" + tradingDay + ", IsConfirmed=" + (confirmed ? "1" : "0") +
             ", IsQueryResponse=" + (update.from_query ? "1" : "0"));
    pushEvent(Event::Type::SettlementConfirm, std::move(event));

    // Earlier rows are only published. The slot and the waiting steps change on the last one, so
    // the rows between still pass the check above.
    if (!update.is_last) return;
    if (update.from_query) {
        {
            std::lock_guard<std::mutex> lock(state.settlementConfirmQueryMutex);
            // Compared again because the mutex was free since the first check, and a query sent
            // meanwhile now owns the slot.
            if (state.pendingSettlementConfirmQueryId == update.request_id) {
                state.pendingSettlementConfirmQueryId = 0;
            }
        }
        onBootstrapSettlementQueryLast(update);
        onTradingDaySettlementAnswer(update);
    } else {
        onBootstrapSettlementUserConfirmed(update.request_id);
    }
}

// Consumes the recorded change, updates the session's stored password if the change was its own,
// and then tells the client. The event goes out even when no change was pending.
void GatewayService::handlePasswordUpdate(const pt::PasswordUpdate& update) {
    LOG_INFO(std::string("Password update callback: success=") + (update.success ? "1" : "0"));
    auto event = std::make_shared<gt::PasswordUpdateEvent>();
    populateEventSessionIdentity(event->provider_id, event->provider_session_id,
                                 event->account_id);
    event->success = update.success;
    if (!update.success) {
        event->error_id = update.error_id;
        event->error_msg = update.error_msg;
        LOG_ERROR("Password update failed: ErrorID=" + std::to_string(update.error_id) +
                  ", ErrorMsg=" + update.error_msg);
    }

    auto& state = *settlement;
    bool pending = false;
    std::string user;
    std::string password;
    {
        std::lock_guard<std::mutex> lock(state.passwordMutex);
        pending = state.passwordChangePending;
        // Swapping with empty locals takes the recorded values and blanks the stored ones in one
        // step, under the same lock that ends the pending state.
        user.swap(state.passwordChangeUser);
        password.swap(state.passwordChangeNew);
        state.passwordChangePending = false;
        state.passwordVerdictUnknownSent = false;
    }
    if (pending && update.success) {
        // The session's own password changed: the market-data re-login and every later use of
        // the session's configuration must send the new one.
        bool ownUser = false;
        {
            std::lock_guard<std::mutex> lock(siteMutex);
            // A password changed for a different user must not replace the one this session logs
            // in with.
            ownUser = !user.empty() && user == activeConfig.ctp.user_id;
            if (ownUser) activeConfig.ctp.password = password;
        }
        if (ownUser) {
            // Called after siteMutex is released. If the market-data port keeps its old password,
            // that is only logged, since the broker has already accepted the change.
            const auto md = marketDataApi();
            if (md && !md->setPassword(password)) {
                LOG_WARN("Market-data session kept its password after a password change");
            }
            LOG_INFO("Session password updated for user: " + user);
        }
    }
    // Pushed last, so a client that reacts to the success finds the session's configuration
    // already updated.
    pushEvent(Event::Type::PasswordUpdate, std::move(event));
}
