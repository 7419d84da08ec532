#pragma once

// Bank-futures transfers and bank queries: the one transfer or balance request being sent or
// awaited, the answers that arrive while it is still being sent, the bank queries in flight
// and the latest complete list of signed bank accounts, from which a transfer takes its
// account.
//
// Lock: bankTransferMutex guards everything here. It is a leaf: never held across a broker
// call, a pushed event or a posted task, and no other gateway lock is taken under it.
//
// Bank accounts, passwords and holder identity are secrets: a log line names an account only by
// its last four characters (bankAccountTail).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "gateway/gateway_service.h"
#include "ports/trading/records.h"

// The request being sent or awaited.
struct GatewayService::BankSlot {
    std::string req_id;  // the client's, echoed by the result events
    std::string kind;    // "deposit", "withdraw" or "balance"
    std::uint64_t ctp_request_id = 0;  // 0 while sending
    double amount = 0.0;               // 0 for "balance"
    std::string bank_id;
    std::string bank_account;
    std::string currency_id;
    std::chrono::steady_clock::time_point sent_at{};  // when the broker API took it
    bool response_accepted = false;  // an accepted response came; later ones are ignored
    bool timeout_reported = false;   // the "unknown" result went out
};

// One signed bank account, as the broker's signed-account row gives it.
struct GatewayService::SignedBankAccountRecord {
    std::string bank_id;
    std::string bank_branch_id;
    std::string broker_branch_id;
    std::string bank_account;
    std::string currency_id;
    std::string identified_card_no;
    std::string customer_name;
    std::string long_customer_name;
    char bank_acc_type = 0;
    char cust_type = 0;
    char id_card_type = 0;
};

namespace gateway_detail {

struct BankTransferState {
    std::mutex bankTransferMutex;

    // ---- Transfers: Idle -> Sending -> In flight -> Idle ----
    std::optional<GatewayService::BankSlot> bankTransferSending;
    // Which send owns bankTransferSending; a session clear during the send makes it stale.
    std::uint64_t sendingToken = 0;
    std::optional<GatewayService::BankSlot> bankTransferInFlight;
    // Answers that arrived while the request was still being handed to the broker API.
    std::optional<ports::trading::BankBusinessUpdate> parkedBankResponse;
    std::optional<ports::trading::BankBusinessUpdate> parkedBankNotice;
    // How long a request may wait for its final answer before "unknown" is reported.
    std::chrono::nanoseconds bankTransferDeadline{GatewayService::kBankTransferDeadline};

    // ---- Bank queries ----
    std::unordered_map<std::uint64_t, std::string> bankQueryRequests;  // broker id -> req_id
    std::unordered_map<std::uint64_t, std::vector<GatewayService::SignedBankAccountRecord>>
        signedAccountBuffers;
    std::vector<GatewayService::SignedBankAccountRecord> signedBankAccounts;
};

// The last four characters of an account, or the whole text when it has four or fewer.
inline std::string bankAccountTail(const std::string& account) {
    return account.size() > 4 ? account.substr(account.size() - 4) : account;
}

}  // namespace gateway_detail
