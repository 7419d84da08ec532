// Broker API stand-in: the records exchanged with the trader and market-data
// fronts. Plain C structs, zero-filled by the caller before use. Every text
// field is a fixed char array whose last byte is kept for the terminating zero;
// texts from the broker (messages, names, statements, addresses) are GBK.
#pragma once

#include "ctp_user_api_datatype.h"

// ---------------------------------------------------------------- common

struct CThostFtdcRspInfoField {
    // Zero means success in this API, so test it before trusting the record that came with it. A
    // nonzero value is the broker's error number.
    int ErrorID;
    // Eighty bytes of GBK plus the zero, so at most 40 two-byte characters. The same 40 Chinese
    // characters take 120 bytes in UTF-8, so a converted copy needs a larger buffer than this one.
    char ErrorMsg[81];
};

// ---------------------------------------------------------------- session

struct CThostFtdcReqAuthenticateField {
    char BrokerID[11];
    // Takes 15 characters where InvestorID takes 12. Code that fills both from one text must bound
    // each copy by its own destination, or a 14-character user name overruns InvestorID.
    char UserID[16];
    char UserProductInfo[11];
    char AuthCode[17];
    char AppID[33];
};

// Echoes the authentication request without AuthCode and adds the application type. On fronts that
// demand authentication, this answer has to arrive without error before the login request is sent.
struct CThostFtdcRspAuthenticateField {
    char BrokerID[11];
    char UserID[16];
    char UserProductInfo[11];
    char AppID[33];
    // A character code to compare with THOST_FTDC_APP_TYPE_Investor; a zero byte means the type
    // was not set.
    char AppType;
};

// Zero-fill the whole record first, so that the optional texts go out as empty strings and not as
// leftover stack bytes.
struct CThostFtdcReqUserLoginField {
    // Eight digits, yyyymmdd, plus the zero. The date arrays of nine bytes in these records have
    // this form, and the time arrays of nine bytes hold hh:mm:ss.
    char TradingDay[9];
    char BrokerID[11];
    char UserID[16];
    char Password[41];
    char UserProductInfo[11];
    char InterfaceProductInfo[11];
    char MacAddress[21];
    char OneTimePassword[41];
    char ClientIPAddress[33];
    char LoginRemark[36];
    int ClientIPPort;
};

// The login answer supplies what later orders depend on: FrontID and SessionID become part of the
// order key, and MaxOrderRef gives the starting point for new order references. Store all three
// before sending an order.
struct CThostFtdcRspUserLoginField {
    char TradingDay[9];
    char LoginTime[9];
    char BrokerID[11];
    char UserID[16];
    char SystemName[41];
    // FrontID, SessionID and OrderRef together name an order from the moment it is sent, before
    // the exchange has given it a number. A new login can bring a new pair, so orders from an
    // earlier session must keep the pair they were sent with.
    int FrontID;
    int SessionID;
    // A number held as text. Convert it and count up from it: "41" makes the next reference 42.
    // Comparing the texts would go wrong, since "9" sorts after "10". Twelve digits can also
    // exceed a 32-bit int, so parse into a 64-bit type.
    char MaxOrderRef[13];
    // The exchange clocks at login, one text per exchange, usable for working out the offset to
    // the local clock. Check that a text parses as a time before computing with it, since an
    // exchange without a running link has no time to report.
    char SHFETime[9];
    char DCETime[9];
    char CZCETime[9];
    char FFEXTime[9];
    char INETime[9];
    char GFEXTime[9];
};

struct CThostFtdcUserLogoutField {
    char BrokerID[11];
    char UserID[16];
};

// Changes the login password of the trading user. The old password travels along as proof, so both
// fields must be filled.
struct CThostFtdcUserPasswordUpdateField {
    char BrokerID[11];
    char UserID[16];
    char OldPassword[41];
    char NewPassword[41];
};

// ---------------------------------------------------------------- settlement

struct CThostFtdcSettlementInfoConfirmField {
    char BrokerID[11];
    char InvestorID[13];
    // Confirmation is per trading day: the broker refuses new orders until the investor has
    // confirmed the latest statement. Compare this date with the current trading day to see
    // whether a confirmation is still due.
    char ConfirmDate[9];
    char ConfirmTime[9];
    int SettlementID;
    char AccountID[13];
    char CurrencyID[4];
};

struct CThostFtdcQrySettlementInfoConfirmField {
    char BrokerID[11];
    char InvestorID[13];
    char AccountID[13];
    char CurrencyID[4];
};

struct CThostFtdcQrySettlementInfoField {
    char BrokerID[11];
    char InvestorID[13];
    // Selects the statement by day, as yyyymmdd. Left empty, it asks for the most recent
    // statement.
    char TradingDay[9];
    char AccountID[13];
    char CurrencyID[4];
};

// One chunk of the settlement statement.
struct CThostFtdcSettlementInfoField {
    char TradingDay[9];
    int SettlementID;
    char BrokerID[11];
    char InvestorID[13];
    // Order of the chunks within one statement; join them by this number.
    int SequenceNo;
    // Carries up to 500 bytes of GBK text, so a 1200-byte statement arrives as 500, 500 and 200. A
    // cut can fall between the two bytes of a character, so join the raw bytes first and convert
    // the whole text afterwards; converting chunk by chunk can damage the character at the seam.
    char Content[501];
    char AccountID[13];
    char CurrencyID[4];
};

// ---------------------------------------------------------------- orders

