#pragma once

// Stops across the seams, and a client that reads slowly: a fired stop whose real order rests
// (or fills) while the client is away at a live day switch, back by a reconnect or by a login
// after the idle logout; two stops of one instrument fired on one tick and both refused for the
// phase; a stop after a session the market-data password ended while the market closed; a
// client that reads slower than the ticks come, its answers' delay held to the bound
// docs/protocol.md states. Each step holds what the client is told to the front's record (its
// listing, or the settled day's); the quiet point after it checks the rest.

#include <thread>

#include "soak_run.h"

namespace soak {

namespace seams {

// A stop's word that ends it: its real order ended one way or another.
inline bool stopEnded(const json& d) {
    static const std::set<std::string> going = {"WAITING", "TRIGGERING", "TRIGGERED", "PART_FILLED"};
    return !going.count(d.value("status", ""));
}

// A fired stop's end against its real order's last word and the broker's settled record of
// that order: FILLED with the broker's fill when the broker filled it; EXPIRED when the order's
// last word claims no outcome (UNKNOWN); CANCELED when it says cancelled; never more traded than
// the broker. "" when it holds, else what is wrong.
inline std::string stopEndWrong(const json& stop, const json& orderWord, const json& broker) {
    const std::string status = stop.value("status", "");
    const long traded = stop.value("volume_traded", -1L), brokerTraded = broker.value("volume_traded", 0L);
    if (traded > brokerTraded) return "shown more traded than the broker's " + std::to_string(brokerTraded);
    if (broker.value("order_status", "") == "0")
        return status == "FILLED" && traded == brokerTraded ? "" : "the broker filled its order, the stop is " + status;
    if (status == "FILLED") return "shown FILLED, the broker did not fill its order";
    const std::string word = orderWord.value("order_status", "");
    if (word == "UNKNOWN" && status != "EXPIRED") return "its order ended unheard (UNKNOWN), the stop is " + status;
    if (word == "CANCELED" && status != "CANCELED") return "its order ended CANCELED, the stop is " + status;
    return {};
}

// How many of the transcript's messages from `from` are `type` updates that `pred` accepts.
inline int countFrom(const World& w, std::size_t from, const std::string& type, const std::string& needle,
                     const std::function<bool(const json&)>& pred) {
    int n = 0;
    const auto& texts = w.log.texts();
    for (std::size_t i = from; i < texts.size(); ++i) {
        if (texts[i].find(needle) == std::string::npos || texts[i].find("\"" + type + "\"") == std::string::npos)
            continue;
        const json m = json::parse(texts[i], nullptr, false);
        if (m.is_object() && m.value("type", "") == type && pred(m["data"])) ++n;
    }
    return n;
}

}  // namespace seams

// The client leaves (the gateway's log shows it gone), the day moves live (the log shows the
// switch), and the client comes back: by a new connection and the four answers while the
// session stands, or by a login once the idle logout ended it (also when a slow switch outlasted
// the idle bound). Returns the transcript's size when the client was back, nothing with a break.
inline std::optional<std::size_t> Soak::awayAcrossLiveSwitch(bool byLogin, const std::function<void()>& whileAway) {
    const std::string logs = world_.dataRoot() + "/logs";
    const auto occurrences = [&](const std::string& text) {
        const std::string all = orvextest::logText(logs);
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    };
    const std::string goneLine = "WebSocket client disconnected, total: 0";
    const std::size_t goneBefore = occurrences(goneLine);
    const int logoutsBefore = world_.sim->logoutCount();
    world_.client.close();
    const auto leftAt = std::chrono::steady_clock::now();
    testutil::waitFor([&] { return occurrences(goneLine) > goneBefore; }, seconds(30));
    if (whileAway) whileAway();
    const std::string next = nextDay();
    world_.sim->advanceTradingDayLive(next);
    const bool switched = testutil::waitFor([&] { return occurrences("epoch switched to " + next) > 0; }, seconds(90));
    compared("day.noticed");
    if (!switched) {
        fail({"day.noticed", "the gateway never switched to " + next + " with the client away"});
        return std::nullopt;
    }
    if (byLogin && !idleLogoutHeard(logoutsBefore, leftAt)) return std::nullopt;
    const std::size_t back = world_.log.size();
    compared("client.reconnects");
    if (world_.client.connect(world_.port, "/?token=" + world_.token) != 101) {
        fail({"client.reconnects", "the client could not connect again"});
        return std::nullopt;
    }
    world_.picture.status = json::object();
    world_.absorbUntil([&] { return !world_.picture.status.empty(); }, seconds(15));
    if (byLogin || world_.picture.status.value("session_lifecycle", "") == "LOGIN_REQUIRED") {
        const bool shown = world_.absorbUntil(
            [&] { return world_.picture.status.value("session_lifecycle", "") == "LOGIN_REQUIRED"; }, seconds(15));
        compared("session.idle_logout_shown");
        if (!shown) {
            fail({"session.idle_logout_shown", "the client coming back was shown " + world_.picture.status.dump()});
            return std::nullopt;
        }
        loginAgain();
    } else {
        world_.ask("settlement.confirm");
        sessionBack("client back after a live switch", seconds(0));
        if (breaks_.empty()) catchUp();
    }
    if (!breaks_.empty()) return std::nullopt;
    return back;
}

// A stop fired, its real order resting at the exchange (filled there at times while the client
// is away, before the switch); the client away at a live day switch; back by a reconnect or a
// login. The stop's end and its real order's last word reach the client once each, as the
// broker's settled day has the order.
inline void Soak::awayFiredStopAtSwitch() {
    const awayedge::AlwaysActs alwaysActs{acted_};
    Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
    const bool sell = roll(0, 1);
    const bool byLogin = roll(0, 2) == 0;
    const bool fillAway = roll(0, 1);
    // Its limit rests past the trigger, so that the real order works at the exchange.
    const std::string id = placeStop(in, sell, "OPEN", 2, -roll(3, 5));
    if (id.empty()) return detail("(stop refused)");
    const auto item = stopItem(id);
    if (!item || item->value("status", "") != "WAITING") return detail("(stop not waiting)");
    in.last = priceNear(*item, in.tick, true);
    tickUntil(id, in, [](const json& d) { return stopLeftFiring(d) && !trim(d.value("order_sys_id", "")).empty(); },
              seconds(15));
    const auto fired = stopItem(id);
    if (!fired || fired->value("status", "") != "TRIGGERED" || trim(fired->value("order_sys_id", "")).empty())
        return detail("(not resting after its fire: " + (fired ? fired->value("status", "") : std::string("gone")) + ")");
    const std::string cid = fired->value("client_order_id", "");
    const std::string sysId = fired->value("order_sys_id", "");
    const std::string day = world_.listing().value("trading_day", "");
    detail(id + " fired " + cid + (fillAway ? ", filled while away" : ", resting") +
           (byLogin ? ", back by a login" : ", back by a reconnect"));
    const auto back = awayAcrossLiveSwitch(byLogin, [&] {
        if (fillAway) world_.sim->fillResting(sysId, fired->value("volume", 1));
    });
    if (!back) return;

    // The order's and the stop's last words after coming back, against the settled day.
    const auto orderWords = [&] {
        return seams::countFrom(world_, *back, "order.update", cid, [&](const json& d) {
            return d.value("client_order_id", "") == cid && d.value("order_terminal", false) &&
                   d.value("trading_day", "") == day;
        });
    };
    const auto stopWords = [&] {
        return seams::countFrom(world_, *back, "conditional_order.update", id, [&](const json& d) {
            return d.value("conditional_order_id", "") == id && seams::stopEnded(d);
        });
    };
    const auto lastStopWord = [&]() -> std::optional<json> {
        const auto& texts = world_.log.texts();
        for (std::size_t i = texts.size(); i-- > *back;) {
            if (texts[i].find(id) == std::string::npos) continue;
            const json m = json::parse(texts[i], nullptr, false);
            if (m.is_object() && m.value("type", "") == "conditional_order.update" &&
                m["data"].value("conditional_order_id", "") == id)
                return m["data"];
        }
        return std::nullopt;
    };
    std::string wrong = "no last word of its order or of the stop after coming back";
    const bool told = world_.absorbUntil(
        [&] {
            const auto last = world_.picture.lastOfClientId.find(cid);
            const auto stop = lastStopWord();
            if (last == world_.picture.lastOfClientId.end() || orderWords() == 0 || !stop || !seams::stopEnded(*stop))
                return false;
            const auto settled = dayend::settledDay(world_.listing(), day);
            const auto broker = settled ? dayend::orderIn(*settled, orderKeyOf(last->second)) : std::nullopt;
            if (!broker) {
                wrong = "its order's word names a key the broker's settled day lacks: " + last->second.dump();
                return false;
            }
            wrong = dayend::lastWordWrong(last->second, *broker, day);
            if (wrong.empty()) wrong = seams::stopEndWrong(*stop, last->second, *broker);
            if (!wrong.empty()) wrong += ": order " + last->second.dump() + ", stop " + stop->dump() + ", broker " + broker->dump();
            return wrong.empty();
        },
        seconds(60));
    compared("dayend.away_stop_words_told");
    if (!told) return fail({"dayend.away_stop_words_told", id + " (" + cid + ") of " + day + ": " + wrong});
    world_.ask("query.account");  // a round trip: no second word follows
    compared("dayend.away_stop_words_told");
    if (orderWords() != 1 || stopWords() != 1)
        return fail({"dayend.away_stop_words_told",
                     id + " (" + cid + ") of " + day + ": after coming back its order's last word came " +
                         std::to_string(orderWords()) + " times, the stop's end " + std::to_string(stopWords()) +
                         " times"});
    detail(lastStopWord()->value("status", "") + "/" + world_.picture.lastOfClientId[cid].value("order_status", ""));
}

// Two stops of one instrument, one trigger, fired by one tick while continuous trading is
// reported; the broker (an error answer) and the exchange (an insert return) refuse their real
// orders for the phase, both on their way before either refusal comes back. Each waits the brief
// hold (the second refusal is the first's kind, not a repeat), says so once, and no live order
// of either is at the front; past the hold a crossing fires each once, one live order each.
inline void Soak::twoStopsRefusedForPhase() {
    Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
    // The instrument's other armed stops are stopped for the step, as a trader testing two
    // would: the tick that crosses the two must not fire a third into one of the refusals.
    std::vector<std::string> stopped;
    for (const auto& s : waitingStops()) {
        if (s.value("instrument_id", "") != in.id) continue;
        const std::string id = s.value("conditional_order_id", "");
        const json off = world_.ask("conditional_order.set_enabled", {{"conditional_order_id", id}, {"enabled", false}});
        compared("stop.set_enabled");
        if (off["data"].value("success", false) != true)
            return fail({"stop.set_enabled", "a waiting stop could not be stopped: " + off.dump()});
        stopped.push_back(id);
    }
    if (!stopped.empty()) detail(std::to_string(stopped.size()) + " other stop(s) stopped");
    twoStopsRefusedForPhaseOn(in);
    for (const auto& id : stopped)
        if (breaks_.empty()) toggleStop(id, false, true);
}

inline void Soak::twoStopsRefusedForPhaseOn(Instrument& in) {
    const std::size_t since = world_.log.size();
    const bool sell = roll(0, 1);
    const int away = roll(2, 3), limit = roll(3, 5);
    world_.sim->setInstrumentStatus(in.id, THOST_FTDC_IS_Continous);
    const std::string first = placeStop(in, sell, "OPEN", away, -limit);
    const std::string second = first.empty() ? "" : placeStop(in, sell, "OPEN", away, -limit);
    if (second.empty()) return idle("(stop refused)");
    const auto item = stopItem(first);
    const auto other = stopItem(second);
    if (!item || !other || item->value("status", "") != "WAITING" || other->value("status", "") != "WAITING")
        return idle("(stops not waiting)");
    const int delayMs = roll(300, 800);
    const bool bothAtBroker = roll(0, 1);
    detail(first + ", " + second + (bothAtBroker ? ", both refused by the broker" : ", by the broker and the exchange") +
           ", answers " + std::to_string(delayMs) + " ms late");
    const std::set<OrderKey> ordersBefore = brokerOrdersOn(world_.listing(), in.id, true);
    const std::size_t inserts = world_.sim->handledRequestCount("ReqOrderInsert");
    // The broker's refusal answers the first insert it reads; the exchange's takes the first
    // insert the broker accepts.
    world_.sim->failNextResponse("ReqOrderInsert", 15, "CTP:非交易时段");
    if (bothAtBroker) world_.sim->failNextResponse("ReqOrderInsert", 15, "CTP:非交易时段");
    else world_.sim->rejectNextInsert("CTP:非交易时段");
    world_.sim->setAnswerDelay(std::chrono::milliseconds(delayMs));
    const std::size_t from = world_.log.size();
    in.last = priceNear(*item, in.tick, true);
    const auto held = [](const json& d) { return refusalSettled(d, kStopBriefHold); };
    // One tick fires both; the second's refusal is awaited without another: a tick past the
    // hold would fire them again.
    tickUntil(first, in, held, seconds(15));
    stopUpdate(second, held, from, seconds(15));
    world_.sim->setAnswerDelay(std::chrono::milliseconds(0));
    const auto takeLeftovers = [&] {
        // A refusal no insert took (the second stop was held before it fired, or another stop of
        // the instrument fired through): an order of the step's own takes it.
        if (world_.sim->handledRequestCount("ReqOrderInsert") >= inserts + 2) return;
        const int left = static_cast<int>(inserts + 2 - world_.sim->handledRequestCount("ReqOrderInsert"));
        for (int i = 0; i < left; ++i) orderNew(in, sell ? "BUY" : "SELL", "OPEN", priceAway(in, sell ? "BUY" : "SELL", false), 1);
    };
    const auto a = stopItem(first), b = stopItem(second);
    if (firedThrough(a) || firedThrough(b)) {
        tally_.skipped("stop.two_refused_for_phase_wait", "a refusal went to another stop's order on the same tick");
        takeLeftovers();
        return detail("(fired through: a refusal went to another order)");
    }
    const bool bothSent = world_.sim->handledRequestCount("ReqOrderInsert") >= inserts + 2;
    compared("stop.two_refused_for_phase_wait");
    for (const auto& s : {a, b}) {
        if (!s || s->value("status", "") != "WAITING" || s->value("status_msg", "") != kStopBriefHold ||
            !s->value("client_order_id", "").empty() || !s->value("enabled", false)) {
            takeLeftovers();
            return fail({"stop.two_refused_for_phase_wait",
                         "two stops fired by one tick and refused for the phase" +
                             std::string(bothSent ? "" : " (one held before it fired)") + ": " +
                             (s ? s->dump() : std::string("gone")) + ", expected WAITING with " + kStopBriefHold});
        }
    }
    if (!bothSent) {
        tally_.skipped("stop.two_refused_for_phase_wait", "the second stop was held by the first refusal before it fired");
        takeLeftovers();
    }
    // Each stop's refusal word once, none a repeat; no live order of either at the front.
    world_.ask("query.account");
    const std::size_t liveOrders = [&] {
        std::size_t n = 0;
        for (const auto& k : brokerOrdersOn(world_.listing(), in.id, true)) n += !ordersBefore.count(k);
        return n;
    }();
    for (const std::string& id : {first, second}) {
        const int words = seams::countFrom(world_, from, "conditional_order.update", id, [&](const json& d) {
            return d.value("conditional_order_id", "") == id && d.value("status_msg", "") == kStopBriefHold;
        });
        const int repeats = seams::countFrom(world_, from, "conditional_order.update", id, [&](const json& d) {
            return d.value("conditional_order_id", "") == id && d.value("status_msg", "") == kStopRepeatedHold;
        });
        compared("stop.two_refused_for_phase_wait");
        if ((bothSent && words != 1) || words > 1 || repeats != 0)
            return fail({"stop.two_refused_for_phase_wait", id + " was told its brief hold " + std::to_string(words) +
                                                                " times and a repeated refusal " + std::to_string(repeats) +
                                                                " times for one refusal"});
    }
    compared("stop.two_refused_for_phase_wait");
    if (liveOrders != 0 && bothSent)
        return fail({"stop.two_refused_for_phase_wait",
                     std::to_string(liveOrders) + " live order(s) of " + in.id + " at the front after both refusals"});

    // Past the hold, one crossing fires each once.
    in.last = priceNear(*item, in.tick, false);
    world_.sim->setLastPrice(in.id, in.last);
    world_.absorb(std::chrono::milliseconds(3300));
    in.last = priceNear(*item, in.tick, true);
    for (const std::string& id : {first, second}) {
        tickUntil(id, in, stopLeftFiring, seconds(15));
        const auto fired = stopItem(id);
        compared("stop.two_refused_for_phase_fire_later");
        if (!fired || !stopFired(*fired))
            return fail({"stop.two_refused_for_phase_fire_later",
                         id + " crossed once its brief hold ended: " + (fired ? fired->dump() : std::string("gone"))});
    }
    for (const std::string& id : {first, second})
        if (!oneLiveStopOrder(id, in.id, ordersBefore, since, "stop.flow_refusal_one_order",
                              "after two stops' phase refusals"))
            return;
}

// The market-data password changed elsewhere: the next market-data re-login (after a drop) is
// refused three times and the session ends (-1009) with the trader never dropped; the market of
// an instrument closes meanwhile. After the next login (new password) no report has told the
// gateway that instrument's phase: a stop on it, crossed, sends nothing and says it waits for
// the phase; once continuous trading is reported it fires, one live order at the front.
inline void Soak::stopAfterMarketDataPasswordEnd() {
    Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
    static const std::vector<char> shut = {THOST_FTDC_IS_BeforeTrading, THOST_FTDC_IS_NoTrading, THOST_FTDC_IS_Closed};
    const char status = any(shut);
    const bool sell = roll(0, 1);
    detail(in.id + " closes (" + std::string(1, status) + ") while the session is ended");
    if (!passwordChangedElsewhere()) return;
    const std::size_t from = world_.log.size();
    const int traderWrongBefore = world_.sim->wrongPasswordLogins(false);
    const int mdWrongBefore = world_.sim->wrongPasswordLogins(true);
    world_.sim->dropMarketDataConnectionsFor(std::chrono::milliseconds(roll(200, 1500)));
    const auto ended = world_.log.find(
        [&](const json& m) {
            return m.value("type", "") == "error" && m["data"].value("context", "") == "Login" &&
                   m["data"].value("error_id", 0) == -1009;
        },
        from, seconds(60));
    world_.absorb();
    compared("password.wrong_ends_session");
    if (!ended)
        return fail({"password.wrong_ends_session", "the broker holds another password; 60 s after a market-data "
                                                    "drop the session goes on: " + world_.picture.status.dump()});
    const bool over = world_.absorbUntil(
        [&] { return world_.picture.status.value("session_lifecycle", "") == "LOGIN_REQUIRED"; }, seconds(30));
    compared("session.ended_documented");
    if (!over)
        return fail({"session.ended_documented",
                     "the session ended with " + ended->dump() + " but shows " + world_.picture.status.dump()});
    // The ended session tries no more, held to the front's counts at the next quiet point.
    wrongPasswordsAtEnd_ = std::make_pair(world_.sim->wrongPasswordLogins(false), world_.sim->wrongPasswordLogins(true));
    wrongPasswordsEnd_ = "the session ended with " + ended->dump() + " (" +
                         std::to_string(world_.sim->wrongPasswordLogins(false) - traderWrongBefore) + " trader and " +
                         std::to_string(world_.sim->wrongPasswordLogins(true) - mdWrongBefore) +
                         " market-data wrong-password logins at the broker)";
    world_.sim->setInstrumentStatus(in.id, status);
    MarketDataSteps::state(*this).subscribed.clear();
    loginWith("demo456");
    if (!breaks_.empty()) return;
    // Continuous trading reported again for the others; nothing tells the login this one's phase.
    marketLogins_ = world_.sim->loginCount();
    for (const auto& i : instruments_)
        if (i.id != in.id) world_.sim->setInstrumentStatus(i.id, THOST_FTDC_IS_Continous);
    ensureMarket();
    const std::size_t since = world_.log.size();
    const std::set<OrderKey> ordersBefore = brokerOrdersOn(world_.listing(), in.id, true);
    const std::size_t inserts = world_.sim->handledRequestCount("ReqOrderInsert");
    const std::string id = placeStop(in, sell, "OPEN", 2, 2);
    const auto item = id.empty() ? std::nullopt : stopItem(id);
    if (item && item->value("status", "") == "WAITING") {
        const std::size_t crossed = world_.log.size();
        in.last = priceNear(*item, in.tick, true);
        world_.sim->setLastPrice(in.id, in.last);
        const auto judged = stopUpdate(
            id,
            [](const json& d) {
                return d.value("status", "") != "WAITING" || d.value("status_msg", "") == kStopPhaseUnknown ||
                       d.value("status_msg", "") == "非连续交易阶段，暂不触发";
            },
            crossed, seconds(15));
        const auto now = stopItem(id);
        compared("stop.waits_for_phase_after_md_password_end");
        if (!judged || !now || now->value("status", "") != "WAITING" ||
            world_.sim->handledRequestCount("ReqOrderInsert") != inserts)
            fail({"stop.waits_for_phase_after_md_password_end",
                  id + " crossed after the login, " + in.id + " closed at the exchange since the session ended: " +
                      (now ? now->dump() : std::string("gone")) + ", inserts at the front " +
                      std::to_string(world_.sim->handledRequestCount("ReqOrderInsert") - inserts)});
        // The market trades again: it fires, once.
        if (breaks_.empty()) {
            const std::size_t open = world_.log.size();
            world_.sim->setInstrumentStatus(in.id, THOST_FTDC_IS_Continous);
            if (!stopUpdate(id, stopLeftFiring, open, seconds(5))) tickUntil(id, in, stopLeftFiring, seconds(15));
            const auto fired = stopItem(id);
            compared("stop.fires_after_md_password_end");
            if (!fired || !stopFired(*fired))
                fail({"stop.fires_after_md_password_end", id + " once continuous trading was reported: " +
                                                              (fired ? fired->dump() : std::string("gone"))});
        }
        if (breaks_.empty())
            oneLiveStopOrder(id, in.id, ordersBefore, since, "stop.fires_after_md_password_end", "once the market traded");
    } else {
        world_.sim->setInstrumentStatus(in.id, THOST_FTDC_IS_Continous);
        detail("(stop not placed)");
    }
    if (!breaks_.empty()) return;
    // The gateway's own change puts the password the rest of the run logs in with back.
    const std::size_t at = world_.log.size();
    world_.client.sendText(json({{"type", "user.change_password"},
                                 {"req_id", "pw" + std::to_string(++world_.requestCount)},
                                 {"data", {{"user_id", "demo01"}, {"old_password", "demo456"}, {"new_password", "demo123"}}}})
                               .dump());
    const auto verdict = world_.log.find(
        [](const json& m) { return m.value("type", "") == "user.change_password.ack"; },
        at, seconds(60));
    world_.absorb();
    compared("password.answered_once");
    if (!verdict || (*verdict)["data"].value("success", false) != true)
        fail({"password.answered_once",
              "changing the password back answered " + (verdict ? verdict->dump() : std::string("nothing"))});
}

// What waits ahead of an answer for a client that reads slower than the ticks come: the gateway
// hands it more only while less than 96 KiB it sent are unconfirmed (a ping about every 16 KiB),
// and a waiting tick is replaced by a newer one of its instrument; so an answer waits behind at
// most that much, one tick per instrument and the events of the moment. In time that is about
// 0.35 s at 400 messages a second (the benchmark's figure); the soak holds the bytes, which a
// loaded machine does not stretch.
namespace seams {
constexpr std::size_t kUnconfirmedBound = 96 * 1024;
constexpr std::size_t kPingEvery = 16 * 1024;
constexpr std::size_t kTickBytes = 2048;  // a tick is about 830 bytes
}  // namespace seams

inline void Soak::slowReaderAnswers() {
    MarketDataState& md = MarketDataSteps::state(*this);
    if (md.subscribed.empty()) subscribeMarket();
    if (!breaks_.empty() || md.subscribed.empty()) return idle("(nothing subscribed)");
    for (const auto& id : md.subscribed) world_.sim->setInstrumentStatus(id, THOST_FTDC_IS_Continous);
    const int rate = roll(400, 2000);
    const int pauseUs = roll(2500, 5000);  // the client reads at most 200-400 messages a second
    const int asks = roll(2, 4);
    detail(std::to_string(rate) + " ticks/s, a message read every " + std::to_string(pauseUs) + " us, " +
           std::to_string(asks) + " answers timed");
    world_.absorb();
    world_.sim->setTicksPerSecond(rate);
    // Slow reading from the start: the backlog builds before the first request.
    const auto readSlowly = [&](std::size_t from, const std::function<bool(const std::string&)>& done,
                                std::chrono::milliseconds timeout) {
        return world_.log.findText(
            [&](const std::string& text) {
                std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
                return done(text);
            },
            from, timeout);
    };
    readSlowly(world_.log.size(), [](const std::string&) { return false; }, std::chrono::milliseconds(roll(800, 1500)));
    const std::size_t bound = seams::kUnconfirmedBound + seams::kPingEvery + md.subscribed.size() * seams::kTickBytes + 4096;
    std::string worst;
    std::size_t worstBytes = 0;
    for (int i = 0; i < asks && breaks_.empty(); ++i) {
        const std::size_t from = world_.log.size();
        const auto sentAt = std::chrono::steady_clock::now();
        const std::string reqId = world_.send(roll(0, 1) ? "site.list" : "conditional_order.query");
        const std::string needle = "\"req_id\":\"" + reqId + "\"";
        const auto at = readSlowly(from, [&](const std::string& t) { return t.find(needle) != std::string::npos; },
                                   seconds(60));
        const double delay = std::chrono::duration<double>(std::chrono::steady_clock::now() - sentAt).count();
        compared("client.slow_reader_answer_bound");
        if (!at) {
            fail({"client.slow_reader_answer_bound", "no answer to " + reqId + " within 60 s while reading slowly"});
            break;
        }
        std::size_t bytes = 0, ticks = 0;
        for (std::size_t k = from; k < *at; ++k) {
            bytes += world_.log.texts()[k].size();
            ticks += world_.log.texts()[k].find("\"md.tick\"") != std::string::npos;
        }
        const std::string figures = std::to_string(*at - from) + " messages (" + std::to_string(ticks) + " ticks, " +
                                    std::to_string(bytes / 1024) + " KiB) ahead, " +
                                    std::to_string(static_cast<int>(delay * 1000)) + " ms";
        if (bytes >= worstBytes) worstBytes = bytes, worst = figures;
        if (bytes > bound)
            fail({"client.slow_reader_answer_bound",
                  reqId + " waited behind " + figures + ", the bound is " + std::to_string(bound / 1024) + " KiB"});
        readSlowly(world_.log.size(), [](const std::string&) { return false; }, std::chrono::milliseconds(roll(200, 600)));
    }
    world_.sim->setTicksPerSecond(0);
    for (const auto& id : MarketDataSteps::all(*this))
        world_.sim->setLastPrice(id, MarketDataSteps::priceOf(*this, id).last);
    world_.absorb();
    detail("worst: " + worst);
}

}  // namespace soak
