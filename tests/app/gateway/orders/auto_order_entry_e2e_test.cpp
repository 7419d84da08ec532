// AUTO orders on a session logged in on the simulated front: the refusals before the executor,
// the legs each split sends (golden child ids), replay and conflict, the parent's cancel, the
// answer the executor hears for each child's sendOrder, the children's broker reports, and the
// parents kept across a release until the recovery queries explain them.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "auto_open_close/auto_open_close_executor.h"
#include "orders/auto_order_state.h"
#include "forwarding_ports.h"
#include "order_entry_sim.h"

namespace {

namespace pt = ports::trading;
namespace gt = gateway::types;
namespace aoc = auto_open_close;
using close_freeze::CloseBucket;
using close_freeze::ReservationState;
using oetest::OrderEntrySim;

std::string id(int n) { return oetest::clientOrderId(n); }

// An AUTO request on the position book's account: a sell of rb2610 at 3700 rests and closes
// the long 5 yesterday + 3 today (SHFE); a buy of m2605 at 2900 rests and closes the short
// 2 yesterday + 1 today (DCE).
gt::NewOrderRequest autoOrder(const std::string& parent, const std::string& instrument,
                              pt::Direction direction, double price, int volume,
                              const std::string& mode) {
    gt::NewOrderRequest r = OrderEntrySim::order("", pt::Offset::UNKNOWN, direction, price, volume);
    r.instrument_id = instrument;
    r.open_close_mode = mode;
    r.parent_client_order_id = parent;
    return r;
}
gt::NewOrderRequest sellRb(const std::string& parent, int volume,
                           const std::string& mode = "AUTO_TODAY_FIRST", double price = 3700) {
    return autoOrder(parent, "rb2610", pt::Direction::SELL, price, volume, mode);
}
gt::NewOrderRequest buyM(const std::string& parent, int volume,
                         const std::string& mode = "AUTO_TODAY_FIRST", double price = 2900) {
    return autoOrder(parent, "m2605", pt::Direction::BUY, price, volume, mode);
}

class AutoEntry : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(s.ready());
        // The client layer's reading: the parent as it stands when the event is delivered.
        s.service().setAutoParentUpdateHandler([this](const gt::AutoParentUpdateEvent& e) {
            aoc::ParentRecord p;
            s.service().getAutoParent(e.parent_id, &p);
            std::lock_guard<std::mutex> lock(publishedMutex);
            published.emplace_back(e.parent_id, p);
        });
    }

    // The parents published as changed without a leg report, once everything queued before
    // the call has been delivered.
    std::vector<std::pair<std::string, aoc::ParentRecord>> publishedChanges() {
        const std::string mark = "drain-" + std::to_string(++drains);
        auto sentinel = std::make_shared<gt::AutoParentUpdateEvent>();
        sentinel->parent_id = mark;
        s.service().pushEvent(GatewayService::Event::Type::AutoParentUpdate, sentinel);
        std::vector<std::pair<std::string, aoc::ParentRecord>> out;
        EXPECT_TRUE(testutil::waitFor([&] {
            std::lock_guard<std::mutex> lock(publishedMutex);
            return !published.empty() && published.back().first == mark;
        }));
        std::lock_guard<std::mutex> lock(publishedMutex);
        for (const auto& item : published) {
            if (item.first.rfind("drain-", 0) != 0) out.push_back(item);
        }
        return out;
    }

    int send(const gt::NewOrderRequest& r, gt::OrderSubmissionResult* out,
             std::string* message = nullptr, std::string* cid = nullptr) {
        return s.service().sendOrder(r, message, cid, out);
    }
    aoc::ParentRecord parent(const std::string& parentId) {
        aoc::ParentRecord p;
        EXPECT_TRUE(s.service().getAutoParent(parentId, &p)) << parentId;
        return p;
    }
    std::string refOf(const std::string& cid) { return s.service().clientOrderIdToOrderRef(cid); }
    // The exchange's id of a child once the front has reported it.
    std::string sysIdOf(const std::string& cid) {
        std::string sys;
        testutil::waitFor([&] {
            for (const auto& u : s.watcher.returnsOf(refOf(cid), s.sessionId())) {
                if (!u.order_sys_id.empty()) sys = u.order_sys_id;
            }
            return !sys.empty();
        });
        return sys;
    }
    bool waitParent(const std::string& parentId,
                    const std::function<bool(const aoc::ParentRecord&)>& pred) {
        return testutil::waitFor([&] {
            aoc::ParentRecord p;
            return s.service().getAutoParent(parentId, &p) && pred(p);
        });
    }
    close_freeze::CloseReservationLedger& ledger() { return s.peer().closeReservations(); }
    // Every sent leg's last return taken, so a repeat's availability capture is READY.
    bool legsSettled(const aoc::ParentRecord& p) {
        for (const auto& c : p.close_items) {
            if (c.submitted && !s.settled(c.client_order_id)) return false;
        }
        return !p.open_item.submitted || s.settled(p.open_item.client_order_id);
    }

    // SELL 10 on rb2610 with today's first: close today 3, close yesterday 5, open 2, all
    // resting; the three children's ids (empty on failure).
    struct Legs {
        std::string today, yesterday, open;
    };
    Legs sellTenOnRb() {
        gt::OrderSubmissionResult r;
        if (send(sellRb(id(1), 10), &r) != 0) return {};
        const aoc::ParentRecord p = parent(id(1));
        if (p.close_items.size() != 2) return {};
        return {p.close_items[0].client_order_id, p.close_items[1].client_order_id,
                p.open_item.client_order_id};
    }

    std::mutex publishedMutex;
    std::vector<std::pair<std::string, aoc::ParentRecord>> published;
    int drains = 0;
    OrderEntrySim s;
};

