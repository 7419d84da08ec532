#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

// SendRefusalHolds: how long a refusal that sent nothing keeps stops from firing again.
//
// Owns, per instrument, the hold a refusal for the trading phase ("非交易时段") puts on its
// stops, and, per stop, the wait after the API's flow control refused its real order.
//
// Entry points: onPhaseRefusal, phaseHold, onContinuousReport, onClosedReport, rearmedByPerson,
// onFlowControlRefusal, flowControlWaiting, forgetStop, clear.
//
// Invariants (the bounds keep a refusal that does not pass from firing stops in a loop):
// - a phase refusal while the instrument's last report was continuous trading (or no report
//   came) shuts it for kPhaseRefusalHold; a second one within kPhaseRefusalRepeatWindow of the
//   first, from an order sent after the hold ended, shuts it until a report of continuous
//   trading, as does any refusal while the last report was not continuous trading;
// - a person's new, started or changed stop lifts the hold of a refusal under a continuous
//   report at once (the repeat window still counts), never the hold of a closed report;
// - a stop waits kFlowControlWait after each flow-control refusal and gives up after
//   kMaxFlowControlRefusals in a row.
//
// Threads: none; the engine calls it under engine_mutex. Time is passed in.
class SendRefusalHolds {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds kPhaseRefusalHold{3000};
    static constexpr std::chrono::milliseconds kPhaseRefusalRepeatWindow{30000};
    static constexpr std::chrono::milliseconds kFlowControlWait{1000};
    static constexpr int kMaxFlowControlRefusals = 5;

    enum class PhaseHold {
        None,
        Brief,        // a few seconds after one refusal under a continuous (or no) report
        Repeated,     // refused again within the window: until a report of continuous trading
        ClosedReport  // refused while the last report was not continuous: until such a report
    };

    // A refusal for the phase of an order of `instrument`; returns the hold it is under now.
    PhaseHold onPhaseRefusal(const std::string& instrument, bool last_report_closed,
                             Clock::time_point now);
    PhaseHold phaseHold(const std::string& instrument, Clock::time_point now) const;
    // A report for `key` (an instrument or product id, `productOf` tells an instrument's).
    template <typename ProductOf>
    void onContinuousReport(const std::string& key, ProductOf productOf) {
        for (auto it = phase_.begin(); it != phase_.end();) {
            if (it->first == key || productOf(it->first) == key) {
                it = phase_.erase(it);
            } else {
                ++it;
            }
        }
    }
    template <typename ProductOf>
    void onClosedReport(const std::string& key, ProductOf productOf) {
        for (auto& entry : phase_) {
            if (entry.first == key || productOf(entry.first) == key) {
                entry.second.hold = PhaseHold::ClosedReport;
            }
        }
    }
    void rearmedByPerson(const std::string& instrument, Clock::time_point now);

    // A flow-control refusal of the stop's order: true while it may wait for another crossing,
    // false once the refusals in a row reach the bound.
    bool onFlowControlRefusal(const std::string& conditional_order_id, Clock::time_point now);
    bool flowControlWaiting(const std::string& conditional_order_id, Clock::time_point now) const;
    bool anyFlowControlWait() const { return !flow_.empty(); }
    bool anyPhaseHold() const { return !phase_.empty(); }
    // The stop was sent, ended, re-armed by a person or removed.
    void forgetStop(const std::string& conditional_order_id) { flow_.erase(conditional_order_id); }
    void clear();

  private:
    struct PhaseEntry {
        PhaseHold hold = PhaseHold::None;
        Clock::time_point first_refusal;
        Clock::time_point brief_until;
    };
    struct FlowEntry {
        int refusals = 0;
        Clock::time_point wait_until;
    };
    std::unordered_map<std::string, PhaseEntry> phase_;
    std::unordered_map<std::string, FlowEntry> flow_;
};
