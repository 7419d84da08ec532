// Exchange, product and instrument lists: rows in, list messages out. The collector directly,
// then through a real gateway's bus to a real client, where a lost session and a beginning
// bootstrap empty what was collected.

#include "events/reference_lists.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gateway/gateway_service.h"
#include "gateway/types_status.h"
#include "log_capture.h"
#include "test_util.h"
#include "wait_for.h"
#include "websocket/websocket_server.h"
#include "ws_test_client.h"

namespace {

namespace gt = gateway::types;
using ports::trading::ProductClass;
using json = nlohmann::json;
using ws_lists::ReferenceListCollector;

// Feeds exchange, product and instrument rows to a ReferenceListCollector and checks the message
// texts each call returns. Rows gather without a message until one marked is_last closes the list;
// instruments also go out whenever 500 kept rows have gathered. A finished list leaves nothing
// pending, so the same collector can take the next query. The fixture at the end pushes such rows
// through a gateway and a WebSocket server to a client, to see when half-collected rows are thrown
// away. It changes the process's working directory, so its tests can't share a process with others
// running at the same time.
gt::ExchangeInfoEvent exchange(const std::string& id, bool last, char property = 0) {
    gt::ExchangeInfoEvent e;
    e.provider_id = "ctp";
    e.provider_session_id = "s1";
    e.account_id = "u1";
    e.exchange_id = id;
    e.exchange_name = id + "所";
    e.exchange_property = property;
    e.is_last = last;
    return e;
}

// provider_session_id is left unset here. A row with last set closes the list even when the row
// itself isn't collected.
gt::ProductInfoEvent product(const std::string& id, const std::string& name,
                             const std::string& exchangeId, ProductClass cls, bool last = false) {
    gt::ProductInfoEvent p;
    p.provider_id = "ctp";
    p.account_id = "u1";
    p.product_id = id;
    p.product_name = name;
    p.exchange_id = exchangeId;
    p.product_class = cls;
    p.volume_multiple = 10;
    p.price_tick = 1.0;
    p.is_last = last;
    return p;
}

// The id is made from n, so instrument(5, ...) is "i5" and a test can tell which rows were kept.
// An optionsType of 0 stands for none and is written as "".
gt::InstrumentInfoEvent instrument(int n, ProductClass cls, bool last = false,
                                   char optionsType = 0) {
    gt::InstrumentInfoEvent i;
    i.provider_id = "ctp";
    i.account_id = "u1";
    i.instrument_id = "i" + std::to_string(n);
    i.product_id = "p";
    i.exchange_id = "SHFE";
    i.product_class = cls;
    i.options_type = optionsType;
    i.is_last = last;
    return i;
}

// EXPECT doesn't end the test, so an empty result gives back a null json instead of reading
// texts[0] out of range.
json only(const std::vector<std::string>& texts) {
    EXPECT_EQ(texts.size(), 1u);
    return texts.empty() ? json() : json::parse(texts[0]);
}

TEST(ReferenceLists, ExchangeListAtTheLastRow) {
    ReferenceListCollector lists;
    testutil::LogCapture logs;
    // The property character '1' is written as the string "1"; the 0 of the next row becomes an
    // empty string, not a NUL character.
    EXPECT_TRUE(lists.addExchange(exchange("SHFE", false, '1')).empty());
    EXPECT_TRUE(lists.addExchange(exchange("DCE", false)).empty());
    // An empty id closing the list is not an item.
    const auto texts = lists.addExchange(exchange("", true));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(
        texts[0],
        R"({"data":{"account_id":"u1","count":2,"is_last":true,"items":[{"exchange_id":"SHFE","exchange_name":"SHFE所","exchange_property":"1"},{"exchange_id":"DCE","exchange_name":"DCE所","exchange_property":""}],"provider_id":"ctp","provider_session_id":"s1"},"req_id":null,"type":"exchange.list"})");
    EXPECT_EQ(logs.count(LogLevel::INFO, "Broadcast exchange.list, count=2"), 1u);
    // Closing the list also empties it, or the next query would begin with these two rows.
    EXPECT_EQ(lists.pendingExchangeCount(), 0u);
    // A query whose only row is such a row: an empty list.
    EXPECT_EQ(only(lists.addExchange(exchange("", true)))["data"]["items"], json::array());
}

TEST(ReferenceLists, CzceOptionProductsMerge) {
    const std::string call = "\xE7\x9C\x8B\xE6\xB6\xA8";
    const std::string put = "\xE7\x9C\x8B\xE8\xB7\x8C";
    const std::string option = "\xE6\x9C\x9F\xE6\x9D\x83";
    ReferenceListCollector lists;
    // Call and put rows of one product become one item: the trailing C or P, in either case, gives
    // way to "_O", and the call or put word leaves the name. SRC and SRp therefore both end up as
    // SR_O.
    lists.addProduct(product("SRC", "白糖" + call + option, "CZCE", ProductClass::OPTIONS));
    lists.addProduct(product("SRp", "白糖" + put + option, "CZCE", ProductClass::OPTIONS));
    // The name lacks the option word, so the merged name gets it added. SPOT_OPTION rows merge as
    // OPTIONS rows do.
    lists.addProduct(product("CFP", "棉花" + put, "CZCE", ProductClass::SPOT_OPTION));
    // Dropping the only letter would leave no product id, so this row keeps its id and name.
    lists.addProduct(product("C", "一字", "CZCE", ProductClass::OPTIONS));        // one character
    lists.addProduct(product("APX", "苹果", "CZCE", ProductClass::OPTIONS));      // other letter
    // The same id as the first row, but a futures product: it stays SRC and becomes an item of its
    // own.
    lists.addProduct(product("SRC", "期货", "CZCE", ProductClass::FUTURES));      // not an option
    lists.addProduct(product("mC", "豆粕", "DCE", ProductClass::OPTIONS));        // other exchange
    lists.addProduct(product("rb", "螺纹", "SHFE", ProductClass::FUTURES));
    // Products are told apart by id and exchange together, so this rb stands beside the SHFE one.
    lists.addProduct(product("rb", "螺纹", "INE", ProductClass::FUTURES));        // other exchange
    lists.addProduct(product("", "", "", ProductClass::OTHER));                  // not collected
    // Repeats rb of SHFE. The first row's name stays and no item is added, yet the row still
    // closes the list.
    const json data = only(lists.addProduct(product("rb", "dup", "SHFE", ProductClass::FUTURES,
                                                     /*last=*/true)))["data"];
    std::vector<std::string> ids;
    for (const auto& item : data["items"]) {
        ids.push_back(item["product_id"].get<std::string>() + "@" +
                      item["exchange_id"].get<std::string>() + ":" +
                      item["product_name"].get<std::string>());
    }
    // Items keep the order in which they first appeared; SRp joins the SR_O item that is already
    // there.
    EXPECT_EQ(ids, (std::vector<std::string>{"SR_O@CZCE:白糖" + option, "CF_O@CZCE:棉花" + option,
                                             "C@CZCE:一字", "APX@CZCE:苹果", "SRC@CZCE:期货",
                                             "mC@DCE:豆粕", "rb@SHFE:螺纹", "rb@INE:螺纹"}));
    // Eleven rows went in; one merged into SR_O, one had no id and one was a repeat, which leaves
    // 8.
    EXPECT_EQ(data["count"], 8);
    // The class is written as a digit in a string, and a merged item keeps the class of its rows:
    // OPTIONS is "2", SPOT_OPTION is "6", FUTURES is "1".
    EXPECT_EQ(data["items"][0]["product_class"], "2");
    EXPECT_EQ(data["items"][1]["product_class"], "6");
    EXPECT_EQ(data["items"][4]["product_class"], "1");
    EXPECT_EQ(data["items"][0]["position_type"], "");
}

struct BatchCase {
    const char* name;
    int kept;             // kept futures rows
    bool droppedLastRow;  // the query's last row is a dropped one after them
    // count runs up to and including the message, so it equals batch_offset + batch_count; the
    // third message of 1200 rows has 1000 + 200.
    std::vector<std::vector<int>> messages;  // count, is_last, batch_offset, batch_count
};

// Row 1000 shows the two endings. If it is also the last row, the second batch itself carries
// is_last. If a dropped row follows, that batch has already gone out as not last, so an empty
// message at offset 1000 has to close the list.
TEST(ReferenceLists, InstrumentBatchesTileTheKeptRows) {
    const BatchCase cases[] = {
        {"1200 kept", 1200, false,
         {{500, 0, 0, 500}, {1000, 0, 500, 500}, {1200, 1, 1000, 200}}},
        {"1000 kept, the last kept", 1000, false, {{500, 0, 0, 500}, {1000, 1, 500, 500}}},
        {"1000 kept, then a dropped last row", 1000, true,
         {{500, 0, 0, 500}, {1000, 0, 500, 500}, {1000, 1, 1000, 0}}},
        {"none kept", 0, true, {{0, 1, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReferenceListCollector lists;
        std::vector<std::string> texts;
        for (int n = 0; n < c.kept; ++n) {
            // Rows are numbered from 0, so the last kept one is n = kept - 1. It closes the query
            // unless a dropped row is to do so.
            const bool last = !c.droppedLastRow && n + 1 == c.kept;
            for (auto& t : lists.addInstrument(instrument(n, ProductClass::FUTURES, last))) {
                texts.push_back(t);
            }
        }
        if (c.droppedLastRow) {
            // OTHER without an options type isn't kept, but its is_last still has to end the
            // query.
            for (auto& t : lists.addInstrument(instrument(-1, ProductClass::OTHER, true))) {
                texts.push_back(t);
            }
        }
        // The loop below indexes c.messages by m, so a different number of texts has to stop the
        // test here.
        ASSERT_EQ(texts.size(), c.messages.size());
        for (std::size_t m = 0; m < texts.size(); ++m) {
            const json d = json::parse(texts[m])["data"];
            EXPECT_EQ((std::vector<int>{d["count"].get<int>(), d["is_last"].get<bool>() ? 1 : 0,
                                        d["batch_offset"].get<int>(), d["batch_count"].get<int>()}),
                      c.messages[m])
                << "message " << m;
            EXPECT_EQ(d["items"].size(), static_cast<std::size_t>(d["batch_count"].get<int>()));
        }
        EXPECT_EQ(lists.pendingInstrumentCount(), 0u);
    }
}

TEST(ReferenceLists, InstrumentKeepRuleCountersAndDefaults) {
    testutil::LogCapture logs;
    ReferenceListCollector lists;
    lists.addInstrument(instrument(1, ProductClass::FUTURES));
    lists.addInstrument(instrument(2, ProductClass::OPTIONS));
    lists.addInstrument(instrument(3, ProductClass::COMBINATION));
    lists.addInstrument(instrument(4, ProductClass::OTHER));                   // dropped
    // The options type is enough to keep a row whose class is OTHER, and the row counts as an
    // option.
    lists.addInstrument(instrument(5, ProductClass::OTHER, false, '2'));       // an option
    auto noProduct = instrument(6, ProductClass::FUTURES);
    noProduct.product_id.clear();                                               // not counted
    lists.addInstrument(noProduct);
    auto last = instrument(7, ProductClass::SPOT_OPTION, true);
    const std::string text = lists.addInstrument(last).at(0);
    // Row 6 has no product id and isn't counted at all, which leaves a total of 6. Rows 1, 2, 3, 5
    // and 7 are kept and row 4 is dropped. Row 1 is the one future and rows 2, 5 and 7 are the
    // options; the combination is kept but counted in neither, so 1 + 3 falls one short of 5.
    EXPECT_EQ(logs.count(LogLevel::INFO,
                         "Instrument query complete: total=6, keep=5, keep_futures=1, "
                         "keep_options=3, drop=1. Broadcasting details in batches of 500."),
              1u);
    const json d = json::parse(text)["data"];
    EXPECT_EQ(d["source"], "query");
    // Neither source nor query_phase was set on the rows, so "query" and "bootstrap" are the
    // event's defaults.
    EXPECT_EQ(d["query_phase"], "bootstrap");
    EXPECT_EQ(d["count"], 5);
    // Index 3 holds i5 because i4 was dropped; the kept rows are i1, i2, i3, i5 and i7.
    EXPECT_EQ(d["items"][3]["instrument_id"], "i5");
    EXPECT_EQ(d["items"][3]["options_type"], "2");
    EXPECT_EQ(d["items"][1]["product_class"], "2");
    EXPECT_EQ(d["items"][4]["product_class"], "6");
    EXPECT_EQ(d["items"][0]["options_type"], "");

    // A cached catalog row carries no query phase.
    last.source = "cache";
    // The phase is set on purpose, to show that a cache row leaves it out even when the event has
    // one. With source back at "query" the same phase appears again.
    last.query_phase = "background";
    EXPECT_FALSE(json::parse(lists.addInstrument(last).at(0))["data"].contains("query_phase"));
    last.source = "query";
    EXPECT_EQ(json::parse(lists.addInstrument(last).at(0))["data"]["query_phase"], "background");
}

// One row that is also the last gives a complete message: count 1, batch_offset 0 and batch_count
// 1.
TEST(ReferenceLists, ItemMembersAreExact) {
    gt::InstrumentInfoEvent i = instrument(9, ProductClass::OPTIONS, true, '1');
    i.instrument_id = "m2609-C-3000";
    i.instrument_name = "豆粕购3000";
    i.exchange_id = "DCE";
    i.product_id = "m_o";
    i.volume_multiple = 10;
    i.price_tick = 0.5;
    i.expire_date = "20260807";
    i.underlying_instrument_id = "m2609";
    // The strike is a double and is written as 3000.0, while volume_multiple and
    // max_limit_order_volume stay integers.
    i.strike_price = 3000;
    i.is_trading = true;
    i.max_limit_order_volume = 1000;
    i.session_generation = 4;
    i.query_phase = "background";
    ReferenceListCollector lists;
    EXPECT_EQ(
        lists.addInstrument(i).at(0),
        R"({"data":{"account_id":"u1","batch_count":1,"batch_offset":0,"count":1,"is_last":true,"items":[{"exchange_id":"DCE","expire_date":"20260807","instrument_id":"m2609-C-3000","instrument_name":"豆粕购3000","is_trading":true,"max_limit_order_volume":1000,"options_type":"1","price_tick":0.5,"product_class":"2","product_id":"m_o","strike_price":3000.0,"underlying_instrument_id":"m2609","volume_multiple":10}],"provider_id":"ctp","provider_session_id":"","query_phase":"background","session_generation":4,"source":"query"},"req_id":null,"type":"instrument.list"})");
}

TEST(ReferenceLists, ClearingEmptiesRowsAndCounters) {
    ReferenceListCollector lists;
    lists.addExchange(exchange("SHFE", false));
    lists.addProduct(product("rb", "螺纹", "SHFE", ProductClass::FUTURES));
    lists.addInstrument(instrument(1, ProductClass::FUTURES));
    lists.addInstrument(instrument(2, ProductClass::OTHER));
    // Clears instruments alone; the exchange row collected above has to stay pending.
    lists.clearInstruments();
    EXPECT_EQ(lists.pendingInstrumentCount(), 0u);
    EXPECT_EQ(lists.pendingExchangeCount(), 1u);
    testutil::LogCapture logs;
    // The counters restarted too: the next query counts only its own rows.
    lists.addInstrument(instrument(3, ProductClass::FUTURES, true));
    // Had the counters survived the clearing, the line would read total=3, keep=2, keep_futures=2
    // and drop=1.
    EXPECT_EQ(logs.count(LogLevel::INFO, "total=1, keep=1, keep_futures=1, keep_options=0, drop=0"),
              1u);
    // reset() covers the remaining lists too, including the product row that no last row has
    // closed.
    lists.reset();
    EXPECT_EQ(lists.pendingExchangeCount(), 0u);
    EXPECT_EQ(lists.pendingProductCount(), 0u);
}

// Through a real gateway's bus to a real client: rows of a list cut off by a lost session, or
// by a new bootstrap, never reach a later list.
class ReferenceListEvents : public ::testing::Test {
  protected:
    using Type = GatewayService::Event::Type;

    void SetUp() override {
        // Remembered so that TearDown can go back. The move comes before the gateway is created,
        // so relative paths used from then on resolve inside the temporary directory.
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        gateway_ = std::make_shared<GatewayService>(GatewayConfig());
        ASSERT_TRUE(gateway_->start());
        server_ = std::make_unique<WebSocketServer>(0, gateway_, "127.0.0.1", false, 10);
        ASSERT_TRUE(server_->start());
        // Waits until the server has taken a first connection status from the bus, so the startup
        // status is handled before the test pushes its own.
        ASSERT_TRUE(testutil::waitFor([&] { return !server_->lastConnectionStatus().empty(); }));
        // 101 is the HTTP status for an accepted WebSocket upgrade. The server was given port 0,
        // so the port in use has to be asked for.
        ASSERT_EQ(client_.connect(server_->boundPort(), "/?token=" + server_->currentToken()),
                  101);
        // The upgrade can finish on the client's side before the server counts the connection; a
        // list broadcast in between might not reach this client.
        ASSERT_TRUE(testutil::waitFor([&] { return server_->connectionCount() == 1; }));
    }
    // Stops from the outside in: the client, the server that uses the gateway, then the gateway.
    // The old working directory is restored before dir_ is destroyed.
    void TearDown() override {
        client_.close();
        server_->stop();
        gateway_->stop();
        std::filesystem::current_path(previous_);
    }
    template <typename T>
    void push(Type type, const T& record) {
        // The bus gets its own copy, so a test may go on using or changing its record.
        gateway_->pushEvent(type, std::make_shared<T>(record));
    }
    void pushStatus(bool loggedIn) {
        gt::ConnectionStatus s;
        s.trader_logged_in = loggedIn;
        s.site_connected = loggedIn;
        push(Type::ConnectionStatus, s);
    }
    // The next list message, skipping statuses and bootstrap messages.
    json nextList() {
        for (;;) {
            auto got = client_.receive();
            // Nothing was received, so the loop ends with a null json and the caller's comparisons
            // fail instead of the test waiting forever.
            if (!got) return json();
            const json j = json::parse(*got);
            if (j["type"].get<std::string>().find(".list") != std::string::npos) return j;
        }
    }

    // Members are destroyed in reverse order, so the directory declared first outlives the server
    // and the gateway.
    testutil::TempDir dir_;
    std::filesystem::path previous_;
    std::shared_ptr<GatewayService> gateway_;
    std::unique_ptr<WebSocketServer> server_;
    testutil::WsTestClient client_;
};

TEST_F(ReferenceListEvents, ALostSessionEmptiesTheCollectedRows) {
    pushStatus(true);
    // None of these three rows is the last of its list, so they only gather and no list message
    // goes out yet.
    push(Type::ExchangeInfo, exchange("OLD", false));
    push(Type::ProductInfo, product("old", "旧", "SHFE", ProductClass::FUTURES));
    push(Type::InstrumentInfo, instrument(1, ProductClass::FUTURES));
    pushStatus(false);  // the session is gone before the last rows came
    pushStatus(true);
    push(Type::ExchangeInfo, exchange("SHFE", true));
    push(Type::InstrumentInfo, instrument(2, ProductClass::FUTURES, true));
    // Lists arrive in the order of their closing rows, exchanges first. If "OLD" had survived the
    // lost session, count would be 2 and "OLD" the first item.
    const json exchanges = nextList();
    EXPECT_EQ(exchanges["type"], "exchange.list");
    EXPECT_EQ(exchanges["data"]["count"], 1);
    EXPECT_EQ(exchanges["data"]["items"][0]["exchange_id"], "SHFE");
    const json instruments = nextList();
    // i1 was collected before the session was lost, so only i2 may be in this list.
    EXPECT_EQ(instruments["data"]["count"], 1);
    EXPECT_EQ(instruments["data"]["items"][0]["instrument_id"], "i2");
}

TEST_F(ReferenceListEvents, ABeginningBootstrapEmptiesTheCollectedRows) {
    pushStatus(true);
    push(Type::ProductInfo, product("old", "旧", "SHFE", ProductClass::FUTURES));
    gt::BootstrapSnapshot begin;
    begin.reason = "progress";
    begin.bootstrap_status = "RUNNING";
    begin.bootstrap_step = "query.orders";
    // The login flag stays true, so the rows can't be cleared on account of a lost session; the
    // beginning bootstrap has to do it.
    begin.connection_status.trader_logged_in = true;
    gateway_->pushEvent(Type::BootstrapSnapshot, std::make_shared<gt::BootstrapSnapshot>(begin));
    push(Type::ProductInfo, product("rb", "螺纹", "SHFE", ProductClass::FUTURES, true));
    const json products = nextList();
    EXPECT_EQ(products["type"], "product.list");
    // Without the clearing, the unfinished "old" row would come first and count would be 2.
    EXPECT_EQ(products["data"]["count"], 1);
    EXPECT_EQ(products["data"]["items"][0]["product_id"], "rb");
}

}  // namespace
