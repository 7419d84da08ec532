#include <gtest/gtest.h>

#include <atomic>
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

// One thread appends while another reads the same log. A read must never take an append in
// flight for a torn tail and cut it: every record acknowledged before a read started is in that
// read, and at the end every acknowledged record is in the log.
TEST(DurableWriterConcurrency, ReadsDuringAppendsNeverCutAcknowledgedRecords) {
    testutil::TempDir dir;
    const std::string wal = dir.file("j/submissions.wal");
    constexpr int kRecords = 150;
    // Sizes up to 16 KB, so that a read can see an append half copied into the file.
    const auto payload = [](int i) {
        return std::to_string(i) + ":" + std::string(1 + (i * 7919) % 16384, char('a' + i % 26));
    };

    const DurableWriter writer;
    std::atomic<int> acknowledged{0};
    std::atomic<bool> appending{true};
    std::mutex problemsMutex;
    std::vector<std::string> problems;
    const auto problem = [&](std::string text) {
        std::lock_guard<std::mutex> lock(problemsMutex);
        problems.push_back(std::move(text));
    };

    std::thread appender([&] {
        for (int i = 0; i < kRecords; ++i) {
            const auto r = writer.appendWal(wal, payload(i));
            if (!r.ok()) problem("append " + std::to_string(i) + ": " + r.message);
            acknowledged.store(i + 1, std::memory_order_release);
        }
        appending.store(false, std::memory_order_release);
    });
    std::thread reader([&] {
        int reads = 0;
        while (appending.load(std::memory_order_acquire) || reads == 0) {
            const int before = acknowledged.load(std::memory_order_acquire);
            std::vector<std::string> records;
            bool truncated = false;
            const auto r = writer.readWal(wal, &records, &truncated);
            ++reads;
            if (!r.ok()) problem("read: " + r.message);
            if (truncated) problem("read cut a tail");
            if (static_cast<int>(records.size()) < before) {
                problem("read " + std::to_string(records.size()) + " of " + std::to_string(before) +
                        " acknowledged records");
            }
            for (std::size_t k = 0; k < records.size(); ++k) {
                if (records[k] != payload(static_cast<int>(k))) {
                    problem("record " + std::to_string(k) + " differs");
                    break;
                }
            }
        }
    });
    appender.join();
    reader.join();

    EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems.front();
    std::vector<std::string> records;
    ASSERT_TRUE(writer.readWal(wal, &records).ok());
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kRecords));
    for (int i = 0; i < kRecords; ++i) EXPECT_EQ(records[static_cast<std::size_t>(i)], payload(i));
}

}  // namespace
