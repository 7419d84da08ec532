#pragma once

// The invariants a trader relies on, checked at a quiet point against the broker's own listing
// and against everything the client was told. Each check returns the breaks it found as texts;
// a check that waits for the gateway to catch up waits on messages, never on a clock alone.

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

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
    static const std::set<std::string> open = {
        // A login's trade answer split on an empty book (the position-book issue, item 1).
        "trade.answer_split",
    };
    return open;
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

    bool enabled(const std::string& name) const {
        return all_ || knownOpenChecks().count(name) == 0;
    }

    // Every request of this process answered exactly once, as "<type>.ack" or "error" (events
    // that echo a request's req_id, as a replacement's outcome, are not answers).
    Breaks answers() {
        Breaks out;
        for (const auto& s : w_.sent) {
            if (s.process != w_.processIndex) continue;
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
            if (type != want && type != "error")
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
            if (c.second.size() > 1)
                out.push_back({"order.one_per_client_id",
                               c.first + " names " + std::to_string(c.second.size()) + " orders"});
        }
        const std::string day = listing.value("trading_day", "");
        for (const auto& p : w_.picture.orders) {
            const json& d = p.second;
            if (d.value("trading_day", "") != day) continue;
            const auto b = broker.find(p.first);
            const bool working = d.value("order_terminal", true) == false;
            if (b == broker.end()) {
                if (working)
                    out.push_back({"order.no_phantom_working", keyText(p.first) + " " + d.dump()});
                continue;
            }
            compareOrder(p.first, d, b->second, out);
        }
        return out;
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
            if (seen == w_.picture.trades.end() || (seen->second.realtime == 0 && !seen->second.inAnswer)) {
                out.push_back({"trade.reaches_client", id + " " + t.dump()});
                continue;
            }
            const TradeSeen& s = seen->second;
            if (s.realtime > 1)
                out.push_back({"trade.realtime_once", id + " live " + std::to_string(s.realtime) + " times"});
            if (s.realtime == 0) {
                if (enabled("trade.answer_split"))
                    compareFigures(id, t, s.answerCommission, s.answerSplit, out);
                continue;
            }
            compareFigures(id, t, s.commission, s.split, out);
            for (const auto& pos : s.positions) {
                const auto want = after.at(id);
                const bool longOk = pos.first == -1 || pos.first == want.first;
                const bool shortOk = pos.second == -1 || pos.second == want.second;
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
    // that ended. (It may be less: the observing ledger refuses, and the order goes anyway, a
    // close of lots opened after the last position answer.)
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
        for (const auto& g : gateway) {
            if (g.second > broker[g.first])
                return {{"reservation.within_working_close", "gateway " + json(gateway).dump() +
                                                                 ", broker " + json(broker).dump()}};
        }
        return {};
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
        if (broker == client) return {};
        return {{"positions.equal_broker", "answer " + json(client).dump() + ", broker " +
                                                json(broker).dump()}};
    }

    // Nothing in the data root or its logs holds a password, a bank secret or the token
    // (outside the token file).
    Breaks secrets(const std::vector<std::string>& secretTexts) {
        Breaks out;
        std::error_code ec;
        for (const auto& e :
             std::filesystem::recursive_directory_iterator(w_.dataRoot(), ec)) {
            if (!e.is_regular_file()) continue;
            const std::string name = e.path().filename().string();
            const std::string text = testutil::readFile(e.path().string());
            for (const auto& secret : secretTexts)
                if (text.find(secret) != std::string::npos)
                    out.push_back({"secrets.not_stored", name + " holds a secret"});
            if (name != ".orvex_token" && !w_.token.empty() && text.find(w_.token) != std::string::npos)
                out.push_back({"secrets.token_only_in_token_file", name + " holds the token"});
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
            if (cid.empty() || (status != "TRIGGERED" && status != "PART_FILLED" && status != "FILLED"))
                continue;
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
            if (b == broker.end())
                out.push_back({"stop.real_order_at_broker", keyText(reported->first) + " of " + item.dump()});
            else if (!item.value("order_sys_id", "").empty() &&
                     trim(item.value("order_sys_id", "")) != trim(b->second.value("order_sys_id", "")))
                out.push_back({"stop.real_order_sys_id", item.dump() + ", broker " + b->second.dump()});
        }
        return out;
    }

    // Every declaration the broker holds from this process is reported under the id it was
    // sent with, with the broker's result.
    Breaks exercises(const json& listing) {
        Breaks out;
        for (const auto& e : listing.value("exec_orders", json::array())) {
            const auto seen = w_.picture.execOrders.find(execKeyOf(e));
            if (seen == w_.picture.execOrders.end()) continue;  // another process's
            const std::string want = execResultOf(e.value("exec_result", ""));
            const json& d = seen->second;
            const std::string cid = d.value("client_exec_order_id", "");
            const bool ours = w_.picture.execIdsSent.count(cid) > 0;
            if (d.value("exec_result", "") != want || (!ours && cid != trim(e.value("exec_order_ref", ""))))
                out.push_back({"exercise.broker_result", d.dump() + ", broker " + e.dump()});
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

    void compareOrder(const OrderKey& key, const json& d, const json& b, Breaks& out) {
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
        for (const auto& c : w_.picture.keysOfClientId) {
            if (c.second.count(key) && d.value("client_order_id", "") != c.first)
                out.push_back({"order.under_client_id", keyText(key) + " reported as " +
                                                            d.value("client_order_id", "") + ", sent as " + c.first});
        }
    }

    void compareFigures(const std::string& id, const json& t, const std::optional<double>& commission,
                        const std::optional<std::pair<int, int>>& clientSplit, Breaks& out) {
        const double fee = t.value("commission", 0.0);
        if (!commission)
            out.push_back({"trade.commission_known", id + " never got a commission (broker " +
                                                         std::to_string(fee) + ")"});
        else if (std::fabs(*commission - fee) > 0.011)
            out.push_back({"trade.commission_equals_broker", id + " " + std::to_string(*commission) +
                                                                 ", broker " + std::to_string(fee)});
        const std::pair<int, int> split{t.value("close_today_volume", 0), t.value("close_yesterday_volume", 0)};
        if (t.value("offset", "") == "OPEN") return;
        if (!clientSplit)
            out.push_back({"trade.split_known", id + " never got a split"});
        else if (*clientSplit != split)
            out.push_back({"trade.split_equals_broker",
                           id + " today/yd " + std::to_string(clientSplit->first) + "/" +
                               std::to_string(clientSplit->second) + ", broker " + std::to_string(split.first) +
                               "/" + std::to_string(split.second)});
    }

    World& w_;
    bool all_;
};

}  // namespace soak
