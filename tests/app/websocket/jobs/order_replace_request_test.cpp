// "order.replace" from request to exact reply: the request's own checks, the gate, the choice
// of targets, registration, the cancels and the replay of a remembered outcome. The gateway is
// scripted so each refusal can be produced exactly.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "order_replace_scene.h"

namespace {

using namespace replacetest;

// Builds the exact text of a refused reply. Replies are compared as whole strings, so the keys
// must stand in the order the serializer writes them, which is alphabetical: data, req_id, type.
// Code and message are pasted in unescaped, so a text with a double quote or a backslash would
// have to arrive already escaped. The default r1 is the id request() uses when a test passes none.
std::string refusal(const std::string& code, const std::string& message,
                    const std::string& reqId = "r1") {
    return R"({"data":{"error":{"code":")" + code + R"(","message":")" + message +
           R"("},"success":false},"req_id":")" + reqId + R"(","type":"order.replace.ack"})";
}

// One text answers four different faults of the id in the cases below: missing, 65 characters
// long, holding a character outside the set, and not a string.
const std::string kIntentText = "replace_intent_id must use 1-64 chars of [A-Za-z0-9_.:-]";
const std::string kCloseOnly =
    "replace requires a close-only new_order with client_order_id and exchange_id";
// Price and volume share one text, so the reply does not tell which of the two was refused; the
// case name printed on a failure does.
const std::string kPriceVolume = "new_order price and volume are invalid";

// One altered request and the reply it must get. The edit receives the whole data value by
// reference, not just new_order, so a case can also drop a top-level key or turn data itself into
// a number.
struct EditCase {
    const char* name;
    std::function<void(json&)> edit;
    std::string ack;
};

using OrderReplaceRequest = ReplaceScene;

