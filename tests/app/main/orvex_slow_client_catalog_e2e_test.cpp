// A client that does not read while the front drops again and again, through the real binary
// on the simulated front with a large generated instrument catalog: every automatic re-login
// pushes the cached catalog again, and orvex holds one of them for the client, not one more at
// every re-login.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "orvex_held_memory.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Under the address sanitizer on a loaded machine the first login's full query of this many
// rows stays within the bootstrap's 15 s step deadline.
constexpr int kGeneratedInstruments = 15000;

class OrvexSlowClientCatalog : public orvextest::OrvexSimLogin {
  protected:
    // Futures of one product, modelled on the demo's first instrument.
    void adjustFixture(json& fixture) override {
        const json model = fixture["instruments"][0];
        for (int i = 0; i < kGeneratedInstruments; ++i) {
            json row = model;
            row["instrument_id"] = "gen" + std::to_string(100000 + i);
            row["name"] = "generated " + std::to_string(i);
            fixture["instruments"].push_back(std::move(row));
        }
    }
    void TearDown() override {
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }
    // Resident memory once what a re-login freed has gone back to the system: the least of a
    // few seconds of samples (the allocator returns free pages every few seconds).
    std::size_t settledRss() const {
        std::size_t least = orvextest::residentBytes(process_->pid());
        const auto until = std::chrono::steady_clock::now() + 6s;
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(250ms);
            least = std::min(least, orvextest::residentBytes(process_->pid()));
        }
        return least;
    }
    std::size_t logCount(const std::string& part) const {
        const std::string log = orvextest::logText(dir_.file("data/logs"));
        std::size_t n = 0;
        for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
        return n;
    }
    // The front drops both sessions; orvex logs in again by itself and pushes the catalog from
    // its cache. Waits on orvex's log, as the client does not read.
    void dropAndAwaitRelogin() {
        const std::size_t before = logCount("Session bootstrap complete");
        sim_->dropAllConnections();
        ASSERT_TRUE(testutil::waitFor(
            [&] { return logCount("Session bootstrap complete") > before; }, 90s));
    }
};

TEST_F(OrvexSlowClientCatalog, ReloginsOfAClientThatDoesNotReadHoldOneCatalogAtMost) {
    auto env = orvextest::heldMemoryEnv();
    env.emplace_back("TESK_INSTRUMENT_METADATA_CACHE_DIR", dir_.file("data/instrument-cache"));
    ASSERT_NO_FATAL_FAILURE(startOrvex({}, env));
    ASSERT_NO_FATAL_FAILURE(login());
    ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());
    // The first login queried the whole list (read here) and wrote the cache.
    std::size_t catalogBytes = 0;
    for (std::size_t i = loginMark_; i < mark(); ++i) {
        if (orvextest::has(text(i), "\"type\":\"instrument.list\"")) catalogBytes += text(i).size();
    }
    ASSERT_GT(catalogBytes, 4u * 1024u * 1024u);
    ASSERT_TRUE(testutil::waitFor(
        [&] { return logCount("Instrument metadata cache saved") > 0; }, 60s));

    // From here the client reads nothing.
    ASSERT_NO_FATAL_FAILURE(dropAndAwaitRelogin());
    ASSERT_EQ(logCount("falling back to main TD query.instrument"), 0u)
        << "the re-login did not push the cached catalog";
    const std::size_t afterFirst = settledRss();
    std::vector<std::size_t> after{afterFirst};
    for (int drop = 2; drop <= 3; ++drop) {
        ASSERT_NO_FATAL_FAILURE(dropAndAwaitRelogin());
        after.push_back(settledRss());
    }
    std::cerr << "catalog " << catalogBytes << " bytes; resident after drops 1 to 3:";
    for (const auto r : after) std::cerr << " " << r;
    std::cerr << "\n";
    // Two more catalogs pushed; at most the one waiting is held.
    EXPECT_LT(after.back() - std::min(after.back(), afterFirst), catalogBytes * 3 / 4);
    EXPECT_EQ(logCount("Closing WebSocket client that does not read"), 0u);

    // Reading again: of the three catalogs pushed, the newest comes whole, then the answer to
    // a request; the earlier ones end where the sockets held them.
    const std::size_t asked = send(R"({"type":"site.list","req_id":"after"})");
    ASSERT_TRUE(log_.find([](const json& m) { return m["req_id"] == "after"; }, asked, 180s)
                    .has_value());
    // Each pushed catalog starts at batch_offset 0; one is whole when its batches tile the
    // list up to its is_last batch.
    struct Pushed {
        int listed = 0;
        bool whole = false;
    };
    std::vector<Pushed> pushed;
    for (std::size_t i = loginMark_; i < mark(); ++i) {
        if (!orvextest::has(text(i), "\"source\":\"cache\"")) continue;
        const json d = json::parse(text(i))["data"];
        if (d["batch_offset"] == 0) pushed.emplace_back();
        ASSERT_FALSE(pushed.empty());
        Pushed& p = pushed.back();
        if (p.whole || d["batch_offset"] != p.listed) continue;
        p.listed = d["count"];
        p.whole = d["is_last"] == true;
    }
    ASSERT_FALSE(pushed.empty());
    EXPECT_TRUE(pushed.back().whole);
    EXPECT_EQ(pushed.back().listed, kGeneratedInstruments + 14);
    for (std::size_t i = 0; i + 1 < pushed.size(); ++i) {
        EXPECT_FALSE(pushed[i].whole) << "catalog " << i << " of " << pushed.size()
                                      << " waited whole behind a newer one";
    }
}

}  // namespace
