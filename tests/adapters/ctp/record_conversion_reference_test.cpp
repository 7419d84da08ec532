// Conversion of instrument, product, exchange, rate, settlement, investor and bank records.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "adapters/ctp/ctp_protocol_converter.h"
#include "adapters/ctp/ctp_trading_api_adapter.h"
#include "ctp_user_api_struct.h"
#include "record_conversion_test_util.h"

namespace pt = ports::trading;
using adapters::ctp::CTPProtocolConverter;
using adapters::ctp::CTPTradingApiAdapter;
using namespace convfix;

// Fills zeroed vendor structs with put(), runs them through the adapter's static converters and
// compares the resulting port records field by field. Because zeroed() clears the whole struct
// first, a field that a test does not set reaches the converter as zero or empty text, and several
// expectations rely on that. Names and messages go in as kGbk and come out as kUtf8, except the
// customer names of a signed bank account, which keep their bytes. Negative request ids become 0
// where the target is unsigned and keep their sign where it is int32. The tests share only the
// constant strings, so they can run in any order.
TEST(RecordConversionInstrument, FilledRecord) {
    auto i = zeroed<CThostFtdcInstrumentField>();
    put(i.InstrumentID, "m2505-C-3000");
    // kGbk is four bytes and kUtf8 six, so a converter that merely copied the name would fail the
    // comparison below.
    put(i.InstrumentName, kGbk);
    put(i.ExchangeID, "DCE");
    put(i.ProductID, "m_o");
    // The class code becomes an enum value, while the option type next to it is handed on as the
    // raw character.
    i.ProductClass = '2';
    i.OptionsType = '1';
    i.VolumeMultiple = 10;
    i.PriceTick = 0.5;
    put(i.ExpireDate, "20250407");
    put(i.UnderlyingInstrID, "m2505");
    i.StrikePrice = 3000.0;
    i.IsTrading = 1;
    i.MaxLimitOrderVolume = 1000;

    // The second argument is the last-row flag and comes back as is_last. This converter takes no
    // request id.
    const auto u = CTPTradingApiAdapter::toInstrumentInfo(i, true);
    EXPECT_EQ(u.instrument_id, "m2505-C-3000");
    EXPECT_EQ(u.instrument_name, kUtf8);
    EXPECT_EQ(u.exchange_id, "DCE");
    EXPECT_EQ(u.product_id, "m_o");
    EXPECT_EQ(u.product_class, pt::ProductClass::OPTIONS);
    EXPECT_EQ(u.options_type, '1');
    EXPECT_EQ(u.volume_multiple, 10);
    EXPECT_DOUBLE_EQ(u.price_tick, 0.5);
    EXPECT_EQ(u.expire_date, "20250407");
    EXPECT_EQ(u.underlying_instr_id, "m2505");
    EXPECT_DOUBLE_EQ(u.strike_price, 3000.0);
    EXPECT_TRUE(u.is_trading);
    EXPECT_TRUE(u.is_last);
    EXPECT_EQ(u.max_limit_order_volume, 1000);
}

// COMBINATION needs three things at once: class '3', combination type '0' and a non-zero
// IsTrading. When one of them is missing, class '3' falls back to OTHER.
TEST(RecordConversionInstrument, CombinationRuleAndClasses) {
    struct Case {
        char product_class;
        char combination_type;
        int is_trading;
        pt::ProductClass expected;
    };
    // Rows one to five vary one input at a time around class '3': IsTrading 7 still counts as
    // trading, 0 does not, and a combination type of '1' or a zero byte spoils the match. The '1'
    // and '6' rows show that other classes do not depend on the rule: '6' gives SPOT_OPTION even
    // with IsTrading 0.
    const std::vector<Case> cases = {
        {'3', '0', 1, pt::ProductClass::COMBINATION}, {'3', '0', 7, pt::ProductClass::COMBINATION},
        {'3', '0', 0, pt::ProductClass::OTHER},       {'3', '1', 1, pt::ProductClass::OTHER},
        {'3', '\0', 1, pt::ProductClass::OTHER},      {'1', '0', 1, pt::ProductClass::FUTURES},
        {'6', '0', 0, pt::ProductClass::SPOT_OPTION}, {'4', '0', 1, pt::ProductClass::OTHER},
        {'\0', '\0', 0, pt::ProductClass::OTHER},
    };
    // Each row starts from a fresh zeroed record, so nothing carries over from the row before.
    for (const auto& c : cases) {
        auto i = zeroed<CThostFtdcInstrumentField>();
        i.ProductClass = c.product_class;
        i.CombinationType = c.combination_type;
        i.IsTrading = c.is_trading;
        // The streamed codes name the failing row, since all rows report the same source line.
        EXPECT_EQ(CTPTradingApiAdapter::toInstrumentInfo(i, false).product_class, c.expected)
            << c.product_class << "/" << c.combination_type << "/" << c.is_trading;
        // The flag follows IsTrading alone, whatever the class came out as: 7 gives true, 0 gives
        // false.
        EXPECT_EQ(CTPTradingApiAdapter::toInstrumentInfo(i, false).is_trading, c.is_trading != 0);
    }

    // A product row never gives COMBINATION.
    auto p = zeroed<CThostFtdcProductField>();
    // The same '3' that can give COMBINATION for an instrument has to end up as OTHER here.
    p.ProductClass = '3';
    EXPECT_EQ(CTPTradingApiAdapter::toProductUpdate(p, true, 1).product_class,
              pt::ProductClass::OTHER);
}

