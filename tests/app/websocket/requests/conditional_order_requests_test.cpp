// The eight "conditional_order." request handlers against recording hooks: what reaches the
// gateway service from each request, and the exact reply for each outcome; and the client
// object of one conditional order.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "events/conditional_order_json.h"
#include "requests/conditional_order_requests.h"

namespace {

using json = nlohmann::json;
using Order = ConditionalOrderEngine::Order;
using Draft = ConditionalOrderEngine::Draft;

// The gateway side: answers with `code` and `error`, records what it was given.
struct Recorder {
    // Zero is success and the other values used here, -1 and -7, are failures. A test sets the
    // members down to `count` before it sends; the hooks fill in those after it.
    int code = 0;
    std::string error;
    // Copied to the caller's order on failure as well as on success, so a test can give a refused
    // order its ids too.
    Order returned;
    std::vector<Order> list;
    std::uint64_t count = 0;

    // Raised by all eight hooks, query included, so 0 proves that a request was refused before it
    // reached the gateway.
    int calls = 0;
    // Id, draft and flag of the latest call that carried one. Nothing clears them between sends,
    // so a check has to follow the send it is about.
    std::string id;
    Draft draft;
    bool enabled = false;

    // The lambdas hold a pointer to this recorder, through [=] and through their copy of `answer`,
    // not a copy of its members. Settings changed after this call therefore still take effect, and
    // the recorder must outlive the handlers that hold the hooks.
    ConditionalOrderRequests::Hooks hooks() {
        ConditionalOrderRequests::Hooks h;
        // Common ending of the hooks other than query. The order is filled in whatever the code
        // is, but the error text is written only for a nonzero code: with code -1 and error "x"
        // the caller gets the order, "x" and -1.
        const auto answer = [this](Order* out, std::string* e) {
            ++calls;
            if (out) *out = returned;
            if (code != 0 && e) *e = error;
            return code;
        };
        h.create = [=](const Draft& d, Order* o, std::string* e) {
            draft = d;
            return answer(o, e);
        };
        h.update = [=](const std::string& i, const Draft& d, Order* o, std::string* e) {
            id = i;
            draft = d;
            return answer(o, e);
        };
        h.cancel = [=](const std::string& i, Order* o, std::string* e) {
            id = i;
            return answer(o, e);
        };
        h.setEnabled = [=](const std::string& i, bool on, Order* o, std::string* e) {
            id = i;
            enabled = on;
            return answer(o, e);
        };
        // The hook's signature has no order to give back, so a delete reply can take its id only
        // from the request.
        h.remove = [=](const std::string& i, std::string* e) {
            id = i;
            return answer(nullptr, e);
        };
        // The count is written before the outcome is looked at, so a failing call hands one over
        // as well. `n` is used without a null check: the caller must pass a real address.
        h.removeAll = [=](std::uint64_t* n, std::string* e) {
            *n = count;
            return answer(nullptr, e);
        };
        // The vector parameter is unnamed and left alone, so the handler sees its own list
        // unchanged after the call.
        h.cancelAll = [=](std::uint64_t* n, std::vector<Order>*, std::string* e) {
            *n = count;
            return answer(nullptr, e);
        };
        // Query has neither a code nor an error text, so `code` has no effect on it. The list is
        // returned by value and stays in the recorder for the next query.
        h.query = [=] {
            ++calls;
            return list;
        };
        return h;
    }
};

// A request that passes the create checks as it stands; the tests change it one member at a time.
// The limit price is text and the trigger price a number, so both forms get read. It has no
// "enabled", site or account member.
json createData() {
    return json{{"instrument_id", "rb2605"},      {"exchange_id", "SHFE"},
                {"side", "SELL_STP"},             {"offset", "CLOSE"},
                {"hedge_flag", "SPECULATION"},    {"time_in_force", "GFD"},
                {"limit_price", "3480"},          {"trigger_price", 3500},
                {"volume", 2},                    {"client_conditional_order_id", "c-1"}};
}

json request(const std::string& type, json data) {
    return json{{"type", type}, {"req_id", "r1"}, {"data", std::move(data)}};
}

class ConditionalOrderRequestsTest : public ::testing::Test {
  protected:
    // Builds new handlers for each request, so what a later send sees of an earlier one is only
    // what `rec` holds. A json passed by name is copied, which lets a test alter the same object
    // and send it again.
    std::string send(const std::string& type, json data) {
        ConditionalOrderRequests handlers(rec.hooks());
        return handlers.handle(type, request(type, std::move(data)), "r1");
    }
    Recorder rec;
};

// The reply is compared as whole text. That is stable because nlohmann's default object keeps its
// keys sorted and dump() without arguments adds no spaces; a new, renamed or missing member
// changes the string.
TEST_F(ConditionalOrderRequestsTest, CreateHandsTheDraftOverAndAnswersWithoutAnErrorMember) {
    // The request carries no conditional order id, so the "co-9" in the reply can only be the
    // gateway's.
    rec.returned.conditional_order_id = "co-9";
    rec.returned.client_conditional_order_id = "c-1";
    EXPECT_EQ(send("conditional_order.create", createData()),
              R"({"data":{"client_conditional_order_id":"c-1","conditional_order_id":"co-9",)"
              R"("success":true},"req_id":"r1","type":"conditional_order.create.ack"})");
    EXPECT_EQ(rec.draft.instrument_id, "rb2605");
    EXPECT_EQ(rec.draft.side, "SELL_STP");
    EXPECT_EQ(rec.draft.offset, "CLOSE");
    // The number 3500 and the text "3480" both arrive in the draft as numbers.
    EXPECT_EQ(rec.draft.trigger_price, 3500);
    EXPECT_EQ(rec.draft.limit_price, 3480);
    EXPECT_EQ(rec.draft.volume, 2);
    EXPECT_EQ(rec.draft.client_conditional_order_id, "c-1");
    // The request has no "enabled" member, so this pins the value a draft gets without one.
    EXPECT_TRUE(rec.draft.enabled);
    EXPECT_TRUE(rec.draft.site_id.empty());
    EXPECT_TRUE(rec.draft.account_id.empty());
}

// Refusals come first, as a table, then the accepted forms. `rec.calls` separates the stages: 0
// after the table, 1 after the first accepted create, 4 after the last.
TEST_F(ConditionalOrderRequestsTest, CreateAndModifyFieldRules) {
    // The general text for a wrong or missing member. In this table only a volume that is too
    // large and a bad client id get texts of their own.
    const std::string fields =
        R"({"data":{"error":{"code":"INVALID_PARAMS","message":"Invalid conditional order fields"},)"
        R"("success":false},"req_id":"r1","type":"conditional_order.create.ack"})";
    const std::string range =
        R"({"data":{"error":{"code":"INVALID_PARAMS","message":"Invalid conditional order )"
        R"(numeric range"},"success":false},"req_id":"r1","type":"conditional_order.create.ack"})";
    const std::string longId =
        R"({"data":{"error":{"code":"INVALID_PARAMS","message":"'client_conditional_order_id' )"
        R"(must use 1-64 chars of [A-Za-z0-9_.:-]"},"success":false},"req_id":"r1",)"
        R"("type":"conditional_order.create.ack"})";
    // One changed member of the valid request. `reply` points at one of the three strings above,
    // so they must stay alive while the table is in use.
    struct Row {
        const char* key;
        json value;  // null removes the member
        const std::string* reply;
    };
    // Names are matched by case: "close" is refused where "CLOSE" passes. Volumes 0 and 2.5 are
    // field errors, while 3000000000, above the int limit of 2147483647, is a range error both as
    // a number and as text. A client id fails at 65 characters, one over the limit, and on the
    // space in "stop 1".
    const Row rows[] = {
        {"side", "BUY", &fields},
        {"time_in_force", "IOC", &fields},
        {"time_in_force", "GTC", &fields},
        {"time_in_force", nullptr, &fields},
        {"hedge_flag", nullptr, &fields},
        {"offset", "close", &fields},
        {"instrument_id", "", &fields},
        {"exchange_id", nullptr, &fields},
        {"price_mode", "Mid", &fields},
        {"limit_price", "abc", &fields},
        {"trigger_price", "nan", &fields},
        {"volume", 0, &fields},
        {"volume", 2.5, &fields},
        {"volume", 3000000000LL, &range},
        {"volume", "3000000000", &range},
        {"client_conditional_order_id", std::string(65, 'c'), &longId},
        {"client_conditional_order_id", "stop 1", &longId},
    };
    for (const auto& row : rows) {
        // Names the row in a failure message, for instance side="BUY". The check is an EXPECT, so
        // the remaining rows still run.
        SCOPED_TRACE(std::string(row.key) + "=" + row.value.dump());
        json data = createData();
        if (row.value.is_null()) {
            data.erase(row.key);
        } else {
            data[row.key] = row.value;
        }
        EXPECT_EQ(send("conditional_order.create", data), *row.reply);
    }
    // None of the 17 refused rows got as far as a hook.
    EXPECT_EQ(rec.calls, 0);

    // A named price mode needs no limit price and sends 0.
    json opponent = createData();
    opponent.erase("limit_price");
    opponent["price_mode"] = "opponent";
    send("conditional_order.create", opponent);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.draft.limit_price, 0);
    EXPECT_EQ(rec.draft.price_mode, "opponent");
    // Without a client id the gateway sees an empty one.
    json anonymous = createData();
    anonymous.erase("client_conditional_order_id");
    send("conditional_order.create", anonymous);
    // The create before this one left "c-1" in the recorder, so the empty text shows that the
    // draft was replaced as a whole.
    EXPECT_EQ(rec.draft.client_conditional_order_id, "");

    // The longest client id passes, as does a UUID.
    for (const std::string& id : {std::string(64, 'c'), std::string("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b")}) {
        json bounded = createData();
        bounded["client_conditional_order_id"] = id;
        send("conditional_order.create", bounded);
        EXPECT_EQ(rec.draft.client_conditional_order_id, id);
    }
    // One create with a price mode, one without a client id and two with the longest ids: 1 + 1 +
    // 2.
    EXPECT_EQ(rec.calls, 4);

    // Modify needs the order's id and ignores a client id, however long.
    json modify = createData();
    modify["client_conditional_order_id"] = std::string(65, 'c');
    // What is missing here is the order's id. The reply is the general text and not the one about
    // client ids, although this client id has the 65 characters that create refuses.
    EXPECT_EQ(send("conditional_order.modify", modify),
              R"({"data":{"error":{"code":"INVALID_PARAMS","message":"Invalid conditional order )"
              R"(fields"},"success":false},"req_id":"r1","type":"conditional_order.modify.ack"})");
    modify["conditional_order_id"] = "co-9";
    send("conditional_order.modify", modify);
    EXPECT_EQ(rec.id, "co-9");
    // The long client id was in the request and is dropped entirely, not cut to 64 characters.
    EXPECT_EQ(rec.draft.client_conditional_order_id, "");
}

