// The order-replace tracker after the cancels went out: snapshot keys and their moves, refused
// cancels, the replacement volume, every way a task ends without a send, the time-out, the lost
// session and the memory of outcomes. The gateway is scripted; the tracker is the real one.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "order_replace_scene.h"
#include "wait_for.h"

namespace {

using namespace replacetest;
using namespace std::chrono_literals;

using OrderReplaceTracking = ReplaceScene;

// Shows the precedence of the keys: broker id, then reference, then client id, then an empty
// string when there is nothing to go by. A broker id made of blanks counts as absent and falls
// through to the reference. The functions are static, so no tracker or gateway is needed.
TEST(OrderReplaceKeys, SnapshotKeysAndTrim) {
    struct Case {
        const char* name;
        gt::OrderUpdateEvent order;
        std::string key;
    };
    auto bare = workingClose("", "", "");
    const std::vector<Case> cases = {
        {"broker id, trimmed", workingClose("c1", "11", " \t100\r\n"), "sys:SHFE:100"},
        {"blank broker id", workingClose("c1", "11", "  "), "ref:SHFE:1:7:11"},
        {"reference", workingClose("c1", "11", ""), "ref:SHFE:1:7:11"},
        {"client order id", workingClose("c1", "", ""), "client:c1"},
        {"nothing", bare, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OrderReplaceTracker::orderSnapshotKey(c.order), c.key) << c.name;
    }
    // Blanks inside an identifier are kept; just the two ends are trimmed.
    EXPECT_EQ(OrderReplaceTracker::trimCtpIdentifier(" \t a b \r\n"), "a b");
    EXPECT_EQ(OrderReplaceTracker::trimCtpIdentifier(" \v "), "\v");  // only four blanks count
    EXPECT_EQ(OrderReplaceTracker::trimCtpIdentifier(" \r\n\t"), "");
}

TEST_F(OrderReplaceTracking, AnOrderWithoutUsableKeyIsNotTracked) {
    // Under an empty key, unrelated orders without identifiers would share one snapshot and
    // overwrite each other, so such a report leaves nothing behind.
    tracker.advanceOrderReplaceTasks(workingClose("", "", ""));
    EXPECT_EQ(tracker.snapshotCount(), 0u);
}

// First known by its reference, then by its broker id: the snapshot moves and the task that
// targets it follows; a later report without the broker id still lands on it.
TEST_F(OrderReplaceTracking, ReferenceKeyMovesToTheBrokerIdAndTheTaskFollows) {
    // Three reports of one order, each knowing more than the last. The second adds a reference
    // snapshot beside the client one; the third brings the broker id, and both earlier entries
    // give way to it.
    tracker.advanceOrderReplaceTasks(workingClose("c1", "", ""));
    tracker.advanceOrderReplaceTasks(workingClose("c1", "11", ""));
    ASSERT_EQ(tracker.snapshotCount(), 2u);  // "client:" and "ref:"
    // Naming the reference picks the "ref:" snapshot and not the "client:" one, so the task starts
    // with exactly the key that is about to move.
    ASSERT_NE(request(replaceData("i1", false, {"11"})).find("CANCEL_REQUESTED"), std::string::npos);
    ASSERT_EQ(tracker.task("i1")->target_keys, std::set<std::string>{"ref:SHFE:1:7:11"});

    tracker.advanceOrderReplaceTasks(workingClose("c1", "11", "300"));
    EXPECT_EQ(tracker.snapshotCount(), 1u);
    EXPECT_TRUE(tracker.snapshot("sys:SHFE:300").has_value());
    // Had the task kept its old key, the final report filed under the broker id would not be seen
    // as its target, and the task would wait until its deadline.
    EXPECT_EQ(tracker.task("i1")->target_keys, std::set<std::string>{"sys:SHFE:300"});

    // Taken by itself this report would be keyed by reference again. It has to update the existing
    // snapshot instead: the volume drops to 2 while the stored broker id 300 survives the blank
    // one in the report.
    auto later = workingClose("c1", "11", "", 2);
    tracker.advanceOrderReplaceTasks(later);
    EXPECT_EQ(tracker.snapshotCount(), 1u);
    const auto s = tracker.snapshot("sys:SHFE:300");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->order_sys_id, "300");
    EXPECT_EQ(s->volume_remaining, 2);

