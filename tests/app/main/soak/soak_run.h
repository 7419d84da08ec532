#pragma once

// A seeded random trading day through the real binary: the generator picks steps by weight
// (what traders do most weighs most), and after every step, at a quiet point, the invariants are
// checked against the broker's listing. A run stops at its first break, with the seed and the
// last steps, so that one command replays it.

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "soak_checks.h"

namespace soak {

struct StopEdgeState;
struct SendEdgeState;
struct BrokerEdgeState;
struct AwayEdgeState;
struct LockPlan;
struct RefusalEdgeState;

// SOAK_FAVOUR=<prefix>[,<prefix>...] weighs the step kinds whose names start so 20 times: a run
// that works one family of edges hard.
inline int favoured(const char* kind) {
    static const std::vector<std::string> prefixes = [] {
        std::vector<std::string> out;
        const char* v = std::getenv("SOAK_FAVOUR");
        std::stringstream list(v ? v : "");
        for (std::string p; std::getline(list, p, ',');)
            if (!p.empty()) out.push_back(p);
        return out;
    }();
    for (const auto& p : prefixes)
        if (std::string(kind).rfind(p, 0) == 0) return 20;
    return 1;
}

// Step kinds that find a fault not mended yet: they run only when the run enables everything
// (SOAK_ENABLE_ALL=1). Each entry says which fault, with its seed.
inline const std::set<std::string>& knownOpenSteps() {
    // Empty: every step kind runs by default. A kind that finds a fault not mended yet goes
    // here with the fault and its seed until the mend lands.
    static const std::set<std::string> open = {};
    return open;
}

struct Instrument {
    std::string id, exchange;
    double tick = 1, preSettle = 0, last = 0;
    int maxVolume = 3;
    bool datesApart() const { return exchange == "SHFE" || exchange == "INE"; }
};

// The demo fixture with close-today rates that differ from the close rates, so that a wrong
// split shows in the commission too, and yesterday's lots on a close-today-first exchange.
inline json soakFixture() {
    auto fixture = json::parse(
        testutil::readFile(std::string(ORVEX_SOURCE_DIR) + "/platform/ctp/fixtures/demo.json"));
    // SOAK_FIXTURE=demo: the plain demo fixture as it is (soak_refusal_edges.h).
    if (const char* v = std::getenv("SOAK_FIXTURE"); v && std::string(v) == "demo") return fixture;
    for (auto& r : fixture["commission_rates"]) {
        if (r["instrument_id"] == "rb2605") r["close_today_ratio_by_money"] = 0.0003;
        if (r["instrument_id"] == "m2605") r["close_today_ratio_by_volume"] = 3.0;
    }
    fixture["users"][0]["account"]["pre_balance"] = 50000000;
    // Yesterday's IF2603 (CFFEX, the day's opens pay the close-today rate first): a close beyond
    // the day's opens pays the close rate.
    fixture["users"][0]["positions"].push_back(
        {{"instrument_id", "IF2603"}, {"direction", "long"}, {"volume", 2}, {"open_price", 3890}});
    return fixture;
}

struct MarketDataState;

class Soak {
  public:
    struct Kind {
        const char* name;
        int weight;
        void (Soak::*run)();
    };

    Soak(std::uint64_t seed, bool enableAll)
        : seed_(seed), enableAll_(enableAll), rng_(seed), world_(soakFixture()),
          checks_(world_, enableAll) {
        checks_.countInto(&tally_);
        const json fixture = soakFixture();
        for (const auto& i : fixture["instruments"]) {
            const std::string id = i["instrument_id"];
            if (id != "rb2605" && id != "m2605" && id != "IF2603" && id != "m2605-C-3000") continue;
            Instrument in;
            in.id = id;
            in.exchange = i["exchange_id"];
            in.tick = i["price_tick"];
            in.preSettle = i["pre_settlement_price"];
            in.last = i["last_price"];
            in.maxVolume = id == "IF2603" ? 1 : 3;
            instruments_.push_back(in);
        }
    }

