// A stops file that cannot be saved: after any failed save no order stays shown armed (none
// could save its firing), and the list is written again once the file takes it.

#include "conditional_engine_fixture.h"

using namespace conditional_test;
using ports::trading::OrderStatus;

namespace {

constexpr const char* kStoppedUnsaved = "条件单文件无法保存，已停止，存储恢复后请手动启动";

class ConditionalUnsavedTest : public EngineFixture {
  public:
    using EngineFixture::draft;
    using EngineFixture::tick;
};

// Each route to a failed save, taken with the file failing; `armed` stays armed until then.
struct Route {
    const char* name;
    void (*fail)(ConditionalUnsavedTest& t, const Order& other);
    std::size_t stillArmed;  // orders left armed by the failure itself
};

const Route kRoutes[] = {
    {"a refused cancel",
     [](ConditionalUnsavedTest& t, const Order& other) {
         std::string error;
         EXPECT_FALSE(t.engine->cancel(other.conditional_order_id, nullptr, &error));
     },
     2},
    {"a refused create",
     [](ConditionalUnsavedTest& t, const Order&) {
         std::string error;
         EXPECT_FALSE(t.engine->upsert(ConditionalUnsavedTest::draft("BUY_STP", 150), nullptr,
                                       &error));
     },
     2},
    {"a crossing price",
     // The crossing order sends nothing and needs a person; the other is left armed.
     [](ConditionalUnsavedTest& t, const Order&) { t.engine->onMarketData(ConditionalUnsavedTest::tick(100, 1)); },
     1},
};

TEST_F(ConditionalUnsavedTest, AFailedSaveLeavesNoOrderShownArmedAndTheFileFollowsOnceItCan) {
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        makeEngine();
        usePath();
        armed("BUY_STP", 100);
        const Order other = create(draft("BUY_STP", 120));
        EXPECT_FALSE(engine->saveFailed());
        EXPECT_EQ(engine->stopArmedWhileUnsaved(), 0u);

        fail_saves = true;
        route.fail(*this, other);
        EXPECT_TRUE(engine->saveFailed());
        clearRecords();
        EXPECT_EQ(engine->stopArmedWhileUnsaved(), route.stillArmed);
        for (const Order& o : engine->list()) {
            EXPECT_FALSE(o.isArmed()) << o.conditional_order_id;
        }
        EXPECT_FALSE(find(other.conditional_order_id).enabled);
        EXPECT_EQ(find(other.conditional_order_id).status_msg, kStoppedUnsaved);
        EXPECT_FALSE(recordedEvents().empty());
        EXPECT_TRUE(recordedSends().empty());
        // Stopped once: nothing left to stop.
        EXPECT_EQ(engine->stopArmedWhileUnsaved(), 0u);

        std::string error;
        EXPECT_FALSE(engine->saveOwed(&error));
        EXPECT_EQ(error, "snapshot open failure injected");
        fail_saves = false;
        EXPECT_TRUE(engine->saveOwed(&error)) << error;
        EXPECT_FALSE(engine->saveFailed());
        EXPECT_EQ(fileOrders(), engine->list());
    }
}

TEST_F(ConditionalUnsavedTest, AnotherFileOrASessionResetOwesNothing) {
    usePath();
    armed("BUY_STP", 100);
    fail_saves = true;
    std::string error;
    EXPECT_FALSE(engine->upsert(draft("BUY_STP", 150), nullptr, &error));
    ASSERT_TRUE(engine->saveFailed());
    engine->setPersistencePath(dir.file("conditional_orders/site-1/acct-1_20260102.json"));
    EXPECT_FALSE(engine->saveFailed());

    usePath();
    EXPECT_FALSE(engine->upsert(draft("BUY_STP", 150), nullptr, &error));
    ASSERT_TRUE(engine->saveFailed());
    engine->resetForSession();
    EXPECT_FALSE(engine->saveFailed());
    EXPECT_TRUE(engine->saveOwed(&error));
}

}  // namespace
