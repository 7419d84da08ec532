// Draft validation, creation with its replay and limits, ids, time stamps and phase lookup.

#include <cmath>
#include <limits>
#include <regex>
#include <set>

#include "conditional_engine_fixture.h"

using namespace conditional_test;

namespace {

// NaN compares false with every number, so a plain "price <= 0" test would let it through. The NaN
// row needs a real finiteness check in validateDraft.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One row of the validation table. change edits a fresh validDraft(), and error is compared as the
// whole message, so rewording a message in the engine breaks its rows.
struct DraftCase {
    const char* name;
    std::function<void(Draft&)> change;
    const char* error;  // nullptr: valid
};

// Base draft: IF2409 (tick 0.2), limit mode, every field valid.
Draft validDraft() {
    Draft d;
    d.instrument_id = "IF2409";
    d.exchange_id = "CFFEX";
    d.side = "SELL_STP";
    // With a tick of 0.2, 3500.2 is 17501 ticks and 3500.0 is 17500. Both start on the grid, so a
    // row that moves one price fails because of that price alone.
    d.trigger_price = 3500.2;
    d.limit_price = 3500.0;
    d.volume = 1;
    return d;
}

// The trigger and the limit share this text, so the message does not tell which one failed. Each
// grid row therefore moves only one of them.
const char* const kGrid = "trigger_price and limit_price must align to instrument price_tick";

// Rows named "before" break two rules at once and expect the message of the rule checked first. An
// empty instrument with side "BUY", for example, must report the missing instrument, not the side.
// Reordering the checks in validateDraft fails these rows.
const DraftCase kDraftCases[] = {
    {"valid", [](Draft&) {}, nullptr},
    {"empty instrument reported before a bad side",
     [](Draft& d) { d.instrument_id.clear(), d.side = "BUY"; },
     "instrument_id and exchange_id are required"},
    {"empty exchange", [](Draft& d) { d.exchange_id.clear(); },
     "instrument_id and exchange_id are required"},
    {"side in lower case before a bad trigger",
     [](Draft& d) { d.side = "sell_stp", d.trigger_price = 0; }, "side must be BUY_STP or SELL_STP"},
    {"zero trigger", [](Draft& d) { d.trigger_price = 0; },
     "trigger_price must be a finite positive number"},
    {"negative trigger", [](Draft& d) { d.trigger_price = -0.2; },
     "trigger_price must be a finite positive number"},
    {"NaN trigger", [](Draft& d) { d.trigger_price = kNaN; },
     "trigger_price must be a finite positive number"},
    {"infinite trigger", [](Draft& d) { d.trigger_price = kInf; },
     "trigger_price must be a finite positive number"},
    {"zero volume before a bad mode", [](Draft& d) { d.volume = 0, d.price_mode = "market"; },
     "volume must be a positive integer"},
    {"unknown price mode", [](Draft& d) { d.price_mode = "Last"; }, "price_mode is invalid"},
    {"limit mode needs a limit price", [](Draft& d) { d.limit_price = 0; },
     "limit_price must be a finite positive number"},
    {"mid mode ignores the limit price", [](Draft& d) { d.price_mode = "mid", d.limit_price = 0; },
     nullptr},
    {"queue mode ignores an off-grid limit price",
     [](Draft& d) { d.price_mode = "queue", d.limit_price = 3500.3; }, nullptr},
    {"offset in lower case", [](Draft& d) { d.offset = "close"; }, "offset is invalid"},
    {"every offset name", [](Draft& d) { d.offset = "CLOSEYESTERDAY"; }, nullptr},
    {"empty hedge flag", [](Draft& d) { d.hedge_flag.clear(); }, "hedge_flag is invalid"},
    {"hedge flag ARBITRAGE", [](Draft& d) { d.hedge_flag = "ARBITRAGE"; }, nullptr},
    {"time in force IOC", [](Draft& d) { d.time_in_force = "IOC"; }, "time_in_force is invalid"},
    {"time in force FOK", [](Draft& d) { d.time_in_force = "FOK"; }, nullptr},
    {"instrument without metadata", [](Draft& d) { d.instrument_id = "cu2410"; },
     "instrument metadata is not ready"},
    {"instrument with a zero tick", [](Draft& d) { d.instrument_id = "ZERO"; },
     "instrument price_tick is invalid"},
    {"trigger off the grid", [](Draft& d) { d.trigger_price = 3500.3; }, kGrid},
    {"trigger inside the grid tolerance", [](Draft& d) { d.trigger_price = 3500.2000001; },
     nullptr},
    {"limit off the grid", [](Draft& d) { d.limit_price = 3499.9; }, kGrid},
};

}  // namespace

// Adds nothing to EngineFixture; its own name groups these tests into one suite. GoogleTest builds
// a new fixture object for each test.
class ConditionalRecordsTest : public EngineFixture {};

