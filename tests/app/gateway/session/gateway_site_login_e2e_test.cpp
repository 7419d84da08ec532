// A site login on the real road against the simulated broker front: the login task and worker,
// the provider session from the CTP makers, the trader's connection reports, reconnect
// recovery, the release and the logout.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "gateway/gateway_service.h"
#include "log_capture.h"
#include "site_login_sim.h"
#include "wait_for.h"

namespace gt = gateway::types;
namespace pt = ports::trading;
using gwtest::SimSiteLogin;
using State = GatewayService::SiteSessionState;
using testutil::waitFor;

namespace {

constexpr std::chrono::milliseconds kShortConnectWait{300};

// Waits until the service has delivered everything queued before this call.
void drainEvents(SimSiteLogin& site) {
    const std::size_t before = site.errorsCopy().size();
    site.service->pushGatewayError(-9999, "sentinel", "test");
    ASSERT_TRUE(waitFor([&] { return site.errorsCopy().size() > before; }));
}

bool isReleased(SimSiteLogin& site) {
    return site.state() == State::Idle && !site.service->tradingApi() &&
           !site.service->marketDataApi() && site.service->currentSiteId().empty();
}

}  // namespace

TEST(GatewaySiteLogin, LoginReachesActiveWithTheAccountBound) {
    testutil::LogCapture log;
    SimSiteLogin site;
    ASSERT_TRUE(site.started);
    EXPECT_EQ(site.service->currentSessionGen(), 0u);

    ASSERT_TRUE(site.loginActive());
    EXPECT_EQ(site.service->currentSessionGen(), 1u);
    EXPECT_EQ(site.peer->accountId(), "u1");
    EXPECT_EQ(site.peer->loginUserId(), "");
    EXPECT_EQ(site.sim->loginCount(), 1);
    EXPECT_EQ(site.service->currentSiteId(), "sim");
    EXPECT_EQ(site.service->currentBrokerId(), "9999");
    EXPECT_EQ(site.service->getTradingDay(), "20261214");
    EXPECT_NE(site.service->getSessionID(), 0);
    // Kept at login, with no info-rate engine in the service.
    EXPECT_EQ(site.peer->cachedTradingDay(), "20261214");
    EXPECT_EQ(log.countMessage(LogLevel::INFO,
                               "GatewayService: Trading day cache initialized to 20261214"),
              1u);
    EXPECT_EQ(log.countMessage(LogLevel::INFO, "Login accepted for site=sim"), 1u);
    EXPECT_EQ(log.countMessage(LogLevel::INFO,
                               "Login worker launched for site=sim, session_gen=1, start_md=true"),
              1u);
    // The worker's last line may follow the trader's answer.
    EXPECT_TRUE(waitFor([&] {
        return log.countMessage(LogLevel::INFO,
                                "Login request sent successfully for site=sim, session_gen=1") ==
               1u;
    }));
    // The password reaches no log line.
    EXPECT_FALSE(log.contains("pw1"));

    // The first logged-in report still shows the state it found.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& s : site.statusesCopy()) {
            if (s.trader_logged_in) return true;
        }
        return false;
    }));
    gt::ConnectionStatus first;
    for (const auto& s : site.statusesCopy()) {
        if (s.trader_logged_in) {
            first = s;
            break;
        }
    }
    EXPECT_EQ(first.session_lifecycle, "LOGIN_REQUIRED");
    EXPECT_TRUE(first.trader_connected);
    EXPECT_EQ(first.site_id, "sim");
    EXPECT_EQ(first.provider_id, "ctp");
    EXPECT_EQ(first.provider_session_id, "sim:u1");
    EXPECT_EQ(first.account_id, "u1");
    EXPECT_EQ(first.session_generation, 1u);
    EXPECT_EQ(first.trading_day, "20261214");
    // Logged in, but orders wait for the session bootstrap.
    EXPECT_FALSE(first.trader_ready);
    std::string gate;
    EXPECT_FALSE(site.service->isSubmissionGateOpen(&gate));

    // The market-data session logs in as well and says so in a status of its own.
    EXPECT_TRUE(waitFor([&] {
        for (const auto& s : site.statusesCopy()) {
            if (s.md_logged_in && s.md_connected) return true;
        }
        return false;
    }));
}