TEST_F(AutoEntry, RefusalsBeforeTheExecutor) {
    s.peer().setInstrumentReference("SP-rb", "SHFE", "rb", pt::ProductClass::COMBINATION, 10);
    const auto with = [](gt::NewOrderRequest r, const std::function<void(gt::NewOrderRequest&)>& f) {
        f(r);
        return r;
    };
    GatewayServiceTestPeer& peer = s.peer();
    struct Row {
        const char* name;
        gt::NewOrderRequest request;
        std::function<void(bool)> condition;  // true before the call, false after
        int value;
        const char* code;
        const char* recovery;
    };
    const Row rows[] = {
        {"mode without parent", sellRb("", 2), nullptr, -2, "INVALID_AUTO_REQUEST", ""},
        {"parent without mode", sellRb(id(90), 2, ""), nullptr, -2, "INVALID_AUTO_REQUEST", ""},
        {"an offset given",
         with(sellRb(id(90), 2), [](gt::NewOrderRequest& r) { r.offset = pt::Offset::CLOSE; }),
         nullptr, -2, "INVALID_AUTO_REQUEST", ""},
        {"combination",
         with(sellRb(id(90), 2), [](gt::NewOrderRequest& r) { r.instrument_id = "SP-rb"; }),
         nullptr, -2, "COMBINATION_AUTO_UNSUPPORTED", ""},
        {"market price",
         with(sellRb(id(90), 2),
              [](gt::NewOrderRequest& r) { r.price_type = pt::PriceType::MARKET; }),
         nullptr, -2, "AUTO_REQUIRES_GFD_LIMIT", ""},
        {"FAK",
         with(sellRb(id(90), 2),
              [](gt::NewOrderRequest& r) { r.time_in_force = pt::TimeInForce::IOC; }),
         nullptr, -2, "AUTO_REQUIRES_GFD_LIMIT", ""},
        {"no exchange",
         with(sellRb(id(90), 2), [](gt::NewOrderRequest& r) { r.instrument_id = "zz2601"; }),
         nullptr, -8, "EXCHANGE_METADATA_MISSING", ""},
        {"gate in recovery", sellRb(id(90), 2), [&](bool on) { peer.setRecoveryRequired(on); },
         -4, "RECOVERY_REQUIRED", "RECOVERY_REQUIRED"},
        {"durable recovery", sellRb(id(90), 2),
         [&](bool on) { peer.setDurableSubmissionRecovery(on); }, -11, "AUTO_DURABLE_UNSUPPORTED",
         "RECOVERY_REQUIRED"},
        {"session ending", sellRb(id(90), 2), [&](bool on) { peer.setSessionEnding(on); }, -12,
         "SESSION_ENDING", ""},
        {"position book not ready", sellRb(id(90), 2),
         [&](bool on) { peer.setPositionBookReady(!on, false); }, -8,
         "CLOSE_AVAILABILITY_UNAVAILABLE", "RECOVERY_REQUIRED"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.condition) row.condition(true);
        gt::OrderSubmissionResult r;
        std::string message;
        std::string cid = "untouched";
        const int value = send(row.request, &r, &message, &cid);
        if (row.condition) row.condition(false);
        EXPECT_EQ(value, row.value);
        EXPECT_EQ(r.code, row.value);
        EXPECT_EQ(r.error_code, row.code);
        EXPECT_EQ(r.recovery_state, row.recovery);
        EXPECT_FALSE(r.accepted);
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(message, r.error_message);
        if (row.value != -2 || std::string(row.code) != "COMBINATION_AUTO_UNSUPPORTED") {
            EXPECT_EQ(cid, row.request.parent_client_order_id);
        }
        aoc::ParentRecord p;
        EXPECT_FALSE(s.service().getAutoParent(id(90), &p));
    }
    EXPECT_TRUE(ledger().snapshot().empty());
    EXPECT_EQ(s.watcher.insertReturns(), 0u);
}

