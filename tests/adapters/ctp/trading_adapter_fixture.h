/*
 * Lets tests play vendor callbacks into a trading adapter without a broker. SlotDriver builds a
 * handler and an adapter on top of it, and fire() invokes one of the handler's slots, so the
 * adapter reacts as it would to a real event. The record builders make the vendor structs to pass
 * in, each zeroed first and then filled through setText.
 */
#pragma once

// A trading adapter over a real, unconnected CTPTraderHandler, with a way to call the
// handler's callback slots the way the handler itself does (under its callback mutex).

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "adapters/ctp/ctp_trader_handler.h"
#include "adapters/ctp/ctp_trading_api_adapter.h"
#include "trader_handler_peer.h"

namespace adapterfix {

// Meant for the vendor's plain C structs, since memset would destroy the state of a type such as
// std::string. Fields that a test does not set read as zero or as empty text instead of leftover
// stack bytes.
template <typename T>
T zeroed() {
    T t;
    std::memset(&t, 0, sizeof(t));
    return t;
}

// Copies at most N - 1 bytes, and the memset leaves the rest zero, so the field stays terminated.
// In a char[4], "abcdef" becomes "abc". The cut counts bytes, so it can split a multi-byte
// character.
template <std::size_t N>
void setText(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size() < N - 1 ? text.size() : N - 1);
}

inline CTPProviderConfig baseConfig() {
    CTPProviderConfig c;
    c.broker_id = "9999";
    c.user_id = "u1";
    c.investor_id = "u1";
    c.is_production_mode = false;
    return c;
}

struct SlotDriver {
    // Has to stay ahead of the adapter, because members are initialised in declaration order and
    // the adapter's initialiser takes this handler.
    std::shared_ptr<CTPTraderHandler> handler =
        std::make_shared<CTPTraderHandler>(baseConfig(), "main-td");
    std::unique_ptr<adapters::ctp::CTPTradingApiAdapter> adapter =
        std::make_unique<adapters::ctp::CTPTradingApiAdapter>(baseConfig(), handler);

    // Calls one slot of the handler as the handler does: under its callback mutex, skipped
    // when the slot is empty.
    template <typename Slot, typename... Args>
    void fire(Slot CTPTraderHandler::*slot, Args&&... args) {
        // The mutex is a plain std::mutex, so a callback that locks it again on this thread would
        // deadlock. The lock is held through the whole call.
        std::lock_guard<std::mutex> lock(peer(*handler).callback_mutex);
        auto& callable = (*handler).*slot;
        if (callable) callable(std::forward<Args>(args)...);
    }
};

// Front, session and order reference are all parameters because together they identify an order
// before the exchange has given it a system id. The empty default for sys_id stands for that early
// stage.
inline CThostFtdcOrderField orderRecord(const std::string& ref, int front, int session, char status,
                                        const std::string& sys_id = "",
                                        const std::string& exchange = "SHFE") {
    auto r = zeroed<CThostFtdcOrderField>();
    setText(r.OrderRef, ref);
    setText(r.InstrumentID, "rb2501");
    setText(r.ExchangeID, exchange);
    setText(r.OrderSysID, sys_id);
    r.FrontID = front;
    r.SessionID = session;
    r.OrderStatus = status;
    // '0' is the vendor's character for buy, not the number zero, which would leave the direction
    // unset.
    r.Direction = '0';
    r.VolumeTotalOriginal = 1;
    return r;
}

// Unlike the order record it has no front or session to set, so a trade has to be matched to its
// order through the exchange, the system id or the reference.
inline CThostFtdcTradeField tradeRecord(const std::string& ref, const std::string& sys_id,
                                        const std::string& trade_id,
                                        const std::string& exchange = "SHFE") {
    auto r = zeroed<CThostFtdcTradeField>();
    setText(r.OrderRef, ref);
    setText(r.OrderSysID, sys_id);
    setText(r.TradeID, trade_id);
    setText(r.InstrumentID, "rb2501");
    setText(r.ExchangeID, exchange);
    r.Volume = 1;
    return r;
}

inline CThostFtdcRspInfoField rspInfo(int id, const std::string& msg) {
    auto info = zeroed<CThostFtdcRspInfoField>();
    info.ErrorID = id;
    setText(info.ErrorMsg, msg);
    return info;
}

}  // namespace adapterfix
