#pragma once

// A gateway whose main trader is logged in to the simulated front, with that front's bank
// answers wired to the gateway's bank handlers as the registered callbacks do, and the bank
// events and account refreshes the gateway produces collected for the test.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/types_events.h"
#include "forwarding_ports.h"
#include "gateway_sim_session.h"
#include "ports/trading/trading_api.h"

namespace banktest {

namespace pt = ports::trading;
namespace gt = gateway::types;
using Type = GatewayService::Event::Type;

constexpr const char* kAccount = "6222020200112233";
constexpr const char* kFundPassword = "fund1";
constexpr const char* kBankPassword = "bankpw1";

// User "u1" (fund password "fund1") with three signed accounts and a destroyed one between
// them: bank 1 CNY (50000, bank password "bankpw1"), the destroyed bank 9, bank 2 CNY, bank 3 USD.
inline std::string bankFixture() {
    return R"({
      "trading_day": "20261214",
      "broker_id": "9999",
      "require_authentication": false,
      "market": {"ticks_per_second": 0},
      "exchanges": [{"exchange_id": "SHFE", "name": "上海期货交易所"}],
      "products": [{"product_id": "rb", "name": "螺纹钢", "exchange_id": "SHFE",
                    "volume_multiple": 10, "price_tick": 1}],
      "instruments": [{"instrument_id": "rb2610", "exchange_id": "SHFE", "name": "螺纹钢2610",
                       "product_id": "rb", "volume_multiple": 10, "price_tick": 1,
                       "last_price": 3500}],
      "contract_banks": [{"bank_id": "1", "name": "工商银行"}, {"bank_id": "2", "name": "农业银行"}],
      "users": [
        {"user_id": "u1", "password": "pw1", "fund_password": "fund1",
         "account": {"pre_balance": 1000000},
         "bank_accounts": [
           {"bank_id": "1", "bank_account": "6222020200112233", "password": "bankpw1",
            "balance": 50000, "customer_name": "张三", "identified_card_no": "110101199001011234"},
           {"bank_id": "9", "bank_account": "6200000000009999", "open_or_destroy": "0"},
           {"bank_id": "2", "bank_account": "6228480000000002", "balance": 1000},
           {"bank_id": "3", "bank_account": "6013820000000003", "currency_id": "USD",
            "balance": 700}]}
      ]
    })";
}

// The same bank account signed in two currencies (branches "0001" CNY and "0002" USD), and no
// contract bank.
inline std::string currencyFixture() {
    return R"({
      "trading_day": "20261214",
      "broker_id": "9999",
      "require_authentication": false,
      "market": {"ticks_per_second": 0},
      "users": [
        {"user_id": "u1", "password": "pw1", "fund_password": "fund1",
         "bank_accounts": [
           {"bank_id": "1", "bank_branch_id": "0001", "bank_account": "6222020200112233",
            "currency_id": "CNY", "balance": 50000},
           {"bank_id": "1", "bank_branch_id": "0002", "bank_account": "6222020200112233",
            "currency_id": "USD", "balance": 900}]}
      ]
    })";
}

// A trader that hands everything to the real adapter; a test runs its own step inside the
// bank call, after the real send, while the gateway is still in it.
class InterceptingTrader : public gwtest::ForwardingTradingApi {
  public:
    using gwtest::ForwardingTradingApi::ForwardingTradingApi;
    std::function<void(const pt::BankTransferSubmit&, std::uint64_t requestId)> duringSend;
    std::vector<pt::BankTransferSubmit> submits;  // what the gateway sent, in order

    pt::RequestResult submitBankToFuture(const pt::BankTransferSubmit& request,
                                         pt::RequestIdCallback onRequestId) override {
        return intercept(request, onRequestId, [&](pt::RequestIdCallback cb) {
            return ForwardingTradingApi::submitBankToFuture(request, std::move(cb));
        });
    }

  private:
    template <typename Send>
    pt::RequestResult intercept(const pt::BankTransferSubmit& request,
                                const pt::RequestIdCallback& onRequestId, Send&& send) {
        submits.push_back(request);
        std::uint64_t id = 0;
        auto result = send([&](std::uint64_t reported) {
            id = reported;
            if (onRequestId) onRequestId(reported);
        });
        if (duringSend) duringSend(request, id);
        return result;
    }
};

class BankSim : public gwtest::SimQuerySession {
  public:
    explicit BankSim(const std::string& fixture = bankFixture())
        : gwtest::SimQuerySession(true, fixture) {
        skipPacingWaits();
        auto& cb = *session->callbacks;
        cb.setRawContractBankCallback(
            [this](const pt::ContractBankUpdate& u) { peer.handleContractBank(u); });
        cb.setRawSignedBankAccountCallback(
            [this](const pt::SignedBankAccountUpdate& u) { peer.handleSignedBankAccount(u); });
        cb.setRawTransferSerialCallback(
            [this](const pt::TransferSerialUpdate& u) { peer.handleTransferSerial(u); });
        cb.setRawBankBusinessCallback(
            [this](const pt::BankBusinessUpdate& u) { peer.handleBankBusiness(u); });
    }