    // Its final report without the broker id completes the task too.
    tracker.advanceOrderReplaceTasks(ended(later, 2, 6));
    EXPECT_TRUE(tracker.task("i1")->ready);
}

// Runs each error against a task whose target has client id c1, reference 11, broker id 100, front
// 1 and session 7. An error ends the task when it comes from an order action, carries the detail
// and names that target; otherwise the task stays and waits.
TEST_F(OrderReplaceTracking, OrderActionErrorsMatchTheirTarget) {
    struct Case {
        const char* name;
        gt::ErrorEvent error;
        bool ends;
    };
    // Starts from an error without broker id and exchange and lets the case fill in the rest, so a
    // match can only come from the field under test.
    const auto detail = [](const std::string& context, auto fill) {
        gt::ErrorEvent e = actionError(context, "", "", "报单已成交");
        fill(e.order_action_detail);
        return e;
    };
    using D = gt::ErrorEvent::OrderActionDetail;
    // The broker id and exchange in it are right, but with the flag off the detail must not be
    // consulted, so the task stays.
    gt::ErrorEvent noDetail = actionError("OrderAction", "100", "SHFE", "x");
    noDetail.has_order_action_detail = false;
    // For a match by reference, a front or session left unset does not stand in the way, while one
    // that is set must agree: session 7 alone or front 1 alone matches, front 2 or session 8 does
    // not. A broker id counts only together with its exchange, and blanks are no id.
    const std::vector<Case> cases = {
        {"broker id", actionError("ErrRtnOrderAction", "  100", "SHFE", "报单已成交"), true},
        {"broker id, other exchange", actionError("ErrRtnOrderAction", "100", "DCE", "x"), false},
        {"broker id of blanks", actionError("OrderAction", "   ", "SHFE", "x"), false},
        {"insert context", actionError("OrderInsert", "100", "SHFE", "x"), false},
        {"no detail", noDetail, false},
        {"client order id", detail("OrderAction", [](D& d) { d.client_order_id = "c1"; }), true},
        {"other client order id", detail("OrderAction", [](D& d) { d.client_order_id = "c9"; }),
         false},
        {"reference, any front",
         detail("OrderAction", [](D& d) { d.order_ref = "11"; d.session_id = 7; }), true},
        {"reference, its front",
         detail("OrderAction", [](D& d) { d.order_ref = "11"; d.front_id = 1; }), true},
        {"reference, other front",
         detail("OrderAction", [](D& d) { d.order_ref = "11"; d.front_id = 2; }), false},
        {"reference, other session",
         detail("OrderAction", [](D& d) { d.order_ref = "11"; d.session_id = 8; }), false},
        {"nothing named", detail("OrderAction", [](D&) {}), false},
    };
    for (const auto& c : cases) {
        // Gateway and tracker are new for each case. With a shared tracker the remembered outcome
        // of i1 would be replayed to the next case, and no task would be created for its error to
        // hit.
        ScriptedGateway scripted;
        OrderReplaceTracker t(scripted.hooks());
        t.advanceOrderReplaceTasks(workingClose("c1", "11", "100"));
        ASSERT_NE(t.handleOrderReplace(envelope(replaceData("i1"), "r1"), "r1").find("CANCEL_"),
                  std::string::npos);
        t.advanceOrderReplaceTasks(c.error);
        EXPECT_EQ(t.taskCount(), c.ends ? 0u : 1u) << c.name;
        if (!c.ends) continue;
        const auto sent = scripted.messagesCopy();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        // The cases that end the task all carry the same error text, so one expected message
        // serves them. That text follows the fixed words for "cancel of the target order was
        // rejected" and a colon.
        EXPECT_EQ(sent[0],
                  R"({"data":{"accepted":false,"client_order_id":"new-i1","error":{"code":)"
                  R"("CANCEL_REJECTED","message":"目标订单撤单被拒绝: 报单已成交"},)"
                  R"("phase":"CANCEL_REJECTED","replace_intent_id":"i1"},"req_id":"r1",)"
                  R"("type":"order.replace.update"})")
            << c.name;
    }
}

