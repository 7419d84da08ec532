#pragma once

// The operator requests of the gateway's recovery machinery: "recovery.resolve" (the outcome
// of a submission whose fate at the broker is uncertain), "reconciliation.retry" (run a failed
// start-up reconciliation again) and "close_freeze.migration.status" (the account's migration
// state and its eight checks). The two operator requests must name the logged-in user as
// `actor`. All run on the io thread and answer at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "gateway/types_requests.h"
#include "orders/close_freeze_migration.h"

class GatewayService;

// Eight ASCII digits naming a real calendar day of 1900 or later.
bool isValidTradingDay(const std::string& text);

class RecoveryRequests {
  public:
    struct Hooks {
        // All three empty when the server has no gateway service.
        std::function<int(const gateway::types::ManualRecoveryRequest&, std::string*)>
            recoverSubmission;
        std::function<int(const gateway::types::ReconciliationRetryRequest&, std::string*)>
            retryReconciliation;
        std::function<close_freeze::CloseFreezeMigrationStatus()> migrationStatus;
        // The user id the client logged in with ("" when none).
        std::function<std::string()> loginIdentity;
    };

    static Hooks gatewayHooks(const std::shared_ptr<GatewayService>& gateway);
    explicit RecoveryRequests(Hooks hooks);

    std::string handleRecoveryResolve(const nlohmann::json& request,
                                      const std::string& reqId) const;
    std::string handleReconciliationRetry(const nlohmann::json& request,
                                          const std::string& reqId) const;
    std::string handleCloseFreezeMigrationStatus(const std::string& reqId) const;

    // A generation or revision: a JSON non-negative integer, or a text of ASCII digits only,
    // within 64 bits. Signs, blanks, fractions and trailing text are refused.
    static bool parseUnsigned(const std::string& text, std::uint64_t& out);

  private:
    bool actorIsLoginIdentity(const std::string& actor) const;
    Hooks hooks;
};
