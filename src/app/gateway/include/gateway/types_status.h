#pragma once

// Records that describe the state of the gateway itself: the connection status shown to the
// client and the session bootstrap snapshots that embed it.

#include <cstdint>
#include <string>

namespace gateway::types {

// Who is logged in where, which broker sessions are up, whether orders may go out, and how
// far reconciliation, bootstrap and instrument refresh have come. Field names are the keys
// of the client's "connection.status" message. Built fresh for every publication.
struct ConnectionStatus {
    std::string provider_id;
    std::string provider_session_id;
    std::string account_id;  // the trader's account, else the user id of the login in progress
    std::string site_id;
    std::string site_name;
    std::uint64_t session_generation = 0;
    bool site_connected = false;
    bool trader_connected = false;
    bool trader_logged_in = false;
    bool trader_settlement_confirmed = false;
    bool trader_ready = false;  // the submission gate is open
    bool md_connected = false;
    bool md_logged_in = false;
    // While market data is not logged in after the broker refused its login: the broker's
    // text, and the seconds between the tries that follow (it logs in again by itself).
    std::string md_login_error;
    int md_login_retry_seconds = 0;
    std::string trading_day;
    std::string persistence_readiness = "READY";
    std::string persistence_error;
    std::string session_lifecycle = "LOGIN_REQUIRED";  // "LOGIN_REQUIRED", "ACTIVE", "ENDING"
    std::string startup_reconciliation = "IDLE";       // "IDLE", "PENDING", "COMPLETE", "FAILED"
    std::uint64_t startup_reconciliation_revision = 0;
    std::uint64_t startup_reconciliation_session_generation = 0;
    std::string startup_reconciliation_reason;
    std::string startup_reconciliation_error;
    std::string bootstrap_status = "IDLE";
    std::uint64_t bootstrap_revision = 0;
    std::string bootstrap_phase;
    std::string bootstrap_step;
    std::string bootstrap_error;
    bool query_trader_prepared = false;
    bool instrument_loaded_in_bootstrap = false;
    std::string instrument_refresh_status = "NOT_REQUIRED";
    std::string instrument_refresh_error;
};

// One publication of the session bootstrap's state ("progress", "failed" or "complete").
struct BootstrapSnapshot {
    std::uint64_t session_generation = 0;
    std::uint64_t bootstrap_revision = 0;
    std::string bootstrap_status = "IDLE";  // "IDLE", "RUNNING", "FAILED", "COMPLETE"
    std::string bootstrap_phase;
    std::string bootstrap_step;
    std::string bootstrap_error;
    std::string reason;  // selects the client message type; not sent itself
    bool query_trader_prepared = false;
    bool instrument_loaded_in_bootstrap = false;
    std::string instrument_refresh_status = "NOT_REQUIRED";
    std::string instrument_refresh_error;
    ConnectionStatus connection_status;
};

}  // namespace gateway::types
