/*
 * Answers margin previews for a list of order legs without holding up the io thread. The handler
 * validates and logs the legs, then starts a thread that asks the preview hook and passes the
 * finished reply to the broadcast hook; a request refused before that is answered directly. The
 * list of worker threads is the shared state, guarded by orderMarginPreviewWorkersMutex. Finished
 * threads are joined when the next job starts, the rest in the destructor.
 */
#include "requests/order_margin_preview_requests.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>
#include <tuple>
#include <nlohmann/json.hpp>
#include <utility>

#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "server/log_sources.h"
#include "websocket/order_ack_protocol.h"
#include "websocket/ws_request.h"

namespace gt = gateway::types;
using json = nlohmann::json;

namespace {

// Direct refusals and broadcast answers share this type, so a client pairs them with its request
// by req_id.
constexpr const char kAckType[] = "query.order_margin_preview.ack";
// A leg id is the client's own, as long as a client order id may be; the notes are only logged.
constexpr std::size_t kLegIdWidth = 64;
constexpr std::size_t kLoggedNoteWidth = 256;

// The parser has checked the text is UTF-8: every byte but a continuation byte starts a character.
std::size_t utf8CharacterCount(const std::string& text) {
    // Continuation bytes have the form 10xxxxxx, which the mask picks out. A three-byte character
    // followed by "a" is 4 bytes and counts as 2.
    std::size_t count = 0;
    for (const unsigned char c : text) {
        if ((c & 0xC0u) != 0x80u) ++count;
    }
    return count;
}

// A present, non-empty string.
bool readText(const json& leg, const char* key, std::string& out) {
    // Absent, of another type and empty all give false, so readLeg reports the three cases alike.
    const auto it = leg.find(key);
    if (it == leg.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return !out.empty();
}

// A finite JSON number or a strict decimal text; when not required, absent or null reads 0.
bool readNumber(const json& leg, const char* key, double& out, bool required) {
    const auto it = leg.find(key);
    // Null is treated like an absent key: a required number fails, an optional one succeeds with
    // 0.
    if (it == leg.end() || it->is_null()) {
        out = 0.0;
        return !required;
    }
    if (it->is_number()) {
        out = it->get<double>();
        return std::isfinite(out);
    }
    return it->is_string() && ws_request::parseStrictDouble(it->get<std::string>(), out);
}

// A JSON integer or a strict integer text; 2.0 is not an integer.
bool readVolume(const json& leg, std::int64_t& out) {
    const auto it = leg.find("volume");
    if (it == leg.end()) return false;
    // Tested before the signed case because the library's is_number_integer is also true for
    // unsigned values. Anything above the int64 maximum, such as 9223372036854775808, would turn
    // negative in the conversion and is refused first.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return false;
        }
        out = static_cast<std::int64_t>(value);
        return true;
    }
    // Negative integers arrive here and are passed on; readLeg applies the lower limit of 1.
    if (it->is_number_integer()) {
        out = it->get<std::int64_t>();
        return true;
    }
    return it->is_string() && ws_request::parseStrictInt(it->get<std::string>(), out);
}

std::string logNumber(double value) {
    char text[32];
    // Up to 15 significant digits, without trailing zeros: 3500.0 logs as 3500 and 0.1 as 0.1. The
    // longest such text fits well within 32 bytes.
    std::snprintf(text, sizeof(text), "%.15g", value);
    return text;
}

std::string orUnspecified(const std::string& text) { return text.empty() ? "unspecified" : text; }