// Steps 1 to 7 and the boolean: refused before anything is asked or sent.
TEST_F(OrderReplaceRequest, RequestChecksInOrder) {
    // The explicit json& return matters: without it the lambda would return a copy, the edit would
    // change that copy, and the request would go out unaltered.
    const auto order = [](json& d) -> json& { return d["new_order"]; };
    // The cases follow the sequence of the checks, so the expected text shows which check
    // answered. Of the 19 cases, the first 17 are refused before the gate; the two with a bad auto
    // flag pass it first, which gives the count of 2 at the end. For the volume, 0 is just below
    // the range and 2147483648 is one more than a 32-bit int can hold.
    const std::vector<EditCase> cases = {
        {"data not an object", [](json& d) { d = 5; },
         refusal("INVALID_PARAMS", "'data' field must be a JSON object")},
        {"no intent id", [](json& d) { d.erase("replace_intent_id"); },
         refusal("INVALID_PARAMS", kIntentText)},
        {"65 characters", [](json& d) { d["replace_intent_id"] = std::string(65, 'a'); },
         refusal("INVALID_PARAMS", kIntentText)},
        {"a space", [](json& d) { d["replace_intent_id"] = "a b"; },
         refusal("INVALID_PARAMS", kIntentText)},
        {"intent id a number", [](json& d) { d["replace_intent_id"] = 7; },
         refusal("INVALID_PARAMS", kIntentText)},
        {"new_order a string", [](json& d) { d["new_order"] = "x"; },
         refusal("INVALID_PARAMS", "new_order must be an object")},
        {"schema: no instrument", [&](json& d) { order(d).erase("instrument_id"); },
         refusal("INVALID_PARAMS", "'instrument_id' is required")},
        {"schema: bad direction", [&](json& d) { order(d)["direction"] = "UP"; },
         refusal("INVALID_PARAMS", "'direction' has invalid value 'UP'")},
        {"offset OPEN", [&](json& d) { order(d)["offset"] = "OPEN"; },
         refusal("INVALID_PARAMS", kCloseOnly)},
        {"AUTO form",
         [&](json& d) {
             // A mode and a parent id stand in for the missing offset. The expected text is that
             // of the close-only rule, not a schema complaint, so this form gets through the
             // schema and is turned away one step later.
             order(d).erase("offset");
             order(d)["open_close_mode"] = "AUTO_TODAY_FIRST";
             order(d)["parent_client_order_id"] = "p1";
         },
         refusal("INVALID_PARAMS", kCloseOnly)},
        {"no client order id", [&](json& d) { order(d).erase("client_order_id"); },
         refusal("INVALID_PARAMS", kCloseOnly)},
        {"no exchange", [&](json& d) { order(d).erase("exchange_id"); },
         refusal("INVALID_PARAMS", kCloseOnly)},
        {"price 0", [&](json& d) { order(d)["price"] = 0; }, refusal("INVALID_PARAMS", kPriceVolume)},
        {"price abc", [&](json& d) { order(d)["price"] = "abc"; },
         refusal("INVALID_PARAMS", kPriceVolume)},
        {"volume 0", [&](json& d) { order(d)["volume"] = 0; }, refusal("INVALID_PARAMS", kPriceVolume)},
        {"volume 2^31", [&](json& d) { order(d)["volume"] = 2147483648LL; },
         refusal("INVALID_PARAMS", kPriceVolume)},
        {"volume 1.5", [&](json& d) { order(d)["volume"] = 1.5; },
         refusal("INVALID_PARAMS", kPriceVolume)},
        {"auto flag a text", [](json& d) { d["auto_select_active_close_orders"] = "yes"; },
         refusal("INVALID_PARAMS", "auto_select_active_close_orders must be a boolean")},
        {"auto flag null", [](json& d) { d["auto_select_active_close_orders"] = nullptr; },
         refusal("INVALID_PARAMS", "auto_select_active_close_orders must be a boolean")},
    };
    // A matching working order is on record, so a request that slipped past its check would find a
    // target and send a cancel. Without it the zero counts below would prove nothing.
    tracker.advanceOrderReplaceTasks(workingClose("c1", "11", "  100"));
    for (const auto& c : cases) {
        // The data is built anew for each case, so no edit leaks into the next. The intent id
        // stays i1 wherever the case itself does not spoil it: were a refusal remembered, a later
        // case would get a replay instead of its own text.
        json data = replaceData("i1");
        c.edit(data);
        EXPECT_EQ(request(data), c.ack) << c.name;
    }
    EXPECT_EQ(gateway.cancelCount(), 0u);
    EXPECT_EQ(tracker.taskCount(), 0u);
    // Only the boolean is read after the gate, and nothing was remembered: the id is free.
    EXPECT_EQ(gateway.gateQuestions, 2);
    EXPECT_FALSE(tracker.result("i1").has_value());
}

// Numbers sent as text are converted, "3500" to 3500.0 and "2" to 2, and fields left out get
// defaults. A missing price_type is not refused but becomes UNKNOWN. The parsed order is read back
// from the task, since nothing is sent to the gateway until the cancel is confirmed and a position
// refresh has come.
TEST_F(OrderReplaceRequest, TextNumbersAndDefaultsMakeTheReplacement) {
    tracker.advanceOrderReplaceTasks(workingClose("c1", "11", "100"));
    json data = replaceData("i1");
    data["new_order"]["price"] = "3500";
    data["new_order"]["volume"] = "2";
    data["new_order"].erase("price_type");
    ASSERT_NE(request(data).find(R"("phase":"CANCEL_REQUESTED")"), std::string::npos);
    const auto task = tracker.task("i1");
    ASSERT_TRUE(task.has_value());
    // r refers into the local task, so that local has to stay in scope while the fields are
    // checked.
    const gt::NewOrderRequest& r = task->replacement;
    EXPECT_EQ(r.price, 3500.0);
    EXPECT_EQ(r.volume, 2);
    EXPECT_EQ(r.time_in_force, pt::TimeInForce::GFD);
    EXPECT_EQ(r.volume_condition, pt::VolumeCondition::ANY);
    EXPECT_EQ(r.hedge_flag, pt::HedgeFlag::SPECULATION);
    EXPECT_EQ(r.price_type, pt::PriceType::UNKNOWN);
    EXPECT_EQ(r.context.submission_source, "REPRICE");
    // The owner id is the replace_intent_id, which ties the later order to the replacement that
    // caused it.
    EXPECT_EQ(r.context.owner_id, "i1");
    EXPECT_EQ(r.context.renderer_precheck, "NOT_PROVIDED");

    // A second working order is needed because c1 is already the target of i1 and would not be
    // offered to i2.
    tracker.advanceOrderReplaceTasks(workingClose("c2", "12", "101"));
    json fok = replaceData("i2", false, {"c2"});
    // Fill-or-kill means the whole volume or nothing, so the volume condition becomes ALL; the
    // first request, without a time in force, got GFD and ANY.
    fok["new_order"]["time_in_force"] = "FOK";
    ASSERT_NE(request(fok).find(R"("phase":"CANCEL_REQUESTED")"), std::string::npos);
    EXPECT_EQ(tracker.task("i2")->replacement.volume_condition, pt::VolumeCondition::ALL);
}

