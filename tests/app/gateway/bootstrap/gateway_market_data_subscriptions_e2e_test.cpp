// Market-data subscriptions through the service to the simulated front: the list reaches the
// session unchanged, the subscribed set keeps trimmed non-empty ids, a refusal changes nothing.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "forwarding_ports.h"
#include "gateway_sim_session.h"
#include "log_capture.h"
#include "bootstrap/subscription_state.h"
#include "common/text_trim.h"

namespace {

namespace pt = ports::trading;
using gwtest::SimQuerySession;
using Ids = std::vector<std::string>;

// Trimming takes the four blank characters off both ends only, so " a b " becomes "a b". Other
// characters that may look blank stay part of the id, including the two-byte no-break space.
TEST(GatewaySubscriptionTrim, OnlySpaceTabCarriageReturnAndLineFeedAreBlank) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "rb2610", "rb2610"},
        {"leading space, trailing tab", " rb2610\t", "rb2610"},
        {"carriage return and line feed", "\r\nrb2610\r\n", "rb2610"},
        {"inner space kept", " a b ", "a b"},
        {"blank only", " \t\r\n ", ""},
        {"empty", "", ""},
        {"vertical tab kept", "\vrb2610", "\vrb2610"},
        {"form feed kept", "rb2610\f", "rb2610\f"},
        {"no-break space kept", "\xc2\xa0rb2610", "\xc2\xa0rb2610"},
    };
    for (const auto& c : cases) {
        // Names the failing row, since the differing characters are hard to see in the printed
        // strings.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gateway_detail::trimString(c.in), c.out);
    }
}

// Records every list that reaches the market-data session, then hands it on.
class RecordingMarketData : public gwtest::ForwardingMarketDataApi {
  public:
    using ForwardingMarketDataApi::ForwardingMarketDataApi;
    pt::RequestResult subscribe(const std::vector<std::string>& ids,
                                pt::MarketDataCallback on_tick) override {
        // Recorded before the call is passed on, so a list counts as sent even if the session
        // refuses it.
        record("subscribe", ids);
        return inner->subscribe(ids, std::move(on_tick));
    }
    pt::RequestResult unsubscribe(const std::vector<std::string>& ids) override {
        record("unsubscribe", ids);
        return inner->unsubscribe(ids);
    }
    // Returns a copy made under the lock, so the caller can compare it while further calls are
    // recorded.
    std::vector<std::pair<std::string, Ids>> calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

  private:
    void record(const char* what, const Ids& ids) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(what, ids);
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, Ids>> seen;
};

// Puts the recorder between the service and the session's market data, and notes each prewarm with
// its list. A test can thus compare what was sent, what the set holds and what was prewarmed.
class GatewaySubscriptionsE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running without a login.
        ASSERT_TRUE(s.loggedIn);
        md = std::make_shared<RecordingMarketData>(s.session->market_data);
        // The trader stays the session's own; only the market-data side is replaced by the
        // recorder.
        s.peer.installAdapters(s.session->trading, md);
        s.peer.setQueryHookProbe([this](const gateway_detail::QueryHookCall& call) {
            std::lock_guard<std::mutex> lock(hookMutex);
            prewarms.emplace_back(call.hook, call.instruments);
        });
    }
    std::vector<std::pair<std::string, Ids>> prewarmCalls() {
        std::lock_guard<std::mutex> lock(hookMutex);
        return prewarms;
    }

    SimQuerySession s;
    std::shared_ptr<RecordingMarketData> md;
    std::mutex hookMutex;
    std::vector<std::pair<std::string, Ids>> prewarms;
};