// A code at the start of the gateway's error text becomes the reply's code for create, but not for
// modify.
TEST_F(ConditionalOrderRequestsTest, FailedCreateAndModifyCodes) {
    rec.code = -1;
    rec.returned.client_conditional_order_id = "c-1";
    rec.error = "RECOVERY_REQUIRED: 持仓核对中";
    // The failure reply names the id "client_order_id", where the success reply says
    // "client_conditional_order_id". A client has to read both names.
    EXPECT_EQ(send("conditional_order.create", createData()),
              R"({"data":{"client_order_id":"c-1","error":{"code":"RECOVERY_REQUIRED","message":)"
              R"("RECOVERY_REQUIRED: 持仓核对中"},"success":false},"req_id":"r1",)"
              R"("type":"conditional_order.create.ack"})");
    // The same word, no longer at the start of the text, so the reply falls back to create's
    // general code.
    rec.error = "状态 RECOVERY_REQUIRED";
    EXPECT_NE(send("conditional_order.create", createData())
                  .find(R"("code":"CONDITIONAL_ORDER_CREATE_FAILED")"),
              std::string::npos);
    rec.error = "RECOVERY_REQUIRED: 持仓核对中";
    json modify = createData();
    modify["conditional_order_id"] = "co-9";
    // The text that gave create its special code gives modify the general one, and the reply
    // carries no id.
    EXPECT_EQ(send("conditional_order.modify", modify),
              R"({"data":{"error":{"code":"CONDITIONAL_ORDER_MODIFY_FAILED","message":)"
              R"("RECOVERY_REQUIRED: 持仓核对中"},"success":false},"req_id":"r1",)"
              R"("type":"conditional_order.modify.ack"})");
}

