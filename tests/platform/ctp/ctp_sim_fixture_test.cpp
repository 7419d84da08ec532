// Loading fixtures into the simulated front: what is refused, with which error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ctp_sim/sim_front.h"
#include "support/spi_recorder.h"

namespace {

// Builds simulated fronts in process from small JSON fixtures and checks which ones start() turns
// away, and what a front that does start looks like. startError makes a front for one bad fixture
// and hands back the message from start(), which the first test matches by substring. The other
// tests keep their front alive and question it both through direct methods and through control()
// command strings, whose replies begin with OK or ERR.
std::string startError(const std::string& fixtureJson, const std::string& path = "") {
    ctpsim::SimFrontOptions o;
    o.fixtureJson = fixtureJson;
    o.fixturePath = path;
    o.ticksPerSecond = 0;
    ctpsim::SimFront sim(o);
    std::string error;
    bool ok = sim.start(&error);
    // Empty means the front started, so a bad fixture that is accepted fails the caller's search
    // for its expected text.
    return ok ? "" : error;
}

TEST(SimFixture, BadFixturesAreRefusedWithAReason) {
    struct Case {
        const char* json;
        const char* expected;
    } cases[] = {
        {"{not json", "not valid JSON"},
        {"[1, 2]", "must be a JSON object"},
        {R"({"instruments": [{"exchange_id": "SHFE"}]})", "instrument without instrument_id"},
        {R"({"users": [{"password": "x"}]})", "user without user_id"},
        {R"({"users": [{"user_id": "u", "positions": [{"instrument_id": "nope", "volume": 1}]}]})",
         "position in unknown instrument nope"},
    };
    for (const auto& c : cases) {
        std::string error = startError(c.json);
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.json << " -> " << error;
    }
    // The JSON text is empty here, so the path is what gets read and the error is about the file,
    // not about parsing.
    EXPECT_NE(startError("", "/nonexistent/fixture.json").find("cannot read fixture"),
              std::string::npos);
}

TEST(SimFixture, MinimalFixtureStartsWithDefaults) {
    ctpsim::SimFrontOptions o;
    o.fixtureJson = R"({"users": [{"user_id": "u1", "password": "p"}]})";
    o.ticksPerSecond = 0;
    ctpsim::SimFront sim(o);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    EXPECT_EQ(sim.tradingDay().size(), 8u);
    EXPECT_NE(sim.traderPort(), 0);
    EXPECT_NE(sim.mdPort(), sim.traderPort());
    // The fixture gives u1 no balance, so this is the default one.
    EXPECT_DOUBLE_EQ(sim.accountBalance("u1"), 1000000);
    // rfind(prefix, 0) == 0 is a starts-with test; the port after the prefix is not known in
    // advance.
    EXPECT_EQ(sim.control("info").rfind("OK trader=tcp://127.0.0.1:", 0), 0u);
    EXPECT_EQ(sim.control("status nothing 2").rfind("ERR", 0), 0u);
}

// A destroyed signing takes no bank-side transfer; a notice never sent cannot be sent again.
TEST(SimFixture, BankControlsKeepToOpenSigningsAndSentNotices) {
    ctpsim::SimFrontOptions o;
    // The only signing of u1 is marked "0", while u2 leaves open_or_destroy out. The u2 transfer
    // below goes through, so a signing without the field counts as open.
    o.fixtureJson = R"({"users": [
        {"user_id": "u1", "password": "p", "bank_accounts": [
          {"bank_id": "1", "bank_account": "6222000000000001", "open_or_destroy": "0"}]},
        {"user_id": "u2", "password": "p", "bank_accounts": [
          {"bank_id": "1", "bank_account": "6222000000000002", "balance": 100}]}]})";
    o.ticksPerSecond = 0;
    ctpsim::SimFront sim(o);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    EXPECT_EQ(sim.control("bank-transfer u1 to-futures 10"),
              "ERR unknown user, no bank account or bad amount");
    EXPECT_DOUBLE_EQ(sim.accountBalance("u1"), 1000000);
    EXPECT_EQ(sim.control("bank-transfer u2 to-futures 10"), "OK");
    // The default 1000000 plus the 10 moved in from the bank.
    EXPECT_DOUBLE_EQ(sim.accountBalance("u2"), 1000010);
    // Only transfers started at the futures side send a notice that can be sent again.
    EXPECT_EQ(sim.control("resend-transfer-notice 1"), "ERR no notice with that plate serial");
    EXPECT_FALSE(sim.resendTransferNotice(1));
}

}  // namespace
