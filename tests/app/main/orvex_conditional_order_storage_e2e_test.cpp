// The stops file that cannot be read or saved, end to end through the real binary on the
// simulated front: a damaged file (cut in half, emptied, two bytes garbled, or an earlier day's
// file the login carries from) is reported as an `error` and in the status, every stop request
// is refused with that cause and the file is kept as it is until mended, after which the next
// request works. A data root that is full at a logout and login, at a live day change or within
// a session (or a stops folder made read-only) leaves no stop armed, orders still go, stop
// requests are refused with the storage cause or pass, and the file is written once it can be.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ctp_user_api_datatype.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSwitchingText = "交易日正在切换，请稍后重试";
constexpr const char* kUnreadableText = "条件单文件无法读取";

class OrvexConditionalOrderStorage : public orvextest::OrvexSimLogin {
  protected:
    void TearDown() override {
        printTranscriptOnFailure();
        if (readOnly_) {
            killOrvex();
            ::umount2(dir_.file("data/conditional_orders").c_str(), MNT_DETACH);
        }
        if (mounted_) {
            killOrvex();
            ::umount2(dir_.file("data").c_str(), MNT_DETACH);
        }
        OrvexSimLogin::TearDown();
    }

    // A 24 MiB tmpfs as the data root; the reason when it cannot be mounted here.
    std::string mountSmallDataRoot() {
        std::error_code ec;
        fs::create_directories(dir_.file("data"), ec);
        if (::mount("tmpfs", dir_.file("data").c_str(), "tmpfs", 0, "size=24m") != 0) {
            return std::string("a small tmpfs for the data root cannot be mounted here (needs "
                               "root and CAP_SYS_ADMIN): ") +
                   std::strerror(errno);
        }
        mounted_ = true;
        return "";
    }
    // The stops folder read-only under the running gateway (a read-only bind of itself: root
    // writes through permission bits); "" or why it cannot be done here.
    std::string makeStopsFolderReadOnly() {
        const std::string folder = dir_.file("data/conditional_orders");
        if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return std::string("a read-only bind mount cannot be made here (needs root and "
                               "CAP_SYS_ADMIN): ") +
                   std::strerror(errno);
        }
        readOnly_ = true;
        if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                    nullptr) != 0) {
            return std::string("the bind mount cannot be made read-only: ") + std::strerror(errno);
        }
        return "";
    }
    void makeStopsFolderWritable() {
        ASSERT_EQ(::umount2(dir_.file("data/conditional_orders").c_str(), MNT_DETACH), 0)
            << std::strerror(errno);
        readOnly_ = false;
    }

    void subscribeAt(const std::string& instrument, int price) {
        ASSERT_GT(sim_->setInstrumentStatus(instrument, THOST_FTDC_IS_Continous), 0);
        const json ack = ask("md.subscribe", "m-" + std::to_string(++n_),
                             {{"symbols", {instrument}}});
        ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
        ASSERT_TRUE(sim_->setLastPrice(instrument, price));
    }

    static json stopDraft(const std::string& clientId, int trigger) {
        return {{"client_conditional_order_id", clientId}, {"instrument_id", "rb2605"},
                {"exchange_id", "SHFE"},                   {"side", "SELL_STP"},
                {"offset", "OPEN"},                        {"hedge_flag", "SPECULATION"},
                {"time_in_force", "GFD"},                  {"trigger_price", trigger},
                {"limit_price", trigger - 10},             {"volume", 1}};
    }
    // A stop request; asked again while triggering still resumes after a login.
    json stopRequest(const std::string& type, const json& data) {
        json reply;
        testutil::waitFor(
            [&] {
                reply = ask(type, "s" + std::to_string(++n_), data);
                return reply["data"]["success"] == true ||
                       reply["data"]["error"]["message"] !=
                           "交易状态正在核对，条件单暂不可触发，请稍后重试";
            },
            30s);
        return reply;
    }
    std::string createStop(const std::string& clientId, int trigger) {
        const json ack = stopRequest("conditional_order.create", stopDraft(clientId, trigger));
        EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
        return ack["data"].value("conditional_order_id", "");
    }
    json stops() {
        const json snapshot = ask("conditional_order.query", "q" + std::to_string(++n_),
                                  json::object());
        return snapshot["data"]["items"];
    }
    std::vector<std::string> stopFiles() {
        std::vector<std::string> files;
        std::error_code ec;
        for (const auto& e :
             fs::recursive_directory_iterator(dir_.file("data/conditional_orders"), ec)) {
            if (e.is_regular_file()) files.push_back(e.path().string());
        }
        std::sort(files.begin(), files.end());
        return files;
    }
    // The status from `from` on whose persistence readiness is `readiness`.
    json statusWithReadiness(const std::string& readiness, std::size_t from) {
        const auto status = log_.find(
            [&](const json& m) {
                return m["type"] == "connection.status" &&
                       m["data"]["persistence_readiness"] == readiness;
            },
            from, 30s);
        EXPECT_TRUE(status.has_value()) << "no status " << readiness;
        return status ? (*status)["data"] : json();
    }

    // The stop as the client's latest list shows it.
    json stopById(const std::string& id) {
        for (const json& s : stops()) {
            if (s["conditional_order_id"] == id) return s;
        }
        ADD_FAILURE() << "no stop " << id;
        return json::object();
    }
    // The stop as its file holds it (an empty object when the file does not).
    json savedStop(const std::string& path, const std::string& id) {
        const json saved = json::parse(testutil::readFile(path), nullptr, false);
        if (saved.is_array()) {
            for (const json& s : saved) {
                if (s.value("conditional_order_id", "") == id) return s;
            }
        }
        return json::object();
    }

    // The status of the trader ready on `day` from `from` on, its statement confirmed when the
    // broker asks for it; into newDayStatus_.
    void awaitNewDayReady(const std::string& day, std::size_t from) {
        const auto readyOnDay = [&](const json& m) {
            return m["type"] == "connection.status" && m["data"]["trading_day"] == day &&
                   m["data"]["trader_ready"] == true;
        };
        const auto turn = log_.find(
            [&](const json& m) {
                return readyOnDay(m) ||
                       (m["type"] == "settlement.info" && m["data"]["is_last"] == true);
            },
            from, 90s);
        ASSERT_TRUE(turn.has_value()) << "the day never switched";
        if ((*turn)["type"] == "settlement.info") {
            const json confirmed = ask("settlement.confirm", "sc" + std::to_string(++n_),
                                       json::object());
            EXPECT_EQ(confirmed["data"]["success"], true) << confirmed.dump();
        }
        const auto switched = log_.find(readyOnDay, from, 60s);
        ASSERT_TRUE(switched.has_value()) << "the day never switched";
        newDayStatus_ = (*switched)["data"];
    }

    std::size_t n_ = 0;
    bool mounted_ = false;
    bool readOnly_ = false;
    json newDayStatus_;
};

