/*
 * Gives test code direct access to a live CTPTraderHandler by binding references to its fields, so
 * a read or write through the peer acts on the handler itself. The peer() helper builds a
 * temporary view from a handler, while the nested Slot struct names the callback fields without
 * needing a handler at all. Private names resolve here because the handler has to befriend this
 * class by name, so renaming the class means changing that declaration too. Neither route takes a
 * lock or calls a setter: a test that touches state while handler threads run must do its own
 * synchronising.
 */
#pragma once

// Reaches the trader handler's private state (flags, order references, evidence, callback
// slots) for tests and benchmarks that set up or inspect what only the broker would change.
// Each member is a reference to the handler's member of the same name.

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "adapters/ctp/ctp_trader_handler.h"

// A view that owns nothing. It must not outlive the handler it was built from, or its references
// dangle. Copying a peer gives a second view of the same handler, and the reference members rule
// out assignment, so a peer can't be pointed at another handler later.
class CTPTraderHandlerTestPeer {
  public:
    // Binds references and changes nothing in the handler, so building a peer in the middle of a
    // test has no side effect. A field added below also needs an entry in this list, because a
    // reference left unbound fails to compile. A missing entry in Slot gives no such error until
    // some helper asks for it.
    explicit CTPTraderHandlerTestPeer(CTPTraderHandler& h)
        : trader_api(h.trader_api),
          config(h.config),
          instance_name(h.instance_name),
          log_prefix(h.log_prefix),
          is_primary(h.is_primary),
          connected(h.connected),
          authenticated(h.authenticated),
          logged_in(h.logged_in),
          settlement_confirmed(h.settlement_confirmed),
          auto_login(h.auto_login),
          request_id(h.request_id),
          trading_day(h.trading_day),
          front_id(h.front_id),
          session_id(h.session_id),
          max_order_ref(h.max_order_ref),
          order_ref_mutex(h.order_ref_mutex),
          last_order_ref(h.last_order_ref),
          evidence_mutex(h.evidence_mutex),
          evidence_cv(h.evidence_cv),
          pending_evidence(h.pending_evidence),
          orderCallback(h.orderCallback),
          execOrderCallback(h.execOrderCallback),
          tradeCallback(h.tradeCallback),
          instrumentStatusCallback(h.instrumentStatusCallback),
          positionCallback(h.positionCallback),
          positionDetailCallback(h.positionDetailCallback),
          positionCombineCallback(h.positionCombineCallback),
          accountCallback(h.accountCallback),
          investorCallback(h.investorCallback),
          errorCallback(h.errorCallback),
          orderActionErrorCallback(h.orderActionErrorCallback),
          execOrderErrorCallback(h.execOrderErrorCallback),
          connectionCallback(h.connectionCallback),
          settlementInfoConfirmCallback(h.settlementInfoConfirmCallback),
          settlementInfoCallback(h.settlementInfoCallback),
          passwordUpdateCallback(h.passwordUpdateCallback),
          exchangeCallback(h.exchangeCallback),
          productCallback(h.productCallback),
          instrumentCallback(h.instrumentCallback),
          brokerTradingParamsCallback(h.brokerTradingParamsCallback),
          contractBankCallback(h.contractBankCallback),
          signedBankAccountCallback(h.signedBankAccountCallback),
          bankBusinessCallback(h.bankBusinessCallback),
          transferSerialCallback(h.transferSerialCallback),
          commissionRateCallback(h.commissionRateCallback),
          optionCommissionRateCallback(h.optionCommissionRateCallback),
          marginRateCallback(h.marginRateCallback),
          optionTradeCostCallback(h.optionTradeCostCallback),
          callback_mutex(h.callback_mutex),
          state_mutex(h.state_mutex),
          api_mutex(h.api_mutex),
          pending_password_request_id(h.pending_password_request_id),
          pending_password_user(h.pending_password_user),
          pending_password_new(h.pending_password_new) {}

