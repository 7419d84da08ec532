#pragma once

// The real orvex binary on a simulated broker front with the demo fixture, a WebSocket client
// holding its token, and the login of the demo user.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ctp_sim/sim_front.h"
#include "orvex_process.h"
#include "test_util.h"
#include "wait_for.h"
#include "ws_test_client.h"
#include "ws_transcript.h"

namespace orvextest {

inline bool isStatus(const std::string& m) {
    return m.find("\"type\":\"connection.status\"") != std::string::npos;
}
inline bool has(const std::string& m, const std::string& part) {
    return m.find(part) != std::string::npos;
}

class OrvexSimLogin : public ::testing::Test {
  protected:
    // A test's changes to the demo fixture, made before the front loads it.
    virtual void adjustFixture(nlohmann::json& /*fixture*/) {}

    void SetUp() override {
        ctpsim::SimFrontOptions options;
        auto fixture = nlohmann::json::parse(
            testutil::readFile(std::string(ORVEX_SOURCE_DIR) + "/platform/ctp/fixtures/demo.json"));
        adjustFixture(fixture);
        options.fixtureJson = fixture.dump();
        options.ticksPerSecond = 0;
        sim_ = std::make_unique<ctpsim::SimFront>(options);
        std::string error;
        ASSERT_TRUE(sim_->start(&error)) << error;
        writeCatalog(false);
    }

