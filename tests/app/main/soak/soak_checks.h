#pragma once

// The invariants a trader relies on, checked at a quiet point against the broker's own listing
// and against everything the client was told. Each check returns the breaks it found as texts;
// a check that waits for the gateway to catch up waits on messages, never on a clock alone.

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "soak_tally.h"
#include "soak_world.h"

namespace soak {

struct Break {
    std::string invariant;
    std::string detail;
};
using Breaks = std::vector<Break>;

// Checks that are known to break until another branch's mend is merged: left out unless the
// run enables them (SOAK_ENABLE_ALL=1).
inline const std::set<std::string>& knownOpenChecks() {
    static const std::set<std::string> open = {};
    return open;
}

// The codes a failed loading is documented to end with.
inline bool documentedBootstrapError(const std::string& code) {
    static const std::set<std::string> codes = {
        "QRY_ORDER_FAILED", "QRY_TRADE_FAILED", "QRY_POSITION_FAILED", "QRY_EXCHANGE_FAILED",
        "QRY_PRODUCT_FAILED", "QRY_INVESTOR_FAILED", "QRY_BROKER_TRADING_PARAMS_FAILED",
        "QRY_ACCOUNT_FAILED", "QRY_POSITION_DETAIL_FAILED", "QRY_EXEC_ORDER_FAILED",
        "QRY_INSTRUMENT_FAILED", "QRY_SETTLEMENT_CONFIRM_FAILED", "QRY_SETTLEMENT_INFO_FAILED",
        "SETTLEMENT_CONFIRM_FAILED", "SETTLEMENT_CONFIRM_CANCELLED"};
    return codes.count(code) > 0;
}

inline const char* clientStatusOf(const std::string& brokerStatus) {
    if (brokerStatus == "0") return "FILLED";
    if (brokerStatus == "1" || brokerStatus == "2") return "PART_FILLED";
    if (brokerStatus == "3" || brokerStatus == "4") return "SUBMITTED";
    if (brokerStatus == "5") return "CANCELED";
    if (brokerStatus == "b") return "NOT_TOUCHED";
    if (brokerStatus == "c") return "TOUCHED";
    return "UNKNOWN";
}

inline OrderKey brokerKeyOf(const json& o) {
    return {o.value("front_id", 0), o.value("session_id", 0), trim(o.value("order_ref", ""))};
}

inline std::string keyText(const OrderKey& k) {
    return std::to_string(std::get<0>(k)) + "/" + std::to_string(std::get<1>(k)) + "/" +
           std::get<2>(k);
}

// The side a trade moves and by how much: an open adds to its direction's side, a close takes
// from the other one.
inline std::pair<std::string, int> sideMove(const json& t) {
    const bool buy = t.value("direction", "") == "BUY";
    const bool open = t.value("offset", "") == "OPEN";
    const int v = t.value("volume", 0);
    if (open) return {buy ? "LONG" : "SHORT", v};
    return {buy ? "SHORT" : "LONG", -v};
}

// The broker's long and short position of the trade's instrument right after each trade, worked
// out from the start of the day and the day's trades in their order.
inline std::map<std::string, std::pair<long, long>> positionsAfterTrades(const json& listing) {
    std::map<std::pair<std::string, std::string>, long> pos;
    for (const auto& p : listing["positions"])
        pos[{p["instrument_id"], p["direction"]}] += p["yesterday_at_start"].get<long>();
    std::map<std::string, std::pair<long, long>> after;
    for (const auto& t : listing["trades"]) {
        const std::string inst = t["instrument_id"];
        const auto move = sideMove(t);
        pos[{inst, move.first}] += move.second;
        after[trim(t["trade_id"])] = {pos[{inst, "LONG"}], pos[{inst, "SHORT"}]};
    }
    return after;
}

class Checks {
  public:
    Checks(World& world, bool enableAll) : w_(world), all_(enableAll) {}

    // Where the comparisons are counted from now on: a quiet point's last pass, or the run's.
    void countInto(Tally* tally) { t_ = tally; }
    Tally& tally() { return *t_; }

    bool enabled(const std::string& name) const {
        return all_ || knownOpenChecks().count(name) == 0;
    }

    // Every request of this process answered exactly once, as "<type>.ack" or "error" (events
    // that echo a request's req_id, as a replacement's outcome, are not answers).
    Breaks answers() {
        Breaks out;
        for (const auto& s : w_.sent) {
            if (s.process != w_.processIndex) {
                t_->skipped("request.one_answer", "an earlier process's");
                continue;
            }
            t_->compared("request.one_answer");
            const auto it = w_.picture.answers.find(s.reqId);
            const std::size_t n = it == w_.picture.answers.end() ? 0 : it->second.size();
            if (n != 1) {
                out.push_back({"request.one_answer", s.type + " " + s.reqId + " answered " +
                                                         std::to_string(n) + " times"});
                continue;
            }
            const std::string& type = it->second.front();
            // conditional_order.query is answered by the snapshot itself.
            const std::string want = s.type == "conditional_order.query" ? "conditional_order.snapshot" : s.type + ".ack";
            t_->compared("request.answer_type");
            // An `error` answers a well-formed request of a known type only at the login gate.
            const std::string code = w_.picture.errorCodes.count(s.reqId) ? w_.picture.errorCodes.at(s.reqId) : "";
            if (type == "error" && code != "NOT_LOGGED_IN")
                out.push_back({"request.answer_type", s.type + " " + s.reqId + " answered as error " + code});
            else if (type != want && type != "error")
                out.push_back({"request.answer_type", s.type + " answered as " + type});
        }
        return out;
    }