TEST_F(OrderReplaceRequest, ClosedGateRefusesWithItsCodeBeforeTheTargetsAreRead) {
    gateway.gateCode = "BOOTSTRAP_IN_PROGRESS";
    gateway.gateMessage = "会话初始化中，请稍后重试";
    json data = replaceData("i1");
    // This value is invalid on purpose. If the flag were read before the gate was asked, the reply
    // would be INVALID_PARAMS; the gate's own code and message show that the gate comes first.
    data["auto_select_active_close_orders"] = "not read yet";
    EXPECT_EQ(request(data), refusal("BOOTSTRAP_IN_PROGRESS", "会话初始化中，请稍后重试"));
    EXPECT_EQ(gateway.cancelCount(), 0u);
}

// The two ways of choosing targets fail with different codes: auto selection that finds nothing
// answers NO_ACTIVE_CLOSE_ORDERS, a list that matches nothing answers ORDER_NOT_FOUND. All three
// requests use i1, so such a refusal does not use up the id.
TEST_F(OrderReplaceRequest, NoTargetRefusals) {
    tracker.advanceOrderReplaceTasks(workingClose("c1", "11", "100"));
    json otherInstrument = replaceData("i1");
    otherInstrument["new_order"]["instrument_id"] = "rb2610";
    EXPECT_EQ(request(otherInstrument),
              refusal("NO_ACTIVE_CLOSE_ORDERS", "No active close orders were observed"));
    // Naming c1 by its exact client id does not help, because a listed order must also be for the
    // instrument of the new order.
    json otherInstrumentList = replaceData("i1", false, {"c1"});
    otherInstrumentList["new_order"]["instrument_id"] = "rb2610";
    EXPECT_EQ(request(otherInstrumentList),
              refusal("ORDER_NOT_FOUND", "No matching cancel target was observed"));
    // The empty entry passes the check of the list and then matches no order, so the answer is
    // ORDER_NOT_FOUND rather than INVALID_PARAMS.
    EXPECT_EQ(request(replaceData("i1", false, {"nothing", ""})),
              refusal("ORDER_NOT_FOUND", "No matching cancel target was observed"));
    EXPECT_EQ(gateway.cancelCount(), 0u);
}

