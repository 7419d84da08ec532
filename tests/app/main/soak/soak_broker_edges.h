#pragma once

// The soak's broker edges: position-lock orders, bank-futures transfers (the client's, the
// bank's own, a reversed one and a replayed completion notice), exchange order numbers with a
// byte that is not UTF-8, the night session and instrument status changes, and another
// terminal of the same account that places, cancels and fills orders beside the gateway.

#include "orvex_other_terminal.h"
#include "soak_run.h"

namespace soak {

// The fixture's bank signing of demo01; its password is a secret of the run.
constexpr const char* kBankId = "1";
constexpr const char* kBankAccount = "6222020200112233445";
constexpr const char* kBankPassword = "112233";
constexpr const char* kFundPassword = "fund123";

using orvextest::OtherTerminal;

// What the run did at these edges that the checks after each step read.
struct BrokerEdgeState {
    std::set<std::string> lockIds;  // lock orders' client ids, this process
    int lockProcess = 0;
    int lastPlateSerial = 0;  // of the latest completed client transfer
    int sysIdFollowUps = 0;   // odd-id orders followed up so far (the follow-ups go in turn)
    bool nightSession = false;
};

inline BrokerEdgeState& Soak::brokerEdges() {
    if (!brokerEdges_) brokerEdges_ = std::make_shared<BrokerEdgeState>();
    if (brokerEdges_->lockProcess != world_.processIndex) {
        brokerEdges_->lockIds.clear();
        brokerEdges_->lockProcess = world_.processIndex;
    }
    return *brokerEdges_;
}

// ---- position-lock orders

// The plan numbers of one instrument as a position answer's rows gave them (0 where a row
// carried none).
struct LockPlan {
    long longRevision = 0, shortRevision = 0, loginGeneration = 0;
    bool any() const { return longRevision != 0 || shortRevision != 0 || loginGeneration != 0; }
};

inline LockPlan Soak::lockPlanFromAnswer(const std::string& instrumentId) {
    LockPlan plan;
    const auto rows = answerRows("query.positions", "position.update", [](const json& d) {
        return d.value("close_order_refresh_revision", 0) == 0;
    });
    for (const auto& r : rows) {
        if (r.value("instrument_id", "") != instrumentId) continue;
        (r.value("pos_direction", "") == "LONG" ? plan.longRevision : plan.shortRevision) =
            r.value("position_revision", 0L);
        if (r.value("login_generation", 0L) != 0)
            plan.loginGeneration = r.value("login_generation", 0L);
    }
    return plan;
}

// Whether a position answer the book took after the plan's (rows `from` to `to` of the log)
// moved a number the plan names. Rows of an answer the book did not take carry 0.
inline bool Soak::planOvertaken(const std::string& instrumentId, const LockPlan& plan,
                                std::size_t from, std::size_t to) {
    const auto& texts = world_.log.texts();
    for (std::size_t i = from; i < std::min(to, texts.size()); ++i) {
        if (texts[i].find("\"position.update\"") == std::string::npos) continue;
        const json d = json::parse(texts[i])["data"];
        if (d.value("instrument_id", "") != instrumentId) continue;
        const long revision = d.value("position_revision", 0L);
        const long planned =
            d.value("pos_direction", "") == "LONG" ? plan.longRevision : plan.shortRevision;
        if (revision != 0 && planned != 0 && revision != planned) return true;
        const long generation = d.value("login_generation", 0L);
        if (generation != 0 && plan.loginGeneration != 0 && generation != plan.loginGeneration)
            return true;
    }
    return false;
}

// A lock of the bigger side of rb2605 or m2605, its volume what the broker's listing leaves to
// lock. Where every working open of the instrument is this process's own and no send is
// unsettled, the gateway's answer is foreseen exactly: the lock passes, or is refused
// LOCK_NOT_NEEDED, or LOCK_PLAN_STALE for a volume off by one.
inline void Soak::lockOrder() {
    BrokerEdgeState& st = brokerEdges();
    const Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
    const json listing = world_.listing();
    long longs = 0, shorts = 0;
    for (const auto& p : listing["positions"]) {
        if (p.value("instrument_id", "") != in.id) continue;
        (p.value("direction", "") == "LONG" ? longs : shorts) += p.value("position", 0L);
    }
    const bool protectLong = longs != shorts ? longs > shorts : roll(0, 1) == 1;
    const std::string direction = protectLong ? "SELL" : "BUY";
    long locked = 0;
    bool foreseen = unsettled_.empty();
    for (const auto& o : listing["orders"]) {
        if (!o.value("working", false) || o.value("instrument_id", "") != in.id ||
            o.value("offset", "") != "OPEN")
            continue;
        const std::string cid = clientIdOf(o);
        if (cid.empty()) foreseen = false;
        if (st.lockIds.count(cid) && o.value("direction", "") == direction)
            locked += o.value("volume_remaining", 0L);
    }
    const long need = (protectLong ? longs - shorts : shorts - longs) - locked;
    const long volume = need > 0 ? (roll(0, 5) == 0 ? need + 1 : need) : 1;
    if (volume > in.maxVolume * 3) return idle("(too much to lock at once)");
    // The plan numbers: none (0 skips their checks), those of a fresh position answer, or those
    // of an answer another one followed. The plan is stale only where an answer the book took
    // after it moved one of its numbers: a follower that another refresh overtook (the
    // details' after replayed trades) leaves the book, and so the plan, as they were.
    LockPlan plan;
    const int planKind = roll(0, 2);
    if (planKind > 0) plan = lockPlanFromAnswer(in.id);
    const std::size_t planEnd = world_.log.size();
    const bool followed = planKind == 2 && plan.any();
    if (followed) lockPlanFromAnswer(in.id);
    if (!breaks_.empty()) return;
    const bool stale = plan.any() && planOvertaken(in.id, plan, planEnd, world_.log.size());
    detail(planKind == 0 ? "no plan numbers"
           : stale       ? "stale plan"
           : followed    ? "fresh plan (the book did not take the next answer)"
                         : "fresh plan");
    const std::string cid = newClientId() + "-lock";
    world_.clientIdsSent.insert(cid);
    const double price = priceAway(in, direction, roll(0, 2) == 0);
    detail(cid + " " + in.id + " " + direction + " " + std::to_string(volume) + " of " +
           std::to_string(need) + "@" + std::to_string(price));
    const json ack =
        world_.ask("order.new", {{"client_order_id", cid},
                                 {"instrument_id", in.id},
                                 {"direction", direction},
                                 {"offset", "OPEN"},
                                 {"price", price},
                                 {"volume", volume},
                                 {"price_type", "LIMIT"},
                                 {"operation", "LOCK"},
                                 {"protected_position_side", protectLong ? "LONG" : "SHORT"},
                                 {"lock_plan_id", "plan-" + cid},
                                 {"long_position_revision", plan.longRevision},
                                 {"short_position_revision", plan.shortRevision},
                                 {"login_generation", plan.loginGeneration}});
    const bool taken = ack["data"].value("success", false);
    const std::string code = taken ? "" : ack["data"]["error"].value("code", "");
    detail(taken ? "accepted" : "refused " + code);
    if (taken) {
        world_.picture.toldSent.insert(cid);
        st.lockIds.insert(cid);
        if (ack["data"].value("submit_evidence", "") == "UNKNOWN") unsettled_.insert(cid);
    }
    static const std::set<std::string> documented = {
        "LOCK_PLAN_STALE",         "LOCK_NOT_NEEDED", "LOCK_UNATTRIBUTED_OPEN",  "TRADER_NOT_READY",
        "TRADING_DAY_RECONCILING", "CTP_REJECTED",    "ORDER_SUBMISSION_UNKNOWN"};
    if (!foreseen) {
        tally_.skipped("lock.plan_as_documented",
                       "an open not of this process works, or a send is unsettled");
        if (!taken && !documented.count(code))
            fail({"lock.plan_as_documented", "undocumented refusal: " + ack.dump()});
        return;
    }
    const std::string want = stale || (need > 0 && volume != need) ? "LOCK_PLAN_STALE"
                             : need <= 0                           ? "LOCK_NOT_NEEDED"
                                                                   : "";
    // A refresh that ends as the lock is checked moves the book before its rows reach us.
    const auto overtakenMeanwhile = [&] {
        if (!want.empty() || code != "LOCK_PLAN_STALE") return false;
        world_.absorb(std::chrono::milliseconds(1500));
        return planOvertaken(in.id, plan, planEnd, world_.log.size());
    };
    if (!checks_.enabled("lock.plan_as_documented")) {
        tally_.skipped("lock.plan_as_documented", "known open");
    } else if (code != want && overtakenMeanwhile()) {
        tally_.skipped("lock.plan_as_documented", "a position answer ended as the lock was checked");
    } else {
        tally_.compared("lock.plan_as_documented");
        if (code != want)
            return fail({"lock.plan_as_documented", "lock of " + std::to_string(volume) +
                                                        " with " + std::to_string(need) +
                                                        " to lock answered " + ack.dump()});
    }
    if (!taken) return;
    // At the broker as sent: an open on the other side of the protected position.
    const bool atBroker = world_.absorbUntil([&] {
        return world_.picture.keysOfClientId.count(cid) &&
               world_.picture.lastOfClientId.count(cid) &&
               !trim(world_.picture.lastOfClientId[cid].value("order_sys_id", "")).empty();
    });
    tally_.compared("lock.at_broker_as_sent");
    if (!atBroker) return fail({"lock.at_broker_as_sent", cid + " never reported at the broker"});
    const OrderKey key = *world_.picture.keysOfClientId[cid].begin();
    const json after = world_.listing();
    for (const auto& o : after["orders"]) {
        if (brokerKeyOf(o) != key) continue;
        if (o.value("offset", "") != "OPEN" || o.value("direction", "") != direction ||
            o.value("volume", 0L) != volume)
            fail({"lock.at_broker_as_sent", cid + " at the broker as " + o.dump()});
        return;
    }
    fail({"lock.at_broker_as_sent", cid + " reported but not listed by the broker"});
}

// ---- bank-futures transfers

// The signed accounts of this session, which a transfer takes its account from.
inline bool Soak::bankAccountsQueried() {
    const std::string reqId = world_.send("bank_transfer.signed_accounts.query");
    const auto last = world_.log.find(
        [&](const json& m) {
            return m.value("type", "") == "bank_transfer.signed_account" && m["req_id"] == reqId &&
                   m["data"].value("is_last", false);
        },
        0, seconds(30));
    world_.absorb();
    tally_.compared("bank.answered");
    if (!last) {
        fail({"bank.answered",
              "the signed accounts never came: " + (world_.picture.answers.count(reqId)
                                                        ? std::string("refused")
                                                        : std::string("no answer"))});
        return false;
    }
    return true;
}

// The latest account.update the client was sent since `from`, as its balance.
inline std::optional<double> Soak::balanceShown(std::size_t from) {
    std::optional<double> shown;
    const auto& texts = world_.log.texts();
    for (std::size_t i = from; i < texts.size(); ++i) {
        if (texts[i].find("\"account.update\"") == std::string::npos) continue;
        const json m = json::parse(texts[i]);
        if (m.value("type", "") == "account.update" && m["data"].contains("balance"))
            shown = m["data"]["balance"].get<double>();
    }
    return shown;
}

// The client is shown the front's balance within a while (the gateway queries the account
// after every transfer it hears of); the rest of that account.update is the front's account as
// well (nothing else moves it meanwhile: no tick streams, no order acts in the step).
inline void Soak::bankBalanceShown(std::size_t from, const std::string& what) {
    const json account = world_.listing().value("account", json::object());
    const double front = account.value("balance", 0.0);
    const bool shown = world_.absorbUntil(
        [&] {
            const auto b = balanceShown(from);
            return b && std::fabs(*b - front) < 0.01;
        },
        seconds(20));
    tally_.compared("bank.balance_shown");
    if (!shown) {
        const auto b = balanceShown(from);
        return fail({"bank.balance_shown", what + ": the front's balance is " + std::to_string(front) +
                                               ", the client was shown " +
                                               (b ? std::to_string(*b) : std::string("nothing"))});
    }
    json last;
    const auto& texts = world_.log.texts();
    for (std::size_t i = from; i < texts.size(); ++i) {
        if (texts[i].find("\"account.update\"") == std::string::npos) continue;
        const json m = json::parse(texts[i]);
        if (m.value("type", "") == "account.update") last = m["data"];
    }
    std::string differ;
    for (const auto& f : account.items()) {
        if (!last.contains(f.key()) || !last[f.key()].is_number()) {
            differ += " " + f.key() + " missing";
            continue;
        }
        const double shownFigure = last[f.key()].get<double>(), brokerFigure = f.value().get<double>();
        if (std::fabs(shownFigure - brokerFigure) > 0.01)
            differ += " " + f.key() + " " + std::to_string(shownFigure) + " (broker " + std::to_string(brokerFigure) + ")";
    }
    tally_.compared("bank.account_shown");
    if (!differ.empty())
        fail({"bank.account_shown", what + ": the account.update that showed the front's balance differs:" + differ});
}

// The bank_transfer.result events of one request since `from`.
inline std::vector<json> Soak::transferResults(const std::string& reqId, std::size_t from) {
    std::vector<json> out;
    const auto& texts = world_.log.texts();
    for (std::size_t i = from; i < texts.size(); ++i) {
        if (texts[i].find("\"bank_transfer.result\"") == std::string::npos) continue;
        const json m = json::parse(texts[i]);
        if (m.value("type", "") == "bank_transfer.result" && m["req_id"] == reqId)
            out.push_back(m["data"]);
    }
    return out;
}

// A deposit or withdrawal through the client: its final result, reported once; nullopt when
// it was refused before it reached the broker or its outcome stayed unknown.
inline std::optional<json> Soak::clientTransfer(const std::string& kind, double amount,
                                                const std::function<void()>& whileOnItsWay) {
    const std::size_t from = world_.log.size();
    const std::string reqId =
        world_.send("bank_transfer." + kind, {{"bank_id", kBankId},
                                              {"bank_account", kBankAccount},
                                              {"currency_id", "CNY"},
                                              {"amount", amount},
                                              {"fund_password", kFundPassword},
                                              {"bank_password", kBankPassword}});
    if (whileOnItsWay) whileOnItsWay();
    const auto ack = world_.answer(reqId, seconds(30));
    tally_.compared("bank.answered");
    if (!ack) {
        fail({"bank.answered", kind + " " + reqId + " never acknowledged"});
        return std::nullopt;
    }
    if ((*ack)["data"].value("success", false) != true) {
        const std::string code = (*ack)["data"]["error"].value("code", "");
        detail("refused " + code);
        if (code != "TRANSFER_IN_PROGRESS" && code != "TRADER_NOT_READY")
            fail({"bank.answered", kind + " refused: " + ack->dump()});
        return std::nullopt;
    }
    auto isFinal = [&](const json& m) {
        const std::string stage = m["data"].value("stage", "");
        return m.value("type", "") == "bank_transfer.result" && m["req_id"] == reqId &&
               (stage == "succeeded" || stage == "failed");
    };
    const auto final = world_.log.find(isFinal, from, seconds(75));
    world_.absorb(std::chrono::milliseconds(800));
    if (!final) {
        tally_.skipped("bank.reported_once", "the outcome stayed unknown");
        detail("unknown");
        return std::nullopt;
    }
    int finals = 0;
    for (const auto& r : transferResults(reqId, from)) {
        const std::string stage = r.value("stage", "");
        finals += stage == "succeeded" || stage == "failed";
    }
    tally_.compared("bank.reported_once");
    if (finals != 1)
        fail({"bank.reported_once",
              kind + " " + reqId + " ended " + std::to_string(finals) + " times"});
    const json& d = (*final)["data"];
    detail(d.value("stage", "") + " plate " + std::to_string(d.value("plate_serial", 0)));
    if (std::fabs(d.value("amount", 0.0) - amount) > 0.001)
        fail({"bank.reported_once",
              kind + " of " + std::to_string(amount) + " reported as " + final->dump()});
    return d;
}

// A deposit or withdrawal, a transfer started at the bank, a transfer the bank reverses, a
// repeal notice of the last transfer, or an earlier completion notice sent again (alone or
// while a new transfer is on its way): each
// transfer reported to its request once, and the client shown the front's balance after it.
inline void Soak::bankTransfer() {
    BrokerEdgeState& st = brokerEdges();
    const std::size_t from = world_.log.size();
    const double amount = roll(1, 50) * 100.0;
    const int kind = roll(0, 5);
    if (kind == 2) {
        const bool toFutures = roll(0, 1) == 1;
        detail(std::string("at the bank ") + (toFutures ? "to futures " : "to bank ") +
               std::to_string(amount));
        world_.sim->bankInitiatedTransfer("demo01", toFutures, amount);
        bankBalanceShown(from, "a transfer started at the bank");
        world_.absorb(std::chrono::milliseconds(500));
        tally_.compared("bank.reported_once");
        for (const auto& t : std::vector<std::string>(
                 world_.log.texts().begin() + static_cast<long>(from), world_.log.texts().end()))
            if (t.find("\"bank_transfer.result\"") != std::string::npos)
                return fail(
                    {"bank.reported_once", "a bank-side transfer reported as a request's: " + t});
        return;
    }
    if (kind == 5) {
        static const std::vector<ctpsim::RepealNotice> notices = {
            ctpsim::RepealNotice::BankToFutureByFuture, ctpsim::RepealNotice::FutureToBankByFuture,
            ctpsim::RepealNotice::BankToFutureByBank, ctpsim::RepealNotice::FutureToBankByBank};
        detail("repeal notice of the last transfer");
        if (!world_.sim->sendRepealNotice("demo01", any(notices)))
            return detail("(none to repeal)");
        return bankBalanceShown(from, "a repeal notice");
    }
    if (!bankAccountsQueried()) return;
    const std::string direction = roll(0, 1) ? "deposit" : "withdraw";
    if (kind == 3) {
        detail("repealed " + direction);
        world_.sim->repealNextTransfer();
        const auto result = clientTransfer(direction, amount, {});
        if (!result) return;
        tally_.compared("bank.repeal_fails");
        if (result->value("stage", "") != "failed")
            return fail({"bank.repeal_fails", "a reversed transfer ended " + result->dump()});
        return bankBalanceShown(from, "a reversed transfer");
    }
    if (kind == 4 && st.lastPlateSerial > 0) {
        const int plate = st.lastPlateSerial;
        if (roll(0, 1)) {
            detail("replayed notice " + std::to_string(plate));
            world_.sim->resendTransferNotice(plate);
            world_.absorb(std::chrono::milliseconds(800));
            tally_.compared("bank.reported_once");
            for (std::size_t i = from; i < world_.log.size(); ++i)
                if (world_.log.texts()[i].find("\"bank_transfer.result\"") != std::string::npos)
                    return fail({"bank.reported_once",
                                 "a replayed notice reported: " + world_.log.texts()[i]});
            return;  // nothing moved: no account query is owed
        }
        return replayedOnItsWay(direction, amount, from);
    }
    detail(direction + " " + std::to_string(amount));
    const auto result = clientTransfer(direction, amount, {});
    if (!result) return;
    if (result->value("stage", "") == "succeeded")
        st.lastPlateSerial = result->value("plate_serial", 0);
    bankBalanceShown(from, direction);
    // The next transfer follows at once with this one's notice replayed on its way: the one
    // branch that checks a replayed notice is ignored, reached in a normal run.
    if (breaks_.empty() && st.lastPlateSerial > 0)
        replayedOnItsWay(roll(0, 1) ? "deposit" : "withdraw", roll(1, 50) * 100.0, world_.log.size());
}

// A transfer with the last transfer's completion notice sent again while it is on its way:
// the replayed notice ends nothing.
inline void Soak::replayedOnItsWay(const std::string& direction, double amount, std::size_t from) {
    BrokerEdgeState& st = brokerEdges();
    const int plate = st.lastPlateSerial;
    detail(direction + " with notice " + std::to_string(plate) + " replayed on its way");
    const auto result = clientTransfer(direction, amount, [&] { world_.sim->resendTransferNotice(plate); });
    if (!result) return;
    tally_.compared("bank.replayed_notice_ignored");
    if (result->value("plate_serial", 0) == plate)
        return fail({"bank.replayed_notice_ignored", "the replayed notice ended the new transfer: " + result->dump()});
    if (result->value("stage", "") == "succeeded") st.lastPlateSerial = result->value("plate_serial", 0);
    bankBalanceShown(from, "a transfer with a replayed notice");
}

// ---- exchange order numbers with a byte that is not UTF-8

// The next accepted order carries such a byte (or a plain one) in its OrderSysID: the client
// is shown it as the broker's listing writes it, and a cancel by that id, a cancel by client
// id or a fill at the exchange work on it; the checks after the step read its trades. Or a
// stop's real order carries it across a restart.
inline void Soak::sysIdByte() {
    static const std::vector<int> bytes = {0x41, 0x5a, 0x7e, 0x80, 0x9f, 0xa1, 0xc3, 0xfe, 0xff};
    const int byte = any(bytes);
    char hex[3];
    std::snprintf(hex, sizeof(hex), "%02x", byte);
    detail(std::string("byte ") + hex);
    world_.sim->putByteInNextOrderSysId(static_cast<unsigned char>(byte));
    if (roll(0, 3) == 0) {
        // A stop fires into it, and orvex restarts: the stop's file keeps the id.
        detail("a stop's order, then a restart");
        return stopRestartWithFiredOrder();
    }
    const Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
    const std::string direction = roll(0, 1) ? "BUY" : "SELL";
    const bool cross = roll(0, 3) == 0;
    // The follow-ups go in turn, so that a normal run reaches each: the exchange fills one lot
    // and the rest is cancelled by the shown id; cancelled by client id; left working.
    const int followUp = brokerEdges().sysIdFollowUps % 3;
    const int volume = roll(1, 2);
    const std::size_t before = world_.picture.toldSent.size();
    orderNew(in, direction, "OPEN", priceAway(in, direction, cross), followUp == 0 ? 2 : volume);
    if (world_.picture.toldSent.size() == before) return;  // refused: the byte waits for the next
    const std::string cid = newestClientId();
    const bool shown = world_.absorbUntil([&] {
        const auto last = world_.picture.lastOfClientId.find(cid);
        return last != world_.picture.lastOfClientId.end() &&
               !trim(last->second.value("order_sys_id", "")).empty();
    });
    tally_.compared("sysid.order_shown");
    if (!shown) return fail({"sysid.order_shown", cid + " never shown with its exchange id"});
    const json order = world_.picture.lastOfClientId[cid];
    const OrderKey key = orderKeyOf(order);
    std::optional<json> listed;
    const json now = world_.listing();
    for (const auto& o : now["orders"])
        if (brokerKeyOf(o) == key) listed = o;
    if (!listed || trim(listed->value("order_sys_id", "")) != trim(order.value("order_sys_id", "")))
        return fail({"sysid.order_shown", cid + " shown as " + order.dump() + ", listed " +
                                              (listed ? listed->dump() : std::string("nowhere"))});
    if (!listed->value("working", false)) return;
    ++brokerEdges().sysIdFollowUps;
    switch (followUp) {
        case 0: {
            const int left = listed->value("volume_remaining", 1);
            if (left > 1) {
                detail("one lot filled at the exchange");
                tally_.compared("sysid.front_fills_shown_id");
                if (!world_.sim->fillResting(listed->value("order_sys_id", ""), 1))
                    return fail({"sysid.front_fills_shown_id", "the front could not fill " + listed->dump()});
                // The cancel follows the fill's word, as a trader's would.
                world_.absorbUntil([&] {
                    const auto last = world_.picture.lastOfClientId.find(cid);
                    return last != world_.picture.lastOfClientId.end() &&
                           last->second.value("volume_traded", 0) >= 1;
                });
            }
            detail("the rest cancelled by the shown id");
            const json ack =
                world_.ask("order.cancel", {{"order_sys_id", order["order_sys_id"]},
                                            {"exchange_id", order["exchange_id"]},
                                            {"instrument_id", order["instrument_id"]}});
            tally_.compared("sysid.cancel_by_shown_id");
            if (ack["data"].value("success", false) != true)
                return fail({"sysid.cancel_by_shown_id", "refused: " + ack.dump()});
            return awaitEnded(*listed);
        }
        case 1: {
            detail("cancel by client id");
            const json ack = world_.ask("order.cancel", {{"client_order_id", cid}});
            tally_.compared("order.cancel_working");
            if (ack["data"].value("success", false) != true)
                return fail({"order.cancel_working",
                             "a working order's cancel was refused: " + ack.dump()});
            return awaitEnded(*listed);
        }
        default:
            detail("left working");
            return;
    }
}

// ---- night session and instrument status

// A trading day that opens with its night session (the day moves live into it), or the night
// session ending (the day session follows): in the night, orders and trades carry the weekday
// before the trading day as their dates. An order placed in the night is of the trading day.
inline void Soak::nightSession() {
    BrokerEdgeState& st = brokerEdges();
    st.nightSession = !st.nightSession;
    detail(st.nightSession ? "on" : "off");
    world_.sim->setNightSession(st.nightSession);
    if (!st.nightSession) return;
    // The night comes before the day's session: never after trades dated the trading day.
    moveDay();
    if (!breaks_.empty()) return;
    const Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
    const std::string direction = roll(0, 1) ? "BUY" : "SELL";
    const std::size_t before = world_.picture.toldSent.size();
    orderNew(in, direction, "OPEN", priceAway(in, direction, roll(0, 1) == 1), 1);
    if (world_.picture.toldSent.size() == before) return;
    const std::string cid = newestClientId();
    const bool shown = world_.absorbUntil([&] {
        const auto last = world_.picture.lastOfClientId.find(cid);
        return last != world_.picture.lastOfClientId.end() &&
               !trim(last->second.value("order_sys_id", "")).empty();
    });
    if (!shown) return fail({"night.order_of_trading_day", cid + " never reached the exchange"});
    tally_.compared("night.order_of_trading_day");
    const std::string day = world_.listing().value("trading_day", "");
    const json& d = world_.picture.lastOfClientId[cid];
    if (d.value("trading_day", "") != day)
        fail({"night.order_of_trading_day", "an order of the night session shown for " +
                                                d.value("trading_day", "") + " on " + day + ": " +
                                                d.dump()});
}

// An instrument (or its whole exchange) leaves continuous trading: an order or an AUTO order
// sent meanwhile is rejected at the exchange and shown ended (in call-auction ordering it is
// taken), a stop the price crosses meanwhile
// waits; back in continuous trading the stop fires on a fresh tick and an order works again.
inline void Soak::instrumentStatus() {
    static const std::vector<char> statuses = {'0', '1', '3', '5', '6'};
    const Instrument& in = instrument(roll(0, 1) ? "rb2605" : "m2605");
    const std::string target = roll(0, 2) == 0 ? in.exchange : in.id;
    const char status = any(statuses);
    // A stop armed on the instrument beforehand, at times.
    const std::string stopId =
        roll(0, 1) ? placeStop(in, roll(0, 1) == 1, "OPEN", roll(2, 4), 2) : "";
    const std::optional<json> stop = stopId.empty() ? std::nullopt : stopItem(stopId);
    detail(target + " status " + std::string(1, status));
    world_.sim->setInstrumentStatus(target, status);
    // The status comes on the trader connection, ticks on market data: a tick sent at once
    // may pass the status on its way.
    world_.absorb(std::chrono::milliseconds(1500));
    // Out of continuous trading a crossed stop is not used up: it waits, or, fired before the
    // report reached the gateway, its order the exchange refused leaves it waiting again. It
    // fires once continuous trading is reported (checked below).
    bool crossedClosed = false;
    if (stop && stop->value("status", "") == "WAITING" && stop->value("enabled", false)) {
        Instrument& moved = instrument(in.id);
        moved.last = stop->value("trigger_price", moved.last);
        world_.sim->setLastPrice(moved.id, moved.last);
        world_.absorb(std::chrono::milliseconds(1000));
        crossedClosed = true;
        const auto item = stopItem(stopId);
        if (checks_.enabled("status.stop_waits_out_of_continuous")) {
            tally_.compared("status.stop_waits_out_of_continuous");
            const std::string st = item ? item->value("status", "") : "";
            if (!item || st == "CANCELED" || st == "REJECTED" || st == "EXPIRED")
                fail({"status.stop_waits_out_of_continuous",
                      stopId + " crossed at " + std::to_string(moved.last) +
                          " out of continuous trading was used up: " +
                          (item ? item->dump() : std::string("gone"))});
        } else {
            tally_.skipped("status.stop_waits_out_of_continuous", "known open");
        }
    }
    const std::string direction = roll(0, 1) ? "BUY" : "SELL";
    if (roll(0, 2) == 0) {
        autoOrder();
    } else {
        const std::size_t before = world_.picture.toldSent.size();
        orderNew(in, direction, "OPEN", priceAway(in, direction, false), 1);
        if (world_.picture.toldSent.size() > before) {
            const std::string cid = newestClientId();
            // Call-auction ordering takes orders; the other phases reject them.
            const std::string want = status == '3' ? "ACCEPTED" : "INSERT_REJECTED";
            const bool ended = world_.absorbUntil([&] {
                const auto last = world_.picture.lastOfClientId.find(cid);
                return last != world_.picture.lastOfClientId.end() &&
                       last->second.value("order_submit_status", "") == want;
            });
            tally_.compared("status.order_rejected_at_exchange");
            const auto last = world_.picture.lastOfClientId.find(cid);
            if (!ended)
                fail({"status.order_rejected_at_exchange",
                      cid + " not shown " + want + ": " +
                          (last == world_.picture.lastOfClientId.end() ? std::string("no update")
                                                                       : last->second.dump())});
        }
    }
    world_.sim->setInstrumentStatus(target, '2');
    if (!breaks_.empty()) return;
    world_.absorb(std::chrono::milliseconds(1500));
    // Back in continuous trading the crossed stop fires: at the report itself when the crossing
    // tick is still fresh, else on a fresh tick; one not crossed keeps waiting.
    if (stop && stop->value("status", "") == "WAITING" && stop->value("enabled", false)) {
        const auto now = stopItem(stop->value("conditional_order_id", ""));
        const bool fired = now && now->value("status", "") != "WAITING";
        if (!fired) {
            freshTickJudges(*stop, instrument(in.id), "continuous trading again");
        } else {
            const bool crossed = crossedAt(*stop, instrument(in.id).last);
            compared(crossed ? "stop.fires_when_crossed" : "stop.waits_when_not_crossed");
            if (!crossed)
                fail({"stop.waits_when_not_crossed", "continuous trading again: " + now->dump()});
        }
    }
    // The stop crossed while closed ends with a real order the exchange took.
    if (crossedClosed && breaks_.empty() && checks_.enabled("status.stop_waits_out_of_continuous")) {
        std::optional<json> item;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < until) {
            item = stopItem(stopId);
            if (!item || !trim(item->value("order_sys_id", "")).empty()) break;
            const std::string st = item->value("status", "");
            if (st == "CANCELED" || st == "REJECTED" || st == "EXPIRED") break;
            world_.absorb(std::chrono::milliseconds(300));
        }
        const bool otherRefusal =
            item && item->value("error_msg", "").find("非交易时段") == std::string::npos &&
            (item->value("status", "") == "REJECTED" || item->value("status", "") == "CANCELED");
        if (otherRefusal) {
            tally_.skipped("status.stop_waits_out_of_continuous", "refused for another reason");
        } else {
            tally_.compared("status.stop_waits_out_of_continuous");
            if (!item || trim(item->value("order_sys_id", "")).empty())
                fail({"status.stop_waits_out_of_continuous",
                      stopId + " crossed out of continuous trading has no order the exchange "
                               "took once continuous trading came back: " +
                          (item ? item->dump() : std::string("gone"))});
        }
    }
    if (!breaks_.empty()) return;
    const std::size_t before = world_.picture.toldSent.size();
    orderNew(in, direction, "OPEN", priceAway(in, direction, false), 1);
    if (world_.picture.toldSent.size() == before) return;
    const std::string cid = newestClientId();
    const bool working = world_.absorbUntil([&] {
        const auto last = world_.picture.lastOfClientId.find(cid);
        return last != world_.picture.lastOfClientId.end() &&
               !trim(last->second.value("order_sys_id", "")).empty();
    });
    tally_.compared("status.trading_again");
    if (!working)
        fail({"status.trading_again",
              cid + " did not reach the exchange after continuous trading came back"});
}