    static const std::vector<Kind>& kinds() {
        static const std::vector<Kind> all = {
            {"order.open.cross", 9, &Soak::openCrossing},
            {"order.open.rest", 9, &Soak::openResting},
            {"order.close.cross", 6, &Soak::closeCrossing},
            {"order.close.rest", 6, &Soak::closeResting},
            {"order.cancel", 7, &Soak::cancelWorking},
            {"front.fill", 4, &Soak::fillWorking},
            {"front.partial_fill", 4, &Soak::partFillWorking},
            {"front.exchange_cancel", 3, &Soak::exchangeCancel},
            {"front.price", 4, &Soak::movePrice},
            {"query.positions", 3, &Soak::queryPositions},
            {"query.orders", 3, &Soak::queryOrders},
            {"query.trades", 3, &Soak::queryTrades},
            {"relogin", 2, &Soak::relogin},
            {"restart", 2, &Soak::restart},
            {"day.move", 2, &Soak::moveDay},
            {"hold.position_answer", 2, &Soak::heldPositionAnswer},
            {"order.replace", 3, &Soak::replaceClose},
            {"order.auto", 4, &Soak::autoOrder},
            {"hold.detail_answer", 2, &Soak::heldDetailAnswer},
            {"hold.trade_answer", 2, &Soak::heldTradeAnswer},
            {"hold.order_answer", 2, &Soak::heldOrderAnswer},
            {"hold.order_answer_fill", 2, &Soak::heldOrderAnswerFill},
            {"drop.query_answer", 2, &Soak::droppedQueryAnswer},
            {"hold.login_answer", 2, &Soak::heldLoginAnswer},
            {"front.delay", 2, &Soak::delayedAnswers},
            {"fault.insert", 3, &Soak::insertFault},
            {"fault.cancel", 2, &Soak::cancelFault},
            {"site.list.before_queued_query", 2, &Soak::siteListBeforeQueuedQuery},
            {"stop.create", 3, &Soak::createStop},
            {"stop.fire", 2, &Soak::fireStop},
            {"stop.cancel", 2, &Soak::cancelStop},
            {"exercise.insert", 2, &Soak::insertExercise},
            {"exercise.cancel", 2, &Soak::cancelExercise},
            {"md.subscribe", 2, &Soak::subscribeMarket},
            {"md.unsubscribe", 2, &Soak::unsubscribeMarket},
            {"md.drop", 2, &Soak::dropMarketData},
            {"md.login_refused", 2, &Soak::refuseMarketDataLogin},
            {"front.drop", 2, &Soak::dropFront},
            {"front.drop.after_day_move", 2, &Soak::dropFrontAfterDayMove},
            {"stop.cross_subscribed", 2, &Soak::crossSubscribedStop},
            {"exercise.execute", 2, &Soak::executeExercises},
            {"exercise.lost", 2, &Soak::loseExercise},
            {"order.auto.option", 2, &Soak::autoOnOption},
            {"stop.position_answer_edge", 2, &Soak::stopPositionAnswerEdge},
            {"stop.set_enabled", 2, &Soak::stopSetEnabled},
            {"stop.restart_fired", 2, &Soak::stopRestartWithFiredOrder},
            {"stop.unheld_instrument", 2, &Soak::stopOnUnheldInstrument},
            {"stop.modify", 2, &Soak::stopModify},
            {"edge.trader_drop", 2, &Soak::traderDrop},
            {"edge.rewound_drop", 2, &Soak::rewoundDrop},
            {"edge.day_while_away", 2, &Soak::dayWhileAway},
            {"edge.day_live_send", 2, &Soak::dayLiveSend},
            {"edge.login_refusal", 2, &Soak::loginRefusal},
            {"edge.settlement", 2, &Soak::settlementEdge},
            {"edge.password_change", 2, &Soak::passwordChangeEdge},
            {"edge.client_reconnect", 2, &Soak::clientReconnect},
            {"edge.restart_in_flight", 2, &Soak::restartInFlight},
            {"send.held_call", 2, &Soak::heldSendCall},
            {"send.lost_call", 2, &Soak::lostSendCall},
            {"send.resend_unknown", 2, &Soak::resendAfterUnknown},
            {"send.resend_relogin", 2, &Soak::resendAfterRelogin},
            {"send.resend_restart", 2, &Soak::resendAfterRestart},
            {"broker.lock_order", 2, &Soak::lockOrder},
            {"broker.bank_transfer", 2, &Soak::bankTransfer},
            {"broker.sys_id_byte", 2, &Soak::sysIdByte},
            {"broker.night_session", 2, &Soak::nightSession},
            {"broker.instrument_status", 2, &Soak::instrumentStatus},
            {"broker.other_session", 2, &Soak::otherSession},
            {"md.steady_ticks", 2, &Soak::steadyTicks},
            {"session.idle_logout", 2, &Soak::idleLogout},
            {"hold.login_position_answer", 2, &Soak::loginPositionAnswer},
            {"login.query_refused", 2, &Soak::loginQueryRefused},
            {"settlement.confirmed_elsewhere", 2, &Soak::confirmedElsewhere},
            {"password.changed_elsewhere", 2, &Soak::passwordElsewhere},
            {"cancel.refused_in_login", 2, &Soak::cancelRefusedInLogin},
            {"edge.work_on_its_way", 2, &Soak::workOnItsWay},
            {"edge.two_edges", 2, &Soak::twoEdges},
            {"stop.refused_subscription", 2, &Soak::stopRefusedSubscription},
            {"stop.closed_market", 2, &Soak::stopClosedMarket},
            // refusals that pass, answers before returns, slow client, full disk
            {"auto.cancel_edge", 2, &Soak::autoCancelEdge},
            {"stop.flow_refused", 2, &Soak::stopFlowRefused},
            {"stop.phase_refused", 2, &Soak::stopPhaseRefused},
            {"fault.answer_before_return", 2, &Soak::answerBeforeReturnStep},
            {"client.slow", 2, &Soak::slowClient},
            {"disk.full", 2, &Soak::fullDisk},
            // client away, other terminals and accounts
            {"away.client_leaves", 2, &Soak::clientAway},
            {"away.other_terminal_in_login", 2, &Soak::otherTerminalInLogin},
            {"away.other_account", 2, &Soak::otherAccountBetween},
            {"away.closes_across_login", 2, &Soak::closesAcrossLogin},
            // the day's end with work on its way, AUTO ids across accounts
            {"dayend.returns_held_live", 2, &Soak::dayEndReturnsHeld},
            {"dayend.unanswered_across_logout", 2, &Soak::dayEndUnansweredAcrossLogout},
            {"dayend.auto_ids_other_account", 2, &Soak::dayEndAutoIdsOtherAccount},
            {"auto.double_cancel", 2, &Soak::autoDoubleCancel},
            {"dayend.client_away_at_switch", 2, &Soak::dayEndClientAwayAtSwitch},
            // stops across the seams, a slow reader
            {"dayend.client_away_fired_stop", 2, &Soak::awayFiredStopAtSwitch},
            {"stop.two_refused_for_phase", 2, &Soak::twoStopsRefusedForPhase},
            {"client.slow_reader", 2, &Soak::slowReaderAnswers},
            {"stop.after_md_password_end", 2, &Soak::stopAfterMarketDataPasswordEnd},
            // costs on their way across a live switch, a full data root across it (soak_day_end_work.h)
            {"dayend.close_costs_live", 2, &Soak::dayEndCloseCostsAcrossSwitch},
            {"dayend.first_trade_commission_live", 2, &Soak::dayEndFirstTradeCommission},
            {"disk.full_across_switch", 2, &Soak::fullDiskAcrossSwitch},
            {"dayend.withdrawal_lost_live", 2, &Soak::dayEndWithdrawalLost},
        };
        return all;
    }

    // Whether this run takes the kind: known-open kinds only when everything is enabled.
    bool runs(const Kind& k) const { return enableAll_ || knownOpenSteps().count(k.name) == 0; }

    // The fixed day of soak_script.h, step by step, each to its quiet point.
    void script();

    // Starts orvex and logs in; false (with a break) when that fails.
    bool begin() {
        compared("start");
        if (kindRuns("disk.full")) mountDataRoot();
        if (!world_.simStarted) {
            fail({"start", "the front did not start"});
            return false;
        }
        if (!world_.startOrvex()) {
            fail({"start", "orvex did not start: " + world_.startFailure});
            return false;
        }
        loginReady();
        markBrokerOrders();
        return breaks_.empty();
    }

    // One step and the checks of the quiet point after it; false once something broke.
    bool step() {
        const Kind& kind = pick();
        take(kind);
        if (breaks_.empty()) quietPoint();
        return breaks_.empty();
    }

