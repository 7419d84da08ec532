// Order, exercise-order and trade events to client messages: "order.update", "exec_order.update"
// and "trade.update". Order and trade messages carry the instrument's info-rate counters so the
// client can watch the exchange's order-to-trade limits on every change. All run on the
// gateway's event dispatch thread.

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "events/event_messages.h"
#include "events/json_text.h"
#include "gateway/gateway_service.h"
#include "gateway/types_orders.h"
#include "infra/logger.h"
#include "server/log_sources.h"
#include "server/server_impl.h"
#include "websocket/websocket_server.h"

namespace gt = gateway::types;
using ws_events::enumText;
using ws_events::JsonText;
using ws_events::putIdentity;

namespace {

// The two derived ratios, worked out in one place for the object form (statToJson) and the text
// form (writeInforate), so order and trade messages agree for the same counters. The zero defaults
// are what an idle instrument reports.
struct InfoRatios {
    double otr = 0.0;
    double cancel_order_ratio = 0.0;
};

// The counts become double first, so the divisions keep their fractions: 6 orders, 4 cancels and 5
// trades give otr 10 / 5 - 1 = 1.0 and a cancel ratio of 4 / 6, about 0.667.
InfoRatios infoRatios(const InfoRateEngine::InstrumentStat& stat) {
    const auto orders = static_cast<double>(stat.order_count);
    const auto cancels = static_cast<double>(stat.cancel_count);
    const auto trades = static_cast<double>(stat.trade_count);
    InfoRatios r;
    if (stat.trade_count > 0) {
        // More trades than orders and cancels together would turn the ratio negative: 2 orders and
        // 4 trades give 2 / 4 - 1 = -0.5, which the floor makes 0.
        r.otr = std::max((orders + cancels) / trades - 1.0, 0.0);
    } else if (stat.order_count + stat.cancel_count > 0) {
        // Without a trade there is nothing to divide by, so one order and 500 orders alike read
        // 1.0.
        r.otr = 1.0;
    }
    r.cancel_order_ratio = stat.order_count > 0 ? cancels / orders : 0.0;
    return r;
}

}  // namespace

// The object form of the counters, which the trade messages embed. Order messages write the same
// six members through writeInforate, so a member added here must be added there as well, or the
// two kinds of message differ.
nlohmann::json ws_events::statToJson(const InfoRateEngine::InstrumentStat& stat) {
    const InfoRatios ratios = infoRatios(stat);
    nlohmann::json d = nlohmann::json::object();
    d["order_count"] = stat.order_count;
    d["cancel_count"] = stat.cancel_count;
    d["trade_count"] = stat.trade_count;
    d["info_count"] = stat.order_count + stat.cancel_count;
    d["otr"] = ratios.otr;
    d["cancel_order_ratio"] = ratios.cancel_order_ratio;
    return d;
}

