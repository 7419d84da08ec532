#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/gateway_config.h"

// True when `id` matches ^[a-z][a-z0-9_]{0,31}$ (the site id rule of catalogs and legacy files).
bool isCatalogSiteId(const std::string& id);

// The production source of broker sites: one JSON file, either an object catalog (version 1
// with plain connection fields, version 2 with AES-256-GCM encrypted ones) or a packed array
// of encrypted nodes. The whole file is validated before any content is handed out.
class SiteCatalog {
  public:
    // Clears both lists, then loads. On failure both lists are empty and `error`, when given,
    // holds the first problem found. Packed catalogs also refresh their overlay files in the
    // "sites" folder beside the catalog, only once the whole catalog was accepted.
    bool load(const std::string& path, std::string* error = nullptr);

    // Object catalogs: sorted by site_id. Packed catalogs: array order, groups included.
    const std::vector<GatewaySite>& sites() const { return sites_; }
    // The sites that can be logged in to, sorted by site_id (byte order).
    const std::vector<SiteDefinition>& definitions() const { return definitions_; }

    std::optional<SiteDefinition> findSite(const std::string& siteId) const;

  private:
    std::vector<GatewaySite> sites_;
    std::vector<SiteDefinition> definitions_;
};