struct CThostFtdcInputOrderField {
    char BrokerID[11];
    char InvestorID[13];
    char InstrumentID[81];
    // Chosen by the client and must grow within a session, starting above MaxOrderRef from the
    // login answer. A repeated reference is rejected as a duplicate.
    char OrderRef[13];
    char UserID[16];
    char OrderPriceType;
    char Direction;
    // A text with one offset character per leg, not a single code. A plain order sets element 0,
    // for example to '0' for open, and the zero-fill terminates it. For SHFE and INE, today's lots
    // need CloseToday '3', because plain Close '1' addresses the older lots there.
    char CombOffsetFlag[5];
    // Built like CombOffsetFlag, one hedge character per leg. The codes start at '1', so a field
    // left zero-filled is unset and does not mean speculation.
    char CombHedgeFlag[5];
    // Must lie on the instrument's price grid. With a PriceTick of 0.2, a computed 3500.37 has to
    // be rounded to 3500.4 before sending, or the exchange refuses it.
    double LimitPrice;
    int VolumeTotalOriginal;
    // Works together with VolumeCondition. IOC with VC_AV fills what it can and cancels the rest,
    // IOC with VC_CV fills completely or not at all, and GFD with VC_AV rests in the book for the
    // day.
    char TimeCondition;
    // Has meaning with THOST_FTDC_TC_GTD; leave it empty for the other time conditions.
    char GTDDate[9];
    char VolumeCondition;
    // Lower bound for the fill when VolumeCondition is VC_MV.
    int MinVolume;
    // Needs an explicit '1' even for an ordinary order, since the zero left by clearing the record
    // means "not set".
    char ContingentCondition;
    double StopPrice;
    // An ordinary order carries the character '0', which is byte value 48. The zero byte from
    // clearing the record is a different value, so this must be assigned.
    char ForceCloseReason;
    int IsAutoSuspend;
    char BusinessUnit[21];
    int RequestID;
    int UserForceClose;
    int IsSwapOrder;
    char ExchangeID[9];
    char InvestUnitID[17];
    char AccountID[13];
    char CurrencyID[4];
    char ClientID[11];
    char MacAddress[21];
    char IPAddress[33];
};

// One state of an order, sent again in full whenever the order changes. Replace the stored state
// with the newer one; adding up VolumeTraded over several returns would count the same fills
// repeatedly.
struct CThostFtdcOrderField {
    char BrokerID[11];
    char InvestorID[13];
    char InstrumentID[81];
    char OrderRef[13];
    char UserID[16];
    char OrderPriceType;
    char Direction;
    char CombOffsetFlag[5];
    char CombHedgeFlag[5];
    double LimitPrice;
    int VolumeTotalOriginal;
    char TimeCondition;
    char GTDDate[9];
    char VolumeCondition;
    int MinVolume;
    char ContingentCondition;
    double StopPrice;
    char ForceCloseReason;
    int IsAutoSuspend;
    char BusinessUnit[21];
    int RequestID;
    char OrderLocalID[13];
    char ExchangeID[9];
    char ParticipantID[11];
    char ClientID[11];
    char TraderID[21];
    int InstallID;
    // Tells how the last request on the order fared, while OrderStatus tells where the order
    // itself stands. Read both: a rejected cancel shows '5' here although the order may still be
    // queueing.
    char OrderSubmitStatus;
    int NotifySequence;
    // The trading day, which differs from the calendar date in a night session: trades on a Friday
    // evening belong to the next trading day, normally Monday.
    char TradingDay[9];
    int SettlementID;
    // Number given by the exchange, empty until the exchange has taken the order. It identifies an
    // order only together with ExchangeID. It can be padded with leading spaces, so keep the text
    // exactly as received when sending it back in a cancel.
    char OrderSysID[21];
    char OrderSource;
    // AllTraded '0' and Canceled '5' end an order. Unknown 'a' is normal for an order the broker
    // holds but the exchange has not yet answered, so it must not be treated as a failure.
    char OrderStatus;
    char OrderType;
    int VolumeTraded;
    // Lots still unfilled, despite the name. An order for 10 lots with 3 filled shows
    // VolumeTotalOriginal 10, VolumeTraded 3 and VolumeTotal 7.
    int VolumeTotal;
    char InsertDate[9];
    char InsertTime[9];
    char ActiveTime[9];
    char SuspendTime[9];
    char UpdateTime[9];
    char CancelTime[9];
    char ActiveTraderID[21];
    char ClearingPartID[11];
    int SequenceNo;
    int FrontID;
    int SessionID;
    char UserProductInfo[11];
    char StatusMsg[81];
    int UserForceClose;
    char ActiveUserID[16];
    int BrokerOrderSeq;
    char RelativeOrderSysID[21];
    int ZCETotalTradedVolume;
    int IsSwapOrder;
    char BranchID[9];
    char InvestUnitID[17];
    char AccountID[13];
    char CurrencyID[4];
    char MacAddress[21];
    char IPAddress[33];
};

// Names the order to act on in one of two ways: FrontID, SessionID and OrderRef, or ExchangeID and
// OrderSysID. The first works before the exchange has numbered the order; the second also reaches
// an order whose session is not known. Fill one set completely rather than parts of both.
struct CThostFtdcInputOrderActionField {
    char BrokerID[11];
    char InvestorID[13];
    int OrderActionRef;
    char OrderRef[13];
    int RequestID;
    int FrontID;
    int SessionID;
    char ExchangeID[9];
    char OrderSysID[21];
    // Cancel is the character '0', not the zero byte, so a cleared record does not yet request a
    // cancel.
    char ActionFlag;
    // Price and volume change belong to a modify action; leave both zero for a cancel.
    double LimitPrice;
    int VolumeChange;
    char UserID[16];
    char InstrumentID[81];
    char InvestUnitID[17];
    char MacAddress[21];
    char IPAddress[33];
};

struct CThostFtdcOrderActionField {
    char BrokerID[11];
    char InvestorID[13];
    int OrderActionRef;
    char OrderRef[13];
    int RequestID;
    int FrontID;
    int SessionID;
    char ExchangeID[9];
    char OrderSysID[21];
    char ActionFlag;
    double LimitPrice;
    int VolumeChange;
    char ActionDate[9];
    char ActionTime[9];
    char TraderID[21];
    int InstallID;
    char OrderLocalID[13];
    char ActionLocalID[13];
    char ParticipantID[11];
    char ClientID[11];
    char BusinessUnit[21];
    // State of the action, not of the order. On Rejected 'c' the order keeps its own status, which
    // has to be read from the order record.
    char OrderActionStatus;
    char UserID[16];
    char StatusMsg[81];
    char InstrumentID[81];
    char BranchID[9];
    char InvestUnitID[17];
    char MacAddress[21];
    char IPAddress[33];
};