// The calendar day after a YYYYMMDD day (the front's day starts as the machine's date).
std::string dayAfter(const std::string& day) {
    std::tm t{};
    t.tm_year = std::stoi(day.substr(0, 4)) - 1900;
    t.tm_mon = std::stoi(day.substr(4, 2)) - 1;
    t.tm_mday = std::stoi(day.substr(6, 2)) + 1;
    t.tm_hour = 12;
    std::mktime(&t);
    char text[9];
    std::strftime(text, sizeof text, "%Y%m%d", &t);
    return text;
}

// What the damage does to the file's text.
struct Damage {
    const char* name;
    std::string (*apply)(const std::string& text);
    bool earlierDay;  // the login carries the file from the day before
};

const Damage kDamages[] = {
    {"cut in half", [](const std::string& t) { return t.substr(0, t.size() / 2); }, false},
    {"emptied", [](const std::string&) { return std::string(); }, false},
    {"two bytes garbled",
     [](const std::string& t) {
         std::string out = t;
         out[0] = '\x7f';
         out[out.size() / 2] = '{';
         return out;
     },
     false},
    {"an earlier day's file cut in half",
     [](const std::string& t) { return t.substr(0, t.size() / 2); }, true},
};

TEST_F(OrvexConditionalOrderStorage, ADamagedStopsFileIsReportedKeptAndRefusesStopsUntilMended) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_NO_FATAL_FAILURE(subscribeAt("rb2605", 3600));
    const std::string first = createStop("keep-1", 3500);
    const std::string second = createStop("keep-2", 3450);
    ASSERT_EQ(stops().size(), 2u);
    const auto ready = log_.find(
        [](const json& m) {
            return m["type"] == "connection.status" && m["data"].value("trading_day", "").size() == 8;
        },
        loginMark_, 30s);
    ASSERT_TRUE(ready.has_value());
    std::string day = (*ready)["data"]["trading_day"];

    for (const Damage& damage : kDamages) {
        SCOPED_TRACE(damage.name);
        stopOrvex();
        const std::vector<std::string> files = stopFiles();
        ASSERT_EQ(files.size(), 1u) << dir_.file("data/conditional_orders");
        const std::string good = testutil::readFile(files[0]);
        const std::string bad = damage.apply(good);
        {
            std::ofstream out(files[0], std::ios::binary | std::ios::trunc);
            out << bad;
        }
        if (damage.earlierDay) {
            std::string error;
            day = dayAfter(day);
            ASSERT_TRUE(sim_->advanceTradingDay(day, &error)) << error;
        }
        ASSERT_NO_FATAL_FAILURE(startReady());

        // Told: an error and the status, both naming the file.
        const auto error = log_.find(
            [](const json& m) {
                return m["type"] == "error" && m["data"]["context"] == "ConditionalOrders";
            },
            loginMark_, 30s);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ((*error)["data"]["error_id"], -1010);
        const std::string message = (*error)["data"]["message"];
        EXPECT_EQ(message.rfind(kUnreadableText, 0), 0u) << message;
        EXPECT_NE(message.find(files[0]), std::string::npos) << message;
        const json status = statusWithReadiness("DEGRADED", loginMark_);
        EXPECT_EQ(status.value("persistence_error", "").rfind("CONDITIONAL_ORDER_FILE_UNREADABLE: " +
                                                                  files[0] + ": ",
                                                              0),
                  0u)
            << status.dump();

        // Every stop request is refused with that cause, never as a day switch.
        const json requests[][2] = {
            {"conditional_order.create", stopDraft("new-1", 3400)},
            {"conditional_order.modify", [&] {
                 json d = stopDraft("", 3300);
                 d.erase("client_conditional_order_id");
                 d["conditional_order_id"] = first;
                 return d;
             }()},
            {"conditional_order.set_enabled", {{"conditional_order_id", first}, {"enabled", false}}},
            {"conditional_order.cancel", {{"conditional_order_id", second}}},
            {"conditional_order.delete", {{"conditional_order_id", second}}},
            {"conditional_order.cancel_all", json::object()},
            {"conditional_order.delete_all", json::object()},
        };
        for (const auto& r : requests) {
            const json reply = ask(r[0].get<std::string>(), "r" + std::to_string(++n_), r[1]);
            EXPECT_EQ(reply["data"]["success"], false) << reply.dump();
            const std::string refusal = reply["data"]["error"].value("message", "");
            EXPECT_NE(refusal, kSwitchingText) << r[0];
            EXPECT_EQ(refusal.rfind(kUnreadableText, 0), 0u) << r[0] << " " << refusal;
        }
        EXPECT_EQ(testutil::readFile(files[0]), bad);

        // Mended by hand: the next request reads it, and the status is ready again.
        {
            std::ofstream out(files[0], std::ios::binary | std::ios::trunc);
            out << good;
        }
        const std::size_t mended = mark();
        // The very first request, a create, is taken: stops could fire all along.
        const json created = ask("conditional_order.create", "new-" + std::to_string(++n_),
                                 stopDraft("mended-" + std::to_string(n_), 3400));
        EXPECT_EQ(created["data"]["success"], true) << created.dump();
        const json set = stopRequest("conditional_order.set_enabled",
                                     {{"conditional_order_id", first}, {"enabled", false}});
        EXPECT_EQ(set["data"]["success"], true) << set.dump();
        statusWithReadiness("READY", mended);
        json ids = json::array();
        for (const json& s : stops()) ids.push_back(s["conditional_order_id"]);
        EXPECT_NE(std::find(ids.begin(), ids.end(), first), ids.end()) << ids.dump();
        EXPECT_NE(std::find(ids.begin(), ids.end(), second), ids.end()) << ids.dump();
    }
}