// "sent" is the id in the request and "from-gateway" the one in the returned order, so each reply
// shows which of the two its handler uses.
TEST_F(ConditionalOrderRequestsTest, IdOperationsReplies) {
    rec.returned.conditional_order_id = "from-gateway";
    rec.returned.client_conditional_order_id = "c-1";
    EXPECT_EQ(send("conditional_order.cancel", json{{"conditional_order_id", "sent"}}),
              R"({"data":{"client_conditional_order_id":"c-1","conditional_order_id":)"
              R"("from-gateway","success":true},"req_id":"r1",)"
              R"("type":"conditional_order.cancel.ack"})");
    EXPECT_EQ(send("conditional_order.delete", json{{"conditional_order_id", "sent"}}),
              R"({"data":{"conditional_order_id":"sent","success":true},"req_id":"r1",)"
              R"("type":"conditional_order.delete.ack"})");
    // Takes the gateway's id as cancel does, but leaves the client id out although the returned
    // order has one.
    EXPECT_EQ(send("conditional_order.set_enabled",
                   json{{"conditional_order_id", "sent"}, {"enabled", false}}),
              R"({"data":{"conditional_order_id":"from-gateway","success":true},"req_id":"r1",)"
              R"("type":"conditional_order.set_enabled.ack"})");
    EXPECT_FALSE(rec.enabled);
    rec.count = 3;
    EXPECT_EQ(send("conditional_order.delete_all", json::object()),
              R"({"data":{"deleted_count":3,"success":true},"req_id":"r1",)"
              R"("type":"conditional_order.delete_all.ack"})");
    EXPECT_EQ(send("conditional_order.cancel_all", json::object()),
              R"({"data":{"canceled_count":3,"success":true},"req_id":"r1",)"
              R"("type":"conditional_order.cancel_all.ack"})");
}