// ---- another terminal of the same account

// Another terminal of demo01 logs in beside the gateway and places an order (an open, or a
// close of what the broker holds), cancels a working order of the account (its own or the
// gateway's), or the exchange fills one of its working orders, at times while the gateway is
// logged out. The gateway shows them under their references; the checks after the step compare
// them and the position book.
inline void Soak::otherSession() {
    // At times while the gateway is logged out: the next login's answers show what it did.
    const bool away = roll(0, 3) == 0;
    if (away) {
        detail("while logged out");
        if (!loggedOut()) return;
    }
    otherSessionActs();
    if (away && breaks_.empty()) loginAgain();
}

inline void Soak::otherSessionActs() {
    OtherTerminal other(world_.sim->traderAddress());
    tally_.compared("other.login");
    if (!other.login()) return fail({"other.login", "another terminal of demo01 could not log in"});
    world_.otherSessions.insert(other.sessionId());
    const json listing = world_.listing();
    std::vector<json> working, othersWorking;
    for (const auto& o : listing["orders"]) {
        if (!o.value("working", false)) continue;
        working.push_back(o);
        if (world_.otherSessions.count(o.value("session_id", 0))) othersWorking.push_back(o);
    }
    const int action = roll(0, 5);
    if (action == 4 && !working.empty()) {
        const json order = any(working);
        detail("cancels " + trim(order.value("order_sys_id", "")) + " of session " +
               std::to_string(order.value("session_id", 0)));
        tally_.compared("other.cancel");
        if (!other.cancel(order)) return fail({"other.cancel", "the cancel call failed"});
        return awaitEnded(order);
    }
    if (action == 5 && !othersWorking.empty()) {
        const json order = any(othersWorking);
        detail("exchange fills " + trim(order.value("order_sys_id", "")));
        world_.sim->fillResting(order.value("order_sys_id", ""),
                                order.value("volume_remaining", 1));
        return;
    }
    // A close of a held position when one is free, else an open.
    std::string instrumentId = roll(0, 1) ? "rb2605" : "m2605";
    bool buy = roll(0, 1) == 1;
    char offset = THOST_FTDC_OF_Open;
    if (action == 3) {
        for (const auto& p : listing["positions"]) {
            const int free = p.value("position", 0) - p.value("frozen_today", 0) -
                             p.value("frozen_yesterday", 0);
            const std::string id = p.value("instrument_id", "");
            if (free <= 0 || (id != "rb2605" && id != "m2605")) continue;
            instrumentId = id;
            buy = p.value("direction", "") == "SHORT";
            offset = id == "rb2605" ? (p.value("yesterday", 0) - p.value("frozen_yesterday", 0) > 0
                                           ? THOST_FTDC_OF_CloseYesterday
                                           : THOST_FTDC_OF_CloseToday)
                                    : THOST_FTDC_OF_Close;
            break;
        }
    }
    const Instrument& in = instrument(instrumentId);
    const double price = priceAway(in, buy ? "BUY" : "SELL", roll(0, 1) == 1);
    const std::string ref = other.insert(in.id, buy, offset, price, 1);
    detail("session " + std::to_string(other.sessionId()) + " ref " + ref + " " + in.id +
           (buy ? " BUY " : " SELL ") + std::string(1, offset) + " @" + std::to_string(price));
    tally_.compared("other.insert");
    if (ref.empty()) return fail({"other.insert", "the insert call failed"});
    // The broker answers before the terminal leaves: the order is listed (or was refused).
    testutil::waitFor(
        [&] {
            const json now = world_.listing();
            for (const auto& o : now["orders"])
                if (o.value("session_id", 0) == other.sessionId() &&
                    trim(o.value("order_ref", "")) == ref &&
                    !trim(o.value("order_sys_id", "")).empty())
                    return true;
            return false;
        },
        seconds(3));
}

