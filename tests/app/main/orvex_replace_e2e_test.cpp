// Order replacement through the real binary, the simulated broker front with the demo fixture
// (demo01 holds 5 rb2605 longs from yesterday; prices move only when told) and a real
// WebSocket client: a resting close is replaced at a new price once its cancel is final and the
// position refreshed; a repeat of the request is answered from the remembered outcome; a cancel
// the front or the exchange refuses ends the replacement "CANCEL_REJECTED" before the broker's
// error arrives; a cancel whose answers are held gives up at the deadline; a logout ends a
// waiting replacement.

#include <gtest/gtest.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "orvex_sim_login.h"
#include "ws_transcript.h"

namespace {

using json = nlohmann::json;

// Each replacement request carries kReplacement as the new order's id, also under a second intent.
// That works because the earlier intent in those tests ended unaccepted, so no order had taken the
// id.
constexpr const char* kResting = "3c2b1a09-8f7e-4d6c-9b5a-4a3b2c1d0e01";
constexpr const char* kReplacement = "3c2b1a09-8f7e-4d6c-9b5a-4a3b2c1d0e02";

// A test notes log_.size() as a mark before it sends, then searches from there, so that replies to
// earlier requests can't match. log_.lastIndex() is the position of the latest match and changes
// with the next successful find: save it first when two messages are to be compared by order.
class OrvexReplace : public orvextest::OrvexSimLogin {
  protected:
    // Walks the session to the point where orders are taken: login, the wait for the settlement
    // prompt, its confirmation, then the loading's end and a ready trader. Each wait is a fatal
    // assertion, and gtest skips the test body when SetUp fails fatally.
    void SetUp() override {
        OrvexSimLogin::SetUp();
        ASSERT_NO_FATAL_FAILURE(startOrvex());
        send(R"({"type":"user.login","req_id":"l1","data":{"site_id":"sim_main","user_id":"demo01","password":"demo123"}})");
        const auto awaiting = log_.find([](const json& m) {
            return m["type"] == "bootstrap.progress" &&
                   m["data"]["bootstrap_phase"] == "settlement_awaiting_user";
        });
        ASSERT_TRUE(awaiting.has_value());
        send(R"({"type":"settlement.confirm","req_id":"s1"})");
        ASSERT_TRUE(log_.ofType("bootstrap.complete").has_value());
        ASSERT_TRUE(log_
                        .find([](const json& m) {
                            // The type is tested first: the const operator[] of nlohmann::json has
                            // no defined result for a missing key, and other messages need not
                            // carry trader_ready. The other predicates here keep the same order.
                            return m["type"] == "connection.status" &&
                                   m["data"]["trader_ready"] == true;
                        })
                        .has_value());
    }
    void TearDown() override {
        // Runs before the base teardown, while the fixture is still whole. Each message is cut to
        // 600 bytes; a shorter one is printed entire.
        if (HasFailure()) {
            for (const auto& t : log_.texts()) std::cerr << "  < " << t.substr(0, 600) << "\n";
        }
        OrvexSimLogin::TearDown();
    }

    // ASSERT_TRUE leaves this function alone, not its caller: after a failed send the test goes
    // on, and the wait for the reply then fails as well.
    void send(const std::string& text) { ASSERT_TRUE(client_.sendText(text)); }

