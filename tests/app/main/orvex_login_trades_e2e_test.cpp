// The day's trades at a login, through the real binary, the simulated front and a real client.
// The private flow replays them as live returns before the login's trade query; they wait for
// the login's books instead of moving an empty one. The trade answer then gives each its split
// from the start of the day: a close of today's lot after a re-login is charged today's rate,
// and after a restart no replayed trade goes out as a live fill with a position of its own.
// Yesterday's lots count from the broker's own start of day: a close of them keeps the split
// and the commission it had live, at a re-login, after a restart, in a client's query and
// after a reconnect, on SHFE (offset named) and elsewhere (yesterday's lots first).

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class OrvexLoginTrades : public orvextest::OrvexSimLogin {
  protected:
    // The site resumes its private flow: each login's new trader API is sent the whole day.
    void SetUp() override {
        OrvexSimLogin::SetUp();
        dir_.write("install/sites.catalog.json",
                   std::string(R"({"version":1,"sites":[{"site_id":"sim_main","site_name":"Sim",)") +
                       R"("ctp":{"broker_id":"9999","td_front":")" + sim_->traderAddress() +
                       R"(","md_front":")" + sim_->mdAddress() +
                       R"(","app_id":"orvex_demo_1.0","auth_code":"0000000000000000",)" +
                       R"("subscribe_private_topic":true}}]})");
    }

    // i2605 (DCE, 100 a lot, last 780.5): closing today's lots costs five times the rate.
    void adjustFixture(json& fixture) override {
        for (auto& rate : fixture["commission_rates"]) {
            if (rate["instrument_id"] == "i2605") rate["close_today_ratio_by_money"] = 0.0005;
        }
    }

    // An order that crosses the last price and fills at once; returns its trade id.
    std::string fill(const std::string& reqId, const std::string& clientOrderId,
                     const std::string& instrument, const std::string& direction,
                     const std::string& offset, double price, int volume) {
        const std::size_t from = mark();
        EXPECT_TRUE(client_.sendText(
            R"({"type":"order.new","req_id":")" + reqId + R"(","data":{"client_order_id":")" +
            clientOrderId + R"(","instrument_id":")" + instrument + R"(","direction":")" +
            direction + R"(","offset":")" + offset + R"(","price":)" + json(price).dump() +
            R"(,"volume":)" + std::to_string(volume) +
            R"(,"price_type":"LIMIT","time_in_force":"GFD"}})"));
        const json trade = awaitJson(
            [&](const json& m) {
                return m["type"] == "trade.update" &&
                       m["data"]["client_order_id"] == clientOrderId;
            },
            from);
        return trade.empty() ? std::string() : trade["data"].value("trade_id", "");
    }

    void logout() {
        const std::size_t from = mark();
        ASSERT_TRUE(client_.sendText(R"({"type":"user.logout","req_id":"out"})"));
        const json ack = next("user.logout.ack", "out", from);
        EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
        ASSERT_TRUE(statusWith({"\"trader_logged_in\":false", "\"site_id\":\"\""}, from));
    }

    // Stops orvex the hard way: no logout, no goodbye to the front.
    void killOrvex() {
        client_.close();
        ASSERT_TRUE(process_);
        process_->signal(SIGKILL);
        process_->wait();
        process_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_.file("data/logs"), ec);
    }

    // The trade.update messages from `from` on.
    std::vector<json> trades(std::size_t from) {
        std::vector<json> out;
        for (std::size_t i = from; i < mark(); ++i) {
            const auto m = json::parse(text(i));
            if (m["type"] == "trade.update") out.push_back(m);
        }
        return out;
    }

    static constexpr const char* kPositions = "ReqQryInvestorPosition";
    // Logs out and in again with the login's position answer held at the front; `from` marks
    // the new login's first message.
    void reloginWithPositionAnswerHeld(std::size_t* from) {
        logout();
        sim_->holdNextAnswers(kPositions);
        *from = mark();
        ASSERT_NO_FATAL_FAILURE(login());
        ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount(kPositions) > 0; },
                                      std::chrono::seconds(60)));
    }
};