// Three unrelated record types in one test. Each has its own struct and result, so the blocks do
// not depend on each other.
TEST(RecordConversionReference, ProductExchangeBrokerParams) {
    auto p = zeroed<CThostFtdcProductField>();
    put(p.ProductID, "rb");
    put(p.ProductName, kGbk);
    put(p.ExchangeID, "SHFE");
    p.ProductClass = '1';
    p.VolumeMultiple = 10;
    p.PriceTick = 1.0;
    p.PositionType = '2';
    // The request id of -1 is expected back as 0, because a plain cast to the unsigned field would
    // turn it into a huge number.
    const auto pu = CTPTradingApiAdapter::toProductUpdate(p, true, -1);
    EXPECT_EQ(pu.product_id, "rb");
    EXPECT_EQ(pu.product_name, kUtf8);
    EXPECT_EQ(pu.exchange_id, "SHFE");
    EXPECT_EQ(pu.product_class, pt::ProductClass::FUTURES);
    EXPECT_EQ(pu.volume_multiple, 10);
    EXPECT_DOUBLE_EQ(pu.price_tick, 1.0);
    // The position type stays the vendor's character and is not mapped to an enum.
    EXPECT_EQ(pu.position_type, '2');
    EXPECT_TRUE(pu.is_last);
    EXPECT_EQ(pu.request_id, 0u);

    auto e = zeroed<CThostFtdcExchangeField>();
    put(e.ExchangeID, "CZCE");
    put(e.ExchangeName, kGbk);
    e.ExchangeProperty = '0';
    // False and 6 complement the product case above: the last flag is really passed through, and a
    // non-negative id is kept.
    const auto eu = CTPTradingApiAdapter::toExchangeUpdate(e, false, 6);
    EXPECT_EQ(eu.exchange_id, "CZCE");
    EXPECT_EQ(eu.exchange_name, kUtf8);
    EXPECT_EQ(eu.exchange_property, '0');
    EXPECT_FALSE(eu.is_last);
    EXPECT_EQ(eu.request_id, 6u);

    auto b = zeroed<CThostFtdcBrokerTradingParamsField>();
    put(b.BrokerID, "9999");
    // Ids are text, so the leading zeros have to survive; a trip through a number would leave
    // "123".
    put(b.InvestorID, "000123");
    // The four one-character codes are all different ('1', '4', '2', '0'), so two swapped fields
    // would show up below. They are passed on raw.
    b.MarginPriceType = '1';
    b.OptionRoyaltyPriceType = '4';
    b.Algorithm = '2';
    b.AvailIncludeCloseProfit = '0';
    put(b.CurrencyID, "CNY");
    const auto bu = CTPTradingApiAdapter::toBrokerTradingParamsUpdate(b, true, 8);
    EXPECT_EQ(bu.broker_id, "9999");
    EXPECT_EQ(bu.investor_id, "000123");
    EXPECT_EQ(bu.margin_price_type, '1');
    EXPECT_EQ(bu.option_royalty_price_type, '4');
    EXPECT_EQ(bu.algorithm, '2');
    EXPECT_EQ(bu.avail_include_close_profit, '0');
    EXPECT_EQ(bu.currency_id, "CNY");
    EXPECT_EQ(bu.request_id, 8u);
}

