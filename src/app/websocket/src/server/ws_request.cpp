/*
 * Reads members from the "data" object of client requests and checks them for login, new orders
 * and exec order insert and action; it also turns the site list into JSON. The readers give an
 * empty text for a member that is absent or of another kind, so validators check the kind
 * separately where the difference matters. A validator stops at the first problem and describes it
 * in `err`. A new order is first gathered into OrderNewMembers, whose pointers lead into the
 * request, so the request must outlive them and stay unchanged meanwhile. The tables here are
 * constant.
 */
#include "websocket/ws_request.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "config/gateway_config.h"

namespace ws_request {
namespace {

using json = nlohmann::json;
using ValueSet = std::set<std::string>;

// These sets are matched exactly, letter case included: "BUY" passes, "buy" is refused. A value
// added here is accepted by each validator that uses the set.
const ValueSet kDirections{"BUY", "SELL"};
const ValueSet kOffsets{"OPEN", "CLOSE", "CLOSETODAY", "CLOSEYESTERDAY"};
const ValueSet kPriceTypes{"LIMIT", "MARKET", "BEST"};
const ValueSet kTimeInForce{"GFD", "FAK", "FOK", "IOC", "GTC"};
const ValueSet kHedgeFlags{"SPECULATION", "ARBITRAGE", "HEDGE"};
const ValueSet kActionTypes{"EXEC", "ABANDON"};
const ValueSet kPosiDirections{"LONG", "SHORT"};
const ValueSet kReservePositionFlags{"RESERVE", "UNRESERVE"};
const ValueSet kCloseFlags{"NOT_TO_CLOSE", "AUTO_CLOSE"};
const ValueSet kSubmissionSources{"MANUAL", "REPRICE", "CONDITIONAL", "REVERSE",
                                  "AUTO",   "TPSL",    "RECOVERED"};
const ValueSet kRendererPrechecks{"PASSED", "NOT_PROVIDED"};

// Connection settings come from the site source, never from a client.
const char* const kForbiddenFields[] = {"td_front",
                                        "md_front",
                                        "broker_id",
                                        "app_id",
                                        "auth_code",
                                        "user_product_info",
                                        "subscribe_public_topic",
                                        "subscribe_private_topic",
                                        "is_production_mode",
                                        "md_broker_id",
                                        "md_is_production_mode",
                                        "md_login_with_credentials",
                                        "flow_path",
                                        "investor_id",
                                        "config_file",
                                        "behavior_overlay",
                                        "install_root",
                                        "data_root",
                                        "sites_catalog"};

// Each of these must be a non-empty string. They are checked before the enum sets, so a missing
// field is reported as required and not as an invalid value ''.
const char* const kExecInsertRequired[] = {
    "instrument_id",  "exchange_id",           "offset",    "hedge_flag", "action_type",
    "posi_direction", "reserve_position_flag", "close_flag"};

// The result points into `request` and is good only while that object lives unchanged. A request
// that is no object, a missing "data" and a "data" of another kind all give nullptr.
const json* dataObject(const json& request) {
    if (!request.is_object()) return nullptr;
    auto it = request.find("data");
    if (it == request.end() || !it->is_object()) return nullptr;
    return &*it;
}

// data[key] when data is an object and holds the key (null included); else nullptr.
const json* dataMember(const json& request, const std::string& key) {
    const json* data = dataObject(request);
    if (data == nullptr) return nullptr;
    auto it = data->find(key);
    return it == data->end() ? nullptr : &*it;
}

// An explicit null counts as not given here, while dataMember returns a pointer to it. Choose
// between the two by whether null should matter.
bool isPresent(const json& request, const std::string& key) {
    const json* v = dataMember(request, key);
    return v != nullptr && !v->is_null();
}

bool requireEnum(const std::string& value, const ValueSet& allowed, std::string_view field,
                 std::string& err) {
    // An empty value is not in the sets either, so callers with an optional field must skip the
    // call when the text is empty.
    if (allowed.count(value) != 0) return true;
    err.assign("'").append(field).append("' has invalid value '").append(value).append("'");
    return false;
}

bool isBlank(char c) {
    // Written out instead of calling isspace, so the answer does not change with the locale and a
    // negative char is no problem.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// Looks at the top level of the request; jsonGetNestedStr does the same inside "data". An absent
// member, another kind and an empty string all come back as "".
std::string jsonGetStr(const json& request, const std::string& key) {
    if (!request.is_object()) return "";
    auto it = request.find(key);
    if (it == request.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

namespace {

// A member's value as its text: a string as it is, a number as written, else "".
std::string numericText(const json* v) {
    if (v == nullptr) return "";
    if (v->is_string()) return v->get<std::string>();
    // dump keeps the kind visible in the text: 3 becomes "3" and 3.0 becomes "3.0", which
    // parseStrictInt then refuses.
    if (v->is_number()) return v->dump();
    return "";
}

// A required, non-empty string member named `key` (nullptr: absent).
bool checkRequiredString(const json* v, std::string_view key, std::string& err) {
    // The order matters: absent or null first, then the kind, then the content. get_ref below
    // throws on a value that is not a string, so the kind check has to come before it.
    if (v == nullptr || v->is_null()) {
        err.assign("'").append(key).append("' is required");
        return false;
    }
    if (!v->is_string()) {
        err.assign("'").append(key).append("' must be a string");
        return false;
    }
    if (v->get_ref<const std::string&>().empty()) {
        err.assign("'").append(key).append("' must not be empty");
        return false;
    }
    return true;
}

// An id that, when given, keeps to the request id's form.
bool checkIdForm(const std::string& id, std::string_view key, std::string& err) {
    // Every later log line and record repeats the id: an unbounded one multiplies them.
    if (id.empty() || isValidReqId(id)) return true;
    err.assign("'").append(key).append("' must use 1-64 chars of [A-Za-z0-9_.:-]");
    return false;
}

}  // namespace

// Absent, null and wrong kind all read as "". Where a wrong kind must be refused, check it first,
// for instance with requireStringOrAbsent.
std::string jsonGetNestedStr(const json& request, const std::string& key) {
    const json* v = dataMember(request, key);
    if (v == nullptr || !v->is_string()) return "";
    return v->get<std::string>();
}

// Lets a client send a number either way: 5 and "5" both give "5". The text is not checked here;
// the strict parsers do that.
std::string jsonGetNestedNumeric(const json& request, const std::string& key) {
    return numericText(dataMember(request, key));
}

// An absent member is an empty list and not bad, but an explicit null is bad because it is no
// array. `bad` may be nullptr when the caller does not need the difference.
std::vector<std::string> jsonGetStrArray(const json& request, const std::string& key, bool* bad) {
    if (bad != nullptr) *bad = false;
    std::vector<std::string> out;
    const json* v = dataMember(request, key);
    if (v == nullptr) return out;
    if (!v->is_array()) {
        if (bad != nullptr) *bad = true;
        return out;
    }
    for (const auto& element : *v) {
        if (!element.is_string()) {
            if (bad != nullptr) *bad = true;
            // One wrong element drops those collected before it, so a caller never gets part of a
            // list: ["a", 1] gives an empty result.
            return {};
        }
        out.push_back(element.get<std::string>());
    }
    return out;
}

// The empty text passes, since neither test finds anything wrong with it. Callers that need an id
// must test empty() as well, as validateAutoForm and validateLockForm do.
bool isValidReqId(const std::string& text) {
    if (text.size() > 64) return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The whole text must be one finite number, with blanks allowed around it: " 1.5 " gives 1.5,
// while "", "1.5x" and "1e999" fail. `out` is written only on success.
bool parseStrictDouble(const std::string& text, double& out) {
    if (text.empty()) return false;
    const char* p = text.c_str();
    while (isBlank(*p)) ++p;
    if (*p == '\0') return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an ERANGE left by an
    // earlier call would otherwise refuse a good number.
    errno = 0;
    const double value = std::strtod(p, &end);
    if (end == p || errno == ERANGE) return false;
    while (isBlank(*end)) ++end;
    // An embedded NUL also stops here: the whole text must have been read.
    if (static_cast<std::size_t>(end - text.c_str()) != text.size()) return false;
    // strtod also reads "inf" and "nan" as numbers without a range error; they are refused here.
    if (!std::isfinite(value)) return false;
    out = value;
    return true;
}

// The integer twin of parseStrictDouble, with the same treatment of blanks, trailing text and
// `out`. "1.5" and "1e3" fail because reading stops before the end of the text.
bool parseStrictInt(const std::string& text, std::int64_t& out) {
    if (text.empty()) return false;
    const char* p = text.c_str();
    while (isBlank(*p)) ++p;
    if (*p == '\0') return false;
    char* end = nullptr;
    errno = 0;
    // Base 10 is fixed, so "010" is ten, not octal, and "0x10" stops at the x and is refused.
    const long long value = std::strtoll(p, &end, 10);
    if (end == p || errno == ERANGE) return false;
    while (isBlank(*end)) ++end;
    if (static_cast<std::size_t>(end - text.c_str()) != text.size()) return false;
    out = static_cast<std::int64_t>(value);
    return true;
}

// Checks only the form of a string. Absent, null and other kinds read as "" and pass, so the kind
// has to be checked separately.
bool requireClientIdForm(const json& request, const std::string& key, std::string& err) {
    return checkIdForm(jsonGetNestedStr(request, key), key, err);
}

bool requireStringOrAbsent(const json& request, const std::string& key, std::string& err) {
    const json* v = dataMember(request, key);
    // Null is treated like an absent member here and is not an error.
    if (v == nullptr || v->is_null() || v->is_string()) return true;
    err.assign("'").append(key).append("' must be a string");
    return false;
}

// Returns the problem as text, or "" when the id fits. With a width of 3, "  AB " trims to two
// characters and passes the first limit, while "ABCD" does not. A text of blanks only trims to
// nothing and passes that limit too.
std::string brokerIdFormProblem(const std::string& text, const std::string& key,
                                std::size_t width) {
    // Every later log line repeats the id: one beyond the broker's field is no order's. Blanks
    // around it are set aside first, as the text says; the whole text has a bound of its own.
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    if (end - begin > width) {
        return "'" + key + "' must be at most " + std::to_string(width) +
               " characters besides blanks around it";
    }
    // The second limit counts the blanks as well; without it a short id could carry padding of any
    // length.
    if (text.size() > width + kBrokerIdBlankAllowance) {
        return "'" + key + "' must be at most " + std::to_string(width + kBrokerIdBlankAllowance) +
               " characters in all";
    }
    return "";
}

bool isBrokerIdForm(const std::string& text, std::size_t width) {
    // The key only appears in the message, which is dropped here, so an empty one will do.
    return brokerIdFormProblem(text, "", width).empty();
}

bool requireBrokerIdForm(const json& request, const std::string& key, std::size_t width,
                         std::string& err) {
    // `err` is overwritten on success too and is then empty, unlike in the checks that touch it
    // only on failure. An earlier message does not survive this call.
    err = brokerIdFormProblem(jsonGetNestedStr(request, key), key, width);
    return err.empty();
}

bool isReportedOrderIdForm(const std::string& text) {
    // Either form is enough. The first allows up to 64 characters from a small set; the second
    // allows other characters and surrounding blanks but is bound by the order reference width.
    // The empty text passes.
    return isValidReqId(text) || isBrokerIdForm(text, kOrderRefWidth);
}

// Checks the fields in the order given and leaves the first failure in `err`. Fields that are
// absent pass, because their text reads as "".
bool requireBrokerIdForms(const json& request, std::initializer_list<BrokerIdField> fields,
                          std::string& err) {
    for (const BrokerIdField& field : fields) {
        if (!requireBrokerIdForm(request, field.key, field.width, err)) return false;
    }
    return true;
}

// Run this before looking at single fields: dataMember gives nullptr both for a missing "data" and
// for a missing key, and the message would then blame the field.
bool requireDataObject(const json& request, std::string& err) {
    if (dataObject(request) != nullptr) return true;
    err = "'data' field must be a JSON object";
    return false;
}

bool requireStrField(const json& request, const std::string& key, std::string& err) {
    if (!requireDataObject(request, err)) return false;
    return checkRequiredString(dataMember(request, key), key, err);
}

bool validateUserLoginSchema(const json& request, std::string& err) {
    if (!requireDataObject(request, err)) return false;
    for (const char* key : {"site_id", "user_id", "password"}) {
        if (!requireStrField(request, key, err)) return false;
    }
    for (const char* key : kForbiddenFields) {
        // Tests for the key itself and not with isPresent, so a forbidden field is refused even
        // when its value is null.
        if (dataMember(request, key) != nullptr) {
            err = std::string("'") + key + "' is not allowed in user.login";
            return false;
        }
    }
    const json* startMd = dataMember(request, "start_md");
    // Optional: absent and null both pass, but "true" as a string or 1 as a number is refused.
    if (startMd != nullptr && !startMd->is_null() && !startMd->is_boolean()) {
        err = "'start_md' must be a boolean";
        return false;
    }
    return true;
}

namespace {

using Field = OrderNewMembers::Field;

// Names of the fields, in the order of OrderNewMembers::Field.
constexpr std::string_view kOrderNewNames[Field::Count] = {
    "client_order_id",         "instrument_id",          "direction",
    "offset",                  "open_close_mode",        "parent_client_order_id",
    "price",                   "volume",                 "price_type",
    "time_in_force",           "volume_condition",       "hedge_flag",
    "submission_source",       "owner_id",               "renderer_precheck",
    "operation",               "protected_position_side", "lock_plan_id",
    "long_position_revision",  "short_position_revision", "login_generation"};

// requireStrField over a member looked up already.
bool requireStr(const OrderNewMembers& m, Field f, std::string& err) {
    return checkRequiredString(m[f], kOrderNewNames[f], err);
}

bool present(const OrderNewMembers& m, Field f) { return m[f] != nullptr && !m[f]->is_null(); }

// requireClientIdForm over a member looked up already.
bool requireIdForm(const OrderNewMembers& m, Field f, std::string& err) {
    return checkIdForm(m.str(f), kOrderNewNames[f], err);
}

// The AUTO form's own rules: a known mode, a parent id, GFD + LIMIT.
bool validateAutoForm(const OrderNewMembers& m, std::string& err) {
    // A mode that is missing or not a string reads as "" and is refused here, which is where a
    // parent id without a mode ends up.
    const std::string& mode = m.str(Field::OpenCloseMode);
    if (mode != "AUTO_TODAY_FIRST" && mode != "AUTO_YESTERDAY_FIRST") {
        err = "'open_close_mode' has invalid value '" + mode + "'";
        return false;
    }
    const std::string& parent = m.str(Field::ParentClientOrderId);
    // isValidReqId accepts an empty text, so the empty case needs its own test.
    if (parent.empty() || !isValidReqId(parent)) {
        err = "'parent_client_order_id' must use 1-64 chars of [A-Za-z0-9_.:-]";
        return false;
    }
    const std::string& tif = m.str(Field::TimeInForce);
    const std::string& priceType = m.str(Field::PriceType);
    // Both fields may be left out; when one is given, it must be the single value AUTO allows.
    if ((!tif.empty() && tif != "GFD") || (!priceType.empty() && priceType != "LIMIT")) {
        err = "AUTO requires GFD + LIMIT";
        return false;
    }
    return true;
}

// The LOCK operation's own rules, once "operation" is "LOCK". A lock with an offset other than
// OPEN is the gateway's own refusal (INVALID_LOCK_CONTEXT); only an AUTO form, which has no
// offset at all, is refused here.
bool validateLockForm(const OrderNewMembers& m, std::string& err) {
    if (!present(m, Field::Offset)) {
        err = "'offset' must be OPEN for LOCK";
        return false;
    }
    const std::string& side = m.str(Field::ProtectedPositionSide);
    if (side != "LONG" && side != "SHORT") {
        err = "'protected_position_side' must be LONG or SHORT for LOCK";
        return false;
    }
    const std::string& lockPlanId = m.str(Field::LockPlanId);
    if (lockPlanId.empty() || !isValidReqId(lockPlanId)) {
        err = "'lock_plan_id' must use 1-64 chars of [A-Za-z0-9_.:-] for LOCK";
        return false;
    }
    for (const Field f :
         {Field::LongPositionRevision, Field::ShortPositionRevision, Field::LoginGeneration}) {
        const json* v = m[f];
        // A string or a JSON integer will do. 3.0 is a floating-point value in JSON terms, so it
        // is refused here, as are null and an absent member.
        const bool usable = v != nullptr && (v->is_number_integer() || v->is_string());
        if (!usable) {
            err.assign("'").append(kOrderNewNames[f]).append("' is required for LOCK");
            return false;
        }
        std::int64_t value = 0;
        // Both 7 and "7" pass as 7, and zero is allowed. "-1" fails on the sign, and a number
        // beyond the signed 64-bit range fails in parseStrictInt.
        if (!parseStrictInt(m.numeric(f), value) || value < 0) {
            err.assign("'")
                .append(kOrderNewNames[f])
                .append("' must be a non-negative integer for LOCK");
            return false;
        }
    }
    return true;
}

}  // namespace

const std::string& OrderNewMembers::str(Field f) const {
    // Static because the function returns a reference: the empty text must still exist after the
    // call. Otherwise the reference leads into the request, and no string is copied.
    static const std::string kEmpty;
    const json* v = member[f];
    return v != nullptr && v->is_string() ? v->get_ref<const std::string&>() : kEmpty;
}

std::string OrderNewMembers::numeric(Field f) const { return numericText(member[f]); }

// Stores pointers to the request's own values and copies none of them. Don't pass a temporary
// whose result is used later, and don't change the request while the result is in use.
OrderNewMembers orderNewMembers(const json& request) {
    OrderNewMembers m;
    m.data = dataObject(request);
    if (m.data == nullptr) return m;
    // One walk over the data object instead of a lookup per field: members of other names
    // are passed over.
    for (auto it = m.data->begin(); it != m.data->end(); ++it) {
        const std::string& key = it.key();
        for (int f = 0; f < Field::Count; ++f) {
            if (key == kOrderNewNames[f]) {
                // The index is shared by the Field enum and kOrderNewNames. If their orders drift
                // apart, values land under the wrong field.
                m.member[f] = &it.value();
                break;
            }
        }
    }
    return m;
}

bool validateOrderNewSchema(const json& request, std::string& err) {
    return validateOrderNewMembers(orderNewMembers(request), err);
}

// Runs in stages: instrument and direction, then offset against AUTO, optional enums, kinds, ids,
// and last the LOCK rules. Only the first problem is reported, so the order decides which message
// a client sees.
bool validateOrderNewMembers(const OrderNewMembers& m, std::string& err) {
    if (m.data == nullptr) {
        err = "'data' field must be a JSON object";
        return false;
    }
    if (!requireStr(m, Field::InstrumentId, err)) return false;
    if (!requireStr(m, Field::Direction, err)) return false;
    if (!requireEnum(m.str(Field::Direction), kDirections, "direction", err)) return false;

    static const char* const kExactlyOne =
        "exactly one of 'offset' or 'open_close_mode + parent_client_order_id' is required";
    // A mode with an offset is refused; a mode alone selects AUTO. Without a mode, offset and
    // parent both given or both missing is refused, an offset alone is an ordinary order, and a
    // parent alone goes on to fail in validateAutoForm. Null counts as missing in all three flags.
    const bool hasOffset = present(m, Field::Offset);
    const bool hasMode = present(m, Field::OpenCloseMode);
    const bool hasParent = present(m, Field::ParentClientOrderId);
    bool autoMode = false;
    if (hasMode) {
        if (hasOffset) {
            err = kExactlyOne;
            return false;
        }
        autoMode = true;
    } else if (hasOffset == hasParent) {
        err = kExactlyOne;
        return false;
    } else if (hasOffset) {
        if (!requireEnum(m.str(Field::Offset), kOffsets, "offset", err)) return false;
    } else {
        autoMode = true;  // a parent without a mode: fails on the empty mode below
    }
    if (autoMode && !validateAutoForm(m, err)) return false;

    const struct {
        Field field;
        const ValueSet* values;
    } optionalEnums[] = {{Field::TimeInForce, &kTimeInForce},
                         {Field::PriceType, &kPriceTypes},
                         {Field::HedgeFlag, &kHedgeFlags}};
    for (const auto& e : optionalEnums) {
        // An empty text counts as not given and skips the set, which would refuse it.
        const std::string& text = m.str(e.field);
        if (!text.empty() && !requireEnum(text, *e.values, kOrderNewNames[e.field], err)) {
            return false;
        }
    }

    // Null reads as absent (an id the gateway makes); another kind is no id at all.
    const json* clientOrderId = m[Field::ClientOrderId];
    if (clientOrderId != nullptr && !clientOrderId->is_null() && !clientOrderId->is_string()) {
        err = "'client_order_id' must be a string";
        return false;
    }
    for (const Field f : {Field::SubmissionSource, Field::OwnerId, Field::RendererPrecheck,
                          Field::Operation, Field::ProtectedPositionSide, Field::LockPlanId,
                          Field::OpenCloseMode, Field::ParentClientOrderId}) {
        const json* v = m[f];
        // Unlike client_order_id, an explicit null is refused for these fields. {"offset": "OPEN",
        // "open_close_mode": null} passes the offset test above, where null counts as missing, and
        // stops here. The kinds must be settled before the reads below, since str() turns any
        // other kind into "", which means not given.
        if (v != nullptr && !v->is_string()) {
            err.assign("'").append(kOrderNewNames[f]).append("' must be a string");
            return false;
        }
    }

    // Both ids are optional, as an empty text passes; a given one must keep the request id's form.
    if (!requireIdForm(m, Field::ClientOrderId, err)) return false;
    if (!requireIdForm(m, Field::OwnerId, err)) return false;
    const std::string& source = m.str(Field::SubmissionSource);
    if (!source.empty() && !requireEnum(source, kSubmissionSources, "submission_source", err)) {
        return false;
    }
    const std::string& precheck = m.str(Field::RendererPrecheck);
    if (!precheck.empty() && !requireEnum(precheck, kRendererPrechecks, "renderer_precheck", err)) {
        return false;
    }

    const std::string& operation = m.str(Field::Operation);
    // Without an operation the order is an ordinary one and the LOCK rules are not applied.
    if (operation.empty()) return true;
    if (operation != "LOCK") {
        err = "'operation' has invalid value '" + operation + "'";
        return false;
    }
    return validateLockForm(m, err);
}

bool validateExecOrderInsertSchema(const json& request, std::string& err) {
    if (!requireDataObject(request, err)) return false;
    std::int64_t volume = 0;
    // Accepts 5 and "5", but not 5.0. The bound is 2 to the power of 31, so the largest volume
    // that passes is 2147483647, the maximum of a signed 32-bit integer. An absent volume reads as
    // "" and fails to parse.
    if (!parseStrictInt(jsonGetNestedNumeric(request, "volume"), volume) || volume <= 0 ||
        volume >= 2147483648LL) {
        err = "'volume' must be a positive integer within range";
        return false;
    }
    for (const char* key : kExecInsertRequired) {
        if (!requireStrField(request, key, err)) return false;
    }
    const struct {
        const char* key;
        const ValueSet* values;
    } enums[] = {{"offset", &kOffsets},
                 {"hedge_flag", &kHedgeFlags},
                 {"action_type", &kActionTypes},
                 {"posi_direction", &kPosiDirections},
                 {"reserve_position_flag", &kReservePositionFlags},
                 {"close_flag", &kCloseFlags}};
    for (const auto& e : enums) {
        if (!requireEnum(jsonGetNestedStr(request, e.key), *e.values, e.key, err)) return false;
    }
    if (!requireBrokerIdForms(request, {{"instrument_id", kInstrumentIdWidth},
                                        {"exchange_id", kExchangeIdWidth}},
                              err)) {
        return false;
    }
    // isPresent comes first because it proves the pointer from dataMember is not nullptr before it
    // is used.
    if (isPresent(request, "client_exec_order_id") &&
        !dataMember(request, "client_exec_order_id")->is_string()) {
        err = "'client_exec_order_id' must be a string";
        return false;
    }
    // The id is optional: absent, null or empty passes, and only a given one has to keep the form.
    return requireClientIdForm(request, "client_exec_order_id", err);
}

bool validateExecOrderActionSchema(const json& request, std::string& err) {
    if (!requireDataObject(request, err)) return false;
    if (!requireStrField(request, "instrument_id", err)) return false;
    if (!requireStrField(request, "exchange_id", err)) return false;
    static const char* const kRefs[] = {"client_exec_order_id", "exec_order_ref",
                                        "exec_order_sys_id"};
    for (const char* key : kRefs) {
        // Kinds are checked before the search for a usable reference. Otherwise a numeric
        // reference would read as "" and be reported as missing instead of as the wrong kind.
        if (isPresent(request, key) && !dataMember(request, key)->is_string()) {
            err = std::string("'") + key + "' must be a string";
            return false;
        }
    }
    bool named = false;
    // One non-empty reference is enough, and several may be given together; nothing here compares
    // them with each other.
    for (const char* key : kRefs) named = named || !jsonGetNestedStr(request, key).empty();
    if (!named) {
        err = "one of 'client_exec_order_id', 'exec_order_ref', or 'exec_order_sys_id' is required";
        return false;
    }
    // Wider than the check on insert: an id in the form of an order reference is accepted too, so
    // an action can name an order by such an id. An empty one passes, since another reference may
    // name the order.
    if (!isReportedOrderIdForm(jsonGetNestedStr(request, "client_exec_order_id"))) {
        err = "'client_exec_order_id' must use 1-64 chars of [A-Za-z0-9_.:-]";
        return false;
    }
    // References that were left out read as "" and pass, so only given ones are measured against
    // their widths.
    return requireBrokerIdForms(request, {{"exec_order_ref", kOrderRefWidth},
                                          {"exec_order_sys_id", kOrderSysIdWidth},
                                          {"exchange_id", kExchangeIdWidth},
                                          {"instrument_id", kInstrumentIdWidth}},
                                err);
}

// Gives one object per site in the order of `sites`; an empty list gives an empty array, not null.
json serializeSiteList(const std::vector<GatewaySite>& sites) {
    json out = json::array();
    for (const GatewaySite& site : sites) {
        json node = json::object();
        node["site_id"] = site.site_id;
        node["site_name"] = site.site_name;
        node["broker_id"] = site.broker_id;
        // An empty node type is sent as "site", so the receiver always finds a type. The group
        // test below uses this resolved value.
        const std::string nodeType = site.node_type.empty() ? "site" : site.node_type;
        node["node_type"] = nodeType;
        // The key is always there, with null when there is no parent. Both branches are wrapped in
        // json because the conditional operator needs one common type.
        node["parent_id"] = site.parent_id.empty() ? json(nullptr) : json(site.parent_id);
        // Only groups carry the two addresses; for other nodes the keys are absent altogether, not
        // empty.
        if (nodeType == "group") {
            node["website_url"] = site.website_url;
            node["open_account_url"] = site.open_account_url;
        }
        out.push_back(std::move(node));
    }
    return out;
}

}  // namespace ws_request