// Each split on a fresh account: the legs in order with their stable ids (the ids depend on the
// parent id and the stable hash alone), the reservation of every close leg, and the orders the
// front received.
TEST(AutoSplits, ShfeSplitsTodayAndYesterdayDceClosesInOneLeg) {
    struct Leg {
        pt::Offset offset;
        int volume;
        const char* childId;
    };
    struct Row {
        const char* name;
        gt::NewOrderRequest request;
        std::vector<Leg> closes;
        int open;
        const char* openId;
    };
    const Row rows[] = {
        {"SHFE today first",
         sellRb(id(1), 10),
         {{pt::Offset::CLOSE_TODAY, 3, "87ca1e8d-79fa-4630-b8ed-65973cdd8c9c"}, {pt::Offset::CLOSE_YESTERDAY, 5, "87ca1f8d-79fa-47e3-a289-77448d941cd3"}},
         2,
         "5b65b1bf-9bac-4484-937b-c7d3a98aa9e0"},
        {"SHFE yesterday first",
         sellRb(id(2), 6, "AUTO_YESTERDAY_FIRST"),
         {{pt::Offset::CLOSE_YESTERDAY, 5, "05ff21b6-16e5-4e65-97fe-a48451d7afc5"}, {pt::Offset::CLOSE_TODAY, 1, "05ff20b6-16e5-4cb2-a022-2eb26b9208ae"}},
         0,
         "0c6da40e-0247-4e47-8804-6b957c5e34b7"},
        {"DCE in one leg",
         buyM(id(3), 4, "AUTO_YESTERDAY_FIRST"),
         {{pt::Offset::CLOSE, 3, "3c50dec4-f5f3-4df2-81f4-6a17ee62896e"}},
         1,
         "6c8f87ea-cf2e-410e-8ba8-4e7d89b7564a"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        OrderEntrySim s;
        ASSERT_TRUE(s.ready());
        const std::string parentId = row.request.parent_client_order_id;
        gt::OrderSubmissionResult r;
        std::string cid;
        ASSERT_EQ(s.service().sendOrder(row.request, nullptr, &cid, &r), 0) << r.error_code;
        EXPECT_TRUE(r.accepted);
        EXPECT_FALSE(r.replayed);
        EXPECT_EQ(r.error_code, "");
        EXPECT_EQ(cid, parentId);
        EXPECT_EQ(r.client_order_id, parentId);

        aoc::ParentRecord p;
        ASSERT_TRUE(s.service().getAutoParent(parentId, &p));
        EXPECT_EQ(p.requested_volume, row.request.volume);
        ASSERT_EQ(p.close_items.size(), row.closes.size());
        std::vector<std::pair<std::string, pt::Offset>> sent;
        for (std::size_t k = 0; k < row.closes.size(); ++k) {
            const auto& child = p.close_items[k];
            EXPECT_EQ(child.child_id, row.closes[k].childId);
            EXPECT_EQ(child.client_order_id, child.child_id);
            EXPECT_EQ(child.volume, row.closes[k].volume);
            EXPECT_TRUE(child.submitted);
            const auto held = s.peer().closeReservations().findByClientOrderId(child.child_id);
            ASSERT_TRUE(held);
            EXPECT_EQ(held->reservation_id, child.reservation_id);
            EXPECT_EQ(held->owner_type, "AUTO");
            EXPECT_EQ(held->owner_id, parentId);
            EXPECT_EQ(held->requested_volume, row.closes[k].volume);
            sent.emplace_back(child.child_id, row.closes[k].offset);
        }
        EXPECT_EQ(p.open_item.child_id, row.openId);
        EXPECT_EQ(p.open_submitted_volume, row.open);
        if (row.open > 0) sent.emplace_back(p.open_item.child_id, pt::Offset::OPEN);

        // The front saw each leg once, as an ordinary day limit order at the AUTO price.
        for (const auto& leg : sent) {
            const std::string ref = s.service().clientOrderIdToOrderRef(leg.first);
            ASSERT_FALSE(ref.empty()) << leg.first;
            ASSERT_TRUE(testutil::waitFor([&] { return s.watcher.insertReturns(ref) == 1; }));
            const auto u = s.watcher.returnsOf(ref, s.sessionId()).front();
            EXPECT_EQ(u.offset, leg.second);
            EXPECT_EQ(u.direction, row.request.direction);
            EXPECT_EQ(u.limit_price, row.request.price);
        }
        EXPECT_EQ(s.watcher.insertReturns(), sent.size());
    }
}

TEST_F(AutoEntry, ARepeatReplaysAndOtherContentConflicts) {
    gt::OrderSubmissionResult first;
    ASSERT_EQ(send(sellRb(id(1), 10), &first), 0);
    const aoc::ParentRecord before = parent(id(1));
    ASSERT_TRUE(testutil::waitFor([&] { return s.watcher.insertReturns() == 3; }));
    ASSERT_TRUE(legsSettled(before));

    gt::OrderSubmissionResult again;
    std::string message = "untouched";
    EXPECT_EQ(send(sellRb(id(1), 10), &again, &message), 0);
    EXPECT_TRUE(again.replayed);
    EXPECT_TRUE(again.accepted);
    EXPECT_EQ(message, "untouched");

    gt::OrderSubmissionResult conflict;
    EXPECT_EQ(send(sellRb(id(1), 9), &conflict, &message), -8);
    EXPECT_EQ(conflict.error_code, "IDEMPOTENCY_CONFLICT");
    EXPECT_FALSE(conflict.accepted);
    EXPECT_EQ(message, conflict.error_message);
    EXPECT_FALSE(message.empty());

    // Nothing more reached the front, and the parent is the first request's.
    const auto probe = OrderEntrySim::order(id(50));
    gt::OrderSubmissionResult r;
    ASSERT_EQ(send(probe, &r), 0);
    ASSERT_TRUE(testutil::waitFor([&] { return s.watcher.insertReturns(refOf(id(50))) == 1; }));
    EXPECT_EQ(s.watcher.insertReturns(), 4u);
    const aoc::ParentRecord after = parent(id(1));
    EXPECT_EQ(after.payload_hash, before.payload_hash);
    EXPECT_EQ(after.requested_volume, 10);
}

// Cancelling the parent id cancels its resting children at the front; nothing is sent for the
// parent itself.
TEST_F(AutoEntry, CancellingTheParentCancelsItsChildren) {
    gt::OrderSubmissionResult r;
    ASSERT_EQ(send(sellRb(id(1), 10), &r), 0);
    const aoc::ParentRecord sent = parent(id(1));
    std::vector<std::string> children;
    for (const auto& c : sent.close_items) children.push_back(c.client_order_id);
    children.push_back(sent.open_item.client_order_id);
    for (const auto& c : children) ASSERT_FALSE(sysIdOf(c).empty()) << c;

    gt::CancelOrderRequest cancel;
    cancel.client_order_id = id(1);
    std::string message = "untouched";
    EXPECT_EQ(s.service().cancelOrder(cancel, &message), 0);
    EXPECT_EQ(message, "untouched");
    for (const auto& c : children) {
        EXPECT_TRUE(s.watcher.waitForStatus(refOf(c), s.sessionId(), "CANCELED")) << c;
    }
    EXPECT_TRUE(waitParent(id(1), [](const aoc::ParentRecord& p) {
        return p.cancel_requested && p.close_items[0].terminal && p.close_items[1].terminal &&
               p.open_item.terminal;
    }));
    for (const auto& c : sent.close_items) {
        EXPECT_TRUE(testutil::waitFor([&] {
            const auto held = ledger().findByClientOrderId(c.client_order_id);
            return held && held->remaining_volume == 0;
        })) << c.client_order_id;
    }
}

// The front refuses only the open leg: the order is a success with the refusal's code and no
// user text; the parent shows the open leg ended.
TEST_F(AutoEntry, TheOpenLegRefusedAloneIsAPartialSuccess) {
    s.site.sim->failNextCall("ReqOrderInsert", -3, 2);
    gt::OrderSubmissionResult r;
    std::string message = "untouched";
    EXPECT_EQ(send(sellRb(id(1), 10), &r, &message), 0);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.error_code, "OPEN_SUBMISSION_REJECTED");
    EXPECT_EQ(r.error_message, "");
    EXPECT_EQ(message, "untouched");
    const aoc::ParentRecord p = parent(id(1));
    EXPECT_TRUE(p.close_items[0].submitted);
    EXPECT_TRUE(p.close_items[1].submitted);
    EXPECT_FALSE(p.close_items[0].terminal);
    EXPECT_TRUE(p.open_item.terminal);
    EXPECT_FALSE(p.open_item.submission_unknown);
    // No report will show the refusal: the parent is published once, as it ended.
    const auto changes = publishedChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].first, id(1));
    EXPECT_TRUE(changes[0].second.open_item.terminal);
}