// A report is recorded before the client is shown it, and its tasks advanced after: a client
// that replaces the order the moment it is shown working finds it, under the one snapshot its
// broker id keys (the earlier report without one gives way).
TEST_F(OrderReplaceRequest, AnOrderShownWorkingIsATargetBeforeItsReportIsAdvanced) {
    const auto early = workingClose("c1", "11", "");
    // Recording and advancing are two calls here, and the key returned by the first is handed to
    // the second. As an argument, the recording is done before the advance begins.
    tracker.advanceRecordedOrder(early, tracker.recordOrderSnapshot(early));
    const auto shown = workingClose("c1", "11", "100");
    // The report is only recorded at this point. The request below arrives in the gap before
    // line-up with the tasks, and must already see broker id 100.
    const std::string key = tracker.recordOrderSnapshot(shown);
    EXPECT_EQ(key, "sys:SHFE:100");
    EXPECT_EQ(request(replaceData("a1")),
              R"({"data":{"cancel_order_ids":["c1"],"client_order_id":"new-a1",)"
              R"("error":null,"phase":"CANCEL_REQUESTED","replace_intent_id":"a1","success":true},)"
              R"("req_id":"r1","type":"order.replace.ack"})");
    ASSERT_EQ(gateway.cancels.size(), 1u);
    EXPECT_EQ(gateway.cancels[0].order_sys_id, "100");

    // The delayed advance of a report recorded before the task existed must leave the new task as
    // it is: still present, with the same single target.
    tracker.advanceRecordedOrder(shown, key);
    ASSERT_TRUE(tracker.task("a1"));
    EXPECT_EQ(tracker.task("a1")->target_keys, (std::set<std::string>{"sys:SHFE:100"}));
    // The order's end, recorded and advanced, leaves the task waiting for the position row.
    const auto cancelled = ended(shown, 1, 1);
    // The helper's second argument is the volume left and its third the revision of the position
    // refresh to wait for. With revision 1 the task becomes ready; with 0 it would end at once.
    tracker.advanceRecordedOrder(cancelled, tracker.recordOrderSnapshot(cancelled));
    ASSERT_TRUE(tracker.task("a1"));
    EXPECT_TRUE(tracker.task("a1")->ready);
    EXPECT_EQ(gateway.cancels.size(), 1u);
}

// The list names orders by ids the gateway reported: a number, a list that is no array, or an
// id beyond every form is refused before any target is chosen; under auto selection the list
// is not read.
TEST_F(OrderReplaceRequest, CancelIdsOfAnotherKindOrBeyondEveryFormAreRefused) {
    tracker.advanceOrderReplaceTasks(workingClose("c1", "11", "100"));
    const std::string text =
        "'cancel_order_ids' must be an array of order ids of 1-64 chars of [A-Za-z0-9_.:-] or "
        "broker order ids of at most 20 characters";
    // The last entry is 21 digits behind two blanks. The digits alone would fit the 64-character
    // form, but a blank is outside that set, so the broker form with its limit of 20 remains, and
    // 21 exceeds it.
    for (const json& ids : {json::array({12}), json::array({"c1", nullptr}), json("c1"),
                            json::array({std::string(65, 'c')}),
                            json::array({"  " + std::string(21, '1')})}) {
        SCOPED_TRACE(ids.dump());
        json data = replaceData("i1", false);
        data["cancel_order_ids"] = ids;
        EXPECT_EQ(request(data), refusal("INVALID_PARAMS", text));
    }
    EXPECT_EQ(gateway.cancelCount(), 0u);
    // This id is 23 characters long as sent, just like the refused one above, but 20 once the
    // blanks are dropped. The length is therefore judged after trimming: the id is well formed and
    // merely unknown.
    EXPECT_EQ(request(replaceData("i2", false, {"  " + std::string(20, '1') + " "})),
              refusal("ORDER_NOT_FOUND", "No matching cancel target was observed"));
    json autoSelected = replaceData("i3");
    // The value is not even an array and would be refused if the list were consulted.
    autoSelected["cancel_order_ids"] = 12;
    EXPECT_NE(request(autoSelected).find("CANCEL_REQUESTED"), std::string::npos);
}

