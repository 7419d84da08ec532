// "query.order_margin_preview": the leg checks as a golden table (first problem wins, nothing
// started), the legs a valid request hands to the preview, the answer's message, and the job
// pool: three at once, "SERVER_BUSY" beyond, a finished job reaped by the next request, one
// broadcast per request, no gateway, a preview that throws.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_capture.h"
#include "requests/order_margin_preview_requests.h"
#include "wait_for.h"

namespace {

using json = nlohmann::json;
namespace gt = gateway::types;

// The failed reply, written out by hand.
std::string errorAck(const std::string& reqId, const std::string& code, const std::string& message) {
    // The message appears twice, as error.message and as note. It is pasted in unescaped, so it
    // must not contain quotes, backslashes or control characters.
    return R"({"data":{"available":false,"error":{"code":")" + code + R"(","message":")" + message +
           R"("},"exchange_margin_available":false,"exchange_total_margin":0.0,"legs":[],"note":")" +
           message + R"(","partial":false,"success":false,"total_margin":0.0},"req_id":")" + reqId +
           R"(","type":"query.order_margin_preview.ack"})";
}

// The smallest leg that passes the checks. It has no underlying_price, price_source or
// price_debug, which shows that these may be absent. Tests change one field at a time, so a
// refusal can be traced to that field.
json validLeg() {
    return json::parse(R"({"leg_id":"L1","instrument_id":"rb2605","exchange_id":"SHFE",
        "direction":"LONG","offset_flag":"OPEN","hedge_flag":"SPECULATION","price":3500,
        "volume":2})");
}

// The "r" in the text is not what the reply is matched by here: the handler takes the id as its
// own argument, and the pool test sends this same request under several ids.
std::string requestWithLegs(const json& legs) {
    return json{{"type", "query.order_margin_preview"}, {"req_id", "r"}, {"data", {{"legs", legs}}}}
        .dump();
}

// A discarded value means "remove the key". It serves as the marker because it is not a JSON value
// a client could send, while null is.
std::string requestWithLeg(const std::string& key, const json& value) {
    json leg = validLeg();
    if (value.is_discarded()) {
        leg.erase(key);
    } else {
        leg[key] = value;
    }
    return requestWithLegs(json::array({leg}));
}

// Records what the pool's jobs broadcast; each preview waits until the test lets it go.
class Recorder {
  public:
    // The hooks capture this and run on the jobs' threads, so the Recorder must outlive the
    // requests object. The tests declare it first, which destroys it last. Without a preview the
    // hook stays unset, which is the no-gateway case.
    OrderMarginPreviewRequests::Hooks hooks(bool withPreview = true) {
        OrderMarginPreviewRequests::Hooks h;
        if (withPreview) {
            h.preview = [this](const std::vector<gt::OrderMarginPreviewLegQuery>& legs) {
                std::unique_lock<std::mutex> lock(m);
                // Recorded before the wait, so a test can see that a job has started while it is
                // still held.
                seen.push_back(legs);
                // Waiting gives up the mutex, so other jobs can enter and be recorded meanwhile.
                // Each job takes one permit: with three waiting, release(1) lets one through and
                // the others find the count back at 0.
                cv.wait(lock, [&] { return released > 0; });
                --released;
                // The permit is already used up here, so a throwing job is held and released like
                // the others; unique_lock frees the mutex as the exception leaves.
                if (legs.front().leg_id == "throw") throw std::runtime_error("boom");
                gt::OrderMarginPreviewEvent answer;
                answer.legs.resize(legs.size());
                for (std::size_t i = 0; i < legs.size(); ++i) answer.legs[i].leg_id = legs[i].leg_id;
                answer.note = "unavailable";
                return answer;
            };
        }
        h.broadcast = [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(m);
            sent.push_back(text);
        };
        return h;
    }
    // Permits add up and are kept, so a release that comes before the job reaches its wait is not
    // lost. The inner block drops the mutex before the waiting threads are woken.
    void release(int n) {
        {
            std::lock_guard<std::mutex> lock(m);
            released += n;
        }
        cv.notify_all();
    }
    // Counts previews entered, finished or not, so it does not go down when a job ends.
    std::size_t started() {
        std::lock_guard<std::mutex> lock(m);
        return seen.size();
    }
    // Returns a copy, so the caller can read it while jobs are still adding messages.
    std::vector<std::string> broadcasts() {
        std::lock_guard<std::mutex> lock(m);
        return sent;
    }
    // Here at() throws when no such preview has started, so wait for started() first. The index
    // follows the order in which jobs entered the preview, which need not be the order of the
    // requests.
    std::vector<gt::OrderMarginPreviewLegQuery> legsOf(std::size_t i) {
        std::lock_guard<std::mutex> lock(m);
        return seen.at(i);
    }

