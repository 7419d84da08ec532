#pragma once

// CTP implementation of the trader side of the trading port.

#include <cstdint>
#include <string>

#include "ports/trading/records.h"
#include "ports/trading/trading_api.h"

// Vendor records, declared here so that users of this header need not see the vendor API.
struct CThostFtdcAccountregisterField;
struct CThostFtdcBrokerTradingParamsField;
struct CThostFtdcContractBankField;
struct CThostFtdcExchangeField;
struct CThostFtdcExecOrderActionField;
struct CThostFtdcExecOrderField;
struct CThostFtdcInputExecOrderActionField;
struct CThostFtdcInputExecOrderField;
struct CThostFtdcInputOrderActionField;
struct CThostFtdcInputOrderField;
struct CThostFtdcInstrumentCommissionRateField;
struct CThostFtdcInstrumentField;
struct CThostFtdcInstrumentMarginRateField;
struct CThostFtdcInstrumentStatusField;
struct CThostFtdcInvestorField;
struct CThostFtdcInvestorPositionCombineDetailField;
struct CThostFtdcInvestorPositionDetailField;
struct CThostFtdcInvestorPositionField;
struct CThostFtdcNotifyQueryAccountField;
struct CThostFtdcOptionInstrCommRateField;
struct CThostFtdcOptionInstrTradeCostField;
struct CThostFtdcOrderActionField;
struct CThostFtdcOrderField;
struct CThostFtdcProductField;
struct CThostFtdcReqQueryAccountField;
struct CThostFtdcReqTransferField;
struct CThostFtdcRspInfoField;
struct CThostFtdcRspTransferField;
struct CThostFtdcSettlementInfoConfirmField;
struct CThostFtdcSettlementInfoField;
struct CThostFtdcTradeField;
struct CThostFtdcTradingAccountField;
struct CThostFtdcTransferSerialField;