TEST_F(OrvexLoginTrades, ACloseOfTodaysLotAfterAReLoginIsChargedTodaysRate) {
    startOrvex();
    login();
    confirmAndAwaitReady();
    ASSERT_FALSE(fill("f1", "5f6a7b8c-9d0e-4f1a-8b2c-4d5e6f7a8b9c", "i2605", "BUY", "OPEN", 781, 2)
                     .empty());
    const std::string closeId =
        fill("f2", "6a7b8c9d-0e1f-4a2b-9c3d-5e6f7a8b9c0d", "i2605", "SELL", "CLOSE", 780, 1);
    ASSERT_FALSE(closeId.empty());

    logout();
    const std::size_t from = mark();
    login();
    confirmAndAwaitReady();

    const json answered = awaitJson(
        [&](const json& m) {
            return m["type"] == "trade.update" && m["data"]["trade_id"] == closeId &&
                   m["data"]["event_source"] == "query_response";
        },
        from);
    EXPECT_EQ(answered["data"]["inferred_offset"], "CLOSETODAY") << answered.dump();
    EXPECT_EQ(answered["data"]["close_today_volume"], 1) << answered.dump();
    json commission = answered["data"]["commission"];
    if (commission.is_null()) {
        const json backfill = awaitJson(
            [&](const json& m) {
                return m["type"] == "trade.update" && m["data"]["trade_id"] == closeId &&
                       m["data"]["event_source"] == "commission_backfill";
            },
            from);
        commission = backfill["data"]["commission"];
    }
    ASSERT_TRUE(commission.is_number()) << answered.dump();
    EXPECT_NEAR(commission.get<double>(), 780.5 * 100 * 0.0005, 1e-6);  // 39.025

    // The replayed returns went out only as the answer's events.
    for (const auto& e : trades(from)) {
        EXPECT_NE(e["data"]["event_source"], "realtime") << e.dump();
    }
}

TEST_F(OrvexLoginTrades, AfterARestartEveryPositionFigureIsTheBrokersOrUnknown) {
    startOrvex();
    login();
    confirmAndAwaitReady();
    struct Order {
        const char* direction;
        const char* offset;
        double price;
        int volume;
    };
    // i2605 ends long 4 (today); m2605 short 2 of yesterday's 3.
    int n = 0;
    for (const Order& o : {Order{"BUY", "OPEN", 781, 2}, Order{"BUY", "OPEN", 781, 1},
                           Order{"SELL", "CLOSE", 780, 2}, Order{"BUY", "OPEN", 781, 3},
                           Order{"SELL", "CLOSE", 780, 1}, Order{"BUY", "OPEN", 781, 1}}) {
        ++n;
        const std::string id = "7b8c9d0e-1f2a-4b3c-8d4e-6f7a8b9c0d" + std::to_string(10 + n);
        ASSERT_FALSE(fill("i" + std::to_string(n), id, "i2605", o.direction, o.offset, o.price,
                          o.volume)
                         .empty());
    }
    ASSERT_FALSE(
        fill("m1", "8c9d0e1f-2a3b-4c4d-9e5f-7a8b9c0d1e2f", "m2605", "BUY", "CLOSE", 2960, 1)
            .empty());

    stopOrvex();
    startOrvex();
    const std::size_t from = mark();
    login();
    confirmAndAwaitReady();
    // The login's position rows are in before the bootstrap completes; the last answer counts.
    std::map<std::string, std::pair<int, int>> broker;  // instrument -> long, short
    std::uint64_t answer = 0;
    for (std::size_t i = from; i < mark(); ++i) {
        const auto m = json::parse(text(i));
        if (m["type"] != "position.update") continue;
        const auto generation = m["data"].value("query_generation", std::uint64_t{0});
        if (generation != answer) broker.clear();
        answer = generation;
        auto& p = broker[m["data"].value("instrument_id", "")];
        const int volume = m["data"].value("position", 0);
        (m["data"]["pos_direction"] == "LONG" ? p.first : p.second) += volume;
    }
    ASSERT_EQ(broker["i2605"].first, 4);
    ASSERT_EQ(broker["m2605"].second, 2);

    const auto events = trades(from);
    std::size_t i2605 = 0;
    for (const auto& e : events) {
        const auto& d = e["data"];
        if (d["instrument_id"] == "i2605") ++i2605;
        EXPECT_NE(d["event_source"], "realtime") << e.dump();
        const auto& p = broker[d.value("instrument_id", "")];
        const int longPosition = d.value("long_position", -1);
        const int shortPosition = d.value("short_position", -1);
        EXPECT_TRUE(longPosition == -1 || longPosition == p.first) << e.dump();
        EXPECT_TRUE(shortPosition == -1 || shortPosition == p.second) << e.dump();
    }
    EXPECT_EQ(i2605, 6u);
}

