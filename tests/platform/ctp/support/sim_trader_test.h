// A test fixture that starts the simulated front from the demo fixture (prices move only
// when a test moves them) and helpers for trader sessions on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "spi_recorder.h"

namespace ctptest {

class SimTraderTest : public ::testing::Test {
  protected:
    void SetUp() override { startSim(demoFixturePath(), ""); }
    void TearDown() override {
        if (sim) sim->stop();
    }
    // Starts the front from a fixture file, or from fixture text when given.
    void startSim(const std::string& path, const std::string& json) {
        ctpsim::SimFrontOptions o;
        o.fixturePath = path;
        o.fixtureJson = json;
        o.ticksPerSecond = 0;
        sim = std::make_unique<ctpsim::SimFront>(o);
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
    }

    std::unique_ptr<TraderClient> loggedIn(const std::string& user = "demo01",
                                           const std::string& password = "demo123",
                                           THOST_TE_RESUME_TYPE privateResume = THOST_TERT_QUICK) {
        auto c = std::make_unique<TraderClient>(sim->traderAddress(), privateResume);
        c->login(user, password);
        return c;
    }

    // Sends one order and returns the request id.
    int insert(TraderClient& c, CThostFtdcInputOrderField o) {
        int id = c.nextId();
        EXPECT_EQ(c.api()->ReqOrderInsert(&o, id), 0);
        return id;
    }

    // Sends one request through `send(requestId)` and waits for its last answer `rsp`.
    template <class Send>
    std::vector<Event> ask(TraderClient& c, Send send, const char* rsp) {
        int id = c.nextId();
        EXPECT_EQ(send(id), 0) << rsp;
        EXPECT_TRUE(c.spi().waitLast(rsp, id)) << rsp;
        return c.spi().answers(rsp, id);
    }

    static std::vector<CThostFtdcOrderField> ordersWithRef(const std::vector<Event>& events,
                                                           const std::string& ref) {
        std::vector<CThostFtdcOrderField> out;
        for (const auto& e : events) {
            if (e.name != "OnRtnOrder") continue;
            auto o = e.as<CThostFtdcOrderField>();
            if (text(o.OrderRef) == ref) out.push_back(o);
        }
        return out;
    }
    std::vector<CThostFtdcOrderField> ordersWithRef(TraderClient& c, const std::string& ref) {
        return ordersWithRef(c.spi().snapshot(), ref);
    }
    // Waits until the order with this reference has had n returns.
    bool waitReturns(TraderClient& c, const std::string& ref, size_t n) {
        return c.spi().waitUntil(
            [&](const std::vector<Event>& ev) { return ordersWithRef(ev, ref).size() >= n; });
    }

    // A cancel of an order by front, session and reference.
    static CThostFtdcInputOrderActionField cancelOf(const CThostFtdcOrderField& o) {
        CThostFtdcInputOrderActionField a{};
        put(a.BrokerID, text(o.BrokerID));
        put(a.InvestorID, text(o.InvestorID));
        put(a.UserID, text(o.UserID));
        put(a.InstrumentID, text(o.InstrumentID));
        put(a.OrderRef, text(o.OrderRef));
        a.FrontID = o.FrontID;
        a.SessionID = o.SessionID;
        a.ActionFlag = THOST_FTDC_AF_Delete;
        return a;
    }

    std::unique_ptr<ctpsim::SimFront> sim;
};

}  // namespace ctptest