TEST(GatewaySiteLogin, RefusedLoginsAnswerAtOnceWithTheirTexts) {
    testutil::LogCapture log;
    SimSiteLogin site;
    struct Case {
        const char* name;
        const char* site;
        const char* user;
        const char* password;
        const char* text;
        LogLevel level;
        const char* logged;
    };
    const Case cases[] = {
        {"empty user", "sim", "", "pw1", "请输入账号和密码", LogLevel::ERROR,
         "login failed: User ID or password is empty"},
        {"empty password", "sim", "u1", "", "请输入账号和密码", LogLevel::ERROR,
         "login failed: User ID or password is empty"},
        {"unknown site", "nowhere", "u1", "pw1", "交易站点无效", LogLevel::ERROR,
         "login failed: unknown site_id=nowhere"},
        {"site id differs in case", "SIM", "u1", "pw1", "交易站点无效", LogLevel::ERROR,
         "login failed: unknown site_id=SIM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const auto logged = log.countMessage(c.level, c.logged);
        EXPECT_EQ(site.service->login(c.site, c.user, c.password, &error, true), -1);
        EXPECT_EQ(error, c.text);
        EXPECT_EQ(log.countMessage(c.level, c.logged), logged + 1);
        EXPECT_EQ(site.state(), State::Idle);
    }
    EXPECT_EQ(site.service->currentSessionGen(), 0u);

    // A second login while the first one runs is refused, never queued.
    std::string error;
    ASSERT_EQ(site.service->login("u1", "pw1", &error), 0);
    EXPECT_EQ(site.service->login("sim", "u1", "pw1", &error, true), -1);
    EXPECT_EQ(error, "交易服务正在切换，请稍后重试");
    EXPECT_EQ(log.count(LogLevel::WARN, "login rejected: site session busy, state="), 1u);
    ASSERT_TRUE(waitFor([&] { return site.state() == State::Active; }));
    EXPECT_EQ(site.service->currentSessionGen(), 1u);
    EXPECT_EQ(site.sim->loginCount(), 1);
}

TEST(GatewaySiteLogin, LoginWhileTheControlThreadStopsIsRefused) {
    SimSiteLogin site;
    site.peer->stopControlThread();
    std::string error;
    EXPECT_EQ(site.service->login("sim", "u1", "pw1", &error, true), -1);
    EXPECT_EQ(error, "交易服务正在关闭，请稍后重试");
    EXPECT_EQ(site.state(), State::Idle);
    EXPECT_EQ(site.service->currentSessionGen(), 0u);
}

TEST(GatewaySiteLogin, LoginWithoutASiteNeedsExactlyOneListed) {
    testutil::LogCapture log;
    SimSiteLogin site([](GatewayConfig& config, const testutil::TempDir&) {
        GatewaySite second = config.sites.front();
        second.site_id = "other";
        config.sites.push_back(second);
    });
    std::string error;
    EXPECT_EQ(site.service->login("u1", "pw1", &error), -1);
    EXPECT_EQ(error, "请选择交易站点");
    EXPECT_EQ(log.countMessage(
                  LogLevel::ERROR,
                  "login failed: site_id is required when no active site is selected"),
              1u);
}

// Failures after the login was accepted: a gateway error with context "Login", then a release
// that leaves the service Idle at generation 2.
TEST(GatewaySiteLogin, WorkerFailuresReportAndRelease) {
    enum class Setup { DurableOverlay, NoSession, FrontRefuses, LoginCallRefused };
    struct Case {
        const char* name;
        Setup setup;
        int code;
        const char* message;
        int makerCalls;  // -1: not counted
    };
    const Case cases[] = {
        {"overlay asks for durable recovery", Setup::DurableOverlay, -1001,
         "当前配置不支持持久恢复模式", 0},
        {"maker without a session", Setup::NoSession, -1001, "交易服务初始化失败", 1},
        {"front refuses connections", Setup::FrontRefuses, -1002,
         "Timed out waiting for Trader connection", -1},
        {"trader login call refused", Setup::LoginCallRefused, -7,
         "Trading adapter login rejected, error_code=-7", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::LogCapture log;
        SimSiteLogin site([&](GatewayConfig& config, const testutil::TempDir& dir) {
            if (c.setup == Setup::DurableOverlay) {
                config.site_definitions.front().behavior_overlay = dir.write(
                    "overlay.ini", "[Recovery]\ndurable_submission_recovery_enabled=true\n");
            }
        });
        std::atomic<int> makerCalls{0};
        if (c.setup == Setup::NoSession) {
            site.service->setProviderSessionMaker(
                [&](const CTPProviderConfig&, const pt::ConnectionConfig&) {
                    ++makerCalls;
                    return std::shared_ptr<pt::ProviderSession>();
                });
        } else if (c.setup == Setup::DurableOverlay) {
            site.service->setProviderSessionMaker(
                [&](const CTPProviderConfig& ctp, const pt::ConnectionConfig& connection) {
                    ++makerCalls;
                    return adapters::ctp::CTPProviderSessionFactory(ctp).create(connection);
                });
        }
        if (c.setup == Setup::FrontRefuses) {
            site.sim->refuseConnectionsFor(std::chrono::minutes(5));
            site.peer->setLoginWaits(kShortConnectWait, std::chrono::milliseconds(20),
                                     std::chrono::seconds(3));
        }
        if (c.setup == Setup::LoginCallRefused) site.sim->failNextCall("ReqUserLogin", -7);

        // Without market data where the front refuses: its connect would wait 10 s on its own.
        const bool startMd = c.setup != Setup::FrontRefuses;
        std::string error;
        ASSERT_EQ(site.service->login("sim", "u1", "pw1", &error, startMd), 0) << error;
        ASSERT_TRUE(waitFor([&] { return site.hasError(c.code, "Login"); }));
        bool found = false;
        for (const auto& e : site.errorsCopy()) {
            if (e.error_id == c.code && e.context == "Login") found = e.message == c.message;
        }
        EXPECT_TRUE(found);
        ASSERT_TRUE(waitFor([&] { return site.service->currentSessionGen() == 2u; }));
        ASSERT_TRUE(waitFor([&] { return isReleased(site); }));
        if (c.makerCalls >= 0) {
            EXPECT_EQ(makerCalls.load(), c.makerCalls);
        }
        EXPECT_EQ(site.sim->loginCount(), 0);
        EXPECT_TRUE(site.peer->activeCtp().password.empty());
        // Released: a new login is accepted.
        EXPECT_EQ(site.service->login("sim", "u1", "pw1", &error, true), 0) << error;
    }
}

TEST(GatewaySiteLogin, ReleaseDuringTheWorkersWaitCancelsIt) {
    testutil::LogCapture log;
    SimSiteLogin site;
    site.sim->refuseConnectionsFor(std::chrono::minutes(5));
    std::string error;
    ASSERT_EQ(site.service->login("sim", "u1", "pw1", &error, false), 0);
    ASSERT_TRUE(waitFor([&] {
        return log.countMessage(LogLevel::INFO,
                                "Login worker started for site=sim, session_gen=1, start_md=false") ==
                   1u &&
               log.countMessage(LogLevel::INFO,
                                "Skipping MD Handler initialization for site=sim") == 1u &&
               site.state() == State::LoginRequested;
    }));
    // Without market data the session has no market-data adapter at all.
    EXPECT_NE(site.service->tradingApi(), nullptr);
    EXPECT_EQ(site.service->marketDataApi(), nullptr);
    site.service->releaseCurrentSiteSession();
    EXPECT_EQ(log.countMessage(LogLevel::INFO,
                               "Login worker cancelled before login request, session_gen=1"),
              1u);
    EXPECT_TRUE(isReleased(site));
    EXPECT_EQ(site.service->currentSessionGen(), 2u);
    EXPECT_EQ(site.sim->loginCount(), 0);
    EXPECT_FALSE(site.hasError(-1002, "Login"));
}

TEST(GatewaySiteLogin, TraderDropWhileActiveInvalidatesAndRecoversOnTheSameDay) {
    testutil::LogCapture log;
    SimSiteLogin site;
    ASSERT_TRUE(site.loginActive());
    const auto epoch = site.peer->recoveryEpoch();
    const auto bootstrapEpoch = site.peer->bootstrapEpoch();
    EXPECT_EQ(site.peer->recoveryState(), 0);

    site.sim->dropAllConnections();
    ASSERT_TRUE(waitFor([&] { return site.peer->recoveryEpoch() == epoch + 1; }));
    EXPECT_EQ(site.peer->recoveryState(), 1);  // Pending
    EXPECT_EQ(site.peer->bootstrapEpoch(), bootstrapEpoch + 1);
    EXPECT_EQ(site.state(), State::Active);

    // The adapter's own reconnect logs in again; the day is the same, so nothing is released.
    ASSERT_TRUE(waitFor([&] { return site.sim->loginCount() == 2; }));
    ASSERT_TRUE(waitFor([&] { return site.service->tradingApi()->isLoggedIn(); }));
    drainEvents(site);
    EXPECT_EQ(site.state(), State::Active);
    EXPECT_EQ(site.service->currentSessionGen(), 1u);
    EXPECT_FALSE(site.hasError(-1004, "SessionRecovery"));
    EXPECT_FALSE(site.hasError(-1004, "Login"));
}

TEST(GatewaySiteLogin, ReconnectIntoANewTradingDayReleasesTheSession) {
    testutil::LogCapture log;
    SimSiteLogin site;
    ASSERT_TRUE(site.loginActive());
    std::string error;
    ASSERT_TRUE(site.sim->advanceTradingDay("20261215", &error)) << error;
    site.sim->dropAllConnections();

    ASSERT_TRUE(waitFor([&] { return site.hasError(-1004, "SessionRecovery"); }));
    const std::string expected =
        "Trading day changed during automatic reconnect: 20261214 -> 20261215; releasing "
        "session instead of recovering";
    bool found = false;
    for (const auto& e : site.errorsCopy()) {
        if (e.context == "SessionRecovery") found = e.message == expected;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(log.countMessage(LogLevel::WARN, "GatewayService: " + expected), 1u);
    ASSERT_TRUE(waitFor([&] { return isReleased(site); }));
    EXPECT_EQ(site.service->currentSessionGen(), 2u);
    EXPECT_EQ(site.peer->cachedTradingDay(), "");
}

TEST(GatewaySiteLogin, TraderDropBeforeTheLoginCompletedEndsTheSession) {
    SimSiteLogin site;
    site.sim->holdNextAnswers("ReqUserLogin");
    std::string error;
    ASSERT_EQ(site.service->login("sim", "u1", "pw1", &error, true), 0);
    ASSERT_TRUE(waitFor([&] { return site.state() == State::LoginSent; }));

    site.sim->dropAllConnections();
    ASSERT_TRUE(waitFor([&] { return site.hasError(-1004, "Login"); }));
    for (const auto& e : site.errorsCopy()) {
        if (e.error_id == -1004) {
            EXPECT_EQ(e.message, "交易柜台在登录完成前断开");
        }
    }
    ASSERT_TRUE(waitFor([&] { return isReleased(site); }));
    EXPECT_EQ(site.service->currentSessionGen(), 2u);
}

TEST(GatewaySiteLogin, CallbacksOfAnOldGenerationOrAnEndingSessionReachNothing) {
    SimSiteLogin site;
    site.keepMdCallbacks();
    ASSERT_TRUE(site.loginActive());
    ASSERT_TRUE(waitFor([&] { return site.keptMdAdapter() != nullptr; }));
    const auto mdConnection = site.keptMdAdapter()->keptConnectionCallback();
    ASSERT_TRUE(mdConnection);
    // The login's bootstrap pushes statuses of its own as its steps end: let it come to rest.
    ASSERT_TRUE(waitFor([&] {
        const auto b = site.peer->bootstrap();
        return !b.running || b.step == "settlement.awaiting_user";
    }));

    // Current: every report pushes one status, also when nothing changed.
    drainEvents(site);
    auto before = site.statusCount();
    mdConnection(true, true, false);
    mdConnection(true, true, false);
    drainEvents(site);
    EXPECT_EQ(site.statusCount(), before + 2);

    // Ending: dropped.
    site.peer->setSessionEnding(true);
    before = site.statusCount();
    mdConnection(true, true, false);
    drainEvents(site);
    EXPECT_EQ(site.statusCount(), before);
    site.peer->setSessionEnding(false);

    // Released: the generation moved on.
    ASSERT_EQ(site.service->logout(nullptr), 0);
    drainEvents(site);  // the release's own statuses are still on their way
    before = site.statusCount();
    mdConnection(true, true, false);
    drainEvents(site);
    EXPECT_EQ(site.statusCount(), before);
}

TEST(GatewaySiteLogin, TraderDropWhileLoginRequestedChangesNothing) {
    SimSiteLogin site;
    const auto g = site.peer->beginLoginGeneration();
    site.peer->setSite("sim", "Simulated", State::LoginRequested);
    drainEvents(site);
    const auto statuses = site.statusCount();
    const auto errors = site.errorsCopy().size();
    site.peer->traderConnectionReport(g, false, false, false);
    drainEvents(site);
    EXPECT_EQ(site.statusCount(), statuses);
    EXPECT_EQ(site.errorsCopy().size(), errors + 1);  // the sentinel only
    EXPECT_EQ(site.state(), State::LoginRequested);
    EXPECT_TRUE(site.service->isCurrentSession(g));
}

TEST(GatewaySiteLogin, LogoutSendsTheTraderLogoutThenReleases) {
    testutil::LogCapture log;
    // Made before the site: its handler may still be called while the site ends.
    std::atomic<int> logoutsAtRelease{-1};
    SimSiteLogin site;
    ASSERT_TRUE(site.loginActive());
    ASSERT_TRUE(waitFor([&] { return site.service->marketDataApi()->isLoggedIn(); }));
    drainEvents(site);
    // What the front had seen when the release published the site's end. The market-data
    // stop's own status belongs to the ending session and is dropped when the release moves the
    // generation on before the dispatch thread reaches it, so only the release's is waited for.
    site.service->setConnectionStatusHandler([&](const gt::ConnectionStatus& s) {
        if (s.site_id.empty() && logoutsAtRelease.load() < 0) {
            logoutsAtRelease = site.sim->logoutCount();
        }
    });

    std::string error;
    EXPECT_EQ(site.service->logout(&error), 0);
    EXPECT_EQ(site.sim->logoutCount(), 1);
    EXPECT_TRUE(isReleased(site));
    EXPECT_EQ(site.service->currentSessionGen(), 2u);
    ASSERT_TRUE(waitFor([&] { return logoutsAtRelease.load() >= 0; }));
    EXPECT_EQ(logoutsAtRelease.load(), 1);
    EXPECT_EQ(log.countMessage(LogLevel::INFO,
                               "Requesting logout: Trader=logged_in, MD=logged_in"),
              1u);
    EXPECT_EQ(log.countMessage(LogLevel::INFO, "Releasing current site session, site=sim"), 1u);
    const auto ctp = site.peer->activeCtp();
    EXPECT_TRUE(ctp.user_id.empty());
    EXPECT_TRUE(ctp.password.empty());
    EXPECT_TRUE(ctp.td_front.empty());
    EXPECT_TRUE(site.peer->accountId().empty());

    // Nothing left: logged, 0.
    EXPECT_EQ(site.service->logout(&error), 0);
    EXPECT_EQ(log.countMessage(
                  LogLevel::INFO,
                  "logout requested with no active provider APIs; session already released"),
              1u);
    EXPECT_EQ(site.sim->logoutCount(), 1);
}

TEST(GatewaySiteLogin, LogoutWithOnlyMarketDataActiveStopsItAndReleases) {
    // Made before the site: its handler may still be called while the site ends.
    std::vector<gt::ConnectionStatus> seen;
    std::mutex m;
    SimSiteLogin site;
    site.sim->holdNextAnswers("ReqUserLogin");  // the trader never logs in
    std::string error;
    ASSERT_EQ(site.service->login("sim", "u1", "pw1", &error, true), 0);
    ASSERT_TRUE(waitFor([&] {
        const auto md = site.service->marketDataApi();
        return site.state() == State::LoginSent && md && md->isLoggedIn();
    }));
    drainEvents(site);
    site.service->setConnectionStatusHandler([&](const gt::ConnectionStatus& s) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(s);
    });
    EXPECT_EQ(site.service->logout(&error), 0);
    EXPECT_EQ(site.sim->logoutCount(), 0);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(m);
        return !seen.empty() && seen.back().site_id.empty();
    }));
    std::lock_guard<std::mutex> lock(m);
    // The market-data stop's own status belongs to the ending session: it is delivered only
    // when the dispatch thread reaches it before the release moves the generation on, so the
    // test holds on to the release's status, which always comes last.
    EXPECT_FALSE(seen.back().md_connected);
    EXPECT_FALSE(seen.back().md_logged_in);
    EXPECT_TRUE(isReleased(site));
}

