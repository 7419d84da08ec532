// Reference rows from the simulated front through the gateway's handlers: instrument rows fill
// the reference tables and drive the commission lookup, answers of the lookup stay internal,
// a single-instrument query is published, a full catalogue is collected and handed to the
// cache save; exchange, product, broker-parameter and investor rows become events and close
// their bootstrap steps.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "bootstrap/broker_query_state.h"
#include "commission_sim.h"
#include "log_capture.h"
#include "metadata/InstrumentMetadataCache.h"
#include "trade_makers.h"

namespace {

namespace pt = ports::trading;
namespace gt = gateway::types;
using commtest::CommissionSim;
using Type = GatewayService::Event::Type;

// Polls until at least `n` events of one type have been taken from the gateway's queue. The wait's
// result is dropped: on a timeout the caller gets fewer than `n`, and one poll can bring in more,
// so callers assert the exact size themselves.
template <class T>
std::vector<std::shared_ptr<T>> waitQueued(CommissionSim& s, Type type, std::size_t n) {
    std::vector<std::shared_ptr<T>> taken;
    testutil::waitFor([&] {
        // Taking removes the events from the queue, so each poll's share has to be added to the
        // earlier ones; keeping just the last poll would lose rows that arrived one by one.
        for (auto& e : s.peer.takeQueuedEvents<T>(type)) taken.push_back(std::move(e));
        return taken.size() >= n;
    });
    return taken;
}

// Every bookkeeping hook call, by name.
struct HookLog {
    // Guards `calls`, since the probe can run on a gateway thread while the test reads the log.
    std::mutex m;
    std::vector<gateway_detail::QueryHookCall> calls;