// Fills the file system under `folder`; false when it never filled.
bool fill(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(64 * 1024, 'f');
    for (int i = 0; i < 4096; ++i) {
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        out.flush();
        if (!out) return true;
    }
    return false;
}

TEST_F(OrvexConditionalOrderStorage, AFullDataRootLeavesNoStopArmedAndSavesAgainOnceFreed) {
    std::error_code ec;
    fs::create_directories(dir_.file("data"), ec);
    if (::mount("tmpfs", dir_.file("data").c_str(), "tmpfs", 0, "size=24m") != 0) {
        GTEST_SKIP() << "a small tmpfs for the data root cannot be mounted here (needs root and "
                        "CAP_SYS_ADMIN): "
                     << std::strerror(errno);
    }
    mounted_ = true;
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_NO_FATAL_FAILURE(subscribeAt("rb2605", 3600));
    const std::string id = createStop("armed-1", 3500);
    const std::size_t insertsBefore = sim_->handledRequestCount("ReqOrderInsert");

    ASSERT_TRUE(fill(dir_.file("data/filler")));
    const json out = ask("user.logout", "o1", json::object());
    ASSERT_EQ(out["data"]["success"], true) << out.dump();
    ASSERT_TRUE(statusWith({"\"trader_logged_in\":false"}).has_value());
    ASSERT_NO_FATAL_FAILURE(login());
    ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());

    // Not armed, and the status says the stops cannot be saved.
    const json status = statusWithReadiness("DEGRADED", loginMark_);
    EXPECT_EQ(status.value("persistence_error", "").rfind("CONDITIONAL_ORDER_FILE_UNWRITABLE: ", 0),
              0u)
        << status.dump();
    const json listed = stops();
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["enabled"], false) << listed.dump();
    EXPECT_NE(listed[0]["status_msg"], "条件单已预埋") << listed.dump();
    const auto error = log_.find(
        [](const json& m) {
            return m["type"] == "error" && m["data"]["context"] == "ConditionalOrders";
        },
        loginMark_, 30s);
    EXPECT_TRUE(error.has_value());

    // A crossing price sends nothing.
    const std::size_t crossed = mark();
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3400));
    ASSERT_TRUE(log_.find(
        [](const json& m) { return m["type"] == "md.tick" && m["data"]["last_price"] == 3400; },
        crossed, 30s));
    EXPECT_EQ(sim_->handledRequestCount("ReqOrderInsert"), insertsBefore);

    // Disarming is refused with the storage cause (or passes), never as a day switch; starting
    // it cannot pass.
    for (const json& r : {json{{"type", "conditional_order.cancel"},
                                {"data", {{"conditional_order_id", id}}}},
                           json{{"type", "conditional_order.set_enabled"},
                                {"data", {{"conditional_order_id", id}, {"enabled", true}}}},
                           json{{"type", "conditional_order.cancel_all"}, {"data", json::object()}}}) {
        const json reply = ask(r["type"], "d" + std::to_string(++n_), r["data"]);
        const std::string refusal = reply["data"]["error"].value("message", "");
        EXPECT_NE(refusal, kSwitchingText) << r.dump();
        if (reply["data"]["success"] != true) {
            EXPECT_NE(refusal.find("No space left on device"), std::string::npos) << refusal;
        }
    }
    EXPECT_EQ(stops()[0]["enabled"], false);

    // Space back: the very next request saves, and the status is ready again.
    fs::remove(dir_.file("data/filler"), ec);
    const std::size_t freed = mark();
    const json cancel = ask("conditional_order.cancel", "c-free", {{"conditional_order_id", id}});
    EXPECT_EQ(cancel["data"]["success"], true) << cancel.dump();
    statusWithReadiness("READY", freed);
    EXPECT_EQ(stops()[0]["status"], "CANCELED");
}


