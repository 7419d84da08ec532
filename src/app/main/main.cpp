// Process entry: options, roots, configuration, sites, log, signals, then the gateway service
// and the WebSocket server; waits for a signal and stops everything exactly once.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "adapters/ctp/ctp_provider_session_factory.h"
#include "adapters/ctp/ctp_trading_api_adapter.h"
#include "config/behavior_config.h"
#include "config/gateway_config.h"
#include "config/site_source.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "ports/trading/provider_session.h"
#include "websocket/websocket_server.h"
#include "websocket/ws_auth.h"

namespace {

constexpr const char* kVersion = "0.1.0+build.1";
constexpr const char* kBuildTime = "2026-11-19 15:56:01";
constexpr const char* kSeparator = "========================================";
// What may wait for one slow client: below a few replies' worth it closes a client for a
// moment's lag; far above, one client holds the gateway's memory.
constexpr unsigned long kClientSendLimitMinKb = 1024;
constexpr unsigned long kClientSendLimitMaxKb = 1024 * 1024;

std::atomic<bool> g_running{true};
std::atomic<int> g_shutdown_signal{0};
std::atomic<bool> g_shutdown_started{false};
// Declared server first: at exit the gateway handle is released first, the server second
// (the server keeps its own handle to the gateway service).
std::shared_ptr<WebSocketServer> g_ws_server;
std::shared_ptr<GatewayService> g_gateway;

// The signal handler wakes the main thread through this pipe (write is signal-safe), so a
// stop begins at once instead of at the next poll of the flag.
int g_wake_pipe[2] = {-1, -1};

extern "C" void signal_handler(int signal) {
    g_shutdown_signal.store(signal);
    g_running.store(false);
    if (g_wake_pipe[1] >= 0) {
        const int saved = errno;
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(g_wake_pipe[1], &byte, 1);
        errno = saved;
    }
}

void openWakePipe() {
    if (::pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_wake_pipe[0] = g_wake_pipe[1] = -1;
    }
}

// Returns when a signal has cleared the running flag.
void waitForStopSignal() {
    while (g_running.load()) {
        if (g_wake_pipe[0] < 0) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        pollfd wake{g_wake_pipe[0], POLLIN, 0};
        if (::poll(&wake, 1, -1) > 0) {
            char drain[16];
            while (::read(g_wake_pipe[0], drain, sizeof(drain)) > 0) {
            }
        }
    }
}

void shutdownCleanly() {
    bool expected = false;
    if (!g_shutdown_started.compare_exchange_strong(expected, true)) return;
    if (g_gateway && g_gateway->hasLogoutWork()) {
        LOG_INFO("Requesting CTP logout before stopping WebSocket server...");
        std::string error;
        if (g_gateway->logout(&error) == 0) {
            LOG_INFO("CTP logout/release completed before WebSocket server stop");
        } else {
            LOG_WARN("CTP logout request during shutdown failed/skipped: " + error);
        }
    }
    if (g_ws_server) g_ws_server->stop();
    if (g_gateway) g_gateway->stop();
}

// The gateway sees the broker only through the trading port; these build its CTP objects.
void installBrokerMakers(GatewayService& gateway) {
    gateway.setProviderSessionMaker(
        [](const CTPProviderConfig& ctp, const ports::trading::ConnectionConfig& connection) {
            return adapters::ctp::CTPProviderSessionFactory(ctp).create(connection);
        });
    gateway.setQueryTraderMaker([](const CTPProviderConfig& ctp, const std::string& name) {
        auto adapter = std::make_shared<adapters::ctp::CTPTradingApiAdapter>(ctp, name);
        return GatewayService::TradingAdapter{adapter, adapter};
    });
}

// A path in double quotes, with a backslash before every double quote or backslash inside.
std::string quoted(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

void printUsage(const char* program) {
    std::cout << "Usage: " << program << " [options]\n"
              << "Options:\n"
              << "  -c <file>                 Gateway behavior config (optional).\n"
              << "  --install-root <dir>      Read-only install resources (default: current "
                 "directory).\n"
              << "  --data-root <dir>         Runtime data root (default: current working "
                 "directory).\n"
              << "  --sites-catalog <file>    Site catalog (default: "
                 "<install-root>/sites.catalog.json).\n"
              << "  --allow-legacy-site-dir   DEV ONLY: allow config_*.ini site fallback"
              << " (Debug builds also allow this).\n"
              << "  --site-dir <dir>          Legacy config_*.ini directory; requires the legacy "
                 "flag or Debug build.\n"
              << "  -p <port>                 WebSocket server port (default: 6060; no "
                 "auto-increment)\n"
              << "  --listen-host <ip>        WebSocket listen address (default: 127.0.0.1).\n"
              << "  --disable-ws-token-auth   DEV ONLY: allow WebSocket connections without "
                 "token.\n"
              << "  --idle-logout-timeout <seconds>\n"
              << "                            Logout CTP after this many seconds with no "
                 "clients.\n"
              << "  --client-send-limit-kb <kb>\n"
              << "                            Close a client that leaves more unsent, in KiB: "
              << kClientSendLimitMinKb << " to " << kClientSendLimitMaxKb << " (default: "
              << WebSocketServer::kDefaultClientSendBound / 1024u << ").\n"
              << "  --version                 Show orvex version and exit\n"
              << "  -h, --help                Show this help message\n"
              << "\n"
              << "Examples:\n"
              << "  " << program << " --install-root ./resources --data-root ./runtime -p 6060\n"
              << "  " << program
              << " --allow-legacy-site-dir --site-dir ./config -p 6060  # DEV ONLY\n";
    std::cout.flush();
}

struct Options {
    bool behaviorGiven = false;
    std::string behaviorPath;
    std::string installRoot = ".";
    std::string dataRoot;
    std::string sitesCatalog;
    bool allowLegacySiteDir = false;
    std::string siteDir;
    int port = 6060;
    std::string portText = "6060";
    std::string listenHost = "127.0.0.1";
    bool disableTokenAuth = false;
    int idleLogoutTimeout = 10;
    std::size_t clientSendLimit = WebSocketServer::kDefaultClientSendBound;
};

// Appended to the start directory with one separator unless it begins with "/".
std::string resolveAgainst(const std::string& startDir, const std::string& value) {
    if (!value.empty() && value[0] == '/') return value;
    return startDir + "/" + value;
}

std::string joinPath(const std::string& folder, const std::string& name) {
    return (std::filesystem::path(folder) / name).string();
}

// Plain decimal digits (no sign, space, prefix or exponent) of a value from `min` to `max`.
std::optional<unsigned long> wholeNumberIn(const std::string& text, unsigned long min,
                                           unsigned long max) {
    if (text.empty() || text.size() > 12) return std::nullopt;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value < min || value > max) return std::nullopt;
    return value;
}

// Reads the command line into `opt`. Returns the exit code when the process ends here (help,
// version, an invalid port or send limit, token auth off on a non-loopback host), nothing
// otherwise.
std::optional<int> parseOptions(int argc, char** argv, Options& opt) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--version") {
            std::cout << "orvex " << kVersion << " (built " << kBuildTime << ")" << std::endl;
            return 0;
        }
        if (arg == "-h" || arg == "--help") {
            printUsage(argv[0]);
            return 0;
        }
        if (arg == "--allow-legacy-site-dir") {
            opt.allowLegacySiteDir = true;
        } else if (arg == "--disable-ws-token-auth") {
            opt.disableTokenAuth = true;
        } else if (!hasValue) {
            continue;  // an option that takes a value, as the last argument, is ignored
        } else if (arg == "-c") {
            opt.behaviorGiven = true;
            opt.behaviorPath = argv[++i];
        } else if (arg == "--install-root") {
            opt.installRoot = argv[++i];
        } else if (arg == "--data-root") {
            opt.dataRoot = argv[++i];
        } else if (arg == "--sites-catalog") {
            opt.sitesCatalog = argv[++i];
        } else if (arg == "--site-dir") {
            opt.siteDir = argv[++i];
        } else if (arg == "-p") {
            opt.portText = argv[++i];
            opt.port = std::stoi(opt.portText);
        } else if (arg == "--listen-host") {
            opt.listenHost = argv[++i];
        } else if (arg == "--idle-logout-timeout") {
            opt.idleLogoutTimeout = std::stoi(argv[++i]);
        } else if (arg == "--client-send-limit-kb") {
            const std::string text = argv[++i];
            const std::optional<unsigned long> kb =
                wholeNumberIn(text, kClientSendLimitMinKb, kClientSendLimitMaxKb);
            if (!kb) {
                std::cerr << "Invalid --client-send-limit-kb: \"" << text << "\" (a whole number of "
                          << "KiB from " << kClientSendLimitMinKb << " to "
                          << kClientSendLimitMaxKb << ")" << std::endl;
                return 1;
            }
            opt.clientSendLimit = static_cast<std::size_t>(*kb) * 1024u;
        }
    }
    if (opt.port < 1 || opt.port > 65535) {
        std::cerr << "Invalid port: " << opt.portText << std::endl;
        return 1;
    }
    if (opt.disableTokenAuth && !ws_auth::isLoopbackHost(opt.listenHost)) {
        std::cerr << "Refusing --disable-ws-token-auth on non-loopback listen host "
                  << opt.listenHost << std::endl;
        return 1;
    }
    return std::nullopt;
}