    void install(GatewayServiceTestPeer& peer) {
        peer.setQueryHookProbe([this](const gateway_detail::QueryHookCall& c) {
            std::lock_guard<std::mutex> lock(m);
            calls.push_back(c);
        });
    }
    // Returns copies, so the caller can inspect them without the lock. The match is on the whole
    // name, including an outcome suffix such as in "finishInstrumentRefresh:ok".
    std::vector<gateway_detail::QueryHookCall> named(const std::string& hook) {
        std::lock_guard<std::mutex> lock(m);
        std::vector<gateway_detail::QueryHookCall> out;
        for (const auto& c : calls) {
            if (c.hook == hook) out.push_back(c);
        }
        return out;
    }
};

// A complete futures row with a nonzero price tick and multiple. Tests change single fields of it
// to get the case they need, for example a zero `price_tick` for a row that cannot be cached.
pt::InstrumentInfo instrumentRow(const std::string& id, bool last, int multiple = 10) {
    pt::InstrumentInfo row;
    row.instrument_id = id;
    row.instrument_name = id;
    row.exchange_id = "SHFE";
    row.product_id = "rb";
    row.product_class = pt::ProductClass::FUTURES;
    row.volume_multiple = multiple;
    row.price_tick = 1;
    row.is_trading = true;
    row.is_last = last;
    return row;
}

TEST(ReferenceReturnsE2E, AFillBeforeItsRateIsBackfilledThroughBothLookupSteps) {
    CommissionSim s(false, true);
    ASSERT_TRUE(s.loggedIn);
    // Zero stands for a multiple not known yet, which is why the lookup needs an instrument query
    // before the rate query.
    EXPECT_EQ(s.service.cachedVolumeMultiple("rb2610"), 0);

    const auto trade = commtest::makeTrade("rb2610", "SHFE", "T1", pt::Direction::BUY,
                                           pt::Offset::OPEN, 3, 3500);
    // With no rate cached, the trade is published at once without a commission and also parked
    // under its instrument, so that it can be sent again when the rate arrives.
    s.peer.emitTradeUpdate(trade, {});
    const auto first = s.peer.takeQueuedEvents<gt::TradeUpdateEvent>(Type::TradeUpdate);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(first[0]->commission_available);  // "commission": null at the client
    EXPECT_EQ(s.peer.parkedTrades("rb2610"), 1u);

    // One drain carries the lookup one step. The instrument answer supplies the multiple 10 and
    // must not surface as an instrument event, because no client asked for it.
    ASSERT_TRUE(s.drainAndSettle());  // stage 1: the instrument query
    EXPECT_EQ(s.service.cachedVolumeMultiple("rb2610"), 10);
    EXPECT_TRUE(s.peer.takeQueuedEvents<gt::InstrumentInfoEvent>(Type::InstrumentInfo).empty());
    {
        // The lock is scoped so that it is released before the next drain, whose work changes this
        // same state.
        std::lock_guard<std::mutex> lock(s.peer.commission().commissionMutex);
        EXPECT_TRUE(s.peer.commission().commissionInstrumentQueryIds.empty());
        // The finished first step has removed its request id and put the instrument back in the
        // queue once, which is what the second drain picks up.
        ASSERT_EQ(s.peer.commission().commissionQueryQueue.size(), 1u);
        EXPECT_EQ(s.peer.commission().instrumentExchangeIds.at("rb2610"), "SHFE");
        EXPECT_EQ(s.peer.commission().instrumentProductIds.at("rb2610"), "rb");
        EXPECT_EQ(s.peer.commission().instrumentProductClasses.at("rb2610"),
                  pt::ProductClass::FUTURES);
        // The metadata record keeps the product class as a character, while the lookup's own map
        // above keeps the enum; one row fills both.
        EXPECT_EQ(s.peer.commission().instrumentMetadata.at("rb2610").product_class, '1');
    }
    ASSERT_TRUE(s.drainAndSettle());  // stage 2: the rate query
    const auto backfilled = waitQueued<gt::TradeUpdateEvent>(s, Type::TradeUpdate, 1);
    ASSERT_EQ(backfilled.size(), 1u);
    EXPECT_EQ(backfilled[0]->event_source, "commission_backfill");
    EXPECT_TRUE(backfilled[0]->commission_available);
    // The turnover 3500 * 3 * 10 is 105000, times 0.0001 gives 10.5, and 3 per lot for 3 lots adds
    // 9, so 19.5. The factor 10 is the multiple learned in the first step.
    EXPECT_DOUBLE_EQ(backfilled[0]->commission, 19.5);  // fma(3500*3*10, 0.0001, 3*3)
}

TEST(ReferenceReturnsE2E, AStageOneAnswerBeforeItsCallReturnsCompletesTheStepUnpublished) {
    CommissionSim s(false, true);
    ASSERT_TRUE(s.loggedIn);
    // The answer will arrive while the request call is still running, before the caller has the
    // request id that the call returns. The handler must still recognise the row as the lookup's
    // own.
    s.sim->answerBeforeReturn("ReqQryInstrument");
    ASSERT_EQ(s.peer.enqueueCommissionRateQuery("hc2610"), 0);
    s.peer.drainPendingCommissionRateQueries();
    // No query is in flight any more, but the instrument stays pending because its rate query has
    // yet to be sent.
    EXPECT_FALSE(s.lookupActive());
    EXPECT_TRUE(s.pending("hc2610"));
    {
        std::lock_guard<std::mutex> lock(s.peer.commission().commissionMutex);
        ASSERT_EQ(s.peer.commission().commissionQueryQueue.size(), 1u);
        EXPECT_EQ(s.peer.commission().commissionQueryQueue.front(), "hc2610");
        // An id recorded after its answer had already been handled would stay here for good, so
        // the set must be empty once the call has returned.
        EXPECT_TRUE(s.peer.commission().commissionInstrumentQueryIds.empty());
    }
    EXPECT_TRUE(s.peer.takeQueuedEvents<gt::InstrumentInfoEvent>(Type::InstrumentInfo).empty());
}

TEST(ReferenceReturnsE2E, AnInstrumentQueryWithoutAMultipleAbandonsTheLookup) {
    CommissionSim s(false, true);
    ASSERT_TRUE(s.loggedIn);
    testutil::LogCapture logs;
    ASSERT_EQ(s.peer.enqueueCommissionRateQuery("zz9999"), 0);  // unknown at the front
    ASSERT_TRUE(s.drainAndSettle());
    // The lookup is dropped rather than queued again: without a multiple a rate could not be
    // turned into a commission.
    EXPECT_FALSE(s.pending("zz9999"));
    // Logged after the lookup was cleared and its lock released.
    EXPECT_TRUE(testutil::waitFor([&] {
        return logs.contains(
            "GatewayService: instrument query for commission returned no VolumeMultiple, "
            "instrument=zz9999");
    }));
}

TEST(ReferenceReturnsE2E, ASingleInstrumentQueryIsPublishedAsBootstrap) {
    CommissionSim s(false, true);
    ASSERT_TRUE(s.loggedIn);
    HookLog hooks;
    hooks.install(s.peer);
    const int requestId = s.service.queryInstrument("m2605-C-3000");
    ASSERT_GT(requestId, 0);
    const auto rows = waitQueued<gt::InstrumentInfoEvent>(s, Type::InstrumentInfo, 1);
    ASSERT_EQ(rows.size(), 1u);
    const auto& e = *rows[0];
    EXPECT_EQ(e.instrument_id, "m2605-C-3000");
    EXPECT_EQ(e.exchange_id, "DCE");
    EXPECT_EQ(e.product_class, pt::ProductClass::OPTIONS);
    EXPECT_EQ(e.options_type, '1');
    EXPECT_EQ(e.underlying_instrument_id, "m2605");
    EXPECT_DOUBLE_EQ(e.strike_price, 3000);
    EXPECT_EQ(e.source, "query");
    // Nothing here has completed a bootstrap or a refresh, and the row of a single-instrument
    // query is still published, marked with this phase.
    EXPECT_EQ(e.query_phase, "bootstrap");
    EXPECT_TRUE(e.is_last);
    (void)hooks;
}

// The gateway's own catalogue query outside the bootstrap publishes nothing until a refresh has
// completed; a client's query is answered with its rows whatever the refresh state.
TEST(ReferenceReturnsE2E, AFullCatalogueIsCollectedHandedToTheCacheSaveAndPublishedToAClient) {
    CommissionSim s(false, true);
    ASSERT_TRUE(s.loggedIn);
    testutil::LogCapture logs;
    const int requestId = s.service.queryInstrument("", nullptr, nullptr, true);
    ASSERT_GT(requestId, 0);
    // Without a site the cache save refuses the catalogue it was handed.
    ASSERT_TRUE(testutil::waitFor([&] {
        return logs.contains("Instrument metadata cache save skipped: missing identity or empty "
                             "result");
    }));
    // Handing the catalogue over resets the collection, id and items both, even though the save
    // then refuses it.
    EXPECT_EQ(s.peer.catalogRequestId(), 0);
    EXPECT_EQ(s.peer.catalogItemCount(), 0u);
    // The reference tables are filled row by row whatever becomes of the save: all five
    // instruments are known although none was published.
    EXPECT_EQ(s.service.cachedVolumeMultiple("m2605-P-2900"), 10);
    EXPECT_EQ(s.peer.instrumentMetadata().size(), 5u);
    EXPECT_TRUE(s.peer.takeQueuedEvents<gt::InstrumentInfoEvent>(Type::InstrumentInfo).empty());

    // The client's own query, in the same state (no refresh), is answered with the list.
    ASSERT_GT(s.service.queryInstrumentForClient(""), 0);
    auto rows = waitQueued<gt::InstrumentInfoEvent>(s, Type::InstrumentInfo, 5);
    ASSERT_EQ(rows.size(), 5u);
    for (const auto& row : rows) EXPECT_EQ(row->query_phase, "background");
    EXPECT_TRUE(rows.back()->is_last);
    // The client's query was answered without opening a catalogue collection of its own.
    EXPECT_EQ(s.peer.catalogRequestId(), 0);
    // And so is the client's query after a failed refresh, and the gateway's own after a
    // completed one.
    s.peer.setBootstrap("COMPLETE", false, "FAILED");
    ASSERT_GT(s.service.queryInstrumentForClient(""), 0);
    rows = waitQueued<gt::InstrumentInfoEvent>(s, Type::InstrumentInfo, 5);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_TRUE(rows.back()->is_last);
    s.peer.setBootstrap("COMPLETE", false, "COMPLETE");
    // This is the same call that published nothing at the start of the test; the refresh state set
    // just above makes the difference.
    ASSERT_GT(s.service.queryInstrument("", nullptr, nullptr, true), 0);
    rows = waitQueued<gt::InstrumentInfoEvent>(s, Type::InstrumentInfo, 5);
    ASSERT_EQ(rows.size(), 5u);
    for (const auto& row : rows) EXPECT_EQ(row->query_phase, "background");
    EXPECT_TRUE(rows.back()->is_last);
}

TEST(ReferenceReturnsE2E, TheQueryTradersEmptyCatalogueKeepsTheCacheAndFinishesTheRefresh) {
    CommissionSim s(false, true);
    HookLog hooks;
    hooks.install(s.peer);
    testutil::LogCapture logs;
    auto uncacheable = instrumentRow("rb2610", false);
    uncacheable.price_tick = 0;
    // The zero price tick keeps this row out of the collected records, and the closing row below
    // has no instrument id. The answer with request id 7 therefore ends with nothing to save.
    s.peer.handleInstrumentInfo(uncacheable, 7, true);
    auto last = instrumentRow("", true);
    s.peer.handleInstrumentInfo(last, 7, true);
    // This prefix also begins the "save skipped" message, so its absence shows that the save was
    // not even tried and the existing cache stays.
    EXPECT_FALSE(logs.contains("Instrument metadata cache save"));
    EXPECT_TRUE(logs.contains(
        "Full instrument query completed without metadata records; cache was not replaced"));
    // An empty catalogue still counts as a finished refresh, not as a failed one.
    EXPECT_EQ(hooks.named("finishInstrumentRefresh:ok").size(), 1u);
    EXPECT_TRUE(s.peer.takeQueuedEvents<gt::InstrumentInfoEvent>(Type::InstrumentInfo).empty());
}

TEST(ReferenceReturnsE2E, ARateRowTakesTheMultipleOfALaterInstrumentRow) {
    CommissionSim s(false, true);
    ASSERT_TRUE(s.loggedIn);
    pt::CommissionRateUpdate rate;
    rate.instrument_id = "rb2610";
    rate.exchange_id = "SHFE";
    rate.is_last = true;
    // The rate row arrives while the multiple of rb2610 is unknown. It is stored, but cannot be
    // resolved for a trade until the multiple is there.
    s.service.handleCommissionRate(rate);
    gt::InstrumentCommissionRateEvent cached;
    EXPECT_FALSE(s.peer.resolveCommissionRateForTrade("rb2610", &cached, nullptr));
    // The multiple 15 differs from the helper's default of 10, so the value resolved below can
    // have come from this row alone.
    s.peer.handleInstrumentInfo(instrumentRow("rb2610", true, 15), 0, false);
    int multiple = 0;
    ASSERT_TRUE(s.peer.resolveCommissionRateForTrade("rb2610", &cached, &multiple));
    EXPECT_EQ(multiple, 15);
    std::lock_guard<std::mutex> lock(s.peer.commission().commissionMutex);
    // The stored rate itself is completed, not just the value handed out by the resolve call.
    EXPECT_EQ(s.peer.commission().commissionRates.at("rb2610").volume_multiple, 15);
}

TEST(ReferenceReturnsE2E, ListRowsAndTheInvestorBecomeEventsAndCloseTheirSteps) {
    CommissionSim s;
    ASSERT_TRUE(s.loggedIn);
    HookLog hooks;
    hooks.install(s.peer);
    s.peer.setLoginAccount("u1");
    // The session's callbacks are bound to the gateway before the first query, so that the front's
    // rows below pass through its handlers.
    s.peer.registerTraderCallbacks(s.session->callbacks);

    ASSERT_EQ(s.service.queryExchange(""), 0);
    const auto exchanges = waitQueued<gt::ExchangeInfoEvent>(s, Type::ExchangeInfo, 2);
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_EQ(exchanges[0]->exchange_id, "SHFE");
    EXPECT_EQ(exchanges[0]->exchange_name, "上海期货交易所");
    EXPECT_EQ(exchanges[0]->account_id, "u1");
    // The end mark belongs to the final row of an answer; on an earlier row it would close the
    // bootstrap step with the list half read.
    EXPECT_FALSE(exchanges[0]->is_last);
    EXPECT_TRUE(exchanges[1]->is_last);

    // Both filters are empty, which asks for the whole list: the three products include the option
    // product checked below.
    ASSERT_EQ(s.service.queryProduct("", ""), 0);
    const auto products = waitQueued<gt::ProductInfoEvent>(s, Type::ProductInfo, 3);
    ASSERT_EQ(products.size(), 3u);
    EXPECT_EQ(products[2]->product_id, "m_o");
    EXPECT_EQ(products[2]->product_class, pt::ProductClass::OPTIONS);
    EXPECT_DOUBLE_EQ(products[2]->price_tick, 0.5);

    ASSERT_EQ(s.service.queryBrokerTradingParams(), 0);
    const auto params =
        waitQueued<gt::BrokerTradingParamsEvent>(s, Type::BrokerTradingParams, 1);
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0]->investor_id, "u1");
    EXPECT_TRUE(params[0]->is_last);

    // The login account's investor row records the rule file's header once.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(s.service.queryInvestorInfo(), 0);
        const auto investor = waitQueued<gt::InvestorInfoEvent>(s, Type::InvestorInfo, 1);
        ASSERT_EQ(investor.size(), 1u);
        EXPECT_EQ(investor[0]->investor_id, "u1");
        EXPECT_EQ(investor[0]->broker_id, "9999");
    }
    // The hook can run after the event has been taken, hence the wait. Both rounds delivered the
    // same investor row, so a count of 1 means the second one found nothing to change.
    ASSERT_TRUE(testutil::waitFor([&] { return hooks.named("markThresholdRulesDirty").size() == 1; }));
    const auto dirty = hooks.named("markThresholdRulesDirty");
    ASSERT_EQ(dirty.size(), 1u);
    // The hook's `instruments` list carries the account id here, not an instrument.
    EXPECT_EQ(dirty[0].instruments, std::vector<std::string>{"u1"});
    const auto metadata = s.peer.thresholdMetadata();
    ASSERT_EQ(metadata.count("u1"), 1u);
    EXPECT_EQ(metadata.at("u1").broker_id, "9999");
    EXPECT_EQ(metadata.at("u1").user_id, "u1");
}

