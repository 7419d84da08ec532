// Return side of the trading adapter, driven through the real handler's callback slots.

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <string>
#include <vector>

#include "adapters/ctp/ctp_protocol_converter.h"
#include "log_capture.h"
#include "trader_handler_peer.h"
#include "trading_adapter_fixture.h"

using namespace adapterfix;
namespace pt = ports::trading;

namespace {

// Converts the whole string in one iconv call, which advances both pointers and lowers both
// remaining counts. GBK never needs more bytes than the same text in UTF-8, so the buffer of twice
// the input plus four always has room.
std::string utf8ToGbk(const std::string& utf8) {
    iconv_t cd = iconv_open("GBK", "UTF-8");
    // iconv takes a pointer to non-const input, so it works on a copy and leaves the argument
    // untouched.
    std::string in = utf8;
    std::string out(in.size() * 2 + 4, '\0');
    char* src = in.data();
    size_t src_left = in.size();
    char* dst = out.data();
    size_t dst_left = out.size();
    iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    // dst_left is now the unused tail, so this trims the padding. For "中" the input is 3 bytes,
    // the buffer 10, and dst_left ends at 8, which leaves the 2 GBK bytes.
    out.resize(out.size() - dst_left);
    return out;
}

}  // namespace

// Fires one live report and one query row, neither belonging to an order submitted here, and
// checks that both take the same way out: raw callback first, then processed, with the order
// reference standing in for the client order id.
TEST(TradingAdapterReturns, OrderRowsWithoutMappingGoToProcessedCallbackKeyedByReference) {
    SlotDriver d;
    // Both callbacks append to this one list, because separate lists could not show which of the
    // two ran first.
    std::vector<std::string> order_events;  // "raw:<id>" / "processed:<id>"
    std::vector<pt::OrderUpdate> processed;
    d.adapter->setRawOrderCallback(
        [&](const pt::OrderUpdate& u) { order_events.push_back("raw:" + u.order_id); });
    d.adapter->setOrderCallback([&](const pt::OrderUpdate& u) {
        order_events.push_back("processed:" + u.order_id);
        processed.push_back(u);
    });

    d.fire(CTPTraderHandlerTestPeer::Slot::orderCallback, orderRecord("17", 1, 5, '3'), false,
           false, 0);
    // A query row while no order query is pending: processed callback, its own request id.
    d.fire(CTPTraderHandlerTestPeer::Slot::orderCallback, orderRecord("18", 1, 5, '0'), true, true,
           9);

    // Must be an ASSERT: it also proves that processed holds two entries, which the indexing below
    // relies on.
    ASSERT_EQ(order_events,
              (std::vector<std::string>{"raw:17", "processed:17", "raw:18", "processed:18"}));
    EXPECT_EQ(processed[0].request_id, 0u);
    EXPECT_FALSE(processed[0].from_query);
    EXPECT_EQ(processed[1].request_id, 9u);
    EXPECT_TRUE(processed[1].from_query);
    EXPECT_TRUE(processed[1].is_terminal);
}

// Contrasts the two origins of a trade. A query row that no pending query claims stops at the raw
// callback, while a live trade goes on to the processed one even when its order cannot be found.
TEST(TradingAdapterReturns, TradeQueryRowWithoutPendingQueryReachesOnlyRawCallback) {
    SlotDriver d;
    std::vector<pt::TradeUpdate> raw;
    std::vector<pt::TradeUpdate> processed;
    d.adapter->setRawTradeCallback([&](const pt::TradeUpdate& u) { raw.push_back(u); });
    d.adapter->setTradeCallback([&](const pt::TradeUpdate& u) { processed.push_back(u); });

    d.fire(CTPTraderHandlerTestPeer::Slot::tradeCallback, tradeRecord("3", "SYS1", "T1"), true,
           true, 4);
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].request_id, 4u);
    EXPECT_EQ(raw[0].order_id, "");
    // Checked before the live trade is fired, since that one does fill the processed list.
    EXPECT_TRUE(processed.empty());

    // A live trade of an unknown order goes to the processed callback with an empty order id.
    d.fire(CTPTraderHandlerTestPeer::Slot::tradeCallback, tradeRecord("3", "SYS2", "T2"), false,
           false, 0);
    // A count of one, not two, also shows that the earlier query row was not delivered late.
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].order_id, "");
    EXPECT_EQ(processed[0].trade_id, "T2");
    EXPECT_EQ(processed[0].request_id, 0u);
}