// One fill. It carries no FrontID or SessionID, so match it to its order by ExchangeID and
// OrderSysID.
struct CThostFtdcTradeField {
    char BrokerID[11];
    char InvestorID[13];
    char InstrumentID[81];
    char OrderRef[13];
    char UserID[16];
    char ExchangeID[9];
    // When replayed fills are filtered out, use ExchangeID, TradeID and Direction as the key. Both
    // sides of a match share one TradeID, so without the direction the second side of a trade with
    // oneself would be dropped.
    char TradeID[21];
    char Direction;
    char OrderSysID[21];
    char ParticipantID[11];
    char ClientID[11];
    char TradingRole;
    // A single code here, where the order record has a text with one character per leg.
    char OffsetFlag;
    char HedgeFlag;
    // Price per unit, without the contract multiplier. Two lots at 3500 with a VolumeMultiple of
    // 10 are worth 3500 * 2 * 10 = 70000.
    double Price;
    int Volume;
    char TradeDate[9];
    char TradeTime[9];
    char TradeType;
    char PriceSource;
    char TraderID[21];
    char OrderLocalID[13];
    char ClearingPartID[11];
    char BusinessUnit[21];
    int SequenceNo;
    char TradingDay[9];
    int SettlementID;
    int BrokerOrderSeq;
    char TradeSource;
    char InvestUnitID[17];
};

// ---------------------------------------------------------------- exercise orders

struct CThostFtdcInputExecOrderField {
    char BrokerID[11];
    char InvestorID[13];
    char InstrumentID[81];
    char ExecOrderRef[13];
    char UserID[16];
    int Volume;
    int RequestID;
    char BusinessUnit[21];
    char OffsetFlag;
    char HedgeFlag;
    // Separates exercising '1' from giving up the right '2'; both requests use this same record.
    char ActionType;
    char PosiDirection;
    // Reserve is the character '0' and AutoClose in CloseFlag is '0' too. Neither is the zero
    // byte, so clearing the record does not choose them.
    char ReservePositionFlag;
    char CloseFlag;
    char ExchangeID[9];
    char InvestUnitID[17];
    char AccountID[13];
    char CurrencyID[4];
    char ClientID[11];
    char MacAddress[21];
    char IPAddress[33];
};

// Has no price or volume field, unlike the order action, so it can withdraw an exercise request
// but has no means to amend one.
struct CThostFtdcInputExecOrderActionField {
    char BrokerID[11];
    char InvestorID[13];
    int ExecOrderActionRef;
    char ExecOrderRef[13];
    int RequestID;
    int FrontID;
    int SessionID;
    char ExchangeID[9];
    char ExecOrderSysID[21];
    char ActionFlag;
    char UserID[16];
    char InstrumentID[81];
    char InvestUnitID[17];
    char MacAddress[21];
    char IPAddress[33];
};

struct CThostFtdcExecOrderField {
    char BrokerID[11];
    char InvestorID[13];
    char InstrumentID[81];
    char ExecOrderRef[13];
    char UserID[16];
    int Volume;
    int RequestID;
    char BusinessUnit[21];
    char OffsetFlag;
    char HedgeFlag;
    char ActionType;
    char PosiDirection;
    char ReservePositionFlag;
    char CloseFlag;
    char ExecOrderLocalID[13];
    char ExchangeID[9];
    char ParticipantID[11];
    char ClientID[11];
    char TraderID[21];
    int InstallID;
    char OrderSubmitStatus;
    int NotifySequence;
    char TradingDay[9];
    int SettlementID;
    char ExecOrderSysID[21];
    char InsertDate[9];
    char InsertTime[9];
    char CancelTime[9];
    // There is no OrderStatus in this record; progress is read from OrderSubmitStatus and this
    // code. NoExec 'n' means not yet exercised, '0' means done, and the digits from '1' up give
    // the reason for a failure.
    char ExecResult;
    char ClearingPartID[11];
    int SequenceNo;
    int FrontID;
    int SessionID;
    char UserProductInfo[11];
    char StatusMsg[81];
    char ActiveUserID[16];
    int BrokerExecOrderSeq;
    char BranchID[9];
    char InvestUnitID[17];
    char AccountID[13];
    char CurrencyID[4];
};

struct CThostFtdcExecOrderActionField {
    char BrokerID[11];
    char InvestorID[13];
    int ExecOrderActionRef;
    char ExecOrderRef[13];
    int RequestID;
    int FrontID;
    int SessionID;
    char ExchangeID[9];
    char ExecOrderSysID[21];
    char ActionFlag;
    char ActionDate[9];
    char ActionTime[9];
    char TraderID[21];
    int InstallID;
    char ExecOrderLocalID[13];
    char ActionLocalID[13];
    char ParticipantID[11];
    char ClientID[11];
    char BusinessUnit[21];
    char OrderActionStatus;
    char UserID[16];
    char ActionType;
    char StatusMsg[81];
    char InstrumentID[81];
    char BranchID[9];
    char InvestUnitID[17];
};

struct CThostFtdcInstrumentStatusField {
    char ExchangeID[9];
    char ExchangeInstID[81];
    char SettlementGroupID[9];
    // Can hold a product code instead of a single contract, so a status may have to be applied to
    // all contracts of that product.
    char InstrumentID[81];
    char InstrumentStatus;
    int TradingSegmentSN;
    char EnterTime[9];
    char EnterReason;
};

// ---------------------------------------------------------------- trading queries