// Resting IF2603 BUY OPEN 2 and m2605 BUY CLOSE 1 (short 3 from yesterday) fill while the
// login's position answer, computed before them, is held. The snapshot still counts the close's
// freeze; the filled close explains it, so the login completes, and both fills reach the client
// completed.
TEST_F(OrvexLoginTrades, FillsDuringTheLoginsHeldPositionAnswerLetTheLoginComplete) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    const std::string open = restingOrder("o1", "1f2a3b4c-5d6e-4f7a-8b8c-0d1e2f3a4b5c", "IF2603",
                                          "BUY", "OPEN", 3890, 2);
    const std::string close = restingOrder("o2", "2a3b4c5d-6e7f-4a8b-9c9d-1e2f3a4b5c6d", "m2605",
                                           "BUY", "CLOSE", 2940, 1);
    ASSERT_FALSE(open.empty() || close.empty());
    std::size_t from = 0;
    ASSERT_NO_FATAL_FAILURE(reloginWithPositionAnswerHeld(&from));
    for (const auto& [sys, volume] : {std::pair{open, 2}, std::pair{close, 1}}) {
        ASSERT_TRUE(sim_->fillResting(sys, volume));
        // The order's return follows its trade's: the trade reached orvex before the release.
        awaitJson(
            [&](const json& m) {
                return m["type"] == "order.update" && m["data"]["order_sys_id"] == sys &&
                       m["data"]["order_status"] == "FILLED";
            },
            from);
    }
    sim_->releaseHeld(kPositions);
    ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());
    for (std::size_t i = from; i < mark(); ++i) {
        EXPECT_EQ(text(i).find("\"type\":\"bootstrap.failed\""), std::string::npos) << text(i);
    }
    for (const auto& sys : {open, close}) {
        const json completed = awaitJson(
            [&](const json& m) {
                return m["type"] == "trade.update" && m["data"]["order_sys_id"] == sys &&
                       m["data"]["event_source"] == "realtime" &&
                       m["data"]["inferred_offset"] != "PENDING_POSITION_CUTOFF";
            },
            from);
        EXPECT_FALSE(completed.empty()) << sys;
    }
}

// The login's position answer never comes: the bootstrap fails with the position query's code
// once the deadline (15 s) passes; the fill the login held reaches the client with no position
// figure, and a later fill of the session is sent as usual.
TEST_F(OrvexLoginTrades, ALoginWhosePositionAnswerNeverComesEndsAndReleasesItsFills) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    const std::string open = restingOrder("o1", "5d6e7f8a-9b0c-4d1e-8f2a-4b5c6d7e8f9a", "IF2603",
                                          "BUY", "OPEN", 3890, 1);
    const std::string later = restingOrder("o2", "6e7f8a9b-0c1d-4e2f-9a3b-5c6d7e8f9a0b", "IF2603",
                                           "BUY", "OPEN", 3890, 1);
    ASSERT_FALSE(open.empty() || later.empty());
    std::size_t from = 0;
    ASSERT_NO_FATAL_FAILURE(reloginWithPositionAnswerHeld(&from));
    sim_->dropHeld();
    ASSERT_TRUE(sim_->fillResting(open, 1));

    const json failed = awaitJson([](const json& m) { return m["type"] == "bootstrap.failed"; },
                                  from, nullptr, 90s);
    EXPECT_EQ(failed["data"]["bootstrap_error"], "QRY_POSITION_FAILED") << failed.dump();
    const auto completed = [&](const std::string& sys, std::size_t since) {
        return awaitJson(
            [&](const json& m) {
                return m["type"] == "trade.update" && m["data"]["order_sys_id"] == sys &&
                       m["data"]["event_source"] == "realtime" &&
                       m["data"]["inferred_offset"] != "PENDING_POSITION_CUTOFF";
            },
            since);
    };
    const json fill = completed(open, from);
    EXPECT_EQ(fill["data"]["long_position"], -1) << fill.dump();
    EXPECT_EQ(fill["data"]["inferred_offset"], "OPEN") << fill.dump();

    const std::size_t next = mark();
    ASSERT_TRUE(sim_->fillResting(later, 1));
    const json after = completed(later, next);
    EXPECT_EQ(after["data"]["inferred_offset"], "OPEN") << after.dump();

    // The client can still read its positions and trades.
    const std::size_t queried = mark();
    ASSERT_TRUE(client_.sendText(R"({"type":"query.positions","req_id":"q1"})"));
    EXPECT_EQ(this->next("query.positions.ack", "q1", queried)["data"]["success"], true);
    const json row = awaitJson(
        [](const json& m) {
            return m["type"] == "position.update" && m["data"]["instrument_id"] == "IF2603";
        },
        queried);
    EXPECT_EQ(row["data"]["position"], 2) << row.dump();
    ASSERT_TRUE(client_.sendText(R"({"type":"query.trades","req_id":"q2"})"));
    EXPECT_EQ(this->next("query.trades.ack", "q2", queried)["data"]["success"], true);
}