// The slot and the adapter callback both carry three flags, but the third changes meaning on the
// way: settlement going in, readiness coming out.
TEST(TradingAdapterReturns, ConnectionThirdFlagIsReadiness) {
    SlotDriver d;
    std::vector<std::vector<bool>> calls;
    d.adapter->setConnectionCallback([&](bool c, bool l, bool r) { calls.push_back({c, l, r}); });
    d.fire(CTPTraderHandlerTestPeer::Slot::connectionCallback, true, true, false);
    d.fire(CTPTraderHandlerTestPeer::Slot::connectionCallback, true, true, true);
    // After a front disconnect the settlement flag survives, readiness does not.
    d.fire(CTPTraderHandlerTestPeer::Slot::connectionCallback, false, false, true);
    // The last two calls both go in with a third flag of true. Only the connected and logged-in
    // one comes out ready, so passing the flag straight through would fail on the third row.
    EXPECT_EQ(calls, (std::vector<std::vector<bool>>{
                         {true, true, false}, {true, true, true}, {false, false, false}}));
}

// Sends each error through the slot once and compares the two views of it: the raw update keeps
// the handler's values, the processed one normalizes them for callers.
TEST(TradingAdapterReturns, ErrorsReachRawAndProcessedCallbacks) {
    SlotDriver d;
    std::vector<pt::ErrorUpdate> raw;
    std::vector<pt::ProviderError> processed;
    d.adapter->setRawErrorCallback([&](const pt::ErrorUpdate& u) { raw.push_back(u); });
    d.adapter->setErrorCallback([&](const pt::ProviderError& e) { processed.push_back(e); });

    // The first three fields and the label are what the slot receives; the want fields describe
    // only the processed error.
    struct Case {
        int request_id;
        int error_id;
        std::string message_gbk;
        std::string label;
        std::uint64_t want_request_id;
        std::string want_message;
        std::string want_source;
    };
    // The first row covers the fallbacks: request id -1 becomes 0, an empty message becomes
    // CTP_REQUEST_FAILED and an empty label becomes ctp. The second row passes its values through,
    // with the GBK message converted to UTF-8.
    const std::vector<Case> cases = {
        {-1, 22, "", "", 0, "CTP_REQUEST_FAILED", "ctp"},
        {7, 31, utf8ToGbk("资金不足"), "OrderInsert", 7, "资金不足", "OrderInsert"},
    };
    for (const auto& c : cases) {
        auto info = rspInfo(c.error_id, c.message_gbk);
        auto input = zeroed<CThostFtdcInputOrderField>();
        setText(input.OrderRef, "42");
        d.fire(CTPTraderHandlerTestPeer::Slot::errorCallback, c.request_id, info, c.label,
               static_cast<const CThostFtdcInputOrderField*>(&input));
    }
    // Each error must arrive exactly once on both sides, and the loop below indexes both lists by
    // case number.
    ASSERT_EQ(raw.size(), cases.size());
    ASSERT_EQ(processed.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(raw[i].request_id, cases[i].request_id);  // unchanged, may be negative
        ASSERT_TRUE(raw[i].order_detail.has_value());
        // Read after the input record of that iteration has gone out of scope, so the update has
        // to hold its own copy of the order fields.
        EXPECT_EQ(raw[i].order_detail->order_ref, "42");
        EXPECT_EQ(processed[i].code, cases[i].error_id);
        EXPECT_EQ(processed[i].request_id, cases[i].want_request_id);
        EXPECT_EQ(processed[i].message, cases[i].want_message);
        EXPECT_EQ(processed[i].source, cases[i].want_source);
    }
}