    // Orders: one broker order per client id; every order of this process under its id with
    // the broker's status and traded volume; nothing working the broker does not hold.
    Breaks orders(const json& listing) {
        Breaks out;
        std::map<OrderKey, json> broker;
        for (const auto& o : listing["orders"]) broker[brokerKeyOf(o)] = o;
        for (const auto& c : w_.picture.keysOfClientId) {
            t_->compared("order.one_per_client_id");
            if (c.second.size() > 1)
                out.push_back({"order.one_per_client_id",
                               c.first + " names " + std::to_string(c.second.size()) + " orders"});
        }
        const std::string day = listing.value("trading_day", "");
        std::map<std::string, std::map<OrderKey, json>> earlier;
        for (const auto& e : listing.value("earlier_days", json::array()))
            for (const auto& o : e["orders"]) earlier[e.value("trading_day", "")][brokerKeyOf(o)] = o;
        for (const auto& p : w_.picture.orders) {
            const json& d = p.second;
            if (d.value("trading_day", "") != day) {
                t_->skipped("order.broker_status", "another trading day");
                oldDayOrder(p.first, d, earlier, out);
                continue;
            }
            const auto b = broker.find(p.first);
            const bool working = d.value("order_terminal", true) == false;
            if (b == broker.end()) {
                t_->compared("order.no_phantom_working");
                if (working)
                    out.push_back({"order.no_phantom_working", keyText(p.first) + " " + d.dump()});
                continue;
            }
            compareOrder(p.first, d, b->second, out);
        }
        // From the broker's side: every order of the day reached the client under its key.
        for (const auto& b : broker) {
            t_->compared("order.broker_reaches_client");
            if (!w_.picture.orders.count(b.first))
                out.push_back({"order.broker_reaches_client", keyText(b.first) + " " + b.second.dump()});
        }
        sentAtBrokerOrNotSent(broker, earlier, out);
        countSince("order.live_never_backwards", "live", w_.picture.liveOrderUpdates, true);
        countSince("order.live_never_backwards", "across", w_.ordersComparedAcross, false);
        for (const auto& text : w_.picture.backwards) out.push_back({"order.live_never_backwards", text});
        for (const auto& text : w_.ordersBackAcross) out.push_back({"order.live_never_backwards", text});
        countSince("exercise.never_backwards", "live", w_.execComparedLive, false);
        countSince("exercise.never_backwards", "across", w_.execComparedAcross, false);
        for (const auto& text : w_.execBackwards) out.push_back({"exercise.never_backwards", text});
        return out;
    }

    // The end of a quiet point: the comparisons counted so far are not counted again.
    void quietPointDone() {
        for (const auto& p : pending_) countedUpTo_[p.first] = p.second;
        // Position answers that come from here on were asked of positions as they stand now.
        if (pendingSig_ != stableSig_) {
            stableSig_ = pendingSig_;
            stableFrom_ = w_.log.size();
        }
        if (pendingOrdersSig_ != stableOrdersSig_) {
            stableOrdersSig_ = pendingOrdersSig_;
            stableOrdersFrom_ = w_.log.size();
        }
    }

    // Every order the client was told went out (an accepted order.new, whichever edge its
    // answer crossed) is at the broker under its id, on its day or an earlier one, or was
    // reported ended as never at the broker or refused by it; the one-per-id check says "once".
    // A "not sent" is held to the broker's record: no order the exchange took of that content
    // stands at the broker unclaimed by another id. An earlier process's sends are held to
    // what the client knew of them before the kill; one killed before a report named its
    // broker key is looked for at the broker by its content (the next process reports it
    // under its reference only).
    void sentAtBrokerOrNotSent(const std::map<OrderKey, json>& broker,
                               const std::map<std::string, std::map<OrderKey, json>>& earlier,
                               Breaks& out) {
        const auto held = [&](const OrderKey& k) {
            if (broker.count(k)) return true;
            for (const auto& day : earlier)
                if (day.second.count(k)) return true;
            return false;
        };
        std::set<OrderKey> taken;  // unclaimed broker orders matched to a send below
        for (const auto& e : w_.sentBeforeKill) {
            bool atBroker = false;
            for (const auto& k : e.second.keys) atBroker = atBroker || held(k);
            if (atBroker || e.second.notSent) {
                t_->compared("order.sent_at_broker_or_not_sent");
                continue;
            }
            if (e.second.keys.empty()) {
                // No report named where it went before the kill: the broker's record decides.
                const auto match = unclaimedLike(e.second.content, e.second.day, broker, earlier, taken);
                if (!match) {
                    // Documented: a new process keeps nothing of an earlier one's sends, and the
                    // broker has none: the kill came before the call left.
                    t_->skipped("order.sent_at_broker_or_not_sent",
                                "killed before its call left (the broker holds none; nothing kept across a restart)");
                    continue;
                }
                taken.insert(*match);
                t_->compared("order.sent_at_broker_or_not_sent");
                continue;
            }
            t_->compared("order.sent_at_broker_or_not_sent");
            out.push_back({"order.sent_at_broker_or_not_sent",
                           e.first + " was answered sent by process " + std::to_string(e.second.process) + " (day " +
                               e.second.day + ") under " + keyText(*e.second.keys.begin()) +
                               ", but the broker holds it on no day and it was not reported not sent"});
        }
        for (const auto& cid : w_.picture.toldSent) {
            const auto keys = w_.picture.keysOfClientId.find(cid);
            bool atBroker = false, notSent = false;
            if (keys != w_.picture.keysOfClientId.end())
                for (const auto& k : keys->second) atBroker = atBroker || held(k);
            const auto last = w_.picture.lastOfClientId.find(cid);
            if (last != w_.picture.lastOfClientId.end()) {
                const json& d = last->second;
                notSent = d.value("order_terminal", false) && d.value("order_submit_status", "") == "INSERT_REJECTED" &&
                          trim(d.value("order_sys_id", "")).empty();
            }
            // The broker's refusal of the insert, an `error` naming the id, is its report too.
            if (!atBroker && w_.picture.refusedClientIds.count(cid)) notSent = true;
            t_->compared("order.sent_at_broker_or_not_sent");
            if (!atBroker && !notSent) {
                out.push_back({"order.sent_at_broker_or_not_sent",
                               cid + " was answered sent, but is neither at the broker nor reported not sent"});
                continue;
            }
            if (atBroker) continue;
            // Told not sent: the broker must not hold an order of it the exchange took.
            const json content = w_.sentContent(cid);
            const auto match = unclaimedLike(content, w_.ackDay(cid), broker, earlier, taken, true);
            if (match) {
                taken.insert(*match);
                out.push_back({"order.sent_at_broker_or_not_sent",
                               cid + " was reported not sent, but the broker took an order of its content under " +
                                   keyText(*match) + " that no other id claims: " + content.dump()});
            }
        }
    }