  private:
    std::mutex m;
    std::condition_variable cv;
    int released = 0;
    std::vector<std::vector<gt::OrderMarginPreviewLegQuery>> seen;
    std::vector<std::string> sent;
};

// n copies of one character, e.g. a three-byte one.
std::string repeated(const std::string& character, std::size_t n) {
    // The string constructor that takes a count repeats a single char, which cannot hold a
    // multi-byte character.
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += character;
    return out;
}

struct GoldenCase {
    const char* name;
    std::string request;
    std::string message;
};

TEST(OrderMarginPreviewRequests, InvalidRequestsGolden) {
    Recorder recorder;
    OrderMarginPreviewRequests requests(recorder.hooks());
    // Every one of the 21 legs is valid, so the count alone can cause the refusal.
    json twentyOne = json::array();
    for (int i = 0; i < 21; ++i) twentyOne.push_back(validLeg());
    // The first leg is valid, so the refusal shows that the checks go on past it.
    json secondBad = json::array({validLeg(), validLeg()});
    secondBad[1]["direction"] = "BUY";
    const json discarded = json(json::value_t::discarded);
    // Several rows sit right at a limit. 2147483648 is one more than the largest volume accepted
    // below, and 18446744073709551615 is 2^64 - 1, which would become -1 if forced into a signed
    // 64-bit integer. A volume of 2.0 is refused for its type although it is whole. "nan" is text
    // that common number parsers accept, so it needs the finite check.
    const GoldenCase cases[] = {
        {"no data", R"({"type":"query.order_margin_preview","req_id":"r"})", "'data' must be an object"},
        {"data array", R"({"type":"query.order_margin_preview","req_id":"r","data":[]})",
         "'data' must be an object"},
        {"no legs", R"({"type":"query.order_margin_preview","req_id":"r","data":{}})",
         "'legs' must be a non-empty array"},
        {"legs empty", requestWithLegs(json::array()), "'legs' must be a non-empty array"},
        {"legs object", requestWithLegs(validLeg()), "'legs' must be a non-empty array"},
        {"21 legs", requestWithLegs(twentyOne), "'legs' must hold at most 20 legs"},
        {"leg a string", requestWithLegs(json::array({"L1"})), "leg must be an object"},
        {"empty leg_id", requestWithLeg("leg_id", ""), "leg required fields missing"},
        {"no exchange", requestWithLeg("exchange_id", discarded), "leg required fields missing"},
        {"hedge a number", requestWithLeg("hedge_flag", 1), "leg required fields missing"},
        {"direction BUY", requestWithLeg("direction", "BUY"), "direction must be LONG or SHORT"},
        {"offset lower case", requestWithLeg("offset_flag", "open"), "offset_flag invalid"},
        {"offset force close", requestWithLeg("offset_flag", "FORCECLOSE"), "offset_flag invalid"},
        {"hedge short form", requestWithLeg("hedge_flag", "SPEC"), "hedge_flag invalid"},
        {"price with letters", requestWithLeg("price", "3500abc"), "price must be a finite number >= 0"},
        {"price true", requestWithLeg("price", true), "price must be a finite number >= 0"},
        {"price negative", requestWithLeg("price", -1), "price must be a finite number >= 0"},
        {"price absent", requestWithLeg("price", discarded), "price must be a finite number >= 0"},
        {"price nan text", requestWithLeg("price", "nan"), "price must be a finite number >= 0"},
        {"underlying -1", requestWithLeg("underlying_price", -1),
         "underlying_price must be a finite number >= 0"},
        {"underlying text", requestWithLeg("underlying_price", "x"),
         "underlying_price must be a finite number >= 0"},
        {"volume 2^31", requestWithLeg("volume", 2147483648LL), "volume must be a positive integer"},
        {"volume 0", requestWithLeg("volume", 0), "volume must be a positive integer"},
        {"volume -1", requestWithLeg("volume", -1), "volume must be a positive integer"},
        {"volume 2.0", requestWithLeg("volume", 2.0), "volume must be a positive integer"},
        {"volume text 1.5", requestWithLeg("volume", "1.5"), "volume must be a positive integer"},
        {"volume huge", requestWithLeg("volume", 18446744073709551615ULL),
         "volume must be a positive integer"},
        {"second leg bad", requestWithLegs(secondBad), "direction must be LONG or SHORT"},
        {"price_source 257 characters", requestWithLeg("price_source", repeated("中", 257)),
         "'price_source' must be at most 256 characters"},
        {"price_debug 257 characters", requestWithLeg("price_debug", std::string(257, 'd')),
         "'price_debug' must be at most 256 characters"},
    };
    for (const auto& c : cases) {
        // The whole reply is compared, so a changed default or an extra key fails as well as a
        // wrong message.
        EXPECT_EQ(requests.handleOrderMarginPreview(json::parse(c.request), "r"),
                  errorAck("r", "INVALID_PARAMS", c.message))
            << c.name;
    }
    // Nothing was released or joined before this point, so a job started by mistake would still be
    // listed.
    EXPECT_EQ(requests.jobCount(), 0u);
    EXPECT_EQ(recorder.started(), 0u);
}

