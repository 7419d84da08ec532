// The settlement statement, history and confirmation operations and the password change of a
// session on the simulated front: the history's joined text, its empty, refused, timed-out and
// released waits, one waiter at a time; the client's statement query; the password change's
// refusals, its answer event and the new password taking over the market-data re-login.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "bootstrap_sim.h"
#include "log_capture.h"
#include "ports/trading/market_data_api.h"
#include "ports/trading/trading_api.h"
#include "wait_for.h"

namespace {

using gwtest::BootstrapSim;
using gwtest::bootstrapSimFixture;
using testutil::waitFor;

const std::string kStatement = std::string(1200, 'S') + "结算单 end";

// A session whose bootstrap is committed, so the paced queries are the test's own.
::testing::AssertionResult committed(BootstrapSim& site) {
    if (!site.started) return ::testing::AssertionFailure() << "front not started";
    auto r = site.loginActive();
    if (!r) return r;
    r = site.runToSettlement();
    if (!r) return r;
    if (!site.waitForBootstrapStatus("COMPLETE")) {
        return ::testing::AssertionFailure() << "bootstrap: " << site.peer->bootstrap().error;
    }
    return ::testing::AssertionSuccess();
}

TEST(SettlementHistory, ReturnsTheJoinedStatementWithoutEvents) {
    BootstrapSim site(bootstrapSimFixture("current"));
    ASSERT_TRUE(committed(site));
    std::string content;
    std::string error;
    // The fixture's statement is the previous weekday's.
    EXPECT_TRUE(site.service->querySettlementHistoryFromCTP("20261211", &content, &error, 5000))
        << error;
    EXPECT_EQ(content, kStatement);
    EXPECT_TRUE(site.chunksCopy().empty());
    EXPECT_EQ(site.peer->settlementHistoryRequestId(), -1);
    EXPECT_EQ(site.peer->settlementQueriesInFlight(), 0u);
}

TEST(SettlementHistory, RefusalsTimeoutsAndEmptyAnswersGiveTheirTexts) {
    BootstrapSim site(bootstrapSimFixture("current"));
    std::string content;
    std::string error;
    EXPECT_FALSE(site.service->querySettlementHistoryFromCTP("20261211", &content, &error, 100));
    EXPECT_EQ(error, "结算信息查询失败，请稍后重试");  // not logged in
    ASSERT_TRUE(committed(site));

    EXPECT_FALSE(site.service->querySettlementHistoryFromCTP("", &content, &error, 100));
    EXPECT_EQ(error, "结算单查询参数无效");
    EXPECT_FALSE(site.service->querySettlementHistoryFromCTP("20261211", nullptr, &error, 100));
    EXPECT_EQ(error, "结算单查询参数无效");

    EXPECT_FALSE(site.service->querySettlementHistoryFromCTP("20250101", &content, &error, 5000));
    EXPECT_EQ(error, "未找到结算信息");

    site.sim->failNextCall("ReqQrySettlementInfo", -3);
    EXPECT_FALSE(site.service->querySettlementHistoryFromCTP("20261211", &content, &error, 5000));
    EXPECT_EQ(error, "结算信息查询失败，请稍后重试");
    EXPECT_EQ(site.peer->settlementQueriesInFlight(), 0u);

    site.sim->holdNextAnswers("ReqQrySettlementInfo");
    EXPECT_FALSE(site.service->querySettlementHistoryFromCTP("20261211", &content, &error, 200));
    EXPECT_EQ(error, "结算信息查询超时，请稍后重试");
    EXPECT_EQ(site.peer->settlementHistoryRequestId(), -1);
    // The late answer only removes its entry and reaches nobody.
    site.sim->releaseHeld();
    ASSERT_TRUE(waitFor([&] { return site.peer->settlementQueriesInFlight() == 0u; }));
    EXPECT_TRUE(site.chunksCopy().empty());

    // Answered before the call returns: registered from the request-id report, not lost.
    site.sim->answerBeforeReturn("ReqQrySettlementInfo");
    content.clear();
    EXPECT_TRUE(site.service->querySettlementHistoryFromCTP("20261211", &content, &error, 5000));
    EXPECT_EQ(content, kStatement);
}

TEST(SettlementHistory, ASecondQueryWaitsForTheFirstAndAReleaseEndsTheWait) {
    BootstrapSim site(bootstrapSimFixture("current"));
    ASSERT_TRUE(committed(site));
    site.sim->holdNextAnswers("ReqQrySettlementInfo");

    std::atomic<int> finished{0};
    std::string firstError;
    std::string secondError;
    std::thread first([&] {
        std::string content;
        site.service->querySettlementHistoryFromCTP("20261211", &content, &firstError, 60000);
        ++finished;
    });
    ASSERT_TRUE(waitFor([&] { return site.peer->settlementHistoryRequestId() > 0; }));
    const int firstId = site.peer->settlementHistoryRequestId();
    std::atomic<bool> secondCalling{false};
    std::thread second([&] {
        std::string content;
        secondCalling = true;
        site.service->querySettlementHistoryFromCTP("20261211", &content, &secondError, 60000);
        ++finished;
    });
    // The second does not take over the first one's wait: watched for a while once it is in
    // the call, it neither replaces the request nor ends either query.
    ASSERT_TRUE(waitFor([&] { return secondCalling.load(); }));
    EXPECT_FALSE(waitFor(
        [&] { return site.peer->settlementHistoryRequestId() != firstId || finished.load() != 0; },
        std::chrono::milliseconds(200)));
    EXPECT_EQ(site.peer->settlementHistoryRequestId(), firstId);
    EXPECT_EQ(finished.load(), 0);

    // The release lets the first go at once; the second finds no session.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(site.service->logout(), 0);
    first.join();
    second.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(firstError, "结算信息查询失败，请稍后重试");
    EXPECT_EQ(secondError, "结算信息查询失败，请稍后重试");
    EXPECT_EQ(site.peer->settlementQueriesInFlight(), 0u);
    site.sim->dropHeld();
}

TEST(SettlementQueries, TheClientsStatementQueryPushesEveryChunk) {
    BootstrapSim site(bootstrapSimFixture("current"));
    ASSERT_TRUE(committed(site));
    EXPECT_EQ(site.service->querySettlementInfo(), 0);
    ASSERT_TRUE(waitFor([&] {
        const auto chunks = site.chunksCopy();
        return !chunks.empty() && chunks.back().is_last;
    }));
    const auto chunks = site.chunksCopy();
    EXPECT_EQ(chunks.size(), 3u);
    std::string text;
    for (const auto& c : chunks) text += c.content;
    EXPECT_EQ(text, kStatement);
    EXPECT_EQ(chunks.front().account_id, "u1");
    // Chunks of a query nobody asked for are dropped; a bootstrap that is done is not moved.
    EXPECT_EQ(site.peer->bootstrap().status, "COMPLETE");

    // The confirmation query answers with the day confirmed.
    const auto before = site.confirmsCopy().size();
    EXPECT_EQ(site.service->querySettlementInfoConfirm(), 0);
    ASSERT_TRUE(waitFor([&] { return site.confirmsCopy().size() == before + 1; }));
    EXPECT_TRUE(site.confirmsCopy().back().is_confirmed);
    // The last row's event goes out before the row settles the pending id.
    EXPECT_TRUE(waitFor([&] { return site.peer->pendingSettlementConfirmQueryId() == 0u; }));
    // Refused at the API: its pending id is undone.
    site.sim->failNextCall("ReqQrySettlementInfoConfirm", -3);
    EXPECT_EQ(site.service->querySettlementInfoConfirm(), -3);
    EXPECT_EQ(site.peer->pendingSettlementConfirmQueryId(), 0u);
}

TEST(SettlementQueries, AConfirmationQueryGivenUpDropsItsLateRows) {
    BootstrapSim site(bootstrapSimFixture("current"));
    ASSERT_TRUE(committed(site));
    // The bootstrap's own confirmation event may still be on its way: counted once delivered.
    ASSERT_TRUE(site.drainEvents());
    const auto before = site.confirmsCopy().size();
    site.sim->holdNextAnswers("ReqQrySettlementInfoConfirm");
    EXPECT_EQ(site.service->querySettlementInfoConfirm(), 0);
    const std::uint64_t id = site.peer->pendingSettlementConfirmQueryId();
    ASSERT_NE(id, 0u);
    site.peer->clearPendingSettlementConfirmQuery(id + 1);
    EXPECT_EQ(site.peer->pendingSettlementConfirmQueryId(), id);
    // What the error handler does when the broker fails that query.
    site.peer->clearPendingSettlementConfirmQuery(id);
    EXPECT_EQ(site.peer->pendingSettlementConfirmQueryId(), 0u);
    site.sim->releaseHeld();
    // A later query's rows still arrive; the given-up one's never did.
    EXPECT_EQ(site.service->querySettlementInfoConfirm(), 0);
    ASSERT_TRUE(waitFor([&] { return site.confirmsCopy().size() >= before + 1; }));
    // The held answer left the front first, on the same connection.
    EXPECT_EQ(site.confirmsCopy().size(), before + 1);
    EXPECT_NE(site.confirmsCopy().back().query_generation, id);
}

TEST(SettlementQueries, NothingIsSentWithoutALoggedInTrader) {
    BootstrapSim site;
    ASSERT_TRUE(site.started);
    EXPECT_EQ(site.service->querySettlementInfoConfirm(), -1);
    EXPECT_EQ(site.service->querySettlementInfo(), -1);
    EXPECT_EQ(site.service->confirmSettlement(), -1);
}

TEST(PasswordChange, RefusalsGiveTheirTextsAndSendNothing) {
    testutil::LogCapture log;
    BootstrapSim site;
    ASSERT_TRUE(site.started);
    std::string error;
    EXPECT_EQ(site.service->changePassword("u1", "pw1", "new-secret", &error), -1);
    EXPECT_EQ(error, "请先登录交易账户");
    ASSERT_TRUE(site.loginActive());
    EXPECT_EQ(site.service->changePassword("u1", "pw1", "", &error), -1);
    EXPECT_EQ(error, "参数无效，请检查后重试");
    site.sim->failNextCall("ReqUserPasswordUpdate", -2);
    EXPECT_EQ(site.service->changePassword("u1", "pw1", "new-secret", &error), -2);
    EXPECT_EQ(error, "修改密码请求发送失败，请稍后重试");
    EXPECT_EQ(site.sim->password("u1"), "pw1");
    EXPECT_FALSE(log.contains("new-secret"));
}

TEST(PasswordChange, ASuccessTakesOverTheSessionsPasswordEverywhere) {
    testutil::LogCapture log;
    BootstrapSim site;
    ASSERT_TRUE(site.started);
    ASSERT_TRUE(site.loginActive());

    // A wrong old password: the failure comes back as an event, nothing changes.
    std::string error;
    EXPECT_EQ(site.service->changePassword("u1", "wrong", "new-secret", &error), 0);
    ASSERT_TRUE(waitFor([&] { return site.passwordsCopy().size() == 1u; }));
    EXPECT_FALSE(site.passwordsCopy()[0].success);
    EXPECT_NE(site.passwordsCopy()[0].error_id, 0);
    EXPECT_FALSE(site.passwordsCopy()[0].error_msg.empty());
    EXPECT_EQ(site.peer->activeCtp().password, "pw1");

    EXPECT_EQ(site.service->changePassword("u1", "pw1", "new-secret", &error), 0);
    ASSERT_TRUE(waitFor([&] { return site.passwordsCopy().size() == 2u; }));
    EXPECT_TRUE(site.passwordsCopy()[1].success);
    EXPECT_EQ(site.passwordsCopy()[1].error_id, 0);
    EXPECT_EQ(site.sim->password("u1"), "new-secret");
    EXPECT_EQ(site.peer->activeCtp().password, "new-secret");

    // Both sessions log in again by themselves after a drop, with the new password.
    const int logins = site.sim->loginCount();
    site.sim->dropAllConnections();
    // The trader's re-login comes after both sessions saw the drop.
    ASSERT_TRUE(waitFor([&] { return site.sim->loginCount() > logins; }));
    ASSERT_TRUE(waitFor([&] {
        const auto md = site.service->marketDataApi();
        const auto td = site.service->tradingApi();
        return md && md->isLoggedIn() && td && td->isLoggedIn();
    }));
    EXPECT_FALSE(log.contains("new-secret"));
}

// The broker keeps the verdict back: after a minute the client is told it is unknown, once, and
// the verdict that comes later is sent too and takes over the session's password.
TEST(PasswordChange, AVerdictNotInTimeIsAnsweredUnknownAndTheLateOneStillCounts) {
    testutil::LogCapture log;
    BootstrapSim site;
    ASSERT_TRUE(site.started);
    ASSERT_TRUE(site.loginActive());
    site.sim->holdNextAnswers("ReqUserPasswordUpdate");
    std::string error;
    ASSERT_EQ(site.service->changePassword("u1", "pw1", "new-secret", &error), 0);
    ASSERT_TRUE(waitFor([&] { return site.sim->password("u1") == "new-secret"; }));

    site.peer->agePasswordChange(std::chrono::seconds(59));
    site.peer->agePasswordChange(std::chrono::seconds(61));
    site.peer->agePasswordChange(std::chrono::seconds(62));
    ASSERT_TRUE(waitFor([&] { return site.passwordsCopy().size() == 1u; }));
    const auto unknown = site.passwordsCopy()[0];
    EXPECT_FALSE(unknown.success);
    EXPECT_EQ(unknown.error_id, -1008);
    EXPECT_EQ(unknown.error_msg, "修改密码结果未知：柜台的答复已丢失，新密码可能已生效");
    EXPECT_EQ(site.peer->activeCtp().password, "pw1");

    site.sim->releaseHeld();
    ASSERT_TRUE(waitFor([&] { return site.passwordsCopy().size() == 2u; }));
    EXPECT_TRUE(site.passwordsCopy()[1].success);
    EXPECT_EQ(site.peer->activeCtp().password, "new-secret");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(site.passwordsCopy().size(), 2u);
    EXPECT_FALSE(log.contains("new-secret"));
}

// Nobody calls the expiry here: the service's own one-second timer answers a change whose
// verdict has not come for a minute, once.
TEST(PasswordChange, TheTimerAnswersAVerdictNotInTime) {
    BootstrapSim site;
    ASSERT_TRUE(site.started);
    ASSERT_TRUE(site.loginActive());
    site.sim->holdNextAnswers("ReqUserPasswordUpdate");
    std::string error;
    ASSERT_EQ(site.service->changePassword("u1", "pw1", "new-secret", &error), 0);
    ASSERT_TRUE(waitFor([&] { return site.sim->password("u1") == "new-secret"; }));
    EXPECT_TRUE(site.passwordsCopy().empty());

    site.peer->backdatePasswordChange(std::chrono::seconds(61));
    ASSERT_TRUE(waitFor([&] { return site.passwordsCopy().size() == 1u; },
                        std::chrono::seconds(10)))
        << "the timer did not answer the change";
    EXPECT_FALSE(site.passwordsCopy()[0].success);
    EXPECT_EQ(site.passwordsCopy()[0].error_id, -1008);
    // Once: the following ticks find it answered.
    site.peer->backdatePasswordChange(std::chrono::seconds(62));
    site.sim->releaseHeld();
    ASSERT_TRUE(waitFor([&] { return site.passwordsCopy().size() == 2u; }));
    EXPECT_TRUE(site.passwordsCopy()[1].success);
}

}  // namespace
