// Returns, error returns, query rows and the submit-evidence table driven directly, for the
// cases a front does not produce on demand.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "adapters/ctp/ctp_trader_handler.h"
#include "log_capture.h"
#include "test_util.h"
#include "trader_handler_fixture.h"
#include "trader_handler_peer.h"

using namespace traderfix;
using Evidence = CTPTraderHandler::OrderSubmitEvidence;

namespace {

// DEBUG lines are only written when the logger lets them through.
void enableDebug(const testutil::TempDir& dir) { Logger::instance().init(dir.path(), "DEBUG"); }

// Seeds the evidence map with an entry in state CALLING, with no reason and not final, the state
// of an order whose submission has brought no evidence yet. The write goes through operator[], so
// calling it again for the same reference resets the entry. The map is touched only under
// evidence_mutex here.
void addPending(CTPTraderHandler& h, const std::string& ref) {
    std::lock_guard<std::mutex> lock(peer(h).evidence_mutex);
    peer(h).pending_evidence[ref] =
        CTPTraderHandler::PendingOrderEvidence{CTPTraderHandler::CALLING, "", false};
}

// Returns a copy taken under the mutex, so the lock is released before the caller's assertion
// runs. at() throws std::out_of_range for a missing entry, so this must not be used once a wait
// has erased the reference; check the map itself for that.
CTPTraderHandler::PendingOrderEvidence pending(CTPTraderHandler& h, const std::string& ref) {
    std::lock_guard<std::mutex> lock(peer(h).evidence_mutex);
    return peer(h).pending_evidence.at(ref);
}

// Evidence moves in one direction for a waiting order: CALLING, then perhaps accepted, then
// perhaps rejected. A rejection is final, and what arrives after it changes neither the state nor
// the reason.
TEST(TraderEvidence, RecordOnlyIntoPendingEntriesAndNeverUndoARejection) {
    CTPTraderHandler h(baseConfig(), "main-td");
    // Nobody waits for "7" yet, so recording it must not create an entry, and neither must an
    // empty reference. Otherwise returns for orders without a waiter would pile up in the map.
    h.recordOrderEvidence("7", CTPTraderHandler::RETURNED_ACCEPTED, "");
    h.recordOrderEvidence("", CTPTraderHandler::RETURNED_ACCEPTED, "");
    EXPECT_TRUE(peer(h).pending_evidence.empty());

    addPending(h, "7");
    h.recordOrderEvidence("7", CTPTraderHandler::RETURNED_ACCEPTED, "");
    EXPECT_EQ(pending(h, "7").evidence, CTPTraderHandler::RETURNED_ACCEPTED);
    // An acceptance stays open to revision, because a rejection can still follow it, as the next
    // call shows.
    EXPECT_FALSE(pending(h, "7").is_final);
    h.recordOrderEvidence("7", CTPTraderHandler::RETURNED_NOT_ACCEPTED, "CTP_REJECTED");
    EXPECT_EQ(pending(h, "7").evidence, CTPTraderHandler::RETURNED_NOT_ACCEPTED);
    EXPECT_TRUE(pending(h, "7").is_final);
    // The late acceptance comes with an empty reason; if it were applied even partly,
    // "CTP_REJECTED" would be lost.
    h.recordOrderEvidence("7", CTPTraderHandler::RETURNED_ACCEPTED, "");
    EXPECT_EQ(pending(h, "7").evidence, CTPTraderHandler::RETURNED_NOT_ACCEPTED);
    EXPECT_EQ(pending(h, "7").reason, "CTP_REJECTED");
}

TEST(TraderEvidence, WaitOutcomes) {
    CTPTraderHandler h(baseConfig(), "main-td");
    CTPTraderHandler::OrderSubmissionResult r;
    r.code = 0;
    // A null result and an empty reference are both turned down before anything is written, which
    // is why the reason of r is still empty afterwards. The 1.5 s wait applies to neither.
    EXPECT_FALSE(h.waitForOrderEvidence("1", nullptr));
    EXPECT_FALSE(h.waitForOrderEvidence("", &r));
    EXPECT_EQ(r.reason, "");  // unchanged

    // No entry: at once, UNKNOWN with the timeout reason, code unchanged.
    EXPECT_FALSE(h.waitForOrderEvidence("1", &r));
    EXPECT_EQ(r.evidence, CTPTraderHandler::UNKNOWN);
    EXPECT_EQ(r.reason, "ORDER_SUBMISSION_ACK_TIMEOUT");
    EXPECT_EQ(r.code, 0);

    // A recorded rejection: true with code -3, entry gone.
    addPending(h, "2");
    // The rejection is recorded before the wait begins, as when the front answers faster than the
    // sending thread gets to waiting. The stored state has to be enough, because a notification
    // sent at this point would reach no one.
    h.recordOrderEvidence("2", CTPTraderHandler::RETURNED_NOT_ACCEPTED, "CTP_ERROR_31");
    CTPTraderHandler::OrderSubmissionResult rejected;
    rejected.code = 0;
    EXPECT_TRUE(h.waitForOrderEvidence("2", &rejected));
    // The code starts at 0, as for a request that was sent, and the wait itself turns it into -3.
    // A caller that looks only at the code therefore still sees the rejection.
    EXPECT_EQ(rejected.code, -3);
    EXPECT_EQ(rejected.evidence, CTPTraderHandler::RETURNED_NOT_ACCEPTED);
    EXPECT_EQ(rejected.reason, "CTP_ERROR_31");
    // The wait consumes the entry in either outcome, so a reference is waited for once; a second
    // wait for "2" would take the path without an entry.
    EXPECT_TRUE(peer(h).pending_evidence.empty());

    // An entry that stays CALLING times out after 1.5 s and is erased.
    addPending(h, "4");
    // steady_clock does not jump with the wall clock. Only the lower bound is checked, since the
    // upper one would depend on the load of the machine.
    const auto start = std::chrono::steady_clock::now();
    CTPTraderHandler::OrderSubmissionResult calling;
    calling.code = 0;
    EXPECT_FALSE(h.waitForOrderEvidence("4", &calling));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(calling.reason, "ORDER_SUBMISSION_ACK_TIMEOUT");
    EXPECT_TRUE(peer(h).pending_evidence.empty());
}

TEST(TraderEvidence, OrderReturnsRecordBySubmitStatus) {
    // The submit status alone settles '4' (rejected) and '3' (accepted). Status '0' says nothing
    // by itself and leaves the entry in CALLING, but together with a system id such as "  1001",
    // leading blanks included, it counts as accepted.
    struct Case {
        char submit_status;
        std::string sys_id;
        bool recorded;
        Evidence evidence;
    } cases[] = {{'4', "", true, CTPTraderHandler::RETURNED_NOT_ACCEPTED},
                 {'3', "", true, CTPTraderHandler::RETURNED_ACCEPTED},
                 {'0', "", false, CTPTraderHandler::CALLING},
                 {'0', "  1001", true, CTPTraderHandler::RETURNED_ACCEPTED}};
    for (const auto& c : cases) {
        // A new handler for each row keeps the evidence of one row out of the next; a final
        // rejection from the first row would block the acceptance expected in the second.
        CTPTraderHandler h(baseConfig(), "query-td");  // both traders record evidence
        // The return must carry the front and session ids of the handler to be matched to its
        // order, so both sides are set to 1 and 5.
        peer(h).front_id = 1;
        peer(h).session_id = 5;
        addPending(h, "12");
        auto o = zeroed<CThostFtdcOrderField>();
        setText(o.OrderRef, "12");
        setText(o.OrderSysID, c.sys_id);
        o.OrderSubmitStatus = c.submit_status;
        o.FrontID = 1;
        o.SessionID = 5;
        h.OnRtnOrder(&o);
        EXPECT_EQ(pending(h, "12").evidence, c.evidence) << c.submit_status << c.sys_id;
        if (c.submit_status == '4') {
            EXPECT_EQ(pending(h, "12").reason, "CTP_REJECTED");
        }
    }
}

// An order reference is unique only within one session, so a match needs more than the reference.
// Here the front id agrees and only the session differs, 6 against 5. Status '4' would have
// recorded a rejection had the return been taken for our own.
TEST(TraderEvidence, ReturnOfAnotherSessionWithTheSameReferenceIsIgnored) {
    CTPTraderHandler h(baseConfig(), "main-td");
    peer(h).front_id = 1;
    peer(h).session_id = 5;
    addPending(h, "12");
    auto o = zeroed<CThostFtdcOrderField>();
    setText(o.OrderRef, "12");
    o.OrderSubmitStatus = '4';
    o.FrontID = 1;
    o.SessionID = 6;
    h.OnRtnOrder(&o);
    EXPECT_EQ(pending(h, "12").evidence, CTPTraderHandler::CALLING);
}

TEST(TraderReturns, ErrorReturnsOnTheQueryTraderAreDropped) {
    testutil::TempDir dir;
    enableDebug(dir);
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "query-td");
    Recorder rec;
    rec.install(h);
    // The waiting entry is there to show a wrongly recorded rejection: the insert error below
    // carries the same reference "9" and must still leave it in CALLING.
    addPending(h, "9");
    auto info = rspError(31, "funds");
    auto input = zeroed<CThostFtdcInputOrderField>();
    setText(input.OrderRef, "9");
    h.OnErrRtnOrderInsert(&input, &info);
    // Without error information the return is dropped without a line of its own. That is why the
    // five calls of this test produce four log lines.
    h.OnErrRtnOrderInsert(&input, nullptr);
    auto action = zeroed<CThostFtdcOrderActionField>();
    h.OnErrRtnOrderAction(&action, &info);
    auto exec = zeroed<CThostFtdcInputExecOrderField>();
    h.OnErrRtnExecOrderInsert(&exec, &info);
    auto exec_action = zeroed<CThostFtdcExecOrderActionField>();
    h.OnErrRtnExecOrderAction(&exec_action, &info);
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_TRUE(rec.action_errors.empty());
    EXPECT_TRUE(rec.exec_errors.empty());
    EXPECT_EQ(pending(h, "9").evidence, CTPTraderHandler::CALLING);
    const auto lines = logs.linesFrom("ctp_");
    // The exact count comes first, so that an extra line fails the test even when the four
    // expected texts are all present.
    ASSERT_EQ(lines.size(), 4u) << logs.all();
    for (const auto& l : lines) EXPECT_EQ(l.first, LogLevel::DEBUG);
    EXPECT_TRUE(logs.contains(
        "[query-td] Ignored private order insert error rtn for query trader: ErrorID=31"));
    EXPECT_TRUE(logs.contains(
        "[query-td] Ignored private order action error rtn for query trader: ErrorID=31"));
    EXPECT_TRUE(
        logs.contains("[query-td] Ignored private execution declaration insert error rtn "
                      "for query trader: ErrorID=31"));
    EXPECT_TRUE(
        logs.contains("[query-td] Ignored private execution declaration action error rtn "
                      "for query trader: ErrorID=31"));
}

