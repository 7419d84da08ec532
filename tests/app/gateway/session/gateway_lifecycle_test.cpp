/*
 * Drives a GatewayService without a site session through start, stop, restart and logout, and
 * checks its log lines, threads, task order and event delivery. Tests post work from the test
 * thread, the service's threads run it, and results come back through atomics or locked containers
 * that waitFor polls. Where an interleaving has to be fixed, one latch reports that a control task
 * is running and another holds it there while more work is queued. Tasks capture test locals by
 * reference, and locals declared after the service die before it, so a test that starts threads
 * stops them before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "gateway/gateway_service.h"
#include "gateway_test_peer.h"
#include "log_capture.h"
#include "test_util.h"

namespace gt = gateway::types;
using gwtest::Latch;
using testutil::waitFor;

namespace {

// Records what ran, in order, from any thread.
class Trace {
  public:
    void add(const std::string& s) {
        std::lock_guard<std::mutex> lock(m);
        items.push_back(s);
    }
    // Returns a copy, so the caller can compare it without holding the lock while tasks may still
    // be adding.
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(m);
        return items;
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(m);
        return items.size();
    }

  private:
    // Guards items. The readers lock it too, which is why they are not const.
    std::mutex m;
    std::vector<std::string> items;
};

// The index of the first line holding `needle`; npos when none does.
std::size_t indexOfLine(const testutil::LogCapture& log, const std::string& needle) {
    const auto lines = log.lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A substring match, so a needle may leave out a variable tail, such as the path after
        // "file not found: ".
        if (lines[i].second.find(needle) != std::string::npos) return i;
    }
    return std::string::npos;
}

}  // namespace

TEST(GatewayLifecycle, StopOnANeverStartedServiceReturnsAtOnceAndLogsNothing) {
    testutil::LogCapture log;
    {
        GatewayService service(GatewayConfig{});
        service.stop();
        service.stop();
    }  // and the destructor's stop
    // Read after the inner scope has closed, so a line logged by the destructor would be caught
    // too.
    EXPECT_TRUE(log.linesFrom("gateway_service").empty()) << log.all();
}

TEST(GatewayLifecycle, StartLogsItsStepsInOrderAndStopUndoesThem) {
    // Pointing the rule path into an empty directory makes the load fail with a known message,
    // whatever rule file the machine has. start() still has to return true.
    testutil::TempDir rules;  // no rule file there
    ::setenv("TESK_THRESHOLD_RULES", rules.file("threshold_rules.json").c_str(), 1);
    testutil::LogCapture log;
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    ASSERT_TRUE(service.start());
    EXPECT_TRUE(peer.controlRunning());
    EXPECT_TRUE(peer.dispatchJoinable());
    EXPECT_TRUE(peer.timerJoinable());

    const std::vector<std::string> startOrder = {
        "Starting GatewayService...",
        "GatewayService runtime-site mode: CTP handlers will be initialized during login",
        "InfoRateEngine created successfully (in-memory mode)",
        "GatewayService started successfully",
        "GatewayService::dbLoadThresholdRules: failed to load from file: file not found: ",
        "Connection status snapshot pushed: Trader=NO, MD=NO",
    };
    // Holds the index of the previous hit, so each step must appear no earlier than the one before
    // it. Hits at 0, 1, 4 pass, since other lines may lie between; hits at 0, 2, 1 fail at the
    // third.
    std::size_t last = 0;
    for (const auto& line : startOrder) {
        const auto at = indexOfLine(log, line);
        ASSERT_NE(at, std::string::npos) << "missing: " << line << "\n" << log.all();
        EXPECT_GE(at, last) << line;
        last = at;
    }
    // The thread start lines are waited for and left out of startOrder: the threads run alongside
    // start(), so their place among its own lines is not fixed.
    EXPECT_TRUE(waitFor([&] { return log.contains("GatewayService control thread started"); }));
    EXPECT_TRUE(waitFor([&] { return log.contains("Event dispatch thread started"); }));
    EXPECT_TRUE(
        waitFor([&] { return log.contains("GatewayService background timer thread started"); }));

    service.stop();
    EXPECT_FALSE(peer.controlRunning());
    EXPECT_FALSE(peer.dispatchJoinable());
    EXPECT_FALSE(peer.timerJoinable());
    // The control thread ends first, then the timer, then dispatch. The lines are looked up
    // without waiting, so they must all be logged by the time stop() returns.
    const std::vector<std::string> stopOrder = {
        "Stopping GatewayService...",
        "GatewayService control thread stopped",
        "GatewayService background timer thread stopped",
        "Event dispatch thread stopped",
        "GatewayService stopped",
    };
    last = 0;
    for (const auto& line : stopOrder) {
        const auto at = indexOfLine(log, line);
        ASSERT_NE(at, std::string::npos) << "missing: " << line << "\n" << log.all();
        EXPECT_GE(at, last) << line;
        last = at;
    }

    // A second stop does nothing more.
    const auto linesAfterStop = log.linesFrom("gateway_service").size();
    service.stop();
    EXPECT_EQ(log.linesFrom("gateway_service").size(), linesAfterStop) << log.all();
}

TEST(GatewayLifecycle, StartTwiceReturnsTrueAndStartsEachThreadOnce) {
    testutil::LogCapture log;
    GatewayService service(GatewayConfig{});
    ASSERT_TRUE(service.start());
    // A repeated start() counts as success: it leaves a warning but must not repeat the start
    // steps.
    EXPECT_TRUE(service.start());
    EXPECT_EQ(log.count(LogLevel::WARN, "GatewayService already started"), 1u);
    service.stop();
    // Counted after stop() has ended the threads, so a surplus thread that was slow to log its
    // start line would still be noticed.
    EXPECT_EQ(log.count(LogLevel::INFO, "GatewayService control thread started"), 1u);
    EXPECT_EQ(log.count(LogLevel::INFO, "Event dispatch thread started"), 1u);
    EXPECT_EQ(log.count(LogLevel::INFO, "GatewayService background timer thread started"), 1u);
    EXPECT_EQ(log.count(LogLevel::INFO, "Starting GatewayService..."), 1u);
}

TEST(GatewayLifecycle, StartEmitsOneConnectionStatusWithNoSiteSession) {
    GatewayService service(GatewayConfig{});
    std::mutex m;
    std::vector<gt::ConnectionStatus> seen;
    // Set before start(), because start() itself causes the one status this test expects. The
    // handler runs on another thread, hence the lock around seen.
    service.setConnectionStatusHandler([&](const gt::ConnectionStatus& s) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(s);
    });
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(m);
        return !seen.empty();
    }));
    service.stop();  // a stop with no session to release emits nothing
    std::lock_guard<std::mutex> lock(m);
    // The wait above is satisfied by the first status; the exact count is taken after stop(), so a
    // second delivered one fails here.
    ASSERT_EQ(seen.size(), 1u);
    const auto& s = seen[0];
    EXPECT_EQ(s.session_generation, 0u);
    EXPECT_EQ(s.session_lifecycle, "LOGIN_REQUIRED");
    EXPECT_EQ(s.persistence_readiness, "READY");
    EXPECT_EQ(s.startup_reconciliation, "IDLE");
    EXPECT_EQ(s.bootstrap_status, "IDLE");
    EXPECT_EQ(s.bootstrap_phase, "idle");
    EXPECT_EQ(s.instrument_refresh_status, "NOT_REQUIRED");
    EXPECT_FALSE(s.site_connected);
    EXPECT_FALSE(s.trader_ready);
    EXPECT_TRUE(s.site_id.empty());
    EXPECT_TRUE(s.trading_day.empty());
}

TEST(GatewayLifecycle, RestartAfterStopRunsTheSameStepsAgain) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    ASSERT_TRUE(service.start());
    service.stop();
    // Refusal belongs to the stopped state, not to the absence of a thread: before the first
    // start() the same call is accepted and the task is kept.
    EXPECT_FALSE(service.postControlTask([] {}));  // refused while stopped
    ASSERT_TRUE(service.start());
    std::atomic<bool> ran{false};
    // Accepted again, so start() must have cleared the stopping state that the earlier stop() left
    // behind.
    EXPECT_TRUE(service.postControlTask([&] { ran = true; }));
    EXPECT_TRUE(waitFor([&] { return ran.load(); }));
    service.stop();
    EXPECT_FALSE(peer.controlRunning());
}

TEST(GatewayLifecycle, TasksPostedBeforeStartRunInPostingOrderOnceStarted) {
    GatewayService service(GatewayConfig{});
    Trace trace;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(service.postControlTask([&trace, i] { trace.add("t" + std::to_string(i)); }));
    }
    ASSERT_TRUE(service.postQueryTask([&trace] { trace.add("query"); }));
    // The posts were accepted, but no thread exists yet to run them, so they wait in the queue.
    EXPECT_EQ(trace.size(), 0u);
    ASSERT_TRUE(service.start());
    // Five control tasks plus one query task make six entries. Waiting for all of them before
    // stop() shows that normal running, not the drain at stop, executed them.
    ASSERT_TRUE(waitFor([&] { return trace.size() == 6; }));
    service.stop();
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4", "query"}));
}

TEST(GatewayLifecycle, ATaskPostedFromATaskRunsAfterEverythingAlreadyQueued) {
    GatewayService service(GatewayConfig{});
    Trace trace;
    Latch firstRunning;
    Latch release;
    ASSERT_TRUE(service.postControlTask([&] {
        // Once this latch opens, the first task has left the queue and occupies the control
        // thread, so whatever the test posts next is certain to line up behind it.
        firstRunning.open();
        release.wait();
        trace.add("first");
        // Posted while the query and session tasks are already waiting, so it goes behind both. It
        // must not run inline, even though the caller is on the control thread.
        service.postControlTask([&] { trace.add("posted-by-first"); });
    }));
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(firstRunning.wait());
    // Queued ahead of the control task and expected to run ahead of it: query and control tasks
    // share one posting order, and neither kind overtakes the other.
    ASSERT_TRUE(service.postQueryTask([&] { trace.add("query-queued-earlier"); }));
    ASSERT_TRUE(service.postControlTask([&] {
        trace.add("session-queued-earlier");
        EXPECT_TRUE(service.isOnControlThread());
    }));
    EXPECT_FALSE(service.isOnControlThread());
    // Opened after both posts are in; opening it earlier would let the first task post its
    // follow-up ahead of them.
    release.open();
    ASSERT_TRUE(waitFor([&] { return trace.size() == 4; }));
    service.stop();
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"first", "query-queued-earlier",
                                                     "session-queued-earlier", "posted-by-first"}));
}

TEST(GatewayLifecycle, StoppingDrainsQueuedTasksAndRefusesTasksTheyPost) {
    testutil::LogCapture log;
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    Trace trace;
    Latch blockerRunning;
    Latch release;
    std::atomic<int> refusedPosts{0};
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.postControlTask([&] {
        blockerRunning.open();
        release.wait();
        trace.add("blocker");
    }));
    // Without this wait the stop could begin before the blocker runs, and the queue behind it
    // would not be held in place.
    ASSERT_TRUE(blockerRunning.wait());
    ASSERT_TRUE(service.postControlTask([&] {
        // By now the stop request is in: this task still runs, but what it posts is refused.
        EXPECT_TRUE(waitFor([&] { return peer.controlStopping(); }));
        trace.add("queued-1");
        // The refusal is seen through the return value. Were the task accepted instead, "never"
        // could turn up in the trace and the drain would have more work to do.
        if (!service.postControlTask([&] { trace.add("never"); })) ++refusedPosts;
    }));
    ASSERT_TRUE(service.postControlTask([&] { trace.add("queued-2"); }));

    // Run on its own thread because stopping waits for the queue to drain, and the blocker at its
    // head waits for a latch that this thread opens further down. Calling it here directly would
    // hang.
    auto stopper = std::async(std::launch::async, [&] { peer.stopControlThread(); });
    ASSERT_TRUE(waitFor([&] { return peer.controlStopping(); }));
    // Posts from outside are refused from the moment the stop is requested, although earlier tasks
    // are still waiting to run.
    EXPECT_FALSE(service.postControlTask([&] { trace.add("never"); }));
    release.open();
    stopper.get();

    EXPECT_EQ(trace.get(), (std::vector<std::string>{"blocker", "queued-1", "queued-2"}));
    EXPECT_EQ(refusedPosts.load(), 1);
    // One warning comes from the post inside queued-1 and one from the test thread's post.
    EXPECT_EQ(log.count(LogLevel::WARN, "Dropping control task because control thread is stopping"),
              2u);
    EXPECT_EQ(peer.queuedControlTasks(), 0u);
    service.stop();
}

TEST(GatewayLifecycle, ATaskThatThrowsDoesNotEndTheControlThread) {
    testutil::LogCapture log;
    GatewayService service(GatewayConfig{});
    Trace trace;
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.postControlTask([] { throw std::runtime_error("boom"); }));
    // Not derived from std::exception, so a handler for that type alone would let it escape and
    // end the process.
    ASSERT_TRUE(service.postControlTask([] { throw 42; }));
    ASSERT_TRUE(service.postControlTask(std::function<void()>()));  // an empty task is skipped
    ASSERT_TRUE(service.postControlTask([&] { trace.add("after"); }));
    ASSERT_TRUE(waitFor([&] { return trace.size() == 1; }));
    service.stop();
    EXPECT_EQ(log.count(LogLevel::ERROR, "Exception in GatewayService control task: boom"), 1u);
    // This shorter text also matches the "boom" line, so the two hits are the two throwing tasks.
    // A third would mean that the empty task had been called.
    EXPECT_EQ(log.count(LogLevel::ERROR, "Exception in GatewayService control task: "), 2u);
}

TEST(GatewayLifecycle, APassedRefreshDeadlineIsCheckedOnceNotInALoop) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    Trace trace;
    // Gives the control thread fresh turns, in which a deadline that was still armed would be
    // checked again. The trace keeps growing across calls, so each call waits for two entries more
    // than it found: 0 to 2, 2 to 4, 4 to 6. A failed ASSERT in here leaves the lambda, not the
    // test.
    const auto runTwoTasks = [&] {
        const std::size_t before = trace.size();
        ASSERT_TRUE(service.postControlTask([&] { trace.add("a"); }));
        ASSERT_TRUE(service.postControlTask([&] { trace.add("b"); }));
        ASSERT_TRUE(waitFor([&] { return trace.size() == before + 2; }));
    };
    // A passed deadline is checked once: whatever the check leaves, the thread must go back to
    // sleep rather than check the same deadline again and again.
    peer.setBootstrap("IDLE", false, "PENDING");
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    peer.setRefreshDeadline(past);
    // Starts the control thread alone, so no timer or dispatch thread takes part in the count. The
    // deadline is set beforehand and has already passed when the thread first looks.
    peer.startControlThread();
    ASSERT_TRUE(waitFor([&] { return peer.refreshExpiryChecks() >= 1; }));
    runTwoTasks();
    // The wait above accepts one or more checks; after two further tasks the number must still be
    // exactly one.
    EXPECT_EQ(peer.refreshExpiryChecks(), 1u);

    // The check ended that refresh; another one's deadline is checked once too, at the
    // thread's next turn.
    EXPECT_EQ(peer.bootstrap().refreshStatus, "FAILED");
    peer.setBootstrap("IDLE", false, "PENDING");
    // Also in the past, but one second earlier, so it is a different value from the deadline
    // already checked.
    peer.setRefreshDeadline(past - std::chrono::seconds(1));
    runTwoTasks();
    ASSERT_TRUE(waitFor([&] { return peer.refreshExpiryChecks() >= 2; }));
    runTwoTasks();
    EXPECT_EQ(peer.refreshExpiryChecks(), 2u);
    peer.stopControlThread();
}

TEST(GatewayLifecycle, QueuedEventsAreNotDeliveredOnceStopHasBegun) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    std::atomic<int> delivered{0};
    service.setAccountHandler([&](const gt::AccountSnapshot&) { ++delivered; });
    ASSERT_TRUE(service.start());
    // If the start's status were still waiting here, it could be counted with the two account
    // events and the 2 expected below would become 3.
    ASSERT_TRUE(waitFor([&] { return peer.queuedEvents() == 0; }));  // the start's status

    // The dispatch thread is idle; two events arrive together with the stop request.
    std::vector<GatewayService::Event> events(2);
    for (auto& e : events) {
        e.type = GatewayService::Event::Type::Account;
        e.payload = std::make_shared<gt::AccountSnapshot>();
    }
    // Events and stop flag go in through a single call, so the dispatch thread gets no chance to
    // deliver the events before it sees the stop.
    peer.queueEventsAndRaiseDispatchStop(std::move(events));
    service.stop();
    EXPECT_EQ(delivered.load(), 0);
    // Undelivered events are left in the queue, not discarded.
    EXPECT_EQ(peer.queuedEvents(), 2u);

    // Events pushed after the stop stay queued: nothing delivers them.
    service.pushEvent(GatewayService::Event::Type::Account,
                      std::make_shared<gt::AccountSnapshot>());
    EXPECT_EQ(peer.queuedEvents(), 3u);
    EXPECT_EQ(delivered.load(), 0);
}

TEST(GatewayLifecycle, SiteProbeTargetsFollowTheSiteListAndSkipEntriesWithoutDefinition) {
    GatewayConfig config;
    // Four entries, of which the group and s3 have no matching definition, so two probe targets
    // remain.
    config.sites = {
        {"group-a", "Group A", "", "group", "", "", ""},
        {"s1", "", "9999", "site", "group-a", "", ""},
        {"s2", "Second listed", "8888", "site", "group-a", "", ""},
        {"s3", "No definition", "7777", "site", "", "", ""},
    };
    SiteDefinition d2;
    d2.site_id = "s2";
    d2.site_name = "Second defined";
    d2.ctp.td_front = "tcp://10.0.0.2:41205";
    d2.ctp.md_front = "tcp://10.0.0.2:41213";
    SiteDefinition d1;
    d1.site_id = "s1";
    d1.site_name = "First defined";
    d1.ctp.td_front = "tcp://10.0.0.1:41205";
    d1.ctp.md_front = "tcp://10.0.0.1:41213";
    SiteDefinition d1dup = d1;  // a repeated id: the first definition wins
    d1dup.ctp.td_front = "tcp://10.9.9.9:1";
    // Listed as s2 before s1, the reverse of config.sites, so the order of the targets shows which
    // list decides it.
    config.site_definitions = {d2, d1, d1dup};

    GatewayService service(config);
    const auto targets = service.copySiteProbeTargets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].site_id, "s1");
    EXPECT_EQ(targets[0].site_name, "First defined");  // the list entry's name is empty
    // The repeated definition carries a different front address, which would show up here if it
    // had replaced the first.
    EXPECT_EQ(targets[0].td_front, "tcp://10.0.0.1:41205");
    EXPECT_EQ(targets[0].md_front, "tcp://10.0.0.1:41213");
    EXPECT_EQ(targets[1].site_id, "s2");
    // A name in the list entry takes precedence over the one in the definition.
    EXPECT_EQ(targets[1].site_name, "Second listed");
    EXPECT_EQ(targets[1].td_front, "tcp://10.0.0.2:41205");

    // getSites() keeps the entries that the probe targets leave out.
    ASSERT_EQ(service.getSites().size(), 4u);
    EXPECT_EQ(service.getSites()[0].node_type, "group");
    EXPECT_TRUE(GatewayService(GatewayConfig{}).copySiteProbeTargets().empty());
}

TEST(GatewayLifecycle, AccessorsWithoutASiteSession) {
    GatewayConfig config;
    config.ctp.broker_id = "9999";
    GatewayService service(config);
    EXPECT_EQ(service.currentSiteId(), "");
    // With no session the broker id comes from config.ctp, whereas the site id stays empty.
    EXPECT_EQ(service.currentBrokerId(), "9999");
    EXPECT_EQ(service.tradingApi(), nullptr);
    EXPECT_EQ(service.marketDataApi(), nullptr);
    EXPECT_EQ(service.currentSessionGen(), 0u);
    EXPECT_FALSE(service.isTraderReady());
    EXPECT_FALSE(service.isMdReady());
    EXPECT_FALSE(service.hasLogoutWork());
    EXPECT_FALSE(service.bootstrapBlocksExternalQuery());
}

TEST(GatewayLifecycle, LogoutWithoutASessionReturnsZeroWithItsInfoLine) {
    testutil::LogCapture log;
    GatewayService service(GatewayConfig{});
    ASSERT_TRUE(service.start());
    // A marker value: a logout that succeeds must leave the caller's error text alone.
    std::string error = "untouched";
    EXPECT_EQ(service.logout(&error), 0);
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(service.logout(nullptr), 0);
    // One line for each of the two calls so far, with and without an error string.
    EXPECT_EQ(log.count(LogLevel::INFO,
                        "logout requested with no active provider APIs; session already released"),
              2u);
    EXPECT_EQ(service.currentSessionGen(), 0u);
    service.stop();
    // Before start and after stop the release runs on the caller's thread.
    EXPECT_EQ(service.logout(nullptr), 0);
}

TEST(GatewayLifecycle, LogoutDuringASessionSwitchIsRefused) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    peer.beginLoginGeneration();
    // The ending flag alone is enough for the refusal. The service has not been started, so no
    // release is actually under way.
    peer.setSessionEnding(true);
    std::string error;
    EXPECT_EQ(service.logout(&error), -12);
    EXPECT_EQ(error, "交易会话正在切换，请稍后重试");
}

TEST(GatewayLifecycle, EverySixtiethTimerTickDoesTheMinuteWork) {
    testutil::TempDir dir;
    // The line counted below is logged at DEBUG, so the logger is set to that level, with its
    // files kept in the temporary directory.
    Logger::instance().init(dir.path(), "DEBUG");
    testutil::LogCapture log;
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    // Ticks count from 0, so 0 to 58 are the first fifty-nine and must not do the minute work;
    // tick 59 is the sixtieth.
    for (int tick = 0; tick < 59; ++tick) peer.runTimerTick(tick);
    EXPECT_EQ(log.count(LogLevel::DEBUG, "InfoRate: Using in-memory statistics"), 0u);
    peer.runTimerTick(59);
    EXPECT_EQ(
        log.count(LogLevel::DEBUG, "InfoRate: Using in-memory statistics (file saving disabled)"),
        1u);
}
