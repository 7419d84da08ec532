// Position and account events to client messages: position rows, combination positions, the
// end notice of a position-detail refresh, the account summary, the per-currency account
// detail (echoing its requester's req_id) and the investor record. All run on the gateway's
// event dispatch thread.

#include <nlohmann/json.hpp>

#include "events/event_messages.h"
#include "gateway/types_events.h"
#include "infra/logger.h"
#include "server/log_sources.h"
#include "websocket/websocket_server.h"
#include "websocket/ws_auth.h"

namespace gt = gateway::types;
using ws_events::enumText;
using ws_events::putIdentity;

namespace {

// Direction and hedge flag pass through enumText because a bare char or enum assigned to a JSON
// value would go out as a number. The generations and the refresh revision are copied as they
// come, so a client can tell which query and session a row belongs to.
nlohmann::json positionData(const gt::PositionSnapshot& p) {
    nlohmann::json d = nlohmann::json::object();
    putIdentity(d, p.provider_id, p.provider_session_id, p.account_id);
    d["exchange_id"] = p.exchange_id;
    d["instrument_id"] = p.instrument_id;
    d["pos_direction"] = enumText(p.pos_direction);
    d["hedge_flag"] = enumText(p.hedge_flag);
    d["position"] = p.position;
    d["today_position"] = p.today_position;
    d["yd_position"] = p.yd_position;
    d["long_frozen"] = p.long_frozen;
    d["short_frozen"] = p.short_frozen;
    d["use_margin"] = p.use_margin;
    d["position_profit"] = p.position_profit;
    d["position_cost"] = p.position_cost;
    d["open_cost"] = p.open_cost;
    d["open_volume"] = p.open_volume;
    d["position_revision"] = p.position_revision;
    d["login_generation"] = p.login_generation;
    d["is_last"] = p.is_last;
    d["query_generation"] = p.query_generation;
    d["session_generation"] = p.session_generation;
    d["close_order_refresh_revision"] = p.close_order_refresh_revision;
    return d;
}

// Null says that there is no value, which a 0 could not. Both branches are wrapped as json because
// the conditional operator needs one common type.
nlohmann::json optionalNumber(const std::optional<double>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Absent values are shown in two ways: an unknown price or multiple keeps its key with null, while
// an empty combination name leaves its key out. A reader of this message has to allow for both.
nlohmann::json positionCombineData(const gt::PositionCombineSnapshot& c) {
    nlohmann::json d = nlohmann::json::object();
    putIdentity(d, c.provider_id, c.provider_session_id, c.account_id);
    d["exchange_id"] = c.exchange_id;
    d["direction"] = enumText(c.direction);
    d["hedge_flag"] = enumText(c.hedge_flag);
    d["position"] = c.position;
    d["use_margin"] = c.use_margin;
    d["open_price"] = optionalNumber(c.open_price);
    d["position_price"] = optionalNumber(c.position_price);
    // Only a multiple of at least 1 is passed on: 10 goes out as 10, while 0 or a negative number
    // goes out as null, so a client does not multiply by it.
    d["leg_volume_multiple"] =
        c.leg_volume_multiple >= 1 ? nlohmann::json(c.leg_volume_multiple) : nlohmann::json(nullptr);
    d["is_last"] = c.is_last;
    d["query_generation"] = c.query_generation;
    d["combine_query_generation"] = c.combine_query_generation;
    d["session_generation"] = c.session_generation;
    // The end-only row of an empty answer has no combination to name.
    if (!c.comb_instrument_id.empty()) d["comb_instrument_id"] = c.comb_instrument_id;
    return d;
}

// Carries no position figures, only whose refresh it was and whether it has ended.
nlohmann::json positionDetailData(const gt::PositionDetailStatusEvent& e) {
    nlohmann::json d = nlohmann::json::object();
    putIdentity(d, e.provider_id, e.provider_session_id, e.account_id);
    d["is_last"] = e.is_last;
    return d;
}

// Holds one set of figures for the account, with no currency and no error members; the
// per-currency figures are built by accountDetailData.
nlohmann::json accountData(const gt::AccountSnapshot& a) {
    nlohmann::json d = nlohmann::json::object();
    putIdentity(d, a.provider_id, a.provider_session_id, a.account_id);
    d["pre_balance"] = a.pre_balance;
    d["balance"] = a.balance;
    d["available"] = a.available;
    d["curr_margin"] = a.curr_margin;
    d["position_profit"] = a.position_profit;
    d["close_profit"] = a.close_profit;
    d["commission"] = a.commission;
    d["frozen_cash"] = a.frozen_cash;
    d["frozen_margin"] = a.frozen_margin;
    d["frozen_commission"] = a.frozen_commission;
    d["cash_in"] = a.cash_in;
    d["withdraw_quota"] = a.withdraw_quota;
    d["reserve_balance"] = a.reserve_balance;
    d["exchange_margin"] = a.exchange_margin;
    d["is_last"] = a.is_last;
    return d;
}

// Every member is sent, also for a failed query (numbers 0, error_id set).
nlohmann::json accountDetailData(const gt::AccountDetailEvent& a) {
    // No identity is put in here, unlike in the other builders. The req_id that onAccountDetail
    // adds to the message is what ties the figures to the request.
    nlohmann::json d = nlohmann::json::object();
    d["currency_id"] = a.currency_id;
    d["pre_balance"] = a.pre_balance;
    d["pre_credit"] = a.pre_credit;
    d["pre_mortgage"] = a.pre_mortgage;
    d["mortgage"] = a.mortgage;
    d["withdraw"] = a.withdraw;
    d["deposit"] = a.deposit;
    d["close_profit"] = a.close_profit;
    d["position_profit"] = a.position_profit;
    d["cash_in"] = a.cash_in;
    d["commission"] = a.commission;
    d["pre_fund_mortgage_in"] = a.pre_fund_mortgage_in;
    d["pre_fund_mortgage_out"] = a.pre_fund_mortgage_out;
    d["fund_mortgage_in"] = a.fund_mortgage_in;
    d["fund_mortgage_out"] = a.fund_mortgage_out;
    d["balance"] = a.balance;
    d["curr_margin"] = a.curr_margin;
    d["frozen_margin"] = a.frozen_margin;
    d["frozen_commission"] = a.frozen_commission;
    d["delivery_margin"] = a.delivery_margin;
    d["frozen_cash"] = a.frozen_cash;
    d["credit"] = a.credit;
    d["fund_mortgage_available"] = a.fund_mortgage_available;
    d["available"] = a.available;
    d["reserve"] = a.reserve;
    d["withdraw_quota"] = a.withdraw_quota;
    d["mortgageable_fund"] = a.mortgageable_fund;
    d["is_last"] = a.is_last;
    d["error_id"] = a.error_id;
    d["error_msg"] = a.error_msg;
    return d;
}

// The investor's identity document, phones and address: sent whole, logged masked.
constexpr const char* kInvestorPersonalKeys[] = {"identified_card_no", "telephone", "mobile",
                                                 "address"};

// The key names matter beyond the client: onInvestorInfo masks its log copy by the names in
// kInvestorPersonalKeys, so renaming one of those four keys here calls for the same change there.
nlohmann::json investorData(const gt::InvestorInfoEvent& i) {
    nlohmann::json d = nlohmann::json::object();
    putIdentity(d, i.provider_id, i.provider_session_id, i.account_id);
    d["investor_id"] = i.investor_id;
    d["broker_id"] = i.broker_id;
    d["investor_name"] = i.investor_name;
    d["identified_card_no"] = i.identified_card_no;
    d["telephone"] = i.telephone;
    d["address"] = i.address;
    d["mobile"] = i.mobile;
    d["open_date"] = i.open_date;
    d["is_last"] = i.is_last;
    return d;
}

}  // namespace

// Clients are sent the row before the waiting replacements are submitted. For a refresh with
// revision 7 whose rows end with is_last false, false, true, the submit call is made once, with 7,
// after the third row. Revision 0 marks rows outside such a refresh, and their last row submits
// nothing.
void WebSocketServer::onPositionUpdate(const gt::PositionSnapshot& position) {
    broadcastMessage(ws_events::eventMessage("position.update", positionData(position)));
    // The last row of a close-order refresh releases the replacements waiting for it.
    if (position.is_last && position.close_order_refresh_revision != 0) {
        submitPositionReadyOrderReplaceTasks(position.close_order_refresh_revision);
    }
}

// The end mark of a combination answer is only passed on to clients; unlike the one in
// onPositionUpdate, it releases no order replacements.
void WebSocketServer::onPositionCombine(const gt::PositionCombineSnapshot& combine) {
    broadcastMessage(ws_events::eventMessage("position.combine", positionCombineData(combine)));
}

void WebSocketServer::onPositionDetailUpdate(const gt::PositionDetailStatusEvent& status) {
    broadcastMessage(ws_events::eventMessage("position_detail.update", positionDetailData(status)));
}

// Builds the text and leaves the sending to the caller, so the same message can be used for
// something other than a broadcast.
std::string WebSocketServer::accountUpdateMessage(const gt::AccountSnapshot& account) {
    return ws_events::eventMessage("account.update", accountData(account));
}

void WebSocketServer::onInvestorInfo(const gt::InvestorInfoEvent& investor) {
    nlohmann::json data = investorData(investor);
    // The text for clients must be made before the masking below, which overwrites the values in
    // data itself. Made later, it would carry "***" to the clients.
    const std::string text = ws_events::eventMessage("investor.info", data);
    // The second message exists only for the log, so it is built only when the server runs and
    // INFO lines are written.
    if (isRunning() && Logger::instance().enabled(LogLevel::INFO)) {
        // Assignment through operator[] would add a key that is missing; all four are set by
        // investorData, so here it only replaces values.
        for (const char* key : kInvestorPersonalKeys) data[key] = "***";
        LOG_INFO_AS(kServerLogSource,
                    "Broadcast: " + ws_auth::payloadForLog(
                                        ws_events::eventMessage("investor.info", data)));
    }
    // Quiet belongs with the masked line above: text still holds the real values, and the handler
    // has already done its own logging.
    broadcastMessage(text, BroadcastLogMode::Quiet);
}

void WebSocketServer::onAccountDetail(const gt::AccountDetailEvent& detail) {
    // eventMessage is given no req_id in this file's calls, so the answer goes through
    // bankTransferMessage, which takes the id beside the type and data.
    broadcastMessage(
        ws_events::bankTransferMessage("account.detail", detail.req_id, accountDetailData(detail)));
}