struct CThostFtdcQryOrderField {
    // In this and the other query records, a filter left empty does not restrict the result. A
    // cleared record with broker and investor filled in therefore asks for all orders of the day.
    char BrokerID[11];
    char InvestorID[13];
    char InstrumentID[81];
    char ExchangeID[9];
    char OrderSysID[21];
    char InsertTimeStart[9];
    char InsertTimeEnd[9];
};

struct CThostFtdcQryTradeField {
    char BrokerID[11];
    char InvestorID[13];
    char InstrumentID[81];
    char ExchangeID[9];
    char TradeID[21];
    char TradeTimeStart[9];
    char TradeTimeEnd[9];
};

struct CThostFtdcQryExecOrderField {
    char BrokerID[11];
    char InvestorID[13];
    char InstrumentID[81];
    char ExchangeID[9];
    char ExecOrderSysID[21];
    char InsertTimeStart[9];
    char InsertTimeEnd[9];
};

struct CThostFtdcQryInvestorPositionField {
    char BrokerID[11];
    char InvestorID[13];
    char InstrumentID[81];
    char ExchangeID[9];
};

struct CThostFtdcQryInvestorPositionDetailField {
    char BrokerID[11];
    char InvestorID[13];
    char InstrumentID[81];
    char ExchangeID[9];
};

struct CThostFtdcQryInvestorPositionCombineDetailField {
    char BrokerID[11];
    char InvestorID[13];
    char CombInstrumentID[81];
    char ExchangeID[9];
};

struct CThostFtdcQryTradingAccountField {
    char BrokerID[11];
    char InvestorID[13];
    char CurrencyID[4];
    char AccountID[13];
};

struct CThostFtdcQryInvestorField {
    char BrokerID[11];
    char InvestorID[13];
};

// One row per instrument, direction, hedge flag and, where the product separates them, position
// date. The same holding can thus arrive as a Today row and a History row, and the total is their
// sum.
struct CThostFtdcInvestorPositionField {
    char InstrumentID[81];
    char BrokerID[11];
    char InvestorID[13];
    // Uses its own codes, Long '2' and Short '3'. Do not compare it with the order codes Buy '0'
    // and Sell '1'.
    char PosiDirection;
    char HedgeFlag;
    char PositionDate;
    // Yesterday's position as it stood at the start of the day; closing does not reduce it. What
    // is left of it now is Position - TodayPosition: 10 lots held with 4 opened today leave 6.
    int YdPosition;
    int Position;
    // The two frozen counts follow the direction of the pending order. A long position is closed
    // by selling, so its lots tied up in close orders appear in ShortFrozen, and those of a short
    // position in LongFrozen.
    int LongFrozen;
    int ShortFrozen;
    double LongFrozenAmount;
    double ShortFrozenAmount;
    int OpenVolume;
    int CloseVolume;
    double OpenAmount;
    double CloseAmount;
    // An amount that includes the multiplier. The average price is PositionCost / (Position *
    // VolumeMultiple), so 350000 for 10 lots with a multiplier of 10 gives 3500. Guard against
    // Position 0, since rows closed out during the day are still reported.
    double PositionCost;
    double PreMargin;
    double UseMargin;
    double FrozenMargin;
    double FrozenCash;
    double FrozenCommission;
    double CashIn;
    double Commission;
    double CloseProfit;
    double PositionProfit;
    double PreSettlementPrice;
    double SettlementPrice;
    char TradingDay[9];
    int SettlementID;
    // Based on the opening prices, whereas PositionCost values lots from earlier days at the
    // previous settlement price. The two differ once a position has been held overnight.
    double OpenCost;
    double ExchangeMargin;
    int CombPosition;
    int CombLongFrozen;
    int CombShortFrozen;
    double CloseProfitByDate;
    double CloseProfitByTrade;
    int TodayPosition;
    double MarginRateByMoney;
    double MarginRateByVolume;
    int StrikeFrozen;
    double StrikeFrozenAmount;
    int AbandonFrozen;
    char ExchangeID[9];
    int YdStrikeFrozen;
    char InvestUnitID[17];
};

struct CThostFtdcInvestorPositionDetailField {
    char InstrumentID[81];
    char BrokerID[11];
    char InvestorID[13];
    char HedgeFlag;
    // Buy '0' or Sell '1' of the opening trade, so a long holding reads '0' here but '2' in
    // PosiDirection of the position record.
    char Direction;
    char OpenDate[9];
    char TradeID[21];
    int Volume;
    double OpenPrice;
    char TradingDay[9];
    int SettlementID;
    char TradeType;
    char CombInstrumentID[81];
    char ExchangeID[9];
    double CloseProfitByDate;
    double CloseProfitByTrade;
    // By date measures from the previous settlement price for older lots, by trade from the
    // opening price. Two long lots with multiplier 10, opened at 3500, last settled at 3520 and
    // now at 3530 show 200 by date and 600 by trade.
    double PositionProfitByDate;
    double PositionProfitByTrade;
    double Margin;
    double ExchMargin;
    double MarginRateByMoney;
    double MarginRateByVolume;
    double LastSettlementPrice;
    double SettlementPrice;
    int CloseVolume;
    double CloseAmount;
    char InvestUnitID[17];
};

struct CThostFtdcInvestorPositionCombineDetailField {
    char TradingDay[9];
    char OpenDate[9];
    char ExchangeID[9];
    int SettlementID;
    char BrokerID[11];
    char InvestorID[13];
    // Shared by the legs of one combination, while TradeID belongs to the single leg. Group rows
    // by this field to rebuild the combination.
    char ComTradeID[21];
    char TradeID[21];
    char InstrumentID[81];
    char HedgeFlag;
    char Direction;
    int TotalAmt;
    double Margin;
    double ExchMargin;
    double MarginRateByMoney;
    double MarginRateByVolume;
    int LegID;
    int LegMultiple;
    char CombInstrumentID[81];
    int TradeGroupID;
    char InvestUnitID[17];
};