// The gateway's notice that the cancel never reached the broker ends the task with the notice's
// own words, not an exchange refusal's.
TEST_F(OrderReplaceTracking, ACancelThatNeverReachedTheBrokerEndsTheTaskInTheNoticesWords) {
    const auto a = workingClose("a", "11", "100");
    tracker.advanceOrderReplaceTasks(a);
    ASSERT_NE(request(replaceData("i1", false, {"a"})).find("CANCEL_REQUESTED"), std::string::npos);
    // The order itself is unchanged and still working; what differs is the submit status, the text
    // and the mark that the gateway wrote it.
    auto lost = a;
    lost.order_submit_status = pt::OrderSubmitStatus::CANCEL_REJECTED;
    lost.status_msg = "撤单未送达交易服务，委托仍有效，可重新撤单";
    // This mark selects the wording. The notice's text is put straight after the words for "target
    // order", without the phrase "was rejected", since no exchange has refused anything.
    lost.gateway_notice = true;
    tracker.advanceOrderReplaceTasks(lost);
    EXPECT_EQ(tracker.taskCount(), 0u);
    const auto sent = updates();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["data"]["phase"], "CANCEL_REJECTED");
    EXPECT_EQ(sent[0]["data"]["error"]["message"],
              "目标订单撤单未送达交易服务，委托仍有效，可重新撤单");
}

// The exchange refuses the cancel: the order reports "cancel rejected" and keeps working. That
// ends every task that targets it, a ready one included; on a final report it does not.
TEST_F(OrderReplaceTracking, ACancelRejectedReportEndsTheTasksOfThatOrder) {
    const auto a = workingClose("a", "11", "100");
    const auto b = workingClose("b", "12", "101");
    tracker.advanceOrderReplaceTasks(a);
    tracker.advanceOrderReplaceTasks(b);
    ASSERT_NE(request(replaceData("i1", false, {"a"})).find("CANCEL_REQUESTED"), std::string::npos);
    ASSERT_NE(request(replaceData("i2", false, {"b"}), "r2").find("CANCEL_REQUESTED"),
              std::string::npos);
    // With 3 left and revision 9 the task for b is ready and waits for a refresh that does not
    // come in this test, so the later rejection meets a task past its cancel stage.
    tracker.advanceOrderReplaceTasks(ended(b, 3, 9));
    ASSERT_TRUE(tracker.task("i2")->ready);

    auto rejectedA = a;
    rejectedA.order_submit_status = pt::OrderSubmitStatus::CANCEL_REJECTED;
    // Copied from the working report b, not from the ended one, so this is a non-final report that
    // arrives after the final one. That is what lets it end a ready task.
    auto rejectedB = b;
    rejectedB.order_submit_status = pt::OrderSubmitStatus::CANCEL_REJECTED;
    tracker.advanceOrderReplaceTasks(rejectedA);
    tracker.advanceOrderReplaceTasks(rejectedB);
    EXPECT_EQ(tracker.taskCount(), 0u);
    const auto sent = updates();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& m : sent) {
        EXPECT_EQ(m["data"]["phase"], "CANCEL_REJECTED");
        EXPECT_EQ(m["data"]["error"]["message"], "目标订单撤单被拒绝");
        // No recovery state is given: the cancel was refused, so the original order stands and
        // there is no half-finished replacement to recover.
        EXPECT_FALSE(m["data"].contains("recovery_state"));
    }
    EXPECT_EQ(sent[0]["req_id"], "r1");
    EXPECT_EQ(sent[1]["req_id"], "r2");

    // Final with the same submit status: the task is judged as for any final report.
    const auto c = workingClose("c", "13", "102");
    tracker.advanceOrderReplaceTasks(c);
    ASSERT_NE(request(replaceData("i3", false, {"c"}), "r3").find("CANCEL_REQUESTED"),
              std::string::npos);
    // Both signals are in one report, and the final status prevails: revision 4 makes the task
    // ready instead of ending it as rejected.
    auto finalRejected = ended(c, 3, 4);
    finalRejected.order_submit_status = pt::OrderSubmitStatus::CANCEL_REJECTED;
    tracker.advanceOrderReplaceTasks(finalRejected);
    EXPECT_TRUE(tracker.task("i3")->ready);
}

