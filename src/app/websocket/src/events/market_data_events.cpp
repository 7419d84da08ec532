// Market-data ticks to "md.tick" messages: the most frequent message of the system, so it is
// built once per tick and broadcast without a log line. Event dispatch thread.

#include <nlohmann/json.hpp>

#include "events/event_messages.h"
#include "gateway/types_events.h"
#include "events/market_data_messages.h"
#include "websocket/websocket_server.h"

namespace gateway::types {

// Both keys are written in either branch, so a level that is sent has its two members present and
// the client tests them for null. The price alone decides: a volume beside an unusable price is
// dropped with it.
void putQuotedDepth(nlohmann::json& d, const char* priceKey, double price, const char* volumeKey,
                    std::int32_t volume) {
    // NaN fails both comparisons and reads as no level.
    if (price > 0.0 && price < 1e300) {
        d[priceKey] = price;
        d[volumeKey] = volume;
    } else {
        d[priceKey] = nullptr;
        d[volumeKey] = nullptr;
    }
}

nlohmann::json marketDataTickData(const MarketDataEvent& t) {
    nlohmann::json d = nlohmann::json::object();
    ws_events::putIdentity(d, t.provider_id, t.provider_session_id, t.account_id);
    d["instrument_id"] = t.instrument_id;
    d["trading_day"] = t.trading_day;
    d["update_time"] = t.update_time;
    d["update_millisec"] = t.update_millisec;
    // The level 1 quotes, the limits and the other prices here go out as the event holds them; the
    // null rule of putQuotedDepth covers levels 2 to 5 only.
    d["last_price"] = t.last_price;
    d["open_price"] = t.open_price;
    d["pre_settlement_price"] = t.pre_settlement_price;
    d["pre_close_price"] = t.pre_close_price;
    d["volume"] = t.volume;
    d["turnover"] = t.turnover;
    d["open_interest"] = t.open_interest;
    d["pre_open_interest"] = t.pre_open_interest;
    d["bid_price1"] = t.bid_price1;
    d["bid_volume1"] = t.bid_volume1;
    d["ask_price1"] = t.ask_price1;
    d["ask_volume1"] = t.ask_volume1;
    d["upper_limit"] = t.upper_limit;
    d["lower_limit"] = t.lower_limit;
    // A tick with 5 levels gets the extra members, one with 4 or fewer gets none of them, not even
    // exchange_id, so a client must not count on finding the exchange in the data.
    if (t.depth_levels > 4) {
        d["depth_levels"] = t.depth_levels;
        d["exchange_id"] = t.exchange_id;
        putQuotedDepth(d, "bid_price2", t.bid_price2, "bid_volume2", t.bid_volume2);
        putQuotedDepth(d, "ask_price2", t.ask_price2, "ask_volume2", t.ask_volume2);
        putQuotedDepth(d, "bid_price3", t.bid_price3, "bid_volume3", t.bid_volume3);
        putQuotedDepth(d, "ask_price3", t.ask_price3, "ask_volume3", t.ask_volume3);
        putQuotedDepth(d, "bid_price4", t.bid_price4, "bid_volume4", t.bid_volume4);
        putQuotedDepth(d, "ask_price4", t.ask_price4, "ask_volume4", t.ask_volume4);
        putQuotedDepth(d, "bid_price5", t.bid_price5, "bid_volume5", t.bid_volume5);
        putQuotedDepth(d, "ask_price5", t.ask_price5, "ask_volume5", t.ask_volume5);
    }
    return d;
}

}  // namespace gateway::types

std::string WebSocketServer::marketDataTickMessage(const gateway::types::MarketDataEvent& tick) {
    return ws_events::eventMessage("md.tick", gateway::types::marketDataTickData(tick));
}

void WebSocketServer::onMarketData(const gateway::types::MarketDataEvent& tick) {
    // The first argument joins exchange and instrument with a dot, so exchange "X" and instrument
    // "a1" give "X.a1". It is built from the event itself because the message data may lack the
    // exchange.
    broadcastTick(tick.exchange_id + "." + tick.instrument_id, marketDataTickMessage(tick));
}