// Auto selection takes only live orders of the same kind with volume left; a list names any
// order of the same kind, final or not, by broker id (blanks ignored), client id or reference.
TEST_F(OrderReplaceRequest, TargetSelection) {
    // Five orders that auto selection must pass over, each unfit for one reason: opening offset,
    // other direction, other hedge flag, no volume left, already final. The two recorded after
    // them are the ones to be found.
    auto open = workingClose("open", "20", "200");
    open.offset = pt::Offset::OPEN;
    auto buy = workingClose("buy", "21", "201");
    buy.direction = pt::Direction::BUY;
    auto hedge = workingClose("hedge", "22", "202");
    hedge.hedge_flag = pt::HedgeFlag::HEDGE;
    auto none = workingClose("none", "23", "203", 0);
    const auto done = ended(workingClose("done", "24", "204"), 0, 0);
    for (const auto& e : {open, buy, hedge, none, done}) tracker.advanceOrderReplaceTasks(e);
    tracker.advanceOrderReplaceTasks(workingClose("live", "25", "205"));
    // Without a broker id this order is keyed by its reference, yet it is as good a target as one
    // that has a broker id.
    tracker.advanceOrderReplaceTasks(workingClose("early", "26", ""));

    // Keys ascend: "ref:" before "sys:".
    EXPECT_EQ(request(replaceData("a1")),
              R"({"data":{"cancel_order_ids":["early","live"],"client_order_id":"new-a1",)"
              R"("error":null,"phase":"CANCEL_REQUESTED","replace_intent_id":"a1","success":true},)"
              R"("req_id":"r1","type":"order.replace.ack"})");
    ASSERT_EQ(gateway.cancels.size(), 2u);
    // The cancel for this order has no broker id to give, so it must carry the reference together
    // with front 1 and session 7, which make the reference unique. The cancel after it is
    // identified by broker id and exchange.
    EXPECT_EQ(gateway.cancels[0].order_ref, "26");
    EXPECT_EQ(gateway.cancels[0].order_sys_id, "");
    EXPECT_EQ(gateway.cancels[0].front_id, 1);
    EXPECT_EQ(gateway.cancels[0].session_id, 7);
    EXPECT_EQ(gateway.cancels[1].order_sys_id, "205");
    EXPECT_EQ(gateway.cancels[1].exchange_id, "SHFE");
    EXPECT_EQ(gateway.cancels[1].instrument_id, "rb2605");
    // The reference key is made of exchange, front, session and reference. The outer parentheses
    // keep the preprocessor from splitting the macro argument at the comma between the two keys.
    EXPECT_EQ(tracker.task("a1")->target_keys,
              (std::set<std::string>{"ref:SHFE:1:7:26", "sys:SHFE:205"}));
}

TEST_F(OrderReplaceRequest, ListNamesFinalOrdersAndPaddedBrokerIds) {
    // A final order stays known while a task targets it: here one whose replacement went out.
    const auto done = workingClose("done", "24", "204");
    tracker.advanceOrderReplaceTasks(done);
    // This first replacement exists to hold the order: after its end at revision 2 and the refresh
    // below, the replacement is sent, and the snapshot is still there to be named again.
    ASSERT_NE(request(replaceData("before")).find("CANCEL_REQUESTED"), std::string::npos);
    tracker.advanceOrderReplaceTasks(ended(done, 3, 2));
    tracker.submitPositionReadyOrderReplaceTasks(2);
    ASSERT_TRUE(tracker.snapshot("sys:SHFE:204").has_value());

    tracker.advanceOrderReplaceTasks(workingClose("live", "25", "    205"));
    tracker.advanceOrderReplaceTasks(workingClose("late", "27", "207"));
    // Four spellings: a broker id with other blanks around it than the stored one, an order
    // reference, a client id, and an id nobody has. The unknown one is passed over because others
    // match. The reply lists late before live, although the cancel for live (205) precedes the one
    // for late (207).
    EXPECT_EQ(request(replaceData("a1", false, {" 205\t", "27", "done", "unknown"}), "r2"),
              R"({"data":{"cancel_order_ids":["done","late","live"],"client_order_id":"new-a1",)"
              R"("error":null,"phase":"CANCEL_REQUESTED","replace_intent_id":"a1","success":true},)"
              R"("req_id":"r2","type":"order.replace.ack"})");
    // One cancel belongs to the replacement called before, the other three to this request.
    ASSERT_EQ(gateway.cancels.size(), 4u);
    EXPECT_EQ(gateway.cancels[1].order_sys_id, "204");  // the final one is still tried
    EXPECT_EQ(gateway.cancels[2].order_sys_id, "    205");  // as stored, not trimmed
}

