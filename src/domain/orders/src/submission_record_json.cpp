// Text form of one submission record in the submission log.

#include <nlohmann/json.hpp>

#include "intent_json.h"
#include "orders/submission_registry.h"

namespace close_freeze {

using nlohmann::json;
using ports::trading::Direction;
using ports::trading::HedgeFlag;
using ports::trading::Offset;
using ports::trading::OrderStatus;
using ports::trading::OrderSubmitStatus;

namespace {

// The result goes into the log, and directionFromText must know the same spellings. A direction
// outside the two sides is written as UNKNOWN rather than refused.
const char* directionText(Direction d) {
    if (d == Direction::BUY) return "BUY";
    if (d == Direction::SELL) return "SELL";
    return "UNKNOWN";
}

// CLOSETODAY and CLOSEYESTERDAY have no underscore, unlike the enumerators. offsetFromText looks
// for exactly these spellings and turns other text into UNKNOWN without an error, so a spelling
// changed on one side alone would silently lose the offset.
const char* offsetText(Offset o) {
    switch (o) {
        case Offset::OPEN: return "OPEN";
        case Offset::CLOSE: return "CLOSE";
        case Offset::CLOSE_TODAY: return "CLOSETODAY";
        case Offset::CLOSE_YESTERDAY: return "CLOSEYESTERDAY";
        default: return "UNKNOWN";
    }
}

// Two pairs of states share a text, so the round trip is not exact: PART_FILLED_NOT_QUEUEING is
// written as PART_FILLED and read back as PART_FILLED. The queueing difference does not survive a
// restart.
const char* orderStatusText(OrderStatus s) {
    switch (s) {
        case OrderStatus::FILLED: return "FILLED";
        case OrderStatus::PART_FILLED:
        case OrderStatus::PART_FILLED_NOT_QUEUEING: return "PART_FILLED";
        case OrderStatus::SUBMITTED:
        case OrderStatus::SUBMITTED_NOT_QUEUEING: return "SUBMITTED";
        case OrderStatus::CANCELED: return "CANCELED";
        case OrderStatus::NOT_TOUCHED: return "NOT_TOUCHED";
        case OrderStatus::TOUCHED: return "TOUCHED";
        default: return "UNKNOWN";
    }
}

json activityJson(const OrderActivityUpdate& u) {
    json o = json::object();
    // This number belongs to the snapshot and is separate from the record's own.
    // decodeActivitySnapshot uses it to choose between the names written here and the
    // one-character codes.
    o["schema_version"] = 2;
    o["site_id"] = u.site_id;
    o["account_id"] = u.account_id;
    o["client_order_id"] = u.client_order_id;
    o["order_ref"] = u.order_ref;
    o["front_id"] = u.front_id;
    o["session_id"] = u.session_id;
    o["exchange_id"] = u.exchange_id;
    o["order_sys_id"] = u.order_sys_id;
    o["trading_day"] = u.trading_day;
    o["instrument_id"] = u.instrument_id;
    o["direction"] = directionText(u.direction);
    o["offset_flag"] = offsetText(u.offset_flag);
    o["hedge_flag"] = detail::hedgeFlagText(u.hedge_flag);
    o["volume"] = u.volume;
    o["volume_traded"] = u.volume_traded;
    o["volume_remaining"] = u.volume_remaining;
    o["order_status"] = orderStatusText(u.order_status);
    o["order_submit_status"] = toString(u.order_submit_status);
    o["ctp_order_report_observed"] = u.ctp_order_report_observed;
    return o;
}

// The reservation's state is not written. decodeReservationSnapshot sets it to RECOVERY_REQUIRED,
// so a reservation read from the log does not come back as settled.
json reservationJson(const CloseReservation& r) {
    json key = json::object();
    key["site_id"] = r.position_key.site_id;
    key["account_id"] = r.position_key.account_id;
    key["exchange_id"] = r.position_key.exchange_id;
    key["instrument_id"] = r.position_key.instrument_id;
    key["hedge_flag"] = detail::hedgeFlagText(r.position_key.hedge_flag);
    key["position_side"] = toString(r.position_key.position_side);
    json o = json::object();
    o["reservation_id"] = r.reservation_id;
    o["owner_type"] = r.owner_type;
    o["owner_id"] = r.owner_id;
    o["position_key"] = key;
    o["trading_day"] = r.trading_day;
    // The bucket is stored as the enumerator's number, not as its name. Reordering CloseBucket
    // would therefore change the meaning of records already in a log.
    o["bucket"] = static_cast<std::int32_t>(r.bucket);
    o["requested_volume"] = r.requested_volume;
    o["remaining_volume"] = r.remaining_volume;
    o["client_order_id"] = r.client_order_id;
    o["linked_activity_id"] = r.linked_activity_id;
    return o;
}

// Version-2 texts; anything else is the catch-all.
Direction directionFromText(const std::string& t) {
    if (t == "BUY") return Direction::BUY;
    if (t == "SELL") return Direction::SELL;
    return Direction::UNKNOWN;
}

Offset offsetFromText(const std::string& t) {
    if (t == "OPEN") return Offset::OPEN;
    if (t == "CLOSE") return Offset::CLOSE;
    if (t == "CLOSETODAY") return Offset::CLOSE_TODAY;
    if (t == "CLOSEYESTERDAY") return Offset::CLOSE_YESTERDAY;
    return Offset::UNKNOWN;
}

OrderStatus orderStatusFromText(const std::string& t) {
    if (t == "FILLED") return OrderStatus::FILLED;
    if (t == "PART_FILLED") return OrderStatus::PART_FILLED;
    if (t == "SUBMITTED") return OrderStatus::SUBMITTED;
    if (t == "CANCELED") return OrderStatus::CANCELED;
    if (t == "NOT_TOUCHED") return OrderStatus::NOT_TOUCHED;
    if (t == "TOUCHED") return OrderStatus::TOUCHED;
    return OrderStatus::UNKNOWN;
}

// Tries the values 0 to 6 against toString, so reading follows the written spellings without a
// second table. A status added beyond 6 would be read as UNKNOWN until the bound is raised.
OrderSubmitStatus submitStatusFromText(const std::string& t) {
    for (int v = 0; v < 7; ++v) {
        if (t == toString(static_cast<OrderSubmitStatus>(v))) return static_cast<OrderSubmitStatus>(v);
    }
    return OrderSubmitStatus::UNKNOWN;
}

// The broker's one-character codes of schema version 1.
Direction directionFromCode(char c) {
    if (c == '0') return Direction::BUY;
    if (c == '1') return Direction::SELL;
    return Direction::UNKNOWN;
}

Offset offsetFromCode(char c) {
    if (c == '0') return Offset::OPEN;
    if (c == '1') return Offset::CLOSE;
    if (c == '3') return Offset::CLOSE_TODAY;
    if (c == '4') return Offset::CLOSE_YESTERDAY;
    return Offset::UNKNOWN;
}

// The digits are cast straight to the enumerator of the same value, so '3' becomes the OrderStatus
// with value 3. The first six values of OrderStatus must therefore keep their numbers, or
// version-1 snapshots are misread. The letters lie outside that run and are mapped by name.
OrderStatus orderStatusFromCode(char c) {
    if (c >= '0' && c <= '5') return static_cast<OrderStatus>(c - '0');
    if (c == 'b') return OrderStatus::NOT_TOUCHED;
    if (c == 'c') return OrderStatus::TOUCHED;
    return OrderStatus::UNKNOWN;
}

// The same cast as for the order status, here for seven values: '6' becomes the enumerator with
// value 6, while '7' or a letter becomes UNKNOWN.
OrderSubmitStatus submitStatusFromCode(char c) {
    if (c >= '0' && c <= '6') return static_cast<OrderSubmitStatus>(c - '0');
    return OrderSubmitStatus::UNKNOWN;
}

// Reads a mandatory string: at() throws when the key is missing and get() throws when the value is
// not a string. Fields read with value() instead may be absent, but a present value of the wrong
// type throws there too.
std::string text(const json& o, const char* key) { return o.at(key).get<std::string>(); }

// JSON library errors (missing keys, wrong types) pass through to the record decoder.
bool decodeActivitySnapshot(const json& o, OrderActivityUpdate* out) {
    if (out == nullptr) return false;
    // A snapshot without a version counts as version 1. The enclosing record's version does not
    // decide this, so a version-2 record may carry an activity snapshot in the older code form.
    const int schema = o.value("schema_version", 1);
    if (schema != 1 && schema != 2) return false;
    out->site_id = text(o, "site_id");
    out->account_id = text(o, "account_id");
    out->client_order_id = text(o, "client_order_id");
    out->order_ref = text(o, "order_ref");
    out->front_id = o.at("front_id").get<std::int32_t>();
    out->session_id = o.at("session_id").get<std::int32_t>();
    out->exchange_id = text(o, "exchange_id");
    out->order_sys_id = o.value("order_sys_id", std::string());
    out->trading_day = text(o, "trading_day");
    out->instrument_id = text(o, "instrument_id");
    out->volume = o.at("volume").get<std::int32_t>();
    out->volume_traded = o.at("volume_traded").get<std::int32_t>();
    out->volume_remaining = o.at("volume_remaining").get<std::int32_t>();
    out->ctp_order_report_observed = o.value("ctp_order_report_observed", false);
    const std::string direction = text(o, "direction");
    const std::string offset = text(o, "offset_flag");
    const std::string hedge = text(o, "hedge_flag");
    const std::string status = text(o, "order_status");
    const std::string submit = text(o, "order_submit_status");
    // Names are matched leniently here: a direction, offset or status that is not recognised
    // becomes UNKNOWN and decoding goes on. Only the final check on the identifying fields and the
    // volume can still refuse the snapshot.
    if (schema == 2) {
        out->direction = directionFromText(direction);
        out->offset_flag = offsetFromText(offset);
        out->hedge_flag = detail::hedgeFlagFromText(hedge);
        out->order_status = orderStatusFromText(status);
        out->order_submit_status = submitStatusFromText(submit);
    } else {
        // The length is checked before the first character is used. An empty string would have no
        // code to read, and a name such as "BUY" in a version-1 snapshot is refused instead of
        // being judged by its first letter.
        for (const std::string* code : {&direction, &offset, &hedge, &status, &submit}) {
            if (code->size() != 1) return false;
        }
        out->direction = directionFromCode(direction[0]);
        out->offset_flag = offsetFromCode(offset[0]);
        out->hedge_flag = detail::hedgeFlagFromText(hedge);
        out->order_status = orderStatusFromCode(status[0]);
        out->order_submit_status = submitStatusFromCode(submit[0]);
    }
    // exchange_id and order_sys_id may be empty, but the fields that tie the activity to an
    // account, day, instrument and client order may not. A volume of 0 is refused like a negative
    // one.
    return !out->site_id.empty() && !out->account_id.empty() && !out->client_order_id.empty() &&
           !out->order_ref.empty() && !out->trading_day.empty() && !out->instrument_id.empty() && out->volume > 0;
}

// Stricter than the activity decoder, because a wrong side or bucket would point the reservation
// at another position. JSON errors pass through to decodeRecord, which reports them as damage.
bool decodeReservationSnapshot(const json& o, CloseReservation* out) {
    if (out == nullptr) return false;
    out->reservation_id = text(o, "reservation_id");
    out->owner_type = text(o, "owner_type");
    out->owner_id = text(o, "owner_id");
    const json& key = o.at("position_key");
    // A name, "UNKNOWN" or a one-character code of an older record; another text is damage.
    const std::string hedge = text(key, "hedge_flag");
    out->position_key.hedge_flag = detail::hedgeFlagFromText(hedge);
    if (out->position_key.hedge_flag == HedgeFlag::UNKNOWN && hedge != "UNKNOWN" && hedge.size() != 1) {
        return false;
    }
    // A side has no fallback: text other than LONG or SHORT refuses the whole snapshot, since
    // there is no neutral value to put into the position key.
    const std::string side = text(key, "position_side");
    if (side == "LONG") {
        out->position_key.position_side = PositionSide::LONG;
    } else if (side == "SHORT") {
        out->position_key.position_side = PositionSide::SHORT;
    } else {
        return false;
    }
    out->position_key.site_id = text(key, "site_id");
    out->position_key.account_id = text(key, "account_id");
    out->position_key.exchange_id = text(key, "exchange_id");
    out->position_key.instrument_id = text(key, "instrument_id");
    if (out->position_key.site_id.empty() || out->position_key.account_id.empty() ||
        out->position_key.exchange_id.empty() || out->position_key.instrument_id.empty()) {
        return false;
    }
    out->trading_day = text(o, "trading_day");
    const int bucket = o.at("bucket").get<int>();
    // The range is tested before the cast, so a number such as 3 never becomes a CloseBucket
    // without a matching enumerator.
    if (bucket < 0 || bucket > 2) return false;
    out->bucket = static_cast<CloseBucket>(bucket);
    out->requested_volume = o.at("requested_volume").get<std::int32_t>();
    out->remaining_volume = o.at("remaining_volume").get<std::int32_t>();
    out->client_order_id = text(o, "client_order_id");
    out->linked_activity_id = o.value("linked_activity_id", std::string());
    // The snapshot does not say how far the reservation had got, so it is marked for recovery
    // regardless of what the enclosing record's reservation_state says.
    out->state = ReservationState::RECOVERY_REQUIRED;
    // owner_id and linked_activity_id may be empty. A remaining volume of 0 is refused, so a
    // reservation with nothing left to hold does not decode.
    return !out->reservation_id.empty() && !out->owner_type.empty() && !out->trading_day.empty() &&
           !out->client_order_id.empty() && out->requested_volume > 0 && out->remaining_volume > 0;
}

// Catches every JSON error itself; the registry numbers the intent when it takes it.
bool decodeIntentSnapshot(const json& o, SubmissionIntent* out) {
    if (out == nullptr) return false;
    try {
        if (!detail::readIntentKeys(o, out)) return false;
    } catch (const json::exception&) {
        return false;
    }
    // A number found in the snapshot is dropped here, so a sequence from an earlier run cannot be
    // mistaken for a current one.
    out->global_sequence = 0;
    return !out->intent_id.empty() && !out->client_order_id.empty();
}

// Returns false for text it does not know instead of falling back to UNKNOWN. UNKNOWN is a real,
// terminal evidence value here, so the fallback would pass a damaged record off as a call that has
// ended. On failure the output is left as it was.
bool evidenceFromText(const std::string& t, SubmitEvidence* out) {
    for (int v = 0; v <= 4; ++v) {
        if (t == toString(static_cast<SubmitEvidence>(v))) {
            *out = static_cast<SubmitEvidence>(v);
            return true;
        }
    }
    return false;
}

// Shared answer for content that was read but makes no sense. decodeRecord keeps code 1 for the
// caller's own mistake, a null output.
durable_storage::Result corrupt(const std::string& message) { return durable_storage::Result(7, message, 1); }

}  // namespace

// Writes one record as a self-contained JSON object, so restore() needs no earlier line to
// understand it. Apart from the refusal fields and the snapshots, each field is written even when
// empty. decodeRecord must accept what is written here; restore() also compares two records by
// comparing this text.
std::string SubmissionRegistry::encodeRecord(const SubmissionRecord& r) {
    json identity = json::object();
    identity["site_id"] = r.identity.site_id;
    identity["account_id"] = r.identity.account_id;
    identity["trading_day"] = r.identity.trading_day;
    identity["client_order_id"] = r.identity.client_order_id;
    json o = json::object();
    o["schema_version"] = 2;
    o["record_type"] = "submission";
    o["record_revision"] = r.record_revision;
    o["global_sequence"] = r.global_sequence;
    o["identity"] = identity;
    o["payload_hash"] = r.payload_hash;
    o["activity_id"] = r.activity_id;
    o["reservation_id"] = r.reservation_id;
    o["source"] = r.source;
    o["order_ref"] = r.order_ref;
    o["activity_lifecycle"] = r.activity_lifecycle;
    o["reservation_state"] = r.reservation_state;
    o["intent_id"] = r.intent_id;
    o["intent_state"] = r.intent_state;
    o["front_id"] = r.front_id;
    o["session_id"] = r.session_id;
    o["submit_evidence"] = toString(r.submit_evidence);
    o["terminal"] = r.terminal;
    o["recovery_actor"] = r.recovery_actor;
    o["recovery_role"] = r.recovery_role;
    o["recovery_audit_id"] = r.recovery_audit_id;
    o["recovery_reason"] = r.recovery_reason;
    // Only a record that knows why it was not accepted carries these.
    if (!r.refusal_code.empty()) o["refusal_code"] = r.refusal_code;
    if (!r.refusal_message.empty()) o["refusal_message"] = r.refusal_message;
    // An absent snapshot is left out rather than written as null. decodeRecord tests with
    // contains(), so a null would be handed to a snapshot decoder and the record refused.
    if (r.activity_snapshot) o["activity_snapshot"] = activityJson(*r.activity_snapshot);
    if (r.reservation_snapshot) o["reservation_snapshot"] = reservationJson(*r.reservation_snapshot);
    if (r.intent_snapshot) o["intent_snapshot"] = detail::intentSnapshotJson(*r.intent_snapshot);
    // appendRecord and writeSnapshot take an empty string from here as a record that cannot be
    // encoded and stop before writing anything.
    return detail::dumpOrEmpty(o);
}

// Fills the output field by field and may leave it half filled when it fails, so the caller must
// drop it unless the result is ok. Malformed text, missing mandatory keys and wrong types all
// throw a JSON exception, which is turned into a corruption result at the end.
durable_storage::Result SubmissionRegistry::decodeRecord(const std::string& textIn, SubmissionRecord* out) {
    if (out == nullptr) return durable_storage::Result(1, "record output is null", 1);
    try {
        const json o = json::parse(textIn);
        // A missing version becomes 0 and is refused, unlike in the activity snapshot, where it
        // means version 1.
        const int schema = o.value("schema_version", 0);
        if ((schema != 1 && schema != 2) || o.value("record_type", std::string()) != "submission") {
            return corrupt("unsupported submission WAL record");
        }
        const json& identity = o.at("identity");
        out->identity.site_id = text(identity, "site_id");
        out->identity.account_id = text(identity, "account_id");
        out->identity.trading_day = text(identity, "trading_day");
        out->identity.client_order_id = text(identity, "client_order_id");
        out->payload_hash = text(o, "payload_hash");
        out->activity_id = o.value("activity_id", std::string());
        out->reservation_id = o.value("reservation_id", std::string());
        out->source = o.value("source", std::string());
        out->order_ref = o.value("order_ref", std::string());
        out->activity_lifecycle = o.value("activity_lifecycle", std::string());
        out->reservation_state = o.value("reservation_state", std::string());
        out->intent_id = o.value("intent_id", std::string());
        out->intent_state = o.value("intent_state", std::string());
        out->front_id = o.value("front_id", 0);
        out->session_id = o.value("session_id", 0);
        // Evidence, payload hash and the four identity parts are mandatory, as idempotency and
        // recovery decisions rest on them. Most other fields fall back to empty or 0.
        const std::string evidence = text(o, "submit_evidence");
        if (!evidenceFromText(evidence, &out->submit_evidence) || out->identity.site_id.empty() ||
            out->identity.account_id.empty() || out->identity.trading_day.empty() ||
            out->identity.client_order_id.empty() || out->payload_hash.empty()) {
            return corrupt("invalid submission WAL identity or evidence");
        }
        out->record_revision = o.at("record_revision").get<std::uint64_t>();
        // A record without a global sequence takes its revision instead: revision 3 gives sequence
        // 3. The revision itself has no default, because restore() uses it to pick the newest
        // record, so it must be read first.
        out->global_sequence = o.value("global_sequence", out->record_revision);
        // Without a stored flag, terminal follows from the evidence: CALLING gives false and
        // UNKNOWN gives true. A stored flag wins even when it disagrees.
        out->terminal = o.value("terminal", isTerminal(out->submit_evidence));
        out->recovery_actor = o.value("recovery_actor", std::string());
        out->recovery_role = o.value("recovery_role", std::string());
        out->recovery_audit_id = o.value("recovery_audit_id", std::string());
        out->recovery_reason = o.value("recovery_reason", std::string());
        out->refusal_code = o.value("refusal_code", std::string());
        out->refusal_message = o.value("refusal_message", std::string());
        // Version 1 ends here, so snapshots in such a record are not looked at even if the keys
        // exist.
        if (schema == 1) return durable_storage::Result(0, std::string(), 0);
        if (o.contains("activity_snapshot")) {
            OrderActivityUpdate activity;
            // Each snapshot is decoded into a local first and assigned only on success. One bad
            // snapshot fails the whole record rather than leaving it without that part.
            if (!decodeActivitySnapshot(o.at("activity_snapshot"), &activity)) {
                return corrupt("invalid submission activity snapshot");
            }
            out->activity_snapshot = activity;
        }
        if (o.contains("reservation_snapshot")) {
            CloseReservation reservation;
            if (!decodeReservationSnapshot(o.at("reservation_snapshot"), &reservation)) {
                return corrupt("invalid submission reservation snapshot");
            }
            out->reservation_snapshot = reservation;
        }
        if (o.contains("intent_snapshot")) {
            SubmissionIntent intent;
            if (!decodeIntentSnapshot(o.at("intent_snapshot"), &intent)) {
                return corrupt("invalid submission intent snapshot");
            }
            out->intent_snapshot = intent;
        }
        return durable_storage::Result(0, std::string(), 0);
    } catch (const json::exception& e) {
        return corrupt(std::string("invalid submission WAL JSON: ") + e.what());
    }
}

}  // namespace close_freeze