TEST_F(ConditionalRecordsTest, ValidateDraftChecksInFixedOrder) {
    // ZERO has metadata, so its row gets past "metadata is not ready" and reaches the check of the
    // tick itself.
    engine->updateInstrumentMetadata("ZERO", {0.0});
    for (const DraftCase& c : kDraftCases) {
        Draft d = validDraft();
        c.change(d);
        // The marker shows who writes to error: a valid draft must leave it alone, a bad one must
        // replace it.
        std::string error = "untouched";
        const bool ok = engine->validateDraft(d, &error);
        if (c.error == nullptr) {
            EXPECT_TRUE(ok) << c.name << ": " << error;
            EXPECT_EQ(error, "untouched") << c.name;
        } else {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(error, c.error) << c.name;
        }
        // The error pointer is optional. Passing nullptr must give the same verdict, for good and
        // bad drafts alike.
        EXPECT_EQ(engine->validateDraft(d, nullptr), c.error == nullptr) << c.name;
    }
}

TEST_F(ConditionalRecordsTest, MetadataSnapshotReplacesTheWholeMap) {
    // The new map holds cu2410 only. If it were merged into the old one, IF2409 would stay known
    // and the next check would pass the draft.
    engine->updateInstrumentMetadataSnapshot({{"cu2410", {10.0}}});
    std::string error;
    EXPECT_FALSE(engine->validateDraft(validDraft(), &error));
    EXPECT_EQ(error, "instrument metadata is not ready");
    Draft d = validDraft();
    d.instrument_id = "cu2410";
    d.trigger_price = 70010;
    d.limit_price = 70000;
    EXPECT_TRUE(engine->validateDraft(d, &error)) << error;
}

TEST_F(ConditionalRecordsTest, UpsertStoresTheDraftAndEmitsOnce) {
    usePath();
    Draft d = draft("SELL_STP", 3500);
    // Outside limit mode a limit price of 0 is accepted, and it must come back as 0 rather than be
    // filled from the trigger price.
    d.price_mode = "opponent";
    d.limit_price = 0;
    d.offset = "CLOSETODAY";
    d.hedge_flag = "HEDGE";
    d.time_in_force = "FAK";
    d.enabled = false;
    Order out;
    std::string error;
    ASSERT_TRUE(engine->upsert(d, &out, &error)) << error;

    EXPECT_TRUE(std::regex_match(out.conditional_order_id, std::regex("co-[0-9]+-[0-9]+")))
        << out.conditional_order_id;
    // The draft carries no client id, so the generated id serves as both.
    EXPECT_EQ(out.client_conditional_order_id, out.conditional_order_id);
    EXPECT_EQ(out.account_id, "acct-1");
    EXPECT_EQ(out.site_id, "site-1");
    EXPECT_EQ(out.side, "SELL_STP");
    EXPECT_EQ(out.trigger_price, 3500);
    EXPECT_EQ(out.limit_price, 0);
    EXPECT_EQ(out.volume, 2);
    EXPECT_EQ(out.offset, "CLOSETODAY");
    EXPECT_EQ(out.hedge_flag, "HEDGE");
    EXPECT_EQ(out.time_in_force, "FAK");
    EXPECT_EQ(out.price_mode, "opponent");
    // enabled and status are independent: an order created disabled is still WAITING.
    EXPECT_FALSE(out.enabled);
    EXPECT_EQ(out.status, "WAITING");
    EXPECT_EQ(out.status_msg, "条件单已预埋");
    EXPECT_EQ(out.created_at, kStartIso);
    EXPECT_EQ(out.updated_at, kStartIso);

    const auto events = recordedEvents();
    ASSERT_EQ(events.size(), 1u);
    // The returned order, the event and the stored record must be equal, so listeners and a later
    // restart see what the caller saw.
    EXPECT_EQ(events[0], out);
    const auto stored = fileOrders();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], out);
}

TEST_F(ConditionalRecordsTest, SameClientIdReplaysTheFirstOrderWithoutSaveOrEvent) {
    usePath();
    Draft d = draft();
    d.client_conditional_order_id = "mine-1";
    const Order first = create(d);
    const int saves = saves_started.load();
    clearRecords();

    // Side, price and volume all differ from the first draft, so only the shared client id can
    // cause the replay. The new values are dropped: a repeated client id never edits the order.
    Draft other = draft("SELL_STP", 120);
    other.client_conditional_order_id = "mine-1";
    other.volume = 9;
    Order out;
    ASSERT_TRUE(engine->upsert(other, &out, nullptr));
    EXPECT_EQ(out, first);
    EXPECT_EQ(saves_started.load(), saves);
    EXPECT_TRUE(recordedEvents().empty());
    EXPECT_EQ(engine->list().size(), 1u);

    // An empty client id never replays.
    create(draft());
    create(draft());
    // One order from the replayed id plus two with empty client ids.
    EXPECT_EQ(engine->list().size(), 3u);
}