    // SELL CLOSE rb2605 at 3600, above the last price: it rests. Its working report.
    json placeRestingClose(const std::string& clientOrderId = kResting, int volume = 3) {
        // Taken before the send. The deadline test places two orders with the same req_id "o1",
        // and without the mark the first order's reply would match for the second.
        const std::size_t mark = log_.size();
        // The id is pasted in without JSON escaping, so it must hold no quotes or backslashes. The
        // volume goes in unquoted, as a number.
        send(R"({"type":"order.new","req_id":"o1","data":{"client_order_id":")" + clientOrderId +
             R"(","instrument_id":"rb2605","direction":"SELL","offset":"CLOSE","price_type":"LIMIT","price":3600,"volume":)" +
             std::to_string(volume) + "}}");
        const auto ack = log_.find([](const json& m) { return m["type"] == "order.new.ack"; }, mark);
        // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns
        // a value. Failure reaches the caller as a null json, which each test checks.
        EXPECT_TRUE(ack && (*ack)["data"]["success"] == true) << (ack ? ack->dump() : "no ack");
        const auto working = log_.find(
            [&](const json& m) {
                return m["type"] == "order.update" &&
                       m["data"]["client_order_id"] == clientOrderId &&
                       m["data"]["order_submit_status"] == "ACCEPTED";
            },
            mark);
        return working ? (*working)["data"] : json();
    }

    // The intent id decides whether a request is a repeat: "reprice-1" under a new req_id is
    // answered from the first outcome, while "reprice-2" starts a new replacement. No order to
    // cancel is named; the gateway picks the active close itself, as the reply's cancel_order_ids
    // shows.
    static std::string replaceRequest(const std::string& reqId,
                                      const std::string& intentId = "reprice-1") {
        return R"({"type":"order.replace","req_id":")" + reqId +
               R"(","data":{"replace_intent_id":")" + intentId +
               R"(","auto_select_active_close_orders":true,)"
               R"("new_order":{"client_order_id":")" +
               kReplacement +
               R"(","instrument_id":"rb2605","exchange_id":"SHFE","direction":"SELL",)"
               R"("offset":"CLOSE","price_type":"LIMIT","price":3650,"volume":3}}})";
    }

    // The reply to an "order.replace" with that req_id ("CANCEL_REQUESTED" expected).
    bool cancelRequested(const std::string& reqId, std::size_t from) {
        // False both when no reply comes and when its phase is another one; the req_id keeps a
        // different request's reply from counting.
        const auto ack = log_.find(
            [&](const json& m) { return m["type"] == "order.replace.ack" && m["req_id"] == reqId; },
            from);
        return ack && (*ack)["data"]["phase"] == "CANCEL_REQUESTED";
    }

    // A repeat of the request: the remembered outcome's update (with the first request's
    // req_id and both send texts) comes before the reply, which is returned.
    std::optional<json> replayed(const std::string& reqId, const std::string& firstReqId,
                                 const std::string& phase) {
        const std::size_t mark = log_.size();
        send(replaceRequest(reqId));
        const auto update = log_.find(
            [](const json& m) { return m["type"] == "order.replace.update"; }, mark);
        if (!update) return std::nullopt;
        const std::size_t updateAt = log_.lastIndex();
        EXPECT_EQ((*update)["req_id"], firstReqId);
        EXPECT_EQ((*update)["data"]["phase"], phase);
        // Presence alone is checked, as the values depend on the outcome. A refused cancel's first
        // update has neither field, as the exact text in the refusal test shows; its replay has
        // both.
        EXPECT_TRUE((*update)["data"].contains("submit_evidence"));
        EXPECT_TRUE((*update)["data"].contains("recovery_state"));
        // Searched from the mark and not from the update, so that a reply which came too early is
        // still found and fails the order check below.
        const auto ack = ofTypeFrom("order.replace.ack", mark);
        if (ack) {
            EXPECT_LT(updateAt, log_.lastIndex());
        }
        return ack;
    }

    std::optional<json> ofTypeFrom(const std::string& type, std::size_t from) {
        return log_.find([&](const json& m) { return m["type"] == type; }, from);
    }
};

bool isReplaceUpdate(const json& m) { return m["type"] == "order.replace.update"; }

