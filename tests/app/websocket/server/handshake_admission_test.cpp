/*
 * Pins the rule that lets one client in at a time: a handshake passes only when no client is open
 * and none is pending. Pending entries map a handle to its admission time, and stale ones must be
 * purged before the admission check, which sees only counts.
 */
#include "server/handshake_admission.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using handshake_admission::Clock;

TEST(HandshakeAdmission, PurgesStalePendingAndAdmitsOnlyWhenNothingIsOpenOrPending) {
    struct Case {
        std::string name;
        std::vector<Clock::duration> pendingAges;  // how long before now each was admitted
        std::size_t open;
        std::size_t purged;
        std::size_t pendingAfter;
        bool admits;
    };
    const Case cases[] = {
        {"nothing open or pending", {}, 0, 0, 0, true},
        {"a client is open", {}, 1, 0, 0, false},
        {"validated, not yet open: pending=1", {0s}, 0, 0, 1, false},
        {"pending for exactly 10 s still holds", {10s}, 0, 0, 1, false},
        {"pending one nanosecond past 10 s is purged", {10s + 1ns}, 0, 1, 0, true},
        {"only the stale one goes", {3s, 11s}, 0, 1, 1, false},
        {"all stale go", {11s, 20s, 1h}, 0, 3, 0, true},
        {"a purge does not admit beside an open client", {11s}, 1, 1, 0, false},
    };
    // A day past the clock's epoch, so even the one-hour age gives a time point after it.
    const Clock::time_point now = Clock::time_point() + 24h;
    for (const auto& c : cases) {
        std::map<int, Clock::time_point> pending;
        int handle = 0;
        // A fresh handle per age keeps equal ages from overwriting one another.
        for (const auto age : c.pendingAges) pending[++handle] = now - age;
        EXPECT_EQ(handshake_admission::purgeStale(pending, now), c.purged) << c.name;
        EXPECT_EQ(pending.size(), c.pendingAfter) << c.name;
        EXPECT_EQ(handshake_admission::admits(c.open, pending.size()), c.admits) << c.name;
    }
}

}  // namespace