// Every order another terminal placed reaches the client under its reference as client id,
// with the broker's progress (a refused insert never reaches the listing).
inline Breaks Soak::brokerEdgeChecks(const json& listing, Tally& tally) {
    Breaks out;
    for (const auto& o : listing["orders"]) {
        if (!world_.otherSessions.count(o.value("session_id", 0))) continue;
        tally.compared("other.order_under_reference");
        const auto seen = world_.picture.orders.find(brokerKeyOf(o));
        if (seen == world_.picture.orders.end()) {
            out.push_back({"other.order_under_reference", "never shown: " + o.dump()});
            continue;
        }
        const json& d = seen->second;
        if (d.value("client_order_id", "") != trim(o.value("order_ref", "")) ||
            d.value("volume_traded", 0) != o.value("volume_traded", 0) ||
            d.value("order_terminal", true) == o.value("working", false))
            out.push_back(
                {"other.order_under_reference", "shown as " + d.dump() + ", listed " + o.dump()});
    }
    return out;
}

// Bank passwords and the fund password never reach the client; the account (which holds the
// bank password's digits) is taken out first, since the messages carry it in full. Only text
// fields are read: a secret is text, and a number (a tick's price or volume) may hold the bank
// password's digits by chance (seed 134435911510751).
inline void textsOf(const json& value, std::vector<std::string>& out) {
    if (value.is_string()) out.push_back(value.get<std::string>());
    else if (value.is_structured())
        for (const auto& v : value) textsOf(v, out);
}

inline Breaks Soak::secretsInReplies() {
    Breaks out;
    for (const auto& text : world_.log.texts()) {
        const json m = json::parse(text, nullptr, false);
        std::vector<std::string> fields;
        if (m.is_discarded()) fields.push_back(text);  // not JSON: all of it is text
        else textsOf(m, fields);
        tally_.compared("secrets.not_in_replies");
        bool found = false;
        for (std::string t : fields) {
            for (std::size_t at; (at = t.find(kBankAccount)) != std::string::npos;)
                t.erase(at, std::strlen(kBankAccount));
            for (const auto& secret : secrets()) found = found || t.find(secret) != std::string::npos;
        }
        if (found) out.push_back({"secrets.not_in_replies", "a message holds a secret: " + text.substr(0, 300)});
    }
    return out;
}

}  // namespace soak
