// One client order id, at most one order, always reported under that id, through the real
// binary, the simulated front with the demo fixture (demo01: MaxOrderRef 100 at every login, so
// each session's references start at 101 again) and a real WebSocket client: a resend after a
// logout and login, the first order's later reports and its cancel under the client's id, a new
// order of the next session whose reference repeats the old one; resends after the front
// refused an order or an exercise order; a resend after a vendor throw once the recovery ran.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "orvex_demo_requests.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;

bool isOk(const json& ack) { return ack["data"]["success"] == true; }

// The reply's error code or message ("" for a success or no reply).
std::string errorOf(const json& ack, const char* key) {
    const json error = ack.value("data", json::object()).value("error", json());
    return error.is_object() ? error.value(key, std::string()) : std::string();
}

std::string orderNew(const std::string& reqId, const std::string& cid,
                     const std::string& instrument, const std::string& direction,
                     const std::string& offset, double price, int volume) {
    const json data = {{"client_order_id", cid}, {"instrument_id", instrument},
                       {"direction", direction}, {"offset", offset},
                       {"price", price},         {"volume", volume},
                       {"price_type", "LIMIT"},  {"time_in_force", "GFD"}};
    return json{{"type", "order.new"}, {"req_id", reqId}, {"data", data}}.dump();
}

std::string execInsert(const std::string& reqId, const std::string& cid, int volume) {
    const json data = orvextest::demoExercise(cid, volume);
    return json{{"type", "exec_order.insert"}, {"req_id", reqId}, {"data", data}}.dump();
}

class OrvexOrderIdentity : public orvextest::OrvexSimLogin {
  protected:
    void SetUp() override {
        OrvexSimLogin::SetUp();
        ASSERT_NO_FATAL_FAILURE(startOrvex());
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& t : log_.texts()) std::cerr << "  < " << t.substr(0, 600) << "\n";
            if (process_) std::cerr << process_->err() << "\n";
        }
        OrvexSimLogin::TearDown();
    }

    void send(const std::string& text) { ASSERT_TRUE(client_.sendText(text)); }
    // The reply to one request sent now.
    json ask(const std::string& reqId, const std::string& text) {
        const std::size_t from = log_.size();
        if (!client_.sendText(text)) return json();
        const auto r = log_.reply(reqId, from);
        return r ? *r : json();
    }

    // demo01 logged in, the statement confirmed when the bootstrap asks, orders admitted.
    void loginReady(const std::string& reqId) { ASSERT_NO_FATAL_FAILURE(loginReadyAs(reqId)); }
    void logout(const std::string& reqId) {
        const json ack = ask(reqId, R"({"type":"user.logout","req_id":")" + reqId + R"("})");
        ASSERT_TRUE(isOk(ack)) << ack.dump();
    }

    // The first "order.update" from `from` on that satisfies `pred` (null on timeout).
    template <typename Pred>
    json orderUpdate(Pred pred, std::size_t from) {
        const auto found = log_.find(
            [&](const json& m) { return m["type"] == "order.update" && pred(m["data"]); }, from);
        return found ? *found : json();
    }
    // The first "order.update" from `from` on of the order of `cid` at the broker.
    json atBroker(const std::string& cid, std::size_t from) {
        return orderUpdate(
            [&](const json& d) {
                return d["client_order_id"] == cid && !d["order_sys_id"].get<std::string>().empty();
            },
            from);
    }
    // The "error" a refused insert of that id (order or exercise order) brought.
    json refusal(const std::string& detail, const std::string& idKey, const std::string& cid,
                 std::size_t from) {
        const auto found = log_.find(
            [&](const json& m) {
                return m["type"] == "error" && m["data"].contains(detail) &&
                       m["data"][detail][idKey] == cid;
            },
            from);
        return found ? *found : json();
    }
    // Every row of one "query.orders" answer.
    std::vector<json> orderRows(const std::string& reqId) {
        const std::size_t from = log_.size();
        send(R"({"type":"query.orders","req_id":")" + reqId + R"("})");
        std::vector<json> rows;
        for (std::size_t at = from;;) {
            const auto row = log_.find(
                [](const json& m) {
                    return m["type"] == "order.update" && m["data"]["is_query_response"] == true;
                },
                at);
            if (!row) {
                ADD_FAILURE() << "the order query's last row never came";
                return rows;
            }
            rows.push_back(*row);
            if ((*row)["data"]["is_last"] == true) return rows;
            at = log_.lastIndex() + 1;
        }
    }
};

