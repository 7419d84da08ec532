// Record capacities and the API objects' behaviour without a front.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ctp_md_api.h"
#include "ctp_trader_api.h"

namespace {

TEST(CtpApiRecords, TextFieldsHoldTheirCapacityPlusTerminator) {
    // Write capacities: broker 10, user 15, investor 12, password 40, order ref 12,
    // instrument 80, exchange 8; read bounds: messages 81, statement chunk 501, names 21.
    EXPECT_EQ(sizeof(CThostFtdcInputOrderField::BrokerID), 11u);
    EXPECT_EQ(sizeof(CThostFtdcInputOrderField::UserID), 16u);
    EXPECT_EQ(sizeof(CThostFtdcInputOrderField::InvestorID), 13u);
    EXPECT_EQ(sizeof(CThostFtdcReqUserLoginField::Password), 41u);
    EXPECT_EQ(sizeof(CThostFtdcReqUserLoginField::UserProductInfo), 11u);
    EXPECT_EQ(sizeof(CThostFtdcReqAuthenticateField::AuthCode), 17u);
    EXPECT_EQ(sizeof(CThostFtdcReqAuthenticateField::AppID), 33u);
    EXPECT_EQ(sizeof(CThostFtdcInputOrderField::OrderRef), 13u);
    EXPECT_EQ(sizeof(CThostFtdcInputOrderField::InstrumentID), 81u);
    EXPECT_EQ(sizeof(CThostFtdcInputOrderField::ExchangeID), 9u);
    EXPECT_EQ(sizeof(CThostFtdcInputOrderActionField::OrderSysID), 21u);
    EXPECT_EQ(sizeof(CThostFtdcInputExecOrderField::ExecOrderRef), 13u);
    EXPECT_EQ(sizeof(CThostFtdcRspInfoField::ErrorMsg), 81u);
    EXPECT_EQ(sizeof(CThostFtdcOrderField::StatusMsg), 81u);
    EXPECT_EQ(sizeof(CThostFtdcSettlementInfoField::Content), 501u);
    EXPECT_EQ(sizeof(CThostFtdcInstrumentField::InstrumentName), 21u);
    EXPECT_EQ(sizeof(CThostFtdcProductField::ProductName), 21u);
    EXPECT_EQ(sizeof(CThostFtdcExchangeField::ExchangeName), 61u);
    EXPECT_EQ(sizeof(CThostFtdcInvestorField::Address), 101u);
    EXPECT_EQ(sizeof(CThostFtdcContractBankField::BankName), 101u);
    EXPECT_EQ(sizeof(CThostFtdcReqTransferField::BankAccount), 41u);
    EXPECT_EQ(sizeof(CThostFtdcReqTransferField::AccountID), 13u);
    EXPECT_EQ(sizeof(CThostFtdcReqTransferField::CustomerName), 51u);
    EXPECT_EQ(sizeof(CThostFtdcReqTransferField::BrokerBranchID), 31u);
    EXPECT_EQ(sizeof(CThostFtdcReqTransferField::LongCustomerName), 161u);
    EXPECT_EQ(sizeof(CThostFtdcAccountregisterField::LongCustomerName), 161u);
}

TEST(CtpApiRecords, CodeCharactersMatchTheBrokerAlphabet) {
    EXPECT_EQ(THOST_FTDC_OF_CloseToday, '3');
    EXPECT_EQ(THOST_FTDC_OST_Canceled, '5');
    EXPECT_EQ(THOST_FTDC_OSS_InsertRejected, '4');
    EXPECT_EQ(THOST_FTDC_TRDT_SplitCombination, '#');
    EXPECT_EQ(THOST_FTDC_IS_Continous, '2');
    EXPECT_EQ(THOST_FTDC_TRFS_Repealed, '1');
}

TEST(CtpApiObjects, RequestsWithoutAFrontAreRefused) {
    CThostFtdcTraderApi* api = CThostFtdcTraderApi::CreateFtdcTraderApi("", false);
    ASSERT_NE(api, nullptr);
    CThostFtdcReqUserLoginField login{};
    EXPECT_EQ(api->ReqUserLogin(&login, 1), -1);  // not started
    EXPECT_EQ(api->ReqUserLogin(nullptr, 2), -1);
    char front[] = "tcp://127.0.0.1:1";
    api->RegisterFront(front);
    api->Init();
    EXPECT_EQ(api->ReqUserLogin(&login, 3), -1);  // nothing listens there
    EXPECT_STREQ(api->GetTradingDay(), "");
    api->RegisterSpi(nullptr);
    api->Release();

    CThostFtdcMdApi* md = CThostFtdcMdApi::CreateFtdcMdApi("", false, false, false);
    ASSERT_NE(md, nullptr);
    char* ids[] = {front};
    EXPECT_EQ(md->SubscribeMarketData(ids, 1), -1);
    EXPECT_EQ(md->SubscribeMarketData(ids, 0), -1);
    md->Release();
}

}  // namespace
