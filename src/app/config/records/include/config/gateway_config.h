#pragma once

#include <optional>
#include <string>
#include <vector>

// Connection settings of one broker site. Every handler and adapter keeps its own copy.
struct CTPProviderConfig {
    std::string td_front;
    std::string md_front;
    std::string broker_id;
    std::string user_id;
    std::string password;  // never logged; only presence and length
    std::string investor_id;
    std::string app_id;
    std::string auth_code;  // never logged; only presence and length
    std::string user_product_info;
    std::string flow_path;
    std::string flow_suffix;
    bool subscribe_private_topic = false;
    bool subscribe_public_topic = false;
    bool is_production_mode = false;
    std::string md_broker_id;
    std::optional<bool> md_is_production_mode;
    bool md_login_with_credentials = true;
    std::vector<std::string> instruments;
};

// One node of the site list clients see: a loggable "site" or a "group".
struct GatewaySite {
    std::string site_id;
    std::string site_name;
    std::string broker_id;
    std::string node_type;
    std::string parent_id;
    std::string website_url;
    std::string open_account_url;
};

// A site that can be logged in to: its node first, then how to reach it.
struct SiteDefinition : GatewaySite {
    CTPProviderConfig ctp;
    std::string behavior_overlay;  // resolved overlay path, empty when none
    std::string config_file;       // legacy site file, empty for catalog sites

    const GatewaySite& node() const { return *this; }
};

// The whole behaviour configuration plus the known sites.
struct GatewayConfig {
    CTPProviderConfig ctp;
    std::string site_name;
    std::string log_level = "INFO";
    std::string log_folder = "logs";
    std::string install_root = ".";
    std::string data_root = ".";
    std::string site_dir = ".";
    std::string flow_path = "./flow/";
    std::vector<std::string> instruments;
    bool trading_phase_filter_enabled = true;
    int market_data_stale_after_seconds = 5;
    bool shadow_enabled = true;
    bool enforcement_enabled = false;
    bool fresh_install_mode = false;
    int recovery_deadline_ms = 30000;
    bool durable_submission_recovery_enabled = false;
    std::vector<GatewaySite> sites;
    std::vector<SiteDefinition> site_definitions;
};
