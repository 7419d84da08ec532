#pragma once

// A fixed day the suite runs once: it crosses, in a few steps, the edges random seeds reach only
// now and then. Each step ends at a quiet point, where every invariant is checked.
//   - two closes on a close-today-first exchange (CFFEX), the day's opens paid for once;
//   - every one of yesterday's lots closed beside a lot opened today, then a re-login and a
//     restart, whose trade answers split from the broker's start of day;
//   - a cancel the exchange refuses of an order placed before a re-login;
//   - a fill while the position details are held, the details asked again refused (DCE).

#include "soak_run.h"

namespace soak {

inline void Soak::script() {
    const std::vector<std::pair<const char*, void (Soak::*)()>> steps = {
        {"script.close_today_first_twice", &Soak::scriptCloseTodayFirstTwice},
        {"script.every_yesterday_lot_closed", &Soak::scriptEveryYesterdayLotClosed},
        {"relogin", &Soak::relogin},
        {"restart", &Soak::restart},
        {"script.refused_cancel_after_relogin", &Soak::scriptRefusedCancelAfterRelogin},
        {"script.fill_during_held_details", &Soak::scriptFillDuringHeldDetails},
    };
    for (const auto& s : steps) {
        if (!breaks_.empty()) return;
        ++stepsByKind_[s.first];
        note(s.first);
        (this->*s.second)();
        if (breaks_.empty()) quietPoint();
    }
}

// IF2603 (CFFEX, yesterday's long 2): one lot bought, then two closes of one: the first pays
// the close-today rate for the day's open, the second the close rate.
inline void Soak::scriptCloseTodayFirstTwice() {
    const Instrument& in = instrument("IF2603");
    orderNew(in, "BUY", "OPEN", priceAway(in, "BUY", true), 1);
    for (int i = 0; i < 2; ++i) orderNew(in, "SELL", "CLOSE", priceAway(in, "SELL", true), 1);
}

// m2605 (DCE): a short opened today, then a close of every one of yesterday's shorts.
inline void Soak::scriptEveryYesterdayLotClosed() {
    const Instrument& in = instrument("m2605");
    orderNew(in, "SELL", "OPEN", priceAway(in, "SELL", true), 1);
    int yesterday = 0;
    const json listing = world_.listing();
    for (const auto& p : listing["positions"])
        if (p["instrument_id"] == in.id && p["direction"] == "SHORT") yesterday += p.value("yesterday", 0);
    if (yesterday > 0) orderNew(in, "BUY", "CLOSE", priceAway(in, "BUY", true), yesterday);
}

// A resting order, a re-login, and a cancel the exchange refuses: the client is told
// CANCEL_REJECTED; the next cancel ends it.
inline void Soak::scriptRefusedCancelAfterRelogin() {
    const Instrument& in = instrument("rb2605");
    const json ack = orderNew(in, "BUY", "OPEN", priceAway(in, "BUY", false), 1);
    if (!ack["data"].value("success", false)) return fail({"script", "the resting order was refused: " + ack.dump()});
    relogin();
    if (!breaks_.empty()) return;
    json order;
    for (const auto& o : workingOrders())
        if (clientIdOf(o) == ack["data"].value("client_order_id", "")) order = o;
    if (order.is_null()) return fail({"script", "the resting order no longer works"});
    cancelFaultOf(order, 3);
}

// A resting open (DCE) filled while the position details are held; the details asked again
// after the held answer are refused at the call, so only the kept live entry holds the lot.
inline void Soak::scriptFillDuringHeldDetails() {
    // Outside SHFE and INE, where the details alone give the book today's lots.
    const Instrument& in = instrument("m2605");
    const json ack = orderNew(in, "SELL", "OPEN", priceAway(in, "SELL", false), 1);
    json order;
    for (const auto& o : workingOrders())
        if (clientIdOf(o) == ack["data"].value("client_order_id", "")) order = o;
    if (order.is_null()) return fail({"script", "the resting order is not working"});
    const std::string request = "ReqQryInvestorPositionDetail";
    world_.sim->holdNextAnswers(request);
    const std::string reqId = world_.send("query.positions");
    if (!world_.absorbUntil([&] { return world_.sim->heldFrameCount(request) > 0; }, seconds(30))) {
        world_.sim->releaseHeld();
        return fail({"script", "the details were never asked"});
    }
    const OrderKey key = brokerKeyOf(order);
    world_.sim->fillResting(order["order_sys_id"], 1);
    const bool filled = world_.absorbUntil(
        [&] {
            const auto seen = world_.picture.orders.find(key);
            return seen != world_.picture.orders.end() && seen->second.value("volume_traded", 0) == 1;
        },
        seconds(30));
    if (!filled) detail("(the fill was not seen live)");
    if (!world_.sim->failNextCall(request, -1)) detail("(the details asked again were not refused)");
    world_.sim->releaseHeld(request);
    if (!world_.answer(reqId)) fail({"request.one_answer", "query.positions unanswered after held details"});
}

}  // namespace soak