// A child refused before the broker call sent nothing: the executor hears REJECTED, so its
// reservation is released and the parent fails, instead of waiting for a recovery that no
// query can explain.
TEST_F(AutoEntry, AChildRefusedBeforeTheBrokerCallIsRejected) {
    // The recovery flag rises after the AUTO order's own gate, before its child's.
    const auto real = s.service().tradingApi();
    const auto md = s.service().marketDataApi();
    s.peer().installAdapters(
        std::make_shared<oetest::RaisesRecoveryOnLoginCheck>(real, s.peer()), md);
    gt::OrderSubmissionResult r;
    const int value = send(buyM(id(1), 3), &r);
    s.peer().installAdapters(real, md);
    s.peer().setRecoveryRequired(false);

    EXPECT_EQ(value, -8);
    EXPECT_EQ(r.error_code, "CLOSE_SUBMISSION_REJECTED");
    EXPECT_EQ(r.recovery_state, "");
    const aoc::ParentRecord p = parent(id(1));
    EXPECT_NE(p.status, aoc::ParentStatus::RECOVERY_REQUIRED);
    ASSERT_EQ(p.close_items.size(), 1u);
    EXPECT_TRUE(p.close_items[0].terminal);
    EXPECT_FALSE(p.close_items[0].submission_unknown);
    const auto held = ledger().findByClientOrderId(p.close_items[0].client_order_id);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->state, ReservationState::RELEASED);
    EXPECT_EQ(s.watcher.insertReturns(), 0u);
    const auto changes = publishedChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].first, id(1));
    EXPECT_TRUE(changes[0].second.close_items.at(0).terminal);
}

