#pragma once

// Callable types of the trading port. Callables are passed by value and may be empty; an empty
// callable given to a setter silences its slot.

#include <cstdint>
#include <functional>
#include <string>

#include "ports/trading/records.h"

namespace ports::trading {

// Receives the broker request id before the request is sent, on the caller's thread.
using RequestIdCallback = std::function<void(std::uint64_t)>;
// Runs after the order reference is assigned and before the order is sent; decides whether it
// goes out.
using OrderSubmitHook = std::function<OrderSubmitHookResult(const std::string& order_ref)>;
// Receives the exercise order reference assigned to an exercise order, before the send.
using ExecOrderRefCallback = std::function<void(const std::string& exec_order_ref)>;
// (connected, logged in, ready)
using ConnectionCallback = std::function<void(bool connected, bool logged_in, bool ready)>;
using ProviderErrorCallback = std::function<void(const ProviderError&)>;

using OrderUpdateCallback = std::function<void(const OrderUpdate&)>;
using TradeUpdateCallback = std::function<void(const TradeUpdate&)>;
using PositionUpdateCallback = std::function<void(const PositionUpdate&)>;
using AccountUpdateCallback = std::function<void(const AccountUpdate&)>;
using InstrumentInfoCallback = std::function<void(const InstrumentInfo&)>;
using MarketDataCallback = std::function<void(const MarketData&)>;

using AccountDetailUpdateCallback = std::function<void(const AccountDetailUpdate&)>;
using ExecOrderUpdateCallback = std::function<void(const ExecOrderUpdate&)>;
using InstrumentStatusUpdateCallback = std::function<void(const InstrumentStatusUpdate&)>;
using PositionDetailUpdateCallback = std::function<void(const PositionDetailUpdate&)>;
using PositionCombineLegUpdateCallback = std::function<void(const PositionCombineLegUpdate&)>;
using InvestorUpdateCallback = std::function<void(const InvestorUpdate&)>;
using ErrorUpdateCallback = std::function<void(const ErrorUpdate&)>;
using SettlementConfirmUpdateCallback = std::function<void(const SettlementConfirmUpdate&)>;
using SettlementInfoUpdateCallback = std::function<void(const SettlementInfoUpdate&)>;
using PasswordUpdateCallback = std::function<void(const PasswordUpdate&)>;
using ExchangeUpdateCallback = std::function<void(const ExchangeUpdate&)>;
using ProductUpdateCallback = std::function<void(const ProductUpdate&)>;
// Instrument rows of the raw callback also carry the request id of their query.
using RawInstrumentCallback = std::function<void(const InstrumentInfo&, std::int32_t request_id)>;
using BrokerTradingParamsUpdateCallback = std::function<void(const BrokerTradingParamsUpdate&)>;
using ContractBankUpdateCallback = std::function<void(const ContractBankUpdate&)>;
using SignedBankAccountUpdateCallback = std::function<void(const SignedBankAccountUpdate&)>;
using BankBusinessUpdateCallback = std::function<void(const BankBusinessUpdate&)>;
using TransferSerialUpdateCallback = std::function<void(const TransferSerialUpdate&)>;
using CommissionRateUpdateCallback = std::function<void(const CommissionRateUpdate&)>;
using MarginRateUpdateCallback = std::function<void(const MarginRateUpdate&)>;
using OptionTradeCostUpdateCallback = std::function<void(const OptionTradeCostUpdate&)>;

}  // namespace ports::trading