constexpr const char* kFirst = "5b0c6a8e-1f2d-4c3b-9a4e-7d6c5b4a3f01";
constexpr const char* kSecond = "5b0c6a8e-1f2d-4c3b-9a4e-7d6c5b4a3f02";

// A live order's id sent again after a logout and a login of the same day: replayed, one order at
// the front; the first order's query rows, fill and cancel stay under its id; the next session's
// first order reuses the reference "101" and is never reported under the first order's id.
TEST_F(OrvexOrderIdentity, ALogoutAndLoginKeepTheDaysOrdersUnderTheirIds) {
    ASSERT_NO_FATAL_FAILURE(loginReady("l1"));
    std::size_t mark = log_.size();
    const json first = ask("o1", orderNew("o1", kFirst, "rb2605", "BUY", "OPEN", 3300, 2));
    ASSERT_TRUE(isOk(first)) << first.dump();
    const json resting = atBroker(kFirst, mark);
    ASSERT_FALSE(resting.is_null());
    const std::string sysId = resting["data"]["order_sys_id"];
    const std::string ref = resting["data"]["order_ref"];
    const int oldSession = resting["data"]["session_id"];

    ASSERT_NO_FATAL_FAILURE(logout("u1"));
    mark = log_.size();
    ASSERT_NO_FATAL_FAILURE(loginReady("l2"));
    // The login's own order query shows the first order under its id.
    const json queried = orderUpdate(
        [&](const json& d) { return d["is_query_response"] == true && d["order_sys_id"] == sysId; },
        mark);
    ASSERT_FALSE(queried.is_null());
    EXPECT_EQ(queried["data"]["client_order_id"], kFirst) << queried.dump();

    // ---- The new session's first order draws the first order's reference again (a replay
    // draws one too, so it comes first).
    mark = log_.size();
    const json second = ask("o3", orderNew("o3", kSecond, "rb2605", "BUY", "OPEN", 3301, 1));
    ASSERT_TRUE(isOk(second)) << second.dump();
    const json secondResting = atBroker(kSecond, mark);
    ASSERT_FALSE(secondResting.is_null());
    EXPECT_EQ(secondResting["data"]["order_ref"], ref) << "the premise: references restart";
    EXPECT_NE(secondResting["data"]["session_id"], oldSession);

    // ---- The same order again: a replay of the first, nothing sent.
    const json again = ask("o2", orderNew("o2", kFirst, "rb2605", "BUY", "OPEN", 3300, 2));
    EXPECT_TRUE(isOk(again)) << again.dump();
    EXPECT_EQ(again["data"]["replayed"], true) << again.dump();
    EXPECT_EQ(again["data"]["client_order_id"], kFirst);

    // ---- The first order fills in part: its update and trade carry its id.
    mark = log_.size();
    ASSERT_TRUE(sim_->fillResting(sysId, 1));
    const json filled = orderUpdate(
        [&](const json& d) { return d["order_sys_id"] == sysId && d["volume_traded"] == 1; }, mark);
    ASSERT_FALSE(filled.is_null());
    EXPECT_EQ(filled["data"]["client_order_id"], kFirst) << filled.dump();
    const auto trade = log_.find(
        [&](const json& m) {
            return m["type"] == "trade.update" && m["data"]["order_sys_id"] == sysId;
        },
        mark);
    ASSERT_TRUE(trade.has_value());
    EXPECT_EQ((*trade)["data"]["client_order_id"], kFirst) << trade->dump();

    // ---- Cancelled by the client's id alone: the route of the session that sent it.
    mark = log_.size();
    const json cancel =
        ask("c1", json{{"type", "order.cancel"},
                       {"req_id", "c1"},
                       {"data", {{"client_order_id", kFirst}, {"instrument_id", "rb2605"}}}}
                      .dump());
    EXPECT_TRUE(isOk(cancel)) << cancel.dump();
    const json cancelled = orderUpdate(
        [&](const json& d) {
            return d["order_sys_id"] == sysId && d["order_status"] == "CANCELED";
        },
        mark);
    ASSERT_FALSE(cancelled.is_null());
    EXPECT_EQ(cancelled["data"]["client_order_id"], kFirst) << cancelled.dump();

    // ---- A bare reference names no order (every login restarts them): refused before the
    // broker. With the front and session of its session it names the second order.
    const json cancelReq = {{"order_ref", ref}, {"instrument_id", "rb2605"}};
    const json bare =
        ask("c2", json{{"type", "order.cancel"}, {"req_id", "c2"}, {"data", cancelReq}}.dump());
    EXPECT_EQ(bare["data"]["success"], false) << bare.dump();
    EXPECT_EQ(errorOf(bare, "code"), "CANCEL_ORDER_FAILED");
    EXPECT_EQ(errorOf(bare, "message"), "撤单缺少委托信息，请刷新委托后重试");
    json routedReq = cancelReq;
    routedReq["front_id"] = secondResting["data"]["front_id"];
    routedReq["session_id"] = secondResting["data"]["session_id"];
    mark = log_.size();
    const json routed =
        ask("c3", json{{"type", "order.cancel"}, {"req_id", "c3"}, {"data", routedReq}}.dump());
    EXPECT_TRUE(isOk(routed)) << routed.dump();
    const json secondCancelled = orderUpdate(
        [](const json& d) {
            return d["client_order_id"] == kSecond && d["order_status"] == "CANCELED";
        },
        mark);
    EXPECT_FALSE(secondCancelled.is_null());

    // ---- At the front: one order of the first id, the second order still under its own.
    int firstOrders = 0;
    for (const auto& row : orderRows("q1")) {
        const json& d = row["data"];
        if (d["order_ref"] == ref && d["session_id"] != oldSession) {
            EXPECT_EQ(d["client_order_id"], kSecond) << row.dump();
        }
        if (d["price"] == 3300.0) {
            ++firstOrders;
            EXPECT_EQ(d["client_order_id"], kFirst) << row.dump();
        }
    }
    EXPECT_EQ(firstOrders, 1);
    // Every update of the second session's reference "101" named the second order.
    for (std::size_t i = 0; i < log_.size(); ++i) {
        const json m = json::parse(log_.texts()[i]);
        if (m["type"] != "order.update" || m["data"]["order_ref"] != ref) continue;
        if (m["data"]["session_id"] == oldSession) {
            EXPECT_EQ(m["data"]["client_order_id"], kFirst) << m.dump();
        } else {
            EXPECT_EQ(m["data"]["client_order_id"], kSecond) << m.dump();
        }
    }
}

