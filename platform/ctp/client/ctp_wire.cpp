/*
 * Builds and reads the frames exchanged with a front over a blocking socket. A frame is a
 * FrameHeader copied as it lies in memory, then an optional record and an optional response info;
 * flag bits tell which are present and length counts both together. No byte order is converted, so
 * both ends must agree on the layout. FrameReader reads ahead, so once it is in use nothing else
 * may read from that socket. After a failed read the position in the stream is unknown and the
 * connection has to be given up.
 */
#include "ctp_wire.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ctpwire {

bool sendAll(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process.
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool recvAll(int fd, void* data, size_t len) {
    char* p = static_cast<char*>(data);
    while (len > 0) {
        ssize_t n = ::recv(fd, p, len, 0);
        // Zero means the peer has closed, which is a failure even when part of the data has
        // arrived.
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool readFrame(int fd, Frame& out) {
    if (!recvAll(fd, &out.h, sizeof(out.h))) return false;
    // Tested before the resize, so a stream out of step cannot ask for a huge body.
    if (out.h.magic != kMagic || out.h.length > kMaxBody) return false;
    out.body.resize(out.h.length);
    if (out.h.length > 0 && !recvAll(fd, out.body.data(), out.h.length)) return false;
    return true;
}

bool FrameReader::fill(size_t need) {
    if (end_ - begin_ >= need) return true;
    // Example: size 100, begin_ 80, end_ 95, need 40. Only 20 bytes fit from begin_, so the 15
    // buffered ones move to the front and up to 85 more can be read behind them.
    if (buf_.size() - begin_ < need) {
        // Not enough room behind what is buffered: move it to the front, grow if still short.
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        if (buf_.size() < need) buf_.resize(need);
    }
    while (end_ - begin_ < need) {
        const ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        end_ += static_cast<size_t>(n);
    }
    return true;
}

bool FrameReader::next(Frame& out) {
    if (!fill(sizeof(out.h))) return false;
    std::memcpy(&out.h, buf_.data() + begin_, sizeof(out.h));
    if (out.h.magic != kMagic || out.h.length > kMaxBody) return false;
    // The header is counted again because begin_ moves only once the whole frame is here. The body
    // pointer is taken afterwards, as fill may move or enlarge the buffer.
    if (!fill(sizeof(out.h) + out.h.length)) return false;
    const char* body = buf_.data() + begin_ + sizeof(out.h);
    out.body.assign(body, body + out.h.length);
    begin_ += sizeof(out.h) + out.h.length;
    if (begin_ == end_) begin_ = end_ = 0;
    return true;
}

void encodeInto(std::vector<char>& buf, Msg msg, uint32_t seq, int32_t requestId, int32_t aux,
                bool isLast, uint8_t flags, const void* record, size_t recordLen,
                const void* rspInfo, size_t rspInfoLen) {
    FrameHeader h{};
    h.magic = kMagic;
    h.msg = static_cast<uint16_t>(msg);
    h.seq = seq;
    h.requestId = requestId;
    h.aux = aux;
    h.isLast = isLast ? 1 : 0;
    h.flags = flags;
    // Presence bits are added to the caller's flags. A null part sets no bit and its length is
    // ignored.
    if (record) h.flags |= kHasRecord;
    if (rspInfo) h.flags |= kHasRspInfo;
    size_t body = (record ? recordLen : 0) + (rspInfo ? rspInfoLen : 0);
    h.length = static_cast<uint32_t>(body);
    buf.resize(sizeof(h) + body);
    std::memcpy(buf.data(), &h, sizeof(h));
    size_t off = sizeof(h);
    if (record) {
        std::memcpy(buf.data() + off, record, recordLen);
        off += recordLen;
    }
    if (rspInfo) std::memcpy(buf.data() + off, rspInfo, rspInfoLen);
}

std::vector<char> encode(Msg msg, uint32_t seq, int32_t requestId, int32_t aux, bool isLast,
                         uint8_t flags, const void* record, size_t recordLen, const void* rspInfo,
                         size_t rspInfoLen) {
    std::vector<char> buf;
    encodeInto(buf, msg, seq, requestId, aux, isLast, flags, record, recordLen, rspInfo,
               rspInfoLen);
    return buf;
}

bool parseFront(const std::string& front, std::string& host, uint16_t& port) {
    static const std::string prefix = "tcp://";
    if (front.compare(0, prefix.size(), prefix) != 0) return false;
    std::string rest = front.substr(prefix.size());
    auto colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = rest.substr(0, colon);
    std::string portText = rest.substr(colon + 1);
    // Five digits keep strtol far from overflow; 70000 passes here and is refused by the range
    // check. port is written only on success, while host may be changed even when the result is
    // false.
    if (portText.empty() || portText.size() > 5) return false;
    for (char c : portText)
        if (c < '0' || c > '9') return false;
    long p = std::strtol(portText.c_str(), nullptr, 10);
    if (p <= 0 || p > 65535) return false;
    in_addr addr{};
    if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
    port = static_cast<uint16_t>(p);
    return true;
}

}  // namespace ctpwire