// A refused cancel or exercise has a raw callback of its own kind and must not show up as a
// general processed error.
TEST(TradingAdapterReturns, RefusedCancelAndExerciseErrorsReachOnlyTheirRawCallbacks) {
    SlotDriver d;
    int raw_error = 0;
    int raw_exec_error = 0;
    int processed = 0;
    // The detail checks run inside the callback, so the counter is needed as well: without it the
    // test would pass if the callback never ran.
    d.adapter->setRawErrorCallback([&](const pt::ErrorUpdate& u) {
        ++raw_error;
        EXPECT_TRUE(u.order_action_detail.has_value());
        EXPECT_EQ(u.order_action_detail->order_ref, "9");
    });
    d.adapter->setRawExecOrderErrorCallback([&](const pt::ErrorUpdate& u) {
        ++raw_exec_error;
        EXPECT_TRUE(u.exec_order_detail.has_value());
    });
    d.adapter->setErrorCallback([&](const pt::ProviderError&) { ++processed; });

    auto info = rspInfo(26, "x");
    auto action = zeroed<CThostFtdcInputOrderActionField>();
    setText(action.OrderRef, "9");
    // Only the input action is supplied; the null second record shows that the detail, with
    // reference 9, can be filled from the input alone.
    d.fire(CTPTraderHandlerTestPeer::Slot::orderActionErrorCallback, 3, info,
           std::string("OrderAction"), static_cast<const CThostFtdcInputOrderActionField*>(&action),
           static_cast<const CThostFtdcOrderActionField*>(nullptr));
    auto exec = zeroed<CThostFtdcInputExecOrderField>();
    d.fire(CTPTraderHandlerTestPeer::Slot::execOrderErrorCallback, 4, info,
           std::string("ExecOrderInsert"), static_cast<const CThostFtdcInputExecOrderField*>(&exec),
           static_cast<const CThostFtdcInputExecOrderActionField*>(nullptr),
           static_cast<const CThostFtdcExecOrderActionField*>(nullptr));
    // Counts of exactly one also keep the two raw routes apart: an exercise error that leaked into
    // the general raw callback would make raw_error 2.
    EXPECT_EQ(raw_error, 1);
    EXPECT_EQ(raw_exec_error, 1);
    EXPECT_EQ(processed, 0);
}

// Runs a table of bank events through one slot and checks the kind and message that come out. The
// kind depends on the transfer status as well as on the slot's own kind.
TEST(TradingAdapterReturns, BankKindsAndRepealedNotices) {
    SlotDriver d;
    testutil::LogCapture log;
    std::vector<pt::BankBusinessUpdate> got;
    d.adapter->setRawBankBusinessCallback(
        [&](const pt::BankBusinessUpdate& u) { got.push_back(u); });

    // notice decides whether a transfer record is passed at all; when it is false, transfer_status
    // has no effect on the call.
    struct Case {
        CTPTraderHandler::BankSpiKind kind;
        bool notice;
        char transfer_status;
        std::string slot_error;
        pt::BankBusinessKind want;
        std::string want_message;
    };
    // Status '1' turns a transfer notice into the error kind of the same direction. Its text is
    // the fixed reversal message unless the slot brought one, as in the third row. REFRESH has no
    // counterpart and comes out as UNKNOWN, but is still delivered.
    const std::vector<Case> cases = {
        {CTPTraderHandler::RTN_BANK_TO_FUTURE, true, '1', "",
         pt::BankBusinessKind::BANK_TO_FUTURE_ERROR, "转账已冲正"},
        {CTPTraderHandler::RTN_BANK_TO_FUTURE, true, '0', "",
         pt::BankBusinessKind::BANK_TO_FUTURE_RETURN, ""},
        {CTPTraderHandler::RTN_FUTURE_TO_BANK, true, '1', "bank says no",
         pt::BankBusinessKind::FUTURE_TO_BANK_ERROR, "bank says no"},
        {CTPTraderHandler::RTN_FUTURE_TO_BANK, true, '0', "",
         pt::BankBusinessKind::FUTURE_TO_BANK_RETURN, ""},
        {CTPTraderHandler::ERR_RTN_BANK_TO_FUTURE, false, 0, "",
         pt::BankBusinessKind::BANK_TO_FUTURE_ERROR, ""},
        {CTPTraderHandler::RSP_QUERY_BANK_ACCOUNT_MONEY, false, 0, "",
         pt::BankBusinessKind::BANK_BALANCE_RESPONSE, ""},
        {CTPTraderHandler::REFRESH, false, 0, "", pt::BankBusinessKind::UNKNOWN, ""},
    };
    for (const auto& c : cases) {
        auto notice = zeroed<CThostFtdcRspTransferField>();
        notice.TransferStatus = c.transfer_status;
        notice.PlateSerial = 880011;
        // The request id is -1 for every row, which the update must report as 0. The error code is
        // 5 only where the row has an error text, so code and text always agree.
        d.fire(CTPTraderHandlerTestPeer::Slot::bankBusinessCallback, c.kind,
               static_cast<const CThostFtdcReqTransferField*>(nullptr),
               c.notice ? &notice : static_cast<const CThostFtdcRspTransferField*>(nullptr),
               static_cast<const CThostFtdcReqQueryAccountField*>(nullptr),
               static_cast<const CThostFtdcNotifyQueryAccountField*>(nullptr), -1,
               c.slot_error.empty() ? 0 : 5, c.slot_error);
    }
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(got[i].kind, cases[i].want) << i;
        EXPECT_EQ(got[i].error_msg, cases[i].want_message) << i;
        EXPECT_EQ(got[i].request_id, 0u) << i;
    }
    // Two of the seven rows carry status '1', and each must log one warning, including the one
    // that brought its own error text.
    EXPECT_EQ(log.count(LogLevel::WARN, "bank transfer OnRtn is repealed, plate=880011"), 2u);
}

