// CTPMarketDataApiAdapter over a handler that is not connected: results, tick conversion,
// and how connection changes and broker errors reach the port callbacks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "adapters/ctp/ctp_market_data_api_adapter.h"
#include "adapters/ctp/ctp_md_handler.h"

namespace {

// Copies text into a fixed record field, cut to fit and closed with a zero byte.
template <std::size_t N>
void setText(char (&field)[N], const char* text) {
    // N is deduced from the array, so the limit follows the field's real size. Passing the text
    // through %s keeps a percent sign in it from being read as a format.
    std::snprintf(field, N, "%s", text);
}

using adapters::ctp::CTPMarketDataApiAdapter;
using ports::trading::MarketData;
using ports::trading::ProviderError;

// No test in this file calls connect. Broker events are produced by calling the handler's On
// methods directly, so callbacks run on the test's own thread and plain counters are enough.
CTPProviderConfig config() {
    CTPProviderConfig c;
    c.broker_id = "9999";
    c.user_id = "u1";
    c.password = "pw";
    c.md_front = "tcp://127.0.0.1:1";
    return c;
}

// Fills five levels on both sides whatever the exchange, so that levels missing after the
// conversion were dropped by it and not absent from the start. The numbers tell their place: level
// n has bid 3500 - n and ask 3500 + n, with volumes ending in 1 for bids and 2 for asks. Level 3
// is thus 3497 with 31 against 3503 with 32, and a swapped level or side shows at once.
CThostFtdcDepthMarketDataField depthWithAllLevels(const char* exchange) {
    CThostFtdcDepthMarketDataField d;
    // Zeroed before filling, so the fields not set below hold zeros instead of stack contents.
    std::memset(&d, 0, sizeof(d));
    setText(d.InstrumentID, "rb2605");
    setText(d.TradingDay, "20261214");
    setText(d.UpdateTime, "10:00:00");
    setText(d.ExchangeID, exchange);
    d.UpdateMillisec = 250;
    d.LastPrice = 3500;
    d.OpenPrice = 3490;
    d.PreSettlementPrice = 3480;
    d.PreClosePrice = 3485;
    d.Volume = -7;  // widened with its sign
    d.Turnover = 1.5e9;
    d.OpenInterest = 12345;
    d.PreOpenInterest = 12000;
    d.UpperLimitPrice = 3800;
    d.LowerLimitPrice = 3200;
    d.BidPrice1 = 3499;
    d.BidVolume1 = 11;
    d.AskPrice1 = 3501;
    d.AskVolume1 = 12;
    d.BidPrice2 = 3498;
    d.BidVolume2 = 21;
    d.AskPrice2 = 3502;
    d.AskVolume2 = 22;
    d.BidPrice3 = 3497;
    d.BidVolume3 = 31;
    d.AskPrice3 = 3503;
    d.AskVolume3 = 32;
    d.BidPrice4 = 3496;
    d.BidVolume4 = 41;
    d.AskPrice4 = 3504;
    d.AskVolume4 = 42;
    d.BidPrice5 = 3495;
    d.BidVolume5 = 51;
    d.AskPrice5 = 3505;
    d.AskVolume5 = 52;
    return d;
}

// Uses DCE, whose ticks are cut to one level, so this also shows that the cut leaves level one and
// the general fields alone.
TEST(MdAdapterConvert, LevelOneFields) {
    const MarketData m = CTPMarketDataApiAdapter::toMarketData(depthWithAllLevels("DCE"));
    EXPECT_EQ(m.instrument_id, "rb2605");
    EXPECT_EQ(m.trading_day, "20261214");
    EXPECT_EQ(m.update_time, "10:00:00");
    EXPECT_EQ(m.update_millisec, 250);
    EXPECT_EQ(m.last_price, 3500);
    EXPECT_EQ(m.open_price, 3490);
    EXPECT_EQ(m.pre_settlement_price, 3480);
    EXPECT_EQ(m.pre_close_price, 3485);
    // Widening through an unsigned type would turn -7 into a large positive number.
    EXPECT_EQ(m.volume, -7);
    EXPECT_EQ(m.turnover, 1.5e9);
    EXPECT_EQ(m.open_interest, 12345);
    EXPECT_EQ(m.pre_open_interest, 12000);
    EXPECT_EQ(m.upper_limit, 3800);
    EXPECT_EQ(m.lower_limit, 3200);
    EXPECT_EQ(m.bid_price1, 3499);
    EXPECT_EQ(m.bid_volume1, 11);
    EXPECT_EQ(m.ask_price1, 3501);
    EXPECT_EQ(m.ask_volume1, 12);
}

// The exchange text decides the depth. Whitespace at its end is ignored, at its start it is not:
// "SHFE " gives five levels and the id SHFE, " SHFE" gives one level and no id. The match is on
// the whole text and on its case, so SHFEX, SHF and shfe fail. A blank exchange keeps five levels
// with an empty id. DCE and CZCE ticks lose their id as well, so an empty exchange_id does not
// tell how many levels are filled; depth_levels does.
TEST(MdAdapterConvert, ExchangeRuleDecidesDepth) {
    struct Case {
        const char* exchange;
        int levels;
        const char* exchange_id;
    };
    const std::vector<Case> cases = {
        {"", 5, ""},       {" \t\r\n", 5, ""},  {"SHFE", 5, "SHFE"}, {"SHFE ", 5, "SHFE"},
        {"INE", 5, "INE"}, {"INE\t", 5, "INE"}, {" SHFE", 1, ""},    {"SHFEX", 1, ""},
        {"SHF", 1, ""},    {"DCE", 1, ""},      {"CZCE", 1, ""},     {"shfe", 1, ""},
    };
    for (const auto& c : cases) {
        const MarketData m = CTPMarketDataApiAdapter::toMarketData(depthWithAllLevels(c.exchange));
        // The brackets make blanks and tabs in the exchange text visible in a failure.
        EXPECT_EQ(m.depth_levels, c.levels) << "[" << c.exchange << "]";
        EXPECT_EQ(m.exchange_id, c.exchange_id) << "[" << c.exchange << "]";
        if (c.levels == 5) {
            EXPECT_EQ(m.bid_price2, 3498);
            EXPECT_EQ(m.ask_volume3, 32);
            EXPECT_EQ(m.bid_volume4, 41);
            EXPECT_EQ(m.ask_price5, 3505);
            EXPECT_EQ(m.ask_volume5, 52);
        } else {
            // The record had these levels filled, so the zeros show that the conversion left them
            // out.
            EXPECT_EQ(m.bid_price2, 0);
            EXPECT_EQ(m.bid_volume2, 0);
            EXPECT_EQ(m.ask_price5, 0);
            EXPECT_EQ(m.ask_volume5, 0);
        }
        EXPECT_EQ(m.bid_price1, 3499);
    }
}

TEST(MdAdapterResults, ReturnCodes) {
    const auto ok = CTPMarketDataApiAdapter::resultFromReturnCode(0);
    EXPECT_TRUE(ok.success);
    EXPECT_EQ(ok.request_id, 0u);
    // 5 stands beside the negative codes so that a check for code < 0 alone would fail. The code
    // is passed on unchanged in the error.
    for (int code : {-1, -2, -3, 5}) {
        const auto r = CTPMarketDataApiAdapter::resultFromReturnCode(code);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.request_id, 0u);
        EXPECT_EQ(r.error.code, code);
        EXPECT_EQ(r.error.request_id, 0u);
        EXPECT_EQ(r.error.message, "CTP_REQUEST_REJECTED");
        EXPECT_EQ(r.error.source, "ctp");
    }
}

