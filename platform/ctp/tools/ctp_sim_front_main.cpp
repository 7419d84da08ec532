// ctp-sim-front: the simulated broker front as a program.
//
//   ctp-sim-front --fixture <file> [--host 127.0.0.1] [--trader-port 41205] [--md-port 41213]
//                 [--control-port 41299] [--ticks-per-second <n>] [--ports-file <path>]
//   ctp-sim-front --control <port> <command words...>     (sends one control command)
//
// Ports given as 0 are chosen by the system; --ports-file receives the ports in use
// as JSON. The control port takes one text command per line (try "help") and
// answers one line; it listens on the loopback address only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ctp_sim/sim_front.h"

namespace {

// Shared stop flag between the signal handler, the main thread and the control thread. Main starts
// the front, binds the control port, then sleeps in a loop while the control thread turns each
// received line into a SimFront::control call; both loops run until this goes false, and main then
// joins the thread before stopping the front.
std::atomic<bool> g_running{true};

// Does nothing but store the flag, because a handler may interrupt any thread at any point; the
// loops notice the change at their next 200 ms wake-up.
void onSignal(int) { g_running = false; }

// Returns 2 so that callers can write "return usage()" for a bad command line; the help option
// ignores that value and exits with 0.
int usage() {
    std::cerr << "usage: ctp-sim-front --fixture <file> [--host <ipv4>] [--trader-port <n>] "
                 "[--md-port <n>]\n"
                 "                     [--control-port <n>] [--ticks-per-second <n>] [--ports-file "
                 "<path>]\n"
                 "       ctp-sim-front --control <port> <command words...>\n";
    return 2;
}

// Accepts a whole decimal number from 0 to 65535 and leaves out untouched otherwise. The range is
// checked before the narrowing cast, since 65536 would wrap to 0 and ask for a system-chosen port.
bool parsePort(const char* text, uint16_t& out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 0 || v > 65535) return false;
    out = static_cast<uint16_t>(v);
    return true;
}

// Returns the process exit status: 0 when the reply begins with "OK", 1 for any other reply, an
// empty one included, and for a failed connect or send.
int sendControl(uint16_t port, const std::string& command) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        std::cerr << "ctp-sim-front: cannot reach the control port " << port << "\n";
        if (fd >= 0) ::close(fd);
        return 1;
    }
    std::string line = command + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error return; this path runs without main's SIGPIPE
    // setting.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        ::close(fd);
        return 1;
    }
    std::string reply;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') reply.push_back(c);
    ::close(fd);
    std::cout << reply << std::endl;
    return reply.rfind("OK", 0) == 0 ? 0 : 1;
}

// Serves one client at a time and one command per connection, so commands from this port reach the
// front strictly one after another.
void serveControl(int listenFd, ctpsim::SimFront& front) {
    while (g_running) {
        pollfd pfd{listenFd, POLLIN, 0};
        // The 200 ms timeout lets the loop recheck g_running; blocking in accept instead would
        // keep main waiting in join.
        if (::poll(&pfd, 1, 200) <= 0) continue;
        int fd = ::accept(listenFd, nullptr, nullptr);
        if (fd < 0) continue;
        // Limits each recv to five seconds, not the whole line, so a silent client cannot hold up
        // later commands and shutdown indefinitely.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::string line;
        char c;
        while (line.size() < 4096 && ::recv(fd, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
        // Accepts clients that end lines with CR LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string reply = front.control(line) + "\n";
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--control") == 0) {
        uint16_t port = 0;
        if (!parsePort(argv[2], port) || argc < 4) return usage();
        std::string command;
        // Rejoins the shell's words with single spaces: arguments "a" "b" become "a b".
        for (int i = 3; i < argc; ++i) command += (i > 3 ? " " : "") + std::string(argv[i]);
        return sendControl(port, command);
    }

    ctpsim::SimFrontOptions options;
    options.traderPort = 41205;
    options.mdPort = 41213;
    uint16_t controlPort = 41299;
    std::string portsFile;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the option's value by advancing i. With no value left it gives null, every
        // branch condition fails and the final else prints the usage.
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--fixture" && (v = next())) {
            options.fixturePath = v;
        } else if (a == "--host" && (v = next())) {
            options.host = v;
        } else if (a == "--trader-port" && (v = next())) {
            if (!parsePort(v, options.traderPort)) return usage();
        } else if (a == "--md-port" && (v = next())) {
            if (!parsePort(v, options.mdPort)) return usage();
        } else if (a == "--control-port" && (v = next())) {
            if (!parsePort(v, controlPort)) return usage();
        } else if (a == "--ticks-per-second" && (v = next())) {
            options.ticksPerSecond = std::atof(v);
        } else if (a == "--ports-file" && (v = next())) {
            portsFile = v;
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else {
            return usage();
        }
    }
    if (options.fixturePath.empty()) return usage();

    ctpsim::SimFront front(options);
    std::string error;
    if (!front.start(&error)) {
        std::cerr << "ctp-sim-front: " << error << "\n";
        return 1;
    }

    int controlFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(controlPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(controlFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (controlFd < 0 || ::bind(controlFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(controlFd, 8) != 0) {
        std::cerr << "ctp-sim-front: cannot listen on the control port " << controlPort << "\n";
        return 1;
    }
    // Reads back the bound address, so that a requested port 0 is replaced by the real one before
    // it is published below.
    socklen_t len = sizeof(addr);
    ::getsockname(controlFd, reinterpret_cast<sockaddr*>(&addr), &len);
    controlPort = ntohs(addr.sin_port);

    if (!portsFile.empty()) {
        // Written under a temporary name and renamed once closed, so a script waiting for the file
        // finds it complete. The control socket already listens by then, so an early connection
        // waits in the backlog.
        std::ofstream out(portsFile + ".tmp");
        out << "{\"trader\": " << front.traderPort() << ", \"md\": " << front.mdPort()
            << ", \"control\": " << controlPort << "}\n";
        out.close();
        std::rename((portsFile + ".tmp").c_str(), portsFile.c_str());
    }

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    std::cout << "ctp-sim-front: trader front " << front.traderAddress() << ", market-data front "
              << front.mdAddress() << ", control 127.0.0.1:" << controlPort << ", trading day "
              << front.tradingDay() << std::endl;

    std::thread control([&] { serveControl(controlFd, front); });
    while (g_running) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The thread uses both the descriptor and the front by reference, so it must end before either
    // is closed or stopped.
    control.join();
    ::close(controlFd);
    front.stop();
    std::cout << "ctp-sim-front: stopped" << std::endl;
    return 0;
}
