// Exercise orders, the close-order position refresh and the operator requests through the real
// binary, the simulated front with the demo fixture and a real WebSocket client: an exercise of
// m2605-C-3000 placed and withdrawn; a cancelled close order's revision reached by the position
// rows; the migration status; an insert lost in a throw resolved by hand, and a reconciliation
// whose trade query was refused retried until orders are accepted again.

#include <gtest/gtest.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;

// Two gtest cases drive the running binary as one client: requests go out as JSON text, and each
// check reads either the reply with the same req_id or an event pushed into the shared log. A log
// index is taken before the action whose result is sought, and searches start there. Both cases
// begin with loginAndConfirm, which also stores the trading day the recovery request needs.
// Revisions and generations are read from received events and used in the next search or request.
constexpr const char* kExecId = "3c9d8e7f-6a5b-4c4d-8e3f-2a1b0c9d8e7f";
constexpr const char* kCloseId = "9e8d7c6b-5a49-4b3c-8d2e-1f0a9b8c7d6e";
constexpr const char* kLostId = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr const char* kAfterId = "6f5e4d3c-2b1a-4f9e-8d7c-6b5a4f3e2d1c";

// Needs the JSON boolean true: nlohmann compares by type, so a success of 1 or "true" does not
// count.
bool isOk(const json& ack) { return ack["data"]["success"] == true; }

class OrvexExecRecovery : public orvextest::OrvexSimLogin {
  protected:
    void TearDown() override {
        // The received messages are printed before the base teardown runs, and only for a failed
        // test. Each is cut at 400 bytes; shorter ones are printed whole.
        if (HasFailure()) {
            for (const auto& t : log_.texts()) std::cerr << "  < " << t.substr(0, 400) << "\n";
        }
        OrvexSimLogin::TearDown();
    }

    void send(const std::string& text) { ASSERT_TRUE(client_.sendText(text)); }
    // The reply to one request sent now.
    json ask(const std::string& reqId, const std::string& text) {
        // Taken before the send, so a fast reply is not missed and an older one under the same
        // req_id is not picked up. The second test sends "r1" twice and relies on this.
        const std::size_t from = log_.size();
        // A failed send and a missing reply both give a null json, whose dump() is "null", so a
        // comparison with an expected ack text fails.
        if (!client_.sendText(text)) return json();
        const auto r = log_.reply(reqId, from);
        return r ? *r : json();
    }

    // Logged in as demo01, the statement confirmed, the bootstrap complete.
    void loginAndConfirm() {
        // A fatal gtest failure in a helper ends only that helper. The wrapper makes this method
        // return as well, and the tests wrap their call to it for the same reason.
        ASSERT_NO_FATAL_FAILURE(startOrvex());
        ASSERT_NO_FATAL_FAILURE(login());
        ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());
        tradingDay_ = sim_->tradingDay();
    }

    std::optional<json> event(const std::string& type, const std::string& idKey,
                              const std::string& id, const std::string& field,
                              const json& value, std::size_t from) {
        return log_.find(
            [&](const json& m) {
                // The type is compared first: && stops there for other messages, whose data may
                // lack these keys, and indexing a const json by an absent key is undefined.
                return m["type"] == type && m["data"][idKey] == id && m["data"][field] == value;
            },
            from);
    }

    // Empty until loginAndConfirm has run. The recovery request sends it next to the client order
    // id, and the expected ack repeats it.
    std::string tradingDay_;
};