    // A broker order of the content of an order.new, of its day, from one of the gateway's own
    // sessions, that no process reported under a client id of its own and no send matched yet;
    // with `exchangeTook` only one the exchange numbered.
    std::optional<OrderKey> unclaimedLike(const json& content, const std::string& day,
                                          const std::map<OrderKey, json>& broker,
                                          const std::map<std::string, std::map<OrderKey, json>>& earlier,
                                          const std::set<OrderKey>& taken, bool exchangeTook = false) const {
        if (!content.contains("instrument_id")) return std::nullopt;
        const auto ofDay = [&]() -> const std::map<OrderKey, json>* {
            const auto d = earlier.find(day);
            if (d != earlier.end()) return &d->second;
            return &broker;
        }();
        for (const auto& b : *ofDay) {
            const json& o = b.second;
            if (w_.claimedKeys.count(b.first) || taken.count(b.first) ||
                w_.otherSessions.count(std::get<1>(b.first)))
                continue;
            if (exchangeTook && trim(o.value("order_sys_id", "")).empty()) continue;
            if (o.value("instrument_id", "") == content.value("instrument_id", "") &&
                o.value("direction", "") == content.value("direction", "") &&
                o.value("offset", "") == content.value("offset", "") &&
                std::fabs(o.value("limit_price", 0.0) - content.value("price", 0.0)) < 1e-9 &&
                o.value("volume", 0) == content.value("volume", 0))
                return b.first;
        }
        return std::nullopt;
    }

    // Every broker trade of the day reached the client in this process: live at most once, or
    // in an answer; the live event's split and commission are the broker's, and the positions
    // it carries the broker's right after it (or -1).
    Breaks trades(const json& listing) {
        Breaks out;
        const auto after = positionsAfterTrades(listing);
        for (const auto& t : listing["trades"]) {
            const std::string id = trim(t["trade_id"]);
            const auto seen = w_.picture.trades.find(id);
            t_->compared("trade.reaches_client");
            if (seen == w_.picture.trades.end() || (seen->second.realtime == 0 && !seen->second.inAnswer)) {
                out.push_back({"trade.reaches_client", id + " " + t.dump()});
                continue;
            }
            const TradeSeen& s = seen->second;
            t_->compared("trade.realtime_once");
            if (s.realtime > 1)
                out.push_back({"trade.realtime_once", id + " live " + std::to_string(s.realtime) + " times"});
            // What the last answer row (and the backfills after it) gave, for every trade an
            // answer showed, whether or not it also came live.
            if (s.inAnswer && enabled("trade.answer_split")) {
                t_->compared("trade.answer_split");
                Breaks answered;
                compareFigures(id, t, s.answerCommission, s.answerSplit, answered, false);
                for (auto& b : answered) {
                    // A process that did not see the close live replays the day from its start,
                    // without the lots a declaration held at the time (documented; seed
                    // 52827475652622): its split of such a close may differ.
                    if (b.invariant == "trade.split_equals_broker" && s.realtime == 0 &&
                        declaredToday(listing, t.value("instrument_id", ""))) {
                        t_->skipped("trade.answer_split", "replayed without the holds of a declaration");
                        continue;
                    }
                    out.push_back({"trade.answer_split", b.invariant + " " + b.detail});
                }
            } else if (s.inAnswer) {
                t_->skipped("trade.answer_split", "known open");
            }
            if (s.realtime == 0) continue;
            compareFigures(id, t, s.commission, s.split, out);
            liveSplit(id, t, s, out);
            for (const auto& pos : s.positions) {
                const auto want = after.at(id);
                // -1 only where the gateway cannot know the position: the fill came while a
                // position answer was on its way (or the login's never came), and until the
                // instrument's details answered after it.
                const bool unknownAllowed = s.unknownPositionAllowed;
                if ((pos.first == -1 || pos.second == -1) && unknownAllowed) {
                    t_->skipped("trade.position_after", "-1 while a position answer was on its way");
                    continue;
                }
                t_->compared("trade.position_after");
                const bool longOk = (pos.first == -1 && unknownAllowed) || pos.first == want.first;
                const bool shortOk = (pos.second == -1 && unknownAllowed) || pos.second == want.second;
                if (!longOk || !shortOk)
                    out.push_back({"trade.position_after", id + " said " + std::to_string(pos.first) + "/" +
                                                               std::to_string(pos.second) + ", broker " +
                                                               std::to_string(want.first) + "/" +
                                                               std::to_string(want.second)});
            }
        }
        return out;
    }

    // The close volume the gateway holds reserved never exceeds what the broker's working close
    // orders still have to trade, per instrument and side: nothing stays reserved for an order
    // that ended. It equals it unless the ledger only observes: then an order the ledger could
    // not reserve for (a close of lots opened after the last position answer) still goes, and
    // the gateway holds less. The tally names each such one-sided comparison.
    Breaks reservations(const json& listing, const json& metrics) {
        std::map<std::string, long> broker, gateway;
        for (const auto& o : listing["orders"]) {
            if (!o.value("working", false) || o.value("offset", "") == "OPEN") continue;
            const std::string side = o.value("direction", "") == "SELL" ? "LONG" : "SHORT";
            broker[o.value("instrument_id", "") + " " + side] += o.value("volume_remaining", 0);
        }
        for (const auto& r : metrics.value("reserved_close_volume", json::array()))
            gateway[r.value("instrument_id", "") + " " + r.value("position_side", "")] +=
                r.value("volume", 0);
        const bool observing = metrics.value("mode", "") == "OBSERVE_ACTIVITY_ONLY";
        std::set<std::string> keys;
        for (const auto& g : gateway) keys.insert(g.first);
        for (const auto& b : broker) keys.insert(b.first);
        for (const auto& k : keys) {
            const long g = gateway.count(k) ? gateway.at(k) : 0;
            const long b = broker.count(k) ? broker.at(k) : 0;
            if (g < b && observing) {
                t_->skipped("reservation.within_working_close", "below the broker's: the ledger only observes");
                continue;
            }
            t_->compared("reservation.within_working_close");
            if (g != b)
                return {{"reservation.within_working_close", "gateway " + json(gateway).dump() +
                                                                 ", broker " + json(broker).dump() +
                                                                 ", mode " + metrics.value("mode", "")}};
        }
        return {};
    }

    // The gateway's own position book (what it splits closes, sizes AUTO legs and admits closes
    // from) holds the broker's today's and yesterday's volumes of every instrument and side.
    Breaks positionBook(const json& listing, const json& metrics) {
        std::map<std::string, long> broker, gateway;
        for (const auto& p : listing["positions"]) {
            const std::string side = p.value("direction", "") == "LONG" ? "long" : "short";
            const std::string inst = p.value("instrument_id", "");
            broker[inst + " " + side + "_today"] += p.value("today", 0L);
            broker[inst + " " + side + "_yesterday"] += p.value("yesterday", 0L);
        }
        for (const auto& r : metrics.value("position_book", json::array())) {
            const std::string inst = r.value("instrument_id", "");
            for (const char* f : {"long_today", "long_yesterday", "short_today", "short_yesterday"})
                gateway[inst + " " + f] += r.value(f, 0L);
        }
        for (auto* m : {&broker, &gateway})
            for (auto it = m->begin(); it != m->end();) it = it->second == 0 ? m->erase(it) : std::next(it);
        t_->compared("positions.book_equals_broker");
        if (broker == gateway) return {};
        return {{"positions.book_equals_broker", "gateway " + json(gateway).dump() + ", broker " + json(broker).dump()}};
    }