// A failed query arrives as a null row with an error code. It must still produce an update,
// otherwise the caller would never learn that the query ended.
TEST(TradingAdapterReturns, TransferSerialAndContractBankErrorRows) {
    SlotDriver d;
    std::vector<pt::TransferSerialUpdate> serials;
    std::vector<pt::ContractBankUpdate> banks;
    d.adapter->setRawTransferSerialCallback(
        [&](const pt::TransferSerialUpdate& u) { serials.push_back(u); });
    d.adapter->setRawContractBankCallback(
        [&](const pt::ContractBankUpdate& u) { banks.push_back(u); });

    d.fire(CTPTraderHandlerTestPeer::Slot::transferSerialCallback,
           static_cast<const CThostFtdcTransferSerialField*>(nullptr), true, 6, 51,
           std::string("no serials"));
    // A normal row under the same request id, to show that the error of the row before does not
    // stick.
    auto row = zeroed<CThostFtdcTransferSerialField>();
    row.PlateSerial = 77;
    d.fire(CTPTraderHandlerTestPeer::Slot::transferSerialCallback,
           static_cast<const CThostFtdcTransferSerialField*>(&row), false, 6, 0, std::string());
    d.fire(CTPTraderHandlerTestPeer::Slot::contractBankCallback,
           static_cast<const CThostFtdcContractBankField*>(nullptr), true, -2, 3,
           std::string("later"));

    ASSERT_EQ(serials.size(), 2u);
    EXPECT_EQ(serials[0].error_id, 51);
    EXPECT_EQ(serials[0].error_msg, "no serials");
    EXPECT_TRUE(serials[0].is_last);
    EXPECT_EQ(serials[0].request_id, 6u);
    EXPECT_EQ(serials[1].error_id, 0);
    EXPECT_EQ(serials[1].plate_serial, 77);
    ASSERT_EQ(banks.size(), 1u);
    // The slot was given request id -2; the unsigned field reports 0 instead of a huge wrapped
    // number.
    EXPECT_EQ(banks[0].request_id, 0u);
    EXPECT_EQ(banks[0].error_id, 3);
    EXPECT_EQ(banks[0].error_msg, "later");
}

