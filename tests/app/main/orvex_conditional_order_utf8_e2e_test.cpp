// A stop whose real order gets an exchange id that is not UTF-8, through the real binary, the
// simulated front (which puts the byte 0x80 into the next accepted order's OrderSysID) and a
// real client: new stops are still taken, the real orders can be cancelled (by the id the
// client was shown) and replaced, before and after a kill -9 and restart, and the
// conditional-order file stays valid UTF-8 and gives the id back byte for byte.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "ctp_user_api_datatype.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;

constexpr const char* kReplaced = "\xef\xbf\xbd";  // U+FFFD

// A fired stop: its id, its real order's client order id and exchange id as the client saw it.
struct Fired {
    std::string id;
    std::string realId;
    std::string sysId;
};

class OrvexConditionalOrderUtf8 : public orvextest::OrvexSimLogin {
  protected:
    json ask(const std::string& reqId, const std::string& text) {
        const std::size_t from = mark();
        EXPECT_TRUE(client_.sendText(text));
        const auto reply = log_.reply(reqId, from);
        EXPECT_TRUE(reply.has_value()) << "no reply to " << reqId;
        return reply ? *reply : json::object();
    }
    void readyWithMarketData() {
        ASSERT_NO_FATAL_FAILURE(login());
        ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());
        ASSERT_GT(sim_->setInstrumentStatus("rb2605", THOST_FTDC_IS_Continous), 0);
        ASSERT_EQ(ask("m1", R"({"type":"md.subscribe","req_id":"m1","data":{"symbols":["rb2605"]}})")
                      ["data"]["success"],
                  true);
    }
    // A SELL_STP closing one lot of demo01's long rb2605 above the market once fired, so its
    // real order rests (and can be replaced, which takes closes only); triggering
    // may still be resuming after a login, so that refusal is asked again.
    json createStop(const std::string& reqId, int trigger) {
        const std::string text =
            R"({"type":"conditional_order.create","req_id":")" + reqId +
            R"(","data":{"client_conditional_order_id":"stop-)" + reqId +
            R"(","instrument_id":"rb2605","exchange_id":"SHFE","side":"SELL_STP","offset":"CLOSE",)"
            R"("hedge_flag":"SPECULATION","time_in_force":"GFD","trigger_price":)" +
            std::to_string(trigger) + R"(,"limit_price":)" + std::to_string(trigger + 100) +
            R"(,"volume":1}})";
        json ack;
        testutil::waitFor(
            [&] {
                ack = ask(reqId, text);
                return ack["data"]["success"] == true ||
                       ack["data"]["error"]["message"] !=
                           "交易状态正在核对，条件单暂不可触发，请稍后重试";
            },
            std::chrono::seconds(30));
        return ack;
    }
    // A stop fired by a tick below its trigger; its real order's id carries the byte.
    Fired fire(const std::string& reqId, int trigger) {
        Fired fired;
        json created = createStop(reqId, trigger);
        EXPECT_EQ(created["data"]["success"], true) << created.dump();
        fired.id = created["data"].value("conditional_order_id", "");
        EXPECT_TRUE(sim_->putByteInNextOrderSysId(0x80));
        const std::size_t from = mark();
        EXPECT_TRUE(sim_->setLastPrice("rb2605", trigger - 10));
        json triggered = awaitJson(
            [&](const json& m) {
                return m["type"] == "conditional_order.update" &&
                       m["data"]["conditional_order_id"] == fired.id &&
                       !m["data"]["client_order_id"].get<std::string>().empty();
            },
            from);
        if (triggered.empty()) return fired;
        fired.realId = triggered["data"].value("client_order_id", "");
        json resting = awaitJson(
            [&](const json& m) {
                return m["type"] == "order.update" &&
                       m["data"]["client_order_id"] == fired.realId &&
                       !m["data"]["order_sys_id"].get<std::string>().empty();
            },
            from);
        if (resting.empty()) return fired;
        fired.sysId = resting["data"].value("order_sys_id", "");
        EXPECT_NE(fired.sysId.find(kReplaced), std::string::npos) << fired.sysId;
        return fired;
    }
    // Cancelled by the exchange id the client was shown; the order's report says so.
    void cancelBySysId(const std::string& reqId, const Fired& fired) {
        const std::size_t from = mark();
        json ack = ask(reqId, R"({"type":"order.cancel","req_id":")" + reqId +
                                        R"(","data":{"order_sys_id":")" + fired.sysId +
                                        R"(","exchange_id":"SHFE"}})");
        EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
        json report = awaitJson(
            [&](const json& m) {
                return m["type"] == "order.update" && m["data"]["order_sys_id"] == fired.sysId &&
                       (m["data"]["order_status"] == "CANCELED" ||
                        m["data"]["order_submit_status"] == "CANCEL_REJECTED");
            },
            from);
        EXPECT_EQ(report["data"]["order_status"], "CANCELED") << report.dump();
    }
    // Replaced by a new sell: the real order is cancelled and the new one sent.
    void replace(const std::string& reqId, const std::string& cancelId, const std::string& newId) {
        const std::size_t from = mark();
        ASSERT_TRUE(client_.sendText(
            R"({"type":"order.replace","req_id":")" + reqId +
            R"(","data":{"replace_intent_id":"replace-)" + reqId + R"(","cancel_order_ids":[")" +
            cancelId + R"("],"new_order":{"client_order_id":")" + newId +
            R"(","instrument_id":"rb2605","exchange_id":"SHFE","direction":"SELL","offset":"CLOSE","price_type":"LIMIT","price":3650,"volume":1}}})"));
        json ack = next("order.replace.ack", reqId, from);
        ASSERT_EQ(ack["data"]["success"], true) << ack.dump() << "\n" << recent();
        json replaced = next("order.replace.update", reqId, from);
        ASSERT_FALSE(replaced.empty()) << recent();
        EXPECT_EQ(replaced["data"]["phase"], "SUBMITTED") << replaced.dump();
        EXPECT_EQ(replaced["data"]["client_order_id"], newId);
    }
    // The last messages, for a failure's account.
    std::string recent() const {
        std::string out;
        const auto& texts = log_.texts();
        for (std::size_t i = texts.size() > 12 ? texts.size() - 12 : 0; i < texts.size(); ++i) {
            out += texts[i] + "\n";
        }
        return out;
    }
    // The day's conditional-order file, parsed strictly (it must be valid UTF-8).
    json conditionalFile() {
        // The site's folder name is its id with the underscore escaped.
        const std::string folder = dir_.file("data/conditional_orders/sim_5Fmain");
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            if (entry.path().extension() != ".json") continue;
            return json::parse(testutil::readFile(entry.path().string()));
        }
        return json::array();
    }
};

