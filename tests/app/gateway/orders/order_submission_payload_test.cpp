// The payload of a submission, whose hash decides replay or conflict for a repeated client
// order id, and the pre-submit hook's answers, run the way the adapter runs it.

#include <gtest/gtest.h>

#include <string>

#include "gateway/gateway_service.h"
#include "gateway_test_peer.h"
#include "orders/order_submission_state.h"
#include "orders/intent_registry.h"
#include "orders/submission_registry.h"

namespace {

namespace pt = ports::trading;
namespace gt = gateway::types;
using close_freeze::SubmissionPersistenceMode;
using close_freeze::SubmissionRegistry;

// The baseline the cases below vary. With price 3500 it gives the payload
// rb2610|0|0|1|3500|3|2|3|1||||0|0|0, so a field changed here shifts the expected texts and, in
// the hash test, the fixed hash.
gt::NewOrderRequest limitBuy(double price) {
    gt::NewOrderRequest r;
    r.instrument_id = "rb2610";
    r.direction = pt::Direction::BUY;
    r.offset = pt::Offset::OPEN;
    r.hedge_flag = pt::HedgeFlag::SPECULATION;
    r.price = price;
    r.volume = 3;
    r.price_type = pt::PriceType::LIMIT;
    r.time_in_force = pt::TimeInForce::GFD;
    r.volume_condition = pt::VolumeCondition::ANY;
    return r;
}

// Pins the place of each field: instrument, direction, offset, hedge flag, price, volume, price
// type, time in force, volume condition, then operation, protected side, lock plan, long and short
// revision and login generation. Empty context texts keep their place between the bars, so a plain
// order shows four bars in a row before its zeros.
TEST(SubmissionPayload, FieldsInOrderWithTheirCodes) {
    using std::string_literals::operator""s;
    struct Row {
        const char* name;
        gt::NewOrderRequest request;
        // Held as std::string because the row of unknown values contains NUL bytes. Its literal
        // carries the s suffix to keep the full length; a plain literal would be cut at the first
        // \0.
        std::string text;
    };
    // An UNKNOWN direction, offset or hedge flag is written as a NUL byte, while an UNKNOWN price
    // type, time in force or volume condition gets the same code as LIMIT, GFD and ANY: 2, 3 and
    // 1. The tail of this row is therefore equal to the baseline's.
    auto unknown = limitBuy(3500);
    unknown.direction = pt::Direction::UNKNOWN;
    unknown.offset = pt::Offset::UNKNOWN;
    unknown.hedge_flag = pt::HedgeFlag::UNKNOWN;
    unknown.price_type = pt::PriceType::UNKNOWN;
    unknown.time_in_force = pt::TimeInForce::UNKNOWN;
    unknown.volume_condition = pt::VolumeCondition::UNKNOWN;
    auto closeYesterday = limitBuy(3500);
    closeYesterday.direction = pt::Direction::SELL;
    closeYesterday.offset = pt::Offset::CLOSE_YESTERDAY;
    closeYesterday.hedge_flag = pt::HedgeFlag::HEDGE;
    closeYesterday.price_type = pt::PriceType::BEST;
    closeYesterday.time_in_force = pt::TimeInForce::IOC;
    closeYesterday.volume_condition = pt::VolumeCondition::ALL;
    auto closeToday = limitBuy(-2.5);
    closeToday.offset = pt::Offset::CLOSE_TODAY;
    closeToday.hedge_flag = pt::HedgeFlag::ARBITRAGE;
    closeToday.price_type = pt::PriceType::MARKET;
    closeToday.time_in_force = pt::TimeInForce::GTC;
    closeToday.volume_condition = pt::VolumeCondition::MIN;
    auto lock = limitBuy(3500);
    lock.context.operation = "LOCK";
    lock.context.protected_position_side = "LONG";
    lock.context.lock_plan_id = "plan-1";
    // The two revisions differ so that swapping the long and short fields would show in the text.
    lock.context.long_position_revision = 7;
    lock.context.short_position_revision = 8;
    // The largest unsigned 64-bit value, which would come out as -1 if it passed through a signed
    // type on its way to the text.
    lock.context.login_generation = 18446744073709551615ULL;
    const Row rows[] = {
        {"0.1 keeps its seventeen digits", limitBuy(0.1),
         "rb2610|0|0|1|0.10000000000000001|3|2|3|1||||0|0|0"},
        {"a whole price has no decimals", limitBuy(3500), "rb2610|0|0|1|3500|3|2|3|1||||0|0|0"},
        {"unknown values", unknown, "rb2610|\0|\0|\0|3500|3|2|3|1||||0|0|0"s},
        {"other codes", closeYesterday, "rb2610|1|4|3|3500|3|3|1|3||||0|0|0"},
        {"more codes", closeToday, "rb2610|0|3|2|-2.5|3|1|5|2||||0|0|0"},
        {"lock fields", lock,
         "rb2610|0|0|1|3500|3|2|3|1|LOCK|LONG|plan-1|7|8|18446744073709551615"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = GatewayService::orderSubmissionPayload(row.request);
        EXPECT_EQ(text, row.text);
        // sendOrder hashes the same bytes without building the text.
        EXPECT_EQ(gateway_detail::orderSubmissionPayloadHash(row.request),
                  SubmissionRegistry::stablePayloadHash(row.text));
    }
}

// Stored records carry this hash: the text and the hash function must never drift.
TEST(SubmissionPayload, HashOfAKnownPayload) {
    // The price 0.1 needs all seventeen digits, so a change in number formatting breaks this hash
    // just as a change of the hash function does.
    EXPECT_EQ(SubmissionRegistry::stablePayloadHash(
                  GatewayService::orderSubmissionPayload(limitBuy(0.1))),
              "9900213a5d4fc896");
}

// The hook compares payload hashes under one identity, so a repeat that differs only in these
// fields still counts as the same order and not as a conflict.
TEST(SubmissionPayload, IdentityAndSourceAreNotPartOfIt) {
    auto a = limitBuy(3500);
    auto b = a;
    b.client_order_id = "another";
    b.exchange_id = "SHFE";
    b.context.submission_source = "CONDITIONAL";
    b.context.owner_id = "owner";
    b.context.renderer_precheck = "PASSED";
    EXPECT_EQ(GatewayService::orderSubmissionPayload(a), GatewayService::orderSubmissionPayload(b));
    // Doubles near 3500 lie about 4.5e-13 apart, so a difference of 1e-10 is a different price.
    // Formatting with six significant digits would print both as 3500 and hide it.
    b.price = 3500.0000000001;
    EXPECT_NE(GatewayService::orderSubmissionPayload(a), GatewayService::orderSubmissionPayload(b));
}

// ---- The pre-submit hook ----

class PreSubmitHook : public ::testing::Test {
  protected:
    PreSubmitHook() : peer(service) {}

    // Frames of one test differ only by their client order id. Asking twice for the same id gives
    // the same identity and, as long as the request is unchanged, the same payload hash, which is
    // what makes the second one a replay.
    GatewayService::PreSubmitHookFrame frame(const std::string& cid) {
        GatewayService::PreSubmitHookFrame f;
        f.registry = registry;
        f.identity = {"sim", "u1", "20261214", cid};
        f.payload_hash = SubmissionRegistry::stablePayloadHash(
            GatewayService::orderSubmissionPayload(request));
        f.source = "MANUAL";
        f.front_id = 1;
        f.session_id = 77;
        f.exchange_id = "SHFE";
        f.intents = intents;
        // The frame borrows the fixture's request. Its hash was taken a few lines up, so changing
        // the request after this call would leave the hash and the order out of step.
        f.request = &request;
        return f;
    }

    GatewayService service{GatewayConfig{}};
    // Built from a reference to the service, and members are initialised in declaration order, so
    // it has to stay below it.
    GatewayServiceTestPeer peer;
    gt::NewOrderRequest request = limitBuy(3500);
    // All frames of a test share this registry, which is how a later frame meets an earlier one's
    // record. GoogleTest builds a new fixture for each test, so "c1" is free again in the next.
    std::shared_ptr<SubmissionRegistry> registry = std::make_shared<SubmissionRegistry>(
        "unused.wal", SubmissionPersistenceMode::IN_MEMORY);
    std::shared_ptr<close_freeze::IntentRegistry> intents =
        std::make_shared<close_freeze::IntentRegistry>("unused.intents.wal",
                                                       SubmissionPersistenceMode::IN_MEMORY);
};

// Status 0 lets the send go out, 1 answers a replay from the stored record, and 2 stops the send.
TEST_F(PreSubmitHook, SendsOnceThenReplays) {
    auto first = frame("c1");
    const auto sent = peer.runPreSubmitHook(first, "101");
    EXPECT_EQ(sent.status, 0);
    EXPECT_TRUE(sent.reason.empty());
    EXPECT_EQ(first.order_ref, "101");
    EXPECT_TRUE(first.route_maps_stored);
    // The route is found by order reference, front, session and trading day together; 1, 77 and
    // 20261214 are the values the frame carried.
    EXPECT_EQ(service.orderRefToClientOrderId("101", 1, 77, "20261214"), "c1");
    const auto stored = registry->find(first.identity);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->activity_id, "client:c1");
    EXPECT_EQ(stored->intent_id, "c1");
    EXPECT_EQ(stored->intent_state, "CALLING");
    EXPECT_EQ(stored->activity_lifecycle, "SUBMITTING");
    ASSERT_TRUE(stored->activity_snapshot);
    EXPECT_EQ(stored->activity_snapshot->volume_remaining, 3);
    EXPECT_EQ(stored->activity_snapshot->order_status, pt::OrderStatus::UNKNOWN);

    // A second run of one frame stops, so a hook can never send twice.
    EXPECT_EQ(peer.runPreSubmitHook(first, "102").status, 2);

    // Without this the route from the first run would still be there, and the empty lookup below
    // could not show that the replay stored none.
    peer.clearOrderRouteMaps();
    auto again = frame("c1");
    const auto replay = peer.runPreSubmitHook(again, "102");
    EXPECT_EQ(replay.status, 1);
    EXPECT_EQ(replay.reason, "SUBMISSION_REPLAYED");
    EXPECT_FALSE(again.route_maps_stored);
    EXPECT_TRUE(service.clientOrderIdToOrderRef("c1").empty());  // no second prepare
    // The replay hands back the reference of the first send, 101, and drops the 102 it was
    // offered.
    EXPECT_EQ(again.registry_result.record.order_ref, "101");
}

// Both early stops must leave no record behind, otherwise a later valid send under the same id
// would be taken for a repeat.
TEST_F(PreSubmitHook, StopsWithoutAReferenceOrAReservation) {
    auto noRef = frame("c1");
    const auto answer = peer.runPreSubmitHook(noRef, "");
    EXPECT_EQ(answer.status, 2);
    EXPECT_EQ(answer.reason, "INVALID_ORDER_REF");
    EXPECT_FALSE(registry->find(noRef.identity));
    EXPECT_FALSE(noRef.route_maps_stored);

    // The reservation named here was never made, so the hook stops before it writes a record or a
    // route, even though the order reference is valid.
    auto gone = frame("c2");
    gone.reservation_id = "shadow-reservation-1";
    const auto missing = peer.runPreSubmitHook(gone, "101");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.reason, "RESERVATION_SNAPSHOT_MISSING");
    EXPECT_FALSE(registry->find(gone.identity));
    EXPECT_TRUE(service.clientOrderIdToOrderRef("c2").empty());