// The statement is cut into chunks that split double-byte characters; the joined chunks equal
// the conversion of the whole statement.
TEST(TradingAdapterReturns, SettlementChunksSplitInsideCharacterJoinToWholeConversion) {
    SlotDriver d;
    std::vector<pt::SettlementInfoUpdate> chunks;
    d.adapter->setRawSettlementInfoCallback(
        [&](const pt::SettlementInfoUpdate& u) { chunks.push_back(u); });

    std::string statement_utf8 = "交易结算单 Trading day 20250102\n";
    // Mixing ASCII with double-byte text shifts the character borders between odd and even
    // offsets. The result is 32 header bytes plus 40 lines of 36, 1472 bytes in GBK.
    for (int i = 0; i < 40; ++i) statement_utf8 += "客户号 u1 可用资金 1000.00 期货公司\n";
    const std::string gbk = utf8ToGbk(statement_utf8);
    ASSERT_GT(gbk.size(), 1000u);
    // Serves as the reference for the joined chunks. Checking it against the source text first
    // means that a later mismatch points at the chunk handling and not at the converter.
    const std::string whole = adapters::ctp::CTPProtocolConverter::gbkToUtf8(gbk);
    ASSERT_EQ(whole, statement_utf8);

    // Character boundaries of the whole text, to count the cuts that fall inside one.
    std::vector<bool> boundary(gbk.size() + 1, false);
    // Walks character by character: a byte from 0x81 up leads a two-byte character, anything lower
    // stands alone. The end offset is marked too, so the final cut never counts as a split.
    for (std::size_t i = 0; i <= gbk.size();) {
        boundary[i] = true;
        if (i == gbk.size()) break;
        i += static_cast<unsigned char>(gbk[i]) >= 0x81 ? 2 : 1;
    }

    // Odd chunk sizes so that several cuts fall inside a character.
    const std::size_t sizes[] = {3, 499, 500, 1, 257};
    std::size_t offset = 0;
    std::size_t split_inside = 0;
    for (std::size_t i = 0; offset < gbk.size(); ++i) {
        // The sizes repeat in turn, and the minimum shortens the last chunk to what is left: after
        // cuts at 3, 502, 1002, 1003, 1260 and 1263, the seventh chunk takes 209 bytes.
        const std::size_t n = std::min(sizes[i % 5], gbk.size() - offset);
        auto info = zeroed<CThostFtdcSettlementInfoField>();
        // The record was zeroed, so the bytes after the copied part end the text. No size exceeds
        // 500, which leaves room for that terminator in Content.
        std::memcpy(info.Content, gbk.data() + offset, n);
        offset += n;
        // The very first cut counts: offset 3 lies inside the second character, which occupies
        // bytes 2 and 3.
        if (!boundary[offset]) ++split_inside;
        d.fire(CTPTraderHandlerTestPeer::Slot::settlementInfoCallback, info, offset >= gbk.size(),
               12);
    }
    // Guards the test itself: if the text or sizes change so that no cut splits a character, the
    // comparison below would prove nothing.
    EXPECT_GT(split_inside, 0u);

    std::string joined;
    for (const auto& c : chunks) {
        EXPECT_EQ(c.request_id, 12);
        joined += c.content;
    }
    EXPECT_TRUE(chunks.back().is_last);
    EXPECT_EQ(joined, whole);
}