// The gateway is set to fail for the whole table. INVALID_PARAMS therefore shows that the
// handler's own check came first, and a code ending in _FAILED that the request got through to the
// hook.
TEST_F(ConditionalOrderRequestsTest, IdOperationsRefusals) {
    const std::string setText = "条件单标识不能为空，启停状态不能为空";
    struct Row {
        const char* type;
        json data;
        const char* code;
        std::string message;
    };
    // Code and text must be set before the table is built, because its rows copy `rec.error` into
    // their expected messages.
    rec.code = -7;
    rec.error = "交易日正在切换，请稍后重试";
    // "enabled" has to be a JSON boolean: the text "true" and the number 1 are refused like a
    // missing member. An empty id counts as no id.
    const Row rows[] = {
        {"conditional_order.cancel", json::object(), "INVALID_PARAMS", "条件单标识不能为空"},
        {"conditional_order.delete", json{{"conditional_order_id", ""}}, "INVALID_PARAMS",
         "条件单标识不能为空"},
        {"conditional_order.set_enabled", json{{"conditional_order_id", "x"}}, "INVALID_PARAMS",
         setText},
        {"conditional_order.set_enabled", json{{"conditional_order_id", "x"}, {"enabled", "true"}},
         "INVALID_PARAMS", setText},
        {"conditional_order.set_enabled", json{{"conditional_order_id", "x"}, {"enabled", 1}},
         "INVALID_PARAMS", setText},
        {"conditional_order.set_enabled", json{{"enabled", true}}, "INVALID_PARAMS", setText},
        {"conditional_order.cancel", json{{"conditional_order_id", "x"}},
         "CONDITIONAL_ORDER_CANCEL_FAILED", rec.error},
        {"conditional_order.set_enabled", json{{"conditional_order_id", "x"}, {"enabled", true}},
         "CONDITIONAL_ORDER_SET_ENABLED_FAILED", rec.error},
        {"conditional_order.delete", json{{"conditional_order_id", "x"}},
         "CONDITIONAL_ORDER_DELETE_FAILED", rec.error},
        {"conditional_order.delete_all", json::object(), "CONDITIONAL_ORDER_DELETE_ALL_FAILED",
         rec.error},
        {"conditional_order.cancel_all", json::object(), "CONDITIONAL_ORDER_CANCEL_ALL_FAILED",
         rec.error},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.type) + " " + row.data.dump());
        const json reply = json::parse(send(row.type, row.data));
        EXPECT_EQ(reply["type"], std::string(row.type) + ".ack");
        EXPECT_EQ(reply["data"]["success"], false);
        EXPECT_EQ(reply["data"]["error"]["code"], row.code);
        EXPECT_EQ(reply["data"]["error"]["message"], row.message);
    }
}