namespace {

// The inforate object, members in key order.
void writeInforate(ws_events::JsonText& out, const InfoRateEngine::InstrumentStat& stat) {
    // JsonText does not sort, so a new member has to be put at its alphabetical place by hand.
    const InfoRatios ratios = infoRatios(stat);
    out.open();
    out.key("cancel_count");
    out.number(stat.cancel_count);
    out.key("cancel_order_ratio");
    out.number(ratios.cancel_order_ratio);
    out.key("info_count");
    out.number(stat.order_count + stat.cancel_count);
    out.key("order_count");
    out.number(stat.order_count);
    out.key("otr");
    out.number(ratios.otr);
    out.key("trade_count");
    out.number(stat.trade_count);
    out.close();
}

// The order's 30 members and the inforate, in key order (as the object tree would sort them).
void writeOrderData(ws_events::JsonText& out, const gt::OrderUpdateEvent& e,
                    const InfoRateEngine::InstrumentStat& stat) {
    out.open();
    out.key("account_id");
    out.string(e.account_id);
    out.key("client_order_id");
    out.string(e.client_order_id);
    out.key("close_order_refresh_revision");
    out.number(e.close_order_refresh_revision);
    out.key("direction");
    // literal() escapes nothing and is kept for the enum texts here. Fields holding free text,
    // such as status_msg or the order references, must go through string(), or a quote in them
    // would break the message.
    out.literal(enumText(e.direction));
    out.key("exchange_id");
    out.string(e.exchange_id);
    out.key("front_id");
    out.number(e.front_id);
    out.key("hedge_flag");
    out.literal(enumText(e.hedge_flag));
    out.key("inforate");
    // The nested open() resets the comma state, and its close() leaves it saying that a member was
    // written. That is why insert_date, the next key, still gets its comma.
    writeInforate(out, stat);
    out.key("insert_date");
    out.string(e.insert_date);
    out.key("insert_time");
    out.string(e.insert_time);
    out.key("instrument_id");
    out.string(e.instrument_id);
    out.key("is_last");
    out.boolean(e.is_last);
    out.key("is_query_response");
    out.boolean(e.is_query_response);
    out.key("offset");
    out.literal(enumText(e.offset));
    out.key("order_lifecycle");
    out.string(e.order_lifecycle);
    out.key("order_ref");
    out.string(e.order_ref);
    out.key("order_status");
    out.literal(enumText(e.order_status));
    out.key("order_submit_status");
    out.literal(enumText(e.order_submit_status));
    out.key("order_sys_id");
    out.string(e.order_sys_id);
    out.key("order_terminal");
    out.boolean(e.order_terminal);
    out.key("price");
    // The double overload goes through the library's dump, which writes NaN and infinity as null.
    out.number(e.price);
    out.key("provider_id");
    out.string(e.provider_id);
    out.key("provider_session_id");
    out.string(e.provider_session_id);
    out.key("query_generation");
    out.number(e.query_generation);
    out.key("session_generation");
    out.number(e.session_generation);
    out.key("session_id");
    out.number(e.session_id);
    out.key("status_msg");
    out.string(e.status_msg);
    out.key("trading_day");
    out.string(e.trading_day);
    out.key("volume_remaining");
    out.number(e.volume_remaining);
    out.key("volume_total_original");
    out.number(e.volume_total_original);
    out.key("volume_traded");
    out.number(e.volume_traded);
    out.close();
}

// Builds an object tree, which sorts its keys itself, so unlike in writeOrderData the order of
// these assignments does not matter. Exercise orders carry no inforate.
nlohmann::json execOrderData(const gt::ExecOrderUpdateEvent& e) {
    nlohmann::json d = nlohmann::json::object();
    putIdentity(d, e.provider_id, e.provider_session_id, e.account_id);
    d["client_exec_order_id"] = e.client_exec_order_id;
    d["exec_order_ref"] = e.exec_order_ref;
    d["exec_order_sys_id"] = e.exec_order_sys_id;
    d["front_id"] = e.front_id;
    d["session_id"] = e.session_id;
    d["instrument_id"] = e.instrument_id;
    d["exchange_id"] = e.exchange_id;
    d["volume"] = e.volume;
    d["offset"] = enumText(e.offset);
    d["hedge_flag"] = enumText(e.hedge_flag);
    d["action_type"] = enumText(e.action_type);
    d["posi_direction"] = enumText(e.posi_direction);
    d["reserve_position_flag"] = enumText(e.reserve_position_flag);
    d["close_flag"] = enumText(e.close_flag);
    d["exec_result"] = enumText(e.exec_result);
    d["submit_status"] = enumText(e.submit_status);
    d["status_msg"] = e.status_msg;
    d["insert_date"] = e.insert_date;
    d["insert_time"] = e.insert_time;
    d["cancel_time"] = e.cancel_time;
    d["is_last"] = e.is_last;
    d["is_query_response"] = e.is_query_response;
    d["query_generation"] = e.query_generation;
    d["session_generation"] = e.session_generation;
    return d;
}

// Null tells the client that the amount is not known, which a 0 could not. Both branches are made
// json explicitly because the conditional operator needs one common type.
nlohmann::json numberOrNull(bool available, double value) {
    return available ? nlohmann::json(value) : nlohmann::json(nullptr);
}

// The trade's data without its inforate: callers add that from the counters they hold, and
// realtimeTradeMessage also overwrites event_source.
nlohmann::json tradeData(const gt::TradeUpdateEvent& e) {
    nlohmann::json d = nlohmann::json::object();
    putIdentity(d, e.provider_id, e.provider_session_id, e.account_id);
    d["client_order_id"] = e.client_order_id;
    d["instrument_id"] = e.instrument_id;
    d["exchange_id"] = e.exchange_id;
    d["order_sys_id"] = e.order_sys_id;
    d["trade_id"] = e.trade_id;
    d["trade_type"] = e.trade_type;
    d["direction"] = enumText(e.direction);
    d["offset"] = enumText(e.offset);
    // Older clients read the broker's offset under this name; the close split may differ.
    d["raw_offset"] = enumText(e.offset);
    d["inferred_offset"] = e.inferred_offset;
    d["close_today_volume"] = e.close_today_volume;
    d["close_yesterday_volume"] = e.close_yesterday_volume;
    d["close_split_available"] = e.close_split_available;
    d["hedge_flag"] = enumText(e.hedge_flag);
    d["price"] = e.price;
    d["volume"] = e.volume;
    // Each amount travels with its flag: a commission of 0 that is available goes out as 0, one
    // still to come as null, whatever the field holds meanwhile.
    d["commission"] = numberOrNull(e.commission_available, e.commission);
    d["commission_available"] = e.commission_available;
    d["close_profit"] = numberOrNull(e.close_profit_available, e.close_profit);
    d["close_profit_available"] = e.close_profit_available;
    d["close_profit_by_trade"] =
        numberOrNull(e.close_profit_by_trade_available, e.close_profit_by_trade);
    d["close_profit_by_trade_available"] = e.close_profit_by_trade_available;
    d["trade_time"] = e.trade_time;
    d["trade_date"] = e.trade_date;
    d["is_last"] = e.is_last;
    d["is_query_response"] = e.is_query_response;
    d["query_generation"] = e.query_generation;
    d["session_generation"] = e.session_generation;
    d["event_source"] = e.event_source;
    d["long_position"] = e.long_position;
    d["short_position"] = e.short_position;
    return d;
}

std::string inforateLogTail(const std::string& instrumentId,
                            const InfoRateEngine::InstrumentStat& stat) {
    return instrumentId + ", inforate={order:" + std::to_string(stat.order_count) +
           ", cancel:" + std::to_string(stat.cancel_count) +
           ", trade:" + std::to_string(stat.trade_count) + "}";
}

// With no gateway a default stat stands in, so a message can still be built.
InfoRateEngine::InstrumentStat instrumentStat(const std::shared_ptr<GatewayService>& gateway,
                                              const std::string& instrumentId) {
    return gateway ? gateway->getInstrumentStat(instrumentId) : InfoRateEngine::InstrumentStat{};
}

// The site and account a word of that account is kept under.
std::string awayScope(const std::shared_ptr<GatewayService>& gateway, const std::string& account) {
    gt::ConnectionStatus status;
    if (gateway) gateway->fillConnectionStatus(status);
    return ws_events::AwayWords::scopeOf(status.site_id, account);
}

// The day a word belongs to: the day the gateway's books are on (a day switch moves it last).
std::string awayDay(const std::shared_ptr<GatewayService>& gateway) {
    if (!gateway) return std::string();
    std::string day = gateway->knownTradingDay();
    return day.empty() ? gateway->getTradingDay() : day;
}

// The direction is part of the key, so a buy and a sell that share a trade id on one exchange are
// kept as two words. Without a trade id nothing identifies the trade, and the key is empty.
std::string tradeKey(const gt::TradeUpdateEvent& e) {
    if (e.trade_id.empty()) return std::string();
    return e.exchange_id + "|" + e.trade_id + "|" + enumText(e.direction);
}

// A trade's message as a connected client has it first: a realtime one.
std::string realtimeTradeMessage(const gt::TradeUpdateEvent& trade,
                                 const InfoRateEngine::InstrumentStat& stat) {
    nlohmann::json data = tradeData(trade);
    // The event offered to refresh() may be a later word with another source, such as one bringing
    // the commission, but the client has not seen the trade yet, so the source is set as for a
    // first word.
    data["event_source"] = "realtime";
    data["inforate"] = ws_events::statToJson(stat);
    return ws_events::eventMessage("trade.update", std::move(data));
}

}  // namespace

