// The user and market-data requests.

#include "websocket/user_requests.h"

#include <nlohmann/json.hpp>

#include "gateway/gateway_service.h"
#include "websocket/order_ack_protocol.h"
#include "websocket/ws_request.h"

namespace {

using json = nlohmann::json;

std::string ack(const std::string& type, const std::string& reqId, bool success,
                const std::string& code = std::string(),
                const std::string& message = std::string()) {
    return order_ack_protocol::createResponse(type, reqId, success, code, message);
}

}  // namespace

// With a null gateway the hooks stay empty, and the requests react differently: login fails,
// logout succeeds and clears the local state, and a password change is answered as an unknown
// type.
UserRequests::Hooks UserRequests::gatewayHooks(const std::shared_ptr<GatewayService>& gateway) {
    Hooks hooks;
    if (!gateway) return hooks;
    hooks.login = [gateway](const std::string& site, const std::string& user,
                            const std::string& password, std::string* error, bool startMd) {
        return gateway->login(site, user, password, error, startMd);
    };
    hooks.logout = [gateway](std::string* error) { return gateway->logout(error); };
    hooks.subscribe = [gateway](const std::vector<std::string>& ids) {
        return gateway->subscribeMarketData(ids);
    };
    hooks.unsubscribe = [gateway](const std::vector<std::string>& ids) {
        return gateway->unsubscribeMarketData(ids);
    };
    hooks.changePassword = [gateway](const std::string& user, const std::string& oldPassword,
                                     const std::string& newPassword, std::string* error) {
        return gateway->changePassword(user, oldPassword, newPassword, error);
    };
    return hooks;
}

// LoginState is copied, but a mutex and atomic flags cannot be, so it refers to ones owned
// elsewhere. Those must outlive this object.
UserRequests::UserRequests(LoginState state_, Hooks hooks_)
    : state(state_), hooks(std::move(hooks_)) {}

// The identity is written under the mutex because it is shared state; readers must take the same
// lock. An empty string means nobody is logged in.
void UserRequests::setIdentity(const std::string& userId) {
    std::lock_guard<std::mutex> lock(state.identityMutex);
    state.identity = userId;
}

std::string UserRequests::handleUserRequest(const std::string& type, const json& request,
                                            const std::string& reqId) {
    if (type == "user.login") return handleLogin(request, reqId);
    if (type == "user.logout") return handleLogout(reqId);
    // The hook is tested here because handleChangePassword calls it unchecked, and calling an
    // empty std::function throws.
    if (type == "user.change_password" && hooks.changePassword) {
        return handleChangePassword(request, reqId);
    }
    return order_ack_protocol::unknownTypeResponse(type, reqId);
}

// Refuses a second login, checks the request, raises loginInFlight and calls the hook. After a
// success the flag stays up and traderLoggedIn is not touched, so the ack says only that the login
// call was accepted. Further logins are refused until one of the failure or logout paths, or
// another holder of the shared state, clears the flags.
std::string UserRequests::handleLogin(const json& request, const std::string& reqId) {
    static const std::string kType = "user.login.ack";
    // This test and the store further down are separate steps, so the guard relies on logins being
    // handled one at a time.
    if (state.traderLoggedIn.load(std::memory_order_acquire) ||
        state.loginInFlight.load(std::memory_order_acquire)) {
        return ack(kType, reqId, false, "ALREADY_LOGGED_IN",
                   "Already logged in or login in progress");
    }
    std::string err;
    if (!ws_request::validateUserLoginSchema(request, err)) {
        return ack(kType, reqId, false, "INVALID_PARAMS", err);
    }
    const std::string siteId = ws_request::jsonGetNestedStr(request, "site_id");
    const std::string userId = ws_request::jsonGetNestedStr(request, "user_id");
    const std::string password = ws_request::jsonGetNestedStr(request, "password");
    // Relies on the schema check above: at() throws when "data" is missing.
    const auto& data = request.at("data");
    const auto startMdIt = data.find("start_md");
    // Only an explicit JSON false turns market data off. A missing field, null, 0 or the text
    // "false" all leave startMd true.
    const bool startMd = !(startMdIt != data.end() && startMdIt->is_boolean() &&
                           !startMdIt->get<bool>());

    // Raised before the call, so that anything reacting to the login while it runs finds the flag
    // set. A store after the call could overwrite a reset made in the meantime.
    state.loginInFlight.store(true, std::memory_order_release);
    std::string error;
    const int rc = hooks.login ? hooks.login(siteId, userId, password, &error, startMd) : -1;
    if (rc != 0) {
        // Undoes the flag so the client can try again, and clears the identity so that no earlier
        // user id remains.
        state.loginInFlight.store(false, std::memory_order_release);
        setIdentity(std::string());
        return ack(kType, reqId, false, "LOGIN_FAILED", error);
    }
    setIdentity(userId);
    return ack(kType, reqId, true);
}