// A close leg whose insert throws may have reached the broker: the parent needs recovery.
TEST_F(AutoEntry, ACloseInsertThatThrowsLeavesTheParentInRecovery) {
    s.site.sim->throwNextCall("ReqOrderInsert");
    gt::OrderSubmissionResult r;
    EXPECT_EQ(send(buyM(id(1), 4), &r), 0);
    EXPECT_EQ(r.recovery_state, "RECOVERY_REQUIRED");
    const aoc::ParentRecord p = parent(id(1));
    EXPECT_EQ(p.status, aoc::ParentStatus::RECOVERY_REQUIRED);
    EXPECT_TRUE(p.close_items[0].submission_unknown);
    EXPECT_FALSE(p.open_item.submitted);  // no open leg while the close is unknown
    const auto held = ledger().findByClientOrderId(p.close_items[0].client_order_id);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->state, ReservationState::RECOVERY_REQUIRED);

    // Nothing reports the unknown leg, and its parent's cancel has nothing to cancel: each
    // change is published once.
    auto changes = publishedChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].second.status, aoc::ParentStatus::RECOVERY_REQUIRED);
    gt::CancelOrderRequest cancel;
    cancel.client_order_id = id(1);
    std::string message;
    EXPECT_EQ(s.service().cancelOrder(cancel, &message), 0);
    changes = publishedChanges();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].first, id(1));
    EXPECT_TRUE(changes[1].second.cancel_requested);
}

