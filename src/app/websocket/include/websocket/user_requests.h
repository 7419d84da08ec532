#pragma once

// "user.login", "user.logout" and "user.change_password", and "md.subscribe" and
// "md.unsubscribe": the handlers that start and end the broker session and change what market
// data it streams. They run on the io thread and keep the server's login flags.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

class GatewayService;

class UserRequests {
  public:
    // The server's login state: atomic flags and the login's user id under its mutex.
    struct LoginState {
        std::atomic<bool>& traderLoggedIn;
        std::atomic<bool>& loginInFlight;
        std::mutex& identityMutex;
        std::string& identity;
    };

    struct Hooks {
        // (site id, user id, password, error out, start market data) -> 0 when started.
        std::function<int(const std::string&, const std::string&, const std::string&,
                          std::string*, bool)>
            login;
        // (error out) -> 0 when logged out.
        std::function<int(std::string*)> logout;
        // Instrument ids -> 0 when done. Empty: the md requests are not served.
        std::function<int(const std::vector<std::string>&)> subscribe;
        std::function<int(const std::vector<std::string>&)> unsubscribe;
        // (user id, old password, new password, error out) -> 0 when the change was sent; the
        // broker's answer arrives later as "user.change_password.ack". Empty: not served.
        std::function<int(const std::string&, const std::string&, const std::string&,
                          std::string*)>
            changePassword;
    };

    // The gateway's operations as hooks; all empty without a gateway.
    static Hooks gatewayHooks(const std::shared_ptr<GatewayService>& gateway);

    UserRequests(LoginState state, Hooks hooks);

    std::string handleUserRequest(const std::string& type, const nlohmann::json& request,
                                  const std::string& reqId);
    std::string handleMarketDataRequest(const std::string& type, const nlohmann::json& request,
                                        const std::string& reqId);
    bool servesMarketData() const { return hooks.subscribe && hooks.unsubscribe; }

  private:
    std::string handleLogin(const nlohmann::json& request, const std::string& reqId);
    std::string handleLogout(const std::string& reqId);
    std::string handleChangePassword(const nlohmann::json& request, const std::string& reqId);
    void setIdentity(const std::string& userId);

    LoginState state;
    Hooks hooks;
};