    // The id "c1" can still be sent because the run without a reference recorded nothing. That
    // send then provides the record the next frame conflicts with.
    auto other = frame("c1");
    ASSERT_EQ(peer.runPreSubmitHook(other, "101").status, 0);
    auto conflict = frame("c1");
    conflict.payload_hash = "another";
    const auto refused = peer.runPreSubmitHook(conflict, "102");
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.reason, "IDEMPOTENCY_CONFLICT");
}

// A lock intent that contradicts the intent registry leaves the order uncertain although its
// CALLING record was written.
TEST_F(PreSubmitHook, AContradictingLockIntentIsUncertain) {
    close_freeze::SubmissionIntent intent;
    intent.intent_id = "lock:plan-1";
    intent.client_order_id = "c1";
    intent.operation = "LOCK";
    intent.instrument_id = "rb2610";
    intent.exchange_id = "SHFE";
    intent.planned_volume = 3;
    // Same intent id, different instrument: the registry already holds hc2610 when the hook brings
    // rb2610 under "lock:plan-1".
    auto stored = intent;
    stored.instrument_id = "hc2610";
    ASSERT_TRUE(intents->prepare(stored).ok());

    auto f = frame("c1");
    f.lock_intent = intent;
    const auto answer = peer.runPreSubmitHook(f, "101");
    EXPECT_EQ(answer.status, 3);
    EXPECT_EQ(answer.reason, "LOCK_INTENT_RECOVERY_REQUIRED");
    EXPECT_FALSE(f.lock_intent_recorded);
    // Status 3 differs from the stops with status 2 in that the submission record exists, so the
    // id is taken and the outcome has to be recovered.
    ASSERT_TRUE(registry->find(f.identity));
    EXPECT_EQ(registry->find(f.identity)->intent_id, "lock:plan-1");

    // The counterpart: an intent id the registry has not seen is recorded and the send goes ahead,
    // so the refusal above comes from the contradiction and not from carrying a lock intent.
    auto fresh = frame("c2");
    auto own = intent;
    own.intent_id = "lock:plan-2";
    own.client_order_id = "c2";
    fresh.lock_intent = own;
    EXPECT_EQ(peer.runPreSubmitHook(fresh, "102").status, 0);
    EXPECT_TRUE(fresh.lock_intent_recorded);
}

}  // namespace
