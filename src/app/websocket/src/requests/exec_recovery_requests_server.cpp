// The server's rows for the exercise-order and recovery requests.

#include <nlohmann/json.hpp>

#include "server/server_impl.h"

// Installs the handlers as lambdas over raw pointers to the two request objects, so both members
// must stay in place for as long as the dispatcher can call them. Without a gateway the two
// exercise-order routes get no handler here, while the other three are set either way.
void WebSocketServer::Impl::setupExecAndRecoveryRequestHandlers() {
    using Route = RequestDispatcher::Route;
    WebSocketServer& server = self;
    if (server.gateway) {
        execOrderRequests =
            std::make_unique<ExecOrderRequests>(ExecOrderRequests::gatewayHooks(server.gateway));
        const ExecOrderRequests* exec = execOrderRequests.get();
        dispatcher->setHandler(Route::ExecOrderInsert,
                               [exec](const std::string&, const nlohmann::json& request,
                                      const std::string& reqId) {
                                   return exec->handleExecOrderInsert(request, reqId);
                               });
        dispatcher->setHandler(Route::ExecOrderAction,
                               [exec](const std::string&, const nlohmann::json& request,
                                      const std::string& reqId) {
                                   return exec->handleExecOrderAction(request, reqId);
                               });
    }

    // Runs outside the gateway check above, so the pointer passed here may be null.
    RecoveryRequests::Hooks hooks = RecoveryRequests::gatewayHooks(server.gateway);
    // Reads the identity when the hook is called rather than fixing it at setup, through a
    // reference to the server, which must therefore outlive the hook. It has to be filled in
    // before the hooks are moved into the object below.
    hooks.loginIdentity = [&server] { return server.currentLoginIdentity(); };
    recoveryRequests = std::make_unique<RecoveryRequests>(std::move(hooks));
    const RecoveryRequests* recovery = recoveryRequests.get();
    dispatcher->setHandler(
        Route::RecoveryResolve,
        [recovery](const std::string&, const nlohmann::json& request, const std::string& reqId) {
            return recovery->handleRecoveryResolve(request, reqId);
        });
    dispatcher->setHandler(
        Route::ReconciliationRetry,
        [recovery](const std::string&, const nlohmann::json& request, const std::string& reqId) {
            return recovery->handleReconciliationRetry(request, reqId);
        });
    // Nothing in the request body is read for this route; the reply needs only the request id.
    dispatcher->setHandler(Route::CloseFreezeMigrationStatus,
                           [recovery](const std::string&, const nlohmann::json&,
                                      const std::string& reqId) {
                               return recovery->handleCloseFreezeMigrationStatus(reqId);
                           });
}
