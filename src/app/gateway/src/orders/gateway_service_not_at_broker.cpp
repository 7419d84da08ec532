// Orders the client was told of that never reached the broker: a send whose frame was lost with
// the connection, or whose call threw, and which a recovery's order answer did not list. Such
// an order ends with one update from the gateway, as an insert the broker refused would: its
// close reservation and lock intent go back, an AUTO leg ends as a refused leg, and a cancel of
// it has nothing to send.
//
// Runs on the thread that completes the recovery's last query, under its session lease.

#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "orders/order_entry_state.h"

namespace cf = close_freeze;
namespace pt = ports::trading;

namespace {

constexpr const char* kNotAtBrokerText = "订单未送达交易服务，可使用新的订单标识重新下单";

// The order's last word, from what the gateway recorded when it sent it.
pt::OrderUpdate notAtBrokerReport(const cf::SubmissionRecord& record) {
    pt::OrderUpdate report;
    report.order_id = record.identity.client_order_id;
    report.order_ref = record.order_ref;
    report.front_id = record.front_id;
    report.session_id = record.session_id;
    report.trading_day = record.identity.trading_day;
    if (const auto& sent = record.activity_snapshot) {
        report.instrument_id = sent->instrument_id;
        report.exchange_id = sent->exchange_id;
        report.direction = sent->direction;
        report.offset = sent->offset_flag;
        report.hedge_flag = sent->hedge_flag;
        report.volume_total_original = sent->volume;
    }
    report.volume_traded = 0;
    report.volume_total = report.volume_total_original;
    report.status = "CANCELED";
    report.is_terminal = true;
    report.submit_status = static_cast<std::int32_t>(pt::OrderSubmitStatus::INSERT_REJECTED);
    report.status_msg = kNotAtBrokerText;
    return report;
}

}  // namespace

void GatewayService::endOrderNotAtBroker(const cf::SubmissionRecord& record) {
    const std::string& clientOrderId = record.identity.client_order_id;
    if (record.order_ref.empty() ||
        orderRefToClientOrderId(record.order_ref, record.front_id, record.session_id,
                                record.identity.trading_day) != clientOrderId) {
        LOG_WARN("Order not at the broker has no route to report it by: client_order_id=" +
                 clientOrderId + ", order_ref=" + record.order_ref);
        return;
    }
    if (!record.intent_id.empty() && record.intent_snapshot) {
        std::shared_ptr<cf::IntentRegistry> intents;
        {
            std::lock_guard<std::mutex> lock(orderEntry->registryMutex);
            intents = orderEntry->intents;
        }
        if (intents) intents->transition(record.intent_id, "RETURNED_NOT_ACCEPTED", 0);
    }
    // A leg of a parent kept over a logout is explained before its parent is looked at again.
    resolvePreservedAutoChild(clientOrderId);
    // The books and the client take it as the broker's refusal; a live AUTO parent's leg ends.
    applyOrderReport(notAtBrokerReport(record), false);
}

bool GatewayService::orderNotAtBroker(const std::string& clientOrderId) const {
    if (clientOrderId.empty()) return false;
    const auto registry = orderEntry->currentSubmissions();
    if (!registry) return false;
    const auto record = registry->find(
        {currentSiteId(), currentLoginAccountId(), getTradingDay(), clientOrderId});
    return record && record->submit_evidence == cf::SubmitEvidence::RETURNED_NOT_ACCEPTED &&
           record->refusal_code == "SUBMISSION_NOT_AT_BROKER";
}
