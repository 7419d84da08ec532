#pragma once

// The day's end with work on its way, and AUTO parents across accounts and double cancels: an
// insert whose returns the front holds while the day moves live (resting, crossing, or filled at
// the exchange meanwhile); an order accepted but unanswered across a logout and a day change;
// another account using the first account's AUTO parent id on the same day or the next, then the
// first back; two cancels of one AUTO parent while the front is slow. Each step holds what the
// client is told to the front's record of the settled day, or of each account's orders; the
// quiet point after it checks the rest.

#include <limits>

#include "soak_run.h"

namespace soak {

namespace dayend {

constexpr const char* kEndedUnheardText =
    "交易日已切换，委托失效；最后回报后的成交情况未知，请以持仓和结算单为准";

// The settled day `day` of the listing, when the front settled it.
inline std::optional<json> settledDay(const json& listing, const std::string& day) {
    for (const auto& e : listing.value("earlier_days", json::array()))
        if (e.value("trading_day", "") == day) return e;
    return std::nullopt;
}

inline std::optional<json> orderIn(const json& dayListing, const OrderKey& key) {
    for (const auto& o : dayListing.value("orders", json::array()))
        if (brokerKeyOf(o) == key) return o;
    return std::nullopt;
}

// The client's last word of an ended day's order against the broker's settled record: an end
// (never working), of its own day, with the broker's fill when the broker ended it filled, and
// never a fill the broker did not have. "" when it holds, else what is wrong.
inline std::string lastWordWrong(const json& word, const json& broker, const std::string& day) {
    const std::string status = word.value("order_status", "");
    const long traded = word.value("volume_traded", -1L), brokerTraded = broker.value("volume_traded", 0L);
    const bool brokerFilled = broker.value("order_status", "") == "0";
    if (!word.value("order_terminal", false)) return "still shown working";
    if (word.value("trading_day", "") != day) return "its word names day " + word.value("trading_day", "");
    if (traded > brokerTraded) return "shown more traded than the broker's " + std::to_string(brokerTraded);
    if (status == "UNKNOWN") return {};
    if (brokerFilled && (status != "FILLED" || traded != brokerTraded))
        return "the broker filled it " + std::to_string(brokerTraded) + ", shown " + status;
    if (!brokerFilled && status == "FILLED") return "shown FILLED, the broker did not fill it";
    return {};
}

}  // namespace dayend

// The returns of one resting or crossing open held at the front across a live day move; they
// come at once after the move or only once the gateway shows the new day. The client's last word
// of the order is the broker's settled end: FILLED with its trades under the client's id when
// the broker filled it, else an end that claims no fill (an order first heard after the switch).
inline void Soak::dayEndReturnsHeld() {
    static const char* variants[] = {"rest", "cross", "rest+fill"};
    const int variant = roll(0, 2);
    const Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
    const std::string direction = roll(0, 1) ? "BUY" : "SELL";
    const bool early = roll(0, 1) == 1;
    detail(std::string(variants[variant]) + (early ? ", let go at the move" : ", let go once the day shows"));
    const std::string day = world_.listing().value("trading_day", "");
    const std::size_t ordersBefore = world_.listing()["orders"].size();
    world_.sim->holdNextAnswers("ReqOrderInsert");
    const json ack = orderNew(in, direction, "OPEN", priceAway(in, direction, variant == 1), roll(1, 2));
    const std::string cid = newestClientId();
    if (ack["data"].value("success", false) != true ||
        !world_.absorbUntil([&] { return world_.sim->heldFrameCount("ReqOrderInsert") > 0; }, seconds(10))) {
        world_.sim->releaseHeld("ReqOrderInsert");
        return idle("(the insert reached no broker to hold)");
    }
    if (variant == 2) {
        // The exchange fills it (the order the listing gained) while its returns are held.
        const json orders = world_.listing()["orders"];
        if (orders.size() > ordersBefore && orders.back().value("working", false))
            world_.sim->fillResting(orders.back()["order_sys_id"], orders.back().value("volume_remaining", 1));
    }
    const std::string next = nextDay();
    world_.sim->advanceTradingDayLive(next);
    if (early) world_.sim->releaseHeld("ReqOrderInsert");
    const bool seen = world_.absorbUntil(
        [&] { return world_.picture.status.value("trading_day", "") == next; }, seconds(90));
    compared("day.noticed");
    if (!seen) return fail({"day.noticed", "the gateway never showed " + next + " with an order's returns held"});
    world_.sim->releaseHeld("ReqOrderInsert");
    world_.ask("settlement.confirm");
    sessionBack("live day move with returns held", seconds(0));
    if (!breaks_.empty()) return;

    // The last word, against the broker's settled day (its key from the word itself).
    std::string wrong = "no word of it";
    std::optional<json> broker;
    const bool told = world_.absorbUntil(
        [&] {
            const auto last = world_.picture.lastOfClientId.find(cid);
            if (last == world_.picture.lastOfClientId.end()) return false;
            const auto settled = dayend::settledDay(world_.listing(), day);
            broker = settled ? dayend::orderIn(*settled, orderKeyOf(last->second)) : std::nullopt;
            if (!broker) {
                wrong = "a word under a key the broker's settled day lacks: " + last->second.dump();
                return false;
            }
            wrong = dayend::lastWordWrong(last->second, *broker, day);
            return wrong.empty();
        },
        seconds(60));
    compared("dayend.held_returns_last_word");
    if (!told)
        return fail({"dayend.held_returns_last_word",
                     cid + " (" + variants[variant] + "): " + wrong + (broker ? ", broker " + broker->dump() : "")});
    detail(world_.picture.lastOfClientId[cid].value("order_status", "") + "/" +
           std::to_string(world_.picture.lastOfClientId[cid].value("volume_traded", 0)));
    // Its fill's trades reach the client under its id, each once in volume.
    const long brokerTraded = broker->value("volume_traded", 0L);
    if (brokerTraded == 0) return;
    long shown = 0;
    const bool traded = world_.absorbUntil(
        [&] {
            std::map<std::string, long> byTrade;
            for (const auto& t : world_.log.texts()) {
                if (t.find("\"trade.update\"") == std::string::npos || t.find(cid) == std::string::npos) continue;
                const json d = json::parse(t)["data"];
                if (d.value("client_order_id", "") == cid) byTrade[trim(d.value("trade_id", ""))] = d.value("volume", 0L);
            }
            shown = 0;
            for (const auto& b : byTrade) shown += b.second;
            return shown == brokerTraded;
        },
        seconds(30));
    compared("dayend.held_fill_trades_shown");
    if (!traded)
        fail({"dayend.held_fill_trades_shown", cid + ": the broker traded " + std::to_string(brokerTraded) +
                                                   " before its day ended, the client's trades under its id add up to " +
                                                   std::to_string(shown)});
}

// An order accepted, its returns held at the front, then a logout; the day moves while nobody is
// logged in; the next login gives the order its old day's last word, which claims no fill the
// broker's settled day lacks.
inline void Soak::dayEndUnansweredAcrossLogout() {
    const Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
    const std::string direction = roll(0, 1) ? "BUY" : "SELL";
    const bool cross = roll(0, 1) == 1;
    detail(cross ? "crossing" : "resting");
    const std::string day = world_.listing().value("trading_day", "");
    const std::size_t ordersBefore = world_.listing()["orders"].size();
    world_.sim->holdNextAnswers("ReqOrderInsert");
    const json ack = orderNew(in, direction, "OPEN", priceAway(in, direction, cross), 1);
    const std::string cid = newestClientId();
    if (ack["data"].value("success", false) != true ||
        !world_.absorbUntil([&] { return world_.sim->heldFrameCount("ReqOrderInsert") > 0; }, seconds(10))) {
        world_.sim->releaseHeld("ReqOrderInsert");
        return idle("(the insert reached no broker to hold)");
    }
    // The broker's order: the one the listing gained.
    const json orders = world_.listing()["orders"];
    const std::optional<json> atBroker =
        orders.size() > ordersBefore ? std::optional<json>(orders.back()) : std::nullopt;
    if (!loggedOut()) return;
    world_.sim->advanceTradingDay(nextDay());
    // Its returns never reach the session that asked (the front lets go of them to nobody),
    // or the front sends them once the next day's login stands (the quiet point lets them go).
    const bool dropped = roll(0, 1) == 1;
    if (dropped) world_.sim->dropHeld();
    detail(dropped ? "returns lost" : "returns let go after the login");
    loginAgain();
    if (!breaks_.empty()) return;
    std::string wrong = "no word of it after the login";
    const bool told = world_.absorbUntil(
        [&] {
            const auto last = world_.picture.lastOfClientId.find(cid);
            if (last == world_.picture.lastOfClientId.end() || !last->second.value("order_terminal", false))
                return false;
            const auto settled = dayend::settledDay(world_.listing(), day);
            const auto broker = settled ? dayend::orderIn(*settled, orderKeyOf(last->second)) : std::nullopt;
            if (!broker) {
                wrong = "its last word names a key the broker's settled day lacks: " + last->second.dump() +
                        (atBroker ? ", the broker took " + atBroker->dump() : "");
                return false;
            }
            wrong = dayend::lastWordWrong(last->second, *broker, day);
            if (!wrong.empty()) wrong += ": " + last->second.dump() + ", broker " + broker->dump();
            return wrong.empty();
        },
        seconds(60));
    compared("dayend.unanswered_last_word");
    if (!told) return fail({"dayend.unanswered_last_word", cid + ": " + wrong});
    detail(world_.picture.lastOfClientId[cid].value("order_status", ""));
}

// demo01 leaves an AUTO parent resting over a logout (the day may move meanwhile); demo02 logs
// in, neither finds nor cancels demo01's parent by its id, and its own parent under the same id
// is taken, sized as it asked; demo01 comes back: on the same day it finds its own parent (its
// own size) and cancels it, every leg ending at the broker; on the next day its legs and parent
// get their last words.
inline void Soak::dayEndAutoIdsOtherAccount() {
    const awayedge::AlwaysActs alwaysActs{acted_};
    AwayEdgeState& st = awayEdges();
    const bool acrossDay = roll(0, 1) == 1;
    const Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
    const std::string direction = roll(0, 1) ? "BUY" : "SELL";
    const std::string parent = newClientId() + "-auto";
    const double price = priceAway(in, direction, false);
    const int firstVolume = roll(2, 4);
    detail(parent + " " + in.id + " " + direction + " " + std::to_string(firstVolume) + "@" +
           std::to_string(price) + (acrossDay ? ", the day moves" : ", same day"));
    json data = {{"parent_client_order_id", parent}, {"open_close_mode", "AUTO_TODAY_FIRST"},
                 {"instrument_id", in.id},           {"direction", direction},
                 {"price", price},                   {"volume", firstVolume}};
    const json ack = world_.ask("order.new", data);
    if (ack["data"].value("success", false) != true) return detail("refused " + ack["data"]["error"].dump());
    // Its legs sent and at the broker, or ended.
    const auto legsOf = [&](const json& a) {
        std::vector<json> legs = a.value("close_items", json::array()).get<std::vector<json>>();
        if (a.value("open_item", json::object()).value("volume", 0) > 0) legs.push_back(a["open_item"]);
        return legs;
    };
    world_.absorbUntil(
        [&] {
            const auto p = world_.picture.autoParents.find(parent);
            if (p == world_.picture.autoParents.end()) return false;
            const auto legs = legsOf(p->second);
            if (legs.empty()) return false;
            for (const auto& leg : legs) {
                if (leg.value("terminal", false)) continue;
                if (!leg.value("submitted", false)) return false;
                const auto last = world_.picture.lastOfClientId.find(leg.value("client_order_id", ""));
                if (last == world_.picture.lastOfClientId.end() || trim(last->second.value("order_sys_id", "")).empty())
                    return false;
            }
            return true;
        },
        seconds(30));
    const std::string day = world_.listing().value("trading_day", "");
    std::set<std::string> workingLegs;  // broker order sys ids
    for (const auto& leg : legsOf(world_.picture.autoParents[parent])) {
        const auto last = world_.picture.lastOfClientId.find(leg.value("client_order_id", ""));
        if (last != world_.picture.lastOfClientId.end() && !last->second.value("order_terminal", false))
            workingLegs.insert(last->second.value("order_sys_id", ""));
    }
    const auto brokerWorking = [&] {
        std::set<std::string> out;
        const json listing = world_.listing();
        for (const auto& o : listing["orders"])
            if (o.value("working", false) && workingLegs.count(o.value("order_sys_id", ""))) out.insert(o["order_sys_id"]);
        return out;
    };
    if (!loggedOut()) return;
    if (acrossDay) world_.sim->advanceTradingDay(nextDay());
    const std::set<std::string> legsBefore = brokerWorking();

    // The second account's session.
    Picture kept = world_.picture;
    st.otherAccountWindows.push_back({world_.log.size(), std::numeric_limits<std::size_t>::max()});
    detail(std::string("as ") + kSecondUser);
    if (!loginAs(kSecondUser, kSecondPassword)) return;
    const std::size_t actions = world_.sim->handledRequestCount("ReqOrderAction");
    const json found = world_.ask("query.auto_parent", {{"parent_id", parent}});
    compared("auto.id_per_account");
    if (found["data"].value("success", false) == true)
        return fail({"auto.id_per_account", kSecondUser + std::string(" was answered the first account's parent ") +
                                                parent + ": " + found.dump()});
    const json cancel = world_.ask("order.cancel", {{"client_order_id", parent}});
    world_.ask("query.auto_parent", {{"parent_id", parent}});  // a round trip behind the cancel
    world_.absorb(std::chrono::milliseconds(300));
    compared("auto.id_per_account");
    if (world_.sim->handledRequestCount("ReqOrderAction") != actions || brokerWorking() != legsBefore)
        return fail({"auto.id_per_account", kSecondUser + std::string("'s cancel of ") + parent +
                                                " reached the first account's legs: " + cancel.dump()});
    // Its own parent under the same id: same content, another size.
    data["volume"] = 1;
    const std::size_t ownFrom = world_.log.size();
    const std::size_t inserts = world_.sim->handledRequestCount("ReqOrderInsert");
    const json own = world_.ask("order.new", data);
    if (own["data"].value("success", false) != true) {
        // Refused for the session's own state is no verdict on the id. Refused as a parent whose
        // legs the broker refused, with nothing sent, answers the first account's parent.
        const std::string code = own["data"]["error"].value("code", "");
        if (code == "OPEN_SUBMISSION_REJECTED" || code == "CLOSE_SUBMISSION_REJECTED") {
            compared("auto.id_per_account");
            if (world_.sim->handledRequestCount("ReqOrderInsert") == inserts)
                return fail({"auto.id_per_account", kSecondUser + std::string("'s own ") + parent +
                                                        " was answered as the first account's refused one: " + own.dump()});
        } else {
            tally_.skipped("auto.id_per_account", "the second account's own parent refused for its session's state");
        }
        detail("its own refused " + code);
    } else {
        const auto update = world_.log.find(
            [&](const json& m) {
                return m.value("type", "") == "auto_order.update" && m["data"].value("parent_id", "") == parent;
            },
            ownFrom, seconds(30));
        world_.absorb();
        compared("auto.id_per_account");
        if (!update || (*update)["data"].value("requested_volume", 0) != 1)
            return fail({"auto.id_per_account", kSecondUser + std::string("'s own ") + parent + " is shown " +
                                                    (update ? update->dump() : std::string("nothing"))});
        // Its legs are the soak's orders for the second account (the leak check counts them).
        world_.absorbUntil([&] { return world_.picture.autoParents[parent].value("status", "") != "OPENING"; },
                           seconds(5));
        for (const auto& leg : legsOf(world_.picture.autoParents[parent]))
            st.secondAccountSent += leg.value("submitted", false) ? 1 : 0;
        if (roll(0, 1)) {
            detail("cancelled its own");
            world_.ask("order.cancel", {{"client_order_id", parent}});
        }
    }
    world_.absorb(std::chrono::milliseconds(300));
    compared("auto.id_per_account");
    if (brokerWorking() != legsBefore)
        return fail({"auto.id_per_account", "the first account's legs moved while " + std::string(kSecondUser) + " was in"});
    if (!leaveOtherAccount(std::move(kept))) return;

    // The first account back.
    const std::size_t back = world_.log.size();
    loginAgain();
    if (!breaks_.empty()) return;
    if (acrossDay) {
        // Each leg that worked gets its old day's last word, then the parent its own.
        std::string wrong;
        const bool told = world_.absorbUntil(
            [&] {
                const auto p = world_.picture.autoParents.find(parent);
                wrong = p == world_.picture.autoParents.end() ? "no word of the parent"
                                                              : "parent " + p->second.dump();
                if (p == world_.picture.autoParents.end()) return false;
                for (const auto& leg : legsOf(p->second)) {
                    const auto last = world_.picture.lastOfClientId.find(leg.value("client_order_id", ""));
                    if (leg.value("submitted", false) &&
                        (last == world_.picture.lastOfClientId.end() || !last->second.value("order_terminal", false)))
                        return false;
                }
                const std::string status = p->second.value("status", "");
                return status != "OPENING" && status != "RECOVERY_REQUIRED" && status != "CLOSING" &&
                       status != "PENDING" && p->second.value("requested_volume", 0) == firstVolume;
            },
            seconds(60));
        compared("auto.last_word_after_other_account");
        if (!told)
            return fail({"auto.last_word_after_other_account",
                         parent + " of " + day + " after " + kSecondUser + "'s session: " + wrong});
        return detail(world_.picture.autoParents[parent].value("status", ""));
    }
    const json mine = world_.ask("query.auto_parent", {{"parent_id", parent}});
    compared("auto.id_per_account");
    if (mine["data"].value("success", false) != true || mine["data"].value("requested_volume", 0) != firstVolume)
        return fail({"auto.id_per_account", "back in, " + parent + " is answered " + mine.dump()});
    // Every auto_order.update of the parent since the login is the first account's.
    for (std::size_t i = back; i < world_.log.size(); ++i) {
        const std::string& t = world_.log.texts()[i];
        if (t.find("\"auto_order.update\"") == std::string::npos || t.find(parent) == std::string::npos) continue;
        const json d = json::parse(t)["data"];
        compared("auto.id_per_account");
        if (d.value("parent_id", "") == parent && d.value("requested_volume", 0) != firstVolume)
            return fail({"auto.id_per_account", "back in, the first account was told " + t.substr(0, 400)});
    }
    if (legsBefore.empty()) return detail("(no leg left working)");
    world_.ask("order.cancel", {{"client_order_id", parent}});
    const bool ended = testutil::waitFor([&] { return brokerWorking().empty(); }, seconds(30));
    compared("auto.id_per_account");
    if (!ended) return fail({"auto.id_per_account", "back in, the cancel of " + parent + " left legs working at the broker"});
}

// Two cancels of one AUTO parent back to back while the front's answers are slow (a double
// click): with no fault, the exchange refusing the first, or the second's call failing in the
// API; at times for a parent kept over a logout. Neither answer names a leg as left working,
// every leg ends at the broker, and a parent whose legs the broker ended cancelled with nothing
// traded ends CANCELED with its cancel standing.
inline void Soak::autoDoubleCancel() {
    const Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
    const std::string direction = roll(0, 1) ? "BUY" : "SELL";
    const std::string parent = newClientId() + "-auto";
    static const char* faults[] = {"no fault", "the exchange refuses the first", "the second's call fails"};
    const int fault = roll(0, 2);
    const bool kept = roll(0, 2) == 0;
    const int delayMs = roll(300, 1500);
    detail(parent + " " + in.id + " " + direction + ", " + faults[fault] + (kept ? ", kept over a logout" : "") +
           ", answers " + std::to_string(delayMs) + " ms late");
    const json ack = world_.ask("order.new", {{"parent_client_order_id", parent},
                                              {"open_close_mode", roll(0, 1) ? "AUTO_TODAY_FIRST" : "AUTO_YESTERDAY_FIRST"},
                                              {"instrument_id", in.id},
                                              {"direction", direction},
                                              {"price", priceAway(in, direction, false)},
                                              {"volume", roll(1, 3)}});
    if (ack["data"].value("success", false) != true) return idle("(refused " + ack["data"]["error"].dump() + ")");
    const auto workingLegs = [&] {
        std::vector<json> working;
        const json listing = world_.listing();
        for (const auto& leg : autoLegs(parent)) {
            const json o = brokerOrderOf(listing, leg);
            if (o.is_object() && o.value("working", false)) working.push_back(o);
        }
        return working;
    };
    std::vector<json> legs;
    world_.absorbUntil(
        [&] {
            legs = workingLegs();
            const auto p = world_.picture.autoParents.find(parent);
            return !legs.empty() && p != world_.picture.autoParents.end() &&
                   (p->second.value("status", "") == "OPENING" || p->second.value("status", "") == "CLOSING");
        },
        seconds(15));
    if (legs.empty()) return idle("(no leg working)");
    if (kept) {
        if (!loggedOut()) return;
        loginAgain();
        if (!breaks_.empty()) return;
        legs = workingLegs();
        if (legs.empty()) return detail("(no leg working after the login)");
    }
    detail(std::to_string(legs.size()) + " leg(s) working");
    if (fault == 1) world_.sim->rejectNextCancel("soak double cancel");
    if (fault == 2) world_.sim->failNextCall("ReqOrderAction", -2, static_cast<int>(legs.size()));
    world_.sim->setAnswerDelay(std::chrono::milliseconds(delayMs));
    const std::string first = world_.send("order.cancel", {{"client_order_id", parent}});
    const std::string second = world_.send("order.cancel", {{"client_order_id", parent}});
    const auto firstAck = world_.answer(first, seconds(60));
    const auto secondAck = world_.answer(second, seconds(60));
    world_.sim->setAnswerDelay(std::chrono::milliseconds(0));
    compared("auto.double_cancel_ends");
    if (!firstAck || !secondAck) return fail({"auto.double_cancel_ends", parent + ": a cancel went unanswered"});
    detail(std::string("answered ") + ((*firstAck)["data"].value("success", false) ? "ok" : "failed") + ", " +
           ((*secondAck)["data"].value("success", false) ? "ok" : "failed"));
    for (const json* a : {&*firstAck, &*secondAck})
        if ((*a)["data"].contains("working_legs"))
            return fail({"auto.double_cancel_ends", parent + ": an answer names a leg left working: " + a->dump()});
    if ((*firstAck)["data"].value("success", false) != true)
        return fail({"auto.double_cancel_ends", parent + ": the first cancel failed: " + firstAck->dump()});
    // A call fault the second cancel never met (it found every leg's cancel done) is taken by a
    // plain cancel of an order of its own, so that no later step meets it.
    if (fault == 2 && (*secondAck)["data"].value("success", false) == true) {
        const auto before = workingOrders();
        openResting();
        const auto after = workingOrders();
        for (const auto& o : after) {
            if (std::any_of(before.begin(), before.end(), [&](const json& b) { return b["order_sys_id"] == o["order_sys_id"]; }))
                continue;
            if (world_.ask("order.cancel", cancelData(o))["data"].value("success", false) != true) {
                detail("(the left call fault taken)");
                world_.ask("order.cancel", cancelData(o));
            }
            awaitEnded(o);
            break;
        }
    }
    const bool ended = testutil::waitFor([&] { return workingLegs().empty(); }, seconds(30));
    compared("auto.double_cancel_ends");
    if (!ended) return fail({"auto.double_cancel_ends", parent + ": a leg still works at the broker after two cancels"});
    // Every leg ended cancelled with nothing traded: the parent ends CANCELED, its cancel standing.
    bool allCancelledUntraded = true;
    const json listing = world_.listing();
    for (const auto& leg : legs)
        for (const auto& o : listing["orders"])
            if (o["order_sys_id"] == leg["order_sys_id"])
                allCancelledUntraded = allCancelledUntraded && o.value("order_status", "") == "5" &&
                                       o.value("volume_traded", 0) == 0;
    if (!allCancelledUntraded) return tally_.skipped("auto.double_cancel_ends", "a leg traded before its cancel");
    std::string shown;
    const bool canceled = world_.absorbUntil(
        [&] {
            const auto p = world_.picture.autoParents.find(parent);
            shown = p == world_.picture.autoParents.end() ? "nothing" : p->second.dump();
            return p != world_.picture.autoParents.end() && p->second.value("status", "") == "CANCELED" &&
                   p->second.value("cancel_requested", false);
        },
        seconds(30));
    compared("auto.double_cancel_ends");
    if (!canceled)
        fail({"auto.double_cancel_ends", parent + ": every leg ended cancelled at the broker, the parent is " + shown});
}

// The client away at a live day switch: an order of its own resting (and at times a declaration
// standing, which the settlement executes), the client's connection closed, the day moved under
// the logged-in gateway; back by a new connection (the session still stands) or, past the idle
// logout, by a login. The switch's words follow the client's next answers once: the order's last
// word is the broker's settled end (an end, never more traded than the broker's), the
// declaration's the broker's settled result.
inline void Soak::dayEndClientAwayAtSwitch() {
    const awayedge::AlwaysActs alwaysActs{acted_};
    const bool byLogin = roll(0, 2) == 0;
    const Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
    const std::string direction = roll(0, 1) ? "BUY" : "SELL";
    detail(byLogin ? "back by a login" : "back by a reconnect");
    const json ack = orderNew(in, direction, "OPEN", priceAway(in, direction, false), 1);
    const std::string cid = newestClientId();
    if (ack["data"].value("success", false) != true) return;
    const bool resting = world_.absorbUntil(
        [&] {
            const auto last = world_.picture.lastOfClientId.find(cid);
            return last != world_.picture.lastOfClientId.end() && !trim(last->second.value("order_sys_id", "")).empty();
        },
        seconds(30));
    if (!resting) return detail("(never shown at the exchange)");
    std::string xid;
    if (roll(0, 1) && freeOptionLong(world_.listing()) > 0) {
        xid = newClientId() + "-x";
        const std::size_t from = world_.log.size();
        const json x = world_.ask("exec_order.insert", orvextest::demoExercise(xid));
        if (x["data"].value("success", false) == true) {
            world_.picture.execIdsSent.insert(xid);
            noteExecSent(xid, world_.listing().value("trading_day", ""));
            world_.log.find(
                [&](const json& m) {
                    return m.value("type", "") == "exec_order.update" &&
                           m["data"].value("client_exec_order_id", "") == xid &&
                           !trim(m["data"].value("exec_order_sys_id", "")).empty();
                },
                from, seconds(30));
            world_.absorb();
            detail("declared " + xid);
        } else {
            xid.clear();
        }
    }
    const std::string day = world_.listing().value("trading_day", "");
    // The gateway has seen the client go before the day moves; back by a reconnect or a login.
    const auto awayBack = awayAcrossLiveSwitch(byLogin, {});
    if (!awayBack) return;
    const std::size_t back = *awayBack;

    // The order's last word, once, against the broker's settled day.
    const auto terminalWords = [&] {
        int n = 0;
        for (std::size_t i = back; i < world_.log.size(); ++i) {
            const std::string& t = world_.log.texts()[i];
            if (t.find("\"order.update\"") == std::string::npos || t.find(cid) == std::string::npos) continue;
            const json d = json::parse(t)["data"];
            n += d.value("client_order_id", "") == cid && d.value("order_terminal", false) &&
                 d.value("trading_day", "") == day;
        }
        return n;
    };
    std::string wrong = "no last word after coming back";
    const bool told = world_.absorbUntil(
        [&] {
            const auto last = world_.picture.lastOfClientId.find(cid);
            if (last == world_.picture.lastOfClientId.end() || terminalWords() == 0) return false;
            const auto settled = dayend::settledDay(world_.listing(), day);
            const auto broker = settled ? dayend::orderIn(*settled, orderKeyOf(last->second)) : std::nullopt;
            if (!broker) {
                wrong = "its word names a key the broker's settled day lacks: " + last->second.dump();
                return false;
            }
            wrong = dayend::lastWordWrong(last->second, *broker, day);
            if (!wrong.empty()) wrong += ": " + last->second.dump() + ", broker " + broker->dump();
            return wrong.empty();
        },
        seconds(60));
    compared("dayend.away_words_told");
    if (!told) return fail({"dayend.away_words_told", cid + " of " + day + ": " + wrong});
    world_.ask("query.account");  // a round trip: no second word follows
    compared("dayend.away_words_told");
    if (terminalWords() != 1)
        return fail({"dayend.away_words_told", cid + " of " + day + " was given its last word " +
                                                   std::to_string(terminalWords()) + " times after coming back"});
    detail(world_.picture.lastOfClientId[cid].value("order_status", ""));
    if (xid.empty()) return;
    // The declaration's result is the broker's settled one.
    std::string shown = "nothing";
    const bool result = world_.absorbUntil(
        [&] {
            const auto settled = dayend::settledDay(world_.listing(), day);
            if (!settled) return false;
            for (const auto& e : world_.picture.execOrders) {
                if (e.second.value("client_exec_order_id", "") != xid) continue;
                shown = e.second.dump();
                for (const auto& b : settled->value("exec_orders", json::array()))
                    if (execKeyOf(b) == e.first) {
                        const std::string code = b.value("exec_result", "");
                        const std::string want = code == "n" ? "NO_EXEC" : code == "c" ? "CANCELED" : code == "0" ? "OK" : code;
                        shown += ", broker " + want;
                        return e.second.value("exec_result", "") == want;
                    }
            }
            return false;
        },
        seconds(60));
    compared("dayend.away_words_told");
    if (!result) fail({"dayend.away_words_told", "declaration " + xid + " of " + day + ": " + shown});
}

}  // namespace soak