TEST(OrderMarginPreviewRequests, AValidRequestStartsAJobWithItsLegs) {
    Recorder recorder;
    OrderMarginPreviewRequests requests(recorder.hooks());
    // Must exist before the request is handled, or the line logged on receipt would be missed.
    testutil::LogCapture log;
    json legs = json::array();
    json first = validLeg();
    // This leg takes the lenient forms: a price as text, a null underlying price that becomes 0, a
    // volume with a leading space, and a price_debug of the wrong type, which is dropped rather
    // than refused.
    first["price"] = "3500.5";
    first["underlying_price"] = nullptr;
    first["volume"] = " 3";
    first["price_source"] = "ui_last";
    first["price_debug"] = 7;
    legs.push_back(first);
    json second = validLeg();
    // Replaces every field of the base leg and adds underlying_price. Price 0 and volume
    // 2147483647 are the ends of their accepted ranges.
    second.update(json::parse(R"({"leg_id":"L2","instrument_id":"m2605-C-3000",
        "exchange_id":"DCE","direction":"SHORT","offset_flag":"CLOSEYESTERDAY",
        "hedge_flag":"HEDGE","price":0,"underlying_price":"2950","volume":2147483647})"));
    // The notes' bound counts characters, not bytes.
    second["price_source"] = repeated("中", 256);
    second["price_debug"] = repeated("\xF0\x9F\x93\x88", 256);
    legs.push_back(second);
    for (int i = 0; i < 18; ++i) legs.push_back(validLeg());  // 20 in all

    // An empty return means the request was taken and its answer will come later as a broadcast.
    EXPECT_EQ(requests.handleOrderMarginPreview(json::parse(requestWithLegs(legs)), "r"), "");
    // The legs are recorded on the job's thread, so they can be read only after it has entered the
    // preview.
    ASSERT_TRUE(testutil::waitFor([&] { return recorder.started() == 1; }));
    const auto got = recorder.legsOf(0);
    ASSERT_EQ(got.size(), 20u);
    EXPECT_EQ(got[0].leg_id, "L1");
    EXPECT_DOUBLE_EQ(got[0].price, 3500.5);
    EXPECT_DOUBLE_EQ(got[0].underlying_price, 0);
    EXPECT_EQ(got[0].volume, 3);
    EXPECT_EQ(got[0].price_source, "ui_last");
    EXPECT_EQ(got[0].price_debug, "");
    EXPECT_EQ(got[1].direction, "SHORT");
    EXPECT_EQ(got[1].offset_flag, "CLOSEYESTERDAY");
    EXPECT_EQ(got[1].hedge_flag, "HEDGE");
    EXPECT_DOUBLE_EQ(got[1].price, 0);
    EXPECT_DOUBLE_EQ(got[1].underlying_price, 2950);
    EXPECT_EQ(got[1].volume, 2147483647);
    EXPECT_EQ(got[1].price_source, repeated("中", 256));
    // 256 characters of four bytes each make 1024 bytes, so nothing was cut.
    EXPECT_EQ(got[1].price_debug.size(), 1024u);
    // The dropped price_debug is an empty string in the leg but is logged as "unspecified".
    EXPECT_TRUE(log.contains(
        "[OrderMarginPreview][Recv] leg=L1 instrument=rb2605 direction=LONG offset=OPEN "
        "hedge=SPECULATION volume=3 price=3500.5 underlying_price=0 price_source=ui_last "
        "price_debug=unspecified"));
    // The release must come first: the job is still held in the preview, and joinAll would wait
    // for it without end.
    recorder.release(1);
    requests.joinAll();
    // After joinAll the broadcast has been made, so no further waiting is needed.
    ASSERT_EQ(recorder.broadcasts().size(), 1u);
    const json ack = json::parse(recorder.broadcasts()[0]);
    EXPECT_EQ(ack["type"], "query.order_margin_preview.ack");
    EXPECT_EQ(ack["req_id"], "r");
    EXPECT_EQ(ack["data"]["legs"].size(), 20u);
}