struct CThostFtdcTradingAccountField {
    char BrokerID[11];
    char AccountID[13];
    double PreMortgage;
    double PreCredit;
    double PreDeposit;
    double PreBalance;
    double PreMargin;
    double InterestBase;
    double Interest;
    double Deposit;
    double Withdraw;
    double FrozenMargin;
    double FrozenCash;
    double FrozenCommission;
    double CurrMargin;
    double CashIn;
    double Commission;
    double CloseProfit;
    double PositionProfit;
    // Equity including open profit. With PreBalance 100000, Deposit 20000, CloseProfit 500,
    // PositionProfit -300, Commission 40 and the other items zero, it is 120160.
    double Balance;
    // Funds free for new positions. Whether open and closed profits count here depends on the
    // broker's settings in CThostFtdcBrokerTradingParamsField, so it cannot be derived from this
    // record alone.
    double Available;
    double WithdrawQuota;
    double Reserve;
    char TradingDay[9];
    int SettlementID;
    double Credit;
    double Mortgage;
    double ExchangeMargin;
    double DeliveryMargin;
    double ExchangeDeliveryMargin;
    double ReserveBalance;
    // Amounts are in this currency; rows of different currencies must not be added up.
    char CurrencyID[4];
    double PreFundMortgageIn;
    double PreFundMortgageOut;
    double FundMortgageIn;
    double FundMortgageOut;
    double FundMortgageAvailable;
    double MortgageableFund;
};

struct CThostFtdcInvestorField {
    // InvestorID precedes BrokerID here, the reverse of the query record. Copy the fields by name,
    // since their sizes differ as well.
    char InvestorID[13];
    char BrokerID[11];
    char InvestorGroupID[13];
    char InvestorName[81];
    char IdentifiedCardType;
    char IdentifiedCardNo[51];
    int IsActive;
    char Telephone[41];
    char Address[101];
    char OpenDate[9];
    char Mobile[41];
    char CommModelID[13];
    char MarginModelID[13];
};

// ---------------------------------------------------------------- reference data and rates

struct CThostFtdcQryInstrumentField {
    char InstrumentID[81];
    char ExchangeID[9];
    char ExchangeInstID[81];
    char ProductID[81];
};

struct CThostFtdcQryExchangeField {
    char ExchangeID[9];
};

struct CThostFtdcQryProductField {
    char ProductID[81];
    char ProductClass;
    char ExchangeID[9];
};

struct CThostFtdcQryBrokerTradingParamsField {
    char BrokerID[11];
    char InvestorID[13];
    char CurrencyID[4];
    char AccountID[13];
};

struct CThostFtdcQryInstrumentCommissionRateField {
    char BrokerID[11];
    char InvestorID[13];
    char InstrumentID[81];
    char ExchangeID[9];
};

struct CThostFtdcQryOptionInstrCommRateField {
    char BrokerID[11];
    char InvestorID[13];
    char InstrumentID[81];
    char ExchangeID[9];
};

struct CThostFtdcQryInstrumentMarginRateField {
    char BrokerID[11];
    char InvestorID[13];
    char InstrumentID[81];
    char HedgeFlag;
    char ExchangeID[9];
};

struct CThostFtdcQryOptionInstrTradeCostField {
    char BrokerID[11];
    char InvestorID[13];
    char InstrumentID[81];
    char HedgeFlag;
    double InputPrice;
    double UnderlyingPrice;
    char ExchangeID[9];
};

struct CThostFtdcInstrumentField {
    char InstrumentID[81];
    char ExchangeID[9];
    char InstrumentName[21];
    char ExchangeInstID[81];
    char ProductID[81];
    char ProductClass;
    int DeliveryYear;
    int DeliveryMonth;
    int MaxMarketOrderVolume;
    int MinMarketOrderVolume;
    int MaxLimitOrderVolume;
    int MinLimitOrderVolume;
    int VolumeMultiple;
    // Decimal steps such as 0.2 have no exact double form. Compare prices by rounding price /
    // PriceTick to a whole number of ticks, not with ==.
    double PriceTick;
    char CreateDate[9];
    char OpenDate[9];
    char ExpireDate[9];
    char StartDelivDate[9];
    char EndDelivDate[9];
    char InstLifePhase;
    int IsTrading;
    char PositionType;
    // UseHistory '1' means today's and older lots are kept apart, which yields separate position
    // rows and makes the choice between Close and CloseToday matter.
    char PositionDateType;
    double LongMarginRatio;
    double ShortMarginRatio;
    char MaxMarginSideAlgorithm;
    char UnderlyingInstrID[81];
    // Strike, option type and underlying describe options; check ProductClass for '2' or '6'
    // before using them.
    double StrikePrice;
    char OptionsType;
    double UnderlyingMultiple;
    char CombinationType;
};

struct CThostFtdcExchangeField {
    char ExchangeID[9];
    char ExchangeName[61];
    char ExchangeProperty;
};

struct CThostFtdcProductField {
    char ProductID[81];
    char ProductName[21];
    char ExchangeID[9];
    char ProductClass;
    int VolumeMultiple;
    double PriceTick;
    int MaxMarketOrderVolume;
    int MinMarketOrderVolume;
    int MaxLimitOrderVolume;
    int MinLimitOrderVolume;
    char PositionType;
    char PositionDateType;
    char CloseDealType;
    char TradeCurrencyID[4];
    double UnderlyingMultiple;
};

struct CThostFtdcBrokerTradingParamsField {
    char BrokerID[11];
    char InvestorID[13];
    char MarginPriceType;
    // Decides which open profit counts towards available funds. Under OnlyLost '2' a gain of 800
    // adds nothing, while a loss of 800 is deducted; under All '1' both count.
    char Algorithm;
    // The codes are '0' and '2', with no '1', so compare with the constants rather than testing
    // for nonzero: both characters are nonzero.
    char AvailIncludeCloseProfit;
    char CurrencyID[4];
    char OptionRoyaltyPriceType;
    char AccountID[13];
};

