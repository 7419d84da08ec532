/*
 * Finds the list of gateway sites, either from a catalog file or by scanning a folder of per-site
 * ini files. Sources are tried in a fixed order: explicit catalog, default catalog, environment
 * catalog, then the folder, and the last two only when legacy sources are allowed. The first that
 * works fills the sites, the definitions and a source text. Failures of the default and
 * environment catalogs are remembered and reported only if nothing else succeeds.
 */
#include "config/site_source.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include "config/behavior_config.h"
#include "config/site_catalog.h"
#include "infra/logger.h"

namespace fs = std::filesystem;

namespace {

void takeCatalog(const SiteCatalog& catalog, const std::string& source,
                 GatewaySiteSourceResult& result) {
    result.sites = catalog.sites();
    result.definitions = catalog.definitions();
    result.source = source;
}

std::vector<GatewaySite> nodesOf(const std::vector<SiteDefinition>& definitions) {
    std::vector<GatewaySite> sites;
    sites.reserve(definitions.size());
    for (const auto& d : definitions) sites.push_back(d.node());
    return sites;
}

}  // namespace

// Turns "config_Demo-1.ini" into "demo_1": directory, last extension and prefix go, capitals are
// lowered and other characters become '_'. The result is empty when isCatalogSiteId refuses it.
// Different names can give the same id, as "config_demo_1.ini" does here, so the scan checks for
// duplicates.
std::string makeSiteIdFromConfigFile(const std::string& fileName) {
    std::string stem = fs::path(fileName).filename().stem().string();
    const std::string prefix = "config_";
    if (stem.compare(0, prefix.size(), prefix) == 0) stem.erase(0, prefix.size());
    for (char& c : stem) {
        // Work is done byte by byte on unsigned values, so each byte of a multi-byte character
        // falls outside the ranges and becomes its own '_'.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 'A' && u <= 'Z') {
            c = static_cast<char>(u - 'A' + 'a');
        } else if (!((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_')) {
            c = '_';
        }
    }
    return isCatalogSiteId(stem) ? stem : std::string();
}

std::vector<SiteDefinition> scanGatewaySiteDefinitions(const std::string& folder) {
    std::vector<SiteDefinition> definitions;
    std::error_code ec;
    if (!fs::is_directory(folder, ec) || ec) {
        LOG_WARN("Site directory not found or not a directory: " + folder);
        return definitions;
    }
    std::set<std::string> seen;
    // An unreadable folder lists nothing; a failure while stepping through the listing is
    // left to the caller.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; ++it) {
        // A separate error code keeps a failed type check local to this entry; storing it in ec
        // would end the loop, whose condition tests ec.
        std::error_code typeEc;
        if (!it->is_regular_file(typeEc) || typeEc) continue;
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (path.extension() != ".ini" || name.compare(0, 7, "config_") != 0 ||
            name == "config_templete.ini") {
            continue;
        }
        const std::string file = path.string();
        GatewayConfig config;
        if (!loadConfig(file, config)) {
            LOG_WARN("Skipping site config that cannot be read: " + file);
            continue;
        }
        if (config.ctp.td_front.empty() || config.ctp.md_front.empty() ||
            config.ctp.broker_id.empty()) {
            LOG_WARN("Skipping invalid site config: " + file +
                     " (requires broker_id, td_front and md_front)");
            continue;
        }
        const std::string id = makeSiteIdFromConfigFile(name);
        if (id.empty()) {
            LOG_WARN("Skipping invalid legacy site_id from config file: " + file);
            continue;
        }
        // The id is claimed only after the file has passed the checks above, so a skipped file
        // never blocks a usable one with the same id.
        if (!seen.insert(id).second) {
            LOG_WARN("Skipping duplicate site_id '" + id + "' from config file: " + file);
            continue;
        }
        SiteDefinition d;
        d.site_id = id;
        d.site_name = config.site_name.empty() ? id : config.site_name;
        d.broker_id = config.ctp.broker_id;
        d.node_type = "site";
        // This moves the ctp record out of config, so broker_id has to be copied before it.
        d.ctp = std::move(config.ctp);
        d.config_file = file;
        definitions.push_back(std::move(d));
    }
    // Directory listing order is unspecified; sorting by id, which is unique here, makes the
    // result the same for the same set of definitions.
    std::sort(
        definitions.begin(), definitions.end(),
        [](const SiteDefinition& a, const SiteDefinition& b) { return a.site_id < b.site_id; });
    return definitions;
}

std::vector<GatewaySite> scanGatewaySites(const std::string& folder) {
    return nodesOf(scanGatewaySiteDefinitions(folder));
}

bool loadGatewaySiteSource(const GatewaySiteSourceRequest& request,
                           GatewaySiteSourceResult& result) {
    // Clears whatever the caller passed in, so a failed call leaves no earlier sites behind next
    // to its error.
    result = GatewaySiteSourceResult();
    SiteCatalog catalog;
    std::string loadError;

    // An explicit catalog is binding: if it fails to load, the call fails at once and no other
    // source is tried.
    if (!request.explicit_catalog.empty()) {
        if (catalog.load(request.explicit_catalog, &loadError)) {
            takeCatalog(catalog, request.explicit_catalog, result);
            return true;
        }
        result.error = "Failed to load explicit site catalog: " + request.explicit_catalog + " (" +
                       loadError + ")";
        return false;
    }

    std::string defaultError;
    if (!request.default_catalog.empty()) {
        if (catalog.load(request.default_catalog, &defaultError)) {
            takeCatalog(catalog, request.default_catalog, result);
            return true;
        }
    }

    std::string envError;
    if (request.allow_legacy && !request.env_catalog.empty()) {
        if (catalog.load(request.env_catalog, &envError)) {
            takeCatalog(catalog, request.env_catalog, result);
            return true;
        }
    }

    // Collects what was configured and why it was not used, for example "; default=a.json (bad
    // file); env=b.json (legacy disabled)". Both failure messages below append it.
    std::string tail;
    if (!request.default_catalog.empty()) {
        tail += "; default=" + request.default_catalog;
        if (!defaultError.empty()) tail += " (" + defaultError + ")";
    }
    if (!request.env_catalog.empty()) {
        tail += "; env=" + request.env_catalog;
        if (!request.allow_legacy) {
            tail += " (legacy disabled)";
        } else if (!envError.empty()) {
            tail += " (" + envError + ")";
        }
    }

    // Without legacy permission the search ends here, and the site folder is never scanned.
    if (!request.allow_legacy) {
        result.error = "No valid site catalog; production startup aborted" + tail;
        return false;
    }

    auto definitions = scanGatewaySiteDefinitions(request.legacy_site_dir);
    if (definitions.empty()) {
        result.error = "No valid legacy site config found in: " + request.legacy_site_dir + tail;
        return false;
    }
    // The sites are derived from the definitions, so this must come before the move on the next
    // line empties them.
    result.sites = nodesOf(definitions);
    result.definitions = std::move(definitions);
    result.source = "legacy:" + request.legacy_site_dir;
    return true;
}