// Two targets per case, ended one after the other. Auto selection replaces what was left over:
// with 2 and 3 remaining it sends 5, although 3 was requested. A list keeps the requested 10 even
// though just 1 + 2 = 3 remained. With nothing left on either target, neither mode sends an order.
TEST_F(OrderReplaceTracking, ReplacementVolumes) {
    struct Case {
        const char* name;
        bool autoSelect;
        int requested;
        std::vector<int> remaining;
        int sent;  // 0: ended "ORIGINAL_FILLED" without a send
    };
    const std::vector<Case> cases = {
        {"auto follows the remaining volume", true, 3, {2, 3}, 5},
        {"manual keeps its own volume", false, 10, {1, 2}, 10},
        {"manual with nothing left", false, 10, {0, 0}, 0},
        {"auto with nothing left", true, 3, {0, 0}, 0},
    };
    for (const auto& c : cases) {
        ScriptedGateway scripted;
        OrderReplaceTracker t(scripted.hooks());
        const auto a = workingClose("a", "11", "100");
        const auto b = workingClose("b", "12", "101");
        t.advanceOrderReplaceTasks(a);
        t.advanceOrderReplaceTasks(b);
        // Both ids are passed in both modes; under auto selection the list is ignored and the two
        // orders are found anyway.
        json data = replaceData("i1", c.autoSelect, {"a", "b"});
        data["new_order"]["volume"] = c.requested;
        ASSERT_NE(t.handleOrderReplace(envelope(data, "r1"), "r1").find("CANCEL_REQUESTED"),
                  std::string::npos);
        // One final target is not enough. Sending now could put the new order beside an old one
        // that still works, so the task has to survive this report.
        t.advanceOrderReplaceTasks(ended(a, c.remaining[0], 3));
        EXPECT_TRUE(t.task("i1").has_value()) << c.name << ": one target is still working";
        t.advanceOrderReplaceTasks(ended(b, c.remaining[1], 4));
        // The two orders ended at revisions 3 and 4, and a refresh at 4 covers both.
        t.submitPositionReadyOrderReplaceTasks(4);
        if (c.sent == 0) {
            EXPECT_EQ(scripted.sendCount(), 0u) << c.name;
            const auto sent = scripted.messagesCopy();
            ASSERT_EQ(sent.size(), 1u) << c.name;
            // The message says that no target order has any volume left; the code tells the client
            // that the original was filled, not that the replacement failed.
            EXPECT_NE(sent[0].find(R"("code":"ORIGINAL_FILLED","message":"所有目标订单已无剩余数量")"),
                      std::string::npos)
                << sent[0];
            continue;
        }
        ASSERT_EQ(scripted.sendCount(), 1u) << c.name;
        EXPECT_EQ(scripted.sends[0].volume, c.sent) << c.name;
        // Volume is the one thing auto selection changes; price and offset go out as requested.
        EXPECT_EQ(scripted.sends[0].price, 3650.0) << c.name;
        EXPECT_EQ(scripted.sends[0].offset, pt::Offset::CLOSE) << c.name;
    }
}

TEST_F(OrderReplaceTracking, AllFinalWithoutARefreshRevisionNeedsRecovery) {
    const auto a = workingClose("a", "11", "100");
    tracker.advanceOrderReplaceTasks(a);
    ASSERT_NE(request(replaceData("i1")).find("CANCEL_REQUESTED"), std::string::npos);
    // Revision 0 means that no position refresh was arranged. Nothing would release the task
    // later, so it ends with this very report, without a send, although 3 were left.
    tracker.advanceOrderReplaceTasks(ended(a, 3, 0));
    EXPECT_EQ(tracker.taskCount(), 0u);
    // Comparing the whole vector also proves that there is one message and no second.
    EXPECT_EQ(gateway.messagesCopy(),
              std::vector<std::string>{
                  R"({"data":{"accepted":false,"client_order_id":"new-i1","error":{"code":)"
                  R"("RECOVERY_REQUIRED","message":"撤单已确认，但持仓刷新未建立，未自动重报"},)"
                  R"("phase":"RECOVERY_REQUIRED","recovery_state":"RECOVERY_REQUIRED",)"
                  R"("replace_intent_id":"i1"},"req_id":"r1","type":"order.replace.update"})"});
    EXPECT_EQ(tracker.result("i1")->recovery_state, "RECOVERY_REQUIRED");
    // The final order is forgotten with the task.
    EXPECT_EQ(tracker.snapshotCount(), 0u);
}