struct CThostFtdcInstrumentCommissionRateField {
    // May come back as a product code when the rate is set for the whole product. Store the rate
    // under the contract that was asked for, or a later lookup by contract will miss it.
    char InstrumentID[81];
    char InvestorRange;
    char BrokerID[11];
    char InvestorID[13];
    // The two parts are added: amount times ByMoney plus lots times ByVolume. Two lots at 3500
    // with multiplier 10 and a ByMoney rate of 0.0001 cost 7, plus twice the ByVolume rate.
    double OpenRatioByMoney;
    double OpenRatioByVolume;
    double CloseRatioByMoney;
    double CloseRatioByVolume;
    // Closing lots opened the same day has its own rate pair, which can be above or below the
    // ordinary close rate, so a fee estimate must know which lots are closed.
    double CloseTodayRatioByMoney;
    double CloseTodayRatioByVolume;
    char ExchangeID[9];
    char InvestUnitID[17];
};

struct CThostFtdcOptionInstrCommRateField {
    char InstrumentID[81];
    char InvestorRange;
    char BrokerID[11];
    char InvestorID[13];
    double OpenRatioByMoney;
    double OpenRatioByVolume;
    double CloseRatioByMoney;
    double CloseRatioByVolume;
    double CloseTodayRatioByMoney;
    double CloseTodayRatioByVolume;
    double StrikeRatioByMoney;
    double StrikeRatioByVolume;
    char ExchangeID[9];
    char InvestUnitID[17];
};

struct CThostFtdcInstrumentMarginRateField {
    char InstrumentID[81];
    char InvestorRange;
    char BrokerID[11];
    char InvestorID[13];
    char HedgeFlag;
    double LongMarginRatioByMoney;
    double LongMarginRatioByVolume;
    double ShortMarginRatioByMoney;
    double ShortMarginRatioByVolume;
    // If nonzero, the ratios are relative to the exchange's rates and are not complete margin
    // rates by themselves.
    int IsRelative;
    char ExchangeID[9];
    char InvestUnitID[17];
};

struct CThostFtdcOptionInstrTradeCostField {
    char BrokerID[11];
    char InvestorID[13];
    char InstrumentID[81];
    char HedgeFlag;
    double FixedMargin;
    double MiniMargin;
    double Royalty;
    double ExchFixedMargin;
    double ExchMiniMargin;
    char ExchangeID[9];
    char InvestUnitID[17];
};

// ---------------------------------------------------------------- bank-futures business

struct CThostFtdcQryContractBankField {
    char BrokerID[11];
    char BankID[4];
    char BankBrchID[5];
};

struct CThostFtdcContractBankField {
    char BrokerID[11];
    char BankID[4];
    char BankBrchID[5];
    char BankName[101];
};

struct CThostFtdcQryAccountregisterField {
    char BrokerID[11];
    char AccountID[13];
    char BankID[4];
    char BankBranchID[5];
    char CurrencyID[4];
};

// One signed bank account of the investor.
struct CThostFtdcAccountregisterField {
    char TradeDay[9];
    char BankID[4];
    char BankBranchID[5];
    char BankAccount[41];
    char BrokerID[11];
    char BrokerBranchID[31];
    char AccountID[13];
    char IdCardType;
    char IdentifiedCardNo[51];
    char CustomerName[51];
    char CurrencyID[4];
    // Open is '1' and Destroy is '0'. Both are nonzero characters, so a plain truth test would
    // accept closed accounts too.
    char OpenOrDestroy;
    char RegDate[9];
    char OutDate[9];
    int TID;
    char CustType;
    char BankAccType;
    // Room for 160 bytes, where CustomerName ends after 50, or 25 two-byte characters. Prefer this
    // one when it is filled.
    char LongCustomerName[161];
};

struct CThostFtdcQryTransferSerialField {
    char BrokerID[11];
    char AccountID[13];
    char BankID[4];
    char CurrencyID[4];
};

struct CThostFtdcTransferSerialField {
    // A transfer is numbered separately by the platform, the bank (BankSerial) and the futures
    // side (FutureSerial). Do not compare a number of one kind with another.
    int PlateSerial;
    char TradeDate[9];
    char TradingDay[9];
    char TradeTime[9];
    // Six digits plus the zero, to be compared as text: "202001" is bank to futures and "202002"
    // futures to bank. The direction comes from this code, not from the sign of TradeAmount.
    char TradeCode[7];
    int SessionID;
    char BankID[4];
    char BankBranchID[5];
    char BankAccType;
    char BankAccount[41];
    char BankSerial[13];
    char BrokerID[11];
    char BrokerBranchID[31];
    char FutureAccType;
    char AccountID[13];
    char InvestorID[13];
    int FutureSerial;
    char IdCardType;
    char IdentifiedCardNo[51];
    char CurrencyID[4];
    double TradeAmount;
    double CustFee;
    double BrokerFee;
    // Repealed and invalid rows are listed as well. Count only Valid '1' rows with ErrorID 0 when
    // adding up the day's transfers.
    char AvailabilityFlag;
    char OperatorCode[17];
    char BankNewAccount[41];
    int ErrorID;
    char ErrorMsg[81];
};