TEST(GatewaySiteLogin, LogoutWithoutALeaseIsRefused) {
    SimSiteLogin site;
    ASSERT_TRUE(site.loginActive());
    site.peer->setSessionEnding(true);
    std::string error;
    EXPECT_EQ(site.service->logout(&error), -12);
    EXPECT_EQ(error, "交易会话正在切换，请稍后重试");
    EXPECT_EQ(site.sim->logoutCount(), 0);
    EXPECT_EQ(site.state(), State::Active);
    site.peer->setSessionEnding(false);
    EXPECT_EQ(site.service->logout(&error), 0);
}

// A release whose post is refused (the control thread stops) is left to the service stop; it
// never runs on the broker's callback thread or under the lease that thread holds.
TEST(GatewaySiteLogin, ARefusedReleaseIsLeftToTheStopInsteadOfBlockingOnItsOwnLease) {
    testutil::LogCapture log;
    SimSiteLogin site;
    site.peer->setQuiesceTimeout(std::chrono::milliseconds(300));
    site.sim->holdNextAnswers("ReqUserLogin");
    std::string error;
    ASSERT_EQ(site.service->login("sim", "u1", "pw1", &error, true), 0);
    // The worker marks the login sent before it gives its lease back.
    ASSERT_TRUE(waitFor([&] {
        return site.state() == State::LoginSent && site.peer->inFlightOperations() == 0;
    }));
    site.peer->stopControlThread();

    // The trader front drops before the login completed, as the callback reports it.
    site.peer->traderConnectionReport(1, false, false, false);
    EXPECT_EQ(log.countMessage(LogLevel::WARN,
                               "Session release left to the service stop: control thread is "
                               "stopping"),
              1u);
    EXPECT_EQ(log.count(LogLevel::ERROR, "Session release blocked"), 0u);
    EXPECT_EQ(site.peer->inFlightOperations(), 0);
    EXPECT_TRUE(site.service->tradingApi() != nullptr);

    site.service->stop();
    EXPECT_TRUE(isReleased(site));
    EXPECT_EQ(log.count(LogLevel::ERROR, "Session release blocked"), 0u);
}