TEST_F(OrvexConditionalOrderStorage, ALiveDayChangeOnAFullDataRootStopsTheStopsAndOrdersStillGo) {
    const std::string skip = mountSmallDataRoot();
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_NO_FATAL_FAILURE(subscribeAt("rb2605", 3600));
    const std::string id = createStop("armed-1", 3500);
    const auto ready = log_.find(
        [](const json& m) {
            return m["type"] == "connection.status" && m["data"]["trader_ready"] == true &&
                   m["data"].value("trading_day", "").size() == 8;
        },
        loginMark_, 30s);
    ASSERT_TRUE(ready.has_value());
    const std::string newDay = dayAfter((*ready)["data"]["trading_day"]);

    ASSERT_TRUE(fill(dir_.file("data/filler")));
    const std::size_t moved = mark();
    std::string error;
    ASSERT_TRUE(sim_->advanceTradingDayLive(newDay, &error)) << error;

    // The day switches and orders go, as the status says.
    ASSERT_NO_FATAL_FAILURE(awaitNewDayReady(newDay, moved));
    EXPECT_EQ(newDayStatus_["persistence_readiness"], "DEGRADED") << newDayStatus_.dump();
    const json order = ask("order.new", "o1",
                           {{"client_order_id", "5b0e7a4c-1d2f-4c3a-9e8b-7f6a5d4c3b2a"},
                            {"instrument_id", "rb2605"},
                            {"direction", "BUY"},
                            {"offset", "OPEN"},
                            {"price", 3400},
                            {"volume", 1},
                            {"price_type", "LIMIT"},
                            {"time_in_force", "GFD"}});
    EXPECT_EQ(order["data"]["success"], true) << order.dump();

    // The stop is stopped and cannot fire; its requests name the storage cause.
    const json listed = stopById(id);
    EXPECT_EQ(listed["enabled"], false) << listed.dump();
    const std::size_t insertsBefore = sim_->handledRequestCount("ReqOrderInsert");
    const std::size_t crossed = mark();
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3450));
    ASSERT_TRUE(log_.find(
        [](const json& m) { return m["type"] == "md.tick" && m["data"]["last_price"] == 3450; },
        crossed, 30s));
    EXPECT_EQ(sim_->handledRequestCount("ReqOrderInsert"), insertsBefore);
    const json refused = ask("conditional_order.cancel", "c-full", {{"conditional_order_id", id}});
    EXPECT_EQ(refused["data"]["success"], false) << refused.dump();
    const std::string refusal = refused["data"]["error"].value("message", "");
    EXPECT_NE(refusal, kSwitchingText);
    EXPECT_NE(refusal.find("No space left on device"), std::string::npos) << refusal;

    // Space back: the next stop request carries the stop into the new day's file.
    std::error_code ec;
    fs::remove(dir_.file("data/filler"), ec);
    const std::size_t freed = mark();
    const json cancel = ask("conditional_order.cancel", "c-free", {{"conditional_order_id", id}});
    EXPECT_EQ(cancel["data"]["success"], true) << cancel.dump();
    statusWithReadiness("READY", freed);
    const std::vector<std::string> files = stopFiles();
    ASSERT_FALSE(files.empty());
    EXPECT_NE(files.back().find(newDay), std::string::npos) << files.back();
    EXPECT_EQ(savedStop(files.back(), id).value("status", ""), "CANCELED")
        << testutil::readFile(files.back());
}

