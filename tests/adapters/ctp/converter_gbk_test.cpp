#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/ctp/ctp_protocol_converter.h"

using adapters::ctp::CTPProtocolConverter;

namespace {

// "中文" in GBK and in UTF-8.
const std::string kZhongWenGbk = "\xD6\xD0\xCE\xC4";
const std::string kZhongWenUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";
// "中" alone.
const std::string kZhongUtf8 = "\xE4\xB8\xAD";

}  // namespace

TEST(ConverterGbk, ConvertsTexts) {
    struct Case {
        std::string name;
        std::string gbk;
        std::string utf8;
    };
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"ascii unchanged", "CTP:ok 123", "CTP:ok 123"},
        {"two chinese characters", kZhongWenGbk, kZhongWenUtf8},
        {"mixed", "rb" + kZhongWenGbk + "2501", "rb" + kZhongWenUtf8 + "2501"},
        {"truncated last character", kZhongWenGbk + "\xB9", kZhongWenUtf8},
        {"only a half character", "\xB9", ""},
        {"invalid byte dropped, rest kept", "\xD6\xD0\xFF\xCE\xC4", kZhongWenUtf8},
        {"invalid bytes between ascii",
         "A\xFF\xFF"
         "B",
         "AB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CTPProtocolConverter::gbkToUtf8(c.gbk), c.utf8) << c.name;
    }
}

TEST(ConverterGbk, FieldFormStopsAtZeroByteAndField) {
    // A broker field: two characters, the terminator, then leftovers that must not be read.
    char field[9] = {};
    const std::string content = kZhongWenGbk + std::string(1, '\0') + "\xB9\xFA";
    content.copy(field, content.size());
    EXPECT_EQ(CTPProtocolConverter::gbkToUtf8(field, sizeof(field)), kZhongWenUtf8);

    // A field filled to its last byte without a terminator is read up to its size only.
    const char unterminated[] = {'\xD6', '\xD0', '\xCE', '\xC4', 'X'};
    EXPECT_EQ(CTPProtocolConverter::gbkToUtf8(unterminated, 2), kZhongUtf8);
    EXPECT_EQ(CTPProtocolConverter::gbkToUtf8(unterminated, 3), kZhongUtf8);
    EXPECT_EQ(CTPProtocolConverter::gbkToUtf8(unterminated, 4), kZhongWenUtf8);

    EXPECT_EQ(CTPProtocolConverter::gbkToUtf8(nullptr, 81), "");
    const char empty[4] = {};
    EXPECT_EQ(CTPProtocolConverter::gbkToUtf8(empty, sizeof(empty)), "");
    EXPECT_EQ(CTPProtocolConverter::gbkToUtf8(field, 0), "");
}

TEST(ConverterGbk, StatementChunksAreConvertedOneByOne) {
    // "中文国" split so that the first chunk ends inside the third character.
    const std::string whole = kZhongWenGbk + "\xB9\xFA";
    const std::string first = whole.substr(0, 5);
    const std::string second = whole.substr(5);
    EXPECT_EQ(CTPProtocolConverter::gbkToUtf8(first), kZhongWenUtf8);
    // The second chunk starts with a lone trail byte; it is not reassembled.
    const std::string rest = CTPProtocolConverter::gbkToUtf8(second);
    EXPECT_EQ(rest.find("\xE5\x9B\xBD"), std::string::npos);
}

TEST(ConverterGbk, LongTextIsConvertedWhole) {
    std::string gbk;
    std::string utf8;
    for (int i = 0; i < 4000; ++i) {
        gbk += kZhongWenGbk + "\xFF" + "x";
        utf8 += kZhongWenUtf8 + "x";
    }
    EXPECT_EQ(CTPProtocolConverter::gbkToUtf8(gbk), utf8);
}