// An empty list is refused before the callback is touched, and the source "validation" sets it
// apart from a refused request, whose source is "ctp".
TEST(MdAdapterResults, EmptyInstrumentListsAreRefused) {
    CTPMarketDataApiAdapter adapter(config());
    int first = 0;
    int second = 0;
    adapter.setMarketDataCallback([&](const MarketData&) { ++first; });
    const auto r = adapter.subscribe({}, [&](const MarketData&) { ++second; });
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.code, -1);
    EXPECT_EQ(r.error.message, "INVALID_INSTRUMENT_LIST");
    EXPECT_EQ(r.error.source, "validation");
    const auto u = adapter.unsubscribe({});
    EXPECT_EQ(u.error.message, "INVALID_INSTRUMENT_LIST");
    EXPECT_EQ(u.error.source, "validation");

    auto d = depthWithAllLevels("SHFE");
    // A tick delivered by hand shows which callback is installed.
    adapter.handler()->OnRtnDepthMarketData(&d);
    EXPECT_EQ(first, 1);  // the refused subscribe left the callback alone
    EXPECT_EQ(second, 0);
}

// With instruments given, the new callback takes effect even though the request is refused. A
// caller must not expect its earlier callback back after a failed subscribe.
TEST(MdAdapterResults, RefusedSubscribeStillReplacesCallback) {
    CTPMarketDataApiAdapter adapter(config());
    int first = 0;
    int second = 0;
    adapter.setMarketDataCallback([&](const MarketData&) { ++first; });
    const auto r = adapter.subscribe({"rb2605"}, [&](const MarketData&) { ++second; });
    EXPECT_FALSE(r.success);  // not logged in
    EXPECT_EQ(r.error.code, -1);
    EXPECT_EQ(r.error.message, "CTP_REQUEST_REJECTED");
    // An empty callable keeps the current one.
    EXPECT_FALSE(adapter.subscribe({"rb2605"}, nullptr).success);
    // This tick comes after both failed calls and still reaches the second callback, so the null
    // one neither cleared nor restored anything.
    auto d = depthWithAllLevels("SHFE");
    adapter.handler()->OnRtnDepthMarketData(&d);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST(MdAdapterResults, LoginWithoutCredentialsIsRejected) {
    CTPMarketDataApiAdapter adapter(config());
    // The empty user is refused although the front is not connected either, so this check does not
    // wait for the connection.
    const auto r = adapter.login({"", "pw"});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.code, -1);
    EXPECT_EQ(r.error.message, "CTP_REQUEST_REJECTED");
    // Before the front connects a login is accepted and deferred.
    EXPECT_TRUE(adapter.login({"u1", "pw"}).success);
    // The accepted login is remembered in this flag; success meant that it was taken on, not that
    // the user is logged in.
    EXPECT_TRUE(adapter.handler()->login_requested.load());
}

