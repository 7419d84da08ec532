// The ctp-sim-front program on its own: started with the demo fixture, it
// answers a client built from the library and takes control commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/spi_recorder.h"
#include "test_util.h"
#include "wait_for.h"

// Runs the simulator program as a child process and talks to it only from outside. The first test
// reads the chosen ports from the file the program writes, connects a TraderClient to the trader
// port, and sends commands by running the same binary again with --control, each run writing its
// reply to its own file. It ends by stopping the program with SIGTERM and checking its exit status
// and log. The second test checks that a missing fixture file ends the program with status 1.
extern char** environ;

using namespace ctptest;

namespace {

const std::string kBinary = std::string(ORVEX_BINARY_DIR) + "/platform/ctp/ctp-sim-front";

// Starts args[0] with stdout and stderr both going to outFile. Returns the child's pid, which the
// caller has to collect with waitpid, or -1 if it could not be started.
pid_t spawn(const std::vector<std::string>& args, const std::string& outFile) {
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay unchanged until posix_spawn
    // returns. The list has to end with a null pointer.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Must come after the open: descriptor 2 becomes a copy of what 1 is at that moment. The other
    // way round, stderr would go to the parent's stdout.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, and takes argv[0] as a path
    // without searching PATH.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Runs `ctp-sim-front --control <port> <command>` and returns its output line.
std::string control(int port, const std::string& command, const std::string& outFile) {
    std::vector<std::string> args{kBinary, "--control", std::to_string(port)};
    // Splits on whitespace, so "price rb2605 3600" becomes three arguments, and one argument
    // cannot hold a space.
    std::istringstream words(command);
    for (std::string w; words >> w;) args.push_back(w);
    pid_t pid = spawn(args, outFile);
    int status = 0;
    // The output file is complete only once the child has ended, so wait before reading it.
    waitpid(pid, &status, 0);
    std::string out = testutil::readFile(outFile);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(SimFrontBinary, ServesTheDemoFixtureAndTakesControlCommands) {
    testutil::TempDir dir;
    std::string ports = dir.path() + "/ports.json";
    std::string log = dir.path() + "/sim.log";
    // Port 0 lets the system pick free ports, which is why the test has to learn them from the
    // ports file.
    pid_t sim =
        spawn({kBinary, "--fixture", demoFixturePath(), "--trader-port", "0", "--md-port", "0",
               "--control-port", "0", "--ticks-per-second", "0", "--ports-file", ports},
              log);
    ASSERT_GT(sim, 0);
    nlohmann::json p;
    ASSERT_TRUE(testutil::waitFor([&] {
        // The file may be absent or half written at first. With exceptions off, bad text gives a
        // discarded value that is not an object, so waitFor tries again.
        p = nlohmann::json::parse(testutil::readFile(ports), nullptr, false);
        return p.is_object() && p.contains("control");
    })) << testutil::readFile(log);
    const std::string trader = "tcp://127.0.0.1:" + std::to_string(p["trader"].get<int>());
    const int controlPort = p["control"].get<int>();

    {
        // The inner scope destroys the client before the program is told to stop.
        TraderClient c(trader);
        auto login = c.login("demo01", "demo123");
        EXPECT_EQ(text(login.MaxOrderRef), "100");
        EXPECT_EQ(control(controlPort, "price rb2605 3600", dir.path() + "/c1.txt"), "OK");
        EXPECT_EQ(control(controlPort, "balance demo01", dir.path() + "/c2.txt"), "OK 1006900.00");
        EXPECT_EQ(control(controlPort, "bogus", dir.path() + "/c3.txt").rfind("ERR", 0), 0u);
        const std::string help = control(controlPort, "help", dir.path() + "/c5.txt");
        for (const char* command :
             {"hold <Request>", "release-held", "drop-held", "answer-before-return <Request>",
              "reject-next-cancel [reason]", "night-session <on|off>", "next-day-live <YYYYMMDD>",
              "exercise", "hold-call <Request> [letThrough]", "release-calls", "sys-id-byte <hex>",
              "drop-after-queue <Request>"})
            EXPECT_NE(help.find(command), std::string::npos) << command;
        EXPECT_EQ(
            control(controlPort, "night-session maybe", dir.path() + "/c6.txt").rfind("ERR", 0),
            0u);
        EXPECT_EQ(control(controlPort, "exercise", dir.path() + "/c7.txt"), "OK 0");
        EXPECT_EQ(control(controlPort, "sys-id-byte ff", dir.path() + "/c8.txt"), "OK");
        // The command wants two hex digits and a byte other than zero: ff passes, while 00 and the
        // single digit f are refused.
        EXPECT_EQ(control(controlPort, "sys-id-byte 00", dir.path() + "/c9.txt").rfind("ERR", 0), 0u);
        EXPECT_EQ(control(controlPort, "sys-id-byte f", dir.path() + "/c10.txt").rfind("ERR", 0), 0u);
        EXPECT_EQ(control(controlPort, "drop 4098", dir.path() + "/c4.txt"), "OK");
        ASSERT_TRUE(c.spi().waitCount("OnFrontDisconnected", 1));
        EXPECT_EQ(c.spi().named("OnFrontDisconnected")[0].reason, 4098);
        // The count includes the first connection, so 2 means the client reconnected by itself
        // after the drop.
        ASSERT_TRUE(c.spi().waitCount("OnFrontConnected", 2));
    }

    ASSERT_EQ(kill(sim, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(sim, &status, 0), sim);
    // True only if the program ended by exiting. Death by an unhandled SIGTERM would make it
    // false, so this shows that the signal is caught and leads to an orderly stop.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(testutil::readFile(log).find("ctp-sim-front: stopped"), std::string::npos);
}

TEST(SimFrontBinary, RefusesAMissingFixture) {
    testutil::TempDir dir;
    pid_t sim = spawn({kBinary, "--fixture", dir.path() + "/none.json", "--trader-port", "0",
                       "--md-port", "0", "--control-port", "0"},
                      dir.path() + "/out.txt");
    ASSERT_GT(sim, 0);
    int status = 0;
    // Blocks until the program ends by itself; no signal is sent here.
    ASSERT_EQ(waitpid(sim, &status, 0), sim);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(testutil::readFile(dir.path() + "/out.txt").find("cannot read fixture"),
              std::string::npos);
}

}  // namespace
