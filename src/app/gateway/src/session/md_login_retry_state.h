#pragma once

// The market-data login after the broker refused it: what the broker said, and when to try
// again. The market-data session also logs in again by itself at every front connection; this
// covers a front that stays connected. Tries grow apart (1, 2, 4, 8, 16 s) up to
// kMaxRetryDelay and go on for as long as the session lasts; a login that succeeds, and the
// session's release, forget the refusal. A wrong password is the exception: the broker no
// longer takes the session's password (changed elsewhere, or a change whose verdict was lost),
// and every try is a wrong-password login that brokers count towards locking the account, so
// kMaxWrongPasswordRefusals of them in a row end the session.
//
// retryMutex is a leaf: no adapter call and no event push run under it.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

namespace gateway_detail {

class MarketDataLoginRetry {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kFirstRetryDelay{1};
    static constexpr std::chrono::seconds kMaxRetryDelay{30};
    // The broker's error id for a login with a wrong user or password.
    static constexpr int kWrongPasswordError = 3;
    static constexpr int kMaxWrongPasswordRefusals = 3;

    // The wait after the n-th refusal in a row (n from 1).
    static std::chrono::seconds delayAfter(int refusals) {
        std::chrono::seconds delay = kFirstRetryDelay;
        for (int i = 1; i < refusals && delay < kMaxRetryDelay; ++i) delay *= 2;
        return std::min(delay, kMaxRetryDelay);
    }

    // A refused login: its text is kept for the status, the next try waits a step longer.
    // True when it is the last wrong-password refusal the session takes: no try follows.
    bool noteRefusal(int errorId, const std::string& text, Clock::time_point now) {
        std::lock_guard<std::mutex> lock(retryMutex);
        ++refusals;
        refusalText = text;
        delay = delayAfter(refusals);
        nextTry = now + delay;
        wrongPasswordRefusals = errorId == kWrongPasswordError ? wrongPasswordRefusals + 1 : 0;
        if (wrongPasswordRefusals < kMaxWrongPasswordRefusals) return false;
        refusals = 0;  // nothing to try again
        return true;
    }

    // Logged in, or the session ended: nothing to try again.
    void forget() {
        std::lock_guard<std::mutex> lock(retryMutex);
        refusals = 0;
        wrongPasswordRefusals = 0;
        refusalText.clear();
        delay = std::chrono::seconds(0);
    }

    // True when a refusal waits for a try and its time has come. The following try is put a
    // delay further on already, for a try that brings no answer (front gone meanwhile).
    bool takeDue(Clock::time_point now) {
        std::lock_guard<std::mutex> lock(retryMutex);
        if (refusals == 0 || now < nextTry) return false;
        nextTry = now + delay;
        return true;
    }

    // The last refusal's text ("" when none is pending) and the current wait in seconds.
    std::string refusal() const {
        std::lock_guard<std::mutex> lock(retryMutex);
        return refusalText;
    }
    int retrySeconds() const {
        std::lock_guard<std::mutex> lock(retryMutex);
        return static_cast<int>(delay.count());
    }

  private:
    mutable std::mutex retryMutex;
    int refusals = 0;
    int wrongPasswordRefusals = 0;  // in a row
    std::string refusalText;
    std::chrono::seconds delay{0};
    Clock::time_point nextTry{};
};

}  // namespace gateway_detail
