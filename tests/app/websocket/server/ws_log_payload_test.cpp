// A log line's text written in one piece: the prefix and the payload as payloadForLog gives it,
// redaction and the 4 KiB cut included.

#include <gtest/gtest.h>

#include <string>

#include "websocket/ws_auth.h"

namespace {

TEST(LogPayloadWithPrefix, IsThePrefixFollowedByThePayloadForLog) {
    const std::string longAscii = R"({"password":"p","pad":")" + std::string(5000, 'a') + "\"}";
    // A three-byte character across the 4 KiB mark of the redacted text (22 bytes before
    // the padding once the token is masked).
    const std::string longUtf8 =
        R"({"token":"t","pad":")" + std::string(4073, 'b') + "中中中中中中\"}";
    const std::string payloads[] = {
        "",
        R"({"type":"order.new","req_id":"b1","data":{"price":3300}})",
        R"({"type":"user.login","data":{"user_id":"u","password":"secret"}})",
        R"({"bank_account":"6222020202020202","x":1})",
        R"({"broken": "password":"secret")",
        "not json at all",
        longAscii,
        longUtf8,
        std::string(4096, 'c'),
        std::string(4097, 'c'),
    };
    for (const char* prefix : {"", "Reply: ", "Received [payload_size=226]: "}) {
        for (const std::string& payload : payloads) {
            EXPECT_EQ(ws_auth::payloadForLog(prefix, payload),
                      std::string(prefix) + ws_auth::payloadForLog(payload))
                << prefix << payload.substr(0, 80);
        }
    }
}

TEST(LogPayloadWithPrefix, SecretsAreMaskedAndLongTextsCut) {
    EXPECT_EQ(ws_auth::payloadForLog("Received: ", R"({"password":"secret"})"),
              R"(Received: {"password":"***"})");
    const std::string cut = ws_auth::payloadForLog("P: ", std::string(5000, 'x'));
    EXPECT_EQ(cut, "P: " + std::string(4096, 'x') + "... [cut, 5000 bytes]");
}

}  // namespace
