// "recovery.resolve", "reconciliation.retry" and "close_freeze.migration.status" as tables:
// the validation in its order, the actor against the login identity, what reaches the gateway
// and the exact acknowledgements. The gateway is a scripted hook; the real road is the e2e
// test.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "requests/recovery_requests.h"

namespace {

namespace gt = gateway::types;
using json = nlohmann::json;

// Runs the handlers against scripted hooks: each hook records the request it was given, then
// answers with text and rc. The hooks capture this, so a Harness has to stay where it was built.
// They read rc, text and identity when called, so a test may set these after construction.
struct Harness {
    int rc = 0;
    std::string text;
    std::string identity = "u1";
    // Both optionals stay empty until their hook runs, which is how a test proves that validation
    // stopped a request before the gateway.
    std::optional<gt::ManualRecoveryRequest> resolved;
    std::optional<gt::ReconciliationRetryRequest> retried;
    RecoveryRequests requests{RecoveryRequests::Hooks{
        [this](const gt::ManualRecoveryRequest& r, std::string* m) {
            resolved = r;
            *m = text;
            return rc;
        },
        [this](const gt::ReconciliationRetryRequest& r, std::string* m) {
            retried = r;
            *m = text;
            return rc;
        },
        [] {
            // Only two of the checks are set. The rest keep their defaults, and the status test
            // expects those to read false.
            close_freeze::CloseFreezeMigrationStatus s;
            s.account_id = "u1";
            s.state = close_freeze::CloseFreezeMigrationState::SWITCHING;
            s.reason = "LEGACY_LOCK_ENTRY_ACTIVE";
            s.checks.pending_new_acks_clear = true;
            s.checks.client_version_ok = true;
            return s;
        },
        [this] { return identity; }}};

    // data is spliced in as raw JSON text, so a test can pass an array or a bare number. It must
    // still parse, because json::parse throws on malformed text before the handler is reached.
    std::string resolve(const std::string& data) {
        return requests.handleRecoveryResolve(
            json::parse(R"({"type":"recovery.resolve","req_id":"r1","data":)" + data + "}"), "r1");
    }
    std::string retry(const std::string& data) {
        return requests.handleReconciliationRetry(
            json::parse(R"({"type":"reconciliation.retry","req_id":"t1","data":)" + data + "}"),
            "t1");
    }
};

// Builds the whole expected text for an exact comparison. The keys are in alphabetical order
// because nlohmann::json sorts object keys by default. message goes in unescaped, so it must not
// hold double quotes or backslashes.
std::string invalid(const char* type, const char* reqId, const std::string& message) {
    return std::string(R"({"data":{"error":{"code":"INVALID_PARAMS","message":")") + message +
           R"("},"success":false},"req_id":")" + reqId + R"(","type":")" + type + R"(.ack"})";
}

const char* const kResolveRequired =
    "client_order_id, trading_day, resolution, actor, role, audit_id and reason are required";
const char* const kRetryRequired =
    "account_id, session_generation, expected_revision, reason, actor and request_id are "
    "required";
const char* const kUnsigned = "session_generation and expected_revision must be unsigned integers";
const char* const kActor = "actor must match the authenticated login identity";

// day is raw JSON while resolution and actor get their quotes here: "\"20240102\"" yields a string
// and "20240102" a number, which lets one helper test the wrong type too.
std::string resolveData(const std::string& day, const std::string& resolution,
                        const std::string& actor) {
    return R"({"client_order_id":"c1","trading_day":)" + day + R"(,"resolution":")" +
           resolution + R"(","actor":")" + actor +
           R"(","role":"ops","audit_id":"a9","reason":"checked at the broker"})";
}

