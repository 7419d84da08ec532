// Bank events to client messages: contract banks, signed accounts, transfer records, transfer
// results and bank balances. Each message carries the req_id of the request it answers ("" is
// a req_id too) instead of the session identity, and never a password. All run on the
// gateway's event dispatch thread and are broadcast in the logged mode.

#include <nlohmann/json.hpp>

#include "events/event_messages.h"
#include "gateway/types_events.h"
#include "websocket/websocket_server.h"

namespace gt = gateway::types;

namespace {

// The error members of the contract-bank and signed-account messages: present only on error.
void putErrorIfAny(nlohmann::json& d, std::int32_t errorId, const std::string& errorMsg) {
    // Id 0 means no error, and then the text is dropped too: id 0 with a non-empty text adds
    // neither key, while id 7 adds both. Clients can therefore test for the presence of error_id.
    if (errorId == 0) return;
    d["error_id"] = errorId;
    d["error_msg"] = errorMsg;
}

// Each event becomes one message and nothing is gathered here, so is_last travels with the row for
// the client to see where the list ends.
nlohmann::json contractBankData(const gt::ContractBankEvent& e) {
    nlohmann::json d = nlohmann::json::object();
    d["bank_id"] = e.bank_id;
    d["bank_name"] = e.bank_name;
    d["is_last"] = e.is_last;
    putErrorIfAny(d, e.error_id, e.error_msg);
    return d;
}

nlohmann::json signedAccountData(const gt::SignedBankAccountEvent& e) {
    nlohmann::json d = nlohmann::json::object();
    d["bank_id"] = e.bank_id;
    d["bank_account"] = e.bank_account;
    d["currency_id"] = e.currency_id;
    d["is_last"] = e.is_last;
    // Runs last and only adds keys, so a failed row still carries the bank, account and is_last
    // values copied above.
    putErrorIfAny(d, e.error_id, e.error_msg);
    return d;
}

nlohmann::json serialData(const gt::TransferSerialEvent& e) {
    nlohmann::json d = nlohmann::json::object();
    d["plate_serial"] = e.plate_serial;
    d["future_serial"] = e.future_serial;
    d["trade_date"] = e.trade_date;
    d["trade_time"] = e.trade_time;
    d["trade_code"] = e.trade_code;
    d["direction"] = e.direction;
    d["amount"] = e.amount;
    d["currency_id"] = e.currency_id;
    d["bank_id"] = e.bank_id;
    d["bank_account"] = e.bank_account;
    d["availability"] = e.availability;
    // Written unconditionally, unlike in the two list messages above: a record without an error
    // shows error_id 0, so here the value must be tested and not the key's presence.
    d["error_id"] = e.error_id;
    d["error_msg"] = e.error_msg;
    d["is_last"] = e.is_last;
    return d;
}

nlohmann::json resultData(const gt::BankTransferResultEvent& e) {
    nlohmann::json d = nlohmann::json::object();
    // Direction and stage are passed on as the event holds them, with no enumText mapping, so a
    // new value reaches the client without a change here.
    d["direction"] = e.direction;
    d["stage"] = e.stage;
    d["error_id"] = e.error_id;
    d["error_msg"] = e.error_msg;
    d["plate_serial"] = e.plate_serial;
    d["amount"] = e.amount;
    d["bank_id"] = e.bank_id;
    d["currency_id"] = e.currency_id;
    return d;
}

nlohmann::json balanceData(const gt::BankBalanceEvent& e) {
    nlohmann::json d = nlohmann::json::object();
    // The two amounts are written even when error_id is not 0; a reader has to look at error_id
    // before using them.
    d["stage"] = e.stage;
    d["bank_id"] = e.bank_id;
    d["currency_id"] = e.currency_id;
    d["bank_use_amount"] = e.bank_use_amount;
    d["bank_fetch_amount"] = e.bank_fetch_amount;
    d["error_id"] = e.error_id;
    d["error_msg"] = e.error_msg;
    return d;
}

}  // namespace

void WebSocketServer::onContractBank(const gt::ContractBankEvent& bank) {
    // The req_id goes into the frame beside the data, not into the data object, so the builders
    // above leave it out. The same split holds for the four handlers below.
    broadcastMessage(ws_events::bankTransferMessage("bank_transfer.contract_bank", bank.req_id,
                                                    contractBankData(bank)));
}

void WebSocketServer::onSignedBankAccount(const gt::SignedBankAccountEvent& account) {
    broadcastMessage(ws_events::bankTransferMessage("bank_transfer.signed_account", account.req_id,
                                                    signedAccountData(account)));
}

void WebSocketServer::onTransferSerial(const gt::TransferSerialEvent& serial) {
    broadcastMessage(
        ws_events::bankTransferMessage("bank_transfer.serial", serial.req_id, serialData(serial)));
}

void WebSocketServer::onBankTransferResult(const gt::BankTransferResultEvent& result) {
    // The type text is the client's key for telling the bank messages apart; it also matches the
    // label under which the gateway handler logs a failure, so the two should change together.
    broadcastMessage(
        ws_events::bankTransferMessage("bank_transfer.result", result.req_id, resultData(result)));
}

void WebSocketServer::onBankBalance(const gt::BankBalanceEvent& balance) {
    broadcastMessage(ws_events::bankTransferMessage("bank_transfer.bank_balance", balance.req_id,
                                                    balanceData(balance)));
}