TEST_F(OrvexReplace, ARestingCloseIsReplacedAtANewPrice) {
    // The resting order takes 3 of the 5 lots, which leaves 2: too few for the replacement's 3.
    // The new order therefore depends on the cancel being final first.
    const json working = placeRestingClose();
    ASSERT_FALSE(working.is_null());

    std::size_t mark = log_.size();
    send(replaceRequest("p1"));
    // The update may overtake the reply: take each where it is.
    const auto ack = ofTypeFrom("order.replace.ack", mark);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ((*ack)["data"]["success"], true) << ack->dump();
    EXPECT_EQ((*ack)["data"]["phase"], "CANCEL_REQUESTED");
    EXPECT_EQ((*ack)["data"]["cancel_order_ids"], json::array({kResting}));
    const auto cancelled = log_.find(
        [](const json& m) {
            return m["type"] == "order.update" && m["data"]["client_order_id"] == kResting &&
                   m["data"]["order_status"] == "CANCELED";
        },
        mark);
    ASSERT_TRUE(cancelled.has_value());
    // Links the cancel to the position refresh that follows it. If the cancel carries 7, a final
    // position row with 7 or 8 satisfies the search below and one with 6 does not. Zero would let
    // any revision pass, hence the check.
    const auto revision = (*cancelled)["data"]["close_order_refresh_revision"].get<std::uint64_t>();
    EXPECT_NE(revision, 0u);
    const auto refreshed = log_.find(
        [&](const json& m) {
            return m["type"] == "position.update" && m["data"]["is_last"] == true &&
                   m["data"]["close_order_refresh_revision"].get<std::uint64_t>() >= revision;
        },
        mark);
    ASSERT_TRUE(refreshed.has_value());
    const auto update = log_.find(isReplaceUpdate, mark);
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ((*update)["req_id"], "p1");
    // A reference into the optional above, so `update` must stay alive and unchanged while d is
    // used.
    const json& d = (*update)["data"];
    EXPECT_EQ(d["phase"], "SUBMITTED") << update->dump();
    EXPECT_EQ(d["accepted"], true);
    EXPECT_TRUE(d["error"].is_null());
    EXPECT_EQ(d["client_order_id"], kReplacement);
    EXPECT_EQ(d["replace_intent_id"], "reprice-1");
    EXPECT_EQ(d["submit_evidence"], "CALLING");
    EXPECT_EQ(d["recovery_state"], "");

    // Three new lots work at the new price.
    const auto replacement = log_.find(
        [](const json& m) {
            return m["type"] == "order.update" && m["data"]["client_order_id"] == kReplacement &&
                   m["data"]["order_submit_status"] == "ACCEPTED";
        },
        mark);
    ASSERT_TRUE(replacement.has_value());
    EXPECT_EQ((*replacement)["data"]["volume_remaining"], 3);
    EXPECT_EQ((*replacement)["data"]["price"], 3650.0);
    EXPECT_EQ((*replacement)["data"]["offset"], "CLOSE");
    EXPECT_EQ((*replacement)["data"]["order_terminal"], false);

    // The same request again is answered from the outcome: nothing is cancelled or sent.
    const auto again = replayed("p2", "p1", "SUBMITTED");
    ASSERT_TRUE(again.has_value());
    // Compares the whole message. nlohmann::json writes object keys in alphabetical order, so the
    // expected text must list them that way, and an added or missing field fails the test.
    EXPECT_EQ(again->dump(),
              std::string(R"({"data":{"client_order_id":")") + kReplacement +
                  R"(","error":null,"phase":"SUBMITTED","replace_intent_id":"reprice-1",)"
                  R"("replayed":true,"success":true},"req_id":"p2","type":"order.replace.ack"})");
    // Still 5: one close was cancelled and the other is resting, so no lot has traded.
    EXPECT_EQ(sim_->positionVolume("demo01", "rb2605", '2'), 5);
}

