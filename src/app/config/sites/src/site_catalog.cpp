/*
 * Loads a JSON site catalog into a list of nodes and a list of login definitions. The root decides
 * the route: an object is a versioned catalog whose connection fields may be encrypted one by one,
 * an array holds wholly encrypted nodes that can carry overlay files. Both routes fill local
 * lists, and SiteCatalog::load publishes them only on success, so a failed load leaves the catalog
 * empty. For arrays, overlay files are written after all nodes have been validated. Definitions
 * end up sorted by site_id, which findSite relies on for its binary search.
 */
#include "config/site_catalog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "config/catalog_crypto.h"
#include "infra/durable_writer.h"
#include "infra/logger.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Returns false so that a check can report and leave in one statement.
bool fail(std::string& error, std::string message) {
    error = std::move(message);
    return false;
}

// Wipes a key when the load leaves, whichever way.
struct WipeOnExit {
    // Held by reference, so the string must be declared before its guard: locals are destroyed in
    // reverse order, and the wipe then still finds it alive.
    std::string& s;
    ~WipeOnExit() { catalog_crypto::wipe(s); }
};

// The parser echoes the token it stopped at ("; last read: ..."), which may be a secret of
// the catalog; the rest of its message says where and why.
std::string parserMessage(const json::parse_error& e) {
    std::string m = e.what();
    const auto cut = m.find("; last read:");
    if (cut != std::string::npos) m.erase(cut);
    return m;
}

// Returns null for an absent key. The pointer refers into `obj` and is good only while that value
// lives unchanged.
const json* member(const json& obj, const char* key) {
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Absent, null, non-string and "" all fail with the same message, and `out` is then left as it
// was.
bool readRequiredString(const json& obj, const char* key, std::string& out, std::string& error) {
    const json* v = member(obj, key);
    if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) {
        return fail(error, std::string("missing non-empty string: ") + key);
    }
    out = v->get<std::string>();
    return true;
}

// An absent key keeps the default already in `out`, whereas a present "" replaces it. Null is an
// error here.
bool readOptionalString(const json& obj, const char* key, std::string& out, std::string& error) {
    const json* v = member(obj, key);
    if (v == nullptr) return true;
    if (!v->is_string()) return fail(error, std::string("invalid string: ") + key);
    out = v->get<std::string>();
    return true;
}

// For the packed keys where null counts as absent.
bool readNullableString(const json& obj, const char* key, std::string& out, std::string& error) {
    const json* v = member(obj, key);
    if (v == nullptr || v->is_null()) return true;
    return readOptionalString(obj, key, out, error);
}

// `Bool` is bool, or std::optional<bool> for keys whose presence matters.
template <typename Bool>
bool readOptionalBool(const json& obj, const char* key, Bool& out, std::string& error) {
    const json* v = member(obj, key);
    // Leaving `out` alone keeps an optional empty, so "not given" stays distinct from an explicit
    // false.
    if (v == nullptr) return true;
    if (!v->is_boolean()) return fail(error, std::string("invalid boolean: ") + key);
    out = v->get<bool>();
    return true;
}

// The text "1" and the number 1.0 do not match 1. Unsigned values are compared as unsigned because
// 18446744073709551615 read as signed would turn into -1. `expected` must not be negative.
bool isIntegerEqualTo(const json* v, long long expected) {
    if (v == nullptr || !v->is_number_integer()) return false;
    if (v->is_number_unsigned())
        return v->get<unsigned long long>() == static_cast<unsigned long long>(expected);
    return v->get<long long>() == expected;
}