    ~BankSim() {
        auto& cb = *session->callbacks;
        cb.setRawContractBankCallback(nullptr);
        cb.setRawSignedBankAccountCallback(nullptr);
        cb.setRawTransferSerialCallback(nullptr);
        cb.setRawBankBusinessCallback(nullptr);
    }

    // Events of one kind the gateway queued, in order; each call collects the new ones.
    template <typename Event>
    std::vector<Event> events(Type type) {
        std::lock_guard<std::mutex> lock(collectedMutex);
        for (const auto& e : peer.takeQueuedEvents<Event>(type)) store<Event>().push_back(*e);
        return store<Event>();
    }
    // Waits until n events of the kind were queued.
    template <typename Event>
    std::vector<Event> waitEvents(Type type, std::size_t n) {
        EXPECT_TRUE(testutil::waitFor([&] { return events<Event>(type).size() >= n; }))
            << "expected " << n << " events of kind " << static_cast<int>(type);
        return events<Event>(type);
    }
    std::vector<gt::BankTransferResultEvent> waitResults(std::size_t n) {
        return waitEvents<gt::BankTransferResultEvent>(Type::BankTransferResult, n);
    }
    std::vector<gt::BankTransferResultEvent> results() {
        return events<gt::BankTransferResultEvent>(Type::BankTransferResult);
    }
    // The final event of a transfer, once it came and the slot is free again. Its response
    // may have come during the send together with the notice (then only the notice counts),
    // so this does not say how many events came before it.
    gt::BankTransferResultEvent waitFinal(const std::string& reqId) {
        gt::BankTransferResultEvent last;
        EXPECT_TRUE(testutil::waitFor([&] {
            for (const auto& r : results()) {
                if (r.req_id == reqId && (r.stage == "succeeded" || r.stage == "failed")) {
                    last = r;
                    return !inFlight();
                }
            }
            return false;
        })) << "no final result for " << reqId;
        return last;
    }

    // The signed-account query answered in full: its events.
    std::vector<gt::SignedBankAccountEvent> querySignedAccounts(const std::string& reqId = "s1") {
        const std::size_t before = events<gt::SignedBankAccountEvent>(Type::SignedBankAccount).size();
        EXPECT_EQ(service.querySignedBankAccounts(reqId), 0);
        EXPECT_TRUE(testutil::waitFor([&] {
            const auto all = events<gt::SignedBankAccountEvent>(Type::SignedBankAccount);
            return all.size() > before && all.back().is_last;
        }));
        const auto all = events<gt::SignedBankAccountEvent>(Type::SignedBankAccount);
        return std::vector<gt::SignedBankAccountEvent>(
            all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }

    int deposit(const std::string& reqId, double amount, const std::string& bankPassword =
                                                             kBankPassword) {
        return service.submitBankTransfer(reqId, "deposit", "1", kAccount, "CNY", amount,
                                          kFundPassword, bankPassword);
    }

    // Puts an intercepting trader in front of the session's adapter as the main trader.
    std::shared_ptr<InterceptingTrader> intercept() {
        auto trader = std::make_shared<InterceptingTrader>(session->trading);
        peer.installAdapters(trader, nullptr);
        return trader;
    }

    // Account refreshes posted to the (not started) control thread so far.
    std::size_t refreshes() { return peer.queuedControlTasks(); }

    bool inFlight() {
        auto& b = peer.bankTransfer();
        std::lock_guard<std::mutex> lock(b.bankTransferMutex);
        return b.bankTransferInFlight.has_value();
    }
    std::vector<GatewayService::SignedBankAccountRecord> signedAccounts() {
        auto& b = peer.bankTransfer();
        std::lock_guard<std::mutex> lock(b.bankTransferMutex);
        return b.signedBankAccounts;
    }

  private:
    template <typename Event>
    std::vector<Event>& store();

    std::mutex collectedMutex;
    std::vector<gt::BankTransferResultEvent> resultEvents;
    std::vector<gt::BankBalanceEvent> balanceEvents;
    std::vector<gt::SignedBankAccountEvent> signedEvents;
    std::vector<gt::ContractBankEvent> contractEvents;
    std::vector<gt::TransferSerialEvent> serialEvents;
};

template <>
inline std::vector<gt::BankTransferResultEvent>& BankSim::store() { return resultEvents; }
template <>
inline std::vector<gt::BankBalanceEvent>& BankSim::store() { return balanceEvents; }
template <>
inline std::vector<gt::SignedBankAccountEvent>& BankSim::store() { return signedEvents; }
template <>
inline std::vector<gt::ContractBankEvent>& BankSim::store() { return contractEvents; }
template <>
inline std::vector<gt::TransferSerialEvent>& BankSim::store() { return serialEvents; }

}  // namespace banktest
