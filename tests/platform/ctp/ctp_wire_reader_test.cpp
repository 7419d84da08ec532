// The buffered frame reader of the wire format, over a real stream socket pair.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ctp_wire.h"
#include "wait_for.h"

namespace {

struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~SocketPair() {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
    void closeWriter() {
        ::close(fds[1]);
        fds[1] = -1;
    }
};

std::vector<char> frameOf(ctpwire::Msg msg, int requestId, const std::string& body) {
    return ctpwire::encode(msg, 0, requestId, 0, true, 0, body.data(), body.size(), nullptr, 0);
}

std::string bodyText(const ctpwire::Frame& f) { return std::string(f.body.begin(), f.body.end()); }

TEST(CtpFrameReader, FramesOfOneWriteComeOutWholeAndInOrder) {
    SocketPair pair;
    // Sizes around the reader's 64 KB chunk: a frame that straddles it and one larger than it.
    const std::vector<std::string> bodies = {"a", std::string(65530, 'b'), "c",
                                             std::string(200000, 'd'), ""};
    std::vector<char> all;
    for (size_t i = 0; i < bodies.size(); ++i) {
        const auto f = frameOf(ctpwire::Msg::RtnOrder, static_cast<int>(i + 1), bodies[i]);
        all.insert(all.end(), f.begin(), f.end());
    }
    std::thread writer([&] { ASSERT_TRUE(ctpwire::sendAll(pair.fds[1], all.data(), all.size())); });
    ctpwire::FrameReader reader(pair.fds[0]);
    for (size_t i = 0; i < bodies.size(); ++i) {
        ctpwire::Frame f;
        ASSERT_TRUE(reader.next(f)) << "frame " << i;
        EXPECT_EQ(f.msg(), ctpwire::Msg::RtnOrder);
        EXPECT_EQ(f.h.requestId, static_cast<int>(i + 1));
        EXPECT_EQ(f.body.size(), bodies[i].size());
        EXPECT_TRUE(bodyText(f) == bodies[i]) << "frame " << i;
    }
    writer.join();
    pair.closeWriter();
    ctpwire::Frame f;
    EXPECT_FALSE(reader.next(f));
}

TEST(CtpFrameReader, AFrameSplitAcrossWritesIsReadWhenItsLastByteArrives) {
    SocketPair pair;
    const auto one = frameOf(ctpwire::Msg::RspOrderInsert, 7, "first");
    const auto two = frameOf(ctpwire::Msg::RtnTrade, 8, "second");
    std::vector<char> all(one);
    all.insert(all.end(), two.begin(), two.end());
    // Three bytes into the header, then the rest of the first frame and a part of the second.
    const size_t cuts[] = {3, one.size() + 4, all.size()};
    ctpwire::Frame first;
    ctpwire::Frame second;
    bool ok1 = false;
    bool ok2 = false;
    std::thread readerThread([&] {
        ctpwire::FrameReader reader(pair.fds[0]);
        ok1 = reader.next(first);
        ok2 = reader.next(second);
    });
    // Each piece is taken by the reader before the next is sent, so every read ends short.
    const auto unread = [&] {
        int n = 0;
        return ::ioctl(pair.fds[0], FIONREAD, &n) == 0 ? n : -1;
    };
    size_t from = 0;
    for (size_t cut : cuts) {
        ASSERT_TRUE(ctpwire::sendAll(pair.fds[1], all.data() + from, cut - from));
        from = cut;
        ASSERT_TRUE(testutil::waitFor([&] { return unread() == 0; }));
    }
    readerThread.join();
    ASSERT_TRUE(ok1);
    ASSERT_TRUE(ok2);
    EXPECT_EQ(first.h.requestId, 7);
    EXPECT_EQ(bodyText(first), "first");
    EXPECT_EQ(second.msg(), ctpwire::Msg::RtnTrade);
    EXPECT_EQ(bodyText(second), "second");
}

TEST(CtpFrameReader, ABrokenStreamEndsTheFrames) {
    struct Case {
        const char* name;
        std::vector<char> bytes;
    };
    auto badMagic = frameOf(ctpwire::Msg::RtnOrder, 1, "x");
    badMagic[0] ^= 0x55;
    // Whole, with its body: only the length check can refuse it.
    auto tooLong = frameOf(ctpwire::Msg::RtnOrder, 1, std::string(ctpwire::kMaxBody + 1, 'b'));
    auto cutBody = frameOf(ctpwire::Msg::RtnOrder, 1, "a body cut short");
    cutBody.resize(cutBody.size() - 3);
    auto cutHeader = frameOf(ctpwire::Msg::RtnOrder, 1, "x");
    cutHeader.resize(5);
    const Case cases[] = {{"bad magic", badMagic},
                          {"body beyond the limit", tooLong},
                          {"closed inside a body", cutBody},
                          {"closed inside a header", cutHeader}};
    for (const Case& c : cases) {
        SocketPair pair;
        // From a thread: a body beyond the limit is more than the socket holds.
        std::thread writer([&] {
            ctpwire::sendAll(pair.fds[1], c.bytes.data(), c.bytes.size());
            ::shutdown(pair.fds[1], SHUT_WR);
        });
        ctpwire::FrameReader reader(pair.fds[0]);
        ctpwire::Frame f;
        EXPECT_FALSE(reader.next(f)) << c.name;
        ::close(pair.fds[0]);  // a writer still sending gives up
        pair.fds[0] = -1;
        writer.join();
    }
}

}  // namespace