// Calls the static formatter directly, with no pool or thread. Fields left unset here show their
// defaults in the text.
TEST(OrderMarginPreviewRequests, TheAnswerMessage) {
    gt::OrderMarginPreviewEvent answer;
    gt::OrderMarginPreviewLeg a;
    a.leg_id = "f";
    a.instrument_id = "rb2605";
    a.exchange_id = "SHFE";
    a.available = true;
    a.per_unit_margin = 3500;
    a.total_margin = 7000;
    a.source = "future_margin_rate";
    a.price = 3500;  // not echoed
    gt::OrderMarginPreviewLeg b;
    b.leg_id = "o";
    b.instrument_id = "m2605-C-3000";
    b.exchange_id = "DCE";
    b.source = "unavailable";
    b.note = "timeout";
    answer.legs = {a, b};
    answer.total_margin = 7000;
    answer.partial = true;
    answer.note = "partial";
    // success stays true although one leg has no margin: partial and that leg's own note carry the
    // shortfall, while error is null. Whole amounts are written with a decimal, as 7000.0, because
    // they are doubles.
    EXPECT_EQ(
        OrderMarginPreviewRequests::orderMarginPreviewAck("p1", answer),
        R"({"data":{"available":false,"error":null,"exchange_margin_available":false,)"
        R"("exchange_total_margin":0.0,"legs":[{"available":true,"exchange_id":"SHFE",)"
        R"("exchange_margin_available":false,"exchange_per_unit_margin":0.0,)"
        R"("exchange_total_margin":0.0,"instrument_id":"rb2605","leg_id":"f","note":"",)"
        R"("option_royalty":0.0,"per_unit_margin":3500.0,"source":"future_margin_rate",)"
        R"("total_margin":7000.0},{"available":false,"exchange_id":"DCE",)"
        R"("exchange_margin_available":false,"exchange_per_unit_margin":0.0,)"
        R"("exchange_total_margin":0.0,"instrument_id":"m2605-C-3000","leg_id":"o",)"
        R"("note":"timeout","option_royalty":0.0,"per_unit_margin":0.0,"source":"unavailable",)"
        R"("total_margin":0.0}],"note":"partial","partial":true,"success":true,)"
        R"("total_margin":7000.0},"req_id":"p1","type":"query.order_margin_preview.ack"})");
}

