// The info-rate and threshold requests.

#include "websocket/inforate_requests.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "gateway/gateway_service.h"
#include "events/inforate_json.h"
#include "websocket/order_ack_protocol.h"
#include "websocket/ws_request.h"

namespace {

using json = nlohmann::json;

// Used for refusals and for plain confirmations. With the default empty code the reply carries
// "error":null.
std::string ack(const std::string& type, const std::string& reqId, bool success,
                const std::string& code = std::string(),
                const std::string& message = std::string()) {
    return order_ack_protocol::createResponse(type, reqId, success, code, message);
}

// A reply the handler builds itself: success without an error member.
std::string reply(const std::string& type, const std::string& reqId, json data) {
    // The library keeps object keys sorted, so the text comes out as data, req_id, type, the same
    // order that order_ack_protocol writes.
    json out = json::object();
    out["type"] = type;
    out["req_id"] = reqId;
    out["data"] = std::move(data);
    return out.dump();
}

// A bool is taken as it is, a text is true unless it is exactly "false", anything else true.
bool readEnabled(const json& request) {
    const auto data = request.find("data");
    if (data == request.end() || !data->is_object()) return true;
    const auto it = data->find("enabled");
    if (it == data->end()) return true;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_string()) return it->get<std::string>() != "false";
    // A number or null ends up here, so "enabled":0 still switches the rule on; only the JSON
    // value false or the text "false" switches it off.
    return true;
}

}  // namespace

InfoRateRequests::InfoRateRequests(std::shared_ptr<GatewayService> gateway_)
    : gateway(std::move(gateway_)) {}

// Matches the type text exactly. A type routed here that neither line knows gets the unknown-type
// error reply, so a new request type needs a line here as well as a route.
std::string InfoRateRequests::handleInfoRateRequest(const std::string& type, const json& request,
                                                    const std::string& reqId) {
    if (type == "query.inforate") return queryInfoRate(request, reqId);
    if (type == "order.inforate.check") return checkOrder(request, reqId);
    return order_ack_protocol::unknownTypeResponse(type, reqId);
}

std::string InfoRateRequests::handleThresholdRequest(const std::string& type,
                                                     const json& request,
                                                     const std::string& reqId) {
    if (type == "inforate.threshold.set") return setRule(request, reqId);
    if (type == "inforate.threshold.remove") return removeRule(request, reqId);
    if (type == "inforate.threshold.query") return queryRules(request, reqId);
    return order_ack_protocol::unknownTypeResponse(type, reqId);
}

// The reply has two shapes. With an instrument the statistics sit directly in data beside
// instrument_id; without one, data holds a "stats" array with a row for each account and
// instrument pair.
std::string InfoRateRequests::queryInfoRate(const json& request, const std::string& reqId) {
    const std::string instrument = ws_request::jsonGetNestedStr(request, "instrument_id");
    const auto names = ws_request::jsonGetStrArray(request, "indicators");
    // The set drops repeated indicator names; a request that names none passes an empty set on to
    // the serializer.
    const std::set<std::string> fields(names.begin(), names.end());
    json data = json::object();
    data["success"] = true;
    if (!instrument.empty()) {
        data["instrument_id"] = instrument;
        // Merges the statistic fields flat into data; a field with the same name as an existing
        // member would replace it.
        data.update(ws_request::serializeStatFields(gateway->getInstrumentStat(instrument), fields));
    } else {
        json stats = json::array();
        for (const auto& entry : gateway->getAllStats()) {
            json row = ws_request::serializeStatFields(entry.second, fields);
            // The map key identifies the row, so both ids are written after the statistics and win
            // over any field of the same name.
            row["account_id"] = entry.first.account_id;
            row["instrument_id"] = entry.first.instrument_id;
            stats.push_back(std::move(row));
        }
        data["stats"] = std::move(stats);
    }
    return reply("query.inforate.ack", reqId, std::move(data));
}

std::string InfoRateRequests::checkOrder(const json& request, const std::string& reqId) {
    static const std::string kType = "order.inforate.check.ack";
    const std::string instrument = ws_request::jsonGetNestedStr(request, "instrument_id");
    if (instrument.empty()) {
        return ack(kType, reqId, false, "INVALID_PARAMS", "instrument_id is empty");
    }
    // Only a text is read: a JSON number counts as absent.
    const std::string text = ws_request::jsonGetNestedStr(request, "additional_orders");
    // An absent or empty value means a single additional order.
    std::int64_t additional = 1;
    // The text is parsed into 64 bits and only then held against the 32-bit range, which makes the
    // narrowing cast below lossless: "2147483647" passes, while "0" and "2147483648" are refused.
    // The parse has to come first, since the range tests read its result.
    if (!text.empty() &&
        (!ws_request::parseStrictInt(text, additional) || additional < 1 ||
         additional > std::numeric_limits<std::int32_t>::max())) {
        return ack(kType, reqId, false, "INVALID_PARAMS",
                   "additional_orders must be positive integer within int range");
    }
    ThresholdCheckResult result;
    std::string error;
    // Non-zero means the check itself could not be made, and the error text goes to the client. A
    // threshold that was hit is no failure: it is reported in any_triggered of a successful reply.
    if (gateway->checkOrderThreshold(instrument, static_cast<std::int32_t>(additional), &result,
                                     &error) != 0) {
        return ack(kType, reqId, false, "CHECK_FAILED", error);
    }
    json items = json::array();
    for (const auto& item : result.items) {
        items.push_back(ws_request::serializeThresholdCheckItem(item));
    }
    json data = json::object();
    data["success"] = true;
    data["instrument_id"] = instrument;
    data["additional_orders"] = additional;
    data["any_triggered"] = result.any_triggered;
    data["items"] = std::move(items);
    return reply(kType, reqId, std::move(data));
}

