/*
 * Exercises the helpers behind a WebSocket server's token check and its log lines, through plain
 * calls with no server running. On the way in, a token is generated, written to a file, read out
 * of a request target and compared. On the way to the log, a payload is masked first and cut
 * second, so the order of those two steps is part of what is checked. The token file tests work in
 * temporary folders and also look for leftovers there, while the text helpers run through tables
 * of input and expected output.
 */
#include "websocket/ws_auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

// Nothing but ".orvex_token" in the folder: no temporary left behind.
bool onlyTheTokenFile(const std::string& folder) {
    // Compares names only and does not descend, so a folder called ".orvex_token" passes as well,
    // which the rename failure test relies on. An empty folder also gives true; callers that need
    // the file itself must check it separately.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename() != ".orvex_token") return false;
    }
    return true;
}

struct QueryCase {
    std::string target;
    std::string expected;
};

// The name has to follow '?' or '&' directly and be followed by '=', which is why "mytoken" and
// "token_x" give nothing. The value ends at the next '&' or at the end of the target. An absent
// parameter and an empty one both come back as "".
TEST(WsAuthQueryParam, FindsTokenInTheFormsClientsUse) {
    const QueryCase cases[] = {
        {"/?token=abc", "abc"},
        {"/ws?token=abc&x=1", "abc"},
        {"/?x=1&token=abc", "abc"},
        {"/?x=1&token=abc&y=2", "abc"},
        {"/?token=", ""},
        {"/?token=&x=1", ""},
        {"/", ""},
        {"/?mytoken=abc", ""},
        {"/?x=1&mytoken=abc", ""},
        {"/?token_x=abc", ""},
        {"/?tok=abc", ""},
        // "?token=" wins over a later "&token=".
        {"/?token=first&token=second", "first"},
        {"/?a=1&token=second&token=third", "second"},
        // Nothing is decoded.
        {"/?token=a%20b", "a%20b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ws_auth::extractQueryParam(c.target, "token"), c.expected) << c.target;
    }
}

TEST(WsAuthToken, MatchesOnlyTheSameBytes) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(ws_auth::tokenMatches(token, token));
    std::string oneOff = token;
    // Changes only the last character, 'f' to 'e', so a comparison that stops short of the full
    // length would be caught; the next one changes only the first.
    oneOff[31] = 'e';
    EXPECT_FALSE(ws_auth::tokenMatches(oneOff, token));
    oneOff = token;
    oneOff[0] = '1';
    EXPECT_FALSE(ws_auth::tokenMatches(oneOff, token));
    EXPECT_FALSE(ws_auth::tokenMatches(token.substr(0, 31), token));
    EXPECT_FALSE(ws_auth::tokenMatches(token + "0", token));
    EXPECT_FALSE(ws_auth::tokenMatches("", token));
    // No token made: nothing matches, not even the empty text.
    EXPECT_FALSE(ws_auth::tokenMatches("", ""));
}

TEST(WsAuthToken, GeneratesThirtyTwoLowercaseHexDigitsThatDiffer) {
    const std::string a = ws_auth::generateToken();
    const std::string b = ws_auth::generateToken();
    // regex_match must cover the whole string, so a longer token fails too.
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
    EXPECT_TRUE(std::regex_match(b, std::regex("[0-9a-f]{32}"))) << b;
    // Thirty-two hex digits hold 128 bits, so equal tokens point to a fixed or repeated seed
    // rather than to chance.
    EXPECT_NE(a, b);
}