// Each kind of refusal by the front, for an order and for an exercise order: the id sent again
// answers the refusal (the broker's code and text), and nothing else is sent.
TEST_F(OrvexOrderIdentity, AResendAfterTheFrontRefusedAnswersTheRefusal) {
    ASSERT_NO_FATAL_FAILURE(loginReady("l1"));
    struct Row {
        const char* name;
        const char* cid;
        std::function<void()> arm;
        std::function<std::string(const std::string& reqId)> request;
        bool exercise;
        int errorId;
    };
    const Row rows[] = {
        {"an injected refusal", "6a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c01",
         [&] { sim_->failNextResponse("ReqOrderInsert", 31); },
         [](const std::string& r) {
             return orderNew(r, "6a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c01", "rb2605", "BUY", "OPEN",
                             3300, 1);
         },
         false, 31},
        {"a price beyond the daily limit", "6a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c02", [] {},
         [](const std::string& r) {
             return orderNew(r, "6a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c02", "rb2605", "BUY", "OPEN",
                             4000, 1);
         },
         false, 15},
        {"a close above the position", "6a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c03", [] {},
         [](const std::string& r) {
             return orderNew(r, "6a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c03", "rb2605", "SELL", "CLOSE",
                             3600, 9);
         },
         false, 30},
        {"an exercise above the holding", "6a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c04", [] {},
         [](const std::string& r) {
             return execInsert(r, "6a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c04", 5);
         },
         true, 30},
        {"an injected exercise refusal", "6a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c05",
         [&] { sim_->failNextResponse("ReqExecOrderInsert", 31); },
         [](const std::string& r) {
             return execInsert(r, "6a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c05", 1);
         },
         true, 31},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string first = "r" + std::to_string(++n);
        const std::string again = "a" + std::to_string(n);
        const std::size_t mark = log_.size();
        row.arm();
        const json ack = ask(first, row.request(first));
        const json error = row.exercise
                               ? refusal("exec_order_detail", "client_exec_order_id", row.cid, mark)
                               : refusal("order_detail", "client_order_id", row.cid, mark);
        ASSERT_FALSE(error.is_null()) << ack.dump();
        EXPECT_EQ(error["data"]["error_id"], row.errorId) << error.dump();
        const std::string code = error["data"]["code"];
        const std::string text = error["data"]["message"];

        const json replay = ask(again, row.request(again));
        EXPECT_EQ(replay["data"]["success"], false) << replay.dump();
        EXPECT_EQ(errorOf(replay, "code"), code) << replay.dump();
        EXPECT_EQ(errorOf(replay, "message"), text) << replay.dump();
        if (!row.exercise) {
            EXPECT_EQ(replay["data"]["replayed"], true) << replay.dump();
            EXPECT_EQ(replay["data"]["accepted"], false);
            EXPECT_EQ(replay["data"]["submit_evidence"], "RETURNED_NOT_ACCEPTED");
            EXPECT_EQ(replay["data"]["recovery_state"], "");
        }
    }
    // Nothing of them rests at the front; an order placed last is the only row.
    const std::size_t mark = log_.size();
    ASSERT_TRUE(isOk(ask("o9", orderNew("o9", kFirst, "rb2605", "BUY", "OPEN", 3300, 1))));
    ASSERT_FALSE(
        orderUpdate([](const json& d) { return d["client_order_id"] == kFirst; }, mark).is_null());
    const auto rows9 = orderRows("q1");
    ASSERT_EQ(rows9.size(), 1u);
    EXPECT_EQ(rows9[0]["data"]["client_order_id"], kFirst);
}