TEST(RecordConversionReference, InvestorAndInstrumentStatus) {
    auto i = zeroed<CThostFtdcInvestorField>();
    put(i.InvestorID, "000123");
    put(i.BrokerID, "9999");
    put(i.InvestorName, kGbk);
    put(i.IdentifiedCardNo, "110101199001011234");
    put(i.Telephone, "010-1234");
    // Double-byte text followed by an ASCII digit: the digit has the same byte in both encodings
    // and must still be there after the conversion.
    put(i.Address, kGbk + "1");
    put(i.Mobile, "13800000000");
    put(i.OpenDate, "20200101");
    // -9 becomes 0, by the same rule as for products.
    const auto u = CTPTradingApiAdapter::toInvestorUpdate(i, true, -9);
    EXPECT_EQ(u.investor_id, "000123");
    EXPECT_EQ(u.broker_id, "9999");
    EXPECT_EQ(u.investor_name, kUtf8);
    EXPECT_EQ(u.identified_card_no, "110101199001011234");
    EXPECT_EQ(u.telephone, "010-1234");
    EXPECT_EQ(u.address, kUtf8 + "1");
    EXPECT_EQ(u.mobile, "13800000000");
    EXPECT_EQ(u.open_date, "20200101");
    EXPECT_EQ(u.request_id, 0u);

    auto s = zeroed<CThostFtdcInstrumentStatusField>();
    put(s.InstrumentID, "rb2501");
    put(s.ExchangeID, "SHFE");
    put(s.EnterTime, "09:00:00");
    s.InstrumentStatus = '2';
    // This converter takes the record alone, so the result is checked without a last flag or a
    // request id.
    auto su = CTPTradingApiAdapter::toInstrumentStatusUpdate(s);
    EXPECT_EQ(su.instrument_id, "rb2501");
    EXPECT_EQ(su.exchange_id, "SHFE");
    EXPECT_EQ(su.enter_time, "09:00:00");
    EXPECT_EQ(su.status, "CONTINUOUS");
    // Only the status code changes on the reused record. '2' gave CONTINUOUS above and '6' gives
    // NON_CONTINUOUS, so the result is a text rather than the code.
    s.InstrumentStatus = '6';
    EXPECT_EQ(CTPTradingApiAdapter::toInstrumentStatusUpdate(s).status, "NON_CONTINUOUS");
}