// A connection field: plain in version 1, an encrypted field object in version 2.
bool readSecretString(const json& obj, const char* key, int version, const std::string& catalogKey,
                      std::string& out, std::string& error) {
    const json* v = member(obj, key);
    if (v == nullptr) return fail(error, std::string("missing field: ") + key);
    // Version 1 never touches `catalogKey`, which is empty in that case.
    if (version == 1) {
        if (!v->is_string() || v->get_ref<const std::string&>().empty()) {
            return fail(error, std::string("missing non-empty string: ") + key);
        }
        out = v->get<std::string>();
        return true;
    }
    // A plain string is refused in version 2, so a secret left unencrypted by mistake stops the
    // load.
    if (!v->is_object()) {
        return fail(error, std::string("version 2 field must be encrypted object: ") + key);
    }
    if (!isIntegerEqualTo(member(*v, "v"), 1)) {
        return fail(error, std::string("unsupported enc.v for: ") + key);
    }
    // "n" carries the nonce and "c" the ciphertext followed by its tag, both in base64. Their
    // lengths are checked by decryptAes256Gcm, not here.
    std::string n64;
    std::string c64;
    if (!readRequiredString(*v, "n", n64, error)) return false;
    if (!readRequiredString(*v, "c", c64, error)) return false;
    std::string nonce;
    std::string cipher;
    if (!catalog_crypto::base64Decode(n64, &nonce, &error)) return false;
    if (!catalog_crypto::base64Decode(c64, &cipher, &error)) return false;
    std::string plain;
    if (!catalog_crypto::decryptAes256Gcm(catalogKey, nonce, cipher, &plain, &error)) {
        // The decryption message does not know which field it was working on, so the key is added
        // here.
        error += std::string(" for field: ") + key;
        return false;
    }
    if (plain.empty()) return fail(error, std::string("decrypted empty string: ") + key);
    out = std::move(plain);
    return true;
}

// Optional connection keys shared by object and packed catalogs, in reading order.
bool readOptionalCtp(const json& ctp, CTPProviderConfig& out, std::string& error) {
    // The chain stops at the first failure, so the error names the first bad key; fields read
    // before it stay set in `out`.
    return readOptionalString(ctp, "user_product_info", out.user_product_info, error) &&
           readOptionalBool(ctp, "subscribe_public_topic", out.subscribe_public_topic, error) &&
           readOptionalBool(ctp, "subscribe_private_topic", out.subscribe_private_topic, error) &&
           readOptionalBool(ctp, "is_production_mode", out.is_production_mode, error) &&
           readOptionalString(ctp, "md_broker_id", out.md_broker_id, error) &&
           readOptionalBool(ctp, "md_is_production_mode", out.md_is_production_mode, error) &&
           readOptionalBool(ctp, "md_login_with_credentials", out.md_login_with_credentials, error);
}

// Leaves `out` empty when the key is absent or "". The file's existence is not checked at this
// point.
bool resolveOverlayPath(const json& entry, const std::string& catalogPath, std::string& out,
                        std::string& error) {
    std::string given;
    if (!readOptionalString(entry, "behavior_overlay", given, error)) return false;
    if (given.empty()) return true;
    const fs::path rel(given);
    if (rel.has_root_name() || rel.has_root_directory()) {
        return fail(error, "behavior_overlay must be relative to the catalog");
    }
    // Compares whole path components, so "a..b.ini" passes and "x/../y.ini" does not.
    for (const auto& part : rel) {
        if (part == "..") return fail(error, "behavior_overlay cannot contain '..'");
    }
    // Relative to the catalog's folder, not the working directory: "conf/sites.json" with
    // "o/a.ini" gives "conf/o/a.ini".
    out = (fs::path(catalogPath).parent_path() / rel).string();
    return true;
}

