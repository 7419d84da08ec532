#pragma once

// What a login's private flow replays of the day's orders is not news to the client: until the
// login's order answer is in, live order returns are applied to the books but not published,
// and afterwards a return that shows nothing beyond the answer's row of its order is not
// published either, except a refused cancel or modify, each a refusal of its own. The day's
// orders reach the client as the answer's rows; what was kept and the answer does not tell
// follows them (kept_login_returns.h). The same holds from a drop of the session to
// the answer after the API's own re-login. Exercise declarations keep a hold of their own,
// ended by the login's exercise-order answer.
//
// One mutex, a leaf; taken on the trader callback thread and by the login worker.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "ports/trading/enums.h"

namespace gateway_detail {

class LoginOrderHold {
  public:
    // One order's progress as a row or a return shows it.
    struct Progress {
        int rank = 0;
        std::int32_t traded = 0;
        // A cancel or modify the exchange refused: news at the same status and fill.
        bool refused = false;

        // Behind `other`: less traded, or as much at an earlier status.
        bool before(const Progress& other) const {
            return traded != other.traded ? traded < other.traded : rank < other.rank;
        }
    };

    static Progress progressOf(ports::trading::OrderStatus status, bool terminal,
                               std::int32_t traded,
                               ports::trading::OrderSubmitStatus submit =
                                   ports::trading::OrderSubmitStatus::UNKNOWN) {
        using Submit = ports::trading::OrderSubmitStatus;
        const bool refused = submit == Submit::CANCEL_REJECTED || submit == Submit::MODIFY_REJECTED;
        using S = ports::trading::OrderStatus;
        int rank = 0;
        if (terminal) {
            rank = 5;
        } else if (status == S::PART_FILLED) {
            rank = 4;
        } else if (status == S::SUBMITTED) {
            rank = 3;
        } else if (status == S::TOUCHED) {
            rank = 2;
        } else if (status == S::NOT_TOUCHED) {
            rank = 1;
        }
        return Progress{rank, traded, refused};
    }

    // A declaration's progress: standing, then ended (withdrawn, executed or refused).
    static Progress execProgressOf(ports::trading::ExecOrderResult result,
                                   ports::trading::OrderSubmitStatus submit) {
        using Submit = ports::trading::OrderSubmitStatus;
        using R = ports::trading::ExecOrderResult;
        const bool refused = submit == Submit::CANCEL_REJECTED || submit == Submit::MODIFY_REJECTED;
        int rank = 0;
        if (submit == Submit::INSERT_REJECTED || (result != R::NO_EXEC && result != R::UNKNOWN)) {
            rank = 5;
        } else if (result == R::NO_EXEC) {
            rank = 3;
        }
        return Progress{rank, 0, refused};
    }

    // The key of one order of the day: its session's reference, else its exchange number.
    static std::string keyOf(int frontId, int sessionId, const std::string& orderRef,
                             const std::string& exchangeId, const std::string& orderSysId) {
        if (!orderRef.empty()) {
            return "REF|" + std::to_string(frontId) + "|" + std::to_string(sessionId) + "|" +
                   orderRef;
        }
        if (!orderSysId.empty()) return "SYS|" + exchangeId + "|" + orderSysId;
        return std::string();
    }

    // A login is under way: its replay starts.
    void begin() {
        std::lock_guard<std::mutex> lock(mutex_);
        active_ = true;
        answered_ = false;
        listed_.clear();
    }
    // The session ended: returns are published as they come.
    void end() {
        std::lock_guard<std::mutex> lock(mutex_);
        active_ = false;
        answered_ = false;
        listed_.clear();
    }

    // A row of an order answer; the first complete answer after the login is the login's.
    void noteAnswerRow(const std::string& key, Progress progress, bool last) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!active_ || answered_) return;
        if (!key.empty()) listed_[key] = progress;
        if (last) answered_ = true;
    }
    // The login's order answer failed: what comes from now on is published.
    void answerFailed() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (active_) answered_ = true;
    }

    enum class Fate { Publish, Keep, Drop };

    // What becomes of a live return: out now, kept until the answer is in, or no news.
    Fate fateOf(const std::string& key, Progress progress) const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (active_ && !answered_) return Fate::Keep;
        return publishesLocked(key, progress) ? Fate::Publish : Fate::Drop;
    }

    // Whether a live return goes to the client.
    bool publishes(const std::string& key, Progress progress) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return publishesLocked(key, progress);
    }

    // Whether a return kept until the answer's end goes out then: one of an order the answer
    // did not list, one past the client's last word on the order, or a refusal of the
    // gateway's own request that this last word is not past.
    bool releases(const std::string& key, Progress progress, bool ownRefusal) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto listed = listed_.find(key);
        if (key.empty() || listed == listed_.end()) return true;
        if (listed->second.before(progress)) return true;
        return ownRefusal && !progress.before(listed->second);
    }

  private:
    bool publishesLocked(const std::string& key, Progress progress) const {
        if (!active_) return true;
        if (!answered_) return false;
        const auto listed = listed_.find(key);
        if (key.empty() || listed == listed_.end()) return true;
        const Progress& row = listed->second;
        if (row.before(progress)) return true;
        if (progress.before(row)) return false;
        // Each refusal is a request of its own refused: the replay is over, so it is news.
        return progress.refused;
    }

  public:
    // A live return after the answer, or one that followed the answer's older row, is the
    // client's last word on a listed order: a replay behind it is no news either.
    void notePublished(const std::string& key, Progress progress) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!active_ || key.empty()) return;
        const auto listed = listed_.find(key);
        if (listed == listed_.end() || progress.before(listed->second)) return;
        listed->second = progress;
    }

  private:
    mutable std::mutex mutex_;
    bool active_ = false;
    bool answered_ = false;
    std::map<std::string, Progress> listed_;
};

}  // namespace gateway_detail
