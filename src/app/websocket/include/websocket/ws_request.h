#pragma once

// Stateless readers and checks of client requests. A request is the whole parsed envelope
// {type, req_id, data}; every reader but jsonGetStr looks inside its "data" object. Nothing
// here throws on malformed content, logs or keeps state.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

struct GatewaySite;

namespace ws_request {

// Top-level member `key` when the request is an object and the member a string; else "".
std::string jsonGetStr(const nlohmann::json& request, const std::string& key);
// data[key] when both are objects/strings as expected; else "".
std::string jsonGetNestedStr(const nlohmann::json& request, const std::string& key);
// data[key] as text: a string unchanged, a number as written compactly (3, 2.5, 3.0);
// "" for null, booleans, objects, arrays and absent members.
std::string jsonGetNestedNumeric(const nlohmann::json& request, const std::string& key);
// data[key] as a list of strings. A present member that is not an array of strings (null
// included) gives an empty list and sets *bad; an absent member or data gives an empty list
// with *bad false.
std::vector<std::string> jsonGetStrArray(const nlohmann::json& request, const std::string& key,
                                         bool* bad = nullptr);

// "" or 1..64 characters of [A-Za-z0-9_.:-]; used for req_id and client-chosen ids.
bool isValidReqId(const std::string& text);

// Whole-text numbers: blanks around are allowed, nothing else; out of range fails; doubles
// must be finite. `out` is only written on success.
bool parseStrictDouble(const std::string& text, double& out);
bool parseStrictInt(const std::string& text, std::int64_t& out);

// Field checks: false with one English message in `err`.
bool requireDataObject(const nlohmann::json& request, std::string& err);
bool requireStrField(const nlohmann::json& request, const std::string& key, std::string& err);
// A client-chosen id in data[key] (client_order_id, owner_id, ...): absent or empty passes,
// else isValidReqId; the message names the key.
bool requireClientIdForm(const nlohmann::json& request, const std::string& key, std::string& err);
// data[key] absent, null or a string; anything else is "'<key>' must be a string" (a client id
// of another kind is refused, never read as empty and replaced by a generated one).
bool requireStringOrAbsent(const nlohmann::json& request, const std::string& key,
                           std::string& err);

// Widths of the broker's own ids (characters of the fixed-size fields the broker fills).
constexpr std::size_t kOrderSysIdWidth = 20;
constexpr std::size_t kOrderRefWidth = 12;
constexpr std::size_t kExchangeIdWidth = 8;
constexpr std::size_t kInstrumentIdWidth = 79;
constexpr std::size_t kUserIdWidth = 15;
// Blanks a broker id may carry around it beyond the field's width (ids copied from the
// broker's padded fields).
constexpr std::size_t kBrokerIdBlankAllowance = 64;
// A broker id as the client got it from the gateway: "" when `text` is at most `width`
// characters once the blanks around it are set aside, and at most width + 64 in all; else the
// refusal's text, naming `key`.
std::string brokerIdFormProblem(const std::string& text, const std::string& key,
                                std::size_t width);
bool isBrokerIdForm(const std::string& text, std::size_t width);
// brokerIdFormProblem of data[key].
bool requireBrokerIdForm(const nlohmann::json& request, const std::string& key, std::size_t width,
                         std::string& err);
// A client order id as the gateway reports it: the client-chosen form, or an order reference
// (an order the gateway did not enter is known by its reference).
bool isReportedOrderIdForm(const std::string& text);
// requireBrokerIdForm of each field in turn; the first failure wins.
struct BrokerIdField {
    const char* key;
    std::size_t width;
};
bool requireBrokerIdForms(const nlohmann::json& request, std::initializer_list<BrokerIdField> fields,
                          std::string& err);

// Schemas of "user.login", "order.new", "exec_order.insert" and "exec_order.action"; the first
// failure wins.
bool validateUserLoginSchema(const nlohmann::json& request, std::string& err);
bool validateOrderNewSchema(const nlohmann::json& request, std::string& err);

// The data members an "order.new" is checked and read by, each looked up once: a member
// present in the request's data object (null included) or nullptr; `data` is nullptr when the
// request has no data object. The pointers live as long as the request.
struct OrderNewMembers {
    enum Field : int {
        ClientOrderId,
        InstrumentId,
        Direction,
        Offset,
        OpenCloseMode,
        ParentClientOrderId,
        Price,
        Volume,
        PriceType,
        TimeInForce,
        VolumeCondition,
        HedgeFlag,
        SubmissionSource,
        OwnerId,
        RendererPrecheck,
        Operation,
        ProtectedPositionSide,
        LockPlanId,
        LongPositionRevision,
        ShortPositionRevision,
        LoginGeneration,
        Count
    };
    const nlohmann::json* data = nullptr;
    const nlohmann::json* member[Count] = {};

    const nlohmann::json* operator[](Field f) const { return member[f]; }
    // The member when it is a string, else "" (as jsonGetNestedStr, without a copy).
    const std::string& str(Field f) const;
    // As jsonGetNestedNumeric.
    std::string numeric(Field f) const;
};
OrderNewMembers orderNewMembers(const nlohmann::json& request);
// validateOrderNewSchema over members already looked up: the same checks, order and texts.
bool validateOrderNewMembers(const OrderNewMembers& members, std::string& err);
bool validateExecOrderInsertSchema(const nlohmann::json& request, std::string& err);
bool validateExecOrderActionSchema(const nlohmann::json& request, std::string& err);

// The client's site list: one object per node, in the given order; groups and sites side by
// side, linked by parent_id (null when empty); URL members only on groups.
nlohmann::json serializeSiteList(const std::vector<GatewaySite>& sites);

}  // namespace ws_request
