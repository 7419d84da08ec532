#pragma once

// A small blocking WebSocket client for tests (RFC 6455 over a plain TCP socket): opening
// handshake with any request target, masked text/binary frames out, whole messages in.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>

namespace testutil {

class WsTestClient {
  public:
    WsTestClient() = default;
    ~WsTestClient() { closeSocket(); }
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    // Opens a TCP connection and sends the opening handshake for `target` (path and query).
    // Returns the HTTP status of the answer (101 when the WebSocket is open), 0 when no
    // connection or no answer came within the timeout.
    int connect(std::uint16_t port, const std::string& target,
                std::chrono::milliseconds timeout = std::chrono::seconds(10),
                const std::string& host = "127.0.0.1") {
        closeSocket();
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return 0;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            closeSocket();
            return 0;
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        const std::string request = "GET " + target +
                                    " HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:" +
                                    std::to_string(port) +
                                    "\r\n"
                                    "Upgrade: websocket\r\n"
                                    "Connection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "Sec-WebSocket-Version: 13\r\n\r\n";
        if (!sendAll(request)) return 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (buffer_.find("\r\n\r\n") == std::string::npos) {
            if (!fill(deadline)) return 0;
        }
        const std::size_t headerEnd = buffer_.find("\r\n\r\n") + 4;
        response_ = buffer_.substr(0, headerEnd);
        buffer_.erase(0, headerEnd);
        const std::size_t sp = response_.find(' ');
        if (sp == std::string::npos) return 0;
        const int status = std::atoi(response_.c_str() + sp + 1);
        open_ = status == 101;
        return status;
    }

    bool isOpen() const { return open_; }
    const std::string& responseHead() const { return response_; }

    bool sendText(const std::string& text) { return sendFrame(0x1, text); }
    bool sendBinary(const std::string& bytes) { return sendFrame(0x2, bytes); }

    // Next whole text or binary message; nullopt on timeout or when the server closed.
    std::optional<std::string> receive(
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string message;
        for (;;) {
            std::uint8_t opcode = 0;
            bool fin = false;
            std::string payload;
            if (!readFrame(deadline, opcode, fin, payload)) return std::nullopt;
            if (opcode == 0x8) {
                noteClose(payload);
                open_ = false;
                return std::nullopt;
            }
            if (opcode == 0x9) {
                sendFrame(0xA, payload);
                continue;
            }
            if (opcode == 0xA) continue;
            message += payload;
            if (fin) return message;
        }
    }

    // Reads until a message satisfies `pred` (others are skipped); nullopt on timeout.
    template <typename Pred>
    std::optional<std::string> receiveUntil(
        Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return std::nullopt;
            auto msg =
                receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
            if (!msg) return std::nullopt;
            if (pred(*msg)) return msg;
        }
    }

    // True when the server ends the connection (close frame or end of stream) in time.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::uint8_t opcode = 0;
            bool fin = false;
            std::string payload;
            if (!readFrame(deadline, opcode, fin, payload)) return eof_;
            if (opcode == 0x8) {
                noteClose(payload);
                return true;
            }
        }
        return false;
    }

    // Sends a close frame and waits briefly for the server's; then drops the socket.
    void close() {
        if (fd_ >= 0 && open_) {
            sendFrame(0x8, std::string("\x03\xe8", 2));
            waitClosed(std::chrono::seconds(5));
        }
        closeSocket();
    }

    // The client's socket (for looking up its address); -1 when not connected.
    int nativeHandle() const { return fd_; }

    // Status code of the server's close frame; 0 before one came (or when it had none).
    int closeCode() const { return closeCode_; }

    // Announces a message of `size` bytes but sends only its first bytes: enough for a server
    // that refuses by the announced size, without pushing megabytes into a closing socket.
    bool sendAnnouncedText(std::uint64_t size, const std::string& firstBytes) {
        return sendFrameHead(0x1, size, firstBytes);
    }

  private:
    void noteClose(const std::string& payload) {
        if (payload.size() >= 2) {
            closeCode_ = (static_cast<std::uint8_t>(payload[0]) << 8) |
                         static_cast<std::uint8_t>(payload[1]);
        }
    }

    bool sendAll(const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool sendFrame(std::uint8_t opcode, const std::string& payload) {
        return sendFrameHead(opcode, payload.size(), payload);
    }

    // A frame whose header announces `n` payload bytes, followed by only `payload` (masked).
    bool sendFrameHead(std::uint8_t opcode, std::uint64_t n, const std::string& payload) {
        if (fd_ < 0) return false;
        std::string frame;
        frame.push_back(static_cast<char>(0x80 | opcode));
        if (n < 126) {
            frame.push_back(static_cast<char>(0x80 | n));
        } else if (n < 65536) {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>((n >> 8) & 0xFF));
            frame.push_back(static_cast<char>(n & 0xFF));
        } else {
            frame.push_back(static_cast<char>(0x80 | 127));
            for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
        }
        std::uint8_t mask[4];
        // Seeded once per thread: opening the random device for every frame showed in the
        // figures of the benchmarks that time a send.
        static thread_local std::mt19937 maskBits{std::random_device{}()};
        for (auto& m : mask) m = static_cast<std::uint8_t>(maskBits() & 0xFF);
        frame.append(reinterpret_cast<const char*>(mask), 4);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            frame.push_back(static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4])));
        }
        return sendAll(frame);
    }

    bool fill(std::chrono::steady_clock::time_point deadline) {
        if (fd_ < 0 || eof_) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        pollfd p{fd_, POLLIN, 0};
        const int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
        if (::poll(&p, 1, ms > 0 ? ms : 1) <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            eof_ = true;
            open_ = false;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    bool need(std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
        while (buffer_.size() < bytes) {
            if (!fill(deadline)) return false;
        }
        return true;
    }

    bool readFrame(std::chrono::steady_clock::time_point deadline, std::uint8_t& opcode, bool& fin,
                   std::string& payload) {
        if (!need(2, deadline)) return false;
        const auto b0 = static_cast<std::uint8_t>(buffer_[0]);
        const auto b1 = static_cast<std::uint8_t>(buffer_[1]);
        fin = (b0 & 0x80) != 0;
        opcode = b0 & 0x0F;
        std::size_t header = 2;
        std::uint64_t len = b1 & 0x7F;
        if (len == 126) {
            if (!need(4, deadline)) return false;
            len = (static_cast<std::uint8_t>(buffer_[2]) << 8) |
                  static_cast<std::uint8_t>(buffer_[3]);
            header = 4;
        } else if (len == 127) {
            if (!need(10, deadline)) return false;
            len = 0;
            for (int i = 0; i < 8; ++i)
                len = (len << 8) | static_cast<std::uint8_t>(buffer_[2 + i]);
            header = 10;
        }
        if (!need(header + len, deadline)) return false;
        payload = buffer_.substr(header, len);
        buffer_.erase(0, header + len);
        return true;
    }

    void closeSocket() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        open_ = false;
        eof_ = false;
        buffer_.clear();
    }

    int fd_ = -1;
    int closeCode_ = 0;
    bool open_ = false;
    bool eof_ = false;
    std::string buffer_;
    std::string response_;
};

}  // namespace testutil
