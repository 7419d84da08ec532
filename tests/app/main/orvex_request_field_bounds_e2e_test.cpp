// Free-text broker fields through the real binary on the simulated front: an `instrument_id` of a
// threshold rule or an exercise declaration, and the `user_id` of a password change, beyond the
// broker field's width are refused INVALID_PARAMS before anything is saved, sent or logged in
// full; the width itself is taken.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "orvex_demo_requests.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;

std::string widthRefusal(const std::string& field, int width) {
    return "'" + field + "' must be at most " + std::to_string(width) +
           " characters besides blanks around it";
}

// n copies of a three-byte character: a long non-ASCII id.
std::string hanzi(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "合";
    return out;
}

class OrvexRequestFieldBounds : public orvextest::OrvexSimLogin {
  protected:
    void SetUp() override {
        OrvexSimLogin::SetUp();
        startOrvex();
        login();
        confirmAndAwaitReady();
    }


    std::string rulesFile() const { return dir_.file("data/threshold_rules.json"); }
    std::string rulesText() const {
        return std::filesystem::exists(rulesFile()) ? testutil::readFile(rulesFile()) : "";
    }
    std::size_t logSize() const { return orvextest::logText(dir_.file("data/logs")).size(); }

    static json rule(const std::string& instrument) {
        return {{"instrument_id", instrument}, {"indicator", "order_count"}, {"threshold", 3}};
    }
    static json passwordChange(const std::string& userId) {
        return {{"user_id", userId}, {"old_password", "demo123"}, {"new_password", "newpw789"}};
    }
    static json exercise(const std::string& instrument) {
        json e = orvextest::demoExercise("");
        e["instrument_id"] = instrument;
        return e;
    }
};

TEST_F(OrvexRequestFieldBounds, FieldsBeyondTheBrokerWidthAreRefusedBeforeAnythingIsKept) {
    const std::string huge(200000, 'x');
    const struct {
        const char* type;
        json data;
        const char* field;
        int width;
    } cases[] = {
        {"inforate.threshold.set", rule(huge), "instrument_id", 79},
        {"inforate.threshold.set", rule(std::string(80, 'r')), "instrument_id", 79},
        {"inforate.threshold.set", rule(hanzi(27)), "instrument_id", 79},
        {"user.change_password", passwordChange(huge), "user_id", 15},
        {"user.change_password", passwordChange("demo01demo01demo"), "user_id", 15},
        {"exec_order.insert", exercise(hanzi(70000)), "instrument_id", 79},
        {"exec_order.insert", exercise(hanzi(27)), "instrument_id", 79},
    };
    const std::string rulesBefore = rulesText();
    const std::size_t logBefore = logSize();
    const std::size_t passwordCalls = sim_->handledRequestCount("ReqUserPasswordUpdate");
    const std::size_t execCalls = sim_->handledRequestCount("ReqExecOrderInsert");

    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(n));
        const json reply = ask(c.type, "f" + std::to_string(++n), c.data);
        EXPECT_EQ(reply["data"]["success"], false) << reply.dump().substr(0, 300);
        EXPECT_EQ(reply["data"]["error"]["code"], "INVALID_PARAMS");
        EXPECT_EQ(reply["data"]["error"]["message"], widthRefusal(c.field, c.width));
    }

    EXPECT_EQ(rulesText(), rulesBefore);
    const json rules = ask("inforate.threshold.query", "q1", json::object());
    EXPECT_TRUE(rules["data"]["rules"].empty()) << rules.dump().substr(0, 300);
    EXPECT_EQ(sim_->handledRequestCount("ReqUserPasswordUpdate"), passwordCalls);
    EXPECT_EQ(sim_->handledRequestCount("ReqExecOrderInsert"), execCalls);
    // A few lines a request at most, never the field itself.
    EXPECT_LT(logSize() - logBefore, 16u * 1024u);

    // The width itself is taken, as are blanks around a shorter id.
    for (const std::string& id : {std::string(79, 'r'), " " + std::string(60, 'q') + "  "}) {
        const json set = ask("inforate.threshold.set", "s" + std::to_string(id.size()), rule(id));
        EXPECT_EQ(set["data"]["success"], true) << set.dump().substr(0, 300);
    }
    EXPECT_NE(rulesText().find(std::string(79, 'r')), std::string::npos);
    EXPECT_NE(rulesText().find(std::string(60, 'q')), std::string::npos);
}

}  // namespace