// Changes that the legs' own reports show are not published again: legs that all went out, a
// replay, a cancel that reached the broker.
TEST_F(AutoEntry, ChangesTheLegReportsShowAreNotPublishedAgain) {
    gt::OrderSubmissionResult r;
    ASSERT_EQ(send(sellRb(id(1), 10), &r), 0);
    const aoc::ParentRecord sent = parent(id(1));
    ASSERT_TRUE(legsSettled(sent));
    ASSERT_EQ(send(sellRb(id(1), 10), &r), 0);
    EXPECT_TRUE(r.replayed);
    gt::CancelOrderRequest cancel;
    cancel.client_order_id = id(1);
    std::string message;
    EXPECT_EQ(s.service().cancelOrder(cancel, &message), 0);
    EXPECT_TRUE(waitParent(id(1), [](const aoc::ParentRecord& p) {
        return p.close_items[0].terminal && p.close_items[1].terminal && p.open_item.terminal;
    }));
    EXPECT_TRUE(publishedChanges().empty());
}

TEST_F(AutoEntry, ChildReportsMoveTheParent) {
    const Legs legs = sellTenOnRb();
    ASSERT_FALSE(legs.open.empty());
    const std::string& today = legs.today;
    const std::string& yesterday = legs.yesterday;
    const std::string& open = legs.open;

    // Found by the child's id and by its broker order reference.
    aoc::ParentRecord viaChild;
    ASSERT_TRUE(s.service().getAutoParentForChild(today, &viaChild));
    EXPECT_EQ(viaChild.parent_id, id(1));
    ASSERT_TRUE(s.service().getAutoParentForChild(refOf(yesterday), &viaChild));
    EXPECT_EQ(viaChild.parent_id, id(1));
    EXPECT_FALSE(s.service().getAutoParentForChild(id(77), &viaChild));

    ASSERT_TRUE(s.site.sim->fillResting(sysIdOf(today), 3));
    ASSERT_TRUE(s.site.sim->fillResting(sysIdOf(yesterday), 2));
    ASSERT_TRUE(s.site.sim->cancelAtExchange(sysIdOf(yesterday)));
    ASSERT_TRUE(s.site.sim->fillResting(sysIdOf(open), 2));
    EXPECT_TRUE(waitParent(id(1), [](const aoc::ParentRecord& p) {
        return p.close_items[0].terminal && p.close_items[1].terminal && p.open_item.terminal &&
               p.open_filled_volume == 2;
    }));
    const aoc::ParentRecord p = parent(id(1));
    EXPECT_EQ(p.close_items[0].filled_volume, 3);
    EXPECT_EQ(p.close_items[1].filled_volume, 2);
    EXPECT_EQ(p.close_filled_volume, 5);
    EXPECT_EQ(p.open_filled_volume, 2);
    const auto filled = ledger().findByClientOrderId(today);
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->applied_trade_volume, 3);
    EXPECT_EQ(filled->state, ReservationState::SETTLED);
    const auto cut = ledger().findByClientOrderId(yesterday);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->applied_trade_volume, 2);
    EXPECT_EQ(cut->remaining_volume, 0);
}

// A night close fill carries the calendar date before its trading day: the AUTO road hands the
// ledger the trade returns' own id, so the fill is counted once.
TEST_F(AutoEntry, ANightCloseFillIsCountedOnce) {
    s.site.sim->setNightSession(true);
    gt::OrderSubmissionResult r;
    ASSERT_EQ(send(buyM(id(1), 3), &r), 0);
    const std::string child = parent(id(1)).close_items[0].client_order_id;
    ASSERT_TRUE(s.site.sim->fillResting(sysIdOf(child), 1));
    EXPECT_TRUE(waitParent(id(1), [](const aoc::ParentRecord& p) {
        return p.close_items[0].filled_volume == 1;
    }));
    const auto held = ledger().findByClientOrderId(child);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->applied_trade_ids.size(), 1u);
    EXPECT_EQ(held->applied_trade_volume, 1);
    EXPECT_EQ(held->remaining_volume, 2);
    EXPECT_EQ(parent(id(1)).close_filled_volume, 1);
}

