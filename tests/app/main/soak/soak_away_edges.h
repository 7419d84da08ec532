#pragma once

// The client away, other terminals and accounts: the client leaves and comes back at random
// moments (while the gateway's own re-login runs, past the idle logout) with work on its way;
// another terminal of the account works while this gateway's login answers are held; another
// account logs in between; closes that stand across a login. Each step compares what the client
// was told, once it caught up, with the front's listing.

#include <limits>
#include <thread>

#include "soak_run.h"

namespace soak {

constexpr const char* kSecondUser = "demo02";
constexpr const char* kSecondPassword = "demo456";

struct AwayEdgeState {
    // Transcript ranges [from, to) that belong to the second account's sessions.
    std::vector<std::pair<std::size_t, std::size_t>> otherAccountWindows;
    std::size_t leakScanned = 0;  // the transcript read by the leak check so far
    int secondAccountSent = 0;    // orders the soak sent for the second account
};

inline AwayEdgeState& Soak::awayEdges() {
    if (!awayEdges_) awayEdges_ = std::make_shared<AwayEdgeState>();
    return *awayEdges_;
}

namespace awayedge {

// What the broker did to each order, trade and declaration: the figures a client must catch up on.
struct BrokerMarks {
    std::map<OrderKey, std::pair<std::string, int>> orders;  // status, traded
    std::set<std::string> trades;
    std::map<OrderKey, std::string> execs;  // result + pending
};

inline BrokerMarks marksOf(const json& listing) {
    BrokerMarks m;
    for (const auto& o : listing.value("orders", json::array()))
        m.orders[brokerKeyOf(o)] = {o.value("order_status", ""), o.value("volume_traded", 0)};
    for (const auto& t : listing.value("trades", json::array())) m.trades.insert(trim(t.value("trade_id", "")));
    for (const auto& e : listing.value("exec_orders", json::array()))
        m.execs[execKeyOf(e)] = e.value("exec_result", "") + (e.value("pending", false) ? "p" : "");
    return m;
}

// The away steps always act (the client leaves, a login runs): what they do first on the way
// may find nothing, and says so in its detail, without making the step idle.
struct AlwaysActs {
    bool& acted;
    ~AlwaysActs() { acted = true; }
};

inline bool inWindows(const std::vector<std::pair<std::size_t, std::size_t>>& windows, std::size_t i) {
    for (const auto& w : windows)
        if (i >= w.first && i < w.second) return true;
    return false;
}

}  // namespace awayedge

// Sends the four answers a client that comes back asks for, in turn; the position answer is held
// to the broker's positions.
inline void Soak::catchUp() {
    queryOrders();
    if (!breaks_.empty()) return;
    queryTrades();
    if (!breaks_.empty()) return;
    queryPositions();
    if (!breaks_.empty()) return;
    answerRows("query.exec_orders", "exec_order.update",
               [](const json& d) { return d.value("is_query_response", false); });
}

// Whatever the broker did while the client was away reaches it once it caught up: every order
// that moved with the broker's status and fill, every new trade, every declaration that moved.
inline void Soak::caughtUp(const json& before) {
    using awayedge::marksOf;
    std::string missing;
    int moved = 0;
    const bool all = world_.absorbUntil(
        [&] {
            missing.clear();
            moved = 0;
            const json now = world_.listing();
            const auto was = marksOf(before);
            for (const auto& o : now.value("orders", json::array())) {
                const OrderKey key = brokerKeyOf(o);
                const auto b = was.orders.find(key);
                if (b != was.orders.end() && b->second == std::make_pair(o.value("order_status", std::string()),
                                                                          o.value("volume_traded", 0)))
                    continue;
                ++moved;
                const auto seen = world_.picture.orders.find(key);
                if (seen == world_.picture.orders.end() ||
                    seen->second.value("volume_traded", 0) != o.value("volume_traded", 0) ||
                    seen->second.value("order_terminal", true) == o.value("working", false))
                    missing = "order " + o.dump() + " shown " +
                              (seen == world_.picture.orders.end() ? std::string("never") : seen->second.dump());
            }
            for (const auto& t : now.value("trades", json::array())) {
                const std::string id = trim(t.value("trade_id", ""));
                if (was.trades.count(id)) continue;
                ++moved;
                if (!world_.picture.trades.count(id)) missing = "trade " + t.dump();
            }
            for (const auto& e : now.value("exec_orders", json::array())) {
                const auto b = was.execs.find(execKeyOf(e));
                const std::string mark = e.value("exec_result", "") + (e.value("pending", false) ? "p" : "");
                if (b != was.execs.end() && b->second == mark) continue;
                ++moved;
                const auto seen = world_.picture.execOrders.find(execKeyOf(e));
                if (seen == world_.picture.execOrders.end() ||
                    (seen->second.value("exec_result", "") == "NO_EXEC") != e.value("pending", false))
                    missing = "declaration " + e.dump() + " shown " +
                              (seen == world_.picture.execOrders.end() ? std::string("never") : seen->second.dump());
            }
            return missing.empty();
        },
        seconds(15));
    detail("moved " + std::to_string(moved));
    if (moved == 0) return tally_.skipped("away.caught_up", "nothing moved at the broker while away");
    compared("away.caught_up");
    if (!all) fail({"away.caught_up", "after coming back and asking again: " + missing});
}

// A cancel whose call is lost (the front drops the connection as the call leaves, and refuses
// connections a while, so the gateway's own re-login runs): its answer taken, the order key.
inline std::optional<json> Soak::lostCancelOnItsWay() {
    const auto working = workingOrders();
    if (working.empty()) return std::nullopt;
    const json order = any(working);
    return sendLostOnItsWay("ReqOrderAction", "order.cancel", cancelData(order), order,
                            "cancel of " + trim(order.value("order_sys_id", "")));
}

// A withdrawal whose call is lost the same way; the declaration, or none.
inline std::optional<json> Soak::lostWithdrawalOnItsWay() {
    std::vector<json> pending;
    for (const auto& e : world_.listing().value("exec_orders", json::array()))
        if (e.value("pending", false)) pending.push_back(e);
    if (pending.empty()) return std::nullopt;
    const json e = any(pending);
    return sendLostOnItsWay("ReqExecOrderAction", "exec_order.action",
                            {{"instrument_id", e["instrument_id"]},
                             {"exchange_id", e["exchange_id"]},
                             {"exec_order_sys_id", e["exec_order_sys_id"]}},
                            e, "withdrawal of " + trim(e.value("exec_order_sys_id", "")));
}

// Sends `type` with its broker call lost (the front drops the connection as the call leaves and
// refuses connections a while): the target with the transcript index it was sent at, when taken.
inline std::optional<json> Soak::sendLostOnItsWay(const char* call, const std::string& type, const json& data,
                                                  const json& target, const std::string& what) {
    if (!armSend(false, call)) return std::nullopt;
    world_.sim->refuseConnectionsFor(std::chrono::milliseconds(roll(1000, 3000)));
    const std::string reqId = world_.send(type, data);
    const auto ack = world_.answer(reqId, seconds(30));
    compared("request.one_answer");
    if (!ack) {
        fail({"request.one_answer", type + " " + reqId + " unanswered after its call was lost"});
        return std::nullopt;
    }
    const bool taken = (*ack)["data"].value("success", false) == true;
    detail("lost " + what + (taken ? " taken" : " refused"));
    if (!taken) return std::nullopt;
    json out = target;
    out["sent_at"] = world_.sent.back().logIndex;
    return out;
}

// A lost cancel's or withdrawal's notice, owed while the client was away: once the client came
// back and asked again (or logged in), it is told, unless the broker ended the order meanwhile.
inline void Soak::owedNoticeTold(const json& target, bool exec) {
    const std::size_t sentAt = target.value("sent_at", std::size_t{0});
    const auto stillStands = [&] {
        const json now = world_.listing();
        for (const auto& x : now.value(exec ? "exec_orders" : "orders", json::array())) {
            const bool same = exec ? execKeyOf(x) == execKeyOf(target) : brokerKeyOf(x) == brokerKeyOf(target);
            if (same) return exec ? x.value("pending", false) : x.value("working", false);
        }
        return false;
    };
    const auto told = [&] {
        for (std::size_t i = sentAt; i < world_.log.size(); ++i) {
            const std::string& text = world_.log.texts()[i];
            if (text.find(exec ? sendedge::kWithdrawalNotAtBrokerText : sendedge::kCancelNotAtBrokerText) ==
                std::string::npos)
                continue;
            const json d = json::parse(text)["data"];
            if (exec ? execKeyOf(d) == execKeyOf(target) : orderKeyOf(d) == brokerKeyOf(target)) return true;
        }
        return false;
    };
    // A live word of the broker on the order before the notice was due makes it lapse
    // (documented): a fill since the cancel was sent.
    const auto tradedSince = [&] {
        if (exec) return false;
        for (const auto& o : world_.listing().value("orders", json::array()))
            if (brokerKeyOf(o) == brokerKeyOf(target)) return o.value("volume_traded", 0) != target.value("volume_traded", 0);
        return false;
    };
    const bool settled = world_.absorbUntil([&] { return told() || !stillStands(); }, seconds(20));
    const std::string name = exec ? "away.owed_withdrawal_notice" : "away.owed_cancel_notice";
    if (settled && !told()) return tally_.skipped(name, "the broker ended it meanwhile");
    if (!settled && tradedSince()) return tally_.skipped(name, "a fill's live update came first: the notice lapses (documented)");
    compared(name);
    detail(settled ? "told" : "never told");
    if (!settled)
        fail({name, std::string(exec ? "withdrawal" : "cancel") + " lost while the client was away; the broker still " +
                        "holds " + target.dump() + " and the client that came back was never told"});
}

// The client leaves with work on its way (a resting order, a lost cancel or withdrawal with the
// gateway's re-login running, a stop, a declaration), the broker moves meanwhile (fills, an
// exchange's cancel, a front drop whose re-login the client may come back into), maybe past the
// idle logout; it comes back at a random moment, asks again (or logs in), and is told all.
inline void Soak::clientAway() {
    const awayedge::AlwaysActs alwaysActs{acted_};
    std::optional<json> lostCancel, lostWithdrawal;
    // Something works at the broker when the client leaves, for the broker to move meanwhile.
    if (workingOrders().empty()) openResting();
    if (!breaks_.empty()) return;
    switch (roll(0, 6)) {
        case 0: openResting(); break;
        case 1:
            if (workingOrders().empty()) openResting();
            if (breaks_.empty()) lostCancel = lostCancelOnItsWay();
            break;
        case 2:
            if (!pendingDeclaration()) insertExercise();
            if (breaks_.empty()) lostWithdrawal = lostWithdrawalOnItsWay();
            break;
        case 3: createStop(); break;
        case 4: insertExercise(); break;
        case 5:
            // An AUTO order whose first leg's insert is lost as the client leaves: the gateway's
            // re-login finds it lost, and the parent's last word is owed to the client.
            detail("AUTO, its leg's insert lost");
            if (armSend(false, "ReqOrderInsert")) {
                world_.sim->refuseConnectionsFor(std::chrono::milliseconds(roll(1000, 3000)));
                autoOrder();
            }
            break;
        default: break;
    }
    if (!breaks_.empty()) return;
    const json before = world_.listing();
    const int away = roll(0, 3);  // 0 brief, 1 a front drop meanwhile, 2 past the idle logout, 3 the exchange acts
    const int logoutsBefore = world_.sim->logoutCount();
    world_.client.close();
    const auto leftAt = std::chrono::steady_clock::now();
    const auto working = workingOrders();
    if (away == 1) {
        const int refuseMs = roll(500, 4000);
        detail("front drop " + std::to_string(refuseMs) + " ms");
        world_.sim->refuseConnectionsFor(std::chrono::milliseconds(refuseMs));
        world_.sim->dropAllConnections();
    }
    if ((away != 0 || roll(0, 2) > 0) && !working.empty()) {
        const json order = any(working);
        const int left = order.value("volume_remaining", 1);
        switch (roll(0, 2)) {
            case 0: world_.sim->fillResting(order["order_sys_id"], left); break;
            case 1: world_.sim->fillResting(order["order_sys_id"], left > 1 ? 1 : left); break;
            default: world_.sim->cancelAtExchange(order["order_sys_id"], "soak while away"); break;
        }
        detail("moved " + trim(order.value("order_sys_id", "")) + " while away");
    }
    bool idleOut = false;
    if (away == 2) {
        detail("past the idle logout");
        idleOut = idleLogoutHeard(logoutsBefore, leftAt);
        if (!idleOut) return;
    } else {
        const int ms = roll(0, 5000);
        detail("back after " + std::to_string(ms) + " ms");
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    compared("client.reconnects");
    if (world_.client.connect(world_.port, "/?token=" + world_.token) != 101)
        return fail({"client.reconnects", "the client could not connect again"});
    world_.picture.status = json::object();
    if (idleOut) {
        const bool shown = world_.absorbUntil(
            [&] { return world_.picture.status.value("session_lifecycle", "") == "LOGIN_REQUIRED"; }, seconds(15));
        compared("session.idle_logout_shown");
        if (!shown)
            return fail({"session.idle_logout_shown",
                         "the broker logged the session out, the client coming back was shown " +
                             world_.picture.status.dump()});
        loginAgain();
    } else {
        sessionBack("client back", seconds(away == 1 ? 5 : 0));
        if (breaks_.empty()) catchUp();
    }
    if (!breaks_.empty()) return;
    caughtUp(before);
    if (breaks_.empty() && lostCancel) owedNoticeTold(*lostCancel, false);
    if (breaks_.empty() && lostWithdrawal) owedNoticeTold(*lostWithdrawal, true);
}

// Another terminal of the account acts at the broker while this gateway's login answers are
// held (its order, exercise-order or trade answer): the client gets what it placed, cancelled and
// declared once the answers are let go. The login is the client's own or the gateway's re-login
// after a front drop.
inline void Soak::otherTerminalInLogin() {
    const awayedge::AlwaysActs alwaysActs{acted_};
    // An answer held, or the order query's call failing in the API (the loading fails, and what
    // the other terminal does afterwards comes only as live returns).
    static const std::vector<std::string> holds = {"ReqQryOrder", "ReqQryExecOrder", "ReqQryTrade", "throw ReqQryOrder"};
    const std::string held = any(holds);
    const bool thrown = held == "throw ReqQryOrder";
    const bool ownLogin = roll(0, 1) == 1;
    detail(std::string(ownLogin ? "login" : "re-login") + ", " + held + (thrown ? "" : " held"));
    if (workingOrders().empty() && roll(0, 1)) openResting();
    if (!breaks_.empty()) return;
    std::vector<std::string> placed;  // the other terminal's references
    int otherSession = 0;
    bool checked = false;
    const auto shownCheck = [&] {
        checked = true;
        // Every order and declaration of the other session reaches the client with the broker's word.
        std::string missing;
        const bool shown = world_.absorbUntil(
            [&] {
                missing.clear();
                const json now = world_.listing();
                for (const auto& o : now.value("orders", json::array())) {
                    if (o.value("session_id", 0) != otherSession || trim(o.value("order_sys_id", "")).empty()) continue;
                    const auto seen = world_.picture.orders.find(brokerKeyOf(o));
                    if (seen == world_.picture.orders.end() ||
                        seen->second.value("order_terminal", true) == o.value("working", false))
                        missing = "order " + o.dump();
                }
                for (const auto& e : now.value("exec_orders", json::array())) {
                    if (e.value("session_id", 0) != otherSession) continue;
                    const auto seen = world_.picture.execOrders.find(execKeyOf(e));
                    if (seen == world_.picture.execOrders.end()) missing = "declaration " + e.dump();
                }
                return missing.empty();
            },
            seconds(20));
        compared("away.other_terminal_shown");
        if (!shown)
            fail({"away.other_terminal_shown", "another terminal acted while the login's " + held +
                                                   (thrown ? " failed" : " was held") + "; never shown: " + missing});
    };
    const std::size_t loginFrom = world_.log.size();
    const auto acts = [&] {
        if (thrown) {
            const bool failed = world_.log
                                    .find([](const json& m) { return m["type"] == "bootstrap.failed"; },
                                          loginFrom, seconds(30))
                                    .has_value();
            world_.absorb();
            if (!failed) detail("(the loading did not fail)");
        } else {
            const bool isHeld = world_.absorbUntil([&] { return world_.sim->heldFrameCount(held) > 0; }, seconds(30));
            if (!isHeld) detail("(never held)");
        }
        OtherTerminal other(world_.sim->traderAddress());
        tally_.compared("other.login");
        if (!other.login()) return fail({"other.login", "another terminal of demo01 could not log in"});
        otherSession = other.sessionId();
        world_.otherSessions.insert(otherSession);
        const json listing = world_.listing();
        const Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
        const bool buy = roll(0, 1) == 1;
        const std::string ref = other.insert(in.id, buy, THOST_FTDC_OF_Open,
                                             priceAway(in, buy ? "BUY" : "SELL", roll(0, 2) == 0), 1);
        tally_.compared("other.insert");
        if (ref.empty()) return fail({"other.insert", "the insert call failed"});
        placed.push_back(ref);
        detail("other " + std::to_string(otherSession) + " ref " + ref);
        std::vector<json> working;
        for (const auto& o : listing.value("orders", json::array()))
            if (o.value("working", false)) working.push_back(o);
        if (!working.empty() && roll(0, 1)) {
            const json order = any(working);
            detail("other cancels " + trim(order.value("order_sys_id", "")));
            tally_.compared("other.cancel");
            if (!other.cancel(order)) return fail({"other.cancel", "the cancel call failed"});
        }
        if (freeOptionLong(listing) > 0 && roll(0, 1)) {
            const std::string x = other.exercise("m2605-C-3000", "DCE", 1);
            detail("other declares " + x);
        }
        world_.absorb(std::chrono::milliseconds(roll(200, 1500)));
        // After a failed loading only live returns can show it: checked before the login that
        // mends the session answers it again.
        if (thrown) shownCheck();
        else world_.sim->releaseHeld(held);
    };
    if (thrown) world_.sim->throwNextCall("ReqQryOrder");
    else world_.sim->holdNextAnswers(held);
    if (ownLogin) {
        if (!loggedOut()) return;
        loginReady(0, acts);  // a failed loading is followed by a logout and a login
    } else {
        world_.sim->dropAllConnections();
        world_.absorbUntil([&] { return !world_.picture.status.value("trader_ready", true); }, seconds(5));
        acts();
        // The re-login's failed loading leaves orders refused until a logout and a login.
        if (breaks_.empty()) thrown ? relogin() : sessionBack("re-login with answers held", seconds(10));
    }
    world_.sim->releaseHeld();
    if (!breaks_.empty() || otherSession == 0 || checked) return;
    shownCheck();
}

// A login as `user`, to its ready session (its statement confirmed when asked); false with a break.
inline bool Soak::loginAs(const std::string& user, const std::string& password) {
    const std::size_t from = world_.log.size();
    const json ack = world_.ask("user.login", {{"site_id", "sim_main"}, {"user_id", user}, {"password", password}});
    compared("login.completes");
    if (ack["data"].value("success", false) != true) {
        fail({"login.completes", "user.login of " + user + " refused: " + ack.dump()});
        return false;
    }
    const auto end = loginEnd(from, seconds(90));
    world_.absorb();
    if (!end || (*end)["type"] == "bootstrap.failed" || (*end)["type"] == "error") {
        fail({"login.completes", user + ": " + (end ? end->dump() : std::string("no end"))});
        return false;
    }
    if ((*end)["type"] == "bootstrap.progress") world_.ask("settlement.confirm");
    awaitReady();
    return breaks_.empty();
}

// The second account logs out; the first account's picture, `kept` from before the second came,
// goes on. False (with a break) when the logout is refused.
inline bool Soak::leaveOtherAccount(Picture kept) {
    if (!loggedOut()) return false;
    // The second account's window ends as the first's login is sent: what came until then
    // belongs to the second's session.
    world_.absorb(std::chrono::milliseconds(200));
    awayEdges().otherAccountWindows.back().second = world_.log.size();
    // What the second's session answered is its own (checked by the leak check), but the
    // answers of every request count.
    kept.answers = world_.picture.answers;
    kept.errorCodes = world_.picture.errorCodes;
    kept.status = world_.picture.status;
    kept.bootstrapEnd = world_.picture.bootstrapEnd;
    world_.picture = std::move(kept);
    return true;
}

// Another account logs in between, while the first has work standing (resting orders and
// closes, a declaration, a stop, a lost cancel whose notice is owed): nothing of either account
// reaches the other's client picture, neither account's broker record gets the other's orders,
// and the first is whole when it comes back.
inline void Soak::otherAccountBetween() {
    const awayedge::AlwaysActs alwaysActs{acted_};
    AwayEdgeState& st = awayEdges();
    if (roll(0, 1)) openResting();
    if (breaks_.empty() && roll(0, 1)) closeResting();
    if (breaks_.empty() && roll(0, 2) == 0) insertExercise();
    if (breaks_.empty() && roll(0, 3) == 0) createStop();
    std::optional<json> lostCancel;
    if (breaks_.empty() && roll(0, 2) == 0) lostCancel = lostCancelOnItsWay();
    if (!breaks_.empty()) return;
    const json firstBefore = world_.listing();
    if (!loggedOut()) return;
    const std::size_t ordersBefore = world_.listing().value("orders", json::array()).size();
    Picture kept = world_.picture;
    const std::size_t from = world_.log.size();
    st.otherAccountWindows.push_back({from, std::numeric_limits<std::size_t>::max()});
    detail(std::string("as ") + kSecondUser);
    const bool in = loginAs(kSecondUser, kSecondPassword);
    if (in) {
        const Instrument& inst = instrument(roll(0, 1) ? "rb2605" : "m2605");
        const int n = roll(1, 2);
        for (int i = 0; i < n; ++i) {
            const std::string dir = roll(0, 1) ? "BUY" : "SELL";
            const std::string cid = newClientId() + "-b";
            const json ack = world_.ask("order.new", {{"client_order_id", cid},
                                                      {"instrument_id", inst.id},
                                                      {"direction", dir},
                                                      {"offset", "OPEN"},
                                                      {"price", priceAway(inst, dir, i == 0 && roll(0, 1))},
                                                      {"volume", 1},
                                                      {"price_type", "LIMIT"}});
            if (ack["data"].value("success", false)) ++st.secondAccountSent;
            detail(cid + (ack["data"].value("success", false) ? " sent" : " refused"));
        }
        world_.absorb(std::chrono::milliseconds(500));
        for (const auto& o : json::parse(world_.sim->control(std::string("listing ") + kSecondUser).substr(3))
                                 .value("orders", json::array()))
            if (o.value("working", false) && roll(0, 1))
                world_.sim->cancelAtExchange(o.value("order_sys_id", ""), "soak second account");
        answerRows("query.orders", "order.update", [](const json& d) { return d.value("is_query_response", false); });
        answerRows("query.positions", "position.update",
                   [](const json& d) { return d.value("close_order_refresh_revision", 0) == 0; });
        world_.absorb(std::chrono::milliseconds(300));
    }
    if (!breaks_.empty()) return;
    // The first account's record got nothing while the second was logged in.
    compared("account.no_leak");
    if (world_.listing().value("orders", json::array()).size() != ordersBefore)
        return fail({"account.no_leak", "the first account's broker record got orders while the second was in"});
    if (!leaveOtherAccount(std::move(kept))) return;
    loginAgain();
    if (!breaks_.empty()) return;
    caughtUp(firstBefore);
    if (breaks_.empty() && lostCancel) owedNoticeTold(*lostCancel, false);
}

// Closes working from before a login (the client's own logout and login, or the gateway's
// re-login after a front drop), then declarations, withdrawals and fills of the instrument:
// the position answers after each are the broker's (the quiet point holds the reservations and
// the gateway's book to the broker's frozen volume).
inline void Soak::closesAcrossLogin() {
    const awayedge::AlwaysActs alwaysActs{acted_};
    const bool option = freeOptionLong(world_.listing()) > 1 && roll(0, 1);
    if (option) {
        const Instrument& in = instrument("m2605-C-3000");
        detail("option close");
        orderNew(in, "SELL", "CLOSE", priceAway(in, "SELL", false), 1);
    } else {
        closeResting();
        if (!acted_) {
            acted_ = true;
            openCrossing();
            if (breaks_.empty()) closeResting();
        }
    }
    if (!breaks_.empty()) return;
    switch (roll(0, 2)) {
        case 0: detail("relogin"); relogin(); break;
        case 1:
            detail("front drop");
            world_.sim->refuseConnectionsFor(std::chrono::milliseconds(roll(200, 2000)));
            world_.sim->dropAllConnections();
            world_.absorbUntil([&] { return !world_.picture.status.value("trader_ready", true); }, seconds(5));
            sessionBack("front drop with closes working", seconds(3));
            break;
        default: detail("relogin, a close filled meanwhile");
            if (!loggedOut()) return;
            for (const auto& o : workingOrders())
                if (o.value("offset", "") != "OPEN") {
                    world_.sim->fillResting(o["order_sys_id"], 1);
                    break;
                }
            loginAgain();
            break;
    }
    for (int i = roll(1, 3); i > 0 && breaks_.empty(); --i) {
        switch (roll(0, 4)) {
            case 0: insertExercise(); break;
            case 1: cancelExercise(); break;
            case 2: partFillWorking(); break;
            case 3: closeResting(); break;
            default: fillWorking(); break;
        }
        acted_ = true;
        if (breaks_.empty()) queryPositions();
    }
}

// Nothing of the second account reaches the client outside its sessions, nor anything of the
// first inside them: order, trade and declaration reports against each account's listing.
inline Breaks Soak::awayEdgeChecks(const json& listing, Tally& tally) {
    Breaks out;
    AwayEdgeState& st = awayEdges();
    if (st.otherAccountWindows.empty()) return out;
    const std::string reply = world_.sim->control(std::string("listing ") + kSecondUser);
    if (reply.rfind("OK ", 0) != 0) return out;
    const json second = json::parse(reply.substr(3));
    std::set<OrderKey> firstKeys, secondKeys, firstExec, secondExec;
    std::set<std::string> firstTrades, secondTrades;
    for (const auto& o : listing.value("orders", json::array())) firstKeys.insert(brokerKeyOf(o));
    for (const auto& o : second.value("orders", json::array())) secondKeys.insert(brokerKeyOf(o));
    for (const auto& e : listing.value("exec_orders", json::array())) firstExec.insert(execKeyOf(e));
    for (const auto& e : second.value("exec_orders", json::array())) secondExec.insert(execKeyOf(e));
    for (const auto& t : listing.value("trades", json::array())) firstTrades.insert(trim(t.value("trade_id", "")));
    for (const auto& t : second.value("trades", json::array())) secondTrades.insert(trim(t.value("trade_id", "")));
    // Orders and declarations of earlier days, as the broker settled them (trade numbers start
    // again with each day: an earlier day's trade is told apart by its order's client id below).
    for (const auto& [ownListing, keys, execs] :
         {std::tie(listing, firstKeys, firstExec), std::tie(second, secondKeys, secondExec)})
        for (const auto& day : ownListing.value("earlier_days", json::array())) {
            for (const auto& o : day.value("orders", json::array())) keys.insert(brokerKeyOf(o));
            for (const auto& e : day.value("exec_orders", json::array())) execs.insert(execKeyOf(e));
        }
    // Whose a client id is: the account whose orders (on any day) its reports named.
    const auto namesOrderOf = [&](const std::string& cid, const std::set<OrderKey>& keys) {
        const auto named = world_.keysOfAnyClientId.find(cid);
        if (named == world_.keysOfAnyClientId.end()) return false;
        for (const auto& k : named->second)
            if (keys.count(k)) return true;
        return false;
    };
    // A client id that names the other account's orders and none of the session's own. A leg's
    // id comes from its parent's id: two accounts' parents of one id give their legs one id, each
    // account's own (ids are the client's per account, as parent ids are).
    const auto onlyOthers = [&](const std::string& cid, bool inSecond) {
        return namesOrderOf(cid, inSecond ? firstKeys : secondKeys) &&
               !namesOrderOf(cid, inSecond ? secondKeys : firstKeys);
    };
    // AUTO parent ids the soak sent in each account's sessions.
    std::set<std::string> firstParents, secondParents;
    for (const auto& r : world_.sent)
        if (r.type == "order.new" && r.data.contains("parent_client_order_id"))
            (awayedge::inWindows(st.otherAccountWindows, r.logIndex) ? secondParents : firstParents)
                .insert(r.data.value("parent_client_order_id", ""));
    // The second account's orders at the broker are the soak's own for it, no more.
    tally.compared("account.no_leak");
    int secondsOwn = 0;
    for (const auto& o : second.value("orders", json::array())) secondsOwn += world_.otherSessions.count(o.value("session_id", 0)) == 0;
    if (secondsOwn > st.secondAccountSent)
        out.push_back({"account.no_leak", "the second account holds " + std::to_string(secondsOwn) +
                                              " orders of the gateway, the soak sent it " +
                                              std::to_string(st.secondAccountSent)});
    // Read from where the last clean pass ended: a report names an order only once it exists,
    // so the listings at hand name every key read since.
    const std::size_t end = world_.log.size();
    for (std::size_t i = st.leakScanned; i < end; ++i) {
        const std::string& text = world_.log.texts()[i];
        if (text.find("\"order.update\"") == std::string::npos && text.find("\"trade.update\"") == std::string::npos &&
            text.find("\"exec_order.update\"") == std::string::npos &&
            text.find("\"auto_order.update\"") == std::string::npos)
            continue;
        const json m = json::parse(text);
        const std::string type = m.value("type", "");
        const json& d = m["data"];
        const bool inSecond = awayedge::inWindows(st.otherAccountWindows, i);
        bool wrong = false;
        if (type == "order.update" && !trim(d.value("order_ref", "")).empty())
            wrong = (inSecond ? firstKeys : secondKeys).count(orderKeyOf(d)) > 0;
        else if (type == "exec_order.update" && !trim(d.value("exec_order_ref", "")).empty())
            wrong = (inSecond ? firstExec : secondExec).count(execKeyOf(d)) > 0;
        else if (type == "trade.update" && !trim(d.value("trade_id", "")).empty())
            wrong = (inSecond ? firstTrades : secondTrades).count(trim(d.value("trade_id", ""))) > 0 ||
                    onlyOthers(d.value("client_order_id", ""), inSecond);
        else if (type == "auto_order.update") {
            // A parent the other account's session sent (and this one did not), or whose legs
            // are the other account's orders.
            const std::string parent = d.value("parent_id", "");
            wrong = (inSecond ? firstParents : secondParents).count(parent) > 0 &&
                    (inSecond ? secondParents : firstParents).count(parent) == 0;
            std::vector<json> legs = d.value("close_items", json::array()).get<std::vector<json>>();
            legs.push_back(d.value("open_item", json::object()));
            // A leg never sent names no order of its own account, only, by its id, the other's.
            for (const auto& leg : legs)
                wrong = wrong || (leg.value("submitted", false) && onlyOthers(leg.value("client_order_id", ""), inSecond));
        } else
            continue;
        tally.compared("account.no_leak");
        if (wrong)
            out.push_back({"account.no_leak", std::string(inSecond ? "the first account's" : "the second account's") +
                                                  " report reached the other's session: " + text.substr(0, 400)});
    }
    if (out.empty()) st.leakScanned = end;
    return out;
}

}  // namespace soak
