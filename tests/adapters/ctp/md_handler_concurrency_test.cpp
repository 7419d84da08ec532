// The credentials a manual login or a password change writes are read by the library thread
// when it logs in again after a reconnection. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "adapters/ctp/ctp_market_data_api_adapter.h"
#include "adapters/ctp/ctp_md_handler.h"
#include "infra/logger.h"
#include "test_util.h"

namespace {

CTPProviderConfig config() {
    CTPProviderConfig c;
    c.broker_id = "9999";
    c.user_id = "u1";
    c.password = "pw-0";
    c.md_front = "tcp://127.0.0.1:1";
    c.is_production_mode = true;
    c.flow_path = "unused";
    return c;
}

TEST(MdHandlerConcurrency, ManualLoginAndPasswordChangeWhileLibraryThreadRelogs) {
    testutil::TempDir logs;
    Logger::instance().init(logs.path(), "ERROR");  // keep the loops quiet
    adapters::ctp::CTPMarketDataApiAdapter adapter(config());
    CTPMdHandler& h = *adapter.handler();
    std::atomic<int> connections{0};
    adapter.setConnectionCallback([&](bool, bool, bool) { connections.fetch_add(1); });
    h.OnRspUserLogin(nullptr, nullptr, 1, true);  // auto re-login on from here

    constexpr int kRounds = 400;
    std::atomic<bool> done{false};

    // Stands in for the library's delivery thread: drop, reconnect, log in again.
    std::thread library([&] {
        for (int i = 0; i < kRounds; ++i) {
            h.OnFrontDisconnected(0x1001);
            h.OnFrontConnected();
            h.OnRspUserLogin(nullptr, nullptr, i + 2, true);
        }
        done = true;
    });
    std::thread manual([&] {
        int i = 0;
        while (!done.load()) {
            const std::string user = (i % 2 == 0) ? "u1" : "user-with-a-longer-id";
            EXPECT_EQ(adapter.login({user, "pw-" + std::to_string(i)}).success, true);
            ++i;
        }
    });
    std::thread password([&] {
        int i = 0;
        while (!done.load()) {
            EXPECT_TRUE(adapter.setPassword("changed-password-number-" + std::to_string(i++)));
            (void)h.flowDirectory();
        }
    });
    library.join();
    manual.join();
    password.join();
    EXPECT_EQ(connections.load(), 3 * kRounds + 1);
    EXPECT_TRUE(h.isLoggedIn());
}

}  // namespace
