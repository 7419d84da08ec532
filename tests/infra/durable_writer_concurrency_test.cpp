#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "infra/durable_writer.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using durable_storage::DurableWriter;

TEST(DurableWriterConcurrency, TemporaryNamesNeverCoincideAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    std::vector<std::vector<std::string>> names(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&names, t] {
            for (int i = 0; i < kPerThread; ++i) {
                names[t].push_back(durable_storage::detail::temporaryPath("/x/state.json"));
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& v : names) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// Racing replacements of one target each use their own temporary file: every call succeeds,
// the target always holds one writer's whole content, and no temporary file is left.
TEST(DurableWriterConcurrency, RacingReplacementsOfOneTargetStayWhole) {
    testutil::TempDir dir;
    const std::string target = dir.file("state/orders.json");
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    std::set<std::string> contents;
    for (int t = 0; t < kThreads; ++t) contents.insert(std::string(4096 + t, char('a' + t)));

    const DurableWriter writer;  // shared const value, as components keep it
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string mine(4096 + t, char('a' + t));
            for (int i = 0; i < kRounds; ++i) {
                const auto r = writer.replaceSnapshot(target, mine);
                if (!r.ok()) {
                    std::lock_guard<std::mutex> lock(failuresMutex);
                    failures.push_back(r.message);
                }
            }
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(contents.count(testutil::readFile(target)), 1u);
    for (const auto& e : fs::directory_iterator(dir.file("state"))) {
        EXPECT_EQ(e.path().filename().string(), "orders.json");
    }
}

}  // namespace