std::string ws_events::orderUpdateMessage(const gt::OrderUpdateEvent& order,
                                          const InfoRateEngine::InstrumentStat& stat) {
    // Written straight out, with the bytes the tree's dump would give: it runs on every return.
    JsonText out(1024);
    // The envelope follows the ascending key order too: data, req_id, type. The 1024 bytes above
    // are only reserved up front; a longer message makes the text grow.
    out.open();
    out.key("data");
    writeOrderData(out, order, stat);
    out.key("req_id");
    out.null();
    out.key("type");
    out.literal("order.update");
    out.close();
    return out.take();
}

// Builds one message text and uses it for up to two ends: storing it for a client that is away,
// and broadcasting it. A gateway notice is stored in owedOrderNotices, a plain live update in
// awayWords, and a plain query row in neither, but it is the query rows that later release both
// stores.
void WebSocketServer::onOrderUpdate(const gt::OrderUpdateEvent& order) {
    const auto stat = instrumentStat(gateway, order.instrument_id);
    LOG_DEBUG_AS(kServerLogSource,
                 "WebSocketServer: onOrderUpdate for " + inforateLogTail(order.instrument_id, stat));
    // A client may replace the order as soon as it is shown it.
    const std::string replaceKey = recordOrderReplaceSnapshot(order);
    try {
        auto& owed = impl->owedOrderNotices;
        // sendOwedOrderNotices looks the notice up with a key made from the same three fields in
        // the same order; change both together or owed notices are no longer found by row.
        const std::string key =
            ws_events::OwedNotices::keyOf(order.client_order_id, order.exchange_id,
                                          order.order_sys_id);
        std::string message = ws_events::orderUpdateMessage(order, stat);
        // Read once, so that both stores below decide on the same answer even if a client connects
        // in between.
        const bool away = connectionCount() == 0;
        if (order.gateway_notice && away) {
            LOG_INFO_AS(kServerLogSource, "Order notice kept until a client has it: " + key);
            // The order is stored beside its text because sendOwedOrderNotices may rebuild the
            // message with newer volumes. keep() hands back a notice it had to drop, which is
            // logged since the client will not get it. The order's own trading day wins over the
            // gateway's.
            if (const auto dropped = owed.keep(
                    {order.provider_session_id, key, order.client_order_id, message,
                     !order.trading_day.empty() ? order.trading_day : awayDay(gateway), order})) {
                LOG_WARN_AS(kServerLogSource,
                            "Order notice dropped, too many owed: " + dropped->key);
            }
        } else if (!order.is_query_response) {
            // A live word replaces an older owed notice of the same order: a notice that a client
            // can hear now, or a plain update even while no client is connected. Query rows must
            // not do this, because the notice is still to follow them.
            owed.lapse(order.provider_session_id, key);
        }
        auto& words = impl->awayWords;
        if (!order.is_query_response && !order.gateway_notice) {
            if (away) {
                const std::string day =
                    !order.trading_day.empty() ? order.trading_day : awayDay(gateway);
                // Stored under site and account, so that sendAwayWords finds it with the scope it
                // builds the same way.
                words.keep({awayScope(gateway, order.account_id), ws_events::AwayWords::Kind::Order,
                            key, day, order.client_order_id, message});
            } else if (words.size() > 0) {
                // A connected client gets this update directly, so an older kept word of the order
                // must go, or a later answer would send it after the newer state. Testing size()
                // first spares the status lookup in awayScope when nothing is kept.
                words.lapse(awayScope(gateway, order.account_id),
                            ws_events::AwayWords::Kind::Order, key);
            }
        }
        broadcastMessage(message, BroadcastLogMode::OwnKeys);
        publishAutoParentOfChild(order.client_order_id);
        // The kept words wait for the last row of the answer, while an owed notice may follow its
        // own row at once. On the last row the kept words go out first, then the owed notices.
        if (order.is_query_response && order.is_last) sendAwayWords(order.account_id);
        if (order.is_query_response && owed.size() > 0) sendOwedOrderNotices(order);
    } catch (const std::exception& e) {
        // A replacement waiting for this order must still hear of it.
        LOG_ERROR_AS(kServerLogSource,
                     std::string("WebSocketServer: order.update not sent: ") + e.what());
    }
    // After both messages: a task's outcome follows the word of the order it waits for.
    advanceOrderReplaceTasks(order, replaceKey);
}