// A release keeps the unfinished parent as a RECOVERY_REQUIRED copy; query rows seen after it
// explain its children (a query trade once, and never on top of the fill it already had),
// and the account's recovery hands it back to its legs' reports.
TEST_F(AutoEntry, AReleaseKeepsTheParentUntilTheQueriesExplainIt) {
    const Legs legs = sellTenOnRb();
    ASSERT_FALSE(legs.open.empty());
    const std::string& today = legs.today;
    const std::string& yesterday = legs.yesterday;
    const std::string& open = legs.open;
    ASSERT_TRUE(s.site.sim->fillResting(sysIdOf(today), 1));
    ASSERT_TRUE(waitParent(id(1), [](const aoc::ParentRecord& p) {
        return p.close_items[0].filled_volume == 1;
    }));
    const std::string refToday = refOf(today);
    const std::string refYesterday = refOf(yesterday);
    const std::string refOpen = refOf(open);
    const std::string sysToday = sysIdOf(today);
    const int front = s.service().getFrontID();
    const int session = s.sessionId();
    // Every leg's live return is in before the release: a late one would explain its leg to the
    // kept parent before the query rows below do.
    const auto returned = [&](const std::string& leg) {
        return testutil::waitFor([&] {
            for (const auto& a : s.peer().orderActivityBook().snapshot()) {
                if (a.update.client_order_id != leg) continue;
                const auto st = a.update.order_status;
                return st == pt::OrderStatus::SUBMITTED || st == pt::OrderStatus::PART_FILLED ||
                       pt::isTerminalOrderStatus(st);
            }
            return false;
        });
    };
    for (const auto& leg : {today, yesterday, open}) ASSERT_TRUE(returned(leg)) << leg;

    s.peer().clearRuntimeTradingState();
    aoc::ParentRecord kept = parent(id(1));
    EXPECT_EQ(kept.status, aoc::ParentStatus::RECOVERY_REQUIRED);
    EXPECT_TRUE(kept.close_items[0].submission_unknown);
    EXPECT_TRUE(kept.close_items[1].submission_unknown);
    EXPECT_TRUE(kept.open_item.submission_unknown);
    EXPECT_EQ(kept.close_items[0].filled_volume, 1);

    // Query rows name the children by their references: an order row with the route that sent
    // it, a trade row (which has no route) by the exchange number its order row showed.
    const auto orderRow = [&](const std::string& ref, int traded, bool terminal,
                              int sessionId) {
        gt::OrderUpdateEvent e;
        e.client_order_id = e.order_ref = ref;
        e.front_id = front;
        e.session_id = sessionId;
        e.exchange_id = "SHFE";
        if (ref == refToday) e.order_sys_id = sysToday;
        e.is_query_response = true;
        e.volume_traded = traded;
        e.order_terminal = terminal;
        return e;
    };
    const auto tradeRow = [&](const std::string& ref, const std::string& tradeId, int volume) {
        gt::TradeUpdateEvent e;
        e.client_order_id = ref;
        e.order_sys_id = sysToday;
        e.is_query_response = true;
        e.exchange_id = "SHFE";
        e.trade_id = tradeId;
        e.trade_date = "20261214";
        e.volume = volume;
        return e;
    };
    GatewayService& service = s.service();
    // Another session's order of the same reference is not the child.
    EXPECT_FALSE(service.reconcileVolatileAutoOrder(orderRow(refToday, 3, true, session + 1)));
    EXPECT_TRUE(service.reconcileVolatileAutoOrder(orderRow(refToday, 1, false, session)));
    EXPECT_TRUE(service.reconcileVolatileAutoTrade(tradeRow(refToday, "T9", 1)));
    EXPECT_FALSE(service.reconcileVolatileAutoTrade(tradeRow(refToday, "T9", 1)));
    EXPECT_EQ(parent(id(1)).close_items[0].filled_volume, 1);  // the answer holds the fill
    EXPECT_TRUE(service.reconcileVolatileAutoTrade(tradeRow(refToday, "T10", 1)));
    EXPECT_EQ(parent(id(1)).close_items[0].filled_volume, 2);
    EXPECT_EQ(parent(id(1)).close_filled_volume, 2);
    EXPECT_TRUE(service.reconcileVolatileAutoOrder(orderRow(refToday, 2, false, session)));
    EXPECT_TRUE(service.reconcileVolatileAutoOrder(orderRow(refYesterday, 0, false, session)));
    EXPECT_FALSE(service.reconcileVolatileAutoOrder(orderRow("99999", 0, false, session)));

    // The open leg is not explained yet: the parent stays, and so does its block.
    service.clearVolatileAutoRecoveryForIdentity("u1", "sim");
    EXPECT_TRUE(service.getAutoParent(id(1), &kept));
    EXPECT_TRUE(service.reconcileVolatileAutoOrder(orderRow(refOpen, 0, true, session)));
    service.clearVolatileAutoRecoveryForIdentity("u2", "sim");  // another account's recovery
    EXPECT_TRUE(service.getAutoParent(id(1), &kept));
    service.clearVolatileAutoRecoveryForIdentity("u1", "sim");
    // No longer kept: its close legs still work, and their reports move it from now on.
    ASSERT_TRUE(service.getAutoParent(id(1), &kept));
    EXPECT_EQ(kept.status, aoc::ParentStatus::CLOSING);
    EXPECT_EQ(kept.close_filled_volume, 2);
}

