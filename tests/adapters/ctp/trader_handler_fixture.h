/*
 * Gives the trader handler tests a recorder that fills the handler's callback slots, and builders
 * for the records they send. A slot lambda copies its arguments into a plain value, appends it to
 * a vector under one mutex and then wakes the waiters, so a test thread can block in waitFor until
 * the handler has delivered what it expects. Call install before the traffic it should capture,
 * and keep the recorder alive as long as the slots can fire, because the lambdas hold a raw this.
 * The vectors are public and don't lock themselves: read them inside waitFor or locked while
 * callbacks may still arrive.
 */
#pragma once

// Records every callback slot call of a CTPTraderHandler so tests can wait on and inspect them.

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/ctp/ctp_trader_handler.h"
#include "trader_handler_peer.h"

namespace traderfix {

// One delivered record with the arguments that came with it. Fields a slot does not supply keep
// their defaults, so from_query false or request_id 0 may only mean that the slot has no such
// argument.
template <typename T>
struct Row {
    T record;
    bool present = true;
    bool is_last = false;
    bool from_query = false;
    int request_id = 0;
    int error_id = 0;
    std::string error_msg;
};

// The comparison covers the three flags together, so a test can wait for one exact state such as
// {true, true, true}.
struct Connection {
    bool connected, logged_in, settlement_confirmed;
    bool operator==(const Connection& o) const {
        return connected == o.connected && logged_in == o.logged_in &&
               settlement_confirmed == o.settlement_confirmed;
    }
};

// Shared by the three error slots. install fills it by position, so a new or moved field must be
// matched in the brace lists there.
struct ErrorCall {
    int request_id = 0;
    int error_id = 0;
    std::string label;
    bool has_record = false;
    std::string order_ref;  // the order, action or exercise record's reference
    // The order action slot uses this field too, with 1 for the input action and 3 for the action
    // record. 0 means that no record came, and it is also what the plain order error slot stores.
    int which = 0;          // exercise slot: 1 input order, 2 input action, 3 action record
};

// The slot passes four pointers that may be null. The records are kept as copies, so a test does
// not depend on how long the originals live, and the has_ flags tell a null pointer from a record
// full of zeros.
struct BankCall {
    CTPTraderHandler::BankSpiKind kind;
    bool has_req_transfer, has_rsp_transfer, has_req_query, has_notify_query;
    CThostFtdcReqTransferField req_transfer;
    CThostFtdcRspTransferField rsp_transfer;
    CThostFtdcReqQueryAccountField req_query;
    CThostFtdcNotifyQueryAccountField notify_query;
    int request_id, error_id;
    std::string error_msg;
};

// T must be a plain C struct, since memset would wreck a member such as std::string. Clearing the
// raw bytes also clears text behind a terminator, which isAllZero looks at.
template <typename T>
T zeroed() {
    T t;
    std::memset(&t, 0, sizeof(t));
    return t;
}

// Compares raw bytes, not field values: a text field that starts with a zero byte but has
// leftovers behind it fails, and so does a double holding -0.0.
template <typename T>
bool isAllZero(const T& t) {
    const auto* p = reinterpret_cast<const unsigned char*>(&t);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

// The mutex and condition variable make it neither copyable nor movable, which keeps the this
// captured by install pointing at the right object.
class Recorder {
  public:
    // The vectors keep arrival order. Tests depend on that when they read front(), back() or a
    // fixed index.
    std::vector<Connection> connections;
    std::vector<ErrorCall> errors;
    std::vector<ErrorCall> action_errors;
    std::vector<ErrorCall> exec_errors;
    std::vector<Row<CThostFtdcOrderField>> orders;
    std::vector<Row<CThostFtdcTradeField>> trades;
    std::vector<Row<CThostFtdcExecOrderField>> exec_orders;
    std::vector<CThostFtdcInstrumentStatusField> instrument_status;
    std::vector<Row<CThostFtdcInvestorPositionField>> positions;
    std::vector<Row<CThostFtdcInvestorPositionDetailField>> position_details;
    std::vector<Row<CThostFtdcInvestorPositionCombineDetailField>> position_combines;
    std::vector<Row<CThostFtdcTradingAccountField>> accounts;
    std::vector<Row<CThostFtdcInvestorField>> investors;
    std::vector<Row<CThostFtdcSettlementInfoConfirmField>> settlement_confirms;
    std::vector<Row<CThostFtdcSettlementInfoField>> settlement_infos;
    std::vector<std::pair<bool, int>> password_updates;  // success, error id
    std::vector<Row<CThostFtdcExchangeField>> exchanges;
    std::vector<Row<CThostFtdcProductField>> products;
    std::vector<Row<CThostFtdcInstrumentField>> instruments;
    std::vector<Row<CThostFtdcBrokerTradingParamsField>> broker_params;
    std::vector<Row<CThostFtdcContractBankField>> contract_banks;
    std::vector<Row<CThostFtdcAccountregisterField>> signed_accounts;
    std::vector<Row<CThostFtdcTransferSerialField>> transfer_serials;
    std::vector<BankCall> bank_calls;
    std::vector<Row<CThostFtdcInstrumentCommissionRateField>> commission_rates;
    std::vector<Row<CThostFtdcOptionInstrCommRateField>> option_commission_rates;
    std::vector<Row<CThostFtdcInstrumentMarginRateField>> margin_rates;
    std::vector<Row<CThostFtdcOptionInstrTradeCostField>> trade_costs;

    // Waits (generous timeout) until pred() holds, evaluated under the recorder's lock.
    bool waitFor(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
        // The mutex is not recursive, so pred must not call locked or waitFor. A predicate that
        // already holds returns at once.
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns the last value of pred, so false means the time ran out. pred is checked again
        // when add notifies; a condition that changes elsewhere, such as a log line, wakes nobody
        // by itself.
        return cv_.wait_for(lock, timeout, pred);
    }

    // Runs fn under the recorder's lock (to read the vectors while callbacks may still arrive).
    template <typename Fn>
    auto locked(Fn fn) {
        // The auto return type drops references, so the caller gets a copy made while the lock was
        // held. fn must not lock the recorder again.
        std::lock_guard<std::mutex> lock(mutex_);
        return fn();
    }

    // Takes no lock itself, so it can be used inside a waitFor predicate. It is false before the
    // first connection callback.
    bool lastConnectionIs(Connection c) { return !connections.empty() && connections.back() == c; }

    // Holds the handler's callback_mutex for the whole replacement, so code that takes the same
    // mutex sees none or all of the new slots. Earlier slots are overwritten: a test that wants to
    // wrap one has to do so after this call.
    void install(CTPTraderHandler& h) {
        std::lock_guard<std::mutex> slots(peer(h).callback_mutex);
        peer(h).connectionCallback = [this](bool c, bool l, bool s) {
            // The inner lambda may capture by reference because add runs it before returning. The
            // outer one stays in the handler, so it captures only this.
            add([&] { connections.push_back({c, l, s}); });
        };
        peer(h).errorCallback = [this](int id, const CThostFtdcRspInfoField& info,
                                 const std::string& label, const CThostFtdcInputOrderField* order) {
            // A null order is stored as has_record false with an empty order_ref, which differs
            // from a record whose reference is empty.
            ErrorCall e{id,
                        info.ErrorID,
                        label,
                        order != nullptr,
                        order ? std::string(order->OrderRef) : std::string(),
                        0};
            add([&] { errors.push_back(e); });
        };
        peer(h).orderActionErrorCallback = [this](int id, const CThostFtdcRspInfoField& info,
                                            const std::string& label,
                                            const CThostFtdcInputOrderActionField* input,
                                            const CThostFtdcOrderActionField* action) {
            // If both records come, the input action wins for the reference as well as for which.
            ErrorCall e{id,
                        info.ErrorID,
                        label,
                        input != nullptr || action != nullptr,
                        input ? std::string(input->OrderRef)
                              : (action ? std::string(action->OrderRef) : std::string()),
                        input ? 1 : (action ? 3 : 0)};
            add([&] { action_errors.push_back(e); });
        };
        peer(h).execOrderErrorCallback = [this](int id, const CThostFtdcRspInfoField& info,
                                          const std::string& label,
                                          const CThostFtdcInputExecOrderField* input,
                                          const CThostFtdcInputExecOrderActionField* input_action,
                                          const CThostFtdcExecOrderActionField* action) {
            // which names the first non-null record in the order input, input action, action. The
            // reference starts empty and is filled in below.
            ErrorCall e{id,
                        info.ErrorID,
                        label,
                        input || input_action || action,
                        std::string(),
                        input ? 1 : (input_action ? 2 : (action ? 3 : 0))};
            if (input) e.order_ref = input->ExecOrderRef;
            if (input_action) e.order_ref = input_action->ExecOrderRef;
            if (action) e.order_ref = action->ExecOrderRef;
            add([&] { exec_errors.push_back(e); });
        };
        // The order, trade, exercise order and settlement confirmation slots pass their own query
        // flag, which tells an answer to a query from an unasked return. The other slots stored as
        // rows have none and get false.
        peer(h).orderCallback = [this](const CThostFtdcOrderField& r, bool last, bool q, int id) {
            add([&] { orders.push_back(row(r, last, q, id)); });
        };
        peer(h).tradeCallback = [this](const CThostFtdcTradeField& r, bool last, bool q, int id) {
            add([&] { trades.push_back(row(r, last, q, id)); });
        };
        peer(h).execOrderCallback = [this](const CThostFtdcExecOrderField& r, bool last, bool q, int id) {
            add([&] { exec_orders.push_back(row(r, last, q, id)); });
        };
        // This slot brings neither a last flag nor a request id, so the bare record is stored
        // without a Row.
        peer(h).instrumentStatusCallback = [this](const CThostFtdcInstrumentStatusField& r) {
            add([&] { instrument_status.push_back(r); });
        };
        peer(h).positionCallback = [this](const CThostFtdcInvestorPositionField& r, bool last, int id) {
            add([&] { positions.push_back(row(r, last, false, id)); });
        };
        peer(h).positionDetailCallback = [this](const CThostFtdcInvestorPositionDetailField& r, bool last,
                                          int id) {
            add([&] { position_details.push_back(row(r, last, false, id)); });
        };
        peer(h).positionCombineCallback = [this](const CThostFtdcInvestorPositionCombineDetailField& r,
                                           bool last, int id) {
            add([&] { position_combines.push_back(row(r, last, false, id)); });
        };
        peer(h).accountCallback = [this](const CThostFtdcTradingAccountField& r, bool last, int id) {
            add([&] { accounts.push_back(row(r, last, false, id)); });
        };
        peer(h).investorCallback = [this](const CThostFtdcInvestorField& r, bool last, int id) {
            add([&] { investors.push_back(row(r, last, false, id)); });
        };
        peer(h).settlementInfoConfirmCallback = [this](const CThostFtdcSettlementInfoConfirmField& r,
                                                 bool last, bool q, int id) {
            add([&] { settlement_confirms.push_back(row(r, last, q, id)); });
        };
        peer(h).settlementInfoCallback = [this](const CThostFtdcSettlementInfoField& r, bool last,
                                          int id) {
            add([&] { settlement_infos.push_back(row(r, last, false, id)); });
        };
        peer(h).passwordUpdateCallback = [this](bool ok, const CThostFtdcRspInfoField* info) {
            // A null info is stored as 0, so an error id of 0 does not show whether an info record
            // came at all.
            add([&] { password_updates.emplace_back(ok, info ? info->ErrorID : 0); });
        };
        peer(h).exchangeCallback = [this](const CThostFtdcExchangeField& r, bool last, int id) {
            add([&] { exchanges.push_back(row(r, last, false, id)); });
        };
        peer(h).productCallback = [this](const CThostFtdcProductField& r, bool last, int id) {
            add([&] { products.push_back(row(r, last, false, id)); });
        };
        peer(h).instrumentCallback = [this](const CThostFtdcInstrumentField& r, bool last, int id) {
            add([&] { instruments.push_back(row(r, last, false, id)); });
        };
        peer(h).brokerTradingParamsCallback = [this](const CThostFtdcBrokerTradingParamsField& r,
                                               bool last, int id) {
            add([&] { broker_params.push_back(row(r, last, false, id)); });
        };
        // The three bank query slots pass a pointer and the error in one call, so an error without
        // a record lands in the same vector as the rows. That is why they go through prow.
        peer(h).contractBankCallback = [this](const CThostFtdcContractBankField* r, bool last, int id,
                                        int err, const std::string& msg) {
            add([&] { contract_banks.push_back(prow(r, last, id, err, msg)); });
        };
        peer(h).signedBankAccountCallback = [this](const CThostFtdcAccountregisterField* r, bool last,
                                             int id, int err, const std::string& msg) {
            add([&] { signed_accounts.push_back(prow(r, last, id, err, msg)); });
        };
        peer(h).transferSerialCallback = [this](const CThostFtdcTransferSerialField* r, bool last, int id,
                                          int err, const std::string& msg) {
            add([&] { transfer_serials.push_back(prow(r, last, id, err, msg)); });
        };
        peer(h).bankBusinessCallback =
            [this](CTPTraderHandler::BankSpiKind kind, const CThostFtdcReqTransferField* a,
                   const CThostFtdcRspTransferField* b, const CThostFtdcReqQueryAccountField* c,
                   const CThostFtdcNotifyQueryAccountField* d, int id, int err,
                   const std::string& msg) {
                // Null pointers are replaced by zeroed records, so the stored call has no
                // indeterminate bytes that a test could read by mistake.
                BankCall call{kind,
                              a != nullptr,
                              b != nullptr,
                              c != nullptr,
                              d != nullptr,
                              a ? *a : zeroed<CThostFtdcReqTransferField>(),
                              b ? *b : zeroed<CThostFtdcRspTransferField>(),
                              c ? *c : zeroed<CThostFtdcReqQueryAccountField>(),
                              d ? *d : zeroed<CThostFtdcNotifyQueryAccountField>(),
                              id,
                              err,
                              msg};
                add([&] { bank_calls.push_back(call); });
            };
        peer(h).commissionRateCallback = [this](const CThostFtdcInstrumentCommissionRateField& r,
                                          bool last) {
            // The two commission slots give no request id; the 0 is a filler and can't be matched
            // with a request.
            add([&] { commission_rates.push_back(row(r, last, false, 0)); });
        };
        peer(h).optionCommissionRateCallback = [this](const CThostFtdcOptionInstrCommRateField& r,
                                                bool last) {
            add([&] { option_commission_rates.push_back(row(r, last, false, 0)); });
        };
        peer(h).marginRateCallback = [this](const CThostFtdcInstrumentMarginRateField& r, bool last,
                                      int id) {
            add([&] { margin_rates.push_back(row(r, last, false, id)); });
        };
        peer(h).optionTradeCostCallback = [this](const CThostFtdcOptionInstrTradeCostField& r, bool last,
                                           int id) {
            add([&] { trade_costs.push_back(row(r, last, false, id)); });
        };
    }

  private:
    // Leaves present, error_id and error_msg at their defaults, because the slots that use it pass
    // a reference and no error.
    template <typename T>
    static Row<T> row(const T& r, bool last, bool q, int id) {
        Row<T> out;
        out.record = r;
        out.is_last = last;
        out.from_query = q;
        out.request_id = id;
        return out;
    }
    // With r null, last true and err 90 the row has present false, is_last true, error_id 90 and a
    // zeroed record. Check present before reading the record.
    template <typename T>
    static Row<T> prow(const T* r, bool last, int id, int err, const std::string& msg) {
        Row<T> out;
        out.record = r ? *r : zeroed<T>();
        out.present = r != nullptr;
        out.is_last = last;
        out.request_id = id;
        out.error_id = err;
        out.error_msg = msg;
        return out;
    }
    // The change is made under the lock, so it can't slip in between a waiter's check of its
    // predicate and its sleep. Notifying after the lock is released spares the woken thread from
    // blocking on it again.
    template <typename Fn>
    void add(Fn fn) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fn();
        }
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
};

// User and investor are both u1, so a test on this config can't notice the two being swapped. The
// order tests expect broker 9999 and investor u1 in the records sent.
inline CTPProviderConfig baseConfig() {
    CTPProviderConfig c;
    c.broker_id = "9999";
    c.user_id = "u1";
    c.investor_id = "u1";
    c.is_production_mode = false;
    return c;
}

// Clears the field first, then copies at most N - 1 bytes, so the text stays terminated and no
// older text remains. With N = 5, "abcdefg" becomes "abcd". The cut counts bytes and can split a
// multibyte character.
template <std::size_t N>
void setText(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size() < N - 1 ? text.size() : N - 1);
}

