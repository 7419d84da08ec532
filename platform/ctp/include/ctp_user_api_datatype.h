// Broker API stand-in: code characters and small enumerations shared by the
// trader and market-data APIs. Every code is one character; a zero byte means
// "not set".
#pragma once

// Resume type of the private and public topics, given to SubscribePrivateTopic /
// SubscribePublicTopic before Init.
enum THOST_TE_RESUME_TYPE {
    THOST_TERT_RESTART = 0,  // replay every return of the trading day
    THOST_TERT_RESUME = 1,   // replay from the last return this API object received
    THOST_TERT_QUICK = 2,    // only returns that happen after login
    THOST_TERT_NONE = 3      // no returns of this topic
};

// Reasons passed to OnFrontDisconnected.
#define THOST_FTDC_DR_NetworkReadFailed 0x1001
#define THOST_FTDC_DR_NetworkWriteFailed 0x1002
#define THOST_FTDC_DR_HeartbeatTimeout 0x2001
#define THOST_FTDC_DR_SendHeartbeatFailed 0x2002
#define THOST_FTDC_DR_ReceivedErrorMessage 0x2003

// Direction
#define THOST_FTDC_D_Buy '0'
#define THOST_FTDC_D_Sell '1'

// Offset flag
#define THOST_FTDC_OF_Open '0'
#define THOST_FTDC_OF_Close '1'
#define THOST_FTDC_OF_ForceClose '2'
#define THOST_FTDC_OF_CloseToday '3'
#define THOST_FTDC_OF_CloseYesterday '4'
#define THOST_FTDC_OF_ForceOff '5'
#define THOST_FTDC_OF_LocalForceClose '6'

// Hedge flag
#define THOST_FTDC_HF_Speculation '1'
#define THOST_FTDC_HF_Arbitrage '2'
#define THOST_FTDC_HF_Hedge '3'

// Order price type
#define THOST_FTDC_OPT_AnyPrice '1'
#define THOST_FTDC_OPT_LimitPrice '2'
#define THOST_FTDC_OPT_BestPrice '3'

// Time condition
#define THOST_FTDC_TC_IOC '1'
#define THOST_FTDC_TC_GFS '2'
#define THOST_FTDC_TC_GFD '3'
#define THOST_FTDC_TC_GTD '4'
#define THOST_FTDC_TC_GTC '5'
#define THOST_FTDC_TC_GFA '6'

// Volume condition
#define THOST_FTDC_VC_AV '1'  // any volume
#define THOST_FTDC_VC_MV '2'  // at least the minimum volume
#define THOST_FTDC_VC_CV '3'  // all of it

// Contingent condition
#define THOST_FTDC_CC_Immediately '1'

// Force close reason
#define THOST_FTDC_FCC_NotForceClose '0'

// Order action flag
#define THOST_FTDC_AF_Delete '0'
#define THOST_FTDC_AF_Modify '3'

// Order status
#define THOST_FTDC_OST_AllTraded '0'
#define THOST_FTDC_OST_PartTradedQueueing '1'
#define THOST_FTDC_OST_PartTradedNotQueueing '2'
#define THOST_FTDC_OST_NoTradeQueueing '3'
#define THOST_FTDC_OST_NoTradeNotQueueing '4'
#define THOST_FTDC_OST_Canceled '5'
#define THOST_FTDC_OST_Unknown 'a'
#define THOST_FTDC_OST_NotTouched 'b'
#define THOST_FTDC_OST_Touched 'c'

// Order submit status
#define THOST_FTDC_OSS_InsertSubmitted '0'
#define THOST_FTDC_OSS_CancelSubmitted '1'
#define THOST_FTDC_OSS_ModifySubmitted '2'
#define THOST_FTDC_OSS_Accepted '3'
#define THOST_FTDC_OSS_InsertRejected '4'
#define THOST_FTDC_OSS_CancelRejected '5'
#define THOST_FTDC_OSS_ModifyRejected '6'

// Order action status
#define THOST_FTDC_OAS_Submitted 'a'
#define THOST_FTDC_OAS_Accepted 'b'
#define THOST_FTDC_OAS_Rejected 'c'

// Order type and source
#define THOST_FTDC_ORDT_Normal '0'
#define THOST_FTDC_OSRC_Participant '0'

// Trade type
#define THOST_FTDC_TRDT_SplitCombination '#'
#define THOST_FTDC_TRDT_Common '0'
#define THOST_FTDC_TRDT_OptionsExecution '1'
#define THOST_FTDC_TRDT_OTC '2'
#define THOST_FTDC_TRDT_EFPDerived '3'
#define THOST_FTDC_TRDT_CombinationDerived '4'
#define THOST_FTDC_TRDT_BlockTrade '5'

// Trading role
#define THOST_FTDC_ER_Broker '1'

// Instrument trading status
#define THOST_FTDC_IS_BeforeTrading '0'
#define THOST_FTDC_IS_NoTrading '1'
#define THOST_FTDC_IS_Continous '2'
#define THOST_FTDC_IS_AuctionOrdering '3'
#define THOST_FTDC_IS_AuctionBalance '4'
#define THOST_FTDC_IS_AuctionMatch '5'
#define THOST_FTDC_IS_Closed '6'

// Why an instrument entered its status
#define THOST_FTDC_IER_Automatic '1'
#define THOST_FTDC_IER_Manual '2'
#define THOST_FTDC_IER_Fuse '3'

// Position date
#define THOST_FTDC_PSD_Today '1'
#define THOST_FTDC_PSD_History '2'

