/*
 * Checks the functions that turn text into trading port enums and the one that trims text fields.
 * The enum tests feed tables of text and expected value through expectParses, except the exec
 * order result test, which uses list positions as the expected numbers. Unrecognised text must
 * give UNKNOWN, and matching is exact, with no case folding or trimming in the cases tried. The
 * trimming tests cover both forms of trimmedCtpField, one for terminated strings and one with a
 * length limit.
 */
#include "ports/trading/text_parsers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pt = ports::trading;

namespace {

template <typename E>
struct ParseCase {
    std::string text;
    E expected;
};

// E has to be named in the call, since it cannot be deduced from a braced list; F is deduced from
// the parser passed in.
template <typename E, typename F>
void expectParses(F parse, const std::vector<ParseCase<E>>& cases) {
    for (const auto& c : cases) {
        // Compares the underlying numbers, so a failure prints integers. The quotes in the message
        // make stray blanks visible, as in ' BUY'.
        EXPECT_EQ(pt::enumValue(parse(c.text)), pt::enumValue(c.expected))
            << "text: '" << c.text << "'";
    }
}

}  // namespace

// A blank on either side is enough to give UNKNOWN, so padded text must be trimmed before parsing.
// The digit "0" is refused too: enum numbers are not accepted as text.
TEST(TextParsers, Direction) {
    expectParses<pt::Direction>(pt::directionFromString, {{"BUY", pt::Direction::BUY},
                                                          {"SELL", pt::Direction::SELL},
                                                          {"buy", pt::Direction::UNKNOWN},
                                                          {" BUY", pt::Direction::UNKNOWN},
                                                          {"BUY ", pt::Direction::UNKNOWN},
                                                          {"", pt::Direction::UNKNOWN},
                                                          {"0", pt::Direction::UNKNOWN}});
}

// The accepted spelling is CLOSETODAY; the enumerator's own spelling with an underscore gives
// UNKNOWN. FORCECLOSE is not folded into CLOSE.
TEST(TextParsers, Offset) {
    expectParses<pt::Offset>(pt::offsetFromString, {{"OPEN", pt::Offset::OPEN},
                                                    {"CLOSE", pt::Offset::CLOSE},
                                                    {"CLOSETODAY", pt::Offset::CLOSE_TODAY},
                                                    {"CLOSEYESTERDAY", pt::Offset::CLOSE_YESTERDAY},
                                                    {"CLOSE_TODAY", pt::Offset::UNKNOWN},
                                                    {"FORCECLOSE", pt::Offset::UNKNOWN},
                                                    {"open", pt::Offset::UNKNOWN},
                                                    {"", pt::Offset::UNKNOWN}});
}

// Abbreviations do not match: "SPEC" gives UNKNOWN, not SPECULATION.
TEST(TextParsers, HedgeFlag) {
    expectParses<pt::HedgeFlag>(pt::hedgeFlagFromString,
                                {{"SPECULATION", pt::HedgeFlag::SPECULATION},
                                 {"ARBITRAGE", pt::HedgeFlag::ARBITRAGE},
                                 {"HEDGE", pt::HedgeFlag::HEDGE},
                                 {"Hedge", pt::HedgeFlag::UNKNOWN},
                                 {"SPEC", pt::HedgeFlag::UNKNOWN},
                                 {"", pt::HedgeFlag::UNKNOWN}});
}

TEST(TextParsers, PriceType) {
    expectParses<pt::PriceType>(pt::priceTypeFromString, {{"LIMIT", pt::PriceType::LIMIT},
                                                          {"MARKET", pt::PriceType::MARKET},
                                                          {"BEST", pt::PriceType::BEST},
                                                          {"limit", pt::PriceType::UNKNOWN},
                                                          {"ANY", pt::PriceType::UNKNOWN},
                                                          {"", pt::PriceType::UNKNOWN}});
    // The table compares enumerators with enumerators and would still pass after a renumbering, so
    // these two lines pin the numbers: MARKET is 1 and UNKNOWN is 3.
    EXPECT_EQ(pt::enumValue(pt::priceTypeFromString("MARKET")), 1);
    EXPECT_EQ(pt::enumValue(pt::priceTypeFromString("x")), 3);
}

// FAK and FOK both come back as IOC, so the result no longer tells whether a partial fill was
// acceptable. Code that needs the difference must keep the original text.
TEST(TextParsers, TimeInForceFoldsFakAndFokIntoIoc) {
    expectParses<pt::TimeInForce>(pt::timeInForceFromString, {{"GFD", pt::TimeInForce::GFD},
                                                              {"IOC", pt::TimeInForce::IOC},
                                                              {"FAK", pt::TimeInForce::IOC},
                                                              {"FOK", pt::TimeInForce::IOC},
                                                              {"GTC", pt::TimeInForce::GTC},
                                                              {"GTD", pt::TimeInForce::UNKNOWN},
                                                              {"ioc", pt::TimeInForce::UNKNOWN},
                                                              {"", pt::TimeInForce::UNKNOWN}});
}

