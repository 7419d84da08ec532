/*
 * Numbers the pings sent to a client and matches its pongs to them, moving `confirmed_` up to the
 * byte total recorded with the newest ping answered.
 */
#include "server/client_read_window.h"

namespace {

const std::string kPingPrefix = "orvex-read-";

}  // namespace

bool ClientReadWindow::handedOver(std::size_t bytes, Clock::time_point now, std::string* ping) {
    handed_ += bytes;
    // At the cap no ping is added and `lastPingAt_` stays, so one falls due on the first call
    // after a pong frees a place.
    if (handed_ - lastPingAt_ < pingEvery_ || waiting_.size() >= kMaxPingsWaiting) return false;
    lastPingAt_ = handed_;
    const std::uint64_t seq = nextSeq_++;
    waiting_.push_back({seq, handed_, now});
    if (ping) *ping = kPingPrefix + std::to_string(seq);
    return true;
}

bool ClientReadWindow::pong(const std::string& payload) {
    if (payload.compare(0, kPingPrefix.size(), kPingPrefix) != 0) return false;
    std::uint64_t seq = 0;
    const std::string digits = payload.substr(kPingPrefix.size());
    // Nineteen digits stay below 2^64, about 1.8e19, so the sum below cannot overflow.
    if (digits.empty() || digits.size() > 19) return false;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        seq = seq * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // A number never sent or already answered must not confirm anything.
    bool known = false;
    for (const Ping& p : waiting_) known = known || p.seq == seq;
    if (!known) return false;
    // Pongs come in order; one for a later ping confirms the earlier ones too.
    while (!waiting_.empty() && waiting_.front().seq <= seq) {
        confirmed_ = waiting_.front().handedBefore;
        waiting_.pop_front();
    }
    answering_ = true;
    return true;
}