// The first problem of one leg, "" when it is valid; the valid leg goes to `out`.
std::string readLeg(const json& leg, gt::OrderMarginPreviewLegQuery& out) {
    // Checks stop at the first problem, so `out` may be partly filled when a message is returned
    // and must then be dropped, as readLegs does.
    if (!leg.is_object()) return "leg must be an object";
    if (!readText(leg, "leg_id", out.leg_id) || !readText(leg, "instrument_id", out.instrument_id) ||
        !readText(leg, "exchange_id", out.exchange_id) ||
        !readText(leg, "direction", out.direction) ||
        !readText(leg, "offset_flag", out.offset_flag) ||
        !readText(leg, "hedge_flag", out.hedge_flag)) {
        return "leg required fields missing";
    }
    // Every text below is logged and echoed: none beyond the broker's field or a client id.
    for (const auto& [key, text, width] :
         {std::tuple<const char*, const std::string&, std::size_t>{"leg_id", out.leg_id, kLegIdWidth},
          {"instrument_id", out.instrument_id, ws_request::kInstrumentIdWidth},
          {"exchange_id", out.exchange_id, ws_request::kExchangeIdWidth}}) {
        std::string problem = ws_request::brokerIdFormProblem(text, key, width);
        if (!problem.empty()) return problem;
    }
    // The comparisons are exact: "long" or "Buy" is refused.
    if (out.direction != "LONG" && out.direction != "SHORT") return "direction must be LONG or SHORT";
    if (out.offset_flag != "OPEN" && out.offset_flag != "CLOSE" &&
        out.offset_flag != "CLOSETODAY" && out.offset_flag != "CLOSEYESTERDAY") {
        return "offset_flag invalid";
    }
    if (out.hedge_flag != "SPECULATION" && out.hedge_flag != "HEDGE" &&
        out.hedge_flag != "ARBITRAGE") {
        return "hedge_flag invalid";
    }
    // Zero is a valid price. readNumber has to succeed first, as the sign test reads the value it
    // stored.
    if (!readNumber(leg, "price", out.price, true) || out.price < 0) {
        return "price must be a finite number >= 0";
    }
    // Optional: absent or null becomes 0 and passes, but a value that is given must be a number
    // and not negative.
    if (!readNumber(leg, "underlying_price", out.underlying_price, false) ||
        out.underlying_price < 0) {
        return "underlying_price must be a finite number >= 0";
    }
    const auto source = leg.find("price_source");
    // The two notes are optional, and one that is not a string is ignored rather than refused.
    if (source != leg.end() && source->is_string()) out.price_source = source->get<std::string>();
    const auto debug = leg.find("price_debug");
    if (debug != leg.end() && debug->is_string()) out.price_debug = debug->get<std::string>();
    for (const auto& [key, text] : {std::pair<const char*, const std::string&>{
                                        "price_source", out.price_source},
                                    {"price_debug", out.price_debug}}) {
        // Counted in characters, not bytes, so a note of 256 Chinese characters passes although it
        // takes 768 bytes.
        if (utf8CharacterCount(text) > kLoggedNoteWidth) {
            return std::string("'") + key + "' must be at most " +
                   std::to_string(kLoggedNoteWidth) + " characters";
        }
    }
    std::int64_t volume = 0;
    // Read as 64 bits and limited before the narrowing below: 2147483647 is accepted, 2147483648
    // refused instead of wrapping to a negative volume.
    if (!readVolume(leg, volume) || volume < 1 || volume > std::numeric_limits<std::int32_t>::max()) {
        return "volume must be a positive integer";
    }
    out.volume = static_cast<std::int32_t>(volume);
    return "";
}

// Amounts are written even when the leg's availability flags are false, so a reader has to look at
// the flags before using them.
json legJson(const gt::OrderMarginPreviewLeg& leg) {
    return json{{"leg_id", leg.leg_id},
                {"instrument_id", leg.instrument_id},
                {"exchange_id", leg.exchange_id},
                {"available", leg.available},
                {"per_unit_margin", leg.per_unit_margin},
                {"total_margin", leg.total_margin},
                {"exchange_margin_available", leg.exchange_margin_available},
                {"exchange_per_unit_margin", leg.exchange_per_unit_margin},
                {"exchange_total_margin", leg.exchange_total_margin},
                {"option_royalty", leg.option_royalty},
                {"source", leg.source},
                {"note", leg.note}};
}

}  // namespace

// A null gateway leaves the preview hook empty, which runJob later answers with
// GATEWAY_UNAVAILABLE. Otherwise the hook holds a shared pointer and so keeps the gateway alive as
// long as it exists itself.
OrderMarginPreviewRequests::Hooks OrderMarginPreviewRequests::gatewayHooks(
    const std::shared_ptr<GatewayService>& gateway,
    std::function<void(const std::string&)> broadcast) {
    Hooks hooks;
    if (gateway) {
        hooks.preview = [gateway](const std::vector<gt::OrderMarginPreviewLegQuery>& legs) {
            return gateway->queryOrderMarginPreview(legs);
        };
    }
    hooks.broadcast = std::move(broadcast);
    return hooks;
}

OrderMarginPreviewRequests::OrderMarginPreviewRequests(Hooks hooks_) : hooks(std::move(hooks_)) {}

// Jobs use this object's hooks, so they must end before its members go; destroying a std::thread
// that is still joinable would also terminate the process. Destruction therefore waits for any
// preview still running.
OrderMarginPreviewRequests::~OrderMarginPreviewRequests() { joinAll(); }

