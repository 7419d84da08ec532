// Market data coming back after a drop or a refusal. A new market-data login starts with no
// subscription at the broker, so the client's set is sent again at every login of the same
// session (the gateway's own set follows in the flush). A refused login is tried again by the
// market-data session at its next front connection and, while the front stays connected, from
// the timer thread at growing intervals, until the broker accepts or the session ends. A
// password the broker no longer takes ends the session after a few refusals in a row instead,
// as a refused trader re-login does: the user logs in with the password the broker holds.
// Runs on the market-data callback thread (login reports) and the timer thread (retries); no
// adapter call under retryMutex or subscriptionMutex.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootstrap/subscription_state.h"
#include "common/broker_call.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "ports/trading/market_data_api.h"
#include "orders/conditional_order_state.h"
#include "session/md_login_retry_state.h"

namespace gt = gateway::types;
namespace pt = ports::trading;

namespace {

constexpr const char* kMarketDataPasswordStopText = "行情登录密码错误，会话已结束，请手动启动";

}  // namespace

void GatewayService::resubscribeClientMarketData() {
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> lock(subscriptions->subscriptionMutex);
        ids.assign(subscriptions->subscribedInstruments.begin(),
                   subscriptions->subscribedInstruments.end());
    }
    if (ids.empty()) return;
    const std::string count = std::to_string(ids.size());
    // A refusal leaves the set as it is: the next market-data login sends it again.
    const int result = subscribeMarketData(ids);
    if (result == 0) {
        LOG_INFO("Market data subscriptions sent again after the market-data login, count=" +
                 count);
        return;
    }
    LOG_WARN("Market data subscriptions could not be sent again, ret=" + std::to_string(result) +
             ", count=" + count);
    pushGatewayError(kErrorMarketDataResubscribeFailed,
                     "行情重新订阅失败，下次行情登录时重试 (ret=" + std::to_string(result) + ")",
                     "MarketData");
}

void GatewayService::noteMarketDataLoginRefused(const pt::ProviderError& error) {
    if (mdLoginRetry->noteRefusal(error.code, error.message,
                                  gateway_detail::MarketDataLoginRetry::Clock::now())) {
        endSessionForMarketDataPassword();
        return;
    }
    LOG_WARN("Market-data login refused, error_code=" + std::to_string(error.code) +
             "; trying again in " + std::to_string(mdLoginRetry->retrySeconds()) +
             " s and at the next front connection");
    auto status = std::make_shared<gt::ConnectionStatus>();
    fillConnectionStatus(*status);
    pushEvent(Event::Type::ConnectionStatus, std::move(status));
}

// Market-data callback thread, under the session's lease: the release runs later on the control
// thread, and only for this session (a login that follows is left alone).
void GatewayService::endSessionForMarketDataPassword() {
    LOG_WARN("Market-data login refused for a wrong password " +
             std::to_string(gateway_detail::MarketDataLoginRetry::kMaxWrongPasswordRefusals) +
             " times in a row; ending the session");
    const std::uint64_t generation = currentSessionGen();
    {
        // The trader connection never dropped: the stops name the session's end instead.
        std::lock_guard<std::mutex> lock(conditionalOrders->orderMutex);
        conditionalOrders->sessionEndText = kMarketDataPasswordStopText;
    }
    disableProviderAutoLogin();
    setSessionEnding(true);
    emitConnectionStatusSnapshot();
    // After the status: the client's login state is cleared by this error, not set again.
    pushGatewayError(kErrorMarketDataPasswordRefused, kMarketDataPasswordRefusedText, "Login");
    const bool posted = postControlTask([this, generation] {
        // Ending already: only the generation tells this session from a later one.
        if (currentSessionGen() == generation) releaseCurrentSiteSessionOnControlThread();
    });
    if (!posted) LOG_WARN("Session release left to the service stop: control thread is stopping");
}

void GatewayService::retryMarketDataLoginIfDue() {
    if (!mdLoginRetry->takeDue(gateway_detail::MarketDataLoginRetry::Clock::now())) return;
    std::optional<SessionOperationLease> lease;
    if (!takeOperationLease(lease)) return;
    const auto md = marketDataApi();
    // Not connected: the session logs in by itself when the front comes back.
    if (!md || !md->isConnected() || md->isLoggedIn()) return;
    LOG_INFO("Trying the refused market-data login again");
    const auto result =
        gateway_detail::callBroker("MdReqUserLogin", [&] { return md->retryLogin(); });
    if (!result.success) {
        LOG_WARN("Market-data login could not be sent again, error_code=" +
                 std::to_string(result.error.code));
    }
}