// A final report of any order re-judges every task: one whose targets are all final by then
// ends at that moment.
TEST_F(OrderReplaceTracking, AnUnrelatedFinalReportCompletesATask) {
    const auto done = workingClose("done", "11", "100");
    tracker.advanceOrderReplaceTasks(done);
    ASSERT_NE(request(replaceData("keep")).find("CANCEL_REQUESTED"), std::string::npos);
    tracker.advanceOrderReplaceTasks(ended(done, 3, 2));
    // The refresh sends the replacement of "keep", and the final order stays on record, which the
    // next request relies on.
    tracker.submitPositionReadyOrderReplaceTasks(2);  // "keep" sent; its final target stays
    // The target is already final when the task is created, and no further report of that order is
    // expected. The task therefore depends on some other event to be judged.
    ASSERT_NE(request(replaceData("i1", false, {"done"}), "r2").find("CANCEL_REQUESTED"),
              std::string::npos);
    ASSERT_TRUE(tracker.task("i1").has_value());

    // This order has nothing to do with i1, but its final report triggers the check. With revision
    // 0 the outcome is RECOVERY_REQUIRED, as in the test before.
    tracker.advanceOrderReplaceTasks(ended(workingClose("other", "12", "101"), 1, 0));
    EXPECT_FALSE(tracker.task("i1").has_value());
    EXPECT_EQ(tracker.result("i1")->phase, OrderReplacePhase::RECOVERY_REQUIRED);
}

// A task is released when the refresh has reached its revision or gone beyond it. Refresh 7
// releases those waiting for 1 and for exactly 7; the one waiting for 8 stays.
TEST_F(OrderReplaceTracking, ARefreshReleasesTheTasksItsRevisionCovers) {
    const std::vector<std::uint64_t> revisions = {1, 7, 8};
    for (std::size_t i = 0; i < revisions.size(); ++i) {
        const std::string n = std::to_string(i);
        // Each task gets an order of its own, with distinct client id, reference and broker id,
        // because replacements cannot share a target.
        const auto o = workingClose("c" + n, "1" + n, "10" + n);
        tracker.advanceOrderReplaceTasks(o);
        ASSERT_NE(request(replaceData("i" + n, false, {"c" + n}), "r" + n).find("CANCEL_REQUESTED"),
                  std::string::npos);
        tracker.advanceOrderReplaceTasks(ended(o, 3, revisions[i]));
        ASSERT_TRUE(tracker.task("i" + n)->ready);
    }
    tracker.submitPositionReadyOrderReplaceTasks(7);
    EXPECT_EQ(gateway.sendCount(), 2u);
    EXPECT_FALSE(tracker.task("i0").has_value());
    EXPECT_FALSE(tracker.task("i1").has_value());
    EXPECT_TRUE(tracker.task("i2").has_value());
    const auto sent = updates();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& m : sent) {
        EXPECT_EQ(m["data"]["phase"], "SUBMITTED");
        EXPECT_EQ(m["data"]["accepted"], true);
        EXPECT_TRUE(m["data"]["error"].is_null());
        EXPECT_EQ(m["data"]["submit_evidence"], "SENT");
        EXPECT_EQ(m["data"]["recovery_state"], "");
    }
}