TEST(RecoveryResolveRequest, ValidationInItsOrder) {
    struct Case {
        std::string data;
        std::string message;
    };
    // The date rows go past a digit count. 20240230 is no calendar day, 19000229 fails because
    // 1900 is divisible by 100 but not by 400, and 2024-1-1 has the right length of eight but
    // holds dashes. 18991231 is a real day and is still refused. The actor rows use 20240229, a
    // valid leap day, so that the date passes and the actor comparison decides; U1 against u1
    // shows that case matters.
    const Case cases[] = {
        {"[]", "'data' field must be a JSON object"},
        {R"({"client_order_id":"c1"})", kResolveRequired},
        {resolveData("\"20240102\"", "accepted", "u1"), "resolution must be ACCEPTED or REJECTED"},
        {resolveData("\"20240230\"", "ACCEPTED", "u1"), "trading_day must use YYYYMMDD format"},
        {resolveData("\"19000229\"", "ACCEPTED", "u1"), "trading_day must use YYYYMMDD format"},
        {resolveData("\"18991231\"", "ACCEPTED", "u1"), "trading_day must use YYYYMMDD format"},
        {resolveData("\"2024-1-1\"", "ACCEPTED", "u1"), "trading_day must use YYYYMMDD format"},
        {resolveData("\"20241301\"", "ACCEPTED", "u1"), "trading_day must use YYYYMMDD format"},
        {resolveData("20240102", "ACCEPTED", "u1"), kResolveRequired},  // a number is missing
        {resolveData("\"20240229\"", "ACCEPTED", "U1"), kActor},
        {resolveData("\"20240229\"", "ACCEPTED", "u2"), kActor},
    };
    for (const auto& c : cases) {
        // A fresh Harness for each row keeps a request recorded by one row from showing up in the
        // next.
        Harness h;
        EXPECT_EQ(h.resolve(c.data), invalid("recovery.resolve", "r1", c.message)) << c.data;
        EXPECT_FALSE(h.resolved) << c.data;
    }
    Harness noLogin;
    // With an empty login identity no named actor can match, so the request gets the same answer
    // as a wrong actor.
    noLogin.identity.clear();
    EXPECT_EQ(noLogin.resolve(resolveData("\"20240229\"", "ACCEPTED", "u1")),
              invalid("recovery.resolve", "r1", kActor));
}

TEST(RecoveryResolveRequest, AnswersAndTheGatewaysText) {
    Harness ok;
    EXPECT_EQ(ok.resolve(resolveData("\"20240229\"", "REJECTED", "u1")),
              R"({"data":{"actor":"u1","audit_id":"a9","client_order_id":"c1","error":null,"resolution":"REJECTED","role":"ops","success":true,"trading_day":"20240229"},"req_id":"r1","type":"recovery.resolve.ack"})");
    ASSERT_TRUE(ok.resolved);
    // The acknowledgement doesn't echo the reason, so it is checked on the request that the hook
    // received.
    EXPECT_EQ(ok.resolved->reason, "checked at the broker");

    // When the gateway refuses with a text, that text fills both code and message.
    Harness refused;
    refused.rc = -1;
    refused.text = "提交状态需要人工核对";
    EXPECT_EQ(refused.resolve(resolveData("\"20240229\"", "ACCEPTED", "u1")),
              R"({"data":{"error":{"code":"提交状态需要人工核对","message":"提交状态需要人工核对"},"success":false},"req_id":"r1","type":"recovery.resolve.ack"})");

    // With rc nonzero and no text from the gateway, the handler falls back to its own code and
    // message, so the client never gets an empty error.
    Harness silent;
    silent.rc = -1;
    EXPECT_EQ(silent.resolve(resolveData("\"20240229\"", "ACCEPTED", "u1")),
              R"({"data":{"error":{"code":"RECOVERY_FAILED","message":"恢复处理失败，请检查委托状态后重试"},"success":false},"req_id":"r1","type":"recovery.resolve.ack"})");
}

// An empty generation or revision leaves its key out altogether, and other values go in as raw
// JSON. retryData("", "3") therefore has no session_generation, while "\"\"" sends it as an empty
// string.
std::string retryData(const std::string& generation, const std::string& revision,
                      const std::string& actor = "u1") {
    std::string data = R"({"account_id":"u1","reason":"after the outage","actor":")" + actor +
                       R"(","request_id":"op-7")";
    if (!generation.empty()) data += R"(,"session_generation":)" + generation;
    if (!revision.empty()) data += R"(,"expected_revision":)" + revision;
    return data + "}";
}

// Numbers parse only as plain unsigned integers: the lenient conversion would read "-1" as
// 2^64-1 and "5x" as 5, and the retry would run against a generation nobody named.
TEST(ReconciliationRetryRequest, NumbersMustBePlainUnsignedIntegers) {
    struct Case {
        std::string generation;
        std::string revision;
        std::string message;  // empty: accepted with these values
        std::uint64_t g;
        std::uint64_t r;
    };
    // UINT64_MAX passes both as a number and as a string; one more, ending in 616, no longer fits
    // in 64 bits and is refused. A generation that is absent, true, an empty string or 0 counts as
    // missing and gets the "required" message. A value that is present but signed, padded,
    // fractional or followed by other characters gets the "unsigned" one.
    const Case cases[] = {
        {"5", "3", "", 5, 3},
        {"\"5\"", "\"3\"", "", 5, 3},
        {"18446744073709551615", "\"18446744073709551615\"", "", UINT64_MAX, UINT64_MAX},
        {"", "3", kRetryRequired, 0, 0},
        {"true", "3", kRetryRequired, 0, 0},
        {"\"\"", "3", kRetryRequired, 0, 0},
        {"0", "3", kRetryRequired, 0, 0},
        {"\"-1\"", "3", kUnsigned, 0, 0},
        {"-1", "3", kUnsigned, 0, 0},
        {"\"5x\"", "3", kUnsigned, 0, 0},
        {"\" 5\"", "3", kUnsigned, 0, 0},
        {"\"+5\"", "3", kUnsigned, 0, 0},
        {"5.0", "3", kUnsigned, 0, 0},
        {"5", "\"18446744073709551616\"", kUnsigned, 0, 0},
    };
    for (const auto& c : cases) {
        Harness h;
        const std::string ack = h.retry(retryData(c.generation, c.revision));
        if (!c.message.empty()) {
            EXPECT_EQ(ack, invalid("reconciliation.retry", "t1", c.message))
                << c.generation << " " << c.revision;
            EXPECT_FALSE(h.retried);
            continue;
        }
        // The assertion leaves the test on failure, so the dereferences below never touch an empty
        // optional.
        ASSERT_TRUE(h.retried) << ack;
        EXPECT_EQ(h.retried->session_generation, c.g);
        EXPECT_EQ(h.retried->expected_revision, c.r);
    }
}