TEST_F(OrvexExecRecovery, ExerciseAndCloseRefreshAndMigrationStatus) {
    ASSERT_NO_FATAL_FAILURE(loginAndConfirm());

    const json status = ask("m1", R"({"type":"close_freeze.migration.status","req_id":"m1"})");
    ASSERT_TRUE(isOk(status)) << status.dump();
    EXPECT_EQ(status["data"]["account_id"], "demo01");
    EXPECT_EQ(status["data"]["state"], "SWITCHING");
    EXPECT_EQ(status["data"]["reason"], "LEGACY_LOCK_ENTRY_ACTIVE");
    EXPECT_EQ(status["data"]["checks"]["legacy_lock_entry_disabled"], false);
    // The exact count makes a check that is added to or dropped from the status show up here.
    EXPECT_EQ(status["data"]["checks"].size(), 8u);

    // ---- An exercise placed, then withdrawn by its client exec order id.
    std::size_t mark = log_.size();
    // The id is spliced between two raw strings: the first ends with an opening quote and the
    // second starts with the closing one, giving
    // "client_exec_order_id":"3c9d...","instrument_id":...
    const json placed = ask("x1", std::string(R"({"type":"exec_order.insert","req_id":"x1","data":{"client_exec_order_id":")") + kExecId +
                                      R"(","instrument_id":"m2605-C-3000","exchange_id":"DCE","volume":1,"offset":"CLOSE","hedge_flag":"SPECULATION","action_type":"EXEC","posi_direction":"LONG","reserve_position_flag":"UNRESERVE","close_flag":"AUTO_CLOSE"}})");
    // The whole ack is compared, so an extra field fails too. dump() writes object keys in sorted
    // order, hence data, req_id, type, whatever order the binary sent them in.
    EXPECT_EQ(placed.dump(), std::string(R"({"data":{"client_exec_order_id":")") + kExecId +
                                 R"(","error":null,"success":true},"req_id":"x1","type":"exec_order.insert.ack"})");
    const auto pending = event("exec_order.update", "client_exec_order_id", kExecId, "exec_result",
                               "NO_EXEC", mark);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ((*pending)["data"]["instrument_id"], "m2605-C-3000");
    EXPECT_EQ((*pending)["data"]["volume"], 1);

    mark = log_.size();
    const json withdrawn = ask("x2", std::string(R"({"type":"exec_order.action","req_id":"x2","data":{"client_exec_order_id":")") + kExecId +
                                         R"(","instrument_id":"m2605-C-3000","exchange_id":"DCE"}})");
    EXPECT_EQ(withdrawn.dump(), std::string(R"({"data":{"client_exec_order_id":")") + kExecId +
                                    R"(","error":null,"success":true},"req_id":"x2","type":"exec_order.action.ack"})");
    EXPECT_TRUE(event("exec_order.update", "client_exec_order_id", kExecId, "exec_result",
                      "CANCELED", mark)
                    .has_value());

    // ---- A resting close order cancelled: its final update carries revision R, and the
    // position answer of the refresh it started carries R on its rows.
    mark = log_.size();
    const json closeAck = ask("o1", std::string(R"({"type":"order.new","req_id":"o1","data":{"client_order_id":")") + kCloseId +
                                        R"(","instrument_id":"rb2605","direction":"SELL","offset":"CLOSE","price":3700,"volume":1,"price_type":"LIMIT","time_in_force":"GFD"}})");
    ASSERT_TRUE(isOk(closeAck)) << closeAck.dump();
    const auto resting = log_.find(
        [](const json& m) {
            // The order counts as resting only once it has a non-empty order_sys_id; a SUBMITTED
            // update without one is passed over, so the cancel goes out after that id is known.
            return m["type"] == "order.update" && m["data"]["client_order_id"] == kCloseId &&
                   m["data"]["order_status"] == "SUBMITTED" &&
                   !m["data"]["order_sys_id"].get<std::string>().empty();
        },
        mark);
    ASSERT_TRUE(resting.has_value());
    mark = log_.size();
    const json cancelAck = ask("c1", std::string(R"({"type":"order.cancel","req_id":"c1","data":{"client_order_id":")") + kCloseId +
                                         R"(","instrument_id":"rb2605"}})");
    ASSERT_TRUE(isOk(cancelAck)) << cancelAck.dump();
    const auto cancelled =
        event("order.update", "client_order_id", kCloseId, "order_status", "CANCELED", mark);
    ASSERT_TRUE(cancelled.has_value());
    const auto revision = (*cancelled)["data"]["close_order_refresh_revision"].get<std::uint64_t>();
    // Only a lower bound is set; the search below uses whatever number the event carried.
    EXPECT_GE(revision, 1u);
    const auto row = log_.find(
        [&](const json& m) {
            // Only the closing row of an answer matches, and the revision must be equal: a row
            // with a higher one does not count.
            return m["type"] == "position.update" && m["data"]["is_last"] == true &&
                   m["data"]["close_order_refresh_revision"] == revision;
        },
        log_.lastIndex());
    ASSERT_TRUE(row.has_value()) << "no position answer reached revision " << revision;
}