TEST(RecordConversionRates, CommissionMarginAndTradeCost) {
    auto c = zeroed<CThostFtdcInstrumentCommissionRateField>();
    put(c.InstrumentID, "rb2501");
    put(c.ExchangeID, "SHFE");
    // The six ratios are all different, so a mix-up of open, close and close-today, or of money
    // and volume, fails at least one check.
    c.OpenRatioByMoney = 0.0001;
    c.OpenRatioByVolume = 1.0;
    c.CloseRatioByMoney = 0.0002;
    c.CloseRatioByVolume = 2.0;
    c.CloseTodayRatioByMoney = 0.0003;
    c.CloseTodayRatioByVolume = 3.0;
    const auto cu = CTPTradingApiAdapter::toCommissionRateUpdate(c, true);
    EXPECT_EQ(cu.instrument_id, "rb2501");
    EXPECT_EQ(cu.exchange_id, "SHFE");
    EXPECT_DOUBLE_EQ(cu.open_ratio_by_money, 0.0001);
    EXPECT_DOUBLE_EQ(cu.open_ratio_by_volume, 1.0);
    EXPECT_DOUBLE_EQ(cu.close_ratio_by_money, 0.0002);
    EXPECT_DOUBLE_EQ(cu.close_ratio_by_volume, 2.0);
    EXPECT_DOUBLE_EQ(cu.close_today_ratio_by_money, 0.0003);
    EXPECT_DOUBLE_EQ(cu.close_today_ratio_by_volume, 3.0);
    // No strike ratio was supplied, so both have to read 0.0 and not some indeterminate value.
    EXPECT_DOUBLE_EQ(cu.strike_ratio_by_money, 0.0);
    EXPECT_DOUBLE_EQ(cu.strike_ratio_by_volume, 0.0);
    EXPECT_TRUE(cu.is_last);

    auto o = zeroed<CThostFtdcOptionInstrCommRateField>();
    put(o.InstrumentID, "m2505-C-3000");
    put(o.ExchangeID, "DCE");
    // Only part of the ratios is set here. What matters most are the two strike ratios, which an
    // option record does supply, unlike the futures record above.
    o.OpenRatioByVolume = 1.5;
    o.CloseTodayRatioByVolume = 0.5;
    o.StrikeRatioByMoney = 0.0004;
    o.StrikeRatioByVolume = 4.0;
    const auto ou = CTPTradingApiAdapter::toOptionCommissionRateUpdate(o, false);
    EXPECT_EQ(ou.instrument_id, "m2505-C-3000");
    EXPECT_EQ(ou.exchange_id, "DCE");
    EXPECT_DOUBLE_EQ(ou.open_ratio_by_volume, 1.5);
    EXPECT_DOUBLE_EQ(ou.close_today_ratio_by_volume, 0.5);
    EXPECT_DOUBLE_EQ(ou.strike_ratio_by_money, 0.0004);
    EXPECT_DOUBLE_EQ(ou.strike_ratio_by_volume, 4.0);
    EXPECT_FALSE(ou.is_last);

    auto m = zeroed<CThostFtdcInstrumentMarginRateField>();
    put(m.InstrumentID, "rb2501");
    m.HedgeFlag = '2';
    m.LongMarginRatioByMoney = 0.1;
    m.LongMarginRatioByVolume = 1.0;
    m.ShortMarginRatioByMoney = 0.12;
    m.ShortMarginRatioByVolume = 2.0;
    // The margin update keeps a signed request id, so -4 must not be turned into 0 as it is for
    // products or investors.
    const auto mu = CTPTradingApiAdapter::toMarginRateUpdate(m, true, -4);
    EXPECT_EQ(mu.instrument_id, "rb2501");
    EXPECT_EQ(mu.hedge_flag, pt::HedgeFlag::ARBITRAGE);
    EXPECT_DOUBLE_EQ(mu.long_margin_ratio_by_money, 0.1);
    EXPECT_DOUBLE_EQ(mu.long_margin_ratio_by_volume, 1.0);
    EXPECT_DOUBLE_EQ(mu.short_margin_ratio_by_money, 0.12);
    EXPECT_DOUBLE_EQ(mu.short_margin_ratio_by_volume, 2.0);
    EXPECT_EQ(mu.request_id, -4);  // int32 field: unchanged

    auto t = zeroed<CThostFtdcOptionInstrTradeCostField>();
    put(t.InstrumentID, "m2505-C-3000");
    put(t.ExchangeID, "DCE");
    // Five different amounts keep the plain and the exchange variants of the fixed and mini
    // margins apart.
    t.Royalty = 100.0;
    t.FixedMargin = 200.0;
    t.MiniMargin = 300.0;
    t.ExchFixedMargin = 400.0;
    t.ExchMiniMargin = 500.0;
    const auto tu = CTPTradingApiAdapter::toOptionTradeCostUpdate(t, true, 15);
    EXPECT_EQ(tu.instrument_id, "m2505-C-3000");
    EXPECT_EQ(tu.exchange_id, "DCE");
    EXPECT_DOUBLE_EQ(tu.royalty, 100.0);
    EXPECT_DOUBLE_EQ(tu.fixed_margin, 200.0);
    EXPECT_DOUBLE_EQ(tu.mini_margin, 300.0);
    EXPECT_DOUBLE_EQ(tu.exch_fixed_margin, 400.0);
    EXPECT_DOUBLE_EQ(tu.exch_mini_margin, 500.0);
    EXPECT_TRUE(tu.is_last);
    EXPECT_EQ(tu.request_id, 15);
}

