// The query operations of the service against the simulated broker front: the fact channel
// rule, the codes of each operation, and the bookkeeping each one opens when the broker takes
// the request and closes again when it is refused, also when the broker answers before the
// request call returns.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "forwarding_ports.h"
#include "gateway_query_ops.h"
#include "gateway_sim_session.h"
#include "log_capture.h"
#include "positions/position_book_state.h"

namespace {

namespace gt = gateway::types;
namespace pt = ports::trading;
using gwtest::SimQuerySession;
using Kind = GatewayService::FactQueryKind;
using State = GatewayService::FactSequenceState;

// Every bookkeeping hook call the service makes, from any thread.
class HookLog {
  public:
    // The probe captures this object rather than a copy, so every call lands in the one list that
    // the lookups below read, under the same mutex.
    void install(GatewayServiceTestPeer& peer) {
        peer.setQueryHookProbe([this](const gateway_detail::QueryHookCall& call) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(call);
        });
    }
    // Name and id must both match, and the whole history is searched, so it proves that a hook ran
    // but not when. The hooks expected before a request id exists, such as
    // beginPositionMarketDataRefresh, are looked up with id 0.
    bool saw(const std::string& hook, std::uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& c : calls) {
            if (c.hook == hook && c.id == id) return true;
        }
        return false;
    }
    // Returns a copy made under the lock, so a test can inspect it while other threads still add
    // calls.
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.hook);
        return out;
    }
    // The id of the last call of that hook; 0 when none.
    std::uint64_t lastId(const std::string& hook) {
        std::lock_guard<std::mutex> lock(mutex);
        // Walks from the newest call back. After an accepted trades query with id 5 and a refused
        // one with id 6, lastId("beginBufferedQueryTrades") gives 6.
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if (it->hook == hook) return it->id;
        }
        return 0;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        calls.clear();
    }

  private:
    std::mutex mutex;
    std::vector<gateway_detail::QueryHookCall> calls;
};

// The local position book runs the refresh of that request id.
bool refreshRunningFor(GatewayServiceTestPeer& peer, std::uint64_t id) {
    auto& book = peer.positionBook();
    // The flag and the generation are read under one lock, so both belong to the same moment. The
    // mutex is not recursive: a caller that already holds it must not call this helper.
    std::lock_guard<std::mutex> lock(book.positionBookMutex);
    return book.positionBookRefreshActive && book.positionBookRefreshGeneration == id;
}

// Ignores the id on purpose. After a refusal the tests need to know that no refresh runs at all,
// neither the refused query's nor the one it displaced.
bool refreshRunning(GatewayServiceTestPeer& peer) {
    auto& book = peer.positionBook();
    std::lock_guard<std::mutex> lock(book.positionBookMutex);
    return book.positionBookRefreshActive;
}

// ---- Fact channel rule -----------------------------------------------------------------------