TEST(ReferenceReturnsE2E, AnotherInvestorsRowIsPublishedButChangesNoMetadata) {
    CommissionSim s;
    HookLog hooks;
    hooks.install(s.peer);
    s.peer.setLoginAccount("u1");
    pt::InvestorUpdate row;
    row.investor_id = "other";
    row.broker_id = "9999";
    row.investor_name = "王五";
    row.is_last = true;
    row.request_id = 4;
    s.peer.handleInvestorInfo(row);
    const auto events = s.peer.takeQueuedEvents<gt::InvestorInfoEvent>(Type::InvestorInfo);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->investor_name, "王五");
    // The event is filed under the login account even though the row names another investor.
    EXPECT_EQ(events[0]->account_id, "u1");
    EXPECT_TRUE(s.peer.thresholdMetadata().empty());
    EXPECT_TRUE(hooks.named("markThresholdRulesDirty").empty());

    // The login account's row with another name rewrites the header again.
    row.investor_id = "u1";
    s.peer.handleInvestorInfo(row);
    row.investor_name = "王六";
    s.peer.handleInvestorInfo(row);
    // One mark comes from the login account's first row and one from the changed name; the other
    // investor's row added none.
    EXPECT_EQ(hooks.named("markThresholdRulesDirty").size(), 2u);
    EXPECT_EQ(s.peer.thresholdMetadata().at("u1").investor_name, "王六");
}

