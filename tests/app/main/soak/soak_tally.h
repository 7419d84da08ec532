/*
 * Keeps running counts per invariant name and turns them into a text report. Checks call
 * compared() or skipped() as they run, add() folds one tally into another, and report() reads the
 * totals without changing them. The counts and the name list are joined only inside report(): the
 * list fixes the order and makes untouched invariants visible, while a counted name that is not
 * listed is still printed. Names are matched as exact strings, and nothing rejects an unknown one
 * when it is counted.
 */
#pragma once

// What the soak's invariants actually looked at: per invariant, how many comparisons it made
// and how many it skipped, by reason. A report lists every invariant, and names those that
// compared nothing, so that a reader sees which promises a run exercised.

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace soak {

// Every invariant the soak checks, in the report's order.
inline const std::vector<std::string>& invariantNames() {
    // Built once, on the first call, and shared by later callers. A string here has to equal the
    // one passed to compared() or skipped() letter for letter. If the two differ, the listed name
    // is reported as having compared nothing, and the counted spelling turns up as a separate line
    // after the listed ones. The order of entries is the order of report lines, so a new invariant
    // belongs beside its relatives.
    static const std::vector<std::string> names = {
        "request.one_answer",
        "request.answer_type",
        "order.one_per_client_id",
        "order.broker_status",
        "order.under_client_id",
        "order.no_phantom_working",
        "order.broker_reaches_client",
        "order.sent_at_broker_or_not_sent",
        "order.live_never_backwards",
        "order.old_day_final_fills",
        "order.unknown_send_settles",
        "order.failed_call_sends_nothing",
        "trade.reaches_client",
        "trade.realtime_once",
        "trade.commission_equals_broker",
        "trade.split_equals_broker",
        "trade.answer_split",
        "trade.position_after",
        "reservation.within_working_close",
        "positions.equal_broker",
        "positions.book_equals_broker",
        "positions.client_rows_equal_broker",
        "auto.legs_at_broker",
        "auto.parent_ends_as_legs",
        "auto.parent_end_at_broker",
        "replace.outcome",
        "replace.shown_working_is_target",
        "login.failure_code_documented",
        "stop.real_order_reported",
        "stop.real_order_at_broker",
        "exercise.broker_result",
        "exercise.never_backwards",
        "stop.fires_once",
        "stop.follows_real_order",
        "stop.crossed_fires",
        "stop.fires_when_crossed",
        "stop.waits_when_not_crossed",
        "stop.fires_to_an_end",
        "stop.shows_suspension",
        "stop.trust_returns",
        "stop.set_enabled",
        "stop.stopped_never_fires",
        "stop.armed_across_md_edge",
        "stop.stopped_by_trader_loss",
        "stop.started_again",
        "stop.modify_waiting",
        "stop.modify_shown",
        "stop.cancel_waiting",
        "md.subscribe_ready",
        "md.unsubscribe_ready",
        "md.ticks_after_reconnect",
        "md.unsubscribed_stays_quiet",
        "md.reconnects",
        "md.login_refusal_shown",
        "md.login_refusal_cleared",
        "session.ready_after_edge",
        "session.ready_within_bound",
        "session.ended_documented",
        "day.noticed",
        "day.no_order_unconfirmed",
        "order.old_day_not_working",
        "login.refusal_ends",
        "bootstrap.failed_documented",
        "settlement.decline_ends",
        "settlement.refusal_ends",
        "password.answered_once",
        "client.reconnects",
        "exercise.sent_at_broker_or_not_sent",
        "order.not_sent_reported_once",
        "send.answer_after_release",
        "send.ready_after_edge",
        "send.resend_answer",
        "send.resend_sends_nothing",
        "send.one_broker_order_per_client_id",
        "secrets.not_stored",
        "secrets.not_in_output",
        "secrets.token_only_in_token_file",
        "secrets.not_in_replies",
        "lock.plan_as_documented",
        "lock.at_broker_as_sent",
        "bank.reported_once",
        "bank.balance_shown",
        "bank.account_shown",
        "bank.repeal_fails",
        "bank.replayed_notice_ignored",
        "sysid.order_shown",
        "sysid.cancel_by_shown_id",
        "sysid.front_fills_shown_id",
        "night.order_of_trading_day",
        "status.order_rejected_at_exchange",
        "status.trading_again",
        "status.stop_waits_out_of_continuous",
        "other.order_under_reference",
        "md.steady_ticks_reach_client",
        "session.idle_logout",
        "session.idle_logout_shown",
        "login.position_answer_outcome",
        "login.query_refusal_named",
        "settlement.confirmed_elsewhere_not_asked",
        "password.wrong_ends_session",
        "login.completes",
        "session.ready",
        "logout",
        "start",
        "other.login",
        "other.insert",
        "other.cancel",
        "other.confirm",
        "other.password_change",
        "bank.answered",
        "order.cancel_working",
        "order.cancel_ends",
        "order.failed_call_reported",
        "cancel.failed_call_reported",
        "exercise.cancel_pending",
        "exercise.cancel_ends",
        "query.answer_ends",
        "send.armed",
        "cancel.rejection_reported",
        "cancel.sent_at_broker_or_reported",
        "cancel.not_sent_reported_once",
        "withdrawal.sent_at_broker_or_reported",
        "withdrawal.not_sent_reported_once",
        "site_list.before_queued_query",
        "exercise.sent_is_at_broker_or_ended",
        "exercise.not_sent_reported",
        "exercise.not_sent_resend_refused",
        "auto.option_parent_reported",
        "auto.close_within_broker_free",
        "stop.shows_refused_subscription",
        "stop.refused_subscription_sent_again",
        "stop.refused_for_phase_waits",
        "md.armed_stop_instrument_ticks",
        "md.held_instrument_ticks",
        "order.refusal_warranted",
        "login.failure_warranted",
        // refusals that pass, answers before returns, slow client, full disk
        "auto.cancel_fault_not_requested",
        "auto.cancel_fault_leg_works",
        "auto.cancel_ends_as_legs",
        "stop.flow_refusal_waits",
        "stop.flow_refusal_fires_later",
        "stop.flow_refusal_one_order",
        "stop.phase_refusal_fires_later",
        "request.answer_before_return",
        "client.slow_catches_up",
        "client.slow_closed_4001",
        "disk.full_create_refused",
        "disk.full_status_shown",
        "disk.full_no_stop_armed",
        "disk.works_again",
        "away.caught_up",
        "away.owed_cancel_notice",
        "away.owed_withdrawal_notice",
        "away.other_terminal_shown",
        "account.no_leak",
        "dayend.held_returns_last_word",
        "dayend.held_fill_trades_shown",
        "dayend.unanswered_last_word",
        "auto.id_per_account",
        "auto.last_word_after_other_account",
        "auto.double_cancel_ends",
        "dayend.away_words_told",
        "dayend.away_stop_words_told",
        "stop.two_refused_for_phase_wait",
        "stop.two_refused_for_phase_fire_later",
        "client.slow_reader_answer_bound",
        "stop.waits_for_phase_after_md_password_end",
        "stop.fires_after_md_password_end",
        // costs on their way across a live switch, a full data root across it
        "dayend.close_costs_as_broker",
        "dayend.close_split_as_broker",
        "dayend.first_trade_backfill",
        "disk.switch_no_stop_armed",
        "disk.orders_go_while_full",
        "disk.ready_once_freed",
        "dayend.withdrawal_lost_told",
    };
    return names;
}

// Holds no lock, so calls on one tally from several threads need to be serialised by the caller;
// separate tallies joined later with add() avoid sharing.
class Tally {
  public:
    // The first mention of a name creates its entry with zero counts, so no registration is
    // needed. Passing n = 0 still creates the entry, which is enough to give an unlisted name a
    // line in the report.
    void compared(const std::string& invariant, long n = 1) { counts_[invariant].compared += n; }
    // Counts are kept per reason text, so the text should be a fixed phrase: a reason containing
    // an id or a price would open a new entry for each value and lengthen the report line.
    void skipped(const std::string& invariant, const std::string& why, long n = 1) {
        counts_[invariant].skipped[why] += n;
    }
    // Sums rather than replaces, so adding the same tally twice counts its work twice. Names and
    // reasons found only in the other tally are created here, and the other tally is left as it
    // was.
    void add(const Tally& other) {
        for (const auto& c : other.counts_) {
            counts_[c.first].compared += c.second.compared;
            for (const auto& s : c.second.skipped) counts_[c.first].skipped[s.first] += s.second;
        }
    }
    // Looks up with find because operator[] would insert an entry and cannot be used in a const
    // method. Zero means either that the name was never counted or that it was only skipped; the
    // result does not tell these apart.
    long comparedOf(const std::string& invariant) const {
        const auto it = counts_.find(invariant);
        return it == counts_.end() ? 0 : it->second.compared;
    }

    // One line per invariant: "<name>: <n> compared, <m> skipped (<why>: <k>, ...)", the
    // known ones first; those that compared nothing are named again at the end.
    std::string report() const {
        std::ostringstream out;
        // A copy, because names outside the shared list are appended to it below.
        std::vector<std::string> names = invariantNames();
        // Unlisted names follow in the map's sorted order, so two runs with equal counts print
        // equal reports.
        for (const auto& c : counts_) {
            if (std::find(names.begin(), names.end(), c.first) == names.end()) names.push_back(c.first);
        }
        std::vector<std::string> idle;
        for (const auto& name : names) {
            const auto it = counts_.find(name);
            // A listed invariant with no entry gets a zero Count and prints "0 compared, 0
            // skipped" instead of being left out.
            const Count count = it == counts_.end() ? Count{} : it->second;
            long skippedTotal = 0;
            for (const auto& s : count.skipped) skippedTotal += s.second;
            // With 2 comparisons, 3 skips for "no order" and 1 for "closed", the line reads "2
            // compared, 4 skipped (closed: 1, no order: 3)": the total is summed over the reasons,
            // which come out sorted by text.
            out << "  " << name << ": " << count.compared << " compared, " << skippedTotal
                << " skipped";
            if (!count.skipped.empty()) {
                out << " (";
                bool first = true;
                for (const auto& s : count.skipped) {
                    out << (first ? "" : ", ") << s.first << ": " << s.second;
                    first = false;
                }
                out << ")";
            }
            out << "\n";
            // Skips do not count as comparisons, so an invariant skipped 50 times and compared 0
            // times is still named in the closing line.
            if (count.compared == 0) idle.push_back(name);
        }
        if (!idle.empty()) {
            out << "  compared nothing:";
            for (const auto& name : idle) out << " " << name;
            out << "\n";
        }
        return out.str();
    }

  private:
    struct Count {
        long compared = 0;
        // Reason text to number of skips; no separate total is stored, so the parts and the
        // printed sum cannot drift apart.
        std::map<std::string, long> skipped;
    };
    // Contains only names that were counted or merged in; listed invariants that were never
    // touched have no entry, which is why readers must handle a missing key.
    std::map<std::string, Count> counts_;
};

}  // namespace soak