TEST(MdAdapterCallbacks, TickWithoutCallbackIsDropped) {
    CTPMarketDataApiAdapter adapter(config());
    auto d = depthWithAllLevels("SHFE");
    adapter.handler()->OnRtnDepthMarketData(&d);  // nothing set: no conversion, no crash
    std::vector<MarketData> got;
    adapter.setMarketDataCallback([&](const MarketData& m) { got.push_back(m); });
    adapter.handler()->OnRtnDepthMarketData(&d);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].depth_levels, 5);
    EXPECT_EQ(got[0].exchange_id, "SHFE");
    // Null clears the callback here, whereas null passed to subscribe keeps the current one.
    adapter.setMarketDataCallback(nullptr);
    adapter.handler()->OnRtnDepthMarketData(&d);
    EXPECT_EQ(got.size(), 1u);
}

// Each row holds connected, logged in and ready, in order of arrival. Comparing the whole list
// also catches a repeated or missing notification.
TEST(MdAdapterCallbacks, ConnectionChangesCarryReady) {
    CTPMarketDataApiAdapter adapter(config());
    std::vector<std::vector<bool>> seen;
    adapter.setConnectionCallback([&](bool c, bool l, bool r) { seen.push_back({c, l, r}); });
    auto& h = *adapter.handler();
    h.OnFrontConnected();
    EXPECT_TRUE(adapter.isConnected());
    EXPECT_FALSE(adapter.isReady());
    // A reply without error information counts as a successful login. Logged in and ready change
    // in one notification, so no row shows the first without the second.
    h.OnRspUserLogin(nullptr, nullptr, 1, true);
    EXPECT_TRUE(adapter.isLoggedIn());
    EXPECT_TRUE(adapter.isReady());
    h.OnFrontDisconnected(0x1001);
    EXPECT_FALSE(adapter.isReady());
    const std::vector<std::vector<bool>> expected = {
        {true, false, false}, {true, true, true}, {false, false, false}};
    EXPECT_EQ(seen, expected);
}