// Statement text arrives in chunks cut at a byte count, so a double-byte character can be split
// between two records. Each chunk is converted on its own, and the cases below pin what happens at
// the cut.
TEST(RecordConversionSettlement, ConfirmAndStatementChunks) {
    auto c = zeroed<CThostFtdcSettlementInfoConfirmField>();
    put(c.ConfirmDate, "20261214");
    put(c.ConfirmTime, "08:30:00");
    // The two flags are is_last and from_query, in that order. Passing true and false makes an
    // exchange of the two visible.
    const auto cu = CTPTradingApiAdapter::toSettlementConfirmUpdate(c, true, false, 44);
    EXPECT_EQ(cu.confirm_date, "20261214");
    EXPECT_EQ(cu.confirm_time, "08:30:00");
    EXPECT_TRUE(cu.is_last);
    EXPECT_FALSE(cu.from_query);
    EXPECT_EQ(cu.request_id, 44u);

    // The chunk ends with the first half of a double-byte character.
    auto s = zeroed<CThostFtdcSettlementInfoField>();
    // 496 filler bytes, the two bytes of the first character and one byte of the second make 499.
    const std::string chunk = std::string(496, 'x') + kGbk.substr(0, 2) + kGbk.substr(2, 1);
    // An ASSERT, because the expectations below only make sense if the text really ends in half a
    // character.
    ASSERT_EQ(chunk.size(), 499u);
    put(s.Content, chunk);
    const auto su = CTPTradingApiAdapter::toSettlementInfoUpdate(s, false, -2);
    // The whole character becomes three UTF-8 bytes and the dangling byte is dropped, with no
    // replacement mark in its place.
    EXPECT_EQ(su.content, std::string(496, 'x') + "\xE4\xB8\xAD");
    EXPECT_FALSE(su.is_last);
    // The statement update holds a signed id, so -2 stays -2, while the confirmation above uses an
    // unsigned one.
    EXPECT_EQ(su.request_id, -2);

    // The next chunk is converted from its own first byte on.
    put(s.Content, kGbk.substr(3, 1) + "ok");
    // The input is the byte C4 followed by "ok". In GBK that byte can pair with the 'o' after it,
    // so 'k' is the only letter sure to come through, which is why the last check looks at 'k'
    // alone.
    const auto next = CTPTradingApiAdapter::toSettlementInfoUpdate(s, true, 2);
    // The second character must not reappear: the converter keeps no byte from the previous call,
    // so a split character is not joined again.
    EXPECT_EQ(next.content.find("\xE6\x96\x87"), std::string::npos);
    // The expected text comes from the shared conversion routine, so this test does not fix what a
    // stray byte turns into, only that the chunk is passed through unaltered.
    EXPECT_EQ(next.content, CTPProtocolConverter::gbkToUtf8(kGbk.substr(3, 1) + "ok"));
    EXPECT_EQ(next.content.back(), 'k');

    // A full 500-byte chunk without spare room is read to the field's end only.
    std::memset(s.Content, 'y', sizeof(s.Content));
    // The fill overwrote the terminator as well, so the read has to stop at the size of the field.
    // 'y' is one byte in both encodings, which makes the lengths comparable.
    EXPECT_EQ(CTPTradingApiAdapter::toSettlementInfoUpdate(s, true, 2).content,
              std::string(sizeof(s.Content), 'y'));
}

// The success flag decides whether the response info is looked at. The same filled info is passed
// with both flag values to show it.
TEST(RecordConversionSettlement, PasswordUpdate) {
    auto info = zeroed<CThostFtdcRspInfoField>();
    info.ErrorID = 131;
    put(info.ErrorMsg, kGbk);

    // On success the error data is ignored: although the info holds 131 and a text, the result has
    // 0 and an empty message.
    const auto ok = CTPTradingApiAdapter::toPasswordUpdate(true, &info);
    EXPECT_TRUE(ok.success);
    EXPECT_EQ(ok.error_id, 0);
    EXPECT_EQ(ok.error_msg, "");

    const auto failed = CTPTradingApiAdapter::toPasswordUpdate(false, &info);
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(failed.error_id, 131);
    EXPECT_EQ(failed.error_msg, kUtf8);

    // A null info is allowed on failure and leaves the error at 0. A caller therefore has to test
    // success, since error_id 0 alone does not mean that the change worked.
    const auto bare = CTPTradingApiAdapter::toPasswordUpdate(false, nullptr);
    EXPECT_FALSE(bare.success);
    EXPECT_EQ(bare.error_id, 0);
    EXPECT_EQ(bare.error_msg, "");
}

