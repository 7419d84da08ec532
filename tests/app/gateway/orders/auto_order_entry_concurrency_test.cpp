// A repeated AUTO parent id with other content, sent while the first request's children are
// still going out: it is refused, and every child keeps the first request's price and
// direction. A leg the front refuses ends on the callback thread while the later legs still go
// out on the request's thread.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "auto_open_close/auto_open_close_book.h"
#include "forwarding_ports.h"
#include "order_entry_sim.h"

namespace {

namespace pt = ports::trading;
namespace gt = gateway::types;
using oetest::OrderEntrySim;

// Holds the first order insert until released; records every order handed to the port.
class HoldingTrader : public gwtest::ForwardingTradingApi {
  public:
    using ForwardingTradingApi::ForwardingTradingApi;

    // Runs on the thread that called sendOrder. The lock covers only the recording and the hold;
    // it is dropped before the real insert, so the front's answer never has to wait for it.
    pt::RequestResult submitOrder(const pt::OrderRequest& request, pt::OrderUpdateCallback onUpdate,
                                  pt::OrderSubmitHook hook) override {
        {
            std::unique_lock<std::mutex> lock(m);
            sent.push_back(request);
            // Only the first insert stops here. The wait gives up m while it sleeps, so waitHeld,
            // release and orders can still take it. There is no timeout: a test must call release
            // before it joins the sender.
            if (sent.size() == 1) {
                held = true;
                cv.notify_all();
                cv.wait(lock, [this] { return released; });
            }
        }
        return inner->submitOrder(request, std::move(onUpdate), std::move(hook));
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(m);
        // Gives false after ten seconds if no insert arrives, so a send refused early cannot hang
        // the test.
        return cv.wait_for(lock, std::chrono::seconds(10), [this] { return held; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        released = true;
        cv.notify_all();
    }
    std::vector<pt::OrderRequest> orders() {
        std::lock_guard<std::mutex> lock(m);
        return sent;
    }

  private:
    std::mutex m;
    std::condition_variable cv;
    // Both flags are guarded by m and go from false to true once, so a notify that comes before
    // its wait is not lost.
    bool held = false;
    bool released = false;
    std::vector<pt::OrderRequest> sent;
};

// Ten lots against a long position of 8 make the split 3 today, 5 yesterday and 2 open. The offset
// stays UNKNOWN because an AUTO request that gives one is refused. Every call uses the same parent
// id, so a second call with another direction or price is a conflicting repeat.
gt::NewOrderRequest autoOrder(pt::Direction direction, double price) {
    gt::NewOrderRequest r = OrderEntrySim::order("", pt::Offset::UNKNOWN, direction, price, 10);
    r.open_close_mode = "AUTO_TODAY_FIRST";
    r.parent_client_order_id = oetest::clientOrderId(1);
    return r;
}

TEST(AutoOrderConcurrency, AConflictingRepeatDuringTheSendsChangesNoChild) {
    OrderEntrySim s;
    ASSERT_TRUE(s.ready());
    const auto real = s.service().tradingApi();
    const auto holding = std::make_shared<HoldingTrader>(real);
    s.peer().installAdapters(holding, s.service().marketDataApi());

    // Starts at 1, a value neither check expects, so a call that never ran cannot pass.
    int firstValue = 1;
    gt::OrderSubmissionResult first;
    std::thread sender([&] {
        firstValue = s.service().sendOrder(autoOrder(pt::Direction::SELL, 3700), nullptr, nullptr,
                                           &first);
    });
    // Kept in a variable and asserted only after the join: a failed ASSERT returns at once, and
    // destroying a joinable thread ends the process.
    const bool held = holding->waitHeld();
    gt::OrderSubmissionResult second;
    int secondValue = 1;
    if (held) {
        secondValue = s.service().sendOrder(autoOrder(pt::Direction::BUY, 3300), nullptr, nullptr,
                                            &second);
    }
    holding->release();
    sender.join();
    ASSERT_TRUE(held);

    EXPECT_EQ(secondValue, -8);
    EXPECT_EQ(second.error_code, "IDEMPOTENCY_CONFLICT");
    EXPECT_EQ(firstValue, 0);
    EXPECT_TRUE(first.accepted);
    const auto orders = holding->orders();
    ASSERT_EQ(orders.size(), 3u);  // close today 3, close yesterday 5, open 2
    for (const auto& o : orders) {
        EXPECT_EQ(o.direction, pt::Direction::SELL) << o.order_id;
        EXPECT_EQ(o.limit_price, 3700) << o.order_id;
    }
    auto_open_close::ParentRecord parent;
    ASSERT_TRUE(s.service().getAutoParent(oetest::clientOrderId(1), &parent));
    EXPECT_EQ(parent.open_submitted_volume, 2);
    s.peer().installAdapters(real, s.service().marketDataApi());
}

TEST(AutoOrderConcurrency, ALegRefusedByTheFrontEndsWhileTheOtherLegsGoOut) {
    OrderEntrySim s;
    ASSERT_TRUE(s.ready());
    // Armed before the send, so it hits the first insert, the close of today's 3. The refusal
    // comes as a response after the insert call has returned, so sendOrder still gives 0.
    s.site.sim->failNextResponse("ReqOrderInsert", 30, "close more than position");
    gt::OrderSubmissionResult result;
    ASSERT_EQ(s.service().sendOrder(autoOrder(pt::Direction::SELL, 3700), nullptr, nullptr, &result),
              0);
    EXPECT_TRUE(result.accepted);

    auto_open_close::ParentRecord parent;
    // Each poll refills parent, so the checks below read the same copy that satisfied the wait.
    const auto firstEnded = [&] {
        return s.service().getAutoParent(oetest::clientOrderId(1), &parent) &&
               !parent.close_items.empty() && parent.close_items[0].terminal;
    };
    ASSERT_TRUE(testutil::waitFor(firstEnded));
    ASSERT_EQ(parent.close_items.size(), 2u);  // close today 3, close yesterday 5, open 2
    // Submitted and terminal together: the insert went out, then the front refused it. That answer
    // is definite, so the leg is not left unknown.
    EXPECT_TRUE(parent.close_items[0].submitted);
    EXPECT_EQ(parent.close_items[0].filled_volume, 0);
    EXPECT_FALSE(parent.close_items[0].submission_unknown);
    EXPECT_FALSE(parent.close_items[1].terminal);
    EXPECT_TRUE(parent.close_items[1].submitted);
    EXPECT_EQ(parent.open_submitted_volume, 2);
    EXPECT_EQ(parent.status, auto_open_close::ParentStatus::OPENING);
}

}  // namespace