TEST(TraderReturns, ErrorReturnsOnTheMainTrader) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    Recorder rec;
    rec.install(h);
    addPending(h, "9");

    // An error return with ErrorID 0 carries no error: the header line is written, but nothing
    // reaches the callback and no further line follows.
    auto ok = rspError(0);
    auto action = zeroed<CThostFtdcOrderActionField>();
    h.OnErrRtnOrderAction(&action, &ok);
    EXPECT_EQ(logs.linesFrom("ctp_").size(), 1u) << logs.all();
    EXPECT_TRUE(logs.contains("[main-td] === Order Action Error ==="));
    EXPECT_TRUE(rec.action_errors.empty());

    auto info = rspError(31, "funds");
    auto input = zeroed<CThostFtdcInputOrderField>();
    setText(input.OrderRef, "9");
    setText(input.InstrumentID, "rb2610");
    // One insert error has three effects on the main trader: the callback, the evidence for the
    // waiting order and the log lines. The reason is built from the error number, so 31 becomes
    // "CTP_ERROR_31".
    h.OnErrRtnOrderInsert(&input, &info);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].label, "ErrRtnOrderInsert");
    // A return is not the answer to a request of this handler's caller, so it is delivered with
    // request id 0.
    EXPECT_EQ(rec.errors[0].request_id, 0);
    EXPECT_EQ(rec.errors[0].order_ref, "9");
    EXPECT_EQ(pending(h, "9").evidence, CTPTraderHandler::RETURNED_NOT_ACCEPTED);
    EXPECT_EQ(pending(h, "9").reason, "CTP_ERROR_31");
    EXPECT_TRUE(logs.contains("[main-td] InstrumentID: rb2610"));

    setText(action.OrderRef, "9");
    h.OnErrRtnOrderAction(&action, &info);
    ASSERT_EQ(rec.action_errors.size(), 1u);
    EXPECT_EQ(rec.action_errors[0].label, "ErrRtnOrderAction");
    // The execution order action error further down arrives with the same number, so a receiver
    // tells the two apart by the label and by the callback used.
    EXPECT_EQ(rec.action_errors[0].which, 3);

    auto exec_action = zeroed<CThostFtdcExecOrderActionField>();
    setText(exec_action.ExecOrderRef, "77");
    h.OnErrRtnExecOrderAction(&exec_action, &info);
    ASSERT_EQ(rec.exec_errors.size(), 1u);
    EXPECT_EQ(rec.exec_errors[0].label, "ErrRtnExecOrderAction");
    EXPECT_EQ(rec.exec_errors[0].which, 3);
    // The record was zeroed and only the reference was set, so the line shows an empty instrument
    // and still keeps the field's name.
    EXPECT_TRUE(logs.contains("[main-td] ExecOrder action error: InstrumentID=, ExecOrderRef=77"));
}