// A row of an order answer carries the order's owed word after it, unless the row shows the
// order ended; the answer's end carries the words of orders it did not list (never at the
// broker).
void WebSocketServer::sendOwedOrderNotices(const gt::OrderUpdateEvent& row) {
    // An answer no client hears (the gateway's own re-login) leaves them owed.
    if (connectionCount() == 0) return;
    auto& owed = impl->owedOrderNotices;
    // Without a gateway the day stays empty, and then no notice lapses by its day.
    const std::string day = gateway ? gateway->getTradingDay() : std::string();
    std::vector<ws_events::OwedNotices::Notice> due;
    // A notice taken here is not put back: if the row shows the order ended, it is discarded
    // unsent.
    if (auto notice = owed.take(row.provider_session_id,
                                ws_events::OwedNotices::keyOf(row.client_order_id, row.exchange_id,
                                                              row.order_sys_id))) {
        if (!row.order_terminal && notice->order) {
            // The row is the broker's newest: the notice says what it says of the cancel, with
            // the order as the row shows it.
            gt::OrderUpdateEvent word = *notice->order;
            // Only the status, the volumes and the exchange's order id come from the row; the
            // rest, status_msg included, stays the notice's. If the notice was made at 3 of 10
            // traded and the row shows 5 of 10, the client reads the old text with 5 traded and 5
            // remaining.
            word.order_status = row.order_status;
            word.volume_total_original = row.volume_total_original;
            word.volume_traded = row.volume_traded;
            word.volume_remaining = row.volume_remaining;
            // A row without this id must not wipe one the notice already has.
            if (!row.order_sys_id.empty()) word.order_sys_id = row.order_sys_id;
            // The counters are read again, so the inforate is that of the moment of sending, not
            // of the notice.
            notice->message =
                ws_events::orderUpdateMessage(word, instrumentStat(gateway, word.instrument_id));
        }
        if (!row.order_terminal) due.push_back(std::move(*notice));
    }
    if (row.is_last) {
        // Runs after the row's own notice was taken, so that one comes first and is not sent
        // twice.
        for (auto& notice : owed.takeAll(row.provider_session_id)) due.push_back(std::move(notice));
    }
    for (const auto& notice : due) {
        // A notice lapses only when both days are known and differ; with either empty it is sent.
        // Being out of the store already, a lapsed one is gone after this.
        if (!day.empty() && !notice.day.empty() && notice.day != day) {
            LOG_INFO_AS(kServerLogSource, "Order notice owed to the client lapsed with trading "
                                          "day " + notice.day + ": " + notice.key);
            continue;
        }
        LOG_INFO_AS(kServerLogSource, "Order notice owed to the client follows the answer: " +
                                          notice.key);
        broadcastMessage(notice.message, BroadcastLogMode::OwnKeys);
        publishAutoParentOfChild(notice.clientId);
    }
}