// A limit order record as the gateway hands it to the handler (reference and identity empty).
inline CThostFtdcInputOrderField makeOrder(double price, char direction = '0', char offset = '0',
                                           int volume = 1,
                                           const std::string& instrument = "rb2610") {
    auto o = zeroed<CThostFtdcInputOrderField>();
    setText(o.InstrumentID, instrument);
    o.Direction = direction;
    // The offset and hedge fields are strings of flags. Only the first character is set, and the
    // zeroed rest ends the string.
    o.CombOffsetFlag[0] = offset;
    o.CombHedgeFlag[0] = '1';
    o.OrderPriceType = '2';
    o.LimitPrice = price;
    o.VolumeTotalOriginal = volume;
    o.TimeCondition = '3';
    o.VolumeCondition = '1';
    o.MinVolume = 1;
    o.ContingentCondition = '1';
    o.ForceCloseReason = '0';
    return o;
}

// ErrorMsg is cut to its field by setText. In CTP an ErrorID of 0 means success, so pass another
// id to describe a failure.
inline CThostFtdcRspInfoField rspError(int id, const std::string& msg = "error") {
    auto info = zeroed<CThostFtdcRspInfoField>();
    info.ErrorID = id;
    setText(info.ErrorMsg, msg);
    return info;
}

}  // namespace traderfix