// Where the process reads from and writes to, resolved against the start directory.
struct Roots {
    std::string startDir;
    std::string installRoot;
    std::string dataRoot;
};

Roots resolveRoots(const Options& opt) {
    Roots roots;
    roots.startDir = std::filesystem::current_path().string();
    roots.installRoot = resolveAgainst(roots.startDir, opt.installRoot);
    roots.dataRoot =
        opt.dataRoot.empty() ? roots.startDir : resolveAgainst(roots.startDir, opt.dataRoot);
    return roots;
}

// What the start-up log reports about where the configuration came from.
struct ConfigSources {
    std::string behaviorPath;
    bool behaviorFound = false;
    std::string siteSource;
};

// The behaviour file (given, or the install root's defaults when present) and the site folder
// it names. False, with the reason on stderr, when the start must stop.
bool loadBehavior(const Options& opt, const Roots& roots, GatewayConfig& config,
                  ConfigSources& sources) {
    sources.behaviorPath = opt.behaviorGiven ? resolveAgainst(roots.startDir, opt.behaviorPath)
                                             : joinPath(roots.installRoot, "gateway.defaults.ini");
    std::error_code statusError;
    sources.behaviorFound =
        std::filesystem::exists(std::filesystem::status(sources.behaviorPath, statusError));
    if ((opt.behaviorGiven && !sources.behaviorFound) ||
        (sources.behaviorFound && !loadGatewayBehaviorConfig(sources.behaviorPath, config))) {
        std::cerr << "Failed to load behavior config from: " << quoted(sources.behaviorPath)
                  << std::endl;
        return false;
    }
    if (config.durable_submission_recovery_enabled) {
        std::cerr << "This build only supports durable_submission_recovery_enabled=false"
                  << std::endl;
        LOG_ERROR(
            "Refusing to start: durable_submission_recovery_enabled=true; this build only "
            "supports volatile session bootstrap");
        return false;
    }
    if (!opt.siteDir.empty()) {
        config.site_dir = resolveAgainst(roots.startDir, opt.siteDir);
    } else if (config.site_dir == ".") {
        config.site_dir = roots.installRoot;
    } else if (!config.site_dir.empty() && config.site_dir[0] != '/') {
        config.site_dir = joinPath(
            std::filesystem::path(sources.behaviorPath).parent_path().string(), config.site_dir);
    }
    return true;
}

