// The AUTO parent object of "auto_order.update" and "query.auto_parent" as golden texts.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../../domain/auto_open_close/auto_executor_fixture.h"
#include "events/auto_order_json.h"
#include "events/event_messages.h"

namespace {

namespace aoc = auto_open_close;

// Builds a leg already marked as submitted; terminal, submission_unknown and reservation_id keep
// their defaults, so a test sets them itself where they matter. Id "c0" gives client order id
// "c0-c".
aoc::ChildRecord child(const char* id, aoc::ResolvedOffset offset, int volume, int filled) {
    aoc::ChildRecord c;
    c.child_id = id;
    c.client_order_id = std::string(id) + "-c";
    c.offset = offset;
    c.volume = volume;
    c.filled_volume = filled;
    c.submitted = true;
    return c;
}

// Compares the whole serialized message, so an added, dropped or renamed member fails the test
// just as a wrong value does.
TEST(AutoParentJson, GoldenMessage) {
    aoc::ParentRecord p;
    p.parent_id = "p1";
    p.payload_hash = "p1|rb2605";
    // The golden text has no account_id, so the test fails if this value ever gets into the
    // message.
    p.account_id = "not shown";
    p.status = aoc::ParentStatus::OPENING;
    // The five volumes all differ, so two members swapped in the output would show. They also
    // agree with the legs below: 3 + 5 planned to close, 3 + 1 of that filled, and 8 + 2 makes the
    // 10 requested.
    p.requested_volume = 10;
    p.planned_close_volume = 8;
    p.close_filled_volume = 4;
    p.open_submitted_volume = 2;
    p.open_filled_volume = 1;
    p.close_items.push_back(child("c0", aoc::ResolvedOffset::CLOSE_TODAY, 3, 3));
    p.close_items.push_back(child("c1", aoc::ResolvedOffset::CLOSE_YESTERDAY, 5, 1));
    // The second leg changes what the first leaves at its default, so the text shows both values
    // of terminal and submission_unknown, and a reservation id both empty and filled.
    p.close_items[1].terminal = true;
    p.close_items[1].submission_unknown = true;
    p.close_items[1].reservation_id = "r-1";
    // Unlike the close legs, the open leg is written without offset and reservation_id, although
    // its record has an offset.
    p.open_item = child("o", aoc::ResolvedOffset::OPEN, 2, 1);
    EXPECT_EQ(
        ws_events::eventMessage("auto_order.update", auto_open_close_json::parentToJson(p)),
        R"({"data":{"cancel_requested":false,"close_filled_volume":4,"close_items":[)"
        R"({"child_id":"c0","client_order_id":"c0-c","filled_volume":3,"offset":"TODAY","reservation_id":"","submission_unknown":false,"submitted":true,"terminal":false,"volume":3},)"
        R"({"child_id":"c1","client_order_id":"c1-c","filled_volume":1,"offset":"YESTERDAY","reservation_id":"r-1","submission_unknown":true,"submitted":true,"terminal":true,"volume":5}],)"
        R"("open_filled_volume":1,"open_item":{"child_id":"o","client_order_id":"o-c","filled_volume":1,"submission_unknown":false,"submitted":true,"terminal":false,"volume":2},)"
        R"("open_submitted_volume":2,"parent_id":"p1","payload_hash":"p1|rb2605","planned_close_volume":8,"requested_volume":10,"status":"OPENING"},"req_id":null,"type":"auto_order.update"})");
}

// Offsets and statuses outside their tables, and a parent with nothing in it: the open item is
// always there with its seven members.
TEST(AutoParentJson, TextsOfEveryValue) {
    // The last row has no text of its own and falls back to "OPEN", so that word in the output
    // does not prove that the record held OPEN.
    const struct {
        aoc::ResolvedOffset offset;
        const char* text;
    } offsets[] = {{aoc::ResolvedOffset::CLOSE, "CLOSE"},
                   {aoc::ResolvedOffset::CLOSE_TODAY, "TODAY"},
                   {aoc::ResolvedOffset::CLOSE_YESTERDAY, "YESTERDAY"},
                   {aoc::ResolvedOffset::OPEN, "OPEN"},
                   {static_cast<aoc::ResolvedOffset>(9), "OPEN"}};
    for (const auto& row : offsets) {
        // A fresh parent for each row keeps the leg under test at index 0.
        aoc::ParentRecord p;
        p.close_items.push_back(child("c", row.offset, 1, 0));
        EXPECT_EQ(auto_open_close_json::parentToJson(p)["close_items"][0]["offset"], row.text);
    }
    aoc::ParentRecord empty;
    // An unlisted status becomes "UNKNOWN", whereas an unlisted offset takes the text of a real
    // value.
    empty.status = static_cast<aoc::ParentStatus>(42);
    const nlohmann::json j = auto_open_close_json::parentToJson(empty);
    // The same eleven members as in the golden message: empty ones are written out, not left out.
    EXPECT_EQ(j.size(), 11u);
    EXPECT_EQ(j["status"], "UNKNOWN");
    // A default-made JSON value is null, so a parent without close legs must still yield an empty
    // array for clients that loop over it.
    EXPECT_TRUE(j["close_items"].is_array());
    EXPECT_EQ(j["open_item"].dump(),
              R"({"child_id":"","client_order_id":"","filled_volume":0,"submission_unknown":false,"submitted":false,"terminal":false,"volume":0})");
}

// The words made while a leg's send call is on its way (a report of another leg triggers one)
// show the leg as not sent yet; an open leg whose call is then refused was never shown sent.
// SHFE, long 5 yesterday: AUTO sell 7 yesterday first, close 5 and open 2.
class AutoParentJsonDuringCall : public autotest::ExecutorFixture {};

// Takes a snapshot of the parent from inside each of the two send calls and one after both, then
// compares what a client would have been shown at each moment.
TEST_F(AutoParentJsonDuringCall, ALegIsShownSentOnlyOnceItsCallWentOut) {
    using namespace autotest;
    make();
    // Both start as null and are filled only by the hooks below, which is how the null checks
    // after execute tell that a send call never happened.
    nlohmann::json duringClose;
    nlohmann::json duringOpen;
    script = {Step(SubmitResult::ACCEPTED), Step(SubmitResult::REJECTED)};
    // The hooks write to this test's locals by reference, so they must run before the body ends.
    // The checks read the snapshots right after execute, which therefore has to make both calls
    // before it returns.
    script[0].before = [&] { duringClose = auto_open_close_json::parentToJson(parent("P")); };
    script[1].before = [&] { duringOpen = auto_open_close_json::parentToJson(parent("P")); };
    executor->execute(input("P", 7, availability(5, 0, 5), true, 1));
    ASSERT_FALSE(duringClose.is_null());
    ASSERT_FALSE(duringOpen.is_null());
    // By the first call the close leg is not yet sent; by the second it is, while the open leg is
    // still waiting.
    EXPECT_EQ(duringClose["close_items"][0]["submitted"], false) << duringClose.dump();
    EXPECT_EQ(duringOpen["close_items"][0]["submitted"], true) << duringOpen.dump();
    EXPECT_EQ(duringOpen["open_item"]["submitted"], false) << duringOpen.dump();
    // The open volume of 2 is not counted as submitted while its call is still running.
    EXPECT_EQ(duringOpen["open_submitted_volume"], 0) << duringOpen.dump();
    const nlohmann::json after = auto_open_close_json::parentToJson(parent("P"));
    EXPECT_EQ(after["close_items"][0]["submitted"], true) << after.dump();
    // Refusal ends the open leg without its ever counting as submitted: terminal turns true,
    // submitted stays false and the submitted volume stays 0. The accepted close leg is untouched
    // by it.
    EXPECT_EQ(after["open_item"]["submitted"], false) << after.dump();
    EXPECT_EQ(after["open_item"]["terminal"], true) << after.dump();
    EXPECT_EQ(after["open_submitted_volume"], 0) << after.dump();
}

}  // namespace