TEST(OrderMarginPreviewRequests, ThreeJobsAtOnceAndAFinishedOneIsReaped) {
    Recorder recorder;
    OrderMarginPreviewRequests requests(recorder.hooks());
    testutil::LogCapture log;
    const json request = json::parse(requestWithLegs(json::array({validLeg()})));
    for (const char* id : {"a", "b", "c"}) {
        EXPECT_EQ(requests.handleOrderMarginPreview(request, id), "") << id;
    }
    ASSERT_TRUE(testutil::waitFor([&] { return recorder.started() == 3; }));
    // No permit has been given, so all three places are still taken. The refusal comes back as the
    // return value and not as a broadcast, which is why "d" is missing from the ids at the end.
    EXPECT_EQ(requests.handleOrderMarginPreview(request, "d"),
              errorAck("d", "SERVER_BUSY", "Order margin preview is busy, please retry"));
    // Counted before the retries below, as each refused retry may log the same warning.
    EXPECT_EQ(log.count(LogLevel::WARN,
                        "Order margin preview rejected: worker limit reached, active=3"),
              1u);

    // One finishes: it stays listed until the next request reaps it and starts.
    recorder.release(1);
    ASSERT_TRUE(testutil::waitFor([&] { return recorder.broadcasts().size() == 1; }));
    // A retry that comes before the flag is set gets SERVER_BUSY, a non-empty reply, and starts
    // nothing. Polling ends at the first empty reply, so "e" runs once.
    ASSERT_TRUE(testutil::waitFor([&] {
        // The job sets its flag just after its broadcast.
        return requests.handleOrderMarginPreview(request, "e").empty();
    }));
    // Three jobs, less the reaped one, plus "e".
    EXPECT_EQ(requests.jobCount(), 3u);

    // Two of the first jobs and "e" are still held. With the earlier permit that makes four for
    // four jobs; with fewer, joinAll would not return.
    recorder.release(3);
    requests.joinAll();
    EXPECT_EQ(requests.jobCount(), 0u);
    std::vector<std::string> ids;
    for (const auto& text : recorder.broadcasts()) ids.push_back(json::parse(text)["req_id"]);
    // Jobs finish in whatever order their threads run, so the ids are sorted before comparing.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "e"}));
}

TEST(OrderMarginPreviewRequests, NoGatewayAndAThrowingPreview) {
    // Declared outside the block so that its messages can be read after the requests object is
    // gone.
    Recorder noGateway;
    {
        OrderMarginPreviewRequests requests(noGateway.hooks(false));
        const json request = json::parse(requestWithLegs(json::array({validLeg()})));
        // Even without a gateway the request is taken, and the failure arrives as the broadcast.
        // No release is needed, since no preview runs.
        EXPECT_EQ(requests.handleOrderMarginPreview(request, "g"), "");
    }  // the destructor joins
    ASSERT_EQ(noGateway.broadcasts().size(), 1u);
    EXPECT_EQ(noGateway.broadcasts()[0],
              errorAck("g", "GATEWAY_UNAVAILABLE", "交易服务暂不可用，请稍后重试"));

    Recorder throwing;
    testutil::LogCapture log;
    OrderMarginPreviewRequests requests(throwing.hooks());
    json leg = validLeg();
    // The Recorder's preview throws when the first leg has this id.
    leg["leg_id"] = "throw";
    EXPECT_EQ(requests.handleOrderMarginPreview(json::parse(requestWithLegs(json::array({leg}))),
                                                "t"),
              "");
    throwing.release(1);
    requests.joinAll();
    ASSERT_EQ(throwing.broadcasts().size(), 1u);
    // The client gets a fixed text; the exception's own "boom" goes to the log, checked next.
    EXPECT_EQ(throwing.broadcasts()[0],
              errorAck("t", "PROCESSING_ERROR", "订单保证金预览失败，请稍后重试"));
    EXPECT_EQ(log.count(LogLevel::ERROR, "Order margin preview async worker failed: boom"), 1u);
}

}  // namespace