    // One step of the named kind (a scripted day), with its quiet point.
    bool step(const std::string& name) {
        const auto kind = std::find_if(kinds().begin(), kinds().end(), [&](const Kind& k) { return name == k.name; });
        if (kind == kinds().end()) return false;
        take(*kind);
        if (breaks_.empty()) quietPoint();
        return breaks_.empty();
    }

    // The end of a run: the secrets check over everything the run wrote.
    void finish() {
        if (breaks_.empty()) record(checks_.secrets(secrets()));
        if (breaks_.empty()) record(secretsInReplies());
    }

    // Every message the client received, one a line, and the gateway's logs beside it (for a
    // failed run's post-mortem).
    void writeTranscript(const std::string& path) const {
        std::ofstream out(path);
        for (const auto& t : world_.log.texts()) out << t << "\n";
        std::error_code ec;
        std::filesystem::copy(world_.dataRoot() + "/logs", path + ".logs",
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing,
                              ec);
        // What each orvex process wrote to its standard error (a start that failed logs nothing).
        for (const auto& entry : std::filesystem::directory_iterator(world_.dir.path(), ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".stderr.", 0) == 0 && entry.file_size(ec) > 0)
                std::filesystem::copy_file(entry.path(), path + ".logs/" + name.substr(1),
                                           std::filesystem::copy_options::overwrite_existing, ec);
        }
    }

    std::uint64_t seed() const { return seed_; }
    int steps() const { return stepCount_; }
    int checksRun() const { return checksRun_; }
    // Live close splits a later close_split_correction changed, in every process of the run.
    long splitCorrections() const { return world_.splitCorrections; }
    const Tally& tally() const { return tally_; }
    const Breaks& breaks() const { return breaks_; }
    // Steps that acted, by kind; those that found nothing to act on are counted apart.
    const std::map<std::string, int>& stepsByKind() const { return stepsByKind_; }
    const std::map<std::string, int>& idleByKind() const { return idleByKind_; }
    std::string lastSteps() const {
        std::string out;
        for (const auto& s : last_) out += "  " + s + "\n";
        return out;
    }