// Follows the pattern of onOrderUpdate with its own store of owed notices, but releases them in
// this same function. It has no replacement to advance and no parent order to publish.
void WebSocketServer::onExecOrderUpdate(const gt::ExecOrderUpdateEvent& execOrder) {
    auto& owed = impl->owedExecNotices;
    const std::string key = ws_events::OwedNotices::keyOf(
        execOrder.client_exec_order_id, execOrder.exchange_id, execOrder.exec_order_sys_id);
    std::string message = ws_events::eventMessage("exec_order.update", execOrderData(execOrder));
    const bool away = connectionCount() == 0;
    if (execOrder.gateway_notice && away) {
        LOG_INFO_AS(kServerLogSource, "Exec order notice kept until a client has it: " + key);
        // No order is stored here, so the notice later goes out with the text it has now. The day
        // is the gateway's, as no trading day is read from the event.
        if (const auto dropped = owed.keep({execOrder.provider_session_id, key,
                                            execOrder.client_exec_order_id, message,
                                            awayDay(gateway), std::nullopt})) {
            LOG_WARN_AS(kServerLogSource, "Exec order notice dropped, too many owed: " + dropped->key);
        }
    } else if (!execOrder.is_query_response) {
        owed.lapse(execOrder.provider_session_id, key);
    }
    auto& words = impl->awayWords;
    if (!execOrder.is_query_response && !execOrder.gateway_notice) {
        if (away) {
            // The client id is left empty: sendAwayWords uses it for orders and trades only.
            words.keep({awayScope(gateway, execOrder.account_id),
                        ws_events::AwayWords::Kind::ExecOrder, key, awayDay(gateway), "", message});
        } else if (words.size() > 0) {
            words.lapse(awayScope(gateway, execOrder.account_id),
                        ws_events::AwayWords::Kind::ExecOrder, key);
        }
    }
    broadcastMessage(message);
    // Must stay ahead of the return below, which leaves early when no notice is owed even though
    // kept words may be waiting.
    if (execOrder.is_query_response && execOrder.is_last) sendAwayWords(execOrder.account_id);
    // Only a query row that a client can hear goes on to release owed notices; otherwise they stay
    // in the store for a later answer.
    if (!execOrder.is_query_response || owed.size() == 0 || connectionCount() == 0) return;
    std::vector<ws_events::OwedNotices::Notice> due;
    if (auto notice = owed.take(execOrder.provider_session_id, key)) {
        // Any result other than NO_EXEC counts as ended, and the notice just taken is then
        // dropped, because the row already tells the outcome.
        const bool ended = execOrder.exec_result != ports::trading::ExecOrderResult::NO_EXEC;
        if (!ended) due.push_back(std::move(*notice));
    }
    if (execOrder.is_last) {
        for (auto& notice : owed.takeAll(execOrder.provider_session_id)) {
            due.push_back(std::move(notice));
        }
    }
    const std::string day = gateway ? gateway->getTradingDay() : std::string();
    for (const auto& notice : due) {
        // The same day rule as for order notices: both days known and different means the notice
        // is dropped.
        if (!day.empty() && !notice.day.empty() && notice.day != day) {
            LOG_INFO_AS(kServerLogSource, "Exec order notice owed to the client lapsed with "
                                          "trading day " + notice.day + ": " + notice.key);
            continue;
        }
        LOG_INFO_AS(kServerLogSource,
                    "Exec order notice owed to the client follows the answer: " + notice.key);
        broadcastMessage(notice.message);
    }
}