TEST(TraderReturns, InsertErrorWithoutRecordRecordsNoEvidence) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    Recorder rec;
    rec.install(h);
    addPending(h, "5");
    auto info = rspError(15);
    // With a null record there is no order reference to look up. The error is still passed on,
    // marked as having no record, but it must not be charged to "5" merely because that is the
    // only order waiting.
    h.OnRspOrderInsert(nullptr, &info, 3, true);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].label, "OrderInsert");
    EXPECT_FALSE(rec.errors[0].has_record);
    EXPECT_EQ(pending(h, "5").evidence, CTPTraderHandler::CALLING);
    // The flag is printed as a number, so a last answer reads bIsLast=1 and not "true".
    EXPECT_TRUE(logs.contains("[main-td] OnRspOrderInsert: RequestID=3, bIsLast=1"));
    EXPECT_TRUE(logs.contains("[main-td] Order insert failed"));

    // A response without an error only logs its header.
    h.OnRspOrderAction(nullptr, nullptr, 4, true);
    EXPECT_TRUE(rec.action_errors.empty());
    EXPECT_TRUE(logs.contains("[main-td] OnRspOrderAction: RequestID=4, bIsLast=1"));
}

TEST(TraderReturns, TradeOffsetProbeWords) {
    // The word and the constant are looked up separately. '0', '1', '3' and '4' have both; '2',
    // '5' and '6' are known constants whose word stays UNKNOWN; '9' is known to neither and falls
    // back to UNKNOWN_OFFSET_FLAG.
    struct Case {
        char offset;
        std::string word, constant;
    } cases[] = {{'0', "OPEN", "THOST_FTDC_OF_Open"},
                 {'1', "CLOSE", "THOST_FTDC_OF_Close"},
                 {'2', "UNKNOWN", "THOST_FTDC_OF_ForceClose"},
                 {'3', "CLOSETODAY", "THOST_FTDC_OF_CloseToday"},
                 {'4', "CLOSEYESTERDAY", "THOST_FTDC_OF_CloseYesterday"},
                 {'5', "UNKNOWN", "THOST_FTDC_OF_ForceOff"},
                 {'6', "UNKNOWN", "THOST_FTDC_OF_LocalForceClose"},
                 {'9', "UNKNOWN", "UNKNOWN_OFFSET_FLAG"}};
    for (const auto& c : cases) {
        // The capture lives for one row, so a line written for an earlier offset cannot satisfy a
        // later row.
        testutil::LogCapture logs;
        CTPTraderHandler h(baseConfig(), "main-td");
        auto t = zeroed<CThostFtdcTradeField>();
        setText(t.ExchangeID, "SHFE");
        setText(t.InstrumentID, "rb2610");
        setText(t.TradeID, "T1");
        setText(t.OrderSysID, "S1");
        t.Direction = '1';
        t.OffsetFlag = c.offset;
        t.Price = 3500.5;
        t.Volume = 2;
        setText(t.TradeDate, "20261214");
        setText(t.TradeTime, "09:01:02");
        h.OnRtnTrade(&t);
        // The whole line is compared, so field order and spacing count. For the row '3' it must
        // contain "OffsetFlagRaw=3 OffsetFlagAscii=51 Offset=CLOSETODAY", where 51 is the
        // character code of '3'.
        EXPECT_TRUE(logs.contains(
            "[main-td] [OffsetProbe][OnRtnTrade] ExchangeID=SHFE InstrumentID=rb2610 TradeID=T1 "
            "OrderSysID=[S1] DirectionRaw=1 Direction=SELL OffsetFlagRaw=" +
            std::string(1, c.offset) + " OffsetFlagAscii=" + std::to_string(int(c.offset)) +
            " Offset=" + c.word + " OffsetConst=" + c.constant +
            " Price=3500.5 Volume=2 TradeDate=20261214 TradeTime=09:01:02"))
            << c.offset << "\n"
            << logs.all();
    }
}