TEST(ReconciliationRetryRequest, AnswersAndTheGatewaysText) {
    Harness wrongActor;
    // Generation and revision are valid here, so the actor is the only thing left to refuse, and
    // the comparison is case-sensitive.
    EXPECT_EQ(wrongActor.retry(retryData("5", "3", "U1")),
              invalid("reconciliation.retry", "t1", kActor));
    EXPECT_FALSE(wrongActor.retried);

    Harness ok;
    // The revision is sent as the string "3" and comes back as the number 3: the acknowledgement
    // carries the parsed values, not the client's spelling.
    EXPECT_EQ(ok.retry(retryData("5", "\"3\"")),
              R"({"data":{"account_id":"u1","actor":"u1","error":null,"expected_revision":3,"reason":"after the outage","request_id":"op-7","session_generation":5,"success":true},"req_id":"t1","type":"reconciliation.retry.ack"})");

    Harness stale;
    // The return code itself doesn't appear in the answer; the client sees only the text.
    stale.rc = -4;
    stale.text = "核对版本已过期，请刷新后重试";
    EXPECT_EQ(stale.retry(retryData("5", "3")),
              R"({"data":{"error":{"code":"核对版本已过期，请刷新后重试","message":"核对版本已过期，请刷新后重试"},"success":false},"req_id":"t1","type":"reconciliation.retry.ack"})");

    Harness silent;
    silent.rc = -5;
    EXPECT_EQ(silent.retry(retryData("5", "3")),
              R"({"data":{"error":{"code":"RECONCILIATION_RETRY_FAILED","message":"核对重试失败，请稍后重试"},"success":false},"req_id":"t1","type":"reconciliation.retry.ack"})");
}

TEST(CloseFreezeMigrationStatusRequest, StateReasonAndTheEightChecks) {
    Harness h;
    EXPECT_EQ(h.requests.handleCloseFreezeMigrationStatus("m1"),
              R"({"data":{"account_id":"u1","checks":{"client_version_ok":true,"legacy_confirmations_expired":false,"legacy_lock_entry_disabled":false,"no_nonterminal_open_orders":false,"no_unknown_legacy_locks":false,"no_unknown_submissions":false,"pending_new_acks_clear":true,"reconciliation_ready":false},"error":null,"reason":"LEGACY_LOCK_ENTRY_ACTIVE","state":"SWITCHING","success":true},"req_id":"m1","type":"close_freeze.migration.status.ack"})");
}

TEST(RecoveryRequestsWithoutGateway, AnswerGatewayUnavailableFirst) {
    // Hooks without functions stand for a missing gateway. The data is an array, which validation
    // would refuse with INVALID_PARAMS, so GATEWAY_UNAVAILABLE shows that the gateway is checked
    // first.
    RecoveryRequests none{RecoveryRequests::Hooks{}};
    // The common part can stop inside the type value because "type" sorts last among the keys;
    // each check appends its own type and the closing braces.
    const std::string unavailable = R"({"data":{"error":{"code":"GATEWAY_UNAVAILABLE","message":"交易服务暂不可用，请稍后重试"},"success":false},"req_id":"x","type":")";
    EXPECT_EQ(none.handleRecoveryResolve(json::parse(R"({"data":[]})"), "x"),
              unavailable + R"(recovery.resolve.ack"})");
    EXPECT_EQ(none.handleReconciliationRetry(json::parse(R"({"data":[]})"), "x"),
              unavailable + R"(reconciliation.retry.ack"})");
    EXPECT_EQ(none.handleCloseFreezeMigrationStatus("x"),
              unavailable + R"(close_freeze.migration.status.ack"})");
}

}  // namespace
