/*
 * Checks the functions that translate the broker's one-character codes into the port's
 * enumerations, numbers and texts, and back again where the test has an encoder to call. Tables
 * that work in both directions go through one template helper, which tries the listed pairs, then
 * the 256 byte values, then enum values that have no character. The other decoders are compared
 * with literal lists, which sample the input instead of covering it. The checks call the
 * converters directly, so no session, front or adapter object is needed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/ctp/ctp_protocol_converter.h"

namespace pt = ports::trading;
namespace codes = adapters::ctp::ctp_codes;

namespace {

// One row of a two-way table: a broker character and the port value it stands for. The enumeration
// is a template parameter, so a row for one table does not compile in another.
template <typename E>
struct CodeCase {
    char code;
    E value;
};

// Every listed character decodes to its value, every other byte (zero included) to
// `catch_all`, and every value but the catch-all encodes back to its character.
template <typename E, typename Decode, typename Encode>
void checkBothWays(const char* table, Decode decode, Encode encode,
                   const std::vector<CodeCase<E>>& cases, E catch_all) {
    for (const auto& c : cases) {
        EXPECT_EQ(pt::enumValue(decode(c.code)), pt::enumValue(c.value))
            << table << " decode '" << c.code << "'";
        // The fallback passed here is 0, which is not a listed character. A value the encoder does
        // not know therefore comes back as 0 and fails, instead of passing by way of the fallback.
        EXPECT_EQ(encode(c.value, 0), c.code) << table << " encode " << pt::enumValue(c.value);
    }
    // The counter is an int because a char cannot reach 256, and the loop would not end.
    for (int byte = 0; byte < 256; ++byte) {
        // Where char is signed, 128 to 255 turn into negative values. The cast still yields each
        // of the 256 bit patterns once, so bytes outside ASCII are tried as well.
        const char code = static_cast<char>(byte);
        bool listed = false;
        for (const auto& c : cases) listed = listed || c.code == code;
        // The direction table lists '0' and '1', which leaves 254 bytes that must decode to
        // UNKNOWN.
        if (!listed) {
            EXPECT_EQ(pt::enumValue(decode(code)), pt::enumValue(catch_all))
                << table << " decode byte " << byte;
        }
    }
    // The encoder's second argument is what it returns for a value without a character. Asking
    // with 0 and then with 'z' shows that the result is the caller's choice and not a fixed
    // character.
    EXPECT_EQ(encode(catch_all, 0), 0) << table << " catch-all has no character";
    EXPECT_EQ(encode(catch_all, 'z'), 'z') << table << " catch-all takes the fallback";
    // One value below the enumerators and one far above them, so both ends of a range check are
    // tried. Each must give the fallback.
    EXPECT_EQ(encode(static_cast<E>(-1), 'z'), 'z') << table << " out-of-range value";
    EXPECT_EQ(encode(static_cast<E>(99), 0), 0) << table << " out-of-range value";
}

}  // namespace

// A character added to a converter must be added to its list here too. Otherwise the byte loop
// still expects it to decode to UNKNOWN and fails.
TEST(ConverterCodes, EnumerationsBothWays) {
    checkBothWays<pt::Direction>("direction", codes::directionFromCtp, codes::directionToCtp,
                                 {{'0', pt::Direction::BUY}, {'1', pt::Direction::SELL}},
                                 pt::Direction::UNKNOWN);
    // '2' is not in this list, so the byte loop requires it to decode to UNKNOWN.
    checkBothWays<pt::Offset>("offset", codes::offsetFromCtp, codes::offsetToCtp,
                              {{'0', pt::Offset::OPEN},
                               {'1', pt::Offset::CLOSE},
                               {'3', pt::Offset::CLOSE_TODAY},
                               {'4', pt::Offset::CLOSE_YESTERDAY}},
                              pt::Offset::UNKNOWN);
    checkBothWays<pt::HedgeFlag>("hedge", codes::hedgeFlagFromCtp, codes::hedgeFlagToCtp,
                                 {{'1', pt::HedgeFlag::SPECULATION},
                                  {'2', pt::HedgeFlag::ARBITRAGE},
                                  {'3', pt::HedgeFlag::HEDGE}},
                                 pt::HedgeFlag::UNKNOWN);
    checkBothWays<pt::PriceType>(
        "price type", codes::priceTypeFromCtp, codes::priceTypeToCtp,
        {{'1', pt::PriceType::MARKET}, {'2', pt::PriceType::LIMIT}, {'3', pt::PriceType::BEST}},
        pt::PriceType::UNKNOWN);
    // The characters have gaps: '1', '3' and '5' are listed, so a converter that took the values
    // in between for valid ones would fail on '2' and '4'.
    checkBothWays<pt::TimeInForce>(
        "time condition", codes::timeConditionFromCtp, codes::timeConditionToCtp,
        {{'1', pt::TimeInForce::IOC}, {'3', pt::TimeInForce::GFD}, {'5', pt::TimeInForce::GTC}},
        pt::TimeInForce::UNKNOWN);
    checkBothWays<pt::VolumeCondition>("volume condition", codes::volumeConditionFromCtp,
                                       codes::volumeConditionToCtp,
                                       {{'1', pt::VolumeCondition::ANY},
                                        {'2', pt::VolumeCondition::MIN},
                                        {'3', pt::VolumeCondition::ALL}},
                                       pt::VolumeCondition::UNKNOWN);
    checkBothWays<pt::PositionDirection>("position direction", codes::positionDirectionFromCtp,
                                         codes::positionDirectionToCtp,
                                         {{'1', pt::PositionDirection::NET},
                                          {'2', pt::PositionDirection::LONG},
                                          {'3', pt::PositionDirection::SHORT}},
                                         pt::PositionDirection::UNKNOWN);
    checkBothWays<pt::ExecActionType>(
        "action type", codes::execActionTypeFromCtp, codes::execActionTypeToCtp,
        {{'1', pt::ExecActionType::EXEC}, {'2', pt::ExecActionType::ABANDON}},
        pt::ExecActionType::UNKNOWN);
    checkBothWays<pt::ReservePositionFlag>(
        "reserve flag", codes::reservePositionFlagFromCtp, codes::reservePositionFlagToCtp,
        {{'0', pt::ReservePositionFlag::RESERVE}, {'1', pt::ReservePositionFlag::UNRESERVE}},
        pt::ReservePositionFlag::UNKNOWN);
    // '0' and '1' also occur in the reserve flag table, with other meanings, so the two pairs of
    // converters are not interchangeable.
    checkBothWays<pt::ExecCloseFlag>(
        "close flag", codes::execCloseFlagFromCtp, codes::execCloseFlagToCtp,
        {{'1', pt::ExecCloseFlag::NOT_TO_CLOSE}, {'0', pt::ExecCloseFlag::AUTO_CLOSE}},
        pt::ExecCloseFlag::UNKNOWN);
}

TEST(ConverterCodes, RequestSideFallbacks) {
    // The order path sends speculation, limit, good-for-day and any volume when unset.
    EXPECT_EQ(codes::hedgeFlagToCtp(pt::HedgeFlag::UNKNOWN, '1'), '1');
    EXPECT_EQ(codes::priceTypeToCtp(pt::PriceType::UNKNOWN, '2'), '2');
    EXPECT_EQ(codes::timeConditionToCtp(pt::TimeInForce::UNKNOWN, '3'), '3');
    EXPECT_EQ(codes::volumeConditionToCtp(pt::VolumeCondition::UNKNOWN, '1'), '1');
    // A value that is set wins over the fallback: HEDGE is sent as '3' although '1' is offered.
    EXPECT_EQ(codes::hedgeFlagToCtp(pt::HedgeFlag::HEDGE, '1'), '3');
}

// The lists below are samples, without the byte loop of the two-way tables. A character newly
// given a meaning is not noticed here until a row is added for it.
TEST(ConverterCodes, DecodeOnlyTables) {
    // Time conditions '2' and '4' have no port value.
    EXPECT_EQ(codes::timeConditionFromCtp('2'), pt::TimeInForce::UNKNOWN);
    EXPECT_EQ(codes::timeConditionFromCtp('4'), pt::TimeInForce::UNKNOWN);
    EXPECT_EQ(codes::offsetFromCtp('2'), pt::Offset::UNKNOWN);  // force close

    // Exercise orders never report an unknown hedge flag.
    for (const auto& c :
         std::vector<std::pair<char, pt::HedgeFlag>>{{'1', pt::HedgeFlag::SPECULATION},
                                                     {'2', pt::HedgeFlag::ARBITRAGE},
                                                     {'3', pt::HedgeFlag::HEDGE},
                                                     {'\0', pt::HedgeFlag::SPECULATION},
                                                     {'9', pt::HedgeFlag::SPECULATION}}) {
        // The character is printed as an int because a zero byte would not be readable in the
        // failure message.
        EXPECT_EQ(codes::execHedgeFlagFromCtp(c.first), c.second) << int(c.first);
    }

    // An unlisted character and the zero byte give UNKNOWN here, unlike the exercise hedge flag
    // above, which falls back to SPECULATION.
    for (const auto& c :
         std::vector<std::pair<char, pt::PositionDate>>{{'1', pt::PositionDate::TODAY},
                                                        {'2', pt::PositionDate::HISTORY},
                                                        {'3', pt::PositionDate::UNKNOWN},
                                                        {'\0', pt::PositionDate::UNKNOWN}}) {
        EXPECT_EQ(codes::positionDateFromCtp(c.first), c.second) << int(c.first);
    }

    // OTHER is both a regular result and the catch-all: '3', '4', '5', '7' and the zero byte share
    // it, so a caller cannot tell an unset class from those.
    for (const auto& c :
         std::vector<std::pair<char, pt::ProductClass>>{{'1', pt::ProductClass::FUTURES},
                                                        {'2', pt::ProductClass::OPTIONS},
                                                        {'3', pt::ProductClass::OTHER},
                                                        {'4', pt::ProductClass::OTHER},
                                                        {'5', pt::ProductClass::OTHER},
                                                        {'6', pt::ProductClass::SPOT_OPTION},
                                                        {'7', pt::ProductClass::OTHER},
                                                        {'\0', pt::ProductClass::OTHER}}) {
        EXPECT_EQ(codes::productClassFromCtp(c.first), c.second) << int(c.first);
    }
}

// One row ties together the three readings of a status character, so they cannot drift apart
// unnoticed. The text is coarser than the enumeration: '1' and '2' both read PART_FILLED, yet '1'
// may still trade while '2' is finished. Code that must know whether an order is over has to use
// the terminal flag or the enumeration, not the text.
TEST(ConverterCodes, OrderStatusTextTerminalAndEnum) {
    struct Case {
        char code;
        const char* text;
        bool terminal;
        pt::OrderStatus status;
    };
    const std::vector<Case> cases = {
        {'0', "FILLED", true, pt::OrderStatus::FILLED},
        {'1', "PART_FILLED", false, pt::OrderStatus::PART_FILLED},
        {'2', "PART_FILLED", true, pt::OrderStatus::PART_FILLED_NOT_QUEUEING},
        {'3', "SUBMITTED", false, pt::OrderStatus::SUBMITTED},
        {'4', "SUBMITTED", true, pt::OrderStatus::SUBMITTED_NOT_QUEUEING},
        {'5', "CANCELED", true, pt::OrderStatus::CANCELED},
        {'b', "NOT_TOUCHED", false, pt::OrderStatus::NOT_TOUCHED},
        {'c', "TOUCHED", false, pt::OrderStatus::TOUCHED},
        {'a', "UNKNOWN", false, pt::OrderStatus::UNKNOWN},
        {'\0', "UNKNOWN", false, pt::OrderStatus::UNKNOWN},
    };
    for (const auto& c : cases) {
        // STREQ compares the characters; EXPECT_EQ on two char pointers would compare addresses.
        EXPECT_STREQ(codes::orderStatusText(c.code), c.text) << c.code;
        // An unknown status is not terminal: with 'a' or a zero byte the order is not reported as
        // finished.
        EXPECT_EQ(codes::isTerminalOrderStatus(c.code), c.terminal) << c.code;
        EXPECT_EQ(codes::orderStatusFromCtp(c.code), c.status) << c.code;
        // The port's own terminal rule agrees with the broker's.
        EXPECT_EQ(pt::isTerminalOrderStatus(c.status), c.terminal) << c.code;
    }
}

TEST(ConverterCodes, SubmitStatusTradeTypeInstrumentStatus) {
    // '0' to '6' become their distance from '0', so '3' gives 3.
    for (char c = '0'; c <= '6'; ++c) EXPECT_EQ(codes::submitStatusFromCtp(c), c - '0');
    // 7 is the catch-all, and '7' itself falls into it. '/' stands just below '0' in ASCII, so a
    // missing lower bound would show up as -1.
    for (char c : {'7', 'a', '\0', '/'}) EXPECT_EQ(codes::submitStatusFromCtp(c), 7) << int(c);

    // The expected texts are std::string, which makes EXPECT_EQ below compare contents even
    // against a char pointer.
    const std::vector<std::pair<char, std::string>> trade_types = {
        {'#', "SPLIT_COMBINATION"}, {'0', "COMMON"},
        {'1', "OPTIONS_EXECUTION"}, {'2', "OTC"},
        {'3', "EFP_DERIVED"},       {'4', "COMBINATION_DERIVED"},
        {'5', "BLOCK_TRADE"},       {'6', "UNKNOWN"},
        {'\0', "UNKNOWN"}};
    for (const auto& c : trade_types) EXPECT_EQ(codes::tradeTypeText(c.first), c.second);

    // '2' is the one sampled code that gives CONTINUOUS. Its neighbours and the zero byte give the
    // other text, so an unset status does not pass for continuous trading.
    EXPECT_STREQ(codes::instrumentStatusText('2'), "CONTINUOUS");
    for (char c : {'0', '1', '3', '6', '\0'}) {
        EXPECT_STREQ(codes::instrumentStatusText(c), "NON_CONTINUOUS") << int(c);
    }
}

// Letters and digits share this table, and '5' decodes to UNKNOWN in the middle of the run from
// '0' to '9'. The result can therefore not be computed from the distance to '0'.
TEST(ConverterCodes, ExerciseResults) {
    const std::vector<std::pair<char, pt::ExecOrderResult>> cases = {
        {'n', pt::ExecOrderResult::NO_EXEC},
        {'c', pt::ExecOrderResult::CANCELED},
        {'0', pt::ExecOrderResult::OK},
        {'1', pt::ExecOrderResult::NO_POSITION},
        {'2', pt::ExecOrderResult::NO_DEPOSIT},
        {'3', pt::ExecOrderResult::NO_PARTICIPANT},
        {'4', pt::ExecOrderResult::NO_CLIENT},
        {'5', pt::ExecOrderResult::UNKNOWN},
        {'6', pt::ExecOrderResult::NO_INSTRUMENT},
        {'7', pt::ExecOrderResult::NO_RIGHT},
        {'8', pt::ExecOrderResult::INVALID_VOLUME},
        {'9', pt::ExecOrderResult::NO_ENOUGH_HISTORY_TRADE},
        {'\0', pt::ExecOrderResult::UNKNOWN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codes::execResultFromCtp(c.first), c.second) << c.first;
    }
    // The text function takes the broker's character, not the decoded value, so these two samples
    // check that it agrees with the list above on '5' and 'n'.
    EXPECT_STREQ(codes::execResultText('5'), "UNKNOWN");
    EXPECT_STREQ(codes::execResultText('n'), "NO_EXEC");
}