// A trade may be told more than once, first when it happens and again when its commission or close
// split is known. Live words are therefore checked against the kept ones before broadcasting,
// while answer rows go straight out and the last one releases the kept words.
void WebSocketServer::onTradeUpdate(const gt::TradeUpdateEvent& trade) {
    const auto stat = instrumentStat(gateway, trade.instrument_id);
    LOG_DEBUG_AS(kServerLogSource,
                 "WebSocketServer: onTradeUpdate for " + inforateLogTail(trade.instrument_id, stat));
    auto& words = impl->awayWords;
    // An answer's row is "query_response"; a later word of a trade (its commission, its close
    // split) comes flagged as a query's but is the gateway's own news.
    const bool answerRow = trade.event_source == "query_response";
    if (!answerRow) {
        const bool away = connectionCount() == 0;
        const std::string key = tradeKey(trade);
        // The check also runs with a client connected, since it may have joined before an answer
        // released the words. With nothing kept and a client there, the scope lookup is skipped.
        if (away || words.size() > 0) {
            // A later word of a trade whose first one is kept folds into it.
            const std::string scope = awayScope(gateway, trade.account_id);
            if (words.refresh(scope, ws_events::AwayWords::Kind::Trade, key,
                              realtimeTradeMessage(trade, stat))) {
                LOG_INFO_AS(kServerLogSource, "Trade word folded into the one kept for the "
                                              "client: " + key + ", " + trade.event_source);
                // Returning here keeps the trade from being shown twice: if it was kept while no
                // client was there and its commission comes after one joins, the client gets a
                // single message, with the commission, from sendAwayWords.
                return;
            }
            if (away) {
                // Reached only when refresh() found no word to fold into, so this is the first one
                // kept for the trade. It keeps the event's own source, unlike the text offered to
                // refresh().
                nlohmann::json data = tradeData(trade);
                data["inforate"] = ws_events::statToJson(stat);
                words.keep({scope, ws_events::AwayWords::Kind::Trade, key, awayDay(gateway),
                            trade.client_order_id,
                            ws_events::eventMessage("trade.update", std::move(data))});
            }
        }
    }
    nlohmann::json data = tradeData(trade);
    data["inforate"] = ws_events::statToJson(stat);
    broadcastMessage(ws_events::eventMessage("trade.update", std::move(data)));
    publishAutoParentOfChild(trade.client_order_id);
    if (answerRow && trade.is_last) sendAwayWords(trade.account_id);
}