// A query step of the login whose answer never comes fails the bootstrap with its own code once
// the deadline (15 s) passes: a query of the facts and one of the reference data.
TEST_F(OrvexLoginTrades, ALoginStepWithoutItsAnswerFailsWithItsCode) {
    struct Row {
        const char* request;
        const char* code;
    };
    const Row rows[] = {{"ReqQryTrade", "QRY_TRADE_FAILED"},
                        {"ReqQryTradingAccount", "QRY_ACCOUNT_FAILED"}};
    ASSERT_NO_FATAL_FAILURE(startOrvex());
    for (const Row& row : rows) {
        sim_->holdNextAnswers(row.request);
        const std::size_t from = mark();
        ASSERT_NO_FATAL_FAILURE(login());
        ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount(row.request) > 0; },
                                      60s))
            << row.request;
        sim_->dropHeld();
        const json failed = awaitJson(
            [](const json& m) { return m["type"] == "bootstrap.failed"; }, from, nullptr, 90s);
        EXPECT_EQ(failed["data"]["bootstrap_error"], row.code) << failed.dump();
        logout();
    }
}

// demo01 also holds i2605 (DCE) and cu2603 (SHFE) from yesterday, two longs each; beside
// rb2605 (SHFE) long 5 and m2605 (DCE) short 3 of the demo.
class OrvexLoginStartOfDay : public OrvexLoginTrades {
  protected:
    void adjustFixture(json& fixture) override {
        OrvexLoginTrades::adjustFixture(fixture);
        for (auto& user : fixture["users"]) {
            if (user["user_id"] != "demo01") continue;
            user["positions"].push_back({{"instrument_id", "i2605"}, {"direction", "long"},
                                         {"volume", 2}, {"open_price", 770}});
            user["positions"].push_back({{"instrument_id", "cu2603"}, {"direction", "long"},
                                         {"volume", 2}, {"open_price", 72000}});
        }
    }

    // A close of one of yesterday's lots, with its commission worked out by hand from the
    // last price it fills at, the volume multiple and the close rate.
    struct Close {
        const char* instrument;
        const char* openDirection;
        double openPrice;
        const char* closeDirection;
        double closePrice;
        double commission;
    };
    static std::vector<Close> closes() {
        return {
            {"i2605", "BUY", 781, "SELL", 780, 780.5 * 100 * 0.0001},      // DCE, 7.805
            {"m2605", "SELL", 2940, "BUY", 2960, 1.5},                      // DCE, by volume
            {"rb2605", "BUY", 3530, "SELL", 3510, 3520 * 10 * 0.0001},      // SHFE, 3.52
            {"cu2603", "BUY", 72400, "SELL", 72200, 72300 * 5 * 0.00005},  // SHFE, 18.075
        };
    }

    json eventOf(const std::string& tradeId, const std::string& source, std::size_t from) {
        return awaitJson(
            [&](const json& m) {
                return m["type"] == "trade.update" && m["data"]["trade_id"] == tradeId &&
                       m["data"]["event_source"] == source;
            },
            from);
    }