// Only the spelling with one L, CANCELED, is recognised. UNKNOWN is not a terminal status, so a
// text that fails to parse does not make an order look finished.
TEST(TextParsers, OrderStatusNeverGivesNotQueueingStates) {
    expectParses<pt::OrderStatus>(pt::orderStatusFromString,
                                  {{"FILLED", pt::OrderStatus::FILLED},
                                   {"PART_FILLED", pt::OrderStatus::PART_FILLED},
                                   {"SUBMITTED", pt::OrderStatus::SUBMITTED},
                                   {"CANCELED", pt::OrderStatus::CANCELED},
                                   {"NOT_TOUCHED", pt::OrderStatus::NOT_TOUCHED},
                                   {"TOUCHED", pt::OrderStatus::TOUCHED},
                                   {"PART_FILLED_NOT_QUEUEING", pt::OrderStatus::UNKNOWN},
                                   {"SUBMITTED_NOT_QUEUEING", pt::OrderStatus::UNKNOWN},
                                   {"CANCELLED", pt::OrderStatus::UNKNOWN},
                                   {"UNKNOWN", pt::OrderStatus::UNKNOWN},
                                   {"", pt::OrderStatus::UNKNOWN}});
}

TEST(TextParsers, ExecOrderResult) {
    // The position in this list is the expected enum number: "NO_EXEC" is 0, "OK" is 2 and
    // "NO_ENOUGH_HISTORY_TRADE" is 10, right before UNKNOWN at 11. Inserting or reordering a text
    // shifts the expectation of those after it.
    const std::vector<std::string> texts = {"NO_EXEC",
                                            "CANCELED",
                                            "OK",
                                            "NO_POSITION",
                                            "NO_DEPOSIT",
                                            "NO_PARTICIPANT",
                                            "NO_CLIENT",
                                            "NO_INSTRUMENT",
                                            "NO_RIGHT",
                                            "INVALID_VOLUME",
                                            "NO_ENOUGH_HISTORY_TRADE"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The cast gives both sides a signed type; comparing with the size_t index directly would
        // mix signed and unsigned.
        EXPECT_EQ(pt::enumValue(pt::execOrderResultFromString(texts[i])),
                  static_cast<std::int32_t>(i))
            << texts[i];
    }
    for (const char* other : {"UNKNOWN", "ok", "", "NO_EXEC "}) {
        EXPECT_EQ(pt::execOrderResultFromString(other), pt::ExecOrderResult::UNKNOWN) << other;
    }
}

TEST(TrimmedCtpField, TrimsSurroundingBlanksOnly) {
    struct Case {
        const char* field;
        std::string expected;
    };
    // Tabs, carriage returns and newlines count as blanks at the ends, but blanks inside stay: "
    // a\tb " becomes "a\tb". A field of blanks alone becomes empty.
    const std::vector<Case> cases = {
        {"\t SHFE \r\n", "SHFE"},   {"   ", ""},        {"", ""},
        {"two words", "two words"}, {" a\tb ", "a\tb"}, {"rb2501", "rb2501"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pt::trimmedCtpField(c.field), c.expected) << "field: '" << c.field << "'";
    }
    // Null is checked outside the table because the loop streams c.field into the message, and
    // streaming a null char pointer is undefined.
    EXPECT_EQ(pt::trimmedCtpField(nullptr), "");
}

TEST(TrimmedCtpField, BoundedFormNeverReadsPastTheField) {
    // A field filled to its last byte without a terminator, followed by other data.
    const char record[] = {' ', 'A', 'B', 'C', 'X', 'Y', 'Z', '\0'};
    // Length 4 covers the blank and ABC. The terminator at the end of the array keeps an overlong
    // read inside it, so such a read would show up as "ABCXYZ" instead of running off the end.
    EXPECT_EQ(pt::trimmedCtpField(record, 4), "ABC");
    // A zero length gives an empty string even though the array holds text.
    EXPECT_EQ(pt::trimmedCtpField(record, 0), "");
    // The literal fills all 8 bytes: four characters, the embedded terminator, zz and the closing
    // terminator.
    const char terminated[8] = " cu \0zz";
    // The text ends at the first terminator even when the length goes further, so zz is dropped
    // and " cu " is trimmed to "cu".
    EXPECT_EQ(pt::trimmedCtpField(terminated, sizeof(terminated)), "cu");
    // A null pointer gives an empty string whatever length comes with it, here 8.
    EXPECT_EQ(pt::trimmedCtpField(nullptr, 8), "");
}