    // Pointers to the callback slots, for helpers that call one slot as the handler would.
    struct Slot {
        // These are pointers to data members, not to one handler's callback, so they need an
        // object to become usable: handler.*Slot::orderCallback yields that handler's field.
        // Access is checked here, where the private name is written, so a helper can apply the
        // pointer without being a friend itself.
        static constexpr auto orderCallback = &CTPTraderHandler::orderCallback;
        static constexpr auto execOrderCallback = &CTPTraderHandler::execOrderCallback;
        static constexpr auto tradeCallback = &CTPTraderHandler::tradeCallback;
        static constexpr auto instrumentStatusCallback =
            &CTPTraderHandler::instrumentStatusCallback;
        static constexpr auto positionCallback = &CTPTraderHandler::positionCallback;
        static constexpr auto positionDetailCallback = &CTPTraderHandler::positionDetailCallback;
        static constexpr auto positionCombineCallback = &CTPTraderHandler::positionCombineCallback;
        static constexpr auto accountCallback = &CTPTraderHandler::accountCallback;
        static constexpr auto investorCallback = &CTPTraderHandler::investorCallback;
        static constexpr auto errorCallback = &CTPTraderHandler::errorCallback;
        static constexpr auto orderActionErrorCallback =
            &CTPTraderHandler::orderActionErrorCallback;
        static constexpr auto execOrderErrorCallback = &CTPTraderHandler::execOrderErrorCallback;
        static constexpr auto connectionCallback = &CTPTraderHandler::connectionCallback;
        static constexpr auto settlementInfoConfirmCallback =
            &CTPTraderHandler::settlementInfoConfirmCallback;
        static constexpr auto settlementInfoCallback = &CTPTraderHandler::settlementInfoCallback;
        static constexpr auto passwordUpdateCallback = &CTPTraderHandler::passwordUpdateCallback;
        static constexpr auto exchangeCallback = &CTPTraderHandler::exchangeCallback;
        static constexpr auto productCallback = &CTPTraderHandler::productCallback;
        static constexpr auto instrumentCallback = &CTPTraderHandler::instrumentCallback;
        static constexpr auto brokerTradingParamsCallback =
            &CTPTraderHandler::brokerTradingParamsCallback;
        static constexpr auto contractBankCallback = &CTPTraderHandler::contractBankCallback;
        static constexpr auto signedBankAccountCallback =
            &CTPTraderHandler::signedBankAccountCallback;
        static constexpr auto bankBusinessCallback = &CTPTraderHandler::bankBusinessCallback;
        static constexpr auto transferSerialCallback = &CTPTraderHandler::transferSerialCallback;
        static constexpr auto commissionRateCallback = &CTPTraderHandler::commissionRateCallback;
        static constexpr auto optionCommissionRateCallback =
            &CTPTraderHandler::optionCommissionRateCallback;
        static constexpr auto marginRateCallback = &CTPTraderHandler::marginRateCallback;
        static constexpr auto optionTradeCostCallback = &CTPTraderHandler::optionTradeCostCallback;
    };