// Shows where code and message come from when the send fails. The structured result is preferred;
// if its code is empty, REPLACEMENT_NOT_SENT is used, and if its message is empty, the plain error
// string of the call is used.
TEST_F(OrderReplaceTracking, ARefusedSendEndsReplacementNotSent) {
    struct Case {
        const char* name;
        std::string code;
        std::string userMessage;
        std::string expectedCode;
        std::string expectedMessage;
    };
    const std::vector<Case> cases = {
        {"the gateway's reason", "CLOSE_VOLUME_EXCEEDED", "可平数量不足", "CLOSE_VOLUME_EXCEEDED",
         "可平数量不足"},
        {"no code, no message", "", "", "REPLACEMENT_NOT_SENT", "send failed: -1"},
    };
    for (const auto& c : cases) {
        ScriptedGateway scripted;
        scripted.sendAnswer = [&c](const gt::NewOrderRequest&, std::string* error, std::string*,
                                   gt::OrderSubmissionResult* result) {
            *error = "send failed: -1";
            result->error_code = c.code;
            result->error_message = c.userMessage;
            // Evidence and recovery state are passed on unchanged into the update, even though the
            // send failed.
            result->submit_evidence = "REJECTED_BEFORE_SEND";
            result->recovery_state = "NONE";
            return -1;
        };
        OrderReplaceTracker t(scripted.hooks());
        const auto a = workingClose("a", "11", "100");
        t.advanceOrderReplaceTasks(a);
        ASSERT_NE(t.handleOrderReplace(envelope(replaceData("i1"), "r1"), "r1").find("CANCEL_"),
                  std::string::npos);
        t.advanceOrderReplaceTasks(ended(a, 3, 2));
        t.submitPositionReadyOrderReplaceTasks(2);
        const auto sent = scripted.messagesCopy();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0], R"({"data":{"accepted":false,"client_order_id":"new-i1","error":{"code":")" +
                               c.expectedCode + R"(","message":")" + c.expectedMessage +
                               R"("},"phase":"REPLACEMENT_NOT_SENT","recovery_state":"NONE",)"
                               R"("replace_intent_id":"i1","submit_evidence":"REJECTED_BEFORE_SEND"},)"
                               R"("req_id":"r1","type":"order.replace.update"})")
            << c.name;
    }
}

// Refused before any broker call with an uncertain close freeze: the task waits, unchanged, for
// a later refresh.
TEST_F(OrderReplaceTracking, AnUncertainFreezeKeepsTheTaskForTheNextRefresh) {
    // The counter makes the first call refuse (1 > 0, then 0) and the second accept (0 is not
    // above 0).
    int refusals = 1;
    gateway.sendAnswer = [&refusals](const gt::NewOrderRequest& order, std::string*,
                                     std::string* clientOrderId, gt::OrderSubmissionResult* result) {
        if (refusals-- > 0) {
            result->error_code = "FREEZE_UNCERTAIN";
            return -4;
        }
        *clientOrderId = order.client_order_id;
        result->accepted = true;
        result->submit_evidence = "SENT";
        return 0;
    };
    const auto a = workingClose("a", "11", "100");
    tracker.advanceOrderReplaceTasks(a);
    ASSERT_NE(request(replaceData("i1")).find("CANCEL_REQUESTED"), std::string::npos);
    tracker.advanceOrderReplaceTasks(ended(a, 3, 2));
    tracker.submitPositionReadyOrderReplaceTasks(2);
    // Silence is intended: the replacement is still pending, and an update would tell the client
    // that it had ended.
    EXPECT_TRUE(gateway.messagesCopy().empty());
    const auto kept = tracker.task("i1");
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->ready);
    // The revision is still the original 2, so the task needs no new report of its order; refresh
    // 3 is past 2 and tries again.
    EXPECT_EQ(kept->close_order_refresh_revision, 2u);
    tracker.submitPositionReadyOrderReplaceTasks(3);
    // Counts attempts, the refused one included; the client still sees a single update.
    EXPECT_EQ(gateway.sendCount(), 2u);
    ASSERT_EQ(updates().size(), 1u);
    EXPECT_EQ(updates()[0]["data"]["phase"], "SUBMITTED");
}