// Two intents on one resting order, refused at different points. The order of messages matters as
// much as their content: the front's refusal gives update, then error; the exchange's gives order
// report, update, then error.
TEST_F(OrvexReplace, ACancelRefusedByTheFrontEndsTheReplacementBeforeItsError) {
    const json working = placeRestingClose();
    ASSERT_FALSE(working.is_null());
    // Must be armed before the request goes out, since it applies to the next answer to that call.
    sim_->failNextResponse("ReqOrderAction", 26, "报单已全部成交");

    std::size_t mark = log_.size();
    send(replaceRequest("p1"));
    const auto ack = ofTypeFrom("order.replace.ack", mark);
    ASSERT_TRUE(ack.has_value());
    // The reply reports success although the cancel is about to be refused: it says that the
    // cancel was requested, not how it ended.
    EXPECT_EQ(ack->dump(),
              std::string(R"({"data":{"cancel_order_ids":[")") + kResting +
                  R"("],"client_order_id":")" + kReplacement +
                  R"(","error":null,"phase":"CANCEL_REQUESTED","replace_intent_id":"reprice-1",)"
                  R"("success":true},"req_id":"p1","type":"order.replace.ack"})");
    const auto update = log_.find(isReplaceUpdate, mark);
    ASSERT_TRUE(update.has_value());
    const std::size_t updateAt = log_.lastIndex();
    EXPECT_EQ(update->dump(),
              std::string(R"({"data":{"accepted":false,"client_order_id":")") + kReplacement +
                  R"(","error":{"code":"CANCEL_REJECTED","message":"目标订单撤单被拒绝: 报单已全部成交"},)"
                  R"("phase":"CANCEL_REJECTED","replace_intent_id":"reprice-1"},"req_id":"p1",)"
                  R"("type":"order.replace.update"})");
    const auto error = log_.find(
        [](const json& m) { return m["type"] == "error" && m["data"]["context"] == "OrderAction"; },
        mark);
    ASSERT_TRUE(error.has_value());
    EXPECT_LT(updateAt, log_.lastIndex());
    EXPECT_EQ((*error)["data"]["message"], "报单已全部成交");

    // The same request again: the outcome's update (first req_id) before the reply; nothing
    // is cancelled again, so the order still works.
    const auto again = replayed("p2", "p1", "CANCEL_REJECTED");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->dump(),
              std::string(R"({"data":{"client_order_id":")") + kReplacement +
                  R"(","error":{"code":"CANCEL_REJECTED","message":"目标订单撤单被拒绝: 报单已全部成交"},)"
                  R"("phase":"CANCEL_REJECTED","replace_intent_id":"reprice-1","replayed":true,)"
                  R"("success":false},"req_id":"p2","type":"order.replace.ack"})");

    // Another replacement of the same order; this time the exchange refuses the cancel: the
    // order's own report ("cancel rejected", still working) ends it before the broker's error.
    sim_->rejectNextCancel("交易所拒绝撤单");
    mark = log_.size();
    // A new intent is needed here. Under "reprice-1" the request would be answered from the
    // remembered outcome, no cancel would go out and the armed rejection would stay unused.
    send(replaceRequest("p3", "reprice-2"));
    const auto refused = log_.find(isReplaceUpdate, mark);
    ASSERT_TRUE(refused.has_value());
    const std::size_t refusedAt = log_.lastIndex();
    EXPECT_EQ(refused->dump(),
              std::string(R"({"data":{"accepted":false,"client_order_id":")") + kReplacement +
                  R"(","error":{"code":"CANCEL_REJECTED","message":"目标订单撤单被拒绝"},)"
                  R"("phase":"CANCEL_REJECTED","replace_intent_id":"reprice-2"},"req_id":"p3",)"
                  R"("type":"order.replace.update"})");
    const auto report = log_.find(
        [](const json& m) {
            return m["type"] == "order.update" &&
                   m["data"]["order_submit_status"] == "CANCEL_REJECTED";
        },
        mark);
    ASSERT_TRUE(report.has_value());
    // The comparison is the other way round here: the report must stand before the update saved in
    // refusedAt.
    EXPECT_LT(log_.lastIndex(), refusedAt);
    EXPECT_EQ((*report)["data"]["order_terminal"], false);
    ASSERT_TRUE(log_.find(
                        [](const json& m) {
                            return m["type"] == "error" &&
                                   m["data"]["context"] == "ErrRtnOrderAction";
                        },
                        mark)
                    .has_value());
    EXPECT_LT(refusedAt, log_.lastIndex());

    mark = log_.size();
    send(R"({"type":"query.orders","req_id":"q1"})");
    const auto row = log_.find(
        [](const json& m) {
            // is_query_response separates the row answering this query from the reports pushed as
            // the order changes.
            return m["type"] == "order.update" && m["data"]["client_order_id"] == kResting &&
                   m["data"]["is_query_response"] == true;
        },
        mark);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ((*row)["data"]["order_status"], "SUBMITTED");
    EXPECT_EQ((*row)["data"]["volume_remaining"], 3);
}