// Each list's last row, with the request id the running bootstrap waits for, moves it to its
// next step; another id moves nothing.
TEST(ReferenceReturnsE2E, LastRowsCloseTheirBootstrapSteps) {
    CommissionSim s;
    ASSERT_TRUE(s.loggedIn);
    s.peer.setBootstrapRunning(true);
    // Sets the step to wait for request id 40, then sends a last row with id 41, which must leave
    // the step alone, and one with id 40, which must move it on. Either failure returns false.
    // Each use sets its step afresh, so the four checks do not depend on each other.
    const auto closes = [&](const std::string& step, const std::function<void(std::uint64_t)>& last) {
        s.peer.setBootstrapStep(step, GatewayService::BootstrapPhase::Metadata, 40);
        last(41);
        if (s.peer.bootstrap().step != step) return false;
        last(40);
        return s.peer.bootstrap().step != step;
    };
    // The rows in these checks carry just the end mark and the request id: a list without usable
    // content still closes its step.
    EXPECT_TRUE(closes("query.exchange", [&](std::uint64_t id) {
        pt::ExchangeUpdate row;
        row.is_last = true;
        row.request_id = id;
        s.peer.handleExchangeInfo(row);
    }));
    EXPECT_TRUE(closes("query.product", [&](std::uint64_t id) {
        pt::ProductUpdate row;
        row.is_last = true;
        row.request_id = id;
        s.peer.handleProductInfo(row);
    }));
    EXPECT_TRUE(closes("query.investor", [&](std::uint64_t id) {
        pt::InvestorUpdate row;
        row.is_last = true;
        row.request_id = id;
        s.peer.handleInvestorInfo(row);
    }));
    EXPECT_TRUE(closes("query.broker_trading_params", [&](std::uint64_t id) {
        pt::BrokerTradingParamsUpdate row;
        row.is_last = true;
        row.request_id = id;
        s.peer.handleBrokerTradingParams(row);
    }));
    // The instrument step must write the cache: an answer that was not collected fails it.
    s.peer.setBootstrapStep("query.instrument", GatewayService::BootstrapPhase::InstrumentGate, 40);
    // The row has the awaited id and the end mark, but it is handed straight to the handler
    // without a catalogue query having opened a collection. There is nothing to save, so the step
    // ends in an error instead of moving on.
    s.peer.handleInstrumentInfo(instrumentRow("rb2610", true), 40, false);
    EXPECT_EQ(s.peer.bootstrap().error, "INSTRUMENT_CACHE_SAVE_FAILED");
}

}  // namespace