    // The client's last position answer (its `position.update` rows, whoever asked: a login, a
    // refresh, the client) is the broker's positions, per instrument and side, in total, today's
    // and frozen by working closes (a long row's close freeze is its `short_frozen`, a short
    // row's its `long_frozen`). Compared once the broker's positions, trades and declarations
    // stood still from before the answer came (an answer is the broker's figure of the moment it
    // was asked).
    Breaks clientPositions(const json& listing) {
        const char* name = "positions.client_rows_equal_broker";
        scanPositionAnswers();
        json sig = {listing.value("trading_day", ""), listing["positions"], listing["trades"].size(),
                    listing.value("exec_orders", json::array())};
        pendingSig_ = sig.dump();
        json orderSig = json::array();
        for (const auto& o : listing.value("orders", json::array()))
            orderSig.push_back({keyText(brokerKeyOf(o)), o.value("working", false),
                                o.value("volume_remaining", 0)});
        pendingOrdersSig_ = orderSig.dump();
        if (pendingSig_ != stableSig_) {
            t_->skipped(name, "the broker's positions moved in this step");
            return {};
        }
        if (!lastAnswer_ || lastAnswerAt_ < stableFrom_) {
            t_->skipped(name, "no answer since the positions last moved");
            return {};
        }
        // The volume closes froze moves with the orders (a replacement cancels a close and sends
        // another: frozen 3, 0, 3 within one step), so it is compared only once the broker's
        // orders stood still too from before the answer came.
        const bool frozenStable = pendingOrdersSig_ == stableOrdersSig_ && lastAnswerAt_ >= stableOrdersFrom_;
        if (!frozenStable) t_->skipped(name, "frozen: the broker's orders moved since the answer was asked");
        std::map<std::string, std::array<long, 3>> broker, client;
        for (const auto& p : listing["positions"]) {
            if (p.value("position", 0L) == 0) continue;
            auto& b = broker[p.value("instrument_id", "") + " " + p.value("direction", "")];
            b[0] += p.value("position", 0L);
            b[1] += p.value("today", 0L);
            if (frozenStable) b[2] += p.value("frozen_today", 0L) + p.value("frozen_yesterday", 0L);
        }
        for (const auto& r : *lastAnswer_) {
            if (!r.contains("instrument_id") || r.value("position", 0L) == 0) continue;
            const bool isLong = r.value("pos_direction", "") == "LONG";
            auto& c = client[r.value("instrument_id", "") + " " + r.value("pos_direction", "")];
            c[0] += r.value("position", 0L);
            c[1] += r.value("today_position", 0L);
            if (frozenStable) c[2] += r.value(isLong ? "short_frozen" : "long_frozen", 0L);
        }
        t_->compared("positions.client_rows_equal_broker");
        if (broker == client) return {};
        json b = json::object(), c = json::object();
        for (const auto& x : broker) b[x.first] = x.second;
        for (const auto& x : client) c[x.first] = x.second;
        return {{"positions.client_rows_equal_broker",
                 "the client's last position answer [position, today, frozen] " + c.dump() + ", broker " + b.dump()}};
    }

    // A position answer's rows add up to the broker's positions.
    Breaks positions(const json& listing, const std::vector<json>& rows) {
        std::map<std::string, long> broker, client;
        for (const auto& p : listing["positions"]) {
            const long v = p.value("position", 0L);
            if (v != 0) broker[p.value("instrument_id", "") + " " + p.value("direction", "")] += v;
        }
        for (const auto& r : rows) {
            if (!r.contains("instrument_id")) continue;
            const long v = r.value("position", 0L);
            if (v != 0) client[r.value("instrument_id", "") + " " + r.value("pos_direction", "")] += v;
        }
        t_->compared("positions.equal_broker");
        if (broker == client) return {};
        return {{"positions.equal_broker", "answer " + json(client).dump() + ", broker " +
                                                json(broker).dump()}};
    }

    // Nothing in the data root (its logs and the instrument cache included) holds a password,
    // a bank secret or the token (outside the token file); nor does anything the processes
    // wrote to their standard output and error.
    Breaks secrets(const std::vector<std::string>& secretTexts) {
        Breaks out;
        std::error_code ec;
        for (const auto& e :
             std::filesystem::recursive_directory_iterator(w_.dataRoot(), ec)) {
            if (!e.is_regular_file()) continue;
            const std::string name = e.path().filename().string();
            const std::string text = testutil::readFile(e.path().string());
            t_->compared("secrets.not_stored");
            for (const auto& secret : secretTexts)
                if (text.find(secret) != std::string::npos)
                    out.push_back({"secrets.not_stored", name + " holds a secret"});
            t_->compared("secrets.token_only_in_token_file");
            if (name != ".orvex_token" && !w_.token.empty() && text.find(w_.token) != std::string::npos)
                out.push_back({"secrets.token_only_in_token_file", name + " holds the token"});
        }
        for (const auto& path : w_.outputFiles()) {
            const std::string text = testutil::readFile(path);
            t_->compared("secrets.not_in_output");
            for (const auto& secret : secretTexts)
                if (text.find(secret) != std::string::npos)
                    out.push_back({"secrets.not_in_output", path + " holds a secret"});
            if (!w_.token.empty() && text.find(w_.token) != std::string::npos)
                out.push_back({"secrets.not_in_output", path + " holds the token"});
        }
        return out;
    }