    // Each close as the events of `source` from `from` on give it: yesterday's lot, the
    // hand-worked commission.
    void expectClosesOfYesterday(const std::vector<std::string>& tradeIds,
                                 const std::vector<Close>& table, const std::string& source,
                                 std::size_t from) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            SCOPED_TRACE(std::string(table[i].instrument) + " " + source);
            const json e = eventOf(tradeIds[i], source, from);
            EXPECT_EQ(e["data"]["inferred_offset"], "CLOSEYESTERDAY") << e.dump();
            EXPECT_EQ(e["data"]["close_yesterday_volume"], 1) << e.dump();
            EXPECT_EQ(e["data"]["close_today_volume"], 0) << e.dump();
            EXPECT_NEAR(commissionOf(e, from), table[i].commission, 1e-6) << e.dump();
        }
    }
};

TEST_F(OrvexLoginStartOfDay, YesterdaysClosesKeepTheirSplitAfterAReLoginAndARestart) {
    startOrvex();
    login();
    confirmAndAwaitReady();
    // An open and then a close of one lot on each key: the close takes yesterday's lot.
    std::vector<std::string> closeIds;
    const auto table = closes();
    const std::size_t live = mark();
    int n = 0;
    for (const auto& c : table) {
        ++n;
        const std::string tail = std::to_string(100000000000 + n);
        ASSERT_FALSE(fill("o" + std::to_string(n), "1a2b3c4d-5e6f-4a7b-8c9d-" + tail,
                          c.instrument, c.openDirection, "OPEN", c.openPrice, 1)
                         .empty());
        closeIds.push_back(fill("c" + std::to_string(n), "2b3c4d5e-6f7a-4b8c-9d0e-" + tail,
                                c.instrument, c.closeDirection, "CLOSE", c.closePrice, 1));
        ASSERT_FALSE(closeIds.back().empty());
    }
    expectClosesOfYesterday(closeIds, table, "realtime", live);

    logout();
    std::size_t from = mark();
    login();
    confirmAndAwaitReady();
    expectClosesOfYesterday(closeIds, table, "query_response", from);

    killOrvex();
    startOrvex();
    from = mark();
    login();
    confirmAndAwaitReady();
    expectClosesOfYesterday(closeIds, table, "query_response", from);
    for (const auto& e : trades(from)) EXPECT_NE(e["data"]["event_source"], "realtime") << e.dump();
}

TEST_F(OrvexLoginStartOfDay, AClientQueryAndAReconnectRepeatTheSplitOfAYesterdayClose) {
    startOrvex();
    login();
    confirmAndAwaitReady();
    // Closes of yesterday's lots alone, on the two non-SHFE keys.
    const auto all = closes();
    const std::vector<Close> table{all[0], all[1]};
    std::vector<std::string> closeIds;
    const std::size_t live = mark();
    int n = 0;
    for (const auto& c : table) {
        ++n;
        closeIds.push_back(fill("c" + std::to_string(n),
                                "3c4d5e6f-7a8b-4c9d-8e0f-" + std::to_string(100000000000 + n),
                                c.instrument, c.closeDirection, "CLOSE", c.closePrice, 1));
        ASSERT_FALSE(closeIds.back().empty());
    }
    expectClosesOfYesterday(closeIds, table, "realtime", live);

    std::size_t from = mark();
    ASSERT_TRUE(client_.sendText(R"({"type":"query.trades","req_id":"q1"})"));
    expectClosesOfYesterday(closeIds, table, "query_response", from);

    from = mark();
    cutOffTrader();
    reconnectTrader();
    expectClosesOfYesterday(closeIds, table, "query_response", from);
}


