#pragma once

#include <string>
#include <vector>

#include "config/gateway_config.h"

// Where to look for sites, and what was found.
struct GatewaySiteSourceRequest {
    std::string explicit_catalog;
    std::string default_catalog;
    std::string env_catalog;
    bool allow_legacy = false;
    std::string legacy_site_dir;
};

struct GatewaySiteSourceResult {
    std::vector<GatewaySite> sites;
    std::vector<SiteDefinition> definitions;
    std::string source;
    std::string error;
};

// Chooses and loads the site source: the explicit catalog, else the default catalog, else (only
// with allow_legacy) the environment catalog and then the legacy site folder. `result` is reset
// first; on failure only its `error` is set.
bool loadGatewaySiteSource(const GatewaySiteSourceRequest& request,
                           GatewaySiteSourceResult& result);

// Legacy "config_*.ini" site files of one folder (not recursive), sorted by site_id. Never
// fails: unusable files are skipped with a warning.
std::vector<SiteDefinition> scanGatewaySiteDefinitions(const std::string& folder);

// The GatewaySite parts of scanGatewaySiteDefinitions(folder), in its order.
std::vector<GatewaySite> scanGatewaySites(const std::string& folder);

// Site id of a legacy file name ("config_Foo-Bar.ini" -> "foo_bar"); empty when none is valid.
std::string makeSiteIdFromConfigFile(const std::string& fileName);
