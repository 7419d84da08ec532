#pragma once

// The soak's rarer broker and session edges: the front's steady tick stream under standing
// stops and subscriptions, the idle logout of a client that stays away, the login's own
// position answer held or lost, a refusable query step of the login refused, a day
// whose statement another session confirmed, and another session of the account changing the
// password the gateway logs in with.

#include "orvex_other_terminal.h"
#include "soak_run.h"

namespace soak {

// How many ticks of each subscribed instrument the client sees before the stream stops.
constexpr int kStreamTicks = 3;
// The idle logout's bound (the binary's default) and the slack for a loaded machine.
constexpr auto kIdleBound = seconds(10);
constexpr auto kIdleLogoutWithin = kIdleBound + seconds(30);

// The front's steady random-walk ticks run with the client's subscriptions and stops standing:
// every tick the front sent of an instrument the client subscribed reaches the client, once
// each and in the order sent. Once it stops the soak's own prices are put back and probed as
// after any market-data edge (stops the walk crossed fire as they would on any tick).
inline void Soak::steadyTicks() {
    MarketDataState& md = MarketDataSteps::state(*this);
    if (md.subscribed.empty()) subscribeMarket();
    if (!breaks_.empty() || md.subscribed.empty()) return;
    if (stopsProcess_ != world_.processIndex || waitingStops().empty()) createStop();
    if (!breaks_.empty()) return;
    for (const auto& id : md.subscribed) world_.sim->setInstrumentStatus(id, THOST_FTDC_IS_Continous);
    const int rate = roll(5, 20);
    detail(std::to_string(rate) + "/s over " + json(md.subscribed).dump());
    std::map<std::string, long> sentBefore;
    for (const auto& id : md.subscribed) sentBefore[id] = world_.sim->ticksSent(id);
    const std::size_t from = world_.log.size();
    std::map<std::string, long> seen;
    std::map<std::string, std::string> outOfOrder;  // instrument -> the tick that came back in time
    const auto readTicks = [&] {
        seen.clear();
        std::map<std::string, std::pair<std::string, long>> last;  // stamp, volume
        for (std::size_t i = from; i < world_.log.size(); ++i) {
            const std::string& text = world_.log.texts()[i];
            if (text.find("\"md.tick\"") == std::string::npos) continue;
            const json d = json::parse(text)["data"];
            const std::string id = d.value("instrument_id", "");
            ++seen[id];
            char ms[8];
            std::snprintf(ms, sizeof ms, "%03d", d.value("update_millisec", 0));
            const std::pair<std::string, long> now{d.value("update_time", "") + "." + ms,
                                                   d.value("volume", 0L)};
            const auto before = last.find(id);
            if (before != last.end() && (now.first <= before->second.first || now.second < before->second.second))
                outOfOrder.emplace(id, text);
            last[id] = now;
        }
    };
    world_.sim->setTicksPerSecond(rate);
    const bool streamed = world_.absorbUntil(
        [&] {
            readTicks();
            for (const auto& id : md.subscribed)
                if (seen[id] < kStreamTicks) return false;
            return true;
        },
        seconds(30));
    world_.sim->setTicksPerSecond(0);
    // The walk moved the front's prices: the soak's own come back, each one more tick.
    for (const auto& id : MarketDataSteps::all(*this))
        world_.sim->setLastPrice(id, MarketDataSteps::priceOf(*this, id).last);
    std::map<std::string, long> sent;
    const bool all = world_.absorbUntil(
        [&] {
            readTicks();
            for (const auto& id : md.subscribed) {
                sent[id] = world_.sim->ticksSent(id) - sentBefore[id];
                if (seen[id] < sent[id]) return false;
            }
            return true;
        },
        seconds(15));
    world_.absorb(std::chrono::milliseconds(200));  // a tick sent twice would come now
    readTicks();
    compared("md.steady_ticks_reach_client");
    std::string counts;
    bool equal = streamed && all && outOfOrder.empty();
    for (const auto& id : md.subscribed) {
        counts += " " + id + " sent " + std::to_string(sent[id]) + " seen " + std::to_string(seen[id]);
        equal = equal && seen[id] == sent[id];
    }
    detail(counts);
    if (!equal)
        return fail({"md.steady_ticks_reach_client",
                     "ticks of the client's instruments while the front streamed:" + counts +
                         (outOfOrder.empty() ? std::string() : "; out of order: " + outOfOrder.begin()->second)});
    MarketDataSteps::probeTicks(*this, "the steady stream");
}

// The query session's own release logs out too, at any time: only a logout heard once the
// bound has passed (with slack for the timer) can be the idle one, and coming back earlier
// would call it off.
inline bool Soak::idleLogoutHeard(int logoutsBefore, std::chrono::steady_clock::time_point leftAt) {
    const bool out = testutil::waitFor(
        [&] {
            return world_.sim->logoutCount() > logoutsBefore &&
                   std::chrono::steady_clock::now() - leftAt >= kIdleBound + seconds(2);
        },
        kIdleLogoutWithin);
    compared("session.idle_logout");
    if (!out)
        fail({"session.idle_logout", "the client left, and the front heard no logout in " +
                                         std::to_string(kIdleLogoutWithin.count()) + " s"});
    return out;
}

// The client leaves and stays away past the idle bound: the gateway logs the broker session out
// (the front hears the logout), and the client that comes back is shown the session ended;
// the next login completes.
inline void Soak::idleLogout() {
    const int before = world_.sim->logoutCount();
    world_.client.close();
    if (!idleLogoutHeard(before, std::chrono::steady_clock::now())) return;
    compared("client.reconnects");
    if (world_.client.connect(world_.port, "/?token=" + world_.token) != 101)
        return fail({"client.reconnects", "the client could not connect again"});
    // The front may hear the logout before the gateway has ended the session: the status the
    // client is shown reaches the end within a while.
    world_.picture.status = json::object();
    const bool shown = world_.absorbUntil(
        [&] {
            const json& s = world_.picture.status;
            return !s.value("trader_logged_in", true) && s.value("session_lifecycle", "") == "LOGIN_REQUIRED";
        },
        seconds(15));
    const json& s = world_.picture.status;
    compared("session.idle_logout_shown");
    if (!shown)
        return fail({"session.idle_logout_shown",
                     "the broker logged the session out, the client coming back was shown " + s.dump()});
    loginAgain();
}

// The session a wrong password ended tried no more up to this quiet point: the front refused no
// further login with the old password.
inline void Soak::endedSessionTriesNoMore() {
    if (!wrongPasswordsAtEnd_) return;
    const auto now = std::make_pair(world_.sim->wrongPasswordLogins(false), world_.sim->wrongPasswordLogins(true));
    compared("password.wrong_ends_session");
    if (now != *wrongPasswordsAtEnd_)
        fail({"password.wrong_ends_session",
              wrongPasswordsEnd_ + ", then went on trying: " + std::to_string(now.first - wrongPasswordsAtEnd_->first) +
                  " trader and " + std::to_string(now.second - wrongPasswordsAtEnd_->second) +
                  " market-data wrong-password logins more at the broker by the next quiet point"});
    wrongPasswordsAtEnd_.reset();
}

// The login's own position answer is held at the front, then let go or lost, maybe with a
// fill of a working order meanwhile: the login completes, or fails with the position query's
// documented code and the next one completes.
inline void Soak::loginPositionAnswer() {
    const auto working = workingOrders();
    if (roll(0, 1)) return reloginPositionAnswer(working);
    if (!loggedOut()) return;
    const bool lost = roll(0, 1) == 1;
    detail(lost ? "lost" : "held");
    world_.sim->holdNextAnswers("ReqQryInvestorPosition");
    const std::size_t from = world_.log.size();
    loginReady(0, [&] {
        const bool held = testutil::waitFor(
            [&] { return world_.sim->heldFrameCount("ReqQryInvestorPosition") > 0; }, seconds(30));
        if (!held) return detail("(the answer was never held)");
        if (!working.empty() && roll(0, 1)) {
            const json order = any(working);
            detail("fill " + trim(order.value("order_sys_id", "")) + " meanwhile");
            world_.sim->fillResting(order.value("order_sys_id", ""), order.value("volume_remaining", 1));
        }
        world_.absorb(std::chrono::milliseconds(roll(0, 2000)));
        if (lost) world_.sim->dropHeld();
        else world_.sim->releaseHeld("ReqQryInvestorPosition");
    });
    if (!breaks_.empty()) return;
    // Whatever failed on the way named the position query, and a held answer let go in time
    // fails nothing.
    for (std::size_t i = from; i < world_.log.size(); ++i) {
        const std::string& text = world_.log.texts()[i];
        if (text.find("\"bootstrap.failed\"") == std::string::npos) continue;
        const json m = json::parse(text);
        if (m.value("type", "") != "bootstrap.failed") continue;
        const std::string code = m["data"].value("bootstrap_error", "");
        detail("failed " + code);
        compared("login.position_answer_outcome");
        if (!lost || code != "QRY_POSITION_FAILED")
            return fail({"login.position_answer_outcome",
                         std::string("the login's position answer ") + (lost ? "lost" : "held and let go") +
                             " ended the login " + m.dump()});
        return;
    }
    compared("login.position_answer_outcome");
}

// The gateway's own re-login after a front drop, its position answer held while a working order
// (a close when one works) fills: the loading comes back ready (a fill during it fails nothing),
// and the quiet point holds the gateway's book to the broker's positions.
inline void Soak::reloginPositionAnswer(const std::vector<json>& working) {
    detail("the gateway's re-login");
    world_.sim->holdNextAnswers("ReqQryInvestorPosition");
    world_.sim->dropAllConnections();
    world_.absorbUntil([&] { return !world_.picture.status.value("trader_ready", true); }, seconds(5));
    const bool held =
        testutil::waitFor([&] { return world_.sim->heldFrameCount("ReqQryInvestorPosition") > 0; }, seconds(30));
    if (!held) detail("(the answer was never held)");
    if (held && !working.empty()) {
        std::vector<json> closes;
        for (const auto& o : working)
            if (o.value("offset", "") != "OPEN") closes.push_back(o);
        const json order = any(closes.empty() ? working : closes);
        detail("fill " + trim(order.value("order_sys_id", "")) + " meanwhile");
        world_.sim->fillResting(order.value("order_sys_id", ""), order.value("volume_remaining", 1));
    }
    world_.absorb(std::chrono::milliseconds(roll(0, 1500)));
    world_.sim->releaseHeld("ReqQryInvestorPosition");
    sessionBack("position answer held at the gateway's re-login", seconds(0));
}

// The login's refusable query steps, each with the code bootstrap.failed names when the broker
// refuses it; the statement's is asked only on a day not confirmed yet.
struct RefusableStep {
    const char* request;
    const char* code;
    bool newDay;
};
inline const std::vector<RefusableStep>& refusableLoginSteps() {
    static const std::vector<RefusableStep> steps = {
        {"ReqQryExchange", "QRY_EXCHANGE_FAILED", false},
        {"ReqQryProduct", "QRY_PRODUCT_FAILED", false},
        {"ReqQryInvestor", "QRY_INVESTOR_FAILED", false},
        {"ReqQryBrokerTradingParams", "QRY_BROKER_TRADING_PARAMS_FAILED", false},
        {"ReqQryTradingAccount", "QRY_ACCOUNT_FAILED", false},
        {"ReqQryInvestorPositionDetail", "QRY_POSITION_DETAIL_FAILED", false},
        {"ReqQryExecOrder", "QRY_EXEC_ORDER_FAILED", false},
        {"ReqQrySettlementInfo", "QRY_SETTLEMENT_INFO_FAILED", true},
    };
    return steps;
}

// One of the login's query steps is refused at the front: the login fails naming that step's
// documented code, and the next login completes.
inline void Soak::loginQueryRefused() {
    const RefusableStep& step = any(refusableLoginSteps());
    detail(step.request);
    if (!loggedOut()) return;
    if (step.newDay) world_.sim->advanceTradingDay(nextDay());
    const std::size_t asked = world_.sim->handledRequestCount(step.request);
    const FrontMarks marks = frontMarks();
    world_.sim->failNextResponse(step.request, 90, "soak refusal");
    const std::size_t from = world_.log.size();
    if (!loginTaken()) return;
    const auto end = loginEnd(from, seconds(60));
    world_.absorb();
    compared("login.query_refusal_named");
    if (!end || (*end).value("type", "") != "bootstrap.failed" ||
        (*end)["data"].value("bootstrap_error", "") != step.code)
        return fail({"login.query_refusal_named",
                     std::string("the front refused ") + step.request + " (asked " +
                         std::to_string(world_.sim->handledRequestCount(step.request) - asked) +
                         " times), the login ended " + (end ? end->dump() : std::string("never"))});
    detail(step.code);
    // A plain login's failure, held to what the front did meanwhile (the refusal it answered).
    loginFailureWarranted(marks, *end);
    if (!breaks_.empty()) return;
    if (!loggedOut()) return;
    loginAgain();
}

// The day moves while the gateway is logged out and another session of the account confirms
// its statement: the gateway's login finds it confirmed and does not ask the client.
inline void Soak::confirmedElsewhere() {
    if (!loggedOut()) return;
    const std::string next = nextDay();
    world_.sim->advanceTradingDay(next);
    {
        OtherTerminal other(world_.sim->traderAddress());
        compared("other.login");
        if (!other.login()) return fail({"other.login", "another terminal of demo01 could not log in"});
        world_.otherSessions.insert(other.sessionId());
        compared("other.confirm");
        if (!other.confirmSettlement())
            return fail({"other.confirm", "another terminal could not confirm the statement of " + next});
    }
    const std::size_t from = world_.log.size();
    loginReady();
    if (!breaks_.empty()) return;
    compared("settlement.confirmed_elsewhere_not_asked");
    for (std::size_t i = from; i < world_.log.size(); ++i) {
        const std::string& text = world_.log.texts()[i];
        if (text.find("settlement_awaiting_user") == std::string::npos &&
            text.find("\"settlement.info\"") == std::string::npos)
            continue;
        const json m = json::parse(text);
        if (m.value("type", "") == "settlement.info" ||
            (m.value("type", "") == "bootstrap.progress" &&
             m["data"].value("bootstrap_phase", "") == "settlement_awaiting_user"))
            return fail({"settlement.confirmed_elsewhere_not_asked",
                         "another session confirmed " + next + ", the login still asked: " + m.dump()});
    }
    compared("day.noticed");
    if (world_.picture.status.value("trading_day", "") != next)
        fail({"day.noticed", "after the login the gateway shows " +
                                 world_.picture.status.value("trading_day", "") + ", not " + next});
}

// A login with the given password to its end; the settlement question is answered.
inline void Soak::loginWith(const std::string& password) {
    const std::size_t from = world_.log.size();
    const json ack = world_.ask("user.login", {{"site_id", "sim_main"},
                                               {"user_id", "demo01"},
                                               {"password", password}});
    compared("login.completes");
    if (ack["data"].value("success", false) != true)
        return fail({"login.completes", "user.login with the new password refused: " + ack.dump()});
    const auto end = loginEnd(from, seconds(90));
    world_.absorb();
    if (!end || (*end).value("type", "") == "error" || (*end).value("type", "") == "bootstrap.failed")
        return fail({"login.completes", "the login with the new password ended " +
                                            (end ? end->dump() : std::string("never"))});
    if ((*end)["type"] == "bootstrap.progress") world_.ask("settlement.confirm");
    awaitReady();
}

// Another terminal of the account logs in and changes the password (demo123 -> demo456).
inline bool Soak::passwordChangedElsewhere() {
    OtherTerminal other(world_.sim->traderAddress());
    compared("other.login");
    if (!other.login()) {
        fail({"other.login", "another terminal of demo01 could not log in"});
        return false;
    }
    world_.otherSessions.insert(other.sessionId());
    compared("other.password_change");
    if (other.changePassword("demo123", "demo456")) return true;
    fail({"other.password_change", "another terminal could not change the password"});
    return false;
}

// Another session of the account changes the password while the gateway trades. The password
// the broker no longer takes meets the gateway at its next market-data re-login (three wrong-
// password refusals in a row end the session with -1009) or at its trader re-login after a front
// drop (the refusal ends it). The next login with the new password trades; the gateway's own
// change then puts the old password back.
inline void Soak::passwordElsewhere() {
    const bool mdOnly = roll(0, 1) == 0;
    detail(mdOnly ? "market-data drop" : "front drop");
    if (!passwordChangedElsewhere()) return;
    const std::size_t from = world_.log.size();
    const int traderWrongBefore = world_.sim->wrongPasswordLogins(false);
    const int mdWrongBefore = world_.sim->wrongPasswordLogins(true);
    if (mdOnly) world_.sim->dropMarketDataConnectionsFor(std::chrono::milliseconds(roll(200, 1500)));
    else world_.sim->dropAllConnections();
    const auto ended = world_.log.find(
        [&](const json& m) {
            if (m.value("type", "") != "error" || m["data"].value("context", "") != "Login") return false;
            const int id = m["data"].value("error_id", 0);
            return id == -1009 || id == 3;
        },
        from, seconds(60));
    world_.absorb();
    compared("password.wrong_ends_session");
    if (!ended)
        return fail({"password.wrong_ends_session",
                     "the broker holds another password; 60 s after the drop the session goes on: " +
                         world_.picture.status.dump()});
    int mdRefusals = 0;
    for (std::size_t i = from; i < world_.log.size(); ++i) {
        const std::string& text = world_.log.texts()[i];
        if (text.find("MD Login") == std::string::npos) continue;
        const json m = json::parse(text);
        if (m.value("type", "") == "error" && m["data"].value("context", "") == "MD Login") ++mdRefusals;
    }
    const int code = (*ended)["data"].value("error_id", 0);
    // A trader re-login after an earlier drop the gateway noticed late may meet the new password
    // first: the broker's record (a refused trader login) then shows that route ended it.
    const bool traderFirst = mdOnly && code == 3 && world_.sim->wrongPasswordLogins(false) > traderWrongBefore;
    if (traderFirst) detail("(a trader re-login met it first)");
    const bool mdRoute = mdOnly && !traderFirst;
    detail("ended " + std::to_string(code) + " after " + std::to_string(mdRefusals) + " market-data refusals");
    if (mdRoute && (code != -1009 || mdRefusals != 3 ||
                   (*ended)["data"].value("message", "") != "行情登录因密码错误连续被拒绝，会话已结束，请使用新密码重新登录"))
        return fail({"password.wrong_ends_session",
                     "a market-data drop met a password the broker no longer takes: " +
                         std::to_string(mdRefusals) + " market-data refusals, then " + ended->dump()});
    if (!mdRoute && code == -1009 && mdRefusals != 3)
        return fail({"password.wrong_ends_session", std::to_string(mdRefusals) +
                                                        " market-data refusals, then " + ended->dump()});
    const bool over = world_.absorbUntil(
        [&] { return world_.picture.status.value("session_lifecycle", "") == "LOGIN_REQUIRED"; }, seconds(30));
    compared("session.ended_documented");
    if (!over)
        return fail({"session.ended_documented",
                     "the session ended with " + ended->dump() + " but shows " + world_.picture.status.dump()});
    // The broker's own count of the wrong-password logins it refused: what the client was told
    // is what the broker saw, and an ended session tries no more (a broker locks an account
    // that keeps trying).
    const auto frontCounts = [&] {
        return std::make_pair(world_.sim->wrongPasswordLogins(false) - traderWrongBefore,
                              world_.sim->wrongPasswordLogins(true) - mdWrongBefore);
    };
    const auto later = frontCounts();
    const std::string counted = std::to_string(later.first) + " trader and " + std::to_string(later.second) +
                                " market-data wrong-password logins at the broker";
    detail("front: " + counted);
    compared("password.wrong_ends_session");
    // Tries no more: the front's counts stand until the next quiet point (the login with the new
    // password between takes nothing from them).
    wrongPasswordsAtEnd_ = std::make_pair(world_.sim->wrongPasswordLogins(false), world_.sim->wrongPasswordLogins(true));
    wrongPasswordsEnd_ = "the session ended with " + ended->dump() + " (" + counted + ")";
    if (code == -1009 && (later.second != 3 || (mdRoute && later.first != 0)))
        return fail({"password.wrong_ends_session",
                     "ended -1009 (three market-data refusals in a row), the broker refused " + counted});
    if (code == 3 && (later.first != 1 || later.second >= 3))
        return fail({"password.wrong_ends_session",
                     "ended by a refused trader re-login, the broker refused " + counted});
    // Told of no refusal the broker did not make (a market-data refusal that the trader's own
    // ended the session before need not be told).
    if (mdRefusals > later.second || (mdRoute && mdRefusals != later.second))
        return fail({"password.wrong_ends_session", "the client was told of " + std::to_string(mdRefusals) +
                                                        " market-data refusals, the broker refused " + counted});
    MarketDataSteps::state(*this).subscribed.clear();  // the ended session's set is forgotten
    loginWith("demo456");
    if (!breaks_.empty()) return;
    // The gateway's own change puts the password the rest of the run logs in with back.
    const std::size_t at = world_.log.size();
    world_.client.sendText(json({{"type", "user.change_password"},
                                 {"req_id", "pw" + std::to_string(++world_.requestCount)},
                                 {"data",
                                  {{"user_id", "demo01"},
                                   {"old_password", "demo456"},
                                   {"new_password", "demo123"}}}})
                               .dump());
    const auto verdict = world_.log.find(
        [](const json& m) {
            return m.value("type", "") == "user.change_password.ack" && m["req_id"].is_string() &&
                   m["req_id"].get<std::string>().empty();
        },
        at, seconds(60));
    world_.absorb();
    compared("password.answered_once");
    if (!verdict || (*verdict)["data"].value("success", false) != true)
        return fail({"password.answered_once", "changing the password back answered " +
                                                   (verdict ? verdict->dump() : std::string("nothing"))});
}

}  // namespace soak