    // A fired stop's real order is reported under the client id the snapshot names, and the
    // broker holds it under the same exchange id. False in `settled` while a stop is firing.
    Breaks stops(const json& listing, const json& snapshot, bool& settled) {
        Breaks out;
        std::map<OrderKey, json> broker;
        for (const auto& o : listing["orders"]) broker[brokerKeyOf(o)] = o;
        settled = true;
        for (const auto& item : snapshot.value("items", json::array())) {
            const std::string status = item.value("status", "");
            const std::string cid = item.value("client_order_id", "");
            if (status == "TRIGGERING") settled = false;
            if (cid.empty() || (status != "TRIGGERED" && status != "PART_FILLED" && status != "FILLED")) {
                t_->skipped("stop.real_order_reported", "not fired");
                continue;
            }
            t_->compared("stop.real_order_reported");
            auto reported = std::find_if(w_.picture.orders.begin(), w_.picture.orders.end(),
                                         [&](const auto& o) { return o.second.value("client_order_id", "") == cid; });
            // A stop that fired in an earlier process: order ids do not outlive the process, so
            // its real order is reported under its order_ref, known by its exchange number.
            const std::string sysId = trim(item.value("order_sys_id", ""));
            if (reported == w_.picture.orders.end() && !sysId.empty()) {
                reported = std::find_if(w_.picture.orders.begin(), w_.picture.orders.end(), [&](const auto& o) {
                    const json& d = o.second;
                    return trim(d.value("order_sys_id", "")) == sysId &&
                           d.value("exchange_id", "") == item.value("exchange_id", "") &&
                           d.value("client_order_id", "") == trim(d.value("order_ref", ""));
                });
            }
            if (reported == w_.picture.orders.end()) {
                out.push_back({"stop.real_order_reported", cid + " of " + item.dump()});
                continue;
            }
            const auto b = broker.find(reported->first);
            t_->compared("stop.real_order_at_broker");
            if (b == broker.end())
                out.push_back({"stop.real_order_at_broker", keyText(reported->first) + " of " + item.dump()});
            else if (!item.value("order_sys_id", "").empty() &&
                     trim(item.value("order_sys_id", "")) != trim(b->second.value("order_sys_id", "")))
                out.push_back({"stop.real_order_at_broker", "under another exchange id: " + item.dump() + ", broker " + b->second.dump()});
        }
        return out;
    }

    // Every declaration the broker holds from this process is reported under the id it was
    // sent with, with the broker's result.
    Breaks exercises(const json& listing) {
        Breaks out;
        for (const auto& e : listing.value("exec_orders", json::array())) {
            const auto seen = w_.picture.execOrders.find(execKeyOf(e));
            if (seen == w_.picture.execOrders.end()) {
                // Every login's answer lists the day's declarations, an earlier process's too:
                // one this process never showed is one the client does not know of now. (The
                // other terminal of the account places no declarations.)
                t_->compared("exercise.broker_result");
                out.push_back({"exercise.broker_result",
                               std::string("this process never showed the broker's ") +
                                   (w_.execShown.count(execKeyOf(e)) ? "(an earlier process showed it) " : "") +
                                   e.dump()});
                continue;
            }
            t_->compared("exercise.broker_result");
            const std::string want = execResultOf(e.value("exec_result", ""));
            const json& d = seen->second;
            const std::string cid = d.value("client_exec_order_id", "");
            const bool ours = w_.picture.execIdsSent.count(cid) > 0;
            if (d.value("exec_result", "") != want || (!ours && cid != trim(e.value("exec_order_ref", ""))))
                out.push_back({"exercise.broker_result", d.dump() + ", broker " + e.dump()});
        }
        return out;
    }

    // AUTO parents against their legs at the broker: each leg's fill and end are the broker's,
    // the parent's figures add up its legs', and its end follows them: ended only once every
    // leg ended, FAILED only with nothing filled, COMPLETED only when a leg reached the market.
    Breaks autos(const json& listing) {
        Breaks out;
        std::map<OrderKey, json> broker;
        for (const auto& o : listing["orders"]) broker[brokerKeyOf(o)] = o;
        const std::string day = listing.value("trading_day", "");
        for (const auto& p : w_.picture.autoParents) {
            const json& a = p.second;
            const std::string status = a.value("status", "");
            if (status == "RECOVERY_REQUIRED") {
                t_->skipped("auto.parent_ends_as_legs", "waiting for recovery");
                continue;
            }
            std::vector<json> legs = a.value("close_items", json::array()).get<std::vector<json>>();
            const json open = a.value("open_item", json::object());
            if (open.value("volume", 0) > 0) legs.push_back(open);
            bool allEnded = true, anyAtMarket = false, otherDay = false;
            // From the broker's record of its legs: one the exchange took (reached the market),
            // one ended cancelled with volume left; and a leg never sent though it ended.
            std::string reachedMarket, cancelledAtBroker;
            bool unsentEnded = false;
            long filled = 0, closeFilled = 0;
            for (std::size_t i = 0; i < legs.size(); ++i) {
                const json& leg = legs[i];
                const bool isOpen = open.value("volume", 0) > 0 && i + 1 == legs.size();
                const int legFilled = leg.value("filled_volume", 0);
                filled += legFilled;
                if (!isOpen) closeFilled += legFilled;
                if (!leg.value("terminal", false)) allEnded = false;
                const std::string legId = leg.value("client_order_id", "");
                if (!leg.value("submitted", false)) {
                    if (!leg.value("terminal", false)) continue;
                    unsentEnded = true;
                    // Ended without being sent (refused before or at its call): the broker's day
                    // must not hold it under any key an order.update gave it.
                    const auto last = w_.picture.lastOfClientId.find(legId);
                    if (last == w_.picture.lastOfClientId.end()) {
                        // No report names it: the broker must hold no order of its content that
                        // the exchange took and no client id claims.
                        const json content = legContent(p.first, leg, isOpen);
                        if (content.empty()) {
                            t_->skipped("auto.legs_at_broker", "never sent, and its parent's request is not known");
                            continue;
                        }
                        t_->compared("auto.legs_at_broker");
                        if (const auto match = unclaimedOfContent(listing, content))
                            out.push_back({"auto.legs_at_broker", p.first + " shows leg " + legId +
                                                                      " never sent, but the broker took an order of its content "
                                                                      "that no client id claims: " + match->dump()});
                        continue;
                    }
                    t_->compared("auto.legs_at_broker");
                    const auto b = broker.find(orderKeyOf(last->second));
                    if (b != broker.end() && last->second.value("trading_day", day) == day &&
                        !trim(b->second.value("order_sys_id", "")).empty())
                        out.push_back({"auto.legs_at_broker", p.first + " shows leg " + legId +
                                                                  " never sent, but the broker lists it: " + b->second.dump()});
                    continue;
                }
                const auto last = w_.picture.lastOfClientId.find(legId);
                if (last == w_.picture.lastOfClientId.end()) {
                    // Called sent, and no order.update named it: only the broker's refusal of
                    // the insert (an `error` naming it) explains that.
                    if (w_.picture.refusedClientIds.count(legId)) {
                        t_->skipped("auto.legs_at_broker", "refused by the broker (an error named it)");
                        continue;
                    }
                    t_->compared("auto.legs_at_broker");
                    out.push_back({"auto.legs_at_broker", p.first + " calls leg " + legId +
                                                              " sent, but no order.update named it: " + leg.dump()});
                    continue;
                }
                if (last->second.value("trading_day", day) != day) {
                    otherDay = true;
                    t_->skipped("auto.legs_at_broker", "another trading day");
                    continue;
                }
                const auto b = broker.find(orderKeyOf(last->second));
                if (b == broker.end()) {
                    const json& d = last->second;
                    if (d.value("order_submit_status", "") == "INSERT_REJECTED" && trim(d.value("order_sys_id", "")).empty() &&
                        d.value("order_terminal", false)) {
                        t_->skipped("auto.legs_at_broker", "reported never at the broker");
                        continue;
                    }
                    t_->compared("auto.legs_at_broker");
                    out.push_back({"auto.legs_at_broker", p.first + " leg " + legId + " is shown at " +
                                                              keyText(orderKeyOf(d)) +
                                                              ", which the broker's day does not list: " + d.dump()});
                    continue;
                }
                anyAtMarket = anyAtMarket || !trim(b->second.value("order_sys_id", "")).empty();
                if (!trim(b->second.value("order_sys_id", "")).empty() && b->second.value("submit_status", "") != "4")
                    reachedMarket = keyText(b->first);
                if (b->second.value("order_status", "") == "5" &&
                    b->second.value("volume_traded", 0) < b->second.value("volume", 0))
                    cancelledAtBroker = keyText(b->first);
                if (!enabled("auto.legs_at_broker")) {
                    t_->skipped("auto.legs_at_broker", "known open");
                    continue;
                }
                t_->compared("auto.legs_at_broker");
                const bool brokerEnded = !b->second.value("working", false);
                if (legFilled != b->second.value("volume_traded", 0) || leg.value("terminal", false) != brokerEnded)
                    out.push_back({"auto.legs_at_broker", p.first + " leg " + leg.dump() + ", broker " + b->second.dump()});
            }
            if (otherDay) {
                t_->skipped("auto.parent_ends_as_legs", "another trading day");
                continue;
            }
            t_->compared("auto.parent_ends_as_legs");
            const bool ended = status == "COMPLETED" || status == "FAILED" || status == "CANCELED";
            std::string wrong;
            if (a.value("close_filled_volume", 0L) != closeFilled || a.value("open_filled_volume", 0L) != open.value("filled_volume", 0L))
                wrong = "figures are not its legs' sums";
            else if (ended && !allEnded)
                wrong = "ended with a leg still working";
            else if (status == "FAILED" && filled > 0)
                wrong = "FAILED with a fill";
            else if (status == "COMPLETED" && !anyAtMarket)
                wrong = "COMPLETED though no leg reached the market";
            else if (!ended && allEnded && !legs.empty())
                wrong = "every leg ended, the parent not";
            if (!wrong.empty()) out.push_back({"auto.parent_ends_as_legs", p.first + " " + wrong + ": " + a.dump()});
            if (ended) parentEndAtBroker(p.first, a, reachedMarket, cancelledAtBroker, unsentEnded, out);
        }
        return out;
    }