// The same day change with a stops file that cannot be read (the engine never loaded it): the
// day switches, orders go, stop requests name the damage, and the mended file is carried.
TEST_F(OrvexConditionalOrderStorage, ALiveDayChangeWithAnUnreadableStopsFileStillSwitches) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_NO_FATAL_FAILURE(subscribeAt("rb2605", 3600));
    const std::string id = createStop("armed-1", 3500);
    const auto ready = log_.find(
        [](const json& m) {
            return m["type"] == "connection.status" && m["data"]["trader_ready"] == true &&
                   m["data"].value("trading_day", "").size() == 8;
        },
        loginMark_, 30s);
    ASSERT_TRUE(ready.has_value());
    const std::string newDay = dayAfter((*ready)["data"]["trading_day"]);
    stopOrvex();
    const std::vector<std::string> files = stopFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string good = testutil::readFile(files[0]);
    {
        std::ofstream out(files[0], std::ios::binary | std::ios::trunc);
        out << good.substr(0, good.size() / 2);
    }
    ASSERT_NO_FATAL_FAILURE(startReady());

    const std::size_t moved = mark();
    std::string error;
    ASSERT_TRUE(sim_->advanceTradingDayLive(newDay, &error)) << error;
    ASSERT_NO_FATAL_FAILURE(awaitNewDayReady(newDay, moved));
    const json order = ask("order.new", "o1",
                           {{"client_order_id", "6c1f8b5d-2e3a-4d4b-8f9c-0a1b2c3d4e5f"},
                            {"instrument_id", "rb2605"},
                            {"direction", "BUY"},
                            {"offset", "OPEN"},
                            {"price", 3400},
                            {"volume", 1},
                            {"price_type", "LIMIT"},
                            {"time_in_force", "GFD"}});
    EXPECT_EQ(order["data"]["success"], true) << order.dump();
    const json refused = ask("conditional_order.cancel", "c1", {{"conditional_order_id", id}});
    EXPECT_EQ(refused["data"]["success"], false) << refused.dump();
    EXPECT_EQ(refused["data"]["error"].value("message", "").rfind(kUnreadableText, 0), 0u)
        << refused.dump();

    {
        std::ofstream out(files[0], std::ios::binary | std::ios::trunc);
        out << good;
    }
    const json cancel = stopRequest("conditional_order.cancel", {{"conditional_order_id", id}});
    EXPECT_EQ(cancel["data"]["success"], true) << cancel.dump();
    const std::vector<std::string> after = stopFiles();
    ASSERT_FALSE(after.empty());
    EXPECT_NE(after.back().find(newDay), std::string::npos) << after.back();
    EXPECT_EQ(savedStop(after.back(), id).value("status", ""), "CANCELED");
}