// Every one of yesterday's lots closed before the session begins again, with a lot opened
// today beside them: what the position answer shows of yesterday is then nothing, and only the
// broker's start of day tells the login's trade answer that each close took yesterday's lots.
// The answer keeps the live split and commission, at a re-login and after a restart.
TEST_F(OrvexLoginStartOfDay, ClosesOfEveryYesterdayLotKeepTheirSplitAfterAReLoginAndARestart) {
    startOrvex();
    login();
    confirmAndAwaitReady();
    const struct {
        const char* instrument;
        const char* openDirection;
        double openPrice;
        const char* closeDirection;
        double closePrice;
        int yesterday;
        double commission;
    } table[] = {
        {"i2605", "BUY", 781, "SELL", 780, 2, 780.5 * 100 * 2 * 0.0001},  // DCE, by money
        {"m2605", "SELL", 2940, "BUY", 2960, 3, 3 * 1.5},                  // DCE, by volume
    };
    std::vector<std::string> closeIds;
    const std::size_t live = mark();
    int n = 0;
    for (const auto& c : table) {
        ++n;
        const std::string tail = std::to_string(200000000000 + n);
        ASSERT_FALSE(fill("o" + std::to_string(n), "4d5e6f7a-8b9c-4d0e-8f1a-" + tail,
                          c.instrument, c.openDirection, "OPEN", c.openPrice, 1)
                         .empty());
        closeIds.push_back(fill("c" + std::to_string(n), "5e6f7a8b-9c0d-4e1f-9a2b-" + tail,
                                c.instrument, c.closeDirection, "CLOSE", c.closePrice,
                                c.yesterday));
        ASSERT_FALSE(closeIds.back().empty());
    }
    const auto expectYesterdays = [&](const std::string& source, std::size_t from) {
        for (std::size_t i = 0; i < closeIds.size(); ++i) {
            SCOPED_TRACE(std::string(table[i].instrument) + " " + source);
            const json e = eventOf(closeIds[i], source, from);
            EXPECT_EQ(e["data"]["close_yesterday_volume"], table[i].yesterday) << e.dump();
            EXPECT_EQ(e["data"]["close_today_volume"], 0) << e.dump();
            EXPECT_NEAR(commissionOf(e, from), table[i].commission, 1e-6) << e.dump();
        }
    };
    expectYesterdays("realtime", live);

    logout();
    std::size_t from = mark();
    login();
    confirmAndAwaitReady();
    expectYesterdays("query_response", from);

    killOrvex();
    startOrvex();
    from = mark();
    login();
    confirmAndAwaitReady();
    expectYesterdays("query_response", from);
}

// A restart's login whose position answer is newer than its trade answer: the front answers the
// trade query, then a resting close of today's lot fills live, then the position query comes.
// The position answer shows nothing held (today's lot went live, yesterday's with the day's
// close), and only the broker's start of day tells the trade answer that its close took
// yesterday's lots.
TEST_F(OrvexLoginStartOfDay, ALoginsTradeAnswerOlderThanItsPositionAnswerSplitsFromTheStartOfDay) {
    startOrvex();
    login();
    confirmAndAwaitReady();
    // i2605: yesterday 2; open 1, close 2 (yesterday's), then a close of today's lot rests.
    ASSERT_FALSE(
        fill("o1", "6f7a8b9c-0d1e-4f2a-8b3c-300000000001", "i2605", "BUY", "OPEN", 781, 1).empty());
    const std::string closeId =
        fill("c1", "7a8b9c0d-1e2f-4a3b-9c4d-300000000002", "i2605", "SELL", "CLOSE", 780, 2);
    ASSERT_FALSE(closeId.empty());
    const std::string resting = restingOrder("r1", "8b9c0d1e-2f3a-4b4c-8d5e-300000000003", "i2605",
                                             "SELL", "CLOSE", 800, 1);
    ASSERT_FALSE(resting.empty());

    killOrvex();
    sim_->holdNextAnswers("ReqQryTrade");
    startOrvex();
    const std::size_t from = mark();
    login();
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount("ReqQryTrade") > 0; },
                                  std::chrono::seconds(60)));
    ASSERT_TRUE(sim_->fillResting(resting, 1));
    sim_->releaseHeld("ReqQryTrade");
    confirmAndAwaitReady();

    const json answered = eventOf(closeId, "query_response", from);
    EXPECT_EQ(answered["data"]["inferred_offset"], "CLOSEYESTERDAY") << answered.dump();
    EXPECT_EQ(answered["data"]["close_yesterday_volume"], 2) << answered.dump();
    EXPECT_EQ(answered["data"]["close_today_volume"], 0) << answered.dump();
}

}  // namespace
