// Record capacities (checked at compile time) and the API objects' behaviour without a front.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ctp_md_api.h"
#include "ctp_trader_api.h"

namespace {

// Write capacities: broker 10, user 15, investor 12, password 40, order ref 12, instrument 80,
// exchange 8; read bounds: messages 81, statement chunk 501, names 21. Each field holds its
// capacity plus the terminator; a header change that alters one fails the build.
static_assert(sizeof(CThostFtdcInputOrderField::BrokerID) == 11, "BrokerID");
// sizeof on a member name is evaluated at compile time and needs no object, so these checks cost
// nothing at run time.
static_assert(sizeof(CThostFtdcInputOrderField::UserID) == 16, "UserID");
static_assert(sizeof(CThostFtdcInputOrderField::InvestorID) == 13, "InvestorID");
static_assert(sizeof(CThostFtdcReqUserLoginField::Password) == 41, "Password");
static_assert(sizeof(CThostFtdcReqUserLoginField::UserProductInfo) == 11, "UserProductInfo");
static_assert(sizeof(CThostFtdcReqAuthenticateField::AuthCode) == 17, "AuthCode");
static_assert(sizeof(CThostFtdcReqAuthenticateField::AppID) == 33, "AppID");
static_assert(sizeof(CThostFtdcInputOrderField::OrderRef) == 13, "OrderRef");
static_assert(sizeof(CThostFtdcInputOrderField::InstrumentID) == 81, "InstrumentID");
static_assert(sizeof(CThostFtdcInputOrderField::ExchangeID) == 9, "ExchangeID");
static_assert(sizeof(CThostFtdcInputOrderActionField::OrderSysID) == 21, "OrderSysID");
static_assert(sizeof(CThostFtdcInputExecOrderField::ExecOrderRef) == 13, "ExecOrderRef");
static_assert(sizeof(CThostFtdcRspInfoField::ErrorMsg) == 81, "ErrorMsg");
static_assert(sizeof(CThostFtdcOrderField::StatusMsg) == 81, "StatusMsg");
static_assert(sizeof(CThostFtdcSettlementInfoField::Content) == 501, "Content");
static_assert(sizeof(CThostFtdcInstrumentField::InstrumentName) == 21, "InstrumentName");
static_assert(sizeof(CThostFtdcProductField::ProductName) == 21, "ProductName");
static_assert(sizeof(CThostFtdcExchangeField::ExchangeName) == 61, "ExchangeName");
static_assert(sizeof(CThostFtdcInvestorField::Address) == 101, "Address");
static_assert(sizeof(CThostFtdcContractBankField::BankName) == 101, "BankName");
static_assert(sizeof(CThostFtdcReqTransferField::BankAccount) == 41, "BankAccount");
static_assert(sizeof(CThostFtdcReqTransferField::AccountID) == 13, "AccountID");
static_assert(sizeof(CThostFtdcReqTransferField::CustomerName) == 51, "CustomerName");
static_assert(sizeof(CThostFtdcReqTransferField::BrokerBranchID) == 31, "BrokerBranchID");
// The transfer record has two name fields of different size: CustomerName holds 50 bytes plus the
// terminator, this one 160. A copy must be bounded by the field it writes to.
static_assert(sizeof(CThostFtdcReqTransferField::LongCustomerName) == 161, "LongCustomerName");
static_assert(sizeof(CThostFtdcAccountregisterField::LongCustomerName) == 161, "LongCustomerName");

// Code characters of the broker alphabet.
static_assert(THOST_FTDC_OF_CloseToday == '3', "THOST_FTDC_OF_CloseToday");
// These codes are characters, so the value is the digit '5' and not the number 5.
static_assert(THOST_FTDC_OST_Canceled == '5', "THOST_FTDC_OST_Canceled");
static_assert(THOST_FTDC_OSS_InsertRejected == '4', "THOST_FTDC_OSS_InsertRejected");
// Not every code is a digit, so turning codes into numbers would fail on this one.
static_assert(THOST_FTDC_TRDT_SplitCombination == '#', "THOST_FTDC_TRDT_SplitCombination");
// The spelling is the header's own identifier and has to stay as it is.
static_assert(THOST_FTDC_IS_Continous == '2', "THOST_FTDC_IS_Continous");
static_assert(THOST_FTDC_TRFS_Repealed == '1', "THOST_FTDC_TRFS_Repealed");

TEST(CtpApiObjects, RequestsWithoutAFrontAreRefused) {
    CThostFtdcTraderApi* api = CThostFtdcTraderApi::CreateFtdcTraderApi("", false);
    ASSERT_NE(api, nullptr);
    CThostFtdcReqUserLoginField login{};
    EXPECT_EQ(api->ReqUserLogin(&login, 1), -1);  // not started
    // A null request before Init is also answered with -1.
    EXPECT_EQ(api->ReqUserLogin(nullptr, 2), -1);
    // RegisterFront takes a non-const char pointer, so the address sits in a writable array.
    char front[] = "tcp://127.0.0.1:1";
    api->RegisterFront(front);
    api->Init();
    // Init has run, but without a connection the result is the same -1 as before it.
    EXPECT_EQ(api->ReqUserLogin(&login, 3), -1);  // nothing listens there
    // With no login the day is an empty string, not null: EXPECT_STREQ would fail on a null
    // pointer.
    EXPECT_STREQ(api->GetTradingDay(), "");
    // The callback object is detached before Release, the order the other tests here follow too.
    api->RegisterSpi(nullptr);
    api->Release();

    CThostFtdcMdApi* md = CThostFtdcMdApi::CreateFtdcMdApi("", false, false, false);
    ASSERT_NE(md, nullptr);
    // The address text merely fills the id slot. Init is never called on this object, so the call
    // is refused whatever the id says, and a count of zero gets -1 as well.
    char* ids[] = {front};
    EXPECT_EQ(md->SubscribeMarketData(ids, 1), -1);
    EXPECT_EQ(md->SubscribeMarketData(ids, 0), -1);
    md->Release();
}

}  // namespace