// What makes the stops file unwritable under the running gateway, and what mends it.
struct Breakage {
    const char* name;
    bool readOnlyFolder;  // else a full data root
};

void PrintTo(const Breakage& b, std::ostream* os) { *os << b.name; }

class OrvexStopsUnwritable : public OrvexConditionalOrderStorage,
                             public ::testing::WithParamInterface<Breakage> {};

TEST_P(OrvexStopsUnwritable, NoStopStaysShownArmedOnceItsFileCannotBeSaved) {
    const Breakage& b = GetParam();
    if (!b.readOnlyFolder) {
        const std::string skip = mountSmallDataRoot();
        if (!skip.empty()) GTEST_SKIP() << skip;
    }
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_NO_FATAL_FAILURE(subscribeAt("rb2605", 3600));
    const std::string crossing = createStop("near-1", 3500);
    const std::string other = createStop("far-1", 3300);
    const std::vector<std::string> files = stopFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::size_t insertsBefore = sim_->handledRequestCount("ReqOrderInsert");

    if (b.readOnlyFolder) {
        const std::string skip = makeStopsFolderReadOnly();
        if (!skip.empty()) GTEST_SKIP() << skip;
    } else {
        ASSERT_TRUE(fill(dir_.file("data/filler")));
    }

    // A crossing cannot save its trigger: nothing is sent, and the other stop, which could not
    // fire either, no longer shows armed.
    const std::size_t crossed = mark();
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3450));
    const json stopped = awaitJson(
        [&](const json& m) {
            return m["type"] == "conditional_order.update" &&
                   m["data"]["conditional_order_id"] == other && m["data"]["enabled"] == false;
        },
        crossed);
    ASSERT_TRUE(stopped.contains("data")) << "the other stop still shows armed";
    EXPECT_EQ(stopped["data"]["status"], "WAITING") << stopped.dump();
    EXPECT_NE(stopped["data"].value("status_msg", "").find("条件单文件无法保存"), std::string::npos)
        << stopped.dump();
    EXPECT_EQ(sim_->handledRequestCount("ReqOrderInsert"), insertsBefore);
    for (const json& s : stops()) {
        EXPECT_FALSE(s["enabled"] == true && s["status"] == "WAITING") << s.dump();
    }
    statusWithReadiness("DEGRADED", crossed);

    // A refused end says why and that the stop stays stopped.
    const json refused = ask("conditional_order.cancel", "c1", {{"conditional_order_id", other}});
    EXPECT_EQ(refused["data"]["success"], false) << refused.dump();
    const std::string refusal = refused["data"]["error"].value("message", "");
    EXPECT_EQ(refusal.rfind("条件单文件无法保存：", 0), 0u) << refusal;
    EXPECT_NE(refusal.find("不会触发"), std::string::npos) << refusal;
    EXPECT_EQ(stopById(other)["enabled"], false);

    // Writable again: the file follows without a request, and never shows the stop armed.
    const std::size_t mended = mark();
    if (b.readOnlyFolder) {
        ASSERT_NO_FATAL_FAILURE(makeStopsFolderWritable());
    } else {
        std::error_code ec;
        fs::remove(dir_.file("data/filler"), ec);
    }
    statusWithReadiness("READY", mended);
    EXPECT_EQ(savedStop(files[0], other).value("enabled", true), false)
        << testutil::readFile(files[0]);

    // Nor after a restart.
    killOrvex();
    ASSERT_NO_FATAL_FAILURE(startReady());
    EXPECT_EQ(stopById(other)["enabled"], false);
    EXPECT_EQ(sim_->handledRequestCount("ReqOrderInsert"), insertsBefore);
}

INSTANTIATE_TEST_SUITE_P(Breakages, OrvexStopsUnwritable,
                         ::testing::Values(Breakage{"FullDataRoot", false},
                                           Breakage{"ReadOnlyStopsFolder", true}),
                         [](const ::testing::TestParamInfo<Breakage>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