  private:
    // ---- choice
    const Kind& pick() {
        int total = 0;
        for (const auto& k : kinds()) total += runs(k) ? k.weight * favoured(k.name) : 0;
        int roll = std::uniform_int_distribution<int>(1, total)(rng_);
        for (const auto& k : kinds()) {
            if (!runs(k)) continue;
            roll -= k.weight * favoured(k.name);
            if (roll <= 0) return k;
        }
        return kinds().front();
    }
    void take(const Kind& kind) {
        note(kind.name);
        acted_ = true;
        (this->*kind.run)();
        ++(acted_ ? stepsByKind_ : idleByKind_)[kind.name];
    }
    int roll(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    template <typename T>
    const T& any(const std::vector<T>& v) {
        return v[static_cast<std::size_t>(roll(0, static_cast<int>(v.size()) - 1))];
    }
    void note(const std::string& text) {
        ++stepCount_;
        last_.push_back(std::to_string(stepCount_) + " " + text);
        if (last_.size() > 25) last_.pop_front();
    }
    void detail(const std::string& text) {
        if (!last_.empty()) last_.back() += " " + text;
    }
    // The step found nothing to act on (the text says why, in brackets).
    void idle(const std::string& why) {
        acted_ = false;
        detail(why);
    }
    void fail(Break b) { breaks_.push_back(std::move(b)); }
    // A step's own check, counted in the report whether it holds or not.
    void compared(const std::string& invariant) { tally_.compared(invariant); }
    void record(const Breaks& found) {
        ++checksRun_;
        for (const auto& b : found) fail(b);
    }
    std::string newClientId() {
        std::ostringstream out;
        out << std::hex << seed_ % 0xffff << "-" << std::dec << ++orderCount_ << "-"
            << world_.processIndex;
        lastClientId_ = "soak-" + out.str();
        return lastClientId_;
    }
    std::string newestClientId() const { return lastClientId_; }
    Instrument& instrument(const std::string& id) {
        for (auto& i : instruments_)
            if (i.id == id) return i;
        return instruments_.front();
    }

    // ---- orders
    json orderNew(const Instrument& in, const std::string& direction, const std::string& offset,
                  double price, int volume) {
        const std::string cid = newClientId();
        world_.clientIdsSent.insert(cid);
        detail(cid + " " + in.id + " " + direction + " " + offset + " " + std::to_string(volume) +
               "@" + std::to_string(price));
        const json ack = world_.ask("order.new", {{"client_order_id", cid},
                                                  {"instrument_id", in.id},
                                                  {"direction", direction},
                                                  {"offset", offset},
                                                  {"price", price},
                                                  {"volume", volume},
                                                  {"price_type", "LIMIT"}});
        detail(ack["data"].value("success", false) ? "accepted"
                                                   : "refused " + ack["data"]["error"].dump());
        if (ack["data"].value("success", false)) world_.picture.toldSent.insert(cid);
        // A send whose outcome is unknown settles by the gateway's recovery.
        if (ack["data"].value("submit_evidence", "") == "UNKNOWN") unsettled_.insert(cid);
        return ack;
    }
    double priceAway(const Instrument& in, const std::string& direction, bool cross) {
        const int ticks = cross ? 2 : roll(2, 8);
        const double away = (direction == "BUY") == cross ? ticks * in.tick : -ticks * in.tick;
        return std::round((in.last + away) / in.tick) * in.tick;
    }
    json openOrder(bool cross) {
        const Instrument& in = any(instruments_);
        const std::string direction = in.id == "m2605-C-3000" ? "BUY" : (roll(0, 1) ? "BUY" : "SELL");
        const double price = priceAway(in, direction, cross);
        const int volume = roll(1, in.maxVolume);
        const json ack = orderNew(in, direction, "OPEN", price, volume);
        refusalWarranted(ack, in.id, [&] { return orderNew(in, direction, "OPEN", price, volume); });
        return ack;
    }
    void openCrossing() { openOrder(true); }
    void openResting() { openOrder(false); }

    // A close of a held position that the broker can still take: on SHFE/INE the offset names
    // the part (CLOSE and CLOSEYESTERDAY yesterday's, CLOSETODAY today's); elsewhere a plain
    // CLOSE, which the exchange takes from yesterday's lots first. (The simulated front takes
    // an explicit CLOSETODAY there from today's lots, where the gateway, as the exchanges do,
    // reads it as a plain close.)
    struct CloseCandidate {
        std::string instrument, direction, offset;
        int available;
    };
    std::vector<CloseCandidate> closeCandidates() {
        std::vector<CloseCandidate> candidates;
        const json listing = world_.listing();
        for (const auto& p : listing["positions"]) {
            const Instrument& in = instrument(p["instrument_id"]);
            if (in.id != p["instrument_id"]) continue;
            const int today = p.value("today", 0) - p.value("frozen_today", 0);
            const int yd = p.value("yesterday", 0) - p.value("frozen_yesterday", 0);
            const std::string direction = p["direction"] == "LONG" ? "SELL" : "BUY";
            if (!in.datesApart()) {
                if (today + yd > 0) candidates.push_back({in.id, direction, "CLOSE", today + yd});
                continue;
            }
            if (today > 0) candidates.push_back({in.id, direction, "CLOSETODAY", today});
            if (yd > 0) {
                candidates.push_back({in.id, direction, "CLOSE", yd});
                candidates.push_back({in.id, direction, "CLOSEYESTERDAY", yd});
            }
        }
        return candidates;
    }
    void closeOrder(bool cross) {
        const std::vector<CloseCandidate> candidates = closeCandidates();
        if (candidates.empty()) return idle("(no position to close)");
        const CloseCandidate& c = any(candidates);
        const Instrument& in = instrument(c.instrument);
        const double price = priceAway(in, c.direction, cross);
        const int volume = roll(1, std::min(c.available, 3));
        const json ack = orderNew(in, c.direction, c.offset, price, volume);
        refusalWarranted(ack, in.id, [&] {
            // Sent again only while the broker still has the lots free.
            const json listing = world_.listing();
            for (const auto& p : listing["positions"])
                if (p.value("instrument_id", "") == in.id &&
                    p.value("direction", "") == (c.direction == "SELL" ? "LONG" : "SHORT") &&
                    p.value("position", 0) - p.value("frozen_today", 0) - p.value("frozen_yesterday", 0) >= volume)
                    return orderNew(in, c.direction, c.offset, price, volume);
            return json::object();
        });
    }
    void closeCrossing() { closeOrder(true); }
    void closeResting() { closeOrder(false); }

    // Working close orders the client was told of.
    std::vector<json> workingCloses() {
        std::vector<json> closes;
        for (const auto& o : workingOrders())
            if (o.value("offset", "") != "OPEN" && world_.picture.orders.count(brokerKeyOf(o))) closes.push_back(o);
        return closes;
    }
    std::vector<json> workingOrders() {
        std::vector<json> out;
        const json listing = world_.listing();
        for (const auto& o : listing["orders"])
            if (o.value("working", false)) out.push_back(o);
        return out;
    }
    // The client id this process sent the broker order under, "" when none.
    std::string clientIdOf(const json& order) {
        const OrderKey key = brokerKeyOf(order);
        for (const auto& c : world_.picture.keysOfClientId)
            if (c.second.count(key)) return c.first;
        return {};
    }

    // An AUTO order: the gateway closes what it may of the opposite side and opens the rest.
    void autoOrder() {
        const Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
        const std::string direction = roll(0, 1) ? "BUY" : "SELL";
        const std::string parent = newClientId() + "-auto";
        const double price = priceAway(in, direction, roll(0, 1) == 1);
        const int volume = roll(1, 4);
        detail(parent + " " + in.id + " " + direction + " " + std::to_string(volume) + "@" +
               std::to_string(price));
        json data = {{"parent_client_order_id", parent},
                     {"open_close_mode", roll(0, 1) ? "AUTO_TODAY_FIRST" : "AUTO_YESTERDAY_FIRST"},
                     {"instrument_id", in.id},
                     {"direction", direction},
                     {"price", price},
                     {"volume", volume}};
        const json ack = world_.ask("order.new", data);
        detail(ack["data"].value("success", false) ? "accepted"
                                                   : "refused " + ack["data"]["error"].dump());
        refusalWarranted(ack, in.id, [&] {
            data["parent_client_order_id"] = newClientId() + "-auto";
            const json again = world_.ask("order.new", data);
            detail(data["parent_client_order_id"].get<std::string>() +
                   (again["data"].value("success", false) ? " accepted" : " refused " + again["data"]["error"].dump()));
            return again;
        });
    }

    // A working close order the client was told of, replaced by one at another price. None
    // working: one is placed first (a position opened when none is free), as a trader would.
    void replaceClose() {
        std::vector<json> closes = workingCloses();
        if (closes.empty()) {
            if (closeCandidates().empty() && openOrder(true)["data"].value("success", false)) {
                // The close waits for the gateway to hear the fill.
                const std::string cid = newestClientId();
                world_.absorbUntil([&] {
                    const auto last = world_.picture.lastOfClientId.find(cid);
                    return last != world_.picture.lastOfClientId.end() && last->second.value("volume_traded", 0) > 0;
                }, seconds(5));
                world_.absorb(std::chrono::milliseconds(300));
            }
            if (breaks_.empty()) closeResting();
            if (!breaks_.empty()) return;
            acted_ = true;
            world_.absorbUntil([&] { return !(closes = workingCloses()).empty(); }, seconds(5));
        }
        if (closes.empty()) return idle("(no working close order)");
        const json order = any(closes);
        const Instrument& in = instrument(order["instrument_id"]);
        const std::string cid = newClientId();
        world_.clientIdsSent.insert(cid);
        const json newOrder = replacementOf(order, in, cid);
        detail(trim(order["order_sys_id"]) + " by " + cid);
        const std::string reqId = world_.send(
            "order.replace", {{"replace_intent_id", cid + "-r"},
                              {"auto_select_active_close_orders", true},
                              {"new_order", newOrder}});
        const auto ack = world_.answer(reqId);
        if (!ack || (*ack)["data"].value("success", false) != true) {
            // The client was shown the close working: while the broker still works it, it is a
            // target, however soon after its word the replacement comes.
            const json error = ack ? (*ack)["data"].value("error", json::object()) : json::object();
            if (error.is_object() && error.value("code", "") == "NO_ACTIVE_CLOSE_ORDERS") {
                compared("replace.shown_working_is_target");
                for (const auto& o : workingOrders())
                    if (brokerKeyOf(o) == brokerKeyOf(order))
                        return fail({"replace.shown_working_is_target",
                                     "a close shown working, still working at the broker, was no target: " + ack->dump()});
            }
            return detail("refused " + error.dump());
        }
        compared("replace.shown_working_is_target");
        const auto outcome = world_.log.find(
            [&](const json& m) { return m["type"] == "order.replace.update" && m["req_id"] == reqId; },
            0, seconds(60));
        world_.absorb();
        if (!outcome) return fail({"replace.outcome", "no order.replace.update for " + reqId});
        const std::string phase = (*outcome)["data"].value("phase", "");
        detail(phase);
        world_.picture.replaceOutcomes.push_back(
            {phase, cid, order.value("order_sys_id", ""), world_.listing().value("trading_day", ""),
             world_.processIndex});
    }

    // A replacement of a working order: the same side, offset and remaining volume, resting at
    // another price.
    json replacementOf(const json& order, const Instrument& in, const std::string& cid) {
        return {{"client_order_id", cid},
                {"instrument_id", in.id},
                {"exchange_id", in.exchange},
                {"direction", order["direction"]},
                {"offset", order["offset"]},
                {"price_type", "LIMIT"},
                {"price", priceAway(in, order["direction"], false)},
                {"volume", order["volume_remaining"]}};
    }

    void cancelWorking() {
        const auto working = workingOrders();
        if (working.empty()) return idle("(nothing working)");
        const json order = any(working);
        const json ack = world_.ask("order.cancel", cancelData(order));
        compared("order.cancel_working");
        if (ack["data"].value("success", false) != true) {
            return fail({"order.cancel_working", "a working order's cancel was refused: " + ack.dump()});
        }
        awaitEnded(order);
    }
    // By client id (when this process sent it) or by system id, either at random.
    json cancelData(const json& order) {
        const std::string cid = clientIdOf(order);
        json data;
        if (!cid.empty() && roll(0, 1)) {
            data = {{"client_order_id", cid}};
        } else {
            data = {{"order_sys_id", order["order_sys_id"]},
                    {"exchange_id", order["exchange_id"]},
                    {"instrument_id", order["instrument_id"]}};
        }
        detail(data.dump());
        return data;
    }
    void awaitEnded(const json& order) {
        const std::string sysId = order["order_sys_id"];
        const bool ended = testutil::waitFor(
            [&] {
                const json listing = world_.listing();
                for (const auto& o : listing["orders"])
                    if (o["order_sys_id"] == sysId) return !o.value("working", false);
                return true;
            },
            seconds(30));
        compared("order.cancel_ends");
        if (!ended) fail({"order.cancel_ends", "the broker still works " + sysId});
    }
    void fillWorking() { fillSome(false); }
    void partFillWorking() { fillSome(true); }
    // The exchange fills the newest working order: the one on its way when a send's answer is
    // held, whose acceptance then reaches the gateway after its fill.
    void fillNewest() { fillSome(false, true); }
    void fillSome(bool part, bool newest = false) {
        const auto working = workingOrders();
        if (working.empty()) return idle("(nothing working)");
        const json order = newest ? working.back() : any(working);
        const int left = order.value("volume_remaining", 1);
        const int volume = part && left > 1 ? roll(1, left - 1) : left;
        detail(trim(order["order_sys_id"]) + " " + std::to_string(volume));
        world_.sim->fillResting(order["order_sys_id"], volume);
    }
    void exchangeCancel() {
        const auto working = workingOrders();
        if (working.empty()) return idle("(nothing working)");
        const json order = any(working);
        detail(trim(order["order_sys_id"]));
        world_.sim->cancelAtExchange(order["order_sys_id"], "soak");
    }
    void movePrice() {
        Instrument& in = instruments_[static_cast<std::size_t>(roll(0, static_cast<int>(instruments_.size()) - 1))];
        const int ticks = roll(-6, 6);
        const double price = std::round((in.last + ticks * in.tick) / in.tick) * in.tick;
        const double limit = in.preSettle * 0.03;
        if (std::fabs(price - in.preSettle) > limit || price <= 0) return idle("(at the edge)");
        in.last = price;
        detail(in.id + " " + std::to_string(price));
        world_.sim->setLastPrice(in.id, price);
    }

    // ---- queries: the rows of one answer, from the request on until its last row
    std::vector<json> answerRows(const std::string& type, const std::string& event,
                                 const std::function<bool(const json&)>& ours) {
        const std::size_t from = world_.log.size();
        const json ack = world_.ask(type);
        if (ack["data"].value("success", false) != true) {
            detail("refused " + ack["data"]["error"].dump());
            return {};
        }
        std::vector<json> rows;
        for (std::size_t at = from;;) {
            const auto row = world_.log.find(
                [&](const json& m) { return m["type"] == event && ours(m["data"]); }, at,
                seconds(60));
            compared("query.answer_ends");
            if (!row) {
                fail({"query.answer_ends", type + ": its last row never came"});
                return rows;
            }
            rows.push_back((*row)["data"]);
            if ((*row)["data"].value("is_last", false)) break;
            at = world_.log.lastIndex() + 1;
        }
        world_.absorb();
        return rows;
    }
    void queryPositions() {
        const auto rows = answerRows("query.positions", "position.update", [](const json& d) {
            return d.value("close_order_refresh_revision", 0) == 0;
        });
        if (breaks_.empty() && !rows.empty()) record(checks_.positions(world_.listing(), rows));
    }
    void queryOrders() {
        answerRows("query.orders", "order.update",
                   [](const json& d) { return d.value("is_query_response", false); });
    }
    void queryTrades() {
        answerRows("query.trades", "trade.update",
                   [](const json& d) { return d.value("is_query_response", false); });
    }

    // ---- sessions
    // A user.login of the demo account, taken; false (with a break) when refused.
    bool loginTaken() {
        const json ack = world_.ask("user.login", {{"site_id", "sim_main"},
                                                   {"user_id", "demo01"},
                                                   {"password", "demo123"}});
        compared("login.completes");
        if (ack["data"].value("success", false) == true) return true;
        fail({"login.completes", "user.login refused: " + ack.dump()});
        return false;
    }
    // `whileBooting` runs once the login is taken, before its bootstrap is waited for.
    void loginReady(int attempt = 0, const std::function<void()>& whileBooting = {}) {
        const std::size_t from = world_.log.size();
        const FrontMarks marks = frontMarks();
        if (!loginTaken()) return;
        if (whileBooting) whileBooting();
        const auto end = world_.log.find(
            [](const json& m) {
                return m["type"] == "bootstrap.complete" || m["type"] == "bootstrap.failed" ||
                       (m["type"] == "bootstrap.progress" &&
                        m["data"]["bootstrap_phase"] == "settlement_awaiting_user");
            },
            from, seconds(90));
        world_.absorb();
        if (!end) return fail({"login.completes", "the bootstrap neither ended nor asked"});
        if ((*end)["type"] == "bootstrap.failed") {
            const std::string code = (*end)["data"].value("bootstrap_error", "");
            detail("bootstrap.failed " + code);
            tally_.compared("login.failure_code_documented");
            if (!documentedBootstrapError(code))
                return fail({"login.failure_code_documented", "bootstrap.failed with " + end->dump()});
            if (!whileBooting && attempt == 0) loginFailureWarranted(marks, *end);
            if (!breaks_.empty()) return;
            if (attempt > 0) return fail({"login.completes", "a second login failed too: " + end->dump()});
            world_.ask("user.logout");
            return loginReady(attempt + 1);
        }
        if (!whileBooting && attempt == 0) tally_.skipped("login.failure_warranted", "loaded: no failure to hold");
        if ((*end)["type"] == "bootstrap.progress") world_.ask("settlement.confirm");
        awaitReady();
    }
    void awaitReady() {
        const bool ready = world_.absorbUntil(
            [&] {
                const json& s = world_.picture.status;
                return s.value("trader_ready", false) &&
                       s.value("startup_reconciliation", "") == "COMPLETE";
            },
            seconds(90));
        compared("session.ready");
        if (!ready) fail({"session.ready", "never ready: " + world_.picture.status.dump()});
    }
    void relogin() {
        const json ack = world_.ask("user.logout");
        compared("logout");
        if (ack["data"].value("success", false) != true)
            return fail({"logout", "user.logout refused: " + ack.dump()});
        world_.absorbUntil([&] { return world_.picture.status.value("trader_logged_in", true) == false; });
        loginReady();
    }
    void restart() {
        if (restartOrvex()) loginReady();
    }
    // Ends the gateway process, its secrets checked first; `whileDown` runs before the next one
    // starts. False, with the break recorded, when it does not start.
    bool restartOrvex(const std::function<void()>& whileDown = {}) {
        if (breaks_.empty()) record(checks_.secrets(secrets()));
        world_.killOrvex();
        world_.clientIdsSent.clear();
        unsettled_.clear();
        if (whileDown) whileDown();
        compared("start");
        if (world_.startOrvex()) return true;
        fail({"start", "orvex did not start again: " + world_.startFailure});
        return false;
    }
    void moveDay() {
        const std::string day = world_.listing().value("trading_day", "");
        const std::string next = testutil::adjacentWeekday(day, 1);
        detail(day + " -> " + next);
        world_.sim->advanceTradingDayLive(next);
        const bool seen = world_.absorbUntil(
            [&] { return world_.picture.status.value("trading_day", "") == next; }, seconds(60));
        compared("day.noticed");
        if (!seen) return fail({"day.noticed", "the gateway never showed " + next});
        world_.ask("settlement.confirm");
        awaitReady();
    }

    // ---- answers held at the front
    void heldPositionAnswer() {
        const auto working = workingOrders();
        world_.sim->holdNextAnswers("ReqQryInvestorPosition");
        const std::string reqId = world_.send("query.positions");
        testutil::waitFor([&] { return world_.sim->heldFrameCount("ReqQryInvestorPosition") > 0; });
        if (!working.empty()) {
            const json order = any(working);
            detail("fill " + trim(order["order_sys_id"]) + " during the held answer");
            world_.sim->fillResting(order["order_sys_id"], order.value("volume_remaining", 1));
        }
        world_.sim->releaseHeld();
        world_.answer(reqId);
    }

    // ---- faults at the front and in the gateway's calls (soak_faults.h)
    void heldDetailAnswer();
    void heldTradeAnswer();
    void heldOrderAnswer();
    void heldOrderAnswerFill();
    void heldQueryAnswer(const std::string& request, const std::string& type,
                         std::optional<bool> fill = std::nullopt);
    bool awaitHeldOrAnswered(const std::string& request, const std::string& reqId);
    void droppedQueryAnswer();
    void heldLoginAnswer();
    void delayedAnswers();
    void insertFault();
    void cancelFault();
    void cancelFaultOf(const json& order, int fault);
    void cancelRefusedInLogin();
    void siteListBeforeQueuedQuery();
    void awaitSettled();

    // ---- the fixed day's own steps (soak_script.h)
    void scriptCloseTodayFirstTwice();
    void scriptEveryYesterdayLotClosed();
    void scriptRefusedCancelAfterRelogin();
    void scriptFillDuringHeldDetails();

    // ---- stop orders and exercise declarations (soak_stops.h)
    void ensureMarket();
    void reportPhasesSinceLogin();
    void createStop();
    std::vector<json> waitingStops();
    bool stopArmed();
    void fireStop();
    void cancelStop();
    int freeOptionLong(const json& listing) const;
    void insertExercise();
    void cancelExercise();
    bool declareIfNonePending();
    void awaitWithdrawn(const std::string& sysId);
    void executeExercises();  // soak_exercise.h
    void loseExercise();
    void autoOnOption();
    Breaks stopChecks(const json& listing);

    // ---- market data and its reconnections (soak_market_data.h)
    friend struct MarketDataSteps;
    void subscribeMarket();
    void unsubscribeMarket();
    void dropMarketData();
    void refuseMarketDataLogin();
    void dropFront();
    void dropFrontAfterDayMove();
    void crossSubscribedStop();
    // ---- stops over the broker's edges (soak_stop_edges.h)
    StopEdgeState& stopEdges();
    void markBrokerOrders();
    json stopSnapshot();
    std::optional<json> stopItem(const std::string& id);
    std::string placeStop(const Instrument& in, bool sell, const std::string& offset, int away, int limitTicks);
    std::optional<json> someWaitingStop();
    std::optional<json> stopUpdate(const std::string& id, const std::function<bool(const json&)>& pred,
                                   std::size_t from, std::chrono::milliseconds timeout);
    std::optional<json> tickUntil(const std::string& id, const Instrument& in,
                                  const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout);
    void freshTickJudges(const json& stop, const Instrument& in, const std::string& why);
    void stopPositionAnswerEdge();
    void stopSetEnabled();
    void toggleStop(const std::string& id, bool suspended, bool onlyStart = false);
    void stopRestartWithFiredOrder();
    void stopOnUnheldInstrument();
    void stopModify();
    Breaks stopEdgeChecks(const json& listing);
    void stopRefusedSubscription();
    void stopClosedMarket();
    void crossedStopsFire();
    std::string marketHoldsStop(const json& item);
    void stopsAtQuiet();
    void startStoppedStops();
    Breaks watchedSubscribed(const json& listing);
    // ---- session, reconnect and trading-day edges (soak_session_edges.h)
    struct InFlight {
        std::string cid, reqId;
    };
    InFlight sendOrderNoWait();
    InFlight openNoWait(const Instrument& in, const std::string& direction, const std::string& label);
    void takeSendAnswer(const InFlight& send);
    void sessionBack(const std::string& edge, seconds extra);
    bool loggedOut();
    void loginAgain();
    std::string nextDay();
    std::optional<json> loginEnd(std::size_t from, seconds timeout);
    void traderDrop();
    void rewoundDrop();
    void dayWhileAway();
    void dayLiveSend();
    void loginRefusal();
    void settlementEdge();
    void passwordChangeEdge();
    void clientReconnect();
    void restartInFlight();
    Breaks sessionEdgeChecks(const json& listing);
    // ---- sends held or lost, and the same client id sent again (soak_send_edges.h)
    SendEdgeState& sendEdges();
    void heldSendCall();
    void lostSendCall();
    void sendEdge(bool hold);
    bool armSend(bool hold, const std::string& request);
    void crossSendEdge(bool hold, std::vector<std::string> reqIds, bool awaitSession = true);
    const World::Sent* sentRequest(const std::string& reqId) const;
    void takeOrderAck(const std::string& cid, const std::string& reqId, bool lost);
    InFlight restingOpenNoWait();
    void edgeInsert(bool hold);
    void edgeCancel(bool hold);
    bool replaceable();
    void edgeReplace(bool hold, const std::string& request);
    void takeLeftoverArm(bool hold, const std::string& request);
    void takeLeftoverThrow();
    void edgeExercise(bool hold);
    void noteExecSent(const std::string& cid, const std::string& day);
    bool pendingDeclaration();
    void edgeWithdraw(bool hold);
    void edgeLogin(bool hold, const std::string& request);
    void loginSettles(std::size_t from, const std::string& request);
    json orderNewAs(const std::string& cid, const json& content);
    json resendContent();
    void rememberResent(const std::string& cid, const json& content);
    json resendChecked(const std::string& cid, const json& content, const std::set<std::string>& allowed);
    std::set<std::string> repeatAnswers(const std::string& cid);
    void resendAfterUnknown();
    void resendAfterRelogin();
    void resendAfterRestart();
    void scanSends();
    struct OnItsWay {
        std::string what, request, reqId, cid, day;
        int hold = 0;  // 0 not yet answered, 1 its answer held, 2 its call held
        json order;    // a replacement's original order
    };
    OnItsWay putOnItsWay(int hold, bool queryMayHold);
    void settleOnItsWay(const OnItsWay& w, bool killed);
    void workOnItsWay();
    void twoEdges();
    Breaks sendEdgeChecks(const json& listing, Tally& tally);
    void declarationAcross(const json& listing, const std::pair<int, std::string>& sent, const std::string& sentDay,
                           std::set<OrderKey>& matched, Tally& tally, Breaks& out);
    json actionTarget(const json& listing, const json& data, bool exec) const;
    int processAt(std::size_t index) const;
    Breaks actionChecks(const json& listing, Tally& tally);
    // ---- locks, bank transfers, odd exchange ids, night and status, another terminal
    // (soak_broker_edges.h)
    BrokerEdgeState& brokerEdges();
    LockPlan lockPlanFromAnswer(const std::string& instrumentId);
    bool planOvertaken(const std::string& instrumentId, const LockPlan& plan, std::size_t from,
                       std::size_t to);
    void lockOrder();
    bool bankAccountsQueried();
    std::optional<double> balanceShown(std::size_t from);
    void bankBalanceShown(std::size_t from, const std::string& what);
    std::vector<json> transferResults(const std::string& reqId, std::size_t from);
    std::optional<json> clientTransfer(const std::string& kind, double amount,
                                       const std::function<void()>& whileOnItsWay);
    void bankTransfer();
    void replayedOnItsWay(const std::string& direction, double amount, std::size_t from);
    void sysIdByte();
    void nightSession();
    void instrumentStatus();
    void otherSession();
    void otherSessionActs();
    Breaks brokerEdgeChecks(const json& listing, Tally& tally);
    Breaks secretsInReplies();
    // ---- rarer broker and session edges (soak_driven_edges.h)
    void steadyTicks();
    void idleLogout();
    // Waits for the idle logout of a client that left at `leftAt`; false with a break.
    bool idleLogoutHeard(int logoutsBefore, std::chrono::steady_clock::time_point leftAt);
    void loginPositionAnswer();
    void reloginPositionAnswer(const std::vector<json>& working);
    void loginQueryRefused();
    void confirmedElsewhere();
    void loginWith(const std::string& password);
    void passwordElsewhere();
    void endedSessionTriesNoMore();
    // ---- the client away, other terminals and accounts (soak_away_edges.h)
    AwayEdgeState& awayEdges();
    void catchUp();
    void caughtUp(const json& before);
    std::optional<json> lostCancelOnItsWay();
    std::optional<json> lostWithdrawalOnItsWay();
    std::optional<json> sendLostOnItsWay(const char* call, const std::string& type, const json& data,
                                         const json& target, const std::string& what);
    void owedNoticeTold(const json& target, bool exec);
    bool loginAs(const std::string& user, const std::string& password);
    bool leaveOtherAccount(Picture kept);
    void clientAway();
    void otherTerminalInLogin();
    void otherAccountBetween();
    void closesAcrossLogin();
    Breaks awayEdgeChecks(const json& listing, Tally& tally);
    // ---- the day's end with work on its way, AUTO ids across accounts (soak_day_end_edges.h)
    void dayEndReturnsHeld();
    void dayEndUnansweredAcrossLogout();
    void dayEndAutoIdsOtherAccount();
    void autoDoubleCancel();
    void dayEndClientAwayAtSwitch();
    bool passwordChangedElsewhere();
    bool oneLiveStopOrder(const std::string& id, const std::string& instrumentId, const std::set<OrderKey>& before,
                          std::size_t since, const char* invariant, const std::string& after);
    // ---- stops across the seams, a slow reader (soak_stop_seams.h)
    std::optional<std::size_t> awayAcrossLiveSwitch(bool byLogin, const std::function<void()>& whileAway);
    void awayFiredStopAtSwitch();
    void twoStopsRefusedForPhase();
    void twoStopsRefusedForPhaseOn(Instrument& in);
    void slowReaderAnswers();
    void stopAfterMarketDataPasswordEnd();
    // ---- costs on their way across a live switch, a full data root (soak_day_end_work.h)
    bool tradedAtExchange(const std::string& cid, bool fill = true);
    bool dayShownLive(const std::string& next, const std::string& with);
    void dayEndCloseCostsAcrossSwitch();
    void dayEndFirstTradeCommission();
    void fullDiskAcrossSwitch();
    void dayEndWithdrawalLost();

    // ---- the quiet point: no answer held, the session ready; then every check, waiting for
    // the gateway to catch up with the broker before a difference counts.
    void quietPoint() {
        world_.sim->releaseHeld();
        awaitReady();
        awaitSettled();
        if (!breaks_.empty()) return;
        endedSessionTriesNoMore();
        if (!breaks_.empty()) return;
        stopsAtQuiet();
        if (!breaks_.empty()) return;
        Breaks found;
        Tally pass;  // the last pass's comparisons are the quiet point's
        world_.absorbUntil(
            [&] {
                pass = Tally();
                checks_.countInto(&pass);
                const json listing = world_.listing();
                found = checks_.trades(listing);
                const Breaks orders = checks_.orders(listing);
                found.insert(found.end(), orders.begin(), orders.end());
                if (!found.empty()) return false;
                const json metrics = world_.ask("query.close_freeze_metrics")["data"];
                found = checks_.reservations(listing, metrics);
                const Breaks book = checks_.positionBook(listing, metrics);
                found.insert(found.end(), book.begin(), book.end());
                const Breaks told = checks_.clientPositions(listing);
                found.insert(found.end(), told.begin(), told.end());
                if (!found.empty()) return false;
                found = checks_.autos(listing);
                const Breaks replaced = checks_.replacements(listing);
                found.insert(found.end(), replaced.begin(), replaced.end());
                if (!found.empty()) return false;
                found = stopChecks(listing);
                if (!found.empty()) return false;
                found = sessionEdgeChecks(listing);
                if (!found.empty()) return false;
                found = sendEdgeChecks(listing, pass);
                if (!found.empty()) return false;
                found = brokerEdgeChecks(listing, pass);
                if (!found.empty()) return false;
                found = awayEdgeChecks(listing, pass);
                return found.empty();
            },
            seconds(30));
        checks_.countInto(&tally_);
        tally_.add(pass);
        record(found);
        record(checks_.answers());
        checks_.quietPointDone();
        markBrokerOrders();
    }

    // ---- refusals held to the broker's record (soak_refusals.h)
    struct FrontMarks {
        int faultsAnswered = 0;
        std::size_t refused = 0;
    };
    FrontMarks frontMarks() const;
    std::string brokerUnsettled();
    void refusalWarranted(const json& ack, const std::string& instrumentId, const std::function<json()>& again);
    void loginFailureWarranted(const FrontMarks& from, const json& failed);
    // ---- refusals that pass, answers before returns, slow client, full disk
    // (soak_refusal_edges.h)
    RefusalEdgeState& refusalEdges();
    bool kindRuns(const char* name) const {
        for (const auto& k : kinds())
            if (name == std::string(k.name)) return runs(k);
        return false;
    }
    void mountDataRoot();
    std::vector<json> autoLegs(const std::string& parent);
    std::set<OrderKey> autoLegKeys(const std::string& parent) const;
    void autoCancelEdge();
    void stopFlowRefused();
    void stopPhaseRefused();
    void answerBeforeReturnStep();
    void depositEarly();
    void passwordEarly();
    void slowClient();
    void fullDisk();
    bool stopsUnsavedSince(std::size_t from);

    std::vector<std::string> secrets() const {
        return {"demo123", "demo456", "fund123", "fund456", "112233"};
    }

    std::uint64_t seed_;
    bool enableAll_;
    std::mt19937_64 rng_;
    World world_;
    Checks checks_;
    std::vector<Instrument> instruments_;
    std::map<std::string, int> stepsByKind_;
    std::map<std::string, int> idleByKind_;
    bool acted_ = true;
    std::deque<std::string> last_;
    Breaks breaks_;
    Tally tally_;
    int stepCount_ = 0;
    int checksRun_ = 0;
    int orderCount_ = 0;
    std::set<std::string> unsettled_;  // client ids whose send ended unknown, not yet reported
    int marketProcess_ = 0;            // the process market data was subscribed in
    int marketLogins_ = -1;            // the front's login count when the phases were reported
    int phaseLogins_ = -1;             // the same, for the phases as the front has them
    int stopsProcess_ = 0;             // the process a stop was created in
    std::shared_ptr<MarketDataState> md_;
    std::shared_ptr<StopEdgeState> stopEdges_;  // what the run saw of its stops
    std::shared_ptr<SendEdgeState> sendEdges_;  // what the run saw of its sends' edges
    std::shared_ptr<BrokerEdgeState> brokerEdges_;
    std::shared_ptr<RefusalEdgeState> refusalEdges_;  // after the world: unmounts before it goes
    std::shared_ptr<AwayEdgeState> awayEdges_;
    std::string lastClientId_;
    int settlementEdges_ = 0;  // settlement edges taken: their kinds go in turn
    // The front's wrong-password counts (trader, market data) when a session a wrong password
    // ended was seen to end; held until the next quiet point.
    std::optional<std::pair<int, int>> wrongPasswordsAtEnd_;
    std::string wrongPasswordsEnd_;
};

}  // namespace soak

#include "soak_faults.h"
#include "soak_script.h"
#include "soak_stops.h"
#include "soak_market_data.h"
#include "soak_exercise.h"
#include "soak_stop_edges.h"
#include "soak_session_edges.h"
#include "soak_send_edges.h"
#include "soak_broker_edges.h"
#include "soak_driven_edges.h"
#include "soak_refusals.h"
#include "soak_refusal_edges.h"
#include "soak_away_edges.h"
#include "soak_day_end_edges.h"
#include "soak_stop_seams.h"
#include "soak_day_end_work.h"
