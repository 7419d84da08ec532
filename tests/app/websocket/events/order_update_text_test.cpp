// The "order.update" text is written directly: byte for byte what the object tree and its
// compact dump gave, for ordinary orders and for the texts and numbers that need care. The
// tree builder below is the reference the direct writer replaced.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "events/event_messages.h"
#include "events/json_text.h"
#include "gateway/types_orders.h"
#include "websocket/ws_auth.h"
#include "ws_event_fixture.h"

namespace {

namespace gt = gateway::types;
namespace pt = ports::trading;
using nlohmann::json;
using ws_events::enumText;

// Builds order.update messages from order events and compares them with texts made by
// nlohmann::json. Each table case starts from a fresh ordinaryOrder(), changes it and its
// InstrumentStat through a function, and hands the same pair to both builders. referenceMessage
// fills a json object whose keys nlohmann keeps sorted, so the order of its assignments has no
// effect on the text. The later tests compare JsonText strings and numbers with the library's
// dump, then the log text, and finally what a running server sends and logs.
std::string referenceMessage(const gt::OrderUpdateEvent& e,
                             const InfoRateEngine::InstrumentStat& stat) {
    json d = json::object();
    ws_events::putIdentity(d, e.provider_id, e.provider_session_id, e.account_id);
    d["client_order_id"] = e.client_order_id;
    d["instrument_id"] = e.instrument_id;
    d["exchange_id"] = e.exchange_id;
    d["direction"] = enumText(e.direction);
    d["offset"] = enumText(e.offset);
    // As a double the price keeps its fraction in the dump, so 3300 becomes 3300.0, while NaN and
    // the infinities become null.
    d["price"] = e.price;
    d["volume_total_original"] = e.volume_total_original;
    d["volume_traded"] = e.volume_traded;
    d["volume_remaining"] = e.volume_remaining;
    d["order_status"] = enumText(e.order_status);
    d["order_terminal"] = e.order_terminal;
    d["order_submit_status"] = enumText(e.order_submit_status);
    d["hedge_flag"] = enumText(e.hedge_flag);
    d["status_msg"] = e.status_msg;
    d["order_ref"] = e.order_ref;
    d["order_sys_id"] = e.order_sys_id;
    d["front_id"] = e.front_id;
    d["session_id"] = e.session_id;
    d["insert_time"] = e.insert_time;
    d["insert_date"] = e.insert_date;
    d["trading_day"] = e.trading_day;
    d["order_lifecycle"] = e.order_lifecycle;
    d["query_generation"] = e.query_generation;
    d["session_generation"] = e.session_generation;
    d["close_order_refresh_revision"] = e.close_order_refresh_revision;
    d["is_last"] = e.is_last;
    d["is_query_response"] = e.is_query_response;
    // The stat is turned into JSON by ws_events::statToJson, so the reference relies on that
    // function for whatever is derived from the three counts.
    d["inforate"] = ws_events::statToJson(stat);
    return ws_events::eventMessage("order.update", std::move(d));
}

// Base for the cases and for the log tests. Members not set here, such as order_sys_id,
// volume_traded and is_last, keep the event's own defaults.
gt::OrderUpdateEvent ordinaryOrder() {
    gt::OrderUpdateEvent o;
    o.provider_id = "ctp";
    o.provider_session_id = "1:-7:20260105";
    o.account_id = "u1";
    o.client_order_id = "6f1c2a10-8a4b-4c3e-9d2f-0a1b2c3d4e5f";
    o.instrument_id = "rb2610";
    o.exchange_id = "SHFE";
    o.direction = pt::Direction::BUY;
    o.offset = pt::Offset::OPEN;
    o.price = 3300;
    o.volume_total_original = 1;
    o.volume_remaining = 1;
    o.order_status = pt::OrderStatus::UNKNOWN;
    o.order_submit_status = pt::OrderSubmitStatus::INSERT_SUBMITTED;
    o.hedge_flag = pt::HedgeFlag::SPECULATION;
    o.status_msg = "报单已提交";
    o.order_ref = "000000000101";
    o.front_id = 1;
    o.session_id = 42;
    o.insert_time = "09:01:02";
    o.insert_date = "20260105";
    o.trading_day = "20260105";
    o.session_generation = 3;
    return o;
}

// change is a plain function pointer, so a case's lambda can't capture anything; it edits the
// order and the stat in place.
struct Case {
    const char* name;
    void (*change)(gt::OrderUpdateEvent&, InfoRateEngine::InstrumentStat&);
};

const Case kCases[] = {
    {"ordinary first return", [](gt::OrderUpdateEvent&, InfoRateEngine::InstrumentStat&) {}},
    {"every member set, counts with trades",
     [](gt::OrderUpdateEvent& o, InfoRateEngine::InstrumentStat& s) {
         o.direction = pt::Direction::SELL;
         o.offset = pt::Offset::CLOSE_YESTERDAY;
         o.price = 3512.5;
         o.volume_total_original = 5;
         o.volume_traded = 2;
         o.volume_remaining = 3;
         o.order_status = pt::OrderStatus::PART_FILLED_NOT_QUEUEING;
         o.order_terminal = true;
         o.order_submit_status = pt::OrderSubmitStatus::ACCEPTED;
         o.hedge_flag = pt::HedgeFlag::HEDGE;
         o.order_sys_id = "     812";
         o.order_lifecycle = "TERMINAL_AWAITING_POSITION";
         o.query_generation = 12;
         o.close_order_refresh_revision = 4;
         o.is_last = true;
         o.is_query_response = true;
         // The braces fill the stat by position; judging by the case names these are orders,
         // cancels and trades. Reordering the struct's members would change what the cases test
         // without a compile error.
         s = {7, 3, 2};
     }},
    {"orders without trades, one cancel",
     [](gt::OrderUpdateEvent&, InfoRateEngine::InstrumentStat& s) {
         s = {3, 1, 0};
     }},
    {"more trades than orders (otr held at 0)",
     [](gt::OrderUpdateEvent&, InfoRateEngine::InstrumentStat& s) {
         s = {1, 0, 9};
     }},
    {"ratios that do not end",
     [](gt::OrderUpdateEvent&, InfoRateEngine::InstrumentStat& s) {
         // Thirds and sevenths have no finite decimal form, so a quotient by 3 or 7 exercises the
         // shortest digits that still read back as the same double.
         s = {3, 1, 7};
     }},
    {"largest counts and generations",
     [](gt::OrderUpdateEvent& o, InfoRateEngine::InstrumentStat& s) {
         // 2^64 - 1 is 18446744073709551615. Passing it through a signed 64-bit integer or a
         // double would change its digits.
         const auto big = std::numeric_limits<std::uint64_t>::max();
         o.query_generation = big;
         o.session_generation = big;
         o.close_order_refresh_revision = big;
         // The magnitude of -2147483648 doesn't fit in an int32, so a writer that simply negates
         // the value before printing digits would overflow.
         o.front_id = std::numeric_limits<std::int32_t>::min();
         o.session_id = std::numeric_limits<std::int32_t>::max();
         o.volume_remaining = -1;
         // Twice big / 2 is 2^64 - 2, so even the sum of the first two counts doesn't wrap.
         s = {big / 2, big / 2, big};
     }},
    {"prices: tiny, huge, negative, zero",
     [](gt::OrderUpdateEvent& o, InfoRateEngine::InstrumentStat&) { o.price = 1e-7; }},
    {"price huge", [](gt::OrderUpdateEvent& o,
                      InfoRateEngine::InstrumentStat&) { o.price = 1.7976931348623157e308; }},
    {"price negative zero",
     [](gt::OrderUpdateEvent& o, InfoRateEngine::InstrumentStat&) { o.price = -0.0; }},
    {"price 0.1 + 0.2",
     [](gt::OrderUpdateEvent& o, InfoRateEngine::InstrumentStat&) { o.price = 0.1 + 0.2; }},
    {"price not a number",
     [](gt::OrderUpdateEvent& o, InfoRateEngine::InstrumentStat&) { o.price = std::nan(""); }},
    {"price infinite",
     [](gt::OrderUpdateEvent& o, InfoRateEngine::InstrumentStat&) {
         o.price = -std::numeric_limits<double>::infinity();
     }},
    {"quotes, backslashes and controls",
     [](gt::OrderUpdateEvent& o, InfoRateEngine::InstrumentStat&) {
         o.status_msg = "say \"no\"\\ \b\f\n\r\t\x01\x1f end";
         o.client_order_id = "a\"b";
         o.order_ref = "\\";
         // The explicit length keeps the embedded NUL; built from the literal alone, the string
         // would stop at "x".
         o.instrument_id = std::string("x\0y", 3);
     }},
    {"delete and slash",
     [](gt::OrderUpdateEvent& o, InfoRateEngine::InstrumentStat&) { o.status_msg = "a\x7f/b"; }},
    {"bytes that are not UTF-8",
     [](gt::OrderUpdateEvent& o, InfoRateEngine::InstrumentStat&) {
         // nlohmann's strict dump throws on invalid UTF-8, so this case passes only if both
         // builders replace the bad bytes, and in the same places.
         o.order_sys_id = "\xb1\xa8\xb5\xa5";  // GBK left unconverted
         o.status_msg = "ok\xff";
         o.exchange_id = "\xe6\x9c";  // a cut UTF-8 character
     }},
    {"empty texts",
     [](gt::OrderUpdateEvent& o, InfoRateEngine::InstrumentStat&) { o = gt::OrderUpdateEvent(); }},
    {"enums outside their tables",
     [](gt::OrderUpdateEvent& o, InfoRateEngine::InstrumentStat&) {
         // Values below zero and above the known ones: a table lookup has to check both ends
         // before it indexes.
         o.order_submit_status = static_cast<pt::OrderSubmitStatus>(-1);
         o.direction = static_cast<pt::Direction>(5);
         o.order_status = static_cast<pt::OrderStatus>(99);
         o.offset = static_cast<pt::Offset>(-3);
         o.hedge_flag = static_cast<pt::HedgeFlag>(17);
     }},
};

TEST(OrderUpdateText, SameBytesAsTheObjectTree) {
    for (const Case& c : kCases) {
        gt::OrderUpdateEvent o = ordinaryOrder();
        InfoRateEngine::InstrumentStat stat;
        c.change(o, stat);
        // EXPECT rather than ASSERT, so one differing case doesn't hide the later ones; the name
        // says which one failed.
        EXPECT_EQ(ws_events::orderUpdateMessage(o, stat), referenceMessage(o, stat)) << c.name;
    }
}

TEST(OrderUpdateText, StringsAndNumbersAsTheLibraryDumpsThem) {
    // The last entries probe UTF-8 checking: a lead byte followed by "(", which has to survive the
    // replacement, a valid four-byte sequence, an encoded surrogate, which UTF-8 forbids, and a
    // lead byte cut off by the end of the text.
    const std::vector<std::string> texts = {"",
                                            "plain",
                                            "报单已提交",
                                            "\"",
                                            "\\",
                                            "/",
                                            "\x7f",
                                            std::string(1, '\0'),
                                            "\x1f\x20",
                                            "\xc3\x28",
                                            "\xf0\x9f\x98\x80",
                                            "\xed\xa0\x80",
                                            "tail\xe6"};
    for (const std::string& t : texts) {
        ws_events::JsonText out(16);
        out.string(t);
        // -1 asks for compact output, false leaves non-ASCII text unescaped, and replace writes
        // U+FFFD for invalid bytes instead of throwing.
        EXPECT_EQ(out.take(), json(t).dump(-1, ' ', false, json::error_handler_t::replace)) << t;
    }
    // Covers the sign of -0.0, values that need an exponent, the smallest denormal 5e-324, and the
    // non-finite values, which JSON can only carry as null.
    const std::vector<double> numbers = {0.0,
                                         -0.0,
                                         1.0,
                                         3300.0,
                                         3512.5,
                                         0.1,
                                         1e16,
                                         1e-300,
                                         5e-324,
                                         1.0 / 3,
                                         123456789012.25,
                                         std::numeric_limits<double>::quiet_NaN(),
                                         std::numeric_limits<double>::infinity()};
    for (const double n : numbers) {
        ws_events::JsonText out(16);
        out.number(n);
        EXPECT_EQ(out.take(), json(n).dump()) << n;
    }
}

// The broadcast line of an order.update skips the redaction pass: its keys are the server's
// own and none is masked, so the line must read as the redacted one would, cut included.
TEST(OrderUpdateText, LogTextWithoutTheRedactionPassIsTheRedactedText) {
    std::vector<gt::OrderUpdateEvent> orders(3, ordinaryOrder());
    // These words sit inside a string value, so the message carries their quotes escaped. The
    // comparison below holds only if the redaction pass leaves such text alone.
    orders[1].status_msg = R"({"password":"secret","token":"t"} "bank_account":"12345678")";
    // 1700 characters of three bytes each add 5100 bytes, enough to take the message past the
    // length where the log text is cut.
    for (int i = 0; i < 1700; ++i) orders[2].status_msg += "报";  // cut inside a character
    // Keys are sorted, so client_order_id comes before the long status_msg and this text isn't
    // what the cut removes.
    orders[2].client_order_id = "\"password\":\"p\"";
    for (const auto& o : orders) {
        const std::string text = ws_events::orderUpdateMessage(o, {});
        EXPECT_EQ(ws_auth::cutPayloadForLog(text), ws_auth::payloadForLog(text));
    }
    // The long one is cut.
    const std::string longText = ws_events::orderUpdateMessage(orders[2], {});
    // The marker gives the size of the whole message, not of the part that was left out.
    EXPECT_NE(ws_auth::cutPayloadForLog(longText).find("... [cut, " +
                                                       std::to_string(longText.size()) + " bytes]"),
              std::string::npos);
}

class OrderUpdateBroadcastLine : public testutil::WsEventFixture {};

// Through the real server: the client's text, and the INFO line of its broadcast as before.
TEST_F(OrderUpdateBroadcastLine, IsTheSentTextWhole) {
    gt::OrderUpdateEvent o = ordinaryOrder();
    o.status_msg = R"(client said "password":"x")";
    o.client_order_id = "line-check-1";
    o.session_generation = 0;  // current before any login
    push(GatewayService::Event::Type::OrderUpdate, o);
    const std::string text = next();
    // Stops here if another message arrived first, since the comparisons below would then be about
    // the wrong text.
    ASSERT_NE(text.find("line-check-1"), std::string::npos);
    // The empty stat matches only while the fixture's server has counted nothing for this
    // instrument.
    EXPECT_EQ(text, ws_events::orderUpdateMessage(o, {}));
    // The client can have the text before the log line is captured, so the count waits for the
    // line first.
    ASSERT_TRUE(logs_.waitForLine("line-check-1"));
    EXPECT_EQ(logs_.countMessage(LogLevel::INFO, "Broadcast: " + ws_auth::payloadForLog(text)), 1u);
}

}  // namespace
