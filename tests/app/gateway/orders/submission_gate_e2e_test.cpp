// The submission gate of a session logged in on the simulated front: each closed state gives
// its value, code and user text; an open gate leaves the caller's texts alone.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ports/trading/trading_api.h"
#include "site_login_sim.h"

namespace {

using gwtest::SimSiteLogin;

TEST(SubmissionGate, EachClosedStateGivesItsValueCodeAndText) {
    SimSiteLogin site;
    ASSERT_TRUE(site.started);
    ASSERT_TRUE(site.loginActive());
    // The bootstrap that confirms the settlement is not part of this test: confirm it here.
    auto trader = site.service->tradingApi();
    ASSERT_TRUE(trader);
    trader->confirmSettlement();
    ASSERT_TRUE(testutil::waitFor([&] { return trader->isReady(); }));
    ASSERT_TRUE(testutil::waitFor([&] { return site.service->isMdReady(); }));
    auto& peer = *site.peer;
    auto& service = *site.service;

    // Logged in, the start-up facts still being rebuilt by the session bootstrap.
    std::string code;
    std::string message;
    EXPECT_EQ(service.submissionGateRejectCode(&code, &message), -4);
    EXPECT_EQ(code, "RECOVERY_REQUIRED");
    EXPECT_EQ(message, "交易状态正在核对，请先刷新后重试");

    peer.markFactsAndBootstrapComplete();
    code = "kept code";
    message = "kept message";
    EXPECT_EQ(service.submissionGateRejectCode(&code, &message), 0);
    EXPECT_EQ(code, "kept code");
    EXPECT_EQ(message, "kept message");
    EXPECT_EQ(service.submissionGateRejectCode(nullptr, nullptr), 0);

    struct Row {
        const char* name;
        std::function<void(bool)> set;
        int value;
        const char* code;
        const char* text;
    };
    const Row rows[] = {
        {"ending", [&](bool on) { peer.setSessionEnding(on); }, -12, "SESSION_ENDING",
         "交易会话正在切换，请稍后重试"},
        {"day switch", [&](bool on) { peer.setTradingDaySwitch(on); }, -7,
         "TRADING_DAY_RECONCILING", "交易日切换核对中，请稍后重试"},
        {"recovery", [&](bool on) { peer.setRecoveryRequired(on); }, -4, "RECOVERY_REQUIRED",
         "交易状态正在核对，请先刷新后重试"},
        {"facts", [&](bool on) { peer.setFactsReady(!on); }, -13, "BOOTSTRAP_IN_PROGRESS",
         "会话初始化尚未完成，请稍后重试"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.set(true);
        EXPECT_EQ(service.submissionGateRejectCode(&code, &message), row.value);
        EXPECT_EQ(code, row.code);
        EXPECT_EQ(message, row.text);
        std::string onlyCode;
        EXPECT_EQ(service.submissionGateRejectCode(&onlyCode, nullptr), row.value);
        EXPECT_EQ(onlyCode, row.code);
        row.set(false);
        EXPECT_EQ(service.submissionGateRejectCode(nullptr, nullptr), 0);
    }

    // Failed persistence stays failed for the service's life: last.
    service.markPersistenceFailure("disk gone");
    EXPECT_EQ(service.submissionGateRejectCode(&code, &message), -16);
    EXPECT_EQ(code, "PERSISTENCE_NOT_READY");
    EXPECT_EQ(message, "交易状态保存未就绪，请稍后重试");
}

}  // namespace