bool loadObjectCatalog(const json& root, const std::string& path, std::vector<GatewaySite>& sites,
                       std::vector<SiteDefinition>& definitions, std::string& error) {
    const json* version = member(root, "version");
    int v = 0;
    if (isIntegerEqualTo(version, 1))
        v = 1;
    else if (isIntegerEqualTo(version, 2))
        v = 2;
    else
        return fail(error, "unsupported or missing catalog version");

    const json* list = member(root, "sites");
    if (list == nullptr || !list->is_array() || list->empty()) {
        return fail(error, "missing non-empty sites array");
    }

    std::string key;
    // Set up before the key is resolved, so each return below wipes it.
    WipeOnExit keyGuard{key};
    if (v == 2) {
        const json* crypto = member(root, "crypto");
        if (crypto == nullptr || !crypto->is_object()) {
            return fail(error, "version 2 catalog requires crypto object");
        }
        std::string alg;
        std::string kid;
        if (!readRequiredString(*crypto, "alg", alg, error)) return false;
        if (!readRequiredString(*crypto, "kid", kid, error)) return false;
        if (alg != "aes-256-gcm") return fail(error, "unsupported crypto.alg");
        // Resolved once and used for all encrypted fields of the catalog.
        if (!catalog_crypto::resolveKey(kid, &key, &error)) return false;
    }

    std::set<std::string> seen;
    for (const json& entry : *list) {
        if (!entry.is_object()) return fail(error, "site entry must be an object");
        SiteDefinition d;
        d.node_type = "site";
        if (!readRequiredString(entry, "site_id", d.site_id, error)) return false;
        if (!readRequiredString(entry, "site_name", d.site_name, error)) return false;
        if (!isCatalogSiteId(d.site_id)) return fail(error, "invalid site_id: " + d.site_id);
        // insert reports false when the id is already present.
        if (!seen.insert(d.site_id).second) return fail(error, "duplicate site_id: " + d.site_id);
        const json* ctp = member(entry, "ctp");
        if (ctp == nullptr || !ctp->is_object()) {
            return fail(error, "missing ctp object for site: " + d.site_id);
        }
        // User secrets arrive with each login, never from a catalog.
        for (const char* forbidden :
             {"user_id", "password", "investor_id", "flow_path", "instruments"}) {
            if (ctp->contains(forbidden)) {
                return fail(error, std::string("field is not allowed in catalog: ") + forbidden);
            }
        }
        auto& c = d.ctp;
        // broker_id is plain text in both versions; the four fields after it go through
        // readSecretString.
        const bool ok = readRequiredString(*ctp, "broker_id", c.broker_id, error) &&
                        readSecretString(*ctp, "td_front", v, key, c.td_front, error) &&
                        readSecretString(*ctp, "md_front", v, key, c.md_front, error) &&
                        readSecretString(*ctp, "app_id", v, key, c.app_id, error) &&
                        readSecretString(*ctp, "auth_code", v, key, c.auth_code, error) &&
                        readOptionalCtp(*ctp, c, error) &&
                        resolveOverlayPath(entry, path, d.behavior_overlay, error);
        if (!ok) {
            // Adds the site only if the message does not already contain the word "site".
            if (error.find("site") == std::string::npos) error += " for site: " + d.site_id;
            return false;
        }
        // The order matters: broker_id must be in place before node() is taken, and node() must be
        // taken before `d` is moved away.
        d.broker_id = c.broker_id;
        sites.push_back(d.node());
        definitions.push_back(std::move(d));
    }

    // Generic so that one comparison sorts both lists.
    const auto byId = [](const auto& a, const auto& b) { return a.site_id < b.site_id; };
    std::sort(sites.begin(), sites.end(), byId);
    std::sort(definitions.begin(), definitions.end(), byId);
    return true;
}

// What a packed site node asks of its overlay file; applied only after the whole catalog
// was accepted.
struct OverlayPlan {
    // Filled in even when the text is empty, because the removal step needs to know which file to
    // delete.
    std::string path;
    std::string text;  // empty: remove the file
};

