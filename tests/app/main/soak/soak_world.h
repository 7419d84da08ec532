#pragma once

// The soak's world: the simulated front (the broker, and through its listing the referee), the
// real orvex binary on one data root, and one WebSocket client whose every message is kept and
// read into the client's picture: orders, trades and answers as the client was told of them.

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ctp_sim/sim_front.h"
#include "orvex_process.h"
#include "test_util.h"
#include "wait_for.h"
#include "ws_test_client.h"
#include "ws_transcript.h"

namespace soak {

using json = nlohmann::json;
using std::chrono::seconds;

inline std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A broker order as the gateway names it to the client: front, session and reference.
using OrderKey = std::tuple<int, int, std::string>;

inline OrderKey orderKeyOf(const json& d) {
    return {d.value("front_id", 0), d.value("session_id", 0), trim(d.value("order_ref", ""))};
}

// A broker exercise declaration the same way: front, session and reference.
inline OrderKey execKeyOf(const json& d) {
    return {d.value("front_id", 0), d.value("session_id", 0), trim(d.value("exec_order_ref", ""))};
}

// What the client was told of one trade in this process.
struct TradeSeen {
    int realtime = 0;            // completed live events (not the provisional cut-off one)
    bool inAnswer = false;       // a row of a login's or a client's trade answer
    std::optional<double> commission;  // from a live event or a later restatement
    std::optional<std::pair<int, int>> split;  // close today, close yesterday
    std::optional<double> answerCommission;    // as the last answer row gave them
    std::optional<std::pair<int, int>> answerSplit;
    std::vector<std::pair<long, long>> positions;  // long, short of each completed live event
    bool unknownPositionAllowed = false;  // a live event came while the position could not be known
    std::optional<std::pair<int, int>> liveSplit;  // as the first completed live event gave it
    bool cutOff = false;         // sent provisionally first: a position answer was on its way
    int splitCorrections = 0;    // close_split_correction events that changed its split
};

// The outcome of one replacement, as order.replace.update told it.
struct ReplaceOutcome {
    std::string phase, clientOrderId, originalSysId, day;
    int process = 0;
};

// How far an order.update takes its order: the rank of its status (an end above every working
// status), its fill, and its end (the final status; empty while it works).
struct Progress {
    int rank = 0;
    long traded = 0;
    std::string end;
};

inline Progress orderProgressOf(const json& d) {
    const std::string status = d.value("order_status", "");
    Progress p;
    if (d.value("order_terminal", false)) p.rank = 5;
    else if (status == "PART_FILLED") p.rank = 4;
    else if (status == "SUBMITTED") p.rank = 3;
    else if (status == "TOUCHED") p.rank = 2;
    else if (status == "NOT_TOUCHED") p.rank = 1;
    p.traded = d.value("volume_traded", 0L);
    if (d.value("order_terminal", false)) p.end = status.empty() ? "?" : status;
    return p;
}

// A declaration waits (NO_EXEC) until its end: executed, withdrawn or refused.
inline Progress execProgressOf(const json& d) {
    const std::string result = d.value("exec_result", "");
    Progress p;
    p.rank = result == "NO_EXEC" ? 1 : 2;
    if (p.rank == 2) p.end = result + (d.value("submit_status", "") == "INSERT_REJECTED" ? " refused" : "");
    return p;
}

inline std::string progressText(const Progress& p) {
    return (p.end.empty() ? "rank " + std::to_string(p.rank) : "ended " + p.end) + "/" + std::to_string(p.traded);
}

// Whether `now` goes back from `was`: less traded, an earlier status at the same fill, or an
// end that changes (to another end, another fill, or back to working).
inline bool goesBack(const Progress& was, const Progress& now) {
    // An end that claims no outcome is corrected once by the order's real end, traded at least
    // as much.
    if (was.end == "UNKNOWN" && !now.end.empty() && now.end != "UNKNOWN") return now.traded < was.traded;
    if (!was.end.empty()) return now.end != was.end || now.traded != was.traded;
    return now.traded < was.traded || (now.traded == was.traded && now.rank < was.rank);
}

// The client's picture of one process, rebuilt from the messages as they are read.
struct Picture {
    std::map<std::string, std::set<OrderKey>> keysOfClientId;  // ids this process sent
    std::map<OrderKey, json> orders;                            // latest report of each
    std::set<std::string> reportedClientIds;                    // named by any order report
    std::set<std::string> refusedClientIds;                     // named by the broker's insert refusal
    std::map<OrderKey, json> execOrders;                        // latest report of each
    std::set<std::string> execIdsSent;                          // declarations sent and taken
    std::map<std::string, TradeSeen> trades;                    // by trimmed trade id
    std::map<std::string, std::vector<std::string>> answers;    // req_id -> answer types
    json status = json::object();                               // latest connection.status
    std::optional<json> bootstrapEnd;                           // latest complete or failed
    std::map<std::string, json> lastOfClientId;                 // latest report under each id
    std::set<std::string> toldSent;                             // ids an order.new ack said went out
    std::map<std::string, std::string> errorCodes;              // req_id -> code of an `error` answer
    long liveOrderUpdates = 0;                                  // live order.update messages read
    std::vector<std::string> backwards;                         // live updates that went backwards
    std::map<OrderKey, Progress> liveProgress;                  // of the latest live one
    std::set<OrderKey> spokenOf;                                // orders this process named
    std::set<OrderKey> execSpokenOf;                            // declarations this process named
    std::map<OrderKey, Progress> execLiveProgress;              // of the latest live one
    std::map<std::string, json> autoParents;                    // latest auto_order.update by parent
    std::vector<ReplaceOutcome> replaceOutcomes;
    bool positionAnswerOpen = true;                             // a position answer is on its way
    std::set<std::string> positionUnknown;                      // instruments shown -1 until details
};

class World {
  public:
    explicit World(const json& fixture) {
        ctpsim::SimFrontOptions options;
        options.fixtureJson = fixture.dump();
        options.ticksPerSecond = 0;
        sim = std::make_unique<ctpsim::SimFront>(options);
        std::string error;
        simStarted = sim->start(&error);
        if (const char* v = std::getenv("SOAK_FIXTURE"); v && std::string(v) == "demo") {
            // The demo's own install: its catalog (the public topic subscribed) with its fronts
            // pointed at this run's front, and its behaviour configuration.
            json catalog = json::parse(testutil::readFile(std::string(ORVEX_SOURCE_DIR) + "/demo/sites.catalog.json"));
            for (auto& site : catalog["sites"]) {
                site["ctp"]["td_front"] = sim->traderAddress();
                site["ctp"]["md_front"] = sim->mdAddress();
            }
            dir.write("install/sites.catalog.json", catalog.dump());
            dir.write("install/gateway.defaults.ini",
                      testutil::readFile(std::string(ORVEX_SOURCE_DIR) + "/demo/gateway.defaults.ini"));
            return;
        }
        dir.write("install/sites.catalog.json",
                  std::string(R"({"version":1,"sites":[{"site_id":"sim_main","site_name":"Sim",)") +
                      R"("ctp":{"broker_id":"9999","td_front":")" + sim->traderAddress() +
                      R"(","md_front":")" + sim->mdAddress() +
                      R"(","app_id":"orvex_demo_1.0","auth_code":"0000000000000000"}}]})");
    }
    ~World() {
        client.close();
        process.reset();
        if (sim) sim->stop();
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    std::string dataRoot() const { return dir.file("data"); }

    // A new orvex process on the data root, the client connected to it; the client's picture
    // starts empty.
    bool startOrvex() {
        std::filesystem::remove_all(dataRoot() + "/logs/old", ec_);
        // The instrument cache in the data root, where the secrets check reads it.
        process = orvextest::startServing({"--install-root", "install", "--data-root", "data"},
                                          dir.path(), dataRoot(), &port,
                                          {{"TESK_INSTRUMENT_METADATA_CACHE_DIR", dataRoot() + "/instrument-cache"}});
        if (!process || !process->running()) {
            const std::string err = process ? process->err() : std::string("not spawned");
            startFailure = "exited at start: " + err.substr(err.size() > 600 ? err.size() - 600 : 0);
            return false;
        }
        // Under load (a loaded CI machine: a build writing beside, every test's own files
        // synced) the listener may come long after the banner's wait: connect until it answers.
        int code = 0;
        testutil::waitFor(
            [&] {
                token = orvextest::readToken(dataRoot());
                code = client.connect(port, "/?token=" + token);
                return code == 101 || !process->running();
            },
            std::chrono::seconds(150));
        if (code != 101) {
            const std::string log = orvextest::logText(dataRoot() + "/logs");
            const auto lastLine = log.rfind('\n', log.size() > 1 ? log.size() - 2 : 0);
            startFailure = "connect answered " + std::to_string(code) +
                           (process->running() ? " (running)" : " (exited)") +
                           (token.empty() ? ", no token" : "") + "; its log ends: " +
                           log.substr(lastLine == std::string::npos ? 0 : lastLine + 1, 300);
            return false;
        }
        startFailure.clear();
        ++processIndex;
        picture = Picture{};
        return true;
    }
    // kill -9: nothing of the process is stopped in order. Its log stays in the data root;
    // the next start's banner is told apart by moving the old logs aside.
    void killOrvex() {
        if (process) {
            process->signal(SIGKILL);
            process->wait();
            process.reset();
        }
        // What reached the client before the kill still counts; its sends are checked after.
        absorb();
        client.close();
        for (const auto& cid : picture.toldSent) {
            EarlierSend& e = sentBeforeKill[cid];
            e.process = processIndex;
            e.day = ackDay_[cid];
            const auto keys = picture.keysOfClientId.find(cid);
            if (keys != picture.keysOfClientId.end()) e.keys = keys->second;
            e.content = sentContent(cid);
            const auto last = picture.lastOfClientId.find(cid);
            e.notSent = picture.refusedClientIds.count(cid) > 0 ||
                        (last != picture.lastOfClientId.end() && last->second.value("order_terminal", false) &&
                         last->second.value("order_submit_status", "") == "INSERT_REJECTED" &&
                         trim(last->second.value("order_sys_id", "")).empty());
        }
        std::filesystem::create_directories(dataRoot() + "/logs/old", ec_);
        for (const auto& e : std::filesystem::directory_iterator(dataRoot() + "/logs", ec_)) {
            if (e.path().extension() == ".log") {
                std::filesystem::rename(e.path(),
                                        dataRoot() + "/logs/old/" + std::to_string(processIndex) +
                                            "-" + e.path().filename().string(),
                                        ec_);
            }
        }
    }

    // ---- requests: each has its own req_id; its one answer is waited for.
    std::string send(const std::string& type, const json& data = json::object()) {
        const std::string reqId = "s" + std::to_string(++requestCount);
        json request = {{"type", type}, {"req_id", reqId}, {"data", data}};
        sent.push_back({reqId, type, processIndex, log.size(), data});
        if (type == "query.positions" || type == "user.login") picture.positionAnswerOpen = true;
        if (type == "user.login") ++loginsSent;
        client.sendText(request.dump());
        return reqId;
    }
    std::optional<json> answer(const std::string& reqId, std::chrono::milliseconds timeout =
                                                              std::chrono::seconds(60)) {
        std::size_t from = 0;
        for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
            if (it->reqId == reqId) {
                from = it->logIndex;
                break;
            }
        }
        auto found = log.find([&](const json& m) { return m["req_id"] == reqId; }, from, timeout);
        absorb();
        return found;
    }
    json ask(const std::string& type, const json& data = json::object()) {
        const auto a = answer(send(type, data));
        return a ? *a : json::object();
    }

    // Reads every message that arrives within `wait`.
    void absorb(std::chrono::milliseconds wait = std::chrono::milliseconds(20)) {
        log.find([](const json&) { return false; }, log.size(), wait);
        for (; absorbed_ < log.size(); ++absorbed_) take(nlohmann::json::parse(log.texts()[absorbed_]));
    }
    // Reads messages until `done()` holds or the timeout passes.
    template <typename Done>
    bool absorbUntil(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            absorb();
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            absorb(std::chrono::milliseconds(100));
        }
    }

    // Everything the processes wrote to their standard output and error.
    std::vector<std::string> outputFiles() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir.path(), ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind(".stdout.", 0) == 0 || name.rfind(".stderr.", 0) == 0) out.push_back(e.path().string());
        }
        return out;
    }

    json listing() {
        const std::string reply = sim->control("listing demo01");
        return reply.rfind("OK ", 0) == 0 ? json::parse(reply.substr(3)) : json::object();
    }

    struct Sent {
        std::string reqId, type;
        int process = 0;
        std::size_t logIndex = 0;  // the transcript's size when it was sent
        json data;                 // the request's data
    };

    testutil::TempDir dir;
    std::unique_ptr<ctpsim::SimFront> sim;
    bool simStarted = false;
    std::unique_ptr<orvextest::OrvexProcess> process;
    std::uint16_t port = 0;
    std::string token;
    testutil::WsTestClient client;
    testutil::Transcript log{client};
    int processIndex = 0;
    std::string startFailure;  // why the last start failed, for the report
    int requestCount = 0;
    int loginsSent = 0;
    std::vector<Sent> sent;
    std::set<std::string> clientIdsSent;  // by this process
    Picture picture;
    // What the client was last shown of each broker order and declaration, kept across
    // processes: a new process's first word of one (an answer's row included) never goes back
    // from it. Breaks are kept here, not in the picture a restart forgets.
    std::map<OrderKey, Progress> ordersShown, execShown;
    // Orders an earlier process told the client went out: where the client knew them to be.
    struct EarlierSend {
        int process = 0;
        std::string day;           // the trading day the answer named
        std::set<OrderKey> keys;   // the broker keys its reports named
        bool notSent = false;      // reported as never at the broker (or refused by it)
        json content;              // the order.new's data: what to look for at the broker
    };
    std::map<std::string, EarlierSend> sentBeforeKill;
    // Broker orders some process reported under a client id of its own (not the order's
    // reference): an order the soak, a stop or an AUTO parent sent.
    std::set<OrderKey> claimedKeys;
    std::map<std::string, std::set<OrderKey>> keysOfAnyClientId;  // the same, by client id
    std::set<int> otherSessions;  // session ids of the other terminal's logins
    // Declarations by (process, client id): the broker keys that process showed them under;
    // and every declaration some process showed under a client id of its own.
    std::map<std::pair<int, std::string>, std::set<OrderKey>> execKeysShown;
    std::set<OrderKey> claimedExecKeys;
    // The trading day the accepted order.new of a client id named ("" when none did).
    std::string ackDay(const std::string& cid) const {
        const auto it = ackDay_.find(cid);
        return it == ackDay_.end() ? std::string() : it->second;
    }
    // The order.new data the client sent under a client id (its latest).
    json sentContent(const std::string& cid) const {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->type == "order.new" && it->data.value("client_order_id", "") == cid) return it->data;
        return json::object();
    }
    std::vector<std::string> ordersBackAcross, execBackwards;
    long ordersComparedAcross = 0, execComparedLive = 0, execComparedAcross = 0;
    long splitCorrections = 0;  // live splits a later close_split_correction changed, every process

  private:
    void take(const json& m) {
        const std::string type = m.value("type", "");
        // Events that echo their request's req_id after its answer are not answers.
        const bool echo = type == "order.replace.update" ||
                          (type.rfind("bank_transfer.", 0) == 0 && type.find(".ack") == std::string::npos);
        if (m.contains("req_id") && m["req_id"].is_string() && !echo)
            picture.answers[m["req_id"].get<std::string>()].push_back(type);
        const json& d = m.contains("data") ? m["data"] : json::object();
        if (type == "error" && m.contains("req_id") && m["req_id"].is_string() && d["error"].is_object())
            picture.errorCodes[m["req_id"].get<std::string>()] = d["error"].value("code", "");
        if (type == "error" && (d.value("context", "") == "OrderInsert" || d.value("context", "") == "ErrRtnOrderInsert") &&
            d.contains("order_detail") && d["order_detail"].is_object())
            picture.refusedClientIds.insert(d["order_detail"].value("client_order_id", ""));
        if (type == "auto_order.update") {
            picture.autoParents[d.value("parent_id", "")] = d;
        }
        if (type == "position_detail.update" && d.value("is_last", false)) {
            picture.positionAnswerOpen = false;
            picture.positionUnknown.clear();
        }
        if (type == "connection.status") picture.status = d;
        if (type == "bootstrap.complete" || type == "bootstrap.failed") picture.bootstrapEnd = m;
        // An accepted order.new of a plain order is told sent, whichever step or edge it crossed.
        if (type == "order.new.ack" && d.value("success", false) && clientIdsSent.count(d.value("client_order_id", ""))) {
            picture.toldSent.insert(d.value("client_order_id", ""));
            ackDay_[d.value("client_order_id", "")] = d.value("trading_day", "");
        }
        if (type == "order.update") takeOrder(d);
        if (type == "trade.update") takeTrade(d);
        if (type == "exec_order.update" && !trim(d.value("exec_order_ref", "")).empty()) {
            const std::string cid = d.value("client_exec_order_id", "");
            if (!cid.empty() && cid != trim(d.value("exec_order_ref", ""))) {
                execKeysShown[{processIndex, cid}].insert(execKeyOf(d));
                claimedExecKeys.insert(execKeyOf(d));
            }
            picture.execOrders[execKeyOf(d)] = d;
            takeExecProgress(execKeyOf(d), d);
        }
    }
    // A declaration's live updates never go back; nor does a new process's first word of it
    // from what an earlier process showed. (An answer's row may trail a newer return within a
    // process: that return follows it at once.)
    void takeExecProgress(const OrderKey& key, const json& d) {
        const Progress now = execProgressOf(d);
        firstWordGoesOn(execShown, picture.execSpokenOf, key, now, d, execComparedAcross, execBackwards);
        if (d.value("is_query_response", false)) return;
        const auto before = picture.execLiveProgress.find(key);
        if (before != picture.execLiveProgress.end()) ++execComparedLive;
        if (before != picture.execLiveProgress.end() && goesBack(before->second, now))
            execBackwards.push_back(std::get<2>(key) + " went live from " + progressText(before->second) +
                                    " to " + d.dump());
        picture.execLiveProgress[key] = now;
    }
    void takeOrder(const json& d) {
        picture.reportedClientIds.insert(d.value("client_order_id", ""));
        const OrderKey key = orderKeyOf(d);
        const std::string cid = d.value("client_order_id", "");
        if (!cid.empty()) picture.lastOfClientId[cid] = d;
        if (std::get<2>(key).empty()) return;  // an empty answer's one message
        if (clientIdsSent.count(cid)) picture.keysOfClientId[cid].insert(key);
        if (!cid.empty() && cid != std::get<2>(key)) {
            claimedKeys.insert(key);
            keysOfAnyClientId[cid].insert(key);
        }
        picture.orders[key] = d;
        takeShownProgress(key, d);
        if (!d.value("is_query_response", false)) takeLiveProgress(key, d);
    }
    // A new process's first word of an order an earlier process showed, an answer's row
    // included, goes on from it. (Within a process an answer held at the front may trail a
    // live return that came before it.)
    void takeShownProgress(const OrderKey& key, const json& d) {
        firstWordGoesOn(ordersShown, picture.spokenOf, key, orderProgressOf(d), d, ordersComparedAcross,
                        ordersBackAcross);
    }
    // Compares the first word this process gives of `key` with the last an earlier one gave.
    static void firstWordGoesOn(std::map<OrderKey, Progress>& shownBefore, std::set<OrderKey>& spokenOf,
                                const OrderKey& key, const Progress& now, const json& d, long& compared,
                                std::vector<std::string>& backwards) {
        const auto shown = shownBefore.find(key);
        if (!spokenOf.count(key) && shown != shownBefore.end()) {
            ++compared;
            if (goesBack(shown->second, now))
                backwards.push_back(std::get<2>(key) + " was shown " + progressText(shown->second) +
                                    " by an earlier process, then " + d.dump());
        }
        spokenOf.insert(key);
        shownBefore[key] = now;
    }
    // A live update never shows an order less traded, or as traded at an earlier status, than
    // the live one before it; an ended order keeps its end.
    void takeLiveProgress(const OrderKey& key, const json& d) {
        ++picture.liveOrderUpdates;
        const Progress now = orderProgressOf(d);
        const auto before = picture.liveProgress.find(key);
        if (before != picture.liveProgress.end() && goesBack(before->second, now))
            picture.backwards.push_back(std::get<2>(key) + " went from " + progressText(before->second) + " to " +
                                        d.dump());
        picture.liveProgress[key] = now;
    }
    void takeTrade(const json& d) {
        if (trim(d.value("trade_id", "")).empty()) return;  // an empty answer's one message
        TradeSeen& t = picture.trades[trim(d.value("trade_id", ""))];
        const std::string source = d.value("event_source", "");
        const std::string inferred = d.value("inferred_offset", "");
        if (source == "query_response") {
            t.inAnswer = true;
            figuresInto(d, t.answerCommission, t.answerSplit);
            return;
        }
        if (source == "realtime" && inferred == "PENDING_POSITION_CUTOFF") {
            t.cutOff = true;
            return;
        }
        if (source == "close_split_correction" && d.value("close_split_available", false) && t.split &&
            *t.split != std::make_pair(d.value("close_today_volume", 0), d.value("close_yesterday_volume", 0))) {
            ++t.splitCorrections;
            ++splitCorrections;
        }
        if (source == "realtime") {
            ++t.realtime;
            if (!t.liveSplit && d.value("close_split_available", false))
                t.liveSplit = std::make_pair(d.value("close_today_volume", 0), d.value("close_yesterday_volume", 0));
            const std::string inst = d.value("instrument_id", "");
            if (d.value("long_position", 0L) == -1 || d.value("short_position", 0L) == -1) {
                if (picture.positionAnswerOpen || picture.positionUnknown.count(inst)) {
                    t.unknownPositionAllowed = true;
                    picture.positionUnknown.insert(inst);
                }
            }
            t.positions.emplace_back(d.value("long_position", -1L), d.value("short_position", -1L));
        } else {
            // A backfill or correction gives the trade's figures, however it first came: also
            // one only an answer showed (a fresh process learns its rates after the login).
            figuresInto(d, t.answerCommission, t.answerSplit);
        }
        figuresInto(d, t.commission, t.split);
    }
    static void figuresInto(const json& d, std::optional<double>& commission,
                            std::optional<std::pair<int, int>>& split) {
        if (d.value("commission_available", false)) commission = d["commission"].get<double>();
        if (d.value("close_split_available", false))
            split = std::make_pair(d.value("close_today_volume", 0),
                                   d.value("close_yesterday_volume", 0));
    }

    std::map<std::string, std::string> ackDay_;  // trading day of each accepted order.new
    std::size_t absorbed_ = 0;
    std::error_code ec_;
};

}  // namespace soak