// A cancel that is never answered: the task gives up at its deadline; the message carries no
// recovery state, the record does.
TEST_F(OrderReplaceTracking, AnUnansweredCancelTimesOut) {
    // The first value is the time a task waits for its cancel, the second how long outcomes are
    // remembered. The wait is cut to 50 ms, and the memory left long so that the repeat at the end
    // still finds its record.
    tracker.setTiming({50ms, 600s, 10ms});
    tracker.startOrderReplaceTimeoutWorker();
    tracker.advanceOrderReplaceTasks(workingClose("a", "11", "100"));
    ASSERT_NE(request(replaceData("i1")).find("CANCEL_REQUESTED"), std::string::npos);
    ASSERT_TRUE(testutil::waitFor([&] { return !gateway.messagesCopy().empty(); }));
    // The worker is stopped before the messages are compared, so nothing changes behind the checks
    // that follow.
    tracker.stopOrderReplaceTimeoutWorker();
    EXPECT_EQ(gateway.messagesCopy(),
              std::vector<std::string>{
                  R"({"data":{"accepted":false,"client_order_id":"new-i1","error":{"code":)"
                  R"("RECOVERY_REQUIRED","message":"撤单终态确认超时，未自动重报"},)"
                  R"("phase":"RECOVERY_REQUIRED","replace_intent_id":"i1"},"req_id":"r1",)"
                  R"("type":"order.replace.update"})"});
    EXPECT_EQ(tracker.taskCount(), 0u);
    EXPECT_EQ(tracker.result("i1")->recovery_state, "RECOVERY_REQUIRED");
    // A repeat is answered from the record.
    EXPECT_NE(request(replaceData("i1"), "r2").find(R"("replayed":true)"), std::string::npos);
}

TEST_F(OrderReplaceTracking, AnOutcomeIsForgottenAfterItsMemory) {
    // Here the memory is the short one. The request fails at once and leaves no task, so the 15 s
    // deadline plays no part.
    tracker.setTiming({15s, 50ms, 10ms});
    tracker.advanceOrderReplaceTasks(workingClose("bare", "", ""));
    ASSERT_NE(request(replaceData("i1")).find("REPLACE_CANCEL_FAILED"), std::string::npos);
    ASSERT_TRUE(tracker.result("i1").has_value());
    // Started after the record has been seen, so the worker cannot drop it before that check.
    tracker.startOrderReplaceTimeoutWorker();
    EXPECT_TRUE(testutil::waitFor([&] { return !tracker.result("i1").has_value(); }));
    tracker.stopOrderReplaceTimeoutWorker();
    // The id is free again: the request is judged anew.
    EXPECT_NE(request(replaceData("i1"), "r2").find(R"("cancel_requests_sent":0)"),
              std::string::npos);
}

// The session is lost: every task gives up and every snapshot goes; outcomes stay.
TEST_F(OrderReplaceTracking, ALostSessionEndsEveryTaskAndForgetsTheOrders) {
    // Leaves a finished outcome behind, to be told apart from the two live tasks made next.
    tracker.advanceOrderReplaceTasks(workingClose("bare", "", ""));
    ASSERT_NE(request(replaceData("old")).find("REPLACE_CANCEL_FAILED"), std::string::npos);
    tracker.advanceOrderReplaceTasks(workingClose("a", "11", "100"));
    tracker.advanceOrderReplaceTasks(workingClose("b", "12", "101"));
    ASSERT_NE(request(replaceData("i1", false, {"a"}), "r1").find("CANCEL_REQUESTED"),
              std::string::npos);
    ASSERT_NE(request(replaceData("i2", false, {"b"}), "r2").find("CANCEL_REQUESTED"),
              std::string::npos);

    // Two steps: the first takes the tasks out of the tracker and clears the snapshots, the second
    // tells the client about the tasks that were taken. The result of the first is the input of
    // the second, which fixes the order.
    tracker.reportSessionLoss(tracker.takeTasksForSessionLoss());
    EXPECT_EQ(tracker.taskCount(), 0u);
    EXPECT_EQ(tracker.snapshotCount(), 0u);
    EXPECT_TRUE(tracker.result("old").has_value());
    const auto sent = updates();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& m : sent) {
        EXPECT_EQ(m["data"]["phase"], "RECOVERY_REQUIRED");
        EXPECT_EQ(m["data"]["recovery_state"], "RECOVERY_REQUIRED");
        EXPECT_EQ(m["data"]["error"]["message"], "交易会话已断开，未自动重报");
    }
    // Three orders were on record before the loss, and none may be offered now: after a lost
    // session their state is unknown until they are reported again.
    EXPECT_EQ(request(replaceData("i3"), "r3"),
              R"({"data":{"error":{"code":"NO_ACTIVE_CLOSE_ORDERS","message":"No active close )"
              R"(orders were observed"},"success":false},"req_id":"r3","type":"order.replace.ack"})");
}

}  // namespace
