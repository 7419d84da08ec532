/*
 * Checks which events a GatewayService delivers, which it drops and in what order. Recorder turns
 * delivered rows into "kind:tag" strings, payloadFor builds the row for a kind number, push sends
 * it, and drain uses a sentinel row to learn that the earlier ones are settled. Tests about
 * sessions set the login generation and the ending flag through GatewayServiceTestPeer before they
 * push. Handlers run on the service's dispatch thread while the test thread polls, so results are
 * kept behind a mutex or in atomics. The service is stopped before the recorder and other captured
 * locals go out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "gateway/gateway_service.h"
#include "gateway_test_peer.h"
#include "log_capture.h"

namespace gt = gateway::types;
using Type = GatewayService::Event::Type;
using gwtest::Latch;
using testutil::waitFor;

namespace {

// Installs a handler on every kind that records "<kind>:<tag>" in delivery order. The tag of
// a record is taken from a text field that each test fills.
class Recorder {
  public:
    // The handlers keep a pointer to this object, so it must stay alive for as long as the service
    // delivers. The number given to add has to equal the numeric value of the event type, because
    // push casts that same number to the type; a wrong one would file the row under another kind.
    explicit Recorder(GatewayService& service) {
        service.setConnectionStatusHandler(
            [this](const gt::ConnectionStatus& r) { add(0, r.site_id); });
        service.setOrderUpdateHandler(
            [this](const gt::OrderUpdateEvent& r) { add(1, r.client_order_id); });
        service.setExecOrderUpdateHandler(
            [this](const gt::ExecOrderUpdateEvent& r) { add(2, r.client_exec_order_id); });
        service.setTradeUpdateHandler(
            [this](const gt::TradeUpdateEvent& r) { add(3, r.trade_id); });
        service.setPositionHandler(
            [this](const gt::PositionSnapshot& r) { add(4, r.instrument_id); });
        service.setPositionCombineHandler(
            [this](const gt::PositionCombineSnapshot& r) { add(5, r.comb_instrument_id); });
        service.setPositionDetailHandler(
            [this](const gt::PositionDetailStatusEvent& r) { add(6, r.account_id); });
        service.setAccountHandler([this](const gt::AccountSnapshot& r) { add(7, r.account_id); });
        service.setAccountDetailHandler(
            [this](const gt::AccountDetailEvent& r) { add(8, r.req_id); });
        service.setInvestorInfoHandler(
            [this](const gt::InvestorInfoEvent& r) { add(9, r.account_id); });
        service.setMarketDataHandler(
            [this](const gt::MarketDataEvent& r) { add(10, r.instrument_id); });
        service.setErrorHandler([this](const gt::ErrorEvent& r) { add(11, r.message); });
        service.setSettlementConfirmHandler(
            [this](const gt::SettlementConfirmEvent& r) { add(12, r.account_id); });
        service.setSettlementInfoHandler(
            [this](const gt::SettlementInfoEvent& r) { add(13, r.account_id); });
        service.setPasswordUpdateHandler(
            [this](const gt::PasswordUpdateEvent& r) { add(14, r.account_id); });
        service.setExchangeInfoHandler(
            [this](const gt::ExchangeInfoEvent& r) { add(15, r.exchange_id); });
        service.setProductInfoHandler(
            [this](const gt::ProductInfoEvent& r) { add(16, r.product_id); });
        service.setInstrumentInfoHandler(
            [this](const gt::InstrumentInfoEvent& r) { add(17, r.instrument_id); });
        service.setBrokerTradingParamsHandler(
            [this](const gt::BrokerTradingParamsEvent& r) { add(18, r.account_id); });
        service.setCommissionRateInfoHandler(
            [this](const gt::InstrumentCommissionRateEvent& r) { add(19, r.instrument_id); });
        service.setBootstrapSnapshotHandler(
            [this](const gt::BootstrapSnapshot& r) { add(20, r.bootstrap_step); });
        service.setContractBankHandler(
            [this](const gt::ContractBankEvent& r) { add(21, r.req_id); });
        service.setSignedBankAccountHandler(
            [this](const gt::SignedBankAccountEvent& r) { add(22, r.req_id); });
        service.setTransferSerialHandler(
            [this](const gt::TransferSerialEvent& r) { add(23, r.req_id); });
        service.setBankTransferResultHandler(
            [this](const gt::BankTransferResultEvent& r) { add(24, r.req_id); });
        service.setBankBalanceHandler([this](const gt::BankBalanceEvent& r) { add(25, r.req_id); });
        service.setAutoParentUpdateHandler(
            [this](const gt::AutoParentUpdateEvent& r) { add(26, r.parent_id); });
    }

    // Returns a copy made under the lock, so a test can compare it while further rows still
    // arrive.
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(m);
        return items;
    }
    // Matches the whole string: "0:" finds only a status with an empty site id, not "0:current".
    bool has(const std::string& item) {
        std::lock_guard<std::mutex> lock(m);
        for (const auto& i : items) {
            if (i == item) return true;
        }
        return false;
    }

  private:
    // Runs on the delivering thread. For example, kind 7 with the tag "sentinel" is stored as
    // "7:sentinel".
    void add(int kind, const std::string& tag) {
        std::lock_guard<std::mutex> lock(m);
        items.push_back(std::to_string(kind) + ":" + tag);
    }
    std::mutex m;
    // One entry per delivery, duplicates included, so the size can serve as a count of delivered
    // events.
    std::vector<std::string> items;
};

// A payload of the given kind whose recorded tag is `tag`.
std::shared_ptr<void> payloadFor(int kind, const std::string& tag, std::uint64_t rowGeneration) {
    // Only kinds 0 to 5 take over rowGeneration; for the others the argument has no effect. The
    // return type hides the real type of the row, so the kind used here must also be the one the
    // event is pushed with.
    switch (kind) {
        case 0: {
            auto r = std::make_shared<gt::ConnectionStatus>();
            r->site_id = tag;
            r->session_generation = rowGeneration;
            return r;
        }
        case 1: {
            auto r = std::make_shared<gt::OrderUpdateEvent>();
            r->client_order_id = tag;
            r->session_generation = rowGeneration;
            return r;
        }
        case 2: {
            auto r = std::make_shared<gt::ExecOrderUpdateEvent>();
            r->client_exec_order_id = tag;
            r->session_generation = rowGeneration;
            return r;
        }
        case 3: {
            auto r = std::make_shared<gt::TradeUpdateEvent>();
            r->trade_id = tag;
            r->session_generation = rowGeneration;
            return r;
        }
        case 4: {
            auto r = std::make_shared<gt::PositionSnapshot>();
            r->instrument_id = tag;
            // Marks a row that does not belong to a query answer, so it cannot be taken for the
            // end of one.
            r->is_query_response = false;
            r->session_generation = rowGeneration;
            return r;
        }
        case 5: {
            auto r = std::make_shared<gt::PositionCombineSnapshot>();
            r->comb_instrument_id = tag;
            r->session_generation = rowGeneration;
            return r;
        }
        case 6: {
            auto r = std::make_shared<gt::PositionDetailStatusEvent>();
            r->account_id = tag;
            return r;
        }
        case 7: {
            auto r = std::make_shared<gt::AccountSnapshot>();
            r->account_id = tag;
            return r;
        }
        case 8: {
            auto r = std::make_shared<gt::AccountDetailEvent>();
            r->req_id = tag;
            return r;
        }
        case 9: {
            auto r = std::make_shared<gt::InvestorInfoEvent>();
            r->account_id = tag;
            return r;
        }
        case 10: {
            auto r = std::make_shared<gt::MarketDataEvent>();
            r->instrument_id = tag;
            return r;
        }
        case 11: {
            auto r = std::make_shared<gt::ErrorEvent>();
            r->message = tag;
            return r;
        }
        case 12: {
            auto r = std::make_shared<gt::SettlementConfirmEvent>();
            r->account_id = tag;
            return r;
        }
        case 13: {
            auto r = std::make_shared<gt::SettlementInfoEvent>();
            r->account_id = tag;
            return r;
        }
        case 14: {
            auto r = std::make_shared<gt::PasswordUpdateEvent>();
            r->account_id = tag;
            return r;
        }
        case 15: {
            auto r = std::make_shared<gt::ExchangeInfoEvent>();
            r->exchange_id = tag;
            return r;
        }
        case 16: {
            auto r = std::make_shared<gt::ProductInfoEvent>();
            r->product_id = tag;
            return r;
        }
        case 17: {
            auto r = std::make_shared<gt::InstrumentInfoEvent>();
            r->instrument_id = tag;
            return r;
        }
        case 18: {
            auto r = std::make_shared<gt::BrokerTradingParamsEvent>();
            r->account_id = tag;
            return r;
        }
        case 19: {
            auto r = std::make_shared<gt::InstrumentCommissionRateEvent>();
            r->instrument_id = tag;
            return r;
        }
        case 20: {
            auto r = std::make_shared<gt::BootstrapSnapshot>();
            r->bootstrap_step = tag;
            return r;
        }
        case 21: {
            auto r = std::make_shared<gt::ContractBankEvent>();
            r->req_id = tag;
            return r;
        }
        case 22: {
            auto r = std::make_shared<gt::SignedBankAccountEvent>();
            r->req_id = tag;
            return r;
        }
        case 23: {
            auto r = std::make_shared<gt::TransferSerialEvent>();
            r->req_id = tag;
            return r;
        }
        case 24: {
            auto r = std::make_shared<gt::BankTransferResultEvent>();
            r->req_id = tag;
            return r;
        }
        case 25: {
            auto r = std::make_shared<gt::BankBalanceEvent>();
            r->req_id = tag;
            return r;
        }
        case 26: {
            auto r = std::make_shared<gt::AutoParentUpdateEvent>();
            r->parent_id = tag;
            return r;
        }
    }
    // Reached for numbers outside 0 to 26, which have no row type here.
    return nullptr;
}

// Two generations are in play: the service stamps the event with the one current at the push,
// while rowGeneration goes into the row itself. Tests set them apart to see which check drops an
// event.
void push(GatewayService& s, int kind, const std::string& tag, std::uint64_t rowGeneration) {
    s.pushEvent(static_cast<Type>(kind), payloadFor(kind, tag, rowGeneration));
}

// Pushes a sentinel and waits for it: everything pushed before has been delivered or dropped.
void drain(GatewayService& s, Recorder& r, const std::string& tag = "sentinel") {
    // An account row is not scoped to a session, so neither a generation change nor the ending
    // flag can drop the sentinel. The tag must be new for each call on the same recorder, since an
    // old sentinel would satisfy the wait at once. A timeout is a fatal failure but returns only
    // from this helper, so the checks of the calling test still run.
    push(s, 7, tag, 0);
    ASSERT_TRUE(waitFor([&] { return r.has("7:" + tag); }));
}

}  // namespace

// Pins the list of scoped kinds: 1 to 6, 8 and 20 to 26. The loop runs on to 29, past the last
// kind 26, and together with -1 shows that numbers outside the known kinds count as not scoped.
// Adding or renumbering a kind means revisiting this condition.
TEST(GatewayEventBus, ScopedKindsAreExactlyTheSessionOnes) {
    for (int kind = 0; kind < 30; ++kind) {
        const bool expected = (kind >= 1 && kind <= 6) || kind == 8 || (kind >= 20 && kind <= 26);
        EXPECT_EQ(GatewayService::isScopedEventType(static_cast<Type>(kind)), expected) << kind;
    }
    EXPECT_FALSE(GatewayService::isScopedEventType(static_cast<Type>(-1)));
}

// Uses each kind in three rounds, which makes 81 events in one queue. No login takes place, so
// generation 0 stays current and the rows with generation 0 pass.
TEST(GatewayEventBus, EventsAreDeliveredInPushOrderAcrossAllKinds) {
    GatewayService service(GatewayConfig{});
    Recorder recorder(service);
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(waitFor([&] { return recorder.has("0:"); }));  // the start's status

    std::vector<std::string> expected;
    for (int round = 0; round < 3; ++round) {
        // Counts down so that a delivery sorted by kind number would not match the push order by
        // chance.
        for (int kind = 26; kind >= 0; --kind) {
            const std::string tag = "r" + std::to_string(round) + "k" + std::to_string(kind);
            push(service, kind, tag, 0);
            expected.push_back(std::to_string(kind) + ":" + tag);
        }
    }
    // The 81 pushed events and the status of the start give 82 entries.
    ASSERT_TRUE(waitFor([&] { return recorder.seen().size() == expected.size() + 1; }));
    service.stop();
    auto seen = recorder.seen();
    // Removes the status of the start. It is sure to be the first entry because the test waited
    // for it before pushing.
    seen.erase(seen.begin());
    EXPECT_EQ(seen, expected);
}

// The queue accepts events before the dispatch thread exists. The status that the start emits is
// queued behind them, which is why "0:" comes last.
TEST(GatewayEventBus, EventsPushedBeforeStartAreDeliveredInOrderOnceItRuns) {
    GatewayService service(GatewayConfig{});
    Recorder recorder(service);
    push(service, 10, "a", 0);
    push(service, 11, "b", 0);
    push(service, 1, "c", 0);
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(waitFor([&] { return recorder.seen().size() == 4; }));
    service.stop();
    EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"10:a", "11:b", "1:c", "0:"}));
}

TEST(GatewayEventBus, ScopedEventsOfAnOldGenerationAreDroppedAndOthersPass) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    Recorder recorder(service);
    // Pushed while generation 0 is current, delivered after a login moved it on.
    for (int kind = 1; kind <= 26; ++kind) push(service, kind, "old", 0);
    // The events keep the stamp 0 they got at the push, so the scoped ones no longer match the
    // current generation when the service delivers them. Kind 0 is left out of the loop since a
    // status is judged by its row and has its own test.
    peer.beginLoginGeneration();
    ASSERT_TRUE(service.start());
    drain(service, recorder);
    service.stop();
    for (int kind = 1; kind <= 26; ++kind) {
        const bool scoped = GatewayService::isScopedEventType(static_cast<Type>(kind));
        // One expectation covers both halves: a scoped kind must be missing and any other must be
        // present.
        EXPECT_EQ(recorder.has(std::to_string(kind) + ":old"), !scoped) << kind;
    }
}

// The events carry the current generation g, so the ending flag is the only thing that can drop
// them. Kinds 20 and 3 are scoped and vanish; kind 9 is not and arrives.
TEST(GatewayEventBus, ScopedEventsAreDroppedWhileTheSessionIsEnding) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    Recorder recorder(service);
    const auto g = peer.beginLoginGeneration();
    ASSERT_TRUE(service.start());
    peer.setSessionEnding(true);
    push(service, 20, "ending", g);
    push(service, 3, "ending", g);
    push(service, 9, "ending", g);
    // The flag may be cleared only after this wait, so that the three events are settled while it
    // is still set.
    drain(service, recorder);
    EXPECT_FALSE(recorder.has("20:ending"));
    EXPECT_FALSE(recorder.has("3:ending"));
    EXPECT_TRUE(recorder.has("9:ending"));

    peer.setSessionEnding(false);
    push(service, 20, "current", g);
    drain(service, recorder, "sentinel-2");
    EXPECT_TRUE(recorder.has("20:current"));
    service.stop();
}

// With pushScopedEvent the caller names the generation in place of the stamp given by pushEvent.
// This suits work begun in an earlier session: g - 1 is dropped although g is current at the time
// of the push.
TEST(GatewayEventBus, ExplicitGenerationDecidesForScopedPushes) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    Recorder recorder(service);
    const auto g = peer.beginLoginGeneration();
    ASSERT_TRUE(service.start());
    service.pushScopedEvent(Type::BootstrapSnapshot, payloadFor(20, "stale", 0), g - 1);
    service.pushScopedEvent(Type::BootstrapSnapshot, payloadFor(20, "fresh", 0), g);
    drain(service, recorder);
    service.stop();
    EXPECT_FALSE(recorder.has("20:stale"));
    EXPECT_TRUE(recorder.has("20:fresh"));
}

// A status is not a scoped kind, yet its own session_generation is compared with the current one,
// so the row from g - 1 is dropped even though it was pushed during g.
TEST(GatewayEventBus, ConnectionStatusOfAnotherGenerationIsDropped) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    Recorder recorder(service);
    const auto g = peer.beginLoginGeneration();
    ASSERT_TRUE(service.start());
    push(service, 0, "stale", g - 1);
    push(service, 0, "current", g);
    // The ending flag does not matter for a status, only the generation.
    peer.setSessionEnding(true);
    push(service, 0, "while-ending", g);
    drain(service, recorder);
    service.stop();
    EXPECT_FALSE(recorder.has("0:stale"));
    EXPECT_TRUE(recorder.has("0:current"));
    EXPECT_TRUE(recorder.has("0:while-ending"));
}

TEST(GatewayEventBus, RowGenerationOfOrderTradeAndPositionRowsIsCheckedToo) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    Recorder recorder(service);
    // Two logins are needed. After a single one, g - 1 would be the starting generation 0, which
    // the row check lets through, and the stale rows would arrive.
    peer.beginLoginGeneration();
    const auto g = peer.beginLoginGeneration();  // g - 1 is a real, older session
    ASSERT_TRUE(service.start());
    // Stamped with the current generation, but the row itself is from an older one.
    for (int kind = 1; kind <= 5; ++kind) {
        // The three rows of a kind are pushed under the same current generation and differ only in
        // the row's own, so the result depends on the row check alone. Kinds above 5 are left out
        // because payloadFor gives their rows no generation.
        push(service, kind, "stale-row", g - 1);
        push(service, kind, "zero-row", 0);  // 0 passes the row check
        push(service, kind, "current-row", g);
    }
    drain(service, recorder);
    service.stop();
    for (int kind = 1; kind <= 5; ++kind) {
        const auto k = std::to_string(kind);
        EXPECT_FALSE(recorder.has(k + ":stale-row")) << kind;
        EXPECT_TRUE(recorder.has(k + ":zero-row")) << kind;
        EXPECT_TRUE(recorder.has(k + ":current-row")) << kind;
    }
}

// The barrier waits for the orders answer (request 11) of generation g; without a trader the
// trades query it chains is refused, so a counted completion ends the reconciliation failed.
TEST(GatewayEventBus, OnlyTheLastRowOfACurrentQueryAnswerReportsCompletion) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    std::atomic<int> accounts{0};
    service.setAccountHandler([&](const gt::AccountSnapshot&) { accounts.fetch_add(1); });
    peer.beginLoginGeneration();
    const auto g = peer.beginLoginGeneration();
    // Comes after the second login so that the awaited answer belongs to g. The sequence is then
    // in state 1, which the check after the ignored rows relies on.
    peer.startFactTask(1, 11, 0, 0);
    ASSERT_TRUE(service.start());

    // The fields that decide whether a row ends the awaited query.
    struct Row {
        Type type;
        bool queryResponse;
        bool last;
        std::uint64_t rowGeneration;
        std::uint64_t queryGeneration;
    };
    // Hides the helper function of the same name within this test, because these rows need the
    // query fields that payloadFor does not fill.
    const auto push = [&](const Row& r) {
        // Generic because the four row types share these field names; the pointer keeps its
        // concrete type until it is pushed.
        const auto fill = [&](auto p) {
            p->is_query_response = r.queryResponse;
            p->is_last = r.last;
            p->session_generation = r.rowGeneration;
            p->query_generation = r.queryGeneration;
            service.pushEvent(r.type, p);
        };
        // At most one of these conditions holds for a row. A type not listed here would push
        // nothing, so a new entry in the table may need a new line.
        if (r.type == Type::OrderUpdate) fill(std::make_shared<gt::OrderUpdateEvent>());
        if (r.type == Type::TradeUpdate) fill(std::make_shared<gt::TradeUpdateEvent>());
        if (r.type == Type::Position) fill(std::make_shared<gt::PositionSnapshot>());
        if (r.type == Type::ExecOrderUpdate) fill(std::make_shared<gt::ExecOrderUpdateEvent>());
    };
    // Each entry differs in one respect from the row {OrderUpdate, true, true, g, 11} that is
    // pushed later and does count.
    const std::vector<Row> ignored = {
        {Type::OrderUpdate, true, false, g, 11},      // not the last row
        {Type::OrderUpdate, false, true, g, 11},      // a live return
        {Type::OrderUpdate, true, true, g - 1, 11},   // stale row: dropped before the report
        {Type::TradeUpdate, true, true, g, 11},       // trades while orders are awaited
        {Type::Position, true, true, g, 11},          // positions likewise
        {Type::ExecOrderUpdate, true, true, g, 11},   // exercise orders only travel
    };
    for (const auto& r : ignored) push(r);
    // Serves as the marker: once it is delivered, the six rows before it have been handled, so a
    // state that is still 1 means that none of them was taken as the completion.
    service.pushEvent(Type::Account, std::make_shared<gt::AccountSnapshot>());
    ASSERT_TRUE(waitFor([&] { return accounts.load() == 1; }));
    EXPECT_EQ(peer.factSequenceState(), 1);

    // The one row that meets the conditions. It moves the sequence from state 1 to 5, and the
    // error text names the trades query, which shows that the orders step was accepted and the
    // next one was tried.
    push({Type::OrderUpdate, true, true, g, 11});
    ASSERT_TRUE(waitFor([&] { return peer.factSequenceState() == 5; }));
    service.stop();
    EXPECT_EQ(peer.reconciliationError(), "QRY_TRADE_FAILED");
}

TEST(GatewayEventBus, TheCompletionReportFollowsTheLastRowsHandler) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    const auto g = peer.beginLoginGeneration();
    peer.startFactTask(1, 11, 0, 0);
    // Starts at a value that differs from both states of interest, so a handler that never ran
    // would fail the check as well.
    std::atomic<int> stateInHandler{-1};
    // Reads the state from inside the delivery. It sees 1 if the completion is reported after the
    // handler, and 5 if the report came first.
    service.setOrderUpdateHandler(
        [&](const gt::OrderUpdateEvent&) { stateInHandler = peer.factSequenceState(); });
    ASSERT_TRUE(service.start());
    auto row = std::make_shared<gt::OrderUpdateEvent>();
    row->is_query_response = true;
    row->is_last = true;
    row->session_generation = g;
    row->query_generation = 11;
    service.pushEvent(Type::OrderUpdate, row);
    ASSERT_TRUE(waitFor([&] { return peer.factSequenceState() == 5; }));
    service.stop();
    EXPECT_EQ(stateInHandler.load(), 1) << "the handler ran before the completion";
}

// Shows that a push from a handler only queues the event. A nested delivery would put "error
// from-handler" between "begin first" and "end first".
TEST(GatewayEventBus, AnEventPushedByAHandlerIsDeliveredAfterItReturns) {
    GatewayService service(GatewayConfig{});
    std::mutex m;
    std::vector<std::string> order;
    const auto add = [&](const std::string& s) {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(s);
    };
    service.setMarketDataHandler([&](const gt::MarketDataEvent& md) {
        add("begin " + md.instrument_id);
        if (md.instrument_id == "first") {
            auto e = std::make_shared<gt::ErrorEvent>();
            e->message = "from-handler";
            service.pushEvent(Type::Error, e);
        }
        add("end " + md.instrument_id);
    });
    service.setErrorHandler([&](const gt::ErrorEvent& e) { add("error " + e.message); });
    auto first = std::make_shared<gt::MarketDataEvent>();
    first->instrument_id = "first";
    auto second = std::make_shared<gt::MarketDataEvent>();
    second->instrument_id = "second";
    // Both ticks are queued before the start, so the second is already waiting when the first
    // handler pushes its error. The error therefore lands behind both of them.
    service.pushEvent(Type::MarketData, first);
    service.pushEvent(Type::MarketData, second);
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(m);
        // Two entries for each of the two ticks and one for the error.
        return order.size() == 5;
    }));
    service.stop();
    EXPECT_EQ(order, (std::vector<std::string>{"begin first", "end first", "begin second",
                                               "end second", "error from-handler"}));
}

TEST(GatewayEventBus, AThrowingHandlerIsLoggedAndDeliveryGoesOn) {
    // Declared before the service, so it is destroyed after it and also catches what the service
    // logs while it shuts down.
    testutil::LogCapture log;
    GatewayService service(GatewayConfig{});
    std::atomic<int> accounts{0};
    service.setMarketDataHandler([](const gt::MarketDataEvent& md) {
        // Covers both forms of failure: an exception derived from std::exception, whose text is
        // logged, and a plain int, which a handler for std::exception would not catch.
        if (md.instrument_id == "std") throw std::runtime_error("handler failed");
        throw 7;
    });
    service.setAccountHandler([&](const gt::AccountSnapshot&) { ++accounts; });
    ASSERT_TRUE(service.start());
    auto a = std::make_shared<gt::MarketDataEvent>();
    a->instrument_id = "std";
    service.pushEvent(Type::MarketData, a);
    // Its instrument id is empty, so this tick takes the path that throws the int.
    service.pushEvent(Type::MarketData, std::make_shared<gt::MarketDataEvent>());
    service.pushEvent(Type::Account, std::make_shared<gt::AccountSnapshot>());
    // The account event was pushed after both failing ticks, so its arrival proves that the
    // dispatch thread outlived them.
    ASSERT_TRUE(waitFor([&] { return accounts.load() == 1; }));
    service.stop();
    EXPECT_EQ(log.count(LogLevel::ERROR, "Exception in gateway event handler: handler failed"), 1u);
    // The shorter text matches the entries of both failures, so 2 here and 1 above leave exactly
    // one entry for the thrown int.
    EXPECT_EQ(log.count(LogLevel::ERROR, "Exception in gateway event handler: "), 2u);
}

TEST(GatewayEventBus, KindsWithoutHandlerOrPayloadAreDroppedQuietly) {
    testutil::LogCapture log;
    GatewayService service(GatewayConfig{});
    std::atomic<int> accounts{0};
    std::atomic<int> ticks{0};
    service.setAccountHandler([&](const gt::AccountSnapshot&) { ++accounts; });
    service.setMarketDataHandler([&](const gt::MarketDataEvent&) { ++ticks; });
    service.setMarketDataHandler(nullptr);  // clears the slot
    ASSERT_TRUE(service.start());
    // Four events that must come to nothing: a kind whose handler was cleared, a kind that never
    // had one, a null payload, and the number 27, one past the last kind. The account event after
    // them is the only one to reach a handler and shows that the queue has moved past them.
    service.pushEvent(Type::MarketData, std::make_shared<gt::MarketDataEvent>());
    service.pushEvent(Type::Error, std::make_shared<gt::ErrorEvent>());
    service.pushEvent(Type::Account, nullptr);
    service.pushEvent(static_cast<Type>(27), std::make_shared<gt::AccountSnapshot>());
    service.pushEvent(Type::Account, std::make_shared<gt::AccountSnapshot>());
    ASSERT_TRUE(waitFor([&] { return accounts.load() == 1; }));
    service.stop();
    EXPECT_EQ(ticks.load(), 0);
    // Dropping such events is normal operation, so it must leave no error entry from the service.
    // The whole log is printed if it does.
    EXPECT_EQ(
        log.count(testutil::atLevel(LogLevel::ERROR) && testutil::fromSource("gateway_service")),
        0u)
        << log.all();
}

TEST(GatewayEventBus, TheCatalogSlotNeverWaitsBehindEventDelivery) {
    GatewayService service(GatewayConfig{});
    Latch handlerRunning;
    Latch releaseHandler;
    // Keeps the dispatch thread inside a handler until the test lets it go.
    service.setAccountHandler([&](const gt::AccountSnapshot&) {
        handlerRunning.open();
        releaseHandler.wait();
    });
    ASSERT_TRUE(service.start());
    service.pushEvent(Type::Account, std::make_shared<gt::AccountSnapshot>());
    // Without this wait the slot could be installed before the delivery begins, and the test would
    // prove nothing.
    ASSERT_TRUE(handlerRunning.wait());

    // The dispatch thread holds the handler lock now; installing the catalog slot must not wait.
    auto installed = std::async(std::launch::async, [&] {
        // The body only has to fit the signature; what counts is how soon the setter returns.
        service.setPublishInstrumentCatalogHandler([](std::vector<gt::InstrumentInfoEvent>) {
            std::promise<gt::CatalogPublishStatus> p;
            p.set_value(gt::CatalogPublishStatus::NoClient);
            return p.get_future();
        });
    });
    // The limited wait turns a setter that blocks into a false result instead of a hang. The
    // result is only stored here and checked at the end, so the handler is released and the
    // service stopped in either case.
    const bool done = installed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Must come before get(): a setter stuck behind the running handler could not finish until
    // that handler returns.
    releaseHandler.open();
    installed.get();
    service.stop();
    EXPECT_TRUE(done);
}