TEST_F(OrvexExecRecovery, LostInsertResolvedAndRefusedReconciliationRetried) {
    ASSERT_NO_FATAL_FAILURE(loginAndConfirm());

    // The insert throws inside the API: its fate is unknown and a runtime reconciliation
    // starts, whose trade query the front refuses.
    sim_->failNextCall("ReqQryTrade", -2);
    // Both faults are set before the order is sent, because the reconciliation starts by itself
    // after the throw and its trade query could otherwise go out first.
    sim_->throwNextCall("ReqOrderInsert");
    std::size_t mark = log_.size();
    const json lost = ask("o1", std::string(R"({"type":"order.new","req_id":"o1","data":{"client_order_id":")") + kLostId +
                                    R"(","instrument_id":"rb2605","direction":"BUY","offset":"OPEN","price":3300,"volume":1,"price_type":"LIMIT","time_in_force":"GFD"}})");
    EXPECT_FALSE(isOk(lost)) << lost.dump();
    const auto failed = log_.find(
        [](const json& m) {
            // The error is matched along with FAILED, so a reconciliation that failed for another
            // cause is not taken for this one.
            return m["type"] == "connection.status" &&
                   m["data"]["startup_reconciliation"] == "FAILED" &&
                   m["data"]["startup_reconciliation_error"] == "QRY_TRADE_FAILED";
        },
        mark);
    ASSERT_TRUE(failed.has_value());
    // The retry has to quote this generation and the revision below, so both come from the same
    // failed status.
    const auto generation =
        (*failed)["data"]["startup_reconciliation_session_generation"].get<std::uint64_t>();
    const auto revision = (*failed)["data"]["startup_reconciliation_revision"].get<std::uint64_t>();

    // ---- The operator states the insert never reached the broker; the same audit id again
    // replays the resolution.
    const std::string resolve =
        std::string(R"({"type":"recovery.resolve","req_id":"r1","data":{"client_order_id":")") +
        kLostId + R"(","trading_day":")" + tradingDay_ +
        R"(","resolution":"REJECTED","actor":"demo01","role":"operator","audit_id":"audit-1","reason":"not at the broker"}})";
    // The ack repeats the request's fields except the reason, with keys in sorted order.
    const std::string resolvedText = std::string(R"({"data":{"actor":"demo01","audit_id":"audit-1","client_order_id":")") +
                                     kLostId + R"(","error":null,"resolution":"REJECTED","role":"operator","success":true,"trading_day":")" +
                                     tradingDay_ + R"("},"req_id":"r1","type":"recovery.resolve.ack"})";
    EXPECT_EQ(ask("r1", resolve).dump(), resolvedText);
    // Identical text is expected, success included: repeating the request is not an error.
    EXPECT_EQ(ask("r1", resolve).dump(), resolvedText);

    // Only the letter case of the actor differs from the login, and that is enough for a refusal.
    // The request_id "op-1" is used again below and accepted, so the refused attempt does not use
    // it up.
    const json otherActor = ask("t0", R"({"type":"reconciliation.retry","req_id":"t0","data":{"account_id":"demo01","session_generation":)" +
                                          std::to_string(generation) + R"(,"expected_revision":)" +
                                          std::to_string(revision) +
                                          R"(,"reason":"trade query refused","actor":"DEMO01","request_id":"op-1"}})");
    EXPECT_EQ(otherActor["data"]["error"]["message"],
              "actor must match the authenticated login identity");

    // ---- The retry with the status's generation and revision runs it again to completion.
    mark = log_.size();
    // The revision goes as a string here and as a number in the refused request. The ack returns a
    // number: a revision of 7 is sent as "7" and must come back as 7.
    const json retry = ask("t1", R"({"type":"reconciliation.retry","req_id":"t1","data":{"account_id":"demo01","session_generation":)" +
                                     std::to_string(generation) + R"(,"expected_revision":")" +
                                     std::to_string(revision) +
                                     R"(","reason":"trade query refused","actor":"demo01","request_id":"op-1"}})");
    ASSERT_TRUE(isOk(retry)) << retry.dump();
    EXPECT_EQ(retry["data"]["session_generation"], generation);
    EXPECT_EQ(retry["data"]["expected_revision"], revision);
    // The search starts at the mark taken before the retry, so a COMPLETE status from the login
    // cannot satisfy it.
    ASSERT_TRUE(log_.find(
                        [](const json& m) {
                            return m["type"] == "connection.status" &&
                                   m["data"]["startup_reconciliation"] == "COMPLETE";
                        },
                        mark)
                    .has_value());

    // Same terms as the lost order but a new client order id, since the lost one now stands
    // resolved as REJECTED.
    const json after = ask("o2", std::string(R"({"type":"order.new","req_id":"o2","data":{"client_order_id":")") + kAfterId +
                                     R"(","instrument_id":"rb2605","direction":"BUY","offset":"OPEN","price":3300,"volume":1,"price_type":"LIMIT","time_in_force":"GFD"}})");
    EXPECT_TRUE(isOk(after)) << after.dump();
}

}  // namespace