TEST(GatewaySiteLogin, ARefusedLoginReleaseInTheWorkerIsLeftToTheStop) {
    testutil::LogCapture log;
    SimSiteLogin site;
    site.peer->setQuiesceTimeout(std::chrono::milliseconds(300));
    site.sim->refuseConnectionsFor(std::chrono::milliseconds(1500));
    site.sim->failNextCall("ReqUserLogin", -7);
    std::string error;
    ASSERT_EQ(site.service->login("sim", "u1", "pw1", &error, true), 0);
    ASSERT_TRUE(waitFor([&] {
        return site.service->tradingApi() != nullptr && site.state() == State::LoginRequested;
    }));
    site.peer->stopControlThread();  // the worker is still waiting for the front

    ASSERT_TRUE(waitFor([&] { return site.hasError(-7, "Login"); }));
    ASSERT_TRUE(waitFor([&] {
        return log.countMessage(LogLevel::WARN,
                                "Session release left to the service stop: control thread is "
                                "stopping") == 1u;
    }));
    // The worker's operation ends just after its line.
    EXPECT_TRUE(waitFor([&] { return site.peer->inFlightOperations() == 0; }));
    site.service->stop();
    EXPECT_TRUE(isReleased(site));
    EXPECT_EQ(log.count(LogLevel::ERROR, "Session release blocked"), 0u);
}