// Position direction
#define THOST_FTDC_PD_Net '1'
#define THOST_FTDC_PD_Long '2'
#define THOST_FTDC_PD_Short '3'

// Product class
#define THOST_FTDC_PC_Futures '1'
#define THOST_FTDC_PC_Options '2'
#define THOST_FTDC_PC_Combination '3'
#define THOST_FTDC_PC_Spot '4'
#define THOST_FTDC_PC_EFP '5'
#define THOST_FTDC_PC_SpotOption '6'

// Combination type of a combination instrument
#define THOST_FTDC_COMBT_Future '0'
#define THOST_FTDC_COMBT_BUL '1'
#define THOST_FTDC_COMBT_BER '2'
#define THOST_FTDC_COMBT_STD '3'
#define THOST_FTDC_COMBT_STG '4'
#define THOST_FTDC_COMBT_PRT '5'

// Options type
#define THOST_FTDC_CP_CallOptions '1'
#define THOST_FTDC_CP_PutOptions '2'

// Position type of a product
#define THOST_FTDC_PT_Net '1'
#define THOST_FTDC_PT_Gross '2'

// Position date type of a product
#define THOST_FTDC_PDT_UseHistory '1'
#define THOST_FTDC_PDT_NoUseHistory '2'

// Instrument life phase
#define THOST_FTDC_IP_NotStart '0'
#define THOST_FTDC_IP_Started '1'
#define THOST_FTDC_IP_Pause '2'
#define THOST_FTDC_IP_Expired '3'

// Exchange property
#define THOST_FTDC_EXP_Normal '0'
#define THOST_FTDC_EXP_GenOrderByTrade '1'

// Exercise order action type
#define THOST_FTDC_ACTP_Exec '1'
#define THOST_FTDC_ACTP_Abandon '2'

// Exercise order: keep the position after exercise
#define THOST_FTDC_EOPF_Reserve '0'
#define THOST_FTDC_EOPF_UnReserve '1'

// Exercise order: close the futures position it produces
#define THOST_FTDC_EOCF_AutoClose '0'
#define THOST_FTDC_EOCF_NotToClose '1'

// Exercise result
#define THOST_FTDC_OER_NoExec 'n'
#define THOST_FTDC_OER_Canceled 'c'
#define THOST_FTDC_OER_OK '0'
#define THOST_FTDC_OER_NoPosition '1'
#define THOST_FTDC_OER_NoDeposit '2'
#define THOST_FTDC_OER_NoParticipant '3'
#define THOST_FTDC_OER_NoClient '4'
#define THOST_FTDC_OER_NoInstrument '6'
#define THOST_FTDC_OER_NoRight '7'
#define THOST_FTDC_OER_InvalidVolume '8'
#define THOST_FTDC_OER_NoEnoughHistoryTrade '9'

// Margin price type, royalty price type
#define THOST_FTDC_MPT_PreSettlementPrice '1'
#define THOST_FTDC_MPT_SettlementPrice '2'
#define THOST_FTDC_MPT_AveragePrice '3'
#define THOST_FTDC_MPT_OpenPrice '4'
#define THOST_FTDC_ORPT_PreSettlementPrice '1'
#define THOST_FTDC_ORPT_OpenPrice '4'

// Profit and loss algorithm
#define THOST_FTDC_AG_All '1'
#define THOST_FTDC_AG_OnlyLost '2'
#define THOST_FTDC_AG_OnlyGain '3'
#define THOST_FTDC_AG_None '4'

// Whether available funds include close profit
#define THOST_FTDC_ICP_Include '0'
#define THOST_FTDC_ICP_NotInclude '2'

// Investor range of a rate row
#define THOST_FTDC_IR_All '1'
#define THOST_FTDC_IR_Group '2'
#define THOST_FTDC_IR_Single '3'

// Identity document type
#define THOST_FTDC_ICT_EID '0'
#define THOST_FTDC_ICT_IDCard '1'
#define THOST_FTDC_ICT_Passport '3'
#define THOST_FTDC_ICT_OtherCard 'x'

// Customer type
#define THOST_FTDC_CUSTT_Person '0'
#define THOST_FTDC_CUSTT_Institution '1'

// Bank account type
#define THOST_FTDC_BAT_BankBook '1'
#define THOST_FTDC_BAT_SavingCard '2'
#define THOST_FTDC_BAT_CreditCard '3'

// Yes / no flags (password flags, last fragment, ...)
#define THOST_FTDC_YNI_Yes '1'
#define THOST_FTDC_YNI_No '0'
#define THOST_FTDC_LF_Yes '0'
#define THOST_FTDC_LF_No '1'

// Transfer status of a transfer notice
#define THOST_FTDC_TRFS_Normal '0'
#define THOST_FTDC_TRFS_Repealed '1'

// Availability of a transfer serial row
#define THOST_FTDC_AVAF_Invalid '0'
#define THOST_FTDC_AVAF_Valid '1'
#define THOST_FTDC_AVAF_Repeal '2'

// Signed bank account: open or closed
#define THOST_FTDC_OOD_Open '1'
#define THOST_FTDC_OOD_Destroy '0'

// Fee payer
#define THOST_FTDC_FPF_BEN '0'
#define THOST_FTDC_FPF_OUR '1'

// Application type of an authenticated client
#define THOST_FTDC_APP_TYPE_Investor '1'

// Trade codes of bank-futures business
#define THOST_FTDC_BTC_BankToFuture "202001"
#define THOST_FTDC_BTC_FutureToBank "202002"
#define THOST_FTDC_BTC_QueryBankBalance "204002"
