#pragma once

// One sendOrder call's working state: what it settled about the order, the close-freeze
// admission of a close order, and the frame the pre-submit hook reads and writes while the
// adapter runs it. All of it lives on the calling thread's stack for the length of the call.
//
// Reservation ownership: the ledger replays the reservation of an earlier submission with the
// same client order id, key, day, bucket, volume and owner. Such a reservation belongs to that
// earlier, possibly live order; a call that merely replayed it never releases or marks it.

#include <optional>
#include <string>

#include "gateway/gateway_service.h"
#include "gateway/types_requests.h"
#include "orders/intent_registry.h"
#include "orders/position_key.h"
#include "orders/submission_registry.h"

namespace gateway_detail {

// The stable hash of GatewayService::orderSubmissionPayload(request), without building the text.
std::string orderSubmissionPayloadHash(const gateway::types::NewOrderRequest& request);

}  // namespace gateway_detail

struct GatewayService::CloseFreezeAdmission {
    bool shadow_active = false;    // a shadow record exists; the shadow finish reports to it
    bool shadow_accepted = false;  // the close volume is covered by a reservation
    std::string shadow_error;
    std::string reservation_id;
    bool reservation_owned = false;  // made by this call, or an AUTO child's own
    std::optional<close_freeze::PositionKey> position_key;
    std::optional<close_freeze::PositionAvailability> availability_before;
};

struct GatewayService::SubmissionCall {
    SubmissionCall(const gateway::types::NewOrderRequest& r, std::string* m,
                   gateway::types::OrderSubmissionResult* o)
        : request(r), message(m), out(o) {}

    const gateway::types::NewOrderRequest& request;
    std::string* message;
    gateway::types::OrderSubmissionResult* out;
    gateway::types::OrderSubmissionResult result;

    std::string client_order_id;
    std::string raw_source;
    std::string source;  // one of the supported sources, else "MANUAL"
    std::string owner_id;
    std::string renderer_precheck;
    std::string exchange_id;
    bool combination = false;
    bool shadow_enabled = false;
    bool enforcement_enabled = false;
    CloseFreezeAdmission admission;
};

// Copies the hook needs, and what it leaves for the outcome mapping.
struct GatewayService::PreSubmitHookFrame {
    std::shared_ptr<close_freeze::SubmissionRegistry> registry;
    close_freeze::SubmissionIdentity identity;
    std::string payload_hash;
    std::string source;
    std::string reservation_id;
    int front_id = 0;
    int session_id = 0;
    std::string exchange_id;
    std::shared_ptr<close_freeze::IntentRegistry> intents;
    std::optional<close_freeze::SubmissionIntent> lock_intent;
    const gateway::types::NewOrderRequest* request = nullptr;  // sendOrder's, for the call

    // Written by the hook.
    bool ran = false;
    std::string order_ref;
    bool route_maps_stored = false;
    bool lock_intent_recorded = false;
    // A call that never reached the registry reports neither a replay nor a commit.
    close_freeze::SubmissionResult registry_result;
};
