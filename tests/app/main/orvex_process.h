#pragma once

// Runs the real orvex binary as a child process: arguments, working folder, captured output,
// exit status, signals.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_util.h"
#include "wait_for.h"

namespace orvextest {

inline std::string orvexBinary() { return std::string(ORVEX_BINARY_DIR) + "/src/app/main/orvex"; }

// A TCP port that was free a moment ago. Taken below the kernel's ephemeral range, where the
// source ports of other tests' connections and their own listeners on port 0 come from.
inline std::uint16_t freePort() {
    static std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < 64; ++attempt) {
        const auto port = static_cast<std::uint16_t>(
            std::uniform_int_distribution<int>(20000, 32000)(pick));
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(fd);
        if (free) return port;
    }
    return 0;
}

class OrvexProcess {
  public:
    // `env`: variables set for the child only (name, value).
    OrvexProcess(std::vector<std::string> args, std::string workDir,
                 std::vector<std::pair<std::string, std::string>> env = {})
        : args_(std::move(args)), workDir_(std::move(workDir)) {
        outPath_ = workDir_ + "/.stdout." + std::to_string(counter()++);
        errPath_ = workDir_ + "/.stderr." + std::to_string(counter()++);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(workDir_.c_str()) != 0) ::_exit(127);
            const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            for (const auto& var : env) ::setenv(var.first.c_str(), var.second.c_str(), 1);
            std::vector<char*> argv;
            const std::string binary = orvexBinary();
            argv.push_back(const_cast<char*>(binary.c_str()));
            for (auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(binary.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~OrvexProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
        std::error_code ec;
        std::filesystem::remove(outPath_, ec);
        std::filesystem::remove(errPath_, ec);
    }
    OrvexProcess(const OrvexProcess&) = delete;
    OrvexProcess& operator=(const OrvexProcess&) = delete;

    void signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }

    // Exit status, or nullopt when still running after the timeout (or killed by a signal: -sig).
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        if (status_) return status_;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
                return status_;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    bool running() {
        if (status_) return false;
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            return false;
        }
        return true;
    }

    std::string out() const { return testutil::readFile(outPath_); }
    std::string err() const { return testutil::readFile(errPath_); }

  private:
    static int& counter() {
        static int c = 0;
        return c;
    }
    std::vector<std::string> args_;
    std::string workDir_;
    std::string outPath_;
    std::string errPath_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Text of every log file under `folder` (the process writes one per run).
inline std::string logText(const std::string& folder) {
    std::string all;
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) return all;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().extension() == ".log") all += testutil::readFile(entry.path().string());
    }
    return all;
}

// A version 1 catalog with one site on local fronts that nobody serves.
// The last line of the banner orvex logs once it serves.
inline const char* const kServingLine =
    "Runtime-site mode: waiting for site selection and user.login via WebSocket";

// True once the orvex whose data root is `dataRoot` serves (its whole banner is in the log).
inline bool waitServing(const std::string& dataRoot) {
    return testutil::waitFor(
        [&] { return logText(dataRoot + "/logs").find(kServingLine) != std::string::npos; });
}

// Starts orvex with `args` and "-p <port>" on a free port, and waits until it serves. The port
// can be taken by another process between the probe and orvex's bind; such a start is tried
// again on another port. The process is returned whatever happened; `port` is its port.
inline std::unique_ptr<OrvexProcess> startServing(
    std::vector<std::string> args, const std::string& workDir, const std::string& dataRoot,
    std::uint16_t* port, std::vector<std::pair<std::string, std::string>> env = {}) {
    std::unique_ptr<OrvexProcess> process;
    for (int attempt = 0; attempt < 5; ++attempt) {
        *port = freePort();
        auto withPort = args;
        withPort.push_back("-p");
        withPort.push_back(std::to_string(*port));
        process = std::make_unique<OrvexProcess>(withPort, workDir, env);
        testutil::waitFor([&] {
            return !process->running() ||
                   logText(dataRoot + "/logs").find(kServingLine) != std::string::npos;
        });
        if (process->running() || process->err().find("Port may be in use") == std::string::npos) {
            return process;
        }
    }
    return process;
}

// The client token that orvex wrote into its data root.
inline std::string readToken(const std::string& dataRoot) {
    std::string token = testutil::readFile(dataRoot + "/.orvex_token");
    if (!token.empty() && token.back() == '\n') token.pop_back();
    return token;
}

inline std::string demoCatalog(std::uint16_t tdPort = 1, std::uint16_t mdPort = 2) {
    return std::string(R"({"version":1,"sites":[{"site_id":"sim_a","site_name":"Sim A","ctp":{)") +
           R"("broker_id":"9999","td_front":"tcp://127.0.0.1:)" + std::to_string(tdPort) +
           R"(","md_front":"tcp://127.0.0.1:)" + std::to_string(mdPort) +
           R"(","app_id":"demo_app","auth_code":"0000000000000000"}}]})";
}

}  // namespace orvextest
