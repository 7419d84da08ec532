// Values that a login answer writes are read by other threads while logins run.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "trader_handler_peer.h"
#include "trader_handler_sim.h"

using namespace traderfix;

namespace {

// Builds the login answer that the library would deliver. The highest order reference is a text
// field in this record, unlike the front and session ids, so the number is converted before it is
// stored.
CThostFtdcRspUserLoginField loginRecord(const std::string& day, int front, int session,
                                        int max_ref) {
    auto r = zeroed<CThostFtdcRspUserLoginField>();
    setText(r.TradingDay, day);
    r.FrontID = front;
    r.SessionID = session;
    setText(r.MaxOrderRef, std::to_string(max_ref));
    return r;
}

// The library thread stores a login while gateway threads read the session's identity.
TEST(TraderSessionConcurrency, LoginAnswersWhileOthersRead) {
    CTPTraderHandler h(baseConfig(), "main-td");
    Recorder rec;
    rec.install(h);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::atomic<int> bad{0};
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const std::string day = h.tradingDay();
                // The empty string is what a reader sees before the first login. Anything else
                // outside the two days would be a string read while it was being written.
                if (!(day.empty() || day == "20261214" || day == "20261215")) ++bad;
                const int f = peer(h).front_id.load();
                const int s = peer(h).session_id.load();
                // The logins below use fronts 0 to 6 and sessions 0 to 1999, so a negative value
                // can come from none of them.
                if (f < 0 || s < 0) ++bad;
                (void)peer(h).max_order_ref.load();
                (void)h.userId();
                (void)peer(h).logged_in.load();
            }
        });
    }
    std::thread library([&] {
        for (int i = 0; i < 2000; ++i) {
            // Odd rounds carry 20261214 and even ones 20261215, so the stored string changes with
            // each login. The last round is 1999, which is odd; that gives the day and the session
            // expected at the end.
            auto r = loginRecord(i % 2 ? "20261214" : "20261215", i % 7, i, i);
            h.OnRspUserLogin(&r, nullptr, i, true);
            // The final checks come after one more disconnect, so they also show that losing the
            // front does not clear the day or the session id.
            h.OnFrontDisconnected(0x1001);
        }
    });
    // The writer has to finish first; only then are the readers told to stop. Joining the readers
    // before done is set would block forever.
    library.join();
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(h.tradingDay(), "20261214");
    EXPECT_EQ(peer(h).session_id.load(), 1999);
}

// Over the simulated front: manual logins write the credentials on a gateway thread while the
// library thread logs in again after reconnections, and readers copy the session's identity.
TEST(TraderSessionConcurrency, ManualLoginRacesAutomaticRelogin) {
    SimTrader t;
    ASSERT_TRUE(t.ready());
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string day = t.handler->tradingDay();
            EXPECT_TRUE(day == "20261214") << day;
            (void)peer(*t.handler).front_id.load();
            (void)peer(*t.handler).session_id.load();
            (void)t.handler->investorId();
        }
    });
    std::thread manual([&] {
        while (!done.load()) {
            // The result is ignored on purpose: while the connection is down the login may be
            // refused, and the loop simply tries again 2 ms later.
            t.handler->ReqUserLogin("u1", "pw1");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (int i = 0; i < 2; ++i) {
        // The number of reports before the drop marks where the new ones begin. It is read under
        // the recorder's lock because other threads append to the list.
        const std::size_t calls = t.rec.locked([&] { return t.rec.connections.size(); });
        t.sim->dropAllConnections(0x1001);
        ASSERT_TRUE(t.rec.waitFor([&] {
            // The search covers all new reports instead of looking at a fixed position, since a
            // manual login can add its own report before the disconnect is seen.
            for (std::size_t k = calls; k < t.rec.connections.size(); ++k) {
                if (!t.rec.connections[k].connected) return true;
            }
            return false;
        }));
        // Full readiness is awaited before the next drop, so each round tests a complete login
        // after a reconnection.
        ASSERT_TRUE(t.rec.waitFor([&] { return t.rec.lastConnectionIs({true, true, true}); }));
    }
    done = true;
    manual.join();
    reader.join();
    EXPECT_EQ(t.handler->userId(), "u1");
    EXPECT_TRUE(peer(*t.handler).logged_in.load());
}

// Stop on one thread while other threads keep sending: the API object is not released under a
// request that still uses it, and afterwards every request refuses.
TEST(TraderSessionConcurrency, StopWhileOtherThreadsSend) {
    SimTrader t;
    ASSERT_TRUE(t.ready());
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 3; ++i) {
        senders.emplace_back([&, i] {
            while (!done.load()) {
                int ret = 0;
                // The three threads cover an order that waits for evidence, a query and a
                // settlement confirmation, so Stop can meet each of these request paths in
                // progress.
                if (i == 0) {
                    auto o = zeroed<CThostFtdcInputOrderField>();
                    setText(o.InstrumentID, "rb2610");
                    o.Direction = '0';
                    o.CombOffsetFlag[0] = '0';
                    o.CombHedgeFlag[0] = '1';
                    o.OrderPriceType = '2';
                    o.LimitPrice = 3400;
                    o.VolumeTotalOriginal = 1;
                    o.TimeCondition = '3';
                    o.VolumeCondition = '1';
                    o.MinVolume = 1;
                    ret = t.handler->ReqOrderInsertWithEvidence(&o, nullptr).code;
                } else if (i == 1) {
                    ret = t.handler->ReqQryTradingAccount(nullptr);
                } else {
                    ret = t.handler->ReqSettlementInfoConfirm(nullptr);
                }
                // Only requests that were really sent count. Refusals, such as those after Stop,
                // leave the number as it is.
                if (ret == 0) ++sent;
            }
        });
    }
    // Stop is held back until 30 requests have gone out, so that it lands in the middle of traffic
    // and not before the senders have started.
    ASSERT_TRUE(pollFor([&] { return sent.load() >= 30; }));
    t.handler->Stop();
    // The senders are still looping at this point, so the refusal must hold while other threads go
    // on calling.
    EXPECT_EQ(t.handler->ReqQryTradingAccount(nullptr), -1);
    EXPECT_EQ(t.handler->ReqSettlementInfoConfirm(nullptr), -1);
    done = true;
    for (auto& s : senders) s.join();
    EXPECT_EQ(peer(*t.handler).trader_api.load(), nullptr);
}

}  // namespace