TEST(TraderReturns, QueryTraderPassesReturnsWithoutLines) {
    testutil::TempDir dir;
    enableDebug(dir);
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "query-td");
    Recorder rec;
    rec.install(h);
    auto t = zeroed<CThostFtdcTradeField>();
    h.OnRtnTrade(&t);
    auto o = zeroed<CThostFtdcOrderField>();
    h.OnRtnOrder(&o);
    auto e = zeroed<CThostFtdcExecOrderField>();
    h.OnRtnExecOrder(&e);
    auto s = zeroed<CThostFtdcInstrumentStatusField>();
    h.OnRtnInstrumentStatus(&s);
    // A null trade is neither passed on nor logged: the recorder still holds exactly one trade
    // afterwards.
    h.OnRtnTrade(nullptr);
    EXPECT_TRUE(logs.linesFrom("ctp_").empty()) << logs.all();
    ASSERT_EQ(rec.trades.size(), 1u);
    // Request id 0, not last and not from a query are the marks by which a receiver tells a pushed
    // trade from the rows of a trade query.
    EXPECT_FALSE(rec.trades[0].is_last);
    EXPECT_FALSE(rec.trades[0].from_query);
    EXPECT_EQ(rec.trades[0].request_id, 0);
    EXPECT_EQ(rec.orders.size(), 1u);
    EXPECT_EQ(rec.exec_orders.size(), 1u);
    EXPECT_EQ(rec.instrument_status.size(), 1u);
}