TEST_F(OrderReplaceRequest, ARepeatWhileInProgressConflicts) {
    tracker.advanceOrderReplaceTasks(workingClose("c1", "11", "100"));
    ASSERT_NE(request(replaceData("i1")).find("CANCEL_REQUESTED"), std::string::npos);
    // The order is still working and its own replacement is the one asking, so selection finds it
    // and the repeat gets as far as the conflict. Under another intent id the same request would
    // find no target.
    EXPECT_EQ(request(replaceData("i1"), "r2"),
              refusal("IDEMPOTENCY_CONFLICT", "replace_intent_id is already active", "r2"));
    // Once every target is final (the task now waits for the refresh), target selection
    // comes first and finds nothing.
    tracker.advanceOrderReplaceTasks(ended(workingClose("c1", "11", "100"), 3, 5));
    ASSERT_TRUE(tracker.task("i1")->ready);
    EXPECT_EQ(request(replaceData("i1"), "r3"),
              refusal("NO_ACTIVE_CLOSE_ORDERS", "No active close orders were observed", "r3"));
    EXPECT_EQ(gateway.cancelCount(), 1u);
}

// A snapshot that another replacement still targets is not offered to a second one.
TEST_F(OrderReplaceRequest, TwoReplacementsNeverShareATarget) {
    tracker.advanceOrderReplaceTasks(workingClose("c1", "11", "100"));
    ASSERT_NE(request(replaceData("first")).find("CANCEL_REQUESTED"), std::string::npos);
    EXPECT_EQ(request(replaceData("second"), "r2"),
              refusal("NO_ACTIVE_CLOSE_ORDERS", "No active close orders were observed", "r2"));
    // The list names the one order in all three ways, by broker id, client id and reference; none
    // of them gets around the hold of the first replacement.
    EXPECT_EQ(request(replaceData("second", false, {"100", "c1", "11"}), "r3"),
              refusal("ORDER_NOT_FOUND", "No matching cancel target was observed", "r3"));
    // A new order is free to take; the first one's stays with it.
    tracker.advanceOrderReplaceTasks(workingClose("c2", "12", "101"));
    EXPECT_NE(request(replaceData("second"), "r4").find(R"("cancel_order_ids":["c2"])"),
              std::string::npos);
    EXPECT_EQ(gateway.cancelCount(), 2u);
    EXPECT_EQ(tracker.task("second")->target_keys, std::set<std::string>{"sys:SHFE:101"});
}

// The order is known by its client id alone, which is enough to be selected but not to be
// cancelled at the broker. Unlike the refusals before target selection, this failure is recorded
// under the intent id, so a repeat is replayed.
TEST_F(OrderReplaceRequest, ATargetWithoutBrokerIdsSendsNoCancelAndIsRemembered) {
    tracker.advanceOrderReplaceTasks(workingClose("bare", "", ""));
    const std::string expected =
        R"({"data":{"cancel_requests_sent":0,"client_order_id":"new-i1","error":{"code":)"
        R"("REPLACE_CANCEL_FAILED","message":"撤单目标缺少 CTP 标识，未发送撤单请求"},)"
        R"("partial_cancel_sent":false,"success":false},"req_id":"r1","type":"order.replace.ack"})";
    EXPECT_EQ(request(replaceData("i1")), expected);
    EXPECT_EQ(gateway.cancelCount(), 0u);
    EXPECT_EQ(tracker.taskCount(), 0u);
    const auto record = tracker.result("i1");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->phase, OrderReplacePhase::ACK_REJECTED);
    EXPECT_TRUE(gateway.messagesCopy().empty());  // the reply carries the failure
}