// O_EXCL makes the call fail if the path already exists, so a leftover temporary is not reused. On
// failure a partial file may remain, and the caller removes it.
bool writeWholeFile(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    bool ok = true;
    while (done < content.size()) {
        // write may take fewer bytes than asked, so each round continues from `done`.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {  // no progress would spin forever
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Data is flushed before the caller renames the file; otherwise a crash could leave the final
    // name on incomplete content.
    if (ok && ::fsync(fd) != 0) ok = false;
    // close runs even after an earlier error, so the descriptor is not leaked, and its own failure
    // counts too.
    if (::close(fd) != 0) ok = false;
    return ok;
}

// Writes every overlay to a temporary file beside it and renames them into place only when
// all writes succeeded; stale overlays of nodes without one are removed next, and the folder
// is synced last so that renames and removals are durable together.
bool applyOverlays(const fs::path& folder, const std::vector<OverlayPlan>& plans,
                   std::string& error) {
    // The folder is created only if some node has overlay text; a catalog without any does not
    // leave an empty one behind.
    const bool anyWrite = std::any_of(plans.begin(), plans.end(),
                                      [](const OverlayPlan& p) { return !p.text.empty(); });
    std::error_code ec;
    if (anyWrite) {
        fs::create_directories(folder, ec);
        if (ec || !fs::is_directory(folder, ec))
            return fail(error, "cannot create overlay directory");
    }

    std::vector<std::pair<std::string, std::string>> staged;  // temp, target
    // Takes a start index because entries before it have already been renamed and no longer exist
    // under their temporary names.
    const auto dropStaged = [&staged](std::size_t from) {
        std::error_code ignored;
        for (std::size_t i = from; i < staged.size(); ++i) fs::remove(staged[i].first, ignored);
    };
    // Temporaries left by a start-up that crashed would otherwise stay for good.
    if (fs::is_directory(folder, ec)) {
        for (const auto& plan : plans) durable_storage::detail::removeStaleTemporaries(plan.path);
    }
    for (const auto& plan : plans) {
        if (plan.text.empty()) continue;
        std::string content = plan.text;
        // back() needs a non-empty string, which the skip above guarantees.
        if (content.back() != '\n') content += '\n';
        // A folder in the target's place would only fail at the rename; catch it here so
        // that nothing is renamed.
        std::error_code typeEc;
        const bool targetIsFolder = fs::is_directory(plan.path, typeEc);
        const std::string temp = durable_storage::detail::temporaryPath(plan.path);
        if (targetIsFolder || !writeWholeFile(temp, content)) {
            std::error_code ignored;
            // The temporary may not exist if its creation failed, so errors from removing it are
            // ignored.
            fs::remove(temp, ignored);
            dropStaged(0);
            return fail(error, "cannot write overlay: " + plan.path);
        }
        staged.emplace_back(temp, plan.path);
    }
    // Each rename replaces its target in one step, but the group is not atomic: if the third of
    // four fails, the first two stay in place and the temporaries of the last two are dropped.
    for (std::size_t i = 0; i < staged.size(); ++i) {
        if (::rename(staged[i].first.c_str(), staged[i].second.c_str()) != 0) {
            dropStaged(i);
            return fail(error, "cannot write overlay: " + staged[i].second);
        }
    }
    bool removed = false;
    for (const auto& plan : plans) {
        // remove stands on the left of || on purpose. The other way round, the first removed file
        // would short-circuit the rest and leave them on disk.
        if (plan.text.empty()) removed = fs::remove(plan.path, ec) || removed;
    }
    // Synced only if something changed, which also guarantees that plans.front() exists. One sync
    // is enough because all overlay paths lie in the same folder.
    if ((!staged.empty() || removed) &&
        !durable_storage::detail::syncParentDirectory(plans.front().path).ok()) {
        return fail(error, "cannot write overlay: " + folder.string());
    }
    return true;
}

// Decrypts and validates one array element without touching the disk. `node` is filled for groups
// and sites alike; `site` and `overlay` are meaningful only if `isSite` comes back true.
bool readPackedNode(const json& element, const fs::path& overlayFolder, GatewaySite& node,
                    SiteDefinition& site, bool& isSite, OverlayPlan& overlay, std::string& error) {
    if (!element.is_string() || element.get_ref<const std::string&>().empty()) {
        return fail(error, "packed catalog entry must be a non-empty string");
    }
    std::string plain;
    // The decrypted text holds connection secrets, so it is wiped on each way out.
    WipeOnExit plainGuard{plain};
    if (!catalog_crypto::decryptPackedCiphertext(element.get<std::string>(), &plain, &error)) {
        return false;
    }
    json obj;
    // Caught here because the general handler in SiteCatalog::load would copy the parser's message
    // whole, including the token it last read.
    try {
        obj = json::parse(plain);
    } catch (const json::parse_error& e) {
        return fail(error, "invalid packed site JSON: " + parserMessage(e));
    }
    if (!obj.is_object()) return fail(error, "packed site JSON must be an object");

    // The default for nodes without a node_type; a given string replaces it.
    node.node_type = "site";
    if (!readOptionalString(obj, "node_type", node.node_type, error)) return false;
    if (!readRequiredString(obj, "site_id", node.site_id, error)) return false;
    if (!readRequiredString(obj, "site_name", node.site_name, error)) return false;
    if (!isCatalogSiteId(node.site_id)) return fail(error, "invalid site_id: " + node.site_id);
    if (!readNullableString(obj, "parent_id", node.parent_id, error)) return false;

    // Only "group" branches off here. Other node types continue below and must have a ctp object.
    if (node.node_type == "group") {
        isSite = false;
        // Groups end up without a parent: parent_id is checked for its type above and then
        // discarded.
        node.parent_id.clear();
        return readOptionalString(obj, "website_url", node.website_url, error) &&
               readOptionalString(obj, "open_account_url", node.open_account_url, error);
    }

    isSite = true;
    const json* ctp = member(obj, "ctp");
    if (ctp == nullptr || !ctp->is_object()) {
        return fail(error, "missing ctp object for site: " + node.site_id);
    }
    // Copies the shared node fields into the definition. broker_id is not known yet, so it is set
    // on both further down.
    static_cast<GatewaySite&>(site) = node;
    auto& c = site.ctp;
    std::string overlayText;
    // These fields are read as plain strings because the node as a whole was encrypted.
    const bool ok = readRequiredString(*ctp, "broker_id", c.broker_id, error) &&
                    readRequiredString(*ctp, "td_front", c.td_front, error) &&
                    readRequiredString(*ctp, "md_front", c.md_front, error) &&
                    readRequiredString(*ctp, "app_id", c.app_id, error) &&
                    readRequiredString(*ctp, "auth_code", c.auth_code, error) &&
                    readOptionalCtp(*ctp, c, error) &&
                    readNullableString(obj, "overlay_ini", overlayText, error);
    if (!ok) return false;
    site.broker_id = c.broker_id;
    node.broker_id = c.broker_id;
    // site_id has passed isCatalogSiteId, so it holds no slash or dot and the file stays in the
    // overlay folder; "demo" gives "demo.overlay.ini".
    overlay.path = (overlayFolder / (node.site_id + ".overlay.ini")).string();
    overlay.text = std::move(overlayText);
    // Left empty when there is no text, since the file is then going to be removed.
    if (!overlay.text.empty()) site.behavior_overlay = overlay.path;
    return true;
}

bool loadPackedArray(const json& root, const std::string& path, std::vector<GatewaySite>& sites,
                     std::vector<SiteDefinition>& definitions, std::string& error) {
    if (root.empty()) return fail(error, "missing non-empty sites array");
    // A catalog at "conf/x.json" keeps its overlays in "conf/sites".
    const fs::path overlayFolder = fs::path(path).parent_path() / "sites";

    // Every node is validated before any overlay file is touched.
    std::set<std::string> seen;
    std::vector<OverlayPlan> overlays;
    for (const json& element : root) {
        GatewaySite node;
        SiteDefinition site;
        bool isSite = false;
        OverlayPlan overlay;
        if (!readPackedNode(element, overlayFolder, node, site, isSite, overlay, error)) {
            return false;
        }
        // Groups and sites share one set of ids, so a group cannot have the id of a site.
        if (!seen.insert(node.site_id).second) {
            return fail(error, "duplicate site_id: " + node.site_id);
        }
        sites.push_back(std::move(node));
        if (isSite) {
            definitions.push_back(std::move(site));
            overlays.push_back(std::move(overlay));
        }
    }
    // Checked before the overlays, so a catalog made only of groups changes no files.
    if (definitions.empty()) return fail(error, "packed catalog has no login sites");
    // The last step that can refuse the catalog; a file error here fails the load although each
    // node was valid.
    if (!applyOverlays(overlayFolder, overlays, error)) return false;

    // Only the definitions are sorted. The nodes keep the order of the array, unlike those of an
    // object catalog.
    std::sort(
        definitions.begin(), definitions.end(),
        [](const SiteDefinition& a, const SiteDefinition& b) { return a.site_id < b.site_id; });
    LOG_INFO("sites-catalog loaded path=" + path + " nodes=" + std::to_string(sites.size()));
    return true;
}

bool loadCatalogFile(const std::string& path, std::vector<GatewaySite>& sites,
                     std::vector<SiteDefinition>& definitions, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return fail(error, "cannot open catalog");
    json root;
    try {
        // operator>> reads one value and leaves whatever follows it unexamined.
        in >> root;
    } catch (const json::parse_error& e) {
        return fail(error, "invalid JSON: " + parserMessage(e));
    }
    // The root's type picks the format; a bare string or number falls through to the error.
    if (root.is_object()) return loadObjectCatalog(root, path, sites, definitions, error);
    if (root.is_array()) return loadPackedArray(root, path, sites, definitions, error);
    return fail(error, "unsupported or missing catalog version");
}

}  // namespace