TEST_F(ConditionalRecordsTest, InstrumentLimitIsReportedBeforeTheAccountLimit) {
    // No file: the limits are about counting, not saving.
    for (int i = 0; i < 50; ++i) create(draft());
    std::string error;
    // Fifty active orders fill the instrument for this account, so the 51st is refused.
    EXPECT_FALSE(engine->upsert(draft(), nullptr, &error));
    EXPECT_EQ(error, "该合约的条件单数量已达上限，请先删除不需要的条件单");

    EXPECT_TRUE(engine->upsert(draft("BUY_STP", 100, "rb2501"), nullptr, &error)) << error;
    // The same instrument under another account has its own count, so the full acct-1 does not
    // block it.
    Draft other_account = draft();
    other_account.account_id = "acct-2";
    other_account.site_id = "site-9";
    EXPECT_TRUE(engine->upsert(other_account, nullptr, &error)) << error;
    // The account is counted without the site.
    Draft other_site = draft();
    other_site.site_id = "site-9";
    EXPECT_FALSE(engine->upsert(other_site, nullptr, &error));

    // Finished orders do not count.
    const Order first = engine->list().front();
    // Cancelling takes the count from 50 to 49, which leaves room for one more. This needs the
    // first listed order to be one of the 50 and not the rb2501 or acct-2 order.
    ASSERT_TRUE(engine->cancel(first.conditional_order_id, nullptr, &error)) << error;
    EXPECT_TRUE(engine->upsert(draft(), nullptr, &error)) << error;
}

TEST_F(ConditionalRecordsTest, AccountHoldsAtMostTwoHundredActiveOrders) {
    std::vector<std::string> instruments;
    // Five instruments share 200 orders, 40 each. That stays under the instrument limit of 50, so
    // only the account limit can be reached.
    for (int i = 0; i < 5; ++i) {
        instruments.push_back("ag24" + std::to_string(10 + i));
        engine->updateInstrumentMetadata(instruments.back(), {1.0});
    }
    for (int i = 0; i < 200; ++i) create(draft("BUY_STP", 100, instruments[i % 5]));
    // ag2499 has no orders yet, so its refusal can come only from the account total.
    engine->updateInstrumentMetadata("ag2499", {1.0});
    std::string error;
    EXPECT_FALSE(engine->upsert(draft("BUY_STP", 100, "ag2499"), nullptr, &error));
    EXPECT_EQ(error, "条件单数量已达账户上限，请先删除不需要的条件单");
    EXPECT_EQ(engine->list().size(), 200u);
}

TEST_F(ConditionalRecordsTest, FailedSaveAtAnyStageKeepsNothing) {
    usePath();
    const Order kept = create(draft());
    const std::string before = testutil::readFile(path);
    clearRecords();
    for (int stage = 0; stage <= 4; ++stage) {  // open, write, sync, rename, folder sync
        SCOPED_TRACE(stage);
        fail_stage = stage;
        std::string error;
        EXPECT_FALSE(engine->upsert(draft(), nullptr, &error));
        EXPECT_NE(error.find("failure injected"), std::string::npos) << error;
        const auto orders = engine->list();
        // The new order must leave memory again at each stage, even at stage 4, where the file has
        // already been replaced.
        ASSERT_EQ(orders.size(), 1u);
        EXPECT_EQ(orders[0], kept);
        EXPECT_TRUE(recordedEvents().empty());
        // Before the rename the old file stays; after it only durability is in doubt, and the
        // next good save writes what the engine holds.
        if (stage < 4) {
            EXPECT_EQ(testutil::readFile(path), before);
        }
    }
    // No stage has the number -1, so saves succeed again.
    fail_stage = -1;
    const Order next = create(draft());
    const auto stored = fileOrders();
    // Two orders, not more: the good save replaces the whole file, so none of the five failed
    // drafts survives in it.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0], kept);
    EXPECT_EQ(stored[1], next);
}

TEST_F(ConditionalRecordsTest, GeneratedIdsDifferWithinOneMillisecond) {
    std::set<std::string> ids;
    // The set drops duplicates, so 100 entries prove 100 different ids. The loop is fast enough
    // for many calls to share a millisecond, so the time alone cannot make an id unique.
    for (int i = 0; i < 100; ++i) ids.insert(Engine::generateConditionalId());
    EXPECT_EQ(ids.size(), 100u);
}

TEST_F(ConditionalRecordsTest, TimeStampsAreUtcSeconds) {
    using namespace std::chrono;
    // The extra 999 ms must be cut off. Rounding to the nearest second would give the next second
    // and fail.
    EXPECT_EQ(Engine::formatIso8601(system_clock::time_point(seconds(kStartWallSeconds)) +
                                    milliseconds(999)),
              kStartIso);
    EXPECT_TRUE(std::regex_match(Engine::nowIso8601(),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));
}

TEST_F(ConditionalRecordsTest, ProductIdIsTheLeadingLetters) {
    EXPECT_EQ(Engine::productIdFromInstrument("rb2410"), "rb");
    EXPECT_EQ(Engine::productIdFromInstrument("IF2409"), "IF");
    // With no leading letter the result is empty, and with no digit, as in "SR", it is the whole
    // text. Case is kept.
    EXPECT_EQ(Engine::productIdFromInstrument("2409"), "");
    EXPECT_EQ(Engine::productIdFromInstrument("SR"), "SR");
}
