// Ticks injected at the simulated front reach a real client as exact "md.tick" texts after
// "md.subscribe": a DCE tick without an exchange is cut to one level (the gateway knows its
// exchange), an INE one keeps its five, and an empty or sentinel depth price reads as null.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "ctp_user_api_struct.h"
#include "sim_server_session.h"

namespace {

std::string tickFixture() {
    return R"({"trading_day": "20261214", "broker_id": "9999", "require_authentication": false,
      "market": {"ticks_per_second": 0},
      "exchanges": [{"exchange_id": "SHFE", "name": "上期所"}, {"exchange_id": "DCE", "name": "大商所"},
                    {"exchange_id": "INE", "name": "能源中心"}],
      "products": [
        {"product_id": "rb", "name": "螺纹钢", "exchange_id": "SHFE", "product_class": "1",
         "volume_multiple": 10, "price_tick": 1},
        {"product_id": "m", "name": "豆粕", "exchange_id": "DCE", "product_class": "1",
         "volume_multiple": 10, "price_tick": 1},
        {"product_id": "sc", "name": "原油", "exchange_id": "INE", "product_class": "1",
         "volume_multiple": 1000, "price_tick": 0.1}],
      "instruments": [
        {"instrument_id": "rb2610", "exchange_id": "SHFE", "name": "螺纹钢2610", "product_id": "rb",
         "product_class": "1", "volume_multiple": 10, "price_tick": 1, "last_price": 3500},
        {"instrument_id": "m2605", "exchange_id": "DCE", "name": "豆粕2605", "product_id": "m",
         "product_class": "1", "volume_multiple": 10, "price_tick": 1, "last_price": 2950},
        {"instrument_id": "sc2612", "exchange_id": "INE", "name": "原油2612", "product_id": "sc",
         "product_class": "1", "volume_multiple": 1000, "price_tick": 0.1, "last_price": 520}],
      "users": [{"user_id": "u1", "password": "pw1"}]})";
}

template <std::size_t N>
void put(char (&field)[N], const std::string& text) {
    std::snprintf(field, N, "%s", text.c_str());
}

// A tick with level 1 and two deeper levels; the deeper ones only count on SHFE and INE.
CThostFtdcDepthMarketDataField tick(const std::string& instrument, const std::string& exchange,
                                    double last) {
    CThostFtdcDepthMarketDataField d;
    std::memset(&d, 0, sizeof(d));
    put(d.InstrumentID, instrument);
    put(d.ExchangeID, exchange);
    put(d.TradingDay, "20261214");
    put(d.UpdateTime, "10:15:01");
    d.LastPrice = last;
    d.OpenPrice = last - 10;
    d.PreSettlementPrice = last - 50;
    d.PreClosePrice = last - 40;
    d.Volume = 12;
    d.Turnover = 420000;
    d.OpenInterest = 1000;
    d.PreOpenInterest = 900;
    d.BidPrice1 = last - 1;
    d.BidVolume1 = 1;
    d.AskPrice1 = last + 1;
    d.AskVolume1 = 2;
    d.BidPrice3 = last - 3;
    d.BidVolume3 = 3;
    d.AskPrice3 = last + 3;
    d.AskVolume3 = 4;
    d.UpperLimitPrice = last + 300;
    d.LowerLimitPrice = last - 300;
    return d;
}

// The injected tick of that instrument; the front's own snapshot ticks at the subscription
// carry the time of day and are skipped.
std::string injected(wstest::SimServerSession& s, const std::string& instrument) {
    return s.client
        .receiveUntil([&](const std::string& m) {
            return m.find(R"("type":"md.tick")") != std::string::npos &&
                   m.find(std::string(R"x("instrument_id":")x") + instrument + "\"") !=
                       std::string::npos &&
                   m.find(R"("update_time":"10:15:01")") != std::string::npos;
        })
        .value_or("");
}