// The site list from the catalog (or, when allowed, the legacy site folder).
bool loadSites(const Options& opt, const Roots& roots, GatewayConfig& config,
               ConfigSources& sources) {
    GatewaySiteSourceRequest request;
    request.explicit_catalog =
        opt.sitesCatalog.empty() ? std::string() : resolveAgainst(roots.startDir, opt.sitesCatalog);
    request.default_catalog = joinPath(roots.installRoot, "sites.catalog.json");
    if (opt.allowLegacySiteDir) {
        const char* env = std::getenv("SITES_CATALOG");
        if (env != nullptr && *env != '\0') {
            request.env_catalog = resolveAgainst(roots.startDir, env);
        }
    }
    request.allow_legacy = opt.allowLegacySiteDir;
    request.legacy_site_dir = config.site_dir;
    GatewaySiteSourceResult result;
    if (!loadGatewaySiteSource(request, result)) {
        std::cerr << result.error << std::endl;
        return false;
    }
    config.sites = result.sites;
    config.site_definitions = result.definitions;
    sources.siteSource = result.source;
    return true;
}

// Creates the data root and makes it the working directory: logs, flow files and the token
// file are written relative to it.
bool enterDataRoot(const std::string& dataRoot) {
    std::error_code ec;
    std::filesystem::create_directories(dataRoot, ec);
    if (ec) {
        std::cerr << "Failed to create data root " << quoted(dataRoot) << ": " << ec.message()
                  << std::endl;
        return false;
    }
    std::filesystem::current_path(dataRoot, ec);
    if (ec) {
        std::cerr << "Failed to enter data root " << quoted(dataRoot) << ": " << ec.message()
                  << std::endl;
        return false;
    }
    return true;
}

void logStartup(const GatewayConfig& config, const ConfigSources& sources, const Options& opt) {
    LOG_INFO(kSeparator);
    LOG_INFO("  CTP Gateway WebSocket Server");
    LOG_INFO(std::string("  Version: ") + kVersion + " (built " + kBuildTime + ")");
    LOG_INFO(kSeparator);
    LOG_INFO("Behavior config: " +
             (sources.behaviorFound ? sources.behaviorPath : std::string("(built-in defaults)")));
    LOG_INFO("Install root: " + config.install_root);
    LOG_INFO("Data root: " + config.data_root);
    LOG_INFO("Site source: " + sources.siteSource);
    LOG_INFO("Site count: " + std::to_string(config.sites.size()));
    LOG_INFO("WebSocket listen host: " + opt.listenHost);
    LOG_INFO("WebSocket port: " + std::to_string(opt.port));
    LOG_INFO(std::string("WebSocket token auth: ") +
             (opt.disableTokenAuth ? "DISABLED (DEV ONLY)" : "enabled"));
    LOG_INFO("WebSocket idle logout timeout: " + std::to_string(opt.idleLogoutTimeout) + "s");
    LOG_INFO(kSeparator);
}