// The two error members keep their defaults, which the JSON test below expects as empty texts.
Order sampleOrder() {
    Order o;
    o.conditional_order_id = "co-1";
    o.client_conditional_order_id = "c-1";
    o.account_id = "demo01";
    o.site_id = "sim_main";
    o.instrument_id = "rb2605";
    o.exchange_id = "SHFE";
    o.side = "SELL_STP";
    o.trigger_price = 3500;
    // A fraction beside the whole 3500 shows how prices print: 3480.5 and 3500.0, while the volume
    // prints as 2.
    o.limit_price = 3480.5;
    o.volume = 2;
    o.offset = "CLOSE";
    o.hedge_flag = "SPECULATION";
    o.time_in_force = "GFD";
    o.price_mode = "";
    o.enabled = true;
    o.status = "TRIGGERED";
    o.status_msg = "已触发";
    o.created_at = "2026-12-14T09:00:00.000+08:00";
    o.updated_at = "2026-12-14T09:30:00.000+08:00";
    o.triggered_price = 3499;
    o.execution_price = 3480.5;
    o.triggered_at = "2026-12-14T09:30:00.000+08:00";
    o.client_order_id = "11111111-2222-4333-8444-555555555555";
    // The leading spaces are part of the id and have to survive into the JSON.
    o.order_sys_id = "   12";
    o.volume_traded = 1;
    o.recovery_recheck = true;
    return o;
}

// A member without a value keeps its key: price_mode, error_code and error_msg appear as "".
// Adding a key to the client object or dropping one breaks this text.
TEST(ConditionalOrderJson, OneOrderIsItsTwentyEightKeys) {
    EXPECT_EQ(
        conditionalOrderToJson(sampleOrder()).dump(),
        R"({"account_id":"demo01","client_conditional_order_id":"c-1",)"
        R"("client_order_id":"11111111-2222-4333-8444-555555555555",)"
        R"("conditional_order_id":"co-1","created_at":"2026-12-14T09:00:00.000+08:00",)"
        R"("enabled":true,"error_code":"","error_msg":"","exchange_id":"SHFE",)"
        R"("execution_price":3480.5,"hedge_flag":"SPECULATION","instrument_id":"rb2605",)"
        R"("limit_price":3480.5,"offset":"CLOSE","order_sys_id":"   12","price_mode":"",)"
        R"("recovery_recheck":true,"side":"SELL_STP","site_id":"sim_main","status":"TRIGGERED",)"
        R"("status_msg":"已触发","time_in_force":"GFD","trigger_price":3500.0,)"
        R"("triggered_at":"2026-12-14T09:30:00.000+08:00","triggered_price":3499.0,)"
        R"("updated_at":"2026-12-14T09:30:00.000+08:00","volume":2,"volume_traded":1})");
}

TEST_F(ConditionalOrderRequestsTest, QueryAnswersWithTheSnapshotAndNoSuccessMember) {
    EXPECT_EQ(send("conditional_order.query", json::object()),
              R"({"data":{"items":[],"recovery_recheck":false},"req_id":"r1",)"
              R"("type":"conditional_order.snapshot"})");
    // Two equal orders, so the size check below also shows that items with the same id are not
    // merged.
    rec.list = {sampleOrder(), sampleOrder()};
    const json reply = json::parse(send("conditional_order.query", json::object()));
    // A wrong size must end the test here, since indexing a const json past its end is undefined.
    ASSERT_EQ(reply["data"]["items"].size(), 2u);
    EXPECT_EQ(reply["data"]["items"][0], conditionalOrderToJson(sampleOrder()));
    // Every item is recovery_recheck; the snapshot's own flag stays false.
    EXPECT_EQ(reply["data"]["recovery_recheck"], false);
    // Asked with contains(), because operator[] on a const json requires the key to exist.
    EXPECT_FALSE(reply["data"].contains("success"));
}

}  // namespace