    // An ended parent's end against the broker's record of its legs: `CANCELED` only after a
    // cancel of the parent (by its id) with a leg the broker ended cancelled with volume left,
    // or one given up unsent; `FAILED` only when no leg reached the market (every leg the
    // broker got was refused).
    void parentEndAtBroker(const std::string& parent, const json& a, const std::string& reachedMarket,
                           const std::string& cancelledAtBroker, bool unsentEnded, Breaks& out) {
        const std::string status = a.value("status", "");
        if (status == "COMPLETED") {
            t_->skipped("auto.parent_end_at_broker", "COMPLETED (its own check: a leg reached the market)");
            return;
        }
        t_->compared("auto.parent_end_at_broker");
        const bool cancelSent = std::any_of(w_.sent.begin(), w_.sent.end(), [&](const World::Sent& r) {
            return r.type == "order.cancel" && r.data.value("client_order_id", "") == parent;
        });
        std::string wrong;
        if (status == "CANCELED" && !cancelSent)
            wrong = "CANCELED, but the client never cancelled it";
        else if (status == "CANCELED" && cancelledAtBroker.empty() && !unsentEnded)
            wrong = "CANCELED, but the broker ended no leg cancelled and every leg was sent";
        else if (status == "FAILED" && !reachedMarket.empty())
            wrong = "FAILED, but its leg " + reachedMarket + " reached the market";
        if (!wrong.empty()) out.push_back({"auto.parent_end_at_broker", parent + " " + wrong + ": " + a.dump()});
    }

    // What a leg sends: its parent's instrument, side and price (the parent's latest order.new),
    // the leg's volume, an open or a close. Empty when the parent's request is not known.
    json legContent(const std::string& parent, const json& leg, bool isOpen) const {
        for (auto it = w_.sent.rbegin(); it != w_.sent.rend(); ++it) {
            if (it->type != "order.new" || it->data.value("parent_client_order_id", "") != parent) continue;
            return {{"instrument_id", it->data.value("instrument_id", "")},
                    {"direction", it->data.value("direction", "")},
                    {"price", it->data.value("price", 0.0)},
                    {"volume", leg.value("volume", 0)},
                    {"open", isOpen}};
        }
        return json::object();
    }

    // A broker order of the content, on any day, that the exchange took, from one of the
    // gateway's sessions, that no process reported under a client id of its own.
    std::optional<json> unclaimedOfContent(const json& listing, const json& content) const {
        const json earlier = listing.value("earlier_days", json::array());
        std::vector<const json*> days = {&listing};
        for (const auto& e : earlier) days.push_back(&e);
        for (const json* day : days)
            for (const auto& o : day->value("orders", json::array())) {
                if (w_.claimedKeys.count(brokerKeyOf(o)) || w_.otherSessions.count(o.value("session_id", 0)) ||
                    trim(o.value("order_sys_id", "")).empty() || o.value("submit_status", "") == "4")
                    continue;
                if (o.value("instrument_id", "") == content.value("instrument_id", "") &&
                    o.value("direction", "") == content.value("direction", "") &&
                    (o.value("offset", "") == "OPEN") == content.value("open", false) &&
                    std::fabs(o.value("limit_price", 0.0) - content.value("price", 0.0)) < 1e-9 &&
                    o.value("volume", 0) == content.value("volume", 0))
                    return o;
            }
        return std::nullopt;
    }