TEST(RecordConversionBank, ContractBankAndSignedAccount) {
    auto b = zeroed<CThostFtdcContractBankField>();
    put(b.BankID, "1");
    put(b.BankName, kGbk);
    const auto bu = CTPTradingApiAdapter::toContractBankUpdate(b, true, -1);
    EXPECT_EQ(bu.bank_id, "1");
    EXPECT_EQ(bu.bank_name, kUtf8);
    EXPECT_TRUE(bu.is_last);
    EXPECT_EQ(bu.request_id, 0u);
    // A bank row brings no error of its own, so the field stays at its default of 0.
    EXPECT_EQ(bu.error_id, 0);

    auto a = zeroed<CThostFtdcAccountregisterField>();
    put(a.BankID, "2");
    // Branch ids are text too: "0000" must not collapse to "0" or to an empty string.
    put(a.BankBranchID, "0000");
    put(a.BrokerBranchID, "01");
    put(a.BankAccount, "6222020000001234");
    put(a.CurrencyID, "CNY");
    put(a.IdentifiedCardNo, "110101199001011234");
    put(a.CustomerName, kGbk);
    // The long name is the short one doubled, so the two name fields cannot be mistaken for each
    // other in the checks.
    put(a.LongCustomerName, kGbk + kGbk);
    // These one-character codes are handed on as they are, without a mapping to enums.
    a.BankAccType = '1';
    a.CustType = '0';
    a.IdCardType = '1';
    a.OpenOrDestroy = '1';
    const auto au = CTPTradingApiAdapter::toSignedBankAccountUpdate(a, false, 5);
    EXPECT_EQ(au.bank_id, "2");
    EXPECT_EQ(au.bank_branch_id, "0000");
    EXPECT_EQ(au.broker_branch_id, "01");
    EXPECT_EQ(au.bank_account, "6222020000001234");
    EXPECT_EQ(au.currency_id, "CNY");
    EXPECT_EQ(au.identified_card_no, "110101199001011234");
    EXPECT_EQ(au.customer_name, kGbk);  // the broker's bytes, not converted
    EXPECT_EQ(au.long_customer_name, kGbk + kGbk);
    EXPECT_EQ(au.bank_acc_type, '1');
    EXPECT_EQ(au.cust_type, '0');
    EXPECT_EQ(au.id_card_type, '1');
    EXPECT_EQ(au.open_or_destroy, '1');
    EXPECT_FALSE(au.is_last);
    EXPECT_EQ(au.request_id, 5u);
}