// ---- Replies ------------------------------------------------------------------------------------

std::string OrderMarginPreviewRequests::orderMarginPreviewErrorAck(const std::string& reqId,
                                                                   const std::string& code,
                                                                   const std::string& message) {
    // Gives a refusal the same data members as a real answer, with zeros, false flags and no legs,
    // so a client can read both alike. The message appears twice, as the note and inside the error
    // object.
    const json data = {{"available", false},
                       {"total_margin", 0.0},
                       {"exchange_margin_available", false},
                       {"exchange_total_margin", 0.0},
                       {"partial", false},
                       {"legs", json::array()},
                       {"note", message}};
    return order_ack_protocol::createResponse(kAckType, reqId, false, code, message, "", data);
}

std::string OrderMarginPreviewRequests::orderMarginPreviewAck(
    const std::string& reqId, const gt::OrderMarginPreviewEvent& answer) {
    json legs = json::array();
    for (const auto& leg : answer.legs) legs.push_back(legJson(leg));
    // The reply says success even when `available` is false: success means the preview was carried
    // out, while the flags in data tell whether margins were found.
    const json data = {{"available", answer.available},
                       {"total_margin", answer.total_margin},
                       {"exchange_margin_available", answer.exchange_margin_available},
                       {"exchange_total_margin", answer.exchange_total_margin},
                       {"partial", answer.partial},
                       {"legs", std::move(legs)},
                       {"note", answer.note}};
    return order_ack_protocol::createResponse(kAckType, reqId, true, "", "", "", data);
}

// ---- Handler (io thread) ------------------------------------------------------------------------

bool OrderMarginPreviewRequests::readLegs(const json& request,
                                          std::vector<gt::OrderMarginPreviewLegQuery>& legs,
                                          std::string& error) {
    // One bad leg refuses the whole request. On failure `error` is set and `legs` may hold the
    // legs read before the bad one, so the caller must not use them.
    const auto data = request.find("data");
    if (data == request.end() || !data->is_object()) {
        error = "'data' must be an object";
        return false;
    }
    const auto list = data->find("legs");
    if (list == data->end() || !list->is_array() || list->empty()) {
        error = "'legs' must be a non-empty array";
        return false;
    }
    // Checked before any leg is read, which bounds the parsing, the log lines and the work of the
    // job.
    if (list->size() > kMaxLegs) {
        error = "'legs' must hold at most " + std::to_string(kMaxLegs) + " legs";
        return false;
    }
    legs.clear();
    for (const auto& element : *list) {
        gt::OrderMarginPreviewLegQuery leg;
        error = readLeg(element, leg);
        if (!error.empty()) return false;
        legs.push_back(std::move(leg));
    }
    return true;
}

std::string OrderMarginPreviewRequests::handleOrderMarginPreview(const json& request,
                                                                 const std::string& reqId) {
    // An empty return value means that no direct reply is due: the answer follows later through
    // the broadcast hook under the same req_id.
    std::vector<gt::OrderMarginPreviewLegQuery> legs;
    std::string error;
    if (!readLegs(request, legs, error)) {
        return orderMarginPreviewErrorAck(reqId, "INVALID_PARAMS", error);
    }
    // Logged before the start because the legs are moved away there; a request then refused as
    // busy has therefore been logged too.
    for (const auto& leg : legs) {
        LOG_INFO_AS(kServerRequestsLogSource,
                    "[OrderMarginPreview][Recv] leg=" + leg.leg_id + " instrument=" +
                        leg.instrument_id + " direction=" + leg.direction +
                        " offset=" + leg.offset_flag + " hedge=" + leg.hedge_flag +
                        " volume=" + std::to_string(leg.volume) + " price=" + logNumber(leg.price) +
                        " underlying_price=" + logNumber(leg.underlying_price) +
                        " price_source=" + orUnspecified(leg.price_source) +
                        " price_debug=" + orUnspecified(leg.price_debug));
    }
    if (!startOrderMarginPreviewAsync(reqId, std::move(legs))) {
        return orderMarginPreviewErrorAck(reqId, "SERVER_BUSY",
                                          "Order margin preview is busy, please retry");
    }
    return "";
}

// ---- Job pool -----------------------------------------------------------------------------------

