// The real orvex binary refusing to start: a send limit out of its range is refused by name
// before anything is created, and a data root where the token file cannot be written ends the
// start with that cause as the last line, not with a guess about the port.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvex_process.h"
#include "test_util.h"

namespace {

using orvextest::OrvexProcess;

std::string lastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    const auto at = t.rfind('\n');
    return at == std::string::npos ? t : t.substr(at + 1);
}

TEST(OrvexStartCauses, ASendLimitOutsideItsRangeIsRefusedByName) {
    // 2^54 once wrapped to a bound of 0 bytes and 2^63-1 to none; 2^63 and the rest were read
    // in part, ignored or ended the start with a bare "stol".
    const std::vector<std::string> refused = {"0",    "-1",      "0x10",
                                              "12abc", "1e3",    "abc",
                                              "",     "1023",    "1048577",
                                              "18014398509481984", "9223372036854775807",
                                              "9223372036854775808"};
    for (const auto& value : refused) {
        testutil::TempDir dir;
        OrvexProcess p({"--client-send-limit-kb", value, "--help"}, dir.path());
        const auto status = p.wait();
        ASSERT_TRUE(status.has_value()) << value;
        EXPECT_EQ(*status, 1) << value << "\n" << p.err();
        EXPECT_EQ(p.err(), "Invalid --client-send-limit-kb: \"" + value +
                               "\" (a whole number of KiB from 1024 to 1048576)\n")
            << value;
        EXPECT_EQ(p.out(), "") << value;
    }
    for (const std::string value : {"1024", "1048576"}) {
        testutil::TempDir dir;
        OrvexProcess p({"--client-send-limit-kb", value, "--help"}, dir.path());
        EXPECT_EQ(p.wait(), 0) << value << "\n" << p.err();
        EXPECT_EQ(p.err(), "") << value;
    }
}

TEST(OrvexStartCauses, HelpShowsTheSendLimitsRange) {
    testutil::TempDir dir;
    OrvexProcess p({"--help"}, dir.path());
    ASSERT_EQ(p.wait(), 0);
    EXPECT_NE(p.out().find("  --client-send-limit-kb <kb>\n"
                           "                            Close a client that leaves more unsent, "
                           "in KiB: 1024 to 1048576 (default: 16384).\n"),
              std::string::npos)
        << p.out();
}

// A data root on a small tmpfs: mounted read-only, or filled to the last byte.
class OrvexUnwritableDataRoot : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        dir_.write("install/sites.catalog.json", orvextest::demoCatalog());
        std::filesystem::create_directories(data());
        const bool readOnly = GetParam();
        if (::mount("tmpfs", data().c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, "size=256k") !=
            0) {
            GTEST_SKIP() << "a small tmpfs for the data root cannot be mounted here (needs root "
                            "and CAP_SYS_ADMIN): "
                         << std::strerror(errno);
        }
        mounted_ = true;
        if (!readOnly) {
            std::ofstream filler(data() + "/filler", std::ios::binary);
            const std::string block(4096, 'x');
            while (filler.write(block.data(), block.size())) {
            }
        }
    }
    void TearDown() override {
        if (mounted_) ::umount2(data().c_str(), MNT_DETACH);
    }
    std::string data() const { return dir_.file("data"); }

    testutil::TempDir dir_;
    bool mounted_ = false;
};

TEST_P(OrvexUnwritableDataRoot, TheLastLineNamesTheTokenFileAndItsCause) {
    const std::string port = std::to_string(orvextest::freePort());
    OrvexProcess p({"--install-root", "install", "--data-root", "data", "-p", port},
                   dir_.path());
    ASSERT_EQ(p.wait(), 1) << p.err();
    const std::string cause =
        GetParam() ? "Read-only file system" : std::string(std::strerror(ENOSPC));
    EXPECT_EQ(lastLine(p.err()).rfind("Failed to start WebSocket server on port " + port +
                                          ": Token file write error: ",
                                      0),
              0u)
        << p.err();
    EXPECT_NE(lastLine(p.err()).find(cause), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("Port may be in use"), std::string::npos) << p.err();
}

INSTANTIATE_TEST_SUITE_P(ReadOnlyOrFull, OrvexUnwritableDataRoot, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ReadOnly" : "Full"; });

}  // namespace