TEST_F(GatewaySubscriptionsE2E, ListGoesOutUnchangedSetKeepsTrimmedIds) {
    // Five entries lead to two ids in the set: the empty and the blank one are dropped, and "
    // rb2610\t" trims to the same id as the last entry.
    const Ids ids = {" rb2610\t", "", "  ", "hc2610", "rb2610"};
    EXPECT_EQ(s.service.subscribeMarketData(ids), 0);
    EXPECT_EQ(md->calls(), (std::vector<std::pair<std::string, Ids>>{{"subscribe", ids}}));
    EXPECT_EQ(s.peer.subscribedInstruments(), (std::set<std::string>{"hc2610", "rb2610"}));
    // Both prewarms, commission first, with the caller's list as it came.
    EXPECT_EQ(prewarmCalls(), (std::vector<std::pair<std::string, Ids>>{
                                  {"prewarmCommissionRates", ids}, {"prewarmMarginRates", ids}}));

    // Unsubscribing an id the set does not hold still asks the session; the set stays.
    EXPECT_EQ(s.service.unsubscribeMarketData({"ag2612"}), 0);
    EXPECT_EQ(s.peer.subscribedInstruments(), (std::set<std::string>{"hc2610", "rb2610"}));
    // The id is trimmed before removal too, so "\nrb2610 " takes out "rb2610".
    EXPECT_EQ(s.service.unsubscribeMarketData({"\nrb2610 "}), 0);
    EXPECT_EQ(s.peer.subscribedInstruments(), (std::set<std::string>{"hc2610"}));
    // One subscribe and two unsubscribes, so the request for an id not held was really sent.
    ASSERT_EQ(md->calls().size(), 3u);
    EXPECT_EQ(md->calls()[1], (std::pair<std::string, Ids>{"unsubscribe", {"ag2612"}}));
    EXPECT_EQ(prewarmCalls().size(), 2u) << "unsubscribing prewarms nothing";
}

TEST_F(GatewaySubscriptionsE2E, RefusalChangesNothing) {
    ASSERT_EQ(s.service.subscribeMarketData({"hc2610"}), 0);
    // The accepted subscribe above left its own prewarm entries; without this the emptiness check
    // below would fail.
    prewarms.clear();
    struct Case {
        const char* request;
        std::function<int()> call;
    };
    // Each call would change the set if it took effect: one adds a new id, the other removes the
    // only one held.
    const Case cases[] = {
        {"SubscribeMarketData", [&] { return s.service.subscribeMarketData({"rb2610"}); }},
        {"UnSubscribeMarketData", [&] { return s.service.unsubscribeMarketData({"hc2610"}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // The refusal is set anew for each row because it applies to the next call only. Its code
        // must come back to the caller unchanged.
        s.sim->failNextCall(c.request, -2);
        EXPECT_EQ(c.call(), -2);
        EXPECT_EQ(s.peer.subscribedInstruments(), (std::set<std::string>{"hc2610"}));
        EXPECT_TRUE(prewarmCalls().empty());
    }
}

TEST_F(GatewaySubscriptionsE2E, NoLeaseReturnsMinusTwelveWithoutAnAdapterCall) {
    s.peer.beginLoginGeneration();
    s.peer.setSessionEnding(true);
    // Capture starts after the session state is changed, so only lines from the two refused calls
    // can appear.
    testutil::LogCapture log;
    EXPECT_EQ(s.service.subscribeMarketData({"rb2610"}), GatewayService::kQueryNoLease);
    EXPECT_EQ(s.service.unsubscribeMarketData({"rb2610"}), GatewayService::kQueryNoLease);
    // The calls must end before the recorder is reached, unlike a refusal by the session, which is
    // recorded.
    EXPECT_TRUE(md->calls().empty());
    EXPECT_TRUE(s.peer.subscribedInstruments().empty());
    // Neither the gateway nor the adapter logs the refused calls.
    EXPECT_TRUE(
        log.select(testutil::fromSource("gateway_service") || testutil::fromSource("ctp_")).empty())
        << log.all();
}

// Covers two ways of not being ready: a session that never logged in and a service without
// adapters. Both must give the same code and log lines.
TEST(GatewaySubscriptionsNotReady, MinusOneWithItsLine) {
    SimQuerySession notLoggedIn(false);
    GatewayService noAdapter{GatewayConfig{}};
    for (GatewayService* service : {&notLoggedIn.service, &noAdapter}) {
        // Created inside the loop, so the counts of one below hold for each service separately.
        testutil::LogCapture log;
        EXPECT_EQ(service->subscribeMarketData({"rb2610"}), GatewayService::kQueryTraderNotReady);
        EXPECT_EQ(service->unsubscribeMarketData({"rb2610"}), GatewayService::kQueryTraderNotReady);
        // The leading "] " matters: without it the text would also be found inside the
        // unsubscribeMarketData line, and the count would be two.
        EXPECT_EQ(log.count(LogLevel::ERROR, "] subscribeMarketData failed: MD not ready"), 1u);
        EXPECT_EQ(log.count(LogLevel::ERROR, "unsubscribeMarketData failed: MD not ready"), 1u);
    }
    EXPECT_TRUE(notLoggedIn.peer.subscribedInstruments().empty());
}

}  // namespace