// Checks run from presence to form to meaning, and the first that fails decides the error code.
// The gateway is called only after all of them pass, so a refused request changes no rule.
std::string InfoRateRequests::setRule(const json& request, const std::string& reqId) {
    static const std::string kType = "inforate.threshold.set.ack";
    const std::string instrument = ws_request::jsonGetNestedStr(request, "instrument_id");
    const std::string indicatorText = ws_request::jsonGetNestedStr(request, "indicator");
    const std::string opText = ws_request::jsonGetNestedStr(request, "op");
    // Fetched as text so that a missing threshold shows up as empty here; whether it is a number
    // is settled further down by the strict parse.
    const std::string thresholdText = ws_request::jsonGetNestedNumeric(request, "threshold");
    if (instrument.empty() || indicatorText.empty() || thresholdText.empty()) {
        return ack(kType, reqId, false, "INVALID_PARAMS", "合约、指标和阈值不能为空");
    }
    // The rule file keeps the id: one beyond the broker's field is no instrument's.
    std::string err;
    if (!ws_request::requireBrokerIdForm(request, "instrument_id", ws_request::kInstrumentIdWidth,
                                         err)) {
        return ack(kType, reqId, false, "INVALID_PARAMS", err);
    }
    InfoRateEngine::IndicatorType indicator;
    if (!InfoRateEngine::parseIndicatorType(indicatorText, indicator)) {
        return ack(kType, reqId, false, "INVALID_INDICATOR", "指标类型无效");
    }
    // The operator is optional: with none given GE stands, and only a non-empty text is parsed and
    // can be refused.
    ThresholdOp op = ThresholdOp::GE;
    if (!opText.empty() && !parseThresholdOp(opText, op)) {
        return ack(kType, reqId, false, "INVALID_OP", "阈值操作无效");
    }
    double value = 0.0;
    if (!ws_request::parseStrictDouble(thresholdText, value)) {
        return ack(kType, reqId, false, "INVALID_PARAMS", "阈值必须是有效数字");
    }
    std::string error;
    // The enabled flag is read last and cannot cause a refusal, because readEnabled turns whatever
    // it finds into true or false.
    if (gateway->setThresholdRule(instrument, indicator, op, value, readEnabled(request),
                                  &error) != 0) {
        return ack(kType, reqId, false, "SET_FAILED", error);
    }
    return ack(kType, reqId, true);
}

// A rule is addressed by instrument and indicator alone, so an operator or threshold sent along is
// not read.
std::string InfoRateRequests::removeRule(const json& request, const std::string& reqId) {
    static const std::string kType = "inforate.threshold.remove.ack";
    const std::string instrument = ws_request::jsonGetNestedStr(request, "instrument_id");
    const std::string indicatorText = ws_request::jsonGetNestedStr(request, "indicator");
    if (instrument.empty() || indicatorText.empty()) {
        return ack(kType, reqId, false, "INVALID_PARAMS", "合约和指标不能为空");
    }
    InfoRateEngine::IndicatorType indicator;
    if (!InfoRateEngine::parseIndicatorType(indicatorText, indicator)) {
        return ack(kType, reqId, false, "INVALID_INDICATOR", "指标类型无效");
    }
    std::string error;
    if (gateway->removeThresholdRule(instrument, indicator, &error) != 0) {
        return ack(kType, reqId, false, "REMOVE_FAILED", error);
    }
    return ack(kType, reqId, true);
}

// An empty instrument is not refused here, unlike in the set and remove requests; it is handed to
// the gateway as it is.
std::string InfoRateRequests::queryRules(const json& request, const std::string& reqId) {
    const std::string instrument = ws_request::jsonGetNestedStr(request, "instrument_id");
    json rules = json::array();
    for (const auto& rule : gateway->listThresholdRules(instrument)) {
        rules.push_back(ws_request::serializeThresholdRule(rule));
    }
    // Built through reply, so this answer has no error member, whereas the set and remove
    // confirmations carry "error":null.
    json data = json::object();
    data["success"] = true;
    data["rules"] = std::move(rules);
    return reply("inforate.threshold.query.ack", reqId, std::move(data));
}