// A failed logout changes nothing: flags and identity stay, and a new login is still refused. A
// missing hook counts as success, so the local state is cleared even without a gateway.
std::string UserRequests::handleLogout(const std::string& reqId) {
    static const std::string kType = "user.logout.ack";
    std::string error;
    const int rc = hooks.logout ? hooks.logout(&error) : 0;
    if (rc != 0) return ack(kType, reqId, false, "LOGOUT_FAILED", error);
    state.traderLoggedIn.store(false, std::memory_order_release);
    state.loginInFlight.store(false, std::memory_order_release);
    setIdentity(std::string());
    return ack(kType, reqId, true);
}

// Sent: no reply now; the broker's answer is the "user.change_password.ack" event.
std::string UserRequests::handleChangePassword(const json& request, const std::string& reqId) {
    static const std::string kType = "user.change_password.ack";
    std::string err;
    // The checks stop at the first failure, so err describes that one alone. The test for the data
    // object comes first because the others look inside it.
    if (!ws_request::requireDataObject(request, err) ||
        !ws_request::requireStrField(request, "user_id", err) ||
        !ws_request::requireStrField(request, "old_password", err) ||
        !ws_request::requireStrField(request, "new_password", err) ||
        !ws_request::requireBrokerIdForm(request, "user_id", ws_request::kUserIdWidth, err)) {
        return ack(kType, reqId, false, "INVALID_PARAMS", err);
    }
    std::string error;
    const int rc = hooks.changePassword(ws_request::jsonGetNestedStr(request, "user_id"),
                                        ws_request::jsonGetNestedStr(request, "old_password"),
                                        ws_request::jsonGetNestedStr(request, "new_password"),
                                        &error);
    if (rc != 0) return ack(kType, reqId, false, "CHANGE_PASSWORD_FAILED", error);
    return "";
}

// Works on the whole list or not at all: the hook is called once, after each symbol has passed, so
// one bad symbol leaves the subscriptions unchanged.
std::string UserRequests::handleMarketDataRequest(const std::string& type, const json& request,
                                                  const std::string& reqId) {
    const bool subscribe = type == "md.subscribe";
    // The two hooks are called below without a test of their own, so servesMarketData() has to be
    // false whenever either is empty.
    if ((!subscribe && type != "md.unsubscribe") || !servesMarketData()) {
        return order_ack_protocol::unknownTypeResponse(type, reqId);
    }
    const std::string ackType = type + ".ack";
    bool bad = false;
    // The bad flag separates a malformed value from a merely empty list, which gets its own text
    // below.
    const auto symbols = ws_request::jsonGetStrArray(request, "symbols", &bad);
    if (bad) {
        return ack(ackType, reqId, false, "INVALID_PARAMS", "'symbols' must be an array of strings");
    }
    if (symbols.empty()) {
        return ack(ackType, reqId, false, "INVALID_PARAMS", "'symbols' must be a non-empty array");
    }
    // The set is kept and logged again at every market-data login: no symbol beyond the field.
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        // The label carries the zero-based index, so a problem with the third symbol is reported
        // as symbols[2].
        const std::string problem = ws_request::brokerIdFormProblem(
            symbols[i], "symbols[" + std::to_string(i) + "]", ws_request::kInstrumentIdWidth);
        if (!problem.empty()) return ack(ackType, reqId, false, "INVALID_PARAMS", problem);
    }
    const int rc = subscribe ? hooks.subscribe(symbols) : hooks.unsubscribe(symbols);
    if (rc != 0) {
        return subscribe ? ack(ackType, reqId, false, "SUBSCRIBE_FAILED",
                               "Failed to subscribe market data")
                         : ack(ackType, reqId, false, "UNSUBSCRIBE_FAILED",
                               "Failed to unsubscribe market data");
    }
    return ack(ackType, reqId, true);
}