// The executor's answer for each child's sendOrder outcome.
TEST(AutoChildAnswer, Table) {
    struct Row {
        const char* name;
        int value;
        bool accepted;
        bool replayed;
        const char* evidence;
        const char* code;
        const char* recovery;
        aoc::SubmitResult answer;
    };
    const Row rows[] = {
        {"sent", 0, true, false, "CALLING", "", "", aoc::SubmitResult::ACCEPTED},
        {"replay of a sent one", 0, true, true, "RETURNED_ACCEPTED", "", "",
         aoc::SubmitResult::REPLAYED},
        {"replay of a refused one", -3, false, true, "RETURNED_NOT_ACCEPTED", "CTP_API_REJECTED",
         "", aoc::SubmitResult::REJECTED},
        {"replay of an unknown one", -4, false, true, "UNKNOWN", "ORDER_SUBMISSION_UNKNOWN",
         "RECOVERY_REQUIRED", aoc::SubmitResult::UNKNOWN},
        {"API refused", -3, false, false, "RETURNED_NOT_ACCEPTED", "CTP_API_REJECTED", "",
         aoc::SubmitResult::REJECTED},
        {"insert threw", -4, false, false, "UNKNOWN", "ORDER_SUBMISSION_UNKNOWN",
         "RECOVERY_REQUIRED", aoc::SubmitResult::UNKNOWN},
        {"session reset in the call", -12, false, false, "UNKNOWN", "SESSION_RESET",
         "RECOVERY_REQUIRED", aoc::SubmitResult::UNKNOWN},
        // Refusals before the broker call carry recovery_state but sent nothing.
        {"gate in recovery", -4, false, false, "NOT_ATTEMPTED", "RECOVERY_REQUIRED",
         "RECOVERY_REQUIRED", aoc::SubmitResult::REJECTED},
        {"no registry", -6, false, false, "NOT_ATTEMPTED", "SUBMISSION_RECOVERY_REQUIRED",
         "RECOVERY_REQUIRED", aoc::SubmitResult::REJECTED},
        {"reservation missing", -8, false, false, "NOT_ATTEMPTED", "AUTO_RESERVATION_MISSING", "",
         aoc::SubmitResult::REJECTED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        gt::OrderSubmissionResult r;
        r.accepted = row.accepted;
        r.replayed = row.replayed;
        r.submit_evidence = row.evidence;
        r.error_code = row.code;
        r.recovery_state = row.recovery;
        EXPECT_EQ(gateway_detail::autoChildAnswer(row.value, r), row.answer);
    }
}

}  // namespace