// fillBankBusinessRecords writes into an update owned by the caller. The four pointers after it
// are request, notice, account query and balance notice; each call here passes at most one of
// them, and null means that this record is absent.
TEST(RecordConversionBank, BankBusinessRecords) {
    auto request = zeroed<CThostFtdcReqTransferField>();
    request.PlateSerial = 11;
    request.TradeAmount = 500.0;
    put(request.BankID, "1");
    put(request.BankAccount, "6222");
    put(request.CurrencyID, "CNY");
    request.RequestID = 70;

    pt::BankBusinessUpdate fromRequest;
    // Only the request is given, so every value checked below comes from it or from a default. The
    // record's own RequestID goes to record_request_id.
    CTPTradingApiAdapter::fillBankBusinessRecords(fromRequest, &request, nullptr, nullptr, nullptr);
    EXPECT_EQ(fromRequest.plate_serial, 11);
    EXPECT_DOUBLE_EQ(fromRequest.trade_amount, 500.0);
    EXPECT_EQ(fromRequest.bank_id, "1");
    EXPECT_EQ(fromRequest.bank_account, "6222");
    EXPECT_EQ(fromRequest.currency_id, "CNY");
    EXPECT_EQ(fromRequest.record_request_id, 70);
    EXPECT_EQ(fromRequest.kind, pt::BankBusinessKind::UNKNOWN);  // the caller's to set

    // A notice's own error counts only when the slot gave none.
    auto notice = zeroed<CThostFtdcRspTransferField>();
    notice.PlateSerial = 12;
    notice.TradeAmount = 600.0;
    notice.RequestID = 71;
    notice.ErrorID = 8;
    put(notice.ErrorMsg, kGbk);
    pt::BankBusinessUpdate fromNotice;
    // The update still has error_id 0, so the notice's error 8 and its converted text are taken
    // over.
    CTPTradingApiAdapter::fillBankBusinessRecords(fromNotice, nullptr, &notice, nullptr, nullptr);
    EXPECT_EQ(fromNotice.plate_serial, 12);
    EXPECT_EQ(fromNotice.record_request_id, 71);
    EXPECT_EQ(fromNotice.error_id, 8);
    EXPECT_EQ(fromNotice.error_msg, kUtf8);

    pt::BankBusinessUpdate slotError;
    // With an error already present, the notice's 8 must not replace it. Code and text have to
    // stay together, otherwise 3 would be shown with the message that belongs to 8.
    slotError.error_id = 3;
    slotError.error_msg = "slot";
    CTPTradingApiAdapter::fillBankBusinessRecords(slotError, nullptr, &notice, nullptr, nullptr);
    EXPECT_EQ(slotError.error_id, 3);
    EXPECT_EQ(slotError.error_msg, "slot");

    auto balance = zeroed<CThostFtdcNotifyQueryAccountField>();
    balance.PlateSerial = 13;
    put(balance.BankID, "3");
    put(balance.BankAccount, "6228");
    put(balance.CurrencyID, "USD");
    balance.RequestID = 72;
    balance.BankUseAmount = 1000.25;
    balance.BankFetchAmount = 900.5;
    pt::BankBusinessUpdate fromBalance;
    // The balance record goes in the last position, after the account query.
    CTPTradingApiAdapter::fillBankBusinessRecords(fromBalance, nullptr, nullptr, nullptr, &balance);
    EXPECT_EQ(fromBalance.plate_serial, 13);
    EXPECT_EQ(fromBalance.bank_id, "3");
    EXPECT_EQ(fromBalance.bank_account, "6228");
    EXPECT_EQ(fromBalance.currency_id, "USD");
    EXPECT_EQ(fromBalance.record_request_id, 72);
    EXPECT_DOUBLE_EQ(fromBalance.bank_use_amount, 1000.25);
    EXPECT_DOUBLE_EQ(fromBalance.bank_fetch_amount, 900.5);
    // The balance record was given no transfer amount, so the update keeps 0.0 here and the two
    // bank amounts are the figures to read.
    EXPECT_DOUBLE_EQ(fromBalance.trade_amount, 0.0);
    EXPECT_EQ(fromBalance.error_id, 0);

    auto query = zeroed<CThostFtdcReqQueryAccountField>();
    query.PlateSerial = 14;
    query.RequestID = 73;
    pt::BankBusinessUpdate fromQuery;
    // The account query is the third pointer. It supplies serial and request id, while the balance
    // amounts stay at 0.0.
    CTPTradingApiAdapter::fillBankBusinessRecords(fromQuery, nullptr, nullptr, &query, nullptr);
    EXPECT_EQ(fromQuery.plate_serial, 14);
    EXPECT_EQ(fromQuery.record_request_id, 73);
    EXPECT_DOUBLE_EQ(fromQuery.bank_use_amount, 0.0);

    pt::BankBusinessUpdate none;
    // With all four pointers null the call must return normally and leave the update at its
    // defaults.
    CTPTradingApiAdapter::fillBankBusinessRecords(none, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(none.plate_serial, 0);
    EXPECT_EQ(none.bank_id, "");
}

TEST(RecordConversionBank, TransferSerialRow) {
    auto s = zeroed<CThostFtdcTransferSerialField>();
    // Two different serials, 21 and 22, so that the bank's and the futures side's numbers cannot
    // be swapped unnoticed.
    s.PlateSerial = 21;
    s.FutureSerial = 22;
    put(s.TradeDate, "20261214");
    put(s.TradeTime, "10:00:00");
    put(s.TradeCode, "202001");
    s.TradeAmount = 1500.0;
    put(s.CurrencyID, "CNY");
    put(s.BankID, "1");
    put(s.BankAccount, "6222");
    s.AvailabilityFlag = '1';
    s.ErrorID = 0;
    // The converter takes the row alone. With ErrorID 0 the message must be empty.
    const auto u = CTPTradingApiAdapter::toTransferSerialUpdate(s);
    EXPECT_EQ(u.plate_serial, 21);
    EXPECT_EQ(u.future_serial, 22);
    EXPECT_EQ(u.trade_date, "20261214");
    EXPECT_EQ(u.trade_time, "10:00:00");
    EXPECT_EQ(u.trade_code, "202001");
    EXPECT_DOUBLE_EQ(u.trade_amount, 1500.0);
    EXPECT_EQ(u.currency_id, "CNY");
    EXPECT_EQ(u.bank_id, "1");
    EXPECT_EQ(u.bank_account, "6222");
    EXPECT_EQ(u.availability_flag, '1');
    EXPECT_EQ(u.error_id, 0);
    EXPECT_EQ(u.error_msg, "");

    // The same row is converted again with an error added. Code and message are both taken from
    // the row, and the message goes through the encoding conversion.
    s.ErrorID = 51;
    put(s.ErrorMsg, kGbk);
    const auto e = CTPTradingApiAdapter::toTransferSerialUpdate(s);
    EXPECT_EQ(e.error_id, 51);
    EXPECT_EQ(e.error_msg, kUtf8);
}