TEST(TraderReturns, MainTraderStatusAndExerciseLines) {
    testutil::TempDir dir;
    enableDebug(dir);
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    auto s = zeroed<CThostFtdcInstrumentStatusField>();
    setText(s.InstrumentID, "rb2610");
    setText(s.ExchangeID, "SHFE");
    s.InstrumentStatus = '2';
    setText(s.EnterTime, "09:00:00");
    s.EnterReason = '1';
    h.OnRtnInstrumentStatus(&s);
    // The count is exact and tied to the level: one line, at DEBUG. Status and reason are printed
    // as the raw characters '2' and '1', without translation.
    EXPECT_EQ(logs.count(LogLevel::DEBUG,
                         "[main-td] Instrument status update: instrument=rb2610, exchange=SHFE, "
                         "status=2, enter_time=09:00:00, reason=1"),
              1u);
    auto e = zeroed<CThostFtdcExecOrderField>();
    setText(e.InstrumentID, "IO2612-C-4000");
    setText(e.ExecOrderRef, "44");
    setText(e.ExecOrderSysID, "E1");
    e.ExecResult = 'n';
    h.OnRtnExecOrder(&e);
    EXPECT_TRUE(
        logs.contains("[main-td] ExecOrder update: InstrumentID=IO2612-C-4000, "
                      "ExecOrderRef=44, ExecOrderSysID=E1, ExecResult=n"));
}