namespace adapters::ctp {

// One object serves both trader interfaces of the port.
class CTPTradingApiAdapter : public ports::trading::ITradingApi,
                             public ports::trading::ITradingApiCallbacks {
  public:
    // =========================================================================================
    // Record conversion: vendor record -> port record. Stateless pure functions, safe on any
    // thread. Texts are read up to their zero byte and never beyond the field; broker texts in
    // GBK (messages, names, addresses, statements) come out as UTF-8. Unknown codes give the
    // catch-all values. A request id given as int32 is stored as 0 when negative in a uint64
    // field, unchanged in an int32 field.
    // =========================================================================================

    // order_id is client_order_id, or the record's order reference when that is empty.
    static ports::trading::OrderUpdate toOrderUpdate(const CThostFtdcOrderField& order,
                                                     bool is_last, bool from_query,
                                                     std::uint64_t request_id,
                                                     const std::string& client_order_id);
    // order_id is client_order_id unchanged (no fallback to the reference).
    static ports::trading::TradeUpdate toTradeUpdate(const CThostFtdcTradeField& trade,
                                                     bool is_last, bool from_query,
                                                     std::uint64_t request_id,
                                                     const std::string& client_order_id);
    static ports::trading::PositionUpdate toPositionUpdate(
        const CThostFtdcInvestorPositionField& position, bool is_last, std::uint64_t request_id);
    static ports::trading::AccountUpdate toAccountUpdate(
        const CThostFtdcTradingAccountField& account, bool is_last, std::int32_t request_id);
    static ports::trading::AccountDetailUpdate toAccountDetailUpdate(
        const CThostFtdcTradingAccountField& account, bool is_last, std::int32_t request_id);
    static ports::trading::ExecOrderUpdate toExecOrderUpdate(
        const CThostFtdcExecOrderField& exec_order, bool is_last, bool from_query,
        std::uint64_t request_id);
    static ports::trading::InstrumentStatusUpdate toInstrumentStatusUpdate(
        const CThostFtdcInstrumentStatusField& status);
    static ports::trading::PositionDetailUpdate toPositionDetailUpdate(
        const CThostFtdcInvestorPositionDetailField& detail, bool is_last,
        std::uint64_t request_id);
    static ports::trading::PositionCombineLegUpdate toPositionCombineLegUpdate(
        const CThostFtdcInvestorPositionCombineDetailField& leg, bool is_last,
        std::uint64_t request_id);
    static ports::trading::InvestorUpdate toInvestorUpdate(const CThostFtdcInvestorField& investor,
                                                           bool is_last, std::int32_t request_id);
    // product_class is COMBINATION for class '3' on a tradable row of combination type '0'.
    static ports::trading::InstrumentInfo toInstrumentInfo(
        const CThostFtdcInstrumentField& instrument, bool is_last);
    static ports::trading::SettlementConfirmUpdate toSettlementConfirmUpdate(
        const CThostFtdcSettlementInfoConfirmField& confirm, bool is_last, bool from_query,
        std::uint64_t request_id);
    // Each chunk is converted by itself: a character split across chunks is not reassembled.
    static ports::trading::SettlementInfoUpdate toSettlementInfoUpdate(
        const CThostFtdcSettlementInfoField& info, bool is_last, std::int32_t request_id);
    // The error fields are filled only when success is false and rsp_info is given.
    static ports::trading::PasswordUpdate toPasswordUpdate(bool success,
                                                           const CThostFtdcRspInfoField* rsp_info);
    static ports::trading::ExchangeUpdate toExchangeUpdate(const CThostFtdcExchangeField& exchange,
                                                           bool is_last, std::int32_t request_id);
    // The class table alone: '3' gives OTHER here.
    static ports::trading::ProductUpdate toProductUpdate(const CThostFtdcProductField& product,
                                                         bool is_last, std::int32_t request_id);
    static ports::trading::BrokerTradingParamsUpdate toBrokerTradingParamsUpdate(
        const CThostFtdcBrokerTradingParamsField& params, bool is_last, std::int32_t request_id);
    // The error fields are left to the caller.
    static ports::trading::ContractBankUpdate toContractBankUpdate(
        const CThostFtdcContractBankField& bank, bool is_last, std::int32_t request_id);
    // Customer names are the broker's bytes, not converted. The error fields are left to the
    // caller.
    static ports::trading::SignedBankAccountUpdate toSignedBankAccountUpdate(
        const CThostFtdcAccountregisterField& account, bool is_last, std::int32_t request_id);
    static ports::trading::CommissionRateUpdate toCommissionRateUpdate(
        const CThostFtdcInstrumentCommissionRateField& rate, bool is_last);
    static ports::trading::CommissionRateUpdate toOptionCommissionRateUpdate(
        const CThostFtdcOptionInstrCommRateField& rate, bool is_last);
    static ports::trading::MarginRateUpdate toMarginRateUpdate(
        const CThostFtdcInstrumentMarginRateField& rate, bool is_last, std::int32_t request_id);
    static ports::trading::OptionTradeCostUpdate toOptionTradeCostUpdate(
        const CThostFtdcOptionInstrTradeCostField& cost, bool is_last, std::int32_t request_id);

    // Errors keep the request id as given (a negative id stays negative). A null rsp_info
    // gives error id 0 and an empty message. At most one detail record is attached.
    static ports::trading::ErrorUpdate toErrorUpdate(std::int32_t request_id,
                                                     const CThostFtdcRspInfoField* rsp_info,
                                                     const std::string& label,
                                                     const CThostFtdcInputOrderField* input_order);
    // Detail from the input action when given, else from the action record.
    static ports::trading::ErrorUpdate toOrderActionErrorUpdate(
        std::int32_t request_id, const CThostFtdcRspInfoField* rsp_info, const std::string& label,
        const CThostFtdcInputOrderActionField* input_action,
        const CThostFtdcOrderActionField* action);
    // Detail from the first record given: input exercise order (kind 0), input exercise action
    // (kind 1), exercise action as reported (kind 2).
    static ports::trading::ErrorUpdate toExecOrderErrorUpdate(
        std::int32_t request_id, const CThostFtdcRspInfoField* rsp_info, const std::string& label,
        const CThostFtdcInputExecOrderField* input_exec_order,
        const CThostFtdcInputExecOrderActionField* input_exec_action,
        const CThostFtdcExecOrderActionField* exec_action);

    // Bank records for the bank-business and transfer-serial slots. fillBankBusinessRecords
    // copies the fields of whichever records are present (a transfer notice after the
    // request); the error of a notice is taken only when update.error_id is still 0. Kind,
    // request id, the slot's error and the repeal rule stay with the caller.
    static void fillBankBusinessRecords(ports::trading::BankBusinessUpdate& update,
                                        const CThostFtdcReqTransferField* transfer_request,
                                        const CThostFtdcRspTransferField* transfer_notice,
                                        const CThostFtdcReqQueryAccountField* balance_query,
                                        const CThostFtdcNotifyQueryAccountField* balance_notice);
    // The row's own fields, its error included; is_last, request_id and the slot's error
    // overrides stay with the caller.
    static ports::trading::TransferSerialUpdate toTransferSerialUpdate(
        const CThostFtdcTransferSerialField& serial);

    // =========================================================================================
    // Trader session: construction, the ITradingApi and ITradingApiCallbacks overrides, the
    // handler slot bodies and the adapter's state are declared below by the adapter itself.
    // =========================================================================================
};

}  // namespace adapters::ctp
