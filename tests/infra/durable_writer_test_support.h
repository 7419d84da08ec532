#pragma once

// Helpers shared by the durable writer's test programs.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "infra/durable_writer.h"

namespace durable_test {

namespace fs = std::filesystem;
using durable_storage::DurableWriter;
using durable_storage::Result;
using durable_storage::Stage;
using testutil::FileSizeLimit;

// Records every stage asked.
struct HookLog {
    std::vector<Stage> asked;
};

// Refuses one stage (every time it is asked); records the stages asked when given a log.
inline DurableWriter::FailureHook refuse(Stage refused, HookLog* log = nullptr) {
    return [refused, log](Stage s) {
        if (log != nullptr) log->asked.push_back(s);
        return s != refused;
    };
}

inline DurableWriter::FailureHook record(HookLog* log) {
    return [log](Stage s) {
        log->asked.push_back(s);
        return true;
    };
}

// Names in `dir` holding `marker` (".tmp-" for temporaries, ".cut-" for saved log tails).
inline std::vector<std::string> filesIn(const std::string& dir, const std::string& marker) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.find(marker) != std::string::npos) out.push_back(name);
    }
    return out;
}

inline std::vector<std::string> temporaryFilesIn(const std::string& dir) {
    return filesIn(dir, ".tmp-");
}

inline void expectResult(const Result& r, int code, const std::string& message, int outcome) {
    EXPECT_EQ(r.code, code) << r.message;
    EXPECT_EQ(r.message, message);
    EXPECT_EQ(r.outcome, outcome);
}

// Builds a log record by hand, independent of the writer.
inline std::string frame(const std::string& payload, std::uint32_t crc) {
    std::string out = "TWAL";
    const auto len = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) out += static_cast<char>((len >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((crc >> (8 * i)) & 0xFF);
    return out + payload;
}

inline std::string goodFrame(const std::string& payload) {
    return frame(payload, durable_storage::detail::crc32(payload));
}

// Runs `body` in a child process that is killed with SIGKILL the first time the writer asks
// `stage`, as a power cut or kill -9 would: no clean-up runs. Expects that kill.
template <typename Body>
void killChildAt(Stage stage, Body body) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DurableWriter w([stage](Stage s) {
            if (s == stage) ::kill(::getpid(), SIGKILL);
            return true;
        });
        body(w);
        ::_exit(0);  // the stage was never asked
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child was not killed at its stage";
    ASSERT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace durable_test
