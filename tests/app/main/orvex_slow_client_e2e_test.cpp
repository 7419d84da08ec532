// A client that stops reading, through the real binary on the simulated front: while ticks
// flow, orvex holds a bounded amount for it and keeps only the newest tick per instrument, the
// answers still come; a client that leaves more than the bound unread is closed with code 4001
// and a fresh client then gets the one slot.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "orvex_held_memory.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::vector<std::string> kDemoInstruments = {
    "rb2605",       "cu2603",       "au2606",       "sc2604", "m2605", "i2605",  "m2605-C-2900",
    "m2605-C-3000", "m2605-P-2900", "m2605-P-3000", "SR605",  "TA605", "IF2603", "T2603"};

using orvextest::heldMemoryEnv;
using orvextest::residentBytes;

class OrvexSlowClient : public orvextest::OrvexSimLogin {
  protected:
    void startReadyWith(std::vector<std::string> extra) {
        ASSERT_NO_FATAL_FAILURE(startOrvex(std::move(extra), heldMemoryEnv()));
        ASSERT_NO_FATAL_FAILURE(login());
        ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());
    }
    std::size_t rss() const { return residentBytes(process_->pid()); }
    bool logHas(const std::string& part) const {
        return orvextest::logText(dir_.file("data/logs")).find(part) != std::string::npos;
    }
    int connectFresh(testutil::WsTestClient& fresh) {
        return fresh.connect(port_, "/?token=" + orvextest::readToken(dir_.file("data")));
    }
};

TEST_F(OrvexSlowClient, TicksForAClientThatDoesNotReadMergeAndTheAnswersStillCome) {
    ASSERT_NO_FATAL_FAILURE(startReadyWith({}));
    const json subscribed = ask("md.subscribe", "s1", {{"symbols", kDemoInstruments}});
    ASSERT_EQ(subscribed["data"]["success"], true) << subscribed.dump();
    sim_->setTicksPerSecond(200);  // 2,800 ticks a second over the 14 instruments
    ASSERT_TRUE(await([](const std::string& m) { return orvextest::has(m, "\"md.tick\""); },
                      mark(), 20s));
    // Reading along for a while: what orvex holds for a live client.
    const auto readUntil = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < readUntil) client_.receive(100ms);
    const std::size_t before = rss();
    ASSERT_GT(before, 0u);

    // The client stops reading for 15 s and sends a request in the middle of it.
    std::size_t peak = before;
    for (int i = 0; i < 150; ++i) {
        if (i == 75) {
            ASSERT_TRUE(client_.sendText(
                R"({"type":"conditional_order.query","req_id":"during","data":{}})"));
        }
        std::this_thread::sleep_for(100ms);
        peak = std::max(peak, rss());
    }
    sim_->setTicksPerSecond(0);
    // A bounded buffer and at most one tick per instrument held: far below what 42,000 ticks
    // of about 700 bytes would need.
    EXPECT_LT(peak - before, 8u * 1024u * 1024u)
        << "resident " << before << " before the stall, " << peak << " at its peak";

    // The answer comes behind what the sockets held, not behind every tick of the stall.
    const std::size_t from = mark();
    const json answer = replyTo("during", from);
    EXPECT_EQ(answer["type"], "conditional_order.snapshot") << answer.dump().substr(0, 300);
    std::size_t ticksBefore = 0;
    for (std::size_t i = from; i < mark(); ++i) {
        if (orvextest::has(text(i), "\"md.tick\"")) ++ticksBefore;
    }
    EXPECT_LT(ticksBefore, 15000u);
    std::cerr << "resident before " << before << " peak " << peak << "; " << ticksBefore
              << " ticks before the answer\n";
    // The connection stays: the ticks merged and nothing passed the bound.
    EXPECT_FALSE(logHas("Closing WebSocket client that does not read"));
    const json again = ask("conditional_order.query", "after", json::object());
    EXPECT_TRUE(again["data"]["items"].is_array()) << again.dump().substr(0, 300);
}

TEST_F(OrvexSlowClient, AClientPastTheBoundIsClosedWith4001AndTheSlotFrees) {
    ASSERT_NO_FATAL_FAILURE(startReadyWith({"--client-send-limit-kb", "1024"}));
    const std::size_t before = rss();
    // Each answer echoes its 100 KB type; the client reads none of them.
    const std::string longType(100 * 1024, 'z');
    for (int i = 0; i < 80 && !logHas("Closing WebSocket client that does not read"); ++i) {
        if (!client_.sendText(R"({"type":")" + longType + R"(","req_id":"b)" +
                              std::to_string(i) + R"("})")) {
            break;
        }
    }
    ASSERT_TRUE(testutil::waitFor(
        [&] { return logHas("Closing WebSocket client that does not read"); }, 20s));
    const std::size_t atClose = rss();
    EXPECT_LT(atClose - std::min(atClose, before), 16u * 1024u * 1024u);
    std::cerr << "resident before " << before << ", at the close " << atClose << "\n";
    // Reading again, the client finds the close with its code (what waited was dropped).
    EXPECT_TRUE(client_.waitClosed(10s));
    EXPECT_EQ(client_.closeCode(), 4001);
    client_.close();

    testutil::WsTestClient fresh;
    EXPECT_TRUE(testutil::waitFor([&] { return connectFresh(fresh) == 101; }, 15s));
    EXPECT_TRUE(fresh.sendText(R"({"type":"conditional_order.query","req_id":"f1","data":{}})"));
    const auto reply = fresh.receiveUntil(
        [](const std::string& m) { return orvextest::has(m, "\"req_id\":\"f1\""); }, 10s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(orvextest::has(*reply, "\"conditional_order.snapshot\"")) << *reply;
}

}  // namespace