    // Refers to the atomic holder, not to the API object. Storing another pointer swaps what the
    // handler will load next, but neither releases the old object nor gives the handler ownership
    // of the new one.
    std::atomic<CThostFtdcTraderApi*>& trader_api;
    // Writes change the configuration in place, so they can affect just what the handler reads
    // from it afterwards; values it has already used are not applied again.
    CTPProviderConfig& config;
    std::string& instance_name;
    std::string& log_prefix;
    // A plain bool, unlike the atomic flags after it, so changing it while another thread reads it
    // is a data race.
    bool& is_primary;
    // Setting this or the following flags by hand changes the value alone. No request goes to the
    // broker and no callback runs as a result of the store.
    std::atomic<bool>& connected;
    std::atomic<bool>& authenticated;
    std::atomic<bool>& logged_in;
    std::atomic<bool>& settlement_confirmed;
    std::atomic<bool>& auto_login;
    // Holds the last number handed out, not the next one. The reference tests rely on this: after
    // a query returns its id, load() gives that same id, and it stays 0 while queries are refused
    // before login.
    std::atomic<int32_t>& request_id;
    std::string& trading_day;
    std::atomic<int32_t>& front_id;
    std::atomic<int32_t>& session_id;
    std::atomic<int32_t>& max_order_ref;
    std::mutex& order_ref_mutex;
    // Not atomic, so a test needs a lock shared with the handler's threads before it reads or
    // writes this alongside them.
    int32_t& last_order_ref;
    std::mutex& evidence_mutex;
    // Changing the state that a waiter checks does not wake it. A test that wants to release a
    // waiting thread must also notify here after making the change.
    std::condition_variable& evidence_cv;
    // Changes go straight into the handler's map. References to an entry survive inserts and
    // erasures of other keys, but end when that entry is erased.
    std::map<std::string, CTPTraderHandler::PendingOrderEvidence>& pending_evidence;
    // From here to optionTradeCostCallback the fields are the callback slots themselves. Assigning
    // one replaces what the handler holds, without passing through any registration method.
    CTPTraderHandler::OrderCallback& orderCallback;
    CTPTraderHandler::ExecOrderCallback& execOrderCallback;
    CTPTraderHandler::TradeCallback& tradeCallback;
    CTPTraderHandler::InstrumentStatusCallback& instrumentStatusCallback;
    CTPTraderHandler::PositionCallback& positionCallback;
    CTPTraderHandler::PositionDetailCallback& positionDetailCallback;
    CTPTraderHandler::PositionCombineCallback& positionCombineCallback;
    CTPTraderHandler::AccountCallback& accountCallback;
    CTPTraderHandler::InvestorCallback& investorCallback;
    CTPTraderHandler::ErrorCallback& errorCallback;
    CTPTraderHandler::OrderActionErrorCallback& orderActionErrorCallback;
    CTPTraderHandler::ExecOrderErrorCallback& execOrderErrorCallback;
    CTPTraderHandler::ConnectionCallback& connectionCallback;
    CTPTraderHandler::SettlementInfoConfirmCallback& settlementInfoConfirmCallback;
    CTPTraderHandler::SettlementInfoCallback& settlementInfoCallback;
    CTPTraderHandler::PasswordUpdateCallback& passwordUpdateCallback;
    CTPTraderHandler::ExchangeCallback& exchangeCallback;
    CTPTraderHandler::ProductCallback& productCallback;
    CTPTraderHandler::InstrumentCallback& instrumentCallback;
    CTPTraderHandler::BrokerTradingParamsCallback& brokerTradingParamsCallback;
    CTPTraderHandler::ContractBankCallback& contractBankCallback;
    CTPTraderHandler::SignedBankAccountCallback& signedBankAccountCallback;
    CTPTraderHandler::BankBusinessCallback& bankBusinessCallback;
    CTPTraderHandler::TransferSerialCallback& transferSerialCallback;
    CTPTraderHandler::CommissionRateCallback& commissionRateCallback;
    CTPTraderHandler::OptionCommissionRateCallback& optionCommissionRateCallback;
    CTPTraderHandler::MarginRateCallback& marginRateCallback;
    CTPTraderHandler::OptionTradeCostCallback& optionTradeCostCallback;
    // A std::mutex is not recursive: a test that holds this one must not call, on the same thread,
    // a handler method that locks it too.
    std::mutex& callback_mutex;
    std::mutex& state_mutex;
    // Being a shared_mutex, it can be held in two ways. A test holding it exclusively keeps out
    // shared and exclusive lockers alike, while a shared hold still lets other shared lockers in.
    std::shared_mutex& api_mutex;
    // This and the two strings after it are separate plain fields. Setting them takes three steps,
    // so another thread could see a half-changed set unless a lock covers all three.
    int& pending_password_request_id;
    std::string& pending_password_user;
    std::string& pending_password_new;
};

// peer(handler).logged_in, peer(*handler).orderCallback, ...
inline CTPTraderHandlerTestPeer peer(CTPTraderHandler& h) { return CTPTraderHandlerTestPeer(h); }
