// Vendor record -> port record conversion of the CTP trading adapter.

#include <cstring>
#include <utility>

#include "adapters/ctp/ctp_protocol_converter.h"
#include "adapters/ctp/ctp_trading_api_adapter.h"
#include "ctp_user_api_struct.h"
#include "ctp_vendor_fields.h"
#include "ports/trading/text_parsers.h"

namespace adapters::ctp {

namespace pt = ports::trading;
using namespace ctp_codes;

namespace {

using ctp_fields::fieldText;
// A GBK character field as UTF-8, reading at most the field's size.
template <std::size_t N>
std::string gbk(const char (&field)[N]) {
    // N is deduced from the array type, so the limit always matches the field's declared size. A
    // plain pointer does not compile here, which prevents passing a wrong length.
    return CTPProtocolConverter::gbkToUtf8(field, N);
}

// Clamps instead of casting directly, because a negative id would wrap to a huge unsigned number:
// -1 would become 18446744073709551615, here it becomes 0. Zero and positive ids pass unchanged.
std::uint64_t nonNegative(std::int32_t request_id) {
    return request_id < 0 ? 0u : static_cast<std::uint64_t>(request_id);
}

// Common part of the three error builders. Request id and label are set in any case; without a
// response record, error_id and error_msg keep the defaults of the update.
void fillError(pt::ErrorUpdate& update, std::int32_t request_id,
               const CThostFtdcRspInfoField* rsp_info, const std::string& label) {
    update.request_id = request_id;
    if (rsp_info != nullptr) {
        update.error_id = rsp_info->ErrorID;
        update.error_msg = gbk(rsp_info->ErrorMsg);
    }
    update.context = label;
}

}  // namespace

// Builds the port order from a pushed or a queried record; the record does not say which, so the
// caller passes from_query, is_last and the request id along. The raw status code is read twice,
// once for the text and once for the terminal flag.
pt::OrderUpdate CTPTradingApiAdapter::toOrderUpdate(const CThostFtdcOrderField& order, bool is_last,
                                                    bool from_query, std::uint64_t request_id,
                                                    const std::string& client_order_id) {
    pt::OrderUpdate u;
    u.order_ref = fieldText(order.OrderRef);
    // An order without a known client id, for example one placed by another program, is still
    // addressable by its order ref. Consumers must therefore not assume that order_id was issued
    // by this side.
    u.order_id = client_order_id.empty() ? u.order_ref : client_order_id;
    u.instrument_id = fieldText(order.InstrumentID);
    u.exchange_id = fieldText(order.ExchangeID);
    u.order_sys_id = fieldText(order.OrderSysID);
    u.direction = directionFromCtp(order.Direction);
    // The offset and hedge fields of an order are character arrays with one code per leg. The
    // first one is taken, so codes of further legs do not reach the update.
    u.offset = offsetFromCtp(order.CombOffsetFlag[0]);
    u.hedge_flag = hedgeFlagFromCtp(order.CombHedgeFlag[0]);
    u.limit_price = order.LimitPrice;
    u.volume_total_original = order.VolumeTotalOriginal;
    u.volume_traded = order.VolumeTraded;
    // Copied from the vendor, not computed: it is the quantity not yet traded, so an original
    // volume of 10 with 4 traded comes with 6 here.
    u.volume_total = order.VolumeTotal;
    u.status = orderStatusText(order.OrderStatus);
    u.submit_status = submitStatusFromCtp(order.OrderSubmitStatus);
    // Status messages can hold Chinese text in GBK and need conversion, unlike the ids, dates and
    // times that go through fieldText.
    u.status_msg = gbk(order.StatusMsg);
    u.insert_time = fieldText(order.InsertTime);
    u.insert_date = fieldText(order.InsertDate);
    u.trading_day = fieldText(order.TradingDay);
    u.front_id = order.FrontID;
    u.session_id = order.SessionID;
    // Must come from the raw code, because the text in status no longer tells the cases apart: '1'
    // and '2' both read PART_FILLED, yet '2' is terminal and '1' is not.
    u.is_terminal = isTerminalOrderStatus(order.OrderStatus);
    u.is_last = is_last;
    u.from_query = from_query;
    u.request_id = request_id;
    return u;
}

// Maps one fill. It reports the volume and price of this trade alone, with no running total for
// the order.
pt::TradeUpdate CTPTradingApiAdapter::toTradeUpdate(const CThostFtdcTradeField& trade, bool is_last,
                                                    bool from_query, std::uint64_t request_id,
                                                    const std::string& client_order_id) {
    pt::TradeUpdate u;
    // There is no fallback to the order ref as in toOrderUpdate: order_id stays empty if the
    // caller knows no client id. The trade can then still be matched through order_ref or
    // order_sys_id.
    u.order_id = client_order_id;
    u.instrument_id = fieldText(trade.InstrumentID);
    u.exchange_id = fieldText(trade.ExchangeID);
    u.order_ref = fieldText(trade.OrderRef);
    u.order_sys_id = fieldText(trade.OrderSysID);
    u.trade_id = fieldText(trade.TradeID);
    u.direction = directionFromCtp(trade.Direction);
    // A trade has a single offset code, where an order has an array with one per leg.
    u.offset = offsetFromCtp(trade.OffsetFlag);
    u.hedge_flag = hedgeFlagFromCtp(trade.HedgeFlag);
    u.trade_type = tradeTypeText(trade.TradeType);
    u.price = trade.Price;
    u.volume = trade.Volume;
    u.trading_day = fieldText(trade.TradingDay);
    u.trade_time = fieldText(trade.TradeTime);
    u.trade_date = fieldText(trade.TradeDate);
    u.is_last = is_last;
    u.from_query = from_query;
    u.request_id = request_id;
    return u;
}

// One record is one row of a position, not the whole of it. Direction, hedge flag and position
// date say which row it is, so a consumer needs all three before adding rows of the same
// instrument. Quantities and amounts are copied without any arithmetic.
pt::PositionUpdate CTPTradingApiAdapter::toPositionUpdate(
    const CThostFtdcInvestorPositionField& position, bool is_last, std::uint64_t request_id) {
    pt::PositionUpdate u;
    u.instrument_id = fieldText(position.InstrumentID);
    u.exchange_id = fieldText(position.ExchangeID);
    u.position_date = positionDateFromCtp(position.PositionDate);
    u.position = position.Position;
    u.today_position = position.TodayPosition;
    u.yd_position = position.YdPosition;
    // Position directions have their own code set, '1' to '3'; directionFromCtp expects buy and
    // sell codes and would read '1', net, as SELL.
    u.posi_direction = positionDirectionFromCtp(position.PosiDirection);
    u.hedge_flag = hedgeFlagFromCtp(position.HedgeFlag);
    u.long_frozen = position.LongFrozen;
    u.short_frozen = position.ShortFrozen;
    u.strike_frozen = position.StrikeFrozen;
    u.yd_strike_frozen = position.YdStrikeFrozen;
    u.abandon_frozen = position.AbandonFrozen;
    u.comb_long_frozen = position.CombLongFrozen;
    u.comb_short_frozen = position.CombShortFrozen;
    u.use_margin = position.UseMargin;
    u.position_profit = position.PositionProfit;
    u.position_cost = position.PositionCost;
    u.open_cost = position.OpenCost;
    u.pre_settlement_price = position.PreSettlementPrice;
    u.open_volume = position.OpenVolume;
    u.is_last = is_last;
    u.request_id = request_id;
    return u;
}

// Short form of the trading account record, identified by its account id. toAccountDetailUpdate
// reads the same vendor record, so a field that belongs in both views has to be added in both
// places.
pt::AccountUpdate CTPTradingApiAdapter::toAccountUpdate(const CThostFtdcTradingAccountField& a,
                                                        bool is_last, std::int32_t request_id) {
    pt::AccountUpdate u;
    u.account_id = fieldText(a.AccountID);
    u.pre_balance = a.PreBalance;
    u.balance = a.Balance;
    u.available = a.Available;
    u.curr_margin = a.CurrMargin;
    u.position_profit = a.PositionProfit;
    u.close_profit = a.CloseProfit;
    u.commission = a.Commission;
    u.frozen_cash = a.FrozenCash;
    u.frozen_margin = a.FrozenMargin;
    u.frozen_commission = a.FrozenCommission;
    u.cash_in = a.CashIn;
    u.withdraw_quota = a.WithdrawQuota;
    u.reserve_balance = a.ReserveBalance;
    u.exchange_margin = a.ExchangeMargin;
    u.is_last = is_last;
    // The vendor id is signed, so a negative one is reported as 0.
    u.request_id = nonNegative(request_id);
    return u;
}

// Long form of the same record, with credit, mortgage and delivery amounts. It is identified by
// currency and carries no account id, so it does not replace toAccountUpdate.
pt::AccountDetailUpdate CTPTradingApiAdapter::toAccountDetailUpdate(
    const CThostFtdcTradingAccountField& a, bool is_last, std::int32_t request_id) {
    pt::AccountDetailUpdate u;
    u.currency_id = fieldText(a.CurrencyID);
    u.pre_balance = a.PreBalance;
    u.pre_credit = a.PreCredit;
    u.pre_mortgage = a.PreMortgage;
    u.mortgage = a.Mortgage;
    u.withdraw = a.Withdraw;
    u.deposit = a.Deposit;
    u.close_profit = a.CloseProfit;
    u.position_profit = a.PositionProfit;
    u.cash_in = a.CashIn;
    u.commission = a.Commission;
    u.pre_fund_mortgage_in = a.PreFundMortgageIn;
    u.pre_fund_mortgage_out = a.PreFundMortgageOut;
    u.fund_mortgage_in = a.FundMortgageIn;
    u.fund_mortgage_out = a.FundMortgageOut;
    u.balance = a.Balance;
    u.curr_margin = a.CurrMargin;
    u.frozen_margin = a.FrozenMargin;
    u.frozen_commission = a.FrozenCommission;
    u.delivery_margin = a.DeliveryMargin;
    u.frozen_cash = a.FrozenCash;
    u.credit = a.Credit;
    u.fund_mortgage_available = a.FundMortgageAvailable;
    u.available = a.Available;
    // Reserve and the ReserveBalance used in toAccountUpdate are two different vendor fields; one
    // cannot stand in for the other.
    u.reserve = a.Reserve;
    u.withdraw_quota = a.WithdrawQuota;
    u.mortgageable_fund = a.MortgageableFund;
    u.is_last = is_last;
    u.request_id = nonNegative(request_id);
    return u;
}

// Maps an option execution order. Unlike an ordinary order it gets no terminal flag; its outcome
// is read from exec_result together with submit_status.
pt::ExecOrderUpdate CTPTradingApiAdapter::toExecOrderUpdate(const CThostFtdcExecOrderField& e,
                                                            bool is_last, bool from_query,
                                                            std::uint64_t request_id) {
    pt::ExecOrderUpdate u;
    u.exec_order_ref = fieldText(e.ExecOrderRef);
    u.exec_order_sys_id = fieldText(e.ExecOrderSysID);
    u.instrument_id = fieldText(e.InstrumentID);
    u.exchange_id = fieldText(e.ExchangeID);
    u.front_id = e.FrontID;
    u.session_id = e.SessionID;
    u.volume = e.Volume;
    u.offset = offsetFromCtp(e.OffsetFlag);
    // Uses the mapping for execution orders, where an unlisted hedge code becomes SPECULATION.
    // hedgeFlagFromCtp would give UNKNOWN instead.
    u.hedge_flag = execHedgeFlagFromCtp(e.HedgeFlag);
    u.action_type = execActionTypeFromCtp(e.ActionType);
    u.posi_direction = positionDirectionFromCtp(e.PosiDirection);
    u.reserve_position_flag = reservePositionFlagFromCtp(e.ReservePositionFlag);
    u.close_flag = execCloseFlagFromCtp(e.CloseFlag);
    // Passes through the result text on its way to the enum, so a code without a text arrives as
    // the text UNKNOWN at the parser.
    u.exec_result = execResultFromCtp(e.ExecResult);
    u.submit_status = submitStatusFromCtp(e.OrderSubmitStatus);
    u.status_msg = gbk(e.StatusMsg);
    u.insert_date = fieldText(e.InsertDate);
    u.insert_time = fieldText(e.InsertTime);
    u.cancel_time = fieldText(e.CancelTime);
    u.is_last = is_last;
    u.from_query = from_query;
    u.request_id = request_id;
    return u;
}

// A status push answers no request, so there is no request id or is_last to hand on. The status is
// reduced to two texts, CONTINUOUS for '2' and NON_CONTINUOUS for the rest.
pt::InstrumentStatusUpdate CTPTradingApiAdapter::toInstrumentStatusUpdate(
    const CThostFtdcInstrumentStatusField& status) {
    pt::InstrumentStatusUpdate u;
    u.instrument_id = fieldText(status.InstrumentID);
    u.exchange_id = fieldText(status.ExchangeID);
    u.status = instrumentStatusText(status.InstrumentStatus);
    u.enter_time = fieldText(status.EnterTime);
    return u;
}

// Maps one opening trade that makes up part of a position; trade_id and open_date tell such lots
// of the same instrument apart.
pt::PositionDetailUpdate CTPTradingApiAdapter::toPositionDetailUpdate(
    const CThostFtdcInvestorPositionDetailField& d, bool is_last, std::uint64_t request_id) {
    pt::PositionDetailUpdate u;
    u.instrument_id = fieldText(d.InstrumentID);
    u.exchange_id = fieldText(d.ExchangeID);
    u.trading_day = fieldText(d.TradingDay);
    u.open_date = fieldText(d.OpenDate);
    u.trade_id = fieldText(d.TradeID);
    // This record holds a buy or sell code, not a position direction. positionDirectionFromCtp
    // would turn '0', a buy, into UNKNOWN and '1', a sell, into NET.
    u.direction = directionFromCtp(d.Direction);
    u.hedge_flag = hedgeFlagFromCtp(d.HedgeFlag);
    u.volume = d.Volume;
    u.close_volume = d.CloseVolume;
    u.open_price = d.OpenPrice;
    u.last_settlement_price = d.LastSettlementPrice;
    u.is_last = is_last;
    u.request_id = request_id;
    return u;
}

// Each record describes one leg, so a combination with two legs arrives as two updates. They
// belong together through comb_instrument_id and com_trade_id, while leg_id and instrument_id name
// the leg.
pt::PositionCombineLegUpdate CTPTradingApiAdapter::toPositionCombineLegUpdate(
    const CThostFtdcInvestorPositionCombineDetailField& leg, bool is_last,
    std::uint64_t request_id) {
    pt::PositionCombineLegUpdate u;
    u.comb_instrument_id = fieldText(leg.CombInstrumentID);
    u.exchange_id = fieldText(leg.ExchangeID);
    u.instrument_id = fieldText(leg.InstrumentID);
    u.com_trade_id = fieldText(leg.ComTradeID);
    u.trade_id = fieldText(leg.TradeID);
    u.direction = directionFromCtp(leg.Direction);
    u.hedge_flag = hedgeFlagFromCtp(leg.HedgeFlag);
    u.leg_id = leg.LegID;
    u.leg_multiple = leg.LegMultiple;
    u.total_amt = leg.TotalAmt;
    u.margin = leg.Margin;
    u.is_last = is_last;
    u.request_id = request_id;
    return u;
}

// Name and address can contain Chinese characters and are converted from GBK; the ids, numbers and
// the date are taken as plain text.
pt::InvestorUpdate CTPTradingApiAdapter::toInvestorUpdate(const CThostFtdcInvestorField& investor,
                                                          bool is_last, std::int32_t request_id) {
    pt::InvestorUpdate u;
    u.investor_id = fieldText(investor.InvestorID);
    u.broker_id = fieldText(investor.BrokerID);
    u.investor_name = gbk(investor.InvestorName);
    u.identified_card_no = fieldText(investor.IdentifiedCardNo);
    u.telephone = fieldText(investor.Telephone);
    u.address = gbk(investor.Address);
    u.mobile = fieldText(investor.Mobile);
    u.open_date = fieldText(investor.OpenDate);
    u.is_last = is_last;
    u.request_id = nonNegative(request_id);
    return u;
}

// Maps one contract. The options type is handed on as the vendor's raw character, while the
// product class is translated, with a special case for combinations. The result carries no request
// id.
pt::InstrumentInfo CTPTradingApiAdapter::toInstrumentInfo(const CThostFtdcInstrumentField& i,
                                                          bool is_last) {
    pt::InstrumentInfo u;
    u.instrument_id = fieldText(i.InstrumentID);
    u.instrument_name = gbk(i.InstrumentName);
    u.exchange_id = fieldText(i.ExchangeID);
    u.product_id = fieldText(i.ProductID);
    // Class '3' alone is not enough: the combination type must be '0' and the contract must be
    // trading. With '3', '0' and IsTrading 1 the class is COMBINATION; with IsTrading 0 the same
    // contract goes through productClassFromCtp and ends as OTHER.
    const bool tradable_combination =
        i.ProductClass == '3' && i.CombinationType == '0' && i.IsTrading != 0;
    u.product_class =
        tradable_combination ? pt::ProductClass::COMBINATION : productClassFromCtp(i.ProductClass);
    u.options_type = i.OptionsType;
    u.volume_multiple = i.VolumeMultiple;
    u.price_tick = i.PriceTick;
    u.expire_date = fieldText(i.ExpireDate);
    u.underlying_instr_id = fieldText(i.UnderlyingInstrID);
    u.strike_price = i.StrikePrice;
    // The vendor flag is an integer, and any non-zero value counts as trading, the same test as
    // for the combination above.
    u.is_trading = i.IsTrading != 0;
    u.is_last = is_last;
    u.max_limit_order_volume = i.MaxLimitOrderVolume;
    return u;
}

// Serves both the answer to a confirmation and the answer to a query for one; from_query is what
// tells the consumer which of the two it gets.
pt::SettlementConfirmUpdate CTPTradingApiAdapter::toSettlementConfirmUpdate(
    const CThostFtdcSettlementInfoConfirmField& confirm, bool is_last, bool from_query,
    std::uint64_t request_id) {
    pt::SettlementConfirmUpdate u;
    u.confirm_date = fieldText(confirm.ConfirmDate);
    u.confirm_time = fieldText(confirm.ConfirmTime);
    u.is_last = is_last;
    u.from_query = from_query;
    u.request_id = request_id;
    return u;
}

// Each record is converted on its own and nothing is joined here. A long statement arrives as
// several pieces, so the consumer collects the contents in order until is_last.
pt::SettlementInfoUpdate CTPTradingApiAdapter::toSettlementInfoUpdate(
    const CThostFtdcSettlementInfoField& info, bool is_last, std::int32_t request_id) {
    pt::SettlementInfoUpdate u;
    u.content = gbk(info.Content);
    u.is_last = is_last;
    u.request_id = request_id;
    return u;
}

// Takes the outcome from the caller instead of deriving it from the response record.
pt::PasswordUpdate CTPTradingApiAdapter::toPasswordUpdate(bool success,
                                                          const CThostFtdcRspInfoField* rsp_info) {
    pt::PasswordUpdate u;
    u.success = success;
    // Error details are filled for a failure only. A failure without a response record keeps the
    // default error_id and error_msg, so success is the field to test, not the error id.
    if (!success && rsp_info != nullptr) {
        u.error_id = rsp_info->ErrorID;
        u.error_msg = gbk(rsp_info->ErrorMsg);
    }
    return u;
}

pt::ExchangeUpdate CTPTradingApiAdapter::toExchangeUpdate(const CThostFtdcExchangeField& exchange,
                                                          bool is_last, std::int32_t request_id) {
    pt::ExchangeUpdate u;
    u.exchange_id = fieldText(exchange.ExchangeID);
    u.exchange_name = gbk(exchange.ExchangeName);
    // Passed on as the vendor's raw code, without translation to a port enum.
    u.exchange_property = exchange.ExchangeProperty;
    u.is_last = is_last;
    u.request_id = nonNegative(request_id);
    return u;
}

// Maps a product, the group a contract belongs to through product_id.
pt::ProductUpdate CTPTradingApiAdapter::toProductUpdate(const CThostFtdcProductField& product,
                                                        bool is_last, std::int32_t request_id) {
    pt::ProductUpdate u;
    u.product_id = fieldText(product.ProductID);
    u.product_name = gbk(product.ProductName);
    u.exchange_id = fieldText(product.ExchangeID);
    // No combination check as in toInstrumentInfo: class '3' always ends as OTHER here, so a
    // product and its contracts can carry different classes.
    u.product_class = productClassFromCtp(product.ProductClass);
    u.volume_multiple = product.VolumeMultiple;
    u.price_tick = product.PriceTick;
    u.position_type = product.PositionType;
    u.is_last = is_last;
    u.request_id = nonNegative(request_id);
    return u;
}

// The price types, the algorithm and the close profit setting stay raw vendor codes. A consumer
// has to interpret them by CTP's own definitions, since no port enum is involved.
pt::BrokerTradingParamsUpdate CTPTradingApiAdapter::toBrokerTradingParamsUpdate(
    const CThostFtdcBrokerTradingParamsField& params, bool is_last, std::int32_t request_id) {
    pt::BrokerTradingParamsUpdate u;
    u.broker_id = fieldText(params.BrokerID);
    u.investor_id = fieldText(params.InvestorID);
    u.margin_price_type = params.MarginPriceType;
    u.option_royalty_price_type = params.OptionRoyaltyPriceType;
    u.algorithm = params.Algorithm;
    u.avail_include_close_profit = params.AvailIncludeCloseProfit;
    u.currency_id = fieldText(params.CurrencyID);
    u.is_last = is_last;
    u.request_id = nonNegative(request_id);
    return u;
}

// Bank names are Chinese text in GBK and need converting; the bank id is plain text.
pt::ContractBankUpdate CTPTradingApiAdapter::toContractBankUpdate(
    const CThostFtdcContractBankField& bank, bool is_last, std::int32_t request_id) {
    pt::ContractBankUpdate u;
    u.bank_id = fieldText(bank.BankID);
    u.bank_name = gbk(bank.BankName);
    u.is_last = is_last;
    u.request_id = nonNegative(request_id);
    return u;
}

// Maps one link between a bank account and a trading account. The four type and state fields at
// the end are handed on as raw vendor codes.
pt::SignedBankAccountUpdate CTPTradingApiAdapter::toSignedBankAccountUpdate(
    const CThostFtdcAccountregisterField& account, bool is_last, std::int32_t request_id) {
    pt::SignedBankAccountUpdate u;
    u.bank_id = fieldText(account.BankID);
    u.bank_branch_id = fieldText(account.BankBranchID);
    u.broker_branch_id = fieldText(account.BrokerBranchID);
    u.bank_account = fieldText(account.BankAccount);
    u.currency_id = fieldText(account.CurrencyID);
    u.identified_card_no = fieldText(account.IdentifiedCardNo);
    u.customer_name = fieldText(account.CustomerName);
    u.long_customer_name = fieldText(account.LongCustomerName);
    u.bank_acc_type = account.BankAccType;
    u.cust_type = account.CustType;
    u.id_card_type = account.IdCardType;
    u.open_or_destroy = account.OpenOrDestroy;
    u.is_last = is_last;
    u.request_id = nonNegative(request_id);
    return u;
}

// Each action has two rates, one applied to the traded value and one per lot, and both can be
// non-zero. With 0.0001 by money and 1.5 by volume, 2 lots worth 80000 cost 8 + 3 = 11. No request
// id is handed on.
pt::CommissionRateUpdate CTPTradingApiAdapter::toCommissionRateUpdate(
    const CThostFtdcInstrumentCommissionRateField& rate, bool is_last) {
    pt::CommissionRateUpdate u;
    u.instrument_id = fieldText(rate.InstrumentID);
    u.exchange_id = fieldText(rate.ExchangeID);
    u.open_ratio_by_money = rate.OpenRatioByMoney;
    u.open_ratio_by_volume = rate.OpenRatioByVolume;
    u.close_ratio_by_money = rate.CloseRatioByMoney;
    u.close_ratio_by_volume = rate.CloseRatioByVolume;
    u.close_today_ratio_by_money = rate.CloseTodayRatioByMoney;
    u.close_today_ratio_by_volume = rate.CloseTodayRatioByVolume;
    u.is_last = is_last;
    return u;
}

// Fills the same port type as toCommissionRateUpdate, from the option record. The strike rates are
// set here and stay at their defaults for the other record, so changes to the shared rates belong
// in both methods.
pt::CommissionRateUpdate CTPTradingApiAdapter::toOptionCommissionRateUpdate(
    const CThostFtdcOptionInstrCommRateField& rate, bool is_last) {
    pt::CommissionRateUpdate u;
    u.instrument_id = fieldText(rate.InstrumentID);
    u.exchange_id = fieldText(rate.ExchangeID);
    u.open_ratio_by_money = rate.OpenRatioByMoney;
    u.open_ratio_by_volume = rate.OpenRatioByVolume;
    u.close_ratio_by_money = rate.CloseRatioByMoney;
    u.close_ratio_by_volume = rate.CloseRatioByVolume;
    u.close_today_ratio_by_money = rate.CloseTodayRatioByMoney;
    u.close_today_ratio_by_volume = rate.CloseTodayRatioByVolume;
    u.strike_ratio_by_money = rate.StrikeRatioByMoney;
    u.strike_ratio_by_volume = rate.StrikeRatioByVolume;
    u.is_last = is_last;
    return u;
}

// Long and short sides have separate rates, each by value and per lot. The rates hold for the
// hedge flag in the record, so the flag has to be kept with them.
pt::MarginRateUpdate CTPTradingApiAdapter::toMarginRateUpdate(
    const CThostFtdcInstrumentMarginRateField& rate, bool is_last, std::int32_t request_id) {
    pt::MarginRateUpdate u;
    u.instrument_id = fieldText(rate.InstrumentID);
    u.hedge_flag = hedgeFlagFromCtp(rate.HedgeFlag);
    u.long_margin_ratio_by_money = rate.LongMarginRatioByMoney;
    u.long_margin_ratio_by_volume = rate.LongMarginRatioByVolume;
    u.short_margin_ratio_by_money = rate.ShortMarginRatioByMoney;
    u.short_margin_ratio_by_volume = rate.ShortMarginRatioByVolume;
    u.is_last = is_last;
    u.request_id = request_id;
    return u;
}

// The values are amounts for the option contract and not ratios like those in toMarginRateUpdate.
// The exch_ fields hold the exchange's figures next to the others and are copied separately.
pt::OptionTradeCostUpdate CTPTradingApiAdapter::toOptionTradeCostUpdate(
    const CThostFtdcOptionInstrTradeCostField& cost, bool is_last, std::int32_t request_id) {
    pt::OptionTradeCostUpdate u;
    u.instrument_id = fieldText(cost.InstrumentID);
    u.exchange_id = fieldText(cost.ExchangeID);
    u.royalty = cost.Royalty;
    u.fixed_margin = cost.FixedMargin;
    u.mini_margin = cost.MiniMargin;
    u.exch_fixed_margin = cost.ExchFixedMargin;
    u.exch_mini_margin = cost.ExchMiniMargin;
    u.is_last = is_last;
    u.request_id = request_id;
    return u;
}

// Builds the error for a failed request. For an order insert, the caller also passes the rejected
// input, which is copied so that the consumer can see what was refused; for other requests it
// passes null.
pt::ErrorUpdate CTPTradingApiAdapter::toErrorUpdate(std::int32_t request_id,
                                                    const CThostFtdcRspInfoField* rsp_info,
                                                    const std::string& label,
                                                    const CThostFtdcInputOrderField* input_order) {
    pt::ErrorUpdate u;
    fillError(u, request_id, rsp_info, label);
    // Without an input order, order_detail is left untouched, which marks the error as not tied to
    // an order insert.
    if (input_order != nullptr) {
        const CThostFtdcInputOrderField& o = *input_order;
        pt::OrderErrorDetails d;
        d.order_ref = fieldText(o.OrderRef);
        d.broker_id = fieldText(o.BrokerID);
        d.investor_id = fieldText(o.InvestorID);
        d.user_id = fieldText(o.UserID);
        d.instrument_id = fieldText(o.InstrumentID);
        d.exchange_id = fieldText(o.ExchangeID);
        d.direction = directionFromCtp(o.Direction);
        d.offset = offsetFromCtp(o.CombOffsetFlag[0]);
        d.hedge_flag = hedgeFlagFromCtp(o.CombHedgeFlag[0]);
        // Price type, time condition and volume condition are translated back from the codes that
        // were sent. A code without a port value shows up as UNKNOWN, even though the vendor
        // received a definite one.
        d.price_type = priceTypeFromCtp(o.OrderPriceType);
        d.time_condition = timeConditionFromCtp(o.TimeCondition);
        d.volume_condition = volumeConditionFromCtp(o.VolumeCondition);
        d.limit_price = o.LimitPrice;
        d.volume = o.VolumeTotalOriginal;
        u.order_detail = std::move(d);
    }
    return u;
}

// Serves a refused cancel or change of an order. The same failure can be reported with either of
// two record types; the caller passes the one it has and null for the other.
pt::ErrorUpdate CTPTradingApiAdapter::toOrderActionErrorUpdate(
    std::int32_t request_id, const CThostFtdcRspInfoField* rsp_info, const std::string& label,
    const CThostFtdcInputOrderActionField* input_action, const CThostFtdcOrderActionField* action) {
    pt::ErrorUpdate u;
    fillError(u, request_id, rsp_info, label);
    // The two vendor structs are unrelated types that share these field names, so a generic lambda
    // covers both. A field used here must exist in each of them, or the code does not compile.
    auto detailOf = [](const auto& a) {
        pt::OrderActionErrorDetails d;
        d.order_ref = fieldText(a.OrderRef);
        d.order_sys_id = fieldText(a.OrderSysID);
        d.instrument_id = fieldText(a.InstrumentID);
        d.exchange_id = fieldText(a.ExchangeID);
        d.front_id = a.FrontID;
        d.session_id = a.SessionID;
        return d;
    };
    // The input record wins if both are given; with neither, the error goes out without action
    // details.
    if (input_action != nullptr) {
        u.order_action_detail = detailOf(*input_action);
    } else if (action != nullptr) {
        u.order_action_detail = detailOf(*action);
    }
    return u;
}

// Covers failures of execution orders and of actions on them. The first non-null record in
// parameter order decides the details, and source_kind tells which one it was: 0 for the order
// input, 1 for the action input, 2 for the action record.
pt::ErrorUpdate CTPTradingApiAdapter::toExecOrderErrorUpdate(
    std::int32_t request_id, const CThostFtdcRspInfoField* rsp_info, const std::string& label,
    const CThostFtdcInputExecOrderField* input_exec_order,
    const CThostFtdcInputExecOrderActionField* input_exec_action,
    const CThostFtdcExecOrderActionField* exec_action) {
    pt::ErrorUpdate u;
    fillError(u, request_id, rsp_info, label);
    // Both action records carry the same identifying fields; the codes stay at their defaults.
    auto actionDetailOf = [](const auto& a, std::int32_t source_kind) {
        pt::ExecOrderErrorDetails d;
        d.source_kind = source_kind;
        d.exec_order_ref = fieldText(a.ExecOrderRef);
        d.exec_order_sys_id = fieldText(a.ExecOrderSysID);
        d.instrument_id = fieldText(a.InstrumentID);
        d.exchange_id = fieldText(a.ExchangeID);
        d.front_id = a.FrontID;
        d.session_id = a.SessionID;
        return d;
    };
    // A refused input is described by what was asked for: volume, offset and the execution flags.
    // System id, front id and session id are not filled on this path, so exec_order_ref is the key
    // to match it by.
    if (input_exec_order != nullptr) {
        const CThostFtdcInputExecOrderField& e = *input_exec_order;
        pt::ExecOrderErrorDetails d;
        d.source_kind = 0;
        d.exec_order_ref = fieldText(e.ExecOrderRef);
        d.instrument_id = fieldText(e.InstrumentID);
        d.exchange_id = fieldText(e.ExchangeID);
        d.volume = e.Volume;
        d.offset = offsetFromCtp(e.OffsetFlag);
        // The same mapping as in toExecOrderUpdate, so a refused execution order shows the same
        // hedge flag as an accepted one.
        d.hedge_flag = execHedgeFlagFromCtp(e.HedgeFlag);
        d.action_type = execActionTypeFromCtp(e.ActionType);
        d.posi_direction = positionDirectionFromCtp(e.PosiDirection);
        d.reserve_position_flag = reservePositionFlagFromCtp(e.ReservePositionFlag);
        d.close_flag = execCloseFlagFromCtp(e.CloseFlag);
        u.exec_order_detail = std::move(d);
    } else if (input_exec_action != nullptr) {
        // The number must stay in step with the branch, since both action records produce details
        // of the same shape and only source_kind separates them.
        u.exec_order_detail = actionDetailOf(*input_exec_action, 1);
    } else if (exec_action != nullptr) {
        u.exec_order_detail = actionDetailOf(*exec_action, 2);
    }
    return u;
}

// Adds record data to an update the caller has already begun, and leaves fields alone for which no
// record is given. All four pointers may be null. The order of the blocks matters: a notice is
// applied after its request and overwrites the shared fields with the later data.
void CTPTradingApiAdapter::fillBankBusinessRecords(
    pt::BankBusinessUpdate& update, const CThostFtdcReqTransferField* transfer_request,
    const CThostFtdcRspTransferField* transfer_notice,
    const CThostFtdcReqQueryAccountField* balance_query,
    const CThostFtdcNotifyQueryAccountField* balance_notice) {
    auto transferFields = [&update](const auto& r) {
        update.plate_serial = r.PlateSerial;
        update.trade_amount = r.TradeAmount;
        update.bank_id = fieldText(r.BankID);
        update.bank_account = fieldText(r.BankAccount);
        update.currency_id = fieldText(r.CurrencyID);
        // This is the id stored inside the record, kept in a field of its own so that it does not
        // overwrite another request id in the update.
        update.record_request_id = r.RequestID;
    };
    // Like transferFields but without TradeAmount, since a balance record moves no money;
    // trade_amount keeps its earlier value.
    auto balanceFields = [&update](const auto& r) {
        update.plate_serial = r.PlateSerial;
        update.bank_id = fieldText(r.BankID);
        update.bank_account = fieldText(r.BankAccount);
        update.currency_id = fieldText(r.CurrencyID);
        update.record_request_id = r.RequestID;
    };
    auto noticeError = [&update](const auto& r) {
        // The first error wins. If the caller already stored error 7, a notice with error 12
        // changes nothing; if error_id is still 0, the notice's 12 and its message are taken. A
        // notice with 0 does not clear an earlier error.
        if (r.ErrorID != 0 && update.error_id == 0) {
            update.error_id = r.ErrorID;
            update.error_msg = gbk(r.ErrorMsg);
        }
    };
    if (transfer_request != nullptr) transferFields(*transfer_request);
    if (transfer_notice != nullptr) {
        transferFields(*transfer_notice);
        noticeError(*transfer_notice);
    }
    if (balance_query != nullptr) balanceFields(*balance_query);
    if (balance_notice != nullptr) {
        balanceFields(*balance_notice);
        // The balances exist only in the notice, so after a query record alone these two amounts
        // stay as they were.
        update.bank_use_amount = balance_notice->BankUseAmount;
        update.bank_fetch_amount = balance_notice->BankFetchAmount;
        noticeError(*balance_notice);
    }
}

// Maps one past transfer between bank and futures account. Both sides number it separately,
// plate_serial for the bank platform and future_serial for the futures side, so the two must not
// be mixed up when looking for a transfer.
pt::TransferSerialUpdate CTPTradingApiAdapter::toTransferSerialUpdate(
    const CThostFtdcTransferSerialField& serial) {
    pt::TransferSerialUpdate u;
    u.plate_serial = serial.PlateSerial;
    u.future_serial = serial.FutureSerial;
    u.trade_date = fieldText(serial.TradeDate);
    u.trade_time = fieldText(serial.TradeTime);
    u.trade_code = fieldText(serial.TradeCode);
    u.trade_amount = serial.TradeAmount;
    u.currency_id = fieldText(serial.CurrencyID);
    u.bank_id = fieldText(serial.BankID);
    u.bank_account = fieldText(serial.BankAccount);
    u.availability_flag = serial.AvailabilityFlag;
    // Belongs to the transfer itself, not to the query that returned it: a successful query can
    // list failed transfers. It is copied in every case, 0 included.
    u.error_id = serial.ErrorID;
    u.error_msg = gbk(serial.ErrorMsg);
    return u;
}

}  // namespace adapters::ctp