    // The one site on the simulated front; with `privateTopic` each login has the broker
    // replay the day's private returns (orders and trades) after it.
    void writeCatalog(bool privateTopic) {
        dir_.write(
            "install/sites.catalog.json",
            std::string(R"({"version":1,"sites":[{"site_id":"sim_main","site_name":"Sim",)") +
                R"("ctp":{"broker_id":"9999","td_front":")" + sim_->traderAddress() +
                R"(","md_front":")" + sim_->mdAddress() +
                R"(","app_id":"orvex_demo_1.0","auth_code":"0000000000000000",)" +
                R"("subscribe_private_topic":)" + (privateTopic ? "true" : "false") + "}}]}");
    }

    // Starts orvex on a fresh port with the data root "data" and connects the client.
    void startOrvex(std::vector<std::string> extra = {},
                    std::vector<std::pair<std::string, std::string>> env = {}) {
        std::vector<std::string> args{"--install-root", "install", "--data-root", "data"};
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = startServing(args, dir_.path(), dir_.file("data"), &port_, std::move(env));
        ASSERT_TRUE(waitServing(dir_.file("data"))) << process_->err();
        const std::string token = readToken(dir_.file("data"));
        ASSERT_EQ(client_.connect(port_, "/?token=" + token), 101);
        taken_ = loginMark_ = mark();
    }

    // Stops orvex with a signal (exit status 0) and forgets its log, so the next start's
    // banner is waited for anew.
    void stopOrvex() {
        client_.close();
        if (!process_) return;
        process_->signal(SIGTERM);
        EXPECT_EQ(process_->wait(), 0);
        process_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_.file("data/logs"), ec);
    }

    // Kills orvex (no logout, nothing saved) and forgets its log, as stopOrvex does.
    void killOrvex() {
        client_.close();
        if (!process_) return;
        process_->signal(SIGKILL);
        process_->wait();
        process_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_.file("data/logs"), ec);
    }

    // ---- Orders and the trader's connection.

    // Sends a limit order that rests at the exchange and returns its exchange number once its
    // "order.update" carries one ("" when none came).
    std::string restingOrder(const std::string& reqId, const std::string& clientOrderId,
                             const std::string& instrument, const std::string& direction,
                             const std::string& offset, int price, int volume) {
        const std::size_t from = mark();
        EXPECT_TRUE(client_.sendText(
            R"({"type":"order.new","req_id":")" + reqId + R"(","data":{"client_order_id":")" +
            clientOrderId + R"(","instrument_id":")" + instrument + R"(","direction":")" +
            direction + R"(","offset":")" + offset + R"(","price":)" + std::to_string(price) +
            R"(,"volume":)" + std::to_string(volume) +
            R"(,"price_type":"LIMIT","time_in_force":"GFD"}})"));
        const auto ack = next("order.new.ack", reqId, from);
        EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
        const auto resting = awaitJson(
            [&](const nlohmann::json& m) {
                return m["type"] == "order.update" &&
                       m["data"]["client_order_id"] == clientOrderId &&
                       !m["data"]["order_sys_id"].get<std::string>().empty();
            },
            from);
        return resting["data"].value("order_sys_id", "");
    }

    // The front drops every connection and refuses new ones until `reconnectTrader`.
    void cutOffTrader() {
        sim_->refuseConnectionsFor(std::chrono::minutes(10));
        sim_->dropAllConnections();
        ASSERT_TRUE(testutil::waitFor([&] { return sim_->traderConnectionCount() == 0; }));
    }
    // Where the client's messages after the cut begin: past the first status from `from` on
    // that shows the trader not ready. Statuses the gateway pushed while still noticing the
    // drop may show it ready and reach the transcript later; a wait for the trader ready again
    // starts here, not at a mark, which does not count messages received but not yet read.
    std::size_t afterTraderSeenAway(std::size_t from) {
        const auto away = await(
            [](const std::string& m) { return isStatus(m) && has(m, "\"trader_ready\":false"); },
            from);
        EXPECT_TRUE(away.has_value()) << "no status showed the trader away";
        return away ? *away + 1 : mark();
    }
    // orvex logs in again by itself; it is told of nothing that happened meanwhile.
    void reconnectTrader() { sim_->refuseConnectionsFor(std::chrono::milliseconds(0)); }

    // ---- The client's messages. Every message received is kept in arrival order; a wait
    // reads on until one from its starting index matches, so a message that arrived behind
    // another is still found. The plain waits start after the last message a wait took.

    std::size_t mark() const { return log_.size(); }
    const std::string& text(std::size_t i) const { return log_.texts()[i]; }

    // The index of the first message from `from` on whose text satisfies `pred`; nullopt on
    // timeout.
    template <typename Pred>
    std::optional<std::size_t> await(Pred pred, std::size_t from,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto i = log_.findText(pred, from, timeout);
        if (i) taken_ = std::max(taken_, *i + 1);
        return i;
    }
    template <typename Pred>
    std::optional<std::string> take(Pred pred,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto i = await(pred, taken_, timeout);
        return i ? std::optional<std::string>(text(*i)) : std::nullopt;
    }

    // The first message from `from` on satisfying `pred` as JSON (an empty object on timeout,
    // a failure recorded); its index goes to `index`.
    template <typename Pred>
    nlohmann::json awaitJson(Pred pred, std::size_t from, std::size_t* index = nullptr,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto at = await([&](const std::string& m) { return pred(nlohmann::json::parse(m)); },
                              from, timeout);
        EXPECT_TRUE(at.has_value()) << "no such message";
        if (index && at) *index = *at;
        return at ? nlohmann::json::parse(text(*at)) : nlohmann::json::object();
    }

    // The commission of a trade event, or of the backfill that follows it from `from` on when
    // the event went out without one; NaN when none came.
    double commissionOf(const nlohmann::json& trade, std::size_t from) {
        if (trade["data"]["commission"].is_number()) return trade["data"]["commission"];
        const std::string tradeId = trade["data"].value("trade_id", "");
        const auto backfill = awaitJson(
            [&](const nlohmann::json& m) {
                return m["type"] == "trade.update" && m["data"]["trade_id"] == tradeId &&
                       m["data"]["event_source"] == "commission_backfill";
            },
            from);
        return backfill["data"]["commission"].is_number()
                   ? backfill["data"]["commission"].get<double>()
                   : std::numeric_limits<double>::quiet_NaN();
    }

    // The next reply: pushed events (connection statuses, the session bootstrap's progress)
    // carry a null req_id.
    std::optional<std::string> reply() {
        return take([](const std::string& m) { return !has(m, "\"req_id\":null"); },
                    std::chrono::seconds(10));
    }
    // Sends one request; where its answers start in the log.
    std::size_t send(const std::string& text) {
        const std::size_t at = log_.size();
        EXPECT_TRUE(client_.sendText(text));
        return at;
    }
    // The reply to `reqId` from `from` on (an empty object when none came).
    nlohmann::json replyTo(const std::string& reqId, std::size_t from) {
        const auto reply = log_.reply(reqId, from);
        EXPECT_TRUE(reply.has_value()) << "no reply to " << reqId;
        return reply ? *reply : nlohmann::json();
    }
    // One request built from its parts, and its reply.
    nlohmann::json ask(const std::string& type, const std::string& reqId,
                       const nlohmann::json& data) {
        return replyTo(
            reqId, send(nlohmann::json{{"type", type}, {"req_id", reqId}, {"data", data}}.dump()));
    }
    // The reply to one request.
    std::string request(const std::string& text) {
        if (!client_.sendText(text)) return "<not sent>";
        const auto r = reply();
        return r ? *r : "<no reply>";
    }
    // The next status with every part.
    std::optional<std::string> statusWith(const std::vector<std::string>& parts, std::size_t from) {
        const auto i = await(
            [&](const std::string& m) {
                if (!isStatus(m)) return false;
                for (const auto& p : parts) {
                    if (!has(m, p)) return false;
                }
                return true;
            },
            from);
        return i ? std::optional<std::string>(text(*i)) : std::nullopt;
    }
    std::optional<std::string> statusWith(const std::vector<std::string>& parts) {
        return statusWith(parts, taken_);
    }

    // The message of that type and req_id ("" for a pushed event's null) from `from` on.
    static bool isMessage(const std::string& text, const std::string& type,
                          const std::string& reqId) {
        const auto j = nlohmann::json::parse(text);
        if (j.value("type", "") != type) return false;
        return reqId.empty() ? j["req_id"].is_null() : j["req_id"] == reqId;
    }
    nlohmann::json next(const std::string& type, const std::string& reqId, std::size_t from,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto i =
            await([&](const std::string& m) { return isMessage(m, type, reqId); }, from, timeout);
        EXPECT_TRUE(i.has_value()) << "no " << type << " for " << reqId;
        return i ? nlohmann::json::parse(text(*i)) : nlohmann::json::object();
    }
    nlohmann::json next(const std::string& type, const std::string& reqId,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return next(type, reqId, taken_, timeout);
    }
    // Two messages that may arrive in either order (an answer pushed before the worker's ack),
    // each given as type and req_id as for `next`.
    std::pair<nlohmann::json, nlohmann::json> both(
        const std::string& type1, const std::string& reqId1, const std::string& type2,
        const std::string& reqId2, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const std::size_t from = taken_;
        auto first = next(type1, reqId1, from, timeout);
        auto second = next(type2, reqId2, from, timeout);
        return {std::move(first), std::move(second)};
    }

    void login(const std::string& user = "demo01", const std::string& password = "demo123") {
        const std::size_t from = mark();
        ASSERT_TRUE(client_.sendText(
            R"({"type":"user.login","req_id":"l1","data":{"site_id":"sim_main","user_id":")" +
            user + R"(","password":")" + password + R"("}})"));
        const auto ack = reply();
        ASSERT_TRUE(ack.has_value());
        EXPECT_EQ(
            *ack,
            R"({"data":{"error":null,"success":true},"req_id":"l1","type":"user.login.ack"})");
        // Whichever session logs in last publishes a status showing both.
        const auto status = statusWith(
            {"\"trader_logged_in\":true", "\"md_logged_in\":true", "\"site_id\":\"sim_main\""},
            from);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(has(*status, "\"account_id\":\"" + user + "\"")) << *status;
        EXPECT_TRUE(has(*status, "\"provider_session_id\":\"sim_main:" + user + "\"")) << *status;
        loginMark_ = from;
    }

    // After login(): the day's statement confirmed when the bootstrap waits for it, the
    // bootstrap committed and orders admitted.
    void confirmAndAwaitReady() {
        const auto waiting = await(
            [](const std::string& m) {
                return has(m, "\"type\":\"bootstrap.complete\"") ||
                       has(m, "\"bootstrap_phase\":\"settlement_awaiting_user\"");
            },
            loginMark_, std::chrono::seconds(60));
        ASSERT_TRUE(waiting.has_value());
        std::size_t from = loginMark_;
        if (!has(text(*waiting), "bootstrap.complete")) {
            from = mark();
            ASSERT_TRUE(client_.sendText(R"({"type":"settlement.confirm","req_id":"c1"})"));
            const auto [ack, complete] = both("settlement.confirm.ack", "c1", "bootstrap.complete",
                                              "", std::chrono::seconds(60));
            EXPECT_EQ(ack["data"]["success"], true);
            EXPECT_EQ(complete["data"]["bootstrap_status"], "COMPLETE");
        }
        ASSERT_TRUE(statusWith({"\"trader_ready\":true"}, from).has_value());
    }

    // orvex started, demo01 logged in, the statement confirmed and orders admitted.
    void startReady() {
        ASSERT_NO_FATAL_FAILURE(startOrvex());
        ASSERT_NO_FATAL_FAILURE(login());
        ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());
    }

    // demo01 logged in with request `reqId`; the statement confirmed ("<reqId>-s") when the
    // bootstrap asks; then the status of a trader ready with its reconciliation complete, into
    // `ready` when given. Waits read the transcript from before the login on.
    void loginReadyAs(const std::string& reqId, nlohmann::json* ready = nullptr) {
        using nlohmann::json;
        const std::size_t from = log_.size();
        ASSERT_TRUE(client_.sendText(
            R"({"type":"user.login","req_id":")" + reqId +
            R"(","data":{"site_id":"sim_main","user_id":"demo01","password":"demo123"}})"));
        const auto ack = log_.reply(reqId, from);
        ASSERT_TRUE(ack && (*ack)["data"]["success"] == true)
            << (ack ? ack->dump() : "no login reply");
        const auto rest = log_.find(
            [](const json& m) {
                return (m["type"] == "bootstrap.progress" &&
                        m["data"]["bootstrap_phase"] == "settlement_awaiting_user") ||
                       m["type"] == "bootstrap.complete";
            },
            from, std::chrono::seconds(60));
        ASSERT_TRUE(rest.has_value());
        if ((*rest)["type"] != "bootstrap.complete") {
            ASSERT_TRUE(
                client_.sendText(R"({"type":"settlement.confirm","req_id":")" + reqId + R"(-s"})"));
            ASSERT_TRUE(log_.ofType("bootstrap.complete", from).has_value());
        }
        const auto status = readyStatus(from);
        ASSERT_TRUE(status.has_value());
        if (ready) *ready = *status;
    }

    // The first status from `from` on that shows the trader ready and the login's reconciliation
    // done: orders are taken from there.
    std::optional<nlohmann::json> readyStatus(std::size_t from) {
        return log_.find(
            [](const nlohmann::json& m) {
                return m["type"] == "connection.status" && m["data"]["trader_ready"] == true &&
                       m["data"]["startup_reconciliation"] == "COMPLETE";
            },
            from, std::chrono::seconds(60));
    }

    // On a failed test: every message the client received, and orvex's standard error.
    void printTranscriptOnFailure() {
        if (!HasFailure()) return;
        for (const auto& t : log_.texts()) std::cerr << "  < " << t.substr(0, 600) << "\n";
        if (process_) std::cerr << process_->err() << "\n";
    }

    void TearDown() override {
        stopOrvex();
        if (sim_) sim_->stop();
    }

    testutil::TempDir dir_;
    std::unique_ptr<ctpsim::SimFront> sim_;
    std::uint16_t port_ = 0;
    std::unique_ptr<OrvexProcess> process_;
    testutil::WsTestClient client_;
    testutil::Transcript log_{client_};
    std::size_t taken_ = 0;      // the plain waits start here
    std::size_t loginMark_ = 0;  // where the last login's messages begin
};

}  // namespace orvextest
