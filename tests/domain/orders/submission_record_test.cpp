/*
 * Checks the JSON text that encodeRecord writes and decodeRecord reads for a submission record.
 * One fully filled record is compared with a handwritten golden text; one table then edits copies
 * of the record and sends them through both directions, and another edits copies of the golden
 * JSON and feeds them to the decoder. The record and the golden text describe the same data, so a
 * change to a written field has to be made in both. A successful decode gives code 0 and outcome
 * 0, while refused text gives code 7 and outcome 1.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "orders/submission_registry.h"

using namespace close_freeze;
using ports::trading::Direction;
using ports::trading::HedgeFlag;
using ports::trading::Offset;
using ports::trading::OrderStatus;
using ports::trading::OrderSubmitStatus;

namespace {

// Fills the three snapshots but leaves some intent fields at their defaults, which still appear in
// the golden text, such as state PREPARED and login_generation 0. Values that could be confused
// differ on purpose: activity_id is "client:c1" while the reservation's linked_activity_id is
// "act", so a swapped key shows up.
SubmissionRecord fullRecord() {
    SubmissionRecord r;
    // Filled by position: site, account, trading day, client order id. They are plain strings, so
    // a swapped pair still compiles and shows only in the golden comparison.
    r.identity = {"S", "A", "20261214", "c1"};
    // The decoder refuses an empty hash, so the record needs some text here to survive a round
    // trip.
    r.payload_hash = "e16801510db89efd";
    r.activity_id = "client:c1";
    r.reservation_id = "shadow-reservation-1";
    r.source = "MANUAL";
    r.order_ref = "7";
    r.activity_lifecycle = "SUBMITTING";
    r.reservation_state = "SUBMITTING";
    r.intent_id = "lock-1";
    r.intent_state = "CALLING";
    r.front_id = 1;
    // A negative session id checks that the sign survives both directions.
    r.session_id = -5;
    r.submit_evidence = SubmitEvidence::UNKNOWN;
    r.record_revision = 3;
    // Kept different from record_revision, because the decoder falls back to the revision when the
    // sequence is absent; equal values would hide that fallback.
    r.global_sequence = 11;
    r.terminal = true;
    r.recovery_actor = "ops";
    r.recovery_role = "operator";
    r.recovery_audit_id = "a1";
    r.recovery_reason = "checked";
    OrderActivityUpdate a;
    a.site_id = "S";
    a.account_id = "A";
    a.client_order_id = "c1";
    a.order_ref = "7";
    a.front_id = 1;
    a.session_id = -5;
    a.exchange_id = "SHFE";
    // The leading space is part of the id and has to come back untrimmed.
    a.order_sys_id = " 12";
    a.trading_day = "20261214";
    a.instrument_id = "rb2605";
    a.direction = Direction::SELL;
    // The text form is "CLOSETODAY", without the underscore of the enumerator.
    a.offset_flag = Offset::CLOSE_TODAY;
    a.hedge_flag = HedgeFlag::HEDGE;
    a.volume = 5;
    a.volume_traded = 1;
    a.volume_remaining = 4;
    a.order_status = OrderStatus::PART_FILLED;
    a.order_submit_status = OrderSubmitStatus::ACCEPTED;
    a.ctp_order_report_observed = true;
    r.activity_snapshot = a;
    CloseReservation res;
    res.reservation_id = "shadow-reservation-1";
    res.owner_type = "MANUAL";
    res.owner_id = "o1";
    // Filled by position: site, account, exchange, instrument, hedge flag, side.
    res.position_key = {"S", "A", "SHFE", "rb2605", HedgeFlag::HEDGE, PositionSide::LONG};
    res.trading_day = "20261214";
    // Written as the number 1, unlike the side and hedge flag, which are written as words.
    // Renumbering the enum would therefore change the stored text.
    res.bucket = CloseBucket::TODAY;
    res.requested_volume = 5;
    res.remaining_volume = 5;
    res.client_order_id = "c1";
    res.linked_activity_id = "act";
    // The state is not part of the reservation's text; decoding sets this same value whatever was
    // encoded.
    res.state = ReservationState::RECOVERY_REQUIRED;
    r.reservation_snapshot = res;
    SubmissionIntent i;
    i.intent_id = "lock-1";
    i.client_order_id = "c1";
    i.operation = "LOCK";
    i.planned_volume = 5;
    // Differs from the HEDGE flag of the activity and the reservation, so the intent's flag cannot
    // be taken from either of them unnoticed.
    i.hedge_flag = HedgeFlag::ARBITRAGE;
    i.applied_trade_ids = {"t1"};
    r.intent_snapshot = i;
    return r;
}

// Written by hand from the record, activity, reservation and intent tables.
const char* kGolden =
    "{\"activity_id\":\"client:c1\",\"activity_lifecycle\":\"SUBMITTING\","
    "\"activity_snapshot\":{\"account_id\":\"A\",\"client_order_id\":\"c1\",\"ctp_order_report_observed\":true,"
    "\"direction\":\"SELL\",\"exchange_id\":\"SHFE\",\"front_id\":1,\"hedge_flag\":\"HEDGE\",\"instrument_id\":"
    "\"rb2605\",\"offset_flag\":\"CLOSETODAY\",\"order_ref\":\"7\",\"order_status\":\"PART_FILLED\","
    "\"order_submit_status\":\"ACCEPTED\",\"order_sys_id\":\" 12\",\"schema_version\":2,\"session_id\":-5,"
    "\"site_id\":\"S\",\"trading_day\":\"20261214\",\"volume\":5,\"volume_remaining\":4,\"volume_traded\":1},"
    "\"front_id\":1,\"global_sequence\":11,"
    "\"identity\":{\"account_id\":\"A\",\"client_order_id\":\"c1\",\"site_id\":\"S\",\"trading_day\":\"20261214\"},"
    "\"intent_id\":\"lock-1\","
    "\"intent_snapshot\":{\"applied_trade_ids\":[\"t1\"],\"applied_trade_volume\":0,\"client_order_id\":\"c1\","
    "\"exchange_id\":\"\",\"hedge_flag\":\"ARBITRAGE\",\"instrument_id\":\"\",\"intent_id\":\"lock-1\","
    "\"intent_type\":\"OPEN_SUBMISSION\",\"lock_plan_id\":\"\",\"login_generation\":0,\"long_position_revision\":0,"
    "\"observed_trade_volume\":0,\"operation\":\"LOCK\",\"order_terminal\":false,\"owner_id\":\"\","
    "\"planned_volume\":5,\"protected_position_side\":\"\",\"reconciliation_revision\":0,"
    "\"short_position_revision\":0,\"state\":\"PREPARED\"},"
    "\"intent_state\":\"CALLING\",\"order_ref\":\"7\",\"payload_hash\":\"e16801510db89efd\","
    "\"record_revision\":3,\"record_type\":\"submission\",\"recovery_actor\":\"ops\",\"recovery_audit_id\":\"a1\","
    "\"recovery_reason\":\"checked\",\"recovery_role\":\"operator\",\"reservation_id\":\"shadow-reservation-1\","
    "\"reservation_snapshot\":{\"bucket\":1,\"client_order_id\":\"c1\",\"linked_activity_id\":\"act\","
    "\"owner_id\":\"o1\",\"owner_type\":\"MANUAL\",\"position_key\":{\"account_id\":\"A\",\"exchange_id\":\"SHFE\","
    "\"hedge_flag\":\"HEDGE\",\"instrument_id\":\"rb2605\",\"position_side\":\"LONG\",\"site_id\":\"S\"},"
    "\"remaining_volume\":5,\"requested_volume\":5,\"reservation_id\":\"shadow-reservation-1\","
    "\"trading_day\":\"20261214\"},"
    "\"reservation_state\":\"SUBMITTING\",\"schema_version\":2,\"session_id\":-5,\"source\":\"MANUAL\","
    "\"submit_evidence\":\"UNKNOWN\",\"terminal\":true}";

// The library's own text for an error of the same kind.
std::string libraryError(const std::function<void()>& fail) {
    // Runs the failing call and puts the decoder's prefix before the library's text. Expected
    // messages thus follow the wording of the installed library instead of a copy that could go
    // stale.
    try {
        fail();
    } catch (const nlohmann::json::exception& e) {
        return std::string("invalid submission WAL JSON: ") + e.what();
    }
    // Reached when the call does not throw. The text lacks the decoder's prefix, so a row built on
    // it fails its message comparison.
    return "no library error";
}

}  // namespace

// The comparison is of exact text, so key order and spacing count: keys are sorted by name and
// there is no whitespace. Encoding the decoded record again shows that the written fields are also
// read back. Fields missing from the text cannot be noticed this way, which is why the next test
// looks at them one by one.
TEST(SubmissionRecordText, GoldenWithAllThreeSnapshots) {
    EXPECT_EQ(SubmissionRegistry::encodeRecord(fullRecord()), kGolden);
    SubmissionRecord back;
    const auto r = SubmissionRegistry::decodeRecord(kGolden, &back);
    // Stops here on failure, since encoding a record that was not decoded would only add a
    // misleading second error.
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(r.outcome, 0);
    EXPECT_EQ(SubmissionRegistry::encodeRecord(back), kGolden);
}

// Encode then decode: what comes back, with the exceptions the format has.
TEST(SubmissionRecordText, RoundTripExceptions) {
    // edit changes the record before it is encoded; check looks at what was decoded from that
    // text.
    struct Row {
        const char* name;
        std::function<void(SubmissionRecord&)> edit;
        std::function<void(const SubmissionRecord&)> check;
    };
    const std::vector<Row> rows = {
        {"part traded not queueing reads as queueing",
         [](SubmissionRecord& r) { r.activity_snapshot->order_status = OrderStatus::PART_FILLED_NOT_QUEUEING; },
         [](const SubmissionRecord& r) { EXPECT_EQ(r.activity_snapshot->order_status, OrderStatus::PART_FILLED); }},
        {"no trade not queueing reads as queueing",
         [](SubmissionRecord& r) { r.activity_snapshot->order_status = OrderStatus::SUBMITTED_NOT_QUEUEING; },
         [](const SubmissionRecord& r) { EXPECT_EQ(r.activity_snapshot->order_status, OrderStatus::SUBMITTED); }},
        {"reservation comes back to be recovered, without unwritten fields",
         [](SubmissionRecord& r) {
             // None of these three fields is in the text, so values other than the decoded
             // defaults are set to show the loss: ACTIVE comes back as RECOVERY_REQUIRED, volume 2
             // as 0, and the id list as empty.
             r.reservation_snapshot->state = ReservationState::ACTIVE;
             r.reservation_snapshot->applied_trade_volume = 2;
             r.reservation_snapshot->applied_trade_ids = {"t1"};
         },
         [](const SubmissionRecord& r) {
             EXPECT_EQ(r.reservation_snapshot->state, ReservationState::RECOVERY_REQUIRED);
             EXPECT_EQ(r.reservation_snapshot->applied_trade_volume, 0);
             EXPECT_TRUE(r.reservation_snapshot->applied_trade_ids.empty());
             // Fields that are written must survive beside the ones that are lost.
             EXPECT_EQ(r.reservation_snapshot->linked_activity_id, "act");
             EXPECT_EQ(r.reservation_snapshot->position_key.hedge_flag, HedgeFlag::HEDGE);
         }},
        {"activity without from-query fields",
         [](SubmissionRecord& r) {
             // Neither field is written, so true and 9 come back as false and 0.
             r.activity_snapshot->from_query = true;
             r.activity_snapshot->query_request_id = 9;
         },
         [](const SubmissionRecord& r) {
             EXPECT_FALSE(r.activity_snapshot->from_query);
             EXPECT_EQ(r.activity_snapshot->query_request_id, 0u);
             EXPECT_EQ(r.activity_snapshot->order_sys_id, " 12");
         }},
        {"intent sequence reads 0", [](SubmissionRecord& r) { r.intent_snapshot->global_sequence = 44; },
         [](const SubmissionRecord& r) {
             // This is the intent's own sequence, which its snapshot omits; the record's sequence
             // of 11 is still checked in the loop below.
             EXPECT_EQ(r.intent_snapshot->global_sequence, 0u);
             EXPECT_EQ(r.intent_snapshot->hedge_flag, HedgeFlag::ARBITRAGE);
         }},
        {"out-of-range enums read as catch-alls",
         [](SubmissionRecord& r) {
             // Casts outside the enumerators must still encode to text the decoder accepts, so a
             // stray value costs its meaning but not the whole record.
             r.submit_evidence = static_cast<SubmitEvidence>(9);
             r.activity_snapshot->direction = static_cast<Direction>(7);
             r.activity_snapshot->offset_flag = static_cast<Offset>(9);
             r.activity_snapshot->hedge_flag = static_cast<HedgeFlag>(8);
             r.activity_snapshot->order_submit_status = static_cast<OrderSubmitStatus>(12);
             r.reservation_snapshot->position_key.position_side = static_cast<PositionSide>(4);
         },
         [](const SubmissionRecord& r) {
             EXPECT_EQ(r.submit_evidence, SubmitEvidence::UNKNOWN);
             EXPECT_EQ(r.activity_snapshot->direction, Direction::UNKNOWN);
             EXPECT_EQ(r.activity_snapshot->offset_flag, Offset::UNKNOWN);
             EXPECT_EQ(r.activity_snapshot->hedge_flag, HedgeFlag::UNKNOWN);
             EXPECT_EQ(r.activity_snapshot->order_submit_status, OrderSubmitStatus::UNKNOWN);
             // The catch-all of a side is SHORT and not an unknown value, so a stray 4 becomes
             // indistinguishable from a real short side.
             EXPECT_EQ(r.reservation_snapshot->position_key.position_side, PositionSide::SHORT);
         }},
        {"a refusal's code and text come back; a record without one writes neither key",
         [](SubmissionRecord& r) {
             r.submit_evidence = SubmitEvidence::RETURNED_NOT_ACCEPTED;
             r.refusal_code = "CTP_ERROR_31";
             // Multi-byte UTF-8 after an ASCII prefix checks that the message passes through the
             // JSON text unchanged.
             r.refusal_message = "CTP:资金不足";
         },
         [](const SubmissionRecord& r) {
             EXPECT_EQ(r.refusal_code, "CTP_ERROR_31");
             EXPECT_EQ(r.refusal_message, "CTP:资金不足");
             // Encodes a fresh record without a refusal; searching for the shared prefix covers
             // both keys at once.
             EXPECT_EQ(SubmissionRegistry::encodeRecord(fullRecord()).find("refusal_"), std::string::npos);
         }},
        {"no snapshots",
         [](SubmissionRecord& r) {
             r.activity_snapshot.reset();
             r.reservation_snapshot.reset();
             r.intent_snapshot.reset();
         },
         [](const SubmissionRecord& r) {
             // Absent snapshots stay absent instead of coming back as default objects, and the
             // fields around them are unaffected.
             EXPECT_FALSE(r.activity_snapshot || r.reservation_snapshot || r.intent_snapshot);
             EXPECT_EQ(r.recovery_audit_id, "a1");
             EXPECT_EQ(r.session_id, -5);
         }},
    };
    for (const auto& row : rows) {
        // A fresh record per row keeps one row's edit from leaking into the next.
        SubmissionRecord r = fullRecord();
        row.edit(r);
        SubmissionRecord back;
        const auto result = SubmissionRegistry::decodeRecord(SubmissionRegistry::encodeRecord(r), &back);
        // A row that fails to decode ends the whole test, because the checks dereference snapshots
        // that may be absent after a failure.
        ASSERT_EQ(result.code, 0) << row.name << ": " << result.message;
        EXPECT_EQ(back.identity, r.identity) << row.name;
        // No row edits the revision or the sequence, so both must match fullRecord whatever else
        // was changed.
        EXPECT_EQ(back.record_revision, 3u) << row.name;
        EXPECT_EQ(back.global_sequence, 11u) << row.name;
        row.check(back);
    }
}

TEST(SubmissionRecordText, DecoderCases) {
    using nlohmann::json;
    // Parsed once and kept const; the rows work on copies of it.
    const json golden = json::parse(kGolden);
    struct Row {
        const char* name;
        std::function<std::string()> text;
        int code;
        std::string message;
        std::function<void(const SubmissionRecord&)> check;
    };
    // Turns an edit into a function that produces the edited text. The edit runs when the loop
    // calls text(), after the temporary passed in here is gone, so the inner lambda has to capture
    // it by value; a reference would dangle.
    auto edited = [golden](const std::function<void(json&)>& edit) {
        return [golden, edit] {
            json j = golden;
            edit(j);
            return j.dump();
        };
    };
    // Fills the check slot of rows that expect a refusal, where the loop does not call it.
    auto nothing = [](const SubmissionRecord&) {};
    // Refusals carry two kinds of message. Malformed JSON or a missing required key of the record
    // or its activity passes on the library's text, while values the decoder rejects itself get a
    // fixed text per part. A mistyped intent key also gets the fixed text. Strictness differs by
    // field: a reservation's hedge flag may be the word or a code, so "2" reads as ARBITRAGE, but
    // "speculation" refuses the record, and bucket 3 is refused rather than counted as general.
    const std::vector<Row> rows = {
        {"not JSON", [] { return std::string("{nope"); }, 7, libraryError([] { json parsed = json::parse("{nope"); (void)parsed; }), nothing},
        {"not an object", [] { return std::string("[1]"); }, 7,
         libraryError([] { (void)json::parse("[1]").value("schema_version", 0); }), nothing},
        {"lower-case evidence", edited([](json& j) { j["submit_evidence"] = "calling"; }), 7,
         "invalid submission WAL identity or evidence", nothing},
        {"empty payload hash", edited([](json& j) { j["payload_hash"] = ""; }), 7,
         "invalid submission WAL identity or evidence", nothing},
        {"record type intent", edited([](json& j) { j["record_type"] = "intent"; }), 7,
         "unsupported submission WAL record", nothing},
        {"schema 3", edited([](json& j) { j["schema_version"] = 3; }), 7, "unsupported submission WAL record", nothing},
        {"no schema", edited([](json& j) { j.erase("schema_version"); }), 7, "unsupported submission WAL record", nothing},
        {"no payload hash", edited([](json& j) { j.erase("payload_hash"); }), 7,
         libraryError([] { (void)json::object().at("payload_hash"); }), nothing},
        {"defaults of global_sequence and terminal (UNKNOWN)",
         edited([](json& j) {
             // With the sequence gone the decoder uses record_revision, so 3 is expected and not
             // the golden 11. With terminal gone it is derived from the evidence, and UNKNOWN
             // gives true.
             j.erase("global_sequence");
             j.erase("terminal");
         }),
         0, "",
         [](const SubmissionRecord& r) {
             EXPECT_EQ(r.global_sequence, 3u);
             EXPECT_TRUE(r.terminal);
         }},
        {"default terminal of CALLING",
         edited([](json& j) {
             // The golden text says true, so the key has to be removed before the default can be
             // seen; CALLING then gives false.
             j.erase("terminal");
             j["submit_evidence"] = "CALLING";
         }),
         0, "", [](const SubmissionRecord& r) { EXPECT_FALSE(r.terminal); }},
        {"schema 1 ignores snapshots", edited([](json& j) { j["schema_version"] = 1; }), 0, "",
         [](const SubmissionRecord& r) { EXPECT_FALSE(r.activity_snapshot || r.reservation_snapshot || r.intent_snapshot); }},
        {"activity without order_ref", edited([](json& j) { j["activity_snapshot"].erase("order_ref"); }), 7,
         libraryError([] { (void)json::object().at("order_ref"); }), nothing},
        {"activity without order_sys_id", edited([](json& j) { j["activity_snapshot"].erase("order_sys_id"); }), 0, "",
         [](const SubmissionRecord& r) { EXPECT_EQ(r.activity_snapshot->order_sys_id, ""); }},
        {"activity volume 0", edited([](json& j) { j["activity_snapshot"]["volume"] = 0; }), 7,
         "invalid submission activity snapshot", nothing},
        {"activity schema 1 codes",
         edited([](json& j) {
             auto& a = j["activity_snapshot"];
             // This version belongs to the activity alone and is separate from the record's.
             // Version 1 here switches the enum fields to short codes, whereas version 1 on the
             // record makes the decoder skip the snapshots.
             a["schema_version"] = 1;
             a["offset_flag"] = "2";
             a["direction"] = "1";
             a["hedge_flag"] = "2";
             a["order_status"] = "b";
             a["order_submit_status"] = "4";
         }),
         0, "",
         [](const SubmissionRecord& r) {
             // An offset code with no match is tolerated and reads as UNKNOWN; the snapshot is
             // still accepted.
             EXPECT_EQ(r.activity_snapshot->offset_flag, Offset::UNKNOWN);
             EXPECT_EQ(r.activity_snapshot->direction, Direction::SELL);
             EXPECT_EQ(r.activity_snapshot->hedge_flag, HedgeFlag::ARBITRAGE);
             EXPECT_EQ(r.activity_snapshot->order_status, OrderStatus::NOT_TOUCHED);
             EXPECT_EQ(r.activity_snapshot->order_submit_status, OrderSubmitStatus::INSERT_REJECTED);
         }},
        {"activity schema 1 direction 00",
         edited([](json& j) {
             auto& a = j["activity_snapshot"];
             // The other fields are changed to codes as well, so that the two-character direction
             // is the value under test. Unlike the unmatched offset above, it refuses the whole
             // record.
             a["schema_version"] = 1;
             a["offset_flag"] = "1";
             a["hedge_flag"] = "1";
             a["order_status"] = "3";
             a["order_submit_status"] = "3";
             a["direction"] = "00";
         }),
         7, "invalid submission activity snapshot", nothing},
        {"reservation bucket 3", edited([](json& j) { j["reservation_snapshot"]["bucket"] = 3; }), 7,
         "invalid submission reservation snapshot", nothing},
        {"reservation side long", edited([](json& j) { j["reservation_snapshot"]["position_key"]["position_side"] = "long"; }),
         7, "invalid submission reservation snapshot", nothing},
        {"reservation hedge 2", edited([](json& j) { j["reservation_snapshot"]["position_key"]["hedge_flag"] = "2"; }), 0,
         "", [](const SubmissionRecord& r) { EXPECT_EQ(r.reservation_snapshot->position_key.hedge_flag, HedgeFlag::ARBITRAGE); }},
        {"reservation hedge of another spelling",
         edited([](json& j) { j["reservation_snapshot"]["position_key"]["hedge_flag"] = "speculation"; }), 7,
         "invalid submission reservation snapshot", nothing},
        {"intent with empty client order id", edited([](json& j) { j["intent_snapshot"]["client_order_id"] = ""; }), 7,
         "invalid submission intent snapshot", nothing},
        {"intent type UNKNOWN", edited([](json& j) { j["intent_snapshot"]["intent_type"] = "UNKNOWN"; }), 7,
         "invalid submission intent snapshot", nothing},
        {"intent with a mistyped key", edited([](json& j) { j["intent_snapshot"]["planned_volume"] = "5"; }), 7,
         "invalid submission intent snapshot", nothing},
    };
    for (const auto& row : rows) {
        SubmissionRecord out;
        const auto r = SubmissionRegistry::decodeRecord(row.text(), &out);
        // Non-fatal checks let the remaining rows run after one fails.
        EXPECT_EQ(r.code, row.code) << row.name;
        EXPECT_EQ(r.message, row.message) << row.name;
        EXPECT_EQ(r.outcome, row.code == 0 ? 0 : 1) << row.name;
        // The checks dereference snapshots, so they run only after a successful decode.
        if (r.code == 0) row.check(out);
    }
    // The text is valid, so the missing output is the sole cause of the failure. It gives code 1,
    // which keeps a caller's mistake apart from the code 7 of refused text.
    const auto nullOut = SubmissionRegistry::decodeRecord(kGolden, nullptr);
    EXPECT_EQ(nullOut.code, 1);
    EXPECT_EQ(nullOut.message, "record output is null");
}
