/*
 * Converts one GBK text from four threads, 2000 times in all, and counts the results that differ
 * from a reference made beforehand on one thread and checked against literal bytes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "adapters/ctp/ctp_protocol_converter.h"

using adapters::ctp::CTPProtocolConverter;

// Broker callbacks of several sessions convert texts at the same time.
TEST(ConverterConcurrency, ParallelConversionsAgree) {
    const std::string gbk = "\xB1\xA8\xB5\xA5\xD2\xD1\xCC\xE1\xBD\xBB";  // "报单已提交"
    const std::string expected = CTPProtocolConverter::gbkToUtf8(gbk);
    ASSERT_EQ(expected, "\xE6\x8A\xA5\xE5\x8D\x95\xE5\xB7\xB2\xE6\x8F\x90\xE4\xBA\xA4");

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                if (CTPProtocolConverter::gbkToUtf8(gbk.c_str(), 81) != expected) ++mismatches;
            }
        });
    }
    // The threads use the locals above by reference, and the count is final once they are joined.
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}