bool OrderMarginPreviewRequests::startOrderMarginPreviewAsync(
    const std::string& reqId, std::vector<gt::OrderMarginPreviewLegQuery> legs) {
    // Held from the clean-up to the insertion, so two callers cannot both take the last free slot.
    // Finished workers are removed before the count, otherwise they would still use up slots.
    std::lock_guard<std::mutex> lock(orderMarginPreviewWorkersMutex);
    reapOrderMarginPreviewWorkersLocked();
    if (orderMarginPreviewWorkers.size() >= kMaxRunningJobs) {
        LOG_WARN_AS(kServerRequestsLogSource,
                    "Order margin preview rejected: worker limit reached, active=" +
                        std::to_string(orderMarginPreviewWorkers.size()));
        return false;
    }
    // Shared by the job and its list entry, so the flag remains valid for both even when the entry
    // is moved within the list or erased.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The id is copied and the legs are moved in, since the caller's own variables may be gone
    // before the job runs. `this` is a plain pointer, kept valid by the join in the destructor.
    std::thread job([this, reqId, legs = std::move(legs), done] {
        const std::string answer = runJob(reqId, legs);
        // An exception leaving a thread function would terminate the process, so a failed
        // broadcast is logged and that reply is lost.
        try {
            if (hooks.broadcast) hooks.broadcast(answer);
        } catch (const std::exception& e) {
            LOG_ERROR_AS(kServerRequestsLogSource,
                         std::string("Order margin preview broadcast failed: ") + e.what());
        } catch (...) {
            LOG_ERROR_AS(kServerRequestsLogSource, "Order margin preview broadcast failed");
        }
        // Has to be the job's last step: once the flag is seen, another thread joins this one
        // while holding the mutex and should wait only for its exit. The release store pairs with
        // the acquire load in the clean-up.
        done->store(true, std::memory_order_release);
    });
    orderMarginPreviewWorkers.push_back({std::move(job), std::move(done)});
    return true;
}

std::string OrderMarginPreviewRequests::runJob(
    const std::string& reqId, const std::vector<gt::OrderMarginPreviewLegQuery>& legs) const {
    // Turns every outcome into a reply text. The conversion of the answer to JSON lies inside the
    // try as well, so a failure there is also reported to the client.
    try {
        if (!hooks.preview) {
            return orderMarginPreviewErrorAck(reqId, "GATEWAY_UNAVAILABLE",
                                              "交易服务暂不可用，请稍后重试");
        }
        return orderMarginPreviewAck(reqId, hooks.preview(legs));
    } catch (const std::exception& e) {
        // The exception text goes to the log only; the client gets the fixed PROCESSING_ERROR
        // message below.
        LOG_ERROR_AS(kServerRequestsLogSource,
                     std::string("Order margin preview async worker failed: ") + e.what());
    } catch (...) {
        LOG_ERROR_AS(kServerRequestsLogSource,
                     "Order margin preview async worker failed with unknown exception");
    }
    return orderMarginPreviewErrorAck(reqId, "PROCESSING_ERROR", "订单保证金预览失败，请稍后重试");
}

// The caller must already hold the mutex; it is not locked here, and locking it a second time on
// the same thread is not allowed for std::mutex.
void OrderMarginPreviewRequests::reapOrderMarginPreviewWorkersLocked() {
    for (auto it = orderMarginPreviewWorkers.begin(); it != orderMarginPreviewWorkers.end();) {
        // Running jobs are skipped, so a new request never waits for an old preview to finish.
        if (!it->done->load(std::memory_order_acquire)) {
            ++it;
            continue;
        }
        if (it->thread.joinable()) it->thread.join();
        // erase returns the following entry, which is why the loop header does not advance the
        // iterator itself.
        it = orderMarginPreviewWorkers.erase(it);
    }
}

// Waits for running jobs with the mutex held. The job's own code never locks it; a hook that
// called back into jobCount or the start method could block forever here.
void OrderMarginPreviewRequests::joinAll() {
    std::lock_guard<std::mutex> lock(orderMarginPreviewWorkersMutex);
    for (auto& worker : orderMarginPreviewWorkers) {
        if (worker.thread.joinable()) worker.thread.join();
    }
    orderMarginPreviewWorkers.clear();
}

// Includes finished jobs that have not been joined yet, so the number can be higher than that of
// the previews still running.
std::size_t OrderMarginPreviewRequests::jobCount() const {
    std::lock_guard<std::mutex> lock(orderMarginPreviewWorkersMutex);
    return orderMarginPreviewWorkers.size();
}