// Called by the order, exercise-order and trade handlers on the last row of an answer, and limited
// to the account of that row. The words it takes are of every kind, so whichever answer ends first
// may release them all.
void WebSocketServer::sendAwayWords(const std::string& accountId) {
    auto& words = impl->awayWords;
    // An answer no client hears (the gateway's own re-login) leaves them kept.
    if (words.size() == 0 || connectionCount() == 0 || !gateway) return;
    // This is the gateway's current day, while awayDay stamped the words with the known day where
    // there was one.
    const std::string day = gateway->getTradingDay();
    for (const auto& word : words.takeEnded(awayScope(gateway, accountId), day)) {
        LOG_INFO_AS(kServerLogSource, "Word of trading day " + word.day +
                                          " made while no client was connected follows the "
                                          "answer: " + word.key);
        using Kind = ws_events::AwayWords::Kind;
        // Orders are broadcast with the same log mode as in onOrderUpdate, the other kinds with
        // the default, so a late word is handled like a live one.
        if (word.kind == Kind::Order) {
            broadcastMessage(word.message, BroadcastLogMode::OwnKeys);
        } else {
            broadcastMessage(word.message);
        }
        // Exercise-order words were kept with an empty client id, so there is no parent to look
        // for.
        if (word.kind == Kind::Order || word.kind == Kind::Trade) {
            publishAutoParentOfChild(word.clientId);
        }
    }
}