// Transfer request (bank to futures, futures to bank), also echoed in responses
// and error returns.
struct CThostFtdcReqTransferField {
    char TradeCode[7];
    char BankID[4];
    char BankBranchID[5];
    char BrokerID[11];
    char BrokerBranchID[31];
    char TradeDate[9];
    char TradeTime[9];
    char BankSerial[13];
    char TradingDay[9];
    int PlateSerial;
    // Its codes run opposite to the yes/no flags around it: THOST_FTDC_LF_Yes is '0', while
    // THOST_FTDC_YNI_Yes is '1'.
    char LastFragment;
    int SessionID;
    char CustomerName[51];
    char IdCardType;
    char IdentifiedCardNo[51];
    char CustType;
    char BankAccount[41];
    // Password at the bank; Password further down is that of the futures funds account. Swapping
    // them still compiles, as both arrays have the same size.
    char BankPassWord[41];
    char AccountID[13];
    char Password[41];
    int InstallID;
    int FutureSerial;
    char UserID[16];
    char VerifyCertNoFlag;
    char CurrencyID[4];
    double TradeAmount;
    double FutureFetchAmount;
    char FeePayFlag;
    double CustFee;
    double BrokerFee;
    char Message[129];
    char Digest[36];
    char BankAccType;
    char DeviceID[3];
    char BankSecuAccType;
    char BrokerIDByBank[33];
    char BankSecuAcc[41];
    char BankPwdFlag;
    char SecuPwdFlag;
    char OperNo[17];
    int RequestID;
    int TID;
    char TransferStatus;
    char LongCustomerName[161];
};

// Completion notice of a transfer: the request's fields and the broker's error.
struct CThostFtdcRspTransferField {
    char TradeCode[7];
    char BankID[4];
    char BankBranchID[5];
    char BrokerID[11];
    char BrokerBranchID[31];
    char TradeDate[9];
    char TradeTime[9];
    char BankSerial[13];
    char TradingDay[9];
    int PlateSerial;
    char LastFragment;
    int SessionID;
    char CustomerName[51];
    char IdCardType;
    char IdentifiedCardNo[51];
    char CustType;
    char BankAccount[41];
    char BankPassWord[41];
    char AccountID[13];
    char Password[41];
    int InstallID;
    int FutureSerial;
    char UserID[16];
    char VerifyCertNoFlag;
    char CurrencyID[4];
    double TradeAmount;
    double FutureFetchAmount;
    char FeePayFlag;
    double CustFee;
    double BrokerFee;
    char Message[129];
    char Digest[36];
    char BankAccType;
    char DeviceID[3];
    char BankSecuAccType;
    char BrokerIDByBank[33];
    char BankSecuAcc[41];
    char BankPwdFlag;
    char SecuPwdFlag;
    char OperNo[17];
    int RequestID;
    int TID;
    char TransferStatus;
    // The error pair sits before LongCustomerName, so this layout departs from the request's at
    // this point. Copy between the two records field by field; a block copy would put the name
    // into the error fields.
    int ErrorID;
    char ErrorMsg[81];
    char LongCustomerName[161];
};

// Repeal (reversal) of an earlier transfer.
struct CThostFtdcReqRepealField {
    int RepealTimeInterval;
    int RepealedTimes;
    char BankRepealFlag;
    char BrokerRepealFlag;
    // The Repeal serials point to the transfer being reversed, while PlateSerial, BankSerial and
    // FutureSerial below number the reversal itself.
    int PlateRepealSerial;
    char BankRepealSerial[13];
    int FutureRepealSerial;
    char TradeCode[7];
    char BankID[4];
    char BankBranchID[5];
    char BrokerID[11];
    char BrokerBranchID[31];
    char TradeDate[9];
    char TradeTime[9];
    char BankSerial[13];
    char TradingDay[9];
    int PlateSerial;
    char LastFragment;
    int SessionID;
    char CustomerName[51];
    char IdCardType;
    char IdentifiedCardNo[51];
    char CustType;
    char BankAccount[41];
    char AccountID[13];
    int FutureSerial;
    char UserID[16];
    char CurrencyID[4];
    double TradeAmount;
    double FutureFetchAmount;
    char BankAccType;
    int RequestID;
    int TID;
    char TransferStatus;
    char LongCustomerName[161];
};

struct CThostFtdcRspRepealField {
    int RepealTimeInterval;
    int RepealedTimes;
    char BankRepealFlag;
    char BrokerRepealFlag;
    int PlateRepealSerial;
    char BankRepealSerial[13];
    int FutureRepealSerial;
    char TradeCode[7];
    char BankID[4];
    char BankBranchID[5];
    char BrokerID[11];
    char BrokerBranchID[31];
    char TradeDate[9];
    char TradeTime[9];
    char BankSerial[13];
    char TradingDay[9];
    int PlateSerial;
    char LastFragment;
    int SessionID;
    char CustomerName[51];
    char IdCardType;
    char IdentifiedCardNo[51];
    char CustType;
    char BankAccount[41];
    char AccountID[13];
    int FutureSerial;
    char UserID[16];
    char CurrencyID[4];
    double TradeAmount;
    double FutureFetchAmount;
    char BankAccType;
    int RequestID;
    int TID;
    char TransferStatus;
    int ErrorID;
    char ErrorMsg[81];
    char LongCustomerName[161];
};

// Bank balance query, also echoed in its response and error return.
struct CThostFtdcReqQueryAccountField {
    char TradeCode[7];
    char BankID[4];
    char BankBranchID[5];
    char BrokerID[11];
    char BrokerBranchID[31];
    char TradeDate[9];
    char TradeTime[9];
    char BankSerial[13];
    char TradingDay[9];
    int PlateSerial;
    char LastFragment;
    int SessionID;
    char CustomerName[51];
    char IdCardType;
    char IdentifiedCardNo[51];
    char CustType;
    char BankAccount[41];
    char BankPassWord[41];
    char AccountID[13];
    char Password[41];
    // FutureSerial comes before InstallID here, but after it in the transfer records. Both are
    // int, so an initializer list or block copy carried over from there would swap them without a
    // compiler message.
    int FutureSerial;
    int InstallID;
    char UserID[16];
    char VerifyCertNoFlag;
    char CurrencyID[4];
    char Digest[36];
    char BankAccType;
    char DeviceID[3];
    char BankSecuAccType;
    char BrokerIDByBank[33];
    char BankSecuAcc[41];
    char BankPwdFlag;
    char SecuPwdFlag;
    char OperNo[17];
    int RequestID;
    int TID;
    char LongCustomerName[161];
};

