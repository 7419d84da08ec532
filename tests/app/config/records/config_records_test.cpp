// Defaults of the plain configuration records: what a start without a behaviour file, and a
// site without its own settings, run with.

#include <gtest/gtest.h>

#include "config/gateway_config.h"
#include "record_defaults.h"

namespace {

// Pins each default as text, so changing one in the records fails here under its own name. A new
// default belongs in this table as well.
TEST(ConfigRecords, Defaults) {
    using testutil::shown;
    // A const object without an initialiser compiles only if the type has its own default
    // constructor or gives its plain members initial values, so no row reads an unset number.
    const GatewayConfig c;
    const SiteDefinition site;
    // Each row holds a name, the actual value and the expected one. Most expectations pass through
    // the same shown() as the actual value; empty lists and the unset optional are spelled out as
    // "[]" and "none". For ctp.md_is_production_mode, "none" is a third state, distinct from
    // false.
    testutil::expectDefaults({
        {"log_level", shown(c.log_level), shown("INFO")},
        {"log_folder", shown(c.log_folder), shown("logs")},
        {"install_root", shown(c.install_root), shown(".")},
        {"data_root", shown(c.data_root), shown(".")},
        {"site_dir", shown(c.site_dir), shown(".")},
        {"flow_path", shown(c.flow_path), shown("./flow/")},
        {"instruments", shown(c.instruments), "[]"},
        {"trading_phase_filter_enabled", shown(c.trading_phase_filter_enabled), shown(true)},
        {"market_data_stale_after_seconds", shown(c.market_data_stale_after_seconds), shown(5)},
        {"shadow_enabled", shown(c.shadow_enabled), shown(true)},
        {"enforcement_enabled", shown(c.enforcement_enabled), shown(false)},
        {"fresh_install_mode", shown(c.fresh_install_mode), shown(false)},
        {"recovery_deadline_ms", shown(c.recovery_deadline_ms), shown(30000)},
        {"durable_submission_recovery_enabled", shown(c.durable_submission_recovery_enabled),
         shown(false)},
        {"sites", shown(c.sites), "[]"},
        {"site_definitions", shown(c.site_definitions), "[]"},
        {"ctp.md_login_with_credentials", shown(c.ctp.md_login_with_credentials), shown(true)},
        {"ctp.md_is_production_mode", shown(c.ctp.md_is_production_mode), "none"},
        {"ctp.is_production_mode", shown(c.ctp.is_production_mode), shown(false)},
        {"ctp.subscribe_private_topic", shown(c.ctp.subscribe_private_topic), shown(false)},
        {"ctp.subscribe_public_topic", shown(c.ctp.subscribe_public_topic), shown(false)},
        {"ctp.password", shown(c.ctp.password), shown("")},
        {"site.behavior_overlay", shown(site.behavior_overlay), shown("")},
        {"site.config_file", shown(site.config_file), shown("")},
    });
}

}  // namespace