TEST(MarketDataTicksE2E, TicksReachTheClientAsExactTexts) {
    wstest::SimServerSession s(tickFixture());
    ASSERT_TRUE(s.login());
    s.site.peer->setInstrumentReference("m2605", "DCE", "m",
                                        ports::trading::ProductClass::FUTURES, 10);
    s.site.peer->setInstrumentReference("sc2612", "INE", "sc",
                                        ports::trading::ProductClass::FUTURES, 1000);
    s.client.sendText(
        R"({"type":"md.subscribe","req_id":"m1","data":{"symbols":["rb2610","m2605","sc2612"]}})");
    EXPECT_EQ(s.next("md.subscribe.ack").value_or(""),
              R"({"data":{"error":null,"success":true},"req_id":"m1","type":"md.subscribe.ack"})");
    // The ack leaves with the request, before the front has taken it. The front opens each
    // subscription with a snapshot tick: once all three reached the client, ticks injected at
    // the front go to this session too.
    std::set<std::string> snapshots;
    const auto allSnapshotsIn = [&snapshots](const std::string& m) {
        if (m.find(R"("type":"md.tick")") == std::string::npos) return false;
        for (const std::string id : {"rb2610", "m2605", "sc2612"}) {
            const std::string member = "\"instrument_id\":\"" + id + "\"";
            if (m.find(member) != std::string::npos) snapshots.insert(id);
        }
        return snapshots.size() == 3;
    };
    ASSERT_TRUE(s.client.receiveUntil(allSnapshotsIn).has_value()) << snapshots.size();

    // DCE without an exchange: five levels from the front, one to the client, 21 members.
    ASSERT_TRUE(s.site.sim->injectTick(tick("m2605", "", 2950)));
    EXPECT_EQ(
        injected(s, "m2605"),
        R"({"data":{"account_id":"u1","ask_price1":2951.0,"ask_volume1":2,"bid_price1":2949.0,)"
        R"("bid_volume1":1,"instrument_id":"m2605","last_price":2950.0,"lower_limit":2650.0,)"
        R"("open_interest":1000.0,"open_price":2940.0,"pre_close_price":2910.0,)"
        R"("pre_open_interest":900.0,"pre_settlement_price":2900.0,"provider_id":"ctp",)"
        R"("provider_session_id":"s-1","trading_day":"20261214","turnover":420000.0,)"
        R"("update_millisec":0,"update_time":"10:15:01","upper_limit":3250.0,"volume":12},)"
        R"("req_id":null,"type":"md.tick"})");

    // SHFE: level 2 empty (0) and sentinel (1e300) prices are nulls with their volumes.
    auto shfe = tick("rb2610", "SHFE", 3500);
    shfe.BidVolume2 = 7;
    shfe.AskPrice2 = 1e300;
    shfe.AskVolume2 = 8;
    ASSERT_TRUE(s.site.sim->injectTick(shfe));
    EXPECT_EQ(
        injected(s, "rb2610"),
        R"({"data":{"account_id":"u1","ask_price1":3501.0,"ask_price2":null,"ask_price3":3503.0,)"
        R"("ask_price4":null,"ask_price5":null,"ask_volume1":2,"ask_volume2":null,)"
        R"("ask_volume3":4,"ask_volume4":null,"ask_volume5":null,"bid_price1":3499.0,)"
        R"("bid_price2":null,"bid_price3":3497.0,"bid_price4":null,"bid_price5":null,)"
        R"("bid_volume1":1,"bid_volume2":null,"bid_volume3":3,"bid_volume4":null,)"
        R"("bid_volume5":null,"depth_levels":5,"exchange_id":"SHFE","instrument_id":"rb2610",)"
        R"("last_price":3500.0,"lower_limit":3200.0,"open_interest":1000.0,"open_price":3490.0,)"
        R"("pre_close_price":3460.0,"pre_open_interest":900.0,"pre_settlement_price":3450.0,)"
        R"("provider_id":"ctp","provider_session_id":"s-1","trading_day":"20261214",)"
        R"("turnover":420000.0,"update_millisec":0,"update_time":"10:15:01",)"
        R"("upper_limit":3800.0,"volume":12},"req_id":null,"type":"md.tick"})");

    // INE without an exchange keeps its levels and gets its exchange.
    ASSERT_TRUE(s.site.sim->injectTick(tick("sc2612", "", 520)));
    const auto ine = injected(s, "sc2612");
    EXPECT_NE(ine.find(R"("bid_price3":517.0,"bid_price4":null)"), std::string::npos) << ine;
    EXPECT_NE(ine.find(R"("depth_levels":5,"exchange_id":"INE","instrument_id":"sc2612")"),
              std::string::npos)
        << ine;
}

}  // namespace