// An insert lost in a vendor throw: one recovery barrier; a resend while it runs is refused by
// the gate, and once it has run (the front does not have the order) the resend answers that
// settled outcome and starts no new barrier: a new order right after it is taken.
TEST_F(OrvexOrderIdentity, AResendAfterAThrowOnceTheRecoveryRanStartsNoNewBarrier) {
    ASSERT_NO_FATAL_FAILURE(loginReady("l1"));
    sim_->holdNextAnswers("ReqQryOrder");  // the barrier waits on its orders query
    sim_->throwNextCall("ReqOrderInsert");
    std::size_t mark = log_.size();
    const json lost = ask("o1", orderNew("o1", kFirst, "rb2605", "BUY", "OPEN", 3300, 1));
    EXPECT_EQ(errorOf(lost, "code"), "ORDER_SUBMISSION_UNKNOWN") << lost.dump();
    EXPECT_EQ(lost["data"]["recovery_state"], "RECOVERY_REQUIRED");
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount("ReqQryOrder") > 0; }));

    const json whileRunning = ask("o2", orderNew("o2", kFirst, "rb2605", "BUY", "OPEN", 3300, 1));
    EXPECT_EQ(errorOf(whileRunning, "code"), "RECOVERY_REQUIRED") << whileRunning.dump();

    sim_->releaseHeld();
    const auto complete = log_.find(
        [](const json& m) {
            return m["type"] == "connection.status" &&
                   m["data"]["startup_reconciliation"] == "COMPLETE" &&
                   m["data"]["trader_ready"] == true;
        },
        mark, std::chrono::seconds(60));
    ASSERT_TRUE(complete.has_value());

    const json settled = ask("o3", orderNew("o3", kFirst, "rb2605", "BUY", "OPEN", 3300, 1));
    EXPECT_EQ(settled["data"]["success"], false) << settled.dump();
    EXPECT_EQ(settled["data"]["replayed"], true);
    EXPECT_EQ(errorOf(settled, "code"), "SUBMISSION_NOT_AT_BROKER");
    EXPECT_EQ(errorOf(settled, "message"), "订单未送达交易服务，可使用新的订单标识重新下单");
    EXPECT_EQ(settled["data"]["submit_evidence"], "RETURNED_NOT_ACCEPTED");
    EXPECT_EQ(settled["data"]["recovery_state"], "");

    // No barrier closed the gate again.
    const json next = ask("o4", orderNew("o4", kSecond, "rb2605", "BUY", "OPEN", 3300, 1));
    EXPECT_TRUE(isOk(next)) << next.dump();
}

}  // namespace