// A cancel whose answers the front holds: the replacement gives up at its 15-second deadline
// and tells so without a recovery state. Then a logout ends a replacement still waiting.
TEST_F(OrvexReplace, AHeldCancelGivesUpAtItsDeadlineAndALogoutEndsTheRest) {
    ASSERT_FALSE(placeRestingClose().is_null());
    sim_->holdNextAnswers("ReqOrderAction");
    std::size_t mark = log_.size();
    send(replaceRequest("p1"));
    ASSERT_TRUE(cancelRequested("p1", mark));
    // Waits 40 seconds, well beyond the 15-second deadline, so a slow machine doesn't fail the
    // test.
    const auto timedOut = log_.find(isReplaceUpdate, mark, std::chrono::seconds(40));
    ASSERT_TRUE(timedOut.has_value());
    EXPECT_EQ(timedOut->dump(),
              std::string(R"({"data":{"accepted":false,"client_order_id":")") + kReplacement +
                  R"(","error":{"code":"RECOVERY_REQUIRED","message":"撤单终态确认超时，未自动重报"},)"
                  R"("phase":"RECOVERY_REQUIRED","replace_intent_id":"reprice-1"},"req_id":"p1",)"
                  R"("type":"order.replace.update"})");
    // The cancel's answers come late: the order ends, nothing is re-sent.
    sim_->releaseHeld();
    ASSERT_TRUE(log_.find(
                        [](const json& m) {
                            return m["type"] == "order.update" &&
                                   m["data"]["client_order_id"] == kResting &&
                                   m["data"]["order_status"] == "CANCELED";
                        },
                        mark)
                    .has_value());

    // A fresh id, as the first order has ended. Its volume of 2 differs from the replacement's 3,
    // which doesn't matter because this replacement is never submitted.
    const std::string second = "3c2b1a09-8f7e-4d6c-9b5a-4a3b2c1d0e03";
    ASSERT_FALSE(placeRestingClose(second, 2).is_null());
    sim_->holdNextAnswers("ReqOrderAction");
    mark = log_.size();
    send(replaceRequest("p2", "reprice-2"));
    // Makes sure the replacement is already waiting for its cancel when the logout goes out;
    // otherwise the logout might not meet a pending one.
    ASSERT_TRUE(cancelRequested("p2", mark));
    send(R"({"type":"user.logout","req_id":"u9"})");
    const auto swept = log_.find(isReplaceUpdate, mark);
    ASSERT_TRUE(swept.has_value());
    // Unlike the deadline's update, this one carries recovery_state, and its message names the
    // ended session. The code and phase are the same in both.
    EXPECT_EQ(swept->dump(),
              std::string(R"({"data":{"accepted":false,"client_order_id":")") + kReplacement +
                  R"(","error":{"code":"RECOVERY_REQUIRED","message":"交易会话已断开，未自动重报"},)"
                  R"("phase":"RECOVERY_REQUIRED","recovery_state":"RECOVERY_REQUIRED",)"
                  R"("replace_intent_id":"reprice-2"},"req_id":"p2","type":"order.replace.update"})");
    // Searched from the same mark as the update, so either of the two may arrive first.
    const auto logout = log_.find([](const json& m) { return m["type"] == "user.logout.ack"; }, mark);
    ASSERT_TRUE(logout.has_value());
    EXPECT_EQ((*logout)["data"]["success"], true);
}

}  // namespace