TEST(TraderQueryRows, PositionDetailAgeAndEmptyLines) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    Recorder rec;
    rec.install(h);
    struct Case {
        // A position is YESTERDAY only when both dates are present and differ, as in the first
        // row. Equal dates give TODAY, and so does either date being empty, since nothing can then
        // be compared.
        std::string open_date, trading_day, age;
    } cases[] = {{"20261213", "20261214", "YESTERDAY"},
                 {"20261214", "20261214", "TODAY"},
                 {"", "20261214", "TODAY"},
                 {"20261213", "", "TODAY"}};
    for (const auto& c : cases) {
        auto d = zeroed<CThostFtdcInvestorPositionDetailField>();
        // One capture spans all rows, so the open date is put into the instrument name to tell
        // their lines apart. The first and last rows share "rb20261213", but their ages differ.
        // The blank after the name in the check keeps the bare "rb" of the third row from matching
        // the longer names.
        setText(d.InstrumentID, "rb" + c.open_date);
        setText(d.OpenDate, c.open_date);
        setText(d.TradingDay, c.trading_day);
        h.OnRspQryInvestorPositionDetail(&d, nullptr, 8, false);
        EXPECT_TRUE(logs.contains("PositionDetail InstrumentID=rb" + c.open_date + " ") &&
                    logs.contains("OpenDate=" + c.open_date + " Age=" + c.age))
            << c.open_date << "/" << c.trading_day;
    }
    h.OnRspQryInvestorPositionDetail(nullptr, nullptr, 8, false);  // not last: nothing
    EXPECT_EQ(rec.position_details.size(), 4u);
    // A null record with the last flag means that the result is empty or has ended. The receiver
    // then gets one all-zero record, so it can finish its query without waiting for a row that
    // never comes.
    h.OnRspQryInvestorPositionDetail(nullptr, nullptr, 8, true);
    ASSERT_EQ(rec.position_details.size(), 5u);
    EXPECT_TRUE(isAllZero(rec.position_details[4].record));
    EXPECT_TRUE(logs.contains("[main-td] PositionDetail empty RequestID=8 bIsLast=1"));

    h.OnRspQryInvestorPosition(nullptr, nullptr, 9, true);
    ASSERT_EQ(rec.positions.size(), 1u);
    EXPECT_TRUE(logs.contains("[main-td] Position empty RequestID=9 bIsLast=1"));

    auto frozen = zeroed<CThostFtdcInvestorPositionField>();
    setText(frozen.InstrumentID, "rb2610");
    frozen.PosiDirection = '2';
    frozen.PositionDate = '1';
    frozen.ShortFrozen = 2;
    // The row has frozen volume but no position at all, and the PositionFreeze line is still
    // expected. Zero fields are printed as well, so the text has the same shape for each such row.
    h.OnRspQryInvestorPosition(&frozen, nullptr, 9, true);
    EXPECT_TRUE(
        logs.contains("[main-td] PositionFreeze InstrumentID=rb2610 PosiDirection=2 "
                      "PositionDate=1 Position=0 TodayPosition=0 YdPosition=0 "
                      "LongFrozen=0 ShortFrozen=2"));
}

TEST(TraderQueryRows, ExerciseQueryWithoutSlotWritesOnlyTheHeader) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    h.OnRspQryExecOrder(nullptr, nullptr, 4, true);
    // No exercise query was started on this handler, so the answer belongs to nobody. A count of
    // one shows that no "empty" line follows the header, unlike in the position queries above.
    ASSERT_EQ(logs.linesFrom("ctp_").size(), 1u) << logs.all();
    EXPECT_TRUE(logs.contains("[main-td] OnRspQryExecOrder: RequestID=4, bIsLast=1"));
}

}  // namespace
