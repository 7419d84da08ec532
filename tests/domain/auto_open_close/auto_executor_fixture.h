#pragma once

// The real AUTO book and close reservation ledger driven by an executor whose submit and cancel
// callbacks are scripted (the gateway's real ones re-enter its order paths).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "auto_open_close/auto_open_close_executor.h"

namespace autotest {

using namespace auto_open_close;
using close_freeze::AvailabilityReadiness;
using close_freeze::CloseReservation;
using close_freeze::CloseReservationLedger;
using close_freeze::PositionAvailability;
using close_freeze::ReservationState;

inline constexpr const char* kDay = "20261214";

inline PositionAvailability availability(int position, int today = 0, int yesterday = 0) {
    PositionAvailability a;
    a.key.site_id = "S";
    a.key.account_id = "A";
    a.key.exchange_id = "SHFE";
    a.key.instrument_id = "rb2605";
    a.key.hedge_flag = ports::trading::HedgeFlag::SPECULATION;
    a.trading_day = kDay;
    a.position = position;
    a.today_position = today;
    a.yesterday_position = yesterday;
    a.readiness = AvailabilityReadiness::READY;
    return a;
}

inline ExecuteInput input(const std::string& parentId, int volume, const PositionAvailability& a,
                          bool split = false, int closeOrder = 0) {
    ExecuteInput in;
    in.parent_id = parentId;
    in.payload_hash = parentId + "|rb2605|0|" + std::to_string(volume);
    in.account_id = "A";
    in.site_id = "S";
    in.trading_day = kDay;
    in.owner = close_freeze::ReservationOwner{"AUTO", parentId};
    in.resolve.volume = volume;
    in.resolve.split_today_yesterday = split;
    in.resolve.close_order = closeOrder;
    in.resolve.availability = a;
    return in;
}

// One scripted answer of the submit callback; `before` runs first (inside the callback, with no
// executor lock held), `throws` makes the callback throw instead of answering.
struct Step {
    Step(SubmitResult a = SubmitResult::ACCEPTED) : answer(a) {}  // NOLINT: a bare answer is a step

    SubmitResult answer;
    std::function<void()> before;
    bool throws = false;
};

class ExecutorFixture : public ::testing::Test {
protected:
    void make(bool withSubmit = true, bool withCancel = true) {
        AutoOpenCloseExecutor::SubmitCallback submit;
        AutoOpenCloseExecutor::CancelCallback cancel;
        if (withSubmit) submit = [this](const SubmitRequest& r) { return onSubmit(r); };
        if (withCancel) cancel = [this](const SubmitRequest& r) { return onCancel(r); };
        executor = std::make_unique<AutoOpenCloseExecutor>(book, ledger, std::move(submit), std::move(cancel));
    }

    // A fresh executor over an empty book and ledger, with no calls recorded.
    void restart(bool withSubmit = true, bool withCancel = true) {
        executor.reset();
        book.clear();
        ledger.reset();
        script.clear();
        {
            std::lock_guard<std::mutex> lock(calls_mutex);
            submitted.clear();
            cancelled.clear();
        }
        make(withSubmit, withCancel);
    }

    ParentRecord parent(const std::string& id) const {
        ParentRecord out;
        EXPECT_TRUE(book.get(id, &out)) << id;
        return out;
    }

    // The reservation backing a close child, or its state text "none".
    std::string reservationState(const ChildRecord& child) const {
        const auto r = ledger.findByClientOrderId(child.client_order_id);
        return r ? close_freeze::toString(r->state) : "none";
    }
    CloseReservation reservation(const ChildRecord& child) const {
        const auto r = ledger.findByClientOrderId(child.client_order_id);
        EXPECT_TRUE(r.has_value()) << child.client_order_id;
        return r.value_or(CloseReservation());
    }

    std::vector<SubmitRequest> submittedCopy() {
        std::lock_guard<std::mutex> lock(calls_mutex);
        return submitted;
    }
    std::vector<SubmitRequest> cancelledCopy() {
        std::lock_guard<std::mutex> lock(calls_mutex);
        return cancelled;
    }

    AutoOpenCloseBook book;
    CloseReservationLedger ledger{true};
    std::unique_ptr<AutoOpenCloseExecutor> executor;
    std::vector<Step> script;  // set before `execute`; read by the submitting thread only

private:
    SubmitResult onSubmit(const SubmitRequest& request) {
        std::size_t n = 0;
        {
            std::lock_guard<std::mutex> lock(calls_mutex);
            n = submitted.size();
            submitted.push_back(request);
        }
        if (n >= script.size()) {
            ADD_FAILURE() << "unscripted submit of " << request.child.child_id;
            return SubmitResult::REJECTED;
        }
        const Step& step = script[n];
        if (step.before) step.before();
        if (step.throws) throw std::runtime_error("broker link lost");
        return step.answer;
    }
    bool onCancel(const SubmitRequest& request) {
        std::lock_guard<std::mutex> lock(calls_mutex);
        cancelled.push_back(request);
        return failedCancels.count(request.child.child_id) == 0;
    }

    std::mutex calls_mutex;  // guards the two call records (callbacks may run on several threads)
    std::vector<SubmitRequest> submitted;
    std::vector<SubmitRequest> cancelled;

protected:
    std::set<std::string> failedCancels;  // child ids whose cancel call fails (set before it runs)
};

}  // namespace autotest