// Accepts 1 to 32 characters: a lower-case letter, then letters, digits or '_'. "a_1" passes,
// while "1a", "Foo" and "a-b" do not. Plain ASCII comparisons keep the result independent of the
// locale. Overlay file names are built from these ids.
bool isCatalogSiteId(const std::string& id) {
    if (id.empty() || id.size() > 32) return false;
    if (id[0] < 'a' || id[0] > 'z') return false;
    return std::all_of(id.begin() + 1, id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

bool SiteCatalog::load(const std::string& path, std::string* error) {
    // Cleared before reading, so a failed reload does not keep serving the previous catalog.
    sites_.clear();
    definitions_.clear();
    std::vector<GatewaySite> sites;
    std::vector<SiteDefinition> definitions;
    std::string message;
    bool ok = false;
    try {
        ok = loadCatalogFile(path, sites, definitions, message);
    } catch (const std::exception& e) {
        // Only resource failures get here (memory, file system); no catalog content.
        ok = false;
        message = std::string("cannot load catalog: ") + e.what();
    }
    if (!ok) {
        if (error != nullptr) *error = message;
        return false;
    }
    sites_ = std::move(sites);
    definitions_ = std::move(definitions);
    return true;
}

// Returns a copy, or nullopt when the id is unknown. Groups of a packed catalog are not found,
// since they have no definition.
std::optional<SiteDefinition> SiteCatalog::findSite(const std::string& siteId) const {
    const auto it = std::lower_bound(
        definitions_.begin(), definitions_.end(), siteId,
        [](const SiteDefinition& d, const std::string& id) { return d.site_id < id; });
    // lower_bound gives the first id not below the wanted one: looking for "b" among "a" and "c"
    // lands on "c", so equality has to be tested.
    if (it == definitions_.end() || it->site_id != siteId) return std::nullopt;
    return *it;
}