TEST(GatewayQueryOperationsE2E, FactChannelRule) {
    SimQuerySession s;
    ASSERT_TRUE(s.loggedIn);
    // The loop sends its queries back to back; with the pacing gate's real waits the test would
    // take far longer.
    s.skipPacingWaits();
    // Which thread has marked itself as the fact dispatcher when the queries of a row run.
    enum class Dispatch { None, ThisThread, OtherThread };
    struct Row {
        const char* name;
        bool barrierClosed;
        State state;
        Dispatch dispatch;
        bool factQueriesPass;       // orders, trades, positions
        bool referenceQueriesPass;  // exchanges, products
        // A row that leaves this value out takes factQueriesPass, which works because members are
        // initialised in declaration order. Only the "failed or released" row sets it, since there
        // orders are busy while trades and positions pass.
        bool booksPass = factQueriesPass;  // trades, positions
    };
    const Row rows[] = {
        {"barrier open", false, State::Idle, Dispatch::None, true, true},
        {"reconstruction running", true, State::OrdersQuery, Dispatch::None, false, false},
        {"its dispatcher thread", true, State::TradesQuery, Dispatch::ThisThread, true, true},
        {"another thread dispatches", true, State::PositionsQuery, Dispatch::OtherThread, false,
         false},
        // A failed login still lets the client read its trades and positions.
        {"failed or released", false, State::Failed, Dispatch::None, false, true, true},
        {"failed, dispatcher thread", false, State::Failed, Dispatch::ThisThread, true, true},
        {"complete", false, State::Complete, Dispatch::None, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        s.peer.setBarrierClosed(row.barrierClosed);
        s.peer.setFactSequenceState(row.state);
        // All rows share one session, so the mark a previous row may have left is removed before
        // this row sets its own.
        s.peer.endFactDispatch();
        if (row.dispatch == Dispatch::ThisThread) s.peer.beginFactDispatch();
        if (row.dispatch == Dispatch::OtherThread) {
            // Joined at once, so the mark is in place before the first query and belongs to a
            // thread other than this one. That shows the rule asks who dispatches, not just
            // whether somebody does.
            std::thread([&] { s.peer.beginFactDispatch(); }).join();
        }
        const int fact = row.factQueriesPass ? 0 : GatewayService::kQueryFactChannelBusy;
        const int books = row.booksPass ? 0 : GatewayService::kQueryFactChannelBusy;
        // Reference queries have their own column because they part from the fact queries after a
        // failure: in "failed or released" orders are busy while exchanges and products give 0.
        const int reference = row.referenceQueriesPass ? 0 : GatewayService::kQueryFactChannelBusy;
        EXPECT_EQ(s.service.queryOrders(gt::QueryOrdersRequest{}), fact);
        EXPECT_EQ(s.service.queryTrades(gt::QueryTradesRequest{}), books);
        EXPECT_EQ(s.service.queryPositions(gt::QueryPositionsRequest{}), books);
        EXPECT_EQ(s.service.queryExchange(""), reference);
        EXPECT_EQ(s.service.queryProduct("rb", "SHFE"), reference);
        // The rest never give way to the reconstruction.
        EXPECT_EQ(s.service.queryAccount(gt::QueryAccountRequest{}), 0);
        EXPECT_EQ(s.service.queryInvestorInfo(), 0);
    }
    s.peer.endFactDispatch();
}

// ---- Codes -----------------------------------------------------------------------------------

TEST(GatewayQueryOperationsE2E, TraderNotReadyGivesMinusOneAndItsLine) {
    // A service that never had an adapter and one whose adapter exists but has not logged in take
    // different ways to the same code, so both run through the same checks.
    GatewayService noAdapter{GatewayConfig{}};
    SimQuerySession notLoggedIn(false);
    struct Setup {
        const char* name;
        GatewayService& service;
    };
    const Setup setups[] = {{"no adapter", noAdapter}, {"not logged in", notLoggedIn.service}};
    for (const auto& setup : setups) {
        for (const auto& op : gwtest::allQueryOps()) {
            SCOPED_TRACE(std::string(setup.name) + " " + op.name);
            // A fresh capture for each operation, so the count of exactly one line belongs to this
            // call and not to an earlier one.
            testutil::LogCapture log;
            EXPECT_EQ(op.call(setup.service), GatewayService::kQueryTraderNotReady);
            EXPECT_EQ(
                log.count(LogLevel::ERROR, std::string(op.name) + " failed: Trader not ready"), 1u);
            // The refusal comes before anything is sent, so the line that reports a sent query
            // must be absent.
            EXPECT_EQ(log.count(LogLevel::DEBUG, "CTP query sent"), 0u);
        }
        // The full instrument query too.
        testutil::LogCapture log;
        // Asked for separately because the instrument entry in allQueryOps names a single
        // instrument, while an empty id asks for the whole catalog.
        EXPECT_EQ(setup.service.queryInstrument(""), GatewayService::kQueryTraderNotReady);
        EXPECT_EQ(log.count(LogLevel::ERROR, "queryInstrument failed: Trader not ready"), 1u);
    }
}

// While the session ends every operation returns -12 before anything else, without a line.
TEST(GatewayQueryOperationsE2E, NoLeaseGivesMinusTwelveSilently) {
    SimQuerySession s;
    ASSERT_TRUE(s.loggedIn);
    s.peer.beginLoginGeneration();
    // The session did log in, so the code expected below comes from the ending session and not
    // from a trader that is not ready.
    s.peer.setSessionEnding(true);
    s.peer.setBarrierClosed(true);  // the lease is checked before the fact rule
    HookLog hooks;
    hooks.install(s.peer);
    for (const auto& op : gwtest::allQueryOps()) {
        SCOPED_TRACE(op.name);
        testutil::LogCapture log;
        EXPECT_EQ(op.call(s.service), GatewayService::kQueryNoLease);
        // Looks only at lines from the service and ctp_ sources, so output from elsewhere cannot
        // fail the check.
        EXPECT_TRUE(
            log.select(testutil::fromSource("gateway_service") || testutil::fromSource("ctp_"))
                .empty())
            << log.all();
    }
    EXPECT_EQ(s.service.queryInstrument(""), GatewayService::kQueryNoLease);
    EXPECT_TRUE(hooks.names().empty());
    // Still zero, so none of these calls took a turn at the pacing gate. This differs from an
    // unwanted query, which does move the start time.
    EXPECT_EQ(s.peer.lastQueryStartNs(), 0);
}

// Refused by the broker API: the API's own code comes back unchanged.
TEST(GatewayQueryOperationsE2E, ApiRefusalCodeComesBackUnchanged) {
    SimQuerySession s;
    ASSERT_TRUE(s.loggedIn);
    s.skipPacingWaits();
    for (const auto& op : gwtest::allQueryOps()) {
        SCOPED_TRACE(op.name);
        // Arms a single refusal for this request name. The second call below shows that it is used
        // up and that the refusal left nothing behind that blocks the next query.
        s.sim->failNextCall(op.request, -3);
        EXPECT_EQ(op.call(s.service), -3);
        const int next = op.call(s.service);  // the next one goes through
        // Success reads differently here: a single instrument query returns its positive request
        // id, the other operations return 0.
        if (op.name == std::string("queryInstrument")) {
            EXPECT_GT(next, 0);  // one instrument: the request id
        } else {
            EXPECT_EQ(next, 0);
        }
    }
}

// ---- Bookkeeping -----------------------------------------------------------------------------

// Each operation opens its state when the broker takes the request and closes it again when
// the request is refused; a refused query gives back what the query it replaced had opened.
TEST(GatewayQueryOperationsE2E, AcceptedQueryOpensItsStateRefusedOneClosesIt) {
    SimQuerySession s;
    ASSERT_TRUE(s.loggedIn);
    s.skipPacingWaits();
    HookLog hooks;
    hooks.install(s.peer);
    s.peer.beginFactDispatch();  // this thread's fact queries become the barrier's
    s.peer.setSubmissionRecoveryRequired(true);
    auto& book = s.peer.orderActivityBook();
    // Shared by all rows: either keepId writes it or run fills it from the peer or the hook log.
    // The loop resets it before each run, so an id from an earlier query cannot pass for a new
    // one.
    std::uint64_t lastId = 0;
    const auto keepId = [&lastId](std::uint64_t id) { lastId = id; };

    struct Row {
        const char* name;
        const char* request;
        // Issues the query and leaves the id it found in lastId. The loop calls it twice for each
        // row, first accepted and then refused.
        std::function<int()> run;
        std::function<void(std::uint64_t accepted)> opened;
        // Runs after the refused query and gets both ids, so it can tell state given back to the
        // accepted query from state that was merely left open by the refused one.
        std::function<void(std::uint64_t accepted, std::uint64_t refused)> closed;
    };
    const Row rows[] = {
        {"orders", "ReqQryOrder",
         [&] {
             const int r = s.service.queryOrders(gt::QueryOrdersRequest{});
             // After a refusal this reads the accepted id again, because the refused query has
             // given the slot back. That is why the closing check of this row ignores its second
             // argument.
             lastId = s.peer.factQueryId(Kind::Orders);
             return r;
         },
         [&](std::uint64_t accepted) {
             EXPECT_TRUE(book.isActiveQuery(accepted));
             // The mask was 7 before the call, so a cleared bit here is the work of this query.
             EXPECT_EQ(s.peer.completionMask() & Kind::Orders, 0);
         },
         [&](std::uint64_t accepted, std::uint64_t) {
             EXPECT_EQ(s.peer.factQueryId(Kind::Orders), accepted);
             EXPECT_TRUE(book.isActiveQuery(accepted));
         }},
        {"trades", "ReqQryTrade",
         [&] {
             const int r = s.service.queryTrades(gt::QueryTradesRequest{});
             // Taken from the hook log and not from factQueryId, which after a refusal is back at
             // the accepted id and would hide the refused one.
             lastId = hooks.lastId("beginBufferedQueryTrades");
             return r;
         },
         [&](std::uint64_t accepted) {
             EXPECT_EQ(s.peer.factQueryId(Kind::Trades), accepted);
             EXPECT_EQ(s.peer.completionMask() & Kind::Trades, 0);
         },
         [&](std::uint64_t accepted, std::uint64_t refused) {
             EXPECT_EQ(s.peer.factQueryId(Kind::Trades), accepted);
             // The cancel has to name the refused id; cancelling by the accepted one would drop
             // the buffer of the query that still stands.
             EXPECT_TRUE(hooks.saw("cancelBufferedQueryTrades", refused));
         }},
        {"positions", "ReqQryInvestorPosition",
         [&] {
             const int r = s.service.queryPositions(gt::QueryPositionsRequest{});
             // This hook runs for accepted and refused queries alike, so it gives the refused id
             // even after the fact slot has gone back.
             lastId = hooks.lastId("attachCloseOrderPositionRefresh");
             return r;
         },
         [&](std::uint64_t accepted) {
             EXPECT_EQ(s.peer.factQueryId(Kind::Positions), accepted);
             // Staging is opened without a request id, and the id is noted in a second step. The
             // dispatcher form is expected because this thread began the fact dispatch above.
             EXPECT_TRUE(hooks.saw("beginPositionStaging(dispatcher)", 0));
             EXPECT_TRUE(hooks.saw("notePositionStagingRequestId", accepted));
             EXPECT_TRUE(refreshRunningFor(s.peer, accepted));
             EXPECT_TRUE(hooks.saw("beginPositionMarketDataRefresh", 0));
             EXPECT_TRUE(hooks.saw("attachCloseOrderPositionRefresh", accepted));
             EXPECT_EQ(s.peer.completionMask() & Kind::Positions, 0);
         },
         [&](std::uint64_t accepted, std::uint64_t refused) {
             EXPECT_EQ(s.peer.factQueryId(Kind::Positions), accepted);
             EXPECT_TRUE(hooks.saw("attachCloseOrderPositionRefresh", refused));
             // The refused query's refresh is cancelled; the one it displaced stays lost.
             EXPECT_FALSE(refreshRunning(s.peer));
             EXPECT_TRUE(hooks.saw("cancelPositionMarketDataRefresh", 0));
         }},
        {"position details", "ReqQryInvestorPositionDetail",
         [&] { return s.service.queryPositionDetails(9, keepId); },
         [&](std::uint64_t accepted) {
             // This helper locks the position book's mutex itself, so it has to finish before the
             // lock below is taken.
             EXPECT_TRUE(refreshRunningFor(s.peer, accepted));
             // Hides the order activity book of the same name from the enclosing scope; here it is
             // the position book.
             auto& book = s.peer.positionBook();
             std::lock_guard<std::mutex> lock(book.positionBookMutex);
             // The 9 is the generation passed by the caller and is stored apart from the refresh's
             // own generation, which is the request id.
             EXPECT_EQ(book.detailRefreshPositionGeneration, 9u);
         },
         [&](std::uint64_t, std::uint64_t refused) {
             // The id callback ran although the call was refused, so a caller can receive an id
             // for a query that will never be answered. The return code decides, not the callback.
             EXPECT_GT(refused, 0u);
             EXPECT_FALSE(refreshRunning(s.peer));
         }},
        {"exercise orders", "ReqQryExecOrder",
         [&] { return s.service.queryExecOrders(gt::QueryExecOrdersRequest{}, keepId); },
         [&](std::uint64_t accepted) { EXPECT_EQ(s.peer.pendingExecOrderQueryId(), accepted); },
         [&](std::uint64_t accepted, std::uint64_t) {
             // The refused query had put its own id here for a while; the accepted one must be
             // back, or its rows would no longer match.
             EXPECT_EQ(s.peer.pendingExecOrderQueryId(), accepted);
         }},
        {"account detail", "ReqQryTradingAccount",
         [&] {
             const int r = s.service.queryAccountDetail("desk-7");
             const auto requesters = s.peer.accountDetailRequesters();
             // The map is ordered by request id and ids grow, so its last entry is the newest
             // query. After a refusal only the accepted entry is left, and lastId equals accepted.
             lastId = requesters.empty() ? 0 : requesters.rbegin()->first;
             return r;
         },
         [&](std::uint64_t accepted) {
             EXPECT_EQ(s.peer.accountDetailRequesters(),
                       (std::map<std::uint64_t, std::string>{{accepted, "desk-7"}}));
         },
         [&](std::uint64_t accepted, std::uint64_t) {
             // The comparison covers the whole map, so it fails both when the refused entry stays
             // and when the accepted one is removed with it.
             EXPECT_EQ(s.peer.accountDetailRequesters(),
                       (std::map<std::uint64_t, std::string>{{accepted, "desk-7"}}));
         }},
        {"all instruments", "ReqQryInstrument",
         [&] { return s.service.queryInstrument("", keepId); },
         [&](std::uint64_t accepted) {
             // The peer keeps this id as a signed 32-bit value, while the callback delivers 64
             // bits. Unlike the slots above, it is not handed back on a refusal: it drops to 0,
             // even though a catalog query was accepted before.
             EXPECT_EQ(s.peer.catalogRequestId(), static_cast<std::int32_t>(accepted));
         },
         [&](std::uint64_t, std::uint64_t) { EXPECT_EQ(s.peer.catalogRequestId(), 0); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts each row from a known mask, since an accepted fact query clears its bit and would
        // otherwise affect the next row.
        s.peer.setCompletionMask(7);
        lastId = 0;
        ASSERT_EQ(row.run(), 0);
        const std::uint64_t accepted = lastId;
        // Zero means that run found no id; the checks that follow would then compare against
        // nothing, so the test stops here.
        ASSERT_GT(accepted, 0u);
        row.opened(accepted);

        // The accepted query may have cleared its bit. With the mask set to 7 again, the refused
        // query has a bit to take away and to give back, and the check at the end can see both.
        s.peer.setCompletionMask(7);
        lastId = 0;
        s.sim->failNextCall(row.request, -2);
        ASSERT_EQ(row.run(), -2);
        row.closed(accepted, lastId);
        EXPECT_EQ(s.peer.completionMask(), 7) << "a refused query gives its completion bit back";
    }
    s.peer.endFactDispatch();
}

// The broker API can refuse without a code only through a stand-in; the refusal must not
// read as success.
TEST(GatewayQueryOperationsE2E, RefusalWithoutCodeIsNeverSuccess) {
    // Passes the account query on to the real adapter and alters only the result. The request id
    // callback therefore runs as usual, and the service has bookkeeping to undo when it reads the
    // refusal.
    struct CodelessRefusal : gwtest::ForwardingTradingApi {
        using ForwardingTradingApi::ForwardingTradingApi;
        pt::RequestResult queryAccount(pt::AccountUpdateCallback on_row,
                                       pt::RequestIdCallback on_request_id) override {
            auto result = inner->queryAccount(std::move(on_row), std::move(on_request_id));
            result.success = false;
            result.error.code = 0;
            return result;
        }
    };
    SimQuerySession s;
    ASSERT_TRUE(s.loggedIn);
    s.skipPacingWaits();
    // Replaced only after the login, which ran on the ordinary adapter. The market data side stays
    // as it was.
    s.peer.installAdapters(std::make_shared<CodelessRefusal>(s.session->trading),
                           s.session->market_data);
    EXPECT_EQ(s.service.queryAccountDetail("desk-1"), GatewayService::kQueryAccountDetailRefused);
    EXPECT_TRUE(s.peer.accountDetailRequesters().empty());
    // The plain account query has no refusal code of its own, so a refusal with code 0 becomes the
    // not ready code here, while the detail query above has a separate one.
    EXPECT_EQ(s.service.queryAccount(gt::QueryAccountRequest{}),
              GatewayService::kQueryTraderNotReady);
}

TEST(GatewayQueryOperationsE2E, InstrumentQueryResults) {
    SimQuerySession s;
    ASSERT_TRUE(s.loggedIn);
    s.skipPacingWaits();
    testutil::LogCapture log;

    // Without an id callback the request id is the return value, so two queries in a row must give
    // growing positive numbers.
    const int first = s.service.queryInstrument("rb2610");
    const int second = s.service.queryInstrument("hc2610");
    EXPECT_GT(first, 0);
    EXPECT_GT(second, first);
    EXPECT_EQ(s.peer.catalogRequestId(), 0) << "one instrument is no catalog";

    // A new catalog query starts a new collection.
    s.peer.addCatalogItem("stale2501");
    const int full = s.service.queryInstrument("");
    EXPECT_EQ(s.peer.catalogItemCount(), 0u);
    EXPECT_GT(full, second);
    // The returned number is also the id under which the catalog is collected, so the caller and
    // the collection agree on which answer is meant.
    EXPECT_EQ(s.peer.catalogRequestId(), full);
    EXPECT_EQ(log.count(LogLevel::INFO,
                        "Main TD full ReqQryInstrument sent for cache persistence: "
                        "ctp_ret=" +
                            std::to_string(full)),
              1u);

    std::vector<std::uint64_t> ids;
    // With an id callback the result is only a code: 0 for accepted, the id going to the callback
    // exactly once. The log line follows the return value, hence ctp_ret=0 below.
    EXPECT_EQ(s.service.queryInstrument("", [&](std::uint64_t id) { ids.push_back(id); }), 0);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(s.peer.catalogRequestId(), static_cast<std::int32_t>(ids[0]));
    EXPECT_EQ(log.count(LogLevel::INFO,
                        "Main TD full ReqQryInstrument sent for cache persistence: ctp_ret=0"),
              1u);

    // An empty instrument id is the catalog, never the port's refusal of an empty filter.
    s.sim->failNextCall("ReqQryInstrument", -3);
    EXPECT_EQ(s.service.queryInstrument(""), -3);
    // Before this call the slot held ids[0], so 0 shows that the refusal cleared it.
    EXPECT_EQ(s.peer.catalogRequestId(), 0);
}

// A query whose caller no longer wants it when its turn comes sends nothing and records
// nothing, but its turn still counts for the pacing.
TEST(GatewayQueryOperationsE2E, UnwantedQueryIsSkipped) {
    SimQuerySession s;
    ASSERT_TRUE(s.loggedIn);
    s.skipPacingWaits();
    HookLog hooks;
    hooks.install(s.peer);
    int idCalls = 0;
    const auto onId = [&idCalls](std::uint64_t) { ++idCalls; };
    // Always answers that the query is no longer wanted, so each row must end as skipped when its
    // turn comes.
    const auto unwanted = [] { return false; };
    struct Row {
        const char* name;
        std::function<int()> run;
    };
    const Row rows[] = {
        {"position details", [&] { return s.service.queryPositionDetails(1, onId, unwanted); }},
        {"exercise orders",
         [&] { return s.service.queryExecOrders(gt::QueryExecOrdersRequest{}, onId, unwanted); }},
        {"account",
         [&] { return s.service.queryAccount(gt::QueryAccountRequest{}, onId, unwanted); }},
        {"investor", [&] { return s.service.queryInvestorInfo(onId, unwanted); }},
        {"exchange", [&] { return s.service.queryExchange("SHFE", onId, unwanted); }},
        {"product", [&] { return s.service.queryProduct("rb", "SHFE", onId, unwanted); }},
        {"broker trading params",
         [&] { return s.service.queryBrokerTradingParams(onId, unwanted); }},
        {"all instruments", [&] { return s.service.queryInstrument("", onId, unwanted); }},
        {"one instrument", [&] { return s.service.queryInstrument("rb2610", onId, unwanted); }},
    };
    // An id planted in advance: had the skipped exercise order query recorded or cleared anything,
    // the 41 would be gone at the end.
    s.peer.setPendingExecOrderQueryId(41);
    s.peer.setCatalogRequestId(0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto before = s.peer.lastQueryStartNs();
        EXPECT_EQ(row.run(), GatewayService::kQuerySkipped);
        // Strictly later than before, so each skipped query did take its turn at the gate.
        EXPECT_GT(s.peer.lastQueryStartNs(), before);
    }
    EXPECT_EQ(idCalls, 0);
    EXPECT_TRUE(hooks.names().empty());
    EXPECT_EQ(s.peer.pendingExecOrderQueryId(), 41u);
    EXPECT_EQ(s.peer.catalogRequestId(), 0);
}

// ---- Answers before the call returns -------------------------------------------------------

// What the first answer row of a query finds when it is handled.
class FirstRow {
  public:
    template <typename Row>
    std::function<void(const Row&)> sink(std::function<bool(std::uint64_t)> inPlace) {
        // The returned function points at this object, so it has to be uninstalled before the
        // object goes away.
        return [this, inPlace](const Row& row) { see(row.request_id, inPlace); };
    }
    void see(std::uint64_t id, const std::function<bool(std::uint64_t)>& inPlace) {
        std::lock_guard<std::mutex> lock(mutex);
        // Rows with id 0 are passed over, and only the first other row counts. Later rows could
        // find the state already changed by the end of the answer.
        if (id == 0 || seen) return;
        seen = true;
        rowId = id;
        // The test sets returned right after the request call comes back, so false here means that
        // the call is still running.
        beforeReturn = !returned.load();
        // Evaluated at once, on the thread that handles the row; asking after the call had
        // returned would miss state that was recorded too late.
        stateInPlace = inPlace(id);
    }
    // Atomic because the test thread sets it without the mutex, while a row may be handled on
    // another thread.
    std::atomic<bool> returned{false};
    std::mutex mutex;
    bool seen = false;
    bool beforeReturn = false;
    bool stateInPlace = false;
    std::uint64_t rowId = 0;
};

// The broker answers, last row included, before the request call returns: everything the row
// handlers and the last-row hook match on is already recorded when the first row is handled.
TEST(GatewayQueryOperationsE2E, IdsAreInPlaceWhenTheAnswerComesBeforeTheCallReturns) {
    SimQuerySession s;
    ASSERT_TRUE(s.loggedIn);
    s.skipPacingWaits();
    HookLog hooks;
    hooks.install(s.peer);
    s.peer.beginFactDispatch();
    s.peer.setSubmissionRecoveryRequired(true);
    auto& raw = *s.session->callbacks;
    auto& book = s.peer.orderActivityBook();
    // Written by the id callback and read while a row is handled, which may be on different
    // threads.
    std::atomic<std::uint64_t> callerId{0};
    const auto keepId = [&callerId](std::uint64_t id) { callerId = id; };
    const auto bitClear = [&](Kind kind) { return (s.peer.completionMask() & kind) == 0; };

    struct Row {
        const char* name;
        const char* request;
        std::function<void(FirstRow*)> install;  // null: uninstall
        std::function<int()> run;
    };
    const Row rows[] = {
        {"orders", "ReqQryOrder",
         [&](FirstRow* f) {
             raw.setRawOrderCallback(f ? f->sink<pt::OrderUpdate>([&](std::uint64_t id) {
                 return book.isActiveQuery(id) && s.peer.factQueryId(Kind::Orders) == id &&
                        bitClear(Kind::Orders);
             })
                                       : nullptr);
         },
         [&] { return s.service.queryOrders(gt::QueryOrdersRequest{}); }},
        {"trades", "ReqQryTrade",
         [&](FirstRow* f) {
             raw.setRawTradeCallback(f ? f->sink<pt::TradeUpdate>([&](std::uint64_t id) {
                 // The hook log is searched for this very id, so buffering that began for an
                 // earlier query does not count.
                 return s.peer.factQueryId(Kind::Trades) == id &&
                        hooks.saw("beginBufferedQueryTrades", id) && bitClear(Kind::Trades);
             })
                                       : nullptr);
         },
         [&] { return s.service.queryTrades(gt::QueryTradesRequest{}); }},
        {"positions", "ReqQryInvestorPosition",
         [&](FirstRow* f) {
             raw.setRawPositionCallback(f ? f->sink<pt::PositionUpdate>([&](std::uint64_t id) {
                 return s.peer.factQueryId(Kind::Positions) == id &&
                        hooks.saw("notePositionStagingRequestId", id) &&
                        refreshRunningFor(s.peer, id) &&
                        hooks.saw("attachCloseOrderPositionRefresh", id) &&
                        bitClear(Kind::Positions);
             })
                                          : nullptr);
         },
         [&] { return s.service.queryPositions(gt::QueryPositionsRequest{}); }},
        {"position details", "ReqQryInvestorPositionDetail",
         [&](FirstRow* f) {
             raw.setRawPositionDetailCallback(
                 f ? f->sink<pt::PositionDetailUpdate>([&](std::uint64_t id) {
                     // Besides the service's own state, the caller's callback must have run by
                     // now, so a caller can match rows by id from the first one on.
                     return refreshRunningFor(s.peer, id) && callerId == id;
                 })
                   : nullptr);
         },
         [&] { return s.service.queryPositionDetails(3, keepId); }},
        {"exercise orders", "ReqQryExecOrder",
         [&](FirstRow* f) {
             raw.setRawExecOrderCallback(f ? f->sink<pt::ExecOrderUpdate>([&](std::uint64_t id) {
                 return s.peer.pendingExecOrderQueryId() == id && callerId == id;
             })
                                           : nullptr);
         },
         [&] { return s.service.queryExecOrders(gt::QueryExecOrdersRequest{}, keepId); }},
        {"account detail", "ReqQryTradingAccount",
         [&](FirstRow* f) {
             raw.setRawAccountCallback(f ? f->sink<pt::AccountUpdate>([&](std::uint64_t id) {
                 const auto requesters = s.peer.accountDetailRequesters();
                 const auto it = requesters.find(id);
                 return it != requesters.end() && it->second == "desk-9";
             })
                                         : nullptr);
         },
         [&] { return s.service.queryAccountDetail("desk-9"); }},
        {"all instruments", "ReqQryInstrument",
         [&](FirstRow* f) {
             if (!f) {
                 raw.setRawInstrumentCallback(nullptr);
                 return;
             }
             // This callback gets the id as a separate argument and not inside the row, so sink
             // does not fit. The pointer f is captured by value because the parameter is gone by
             // the time a row arrives.
             raw.setRawInstrumentCallback([&, f](const pt::InstrumentInfo&, std::int32_t id) {
                 f->see(static_cast<std::uint64_t>(id), [&](std::uint64_t rowId) {
                     return s.peer.catalogRequestId() == static_cast<std::int32_t>(rowId) &&
                            callerId == rowId;
                 });
             });
         },
         [&] { return s.service.queryInstrument("", keepId); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        s.peer.setCompletionMask(7);
        // Cleared so that an id kept by an earlier row cannot satisfy this one.
        callerId = 0;
        FirstRow first;
        // The order matters: the handler is installed first, then the early answer is armed, then
        // the query runs. Otherwise the first row could pass before anyone looks at it.
        row.install(&first);
        s.sim->answerBeforeReturn(row.request);
        const int result = row.run();
        first.returned = true;
        // Uninstalled before first leaves its scope, since the installed callbacks hold a pointer
        // to it.
        row.install(nullptr);
        EXPECT_GE(result, 0);
        std::lock_guard<std::mutex> lock(first.mutex);
        // If no row was seen, the fields below still hold their initial false and would report a
        // misleading cause.
        ASSERT_TRUE(first.seen);
        EXPECT_TRUE(first.beforeReturn) << "the answer came after the call returned";
        EXPECT_TRUE(first.stateInPlace) << "request id " << first.rowId;
    }
    s.peer.endFactDispatch();
}

// ---- Pacing against the broker's query limit ------------------------------------------------

// The broker's library refuses (-3) a second query within one second; queries from three
// threads at once are all taken because the gate starts them at least 1.1 s apart.
TEST(GatewayQueryOperationsE2E, PacedQueriesFromThreeThreadsStayUnderTheFrontsLimit) {
    // This test leaves the pacing waits on, as they are its subject. Six queries have five gaps of
    // at least 1.1 s, so it runs for 5.5 s or more.
    SimQuerySession s;
    ASSERT_TRUE(s.loggedIn);
    std::mutex mutex;
    std::vector<std::int64_t> starts;
    std::vector<int> results;
    // Read inside the request-id callback, whose thread holds the gate.
    const auto recordStart = [&](std::uint64_t) {
        std::lock_guard<std::mutex> lock(mutex);
        // Each entry is added while the gate is held, so the list is already in the order in which
        // the queries started and needs no sorting.
        starts.push_back(s.peer.lastQueryStartNsInsideGate());
    };
    const std::function<int()> queries[] = {
        [&] { return s.service.queryAccount(gt::QueryAccountRequest{}, recordStart); },
        [&] { return s.service.queryInvestorInfo(recordStart); },
        [&] { return s.service.queryExchange("", recordStart); },
    };
    std::vector<std::thread> threads;
    for (const auto& query : queries) {
        threads.emplace_back([&] {
            // Two queries for each of the three threads make six, so a thread's second query also
            // has to compete with the other threads.
            for (int i = 0; i < 2; ++i) {
                // Called without holding the mutex, because recordStart locks the same one during
                // the query; taking it earlier would deadlock.
                const int r = query();
                std::lock_guard<std::mutex> lock(mutex);
                results.push_back(r);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Six zeros mean that every query was taken; a single -3 from the front would show up here.
    EXPECT_EQ(results, std::vector<int>(6, 0));
    ASSERT_EQ(starts.size(), 6u);
    for (std::size_t i = 1; i < starts.size(); ++i) {
        // Compares neighbours across all threads, so the spacing has to hold for the session as a
        // whole and not just within one thread.
        EXPECT_GE(starts[i] - starts[i - 1], GatewayService::kQueryPacing.count());
    }
}

}  // namespace