TEST(MdAdapterCallbacks, BrokerErrorsBecomeProviderErrors) {
    CTPMarketDataApiAdapter adapter(config());
    std::vector<ProviderError> errors;
    auto& h = *adapter.handler();
    CThostFtdcRspInfoField info;
    std::memset(&info, 0, sizeof(info));
    info.ErrorID = 42;
    // Four errors go in and three come out: one raised before a callback is set is dropped, not
    // kept for later.
    h.OnRspError(&info, -1, true);  // no callback set yet: dropped
    adapter.setErrorCallback([&](const ProviderError& e) { errors.push_back(e); });
    // The negative request id must become 0; converted directly to an unsigned type it would be a
    // huge number. With no message text from the broker, the fixed text CTP_REQUEST_FAILED is
    // used.
    h.OnRspError(&info, -1, true);
    setText(info.ErrorMsg, "\xba\xcf\xd4\xbc\xb2\xbb\xb4\xe6\xd4\xda");  // GBK
    h.OnRspError(&info, 12, true);
    // The same error in a login reply reaches the same callback, told apart by its source.
    h.OnRspUserLogin(nullptr, &info, 3, true);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].code, 42);
    EXPECT_EQ(errors[0].request_id, 0u);
    EXPECT_EQ(errors[0].message, "CTP_REQUEST_FAILED");
    EXPECT_EQ(errors[0].source, "MD OnRspError");
    EXPECT_EQ(errors[1].request_id, 12u);
    // Five characters: ten bytes in GBK, fifteen in UTF-8.
    EXPECT_EQ(errors[1].message, "\xe5\x90\x88\xe7\xba\xa6\xe4\xb8\x8d\xe5\xad\x98\xe5\x9c\xa8");
    EXPECT_EQ(errors[2].source, "MD Login");
    EXPECT_EQ(errors[2].request_id, 3u);
}

// The test keeps its own shared pointer, so the handler outlives the adapter and can still receive
// events. Callbacks left in it would then refer to a destroyed object, so the adapter has to
// remove them when it goes.
TEST(MdAdapterLifecycle, DestructionDetachesASharedHandler) {
    auto handler = std::make_shared<CTPMdHandler>(config());
    int ticks = 0;
    {
        CTPMarketDataApiAdapter adapter(config(), handler);
        EXPECT_EQ(adapter.handler(), handler);
        adapter.setMarketDataCallback([&](const MarketData&) { ++ticks; });
        auto d = depthWithAllLevels("DCE");
        handler->OnRtnDepthMarketData(&d);
        handler->OnFrontConnected();
        EXPECT_TRUE(adapter.isConnected());
    }
    EXPECT_EQ(ticks, 1);
    EXPECT_FALSE(handler->isConnected());  // stopped by the adapter
    auto d = depthWithAllLevels("DCE");
    handler->OnRtnDepthMarketData(&d);  // must not reach the destroyed adapter
    // A connection event after the adapter is gone, as the tick above: the connection callback
    // must be detached as well.
    handler->OnFrontConnected();
    EXPECT_EQ(ticks, 1);
}

// An empty password is refused through the return value, and neither call needs a connection.
TEST(MdAdapterLifecycle, PasswordSetter) {
    CTPMarketDataApiAdapter adapter(config());
    EXPECT_FALSE(adapter.setPassword(""));
    EXPECT_TRUE(adapter.setPassword("next"));
}

}  // namespace