TEST_F(OrvexConditionalOrderUtf8, StopsKeepWorkingAndTheirRealOrdersCanBeCancelledAndReplaced) {
    ASSERT_NO_FATAL_FAILURE(startOrvex());
    ASSERT_NO_FATAL_FAILURE(readyWithMarketData());
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3500));

    const Fired a = fire("c1", 3490);
    ASSERT_FALSE(a.sysId.empty()) << recent();
    EXPECT_EQ(createStop("c2", 3000)["data"]["success"], true);  // a new stop is taken
    cancelBySysId("x1", a);
    const Fired b = fire("c3", 3470);
    ASSERT_FALSE(b.sysId.empty()) << recent();
    ASSERT_NO_FATAL_FAILURE(replace("p1", b.realId, "4d3c2b1a-1111-4a5e-8c3d-5e6f7a8b9c01"));
    const Fired c = fire("c4", 3450);
    ASSERT_FALSE(c.sysId.empty()) << recent();
    const Fired d = fire("c5", 3430);
    ASSERT_FALSE(d.sysId.empty()) << recent();

    // The file holds the fired stops' exchange ids, readable, and byte for byte in hex.
    ASSERT_TRUE(testutil::waitFor([&] {
        for (const auto& o : conditionalFile()) {
            if (o["conditional_order_id"] == d.id) return o["order_sys_id"] == d.sysId;
        }
        return false;
    })) << conditionalFile().dump();

    // Killed and started again: the stops come back with their ids, and the orders still go.
    process_->signal(SIGKILL);
    process_->wait();
    process_.reset();
    client_.close();
    std::error_code ec;
    std::filesystem::remove_all(dir_.file("data/logs"), ec);
    const std::size_t restarted = mark();
    ASSERT_NO_FATAL_FAILURE(startOrvex());
    ASSERT_NO_FATAL_FAILURE(readyWithMarketData());
    json listed = ask("q1", R"({"type":"conditional_order.query","req_id":"q1"})");
    int found = 0;
    for (const auto& item : listed["data"]["items"]) {
        if (item["conditional_order_id"] == c.id || item["conditional_order_id"] == d.id) {
            ++found;
            EXPECT_EQ(item["order_sys_id"], item["conditional_order_id"] == c.id ? c.sysId : d.sysId)
                << item.dump();
        }
    }
    EXPECT_EQ(found, 2) << listed.dump();
    for (const auto& o : conditionalFile()) {
        if (o["conditional_order_id"] != c.id) continue;
        EXPECT_EQ(o["order_sys_id"], c.sysId);
        EXPECT_TRUE(o.contains("order_sys_id_hex")) << o.dump();
    }
    cancelBySysId("x2", c);
    // The new process names D's real order as its order report does.
    json dReport = awaitJson(
        [&](const json& m) {
            return m["type"] == "order.update" && m["data"]["order_sys_id"] == d.sysId;
        },
        restarted);
    ASSERT_NO_FATAL_FAILURE(replace("p2", dReport["data"].value("client_order_id", ""),
                                    "4d3c2b1a-2222-4a5e-8c3d-5e6f7a8b9c02"));
    EXPECT_EQ(createStop("c6", 3000)["data"]["success"], true);
}

}  // namespace