    // A replacement's outcome names what the broker did: SUBMITTED only with the replaced order
    // ended and the replacement at the broker (or, lost on its way or refused by the broker,
    // reported never at it); every other phase with nothing sent under the replacement's id;
    // ORIGINAL_FILLED only with the replaced order filled.
    Breaks replacements(const json& listing) {
        Breaks out;
        std::map<std::string, json> bySysId;
        std::map<OrderKey, json> broker;
        for (const auto& o : listing["orders"]) {
            bySysId[trim(o.value("order_sys_id", ""))] = o;
            broker[brokerKeyOf(o)] = o;
        }
        for (const auto& r : w_.picture.replaceOutcomes) {
            if (r.process != w_.processIndex || r.day != listing.value("trading_day", "")) {
                t_->skipped("replace.outcome", "an earlier process or day");
                continue;
            }
            t_->compared("replace.outcome");
            bool atBroker = false;
            const auto keys = w_.picture.keysOfClientId.find(r.clientOrderId);
            if (keys != w_.picture.keysOfClientId.end())
                for (const auto& k : keys->second) atBroker = atBroker || broker.count(k) > 0;
            const auto original = bySysId.find(trim(r.originalSysId));
            const bool originalEnded = original != bySysId.end() && !original->second.value("working", false);
            // Handed over but lost on its way: reported as never at the broker under its id.
            const auto last = w_.picture.lastOfClientId.find(r.clientOrderId);
            // The broker's refusal of its insert, an `error` naming the id, reports it as well.
            const bool reportedNotSent = (last != w_.picture.lastOfClientId.end() &&
                                          last->second.value("order_submit_status", "") == "INSERT_REJECTED" &&
                                          trim(last->second.value("order_sys_id", "")).empty()) ||
                                         (!atBroker && w_.picture.refusedClientIds.count(r.clientOrderId) > 0);
            std::string wrong;
            if (r.phase == "SUBMITTED" && ((!atBroker && !reportedNotSent) || !originalEnded))
                wrong = "SUBMITTED, but the replacement is " + std::string(atBroker ? "" : "not ") +
                        "at the broker and the replaced order " + (originalEnded ? "ended" : "works");
            else if (r.phase != "SUBMITTED" && atBroker)
                wrong = r.phase + ", but the replacement is at the broker";
            else if (r.phase == "ORIGINAL_FILLED" &&
                     (original == bySysId.end() || original->second.value("order_status", "") != "0"))
                wrong = "ORIGINAL_FILLED, but the replaced order is not filled";
            if (!wrong.empty())
                out.push_back({"replace.outcome", r.clientOrderId + " " + wrong +
                                                      (original != bySysId.end() ? ", broker " + original->second.dump() : "")});
        }
        return out;
    }

  private:
    static std::string execResultOf(const std::string& code) {
        if (code == "n") return "NO_EXEC";
        if (code == "c") return "CANCELED";
        if (code == "0") return "OK";
        return "other " + code;
    }

    // An earlier day's order, as the broker held it when its day was settled: the client's
    // final word of it never shows fewer fills than the broker's. An UNKNOWN end claims only
    // what was traded at least; any other end is the broker's status and fill.
    void oldDayOrder(const OrderKey& key, const json& d, const std::map<std::string, std::map<OrderKey, json>>& earlier,
                     Breaks& out) {
        const auto days = earlier.find(d.value("trading_day", ""));
        const auto b = days == earlier.end() ? nullptr : &days->second;
        if (!b) {
            t_->skipped("order.old_day_final_fills", "its day not settled at the front");
            return;
        }
        if (!b->count(key)) {
            // Reported never sent (refused before or at its call, or found never at the broker):
            // its settled day rightly lacks it. One the client was shown sent must be there.
            if (d.value("order_terminal", false) && d.value("order_submit_status", "") == "INSERT_REJECTED" &&
                trim(d.value("order_sys_id", "")).empty()) {
                t_->skipped("order.old_day_final_fills", "reported never sent: its settled day rightly lacks it");
                return;
            }
            t_->compared("order.old_day_final_fills");
            out.push_back({"order.old_day_final_fills",
                           keyText(key) + " of " + d.value("trading_day", "") + " was shown sent (" +
                               d.value("order_status", "") + ", " + d.value("status_msg", "") +
                               "), but the broker's settled day never had it: " + d.dump()});
            return;
        }
        if (!d.value("order_terminal", false)) {
            t_->skipped("order.old_day_final_fills", "still working (its own check)");
            return;
        }
        const json& o = b->at(key);
        t_->compared("order.old_day_final_fills");
        const long traded = d.value("volume_traded", -1L), brokerTraded = o.value("volume_traded", 0L);
        const std::string status = d.value("order_status", "");
        const std::string brokerEnd = o.value("working", false) ? "" : clientStatusOf(o.value("order_status", ""));
        bool wrong = status == "UNKNOWN" ? traded > brokerTraded : traded != brokerTraded;
        // An order the broker ended names the broker's end (a CANCELED too: a FILLED order shown
        // CANCELED with the right fill is still wrong); one still working when its day was
        // settled expired with the day, which the broker reports to nobody, so any end that
        // claims no fill beyond the broker's stands.
        if (status != "UNKNOWN" && !brokerEnd.empty() && status != brokerEnd) wrong = true;
        if (brokerEnd.empty() && status == "FILLED") wrong = true;
        if (wrong)
            out.push_back({"order.old_day_final_fills",
                           keyText(key) + " of " + d.value("trading_day", "") + " ended " + status + "/" +
                               std::to_string(traded) + " (" + d.value("status_msg", "") + "), broker " +
                               (brokerEnd.empty() ? "working" : brokerEnd) + "/" + std::to_string(brokerTraded)});
    }