void logRunning(const Options& opt) {
    const std::string& host = opt.listenHost;
    const std::string port = std::to_string(opt.port);
    LOG_INFO("WebSocket server started on " + host + ":" + port);
    LOG_INFO(kSeparator);
    LOG_INFO("Server is running. Connect using:");
    LOG_INFO("  telnet " + host + " " + port);
    LOG_INFO("  nc " + host + " " + port);
    LOG_INFO("  或任何 WebSocket/TCP 客户端");
    LOG_INFO(kSeparator);
    LOG_INFO("协议说明:");
    LOG_INFO("  - 每条消息为一行 JSON，以换行符结束");
    LOG_INFO("  - 请求格式: {\"type\":\"...\", \"req_id\":\"...\", \"data\":{...}}");
    LOG_INFO("  - 示例下单: {\"type\":\"order.new\",\"req_id\":\"1\",\"data\":{...}}");
    LOG_INFO(kSeparator);
    LOG_INFO("Press Ctrl+C to stop");
    LOG_INFO("Runtime-site mode: waiting for site selection and user.login via WebSocket");
}

void installSignalHandlers() {
    openWakePipe();
    struct sigaction action {};
    action.sa_handler = signal_handler;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &action, nullptr);
}

// Starts the gateway service, then the WebSocket server; serves until a signal; stops both.
int serveUntilSignal(const GatewayConfig& config, const Options& opt) {
    g_gateway = std::make_shared<GatewayService>(config);
    installBrokerMakers(*g_gateway);
    LOG_INFO("Starting GatewayService...");
    if (!g_gateway->start()) {
        LOG_ERROR("Failed to start GatewayService");
        shutdownCleanly();
        return 1;
    }
    LOG_INFO("GatewayService started");

    LOG_INFO("Starting WebSocket server...");
    const auto port = static_cast<std::uint16_t>(opt.port);
    g_ws_server = std::make_shared<WebSocketServer>(port, g_gateway, opt.listenHost,
                                                    opt.disableTokenAuth, opt.idleLogoutTimeout);
    g_ws_server->setClientSendBound(opt.clientSendLimit);
    if (!g_ws_server->start()) {
        // The last line names the cause: a full or read-only data root fails at the token file.
        const WebSocketServer::StartFailure failure = g_ws_server->startFailure();
        const std::string message =
            "Failed to start WebSocket server on port " + std::to_string(port) +
            (failure.portNotBound || failure.cause.empty() ? std::string(". Port may be in use.")
                                                           : ": " + failure.cause);
        LOG_ERROR(message);
        // The logger's console lines go out on its own thread: let them out first.
        Logger::instance().flush();
        std::cerr << message << std::endl;
        shutdownCleanly();
        return 1;
    }
    logRunning(opt);

    waitForStopSignal();

    const int signal = g_shutdown_signal.load();
    if (signal != 0) {
        LOG_INFO("Received signal " + std::to_string(signal) + ", shutting down...");
    }
    LOG_INFO("Shutting down...");
    shutdownCleanly();
    LOG_INFO("Goodbye!");
    return 0;
}

int runServer(int argc, char** argv) {
    Options opt;
    if (const auto exitCode = parseOptions(argc, argv, opt)) return *exitCode;

    const Roots roots = resolveRoots(opt);
    GatewayConfig config;
    config.install_root = roots.installRoot;
    config.data_root = roots.dataRoot;
    config.site_dir = roots.installRoot;
    ConfigSources sources;
    if (!loadBehavior(opt, roots, config, sources)) return 1;
    if (!loadSites(opt, roots, config, sources)) return 1;
    if (!enterDataRoot(roots.dataRoot)) return 1;

    // The start-up configuration carries no connection settings; a site's come at login.
    config.ctp = CTPProviderConfig();
    Logger::instance().init(config.log_folder, config.log_level);
    logStartup(config, sources, opt);

    installSignalHandlers();
    return serveUntilSignal(config, opt);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return runServer(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "Fatal error: " << e.what() << std::endl;
        LOG_ERROR(std::string("Fatal error: ") + e.what());
        shutdownCleanly();
        return 1;
    } catch (...) {
        std::cerr << "Fatal unknown error" << std::endl;
        LOG_ERROR("Fatal unknown error");
        shutdownCleanly();
        return 1;
    }
}