TEST_F(OrderReplaceRequest, ACancelRefusedAfterOneWentOut) {
    tracker.advanceOrderReplaceTasks(workingClose("c1", "11", "100"));
    tracker.advanceOrderReplaceTasks(workingClose("c2", "12", "101"));
    // The scripted answers are used up in order: the cancel for broker id 100 goes out, the one
    // for 101 fails. The reply must then admit the partial result with a count of 1 and
    // partial_cancel_sent true, and no task stays behind to send a replacement when c1 ends.
    gateway.cancelAnswers = {{0, ""}, {-1, "交易服务尚未就绪，请稍后重试"}};
    EXPECT_EQ(request(replaceData("i1")),
              R"({"data":{"cancel_requests_sent":1,"client_order_id":"new-i1","error":{"code":)"
              R"("REPLACE_CANCEL_FAILED","message":"撤单请求失败；已有 1 笔撤单请求已发出，)"
              R"(未自动重报，请检查订单状态：交易服务尚未就绪，请稍后重试"},)"
              R"("partial_cancel_sent":true,"success":false},"req_id":"r1","type":"order.replace.ack"})");
    EXPECT_EQ(gateway.cancelCount(), 2u);
    EXPECT_EQ(tracker.taskCount(), 0u);
}

// A repeat within the memory: the first outcome's update (with the first request's req_id)
// goes out before the reply; no gate question, no cancel, whatever the rest of the request.
TEST_F(OrderReplaceRequest, ARememberedOutcomeIsReplayed) {
    tracker.advanceOrderReplaceTasks(workingClose("bare", "", ""));
    ASSERT_NE(request(replaceData("i1"), "first").find("REPLACE_CANCEL_FAILED"),
              std::string::npos);
    tracker.advanceOrderReplaceTasks(workingClose("c1", "11", "100"));
    // From here on a fresh judgement would come out differently: there is a target that can be
    // cancelled, the gate is closed and the volume has changed. The old outcome in the reply can
    // only come from memory.
    gateway.gateCode = "SESSION_ENDING";
    gateway.gateMessage = "会话正在结束";
    const int gateBefore = gateway.gateQuestions;
    json different = replaceData("i1", false, {"c1"});
    different["new_order"]["volume"] = 9;

    const std::string reply = request(different, "again");
    EXPECT_EQ(reply,
              R"({"data":{"client_order_id":"new-i1","error":{"code":"REPLACE_CANCEL_FAILED",)"
              R"("message":"撤单目标缺少 CTP 标识，未发送撤单请求"},"phase":"ACK_REJECTED",)"
              R"("replace_intent_id":"i1","replayed":true,"success":false},"req_id":"again",)"
              R"("type":"order.replace.ack"})");
    const auto sent = gateway.messagesCopy();
    // The first request put its failure in the reply and sent no update, so the single message
    // here is the one the replay produced.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0],
              R"({"data":{"accepted":false,"client_order_id":"new-i1","error":{"code":)"
              R"("REPLACE_CANCEL_FAILED","message":"撤单目标缺少 CTP 标识，未发送撤单请求"},)"
              R"("phase":"ACK_REJECTED","recovery_state":"","replace_intent_id":"i1",)"
              R"("submit_evidence":""},"req_id":"first","type":"order.replace.update"})");
    EXPECT_EQ(gateway.gateQuestions, gateBefore);
    EXPECT_EQ(gateway.cancelCount(), 0u);
    EXPECT_EQ(tracker.taskCount(), 0u);
}

TEST_F(OrderReplaceRequest, AnAcceptedOutcomeReplaysAsSuccess) {
    tracker.advanceOrderReplaceTasks(workingClose("c1", "11", "100"));
    ASSERT_NE(request(replaceData("i1")).find("CANCEL_REQUESTED"), std::string::npos);
    tracker.advanceOrderReplaceTasks(ended(workingClose("c1", "11", "100"), 3, 4));
    // The refresh reaches revision 4, the one the ended order asked for, and that releases the
    // replacement.
    tracker.submitPositionReadyOrderReplaceTasks(4);
    ASSERT_EQ(gateway.sendCount(), 1u);
    EXPECT_EQ(request(replaceData("i1"), "r2"),
              R"({"data":{"client_order_id":"new-i1","error":null,"phase":"SUBMITTED",)"
              R"("replace_intent_id":"i1","replayed":true,"success":true},"req_id":"r2",)"
              R"("type":"order.replace.ack"})");
    // A client that repeats a request whose reply it missed learns the result without a second
    // order being placed.
    EXPECT_EQ(gateway.sendCount(), 1u);
}

}  // namespace