namespace {
constexpr const char* kHeld = "5b0c6a8e-1f2d-4c3b-9a4e-7d6c5b4a3f03";
}  // namespace

// An order answer is the broker's picture when it computed it: an order that fills while the
// answer is held gets its live update first and the answer's older row after it. The row is
// followed by the live update again, so the last word the client has on the order is the
// newest; for a client's query and for the login's own order answer.
TEST_F(OrvexOrderIdentity, AnOrderAnswerOlderThanALiveFillLeavesTheFillAsTheLastWord) {
    ASSERT_NO_FATAL_FAILURE(loginReady("l1"));
    std::size_t mark = log_.size();
    const json ack = ask("o1", orderNew("o1", kHeld, "rb2605", "BUY", "OPEN", 3300, 2));
    ASSERT_TRUE(isOk(ack)) << ack.dump();
    const json resting = atBroker(kHeld, mark);
    ASSERT_FALSE(resting.is_null());
    const std::string sysId = resting["data"]["order_sys_id"];
    const auto liveWithTraded = [](int traded) {
        return [traded](const json& d) {
            return d["client_order_id"] == kHeld && d["is_query_response"] == false &&
                   d["volume_traded"] == traded;
        };
    };

    // A client's query held while one lot fills.
    sim_->holdNextAnswers("ReqQryOrder");
    mark = log_.size();
    send(R"({"type":"query.orders","req_id":"q1"})");
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount("ReqQryOrder") > 0; }));
    ASSERT_TRUE(sim_->fillResting(sysId, 1));
    ASSERT_FALSE(orderUpdate(liveWithTraded(1), mark).is_null());
    sim_->releaseHeld();
    const json staleRow = orderUpdate(
        [](const json& d) {
            return d["client_order_id"] == kHeld && d["is_query_response"] == true;
        },
        mark);
    ASSERT_FALSE(staleRow.is_null());
    EXPECT_EQ(staleRow["data"]["volume_traded"], 0);  // computed before the fill
    EXPECT_FALSE(orderUpdate(liveWithTraded(1), log_.lastIndex() + 1).is_null())
        << "the answer's older row was the last word on the order";

    // The login's order answer held while the other lot fills.
    ASSERT_NO_FATAL_FAILURE(logout("o2"));
    sim_->holdNextAnswers("ReqQryOrder");
    mark = log_.size();
    std::thread front([&] {
        if (!testutil::waitFor([&] { return sim_->heldFrameCount("ReqQryOrder") > 0; })) return;
        sim_->fillResting(sysId, 1);
        // The fill's return reaches the gateway before the answer goes on.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sim_->releaseHeld();
    });
    loginReady("l2");
    front.join();
    const json loginRow = orderUpdate(
        [](const json& d) {
            return d["client_order_id"] == kHeld && d["is_query_response"] == true;
        },
        mark);
    ASSERT_FALSE(loginRow.is_null());
    EXPECT_EQ(loginRow["data"]["volume_traded"], 1);  // computed before the second fill
    const json last = orderUpdate(liveWithTraded(2), log_.lastIndex() + 1);
    ASSERT_FALSE(last.is_null()) << "the login answer's older row was the last word";
    EXPECT_EQ(last["data"]["order_status"], "FILLED");
}
