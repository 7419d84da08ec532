// Schema checks of "user.login", "order.new", "exec_order.insert" and "exec_order.action".

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "websocket/ws_request.h"

using nlohmann::json;

namespace {

using Check = bool (*)(const json&, std::string&);

// The longest client id taken: 64 characters.
#define CLIENT_ID_64 "0123456789abcdef0123456789abcdef0123456789ABCDEF0123456789_.:-xy"
// A macro, so that the compiler joins it with neighbouring literals into one JSON string inside a
// row. The row with 64 blanks has 32 + 20 + 32 = 84 characters, the most taken for a sys id; the
// one with 96 has 64 + 1 + 32 = 97 and is refused although a single digit is left once the blanks
// are gone.
#define BLANKS_32 "                                "

// Like the other five base texts, this one must pass its check unpatched, which the "_ok" row of
// its group proves. Only then can the verdict of another row be put down to its patch or its
// removed key.
const char* kLoginBase = R"({"site_id":"s","user_id":"u","password":"p"})";
const char* kOrderBase =
    R"({"instrument_id":"rb2501","direction":"BUY","offset":"OPEN","volume":1,"limit_price":3500})";
// The mode and the parent id stand in for the offset here. Volume and limit price are absent and
// auto_ok still passes, so the schema check does not ask for them in this form.
const char* kAutoBase =
    R"({"instrument_id":"rb2501","direction":"SELL","open_close_mode":"AUTO_TODAY_FIRST","parent_client_order_id":"p-1"})";
// The three counters differ in kind on purpose of coverage: the number 3, the string "4" and the
// number 0. So lock_ok shows at once that numbers and digit strings are both taken and that zero
// counts as non-negative.
const char* kLockBase =
    R"({"instrument_id":"rb2501","direction":"BUY","offset":"OPEN","operation":"LOCK","protected_position_side":"LONG","lock_plan_id":"lp1","long_position_revision":3,"short_position_revision":"4","login_generation":0})";
const char* kExecBase =
    R"({"instrument_id":"m2501-C-3000","exchange_id":"DCE","offset":"CLOSE","hedge_flag":"SPECULATION","action_type":"EXEC","posi_direction":"LONG","reserve_position_flag":"UNRESERVE","close_flag":"AUTO_CLOSE","volume":1})";
// Only one of the three possible ids is present. A row that wants none, or wants another id to
// carry the request, has to blank exec_order_ref in its patch as well, as action_none and
// action_sys_id_only do.
const char* kActionBase =
    R"({"instrument_id":"m2501-C-3000","exchange_id":"DCE","exec_order_ref":"12"})";

// Keeps a check together with data it accepts, so a row cannot patch the data of one request and
// hand it to the check of another. The Base constants read the text pointers above them and kRows
// copies the constants, so this order of definition within the file has to stay.
struct Base {
    Check check;
    const char* base;
};

// Builds the request of one row and returns the verdict of its check. The key is removed before
// the patch is applied, so a key named in both ends up present with the patched value. A null in
// the patch is stored as JSON null and does not delete the key, which is why removal has a
// parameter of its own: order_null_offset and order_no_offset are different inputs that must give
// the same message.
bool run(const Base& b, const char* patch, const char* removed, std::string& err) {
    json data = json::parse(b.base);
    // Erasing a key that is not there does nothing, so a misspelt name would quietly leave the
    // base whole and test something else.
    if (removed != nullptr) data.erase(removed);
    // Held in a named variable because items() refers to the object it is called on; a temporary
    // in the loop header could be gone before the first pass. Malformed patch text throws here and
    // fails that row's test.
    const json extra = json::parse(patch);
    // Replaces whole top-level values; nested objects are not merged.
    for (const auto& [k, v] : extra.items()) data[k] = v;
    // Three pairs that each start with a string make this list a JSON object and not an array. The
    // type is "x" in every row, so the check to run is picked by the function pointer and never by
    // the type.
    return b.check(json{{"type", "x"}, {"req_id", "1"}, {"data", data}}, err);
}

// One line of the table. It holds plain pointers to string literals, which live as long as the
// program, so gtest may copy rows freely.
struct Row {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores only.
    const char* name;
    Base base;
    const char* patch;
    // The key taken out of the base, or nullptr to leave the base whole.
    const char* removed;
    const char* message;  // nullptr: passes
};

// A forbidden name is refused for being present, whatever its value: app_id set to null fails,
// whereas the optional start_md may be null.
const Base kLogin{ws_request::validateUserLoginSchema, kLoginBase};
// Null does not mean the same for each field: a null offset or client_order_id counts as absent,
// but a null owner_id is refused as not being a string. Likewise an empty operation passes while
// the number 1 does not.
const Base kOrder{ws_request::validateOrderNewSchema, kOrderBase};
// Shares its function with kOrder and kLock, so the check has to tell the three forms apart by the
// data alone. A LOCK without any offset is refused here, although lock_close_offset lets an offset
// of CLOSE through.
const Base kAuto{ws_request::validateOrderNewSchema, kAutoBase};
// The counters have two different messages. A value of the wrong kind, such as 3.0 or true, is
// reported as missing; a number or string that is no non-negative integer, such as -2, "-1" or
// "7a", is reported as malformed.
const Base kLock{ws_request::validateOrderNewSchema, kLockBase};
// One message covers a volume that is missing, zero, a float or too large. The upper bound is the
// largest signed 32-bit value: 2147483647 passes and 2147483648 does not. The string "3" is taken,
// but 2.0 is refused even though its value is whole.
const Base kExec{ws_request::validateExecOrderInsertSchema, kExecBase};
// Finding one usable id does not end the checks: with exec_order_ref still "12", a numeric
// exec_order_sys_id is refused all the same.
const Base kAction{ws_request::validateExecOrderActionSchema, kActionBase};

// Messages are compared in full, so a change of wording in a check needs the same change here.
// Some rows also fix which fault is reported: login_forbidden_order patches in sites_catalog
// before broker_id and expects broker_id to be named.
const Row kRows[] = {
    // user.login
    {"login_ok", kLogin, "{}", nullptr, nullptr},
    {"login_start_md_bool", kLogin, R"({"start_md":false})", nullptr, nullptr},
    {"login_start_md_null", kLogin, R"({"start_md":null})", nullptr, nullptr},
    {"login_start_md_string", kLogin, R"({"start_md":"yes"})", nullptr,
     "'start_md' must be a boolean"},
    {"login_no_site", kLogin, "{}", "site_id", "'site_id' is required"},
    {"login_user_number", kLogin, R"({"user_id":5})", nullptr, "'user_id' must be a string"},
    {"login_empty_password", kLogin, R"({"password":""})", nullptr, "'password' must not be empty"},
    {"login_app_id_null", kLogin, R"({"app_id":null})", nullptr,
     "'app_id' is not allowed in user.login"},
    {"login_td_front", kLogin, R"({"td_front":"tcp://1.2.3.4:1"})", nullptr,
     "'td_front' is not allowed in user.login"},
    {"login_forbidden_order", kLogin, R"({"sites_catalog":"x","broker_id":"1"})", nullptr,
     "'broker_id' is not allowed in user.login"},
    {"login_data_root", kLogin, R"({"data_root":"/"})", nullptr,
     "'data_root' is not allowed in user.login"},

    // order.new, explicit offset
    {"order_ok", kOrder, "{}", nullptr, nullptr},
    {"order_no_instrument", kOrder, "{}", "instrument_id", "'instrument_id' is required"},
    {"order_bad_direction", kOrder, R"({"direction":"buy"})", nullptr,
     "'direction' has invalid value 'buy'"},
    {"order_bad_offset", kOrder, R"({"offset":"CLOSE_ALL"})", nullptr,
     "'offset' has invalid value 'CLOSE_ALL'"},
    {"order_numeric_offset", kOrder, R"({"offset":1})", nullptr, "'offset' has invalid value ''"},
    {"order_no_offset", kOrder, "{}", "offset",
     "exactly one of 'offset' or 'open_close_mode + parent_client_order_id' is required"},
    {"order_null_offset", kOrder, R"({"offset":null})", nullptr,
     "exactly one of 'offset' or 'open_close_mode + parent_client_order_id' is required"},
    {"order_offset_and_mode", kOrder, R"({"open_close_mode":"AUTO_TODAY_FIRST"})", nullptr,
     "exactly one of 'offset' or 'open_close_mode + parent_client_order_id' is required"},
    {"order_offset_and_parent", kOrder, R"({"parent_client_order_id":"p"})", nullptr,
     "exactly one of 'offset' or 'open_close_mode + parent_client_order_id' is required"},
    {"order_parent_only", kOrder, R"({"parent_client_order_id":"p"})", "offset",
     "'open_close_mode' has invalid value ''"},
    {"order_bad_tif", kOrder, R"({"time_in_force":"DAY"})", nullptr,
     "'time_in_force' has invalid value 'DAY'"},
    {"order_bad_price_type", kOrder, R"({"price_type":"STOP"})", nullptr,
     "'price_type' has invalid value 'STOP'"},
    {"order_bad_hedge", kOrder, R"({"hedge_flag":"spec"})", nullptr,
     "'hedge_flag' has invalid value 'spec'"},
    {"order_enums_ok", kOrder,
     R"({"time_in_force":"IOC","price_type":"MARKET","hedge_flag":"HEDGE","submission_source":"TPSL","renderer_precheck":"NOT_PROVIDED"})",
     nullptr, nullptr},
    {"order_owner_null", kOrder, R"({"owner_id":null})", nullptr, "'owner_id' must be a string"},
    {"order_operation_number", kOrder, R"({"operation":1})", nullptr,
     "'operation' must be a string"},
    {"order_owner_bad", kOrder, R"({"owner_id":"a b"})", nullptr,
     "'owner_id' must use 1-64 chars of [A-Za-z0-9_.:-]"},
    {"order_client_id_uuid", kOrder, R"({"client_order_id":"0b9f4d2c-2222-4a5e-8c3d-5e6f7a8b9c02"})",
     nullptr, nullptr},
    {"order_client_id_64", kOrder, R"({"client_order_id":")" CLIENT_ID_64 R"("})", nullptr, nullptr},
    {"order_client_id_empty", kOrder, R"({"client_order_id":""})", nullptr, nullptr},
    {"order_client_id_65", kOrder, R"({"client_order_id":")" CLIENT_ID_64 R"(x"})", nullptr,
     "'client_order_id' must use 1-64 chars of [A-Za-z0-9_.:-]"},
    {"order_client_id_blank", kOrder, R"({"client_order_id":"a b"})", nullptr,
     "'client_order_id' must use 1-64 chars of [A-Za-z0-9_.:-]"},
    // Of another kind it is refused, not read as empty and replaced by a generated id.
    {"order_client_id_null", kOrder, R"({"client_order_id":null})", nullptr, nullptr},
    {"order_client_id_number", kOrder, R"({"client_order_id":12345678})", nullptr,
     "'client_order_id' must be a string"},
    {"order_client_id_object", kOrder, R"({"client_order_id":{}})", nullptr,
     "'client_order_id' must be a string"},
    {"order_client_id_array", kOrder, R"({"client_order_id":["a"]})", nullptr,
     "'client_order_id' must be a string"},
    {"auto_client_id_bool", kAuto, R"({"client_order_id":true})", nullptr,
     "'client_order_id' must be a string"},
    {"auto_client_id_65", kAuto, R"({"client_order_id":")" CLIENT_ID_64 R"(x"})", nullptr,
     "'client_order_id' must use 1-64 chars of [A-Za-z0-9_.:-]"},
    {"order_bad_source", kOrder, R"({"submission_source":"BOT"})", nullptr,
     "'submission_source' has invalid value 'BOT'"},
    {"order_bad_precheck", kOrder, R"({"renderer_precheck":"FAILED"})", nullptr,
     "'renderer_precheck' has invalid value 'FAILED'"},
    {"order_bad_operation", kOrder, R"({"operation":"UNLOCK"})", nullptr,
     "'operation' has invalid value 'UNLOCK'"},
    {"order_empty_operation", kOrder, R"({"operation":""})", nullptr, nullptr},

    // order.new, AUTO mode
    {"auto_ok", kAuto, "{}", nullptr, nullptr},
    {"auto_gfd_limit_ok", kAuto, R"({"time_in_force":"GFD","price_type":"LIMIT"})", nullptr,
     nullptr},
    {"auto_ioc", kAuto, R"({"time_in_force":"IOC"})", nullptr, "AUTO requires GFD + LIMIT"},
    {"auto_market", kAuto, R"({"price_type":"MARKET"})", nullptr, "AUTO requires GFD + LIMIT"},
    {"auto_bad_mode", kAuto, R"({"open_close_mode":"AUTO"})", nullptr,
     "'open_close_mode' has invalid value 'AUTO'"},
    {"auto_no_parent", kAuto, "{}", "parent_client_order_id",
     "'parent_client_order_id' must use 1-64 chars of [A-Za-z0-9_.:-]"},
    {"auto_bad_parent", kAuto, R"({"parent_client_order_id":"a/b"})", nullptr,
     "'parent_client_order_id' must use 1-64 chars of [A-Za-z0-9_.:-]"},
    {"auto_lock_needs_open", kAuto,
     R"({"operation":"LOCK","protected_position_side":"LONG","lock_plan_id":"x"})", nullptr,
     "'offset' must be OPEN for LOCK"},

    // order.new, LOCK
    {"lock_ok", kLock, "{}", nullptr, nullptr},
    // A lock that is not an open is the gateway's INVALID_LOCK_CONTEXT, not a schema error.
    {"lock_close_offset", kLock, R"({"offset":"CLOSE"})", nullptr, nullptr},
    {"lock_bad_side", kLock, R"({"protected_position_side":"NET"})", nullptr,
     "'protected_position_side' must be LONG or SHORT for LOCK"},
    {"lock_no_plan", kLock, "{}", "lock_plan_id",
     "'lock_plan_id' must use 1-64 chars of [A-Za-z0-9_.:-] for LOCK"},
    {"lock_float_revision", kLock, R"({"long_position_revision":3.0})", nullptr,
     "'long_position_revision' is required for LOCK"},
    {"lock_bool_revision", kLock, R"({"short_position_revision":true})", nullptr,
     "'short_position_revision' is required for LOCK"},
    {"lock_missing_generation", kLock, "{}", "login_generation",
     "'login_generation' is required for LOCK"},
    {"lock_negative_string", kLock, R"({"long_position_revision":"-1"})", nullptr,
     "'long_position_revision' must be a non-negative integer for LOCK"},
    {"lock_negative_number", kLock, R"({"login_generation":-2})", nullptr,
     "'login_generation' must be a non-negative integer for LOCK"},
    {"lock_garbage_string", kLock, R"({"short_position_revision":"7a"})", nullptr,
     "'short_position_revision' must be a non-negative integer for LOCK"},
    {"lock_string_seven", kLock, R"({"long_position_revision":"7"})", nullptr, nullptr},

    // exec_order.insert
    {"exec_ok", kExec, "{}", nullptr, nullptr},
    {"exec_volume_max", kExec, R"({"volume":2147483647})", nullptr, nullptr},
    {"exec_volume_string", kExec, R"({"volume":"3"})", nullptr, nullptr},
    {"exec_volume_overflow", kExec, R"({"volume":2147483648})", nullptr,
     "'volume' must be a positive integer within range"},
    {"exec_volume_zero", kExec, R"({"volume":0})", nullptr,
     "'volume' must be a positive integer within range"},
    {"exec_volume_float", kExec, R"({"volume":2.0})", nullptr,
     "'volume' must be a positive integer within range"},
    {"exec_volume_missing", kExec, "{}", "volume",
     "'volume' must be a positive integer within range"},
    {"exec_no_exchange", kExec, "{}", "exchange_id", "'exchange_id' is required"},
    {"exec_bad_offset", kExec, R"({"offset":"SHUT"})", nullptr,
     "'offset' has invalid value 'SHUT'"},
    {"exec_bad_action", kExec, R"({"action_type":"EXERCISE"})", nullptr,
     "'action_type' has invalid value 'EXERCISE'"},
    {"exec_bad_posi", kExec, R"({"posi_direction":"NET"})", nullptr,
     "'posi_direction' has invalid value 'NET'"},
    {"exec_bad_reserve", kExec, R"({"reserve_position_flag":"KEEP"})", nullptr,
     "'reserve_position_flag' has invalid value 'KEEP'"},
    {"exec_bad_close", kExec, R"({"close_flag":"CLOSE"})", nullptr,
     "'close_flag' has invalid value 'CLOSE'"},
    {"exec_client_id_number", kExec, R"({"client_exec_order_id":5})", nullptr,
     "'client_exec_order_id' must be a string"},
    {"exec_client_id_null", kExec, R"({"client_exec_order_id":null})", nullptr, nullptr},
    {"exec_client_id_64", kExec, R"({"client_exec_order_id":")" CLIENT_ID_64 R"("})", nullptr, nullptr},
    {"exec_client_id_65", kExec, R"({"client_exec_order_id":")" CLIENT_ID_64 R"(x"})", nullptr,
     "'client_exec_order_id' must use 1-64 chars of [A-Za-z0-9_.:-]"},

    // exec_order.action
    {"action_ok", kAction, "{}", nullptr, nullptr},
    {"action_sys_id_only", kAction, R"({"exec_order_ref":"","exec_order_sys_id":"  9"})", nullptr,
     nullptr},
    {"action_none", kAction,
     R"({"exec_order_ref":"","exec_order_sys_id":"","client_exec_order_id":""})", nullptr,
     "one of 'client_exec_order_id', 'exec_order_ref', or 'exec_order_sys_id' is required"},
    {"action_wrong_type_after_usable", kAction, R"({"exec_order_sys_id":7})", nullptr,
     "'exec_order_sys_id' must be a string"},
    {"action_no_instrument", kAction, "{}", "instrument_id", "'instrument_id' is required"},
    // Every id within its form: the client's, or the broker's within its field.
    {"action_client_id_reported_ref", kAction, R"({"client_exec_order_id":"    12"})", nullptr,
     nullptr},
    {"action_client_id_65", kAction, R"({"client_exec_order_id":")" CLIENT_ID_64 R"(x"})", nullptr,
     "'client_exec_order_id' must use 1-64 chars of [A-Za-z0-9_.:-]"},
    {"action_ref_13", kAction, R"({"exec_order_ref":"1234567890123"})", nullptr,
     "'exec_order_ref' must be at most 12 characters besides blanks around it"},
    {"action_sys_id_20_padded", kAction, R"({"exec_order_sys_id":"  12345678901234567890 "})",
     nullptr, nullptr},
    {"action_sys_id_21", kAction, R"({"exec_order_sys_id":"123456789012345678901"})", nullptr,
     "'exec_order_sys_id' must be at most 20 characters besides blanks around it"},
    {"action_exchange_9", kAction, R"({"exchange_id":"DCE123456"})", nullptr,
     "'exchange_id' must be at most 8 characters besides blanks around it"},
    // Blanks around an id are set aside before the bound, up to 64 more than it in all.
    {"action_sys_id_20_with_64_blanks", kAction,
     R"({"exec_order_sys_id":")" BLANKS_32 "12345678901234567890" BLANKS_32 R"("})", nullptr,
     nullptr},
    {"action_sys_id_with_96_blanks", kAction,
     R"({"exec_order_sys_id":")" BLANKS_32 BLANKS_32 "9" BLANKS_32 R"("})", nullptr,
     "'exec_order_sys_id' must be at most 84 characters in all"},
};

class SchemaTable : public ::testing::TestWithParam<Row> {};

// Runs once for each row of the table, with its own request and its own error text, so rows do not
// depend on one another or on their order.
TEST_P(SchemaTable, Verdict) {
    const Row& row = GetParam();
    std::string err;
    const bool ok = run(row.base, row.patch, row.removed, err);
    if (row.message == nullptr) {
        // The error text is streamed only to show why a row that should pass was refused; it is
        // not itself checked.
        EXPECT_TRUE(ok) << err;
    } else {
        // Not an ASSERT, so a row that is wrongly accepted also reports the message it should have
        // produced.
        EXPECT_FALSE(ok);
        // Compares contents and not addresses, because the left side is a std::string.
        EXPECT_EQ(err, row.message);
    }
}

// The lambda names the tests after their rows, for example Rows/SchemaTable.Verdict/login_ok, so
// that one row can be picked with a gtest filter. Without it they would be numbered, and the
// numbers would shift whenever a row is inserted.
INSTANTIATE_TEST_SUITE_P(Rows, SchemaTable, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SchemaData, EveryCheckNeedsADataObject) {
    // The list is written out by hand, so a new check is covered here only once it has been added.
    for (Check check :
         {ws_request::validateUserLoginSchema, ws_request::validateOrderNewSchema,
          ws_request::validateExecOrderInsertSchema, ws_request::validateExecOrderActionSchema}) {
        std::string err;
        // The text is valid JSON, so the refusal is about the kind of "data" and not about syntax.
        // A string also has none of the required fields, and still the message names "data"
        // itself: its kind has to be tested before any field is looked up.
        EXPECT_FALSE(check(json::parse(R"({"type":"x","data":"s"})"), err));
        EXPECT_EQ(err, "'data' field must be a JSON object");
    }
}

}  // namespace