// A byte held back from one chunk may only be completed by a later chunk of the same request.
// Three requests use the slot in turn to show both the dropped and the completed case.
TEST(TradingAdapterReturns, SettlementCarryBelongsToItsRequest) {
    SlotDriver d;
    std::vector<pt::SettlementInfoUpdate> chunks;
    d.adapter->setRawSettlementInfoCallback(
        [&](const pt::SettlementInfoUpdate& u) { chunks.push_back(u); });
    const std::string zhong = utf8ToGbk("中");
    // The substr calls below rely on exactly one lead byte and one trailing byte.
    ASSERT_EQ(zhong.size(), 2u);

    // Request 1 ends a chunk on a lead byte and is then abandoned; request 2 must not
    // inherit that byte.
    auto first = zeroed<CThostFtdcSettlementInfoField>();
    setText(first.Content, "a" + zhong.substr(0, 1));
    d.fire(CTPTraderHandlerTestPeer::Slot::settlementInfoCallback, first, false, 1);
    auto second = zeroed<CThostFtdcSettlementInfoField>();
    // This text is complete by itself, so a byte carried over from request 1 would pair with the
    // "b" and garble the result.
    setText(second.Content, "b" + zhong);
    d.fire(CTPTraderHandlerTestPeer::Slot::settlementInfoCallback, second, true, 2);
    // Request 3 completes its character in its next chunk.
    auto third = zeroed<CThostFtdcSettlementInfoField>();
    setText(third.Content, "c" + zhong.substr(0, 1));
    d.fire(CTPTraderHandlerTestPeer::Slot::settlementInfoCallback, third, false, 3);
    auto fourth = zeroed<CThostFtdcSettlementInfoField>();
    setText(fourth.Content, zhong.substr(1) + "d");
    d.fire(CTPTraderHandlerTestPeer::Slot::settlementInfoCallback, fourth, true, 3);

    ASSERT_EQ(chunks.size(), 4u);
    // A chunk is delivered without its unfinished byte; the whole character then appears at the
    // front of the chunk that completes it, as in the last line.
    EXPECT_EQ(chunks[0].content, "a");
    EXPECT_EQ(chunks[1].content, "b中");
    EXPECT_EQ(chunks[2].content, "c");
    EXPECT_EQ(chunks[3].content, "中d");
}

// Feeds zero, positive and negative request ids through two kinds of update whose id types differ,
// to pin down how each treats a negative one.
TEST(TradingAdapterReturns, RawOnlyKindsCarryTheirRequestIds) {
    SlotDriver d;
    std::vector<std::uint64_t> exec_ids;
    std::vector<std::int32_t> instrument_ids;
    int processed_instruments = 0;
    d.adapter->setRawExecOrderCallback(
        [&](const pt::ExecOrderUpdate& u) { exec_ids.push_back(u.request_id); });
    d.adapter->setRawInstrumentCallback(
        [&](const pt::InstrumentInfo&, std::int32_t id) { instrument_ids.push_back(id); });
    // This callback gets no request id, so only the number of calls can be checked.
    d.adapter->setInstrumentCallback([&](const pt::InstrumentInfo&) { ++processed_instruments; });

    auto exec = zeroed<CThostFtdcExecOrderField>();
    d.fire(CTPTraderHandlerTestPeer::Slot::execOrderCallback, exec, false, false, 0);
    d.fire(CTPTraderHandlerTestPeer::Slot::execOrderCallback, exec, true, true, 8);
    d.fire(CTPTraderHandlerTestPeer::Slot::execOrderCallback, exec, true, true, -3);
    auto instrument = zeroed<CThostFtdcInstrumentField>();
    d.fire(CTPTraderHandlerTestPeer::Slot::instrumentCallback, instrument, true, -5);

    // The exercise update has an unsigned id, so -3 becomes 0 there, while the instrument id is
    // signed and keeps its -5.
    EXPECT_EQ(exec_ids, (std::vector<std::uint64_t>{0, 8, 0}));
    EXPECT_EQ(instrument_ids, (std::vector<std::int32_t>{-5}));
    // No instrument query is pending, so the row goes to the processed callback as well as the raw
    // one.
    EXPECT_EQ(processed_instruments, 1);
}

// The handler outlives the adapter here, and a slot left set could later call into an object that
// no longer exists.
TEST(TradingAdapterReturns, DestroyedAdapterLeavesNoSlotBehind) {
    SlotDriver d;
    d.adapter.reset();
    // The slots are read under the handler's own callback mutex. Three slots from different areas
    // stand for the rest, and an empty one converts to false.
    std::lock_guard<std::mutex> lock(peer(*d.handler).callback_mutex);
    EXPECT_FALSE(peer(*d.handler).orderCallback);
    EXPECT_FALSE(peer(*d.handler).connectionCallback);
    EXPECT_FALSE(peer(*d.handler).transferSerialCallback);
}