TEST(WsAuthTokenFile, WritesTokenAndNewlineWithOwnerOnlyMode) {
    testutil::TempDir dir;
    const std::string path = dir.file(".orvex_token");
    // An older, world-readable file is replaced.
    dir.write(".orvex_token", "old\n");
    ::chmod(path.c_str(), 0644);
    std::string error;
    ASSERT_TRUE(ws_auth::writeTokenFile(path, "00112233445566778899aabbccddeeff", &error)) << error;
    EXPECT_EQ(testutil::readFile(path), "00112233445566778899aabbccddeeff\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries. The earlier 0644 must not
    // survive the replacement.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(onlyTheTokenFile(dir.path()));
}

// Writers side by side in one folder (servers of tests run in parallel): every write lands
// whole, and no temporary is left.
TEST(WsAuthTokenFile, WritersSideBySideEachLandWhole) {
    testutil::TempDir dir;
    const std::string path = dir.file(".orvex_token");
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (const char* token : {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}) {
        // The token is captured by value because the loop variable moves on while the thread is
        // still running. The failure count is shared by both threads and therefore atomic.
        writers.emplace_back([&, token] {
            for (int i = 0; i < 200; ++i) {
                std::string error;
                if (!ws_auth::writeTokenFile(path, token, &error)) ++failures;
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    // Which writer finishes last is open, so either token is accepted, but only as 32 equal
    // letters and a newline; a mix of both would mean that writes had interleaved.
    const std::string text = testutil::readFile(path);
    EXPECT_TRUE(text == std::string(32, 'a') + "\n" || text == std::string(32, 'b') + "\n") << text;
    EXPECT_TRUE(onlyTheTokenFile(dir.path()));
}

TEST(WsAuthTokenFile, FailureLeavesNoHalfWrittenFile) {
    testutil::TempDir dir;
    // A folder where the file should go: the final rename fails.
    std::filesystem::create_directories(dir.file(".orvex_token/inner"));
    // Shared by both failing calls, but checked only after the first, so the second shows just the
    // false result.
    std::string error;
    EXPECT_FALSE(ws_auth::writeTokenFile(dir.file(".orvex_token"), "abc", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(onlyTheTokenFile(dir.path()));  // the folder in the way, no temporary
    // A folder that does not exist: the open fails.
    EXPECT_FALSE(ws_auth::writeTokenFile(dir.file("missing/.orvex_token"), "abc", &error));
}

// A plain input and expected output pair, used by the endpoint address test as well.
struct RedactCase {
    std::string in;
    std::string out;
};

// Masking edits the text in place: spacing, key order and the escapes inside keys come out as they
// went in, and a number, null, object or array is replaced by the string "***". For a bank
// account, "12345" has five characters and gives "***2345", while "1234" has no more than the four
// that would be kept and gives "***". The input with 300 brackets is well formed but deeply
// nested, and it loses everything after the mask just as invalid text does.
TEST(WsAuthRedaction, MasksEveryListedKeyWhateverTheValueType) {
    const RedactCase cases[] = {
        {R"({"password":"secret"})", R"({"password":"***"})"},
        {R"({"old_password":"a","new_password":"b"})",
         R"({"old_password":"***","new_password":"***"})"},
        {R"({"fund_password":"a","bank_password":"b"})",
         R"({"fund_password":"***","bank_password":"***"})"},
        {R"({"token":"t","access_token":"u","auth_token":"v"})",
         R"({"token":"***","access_token":"***","auth_token":"***"})"},
        {R"({"content":"statement text"})", R"({"content":"***"})"},
        // Non-string values are masked too.
        {R"({"password":123456})", R"({"password":"***"})"},
        {R"({"password":-1.5e3,"x":1})", R"({"password":"***","x":1})"},
        {R"({"password":null})", R"({"password":"***"})"},
        {R"({"password":true})", R"({"password":"***"})"},
        {R"({"password":{"a":"b","c":[1,"}"]},"x":1})", R"({"password":"***","x":1})"},
        {R"({"password":[1,2,{"q":"]"}],"x":1})", R"({"password":"***","x":1})"},
        // Nested, white space around the colon, escaped quotes inside the value.
        {R"({"data":{"user_id":"u","password":"p"}})",
         R"({"data":{"user_id":"u","password":"***"}})"},
        {"{\"password\" : \t\"p\"}", "{\"password\" : \t\"***\"}"},
        {R"({"password":"a\"b\\","x":"y"})", R"({"password":"***","x":"y"})"},
        // "password" does not match inside "old_password" and keys alone are left.
        {R"({"old_password":1,"n":"password"})", R"({"old_password":"***","n":"password"})"},
        {R"(["password","token"])", R"(["password","token"])"},
        // Keys match after their escapes are decoded; a listed word as data stays.
        {R"({"pass\u0077ord":"x","n":1})", R"({"pass\u0077ord":"***","n":1})"},
        {R"({"\u0074oken":"x"})", R"({"\u0074oken":"***"})"},
        {R"({"con\/tent":"x","content\n":"y"})", R"({"con\/tent":"x","content\n":"y"})"},
        {R"({"a":"x\"password\":\"y"})", R"({"a":"x\"password\":\"y"})"},
        // Text that is not valid JSON: from the first listed key's value on, all is masked.
        {R"({"password":"unterminated)", R"({"password":"***")"},
        {R"({"password":)", R"({"password":)"},
        {R"({"password":""password":"x"})", R"({"password":"***")"},
        {R"({"note":"he said "hi", "password":"x\"y", "z":1})",
         R"({"note":"he said "hi", "password":"***")"},
        {R"({"pass\u0077ord":"x",})", R"({"pass\u0077ord":"***")"},
        {R"({"a":1} {"token":"t"})", R"({"a":1} {"token":"***")"},
        {std::string(300, '[') + R"({"token":"t"})" + std::string(300, ']'),
         std::string(300, '[') + R"({"token":"***")"},
        // A bank account keeps its last four characters; short or non-string values, and
        // ones with escapes or non-ASCII characters, are masked whole.
        {R"({"bank_account":"6222020200112233445","bank_id":"1"})",
         R"({"bank_account":"***3445","bank_id":"1"})"},
        {R"({"data":{"bank_account":"12345"}})", R"({"data":{"bank_account":"***2345"}})"},
        {R"({"bank_account":"1234"})", R"({"bank_account":"***"})"},
        {R"({"bank_account":""})", R"({"bank_account":"***"})"},
        {R"({"bank_account":6222020200112233})", R"({"bank_account":"***"})"},
        {R"({"bank_account":null,"x":1})", R"({"bank_account":"***","x":1})"},
        {R"({"bank_account":["6222020200112233"]})", R"({"bank_account":"***"})"},
        {R"({"bank_account":"62220202\u0030112233"})", R"({"bank_account":"***"})"},
        {R"({"bank_account":"账号6222020200"})", R"({"bank_account":"***"})"},
        {R"({"bank_account":"6222020200112233"})", R"({"bank_account":"***2233"})"},
        {R"({"bank_accounts":"6222020200112233"})", R"({"bank_accounts":"6222020200112233"})"},
        {R"({"bank_account":"6222020200112233)", R"({"bank_account":"***")"},
        {"not json at all", "not json at all"},
        {R"({"user_id":"u","instrument":"rb2405"})", R"({"user_id":"u","instrument":"rb2405"})"},
    };
    for (const auto& c : cases) {
        const std::string once = ws_auth::redactSensitivePayload(c.in);
        EXPECT_EQ(once, c.out) << c.in;
        // Masking a masked text must change nothing, so passing a payload through twice does no
        // harm. "***3445" holds because its last four characters are kept again.
        EXPECT_EQ(ws_auth::redactSensitivePayload(once), once) << "again: " << c.in;
        EXPECT_EQ(ws_auth::redactInboundPayload(c.in), once);
    }
}

// The limit of 4096 bytes applies to the masked text, while the size in the suffix is that of the
// original payload. With 4095 letters before a three-byte character, the cut falls back to 4095
// instead of splitting it.
TEST(WsAuthRedaction, LoggedPayloadIsRedactedWholeThenCutOnACharacterBoundary) {
    struct Case {
        std::string name;
        std::string in;
        std::string out;
    };
    // The secret's value starts before the cut and ends after it: masking the cut text
    // would leave the start of the secret in clear.
    const std::string head = R"({"x":")" + std::string(4070, 'a') + R"(","token":)";
    const std::string tail = R"(,"y":")" + std::string(200, 'z') + R"("})";
    // The head is 4086 bytes, so the 100-byte secret starts at offset 4087 and crosses 4096. Once
    // masked, the value takes 5 bytes and ends at 4091, which leaves room for exactly five bytes
    // of the tail. The suffix still reports the original 4396 bytes.
    const std::string secretAcross = head + '"' + std::string(100, 's') + '"' + tail;
    const Case cases[] = {
        {"short stays whole", R"({"token":"t"})", R"({"token":"***"})"},
        {"exactly the limit stays whole", std::string(4096, 'b'), std::string(4096, 'b')},
        {"one more is cut", std::string(4097, 'b'),
         std::string(4096, 'b') + "... [cut, 4097 bytes]"},
        {"a character is never split", std::string(4095, 'c') + "交易",
         std::string(4095, 'c') + "... [cut, 4101 bytes]"},
        {"redacted before the cut", secretAcross,
         (head + R"("***")" + tail).substr(0, 4096) + "... [cut, " +
             std::to_string(secretAcross.size()) + " bytes]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ws_auth::payloadForLog(c.in), c.out) << c.name;
    }
}

TEST(WsAuthRedaction, MasksEveryOccurrence) {
    // The same key sits in two nested objects and at the top level, the last with a number, so
    // stopping after the first match would show.
    const std::string in = R"({"a":{"token":"x"},"b":{"token":"y"},"token":7})";
    EXPECT_EQ(ws_auth::redactSensitivePayload(in),
              R"({"a":{"token":"***"},"b":{"token":"***"},"token":"***"})");
}

// A port is removed only after a single colon or a closing bracket. "fe80::1:2" has several colons
// and no brackets, so its last group could be part of the address and the text stays whole. Empty
// brackets are also returned unchanged, and only empty input becomes "unknown".
TEST(WsAuthEndpointText, ExtractsTheAddress) {
    const RedactCase cases[] = {
        {"", "unknown"},
        {"127.0.0.1:54321", "127.0.0.1"},
        {"[::1]:6060", "::1"},
        {"[fe80::1%eth0]:1", "fe80::1%eth0"},
        {"[]", "[]"},
        {"[]:5", "[]:5"},
        {"::1", "::1"},
        {"fe80::1:2", "fe80::1:2"},
        {"hostonly", "hostonly"},
    };
    for (const auto& c : cases) EXPECT_EQ(ws_auth::extractIpFromEndpoint(c.in), c.out) << c.in;
}

// The field is found by scanning text, not by parsing: the first match wins at whatever depth, so
// "inner" beats the top-level "outer". A space after the colon or a missing closing quote gives
// "", the same as an absent field.
TEST(WsAuthQuotedField, ReadsTheFirstCompactStringField) {
    EXPECT_EQ(ws_auth::jsonQuotedField(R"({"data":{},"type":"order.update"})", "type"),
              "order.update");
    EXPECT_EQ(ws_auth::jsonQuotedField(R"({"data":{"type":"inner"},"type":"outer"})", "type"),
              "inner");
    EXPECT_EQ(ws_auth::jsonQuotedField(R"({"type": "spaced"})", "type"), "");
    EXPECT_EQ(ws_auth::jsonQuotedField(R"({"type":"open)", "type"), "");
    EXPECT_EQ(ws_auth::jsonQuotedField(R"({"other":"x"})", "type"), "");
}

// The whole 127.x.x.x range counts, and so does an empty host. The wildcard addresses do not,
// since they listen on other interfaces too, and the name "localhost" is not resolved.
TEST(WsAuthLoopback, KnowsLoopbackAddresses) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},           {"127.0.0.1", true},        {"127.1.2.3", true}, {"::1", true},
        {"0.0.0.0", false},   {"192.168.1.10", false},    {"::", false},       {"128.0.0.1", false},
        {"localhost", false}, {"::ffff:10.0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ws_auth::isLoopbackHost(c.first), c.second) << c.first;
}

}  // namespace