// Bank balance notice.
struct CThostFtdcNotifyQueryAccountField {
    char TradeCode[7];
    char BankID[4];
    char BankBranchID[5];
    char BrokerID[11];
    char BrokerBranchID[31];
    char TradeDate[9];
    char TradeTime[9];
    char BankSerial[13];
    char TradingDay[9];
    int PlateSerial;
    char LastFragment;
    int SessionID;
    char CustomerName[51];
    char IdCardType;
    char IdentifiedCardNo[51];
    char CustType;
    char BankAccount[41];
    char BankPassWord[41];
    char AccountID[13];
    char Password[41];
    int FutureSerial;
    int InstallID;
    char UserID[16];
    char VerifyCertNoFlag;
    char CurrencyID[4];
    char Digest[36];
    char BankAccType;
    char DeviceID[3];
    char BankSecuAccType;
    char BrokerIDByBank[33];
    char BankSecuAcc[41];
    char BankPwdFlag;
    char SecuPwdFlag;
    char OperNo[17];
    int RequestID;
    int TID;
    // Usable balance, while BankFetchAmount is the part that can be withdrawn. Check ErrorID
    // first, since a failed query can leave both at zero, which would look like an empty account.
    double BankUseAmount;
    double BankFetchAmount;
    int ErrorID;
    char ErrorMsg[81];
    char LongCustomerName[161];
};

// Account opened, closed or changed at the bank's side.
struct CThostFtdcOpenAccountField {
    char TradeCode[7];
    char BankID[4];
    char BankBranchID[5];
    char BrokerID[11];
    char BrokerBranchID[31];
    char TradeDate[9];
    char TradeTime[9];
    char TradingDay[9];
    char CustomerName[51];
    char IdCardType;
    char IdentifiedCardNo[51];
    char BankAccount[41];
    char AccountID[13];
    char CurrencyID[4];
    char BankAccType;
    int TID;
    int ErrorID;
    char ErrorMsg[81];
    char LongCustomerName[161];
};

struct CThostFtdcCancelAccountField {
    char TradeCode[7];
    char BankID[4];
    char BankBranchID[5];
    char BrokerID[11];
    char BrokerBranchID[31];
    char TradeDate[9];
    char TradeTime[9];
    char TradingDay[9];
    char CustomerName[51];
    char IdCardType;
    char IdentifiedCardNo[51];
    char BankAccount[41];
    char AccountID[13];
    char CurrencyID[4];
    char BankAccType;
    int TID;
    int ErrorID;
    char ErrorMsg[81];
    char LongCustomerName[161];
};

struct CThostFtdcChangeAccountField {
    char TradeCode[7];
    char BankID[4];
    char BankBranchID[5];
    char BrokerID[11];
    char BrokerBranchID[31];
    char TradeDate[9];
    char TradeTime[9];
    char TradingDay[9];
    char CustomerName[51];
    char IdCardType;
    char IdentifiedCardNo[51];
    char BankAccount[41];
    // The account after the change; BankAccount holds the one it replaces.
    char NewBankAccount[41];
    char AccountID[13];
    char CurrencyID[4];
    char BankAccType;
    int TID;
    int ErrorID;
    char ErrorMsg[81];
    char LongCustomerName[161];
};

// ---------------------------------------------------------------- market data

struct CThostFtdcSpecificInstrumentField {
    char InstrumentID[81];
};

struct CThostFtdcMulticastInstrumentField {
    int TopicID;
    char InstrumentID[81];
    int InstrumentNo;
    double CodePrice;
    int VolumeMultiple;
    double PriceTick;
};

struct CThostFtdcForQuoteRspField {
    char TradingDay[9];
    char InstrumentID[81];
    char ForQuoteSysID[21];
    char ForQuoteTime[9];
    char ActionDay[9];
    char ExchangeID[9];
};

struct CThostFtdcDepthMarketDataField {
    char TradingDay[9];
    char InstrumentID[81];
    char ExchangeID[9];
    char ExchangeInstID[81];
    // A price the exchange has not given arrives as the largest double, not as zero. Filter such
    // values before calculating or displaying, for this and the other price fields.
    double LastPrice;
    double PreSettlementPrice;
    double PreClosePrice;
    double PreOpenInterest;
    double OpenPrice;
    double HighestPrice;
    double LowestPrice;
    // Running total for the trading day. The volume between two snapshots is their difference, so
    // 1000 followed by 1012 means 12 lots. Start again from zero when TradingDay changes.
    int Volume;
    double Turnover;
    double OpenInterest;
    double ClosePrice;
    double SettlementPrice;
    double UpperLimitPrice;
    double LowerLimitPrice;
    double PreDelta;
    double CurrDelta;
    char UpdateTime[9];
    // Adds to UpdateTime, which stops at whole seconds. Two snapshots can share the text 09:30:01
    // and differ only by 0 and 500 here.
    int UpdateMillisec;
    double BidPrice1;
    int BidVolume1;
    double AskPrice1;
    int AskVolume1;
    // Levels two to five are filled only where the feed supplies that depth; test a level for a
    // missing price before using it.
    double BidPrice2;
    int BidVolume2;
    double AskPrice2;
    int AskVolume2;
    double BidPrice3;
    int BidVolume3;
    double AskPrice3;
    int AskVolume3;
    double BidPrice4;
    int BidVolume4;
    double AskPrice4;
    int AskVolume4;
    double BidPrice5;
    int BidVolume5;
    double AskPrice5;
    int AskVolume5;
    // Can include the contract multiplier, depending on the exchange: an average of 3500 with
    // multiplier 10 then reads 35000. Divide by VolumeMultiple in that case.
    double AveragePrice;
    // Meant as the calendar date of the snapshot, but exchanges fill it differently in night
    // sessions, and some put the trading day here. Check it against the local date before joining
    // it with UpdateTime into a timestamp.
    char ActionDay[9];
};