    void compareOrder(const OrderKey& key, const json& d, const json& b, Breaks& out) {
        t_->compared("order.broker_status");
        const std::string want = clientStatusOf(b.value("order_status", ""));
        const bool terminal = !b.value("working", false);
        if (d.value("order_status", "") != want || d.value("volume_traded", -1) != b.value("volume_traded", 0) ||
            d.value("order_terminal", !terminal) != terminal) {
            out.push_back({"order.broker_status", keyText(key) + " client " + d.value("order_status", "") + "/" +
                                                      std::to_string(d.value("volume_traded", -1)) +
                                                      (d.value("order_terminal", false) ? " ended" : " working") +
                                                      ", broker " + want + "/" +
                                                      std::to_string(b.value("volume_traded", 0)) +
                                                      (terminal ? " ended" : " working")});
        }
        // The order shown is the one the broker holds: its instrument, side, offset, price and
        // size, not only its status.
        const double price = d.value("price", 0.0), brokerPrice = b.value("limit_price", 0.0);
        if (d.value("instrument_id", "") != b.value("instrument_id", "") ||
            d.value("direction", "") != b.value("direction", "") || d.value("offset", "") != b.value("offset", "") ||
            std::fabs(price - brokerPrice) > 1e-6 * std::max(1.0, std::fabs(brokerPrice)) ||
            d.value("volume_total_original", -1) != b.value("volume", 0)) {
            out.push_back({"order.broker_status",
                           keyText(key) + " client " + d.value("instrument_id", "") + " " + d.value("direction", "") +
                               " " + d.value("offset", "") + " " + std::to_string(d.value("volume_total_original", -1)) +
                               "@" + std::to_string(price) + ", broker " + b.value("instrument_id", "") + " " +
                               b.value("direction", "") + " " + b.value("offset", "") + " " +
                               std::to_string(b.value("volume", 0)) + "@" + std::to_string(brokerPrice)});
        }
        for (const auto& c : w_.picture.keysOfClientId) {
            if (!c.second.count(key)) continue;
            t_->compared("order.under_client_id");
            if (d.value("client_order_id", "") != c.first)
                out.push_back({"order.under_client_id", keyText(key) + " reported as " +
                                                            d.value("client_order_id", "") + ", sent as " + c.first});
        }
    }

    void compareFigures(const std::string& id, const json& t, const std::optional<double>& commission,
                        const std::optional<std::pair<int, int>>& clientSplit, Breaks& out,
                        bool counted = true) {
        const double fee = t.value("commission", 0.0);
        if (counted) t_->compared("trade.commission_equals_broker");
        if (!commission)
            out.push_back({"trade.commission_equals_broker", id + " never got a commission (broker " +
                                                         std::to_string(fee) + ")"});
        else if (std::fabs(*commission - fee) > 0.011)
            out.push_back({"trade.commission_equals_broker", id + " " + std::to_string(*commission) +
                                                                 ", broker " + std::to_string(fee)});
        const std::pair<int, int> split{t.value("close_today_volume", 0), t.value("close_yesterday_volume", 0)};
        if (t.value("offset", "") == "OPEN") {
            if (counted) t_->skipped("trade.split_equals_broker", "an open has no split");
            return;
        }
        if (counted) t_->compared("trade.split_equals_broker");
        if (!clientSplit)
            out.push_back({"trade.split_equals_broker", id + " never got a split"});
        else if (*clientSplit != split)
            out.push_back({"trade.split_equals_broker",
                           id + " today/yd " + std::to_string(clientSplit->first) + "/" +
                               std::to_string(clientSplit->second) + ", broker " + std::to_string(split.first) +
                               "/" + std::to_string(split.second)});
    }

    // The split a close was first given live is the broker's, unless the gateway could not know
    // the position then (the documented reasons for a later correction: a position answer on its
    // way, sent provisionally first, or the position shown -1); a correction of it is counted.
    void liveSplit(const std::string& id, const json& t, const TradeSeen& s, Breaks& out) {
        if (t.value("offset", "") == "OPEN" || !s.liveSplit) return;
        const std::pair<int, int> broker{t.value("close_today_volume", 0), t.value("close_yesterday_volume", 0)};
        if (s.splitCorrections > 0)
            t_->skipped("trade.split_equals_broker", "a live split corrected later", s.splitCorrections);
        if (*s.liveSplit == broker) return;
        const bool unknown = s.cutOff || s.unknownPositionAllowed ||
                             std::any_of(s.positions.begin(), s.positions.end(),
                                         [](const auto& p) { return p.first == -1 || p.second == -1; });
        if (unknown) {
            t_->skipped("trade.split_equals_broker", "live split wrong while the position could not be known");
            return;
        }
        out.push_back({"trade.split_equals_broker",
                       id + " live today/yd " + std::to_string(s.liveSplit->first) + "/" +
                           std::to_string(s.liveSplit->second) + " with the position known, broker " +
                           std::to_string(broker.first) + "/" + std::to_string(broker.second) +
                           (s.splitCorrections ? " (corrected later)" : "")});
    }

    // Whether the broker holds an exercise declaration of the day on the instrument: while it
    // stood it held lots that closes then took last.
    static bool declaredToday(const json& listing, const std::string& instrument) {
        for (const auto& e : listing.value("exec_orders", json::array()))
            if (e.value("instrument_id", "") == instrument && e.value("action_type", "") == "EXEC") return true;
        return false;
    }

    // Counts the comparisons made since the last quiet point out of a running total (one that
    // starts again with each process when `perProcess`).
    void countSince(const std::string& invariant, const std::string& what, long total, bool perProcess) {
        const std::string key = invariant + " " + what;
        auto& upTo = countedUpTo_[key];
        if (perProcess && upTo.first != w_.processIndex) upTo = {w_.processIndex, 0};
        t_->compared(invariant, total - upTo.second);
        pending_[key] = {perProcess ? w_.processIndex : 0, total};
    }

    // Reads the position answers come since the last time; keeps the last complete one.
    void scanPositionAnswers() {
        const auto& texts = w_.log.texts();
        for (; positionsScanned_ < texts.size(); ++positionsScanned_) {
            if (texts[positionsScanned_].find("\"position.update\"") == std::string::npos) continue;
            const json m = json::parse(texts[positionsScanned_], nullptr, false);
            if (!m.is_object() || m.value("type", "") != "position.update") continue;
            // A kill or a drop may cut an answer short: another query's rows start anew.
            if (!openAnswer_.empty() &&
                openAnswer_.front().value("query_generation", 0) != m["data"].value("query_generation", 0))
                openAnswer_.clear();
            if (openAnswer_.empty()) openAnswerAt_ = positionsScanned_;
            openAnswer_.push_back(m["data"]);
            if (!m["data"].value("is_last", false)) continue;
            lastAnswer_ = std::move(openAnswer_);
            lastAnswerAt_ = openAnswerAt_;
            openAnswer_.clear();
        }
    }

    World& w_;
    std::size_t positionsScanned_ = 0, openAnswerAt_ = 0, lastAnswerAt_ = 0, stableFrom_ = 0;
    std::vector<json> openAnswer_;
    std::optional<std::vector<json>> lastAnswer_;
    std::string stableSig_, pendingSig_;
    std::string stableOrdersSig_, pendingOrdersSig_;  // the broker's orders, for the frozen volume
    std::size_t stableOrdersFrom_ = 0;
    std::map<std::string, std::pair<int, long>> countedUpTo_, pending_;
    bool all_;
    Tally ownTally_;
    Tally* t_ = &ownTally_;
};

}  // namespace soak
